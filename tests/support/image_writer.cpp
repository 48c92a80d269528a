// The image writer: the compiled image's encodings, written from the format.
#include "tests/support/image_writer.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

// ---------------------------------------------------------------- raw bytes
ImageWriter &ImageWriter::u8(unsigned byte) {
  data.push_back((unsigned char)byte);
  return *this;
}

ImageWriter &ImageWriter::u32(uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) data.push_back((unsigned char)(word >> shift));
  return *this;
}

ImageWriter &ImageWriter::cstring(std::string_view text) {
  append(text);
  return u8(0);
}

ImageWriter &ImageWriter::counted(std::string_view bytes) {
  u32((uint32_t)bytes.size());
  return append(bytes);
}

ImageWriter &ImageWriter::append(const Bytes &bytes) {
  data.insert(data.end(), bytes.begin(), bytes.end());
  return *this;
}

ImageWriter &ImageWriter::append(std::string_view bytes) {
  data.insert(data.end(), bytes.begin(), bytes.end());
  return *this;
}

ImageWriter &ImageWriter::header(uint32_t version, unsigned engine, std::string_view magic) {
  return cstring(magic).u32(version).u8(engine);
}

ImageWriter &ImageWriter::set_u8(size_t offset, unsigned byte) {
  data.at(offset) = (unsigned char)byte;
  return *this;
}

ImageWriter &ImageWriter::set_u32(size_t offset, uint32_t word) {
  for (int i = 0; i < 4; ++i) data.at(offset + i) = (unsigned char)(word >> (8 * i));
  return *this;
}

ImageWriter &ImageWriter::truncate(size_t size) {
  if (size < data.size()) data.resize(size);
  return *this;
}

size_t find_bytes(const Bytes &haystack, const Bytes &needle, size_t from) {
  auto start = haystack.begin() + (ptrdiff_t)std::min(from, haystack.size());
  auto found = std::search(start, haystack.end(), needle.begin(), needle.end());
  if (found == haystack.end()) {
    fprintf(stderr, "find_bytes: %zu bytes not found\n", needle.size());
    abort();
  }
  return (size_t)(found - haystack.begin());
}

size_t find_bytes(const Bytes &haystack, std::string_view needle, size_t from) {
  return find_bytes(haystack, Bytes(needle.begin(), needle.end()), from);
}

// ---------------------------------------------------------------- values
Bytes ImageValue::record(unsigned is_ref, uint32_t refcount) const {
  ImageWriter w;
  w.u8(type).u8(is_ref).u32(refcount).append(payload);
  return w.data;
}

Bytes ImageValue::bare() const {
  ImageWriter w;
  w.u8(type).append(payload);
  return w.data;
}

ImageValue value_raw(unsigned type, Bytes payload) {
  return ImageValue{(unsigned char)type, std::move(payload)};
}

ImageValue value_null() { return value_raw(0); }

ImageValue value_long(int32_t number) { return value_raw(1, ImageWriter().i32(number).data); }

ImageValue value_double_parts(unsigned sign, int32_t exponent, uint32_t high, uint32_t low) {
  return value_raw(2, ImageWriter().u8(sign).i32(exponent).u32(high).u32(low).data);
}

ImageValue value_double(double number) {
  if (isnan(number)) {
    fprintf(stderr, "value_double: NaN has no image form\n");
    abort();
  }
  unsigned sign = signbit(number) ? 1 : 0;
  double magnitude = fabs(number);
  if (magnitude == 0) return value_double_parts(sign, 0, 0, 0);
  if (isinf(magnitude)) return value_double_parts(sign, INT32_MAX, 0x80000000u, 0);
  int exponent;
  double fraction = frexp(magnitude, &exponent);  // in [0.5, 1), at most 53 bits
  // fraction * 2^64 is an integer below 2^64: split it into two words.
  double scaled_high = ldexp(fraction, 32);
  double high = floor(scaled_high);
  double low = ldexp(scaled_high - high, 32);
  return value_double_parts(sign, exponent, (uint32_t)high, (uint32_t)low);
}

ImageValue value_bool(unsigned byte) { return value_raw(6, ImageWriter().u8(byte).data); }

ImageValue value_string(std::string_view bytes, unsigned type) {
  return value_raw(type, ImageWriter().counted(bytes).data);
}

ImageValue value_constant(std::string_view name) { return value_string(name, 8); }

ImageValue value_array(const std::vector<TableEntry> &elements, unsigned type) {
  return value_raw(type, table_record(elements));
}

ImageValue value_file_name(unsigned type) { return value_raw(type); }

// ---------------------------------------------------------------- tables
TableKey key(std::string_view name) {
  TableKey k;
  k.bytes.assign(name.begin(), name.end());
  k.bytes.push_back('\0');
  return k;
}

