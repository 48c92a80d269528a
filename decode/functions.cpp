// Function records: op arrays with their compact ops, internal function
// headers, and the op-array constructor hook of the loaded Zend extensions.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "decode/decode_internal.h"
#include "shell/loader_errors.h"
#include "shell/loader_globals.h"
#include "shell/platform.h"
#include "shell/zend_opcodes.h"

// Which parts of an op the image stores, by opcode. Nibbles, from the top:
// extended value, result, op2, op1. Code 0 stores the part in full (a word for
// the extended value, an operand record otherwise), 1 and 5 store one word,
// 2 an operand type byte and a word, 15 nothing. The encoder holds the same
// table, row for row.
const uint16_t OpcodeLayoutTable[opcode_layout_rows] = {
    0xFFFF,  // 0 ZEND_NOP
    0xF000,  // 1 ZEND_ADD
    0xF000,  // 2 ZEND_SUB
    0xF000,  // 3 ZEND_MUL
    0xF000,  // 4 ZEND_DIV
    0xF000,  // 5 ZEND_MOD
    0xF000,  // 6 ZEND_SL
    0xF000,  // 7 ZEND_SR
    0xF000,  // 8 ZEND_CONCAT
    0xF000,  // 9 ZEND_BW_OR
    0xF000,  // 10 ZEND_BW_AND
    0xF000,  // 11 ZEND_BW_XOR
    0xF0F0,  // 12 ZEND_BW_NOT
    0xF000,  // 13 ZEND_BOOL_NOT
    0xF000,  // 14 ZEND_BOOL_XOR
    0xF000,  // 15 ZEND_IS_IDENTICAL
    0xF000,  // 16 ZEND_IS_NOT_IDENTICAL
    0xF000,  // 17 ZEND_IS_EQUAL
    0xF000,  // 18 ZEND_IS_NOT_EQUAL
    0xF000,  // 19 ZEND_IS_SMALLER
    0xF000,  // 20 ZEND_IS_SMALLER_OR_EQUAL
    0x00F0,  // 21 ZEND_CAST
    0xF0F0,  // 22 ZEND_QM_ASSIGN
    0x0000,  // 23 ZEND_ASSIGN_ADD
    0x0000,  // 24 ZEND_ASSIGN_SUB
    0x0000,  // 25 ZEND_ASSIGN_MUL
    0x0000,  // 26 ZEND_ASSIGN_DIV
    0x0000,  // 27 ZEND_ASSIGN_MOD
    0x0000,  // 28 ZEND_ASSIGN_SL
    0x0000,  // 29 ZEND_ASSIGN_SR
    0x0000,  // 30 ZEND_ASSIGN_CONCAT
    0x0000,  // 31 ZEND_ASSIGN_BW_OR
    0x0000,  // 32 ZEND_ASSIGN_BW_AND
    0x0000,  // 33 ZEND_ASSIGN_BW_XOR
    0xF0F0,  // 34 ZEND_PRE_INC
    0xF0F0,  // 35 ZEND_PRE_DEC
    0xF0F0,  // 36 ZEND_POST_INC
    0xF0F0,  // 37 ZEND_POST_DEC
    0xF000,  // 38 ZEND_ASSIGN
    0x0000,  // 39 ZEND_ASSIGN_REF
    0xFFF0,  // 40 ZEND_ECHO
    0xF0F0,  // 41 ZEND_PRINT
    0xFFF0,  // 42 ZEND_JMP
    0xFF00,  // 43 ZEND_JMPZ
    0xFF00,  // 44 ZEND_JMPNZ
    0x0F00,  // 45 ZEND_JMPZNZ
    0xF000,  // 46 ZEND_JMPZ_EX
    0xF000,  // 47 ZEND_JMPNZ_EX
    0xF000,  // 48 ZEND_CASE
    0x0FF0,  // 49 ZEND_SWITCH_FREE
    0xFF00,  // 50 ZEND_BRK
    0xFF00,  // 51 ZEND_CONT
    0xF0F0,  // 52 ZEND_BOOL
    0xF0FF,  // 53 ZEND_INIT_STRING
    0xF000,  // 54 ZEND_ADD_CHAR
    0xF000,  // 55 ZEND_ADD_STRING
    0xF000,  // 56 ZEND_ADD_VAR
    0xF0FF,  // 57 ZEND_BEGIN_SILENCE
    0xFFF0,  // 58 ZEND_END_SILENCE
    0x0F00,  // 59 ZEND_INIT_FCALL_BY_NAME
    0x00F0,  // 60 ZEND_DO_FCALL
    0x00F0,  // 61 ZEND_DO_FCALL_BY_NAME
    0x0FF0,  // 62 ZEND_RETURN
    0xF0F0,  // 63 ZEND_RECV
    0xF000,  // 64 ZEND_RECV_INIT
    0x0F00,  // 65 ZEND_SEND_VAL
    0x0F00,  // 66 ZEND_SEND_VAR
    0x0F00,  // 67 ZEND_SEND_REF
    0xF1F0,  // 68 ZEND_NEW
    0xFF00,  // 69 ZEND_JMP_NO_CTOR
    0xFFF0,  // 70 ZEND_FREE
    0x0000,  // 71 ZEND_INIT_ARRAY
    0x0000,  // 72 ZEND_ADD_ARRAY_ELEMENT
    0xF000,  // 73 ZEND_INCLUDE_OR_EVAL
    0xFFF0,  // 74 ZEND_UNSET_VAR
    0xFF00,  // 75 ZEND_UNSET_DIM_OBJ
    0xF000,  // 76 ZEND_ISSET_ISEMPTY
    0x00F0,  // 77 ZEND_FE_RESET
    0xF000,  // 78 ZEND_FE_FETCH
    0xFFF0,  // 79 ZEND_EXIT
    0xF050,  // 80 ZEND_FETCH_R
    0x0000,  // 81 ZEND_FETCH_DIM_R
    0xF000,  // 82 ZEND_FETCH_OBJ_R
    0xF050,  // 83 ZEND_FETCH_W
    0xF000,  // 84 ZEND_FETCH_DIM_W
    0xF000,  // 85 ZEND_FETCH_OBJ_W
    0xF050,  // 86 ZEND_FETCH_RW
    0xF000,  // 87 ZEND_FETCH_DIM_RW
    0xF000,  // 88 ZEND_FETCH_OBJ_RW
    0xF050,  // 89 ZEND_FETCH_IS
    0xF000,  // 90 ZEND_FETCH_DIM_IS
    0xF000,  // 91 ZEND_FETCH_OBJ_IS
    0x0050,  // 92 ZEND_FETCH_FUNC_ARG
    0x0000,  // 93 ZEND_FETCH_DIM_FUNC_ARG
    0x0000,  // 94 ZEND_FETCH_OBJ_FUNC_ARG
    0xF050,  // 95 ZEND_FETCH_UNSET
    0xF000,  // 96 ZEND_FETCH_DIM_UNSET
    0xF000,  // 97 ZEND_FETCH_OBJ_UNSET
    0xF000,  // 98 ZEND_FETCH_DIM_TMP_VAR
    0xF0F0,  // 99 ZEND_FETCH_CONSTANT
    0x0F00,  // 100 ZEND_DECLARE_FUNCTION_OR_CLASS
    0x0000,  // 101 ZEND_EXT_STMT
    0x0000,  // 102 ZEND_EXT_FCALL_BEGIN
    0x0000,  // 103 ZEND_EXT_FCALL_END
    0xFFFF,  // 104 ZEND_EXT_NOP
    0xFFF0,  // 105 ZEND_TICKS
    0x0F00,  // 106 ZEND_SEND_VAR_NO_REF
};

