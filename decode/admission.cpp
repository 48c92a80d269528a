// The admission of an image. The host's executor trusts every op array it
// runs, and its request-end cleanup trusts the tables it walks: it indexes
// temporaries, ops, break and continue elements and the argument stack with
// numbers taken straight from the ops, binds run-time declarations by the
// keys their ops name, and stops removing user records at the first internal
// one. An image whose records are well formed can still break any of these,
// so the whole image is admitted here, after it has been read and before
// anything of it is declared or run: only what the host's compiler could
// have written passes, and an image that fails is refused like any other
// broken record.
//
// Each operand is judged by what its opcode does with it in the executor,
// not by its operand type alone: many ops write their result temporary
// whatever type the result carries, and some read op1 as a temporary when it
// is not a variable. What the host's compiler emits always passes.
#include <stdint.h>
#include <string.h>

#include "decode/decode_internal.h"
#include "shell/loader_errors.h"
#include "shell/zend_opcodes.h"

bool op_array_check_skipped = false;

namespace {

// The host executor's flag in a result's EA.type: the value is not used.
constexpr zend_uint ext_type_unused = 1;
// An op array's return_reference for a function that returns a reference
// (ZEND_RETURN_REF, zend_compile.h).
constexpr zend_uchar return_by_reference = 1;

// What an opcode does with its operands beyond the operand types: bits of a
// row of the table below.
enum OperandUse : uint8_t {
  result_indexed = 1 << 0,     // writes Ts[result.u.var] whatever its type
  op1_indexed = 1 << 1,        // reads Ts[op1.u.var] whatever its type
  op1_string = 1 << 2,         // reads op1.u.constant as a string, unconverted
  op2_string = 1 << 3,         // likewise op2
  op1_string_if_const = 1 << 4,  // a constant op1 is read as a string
  op1_indexed_if_not_const = 1 << 5,  // op1 neither unused nor constant: Ts
  checked_by_opcode = 1 << 6,  // jumps and numbers: checked case by case
  uses_stack = 1 << 7,         // sends and calls: the argument stack's flow
};
constexpr uint8_t rare_uses =
    op1_string | op2_string | op1_string_if_const | op1_indexed_if_not_const | checked_by_opcode;

constexpr unsigned checked_opcodes = 107;

constexpr uint8_t use_of(unsigned opcode) {
  switch (opcode) {
    case ZEND_ADD: case ZEND_SUB: case ZEND_MUL: case ZEND_DIV: case ZEND_MOD:
    case ZEND_SL: case ZEND_SR: case ZEND_CONCAT: case ZEND_BW_OR: case ZEND_BW_AND:
    case ZEND_BW_XOR: case ZEND_BW_NOT: case ZEND_BOOL_NOT: case ZEND_BOOL_XOR:
    case ZEND_IS_IDENTICAL: case ZEND_IS_NOT_IDENTICAL: case ZEND_IS_EQUAL:
    case ZEND_IS_NOT_EQUAL: case ZEND_IS_SMALLER: case ZEND_IS_SMALLER_OR_EQUAL:
    case ZEND_CAST: case ZEND_QM_ASSIGN:
    case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
    case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
    case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
    case ZEND_PRE_INC: case ZEND_PRE_DEC: case ZEND_POST_INC: case ZEND_POST_DEC:
    case ZEND_PRINT: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_CASE: case ZEND_BOOL:
    case ZEND_INIT_STRING: case ZEND_ADD_CHAR: case ZEND_ADD_VAR: case ZEND_BEGIN_SILENCE:
    case ZEND_DO_FCALL_BY_NAME: case ZEND_RECV: case ZEND_RECV_INIT: case ZEND_NEW:
    case ZEND_INIT_ARRAY: case ZEND_ADD_ARRAY_ELEMENT: case ZEND_INCLUDE_OR_EVAL:
    case ZEND_FE_RESET: case ZEND_FE_FETCH:
    case ZEND_FETCH_R: case ZEND_FETCH_W: case ZEND_FETCH_RW: case ZEND_FETCH_IS:
    case ZEND_FETCH_FUNC_ARG: case ZEND_FETCH_UNSET: case ZEND_FETCH_DIM_TMP_VAR:
      return result_indexed;
    case ZEND_ADD_STRING:
      return result_indexed | op2_string;
    case ZEND_DO_FCALL:
      // The function's name, a constant string: the compiler writes one
      // (zend_do_end_function_call, zend_compile.c 939-944; zend_do_shell_exec,
      // 1813-1820), and the executor reads it as a value and dereferences it
      // without a test for null (zend_execute.c 1637-1639).
      return result_indexed | op1_string;
    case ZEND_FETCH_CONSTANT:
      return result_indexed | op1_string;
    case ZEND_ASSIGN:
    case ZEND_ISSET_ISEMPTY:
    case ZEND_FETCH_DIM_R: case ZEND_FETCH_DIM_W: case ZEND_FETCH_DIM_RW:
    case ZEND_FETCH_DIM_IS: case ZEND_FETCH_DIM_FUNC_ARG: case ZEND_FETCH_DIM_UNSET:
    case ZEND_FETCH_OBJ_R: case ZEND_FETCH_OBJ_W: case ZEND_FETCH_OBJ_RW:
    case ZEND_FETCH_OBJ_IS: case ZEND_FETCH_OBJ_FUNC_ARG: case ZEND_FETCH_OBJ_UNSET:
      return result_indexed | op1_indexed;
    case ZEND_FREE: case ZEND_END_SILENCE:
      return op1_indexed;
    case ZEND_INIT_FCALL_BY_NAME:
      return op1_string_if_const | op1_indexed_if_not_const;
    case ZEND_DECLARE_FUNCTION_OR_CLASS:
      return op1_string | op2_string | checked_by_opcode;
    default:
      return 0;
  }
}

constexpr bool checked_case_by_case(unsigned opcode) {
  switch (opcode) {
    case ZEND_JMP: case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
    case ZEND_FE_FETCH: case ZEND_JMP_NO_CTOR: case ZEND_JMPZNZ: case ZEND_FE_RESET:
    case ZEND_ASSIGN_REF: case ZEND_RECV: case ZEND_RECV_INIT: case ZEND_BRK: case ZEND_CONT:
    case ZEND_FETCH_R: case ZEND_FETCH_W: case ZEND_FETCH_RW: case ZEND_FETCH_IS:
    case ZEND_FETCH_FUNC_ARG: case ZEND_FETCH_UNSET: case ZEND_RETURN: case ZEND_EXIT:
    case ZEND_FETCH_DIM_FUNC_ARG: case ZEND_FETCH_OBJ_FUNC_ARG: case ZEND_FETCH_DIM_TMP_VAR:
    case ZEND_FETCH_OBJ_R: case ZEND_FETCH_OBJ_W: case ZEND_FETCH_OBJ_RW: case ZEND_FETCH_OBJ_IS:
    case ZEND_FETCH_OBJ_UNSET: case ZEND_FETCH_DIM_RW:
      return true;
    default:
      return false;
  }
}

constexpr bool uses_argument_stack(unsigned opcode) {
  switch (opcode) {
    case ZEND_SEND_VAL: case ZEND_SEND_VAR: case ZEND_SEND_REF: case ZEND_SEND_VAR_NO_REF:
    case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME: case ZEND_INIT_FCALL_BY_NAME:
    case ZEND_FETCH_FUNC_ARG: case ZEND_FETCH_DIM_FUNC_ARG: case ZEND_FETCH_OBJ_FUNC_ARG:
      return true;
    default:
      return false;
  }
}

// One row for every value of the opcode byte; those beyond the host's
// opcodes do nothing the check knows of.
struct OperandUseTable {
  uint8_t rows[256];
  constexpr OperandUseTable() : rows() {
    for (unsigned opcode = 0; opcode < checked_opcodes; ++opcode)
      rows[opcode] = (uint8_t)(use_of(opcode) | (checked_case_by_case(opcode) ? checked_by_opcode : 0) |
                               (uses_argument_stack(opcode) ? uses_stack : 0));
  }
};
constexpr OperandUseTable operand_uses;

// ---------------------------------------------------------------- values
// Where a value stands decides which types the compiler writes there. Types
// 8 and 9 (a constant's name, an array that holds some) are resolved by
// zval_update_constant (zend_execute_API.c 303-393) only where the engine
// calls it: on a static variable as it is fetched (zend_execute.c 618), on a
// default property as an object is made (zend_API.c 576), on RECV_INIT's
// default (zend_execute.c 1893-1902), and inside a type-9 array on its
// elements. Anywhere else such a value is used as it is, and the string and
// array routines take it for another type. The 0x80 mark of a constant index
// is set by the compiler only on the elements of a constant array under a
// string key (zend_do_add_static_array_element, zend_compile.c 1867-1880),
// where the resolution clears it (zend_execute_API.c 350); a marked value
// anywhere else reaches _zval_copy_ctor, which switches on the whole type
// byte and so copies nothing, while _zval_dtor masks the mark and frees
// (zend_variables.c 40, 91): the value is freed twice.
enum ValuePlace : uint8_t {
  operand_value,        // a constant operand the executor uses as it is
  resolved_value,       // static variable, default property, RECV_INIT's default
  array_element,        // inside a type-4 array
  constant_array_element,  // inside a type-9 array
};

constexpr unsigned plain_types = (1u << IS_NULL) | (1u << IS_LONG) | (1u << IS_DOUBLE) |
                                 (1u << IS_STRING) | (1u << IS_ARRAY) | (1u << IS_BOOL);
constexpr unsigned resolved_types = plain_types | (1u << IS_CONSTANT) | (1u << IS_CONSTANT_ARRAY);

bool value_admitted(const zval &value, ValuePlace place, bool string_key, unsigned depth);

// A table item as the compiler leaves it: held by its table alone. A larger
// count would let copies wrap the 16-bit count to 0 and free the value while
// the table still holds it.
bool elements_admitted(const HashTable *table, ValuePlace place, unsigned depth) {
  if (!table) return true;
  for (const Bucket *b = table->pListHead; b; b = b->pListNext) {
    const zval *item = *(const zval *const *)b->pData;
    if (!item || item->refcount != 1) return false;
    if (!value_admitted(*item, place, b->nKeyLength != 0, depth)) return false;
  }
  return true;
}

bool value_admitted(const zval &value, ValuePlace place, bool string_key, unsigned depth) {
  unsigned type = value.type;
  if (type & IS_CONSTANT_INDEX) {
    if (place != constant_array_element || !string_key) return false;
    type &= ~IS_CONSTANT_INDEX;
  }
  unsigned allowed = place == operand_value || place == array_element ? plain_types : resolved_types;
  if (type >= 32 || !(allowed & (1u << type))) return false;
  if (type != IS_ARRAY && type != IS_CONSTANT_ARRAY) return true;
  // The reader bounds the nesting as it reads; the walk follows it.
  if (depth >= max_value_depth) return false;
  return elements_admitted(value.value.ht,
                           type == IS_ARRAY ? array_element : constant_array_element, depth + 1);
}

// The constant operands of one op: RECV_INIT's op2 is a default the engine
// resolves; every other constant is used as it is.
// A scalar constant of a plain type: the common case, decided inline.
inline bool plain_scalar(const znode &node) {
  unsigned type = node.u.constant.type;
  return type < IS_ARRAY || type == IS_BOOL;
}

bool op_constants_admitted(const zend_op &op) {
  if ((op.op1.op_type != IS_CONST || plain_scalar(op.op1)) &&
      (op.op2.op_type != IS_CONST || plain_scalar(op.op2)) && op.result.op_type != IS_CONST)
    return true;
  if (op.op1.op_type == IS_CONST && !value_admitted(op.op1.u.constant, operand_value, false, 0))
    return false;
  if (op.op2.op_type == IS_CONST &&
      !value_admitted(op.op2.u.constant,
                      op.opcode == ZEND_RECV_INIT ? resolved_value : operand_value, false, 0))
    return false;
  return op.result.op_type != IS_CONST ||
         value_admitted(op.result.u.constant, operand_value, false, 0);
}

// The reader stores no operand type with both bits, nor any other type
// with either.
constexpr int temporary_types = IS_TMP_VAR | IS_VAR;

// A constant operand whose value is a string, read as one without a look at
// its type.
bool is_string_constant(const znode &node) {
  return node.op_type == IS_CONST && node.u.constant.type == IS_STRING;
}

// A plain string constant, without the mark of a constant index.
bool is_plain_string(const znode &node) {
  return node.op_type == IS_CONST && node.u.constant.type == IS_STRING;
}

// A name as the compiler writes one into a declaration: not empty, and no 0
// byte and no ':' in it (identifiers hold neither).
bool is_plain_name(const char *text, size_t length) {
  return length > 0 && !memchr(text, 0, length) && !memchr(text, ':', length);
}

// The run-time declaration keys of the image being admitted, with the kind
// of record under each: class_key_kind or function_key_kind.
constexpr unsigned char class_key_kind = 'c';
constexpr unsigned char function_key_kind = 'f';

// DECLARE_FUNCTION_OR_CLASS binds the record that op1 names by its key to
// the name op2 gives it (do_bind_function_or_class, zend_compile.c
// 1168-1260). The compiler's op1 is always the run-time key of a record of
// the same file (1-byte 0, name, file, line: build_runtime_defined_function_key,
// 41-60) of the kind the extended value binds; op2 the lower-case name, or,
// for a class whose parent is resolved at run time, "parent:child" (1633-1651).
bool declaration_within_bounds(const zend_op &op, const ImageKeys &keys) {
  // A lookup costs its hash chain: the loop of these polls the timeout.
  poll_request_timeout(keys.tsrm_ls);
  HashTable *runtime_keys = keys.table;
  if (!is_plain_string(op.op1) || !is_plain_string(op.op2)) return false;
  unsigned char kind;
  switch (op.extended_value) {
    case ZEND_DECLARE_FUNCTION: kind = function_key_kind; break;
    case ZEND_DECLARE_CLASS: case ZEND_DECLARE_INHERITED_CLASS: kind = class_key_kind; break;
    default: return false;
  }
  const zvalue_value &key = op.op1.u.constant.value;
  if (key.str.len < 1 || key.str.val[0] != 0) return false;
  if (keys.declarations) {
    // As the record is read: the image's keys are not all known yet, and
    // the key is looked up once the whole image has been read.
    ++*keys.declarations;
  } else {
    unsigned char *found = nullptr;
    if (!runtime_keys ||
        zend_hash_find(runtime_keys, key.str.val, (uint)key.str.len, (void **)&found) != SUCCESS ||
        !found || *found != kind)
      return false;
  }
  const zvalue_value &name = op.op2.u.constant.value;
  size_t length = (size_t)name.str.len;
  if (op.extended_value != ZEND_DECLARE_INHERITED_CLASS) return is_plain_name(name.str.val, length);
  // The parent's name before the first ':', the class's after it. Neither
  // holds a 0 byte, so the parent is always found under a name and never
  // under a run-time key, which is the only kind of entry the executor
  // changes in place when it binds (zend_do_inheritance, 1264): no class can
  // become its own ancestor.
  const char *colon = (const char *)memchr(name.str.val, ':', length);
  if (!colon) return false;
  size_t parent_length = (size_t)(colon - name.str.val);
  return is_plain_name(name.str.val, parent_length) &&
         is_plain_name(colon + 1, length - parent_length - 1);
}

// What an op's row flags beyond its temporaries: strings read unconverted,
// jump targets, numbers and declarations. `use` is the opcode's row. Sets
// `level_walk` for a BRK or CONT whose level count is a temporary
// (brk_levels_within_bounds).
// An argument's fetch for a call by name fetches for writing or for reading
// as the function takes the argument its extended value numbers, and the
// SEND_VAR of that call sends by reference or by value as the function takes
// the argument its op2 numbers (zend_execute.c 1290-1300, 1839-1847): a
// slot fetched for writing and sent by value is read through var.ptr, which
// the fetch left as an earlier op had it. The compiler gives every fetch of
// the argument's variable the argument's number and sends the last one at
// once with that number (zend_do_end_variable_parse and zend_do_pass_param,
// zend_compile.c): each *_FUNC_ARG fetch is followed by the next fetch of
// the same argument on its slot, or by the SEND_VAR that sends it.
bool argument_fetch_sent(const zend_op_array &a, zend_uint index) {
  const zend_op &op = a.opcodes[index];
  if (index + 1 >= a.last) return false;
  const zend_op &next = a.opcodes[index + 1];
  if (next.op1.op_type != IS_VAR || next.op1.u.var != op.result.u.var) return false;
  if (next.opcode == ZEND_FETCH_DIM_FUNC_ARG || next.opcode == ZEND_FETCH_OBJ_FUNC_ARG)
    return next.extended_value == op.extended_value;
  return next.opcode == ZEND_SEND_VAR && next.extended_value == ZEND_DO_FCALL_BY_NAME &&
         next.op2.u.opline_num == op.extended_value;
}

// A property fetch takes a constant name as a string without a look at its
// type (zend_fetch_property_address_inner, zend_execute.c 185-200), so that
// the bits of another type become the text's address. 4.3.11's compiler
// writes only strings there ("Property name must be a string",
// zend_do_fetch_property, zend_compile.c 1695-1697); 4.3.0's also writes
// the numbers of `$o->{3}` and `$o->{1.5}`, which the reader has already
// turned into their text (read_op). What is left is a null or boolean,
// which no compiler writes there (`null`, `true` and `false` are fetched at
// run time, zend_do_fetch_constant, ZEND_RT), or a negative number, which
// the reader leaves as it is: no literal is negative, a minus sign is an
// operation (ZEND_SUB from 0, zend_language_parser.y 459).
inline bool property_name_admitted(const zend_op &op) {
  return op.op2.op_type != IS_CONST || op.op2.u.constant.type == IS_STRING;
}

// A read-write fetch locks the value its slot points to, and the op that
// takes the slot unlocks the value it points to then (SELECTIVE_PZVAL_LOCK
// in zend_fetch_var_address and the dimension and property fetches;
// PZVAL_UNLOCK in _get_zval_ptr_ptr, zend_execute.c 163-167): an op between
// them that rebinds the variable, such as ASSIGN_REF, makes the one lock and
// the other unlock different values, and a value still held is freed. The
// compiler writes a read-write chain for ++, -- and the assigning operators
// (rw_variable and `cvar T_PLUS_EQUAL expr`, zend_language_parser.y 427-437,
// 587) all at once right before the op that takes it
// (zend_do_end_variable_parse, then zend_do_pre_incdec, zend_do_post_incdec
// or zend_do_binary_assign_op, zend_compile.c), each fetch of the chain on
// the slot of the one before: the slot is op1 of the very next op.
inline bool read_write_slot_taken_next(const zend_op_array &a, zend_uint index) {
  const zend_op &op = a.opcodes[index];
  if (index + 1 >= a.last || op.result.op_type != IS_VAR) return false;
  const zend_op &next = a.opcodes[index + 1];
  return next.op1.op_type == IS_VAR && next.op1.u.var == op.result.u.var;
}

bool rare_uses_within_bounds(const zend_op_array &a, zend_uint index, uint8_t use,
                             const ImageKeys &keys, bool &level_walk, zend_uint *block_mark) {
  const zend_op &op = a.opcodes[index];
  const zend_uint T = a.T, last = a.last;

  if ((use & op1_string) && !is_string_constant(op.op1)) return false;
  if ((use & op2_string) && !is_string_constant(op.op2)) return false;
  if ((use & op1_string_if_const) && op.op1.op_type == IS_CONST && !is_string_constant(op.op1))
    return false;
  if ((use & op1_indexed_if_not_const) && op.op1.op_type != IS_UNUSED &&
      op.op1.op_type != IS_CONST && op.op1.u.var >= T)
    return false;

  // An op that ends a block: the op after it begins one, and so does each
  // target once it is known to be an op of the array (number_blocks).
  zend_uint *const mark = block_mark;
  switch (op.opcode) {
    case ZEND_DECLARE_FUNCTION_OR_CLASS:
      return declaration_within_bounds(op, keys);
    case ZEND_EXIT:
      // `exit` with an expression takes it through get_zval_ptr, which gives
      // null for an operand of no other type (zend_execute.c 2512-2516).
      if (op.op1.op_type != IS_UNUSED && op.op1.op_type != IS_CONST &&
          op.op1.op_type != IS_TMP_VAR && op.op1.op_type != IS_VAR)
        return false;
      if (index + 1 < last) mark[index + 1] = 1;
      return true;
    case ZEND_RETURN:
      if (index + 1 < last) mark[index + 1] = 1;
      return true;
    case ZEND_JMP:
      if (op.op1.u.opline_num >= last) return false;
      mark[op.op1.u.opline_num] = 1;
      if (index + 1 < last) mark[index + 1] = 1;
      return true;
    case ZEND_JMPZ:
    case ZEND_JMPNZ:
    case ZEND_JMPZ_EX:
    case ZEND_JMPNZ_EX:
    case ZEND_FE_FETCH:
    case ZEND_JMP_NO_CTOR:
      if (op.op2.u.opline_num >= last) return false;
      mark[op.op2.u.opline_num] = 1;
      if (index + 1 < last) mark[index + 1] = 1;
      return true;
    case ZEND_JMPZNZ:
      if (op.op2.u.opline_num >= last || op.extended_value >= last) return false;
      mark[op.op2.u.opline_num] = 1;
      mark[(zend_uint)op.extended_value] = 1;
      if (index + 1 < last) mark[index + 1] = 1;
      return true;
    case ZEND_FE_RESET:
      // Over anything but an array or object it jumps to the op2 target of
      // the op that follows it, the FE_FETCH of the same loop.
      if (index + 1 >= last || a.opcodes[index + 1].op2.u.opline_num >= last) return false;
      mark[a.opcodes[index + 1].op2.u.opline_num] = 1;
      mark[index + 1] = 1;
      return true;
    case ZEND_FETCH_R: case ZEND_FETCH_W: case ZEND_FETCH_RW: case ZEND_FETCH_IS:
    case ZEND_FETCH_FUNC_ARG: case ZEND_FETCH_UNSET:
      // The fetch type chooses the symbol table; any other leaves it null,
      // and the lookup in it dereferences that.
      if (op.op2.u.var > ZEND_FETCH_STATIC) return false;
      if (op.opcode == ZEND_FETCH_RW) return read_write_slot_taken_next(a, index);
      return op.opcode != ZEND_FETCH_FUNC_ARG || argument_fetch_sent(a, index);
    case ZEND_FETCH_DIM_FUNC_ARG:
      return argument_fetch_sent(a, index);
    case ZEND_FETCH_OBJ_FUNC_ARG:
      return property_name_admitted(op) && argument_fetch_sent(a, index);
    case ZEND_FETCH_OBJ_R: case ZEND_FETCH_OBJ_W: case ZEND_FETCH_OBJ_IS: case ZEND_FETCH_OBJ_UNSET:
      return property_name_admitted(op);
    case ZEND_FETCH_OBJ_RW:
      return property_name_admitted(op) && read_write_slot_taken_next(a, index);
    case ZEND_FETCH_DIM_RW:
      return read_write_slot_taken_next(a, index);
    case ZEND_FETCH_DIM_TMP_VAR:
      // list() and foreach take an element of a temporary array, or of a
      // constant (zend_do_list_end, zend_do_foreach_cont, zend_compile.c
      // 1940-1970, 2160-2199), through get_zval_ptr, used without a test for
      // null (zend_execute.c 871-876), at a constant position.
      return (op.op1.op_type == IS_TMP_VAR || op.op1.op_type == IS_CONST) &&
             op.op2.op_type == IS_CONST;
    case ZEND_ASSIGN_REF:
      // The result is written unless it is marked unused.
      return (op.result.u.EA.type & ext_type_unused) || op.result.u.var < T;
    case ZEND_RECV:
    case ZEND_RECV_INIT: {
      // The argument number, as the int that the argument fetch takes (the
      // low bits of the long); the fetch only checks it against the count of
      // arguments sent, from above.
      int number = (int)op.op1.u.constant.value.lval;
      return number >= 1;
    }
    case ZEND_BRK:
    case ZEND_CONT: {
      if (index + 1 < last) mark[index + 1] = 1;
      zend_uint element = op.op1.u.opline_num;
      if (element == (zend_uint)-1) return true;  // the executor's own error
      if (element >= a.last_brk_cont) return false;
      if (op.op2.op_type == IS_TMP_VAR) level_walk = true;
      return true;
    }
    default:
      return true;
  }
}

// Break and continue elements: both targets are ops of this array, and a
// parent comes before its child, so that the executor's walk up the chain
// stays in the array and ends.
bool brk_cont_within_bounds(const zend_op_array &a) {
  for (zend_uint i = 0; i < a.last_brk_cont; ++i) {
    const zend_brk_cont_element &e = a.brk_cont_array[i];
    if ((zend_uint)e.brk >= a.last || (zend_uint)e.cont >= a.last) return false;
    if (e.parent != -1 && (e.parent < 0 || (zend_uint)e.parent >= i)) return false;
  }
  return true;
}

// A temporary level count of BRK or CONT is freed after the jump, through
// the op2 of the op jumped to, which the walk's level count chooses among the
// element and its ancestors: each of those ops must have an op2 within T.
// The largest op2 along each chain is gathered once, parents first, so that
// deep chains cost no more than one pass. The block is released before the
// caller fails.
bool brk_levels_within_bounds(const zend_op_array &a) {
  zend_uint *largest = (zend_uint *)_emalloc((size_t)a.last_brk_cont * 2 * sizeof(zend_uint));
  require_memory(largest);
  for (zend_uint i = 0; i < a.last_brk_cont; ++i) {
    const zend_brk_cont_element &e = a.brk_cont_array[i];
    zend_uint brk = a.opcodes[e.brk].op2.u.var, cont = a.opcodes[e.cont].op2.u.var;
    if (e.parent != -1) {
      if (largest[2 * e.parent] > brk) brk = largest[2 * e.parent];
      if (largest[2 * e.parent + 1] > cont) cont = largest[2 * e.parent + 1];
    }
    largest[2 * i] = brk;
    largest[2 * i + 1] = cont;
  }
  bool ok = true;
  for (zend_uint i = 0; i < a.last && ok; ++i) {
    const zend_op &op = a.opcodes[i];
    if ((op.opcode != ZEND_BRK && op.opcode != ZEND_CONT) || op.op2.op_type != IS_TMP_VAR ||
        op.op1.u.opline_num == (zend_uint)-1)
      continue;
    ok = largest[2 * op.op1.u.opline_num + (op.opcode == ZEND_CONT)] < a.T;
  }
  _efree(largest);
  return ok;
}

// ---------------------------------------------------------------- the argument stack
// Every send pushes one argument; a call takes its extended value's count
// of them off again, and a call by name also ends the frame that its
// INIT_FCALL_BY_NAME began. A call that takes more arguments than were sent
// in this op array reads below them, into its caller's frame or off the
// stack's start; a call by name without a frame pops the frame stack past
// its start. The counts are followed along every path: each op that can run
// gets one state, and paths that meet must agree on it, as the compiler's
// ops always do (arguments are pending only inside one expression). Inside
// a basic block each op has the one state its block's entry gives it, so
// the states are kept per block (the blocks of the temporaries' flow below)
// and paths are met at the blocks' first ops.

// A frame is named by the INIT_FCALL_BY_NAME that began it: the state that op
// was reached with holds the arguments pending outside the frame and the
// frame around it, since every op has one state on every path.
struct StackState {
  zend_uint args;    // arguments sent and not yet taken
  zend_uint frames;  // INIT_FCALL_BY_NAME frames not yet ended
  zend_uint frame;   // the op that began the innermost of them, or no_frame
};
constexpr zend_uint unreached = (zend_uint)-1;
constexpr zend_uint no_frame = (zend_uint)-1;

// The state after op `index` runs from `s`, or false when the op would take
// what is not there.
// The arguments a call may take: those sent since its frame began (for a
// call by name, its own frame; for a direct call, the innermost open one),
// as the compiler's nested calls only ever take their own (zend_do_pass_param
// and zend_do_end_function_call, zend_compile.c).
zend_uint arguments_of_frame(const StackState *began, const StackState &s) {
  return s.frame == no_frame ? s.args : s.args - began[s.frame].args;
}

// The state after `op` runs from `s`, or false when the op would take what
// is not there. `index` is the op's number; `began` holds the state that each
// INIT_FCALL_BY_NAME on the path was reached with.
bool step(const StackState *began_at, const zend_op &op, zend_uint index, StackState &s) {
  switch (op.opcode) {
    case ZEND_SEND_VAL: case ZEND_SEND_VAR: case ZEND_SEND_REF: case ZEND_SEND_VAR_NO_REF:
      // How the send asks the function how it takes the argument: the
      // compiler's extended value says, for a function known when the file
      // was compiled, "compile-time bound" (and "by reference") on
      // SEND_VAR_NO_REF and ZEND_DO_FCALL on the others; for a call by name,
      // 0 and ZEND_DO_FCALL_BY_NAME (zend_do_pass_param, zend_compile.c
      // 1020-1030). These last ask the call by name's function (EX(fbc),
      // 1800, 1820, 1839), which only an open frame holds.
      if (op.opcode == ZEND_SEND_VAR_NO_REF) {
        if (op.extended_value == 0 ? s.frames == 0 : (op.extended_value & ~(zend_uint)1) != 2)
          return false;
      } else if (op.extended_value == ZEND_DO_FCALL_BY_NAME ? s.frames == 0
                                                              : op.extended_value != ZEND_DO_FCALL) {
        return false;
      }
      if (s.args == unreached - 1) return false;
      s.args += 1;
      return true;
    case ZEND_FETCH_FUNC_ARG: case ZEND_FETCH_DIM_FUNC_ARG: case ZEND_FETCH_OBJ_FUNC_ARG:
      // They ask the call by name's function too (1290-1300).
      return s.frames != 0;
    case ZEND_INIT_FCALL_BY_NAME:
      if (s.frames == unreached - 1) return false;
      s.frames += 1;
      s.frame = index;
      return true;
    case ZEND_DO_FCALL_BY_NAME: {
      // Takes exactly what its own frame was sent, and ends the frame.
      if (s.frames == 0 || s.frame == no_frame) return false;
      if (op.extended_value != arguments_of_frame(began_at, s)) return false;
      const StackState &began = began_at[s.frame];
      s.args = began.args;
      s.frames -= 1;
      s.frame = began.frame;
      return true;
    }
    case ZEND_DO_FCALL:
      if (op.extended_value > arguments_of_frame(began_at, s)) return false;
      s.args -= (zend_uint)op.extended_value;
      return true;
    case ZEND_RECV:
    case ZEND_RECV_INIT:
      // The argument fetch reads the count of the frame the function was
      // called with right below the top of the stack.
      return s.args == 0;
    case ZEND_RETURN:
      // The caller's call ends by reading its count right below the top of
      // the stack and releasing that many arguments under it: an argument
      // left behind stands in the count's place. A frame left begun would be
      // ended by the caller's own DO_FCALL_BY_NAME (zend_execute.c 1727),
      // which then calls through the frame's empty function (1648).
      return s.args == 0 && s.frames == 0;
    case ZEND_BRK:
    case ZEND_CONT:
      // Their targets are taken to start with nothing pending.
      return s.args == 0 && s.frames == 0;
    default:
      return true;
  }
}

// ---------------------------------------------------------------- temporaries
// A temporary holds what the op that writes it puts there, whatever the
// result's type byte says: a value (the executor fills `tmp_var`) or a
// variable's slot (it fills `var.ptr` and `var.ptr_ptr`). An operand reads
// by its own type: a temporary-value operand takes `tmp_var`, a variable
// operand `var.ptr` (_get_zval_ptr, zend_execute.c 72-90; _get_zval_ptr_ptr,
// 163-175). Read as the other kind, the one dereferences the bytes of the
// other, which the image chose.
enum TemporaryKind : uint8_t {
  no_writer = 0,
  holds_value = 1,
  holds_slot = 2,
  mixed_writers = 3,
};

constexpr TemporaryKind written_kind(unsigned opcode) {
  switch (opcode) {
    case ZEND_ADD: case ZEND_SUB: case ZEND_MUL: case ZEND_DIV: case ZEND_MOD:
    case ZEND_SL: case ZEND_SR: case ZEND_CONCAT: case ZEND_BW_OR: case ZEND_BW_AND:
    case ZEND_BW_XOR: case ZEND_BW_NOT: case ZEND_BOOL_NOT: case ZEND_BOOL_XOR:
    case ZEND_IS_IDENTICAL: case ZEND_IS_NOT_IDENTICAL: case ZEND_IS_EQUAL:
    case ZEND_IS_NOT_EQUAL: case ZEND_IS_SMALLER: case ZEND_IS_SMALLER_OR_EQUAL:
    case ZEND_CAST: case ZEND_QM_ASSIGN: case ZEND_POST_INC: case ZEND_POST_DEC:
    case ZEND_PRINT: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_CASE: case ZEND_BOOL:
    case ZEND_INIT_STRING: case ZEND_ADD_CHAR: case ZEND_ADD_STRING: case ZEND_ADD_VAR:
    case ZEND_BEGIN_SILENCE: case ZEND_INIT_ARRAY: case ZEND_ADD_ARRAY_ELEMENT:
    case ZEND_ISSET_ISEMPTY: case ZEND_FE_FETCH: case ZEND_FETCH_CONSTANT:
      return holds_value;
    case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
    case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
    case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
    case ZEND_PRE_INC: case ZEND_PRE_DEC: case ZEND_ASSIGN: case ZEND_ASSIGN_REF:
    case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME: case ZEND_RECV: case ZEND_RECV_INIT:
    case ZEND_NEW: case ZEND_INCLUDE_OR_EVAL: case ZEND_FE_RESET:
    case ZEND_FETCH_R: case ZEND_FETCH_W: case ZEND_FETCH_RW: case ZEND_FETCH_IS:
    case ZEND_FETCH_FUNC_ARG: case ZEND_FETCH_UNSET:
    case ZEND_FETCH_DIM_R: case ZEND_FETCH_DIM_W: case ZEND_FETCH_DIM_RW:
    case ZEND_FETCH_DIM_IS: case ZEND_FETCH_DIM_FUNC_ARG: case ZEND_FETCH_DIM_UNSET:
    case ZEND_FETCH_OBJ_R: case ZEND_FETCH_OBJ_W: case ZEND_FETCH_OBJ_RW:
    case ZEND_FETCH_OBJ_IS: case ZEND_FETCH_OBJ_FUNC_ARG: case ZEND_FETCH_OBJ_UNSET:
    case ZEND_FETCH_DIM_TMP_VAR:
      return holds_slot;
    default:
      return no_writer;
  }
}

// Which operands an op reads as values (get_zval_ptr, which yields null for
// an unused or untyped operand): bit 0 op1, bit 1 op2. The compiler gives
// these a constant, a temporary or a variable, always.
constexpr uint8_t value_reads(unsigned opcode) {
  switch (opcode) {
    case ZEND_ADD: case ZEND_SUB: case ZEND_MUL: case ZEND_DIV: case ZEND_MOD:
    case ZEND_SL: case ZEND_SR: case ZEND_CONCAT: case ZEND_BW_OR: case ZEND_BW_AND:
    case ZEND_BW_XOR: case ZEND_BOOL_XOR:
    case ZEND_IS_IDENTICAL: case ZEND_IS_NOT_IDENTICAL: case ZEND_IS_EQUAL:
    case ZEND_IS_NOT_EQUAL: case ZEND_IS_SMALLER: case ZEND_IS_SMALLER_OR_EQUAL:
    case ZEND_CASE:
      return 3;
    case ZEND_BW_NOT: case ZEND_BOOL_NOT: case ZEND_CAST: case ZEND_QM_ASSIGN: case ZEND_BOOL:
    case ZEND_ECHO: case ZEND_PRINT: case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZNZ:
    case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_SEND_VAL: case ZEND_RETURN:
    case ZEND_INCLUDE_OR_EVAL:
    // A name, a class name, an array or a sent value, read through
    // get_zval_ptr and used without a test for null: UNSET_VAR (2260-2270),
    // the fetches (zend_fetch_var_address, 583-588), NEW (2025-2030), FE_RESET
    // (2345-2351), SEND_VAR and SEND_VAR_NO_REF (1809-1847).
    // ADD_ARRAY_ELEMENT's element likewise (2066-2078); INIT_ARRAY alone
    // begins an empty array on an unused op1 (2060-2064).
    case ZEND_UNSET_VAR: case ZEND_NEW: case ZEND_FE_RESET: case ZEND_ADD_ARRAY_ELEMENT:
    case ZEND_SEND_VAR: case ZEND_SEND_VAR_NO_REF:
    case ZEND_FETCH_R: case ZEND_FETCH_W: case ZEND_FETCH_RW: case ZEND_FETCH_IS:
    case ZEND_FETCH_FUNC_ARG: case ZEND_FETCH_UNSET:
      return 1;
    case ZEND_ASSIGN: case ZEND_ADD_VAR:
    // Likewise op2: a dimension or property to unset (2296-2304), a function
    // name (1546-1557), a property name (zend_fetch_property_address_inner,
    // 180-200), the other operand of an assigning operator (1127-1140).
    case ZEND_UNSET_DIM_OBJ: case ZEND_INIT_FCALL_BY_NAME:
    case ZEND_FETCH_OBJ_R: case ZEND_FETCH_OBJ_W: case ZEND_FETCH_OBJ_RW:
    case ZEND_FETCH_OBJ_IS: case ZEND_FETCH_OBJ_FUNC_ARG: case ZEND_FETCH_OBJ_UNSET:
    case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
    case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
    case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
    // The level count of `break` and `continue`, read before anything else
    // (1939-1951): the expression after the keyword, or a constant 1 without
    // one (zend_do_brk_cont, zend_compile.c 1392-1407; zend_language_parser.y
    // 188-191).
    case ZEND_BRK: case ZEND_CONT:
      return 2;
    default:
      return 0;
  }
}

struct KindTable {
  uint8_t rows[256];
  constexpr KindTable() : rows() {
    for (unsigned opcode = 0; opcode < 256; ++opcode)
      rows[opcode] = (uint8_t)(written_kind(opcode) | value_reads(opcode) << 2);
  }
};
constexpr KindTable kinds;

// The kind a temporary operand reads, by its type; none for the others.
constexpr TemporaryKind read_kind(int op_type) {
  return op_type == IS_TMP_VAR ? holds_value : op_type == IS_VAR ? holds_slot : no_writer;
}

// Bits of what the ops of an op array do to one temporary.
constexpr uint8_t kind_bits = holds_value | holds_slot;
constexpr uint8_t other_value_writer = 4;  // a value written by other than a string builder
constexpr uint8_t freed_by_free = 8;       // the op1 of a FREE already
constexpr uint8_t released_unused = 16;    // last written by an op whose result is marked unused
constexpr uint8_t slot_not_fetched = 32;   // a slot written by other than a variable's fetch
constexpr uint8_t value_may_own = 64;      // a value written by an op whose result may hold memory
constexpr uint8_t slot_not_new = 128;      // a slot written by other than NEW
constexpr uint32_t slot_fetched_for_argument = 256;  // by a FUNC_ARG fetch
constexpr uint32_t slot_fetched_for_writing = 512;   // by a fetch for writing, not for an argument
constexpr uint32_t slot_read_as_value = 1024;  // read through var.ptr, not by a send by name
constexpr uint32_t slot_sent_by_name = 2048;   // read by the SEND_VAR of a call by name
constexpr uint32_t slot_not_plain_fetch = 4096;  // a slot written by other than FETCH_W, RECV
constexpr uint32_t slot_received = 8192;         // the variable a RECV or RECV_INIT assigns
constexpr uint32_t slot_of_list_fetch = 16384;   // written by FETCH_DIM_TMP_VAR
constexpr uint32_t slot_used_as_variable = 32768;  // read other than as a value or FETCH_DIM_R's array
constexpr uint32_t slot_fetched_for_reading = 1u << 16;  // by FETCH_R, FETCH_IS and their DIM, OBJ forms
constexpr uint32_t slot_written_through = 1u << 17;      // an op writes into the variable through it
// A temporary holds one kind (a writer of the other kind is refused as it
// comes), so the bits that only a slot's writers set are free on a value:
// two of them tell what built an array that ADD_ARRAY_ELEMENT appends to.
constexpr uint32_t value_not_array_built = slot_not_plain_fetch;  // a value by other than INIT_ARRAY, ADD_ARRAY_ELEMENT
constexpr uint32_t value_appended_to = slot_received;             // the array ADD_ARRAY_ELEMENT adds to
constexpr uint32_t slot_not_fe_reset = 1u << 18;     // a slot written by other than FE_RESET
constexpr uint32_t slot_walked_by_foreach = 1u << 19;  // FE_FETCH's op1 or a foreach's free
constexpr uint32_t slot_held_stale = 1u << 20;  // fetched for writing, left waiting (path pass)
constexpr uint32_t slot_not_fetched_variable = 1u << 21;  // as slot_not_fetched, paired with the next
constexpr uint32_t slot_assigned_through = 1u << 22;      // op1 of an op that writes through it

// A fetch for writing sets var.ptr_ptr and leaves var.ptr as it was (the
// executor's AI_USE_PTR follows the fetches for reading only: FETCH_R,
// FETCH_IS, FETCH_DIM_R, ..., 1262-1400), so what reads its slot as a value
// (_get_zval_ptr, 84-87) takes the bytes an earlier op left there. The
// fetches of an argument to a call by name fetch for writing or for reading
// as the function takes the argument (ARG_SHOULD_BE_SENT_BY_REF), and the
// SEND_VAR of that call asks the same of the function (1839-1843): only it
// may read their slot as a value. The compiler reads a slot fetched for
// writing through var.ptr_ptr alone (assignments, containers, sends by
// reference), and sends an argument fetch by that call's SEND_VAR
// (zend_do_pass_param).
constexpr bool fetches_for_argument(unsigned opcode) {
  return opcode == ZEND_FETCH_FUNC_ARG || opcode == ZEND_FETCH_DIM_FUNC_ARG ||
         opcode == ZEND_FETCH_OBJ_FUNC_ARG;
}
constexpr bool fetches_for_writing(unsigned opcode) {
  switch (opcode) {
    case ZEND_FETCH_W: case ZEND_FETCH_RW: case ZEND_FETCH_UNSET:
    case ZEND_FETCH_DIM_W: case ZEND_FETCH_DIM_RW: case ZEND_FETCH_DIM_UNSET:
    case ZEND_FETCH_OBJ_W: case ZEND_FETCH_OBJ_RW: case ZEND_FETCH_OBJ_UNSET:
      return true;
    default:
      return false;
  }
}

// A fetch for reading that finds no variable leaves in its slot the
// address of the engine's shared uninitialized value pointer,
// &EG(uninitialized_zval_ptr) (zend_fetch_var_address 594-601; the
// dimension fetches alike, 646-653, 684-690): an op that writes into the
// variable through that slot separates, converts or frees the shared value
// and stores a pointer of its own into the engine's global. The compiler
// gives every fetch of a variable the type of its use
// (zend_do_end_variable_parse, zend_compile.c 544-589): the slot of a fetch
// for reading is only ever read.
constexpr bool fetches_for_reading(unsigned opcode) {
  switch (opcode) {
    case ZEND_FETCH_R: case ZEND_FETCH_IS: case ZEND_FETCH_DIM_R: case ZEND_FETCH_DIM_IS:
    case ZEND_FETCH_OBJ_R: case ZEND_FETCH_OBJ_IS:
      return true;
    default:
      return false;
  }
}

// The ops that write into the variable whose slot op1 holds, taking it
// through get_zval_ptr_ptr for writing: the assignments, the assigning
// operators and increments, and the fetches of a dimension or a property
// for writing (zend_execute.c 1127-1262, 1290-1400). ASSIGN_REF writes
// through op2 as well; a send by reference, an element or a foreach by
// reference and a return by reference make the variable a reference
// (SEPARATE_ZVAL_TO_MAKE_IS_REF): see temporaries_step.
constexpr bool writes_through_op1(unsigned opcode) {
  switch (opcode) {
    case ZEND_ASSIGN: case ZEND_ASSIGN_REF:
    case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
    case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
    case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
    case ZEND_PRE_INC: case ZEND_PRE_DEC: case ZEND_POST_INC: case ZEND_POST_DEC:
    case ZEND_FETCH_DIM_W: case ZEND_FETCH_DIM_RW: case ZEND_FETCH_DIM_UNSET:
    case ZEND_FETCH_DIM_FUNC_ARG: case ZEND_FETCH_OBJ_W: case ZEND_FETCH_OBJ_RW:
    case ZEND_FETCH_OBJ_UNSET: case ZEND_FETCH_OBJ_FUNC_ARG: case ZEND_UNSET_DIM_OBJ:
    case ZEND_SEND_REF:
      return true;
    default:
      return false;
  }
}

// The ops whose result is a boolean or an integer whatever their operands
// (is_equal_function and the other comparisons, zend_operators.c; the
// executor's own lines for the rest). Freeing such a value changes nothing
// (_zval_dtor frees strings, arrays, objects and resources only,
// zend_variables.c 34-78), so the compiler reads it again after its release:
// a switch's last CASE result is tested once by its own JMPZ and once more
// where the cases end, before the default's body.
constexpr bool writes_scalar(unsigned opcode) {
  switch (opcode) {
    case ZEND_CASE: case ZEND_BOOL: case ZEND_BOOL_NOT: case ZEND_BOOL_XOR:
    case ZEND_IS_IDENTICAL: case ZEND_IS_NOT_IDENTICAL: case ZEND_IS_EQUAL:
    case ZEND_IS_NOT_EQUAL: case ZEND_IS_SMALLER: case ZEND_IS_SMALLER_OR_EQUAL:
    case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_ISSET_ISEMPTY: case ZEND_BEGIN_SILENCE:
    case ZEND_PRINT:
      return true;
    default:
      return false;
  }
}

// The operators that write their result and then free their operands
// (binary_op_addr and the unary ops, zend_execute.c 1108-1176).
constexpr bool writes_before_freeing(unsigned opcode) {
  switch (opcode) {
    case ZEND_ADD: case ZEND_SUB: case ZEND_MUL: case ZEND_DIV: case ZEND_MOD:
    case ZEND_SL: case ZEND_SR: case ZEND_CONCAT: case ZEND_BW_OR: case ZEND_BW_AND:
    case ZEND_BW_XOR: case ZEND_BOOL_XOR: case ZEND_BW_NOT: case ZEND_BOOL_NOT:
    case ZEND_IS_IDENTICAL: case ZEND_IS_NOT_IDENTICAL: case ZEND_IS_EQUAL:
    case ZEND_IS_NOT_EQUAL: case ZEND_IS_SMALLER: case ZEND_IS_SMALLER_OR_EQUAL:
      return true;
    default:
      return false;
  }
}

constexpr bool builds_string(unsigned opcode) {
  return opcode == ZEND_INIT_STRING || opcode == ZEND_ADD_CHAR || opcode == ZEND_ADD_STRING ||
         opcode == ZEND_ADD_VAR;
}

// A temporary operand is read as the kind its type names, and that must be
// the one kind its writers put there.
bool reads_its_kind(const znode &node, const uint32_t *kind_of) {
  TemporaryKind wanted = read_kind(node.op_type);
  if (wanted == no_writer) return true;
  uint32_t known = kind_of[node.u.var];
  return (known & kind_bits) == wanted && !(known & released_unused);
}

bool value_operand(const znode &node, const uint32_t *kind_of) {
  if (node.op_type == IS_CONST) return true;
  if (node.op_type != IS_TMP_VAR && node.op_type != IS_VAR) return false;
  return reads_its_kind(node, kind_of);
}

// The ops that take op1 as a variable's slot through get_zval_ptr_ptr and,
// given no slot, take Ts[op1.u.var] for an overloaded object's element list
// or a string offset (zend_fetch_dimension_address 762-770,
// zend_fetch_property_address 891-899, zend_assign_to_variable 314-320):
// the compiler always gives them a variable. ISSET_ISEMPTY likewise, and
// given neither a slot nor a string offset it reads op1 as a value and uses
// that without a test for null (2444-2480): its operand is the variable that
// isset() or empty() names, a fetch (zend_do_isset_or_isempty after
// zend_do_end_variable_parse, zend_compile.c 2101-2115, on a cvar,
// zend_language_parser.y 712-723).
constexpr bool takes_container(unsigned opcode) {
  switch (opcode) {
    case ZEND_ASSIGN: case ZEND_ISSET_ISEMPTY:
    case ZEND_FETCH_DIM_R: case ZEND_FETCH_DIM_W: case ZEND_FETCH_DIM_RW:
    case ZEND_FETCH_DIM_IS: case ZEND_FETCH_DIM_FUNC_ARG: case ZEND_FETCH_DIM_UNSET:
    case ZEND_FETCH_OBJ_R: case ZEND_FETCH_OBJ_W: case ZEND_FETCH_OBJ_RW:
    case ZEND_FETCH_OBJ_IS: case ZEND_FETCH_OBJ_FUNC_ARG: case ZEND_FETCH_OBJ_UNSET:
      return true;
    default:
      return false;
  }
}

constexpr bool is_jump_with_op2_target(unsigned opcode) {
  switch (opcode) {
    case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
    case ZEND_JMPZNZ: case ZEND_FE_FETCH: case ZEND_JMP_NO_CTOR:
      return true;
    default:
      return false;
  }
}

// Whether op1, a variable, is read as a value through var.ptr: by
// _get_zval_ptr in the ops that read it as a value, FE_FETCH's, CASE's,
// JMP_NO_CTOR's and SEND_VAR_NO_REF's reads, and an array element taken by
// value; not by the ops that take var.ptr_ptr.
// (step_op1_slot_value and step_op1_slot_value_if_plain below.)

// The opcode's own rules of temporaries_step, as bits of one row.
constexpr uint8_t step_op2_not_read_as_value = 1;  // ASSIGN_REF's and a jump's op2
constexpr uint8_t step_container = 2;              // takes_container
constexpr uint8_t step_op1_slot_value = 4;         // reads_slot_value_op1, always
constexpr uint8_t step_op1_slot_value_if_plain = 8;  // so without the by-reference flag
constexpr uint8_t step_by_opcode = 16;             // a rule of its own below
constexpr uint8_t step_op1_slot_freed = 32;        // SWITCH_FREE: var.ptr released
constexpr uint8_t step_writes_op1 = 64;            // writes_through_op1
constexpr uint8_t step_writes_by_opcode = 128;     // writes through an operand as its flags say

constexpr uint8_t step_row(unsigned opcode) {
  uint8_t row = 0;
  if (opcode == ZEND_ASSIGN_REF || is_jump_with_op2_target(opcode)) row |= step_op2_not_read_as_value;
  if (takes_container(opcode)) row |= step_container;
  if (writes_through_op1(opcode)) row |= step_writes_op1;
  switch (opcode) {
    case ZEND_ASSIGN_REF: case ZEND_FE_RESET: case ZEND_INIT_ARRAY: case ZEND_ADD_ARRAY_ELEMENT:
    case ZEND_RETURN:
      row |= step_writes_by_opcode;
      break;
    default:
      break;
  }
  switch (opcode) {
    // `exit` with an expression reads it as a value and uses it without a
    // test for null (zend_execute.c 2512-2516); without one its op1 is
    // unused (exit_expr, zend_language_parser.y 510-513).
    case ZEND_FE_FETCH: case ZEND_CASE: case ZEND_JMP_NO_CTOR: case ZEND_SEND_VAR_NO_REF:
    case ZEND_EXIT:
      row |= step_op1_slot_value;
      break;
    case ZEND_FE_RESET: case ZEND_INIT_ARRAY: case ZEND_ADD_ARRAY_ELEMENT:
      row |= step_op1_slot_value_if_plain;
      break;
    // SWITCH_FREE releases a slot's var.ptr whenever var.ptr_ptr is set
    // (zend_switch_free, zend_execute.c 232-240): a slot fetched for writing
    // would free what an earlier op left there. The compiler frees a
    // switch's expression, read as a value (r_cvar, zend_language_parser.y
    // 187, 576-577), and foreach's FE_RESET result
    // (generate_free_switch_expr, generate_free_foreach_copy,
    // zend_compile.c 1042-1073, 1466-1471).
    case ZEND_SWITCH_FREE:
      row |= step_op1_slot_freed;
      break;
    default:
      if ((kinds.rows[opcode] >> 2) & 1) row |= step_op1_slot_value;
      break;
  }
  switch (opcode) {
    case ZEND_FREE: case ZEND_JMP_NO_CTOR: case ZEND_INIT_ARRAY: case ZEND_ADD_ARRAY_ELEMENT:
    case ZEND_ADD_CHAR: case ZEND_ADD_STRING: case ZEND_ADD_VAR: case ZEND_FE_FETCH:
    case ZEND_SWITCH_FREE:
      row |= step_by_opcode;
      break;
    default:
      break;
  }
  return row;
}

struct StepTable {
  uint8_t rows[256];
  constexpr StepTable() : rows() {
    for (unsigned opcode = 0; opcode < 256; ++opcode) rows[opcode] = step_row(opcode);
  }
};
constexpr StepTable step_rows;

// What a writer of each opcode tells of the temporary it writes: its kind
// and the bits of kind_of that follow from the opcode alone.
constexpr uint32_t writer_bits(unsigned opcode) {
  const uint8_t kind = written_kind(opcode);
  uint32_t bits = kind;
  if (kind == holds_value && !builds_string(opcode)) bits |= other_value_writer;
  if (kind == holds_slot && !(opcode >= ZEND_FETCH_R && opcode <= ZEND_FETCH_OBJ_UNSET))
    bits |= slot_not_fetched | slot_not_fetched_variable;
  if (kind == holds_value && !writes_scalar(opcode)) bits |= value_may_own;
  if (kind == holds_slot && opcode != ZEND_NEW) bits |= slot_not_new;
  if (fetches_for_argument(opcode)) bits |= slot_fetched_for_argument;
  if (fetches_for_writing(opcode)) bits |= slot_fetched_for_writing;
  const bool receives = opcode == ZEND_RECV || opcode == ZEND_RECV_INIT;
  if (kind == holds_slot && opcode != ZEND_FETCH_W && !receives) bits |= slot_not_plain_fetch;
  if (receives) bits |= slot_received;
  if (opcode == ZEND_FETCH_DIM_TMP_VAR) bits |= slot_of_list_fetch;
  // ADD_ARRAY_ELEMENT adds to its result's `value.ht` whatever the value
  // holds (zend_execute.c 2049, 2090-2111): the compiler's is the array that
  // INIT_ARRAY began in a temporary of its own (zend_do_init_array,
  // zend_do_add_array_element, zend_compile.c 1828-1864).
  if (kind == holds_value && opcode != ZEND_INIT_ARRAY && opcode != ZEND_ADD_ARRAY_ELEMENT)
    bits |= value_not_array_built;
  if (opcode == ZEND_ADD_ARRAY_ELEMENT) bits |= value_appended_to;
  if (fetches_for_reading(opcode)) bits |= slot_fetched_for_reading;
  if (kind == holds_slot && opcode != ZEND_FE_RESET) bits |= slot_not_fe_reset;
  return bits;
}

struct WriterTable {
  uint32_t rows[256];
  constexpr WriterTable() : rows() {
    for (unsigned opcode = 0; opcode < 256; ++opcode) rows[opcode] = writer_bits(opcode);
  }
};
constexpr WriterTable writer_rows;

// Every temporary is written by ops of one kind, and every operand that
// names one reads that kind, as written by an op before it: value operands,
// FREE's, SWITCH_FREE's and JMP_NO_CTOR's op1, containers, and every other
// temporary operand but DO_FCALL_BY_NAME's op1, which the executor never
// reads (the frame names the function, 1535). The compiler writes each
// expression's ops in order, so the op that writes a temporary comes before
// every op that reads it. A string appended to by ADD_STRING, ADD_CHAR and
// ADD_VAR is one that INIT_STRING began: they append to op1's value as a
// string (add_string_to_string, add_char_to_string, zend_operators.c),
// whatever it holds. A FREE releases a value once: the compiler frees each
// expression's value once (zend_do_free). `kind_of` holds T bytes; the
// caller has checked nothing of the op's bounds yet.
bool temporaries_step(const zend_op &op, zend_uint T, uint32_t *kind_of, bool returns_reference) {
  const int temporary = IS_TMP_VAR | IS_VAR;
  if (((op.op1.op_type & temporary) && op.op1.u.var >= T) ||
      ((op.op2.op_type & temporary) && op.op2.u.var >= T))
    return false;
  // The binary and unary operators write their result before they free
  // their operands (zend_execute.c 1163-1168, 1170-1176): a result in an
  // operand's temporary is freed as the operand, and read or freed again
  // later (concat_function builds the string in place when the result is
  // op1, zend_operators.c 1054-1065). The compiler gives each a temporary
  // of its own (get_temporary_variable in zend_do_binary_op and
  // zend_do_unary_op, zend_compile.c 174-196).
  if (writes_before_freeing(op.opcode) &&
      (((op.op1.op_type & temporary) && op.op1.u.var == op.result.u.var) ||
       ((op.op2.op_type & temporary) && op.op2.u.var == op.result.u.var)))
    return false;
  uint8_t row = kinds.rows[op.opcode];
  uint8_t reads = row >> 2;
  if ((reads & 1) && !value_operand(op.op1, kind_of)) return false;
  // Slots read as values (var.ptr): see fetches_for_writing.
  // A function that returns a reference returns a variable's slot
  // (var.ptr_ptr, 1740-1748).
  const uint8_t step = step_rows.rows[op.opcode];
  if (op.op1.op_type == IS_VAR &&
      ((step & (step_op1_slot_value | step_op1_slot_freed)) ||
       ((step & step_op1_slot_value_if_plain) && op.extended_value == 0)) &&
      !(op.opcode == ZEND_RETURN && returns_reference))
    kind_of[op.op1.u.var] |= op.opcode == ZEND_SEND_VAR && op.extended_value == ZEND_DO_FCALL_BY_NAME
                                 ? slot_sent_by_name
                                 : slot_read_as_value;
  if (op.op2.op_type == IS_VAR && !(step & step_op2_not_read_as_value))
    kind_of[op.op2.u.var] |= slot_read_as_value;
  // The element that list() or foreach fetches from a temporary array
  // (FETCH_DIM_TMP_VAR) is read as a value, or as the array of the next
  // dimension's FETCH_DIM_R, and nothing else: the compiler assigns it as
  // op2 of ASSIGN (zend_do_list_end, zend_do_foreach_cont, zend_compile.c
  // 1940-1965, 2160-2199). Where the temporary holds no array its slot is
  // the engine's shared uninitialized value (zend_execute.c 876-879), which
  // a write through the slot would change or free.
  if (op.op1.op_type == IS_VAR && !(reads & 1) && !(step & step_op1_slot_value) &&
      !((step & step_op1_slot_value_if_plain) && op.extended_value == 0) &&
      op.opcode != ZEND_FETCH_DIM_R)
    kind_of[op.op1.u.var] |= slot_used_as_variable;
  if (op.op2.op_type == IS_VAR && !(reads & 2)) kind_of[op.op2.u.var] |= slot_used_as_variable;
  // What writes into a variable through its slot: see fetches_for_reading.
  // ASSIGN_REF binds op2's variable too (zend_assign_to_variable_reference,
  // 253-281); a foreach by reference (2341-2348), an array element by
  // reference and a return by reference (1749-1758) make the variable a
  // reference.
  if ((step & step_writes_op1) && op.op1.op_type == IS_VAR)
    kind_of[op.op1.u.var] |= slot_written_through | slot_assigned_through;
  if (step & step_writes_by_opcode) {
    bool op1_written = false;
    switch (op.opcode) {
      case ZEND_ASSIGN_REF:
        if (op.op2.op_type == IS_VAR) kind_of[op.op2.u.var] |= slot_written_through;
        break;
      case ZEND_FE_RESET: case ZEND_INIT_ARRAY: case ZEND_ADD_ARRAY_ELEMENT:
        op1_written = op.extended_value != 0;
        break;
      case ZEND_RETURN:
        op1_written = returns_reference;
        break;
      default:
        break;
    }
    if (op1_written && op.op1.op_type == IS_VAR) kind_of[op.op1.u.var] |= slot_written_through;
  }
  if ((reads & 2) && !value_operand(op.op2, kind_of)) return false;
  if (op.opcode != ZEND_DO_FCALL_BY_NAME && !reads_its_kind(op.op1, kind_of)) return false;
  if (!reads_its_kind(op.op2, kind_of)) return false;
  if ((step & step_container) && op.op1.op_type != IS_VAR) return false;
  if (step & step_by_opcode) switch (op.opcode) {
    case ZEND_FREE:
      // Frees `tmp_var` (zend_execute.c 1482-1484), whatever the type.
      if (op.op1.op_type != IS_TMP_VAR || (kind_of[op.op1.u.var] & freed_by_free)) return false;
      kind_of[op.op1.u.var] |= freed_by_free;
      break;
    case ZEND_JMP_NO_CTOR:
      // Takes the object from NEW's slot (zend_execute.c 2420-2433).
      if (op.op1.op_type != IS_VAR) return false;
      break;
    case ZEND_INIT_ARRAY: case ZEND_ADD_ARRAY_ELEMENT:
      // An element by reference is taken through get_zval_ptr_ptr and made a
      // reference without a test for null (2050-2058): the compiler's is a
      // variable.
      if (op.extended_value && op.op1.op_type != IS_VAR) return false;
      // The element and the key are taken before INIT_ARRAY begins the array
      // over its result (2051-2061): named by the result itself, the element
      // is then the new array, and a copy of it that shares its table is put
      // into it (2066-2071), so the table is freed twice; the key is freed as
      // the op ends (FREE_OP, 2111) while the array is still in use. The
      // compiler computes both into temporaries of their own before the
      // array's (zend_do_init_array, zend_compile.c 1828-1846).
      if (((op.op1.op_type & temporary) && op.op1.u.var == op.result.u.var) ||
          ((op.op2.op_type & temporary) && op.op2.u.var == op.result.u.var))
        return false;
      break;
    case ZEND_ADD_CHAR: case ZEND_ADD_STRING: case ZEND_ADD_VAR:
      if (op.op1.op_type != IS_TMP_VAR || (kind_of[op.op1.u.var] & other_value_writer)) return false;
      // They reallocate op1's string into the result (add_char_to_string,
      // add_string_to_string, zend_operators.c 1009-1035, "must support
      // result==op1"): a result elsewhere leaves op1 holding the freed
      // block. The compiler's result is op1 itself (zend_do_add_char,
      // zend_do_add_string, zend_do_add_variable, zend_compile.c 628-686).
      if (op.result.op_type != IS_TMP_VAR || op.result.u.var != op.op1.u.var) return false;
      break;
    case ZEND_SWITCH_FREE:
      if (!op.extended_value) break;  // a switch's free
      [[fallthrough]];
    case ZEND_FE_FETCH:
      // FE_FETCH walks the array that FE_RESET put into op1's slot, and the
      // foreach's free (SWITCH_FREE with a nonzero extended value) releases
      // it twice, once for each count FE_RESET gave it (2337-2364;
      // zend_switch_free, 238-241): the compiler gives both FE_RESET's
      // result (zend_do_foreach_begin, generate_free_foreach_copy,
      // zend_compile.c 2118-2145, 1059-1073). A slot that another op wrote
      // holds a variable that one count keeps, freed by the second release.
      // Every writer is checked once the whole array is seen.
      if (op.op1.op_type != IS_VAR) return false;
      kind_of[op.op1.u.var] |= slot_walked_by_foreach;
      break;
    default:
      break;
  }
  // A parameter's RECV and RECV_INIT assign the variable that the FETCH_W
  // before them fetched (zend_do_receive_arg after fetch_simple_variable,
  // zend_compile.c): their result is that fetch's slot. They take it
  // through get_zval_ptr_ptr, which gives null for any other operand type,
  // and assign with no result of their own, which a slot with no variable
  // behind it (a string offset) dereferences (zend_execute.c 1894, 1927;
  // zend_assign_to_variable, 412-426). Every writer of the slot is checked
  // once the whole array is seen (slot_not_plain_fetch below).
  if ((op.opcode == ZEND_RECV || op.opcode == ZEND_RECV_INIT) && op.result.op_type != IS_VAR)
    return false;
  uint8_t kind = row & kind_bits;
  if (!kind) return true;
  // ASSIGN_REF writes no result that is marked unused (306-310).
  if (op.opcode == ZEND_ASSIGN_REF && (op.result.u.EA.type & ext_type_unused)) return true;
  if (op.result.u.var >= T) return false;
  uint32_t &known = kind_of[op.result.u.var];
  if ((known & kind_bits) && (known & kind_bits) != kind) return false;
  known |= writer_rows.rows[op.opcode];
  // A result marked unused is released by the op that writes it, or never
  // set (AI_USE_PTR and the RESULT_UNUSED tests of the ops): the compiler
  // marks it only where nothing reads it (zend_do_free). NEW is the one op
  // that sets its object whatever the mark (zend_execute.c 2035-2039): the
  // constructor call that follows still reads it.
  if ((op.result.u.EA.type & ext_type_unused) && op.opcode != ZEND_NEW)
    known |= released_unused;
  else
    known &= (uint32_t)~released_unused;
  return true;
}

// ---------------------------------------------------------------- temporaries along every path
// The op order above says that some op before a read writes its temporary;
// the flow below says that every path to a read passes such a write, and
// that no path reads or releases a temporary that an earlier op on it has
// already released. The executor releases a temporary as it reads it: a
// temporary value operand is freed after the op (FREE_OP on the should_free
// that _get_zval_ptr sets, zend_execute.c 79-81), and a variable operand is
// unlocked on every read (PZVAL_UNLOCK in _get_zval_ptr, 84-87,
// _get_object_zval_ptr, 137-140, and _get_zval_ptr_ptr, 163-167), which
// hands the value to the garbage list once its count reaches 0
// (zend_execute_locks.h 13-20). A second release of either frees the same
// value twice. Released as well are a FREE's op1 (1482-1484), a
// SWITCH_FREE's (zend_switch_free, 231-250), the frees of the break and
// continue walk (1950-1960) and a result marked unused, which its op leaves
// unlocked (SELECTIVE_PZVAL_LOCK) or destroys. Reads that keep the value:
// CASE's op1 (locked before it is read, 1986-1999), FE_FETCH's (locked after,
// 2373-2375), FETCH_DIM_R's with the lock flag (1279-1281), JMP_NO_CTOR's
// (2420-2427), INIT_FCALL_BY_NAME's op1 and op2 variable in a constructor
// call (1536-1544), FETCH_DIM_TMP_VAR's (zend_fetch_dimension_address_from_
// tmp_var frees nothing, 870-885), END_SILENCE's and the string builders'
// op1, which they append to in place (1493-1527). A temporary never
// released is allowed: every switch over a variable and `$a && $b` leave one.
//
// Nearly every temporary lives inside one basic block, between the ops of
// one expression: those are checked by one pass over each block with the
// block's entry taken as the first one, where nothing of the temporary is
// written yet. Only the temporaries that occur in more than one block
// (switch's, foreach's, `&&`, `?:`, `new`) are followed through the flow
// graph, 64 at a time, with a summary of each block: which of them it reads
// before writing, and which it leaves written or released.

// The lock flag of FETCH_DIM_R and the constructor flag of INIT_FCALL_BY_NAME
// (zend_compile.h 578, 584).
constexpr zend_uint fetch_add_lock = 1;
constexpr zend_uint constructor_call = 1 << 1;

enum PathEvent : uint8_t {
  event_keep,      // read, the value stays
  event_release,   // read and released, or only released
  event_write,     // written
  event_written_released,  // written and released by its own op
  event_touch,     // locked and unlocked: written on every path, released or not
};

// At most four: ADD_ARRAY_ELEMENT reads both operands and its result, and
// writes the result.
struct OpEvents {
  zend_uint var[4];
  uint8_t kind[4];
  unsigned count;
  bool refused;  // the op reads what no op of its kind can have written
};

inline void add_event(OpEvents &e, const znode &node, PathEvent kind, const uint32_t *kind_of) {
  if (node.op_type & temporary_types) {
    // A value that holds no memory is not released by its free (writes_scalar).
    if (kind == event_release && node.op_type == IS_TMP_VAR &&
        !(kind_of[node.u.var] & value_may_own))
      kind = event_keep;
    e.var[e.count] = node.u.var;
    e.kind[e.count++] = kind;
  }
}


// `global $$name` and `static $$name`: the compiler fetches the variable
// named by one operand twice, in the global or static table and then in the
// local one, and binds the two by ASSIGN_REF
// (zend_do_fetch_global_or_static_variable, zend_compile.c 1997-2032). The
// second fetch unlocks once more a variable that the symbol table still
// holds: the first fetch's read released nothing the second could miss. A
// name any other op wrote would be freed between the two (zend_clean_garbage,
// zend_execute.c 1097), so its second read is a read after its release.
inline bool second_global_fetch(const zend_op_array &a, const uint32_t *kind_of, zend_uint i) {
  const zend_op &op = a.opcodes[i];
  if (i < 1 || i + 1 >= a.last || op.op1.op_type != IS_VAR ||
      (kind_of[op.op1.u.var] & slot_not_fetched))
    return false;
  const zend_op &first = a.opcodes[i - 1];
  return first.opcode == ZEND_FETCH_W && first.op1.op_type == IS_VAR &&
         first.op1.u.var == op.op1.u.var && first.op2.u.var != ZEND_FETCH_LOCAL &&
         op.op2.u.var == ZEND_FETCH_LOCAL && a.opcodes[i + 1].opcode == ZEND_ASSIGN_REF;
}

// The events of op `i` on its temporaries, in the executor's order: its
// operands' reads, then its result. `kind_of` holds what the ops in order wrote to each temporary
// (temporaries_step). The caller has bounded every temporary by T.
void op_events_by_opcode(const zend_op_array &a, const uint32_t *kind_of, zend_uint i, OpEvents &e) {
  const zend_op &op = a.opcodes[i];
  e.count = 0;
  // JMP_NO_CTOR and a constructor call take an object from op1's slot
  // (2427-2437, 1570-1575): the compiler's is NEW's, and any other slot
  // holds what the image chose.
  if ((op.opcode == ZEND_JMP_NO_CTOR ||
       (op.opcode == ZEND_INIT_FCALL_BY_NAME && (op.extended_value & constructor_call))) &&
      (op.op1.op_type != IS_VAR || (kind_of[op.op1.u.var] & slot_not_new))) {
    e.refused = true;
    return;
  }
  switch (op.opcode) {
    case ZEND_DO_FCALL_BY_NAME:  // the frame names the function (1535)
    case ZEND_JMP: case ZEND_BRK: case ZEND_CONT:  // op1 is an op or element number
      break;
    case ZEND_FREE:
      // Frees `tmp_var` whatever the operand's type (1482-1484).
      e.var[0] = op.op1.u.var;
      e.kind[0] = event_release;
      e.count = 1;
      break;
    case ZEND_CASE: case ZEND_FE_FETCH: case ZEND_JMP_NO_CTOR: case ZEND_FETCH_DIM_TMP_VAR:
    case ZEND_ADD_CHAR: case ZEND_ADD_STRING: case ZEND_ADD_VAR: case ZEND_END_SILENCE:
      add_event(e, op.op1, event_keep, kind_of);
      break;
    case ZEND_FETCH_DIM_R:
      add_event(e, op.op1, op.extended_value == fetch_add_lock ? event_keep : event_release, kind_of);
      break;
    case ZEND_INIT_FCALL_BY_NAME:
      // In a constructor call op1 is locked unless it is marked unused.
      add_event(e, op.op1,
                (op.extended_value & constructor_call) && !(op.op1.u.EA.type & ext_type_unused)
                    ? event_keep
                    : event_release,
                kind_of);
      break;
    case ZEND_FETCH_W:
      add_event(e, op.op1, second_global_fetch(a, kind_of, i) ? event_touch : event_release,
                kind_of);
      break;
    default:
      add_event(e, op.op1, event_release, kind_of);
  }
  if (op.op2.op_type & temporary_types) {
    if (is_jump_with_op2_target(op.opcode)) {
      // op2 is the jump's target.
    } else if (op.opcode == ZEND_INIT_FCALL_BY_NAME && (op.extended_value & constructor_call) &&
               op.op2.op_type == IS_VAR) {
      // Locked, then read (1542-1546). The compiler names there the class
      // variable that NEW two ops before has just read (zend_do_begin_new_object,
      // zend_compile.c 1729-1753): a lock and an unlock of a value the
      // symbol table still holds, nothing to follow.
      // The symbol table holds it only when a variable's fetch wrote it;
      // anything else that NEW's read released is freed before the next op
      // (zend_clean_garbage, 1097).
      bool after_new = i >= 2 && a.opcodes[i - 2].opcode == ZEND_NEW &&
                       a.opcodes[i - 2].op1.op_type == IS_VAR &&
                       a.opcodes[i - 2].op1.u.var == op.op2.u.var &&
                       a.opcodes[i - 1].opcode == ZEND_JMP_NO_CTOR &&
                       !(kind_of[op.op2.u.var] & slot_not_fetched);
      add_event(e, op.op2, after_new ? event_touch : event_keep, kind_of);
    } else {
      add_event(e, op.op2, event_release, kind_of);
    }
  }
  switch (op.opcode) {
    case ZEND_RECV:
    case ZEND_RECV_INIT:
      // The result is the parameter's variable, fetched by the FETCH_W before
      // (zend_do_receive_arg), and unlocked as it is assigned (1854-1902).
      e.var[e.count] = op.result.u.var;
      e.kind[e.count++] = event_release;
      return;
    case ZEND_ADD_ARRAY_ELEMENT:
      // Adds to the array that INIT_ARRAY began (2271-2275).
      e.var[e.count] = op.result.u.var;
      e.kind[e.count++] = event_keep;
      break;
    case ZEND_ASSIGN_REF:
      if (op.result.u.EA.type & ext_type_unused) return;
      break;
    default:
      break;
  }
  if (!(kinds.rows[op.opcode] & kind_bits)) return;
  e.var[e.count] = op.result.u.var;
  // NEW sets its object whatever the mark (2035-2039): the constructor
  // call's INIT_FCALL_BY_NAME releases it through its op1 (above).
  e.kind[e.count++] = (op.result.u.EA.type & ext_type_unused) && op.opcode != ZEND_NEW
                          ? event_written_released
                          : event_write;
}

// How the events of most opcodes follow from their row alone: op1 and op2
// read and released, the result written. The other opcodes go through
// op_events_by_opcode.
constexpr uint8_t events_by_opcode = 1;
constexpr uint8_t op2_is_target = 2;  // op2 is a jump target
constexpr uint8_t op1_not_read = 4;   // op1 is an op or element number
constexpr uint8_t by_opcode_if_var = 8;  // by opcode when op1 is a variable
constexpr uint8_t op1_kept = 16;         // op1 is read and keeps its value
constexpr uint8_t op1_kept_if_locked = 32;  // so with the lock flag (FETCH_DIM_R)

constexpr uint8_t event_row(unsigned opcode) {
  switch (opcode) {
    case ZEND_FREE: case ZEND_JMP_NO_CTOR: case ZEND_INIT_FCALL_BY_NAME:
    case ZEND_RECV: case ZEND_RECV_INIT: case ZEND_ADD_ARRAY_ELEMENT: case ZEND_ASSIGN_REF:
    case ZEND_NEW:
      return events_by_opcode;
    // As op_events_by_opcode takes them.
    case ZEND_FE_FETCH:
      return op1_kept | op2_is_target;
    case ZEND_CASE: case ZEND_FETCH_DIM_TMP_VAR: case ZEND_ADD_CHAR: case ZEND_ADD_STRING:
    case ZEND_ADD_VAR: case ZEND_END_SILENCE:
      return op1_kept;
    case ZEND_FETCH_DIM_R:
      return op1_kept_if_locked;
    case ZEND_FETCH_W:
      return by_opcode_if_var;
    case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX: case ZEND_JMPZNZ:
      return op2_is_target;
    case ZEND_DO_FCALL_BY_NAME: case ZEND_JMP: case ZEND_BRK: case ZEND_CONT:
      return op1_not_read;
    default:
      return 0;
  }
}

struct EventTable {
  uint8_t rows[256];
  constexpr EventTable() : rows() {
    for (unsigned opcode = 0; opcode < 256; ++opcode) rows[opcode] = event_row(opcode);
  }
};
constexpr EventTable event_rows;

// How an op of the common rows reads op1.
inline PathEvent op1_read_kind(const zend_op &op, uint8_t row) {
  return (row & op1_kept) || ((row & op1_kept_if_locked) && op.extended_value == fetch_add_lock)
             ? event_keep
             : event_release;
}

inline void op_events(const zend_op_array &a, const uint32_t *kind_of, zend_uint i, OpEvents &e) {
  const zend_op &op = a.opcodes[i];
  const uint8_t row = event_rows.rows[op.opcode];
  if ((row & events_by_opcode) || ((row & by_opcode_if_var) && op.op1.op_type == IS_VAR)) {
    op_events_by_opcode(a, kind_of, i, e);
    return;
  }
  e.count = 0;
  if (!(row & op1_not_read))
    add_event(e, op.op1, op1_read_kind(op, row), kind_of);
  if (!(row & op2_is_target)) add_event(e, op.op2, event_release, kind_of);
  if (!(kinds.rows[op.opcode] & kind_bits)) return;
  e.var[e.count] = op.result.u.var;
  e.kind[e.count++] = (op.result.u.EA.type & ext_type_unused) ? event_written_released : event_write;
}

constexpr bool ends_block(unsigned opcode) {
  switch (opcode) {
    case ZEND_JMP: case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
    case ZEND_JMPZNZ: case ZEND_FE_FETCH: case ZEND_FE_RESET: case ZEND_JMP_NO_CTOR:
    case ZEND_BRK: case ZEND_CONT: case ZEND_RETURN: case ZEND_EXIT:
      return true;
    default:
      return false;
  }
}

struct PathState {
  uint64_t unwritten, released;  // some path reaches it unwritten / released
};

// What a block does to the window's temporaries, its last op apart when
// that op ends the block.
struct BlockSummary {
  uint64_t need;  // read or released before the block writes it
  uint64_t need_written;  // touched before the block writes it
  uint64_t written, released;  // left so by the block
};

constexpr zend_uint multi_block = 0x80000000u;  // in `owner`: the temporary's index follows

// Bits of an entry: how the block's first event meets the temporary, and
// how the block leaves it (the bits of `local`).
constexpr uint8_t local_released = 1, local_changed = 2;
constexpr uint8_t entry_needs = 4;          // a read: held written and unreleased
constexpr uint8_t entry_needs_written = 8;  // a touch: held written

struct PathWork {
  const zend_op_array *a;
  const uint32_t *kind_of;
  zend_uint blocks;
  zend_uint *block_at;  // per op that begins a block: its block
  zend_uint *starts;    // per block its first op; one entry more holds `last`
  zend_uint *owner;     // per temporary: 0, or multi_block | its index among those followed
  zend_uint *local;     // per temporary: (block + 1) << 2 | its local bits, in the block pass
  zend_uint *entry_var;     // per temporary met in a block before its last op: the temporary
  uint8_t *entry_bits;      // and what the block does to it
  zend_uint *entry_start;   // per block: its first entry; one more holds the count
  BlockSummary *summary;
  PathState *states;
  uint8_t *flags;  // per block: bit 0 reached, bit 1 queued
  zend_uint *queue;
  zend_uint queued;
  zend_uint base;  // the window's first index among the followed temporaries
  zend_uint *stack_ops;     // the ops that move the argument stack (moves_stack), in order
  zend_uint stack_op_count;
  zend_uint *stack_first;   // per block: its first among them; one more holds the count
  StackState *stack_entry;  // per block: the argument stack's state at its first op
  StackState *began;        // per INIT_FCALL_BY_NAME: the state it was reached with
};

inline uint64_t multi_bit(const PathWork &w, zend_uint var) {
  zend_uint own = w.owner[var];
  if (!(own & multi_block)) return 0;
  zend_uint d = (own & ~multi_block) - w.base;
  return d < 64 ? (uint64_t)1 << d : 0;
}

// Per event kind: whether it reads (and so fails on a released temporary),
// the local bits it clears and those it sets, and the entry bits of a first
// event of that kind.
struct EventEffect {
  uint8_t reads, clears, sets, first;
};
constexpr EventEffect event_effects[5] = {
    {1, 0, 0, entry_needs},                                   // keep
    {1, 0, local_released | local_changed, entry_needs},      // release
    {0, local_released, local_changed, 0},                    // write
    {0, 0, local_released | local_changed, 0},                // written and released
    {0, 0, 0, entry_needs_written},                           // touch
};

// The ops walk (op_array_ops_within_bounds) takes the ops block by block,
// with the state of every temporary kept from its first event in the
// block: a read or a release after the block released it fails here. A
// first event that reads marks the temporary to be followed through the
// flow (multi_block in `owner`), and each temporary met before the block's
// last op leaves an entry: what the block needs of it and how it leaves it.
// The last op of a block that ends in a jump is checked here against the
// block's own events and left to the flow otherwise, which takes each of
// its ways apart. path_begin_block starts block `b` at op `i`; path_op takes
// op `i`, the block's last when `is_last`.
// The block pass's own state, kept apart from PathWork so that its counters
// stay in registers across the stores into the arrays.
struct BlockPass {
  zend_uint *local, *owner, *entry_var;
  uint8_t *entry_bits;
  const uint32_t *kind_of;
  zend_uint stamp;       // the block, as `local` holds it
  zend_uint entries;     // entries so far
  zend_uint body_start;  // the block's first entry
};

inline void path_begin_block(PathWork &w, BlockPass &c, zend_uint b, zend_uint i) {
  w.starts[b] = i;
  w.block_at[i] = b;
  w.entry_start[b] = c.entries;
  c.body_start = c.entries;
  c.stamp = (b + 1) << 2;
}

// The body's end: how it leaves each temporary it met.
inline void path_end_body(BlockPass &c) {
  for (zend_uint k = c.body_start; k < c.entries; ++k)
    c.entry_bits[k] |= (uint8_t)(c.local[c.entry_var[k]] & 3);
}

// One event of the block's pass: false on a read or a release after the
// block released the temporary. An event before the block's last jump
// leaves an entry when it is the block's first on the temporary.
inline bool path_event(BlockPass &c, zend_uint var, unsigned kind, bool record) {
  const EventEffect &effect = event_effects[kind];
  zend_uint &l = c.local[var];
  if ((l & ~3u) == c.stamp) {
    if (effect.reads & l & local_released) return false;
    l = (l & ~(zend_uint)effect.clears) | effect.sets;
    return true;
  }
  if (effect.first) c.owner[var] = multi_block;
  l = c.stamp | effect.sets;
  if (record) {
    c.entry_var[c.entries] = var;
    c.entry_bits[c.entries++] = effect.first;
  }
  return true;
}

// The read of a temporary operand that the op releases (add_event).
inline unsigned released_read(const znode &node, const uint32_t *kind_of) {
  return node.op_type == IS_TMP_VAR && !(kind_of[node.u.var] & value_may_own) ? event_keep
                                                                              : event_release;
}

inline bool path_op(const zend_op_array &a, BlockPass &c, zend_uint i, bool is_last) {
  const zend_op &op = a.opcodes[i];
  const bool jumps = is_last && ends_block(op.opcode);
  if (jumps) path_end_body(c);
  const uint8_t row = event_rows.rows[op.opcode];
  if ((row & events_by_opcode) || ((row & by_opcode_if_var) && op.op1.op_type == IS_VAR)) {
    OpEvents e;
    e.refused = false;
    op_events_by_opcode(a, c.kind_of, i, e);
    if (e.refused) return false;
    for (unsigned k = 0; k < e.count; ++k)
      if (!path_event(c, e.var[k], e.kind[k], !jumps)) return false;
  } else {
    // Most ops, as op_events takes them: op1 and op2 read and released, the
    // result written.
    if (!(row & op1_not_read) && (op.op1.op_type & temporary_types) &&
        !path_event(c, op.op1.u.var,
                    op1_read_kind(op, row) == event_keep ? (unsigned)event_keep
                                                         : released_read(op.op1, c.kind_of),
                    !jumps))
      return false;
    if (!(row & op2_is_target) && (op.op2.op_type & temporary_types) &&
        !path_event(c, op.op2.u.var, released_read(op.op2, c.kind_of), !jumps))
      return false;
    if (kinds.rows[op.opcode] & kind_bits)
      path_event(c, op.result.u.var,
                 (op.result.u.EA.type & ext_type_unused) ? event_written_released : event_write, !jumps);
  }
  if (is_last && !jumps) path_end_body(c);
  return true;
}

// The summaries of the window's temporaries, from the entries.
void summarize_blocks(PathWork &w) {
  for (zend_uint b = 0; b < w.blocks; ++b) {
    BlockSummary s{0, 0, 0, 0};
    for (zend_uint k = w.entry_start[b]; k < w.entry_start[b + 1]; ++k) {
      uint64_t bit = multi_bit(w, w.entry_var[k]);
      if (!bit) continue;
      uint8_t bits = w.entry_bits[k];
      if (bits & entry_needs) s.need |= bit;
      if (bits & entry_needs_written) s.need_written |= bit;
      if (bits & local_changed) {
        if (bits & local_released)
          s.released |= bit;
        else
          s.written |= bit;
      }
    }
    w.summary[b] = s;
  }
}

// A path reaches the block that op `target` begins in state `s`.
void path_reach(PathWork &w, zend_uint target, const PathState &s) {
  zend_uint b = w.block_at[target];
  PathState &known = w.states[b];
  if (w.flags[b] & 1) {
    PathState joined{known.unwritten | s.unwritten, known.released | s.released};
    if (joined.unwritten == known.unwritten && joined.released == known.released) return;
    known = joined;
  } else {
    known = s;
    w.flags[b] |= 1;
  }
  if (!(w.flags[b] & 2)) {
    w.flags[b] |= 2;
    w.queue[w.queued++] = b;
  }
}

// A release where every path holds the temporary written and unreleased.
inline bool path_release(PathState &s, uint64_t bit) {
  if ((s.unwritten | s.released) & bit) return false;
  s.released |= bit;
  return true;
}

// The walk of a BRK or CONT from element `offset`: each level it leaves
// frees through its element's `brk` op when that is a SWITCH_FREE or a FREE
// (1950-1960), and the jump goes to the last level's `brk` or `cont`. A
// level count from `lowest` to `highest` reaches its target; false when a
// free is not sound. Frees through the op that the walk then jumps to are
// left to that op, which frees when it runs: the compiler's form of a loop
// that ends right at its switch's free, whose walk the executor would
// otherwise take for a second release.
bool path_walk(PathWork &w, const zend_op &op, zend_uint offset, long lowest, long highest,
               PathState s) {
  const zend_op_array &a = *w.a;
  zend_uint element = offset;
  PathState before_run = s;
  zend_uint run_op = (zend_uint)-1;
  for (long level = 1; level <= highest; ++level) {
    // "Cannot break/continue" ends the request there.
    if (element == (zend_uint)-1) return true;
    const zend_brk_cont_element &e = a.brk_cont_array[element];
    if (level >= lowest) {
      zend_uint target = (zend_uint)(op.opcode == ZEND_BRK ? e.brk : e.cont);
      path_reach(w, target, target == run_op ? before_run : s);
    }
    if (level == highest) return true;
    zend_uint freer_op = (zend_uint)e.brk;
    const zend_op &freer = a.opcodes[freer_op];
    if (freer.opcode == ZEND_SWITCH_FREE || freer.opcode == ZEND_FREE) {
      if (freer_op != run_op) {
        before_run = s;
        run_op = freer_op;
      }
      uint64_t bit = multi_bit(w, freer.op1.u.var);
      if (bit && !path_release(s, bit)) {
        // A second free through the same op is one the jump may still skip.
        if (freer_op != run_op || before_run.released & bit) return false;
      }
    }
    element = (zend_uint)e.parent;
  }
  return true;
}

// Block `b` from its entry state: its summary, then its last op when that
// ends the block, and on to the blocks that follow.
bool path_block(PathWork &w, zend_uint b) {
  const zend_op_array &a = *w.a;
  PathState s = w.states[b];
  const BlockSummary &sum = w.summary[b];
  if (((s.unwritten | s.released) & sum.need) | (s.unwritten & sum.need_written)) return false;
  const uint64_t left = sum.written | sum.released;
  s.unwritten &= ~left;
  s.released = (s.released & ~left) | sum.released;
  const zend_uint end = w.starts[b + 1], i = end - 1;
  const zend_op &op = a.opcodes[i];
  if (!ends_block(op.opcode)) {
    path_reach(w, end, s);
    return true;
  }
  OpEvents e;
  e.refused = false;
  op_events(a, w.kind_of, i, e);
  PathState before = s;
  for (unsigned k = 0; k < e.count; ++k) {
    uint64_t bit = multi_bit(w, e.var[k]);
    if (!bit) continue;
    switch (e.kind[k]) {
      case event_keep:
        if ((s.unwritten | s.released) & bit) return false;
        break;
      case event_release:
        if (!path_release(s, bit)) return false;
        break;
      case event_touch:
        if (s.unwritten & bit) return false;
        break;
      case event_write:
        before = s;
        s.unwritten &= ~bit;
        s.released &= ~bit;
        break;
      default:
        before = s;
        s.unwritten &= ~bit;
        s.released |= bit;
        break;
    }
  }
  switch (op.opcode) {
    case ZEND_RETURN:
    case ZEND_EXIT:
      return true;
    case ZEND_JMP:
      path_reach(w, op.op1.u.opline_num, s);
      return true;
    case ZEND_JMPZNZ:
      path_reach(w, op.op2.u.opline_num, s);
      path_reach(w, (zend_uint)op.extended_value, s);
      return true;
    case ZEND_FE_FETCH:
      // At the end of the iteration it jumps before it writes (2384).
      path_reach(w, op.op2.u.opline_num, before);
      path_reach(w, end, s);
      return true;
    case ZEND_FE_RESET:
      // Writes its result, then jumps over a value it cannot walk (2355-2364).
      path_reach(w, a.opcodes[end].op2.u.opline_num, s);
      path_reach(w, end, s);
      return true;
    case ZEND_BRK:
    case ZEND_CONT:
      if (op.op1.u.opline_num == (zend_uint)-1) return true;
      if (op.op2.op_type == IS_CONST && op.op2.u.constant.type == IS_LONG) {
        long levels = op.op2.u.constant.value.lval;
        if (levels < 1) levels = 1;  // the walk leaves one level at least
        return path_walk(w, op, op.op1.u.opline_num, levels, levels, s);
      }
      // A level count known at run time only, or one the executor converts
      // (1931-1941): every level the chain has.
      return path_walk(w, op, op.op1.u.opline_num, 1, (long)a.last_brk_cont + 1, s);
    default:  // the conditional jumps
      path_reach(w, op.op2.u.opline_num, s);
      path_reach(w, end, s);
      return true;
  }
}

// The ops that move or check the argument stack (step): a block without one
// leaves the stack's state as it found it.
constexpr bool moves_stack(unsigned opcode) {
  switch (opcode) {
    case ZEND_RECV: case ZEND_RECV_INIT: case ZEND_RETURN: case ZEND_BRK: case ZEND_CONT:
      return true;
    default:
      return uses_argument_stack(opcode);
  }
}

struct StackTable {
  uint8_t rows[256];
  constexpr StackTable() : rows() {
    for (unsigned opcode = 0; opcode < 256; ++opcode) rows[opcode] = moves_stack(opcode);
  }
};
constexpr StackTable stack_rows;

// Before the ops walk: the blocks' first ops that the walk does not mark
// (the first op, every break and continue target). The walk marks every
// jump target and the op after every op that ends a block as it checks
// them (rare_uses_within_bounds).
void mark_block_starts(const zend_op_array &a, PathWork &w) {
  zend_uint *mark = w.block_at;
  memset(mark, 0, (size_t)a.last * sizeof *mark);
  memset(w.owner, 0, (size_t)a.T * 2 * sizeof *w.owner);  // and `local`, which follows it
  mark[0] = 1;
  for (zend_uint i = 0; i < a.last_brk_cont; ++i) {
    mark[a.brk_cont_array[i].brk] = 1;
    mark[a.brk_cont_array[i].cont] = 1;
  }
}

// A fetch for writing locks the value its slot holds (SELECTIVE_PZVAL_LOCK,
// zend_execute.c 625), and the op that takes the slot unlocks the value the
// slot holds by then (_get_zval_ptr_ptr, 163-167): an op between the two that
// binds or replaces the variable's value (ASSIGN_REF, 252-310, a call, a
// RECV) moves the unlock onto another value, which is freed while the symbol
// table still holds it. The compiler fetches a variable for writing only
// where the op that takes the slot follows, with nothing between but other
// fetches: the fetches of a variable are held back until its parse ends and
// are written right before their op (zend_do_begin_variable_parse,
// zend_do_end_variable_parse, zend_compile.c 535-587), and the one op it
// puts between is the ASSIGN of a foreach's value before that of its key
// (zend_do_foreach_cont, 2150-2199). So between a fetch for writing and the
// op that takes its slot only fetches, ASSIGN and the ops that do nothing
// run, within one block. A slot still waiting when any other op runs, or
// where a block begins, is held stale, and no op may read it afterwards; one
// that nothing reads is only a lock never released. The compiler's code
// holds at most two waiting at once (a foreach's key and value, the two
// sides of =&); beyond eight they are held stale too.
constexpr unsigned max_waiting_slots = 8;
struct WaitingSlots {
  zend_uint var[max_waiting_slots];
  unsigned count;
};

constexpr bool runs_between_fetch_and_use(unsigned opcode) {
  return (opcode >= ZEND_FETCH_R && opcode <= ZEND_FETCH_DIM_TMP_VAR) || opcode == ZEND_ASSIGN ||
         opcode == ZEND_NOP || (opcode >= ZEND_EXT_STMT && opcode <= ZEND_EXT_NOP);
}

inline void take_waiting(WaitingSlots &s, zend_uint var) {
  for (unsigned k = 0; k < s.count; ++k)
    if (s.var[k] == var) {
      s.var[k] = s.var[--s.count];
      return;
    }
}

inline void hold_stale(WaitingSlots &s, uint32_t *kind_of) {
  for (unsigned k = 0; k < s.count; ++k) kind_of[s.var[k]] |= slot_held_stale;
  s.count = 0;
}

// Op `op` against the slots fetched for writing: it may read none that is
// held stale (its operands but DO_FCALL_BY_NAME's op1 and a jump's target;
// the slot a RECV assigns), it takes the waiting ones it reads (not by the
// locked reads of FETCH_DIM_R and of a constructor call, which leave the
// lock as it was), and it holds stale those still waiting unless it is one
// of the ops that may run between. A fetch for writing or for an argument
// whose result is in use adds its slot, whatever the result's type byte:
// the executor writes Ts[result.u.var] all the same.
bool waiting_slots_step(const zend_op &op, WaitingSlots &s, uint32_t *kind_of, bool in_foreach_header) {
  const bool constructor =
      op.opcode == ZEND_INIT_FCALL_BY_NAME && (op.extended_value & constructor_call);
  if (op.op1.op_type == IS_VAR && op.opcode != ZEND_DO_FCALL_BY_NAME) {
    if (kind_of[op.op1.u.var] & slot_held_stale) return false;
    if (s.count && !constructor && !(op.opcode == ZEND_FETCH_DIM_R && op.extended_value == fetch_add_lock))
      take_waiting(s, op.op1.u.var);
  }
  if (op.op2.op_type == IS_VAR && !is_jump_with_op2_target(op.opcode)) {
    if (kind_of[op.op2.u.var] & slot_held_stale) return false;
    if (s.count && !constructor) take_waiting(s, op.op2.u.var);
  }
  if (op.opcode == ZEND_RECV || op.opcode == ZEND_RECV_INIT) {
    if (kind_of[op.result.u.var] & slot_held_stale) return false;
    take_waiting(s, op.result.u.var);
  }
  if (s.count && !in_foreach_header && !runs_between_fetch_and_use(op.opcode)) hold_stale(s, kind_of);
  if ((fetches_for_writing(op.opcode) || fetches_for_argument(op.opcode)) &&
      !(op.result.u.EA.type & ext_type_unused)) {
    if (s.count == max_waiting_slots) hold_stale(s, kind_of);
    kind_of[op.result.u.var] &= ~slot_held_stale;
    s.var[s.count++] = op.result.u.var;
  }
  return true;
}

// A foreach with a key fetches the key's variable for writing before the
// value's variable is parsed, and assigns it after the value's ASSIGN
// (zend_do_foreach_cont, zend_compile.c 2150-2199): every op of the value's
// parse runs between, whatever its expression (`$v[$i + f()]`, a call, a
// condition), up to the FREE of the pair that FE_FETCH wrote. Inside that
// header the key's slot may wait across any op and block; a call there can
// unset or rebind the key's variable in plain source as well. Returns the
// index of that FREE, or 0 where the header does not end in one (nothing is
// then let through). Each op is looked at by the one FE_FETCH before it only.
zend_uint foreach_header_end(const zend_op_array &a, zend_uint fe_fetch) {
  const zend_op &fetch = a.opcodes[fe_fetch];
  if (fetch.result.op_type != IS_TMP_VAR) return 0;
  for (zend_uint j = fe_fetch + 1; j < a.last; ++j) {
    const zend_op &op = a.opcodes[j];
    if (op.opcode == ZEND_FE_FETCH) return 0;
    if (op.opcode == ZEND_FREE && op.op1.op_type == IS_TMP_VAR && op.op1.u.var == fetch.result.u.var)
      return j;
  }
  return 0;
}

// After the ops walk, one pass over the ops, block by block: the marks
// become the blocks' numbers, and each block takes its own pass of the
// temporaries (path_op) and of the slots fetched for writing
// (waiting_slots_step, which marks `kind_of`).
bool path_blocks_pass(PathWork &w, uint32_t *kind_of) {
  const zend_op_array &a = *w.a;
  const zend_uint last = a.last;
  const bool temporaries = a.T != 0;
  zend_uint *mark = w.block_at;
  zend_uint blocks = 0, stack_op = 0;
  const zend_uint stack_ops = w.stack_op_count;
  BlockPass c{w.local, w.owner, w.entry_var, w.entry_bits, w.kind_of, 0, 0, 0};
  WaitingSlots waiting;
  waiting.count = 0;
  zend_uint header_end = 0;
  for (zend_uint i = 0; i < last; ++i) {
    const bool in_header = i < header_end;
    if (mark[i] && waiting.count && !in_header) hold_stale(waiting, kind_of);
    if (!waiting_slots_step(a.opcodes[i], waiting, kind_of, in_header)) return false;
    if (a.opcodes[i].opcode == ZEND_FE_FETCH) header_end = foreach_header_end(a, i);
    if (mark[i]) {
      while (stack_op < stack_ops && w.stack_ops[stack_op] < i) ++stack_op;
      w.stack_first[blocks] = stack_op;
      path_begin_block(w, c, blocks++, i);
    }
    if (temporaries && !path_op(a, c, i, i + 1 == last || mark[i + 1])) return false;
  }
  w.stack_first[blocks] = stack_ops;
  w.blocks = blocks;
  w.starts[blocks] = last;
  w.entry_start[blocks] = c.entries;
  return true;
}

// The argument stack's flow over the blocks (see step): every block that can
// run has one entry state, and every path that reaches it brings that one.
bool reach_block(PathWork &w, zend_uint target, const StackState &s) {
  zend_uint b = w.block_at[target];
  StackState &known = w.stack_entry[b];
  if (known.args == unreached) {
    known = s;
    w.queue[w.queued++] = b;
    return true;
  }
  return known.args == s.args && known.frames == s.frames && known.frame == s.frame;
}

bool argument_stack_within_bounds(PathWork &w) {
  const zend_op_array &a = *w.a;
  for (zend_uint b = 0; b < w.blocks; ++b) w.stack_entry[b].args = unreached;
  w.queued = 0;
  const StackState start{0, 0, no_frame};
  reach_block(w, 0, start);
  // Break and continue targets are statement boundaries, where nothing is
  // pending; the walk that jumps there is not followed op by op.
  for (zend_uint i = 0; i < a.last_brk_cont; ++i) {
    if (!reach_block(w, (zend_uint)a.brk_cont_array[i].brk, start)) return false;
    if (!reach_block(w, (zend_uint)a.brk_cont_array[i].cont, start)) return false;
  }
  while (w.queued) {
    const zend_uint b = w.queue[--w.queued];
    const zend_uint end = w.starts[b + 1];
    StackState s = w.stack_entry[b];
    // The other ops leave the state as step finds it.
    for (zend_uint k = w.stack_first[b]; k < w.stack_first[b + 1]; ++k) {
      const zend_uint index = w.stack_ops[k];
      const zend_op &op = a.opcodes[index];
      if (op.opcode == ZEND_INIT_FCALL_BY_NAME) w.began[index] = s;
      if (!step(w.began, op, index, s)) return false;
    }
    const zend_uint index = end - 1;
    const zend_op &op = a.opcodes[index];
    switch (op.opcode) {
      case ZEND_RETURN:
      case ZEND_EXIT:
      case ZEND_BRK:
      case ZEND_CONT:
        break;
      case ZEND_JMP:
        if (!reach_block(w, op.op1.u.opline_num, s)) return false;
        break;
      case ZEND_JMPZNZ:
        if (!reach_block(w, op.op2.u.opline_num, s)) return false;
        if (!reach_block(w, (zend_uint)op.extended_value, s)) return false;
        break;
      case ZEND_JMPZ: case ZEND_JMPNZ: case ZEND_JMPZ_EX: case ZEND_JMPNZ_EX:
      case ZEND_FE_FETCH: case ZEND_JMP_NO_CTOR:
        if (!reach_block(w, op.op2.u.opline_num, s)) return false;
        if (!reach_block(w, end, s)) return false;
        break;
      case ZEND_FE_RESET:
        if (!reach_block(w, a.opcodes[end].op2.u.opline_num, s)) return false;
        if (!reach_block(w, end, s)) return false;
        break;
      default:
        // The last op is a RETURN or an EXIT, so `end` is an op.
        if (!reach_block(w, end, s)) return false;
    }
  }
  return true;
}

// The temporaries to follow through the flow, numbered in `owner`: those
// marked by the block pass and those that the break and continue walk frees.
// Returns their count.
zend_uint number_followed_temporaries(PathWork &w) {
  const zend_op_array &a = *w.a;
  zend_uint *owner = w.owner;
  for (zend_uint i = 0; i < a.last_brk_cont; ++i) {
    const zend_op &freer = a.opcodes[a.brk_cont_array[i].brk];
    if ((freer.opcode == ZEND_SWITCH_FREE && (freer.op1.op_type & temporary_types)) ||
        freer.opcode == ZEND_FREE)
      owner[freer.op1.u.var] = multi_block;
  }
  zend_uint count = 0;
  for (zend_uint t = 0; t < a.T; ++t)
    if (owner[t] == multi_block) owner[t] = multi_block | count++;
  return count;
}

// The flow of the temporaries that cross blocks. The caller has bounded
// every temporary by T, every jump target by `last` and the break and
// continue elements, and taken the blocks' own passes (path_blocks_pass).
bool temporaries_along_paths(PathWork &w, void ***tsrm_ls) {
  const zend_op_array &a = *w.a;
  if (a.T == 0) return true;
  bool ok = true;
  const zend_uint followed = number_followed_temporaries(w);
  for (w.base = 0; ok && w.base < followed; w.base += 64) {
    if (w.base) poll_request_timeout(tsrm_ls);
    summarize_blocks(w);
    memset(w.flags, 0, w.blocks);
    zend_uint count = followed - w.base;
    uint64_t all = count >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << count) - 1;
    w.queued = 0;
    path_reach(w, 0, PathState{all, 0});
    while (ok && w.queued) {
      zend_uint b = w.queue[--w.queued];
      w.flags[b] &= (uint8_t)~2;
      ok = path_block(w, b);
    }
  }
  return ok;
}

