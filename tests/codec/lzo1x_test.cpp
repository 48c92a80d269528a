// The LZO1X decoder: streams of liblzo2's compressors (both levels) come back
// whole, at an exact capacity and with room to spare; hand-written streams of
// each record form end with the outcome and the byte count the format gives.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "codec/lzo1x.h"
#include "tests/support/sealer.h"

namespace {

struct Unpacked {
  int status;
  std::vector<unsigned char> bytes;  // the bytes reported written
};

// Unpacks into a buffer of `capacity` bytes followed by a guard of 64 bytes
// that must stay untouched.
Unpacked unpack(const std::vector<unsigned char> &stream, uint32_t capacity) {
  std::vector<unsigned char> out(capacity + 64, 0xA5);
  uint32_t length = capacity;
  int status = lzo1x_unpack(stream.data(), static_cast<uint32_t>(stream.size()), out.data(), &length);
  for (size_t i = capacity; i < out.size(); ++i)
    if (out[i] != 0xA5) ADD_FAILURE() << "byte " << i << " written past the capacity " << capacity;
  EXPECT_LE(length, capacity);
  return {status, std::vector<unsigned char>(out.begin(), out.begin() + length)};
}

std::vector<unsigned char> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

std::vector<unsigned char> repeated(const std::string &pattern, size_t n) {
  std::vector<unsigned char> out;
  while (out.size() < n) out.push_back(static_cast<unsigned char>(pattern[out.size() % pattern.size()]));
  return out;
}

TEST(Lzo1x, UnpacksWhatLiblzo2Packed) {
  std::mt19937 random(7);
  std::vector<unsigned char> noise(70000);
  for (auto &b : noise) b = static_cast<unsigned char>(random());
  // Text with repeats at every distance class, runs of zeros, and noise.
  std::vector<unsigned char> mixed;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "function f" + std::to_string(i % 97) + "($a) { return $a * " + std::to_string(i) + "; }\n";
    mixed.insert(mixed.end(), line.begin(), line.end());
    if (i % 50 == 0) mixed.insert(mixed.end(), 300 + i % 7, 0);
    if (i % 333 == 0) mixed.insert(mixed.end(), noise.begin() + i, noise.begin() + i + 700);
  }
  struct Case {
    const char *what;
    std::vector<unsigned char> data;
  } cases[] = {
      {"one byte", bytes_of("x")},
      {"a short text", bytes_of("abcabcabcabcabcabcabcabcabcabc, and more abcabc")},
      {"zeros (distance 1)", std::vector<unsigned char>(100000, 0)},
      {"period 2", repeated("ab", 5000)},
      {"period 3", repeated("abc", 5000)},
      {"period 5", repeated("abcde", 5000)},
      {"period 6", repeated("abcdef", 5000)},
      {"period 7", repeated("abcdefg", 5000)},
      {"period 9", repeated("abcdefghi", 5000)},
      {"noise (literal runs)", noise},
      {"mixed text", mixed},
  };
  for (const auto &c : cases) {
    for (Packing packing : {Packing::lzo1x_1, Packing::lzo1x_999}) {
      SCOPED_TRACE(std::string(c.what) + (packing == Packing::lzo1x_1 ? ", level 1" : ", level 999"));
      Bytes stream = lzo_pack(c.data, packing);
      uint32_t size = static_cast<uint32_t>(c.data.size());
      for (uint32_t capacity : {size, size + 1, size + 100}) {
        Unpacked u = unpack(stream, capacity);
        EXPECT_EQ(u.status, lzo1x_ok) << "capacity " << capacity;
        EXPECT_TRUE(u.bytes == c.data) << "capacity " << capacity;
      }
      // One byte short: the record that does not fit is refused whole, and
      // every byte before it is the data's.
      Unpacked short_by_one = unpack(stream, size - 1);
      EXPECT_EQ(short_by_one.status, lzo1x_output_overrun);
      EXPECT_TRUE(std::equal(short_by_one.bytes.begin(), short_by_one.bytes.end(), c.data.begin()));
      // Cut before its end marker: the stream ends inside a record.
      Bytes cut(stream.begin(), stream.end() - 1);
      EXPECT_EQ(unpack(cut, size).status, lzo1x_input_overrun);
    }
  }
}

TEST(Lzo1x, EndsEachFormAsTheFormatSays) {
  const std::vector<unsigned char> end_marker = {0x11, 0x00, 0x00};
  auto with_end = [&](std::vector<unsigned char> s) {
    s.insert(s.end(), end_marker.begin(), end_marker.end());
    return s;
  };
  // A literal count of 0 followed by one zero byte and then 1: 255 + 15 + 1 + 3.
  std::vector<unsigned char> long_run = {0x00, 0x00, 0x01};
  std::vector<unsigned char> run_bytes = repeated("0123456789", 274);
  long_run.insert(long_run.end(), run_bytes.begin(), run_bytes.end());
  struct Case {
    const char *what;
    std::vector<unsigned char> stream;
    uint32_t capacity;
    int status;
    std::string written;
  } cases[] = {
      {"empty stream", {}, 16, lzo1x_input_overrun, ""},
      {"the end marker alone", end_marker, 16, lzo1x_ok, ""},
      {"a byte after the end marker", {0x11, 0x00, 0x00, 0x00}, 16, lzo1x_input_not_consumed, ""},
      {"an opening run of 4 literals", with_end({21, 'a', 'b', 'c', 'd'}), 16, lzo1x_ok, "abcd"},
      {"an opening run cut short", {21, 'a', 'b', 'c', 'd', 0x11}, 16, lzo1x_input_overrun, ""},
      // 18: one literal, then a 3-byte match (64) at distance 1.
      {"a match at distance 1", with_end({18, 'x', 0x40, 0x00}), 16, lzo1x_ok, "xxxx"},
      {"a match reaching before the start", with_end({18, 'x', 0x40, 0x01}), 16, lzo1x_lookbehind_overrun, "x"},
      {"a match beyond the capacity", with_end({18, 'x', 0x40, 0x00}), 3, lzo1x_output_overrun, "x"},
      {"a literal beyond the capacity", with_end({18, 'x', 0x40, 0x00}), 0, lzo1x_output_overrun, ""},
      // 63: a 33-byte match at 1 + (8 >> 2) = 3, over the three literals:
      // the pattern repeats, with and without room to spare.
      {"an overlapping match, room to spare", with_end({20, 'a', 'b', 'c', 63, 0x08, 0x00}), 100, lzo1x_ok,
       std::string(reinterpret_cast<const char *>(repeated("abc", 36).data()), 36)},
      {"an overlapping match, exact capacity", with_end({20, 'a', 'b', 'c', 63, 0x08, 0x00}), 36, lzo1x_ok,
       std::string(reinterpret_cast<const char *>(repeated("abc", 36).data()), 36)},
      // A match's low two bits add literals after it: 0x41 = 3 bytes at 1, then 1 literal.
      {"a literal after a match", with_end({18, 'x', 0x41, 0x00, 'y'}), 16, lzo1x_ok, "xxxxy"},
      {"a run whose count has a zero byte", with_end(long_run), 300, lzo1x_ok,
       std::string(run_bytes.begin(), run_bytes.end())},
      {"a long run beyond the capacity", with_end(long_run), 273, lzo1x_output_overrun, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Unpacked u = unpack(c.stream, c.capacity);
    EXPECT_EQ(u.status, c.status);
    EXPECT_EQ(std::string(u.bytes.begin(), u.bytes.end()), c.written);
  }
}

}  // namespace
