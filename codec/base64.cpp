// Lenient base64 decoding. Every byte value has a 6-bit value (0 outside the
// alphabet), so decoding never branches on the input: each whole group of four
// characters becomes three bytes, and only the count at the end looks at "=".
#include "codec/base64.h"
#include "codec/base64_internal.h"

#include <array>
#include <bit>
#include <string.h>

#if defined(KESTRALON_BASE64_HAVE_AVX2)
#include <immintrin.h>
#endif

namespace {

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<unsigned char, 256> make_decode_table() {
  std::array<unsigned char, 256> table{};
  for (unsigned v = 0; v < 64; ++v) table[static_cast<unsigned char>(base64_alphabet[v])] =
      static_cast<unsigned char>(v);
  return table;
}

// The 6-bit value of every byte; "=" and every other byte outside the
// alphabet give 0, the value of "A".
constexpr std::array<unsigned char, 256> Base64DecodeTable = make_decode_table();

// For character position p of a group (0 to 3) and every byte value, that
// character's 6 bits already placed in the group's three output bytes, as a
// little-endian word: OR-ing the four entries of a group gives its bytes in
// memory order, ready for one 4-byte store.
struct GroupTables {
  uint32_t at[4][256];
};

constexpr GroupTables make_group_tables() {
  GroupTables t{};
  for (unsigned p = 0; p < 4; ++p) {
    for (unsigned c = 0; c < 256; ++c) {
      const uint32_t bits = static_cast<uint32_t>(Base64DecodeTable[c]) << (18 - 6 * p);
      t.at[p][c] = ((bits >> 16) & 0xFF) | (bits & 0xFF00) | ((bits & 0xFF) << 16);
    }
  }
  return t;
}

constexpr GroupTables group_tables = make_group_tables();

inline unsigned char value_of(char c) {
  return Base64DecodeTable[static_cast<unsigned char>(c)];
}

// One group at a time, one byte store each: the reference form, and the tail
// of the faster paths.
void decode_groups_plain(const char *text, unsigned char *out, uint32_t groups) {
  for (uint32_t k = 0; k < groups; ++k, text += 4, out += 3) {
    const unsigned d0 = value_of(text[0]);
    const unsigned d1 = value_of(text[1]);
    const unsigned d2 = value_of(text[2]);
    const unsigned d3 = value_of(text[3]);
    out[0] = static_cast<unsigned char>((d0 << 2) | (d1 >> 4));
    out[1] = static_cast<unsigned char>(((d1 & 0x0F) << 4) | ((d2 & 0x3C) >> 2));
    out[2] = static_cast<unsigned char>(((d2 & 0x03) << 6) | d3);
  }
}

inline uint32_t group_word(const char *text) {
  uint32_t chars;
  memcpy(&chars, text, 4);
  return group_tables.at[0][chars & 0xFF] | group_tables.at[1][(chars >> 8) & 0xFF] |
         group_tables.at[2][(chars >> 16) & 0xFF] | group_tables.at[3][chars >> 24];
}

// Groups through the combined tables, one 4-byte load and one 4-byte store
// each. A store writes one byte past its group, onto the first byte of the
// next group, which that group then overwrites; so every group but the last
// may use it, and the last one goes through the plain form. The word layout
// assumes a little-endian processor; others take the plain form throughout.
void decode_groups(const char *text, unsigned char *out, uint32_t groups) {
  uint32_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 4 < groups; k += 4) {
      const char *t = text + 4 * k;
      unsigned char *o = out + 3 * k;
      const uint32_t w0 = group_word(t);
      const uint32_t w1 = group_word(t + 4);
      const uint32_t w2 = group_word(t + 8);
      const uint32_t w3 = group_word(t + 12);
      memcpy(o, &w0, 4);
      memcpy(o + 3, &w1, 4);
      memcpy(o + 6, &w2, 4);
      memcpy(o + 9, &w3, 4);
    }
    for (; k + 1 < groups; ++k) {
      const uint32_t w = group_word(text + 4 * k);
      memcpy(out + 3 * k, &w, 4);
    }
  }
  decode_groups_plain(text + 4 * k, out + 3 * k, groups - k);
}

// The meaningful byte count: three per group, less one for every "=" that
// ends the processed text, never below 0.
uint32_t decoded_count(const char *text, uint32_t groups) {
  uint32_t count = 3 * groups;
  uint32_t i = 4 * groups;
  while (i > 0 && count > 0 && text[i - 1] == '=') {
    --i;
    --count;
  }
  return count;
}

}  // namespace

uint32_t base64_decoded_size(uint32_t n) {
  return (n >> 2) * 3;
}

