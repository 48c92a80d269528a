// Stub writer for tests; see stub_writer.h.
#include "tests/support/stub_writer.h"

#include <stdio.h>
#include <stdlib.h>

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

// Pieces [first, last) of `pieces` as one operand of ".": a lone piece quoted,
// more in parentheses, split in halves.
void write_tree(const std::vector<std::string_view> &pieces, size_t first, size_t last,
                std::string &out) {
  if (last - first == 1) {
    out += '\'';
    out += pieces[first];
    out += '\'';
    return;
  }
  size_t middle = first + (last - first) / 2;
  out += '(';
  write_tree(pieces, first, middle, out);
  out += '.';
  write_tree(pieces, middle, last, out);
  out += ')';
}

}  // namespace

std::string stub_payload_argument(std::string_view payload, size_t piece_size) {
  if (piece_size == 0 || payload.size() <= piece_size) return std::string(payload) + "'";
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < payload.size(); at += piece_size) pieces.push_back(payload.substr(at, piece_size));
  std::string out(pieces[0]);
  out += "'.";
  write_tree(pieces, 1, pieces.size(), out);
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
  std::string text;
  if (!stub.interpreter.empty()) text += stub.interpreter + "\n";
  text += stub.opening + stub.marker_name + ";" + stub.separator;
  text += std::to_string(sum) + ";";
  text += body;
  text += stub_payload_argument(stub.payload, stub.piece_size);
  text += stub.after;
  if (!stub.crlf) return text;
  std::string converted;
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

void write_file(const std::string &path, std::string_view bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0) {
    fprintf(stderr, "write_file: cannot write %s\n", path.c_str());
    abort();
  }
}