// The work of the flows over an op array's blocks, in one block of memory:
// laid out in `small` for the common sizes, else in one engine block, which
// the caller releases before it fails (returned; `small` otherwise). No
// object here has a destructor: the module needs no C++ runtime.
unsigned char *lay_out_path_work(const zend_op_array &a, const uint32_t *kind_of,
                                 unsigned char *small, size_t small_size, PathWork &w) {
  const zend_uint last = a.last, T = a.T;
  // At most four events an op, so at most four entries.
  const size_t bytes =
      (size_t)last * (sizeof(BlockSummary) + sizeof(PathState) + 2 * sizeof(StackState) +
                      6 * sizeof(zend_uint) + 4 * (sizeof(zend_uint) + 1) + 1) +
      3 * sizeof(zend_uint) + (size_t)T * 2 * sizeof(zend_uint);
  unsigned char *block = small;
  if (bytes > small_size) {
    block = (unsigned char *)_emalloc(bytes);
    require_memory(block);
  }
  w = PathWork{};
  w.a = &a;
  w.kind_of = kind_of;
  w.summary = (BlockSummary *)block;
  w.states = (PathState *)(w.summary + last);
  w.stack_entry = (StackState *)(w.states + last);
  w.began = w.stack_entry + last;
  w.block_at = (zend_uint *)(w.began + last);
  w.starts = w.block_at + last;
  w.queue = w.starts + last + 1;
  w.entry_start = w.queue + last;
  w.owner = w.entry_start + last + 1;
  w.local = w.owner + T;
  w.entry_var = w.local + T;
  w.stack_ops = w.entry_var + 4 * (size_t)last;
  w.stack_first = w.stack_ops + last;
  w.entry_bits = (uint8_t *)(w.stack_first + last + 1);
  w.flags = w.entry_bits + 4 * (size_t)last;
  return block;
}

