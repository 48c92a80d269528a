// Stub writer for tests; see stub_writer.h.
#include "tests/support/stub_writer.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "tests/support/sealer.h"

std::string stub_body(const Stub &stub) {
  std::string body = stub.number.empty() ? std::string() : stub.number + ";";
  body += "\n";
  body += stub.code;
  body += stub_writer_marker;
  return body;
}

namespace {

// The balanced tree over pieces [first, last) as one operand of ".": a lone
// piece quoted, more in parentheses, split in halves. Each entry of `out` is
// a piece's index or, at -1 - c, the punctuation character c.
void tree_tokens(size_t first, size_t last, std::vector<long> &out) {
  if (last - first == 1) {
    out.push_back(static_cast<long>(first));
    return;
  }
  size_t middle = first + (last - first) / 2;
  out.push_back(-1 - '(');
  tree_tokens(first, middle, out);
  out.push_back(-1 - '.');
  tree_tokens(middle, last, out);
  out.push_back(-1 - ')');
}

// The longest piece of at most `most` characters whose token, opened by the
// quote at `quote`, ends with its closing quote and the byte after it at
// least stub_read_margin bytes before the next of the host's reads begins.
// With no such room, the piece runs across the read at full length.
size_t piece_before_read(size_t quote, size_t most) {
  size_t next_read = (quote / stub_scan_read_bytes + 1) * stub_scan_read_bytes;
  size_t end = quote + 2 + stub_read_margin;
  if (end >= next_read) return most;
  return std::min(most, next_read - end);
}

// The lengths of the pieces laid out from `offset` in the order of `tokens`
// (P0 first): fewer than the tree's pieces when the payload ends before
// them, or a sum short of the payload when they do not hold it.
std::vector<size_t> piece_lengths(size_t size, size_t piece_size, size_t offset,
                                  const std::vector<long> &tokens) {
  std::vector<size_t> lengths;
  size_t at = 0;  // payload characters placed
  // P0 after the marker's quote, then "'.".
  size_t first = piece_before_read(offset - 1, std::min(piece_size, size));
  lengths.push_back(first);
  at += first;
  size_t position = offset + first + 2;
  for (long token : tokens) {
    if (token < 0) {
      ++position;
      continue;
    }
    if (at == size) break;
    size_t length = piece_before_read(position, std::min(piece_size, size - at));
    lengths.push_back(length);
    at += length;
    position += length + 2;
  }
  return lengths;
}

}  // namespace

std::string stub_payload_argument(std::string_view payload, size_t piece_size, size_t offset) {
  if (piece_size == 0 || payload.size() <= piece_size) return std::string(payload) + "'";
  // The count of pieces decides the tree, the tree where each piece starts:
  // counts are tried until the pieces laid out for one hold the payload
  // exactly; failing that, pieces of the full size are cut where they fall.
  size_t count = std::max<size_t>(2, (payload.size() + piece_size - 1) / piece_size);
  std::vector<long> tokens;
  std::vector<size_t> lengths;
  bool laid_out = false;
  for (int attempt = 0; attempt < 64 && count >= 2; ++attempt) {
    tokens.clear();
    tree_tokens(1, count, tokens);
    lengths = piece_lengths(payload.size(), piece_size, offset, tokens);
    size_t placed = 0;
    for (size_t length : lengths) placed += length;
    if (placed < payload.size()) {
      count += (payload.size() - placed) / piece_size + 1;
    } else if (lengths.size() < count) {
      count = lengths.size();
    } else {
      laid_out = true;
      break;
    }
  }
  if (!laid_out || count < 2) {
    count = std::max<size_t>(2, (payload.size() + piece_size - 1) / piece_size);
    tokens.clear();
    tree_tokens(1, count, tokens);
    lengths.assign(count, piece_size);
  }
  std::vector<std::string_view> pieces;
  for (size_t at = 0, i = 0; i < count; at += lengths[i], ++i)
    pieces.push_back(payload.substr(std::min(at, payload.size()), lengths[i]));
  std::string out(pieces[0]);
  out += "'.";
  for (long token : tokens) {
    if (token < 0) {
      out += static_cast<char>(-1 - token);
    } else {
      out += '\'';
      out += pieces[static_cast<size_t>(token)];
      out += '\'';
    }
  }
  return out;
}

std::string payload_of_stub(std::string_view stub) {
  size_t at = stub.find(stub_writer_marker);
  if (at == std::string_view::npos) return "";
  // Base64 pieces hold no quote or backslash: everything between quote pairs
  // is payload, up to the call's closing parenthesis after the parentheses
  // of the tree are closed.
  std::string payload;
  bool quoted = true;
  int depth = 0;
  for (size_t i = at + sizeof stub_writer_marker - 1; i < stub.size(); ++i) {
    char c = stub[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (quoted) {
      payload += c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth-- == 0) {
      break;
    }
  }
  return payload;
}

std::string write_stub(const Stub &stub) {
  std::string body = stub_body(stub);
  uint32_t interpreter_sum = stub.interpreter.empty() ? 0 : writer_checksum(stub.interpreter);
  uint32_t sum = stub.checksum ? *stub.checksum
                               : (stub.plain_checksum ? writer_checksum(body) : writer_checksum_text(body)) ^
                                     interpreter_sum;
  auto convert = [&](const std::string &text) {
    if (!stub.crlf) return text;
    std::string converted;
    for (char c : text) {
      if (c == '\n') converted += '\r';
      converted += c;
    }
    return converted;
  };
  // The host's scan of a script run with a "#!" line starts after that line.
  std::string interpreter = stub.interpreter.empty() ? "" : convert(stub.interpreter + "\n");
  std::string head = convert(stub.opening + stub.marker_name + ";" + stub.separator +
                             std::to_string(sum) + ";" + body);
  return interpreter + head + stub_payload_argument(stub.payload, stub.piece_size, head.size()) +
         convert(stub.after);
}

void write_file(const std::string &path, std::string_view bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0) {
    fprintf(stderr, "write_file: cannot write %s\n", path.c_str());
    abort();
  }
}
