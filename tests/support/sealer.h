// The encoder side of payloads, for tests: writes the text that an encoded
// script hands to kestralon_load, from the container format alone. Header
// records, sealed sections (checksum, length and unpacked-length words, stored
// or LZO1X-packed data, three closing bytes), Blowfish CBC encryption with
// OpenSSL, base64 with OpenSSL. Shares no code with loader/ or codec/.
//
// Usage:
//
//   // A version-12 payload: inner header in section 1, image in section 2.
//   Payload p;
//   p.inner = Records().signature("Acme").template_key("tpl-key").end().bytes;
//   p.image = encode_image(image);              // tests/support/image_writer.h
//   p.packing = Packing::lzo1x_999;
//   std::string text = seal_payload(p, key);    // the argument of kestralon_load
//
//   // Versions below 10: one section, inner header then image.
//   p.version = 9;
//
//   // One thing wrong: take the parts, change one, join them.
//   PayloadParts parts = payload_parts(p, key);
//   Section s = inner_section(p);
//   s.checksum_flip = 1;                        // a wrong checksum
//   parts.first = seal_section(s, key);         // same size: the split still holds
//   std::string bad = base64_text(assemble_payload(parts.outer, parts.first, parts.second));
//
//   // Outer and inner headers record by record.
//   Bytes outer = Records().tag_counted(3, "skipped").version(11).split(n).end().bytes;
#ifndef KESTRALON_TESTS_SUPPORT_SEALER_H
#define KESTRALON_TESTS_SUPPORT_SEALER_H

#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------- the writer's own checksums
// Each byte added (unsigned, modulo 2^32), then the sum rotated left by one.
uint32_t writer_checksum(const unsigned char *data, size_t length);
uint32_t writer_checksum(std::string_view bytes);
// The same, skipping carriage returns and line feeds.
uint32_t writer_checksum_text(std::string_view bytes);

// ---------------------------------------------------------------- header records
// Records of an outer, inner or template header: a tag byte and its payload,
// closed by the byte 0xFF (end()). Words are little-endian.
class Records {
 public:
  Records &byte(unsigned value);
  Records &word(uint32_t value);
  Records &raw(std::string_view bytes);
  Records &raw(const Bytes &bytes);
  // Tag, then one bare word (template tags 0, 5 and 6; outer tag 4).
  Records &tag_word(unsigned tag, uint32_t value);
  // Tag, then two words (outer tag 0, inner tags 3 and 4).
  Records &tag_words(unsigned tag, uint32_t first, uint32_t second);
  // Tag, then a counted text holding exactly these bytes (length 0 for "").
  Records &tag_counted(unsigned tag, std::string_view bytes);
  // Tag, then a counted text of `text` and its terminating zero; "" is
  // written as length 0 (an absent text).
  Records &tag_text(unsigned tag, std::string_view text);

  // Outer header.
  Records &version(int32_t version, uint32_t unused = 0) { return tag_words(0, unused, (uint32_t)version); }
  Records &split(uint32_t first_section_size) { return tag_word(4, first_section_size); }
  // Inner header.
  Records &signature(std::string_view text) { return tag_text(0, text); }
  Records &registration_date(uint32_t date, uint32_t unused = 0) { return tag_words(3, unused, date); }
  Records &encoding_date(uint32_t date, uint32_t unused = 0) { return tag_words(4, unused, date); }
  Records &template_key(std::string_view text) { return tag_text(5, text); }
  Records &end() { return byte(0xFF); }

  Bytes bytes{};
};

// ---------------------------------------------------------------- sealed sections
enum class Packing { stored, lzo1x_1, lzo1x_999 };

// LZO1X stream of `data` with liblzo2's compressor.
Bytes lzo_pack(const Bytes &data, Packing packing);

struct Section {
  Bytes data{};                       // the section data, before packing
  Packing packing = Packing::stored;
  std::array<unsigned char, 3> closing{{0x0D, 0x0A, 0x00}};
  Bytes tail{};                     // bytes after the checked span (sealed, never checked)
  // Damage, each left unset for a correct section:
  std::optional<Bytes> stream{};    // stored instead of packing `data` (U still data.size())
  std::optional<uint32_t> length{};   // length word L written instead of the true one
  std::optional<uint32_t> unpacked{}; // unpacked-length word U written instead
  uint32_t checksum_flip = 0;       // XORed into the stored checksum
};

// The section as it is before encryption. The checksum covers the first
// min(L, size) bytes, the checksum field taken as zero.
Bytes section_plain(const Section &section);
// Blowfish CBC (zero IV) over the whole 8-byte blocks, with OpenSSL; a last
// partial block is left as it is.
Bytes encrypt_blocks(Bytes bytes, std::string_view key);
Bytes seal_section(const Section &section, std::string_view key);

// ---------------------------------------------------------------- payloads
struct Payload {
  int32_t version = 12;
  Bytes inner = Records().end().bytes;  // the inner header, end mark included
  Bytes image{};                          // the compiled image
  Packing packing = Packing::stored;    // of every section
  Bytes after_inner{};                    // versions 10 and above: section 1 bytes after the inner header
};

// Section 1 and (versions 10 and above) section 2 as seal_payload writes them.
Section inner_section(const Payload &payload);
Section image_section(const Payload &payload);

struct PayloadParts {
  Bytes outer{};   // outer header with its end mark
  Bytes first{};   // sealed section 1
  Bytes second{};  // sealed section 2, empty below version 10
};
// Outer header: tag 0 with the version; from version 10 on, tag 4 with the
// size of sealed section 1.
PayloadParts payload_parts(const Payload &payload, std::string_view key);
Bytes assemble_payload(const Bytes &outer, const Bytes &first, const Bytes &second = {});
Bytes payload_bytes(const Payload &payload, std::string_view key);

// Base64 with OpenSSL (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_text(const Bytes &bytes);
std::string base64_text(std::string_view bytes);
std::string seal_payload(const Payload &payload, std::string_view key);

#endif
