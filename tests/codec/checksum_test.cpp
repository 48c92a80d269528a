// Rolling checksums: the worked values, and that line breaks count only for
// the plain checksum.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>

#include "codec/checksum.h"

namespace {

// Checksums are compared as hex text, so that a mismatch shows both in hex.
std::string hex(uint32_t v) {
  char text[11];
  snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

uint32_t plain(const std::string &s) {
  return rolling_checksum(reinterpret_cast<const unsigned char *>(s.data()), static_cast<uint32_t>(s.size()));
}

uint32_t text(const std::string &s) {
  return rolling_checksum_text(reinterpret_cast<const unsigned char *>(s.data()),
                               static_cast<uint32_t>(s.size()));
}

TEST(RollingChecksum, GivesTheWorkedValues) {
  struct Case {
    const char *what;
    std::string bytes;
    uint32_t plain, text;
  } cases[] = {
      {"empty", "", 0x00000000, 0x00000000},
      {"abc", "abc", 0x00000556, 0x00000556},
      {"a CR LF b LF c", "a\r\nb\nc", 0x00001E7E, 0x00000556},
      {"byte 255", "\xff", 0x000001FE, 0x000001FE},
      {"a to z", "abcdefghijklmnopqrstuvwxyz", 0x0FFFFF0B, 0x0FFFFF0B},
      {"thirty z", std::string(30, 'z'), 0xFFFFFF48, 0xFFFFFF48},
      {"only line breaks", "\r\n\n\r\r", 0x000002DE, 0x00000000},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hex(plain(c.bytes)), hex(c.plain)) << c.what;
    EXPECT_EQ(hex(text(c.bytes)), hex(c.text)) << c.what;
  }
}

TEST(RollingChecksum, TextChecksumIgnoresLineBreaksOnly) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string base;
  for (int i = 0; i < 3000; ++i) {
    const char c = static_cast<char>(byte(rng));
    if (c != '\r' && c != '\n') base += c;
  }
  std::string broken = base;
  std::uniform_int_distribution<size_t> where(0, base.size());
  for (const char *insert : {"\r\n", "\n", "\r", "\n\n\r"}) broken.insert(where(rng), insert);
  broken = "\n" + broken + "\r\n";

  EXPECT_EQ(hex(text(broken)), hex(text(base)));
  EXPECT_EQ(hex(text(broken)), hex(plain(base)));
  EXPECT_NE(hex(plain(broken)), hex(plain(base)));
}

}  // namespace