// Whether an op of this opcode holds a temporary of its own: the layout
// stores a result, or the compiler made the op from a fetch that had one.
// Every temporary the compiler makes is the result of some op
// (get_temporary_variable, zend_compile.c), and it turns the last fetch of a
// method call into INIT_FCALL_BY_NAME (891) and that of an unset into
// UNSET_VAR or UNSET_DIM_OBJ (2088-2095), keeping the fetch's temporary.
inline bool holds_temporary(unsigned opcode) {
  return (OpcodeLayoutTable[opcode] & 0x0F00) != 0x0F00 || opcode == ZEND_INIT_FCALL_BY_NAME ||
         opcode == ZEND_UNSET_VAR || opcode == ZEND_UNSET_DIM_OBJ;
}


bool op_array_ops_within_bounds(const zend_op_array &a, const ImageKeys &keys, uint32_t *kind_of,
                                PathWork &w);

[[maybe_unused]] bool op_array_within_bounds(const zend_op_array &a, const ImageKeys &keys) {
  // The executor runs on past an op that does not jump or end the script:
  // the last op must be a RETURN, as the compiler always leaves, or an EXIT,
  // which ends the request through the bailout.
  if (a.last == 0 || !a.opcodes) return false;
  unsigned final_opcode = a.opcodes[a.last - 1].opcode;
  if (final_opcode != ZEND_RETURN && final_opcode != ZEND_EXIT) return false;
  if (a.last_brk_cont && !a.brk_cont_array) return false;
  if (!elements_admitted(a.static_variables, resolved_value, 0)) return false;
  if (!brk_cont_within_bounds(a)) return false;
  // No more temporaries than ops: see the bound by the ops that hold one
  // below. The kinds of the temporaries live on the stack or, beyond 256,
  // in one engine block of T bytes, released before the caller fails.
  if (a.T > a.last) return false;
  uint32_t small[256];
  uint32_t *kind_of = small;
  if (a.T > 256) {
    kind_of = (uint32_t *)_emalloc((size_t)a.T * sizeof *kind_of);
    require_memory(kind_of);
  }
  memset(kind_of, 0, (a.T ? a.T : 1) * sizeof *kind_of);
  alignas(uint64_t) unsigned char small_work[8192];
  PathWork w;
  unsigned char *work = lay_out_path_work(a, kind_of, small_work, sizeof small_work, w);
  mark_block_starts(a, w);
  bool ok = op_array_ops_within_bounds(a, keys, kind_of, w);
  if (work != small_work) _efree(work);
  if (kind_of != small) _efree(kind_of);
  return ok;
}