namespace {

// Smallest op record: the opcode byte and the line word.
constexpr uint32_t min_op_record_bytes = 5;
// A break and continue element: three words.
constexpr uint32_t brk_cont_record_bytes = 12;

// First image version whose ASSIGN_REF and RETURN ops store an extended value.
constexpr uint32_t extended_return_version = 10;
// The extended value that FE_FETCH gets when the image stores none.
constexpr ulong fe_fetch_extended_value = 2;

constexpr unsigned nibble_full = 0x0;
constexpr unsigned nibble_word = 0x1;
constexpr unsigned nibble_typed_word = 0x2;
constexpr unsigned nibble_fetch_type = 0x5;
constexpr unsigned nibble_absent = 0xF;

// Room for `count` records of `size` bytes each, after checking that the
// count's records can fit in what is left of the image (each takes at least
// `min_record_bytes`) and that the block's size does not wrap. The block is
// left as the allocator gives it: its readers write every field of every
// record, so that no pass over the whole block runs before them. A record
// left unread by a failure is never looked at, as a failure ends the request
// and the engine releases its blocks without reading them.
void *allocate_records(uint32_t count, size_t size, uint32_t min_record_bytes,
                       const ReadCursor &cursor) {
  if (count > cursor.remaining / min_record_bytes) decode_failure(__LINE__);
  if (count > SIZE_MAX / size) decode_failure(__LINE__);
  void *block = engine_alloc(count * size);
  require_memory(block);
  return block;
}

// An operand with nothing stored: op_type 0 and every byte of the value 0.
inline void clear_operand(znode *target, int op_type) {
  target->op_type = op_type;
  memset(&target->u, 0, sizeof target->u);
}

// The result, op1 or op2 of an op by its nibble code: an operand record, or a
// single word into u.var with op_type left 0, or nothing. Every field of the
// operand is written.
void read_operand(znode *target, unsigned code, ReadCursor &cursor TSRMLS_DC) {
  switch (code) {
    case nibble_full:
      read_znode(target, cursor TSRMLS_CC);
      break;
    case nibble_word:
      clear_operand(target, 0);
      target->u.var = read_u32(cursor);
      break;
    case nibble_absent:
      clear_operand(target, 0);
      break;
    default:
      decode_failure(__LINE__);
  }
}

constexpr bool fetches_property(unsigned opcode) {
  return opcode == ZEND_FETCH_OBJ_R || opcode == ZEND_FETCH_OBJ_W || opcode == ZEND_FETCH_OBJ_RW ||
         opcode == ZEND_FETCH_OBJ_IS || opcode == ZEND_FETCH_OBJ_FUNC_ARG ||
         opcode == ZEND_FETCH_OBJ_UNSET;
}

// A property fetch looks its name up as a string whatever a constant name's
// type (zend_fetch_property_address_inner, "already a constant string"),
// although PHP 4.3.0's compiler leaves `$o->{3}` and `$o->{1.5}` a number
// there: read as a string, the number's bits would be the text's address. So
// a number given as a property's name becomes the text that the engine makes
// of it for a name held in a temporary (convert_to_string: "%ld", or "%.*G" at
// the precision setting), which is what the fetch then finds. No compiler
// writes a negative number there (a minus sign is an operation): one is left
// as it is, for the admission to refuse.
void name_property_by_text(zval *name TSRMLS_DC) {
  // Enough for any long and for a double at any precision the format allows.
  constexpr size_t text_size = 64 + 40;
  char text[text_size];
  int length;
  if (name->type == IS_LONG && name->value.lval >= 0) {
    length = snprintf(text, sizeof text, "%ld", name->value.lval);
  } else if (name->type == IS_DOUBLE && name->value.dval >= 0 && !signbit(name->value.dval)) {
    long precision = EG(precision);
    int digits = precision < 0 ? 0 : precision > 40 ? 40 : (int)precision;
    length = platform_double_text(text, sizeof text, digits, name->value.dval);
  } else {
    return;
  }
  if (length < 0 || (size_t)length >= sizeof text) decode_failure(__LINE__);
  char *held = (char *)_emalloc((size_t)length + 1);
  memcpy(held, text, (size_t)length + 1);
  name->value.str.val = held;
  name->value.str.len = length;
  name->type = IS_STRING;
}

// Writes every field of `op` (the values an op the image leaves out gets are
// 0, or 2 for the extended value of FE_FETCH).
void read_op(zend_op *op, uint32_t version, ReadCursor &cursor TSRMLS_DC) {
  op->opcode = read_u8(cursor);
  unsigned layout = opcode_layout(op->opcode, version);
  unsigned e = (layout >> 12) & 0xF, r = (layout >> 8) & 0xF;
  unsigned b = (layout >> 4) & 0xF, a = layout & 0xF;

  if (e == nibble_full) {
    op->extended_value = read_u32(cursor);
  } else if (e == nibble_absent) {
    op->extended_value = op->opcode == ZEND_FE_FETCH ? fe_fetch_extended_value : 0;
  } else {
    decode_failure(__LINE__);
  }

  read_operand(&op->result, r, cursor TSRMLS_CC);

  if (a == nibble_typed_word) {
    clear_operand(&op->op1, read_u8(cursor));
    if (op->op1.op_type != IS_UNUSED) op->op1.u.var = read_u32(cursor);
  } else {
    read_operand(&op->op1, a, cursor TSRMLS_CC);
  }

  read_operand(&op->op2, b == nibble_fetch_type ? nibble_word : b, cursor TSRMLS_CC);
  if (op->op2.op_type == IS_CONST && fetches_property(op->opcode))
    name_property_by_text(&op->op2.u.constant TSRMLS_CC);

  op->lineno = read_u32(cursor);
}

void read_brk_cont(zend_brk_cont_element *element, ReadCursor &cursor) {
  element->brk = (int)read_u32(cursor);
  element->cont = (int)read_u32(cursor);
  element->parent = (int)read_u32(cursor);
}

// The rest of a user function record, after its name, into a zero-filled op
// array on which the extension hook has run.
void read_user_code(zend_op_array *op_array, uint32_t version, ReadCursor &cursor TSRMLS_DC) {
  uint32_t op_count = read_u32(cursor);
  op_array->last = op_array->size = op_count;
  // The engine frees `opcodes` without looking, so a function without ops
  // still gets a block of its own, as the compiler always leaves one.
  op_array->opcodes =
      (zend_op *)allocate_records(op_count, sizeof(zend_op), min_op_record_bytes, cursor);
  for (uint32_t i = 0; i < op_count; ++i) {
    if ((i & poll_interval_ops) == poll_interval_ops) poll_request_timeout(tsrm_ls);
    read_op(&op_array->opcodes[i], version, cursor TSRMLS_CC);
  }

  op_array->T = read_u32(cursor);

  uint32_t brk_cont_count = read_u32(cursor);
  op_array->last_brk_cont = brk_cont_count;
  if (brk_cont_count) {
    op_array->brk_cont_array = (zend_brk_cont_element *)allocate_records(
        brk_cont_count, sizeof(zend_brk_cont_element), brk_cont_record_bytes, cursor);
    for (uint32_t i = 0; i < brk_cont_count; ++i)
      read_brk_cont(&op_array->brk_cont_array[i], cursor);
  }

  // A table that read_hash creates for values already has _zval_ptr_dtor as
  // its destructor.
  op_array->static_variables =
      read_hash(nullptr, sizeof(zval *), read_static_variable, cursor TSRMLS_CC);

  op_array->uses_globals = read_u8(cursor);
  op_array->return_reference = read_u8(cursor);

  if (LG(current_file_name)) op_array->filename = const_cast<char *>(LG(current_file_name));

  op_array->start_op = op_array->opcodes;
  op_array->current_brk_cont = (zend_uint)-1;
  op_array->backpatch_count = 0;
  op_array->done_pass_two = 1;
  op_array->refcount = (zend_uint *)_emalloc(sizeof(zend_uint));
  require_memory(op_array->refcount);
  *op_array->refcount = 1;
}

}  // namespace

