// The encoder side of compiled images, for tests: builds images record by
// record from the image format alone. It shares no code with decode/ and keeps
// its own copy of the op layout table.
//
// Usage:
//
//   // A main op array that returns 1, in an image that declares one function.
//   FunctionRecord main = main_returning(value_long(1));
//   FunctionRecord f{.name = "f", .ops = {OpRecord{.opcode = ZEND_RETURN,
//                                                 .op1 = operand_const(value_null())}}};
//   ImageRecord image{.functions = {{key("f"), f}}, .main = main};
//   std::vector<unsigned char> bytes = encode_image(image);
//
//   // Pieces: a value with header (a table item) and without (an operand).
//   Bytes item = value_string("abc").record(/*is_ref=*/0, /*refcount=*/1);
//   Bytes operand = value_double(-3.0).bare();
//
//   // Raw bytes and one record made wrong.
//   ImageWriter w;
//   w.header(/*version=*/12).u8(0).u8(0).append(function_record(main));
//   w.u8(0xAA);                        // a trailing byte
//   w.set_u32(offset, 0xFFFFFFFF);     // override a word written earlier
//   w.truncate(w.size() - 1);          // cut the last byte
//
// Opcode numbers come from shell/zend_opcodes.h. Every builder returns plain
// bytes (Bytes); structs are aggregates, so C++20
// designated initializers name only the fields a test cares about. Versions
// default to 12, the newest image version; below 10, ops with opcode 39 and
// 62 store no extended value.
#ifndef KESTRALON_TESTS_SUPPORT_IMAGE_WRITER_H
#define KESTRALON_TESTS_SUPPORT_IMAGE_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Newest image format version.
constexpr uint32_t newest_image_version = 12;

// ---------------------------------------------------------------- raw bytes
// Appends the image format's scalar encodings: bytes, little-endian words,
// zero-terminated texts, counted texts.
class ImageWriter {
 public:
  ImageWriter() = default;
  explicit ImageWriter(Bytes bytes) : data(std::move(bytes)) {}

  ImageWriter &u8(unsigned byte);
  ImageWriter &u32(uint32_t word);
  ImageWriter &i32(int32_t word) { return u32((uint32_t)word); }
  // The text's bytes, then a 0 byte; an empty text is a lone 0 byte.
  ImageWriter &cstring(std::string_view text);
  // A word with the byte count, then the bytes (which may hold 0 bytes).
  ImageWriter &counted(std::string_view bytes);
  ImageWriter &append(const Bytes &bytes);
  ImageWriter &append(std::string_view bytes);
  // Magic text, version word, engine byte.
  ImageWriter &header(uint32_t version = newest_image_version, unsigned engine = 1,
                      std::string_view magic = "KESTRALON");

  // Changes bytes written earlier.
  ImageWriter &set_u8(size_t offset, unsigned byte);
  ImageWriter &set_u32(size_t offset, uint32_t word);
  ImageWriter &truncate(size_t size);

  size_t size() const { return data.size(); }
  const Bytes &bytes() const { return data; }

  Bytes data;
};

// Offset of the first occurrence of `needle` in `haystack` at or after
// `from`; aborts the test program when there is none.
size_t find_bytes(const Bytes &haystack, const Bytes &needle, size_t from = 0);
size_t find_bytes(const Bytes &haystack, std::string_view needle, size_t from = 0);

// ---------------------------------------------------------------- values
// A value record's type byte and payload, written with or without header.
struct ImageValue {
  unsigned char type = 0;
  Bytes payload;

  // With header, as table items hold values: type, is_ref byte, refcount word,
  // payload.
  Bytes record(unsigned is_ref = 0, uint32_t refcount = 1) const;
  // Without header, as constant operands hold values: type, payload.
  Bytes bare() const;
};

ImageValue value_null();
ImageValue value_long(int32_t number);
// A C double as sign byte, exponent and the 64-bit fraction's two words
// (number = fraction * 2^exponent, fraction in [0.5, 1)); zeros keep their
// sign; infinities get an exponent that overflows. NaN cannot be written.
ImageValue value_double(double number);
ImageValue value_double_parts(unsigned sign, int32_t exponent, uint32_t high, uint32_t low);
ImageValue value_bool(unsigned byte);
// A string (type 3, or any type byte given, such as 0x83) of these bytes.
ImageValue value_string(std::string_view bytes, unsigned type = 3);
ImageValue value_constant(std::string_view name);  // type 8
struct TableEntry;
// An array (type 4, or 9 for a constant array, or any type byte given).
ImageValue value_array(const std::vector<TableEntry> &elements, unsigned type = 4);
// The current file name (type 127, or any byte whose low 7 bits are 127).
ImageValue value_file_name(unsigned type = 127);
ImageValue value_raw(unsigned type, Bytes payload = {});