// The ops of an op array, in one pass. Operands of the temporary types are
// read and written through Ts, and some ops index Ts whatever their
// operands' types. Most ops need nothing more: these tests are gathered
// without a branch each, and only the ops whose rows ask for more are
// looked at further.
bool op_array_ops_within_bounds(const zend_op_array &a, const ImageKeys &keys, uint32_t *kind_of,
                                PathWork &w) {
  const zend_uint T = a.T;
  bool out_of_range = false, level_walk = false, unknown_opcode = false;
  uint8_t seen = 0;
  zend_uint results = 0;
  for (zend_uint i = 0; i < a.last; ++i) {
    const zend_op &op = a.opcodes[i];
    // The executor knows no other opcode: it runs the same op again forever
    // (EMPTY_SWITCH_DEFAULT_CASE, zend_execute.c 2571).
    unknown_opcode |= op.opcode >= checked_opcodes;
    if (unknown_opcode) return false;
    results += holds_temporary(op.opcode);
    w.stack_ops[w.stack_op_count] = i;
    w.stack_op_count += stack_rows.rows[op.opcode];
    if (!temporaries_step(op, T, kind_of, a.return_reference == return_by_reference)) return false;
    if (((op.op1.op_type | op.op2.op_type | op.result.op_type) & IS_CONST) &&
        !op_constants_admitted(op))
      return false;
    uint8_t use = operand_uses.rows[op.opcode];
    bool result_temporary = ((op.result.op_type & temporary_types) != 0) | ((use & result_indexed) != 0);
    bool op1_temporary = ((op.op1.op_type & temporary_types) != 0) | ((use & op1_indexed) != 0);
    bool op2_temporary = (op.op2.op_type & temporary_types) != 0;
    out_of_range |= (result_temporary & (op.result.u.var >= T)) |
                    (op1_temporary & (op.op1.u.var >= T)) | (op2_temporary & (op.op2.u.var >= T));
    seen |= use;
    if ((use & rare_uses) && !rare_uses_within_bounds(a, i, use, keys, level_walk, w.block_at))
      return false;
  }
  if (out_of_range) return false;
  // No more temporaries than ops that hold one: the compiler's T counts the
  // temporaries it handed out, each to one op's result, and the encoder's
  // keyless-foreach rewrite adds one with the op that writes it.
  // The executor takes T entries per call, on the C stack below 2000 and
  // from the allocator above (zend_execute.c 1049-1053).
  if (a.T > results) return false;
  // A slot fetched for an argument and read as a value, or fetched for
  // writing and read as a value or sent by name: gathered without a branch.
  static_assert(slot_fetched_for_writing == slot_fetched_for_argument << 1 &&
                slot_read_as_value == slot_fetched_for_argument << 2 &&
                slot_sent_by_name == slot_fetched_for_argument << 3);
  // So is the slot of a RECV or RECV_INIT that another op than a FETCH_W
  // writes.
  // And the slot of a list element used as a variable.
  // And an array that ADD_ARRAY_ELEMENT adds to, written by another op too.
  // And a slot that FE_FETCH or a foreach's free takes and another op than
  // FE_RESET writes.
  static_assert(slot_received == slot_not_plain_fetch << 1 &&
                slot_used_as_variable == slot_of_list_fetch << 1 &&
                value_appended_to == value_not_array_built << 1 &&
                slot_walked_by_foreach == slot_not_fe_reset << 1);
  // And the slot of a fetch for reading written through.
  static_assert(slot_written_through == slot_fetched_for_reading << 1);
  // And a slot written through as an assignment's, an operator's or a
  // dimension's variable that another op than a variable's fetch wrote: the
  // compiler's is always a fetch's (a w_variable or rw_variable,
  // zend_do_end_variable_parse, zend_compile.c 544-589), and the result of
  // an assigning operator, a call or NEW is an expression, never a variable
  // (zend_language_parser.y 424-440, 571-590). The executor writes through
  // whatever slot it is given (get_zval_ptr_ptr, zend_execute.c 163-175).
  static_assert(slot_assigned_through == slot_not_fetched_variable << 1);
  unsigned misread = 0, misused = 0;
  for (zend_uint t = 0; t < T; ++t) {
    const unsigned k = kind_of[t];
    misread |= (k & (k >> 2)) | ((k >> 1) & ((k >> 2) | (k >> 3)));
    misused |= k & (k >> 1);
  }
  if ((misread & slot_fetched_for_argument) ||
      (misused & (slot_not_plain_fetch | slot_of_list_fetch | value_not_array_built |
                  slot_fetched_for_reading | slot_not_fe_reset | slot_not_fetched_variable)))
    return false;
  if (level_walk && !brk_levels_within_bounds(a)) return false;
  if (!path_blocks_pass(w, kind_of) || !temporaries_along_paths(w, keys.tsrm_ls)) return false;
  return !(seen & uses_stack) || argument_stack_within_bounds(w);
}

}  // namespace