uint16_t opcode_layout(unsigned opcode, uint32_t version) {
  if (opcode >= opcode_layout_rows) return 0x0000;
  uint16_t layout = OpcodeLayoutTable[opcode];
  if (version < extended_return_version && (opcode == ZEND_ASSIGN_REF || opcode == ZEND_RETURN))
    layout = (uint16_t)(layout | 0xF000);
  return layout;
}

zend_uchar *read_arg_types(ReadCursor &cursor) {
  unsigned char count = read_u8(cursor);
  if (count == 0) return nullptr;
  if (cursor.remaining < count) decode_failure(__LINE__);
  zend_uchar *block = (zend_uchar *)_emalloc((size_t)count + 1);
  require_memory(block);
  block[0] = count;
  memcpy(block + 1, cursor.pos, count);
  cursor.pos += count;
  cursor.remaining -= count;
  return block;
}

void read_znode(znode *target, ReadCursor &cursor TSRMLS_DC) {
  clear_operand(target, read_u8(cursor));
  switch (target->op_type) {
    case IS_CONST:
      read_zval(&target->u.constant, 0, cursor TSRMLS_CC);
      break;
    case IS_TMP_VAR:
    case IS_VAR:
    case IS_UNUSED:
    case 16:  // stored as the others, though the host has no name for it
      target->u.EA.var = read_u32(cursor);
      target->u.EA.type = read_u32(cursor);
      break;
    default:
      decode_failure(__LINE__);
  }
}

