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
  decode_groups(text, out, groups);
  return decoded_count(text, groups);
}

#if defined(KESTRALON_BASE64_HAVE_AVX2)

bool base64_avx2_usable() {
  return __builtin_cpu_supports("avx2");
}

// 32 characters a step. Each character's value comes from its high and low
// nibbles: two nibble tables give, as bit sets, the classes of characters that
// a nibble rules out (a character is in the alphabet when the two sets share
// no bit), and a table by high nibble gives what to add to the character to
// get its value ("/" shares its high nibble with "+" and is moved to a slot of
// its own). Characters outside the alphabet are then cleared to 0, as the
// table form gives them. The values are merged into 24-bit groups by two
// multiply-adds and packed into 24 bytes for one 32-byte store, so a step
// needs 8 bytes of room past its own output; the rest goes through the
// portable path.
__attribute__((target("avx2")))
uint32_t base64_decode_avx2(const char *text, unsigned char *out, uint32_t n) {
  const uint32_t groups = n >> 2;
  const uint32_t out_size = 3 * groups;

  // Classes: 0x01 high nibble 2 ("+" at 0xB, "/" at 0xF); 0x02 high nibble 3
  // (digits, low nibble 0-9); 0x04 high nibbles 4 and 6 (letters, 1-15);
  // 0x08 high nibbles 5 and 7 (letters, 0-10); 0x10 every other high nibble.
  const __m256i rule_out_by_low = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i class_by_high = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Slot 1 is "/" (63 - 47), slot 2 "+" (62 - 43), 3 digits, 4-5 capitals,
  // 6-7 small letters.
  const __m256i shift_by_high = _mm256_setr_epi8(
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_quads = _mm256_set1_epi32(0x00011000);
  const __m256i pack_lanes = _mm256_setr_epi8(
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  uint32_t done = 0;
  const char *t = text;
  while (out_size - done >= 32) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), low_nibble);
    const __m256i low = _mm256_and_si256(chars, low_nibble);
    const __m256i ruled_out = _mm256_and_si256(_mm256_shuffle_epi8(rule_out_by_low, low),
                                               _mm256_shuffle_epi8(class_by_high, high));
    const __m256i in_alphabet = _mm256_cmpeq_epi8(ruled_out, _mm256_setzero_si256());
    const __m256i slot = _mm256_add_epi8(high, _mm256_cmpeq_epi8(chars, slash));
    const __m256i values = _mm256_and_si256(
        _mm256_add_epi8(chars, _mm256_shuffle_epi8(shift_by_high, slot)), in_alphabet);
    const __m256i pairs = _mm256_maddubs_epi16(values, merge_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, merge_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, pack_lanes),
                                                      join_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + done), bytes);
    t += 32;
    done += 24;
  }
  const uint32_t done_groups = done / 3;
  decode_groups(t, out + done, groups - done_groups);
  return decoded_count(text, groups);
}

#endif

uint32_t base64_decode(const char *text, unsigned char *out, uint32_t n) {
#if defined(KESTRALON_BASE64_HAVE_AVX2)
  if (base64_avx2_usable()) return base64_decode_avx2(text, out, n);
#endif
  return base64_decode_portable(text, out, n);
}
