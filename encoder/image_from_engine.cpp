// The compiled image of one source file, from the engine's structures.
#include "encoder/image_from_engine.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "encoder/messages.h"

namespace {

constexpr unsigned absent = 0xF;  // nibble code of a part the image does not store

// The state of one conversion.
struct Converter {
  uint32_t version;
  const char *file_name;  // the compiled file's name, as __FILE__ holds it
  std::vector<EncodeProblem> &problems;
  HashTable *classes;     // the compiler's class table
  unsigned line = 0;      // of the op or declaration being converted
};

void problem(Converter &c, std::string what) { c.problems.push_back(EncodeProblem{c.line, std::move(what)}); }
void warning(Converter &c, std::string what) {
  c.problems.push_back(EncodeProblem{c.line, std::move(what), true});
}
std::vector<TableEntry> table(Converter &c, HashTable *ht, HashTable *classes = nullptr);

std::string key_bytes(const Bucket *p) { return std::string(p->arKey, p->nKeyLength); }

TableKey table_key(Converter &c, const Bucket *p) {
  if (p->nKeyLength) return raw_key(key_bytes(p));
  // Integer keys are words: the 32-bit host's long.
  long index = (long)p->h;
  if (index < INT32_MIN || index > INT32_MAX)
    problem(c, message_text(msg_index_too_wide, index));
  return index_key((uint32_t)(int32_t)index);
}

ImageValue value(Converter &c, const zval &z) {
  unsigned type = z.type;
  switch (type & 0x7F) {
    case IS_NULL:
      return value_raw(type);
    case IS_LONG: {
      long number = z.value.lval;
      if (number < INT32_MIN || number > INT32_MAX) {
        problem(c, message_text(msg_integer_too_wide, number));
        return value_long(0);
      }
      ImageValue v = value_long((int32_t)number);
      v.type = (unsigned char)type;
      return v;
    }
    case IS_DOUBLE: {
      if (isnan(z.value.dval)) {
        problem(c, message_text(msg_nan));
        return value_long(0);
      }
      ImageValue v = value_double(z.value.dval);
      v.type = (unsigned char)type;
      return v;
    }
    case IS_BOOL: {
      ImageValue v = value_bool((unsigned)(z.value.lval & 0xFF));
      v.type = (unsigned char)type;
      return v;
    }
    case IS_STRING:
    case IS_CONSTANT: {
      std::string_view bytes(z.value.str.val ? z.value.str.val : "", (size_t)z.value.str.len);
      if (type == IS_STRING && c.file_name && bytes == c.file_name) return value_file_name();
      return value_string(bytes, type);
    }
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      return value_array(table(c, z.value.ht), type);
    default:
      problem(c, message_text(msg_value_type, type));
      return value_null();
  }
}

// A table of zval pointers: arrays, static variables, default properties.
// The classes whose default properties hold this very value: a class that
// inherits a property shares its parent's value, and counts in its refcount.
unsigned property_holders(const zval *value, HashTable *classes) {
  unsigned holders = 0;
  for (Bucket *p = classes->pListHead; p; p = p->pListNext) {
    zend_class_entry *ce = (zend_class_entry *)p->pData;
    for (Bucket *q = ce->default_properties.pListHead; q; q = q->pListNext)
      if (*(zval **)q->pData == value) holders++;
  }
  return holders;
}

// With `classes`, the table holds default properties: the image gives each
// class a value of its own, whose refcount does not count the other classes
// that share it in the compiler's tables.
std::vector<TableEntry> table(Converter &c, HashTable *ht, HashTable *classes) {
  std::vector<TableEntry> entries;
  if (!ht) return entries;
  for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
    const zval *item = *(zval **)p->pData;
    uint32_t refcount = item->refcount;
    if (classes) {
      unsigned holders = property_holders(item, classes);
      if (holders > 1 && refcount >= holders) refcount -= holders - 1;
    }
    TableKey k = table_key(c, p);
    entries.push_back(element(std::move(k), value(c, *item), item->is_ref, refcount));
  }
  return entries;
}

Operand operand(Converter &c, const znode &node) {
  if (node.op_type == IS_CONST) return operand_const(value(c, node.u.constant));
  return operand_typed((unsigned)node.op_type, node.u.EA.var, node.u.EA.type);
}

const char *part_names[] = {"op1", "op2", "result"};
enum { part_op1, part_op2, part_result };

// Operands that the 4.3 compiler sets and the 4.3 executor never reads, of
// opcodes whose layout does not store them.
bool unread_part(unsigned opcode, int part) {
  switch (opcode) {
    case ZEND_INIT_FCALL_BY_NAME:  // its result: the call's object goes on the stack
    case ZEND_UNSET_VAR:           // the result of the fetch it was made from
    case ZEND_UNSET_DIM_OBJ:
      return part == part_result;
    default:
      return false;
  }
}