void call_op_array_ctor(void *data, void *arg TSRMLS_DC) {
  (void)tsrm_ls;
  zend_extension *extension = (zend_extension *)data;
  if (extension->op_array_ctor) extension->op_array_ctor((zend_op_array *)arg);
}

void missing_code_handler(INTERNAL_FUNCTION_PARAMETERS) {
  (void)ht;
  (void)return_value;
  (void)this_ptr;
  (void)return_value_used;
  (void)tsrm_ls;
  report_fatal_text(image_message_incorrect_code, nullptr);
}

void *read_op_array(void *target, ReadCursor &cursor TSRMLS_DC) {
  uint32_t version = LG(image_version);
  unsigned char type = read_u8(cursor);
  if (type != ZEND_INTERNAL_FUNCTION && type != ZEND_USER_FUNCTION) decode_failure(__LINE__);

  size_t record_size = target ? sizeof(zend_function)
                       : type == ZEND_USER_FUNCTION ? sizeof(zend_op_array)
                                                    : sizeof(zend_internal_function);
  if (!target) {
    target = _emalloc(record_size);
    require_memory(target);
  }
  memset(target, 0, record_size);
  zend_function *function = (zend_function *)target;
  if (type == ZEND_USER_FUNCTION)
    zend_llist_apply_with_argument(&zend_extensions, call_op_array_ctor, &function->op_array,
                                   tsrm_ls);

  function->common.type = type;
  function->common.arg_types = read_arg_types(cursor);
  function->common.function_name = read_cstring(cursor);

  if (type == ZEND_INTERNAL_FUNCTION)
    function->internal_function.handler = missing_code_handler;
  else
    read_user_code(&function->op_array, version, cursor TSRMLS_CC);
  return target;
}
