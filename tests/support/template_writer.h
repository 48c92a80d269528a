// Encoded templates for tests, written from the template format alone (shares
// no code with loader/ or codec/): the marker "Kestralon", then base64 of the
// template header (records: tag 0 version word, tag 5 text length, tag 6
// checksum of the text, end mark 0xFF) and the text encrypted with Blowfish
// CBC under the template key (OpenSSL; whole blocks only, a partial last
// block stays as it is).
//
// Usage:
//
//   Template t;
//   t.text = "<p>{title}</p>";
//   write_file(path, write_template(t, "the script's template key"));
//
//   // One thing wrong:
//   t.version = 13;                 // refused version
//   t.with_length = false;          // no tag-5 record
//   t.checksum = 7;                 // a wrong checksum word
//   t.pad = false;                  // last 1-7 bytes of the text left unencrypted
#ifndef KESTRALON_TESTS_SUPPORT_TEMPLATE_WRITER_H
#define KESTRALON_TESTS_SUPPORT_TEMPLATE_WRITER_H

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Template {
  std::string text{};
  uint32_t version = 12;
  bool with_version = true, with_length = true, with_checksum = true;
  std::optional<uint32_t> length{};    // tag-5 word instead of the text's length
  std::optional<uint32_t> checksum{};  // tag-6 word instead of the text's checksum
  std::vector<unsigned char> extra_records{};  // records placed before the end mark
  bool pad = true;                   // zero bytes after the text up to a whole block
  std::string marker = "Kestralon";
  std::optional<std::vector<unsigned char>> header{};  // the whole header instead, end mark included
};

// The decoded template: header, then the encrypted text.
std::vector<unsigned char> template_bytes(const Template &t, std::string_view key);
// The file: marker, then base64 of template_bytes.
std::string write_template(const Template &t, std::string_view key);

#endif