OpRecord op(Converter &c, const zend_op &o) {
  c.line = o.lineno;
  OpRecord r;
  r.opcode = o.opcode;
  r.lineno = o.lineno;
  if (o.extended_value > UINT32_MAX) problem(c, message_text(msg_extended_value_too_wide));
  r.extended_value = (uint32_t)o.extended_value;
  r.result = operand(c, o.result);
  r.op1 = operand(c, o.op1);
  r.op2 = operand(c, o.op2);

  // A part that the layout does not store is read back as zero. The 4.3
  // executor reads the extended value only of the opcodes whose layout
  // stores it, and of ZEND_FE_FETCH, which is read back as the pair form; so
  // an extended value left by the compiler elsewhere (ZEND_NOP keeps that of
  // the declaration it replaced) is dropped. An operand is dropped only where
  // the executor is known not to read it; any other one cannot be carried.
  unsigned layout = writer_layout_word(o.opcode, c.version);
  const znode *parts[] = {&o.op1, &o.op2, &o.result};
  unsigned codes[] = {layout & 0xF, (layout >> 4) & 0xF, (layout >> 8) & 0xF};
  for (int i = 0; i < 3; i++) {
    if (codes[i] != absent || parts[i]->op_type == IS_UNUSED || unread_part(o.opcode, i)) continue;
    problem(c, message_text(msg_unstored_operand, (unsigned)o.opcode, part_names[i], parts[i]->op_type));
  }
  return r;
}

std::vector<unsigned char> arg_types(const zend_uchar *types) {
  if (!types) return {};
  return std::vector<unsigned char>(types + 1, types + 1 + types[0]);
}

FunctionRecord function(Converter &c, const zend_function &f) {
  FunctionRecord r;
  r.type = f.type;
  r.name = f.common.function_name ? f.common.function_name : "";
  r.arg_types = arg_types(f.common.arg_types);
  if (f.type == ZEND_INTERNAL_FUNCTION) return r;
  if (f.type != ZEND_USER_FUNCTION) {
    problem(c, message_text(msg_function_type, (unsigned)f.type));
    return r;
  }
  const zend_op_array &a = f.op_array;
  for (zend_uint i = 0; i < a.last; i++) r.ops.push_back(op(c, a.opcodes[i]));
  r.T = a.T;
  for (zend_uint i = 0; i < a.last_brk_cont; i++) {
    const zend_brk_cont_element &e = a.brk_cont_array[i];
    r.brk_cont.push_back(BrkContRecord{e.brk, e.cont, e.parent});
  }
  r.static_variables = table(c, a.static_variables);
  r.uses_globals = a.uses_globals;
  r.return_reference = a.return_reference;
  return r;
}

ClassRecord class_entry(Converter &c, const zend_class_entry &ce) {
  ClassRecord r;
  r.type = ce.type;
  if (ce.type != ZEND_USER_CLASS) problem(c, message_text(msg_class_type));
  r.name.assign(ce.name ? ce.name : "", ce.name ? ce.name_length : 0);
  if (ce.parent) r.parent.assign(ce.parent->name, ce.parent->name_length);
  r.default_properties = table(c, const_cast<HashTable *>(&ce.default_properties), c.classes);
  for (Bucket *p = ce.function_table.pListHead; p; p = p->pListNext) {
    const zend_function &method = *(zend_function *)p->pData;
    // A method inherited from a built-in class is built-in code, of which
    // the image holds only the name: the loader ends the script when it is
    // called.
    if (method.type == ZEND_INTERNAL_FUNCTION)
      warning(c, message_text(msg_builtin_method, r.name.c_str(),
                           method.common.function_name ? method.common.function_name : "?"));
    TableKey k = table_key(c, p);
    r.methods.push_back(MethodEntry{std::move(k), function(c, method)});
  }
  return r;
}

Bucket *skip(HashTable *ht, uint count) {
  Bucket *p = ht->pListHead;
  for (uint i = 0; p && i < count; i++) p = p->pListNext;
  return p;
}

}  // namespace

ImageRecord image_from_engine(const CompiledSource &compiled, uint32_t version,
                              std::vector<EncodeProblem> &problems TSRMLS_DC) {
  Converter c{version, compiled.main->filename, problems, CG(class_table)};
  ImageRecord image;
  image.version = version;
  for (Bucket *p = skip(CG(class_table), compiled.class_count_before); p; p = p->pListNext) {
    c.line = 0;
    image.classes.push_back(
        ClassDeclaration{raw_key(key_bytes(p)), class_entry(c, *(zend_class_entry *)p->pData)});
  }
  for (Bucket *p = skip(CG(function_table), compiled.function_count_before); p; p = p->pListNext) {
    c.line = 0;
    image.functions.push_back(
        FunctionDeclaration{raw_key(key_bytes(p)), function(c, *(zend_function *)p->pData)});
  }
  image.main = function(c, *(zend_function *)compiled.main);
  return image;
}