bool op_array_passes_check(const zend_op_array *op_array, const ImageKeys &keys) {
#ifdef KESTRALON_NO_ADMISSION_CHECK
  // A build for the hostile-image tests that shows what admission prevents.
  (void)op_array;
  (void)keys;
  return true;
#else
  return op_array_check_skipped || op_array_within_bounds(*op_array, keys);
#endif
}

namespace {

// The image's run-time keys, in a table of their own; null when it has
// none. Keys of the same kind twice are one.
[[maybe_unused]] HashTable *gather_runtime_keys(const PendingImage &image TSRMLS_DC) {
  HashTable *keys = nullptr;
  uint32_t added = 0;
  auto add = [&keys, &added, tsrm_ls](const unsigned char *key, uint32_t length, unsigned char kind) {
    if (key[0] != 0) return;
    if ((++added & poll_interval_items) == 0) poll_request_timeout(tsrm_ls);
    if (!keys) {
      keys = (HashTable *)_emalloc(sizeof(HashTable));
      require_memory(keys);
      zend_hash_init(keys, 0, nullptr, nullptr, 0);
    }
    zend_hash_add_or_update(keys, (char *)const_cast<unsigned char *>(key), length, &kind,
                            sizeof kind, nullptr, HASH_ADD);
  };
  for (uint32_t i = 0; i < image.classes.count; ++i)
    add(image.classes.items[i].key, image.classes.items[i].key_length, class_key_kind);
  for (uint32_t i = 0; i < image.functions.count; ++i)
    add(image.functions.items[i].key, image.functions.items[i].key_length, function_key_kind);
  return keys;
}

// Every DECLARE_FUNCTION_OR_CLASS of an op array against the image's keys.
bool declarations_name_keys(const zend_op_array &a, const ImageKeys &keys) {
  for (zend_uint i = 0; i < a.last; ++i)
    if (a.opcodes[i].opcode == ZEND_DECLARE_FUNCTION_OR_CLASS &&
        !declaration_within_bounds(a.opcodes[i], keys))
      return false;
  return true;
}

bool function_declarations_name_keys(const zend_function &function, const ImageKeys &keys) {
  return function.type != ZEND_USER_FUNCTION || declarations_name_keys(function.op_array, keys);
}

[[maybe_unused]] bool image_declarations_name_keys(const PendingImage &image, const ImageKeys &keys) {
  for (uint32_t i = 0; i < image.classes.count; ++i) {
    poll_request_timeout(keys.tsrm_ls);
    for (const Bucket *b = image.classes.items[i].ce.function_table.pListHead; b; b = b->pListNext)
      if (!function_declarations_name_keys(*(const zend_function *)b->pData, keys)) return false;
  }
  for (uint32_t i = 0; i < image.functions.count; ++i) {
    poll_request_timeout(keys.tsrm_ls);
    if (!function_declarations_name_keys(image.functions.items[i].function, keys)) return false;
  }
  return declarations_name_keys(image.main_record->op_array, keys);
}

}  // namespace

