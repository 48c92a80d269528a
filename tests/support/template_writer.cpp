// Template writer for tests; see template_writer.h.
#include "tests/support/template_writer.h"

#include "tests/support/sealer.h"

std::vector<unsigned char> template_bytes(const Template &t, std::string_view key) {
  Records header;
  if (t.header) {
    header.raw(*t.header);
  } else {
    if (t.with_version) header.tag_word(0, t.version);
    if (t.with_length) header.tag_word(5, t.length ? *t.length : static_cast<uint32_t>(t.text.size()));
    if (t.with_checksum) header.tag_word(6, t.checksum ? *t.checksum : writer_checksum(t.text));
    header.raw(t.extra_records).end();
  }
  Bytes data(t.text.begin(), t.text.end());
  if (t.pad) data.resize((data.size() + 7) / 8 * 8, 0);
  Bytes sealed = encrypt_blocks(std::move(data), key);
  Bytes bytes = header.bytes;
  bytes.insert(bytes.end(), sealed.begin(), sealed.end());
  return bytes;
}

std::string write_template(const Template &t, std::string_view key) {
  return t.marker + base64_text(template_bytes(t, key));
}
