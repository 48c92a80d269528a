// Stub writer for tests; see stub_writer.h.
#include "tests/support/stub_writer.h"

#include <stdio.h>
#include <stdlib.h>

#include "tests/support/sealer.h"

std::string stub_body(const Stub &stub) {
  std::string body = stub.number.empty() ? std::string() : stub.number + ";";
  body += "\n";
  body += stub.code;
  body += stub_writer_marker;
  return body;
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
  text += stub.payload;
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
