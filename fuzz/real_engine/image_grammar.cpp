#include "fuzz/real_engine/image_grammar.h"

#include <string.h>

#include <string>
#include <vector>

#include "shell/zend_opcodes.h"

namespace {

// ---------------------------------------------------------------- parsing
struct Reader {
  const uint8_t *p;
  size_t left;
  bool ok = true;

  bool need(size_t n) {
    if (!ok || left < n) ok = false;
    return ok;
  }
  unsigned u8() {
    if (!need(1)) return 0;
    left--;
    return *p++;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t w = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    p += 4;
    left -= 4;
    return w;
  }
  std::string bytes(size_t n) {
    if (!need(n)) return {};
    std::string s((const char *)p, n);
    p += n;
    left -= n;
    return s;
  }
  std::string counted() { return bytes(u32()); }
  std::string cstring() {
    const void *end = ok ? memchr(p, 0, left) : nullptr;
    if (!end) {
      ok = false;
      return {};
    }
    std::string s = bytes((size_t)((const uint8_t *)end - p));
    u8();
    return s;
  }
};

constexpr unsigned part_full = 0x0, part_word = 0x1, part_fetch_word = 0x5;

bool parse_table(Reader &r, std::vector<TableEntry> &entries, int depth);

// A value's payload by the low 7 bits of its type.
bool parse_payload(Reader &r, unsigned type, Bytes &payload, int depth) {
  const uint8_t *start = r.p;
  switch (type & 0x7F) {
    case 0:
    case 127:
      break;
    case 1:
      r.u32();
      break;
    case 2:
      r.bytes(13);
      break;
    case 3:
    case 8:
      r.counted();
      break;
    case 6:
      r.u8();
      break;
    case 4:
    case 9: {
      std::vector<TableEntry> ignored;
      if (!parse_table(r, ignored, depth + 1)) return false;
      break;
    }
    default:
      return false;
  }
  if (!r.ok) return false;
  payload.assign(start, r.p);
  return true;
}

bool parse_value(Reader &r, ImageValue &value, int depth) {
  value.type = (unsigned char)r.u8();
  return r.ok && parse_payload(r, value.type, value.payload, depth);
}

// A value record with header, kept as its bytes.
bool parse_value_item(Reader &r, Bytes &item, int depth) {
  const uint8_t *start = r.p;
  unsigned type = r.u8();
  r.u8();
  r.u32();
  Bytes payload;
  if (!r.ok || !parse_payload(r, type, payload, depth)) return false;
  item.assign(start, r.p);
  return true;
}

bool parse_key(Reader &r, TableKey &k) {
  uint32_t n = r.u32();
  if (n == 0) {
    k = index_key(r.u32());
  } else {
    k = raw_key(r.bytes(n));
  }
  return r.ok;
}

bool parse_table(Reader &r, std::vector<TableEntry> &entries, int depth) {
  if (depth > 64) return false;
  uint32_t count = r.u32();
  if (!r.ok || count > r.left / 5) return false;
  for (uint32_t i = 0; i < count; i++) {
    TableEntry e;
    if (!parse_key(r, e.key) || !parse_value_item(r, e.item, depth)) return false;
    entries.push_back(std::move(e));
  }
  return true;
}

bool parse_part(Reader &r, unsigned code, Operand &o) {
  if (code == part_full) {
    o.op_type = (unsigned char)r.u8();
    if (o.op_type == 1) return r.ok && parse_value(r, o.constant, 0);
    o.var = r.u32();
    o.ea_type = r.u32();
  } else if (code == part_word || code == part_fetch_word) {
    o.var = r.u32();
  }
  return r.ok;
}

bool parse_function(Reader &r, FunctionRecord &f, uint32_t version) {
  f.type = r.u8();
  unsigned argc = r.u8();
  std::string args = r.bytes(argc);
  f.arg_types.assign(args.begin(), args.end());
  f.name = r.cstring();
  if (!r.ok) return false;
  if (f.type != 2) return true;
  uint32_t count = r.u32();
  if (!r.ok || count > r.left / 5) return false;
  for (uint32_t i = 0; i < count; i++) {
    OpRecord op;
    op.opcode = r.u8();
    unsigned layout = writer_layout_word(op.opcode, version);
    if ((layout >> 12) == part_full) op.extended_value = r.u32();
    if (!parse_part(r, (layout >> 8) & 0xF, op.result) || !parse_part(r, layout & 0xF, op.op1) ||
        !parse_part(r, (layout >> 4) & 0xF, op.op2))
      return false;
    op.lineno = r.u32();
    f.ops.push_back(std::move(op));
  }
  f.T = r.u32();
  uint32_t elements = r.u32();
  if (!r.ok || elements > r.left / 12) return false;
  for (uint32_t i = 0; i < elements; i++) {
    BrkContRecord e;
    e.brk = (int32_t)r.u32();
    e.cont = (int32_t)r.u32();
    e.parent = (int32_t)r.u32();
    f.brk_cont.push_back(e);
  }
  if (!parse_table(r, f.static_variables, 0)) return false;
  f.uses_globals = r.u8();
  f.return_reference = r.u8();
  return r.ok;
}

bool parse_class(Reader &r, ClassRecord &c, uint32_t version) {
  c.type = r.u8();
  c.name = r.counted();
  c.parent = r.counted();
  if (!r.ok || !parse_table(r, c.default_properties, 0)) return false;
  uint32_t count = r.u32();
  if (!r.ok || count > r.left / 5) return false;
  for (uint32_t i = 0; i < count; i++) {
    MethodEntry m;
    if (!parse_key(r, m.key) || !parse_function(r, m.function, version)) return false;
    c.methods.push_back(std::move(m));
  }
  return true;
}

// ---------------------------------------------------------------- mutating
using Random = std::mt19937;

unsigned below(Random &random, unsigned n) { return n ? (unsigned)(random() % n) : 0; }
bool chance(Random &random, unsigned one_in) { return below(random, one_in) == 0; }

uint32_t interesting_word(Random &random, uint32_t near) {
  static const uint32_t words[] = {0,          1,          2,          3,          0x7F,
                                   0x80,       0xFF,       0x100,      0x7FF,      1999,
                                   2000,       2001,       0xFFFF,     0x10000,    0x1FFFFFFF,
                                   0x20000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  switch (below(random, 3)) {
    case 0:
      return words[below(random, sizeof words / sizeof words[0])];
    case 1:
      return near + below(random, 5) - 2;
    default:
      return below(random, near + 4);
  }
}

// Names that reach the engine's own records and the image's own.
const char *const names[] = {"strlen", "stdclass", "var_dump", "is_subclass_of", "a", "b",
                             "f", "g", "shape", "kestralon_control_twice", "kestralon_control_box",
                             "a:b", "b:a", "a:a", "shape:stdclass", "", "printf", "count"};
std::string some_name(Random &random) { return names[below(random, sizeof names / sizeof names[0])]; }

ImageValue some_value(Random &random) {
  switch (below(random, 14)) {
    case 0: return value_null();
    case 1: return value_long((int32_t)interesting_word(random, 1));
    case 2: return value_double(below(random, 2) ? -0.5 : 1e300);
    case 3: return value_string(some_name(random));
    case 4: return value_string("x", 0x83);
    case 5: return value_constant(below(random, 2) ? "E_ALL" : "strlen");
    case 6: return value_array({element(key("k"), value_string("v")), element(index_key(0), value_long(1))});
    case 7: return value_array({element(key("E_ALL"), value_long(1))}, 9);
    case 8: return value_array({element(key("x"), value_string("y", 0x83))}, 0x84);
    case 9: return value_bool(below(random, 256));
    case 10: return value_file_name();
    case 11: return value_array({}, 4);
    case 12: return value_raw(below(random, 2) ? 5 : 7, ImageWriter().u32(1).data);
    default: return value_string(std::string(below(random, 64), 'A'));
  }
}

Operand some_operand(Random &random, uint32_t T) {
  static const unsigned char types[] = {1, 2, 4, 8, 0, 16, 3, 0xFF};
  unsigned char type = types[below(random, chance(random, 4) ? 8 : 4)];
  if (type == 1) return operand_const(some_value(random));
  return operand_typed(type, interesting_word(random, T), chance(random, 3) ? interesting_word(random, 0) : 0);
}

OpRecord some_op(Random &random, uint32_t T, uint32_t last) {
  static const unsigned opcodes[] = {
      ZEND_INIT_FCALL_BY_NAME, ZEND_DO_FCALL_BY_NAME, ZEND_DO_FCALL, ZEND_SEND_VAL, ZEND_SEND_VAR,
      ZEND_RETURN, ZEND_JMP, ZEND_JMPZ, ZEND_FREE, ZEND_SWITCH_FREE, ZEND_NEW, ZEND_JMP_NO_CTOR,
      ZEND_DECLARE_FUNCTION_OR_CLASS, ZEND_ECHO, ZEND_FETCH_R, ZEND_FETCH_W, ZEND_ASSIGN,
      ZEND_FETCH_DIM_R, ZEND_FETCH_OBJ_R, ZEND_CASE, ZEND_FE_RESET, ZEND_FE_FETCH, ZEND_RECV,
      ZEND_RECV_INIT, ZEND_BRK, ZEND_CONT, ZEND_QM_ASSIGN, ZEND_ADD_ARRAY_ELEMENT, ZEND_INIT_ARRAY,
      ZEND_CONCAT, ZEND_ADD_VAR, ZEND_INIT_STRING, ZEND_BEGIN_SILENCE, ZEND_END_SILENCE,
      ZEND_FETCH_CONSTANT, ZEND_ISSET_ISEMPTY, ZEND_UNSET_VAR, ZEND_EXIT, ZEND_ASSIGN_REF,
      ZEND_SEND_REF, ZEND_FETCH_DIM_TMP_VAR};
  OpRecord op;
  op.opcode = chance(random, 6) ? below(random, 112) : opcodes[below(random, sizeof opcodes / sizeof opcodes[0])];
  op.result = chance(random, 2) ? operand_typed(below(random, 2) ? 2 : 4, below(random, T + 1)) : some_operand(random, T);
  op.op1 = some_operand(random, T);
  op.op2 = chance(random, 3) ? operand_unused(below(random, last + 1)) : some_operand(random, T);
  if (op.opcode == ZEND_DECLARE_FUNCTION_OR_CLASS) {
    op.op1 = operand_const(value_string(some_name(random) + (chance(random, 2) ? std::string(1, '\0') : "")));
    op.op2 = operand_const(value_string(some_name(random)));
    op.extended_value = below(random, 4);
  } else if (op.opcode == ZEND_INIT_FCALL_BY_NAME || op.opcode == ZEND_DO_FCALL) {
    op.op1 = chance(random, 2) ? operand_unused() : operand_const(value_string(some_name(random)));
    op.op2 = operand_const(value_string(some_name(random)));
    op.extended_value = below(random, 3);
  } else {
    op.extended_value = chance(random, 2) ? 0 : interesting_word(random, 0);
  }
  return op;
}

void mutate_operand(Operand &o, Random &random, uint32_t T) {
  switch (below(random, 5)) {
    case 0: o = some_operand(random, T); break;
    case 1: o.var = interesting_word(random, o.var); break;
    case 2: o.op_type = (unsigned char)(chance(random, 2) ? 2 + 2 * below(random, 2) : below(random, 256)); break;
    case 3: o.ea_type = interesting_word(random, o.ea_type); break;
    default:
      if (o.op_type == 1 && !o.constant.payload.empty() && chance(random, 2))
        o.constant.type ^= 0x80;
      else
        o = operand_const(some_value(random));
  }
}

void mutate_item(Bytes &item, Random &random) {
  if (item.size() < 6) return;
  switch (below(random, 4)) {
    case 0: item[0] ^= 0x80; break;
    case 1: item[1] = (unsigned char)below(random, 3); break;
    case 2: {
      uint32_t refcount = interesting_word(random, 1);
      for (int i = 0; i < 4; i++) item[2 + i] = (unsigned char)(refcount >> (8 * i));
      break;
    }
    default: item = some_value(random).record(below(random, 2), interesting_word(random, 1));
  }
}

void mutate_table(std::vector<TableEntry> &table, Random &random) {
  if (!table.empty() && !chance(random, 3)) {
    TableEntry &e = table[below(random, (unsigned)table.size())];
    if (chance(random, 4))
      e.key = chance(random, 2) ? index_key(interesting_word(random, 0)) : key(some_name(random));
    else
      mutate_item(e.item, random);
    return;
  }
  // Keys that collide in one hash chain or repeat.
  table.push_back(element(chance(random, 2) ? key(some_name(random)) : index_key(interesting_word(random, 0)),
                          some_value(random), below(random, 2), interesting_word(random, 1)));
}

void mutate_function(FunctionRecord &f, Random &random, const std::vector<OpRecord> &donor) {
  uint32_t last = (uint32_t)f.ops.size();
  unsigned what = below(random, 16);
  if (f.type != 2 && what < 13) what = 15;
  if (f.ops.empty() && what < 9) what = 9;
  switch (what) {
    case 0:
    case 1:
    case 2: {
      OpRecord &op = f.ops[below(random, last)];
      switch (below(random, 3)) {
        case 0: mutate_operand(op.result, random, f.T); break;
        case 1: mutate_operand(op.op1, random, f.T); break;
        default: mutate_operand(op.op2, random, f.T); break;
      }
      break;
    }
    case 3: f.ops[below(random, last)].opcode = chance(random, 4) ? below(random, 120) : below(random, 107); break;
    case 4: f.ops[below(random, last)].extended_value = interesting_word(random, 1); break;
    case 5: {  // a jump elsewhere
      OpRecord &op = f.ops[below(random, last)];
      (op.opcode == ZEND_JMP ? op.op1 : op.op2).var = below(random, last + 1);
      break;
    }
    case 6: f.ops.insert(f.ops.begin() + below(random, last + 1), some_op(random, f.T, last)); break;
    case 7:
      if (!donor.empty()) f.ops.insert(f.ops.begin() + below(random, last + 1), donor[below(random, (unsigned)donor.size())]);
      break;
    case 8:
      if (last > 1) {
        if (chance(random, 2))
          f.ops.erase(f.ops.begin() + below(random, last));
        else
          std::swap(f.ops[below(random, last)], f.ops[below(random, last)]);
      }
      break;
    case 9: f.T = interesting_word(random, f.T); break;
    case 10:
      if (f.brk_cont.empty() || chance(random, 2)) {
        f.brk_cont.push_back({(int32_t)below(random, last + 1), (int32_t)below(random, last + 1),
                              (int32_t)below(random, (unsigned)f.brk_cont.size() + 1) - 1});
      } else {
        BrkContRecord &e = f.brk_cont[below(random, (unsigned)f.brk_cont.size())];
        (chance(random, 3) ? e.brk : chance(random, 2) ? e.cont : e.parent) = (int32_t)interesting_word(random, 0);
      }
      break;
    case 11: mutate_table(f.static_variables, random); break;
    case 12: f.uses_globals ^= 1; f.return_reference ^= chance(random, 2); break;
    case 13: f.type = chance(random, 2) ? 1 : below(random, 256); break;
    case 14: f.name = some_name(random); break;
    default:
      if (chance(random, 2) || f.arg_types.empty())
        f.arg_types = {(unsigned char)below(random, 4), (unsigned char)below(random, 3), (unsigned char)below(random, 3)};
      else
        f.arg_types[0] = (unsigned char)interesting_word(random, f.arg_types[0]);
  }
}

// Every op array of the image, to pick one from.
std::vector<FunctionRecord *> op_arrays(ImageRecord &image) {
  std::vector<FunctionRecord *> all{&image.main};
  for (FunctionDeclaration &f : image.functions) all.push_back(&f.record);
  for (ClassDeclaration &c : image.classes)
    for (MethodEntry &m : c.record.methods) all.push_back(&m.function);
  return all;
}

void mutate_declarations(ImageRecord &image, Random &random) {
  switch (below(random, 7)) {
    case 0:  // another function, copied from one of the image's own
      if (!image.functions.empty()) {
        FunctionDeclaration copy = image.functions[below(random, (unsigned)image.functions.size())];
        copy.key = chance(random, 2) ? key(some_name(random)) : raw_key(some_name(random));
        image.functions.insert(image.functions.begin() + below(random, (unsigned)image.functions.size() + 1), copy);
      } else {
        image.functions.push_back({key("f"), main_returning(value_long(2))});
      }
      break;
    case 1:  // an internal record among the functions
      image.functions.insert(image.functions.begin() + below(random, (unsigned)image.functions.size() + 1),
                             FunctionDeclaration{key(some_name(random)), FunctionRecord{.type = 1, .name = some_name(random)}});
      break;
    case 2:
      if (!image.functions.empty())
        image.functions[below(random, (unsigned)image.functions.size())].key = chance(random, 2) ? key(some_name(random)) : raw_key(some_name(random));
      break;
    case 3:
      if (!image.classes.empty()) {
        ClassDeclaration &c = image.classes[below(random, (unsigned)image.classes.size())];
        switch (below(random, 4)) {
          case 0: c.record.parent = chance(random, 2) ? c.record.name : some_name(random); break;
          case 1: c.key = key(some_name(random)); break;
          case 2: c.record.name = some_name(random); break;
          default: c.record.type = chance(random, 2) ? 1 : below(random, 256);
        }
      }
      break;
    case 4: {
      ClassRecord c{.name = some_name(random), .parent = chance(random, 2) ? some_name(random) : "",
                    .default_properties = {element(key("p"), some_value(random))}};
      if (!image.functions.empty())
        c.methods.push_back({key("m"), image.functions[0].record});
      image.classes.insert(image.classes.begin() + below(random, (unsigned)image.classes.size() + 1),
                           ClassDeclaration{key(chance(random, 2) ? c.name : some_name(random)), c});
      break;
    }
    case 5:
      if (!image.classes.empty())
        mutate_table(image.classes[below(random, (unsigned)image.classes.size())].record.default_properties, random);
      break;
    default:
      if (image.classes.size() > 1 && chance(random, 2))
        std::swap(image.classes[0], image.classes[image.classes.size() - 1]);
      else if (image.functions.size() > 1)
        std::swap(image.functions[0], image.functions[image.functions.size() - 1]);
  }
}

}  // namespace

bool parse_image(const uint8_t *data, size_t size, ImageRecord &image) {
  Reader r{data, size};
  image = ImageRecord{};
  image.magic = r.cstring();
  image.version = r.u32();
  image.engine = r.u8();
  if (!r.ok || image.version > 64) return false;
  image.main = FunctionRecord{};
  for (unsigned tag = r.u8(); r.ok && tag != 0; tag = r.u8()) {
    if (tag != 1) return false;
    ClassDeclaration c;
    c.key = raw_key(r.counted());
    if (!parse_class(r, c.record, image.version)) return false;
    image.classes.push_back(std::move(c));
  }
  for (unsigned tag = r.u8(); r.ok && tag != 0; tag = r.u8()) {
    if (tag != 2) return false;
    FunctionDeclaration f;
    f.key = raw_key(r.counted());
    if (!parse_function(r, f.record, image.version)) return false;
    image.functions.push_back(std::move(f));
  }
  return r.ok && parse_function(r, image.main, image.version);
}

void mutate_image(ImageRecord &image, Random &random) {
  unsigned rounds = 1 + below(random, 3);
  for (unsigned i = 0; i < rounds; i++) {
    std::vector<FunctionRecord *> all = op_arrays(image);
    if (chance(random, 5)) {
      mutate_declarations(image, random);
      continue;
    }
    FunctionRecord *donor = all[below(random, (unsigned)all.size())];
    std::vector<OpRecord> donor_ops = donor->ops;
    mutate_function(*all[below(random, (unsigned)all.size())], random, donor_ops);
  }
}