TableKey raw_key(std::string_view bytes) {
  TableKey k;
  k.bytes.assign(bytes.begin(), bytes.end());
  return k;
}

TableKey index_key(uint32_t index) {
  TableKey k;
  k.is_index = true;
  k.index = index;
  return k;
}

TableEntry element(TableKey k, const ImageValue &value, unsigned is_ref, uint32_t refcount) {
  return TableEntry{std::move(k), value.record(is_ref, refcount)};
}

static void write_key(ImageWriter &w, const TableKey &k) {
  if (k.is_index)
    w.u32(0).u32(k.index);
  else
    w.counted(k.bytes);
}

Bytes table_record(const std::vector<TableEntry> &entries) {
  ImageWriter w;
  w.u32((uint32_t)entries.size());
  for (const TableEntry &entry : entries) {
    write_key(w, entry.key);
    w.append(entry.item);
  }
  return w.data;
}

// ---------------------------------------------------------------- ops
Operand operand_const(const ImageValue &value) {
  Operand o;
  o.op_type = 1;
  o.constant = value;
  return o;
}

Operand operand_typed(unsigned op_type, uint32_t var, uint32_t ea_type) {
  Operand o;
  o.op_type = (unsigned char)op_type;
  o.var = var;
  o.ea_type = ea_type;
  return o;
}

Operand operand_tmp(uint32_t var) { return operand_typed(2, var); }
Operand operand_var(uint32_t var, uint32_t ea_type) { return operand_typed(4, var, ea_type); }
Operand operand_unused(uint32_t var) { return operand_typed(8, var); }