// The checks of one record, run as soon as it has been read, while its ops
// are still in the processor's caches; the keys its declarations name are
// counted and looked up once the whole image has been read.
bool class_passes_admission(const PendingClass &item, PendingImage &image TSRMLS_DC) {
#ifdef KESTRALON_NO_ADMISSION_CHECK
  (void)item;
  (void)image;
  (void)tsrm_ls;
  return true;
#else
  if (op_array_check_skipped) return true;
  // A parent is a class found by its name, never by a run-time key (see
  // declaration_within_bounds).
  if (item.parent_name && memchr(item.parent_name, 0, item.parent_length)) return false;
  if (!elements_admitted(&item.ce.default_properties, resolved_value, 0)) return false;
  ImageKeys keys{nullptr, tsrm_ls, &image.declarations};
  for (const Bucket *b = item.ce.function_table.pListHead; b; b = b->pListNext) {
    const zend_function *method = (const zend_function *)b->pData;
    if (method->type == ZEND_USER_FUNCTION && !op_array_passes_check(&method->op_array, keys))
      return false;
  }
  return true;
#endif
}

bool function_passes_admission(const zend_function &function, PendingImage &image TSRMLS_DC) {
#ifdef KESTRALON_NO_ADMISSION_CHECK
  (void)function;
  (void)image;
  (void)tsrm_ls;
  return true;
#else
  if (op_array_check_skipped) return true;
  // At request end the engine removes the request's functions from the end
  // of its table backwards and stops at the first internal one
  // (zend_execute_API.c 102-109, 199): an internal record among the
  // script's functions would leave every function declared before it in the
  // table, its op array freed, for the thread's next request.
  if (function.type != ZEND_USER_FUNCTION) return false;
  ImageKeys keys{nullptr, tsrm_ls, &image.declarations};
  return op_array_passes_check(&function.op_array, keys);
#endif
}

