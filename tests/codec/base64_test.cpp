// Base64 decoding: the RFC 4648 vectors, the lenient rules at the end of a
// text, and every decoding path against a plain decoder written here from the
// alphabet.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/base64_internal.h"

namespace {

std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// All that a decoder wrote, in hex, and the count it returned.
struct Decoded {
  std::string written;
  uint32_t count;
  bool operator==(const Decoded &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Decoded &d) {
  return os << "{" << d.written << ", count " << d.count << "}";
}

// Straight from the format: four 6-bit values per whole group, big end first;
// every byte outside the alphabet is 0; each "=" that ends the whole groups
// takes one byte off the count, down to 0.
Decoded reference_decode(const std::string &text) {
  auto value = [](unsigned char c) -> uint32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
  };
  std::vector<unsigned char> bytes;
  const size_t groups = text.size() / 4;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 6) | value(static_cast<unsigned char>(text[4 * g + i]));
    bytes.push_back(static_cast<unsigned char>(v >> 16));
    bytes.push_back(static_cast<unsigned char>(v >> 8));
    bytes.push_back(static_cast<unsigned char>(v));
  }
  uint32_t count = static_cast<uint32_t>(3 * groups);
  for (size_t i = 4 * groups; i > 0 && count > 0 && text[i - 1] == '='; --i) --count;
  return {hex(bytes.data(), bytes.size()), count};
}

using Decoder = uint32_t (*)(const char *, unsigned char *, uint32_t);

struct Path {
  const char *name;
  Decoder decode;
};

std::vector<Path> paths() {
  std::vector<Path> all = {{"base64_decode", base64_decode},
                           {"portable", base64_decode_portable}};
#if defined(KESTRALON_BASE64_HAVE_AVX2)
  if (base64_avx2_usable()) all.push_back({"avx2", base64_decode_avx2});
#endif
  return all;
}

// The text sits in a heap block of exactly its length, so that a read past it
// shows under AddressSanitizer; the output is followed by guard bytes that no
// write may reach.
Decoded run(Decoder decode, const std::string &text) {
  const std::vector<char> in(text.begin(), text.end());
  const uint32_t n = static_cast<uint32_t>(text.size());
  const uint32_t size = base64_decoded_size(n);
  const size_t guard = 40;
  std::vector<unsigned char> out(size + guard, 0xA5);
  const uint32_t count = decode(in.data(), out.data(), n);
  std::string untouched;
  for (size_t i = 0; i < guard; ++i) untouched += "a5";
  EXPECT_EQ(hex(out.data() + size, guard), untouched) << "write past the size rule, n=" << n;
  return {hex(out.data(), size), count};
}

// The same, decoding in place: the output overwrites the text it comes from
// (the loader decodes an argument's text where it lies). The text's block
// has exactly its length.
Decoded run_in_place(Decoder decode, const std::string &text) {
  std::vector<char> block(text.begin(), text.end());
  const uint32_t n = static_cast<uint32_t>(text.size());
  unsigned char *out = reinterpret_cast<unsigned char *>(block.data());
  const uint32_t count = decode(block.data(), out, n);
  return {hex(out, base64_decoded_size(n)), count};
}

struct Case {
  const char *what;
  std::string text;
  const char *written;  // hex of every byte the size rule allows
  uint32_t count;
};