namespace {

// What the image stores for each opcode 0 to 106 besides its opcode and line,
// as the format lists it. The layout words follow from these lists.
struct StoredParts {
  const char *name;
  const char *parts;
};

const StoredParts stored_parts[] = {
    {"ZEND_NOP", "none"},
    {"ZEND_ADD", "result, op1, op2"},
    {"ZEND_SUB", "result, op1, op2"},
    {"ZEND_MUL", "result, op1, op2"},
    {"ZEND_DIV", "result, op1, op2"},
    {"ZEND_MOD", "result, op1, op2"},
    {"ZEND_SL", "result, op1, op2"},
    {"ZEND_SR", "result, op1, op2"},
    {"ZEND_CONCAT", "result, op1, op2"},
    {"ZEND_BW_OR", "result, op1, op2"},
    {"ZEND_BW_AND", "result, op1, op2"},
    {"ZEND_BW_XOR", "result, op1, op2"},
    {"ZEND_BW_NOT", "result, op1"},
    {"ZEND_BOOL_NOT", "result, op1, op2"},
    {"ZEND_BOOL_XOR", "result, op1, op2"},
    {"ZEND_IS_IDENTICAL", "result, op1, op2"},
    {"ZEND_IS_NOT_IDENTICAL", "result, op1, op2"},
    {"ZEND_IS_EQUAL", "result, op1, op2"},
    {"ZEND_IS_NOT_EQUAL", "result, op1, op2"},
    {"ZEND_IS_SMALLER", "result, op1, op2"},
    {"ZEND_IS_SMALLER_OR_EQUAL", "result, op1, op2"},
    {"ZEND_CAST", "extended value, result, op1"},
    {"ZEND_QM_ASSIGN", "result, op1"},
    {"ZEND_ASSIGN_ADD", "extended value, result, op1, op2"},
    {"ZEND_ASSIGN_SUB", "extended value, result, op1, op2"},
    {"ZEND_ASSIGN_MUL", "extended value, result, op1, op2"},
    {"ZEND_ASSIGN_DIV", "extended value, result, op1, op2"},
    {"ZEND_ASSIGN_MOD", "extended value, result, op1, op2"},
    {"ZEND_ASSIGN_SL", "extended value, result, op1, op2"},
    {"ZEND_ASSIGN_SR", "extended value, result, op1, op2"},
    {"ZEND_ASSIGN_CONCAT", "extended value, result, op1, op2"},
    {"ZEND_ASSIGN_BW_OR", "extended value, result, op1, op2"},
    {"ZEND_ASSIGN_BW_AND", "extended value, result, op1, op2"},
    {"ZEND_ASSIGN_BW_XOR", "extended value, result, op1, op2"},
    {"ZEND_PRE_INC", "result, op1"},
    {"ZEND_PRE_DEC", "result, op1"},
    {"ZEND_POST_INC", "result, op1"},
    {"ZEND_POST_DEC", "result, op1"},
    {"ZEND_ASSIGN", "result, op1, op2"},
    {"ZEND_ASSIGN_REF", "extended value, result, op1, op2"},
    {"ZEND_ECHO", "op1"},
    {"ZEND_PRINT", "result, op1"},
    {"ZEND_JMP", "op1"},
    {"ZEND_JMPZ", "op1, op2"},
    {"ZEND_JMPNZ", "op1, op2"},
    {"ZEND_JMPZNZ", "extended value, op1, op2"},
    {"ZEND_JMPZ_EX", "result, op1, op2"},
    {"ZEND_JMPNZ_EX", "result, op1, op2"},
    {"ZEND_CASE", "result, op1, op2"},
    {"ZEND_SWITCH_FREE", "extended value, op1"},
    {"ZEND_BRK", "op1, op2"},
    {"ZEND_CONT", "op1, op2"},
    {"ZEND_BOOL", "result, op1"},
    {"ZEND_INIT_STRING", "result"},
    {"ZEND_ADD_CHAR", "result, op1, op2"},
    {"ZEND_ADD_STRING", "result, op1, op2"},
    {"ZEND_ADD_VAR", "result, op1, op2"},
    {"ZEND_BEGIN_SILENCE", "result"},
    {"ZEND_END_SILENCE", "op1"},
    {"ZEND_INIT_FCALL_BY_NAME", "extended value, op1, op2"},
    {"ZEND_DO_FCALL", "extended value, result, op1"},
    {"ZEND_DO_FCALL_BY_NAME", "extended value, result, op1"},
    {"ZEND_RETURN", "extended value, op1"},
    {"ZEND_RECV", "result, op1"},
    {"ZEND_RECV_INIT", "result, op1, op2"},
    {"ZEND_SEND_VAL", "extended value, op1, op2"},
    {"ZEND_SEND_VAR", "extended value, op1, op2"},
    {"ZEND_SEND_REF", "extended value, op1, op2"},
    {"ZEND_NEW", "result as word, op1"},
    {"ZEND_JMP_NO_CTOR", "op1, op2"},
    {"ZEND_FREE", "op1"},
    {"ZEND_INIT_ARRAY", "extended value, result, op1, op2"},
    {"ZEND_ADD_ARRAY_ELEMENT", "extended value, result, op1, op2"},
    {"ZEND_INCLUDE_OR_EVAL", "result, op1, op2"},
    {"ZEND_UNSET_VAR", "op1"},
    {"ZEND_UNSET_DIM_OBJ", "op1, op2"},
    {"ZEND_ISSET_ISEMPTY", "result, op1, op2"},
    {"ZEND_FE_RESET", "extended value, result, op1"},
    {"ZEND_FE_FETCH", "result, op1, op2"},
    {"ZEND_EXIT", "op1"},
    {"ZEND_FETCH_R", "result, op1, op2 as word"},
    {"ZEND_FETCH_DIM_R", "extended value, result, op1, op2"},
    {"ZEND_FETCH_OBJ_R", "result, op1, op2"},
    {"ZEND_FETCH_W", "result, op1, op2 as word"},
    {"ZEND_FETCH_DIM_W", "result, op1, op2"},
    {"ZEND_FETCH_OBJ_W", "result, op1, op2"},
    {"ZEND_FETCH_RW", "result, op1, op2 as word"},
    {"ZEND_FETCH_DIM_RW", "result, op1, op2"},
    {"ZEND_FETCH_OBJ_RW", "result, op1, op2"},
    {"ZEND_FETCH_IS", "result, op1, op2 as word"},
    {"ZEND_FETCH_DIM_IS", "result, op1, op2"},
    {"ZEND_FETCH_OBJ_IS", "result, op1, op2"},
    {"ZEND_FETCH_FUNC_ARG", "extended value, result, op1, op2 as word"},
    {"ZEND_FETCH_DIM_FUNC_ARG", "extended value, result, op1, op2"},
    {"ZEND_FETCH_OBJ_FUNC_ARG", "extended value, result, op1, op2"},
    {"ZEND_FETCH_UNSET", "result, op1, op2 as word"},
    {"ZEND_FETCH_DIM_UNSET", "result, op1, op2"},
    {"ZEND_FETCH_OBJ_UNSET", "result, op1, op2"},
    {"ZEND_FETCH_DIM_TMP_VAR", "result, op1, op2"},
    {"ZEND_FETCH_CONSTANT", "result, op1"},
    {"ZEND_DECLARE_FUNCTION_OR_CLASS", "extended value, op1, op2"},
    {"ZEND_EXT_STMT", "extended value, result, op1, op2"},
    {"ZEND_EXT_FCALL_BEGIN", "extended value, result, op1, op2"},
    {"ZEND_EXT_FCALL_END", "extended value, result, op1, op2"},
    {"ZEND_EXT_NOP", "none"},
    {"ZEND_TICKS", "op1"},
    {"ZEND_SEND_VAR_NO_REF", "extended value, op1, op2"},
};

constexpr unsigned table_rows = sizeof(stored_parts) / sizeof(stored_parts[0]);
static_assert(table_rows == 107, "one row per opcode 0 to 106");

bool lists(const char *parts, const char *part) {
  // Parts are separated by ", "; compare whole parts only.
  std::string_view all(parts);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(", ", start);
    if (end == std::string_view::npos) end = all.size();
    if (all.substr(start, end - start) == part) return true;
    start = end + 2;
  }
  return false;
}