bool main_passes_admission(const zend_op_array &main, PendingImage &image TSRMLS_DC) {
#ifdef KESTRALON_NO_ADMISSION_CHECK
  (void)main;
  (void)image;
  (void)tsrm_ls;
  return true;
#else
  if (op_array_check_skipped) return true;
  // Arguments are received only in a function's own code: the compiler
  // writes RECV and RECV_INIT for a declaration's parameter list alone
  // (zend_do_receive_arg, zend_compile.c). In the main op array they would
  // take the arguments of the kestralon_load call that runs it (the top
  // frame of the argument stack, zend_ptr_stack_get_arg, zend_execute.h
  // 101-111).
  for (zend_uint i = 0; i < main.last; ++i)
    if (main.opcodes[i].opcode == ZEND_RECV || main.opcodes[i].opcode == ZEND_RECV_INIT)
      return false;
  ImageKeys keys{nullptr, tsrm_ls, &image.declarations};
  return op_array_passes_check(&main, keys);
#endif
}

bool image_passes_admission(const PendingImage &image TSRMLS_DC) {
#ifdef KESTRALON_NO_ADMISSION_CHECK
  (void)image;
  (void)tsrm_ls;
  return true;
#else
  if (op_array_check_skipped || image.declarations == 0) return true;
  ImageKeys keys{gather_runtime_keys(image TSRMLS_CC), tsrm_ls, nullptr};
  bool admitted = image_declarations_name_keys(image, keys);
  if (keys.table) {
    zend_hash_destroy(keys.table);
    _efree(keys.table);
  }
  return admitted;
#endif
}