// ---------------------------------------------------------------- tables
// A table element's key: a string key (stored with its terminating 0, which
// its length counts), exact key bytes, or an integer index.
struct TableKey {
  bool is_index = false;
  std::string bytes{};  // for string keys: exactly the bytes written
  uint32_t index = 0;  // for integer keys
};
TableKey key(std::string_view name);       // name + "\0"
// Exactly these bytes as a counted text; in a table, "" writes the length 0
// with no index after it.
TableKey raw_key(std::string_view bytes);
TableKey index_key(uint32_t index);

struct TableEntry {
  TableKey key{};
  Bytes item{};  // the item record as the table's reader reads it
};
// An element whose item is a value record with header.
TableEntry element(TableKey k, const ImageValue &value, unsigned is_ref = 0,
                   uint32_t refcount = 1);
// Count word, then each key and item.
Bytes table_record(const std::vector<TableEntry> &entries);

// ---------------------------------------------------------------- ops
// One operand of an op. Written as an operand record (type byte, then a
// value without header for constants or the words var and ea_type for the
// other types), or as the word `var` alone where the layout stores a word.
struct Operand {
  unsigned char op_type = 8;  // IS_UNUSED
  uint32_t var = 0;
  uint32_t ea_type = 0;
  ImageValue constant{};  // for op_type 1
};
Operand operand_const(const ImageValue &value);
Operand operand_tmp(uint32_t var);
Operand operand_var(uint32_t var, uint32_t ea_type = 0);
Operand operand_unused(uint32_t var = 0);
Operand operand_typed(unsigned op_type, uint32_t var = 0, uint32_t ea_type = 0);

struct OpRecord {
  unsigned opcode = 0;
  uint32_t extended_value = 0;
  Operand result{}, op1{}, op2{};
  uint32_t lineno = 0;
};
// The op's record: the parts that the layout of its opcode stores, in the
// order extended value, result, op1, op2, then the line.
Bytes op_record(const OpRecord &op, uint32_t version = newest_image_version);
// The writer's layout word of an opcode for an image version.
uint16_t writer_layout_word(unsigned opcode, uint32_t version = newest_image_version);
// What the image stores of an op with this opcode, as the format lists it
// ("extended value, result, op1, op2 as word", or "none"); opcodes 0 to 106.
const char *writer_stored_parts(unsigned opcode);

// ---------------------------------------------------------------- function records
struct BrkContRecord {
  int32_t brk = -1, cont = -1, parent = -1;
};

struct FunctionRecord {
  unsigned type = 2;                     // 1 internal, 2 user
  std::vector<unsigned char> arg_types{};  // passing modes; empty writes the count 0
  std::string name{};                      // empty for no name
  // Type 2 only:
  std::vector<OpRecord> ops{};
  uint32_t T = 0;
  std::vector<BrkContRecord> brk_cont{};
  std::vector<TableEntry> static_variables{};  // items: values with header
  unsigned uses_globals = 0;
  unsigned return_reference = 0;
};
Bytes function_record(const FunctionRecord &function, uint32_t version = newest_image_version);
// A user function record with no name whose one op returns `value`.
FunctionRecord main_returning(const ImageValue &value);

// ---------------------------------------------------------------- class records
struct MethodEntry {
  TableKey key{};
  FunctionRecord function{};
};

struct ClassRecord {
  unsigned type = 2;
  std::string name{};    // written as a counted text; empty for none
  std::string parent{};  // likewise; empty for no parent
  std::vector<TableEntry> default_properties{};
  std::vector<MethodEntry> methods{};
};
Bytes class_record(const ClassRecord &record, uint32_t version = newest_image_version);

// ---------------------------------------------------------------- images
struct ClassDeclaration {
  TableKey key{};
  ClassRecord record{};
};
struct FunctionDeclaration {
  TableKey key{};
  FunctionRecord record{};
};

struct ImageRecord {
  std::string magic = "KESTRALON";
  uint32_t version = newest_image_version;
  unsigned engine = 1;
  std::vector<ClassDeclaration> classes{};
  std::vector<FunctionDeclaration> functions{};
  FunctionRecord main = main_returning(value_long(1));
};
// Header, class sequence with its closing 0, function sequence with its
// closing 0, main record.
Bytes encode_image(const ImageRecord &image);

#endif