uint32_t base64_decode_portable(const char *text, unsigned char *out, uint32_t n) {
  const uint32_t groups = n >> 2;
  // Counted first: decoding in place overwrites the text.
  const uint32_t count = decoded_count(text, groups);
  decode_groups(text, out, groups);
  return count;
}

#if defined(KESTRALON_BASE64_HAVE_AVX2)

bool base64_avx2_usable() {
  return __builtin_cpu_supports("avx2");
}

namespace {

// The values of 32 characters, packed: 24 bytes of output in the low 12
// bytes of each 128-bit half.
//
// A character's value comes from its nibbles. Two tables give bit sets of
// character classes: by low nibble, the classes in which that nibble is part
// of the alphabet, and by high nibble, the class of that nibble; the two
// share a bit exactly when the character is in the alphabet. A table by high
// nibble gives what to add to the character to get its value ("/" shares its
// high nibble with "+" and is moved to a slot of its own). Characters outside
// the alphabet are cleared to 0 by taking the sign of the shared bits (0 or
// positive), which is what the table form gives them. Bytes from 0x80 up look
// up the low-nibble table as 0 (the shuffle's rule for a set top bit), so
// they match no class.
__attribute__((target("avx2"))) inline __m256i decode_step(__m256i chars) {
  // Classes: 0x01 high nibble 2 ("+" at 0xB, "/" at 0xF); 0x02 high nibble 3
  // (digits, low nibble 0-9); 0x04 high nibbles 4 and 6 (letters, 1-15);
  // 0x08 high nibbles 5 and 7 (letters, 0-10).
  const __m256i classes_by_low = _mm256_setr_epi8(
      0x0A, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0C, 0x05, 0x04, 0x04, 0x04, 0x05,
      0x0A, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0C, 0x05, 0x04, 0x04, 0x04, 0x05);
  const __m256i class_by_high = _mm256_setr_epi8(
      0, 0, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0);
  // Slot 1 is "/" (63 - 47), slot 2 "+" (62 - 43), 3 digits, 4-5 capitals,
  // 6-7 small letters.
  const __m256i shift_by_slot = _mm256_setr_epi8(
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i pack_halves = _mm256_setr_epi8(
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);

  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), _mm256_set1_epi8(0x0F));
  const __m256i shared = _mm256_and_si256(_mm256_shuffle_epi8(classes_by_low, chars),
                                          _mm256_shuffle_epi8(class_by_high, high));
  const __m256i slot = _mm256_add_epi8(high, _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('/')));
  const __m256i values =
      _mm256_sign_epi8(_mm256_add_epi8(chars, _mm256_shuffle_epi8(shift_by_slot, slot)), shared);
  // Pairs of values into 12 bits, pairs of those into the 24 bits of a group,
  // then each group's three bytes, most significant first.
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  return _mm256_shuffle_epi8(groups, pack_halves);
}

// Writes a step's 24 bytes with two 16-byte stores, the second over the
// first one's 4 spare bytes: 28 bytes from `out` are written.
__attribute__((target("avx2"))) inline void store_step(unsigned char *out, __m256i bytes) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm256_extracti128_si256(bytes, 1));
}

__attribute__((target("avx2"))) inline __m256i load_step(const char *text) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text));
}

}  // namespace

// 32 characters a step, two steps a turn; a step writes 4 bytes past its own
// 24, so steps run while that room is inside the output, and the rest goes
// through the portable path.
__attribute__((target("avx2")))
uint32_t base64_decode_avx2(const char *text, unsigned char *out, uint32_t n) {
  const uint32_t groups = n >> 2;
  const uint32_t out_size = 3 * groups;
  // Counted first: decoding in place overwrites the text.
  const uint32_t count = decoded_count(text, groups);
  uint32_t done = 0;
  const char *t = text;
  while (out_size - done >= 24 + 28) {
    const __m256i first = decode_step(load_step(t));
    const __m256i second = decode_step(load_step(t + 32));
    store_step(out + done, first);
    store_step(out + done + 24, second);
    t += 64;
    done += 48;
  }
  if (out_size - done >= 28) {
    store_step(out + done, decode_step(load_step(t)));
    t += 32;
    done += 24;
  }
  decode_groups(t, out + done, groups - done / 3);
  return count;
}

#endif

uint32_t base64_decode(const char *text, unsigned char *out, uint32_t n) {
#if defined(KESTRALON_BASE64_HAVE_AVX2)
  if (base64_avx2_usable()) return base64_decode_avx2(text, out, n);
#endif
  return base64_decode_portable(text, out, n);
}
