// The cursor primitives: what each consumes and returns, and that a read
// beyond the bytes left bails out and leaves the cursor where it was.
#include <string.h>

#include <string>

#include "tests/decode/reader_fixture.h"

namespace {

enum Primitive { u8, u32, cstring, cstring_ref, counted_string, counted_ref };

struct PrimitiveCase {
  const char *name;
  Primitive primitive;
  std::string bytes;
  bool bails;
  // When the read succeeds:
  uint32_t consumed;
  bool has_text;      // a text (or word/byte) came back rather than none
  std::string text;   // the text's bytes (without an appended terminator)
  uint32_t word;      // u8 and u32 results, counted lengths
};

const std::string w0("\0\0\0\0", 4);

const PrimitiveCase primitive_cases[] = {
    {"ByteWithNothingLeft", u8, "", true, 0, false, "", 0},
    {"Byte", u8, "\xfe", false, 1, true, "", 0xFE},
    {"WordWithNothingLeft", u32, "", true, 0, false, "", 0},
    {"WordWithThreeBytesLeft", u32, "\x01\x02\x03", true, 0, false, "", 0},
    {"WordIsLittleEndian", u32, "\x01\x02\x03\x04", false, 4, true, "", 0x04030201},
    {"TextWithNothingLeft", cstring, "", true, 0, false, "", 0},
    {"TextLoneZeroIsNone", cstring, std::string("\0z", 2), false, 1, false, "", 0},
    {"TextEndingAtLastByte", cstring, std::string("ab\0", 3), false, 3, true, "ab", 0},
    {"TextWithoutTerminator", cstring, "ab", true, 0, false, "", 0},
    {"TextRefWithNothingLeft", cstring_ref, "", true, 0, false, "", 0},
    {"TextRefLoneZeroIsNone", cstring_ref, std::string("\0", 1), false, 1, false, "", 0},
    {"TextRefEndingAtLastByte", cstring_ref, std::string("ab\0", 3), false, 3, true, "ab", 0},
    {"TextRefWithoutTerminator", cstring_ref, "ab", true, 0, false, "", 0},
    {"CountedWithNothingLeft", counted_string, "", true, 0, false, "", 0},
    {"CountedWithShortWord", counted_string, std::string("\0\0\0", 3), true, 0, false, "", 0},
    {"CountedLengthZeroIsNone", counted_string, w0 + "x", false, 4, false, "", 0},
    {"CountedKeepsZeroBytes", counted_string, std::string("\3\0\0\0a\0b", 7), false, 7, true,
     std::string("a\0b", 3), 3},
    {"CountedOneByteTooLong", counted_string, std::string("\3\0\0\0ab", 6), true, 0, false, "",
     0},
    {"CountedHugeLength", counted_string, "\xff\xff\xff\xff" "ab", true, 0, false, "", 0},
    {"CountedRefWithNothingLeft", counted_ref, "", true, 0, false, "", 0},
    {"CountedRefLengthZeroIsNone", counted_ref, w0, false, 4, false, "", 0},
    {"CountedRefUpToLastByte", counted_ref, std::string("\3\0\0\0a\0b", 7), false, 7, true,
     std::string("a\0b", 3), 3},
    {"CountedRefOneByteTooLong", counted_ref, std::string("\3\0\0\0ab", 6), true, 0, false, "",
     0},
};

class PrimitiveTest : public ReaderTest, public ::testing::WithParamInterface<PrimitiveCase> {};

TEST_P(PrimitiveTest, ConsumesExactlyItsBytesOrBailsOutInPlace) {
  const PrimitiveCase &c = GetParam();
  Bytes bytes(c.bytes.begin(), c.bytes.end());
  ReadCursor cursor = cursor_over(bytes);
  const char *text = nullptr;
  uint32_t word = 0;
  bool bailed = bails([&] {
    switch (c.primitive) {
      case u8: word = read_u8(cursor); break;
      case u32: word = read_u32(cursor); break;
      case cstring: text = read_cstring(cursor); break;
      case cstring_ref: text = read_cstring_ref(cursor); break;
      case counted_string: text = read_counted_string(cursor, word); break;
      case counted_ref: text = (const char *)read_counted_ref(cursor, word); break;
    }
  });
  ASSERT_EQ(bailed, c.bails);
  if (c.bails) {
    // A failed read consumes nothing.
    EXPECT_EQ(cursor.pos, bytes.data());
    EXPECT_EQ(cursor.remaining, bytes.size());
    return;
  }
  EXPECT_EQ(cursor.pos, bytes.data() + c.consumed);
  EXPECT_EQ(cursor.remaining, bytes.size() - c.consumed);
  EXPECT_EQ(word, c.word);
  if (c.primitive == u8 || c.primitive == u32) return;
  ASSERT_EQ(text != nullptr, c.has_text);
  if (!text) return;
  EXPECT_EQ(std::string(text, c.text.size()), c.text);
  bool in_place = c.primitive == cstring_ref || c.primitive == counted_ref;
  bool inside_buffer = text >= (const char *)bytes.data() &&
                       text < (const char *)bytes.data() + bytes.size();
  EXPECT_EQ(inside_buffer, in_place);
  // Copies carry a terminator after their bytes.
  if (!in_place) {
    EXPECT_EQ(text[c.text.size()], '\0');
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrimitiveTest, ::testing::ValuesIn(primitive_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
