// Payload writer for tests; see sealer.h.
#define OPENSSL_SUPPRESS_DEPRECATED  // BF_* are deprecated in OpenSSL 3, still the reference
#include "tests/support/sealer.h"

#include <lzo/lzo1x.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

uint32_t writer_checksum(const unsigned char *data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; i++) {
    sum += data[i];
    sum = (sum << 1) | (sum >> 31);
  }
  return sum;
}

uint32_t writer_checksum(std::string_view bytes) {
  return writer_checksum(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

uint32_t writer_checksum_text(std::string_view bytes) {
  uint32_t sum = 0;
  for (unsigned char c : bytes) {
    if (c == '\r' || c == '\n') continue;
    sum += c;
    sum = (sum << 1) | (sum >> 31);
  }
  return sum;
}

// ---------------------------------------------------------------- records
Records &Records::byte(unsigned value) {
  bytes.push_back(static_cast<unsigned char>(value));
  return *this;
}

Records &Records::word(uint32_t value) {
  for (int i = 0; i < 4; i++) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  return *this;
}

Records &Records::raw(std::string_view data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

Records &Records::raw(const Bytes &data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

Records &Records::tag_word(unsigned tag, uint32_t value) { return byte(tag).word(value); }

Records &Records::tag_words(unsigned tag, uint32_t first, uint32_t second) {
  return byte(tag).word(first).word(second);
}

Records &Records::tag_counted(unsigned tag, std::string_view data) {
  return byte(tag).word(static_cast<uint32_t>(data.size())).raw(data);
}

Records &Records::tag_text(unsigned tag, std::string_view text) {
  if (text.empty()) return byte(tag).word(0);
  return byte(tag).word(static_cast<uint32_t>(text.size() + 1)).raw(text).byte(0);
}

// ---------------------------------------------------------------- sections
namespace {

void put_word(Bytes &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

[[noreturn]] void writer_failure(const char *what) {
  fprintf(stderr, "sealer: %s\n", what);
  abort();
}

}  // namespace

Bytes lzo_pack(const Bytes &data, Packing packing) {
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) writer_failure("lzo_init failed");
  Bytes out(data.size() + data.size() / 16 + 64 + 3);
  std::vector<unsigned char> work(packing == Packing::lzo1x_999 ? LZO1X_999_MEM_COMPRESS
                                                                 : LZO1X_1_MEM_COMPRESS);
  lzo_uint out_length = out.size();
  int status = packing == Packing::lzo1x_999
                   ? lzo1x_999_compress(data.data(), data.size(), out.data(), &out_length, work.data())
                   : lzo1x_1_compress(data.data(), data.size(), out.data(), &out_length, work.data());
  if (status != LZO_E_OK) writer_failure("LZO compression failed");
  out.resize(out_length);
  return out;
}

Bytes section_plain(const Section &section) {
  bool packed = section.packing != Packing::stored;
  Bytes stream = section.stream ? *section.stream : packed ? lzo_pack(section.data, section.packing)
                                                           : section.data;
  // Three words, the data, the closing bytes, then the unchecked tail.
  size_t checked = 12 + stream.size() + section.closing.size();
  Bytes plain(checked + section.tail.size());
  std::copy(stream.begin(), stream.end(), plain.begin() + 12);
  std::copy(section.closing.begin(), section.closing.end(), plain.begin() + 12 + static_cast<ptrdiff_t>(stream.size()));
  std::copy(section.tail.begin(), section.tail.end(), plain.begin() + static_cast<ptrdiff_t>(checked));

  uint32_t length = section.length ? *section.length : static_cast<uint32_t>(checked);
  uint32_t unpacked = section.unpacked ? *section.unpacked
                      : packed || section.stream ? static_cast<uint32_t>(section.data.size())
                                                 : 0;
  put_word(plain, 4, length);
  put_word(plain, 8, unpacked);
  size_t covered = length < plain.size() ? length : plain.size();
  put_word(plain, 0, writer_checksum(plain.data(), covered) ^ section.checksum_flip);
  return plain;
}

Bytes encrypt_blocks(Bytes bytes, std::string_view key) {
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(key.data()));
  unsigned char iv[8] = {};
  // Whole blocks only: OpenSSL would also rewrite a partial last block.
  size_t whole = bytes.size() / 8 * 8;
  if (whole)
    BF_cbc_encrypt(bytes.data(), bytes.data(), static_cast<long>(whole), &schedule, iv, BF_ENCRYPT);
  return bytes;
}

Bytes seal_section(const Section &section, std::string_view key) {
  return encrypt_blocks(section_plain(section), key);
}

// ---------------------------------------------------------------- payloads
Section inner_section(const Payload &payload) {
  Section section;
  section.packing = payload.packing;
  section.data = payload.inner;
  const Bytes &rest = payload.version >= 10 ? payload.after_inner : payload.image;
  section.data.insert(section.data.end(), rest.begin(), rest.end());
  return section;
}

Section image_section(const Payload &payload) {
  Section section;
  section.packing = payload.packing;
  section.data = payload.image;
  return section;
}

PayloadParts payload_parts(const Payload &payload, std::string_view key) {
  PayloadParts parts;
  parts.first = seal_section(inner_section(payload), key);
  Records outer;
  outer.version(payload.version);
  if (payload.version >= 10) {
    parts.second = seal_section(image_section(payload), key);
    outer.split(static_cast<uint32_t>(parts.first.size()));
  }
  parts.outer = outer.end().bytes;
  return parts;
}

Bytes assemble_payload(const Bytes &outer, const Bytes &first, const Bytes &second) {
  Bytes bytes = outer;
  bytes.insert(bytes.end(), first.begin(), first.end());
  bytes.insert(bytes.end(), second.begin(), second.end());
  return bytes;
}

Bytes payload_bytes(const Payload &payload, std::string_view key) {
  PayloadParts parts = payload_parts(payload, key);
  return assemble_payload(parts.outer, parts.first, parts.second);
}

std::string base64_text(const Bytes &bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

std::string base64_text(std::string_view bytes) {
  return base64_text(Bytes(bytes.begin(), bytes.end()));
}

std::string seal_payload(const Payload &payload, std::string_view key) {
  return base64_text(payload_bytes(payload, key));
}