// ---------------------------------------------------------------- release of a refused image
namespace {

// Nothing outside a refused image refers to its values, whatever their
// counts say: each item is made held once again, so that the host's
// destructors release it.
void settle_table(HashTable *table, unsigned depth);

void settle_value(zval &value, unsigned depth) {
  unsigned type = value.type & ~IS_CONSTANT_INDEX;
  if ((type == IS_ARRAY || type == IS_CONSTANT_ARRAY) && depth < max_value_depth)
    settle_table(value.value.ht, depth + 1);
}

void settle_table(HashTable *table, unsigned depth) {
  if (!table) return;
  for (Bucket *b = table->pListHead; b; b = b->pListNext) {
    zval *item = *(zval **)b->pData;
    if (!item) continue;
    item->refcount = 1;
    settle_value(*item, depth);
  }
}

void settle_op_array(zend_op_array &a) {
  settle_table(a.static_variables, 0);
  for (zend_uint i = 0; i < a.last; ++i) {
    zend_op &op = a.opcodes[i];
    if (op.op1.op_type == IS_CONST) settle_value(op.op1.u.constant, 0);
    if (op.op2.op_type == IS_CONST) settle_value(op.op2.u.constant, 0);
    if (op.result.op_type == IS_CONST) settle_value(op.result.u.constant, 0);
  }
}

void settle_function(zend_function &function) {
  if (function.type == ZEND_USER_FUNCTION) settle_op_array(function.op_array);
}

}  // namespace

void settle_refused_image(PendingImage &image) {
  for (uint32_t i = 0; i < image.classes.count; ++i) {
    zend_class_entry &ce = image.classes.items[i].ce;
    settle_table(&ce.default_properties, 0);
    for (Bucket *b = ce.function_table.pListHead; b; b = b->pListNext)
      settle_function(*(zend_function *)b->pData);
  }
  for (uint32_t i = 0; i < image.functions.count; ++i)
    settle_function(image.functions.items[i].function);
  if (image.main_record) settle_function(*image.main_record);
}