// Nibble codes of the layout word.
constexpr unsigned full = 0x0, word = 0x1, fetch_word = 0x5, absent = 0xF;

void write_operand(ImageWriter &w, const Operand &o) {
  w.u8(o.op_type);
  if (o.op_type == 1)
    w.append(o.constant.bare());
  else
    w.u32(o.var).u32(o.ea_type);
}

void write_part(ImageWriter &w, unsigned code, const Operand &o) {
  if (code == full) write_operand(w, o);
  if (code == word || code == fetch_word) w.u32(o.var);
}

}  // namespace

const char *writer_stored_parts(unsigned opcode) {
  return opcode < table_rows ? stored_parts[opcode].parts : "extended value, result, op1, op2";
}

uint16_t writer_layout_word(unsigned opcode, uint32_t version) {
  const char *parts = writer_stored_parts(opcode);
  unsigned e = lists(parts, "extended value") ? full : absent;
  // Images before version 10 store no extended value for ASSIGN_REF and RETURN.
  if (version < 10 && (opcode == 39 || opcode == 62)) e = absent;
  unsigned r = lists(parts, "result") ? full : lists(parts, "result as word") ? word : absent;
  unsigned b = lists(parts, "op2") ? full : lists(parts, "op2 as word") ? fetch_word : absent;
  unsigned a = lists(parts, "op1") ? full : absent;
  return (uint16_t)(e << 12 | r << 8 | b << 4 | a);
}

Bytes op_record(const OpRecord &op, uint32_t version) {
  unsigned layout = writer_layout_word(op.opcode, version);
  ImageWriter w;
  w.u8(op.opcode);
  if ((layout >> 12) == full) w.u32(op.extended_value);
  write_part(w, (layout >> 8) & 0xF, op.result);
  write_part(w, layout & 0xF, op.op1);
  write_part(w, (layout >> 4) & 0xF, op.op2);
  w.u32(op.lineno);
  return w.data;
}

// ---------------------------------------------------------------- function records
Bytes function_record(const FunctionRecord &f, uint32_t version) {
  ImageWriter w;
  w.u8(f.type).u8((unsigned)f.arg_types.size()).append(f.arg_types).cstring(f.name);
  if (f.type != 2) return w.data;
  w.u32((uint32_t)f.ops.size());
  for (const OpRecord &op : f.ops) w.append(op_record(op, version));
  w.u32(f.T).u32((uint32_t)f.brk_cont.size());
  for (const BrkContRecord &e : f.brk_cont) w.i32(e.brk).i32(e.cont).i32(e.parent);
  w.append(table_record(f.static_variables));
  w.u8(f.uses_globals).u8(f.return_reference);
  return w.data;
}

FunctionRecord main_returning(const ImageValue &value) {
  FunctionRecord f;
  OpRecord ret;
  ret.opcode = 62;  // ZEND_RETURN
  ret.op1 = operand_const(value);
  f.ops.push_back(ret);
  return f;
}

// ---------------------------------------------------------------- class records
Bytes class_record(const ClassRecord &c, uint32_t version) {
  ImageWriter w;
  w.u8(c.type).counted(c.name).counted(c.parent);
  w.append(table_record(c.default_properties));
  std::vector<TableEntry> methods;
  for (const MethodEntry &m : c.methods)
    methods.push_back(TableEntry{m.key, function_record(m.function, version)});
  w.append(table_record(methods));
  return w.data;
}

// ---------------------------------------------------------------- images
Bytes encode_image(const ImageRecord &image) {
  ImageWriter w;
  w.header(image.version, image.engine, image.magic);
  for (const ClassDeclaration &c : image.classes)
    w.u8(1).counted(c.key.bytes).append(class_record(c.record, image.version));
  w.u8(0);
  for (const FunctionDeclaration &f : image.functions)
    w.u8(2).counted(f.key.bytes).append(function_record(f.record, image.version));
  w.u8(0);
  w.append(function_record(image.main, image.version));
  return w.data;
}