TEST(Base64Decode, DecodesRfc4648VectorsAndLenientEnds) {
  const Case cases[] = {
      // RFC 4648, section 10
      {"empty", "", "", 0},
      {"f", "Zg==", "660000", 1},
      {"fo", "Zm8=", "666f00", 2},
      {"foo", "Zm9v", "666f6f", 3},
      {"foob", "Zm9vYg==", "666f6f620000", 4},
      {"fooba", "Zm9vYmE=", "666f6f626100", 5},
      {"foobar", "Zm9vYmFy", "666f6f626172", 6},
      // shorter than a group, and an incomplete last group
      {"n=1", "Z", "", 0},
      {"n=2", "Zm", "", 0},
      {"n=3", "Zm9", "", 0},
      {"n=5", "Zm9vY", "666f6f", 3},
      // every "=" ends up lowering the count, never below 0
      {"four =", "====", "000000", 0},
      {"eight =", "========", "000000000000", 0},
      {"data then four =", "Zm9v====", "666f6f000000", 2},
      {"= inside a group", "Zm=v", "66602f", 3},
      // characters after the padding are ignored; the padding still counts
      {"line feed after padding", "Zm9vYg==\n", "666f6f620000", 4},
      {"CR LF after padding", "Zm9vYg==\r\n", "666f6f620000", 4},
      {"three after padding", "Zm9vYg==abc", "666f6f620000", 4},
      // nothing is skipped: a line break or space shifts what follows
      {"line feed inside", "Zm9v\nYmFy", "666f6f018985", 6},
      {"space inside", "Zm9v YmFy", "666f6f018985", 6},
      // bytes outside the alphabet, above "z" included, decode as 0
      {"above z", "{\x80\xff\xc3", "000000", 3},
      {"z then outside", "z{\x7f~", "cc0000", 3},
  };
  for (const Path &path : paths()) {
    for (const Case &c : cases) {
      EXPECT_EQ(run(path.decode, c.text), (Decoded{c.written, c.count}))
          << path.name << ": " << c.what;
    }
    EXPECT_EQ(base64_decoded_size(0), 0u);
    EXPECT_EQ(base64_decoded_size(3), 0u);
    EXPECT_EQ(base64_decoded_size(5), 3u);
    EXPECT_EQ(base64_decoded_size(0xFFFFFFFFu), 0x3FFFFFFFu * 3);
  }
}

// The fast paths work on many characters at once; they must agree with the
// plain decoder for every byte value at every position of a step, at every
// length (so every way a text can end inside or after a step), and with runs
// of "=" at the end.
std::vector<std::string> agreement_texts() {
  std::vector<std::string> texts;
  // every byte value at every position of a 32-character step
  std::string every(32 * 256, '\0');
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<char>((i / 32) * 33 + i % 32);
  texts.push_back(every);

  std::mt19937 rng(20260214);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  std::uniform_int_distribution<size_t> letter(0, alphabet.size() - 1);
  auto random_text = [&](size_t n, bool any_byte) {
    std::string t(n, '\0');
    for (char &c : t) c = any_byte ? static_cast<char>(byte(rng)) : alphabet[letter(rng)];
    return t;
  };
  for (size_t n = 0; n <= 200; ++n) texts.push_back(random_text(n, true));
  for (size_t n : {1000u, 4093u, 4096u, 65539u}) {
    texts.push_back(random_text(n, true));
    texts.push_back(random_text(n, false));
  }
  for (size_t pad = 1; pad <= 12; ++pad) {  // "=" runs of every length, also past a step
    std::string t = random_text(100, false);
    t.replace(t.size() - pad, pad, std::string(pad, '='));
    texts.push_back(t);
  }
  return texts;
}

TEST(Base64Decode, EveryPathAgreesWithPlainDecoder) {
  const std::vector<std::string> texts = agreement_texts();
  for (const Path &path : paths()) {
    for (const std::string &t : texts) {
      ASSERT_EQ(run(path.decode, t), reference_decode(t))
          << path.name << " on " << t.size() << " characters";
    }
  }
}

// In place, every path writes what it writes into a separate block, and
// counts the "=" of the text as it was before it was overwritten.
TEST(Base64Decode, EveryPathDecodesInPlace) {
  std::vector<std::string> texts = agreement_texts();
  for (size_t pad = 1; pad <= 12; ++pad) texts.push_back("Zm9vYmFy" + std::string(pad, '='));
  for (const Path &path : paths()) {
    for (const std::string &t : texts) {
      ASSERT_EQ(run_in_place(path.decode, t), reference_decode(t))
          << path.name << " in place on " << t.size() << " characters";
    }
  }
}

}  // namespace
