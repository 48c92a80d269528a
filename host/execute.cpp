// The stand-in executor: runs rebuilt op arrays as the host's own executor
// does, and checks what the host would trust: every temporary number against
// the op array's count of temporaries, every jump target against its count
// of ops, every argument count against the arguments on the stack, every
// operand type against what the op needs. What fails a check ends the script
// with a host fatal error that names it.
//
// Temporaries follow the host's model. An IS_TMP_VAR temporary holds a value
// of its own, which the op that reads it consumes (it is then set to null,
// so that no value is released twice). An IS_VAR temporary points at the
// slot of a variable, an array element or a property (or at a value of its
// own, for function results), and holds one reference on the zval there
// from the op that sets it to the op that reads it; a zval whose last
// reference goes with that read is released when the reading op is done.
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "host/host_internal.h"
#include "shell/zend_opcodes.h"

namespace {

// result.u.EA.type: the op's result is never read.
constexpr zend_uint ext_type_unused = 1u << 0;
// extended_value of ZEND_INIT_FCALL_BY_NAME.
constexpr ulong ctor_call = 1u << 1;
// extended_value of ZEND_SEND_VAR_NO_REF.
constexpr ulong arg_send_by_ref = 1u << 0;
constexpr ulong arg_compile_time_bound = 1u << 1;
// extended_value of ZEND_FETCH_DIM_R: the container is read once more later.
constexpr ulong fetch_add_lock = 1;
// extended_value of ZEND_ISSET_ISEMPTY.
constexpr ulong isempty_check = 1u << 1;
// A function's return_reference: it returns by reference.
constexpr zend_bool return_by_reference = 1;

// Nesting of running op arrays (each call of a user function is one level).
constexpr int max_call_depth = 256;
constexpr zend_uint max_temporaries = 1u << 20;
// Parent chains longer than this are taken for a loop.
constexpr int max_class_depth = 1000;
constexpr int garbage_room = 8;
// Op arrays with up to this many temporaries keep them in the frame itself.
constexpr zend_uint inline_temporaries = 8;

const char *const opcode_names[] = {
    "ZEND_NOP", "ZEND_ADD", "ZEND_SUB", "ZEND_MUL", "ZEND_DIV", "ZEND_MOD", "ZEND_SL", "ZEND_SR",
    "ZEND_CONCAT", "ZEND_BW_OR", "ZEND_BW_AND", "ZEND_BW_XOR", "ZEND_BW_NOT", "ZEND_BOOL_NOT",
    "ZEND_BOOL_XOR", "ZEND_IS_IDENTICAL", "ZEND_IS_NOT_IDENTICAL", "ZEND_IS_EQUAL",
    "ZEND_IS_NOT_EQUAL", "ZEND_IS_SMALLER", "ZEND_IS_SMALLER_OR_EQUAL", "ZEND_CAST",
    "ZEND_QM_ASSIGN", "ZEND_ASSIGN_ADD", "ZEND_ASSIGN_SUB", "ZEND_ASSIGN_MUL", "ZEND_ASSIGN_DIV",
    "ZEND_ASSIGN_MOD", "ZEND_ASSIGN_SL", "ZEND_ASSIGN_SR", "ZEND_ASSIGN_CONCAT",
    "ZEND_ASSIGN_BW_OR", "ZEND_ASSIGN_BW_AND", "ZEND_ASSIGN_BW_XOR", "ZEND_PRE_INC",
    "ZEND_PRE_DEC", "ZEND_POST_INC", "ZEND_POST_DEC", "ZEND_ASSIGN", "ZEND_ASSIGN_REF",
    "ZEND_ECHO", "ZEND_PRINT", "ZEND_JMP", "ZEND_JMPZ", "ZEND_JMPNZ", "ZEND_JMPZNZ",
    "ZEND_JMPZ_EX", "ZEND_JMPNZ_EX", "ZEND_CASE", "ZEND_SWITCH_FREE", "ZEND_BRK", "ZEND_CONT",
    "ZEND_BOOL", "ZEND_INIT_STRING", "ZEND_ADD_CHAR", "ZEND_ADD_STRING", "ZEND_ADD_VAR",
    "ZEND_BEGIN_SILENCE", "ZEND_END_SILENCE", "ZEND_INIT_FCALL_BY_NAME", "ZEND_DO_FCALL",
    "ZEND_DO_FCALL_BY_NAME", "ZEND_RETURN", "ZEND_RECV", "ZEND_RECV_INIT", "ZEND_SEND_VAL",
    "ZEND_SEND_VAR", "ZEND_SEND_REF", "ZEND_NEW", "ZEND_JMP_NO_CTOR", "ZEND_FREE",
    "ZEND_INIT_ARRAY", "ZEND_ADD_ARRAY_ELEMENT", "ZEND_INCLUDE_OR_EVAL", "ZEND_UNSET_VAR",
    "ZEND_UNSET_DIM_OBJ", "ZEND_ISSET_ISEMPTY", "ZEND_FE_RESET", "ZEND_FE_FETCH", "ZEND_EXIT",
    "ZEND_FETCH_R", "ZEND_FETCH_DIM_R", "ZEND_FETCH_OBJ_R", "ZEND_FETCH_W", "ZEND_FETCH_DIM_W",
    "ZEND_FETCH_OBJ_W", "ZEND_FETCH_RW", "ZEND_FETCH_DIM_RW", "ZEND_FETCH_OBJ_RW",
    "ZEND_FETCH_IS", "ZEND_FETCH_DIM_IS", "ZEND_FETCH_OBJ_IS", "ZEND_FETCH_FUNC_ARG",
    "ZEND_FETCH_DIM_FUNC_ARG", "ZEND_FETCH_OBJ_FUNC_ARG", "ZEND_FETCH_UNSET",
    "ZEND_FETCH_DIM_UNSET", "ZEND_FETCH_OBJ_UNSET", "ZEND_FETCH_DIM_TMP_VAR",
    "ZEND_FETCH_CONSTANT", "ZEND_DECLARE_FUNCTION_OR_CLASS", "ZEND_EXT_STMT",
    "ZEND_EXT_FCALL_BEGIN", "ZEND_EXT_FCALL_END", "ZEND_EXT_NOP", "ZEND_TICKS",
    "ZEND_SEND_VAR_NO_REF",
};
static_assert(sizeof opcode_names / sizeof opcode_names[0] == ZEND_LAST_OPCODE + 1);

// How a fetch treats what it finds: read (a notice when missing), write
// (created when missing), both, an isset() test (silent), unset (silent,
// separated so that the removal touches no copy).
enum FetchMode { fetch_read, fetch_write, fetch_read_write, fetch_isset, fetch_unset };

bool writes(FetchMode mode) {
  return mode == fetch_write || mode == fetch_read_write || mode == fetch_unset;
}

struct TempVariable {
  zval tmp_var;    // IS_TMP_VAR: the value; IS_NULL when it holds none
  zval **ptr_ptr;  // IS_VAR: the slot (a table's, or &ptr)
  zval *ptr;       // IS_VAR: a zval the temporary points at itself
  zval *locked;    // IS_VAR: the zval the temporary holds a reference on, until read
  unsigned epoch;  // IS_VAR: the frame's epoch when the slot was taken
  // IS_VAR: the slot is a variable's own in a symbol table (or a function's
  // static variables), which only unsetting or a call can remove.
  bool variable_slot;
};

// A call begun by ZEND_INIT_FCALL_BY_NAME and not yet made.
struct PendingCall {
  zend_function *function;
  zval *object;             // $this of a method call, with a reference; or none
  zend_class_entry *scope;  // the class the method was found in; or none
  int argument_base;        // EG(argument_stack).top when the call began
};

// What the caller hands to the op array it runs.
struct CallInfo {
  int argument_base;  // index of the first argument on EG(argument_stack)
  int argument_count;
  zend_class_entry *scope;
};

// The engine's record of a running op array (Zend/zend_execute_globals.h),
// in its layout: EG(current_execute_data) points at the innermost one, and
// each links to the frame that was current when it began.
struct ExecuteData {
  zend_op *opline;
  zend_function_state function_state;
  zend_function *fbc;
  zend_class_entry *ce;
  zval *object;
  void *Ts;
  zend_bool original_in_execution;
  zend_op_array *op_array;
  ExecuteData *prev_execute_data;
};

struct Frame {
  ExecuteData execute_data;
  zend_op_array *op_array;
  zend_op *opline;  // EG(opline_ptr) points here while the frame runs
  zend_uint next;   // number of the op that runs next
  bool returned;
  TempVariable *temps;
  void ***tsrm_ls;
  zend_function_state function_state;
  CallInfo call;
  int stack_floor;  // EG(argument_stack).top when the frame began
  PendingCall *calls;
  int call_count;
  int call_room;
  zval *garbage[garbage_room];
  int garbage_count;
  // Temporaries whose own value an op writes through; released when it ends.
  TempVariable *written[4];
  int written_count;
  unsigned long op_count;
  // Counts the ops that may have released variables, elements or properties:
  // a slot taken before one of them may be gone.
  unsigned epoch;
  // Counts the ops that may have removed a variable from a symbol table. A
  // variable's slot outlives assignments (the compiler fetches the value and
  // the key of a keyed foreach before assigning either), so such slots are
  // judged by this count alone.
  unsigned variable_epoch;
  TempVariable inline_temps[inline_temporaries];
};

void run(zend_op_array *op_array, void ***tsrm_ls, const CallInfo &call);

// ---------------------------------------------------------------- small helpers
bool is_static_zval(const zval *z, void ***tsrm_ls) {
  return z == EG(uninitialized_zval_ptr) || z == EG(error_zval_ptr);
}

zval *new_zval() {
  zval *z = static_cast<zval *>(host_executor_alloc(sizeof(zval)));
  z->type = IS_NULL;
  z->value.lval = 0;
  z->refcount = 1;
  z->is_ref = 0;
  return z;
}

// A new zval holding a copy of `value`, with refcount 1.
zval *copy_of(const zval *value) {
  zval *z = new_zval();
  *z = *value;
  if (_zval_copy_ctor(z) == FAILURE) host_executor_fatal("Out of memory");
  z->refcount = 1;
  z->is_ref = 0;
  return z;
}

// Releases one reference on `z`; the two shared zvals of the executor
// globals are never released.
void release_zval(zval *z, void ***tsrm_ls) {
  if (is_static_zval(z, tsrm_ls)) {
    if (z->refcount > 1) --z->refcount;
    return;
  }
  _zval_ptr_dtor(&z);
}

// A zero-terminated lower-case copy of `length` bytes: in `buffer` when it
// fits, else an engine block that the caller releases with release_name.
char *lower_case_copy(const char *text, size_t length, char *buffer, size_t size) {
  char *copy = length < size ? buffer : static_cast<char *>(host_executor_alloc(length + 1));
  memcpy(copy, text, length);
  copy[length] = 0;
  zend_str_tolower(copy, static_cast<unsigned>(length));
  return copy;
}

void release_name(char *copy, char *buffer) {
  if (copy != buffer) _efree(copy);
}

// A string operand's text for names (of variables, functions, classes,
// constants): the string itself, or its string form in `holder`.
using Name = HostTextView;

void name_of(const zval *value, Name &name) { host_text_view(value, name); }

void release_name(Name &name) { host_release_text_view(name); }

uint key_length(size_t length) {
  if (length >= UINT_MAX) host_executor_fatal("Name too long");
  return static_cast<uint>(length + 1);
}

// Looks up a zval pointer under a string key of `length` bytes.
zval **find_slot(HashTable *ht, const char *key, size_t length) {
  void *data;
  if (zend_hash_find(ht, const_cast<char *>(key), key_length(length), &data) == FAILURE)
    return nullptr;
  return static_cast<zval **>(data);
}

zval **find_index_slot(HashTable *ht, long index) {
  void *data;
  if (zend_hash_index_find(ht, static_cast<ulong>(index), &data) == FAILURE) return nullptr;
  return static_cast<zval **>(data);
}

// Files `value` (whose reference the table takes over) under a string key;
// returns the slot.
zval **store_slot(HashTable *ht, const char *key, size_t length, zval *value) {
  void *data;
  if (zend_hash_add_or_update(ht, const_cast<char *>(key), key_length(length), &value,
                              sizeof(zval *), &data, HASH_UPDATE) == FAILURE) {
    _zval_ptr_dtor(&value);
    host_executor_fatal("Out of memory");
  }
  return static_cast<zval **>(data);
}

zval **store_index_slot(HashTable *ht, long index, zval *value, bool next) {
  void *data;
  if (zend_hash_index_update_or_next_insert(ht, static_cast<ulong>(index), &value, sizeof(zval *),
                                            &data, next ? HASH_NEXT_INSERT : HASH_UPDATE) ==
      FAILURE) {
    _zval_ptr_dtor(&value);
    return nullptr;
  }
  return static_cast<zval **>(data);
}

// Makes the zval in `slot` one of its own when others share it.
void separate(zval **slot) {
  zval *original = *slot;
  if (original->refcount <= 1) return;
  --original->refcount;
  *slot = copy_of(original);
}

void separate_if_not_ref(zval **slot) {
  if (!(*slot)->is_ref) separate(slot);
}

void separate_to_make_ref(zval **slot) {
  if (!(*slot)->is_ref) {
    separate(slot);
    (*slot)->is_ref = 1;
  }
}

// ---------------------------------------------------------------- temporaries and operands
TempVariable *temp_at(Frame &f, zend_uint index) {
  if (index >= f.op_array->T)
    host_executor_fatal("Invalid temporary variable %u (the op array has %u)", index,
                        f.op_array->T);
  return &f.temps[index];
}

void unlock(Frame &f, TempVariable *t, zend_uint index) {
  zval *z = t->locked;
  if (!z) host_executor_fatal("Temporary variable %u is read after it was released", index);
  t->locked = nullptr;
  if (--z->refcount == 0) {
    z->refcount = 1;
    z->is_ref = 0;
    if (f.garbage_count == garbage_room) host_executor_fatal("Too many values released by one op");
    f.garbage[f.garbage_count++] = z;
  }
}

void clean_garbage(Frame &f) {
  if (f.garbage_count) ++f.epoch;
  while (f.garbage_count) release_zval(f.garbage[--f.garbage_count], f.tsrm_ls);
}

// What an op wrote into temporaries' own values goes when it ends.
void release_written(Frame &f) {
  while (f.written_count) {
    TempVariable *t = f.written[--f.written_count];
    if (t->ptr) release_zval(t->ptr, f.tsrm_ls);
    t->ptr = nullptr;
  }
}

TempVariable *var_temp(Frame &f, const znode &node) {
  TempVariable *t = temp_at(f, node.u.var);
  if (!t->ptr_ptr)
    host_executor_fatal("Temporary variable %u is read before it is set", node.u.var);
  return t;
}

// The zval an IS_VAR temporary stands for: the one it holds a reference on.
zval *held_value(TempVariable *t, zend_uint index) {
  if (!t->locked) host_executor_fatal("Temporary variable %u is read after it was released", index);
  return t->locked;
}

[[noreturn]] void bad_operand(const znode &node) {
  host_executor_fatal("Invalid operand type %d", node.op_type);
}

// The value of an operand for reading. For an IS_TMP_VAR operand, `owned`
// receives its temporary: the op consumes the value (free_tmp or take_tmp).
zval *read_value(Frame &f, const znode &node, TempVariable **owned) {
  *owned = nullptr;
  switch (node.op_type) {
    case IS_CONST:
      return const_cast<zval *>(&node.u.constant);
    case IS_TMP_VAR: {
      TempVariable *t = temp_at(f, node.u.var);
      *owned = t;
      return &t->tmp_var;
    }
    case IS_VAR: {
      TempVariable *t = var_temp(f, node);
      zval *z = held_value(t, node.u.var);
      unlock(f, t, node.u.var);
      return z;
    }
    default:
      bad_operand(node);
  }
}

// The value of an operand that the op reads without consuming it.
zval *peek_value(Frame &f, const znode &node) {
  switch (node.op_type) {
    case IS_CONST:
      return const_cast<zval *>(&node.u.constant);
    case IS_TMP_VAR:
      return &temp_at(f, node.u.var)->tmp_var;
    case IS_VAR:
      return held_value(var_temp(f, node), node.u.var);
    default:
      bad_operand(node);
  }
}

void free_tmp(TempVariable *owned) {
  if (!owned) return;
  _zval_dtor(&owned->tmp_var);
  owned->tmp_var.type = IS_NULL;
}

// The temporary's value has moved elsewhere.
void take_tmp(TempVariable *owned) {
  if (owned) owned->tmp_var.type = IS_NULL;
}

// The slot that an IS_VAR temporary points at, for writing through, with
// the temporary's reference released (`release`) or kept by a peek.
// A temporary with a value of its own (a call's result, a value read) is
// its own slot: its reference goes with the slot when the op ends. A slot in
// a table is refused once an op that may have released it ran since it was
// taken: compiled code writes through a slot right after fetching it.
zval **slot_of(Frame &f, TempVariable *t, zend_uint index, bool release) {
  if (t->ptr_ptr == &t->ptr) {
    held_value(t, index);
    if (!release) return &t->ptr;
    if (f.written_count == static_cast<int>(sizeof f.written / sizeof f.written[0]))
      host_executor_fatal("Too many temporaries written by one op");
    t->locked = nullptr;
    f.written[f.written_count++] = t;
    return &t->ptr;
  }
  if (t->epoch != (t->variable_slot ? f.variable_epoch : f.epoch))
    host_executor_fatal("Temporary variable %u points at a variable that may be gone", index);
  if (release) unlock(f, t, index);
  return t->ptr_ptr;
}

// The slot of an IS_VAR operand, for writing through.
zval **write_slot(Frame &f, const znode &node) {
  if (node.op_type != IS_VAR)
    host_executor_fatal("Cannot write to an operand of type %d: only variables can be written",
                        node.op_type);
  zval **slot = slot_of(f, var_temp(f, node), node.u.var, true);
  // A slot always holds a value in compiled code; one without (reachable
  // only through a crafted op array) is refused rather than written through.
  if (!*slot) host_executor_fatal("Temporary variable %u points at no value", node.u.var);
  return slot;
}

// A result that nobody reads: marked so, or no operand at all.
bool result_unused(const zend_op *op) {
  return (op->result.u.EA.type & ext_type_unused) != 0 || op->result.op_type == IS_UNUSED;
}

TempVariable *result_temp(Frame &f, const zend_op *op, int type) {
  if (op->result.op_type != type)
    host_executor_fatal("Invalid result operand type %d", op->result.op_type);
  return temp_at(f, op->result.u.var);
}

void drop_lock(Frame &f, TempVariable *t, zend_uint index) {
  if (t->locked) unlock(f, t, index);
}

// Stores an owned value into the op's IS_TMP_VAR result.
void store_tmp(Frame &f, const zend_op *op, const zval &value) {
  if (op->result.op_type == IS_UNUSED) {
    zval discarded = value;
    _zval_dtor(&discarded);
    return;
  }
  TempVariable *t = result_temp(f, op, IS_TMP_VAR);
  _zval_dtor(&t->tmp_var);
  t->tmp_var = value;
  t->tmp_var.refcount = 1;
  t->tmp_var.is_ref = 0;
}

void store_bool(Frame &f, const zend_op *op, bool b) {
  zval r;
  r.type = IS_BOOL;
  r.value.lval = b ? 1 : 0;
  store_tmp(f, op, r);
}

void store_long(Frame &f, const zend_op *op, long l) {
  zval r;
  r.type = IS_LONG;
  r.value.lval = l;
  store_tmp(f, op, r);
}

// Points the op's IS_VAR result at `slot`, with a reference on its zval
// unless the result is never read. A read result keeps the zval itself.
void set_var_result_at(Frame &f, TempVariable *t, zend_uint index, const zend_op *op,
                       zval **slot, bool read, bool variable_slot = false) {
  drop_lock(f, t, index);
  t->variable_slot = variable_slot;
  if (result_unused(op)) {
    t->ptr_ptr = slot;
    t->ptr = nullptr;
    return;
  }
  ++(*slot)->refcount;
  t->locked = *slot;
  t->epoch = variable_slot ? f.variable_epoch : f.epoch;
  if (read) {
    t->ptr = *slot;
    t->ptr_ptr = &t->ptr;
  } else {
    t->ptr = nullptr;
    t->ptr_ptr = slot;
  }
}

void set_var_result(Frame &f, const zend_op *op, zval **slot, bool read,
                    bool variable_slot = false) {
  if (result_unused(op)) return;
  set_var_result_at(f, result_temp(f, op, IS_VAR), op->result.u.var, op, slot, read,
                    variable_slot);
}

// The result is a zval of the temporary's own, whose reference it holds.
void set_value_result(Frame &f, TempVariable *t, zend_uint index, zval *value) {
  drop_lock(f, t, index);
  t->ptr = value;
  t->ptr_ptr = &t->ptr;
  t->locked = value;
}

zend_uint jump_target(Frame &f, ulong target) {
  if (target >= f.op_array->last)
    host_executor_fatal("Invalid jump target %lu (the op array has %u ops)", target,
                        f.op_array->last);
  return static_cast<zend_uint>(target);
}

void write_value(zval *value, void ***tsrm_ls) {
  if (value->type == IS_STRING) {
    host_write_output(value->value.str.val, static_cast<size_t>(value->value.str.len), tsrm_ls);
    return;
  }
  zval text;
  host_string_of(value, &text);
  host_write_output(text.value.str.val, static_cast<size_t>(text.value.str.len), tsrm_ls);
  _zval_dtor(&text);
}

// ---------------------------------------------------------------- assignment
enum ValueKind { value_tmp, value_var, value_const };

ValueKind kind_of(const znode &node, TempVariable *owned) {
  if (owned) return value_tmp;
  return node.op_type == IS_CONST ? value_const : value_var;
}

// Assigns `value` to the variable in `slot`, as the host does: into a
// reference in place; otherwise the variable takes a temporary's value,
// shares a variable's zval (copy on write), or gets a copy of a constant
// or of a reference.
void assign_to_variable(zval **slot, zval *value, ValueKind kind, void ***tsrm_ls) {
  zval *variable = *slot;
  if (variable == EG(error_zval_ptr)) {
    if (kind == value_tmp) _zval_dtor(value);
    return;
  }
  if (kind == value_var && is_static_zval(value, tsrm_ls)) kind = value_const;
  bool copy = kind == value_const || (kind == value_var && value->is_ref);
  if (variable->is_ref) {
    if (variable == value) return;
    zval old = *variable;
    variable->value = value->value;
    variable->type = value->type;
    if (kind != value_tmp && _zval_copy_ctor(variable) == FAILURE) host_executor_fatal("Out of memory");
    _zval_dtor(&old);
    return;
  }
  if (variable->refcount == 1 && !is_static_zval(variable, tsrm_ls)) {
    if (variable == value) return;
    if (kind == value_tmp || copy) {
      zval fresh = *value;
      if (kind != value_tmp && _zval_copy_ctor(&fresh) == FAILURE) host_executor_fatal("Out of memory");
      _zval_dtor(variable);
      variable->value = fresh.value;
      variable->type = fresh.type;
      return;
    }
    ++value->refcount;
    _zval_dtor(variable);
    _efree(variable);
    *slot = value;
    return;
  }
  // Others share the variable's zval: it keeps theirs, the slot gets another.
  if (kind == value_tmp) {
    zval *fresh = new_zval();
    fresh->value = value->value;
    fresh->type = value->type;
    release_zval(variable, tsrm_ls);
    *slot = fresh;
  } else if (copy) {
    zval *fresh = copy_of(value);
    release_zval(variable, tsrm_ls);
    *slot = fresh;
  } else {
    ++value->refcount;
    release_zval(variable, tsrm_ls);
    *slot = value;
    value->is_ref = 0;
  }
}

// Makes the variable in `var_slot` a reference to the one in `value_slot`.
void assign_reference(zval **var_slot, zval **value_slot, void ***tsrm_ls) {
  zval *variable = *var_slot;
  zval *value = *value_slot;
  if (variable == EG(error_zval_ptr) || value == EG(error_zval_ptr)) return;
  if (var_slot == value_slot) {
    separate_to_make_ref(var_slot);
    return;
  }
  if (is_static_zval(value, tsrm_ls)) {
    // A reference to nothing: the variable gets a null of its own.
    value = new_zval();
    value->is_ref = 1;
    release_zval(variable, tsrm_ls);
    *var_slot = value;
    return;
  }
  if (!value->is_ref) {
    if (value->refcount > 1) {
      --value->refcount;
      value = copy_of(value);
      *value_slot = value;
    }
    value->is_ref = 1;
  }
  // The reference is taken before the variable's old zval goes, which may
  // hold the table that `value_slot` points into.
  ++value->refcount;
  release_zval(variable, tsrm_ls);
  *var_slot = value;
}

// ---------------------------------------------------------------- variables, elements, properties
HashTable *fetch_table(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  switch (op->op2.u.var) {
    case ZEND_FETCH_LOCAL:
      if (!EG(active_symbol_table)) host_executor_fatal("No active symbol table");
      return EG(active_symbol_table);
    case ZEND_FETCH_GLOBAL:
      return &EG(symbol_table);
    case ZEND_FETCH_STATIC:
      if (!f.op_array->static_variables) {
        HashTable *ht = static_cast<HashTable *>(host_executor_alloc(sizeof(HashTable)));
        zend_hash_init(ht, 2, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
        f.op_array->static_variables = ht;
      }
      return f.op_array->static_variables;
    default:
      host_executor_fatal("Invalid fetch type %u", op->op2.u.var);
  }
}

// Replaces a value that names a constant (static initialisers) by the
// constant's value.
void resolve_constant_value(zval *value, void ***tsrm_ls) {
  if ((value->type & ~IS_CONSTANT_INDEX) != IS_CONSTANT) return;
  zval resolved;
  if (!host_find_constant(value->value.str.val, static_cast<size_t>(value->value.str.len),
                          &resolved, tsrm_ls)) {
    zend_error(E_NOTICE, "Use of undefined constant %s - assumed '%s'", value->value.str.val,
               value->value.str.val);
    value->type = IS_STRING;
    return;
  }
  _zval_dtor(value);
  value->value = resolved.value;
  value->type = resolved.type;
}

bool sent_by_ref(const zend_function *function, ulong number) {
  if (!function || !function->common.arg_types || number == 0) return false;
  const zend_uchar *types = function->common.arg_types;
  ulong count = types[0];
  if (number <= count && types[number] == BYREF_FORCE) return true;
  return count > 0 && number >= count && types[count] == BYREF_FORCE_REST;
}

zend_function *pending_function(Frame &f) {
  return f.call_count ? f.calls[f.call_count - 1].function : nullptr;
}

FetchMode mode_of(Frame &f, const zend_op *op) {
  switch (op->opcode) {
    case ZEND_FETCH_R:
    case ZEND_FETCH_DIM_R:
    case ZEND_FETCH_OBJ_R:
      return fetch_read;
    case ZEND_FETCH_W:
    case ZEND_FETCH_DIM_W:
    case ZEND_FETCH_OBJ_W:
      return fetch_write;
    case ZEND_FETCH_RW:
    case ZEND_FETCH_DIM_RW:
    case ZEND_FETCH_OBJ_RW:
      return fetch_read_write;
    case ZEND_FETCH_IS:
    case ZEND_FETCH_DIM_IS:
    case ZEND_FETCH_OBJ_IS:
      return fetch_isset;
    case ZEND_FETCH_UNSET:
    case ZEND_FETCH_DIM_UNSET:
    case ZEND_FETCH_OBJ_UNSET:
      return fetch_unset;
    default:  // the _FUNC_ARG fetches: by how the pending call takes the argument
      return sent_by_ref(pending_function(f), op->extended_value) ? fetch_write : fetch_read;
  }
}

void fetch_variable(Frame &f, const zend_op *op, FetchMode mode) {
  void ***tsrm_ls = f.tsrm_ls;
  TempVariable *owned;
  zval *value = read_value(f, op->op1, &owned);
  Name name;
  name_of(value, name);
  HashTable *table = fetch_table(f, op);
  zval **slot = find_slot(table, name.data, name.length);
  if (!slot) {
    if (mode == fetch_read || mode == fetch_read_write)
      zend_error(E_NOTICE, "Undefined variable: %s", name.data);
    if (mode == fetch_write || mode == fetch_read_write)
      slot = store_slot(table, name.data, name.length, new_zval());
    else
      slot = &EG(uninitialized_zval_ptr);
  }
  release_name(name);
  free_tmp(owned);
  if (op->op2.u.var == ZEND_FETCH_STATIC) resolve_constant_value(*slot, tsrm_ls);
  if (mode == fetch_unset && slot != &EG(uninitialized_zval_ptr)) separate_if_not_ref(slot);
  set_var_result(f, op, slot, !writes(mode), slot != &EG(uninitialized_zval_ptr));
}

// An array element by the key in `dim`, in `mode`; none for an illegal key
// type (after the warning).
zval **element_slot(HashTable *ht, zval *dim, FetchMode mode, void ***tsrm_ls) {
  long index = 0;
  bool string_key = false;
  const char *key = "";
  size_t length = 0;
  switch (dim->type) {
    case IS_LONG:
    case IS_BOOL:
    case IS_RESOURCE:
      index = dim->value.lval;
      break;
    case IS_DOUBLE:
      index = host_to_long(dim);
      break;
    case IS_STRING:
      string_key = true;
      key = dim->value.str.val;
      length = static_cast<size_t>(dim->value.str.len);
      break;
    case IS_NULL:
      string_key = true;
      break;
    default:
      zend_error(E_WARNING, "Illegal offset type");
      return nullptr;
  }
  zval **slot = string_key ? find_slot(ht, key, length) : find_index_slot(ht, index);
  if (slot) return slot;
  if (mode == fetch_read || mode == fetch_read_write) {
    if (string_key) zend_error(E_NOTICE, "Undefined index: %s", key);
    else zend_error(E_NOTICE, "Undefined offset: %ld", index);
  }
  if (mode != fetch_write && mode != fetch_read_write) return &EG(uninitialized_zval_ptr);
  if (string_key) return store_slot(ht, key, length, new_zval());
  slot = store_index_slot(ht, index, new_zval(), false);
  if (!slot) host_executor_fatal("Out of memory");
  return slot;
}

bool empty_for_autovivification(const zval *z) {
  return z->type == IS_NULL || (z->type == IS_BOOL && z->value.lval == 0) ||
         (z->type == IS_STRING && z->value.str.len == 0);
}

void fetch_dimension(Frame &f, const zend_op *op, FetchMode mode) {
  void ***tsrm_ls = f.tsrm_ls;
  zval **container_slot = nullptr;
  zval *container;
  TempVariable *owned_dim = nullptr;
  if (writes(mode)) {
    container_slot = write_slot(f, op->op1);
    container = *container_slot;
  } else if (op->op1.op_type == IS_VAR &&
             !(op->opcode == ZEND_FETCH_DIM_R && op->extended_value == fetch_add_lock)) {
    TempVariable *unused;
    container = read_value(f, op->op1, &unused);
  } else {
    // A temporary array (foreach's pair), a constant, or a container that a
    // later op reads once more: read without consuming.
    container = peek_value(f, op->op1);
  }
  zval *dim = op->op2.op_type == IS_UNUSED ? nullptr : read_value(f, op->op2, &owned_dim);

  zval **slot = &EG(uninitialized_zval_ptr);
  if (container == EG(error_zval_ptr)) {
    slot = &EG(error_zval_ptr);
  } else {
    if (container_slot && (mode == fetch_write || mode == fetch_read_write) &&
        empty_for_autovivification(container)) {
      if (!container->is_ref) separate(container_slot);
      container = *container_slot;
      _zval_dtor(container);
      host_init_array(container);
    }
    switch (container->type) {
      case IS_ARRAY:
        if (container_slot) {
          separate_if_not_ref(container_slot);
          container = *container_slot;
        }
        if (!dim) {
          if (!writes(mode)) host_executor_fatal("Cannot use [] for reading");
          slot = store_index_slot(container->value.ht, 0, new_zval(), true);
          if (!slot) {
            zend_error(E_WARNING,
                       "Cannot add element to the array as the next element is already occupied");
            slot = &EG(error_zval_ptr);
          }
        } else {
          slot = element_slot(container->value.ht, dim, mode, tsrm_ls);
          if (!slot) slot = writes(mode) ? &EG(error_zval_ptr) : &EG(uninitialized_zval_ptr);
        }
        break;
      case IS_STRING:
        if (!dim) host_executor_fatal("Cannot use [] for reading");
        if (writes(mode)) host_executor_fatal("Cannot write to a string offset");
        {
          // A character of the string, as a string of its own.
          long offset = host_to_long(dim);
          zval *c = new_zval();
          if (offset >= 0 && offset < container->value.str.len) {
            char *text = static_cast<char *>(host_executor_alloc(2));
            text[0] = container->value.str.val[offset];
            text[1] = 0;
            c->type = IS_STRING;
            c->value.str.val = text;
            c->value.str.len = 1;
          } else {
            if (mode == fetch_read) zend_error(E_NOTICE, "Uninitialized string offset: %ld", offset);
            c->type = IS_STRING;
            c->value.str.val = empty_string;
            c->value.str.len = 0;
          }
          free_tmp(owned_dim);
          set_value_result(f, result_temp(f, op, IS_VAR), op->result.u.var, c);
          return;
        }
      case IS_NULL:
        if (!dim && !writes(mode)) host_executor_fatal("Cannot use [] for reading");
        break;
      default:
        if (writes(mode)) {
          zend_error(E_WARNING, "Cannot use a scalar value as an array");
          slot = &EG(error_zval_ptr);
        }
        break;
    }
  }
  free_tmp(owned_dim);
  set_var_result(f, op, slot, !writes(mode));
}

void fetch_property(Frame &f, const zend_op *op, FetchMode mode) {
  void ***tsrm_ls = f.tsrm_ls;
  zval **container_slot = nullptr;
  zval *container;
  if (writes(mode)) {
    container_slot = write_slot(f, op->op1);
    container = *container_slot;
  } else {
    TempVariable *owned;
    container = read_value(f, op->op1, &owned);
    if (owned) host_executor_fatal("Cannot read a property of a temporary value");
  }
  TempVariable *owned_name;
  zval *member = read_value(f, op->op2, &owned_name);
  Name name;
  name_of(member, name);

  zval **slot = &EG(uninitialized_zval_ptr);
  if (container == EG(error_zval_ptr)) {
    slot = &EG(error_zval_ptr);
  } else {
    if (container_slot && (mode == fetch_write || mode == fetch_read_write) &&
        empty_for_autovivification(container)) {
      if (!container->is_ref) separate(container_slot);
      container = *container_slot;
      _zval_dtor(container);
      host_object_init(container, host_standard_class(tsrm_ls));
    }
    if (container->type == IS_OBJECT) {
      if (container_slot) {
        separate_if_not_ref(container_slot);
        container = *container_slot;
      }
      HashTable *properties = container->value.obj.properties;
      if (!properties) {
        properties = static_cast<HashTable *>(host_executor_alloc(sizeof(HashTable)));
        zend_hash_init(properties, 0, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
        container->value.obj.properties = properties;
      }
      slot = find_slot(properties, name.data, name.length);
      if (!slot) {
        if (mode == fetch_read || mode == fetch_read_write)
          zend_error(E_NOTICE, "Undefined property: %s", name.data);
        slot = (mode == fetch_write || mode == fetch_read_write)
                   ? store_slot(properties, name.data, name.length, new_zval())
                   : &EG(uninitialized_zval_ptr);
      }
    } else if (writes(mode)) {
      zend_error(E_WARNING, "Attempt to assign property of non-object");
      slot = &EG(error_zval_ptr);
    } else if (mode == fetch_read) {
      zend_error(E_NOTICE, "Trying to get property of non-object");
    }
  }
  release_name(name);
  free_tmp(owned_name);
  set_var_result(f, op, slot, !writes(mode));
}

// ---------------------------------------------------------------- calls
void push_argument(zval *value, void ***tsrm_ls) {
  host_ptr_stack_push(&EG(argument_stack), value);
}

void send_value(Frame &f, const zend_op *op) {
  if (op->extended_value == ZEND_DO_FCALL_BY_NAME &&
      sent_by_ref(pending_function(f), op->op2.u.opline_num))
    host_executor_fatal("Cannot pass parameter %u by reference", op->op2.u.opline_num);
  TempVariable *owned;
  zval *value = read_value(f, op->op1, &owned);
  zval *argument = new_zval();
  *argument = *value;
  if (owned) take_tmp(owned);
  else if (_zval_copy_ctor(argument) == FAILURE) host_executor_fatal("Out of memory");
  argument->refcount = 1;
  argument->is_ref = 0;
  push_argument(argument, f.tsrm_ls);
}

void send_variable(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  TempVariable *owned;
  zval *value = read_value(f, op->op1, &owned);
  zval *argument;
  if (owned) {
    argument = new_zval();
    argument->value = value->value;
    argument->type = value->type;
    take_tmp(owned);
  } else if (is_static_zval(value, tsrm_ls)) {
    argument = new_zval();
  } else if (value->is_ref || op->op1.op_type == IS_CONST) {
    argument = copy_of(value);
  } else {
    argument = value;
    ++argument->refcount;
  }
  push_argument(argument, tsrm_ls);
}

void send_reference(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  if (op->op1.op_type != IS_VAR) host_executor_fatal("Only variables can be passed by reference");
  zval **slot = write_slot(f, op->op1);
  if (is_static_zval(*slot, tsrm_ls)) *slot = new_zval();
  separate_to_make_ref(slot);
  ++(*slot)->refcount;
  push_argument(*slot, tsrm_ls);
}

void send_variable_no_ref(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  bool by_ref = (op->extended_value & arg_compile_time_bound)
                    ? (op->extended_value & arg_send_by_ref) != 0
                    : sent_by_ref(pending_function(f), op->op2.u.opline_num);
  if (!by_ref) {
    send_variable(f, op);
    return;
  }
  if (op->op1.op_type != IS_VAR) host_executor_fatal("Only variables can be passed by reference");
  TempVariable *unused;
  zval *value = read_value(f, op->op1, &unused);
  if (is_static_zval(value, tsrm_ls) || !(value->is_ref || value->refcount == 1))
    host_executor_fatal("Only variables can be passed by reference");
  value->is_ref = 1;
  ++value->refcount;
  push_argument(value, tsrm_ls);
}

void push_pending(Frame &f, const PendingCall &call) {
  if (f.call_count == f.call_room) {
    int room = f.call_room ? f.call_room * 2 : 8;
    PendingCall *calls = static_cast<PendingCall *>(
        _erealloc(f.calls, static_cast<size_t>(room) * sizeof(PendingCall), 0));
    if (!calls) host_executor_fatal("Out of memory");
    f.calls = calls;
    f.call_room = room;
  }
  f.calls[f.call_count++] = call;
}

zend_function *find_function(const char *name, size_t length, void ***tsrm_ls) {
  char buffer[64];
  char *key = lower_case_copy(name, length, buffer, sizeof buffer);
  void *data;
  int found = zend_hash_find(EG(function_table), key, key_length(length), &data);
  release_name(key, buffer);
  return found == SUCCESS ? static_cast<zend_function *>(data) : nullptr;
}

// The constructor of a class: its method named like the class, else the
// constructor of its parent.
zend_function *find_constructor(zend_class_entry *ce, zend_class_entry **owner) {
  for (int depth = 0; ce && depth < max_class_depth; ce = ce->parent, ++depth) {
    if (!ce->name) continue;
    char buffer[64];
    char *key = lower_case_copy(ce->name, ce->name_length, buffer, sizeof buffer);
    void *data;
    int found = zend_hash_find(&ce->function_table, key, ce->name_length + 1, &data);
    release_name(key, buffer);
    if (found == SUCCESS) {
      if (owner) *owner = ce;
      return static_cast<zend_function *>(data);
    }
  }
  return nullptr;
}

const char *class_name(const zend_class_entry *ce) { return ce->name ? ce->name : ""; }

void init_call(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  PendingCall call{};
  call.argument_base = EG(argument_stack).top;

  TempVariable *owned_name;
  zval *function_name = read_value(f, op->op2, &owned_name);
  Name name;
  name_of(function_name, name);
  char buffer[64];
  char *lcname = lower_case_copy(name.data, name.length, buffer, sizeof buffer);

  zend_class_entry *ce = nullptr;
  if (op->op1.op_type == IS_UNUSED) {
    call.function = find_function(lcname, name.length, tsrm_ls);
    if (!call.function) host_executor_fatal("Call to undefined function: %s()", name.data);
  } else if (op->op1.op_type == IS_CONST) {
    // Class::method(): the named class (or the parent of the running
    // method's class), with the caller's $this if it has one.
    Name cname;
    name_of(&op->op1.u.constant, cname);
    if (cname.length == 6 && !strncasecmp(cname.data, "parent", 6)) {
      ce = f.call.scope ? f.call.scope->parent : nullptr;
      if (!ce) host_executor_fatal("No parent class available");
    } else {
      ce = host_find_class(cname.data, cname.length, tsrm_ls);
      if (!ce) host_executor_fatal("Undefined class name '%s'", cname.data);
    }
    release_name(cname);
    zval **self = EG(active_symbol_table) ? find_slot(EG(active_symbol_table), "this", 4) : nullptr;
    if (self && (*self)->type == IS_OBJECT) {
      call.object = *self;
      ++call.object->refcount;
    }
  } else {
    // $object->method(): the object of op1, which becomes a reference so
    // that the method works on it and not on a copy.
    zval *object;
    zval **slot = nullptr;
    TempVariable *owned = nullptr;
    bool relock = (op->extended_value & ctor_call) && !(op->op1.u.EA.type & ext_type_unused);
    if (op->op1.op_type == IS_VAR) {
      TempVariable *t = var_temp(f, op->op1);
      object = held_value(t, op->op1.u.var);
      // Only a variable's own slot is separated; a read value is not one.
      if (t->ptr_ptr != &t->ptr) slot = slot_of(f, t, op->op1.u.var, false);
      if (!relock) unlock(f, t, op->op1.u.var);
      if (slot) object = *slot;
    } else {
      object = read_value(f, op->op1, &owned);
    }
    if (object->type != IS_OBJECT) host_executor_fatal("Call to a member function on a non-object");
    if (owned) {
      zval *moved = new_zval();
      moved->value = object->value;
      moved->type = object->type;
      take_tmp(owned);
      object = moved;
    } else if (slot && !relock) {
      separate_if_not_ref(slot);
      object = *slot;
      ++object->refcount;
    } else if (!object->is_ref && object->refcount > 1 && !relock) {
      // A value shared with others, not a variable: the method works on a copy.
      object = copy_of(object);
    } else {
      ++object->refcount;
    }
    object->is_ref = 1;
    call.object = object;
    ce = object->value.obj.ce;
  }
  if (ce) {
    zend_class_entry *owner = nullptr;
    call.function = (op->extended_value & ctor_call) ? find_constructor(ce, &owner)
                                                     : host_find_method(ce, lcname, name.length, &owner);
    if (!call.function) {
      if (call.object) release_zval(call.object, tsrm_ls);
      host_executor_fatal("Call to undefined method %s::%s()", class_name(ce), name.data);
    }
    call.scope = owner;
  }
  release_name(lcname, buffer);
  release_name(name);
  free_tmp(owned_name);
  push_pending(f, call);
}

const char *function_name_of(const zend_function *function) {
  return function->common.function_name ? function->common.function_name : "main";
}

// Makes a call whose `argc` arguments are on EG(argument_stack), and sets
// the op's result.
void call_function(Frame &f, const zend_op *op, zend_function *function, zval *object,
                   zend_class_entry *scope, int argc) {
  void ***tsrm_ls = f.tsrm_ls;
  bool used = !result_unused(op);
  TempVariable *result = used ? result_temp(f, op, IS_VAR) : nullptr;
  zend_uint result_index = op->result.u.var;

  zend_ptr_stack *stack = &EG(argument_stack);
  if (function->type == ZEND_INTERNAL_FUNCTION) {
    zend_internal_function *internal = &function->internal_function;
    if (!internal->handler)
      host_executor_fatal("Cannot call %s(): its function record has no code",
                          function_name_of(function));
    host_ptr_stack_push(stack, reinterpret_cast<void *>(static_cast<uintptr_t>(argc)));
    zval *value = new_zval();
    // Code that the function runs (an encoded script loaded by it) leaves its
    // return value in a slot of the call's own, never in the caller's.
    zval *nested_return = nullptr;
    zval **calling_return = EG(return_value_ptr_ptr);
    EG(return_value_ptr_ptr) = &nested_return;
    f.function_state.function = function;
    internal->handler(argc, value, object, used ? 1 : 0, tsrm_ls);
    f.function_state.function = reinterpret_cast<zend_function *>(f.op_array);
    EG(function_state_ptr) = &f.function_state;
    EG(return_value_ptr_ptr) = calling_return;
    host_ptr_stack_pop(stack);
    for (int i = 0; i < argc; ++i) {
      zval *argument = static_cast<zval *>(host_ptr_stack_pop(stack));
      release_zval(argument, tsrm_ls);
    }
    if (object) release_zval(object, tsrm_ls);
    value->is_ref = 0;
    value->refcount = 1;
    if (used) set_value_result(f, result, result_index, value);
    else _zval_ptr_dtor(&value);
    return;
  }
  if (function->type != ZEND_USER_FUNCTION) {
    if (object) release_zval(object, tsrm_ls);
    host_executor_fatal("Cannot call %s(): functions of type %d are not supported",
                        function_name_of(function), function->type);
  }

  HashTable *symbols = static_cast<HashTable *>(host_executor_alloc(sizeof(HashTable)));
  zend_hash_init(symbols, 0, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  if (object) {
    // The method's $this: the table takes the call's reference over.
    if (zend_hash_add_or_update(symbols, const_cast<char *>("this"), 5, &object, sizeof(zval *),
                                nullptr, HASH_UPDATE) == FAILURE) {
      release_zval(object, tsrm_ls);
      host_executor_fatal("Out of memory");
    }
  }
  host_ptr_stack_push(stack, reinterpret_cast<void *>(static_cast<uintptr_t>(argc)));
  CallInfo call{stack->top - 1 - argc, argc, scope};

  HashTable *calling_symbols = EG(active_symbol_table);
  zval **calling_return = EG(return_value_ptr_ptr);
  zval *returned = nullptr;
  EG(active_symbol_table) = symbols;
  EG(return_value_ptr_ptr) = &returned;
  f.function_state.function = function;
  run(&function->op_array, tsrm_ls, call);
  f.function_state.function = reinterpret_cast<zend_function *>(f.op_array);
  EG(return_value_ptr_ptr) = calling_return;
  EG(active_symbol_table) = calling_symbols;

  zend_hash_destroy(symbols);
  _efree(symbols);
  host_ptr_stack_pop(stack);
  for (int i = 0; i < argc; ++i) {
    zval *argument = static_cast<zval *>(host_ptr_stack_pop(stack));
    release_zval(argument, tsrm_ls);
  }
  if (used) set_value_result(f, result, result_index, returned ? returned : new_zval());
  else if (returned) release_zval(returned, tsrm_ls);
}

int argument_count(const zend_op *op) {
  if (op->extended_value > static_cast<ulong>(INT_MAX))
    host_executor_fatal("Invalid argument count %lu", op->extended_value);
  return static_cast<int>(op->extended_value);
}

void do_fcall(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  int argc = argument_count(op);
  TempVariable *owned;
  zval *value = read_value(f, op->op1, &owned);
  Name name;
  name_of(value, name);
  zend_function *function = find_function(name.data, name.length, tsrm_ls);
  if (!function) host_executor_fatal("Call to undefined function: %s()", name.data);
  release_name(name);
  free_tmp(owned);
  int floor = f.stack_floor;
  if (f.call_count && f.calls[f.call_count - 1].argument_base > floor)
    floor = f.calls[f.call_count - 1].argument_base;
  if (EG(argument_stack).top - floor < argc)
    host_executor_fatal("Call to %s() with %d arguments, of which %d were sent",
                        function_name_of(function), argc, EG(argument_stack).top - floor);
  call_function(f, op, function, nullptr, nullptr, argc);
}

void do_fcall_by_name(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  int argc = argument_count(op);
  if (!f.call_count) host_executor_fatal("ZEND_DO_FCALL_BY_NAME without a call begun");
  PendingCall call = f.calls[--f.call_count];
  int sent = EG(argument_stack).top - call.argument_base;
  if (sent != argc) {
    if (call.object) release_zval(call.object, tsrm_ls);
    host_executor_fatal("Call to %s() with %d arguments, of which %d were sent",
                        function_name_of(call.function), argc, sent);
  }
  call_function(f, op, call.function, call.object, call.scope, argc);
}

// The argument of number `number` (from 1) of the running call, or none.
zval **argument_slot(Frame &f, long number) {
  if (number < 1 || number > f.call.argument_count) return nullptr;
  void ***tsrm_ls = f.tsrm_ls;
  return reinterpret_cast<zval **>(&EG(argument_stack).elements[f.call.argument_base + number - 1]);
}

long argument_number(const zend_op *op) {
  if (op->op1.op_type != IS_CONST || op->op1.u.constant.type != IS_LONG)
    host_executor_fatal("Invalid argument number operand");
  return op->op1.u.constant.value.lval;
}

void receive(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  long number = argument_number(op);
  zval **argument = argument_slot(f, number);
  zval **slot = write_slot(f, op->result);
  if (!argument) {
    zend_error(E_WARNING, "Missing argument %ld for %s()", number,
               f.op_array->function_name ? f.op_array->function_name : "main");
    return;
  }
  if ((*argument)->is_ref) assign_reference(slot, argument, tsrm_ls);
  else assign_to_variable(slot, *argument, value_var, tsrm_ls);
}

// A default value that names constants gets their values.
void resolve_constants_deep(zval *value, void ***tsrm_ls, int depth) {
  if ((value->type & ~IS_CONSTANT_INDEX) == IS_CONSTANT) {
    resolve_constant_value(value, tsrm_ls);
    return;
  }
  if ((value->type & ~IS_CONSTANT_INDEX) != IS_CONSTANT_ARRAY &&
      (value->type & ~IS_CONSTANT_INDEX) != IS_ARRAY)
    return;
  value->type = IS_ARRAY;
  if (depth > 64) return;
  for (Bucket *p = value->value.ht->pListHead; p; p = p->pListNext) {
    zval **element = static_cast<zval **>(p->pData);
    separate(element);
    resolve_constants_deep(*element, tsrm_ls, depth + 1);
  }
}

void receive_with_default(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  long number = argument_number(op);
  zval **argument = argument_slot(f, number);
  zval **slot = write_slot(f, op->result);
  if (argument) {
    if ((*argument)->is_ref) assign_reference(slot, argument, tsrm_ls);
    else assign_to_variable(slot, *argument, value_var, tsrm_ls);
    return;
  }
  if (op->op2.op_type != IS_CONST) host_executor_fatal("Invalid default value operand");
  const zval *initial = &op->op2.u.constant;
  int base_type = initial->type & ~IS_CONSTANT_INDEX;
  if (base_type == IS_CONSTANT || base_type == IS_CONSTANT_ARRAY) {
    zval value = *initial;
    if (_zval_copy_ctor(&value) == FAILURE) host_executor_fatal("Out of memory");
    resolve_constants_deep(&value, tsrm_ls, 0);
    assign_to_variable(slot, &value, value_tmp, tsrm_ls);
    return;
  }
  assign_to_variable(slot, const_cast<zval *>(initial), value_const, tsrm_ls);
}

void store_return_value(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  zval **target = EG(return_value_ptr_ptr);
  if (f.op_array->return_reference == return_by_reference && op->op1.op_type == IS_VAR) {
    zval **slot = write_slot(f, op->op1);
    if (!is_static_zval(*slot, tsrm_ls)) {
      separate_to_make_ref(slot);
      if (target) {
        ++(*slot)->refcount;
        *target = *slot;
      }
      return;
    }
    if (target) *target = new_zval();
    return;
  }
  TempVariable *owned;
  zval *value = read_value(f, op->op1, &owned);
  if (!target) {
    free_tmp(owned);
    return;
  }
  if (owned) {
    zval *moved = new_zval();
    moved->value = value->value;
    moved->type = value->type;
    take_tmp(owned);
    *target = moved;
  } else if (is_static_zval(value, tsrm_ls)) {
    *target = new_zval();
  } else if ((value->is_ref && value->refcount > 0) || op->op1.op_type == IS_CONST) {
    *target = copy_of(value);
  } else {
    ++value->refcount;
    *target = value;
  }
}

// ---------------------------------------------------------------- objects
void new_object(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  TempVariable *owned;
  zval *value = read_value(f, op->op1, &owned);
  Name name;
  name_of(value, name);
  zend_class_entry *ce = host_find_class(name.data, name.length, tsrm_ls);
  if (!ce) host_executor_fatal("Cannot instantiate non-existent class: %s", name.data);
  release_name(name);
  free_tmp(owned);
  // The result is always an IS_VAR temporary; the image stores only its number.
  TempVariable *t = temp_at(f, op->result.u.var);
  zval *object = new_zval();
  host_object_init(object, ce);
  object->is_ref = 1;
  set_value_result(f, t, op->result.u.var, object);
}

void jump_without_constructor(Frame &f, const zend_op *op) {
  zval *object = peek_value(f, op->op1);
  if (object->type != IS_OBJECT) host_executor_fatal("Cannot construct a non-object");
  if (!find_constructor(object->value.obj.ce, nullptr))
    f.next = jump_target(f, op->op2.u.opline_num);
}

// ---------------------------------------------------------------- declarations
// The record filed under a run-time declaration key: the key's length is
// the string's length, or one more where the key was filed with its
// terminating zero.
void *find_declared(HashTable *table, const zval *key) {
  if (key->type != IS_STRING) host_executor_fatal("Invalid declaration key operand");
  void *data;
  if (key->value.str.len > 0 &&
      zend_hash_find(table, key->value.str.val, static_cast<uint>(key->value.str.len), &data) ==
          SUCCESS)
    return data;
  if (zend_hash_find(table, key->value.str.val, static_cast<uint>(key->value.str.len) + 1,
                     &data) == SUCCESS)
    return data;
  return nullptr;
}

// A copy of a user function's record holds a reference on the shared op
// array and a static-variable table of its own.
void add_function_reference(zend_function *function) {
  if (function->type != ZEND_USER_FUNCTION) return;
  zend_op_array *op_array = &function->op_array;
  if (op_array->refcount) ++*op_array->refcount;
  if (op_array->static_variables) {
    HashTable *source = op_array->static_variables;
    HashTable *copy = static_cast<HashTable *>(host_executor_alloc(sizeof(HashTable)));
    zend_hash_init(copy, source->nNumOfElements, nullptr,
                   reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
    for (Bucket *p = source->pListHead; p; p = p->pListNext) {
      zval *value = *static_cast<zval **>(p->pData);
      ++value->refcount;
      if (p->nKeyLength)
        host_hash_update_string(copy, p->arKey, p->nKeyLength, &value, sizeof(zval *), nullptr,
                                HASH_UPDATE);
      else
        zend_hash_index_update_or_next_insert(copy, p->h, &value, sizeof(zval *), nullptr,
                                              HASH_UPDATE);
    }
    op_array->static_variables = copy;
  }
}

// What a child inherits: the parent's default properties and methods that
// it does not declare itself, and its handlers.
void inherit(zend_class_entry *ce, zend_class_entry *parent) {
  for (Bucket *p = parent->default_properties.pListHead; p; p = p->pListNext) {
    if (p->nKeyLength ? zend_hash_exists(&ce->default_properties, p->arKey, p->nKeyLength)
                      : zend_hash_index_find(&ce->default_properties, p->h, nullptr) == SUCCESS)
      continue;
    zval *value = *static_cast<zval **>(p->pData);
    ++value->refcount;
    int stored = p->nKeyLength ? host_hash_update_string(&ce->default_properties, p->arKey,
                                                         p->nKeyLength, &value, sizeof(zval *),
                                                         nullptr, HASH_ADD)
                               : zend_hash_index_update_or_next_insert(
                                     &ce->default_properties, p->h, &value, sizeof(zval *),
                                     nullptr, HASH_ADD);
    if (stored == FAILURE) --value->refcount;
  }
  for (Bucket *p = parent->function_table.pListHead; p; p = p->pListNext) {
    if (!p->nKeyLength || zend_hash_exists(&ce->function_table, p->arKey, p->nKeyLength)) continue;
    zend_function copy = *static_cast<zend_function *>(p->pData);
    add_function_reference(&copy);
    if (host_hash_update_string(&ce->function_table, p->arKey, p->nKeyLength, &copy,
                                sizeof(zend_function), nullptr, HASH_ADD) == FAILURE)
      destroy_zend_function(&copy);
  }
  ce->parent = parent;
  if (!ce->handle_function_call) ce->handle_function_call = parent->handle_function_call;
  if (!ce->handle_property_get) ce->handle_property_get = parent->handle_property_get;
  if (!ce->handle_property_set) ce->handle_property_set = parent->handle_property_set;
}

void declare(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  if (op->op1.op_type != IS_CONST || op->op2.op_type != IS_CONST ||
      op->op2.u.constant.type != IS_STRING)
    host_executor_fatal("Invalid declaration operands");
  const zval *key = &op->op1.u.constant;
  const char *name = op->op2.u.constant.value.str.val;
  size_t length = static_cast<size_t>(op->op2.u.constant.value.str.len);
  char buffer[64];
  switch (op->extended_value) {
    case ZEND_DECLARE_FUNCTION: {
      zend_function *function = static_cast<zend_function *>(find_declared(EG(function_table), key));
      if (!function) host_executor_fatal("Cannot declare %s(): no function is filed under its key", name);
      char *lcname = lower_case_copy(name, length, buffer, sizeof buffer);
      zend_function copy = *function;
      int added = zend_hash_add_or_update(EG(function_table), lcname, key_length(length), &copy,
                                          sizeof(zend_function), nullptr, HASH_ADD);
      release_name(lcname, buffer);
      if (added == FAILURE) host_executor_fatal("Cannot redeclare %s()", name);
      // The bound copy takes the static variables over; the records share
      // the op array.
      if (function->type == ZEND_USER_FUNCTION) {
        if (function->op_array.refcount) ++*function->op_array.refcount;
        function->op_array.static_variables = nullptr;
      }
      return;
    }
    case ZEND_DECLARE_CLASS:
    case ZEND_DECLARE_INHERITED_CLASS: {
      zend_class_entry *ce = static_cast<zend_class_entry *>(find_declared(EG(class_table), key));
      // The inherited form names the parent first: "parent:child".
      const char *colon = op->extended_value == ZEND_DECLARE_INHERITED_CLASS
                              ? static_cast<const char *>(memchr(name, ':', length))
                              : nullptr;
      const char *child = colon ? colon + 1 : name;
      size_t child_length = colon ? length - static_cast<size_t>(colon + 1 - name) : length;
      if (!ce) host_executor_fatal("Cannot declare class %s: no class is filed under its key", child);
      if (colon) {
        zend_class_entry *parent =
            host_find_class(name, static_cast<size_t>(colon - name), tsrm_ls);
        if (!parent)
          host_executor_fatal("Class %s:  Cannot inherit from undefined class %.*s", child,
                              static_cast<int>(colon - name), name);
        inherit(ce, parent);
      } else if (op->extended_value == ZEND_DECLARE_INHERITED_CLASS && ce->parent) {
        inherit(ce, ce->parent);
      }
      char *lcname = lower_case_copy(child, child_length, buffer, sizeof buffer);
      if (ce->refcount) ++*ce->refcount;
      zend_class_entry copy = *ce;
      int added = zend_hash_add_or_update(EG(class_table), lcname, key_length(child_length), &copy,
                                          sizeof(zend_class_entry), nullptr, HASH_ADD);
      release_name(lcname, buffer);
      if (added == FAILURE) {
        if (ce->refcount) --*ce->refcount;
        host_executor_fatal("Cannot redeclare class %s", child);
      }
      return;
    }
    default:
      host_executor_fatal("Invalid declaration kind %lu", op->extended_value);
  }
}

// ---------------------------------------------------------------- arrays
void add_array_element(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  zval *element = nullptr;
  if (op->op1.op_type != IS_UNUSED) {
    if (op->extended_value) {
      zval **slot = write_slot(f, op->op1);
      if (is_static_zval(*slot, tsrm_ls)) *slot = new_zval();
      separate_to_make_ref(slot);
      element = *slot;
      ++element->refcount;
    } else {
      TempVariable *owned;
      zval *value = read_value(f, op->op1, &owned);
      if (owned) {
        element = new_zval();
        element->value = value->value;
        element->type = value->type;
        take_tmp(owned);
      } else if (op->op1.op_type == IS_CONST || value->is_ref || is_static_zval(value, tsrm_ls)) {
        element = copy_of(value);
      } else {
        element = value;
        ++element->refcount;
      }
    }
  }
  TempVariable *owned_key = nullptr;
  zval *key = op->op2.op_type == IS_UNUSED ? nullptr : read_value(f, op->op2, &owned_key);
  TempVariable *t = result_temp(f, op, IS_TMP_VAR);
  if (op->opcode == ZEND_INIT_ARRAY) {
    _zval_dtor(&t->tmp_var);
    host_init_array(&t->tmp_var);
    t->tmp_var.refcount = 1;
    t->tmp_var.is_ref = 0;
  } else if (t->tmp_var.type != IS_ARRAY) {
    if (element) release_zval(element, tsrm_ls);
    host_executor_fatal("ZEND_ADD_ARRAY_ELEMENT on a temporary that holds no array");
  }
  if (!element) {
    free_tmp(owned_key);
    return;
  }
  HashTable *ht = t->tmp_var.value.ht;
  if (!key) {
    if (!store_index_slot(ht, 0, element, true))
      zend_error(E_WARNING, "Cannot add element to the array as the next element is already occupied");
  } else {
    switch (key->type) {
      case IS_LONG:
      case IS_BOOL:
      case IS_RESOURCE:
      case IS_DOUBLE:
        if (!store_index_slot(ht, host_to_long(key), element, false))
          host_executor_fatal("Out of memory");
        break;
      case IS_STRING:
        store_slot(ht, key->value.str.val, static_cast<size_t>(key->value.str.len), element);
        break;
      case IS_NULL:
        store_slot(ht, "", 0, element);
        break;
      default:
        zend_error(E_WARNING, "Illegal offset type");
        release_zval(element, tsrm_ls);
        break;
    }
  }
  free_tmp(owned_key);
}

HashTable *table_of(zval *z) {
  if (z->type == IS_ARRAY) return z->value.ht;
  if (z->type == IS_OBJECT) return z->value.obj.properties;
  return nullptr;
}

void unset_element(Frame &f, const zend_op *op) {
  zval **slot = write_slot(f, op->op1);
  TempVariable *owned;
  zval *key = read_value(f, op->op2, &owned);
  if (!is_static_zval(*slot, f.tsrm_ls)) {
    if ((*slot)->type == IS_ARRAY || (*slot)->type == IS_OBJECT) separate_if_not_ref(slot);
    if (HashTable *ht = table_of(*slot)) {
      switch (key->type) {
        case IS_LONG:
        case IS_BOOL:
        case IS_RESOURCE:
        case IS_DOUBLE:
          zend_hash_del_key_or_index(ht, nullptr, 0, static_cast<ulong>(host_to_long(key)),
                                     HASH_DEL_INDEX);
          break;
        case IS_STRING:
          zend_hash_del_key_or_index(ht, key->value.str.val,
                                     key_length(static_cast<size_t>(key->value.str.len)), 0,
                                     HASH_DEL_KEY);
          break;
        case IS_NULL:
          zend_hash_del_key_or_index(ht, const_cast<char *>(""), 1, 0, HASH_DEL_KEY);
          break;
        default:
          zend_error(E_WARNING, "Illegal offset type in unset");
          break;
      }
    }
  }
  free_tmp(owned);
}

// ---------------------------------------------------------------- foreach, switch, break
void foreach_reset(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  zval *array;
  if (op->extended_value && op->op1.op_type == IS_VAR) {
    zval **slot = write_slot(f, op->op1);
    if (is_static_zval(*slot, tsrm_ls)) {
      array = new_zval();
    } else {
      separate_if_not_ref(slot);
      array = *slot;
      ++array->refcount;
    }
  } else {
    TempVariable *owned;
    zval *value = read_value(f, op->op1, &owned);
    if (owned) {
      array = new_zval();
      array->value = value->value;
      array->type = value->type;
      take_tmp(owned);
    } else if (op->op1.op_type == IS_CONST || is_static_zval(value, tsrm_ls)) {
      array = copy_of(value);
    } else {
      array = value;
      ++array->refcount;
    }
  }
  if (HashTable *ht = table_of(array)) ht->pInternalPointer = ht->pListHead;
  set_value_result(f, result_temp(f, op, IS_VAR), op->result.u.var, array);
}

void foreach_fetch(Frame &f, const zend_op *op) {
  zval *array = peek_value(f, op->op1);
  HashTable *ht = table_of(array);
  if (!ht) zend_error(E_WARNING, "Invalid argument supplied for foreach()");
  Bucket *p = ht ? ht->pInternalPointer : nullptr;
  if (!p) {
    f.next = jump_target(f, op->op2.u.opline_num);
    return;
  }
  // The pair (value, key) of the current element.
  zval pair;
  host_init_array(&pair);
  zval *value = *static_cast<zval **>(p->pData);
  ++value->refcount;
  if (!store_index_slot(pair.value.ht, 0, value, false)) host_executor_fatal("Out of memory");
  zval *key = new_zval();
  if (p->nKeyLength) {
    size_t length = p->nKeyLength - 1;
    char *text = static_cast<char *>(host_executor_alloc(length + 1));
    memcpy(text, p->arKey, length);
    text[length] = 0;
    key->type = IS_STRING;
    key->value.str.val = text;
    key->value.str.len = static_cast<int>(length);
  } else {
    key->type = IS_LONG;
    key->value.lval = static_cast<long>(p->h);
  }
  if (!store_index_slot(pair.value.ht, 1, key, false)) host_executor_fatal("Out of memory");
  ht->pInternalPointer = p->pListNext;
  store_tmp(f, op, pair);
}

void switch_free(Frame &f, const zend_op *op) {
  if (op->op1.op_type == IS_VAR) {
    TempVariable *unused;
    read_value(f, op->op1, &unused);
  } else if (op->op1.op_type == IS_TMP_VAR) {
    free_tmp(temp_at(f, op->op1.u.var));
  } else {
    bad_operand(op->op1);
  }
}

void break_continue(Frame &f, const zend_op *op) {
  long levels = 1;
  if (op->op2.op_type != IS_UNUSED) {
    TempVariable *owned;
    levels = host_to_long(read_value(f, op->op2, &owned));
    free_tmp(owned);
  }
  long original = levels;
  int offset = static_cast<int>(op->op1.u.opline_num);
  zend_brk_cont_element *element = nullptr;
  if (levels < 1) levels = 1;
  for (; levels > 0; --levels) {
    if (offset < 0 || static_cast<zend_uint>(offset) >= f.op_array->last_brk_cont ||
        !f.op_array->brk_cont_array)
      host_executor_fatal("Cannot break/continue %ld level%s", original, original == 1 ? "" : "s");
    element = &f.op_array->brk_cont_array[offset];
    if (levels > 1) {
      // Leaving an enclosing switch or foreach: its value goes.
      const zend_op *end = &f.op_array->opcodes[jump_target(f, static_cast<ulong>(element->brk))];
      if (end->opcode == ZEND_SWITCH_FREE) switch_free(f, end);
      else if (end->opcode == ZEND_FREE && end->op1.op_type == IS_TMP_VAR)
        free_tmp(temp_at(f, end->op1.u.var));
    }
    offset = element->parent;
  }
  int target = op->opcode == ZEND_BRK ? element->brk : element->cont;
  if (target < 0) host_executor_fatal("Invalid jump target %d", target);
  f.next = jump_target(f, static_cast<ulong>(target));
}

// ---------------------------------------------------------------- the other ops
void binary(Frame &f, const zend_op *op) {
  TempVariable *o1, *o2;
  zval *a = read_value(f, op->op1, &o1);
  zval *b = read_value(f, op->op2, &o2);
  zval r;
  r.type = IS_NULL;
  host_binary_op(op->opcode, &r, a, b);
  free_tmp(o1);
  free_tmp(o2);
  store_tmp(f, op, r);
}

void unary(Frame &f, const zend_op *op) {
  TempVariable *o1;
  zval *a = read_value(f, op->op1, &o1);
  zval r;
  r.type = IS_NULL;
  host_unary_op(op->opcode, &r, a);
  free_tmp(o1);
  store_tmp(f, op, r);
}

// The operand's value as an owned copy (moved out of a temporary).
zval owned_copy(Frame &f, const znode &node) {
  TempVariable *owned;
  zval *value = read_value(f, node, &owned);
  zval r = *value;
  if (owned) take_tmp(owned);
  else if (_zval_copy_ctor(&r) == FAILURE) host_executor_fatal("Out of memory");
  return r;
}

void cast(Frame &f, const zend_op *op) {
  if (op->extended_value > IS_BOOL)
    host_executor_fatal("Invalid cast type %lu", op->extended_value);
  zval r = owned_copy(f, op->op1);
  host_convert(&r, static_cast<int>(op->extended_value));
  store_tmp(f, op, r);
}

void assign(Frame &f, const zend_op *op) {
  TempVariable *owned;
  zval *value = read_value(f, op->op2, &owned);
  zval **slot = write_slot(f, op->op1);
  assign_to_variable(slot, value, kind_of(op->op2, owned), f.tsrm_ls);
  take_tmp(owned);
  set_var_result(f, op, slot, true);
}

void assign_ref(Frame &f, const zend_op *op) {
  zval **var_slot = write_slot(f, op->op1);
  zval **value_slot = write_slot(f, op->op2);
  assign_reference(var_slot, value_slot, f.tsrm_ls);
  if (*var_slot == EG_OF(f.tsrm_ls, error_zval_ptr)) var_slot = &EG_OF(f.tsrm_ls, uninitialized_zval_ptr);
  set_var_result(f, op, var_slot, true);
}

void compound_assign(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  zval **slot = write_slot(f, op->op1);
  TempVariable *owned;
  zval *value = read_value(f, op->op2, &owned);
  if (*slot == EG(error_zval_ptr)) {
    free_tmp(owned);
    set_var_result(f, op, &EG(uninitialized_zval_ptr), true);
    return;
  }
  if (is_static_zval(*slot, tsrm_ls)) *slot = new_zval();
  separate_if_not_ref(slot);
  host_binary_op(static_cast<zend_uchar>(op->opcode - ZEND_ASSIGN_ADD + ZEND_ADD), *slot, *slot,
                 value);
  free_tmp(owned);
  set_var_result(f, op, slot, true);
}

void increment(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  zval **slot = write_slot(f, op->op1);
  bool post = op->opcode == ZEND_POST_INC || op->opcode == ZEND_POST_DEC;
  if (*slot == EG(error_zval_ptr)) {
    if (post) store_tmp(f, op, EG(uninitialized_zval));
    else set_var_result(f, op, &EG(uninitialized_zval_ptr), true);
    return;
  }
  zval before;
  if (post) {
    before = **slot;
    if (_zval_copy_ctor(&before) == FAILURE) host_executor_fatal("Out of memory");
  }
  if (is_static_zval(*slot, tsrm_ls)) *slot = new_zval();
  separate_if_not_ref(slot);
  if (op->opcode == ZEND_PRE_INC || op->opcode == ZEND_POST_INC) host_increment(*slot);
  else host_decrement(*slot);
  if (post) store_tmp(f, op, before);
  else set_var_result(f, op, slot, true);
}

void string_builder(Frame &f, const zend_op *op) {
  TempVariable *t = result_temp(f, op, IS_TMP_VAR);
  char character[2] = {0, 0};
  zval piece;
  TempVariable *owned_piece = nullptr;
  zval *piece_value = &piece;
  if (op->opcode == ZEND_ADD_CHAR) {
    if (op->op2.op_type != IS_CONST) bad_operand(op->op2);
    character[0] = static_cast<char>(host_to_long(&op->op2.u.constant));
    piece.type = IS_STRING;
    piece.value.str.val = character;
    piece.value.str.len = 1;
  } else {
    piece_value = read_value(f, op->op2, &owned_piece);
  }
  if (op->op1.op_type == IS_TMP_VAR && op->op1.u.var == op->result.u.var) {
    host_binary_op(ZEND_CONCAT, &t->tmp_var, &t->tmp_var, piece_value);
  } else {
    TempVariable *owned;
    zval *base = read_value(f, op->op1, &owned);
    zval r;
    r.type = IS_NULL;
    host_binary_op(ZEND_CONCAT, &r, base, piece_value);
    free_tmp(owned);
    store_tmp(f, op, r);
  }
  free_tmp(owned_piece);
}

void fetch_constant(Frame &f, const zend_op *op) {
  if (op->op1.op_type != IS_CONST || op->op1.u.constant.type != IS_STRING)
    host_executor_fatal("Invalid constant name operand");
  const zval *name = &op->op1.u.constant;
  zval r;
  if (!host_find_constant(name->value.str.val, static_cast<size_t>(name->value.str.len), &r,
                          f.tsrm_ls)) {
    zend_error(E_NOTICE, "Use of undefined constant %s - assumed '%s'", name->value.str.val,
               name->value.str.val);
    r = *name;
    if (_zval_copy_ctor(&r) == FAILURE) host_executor_fatal("Out of memory");
  }
  store_tmp(f, op, r);
}

void unset_variable(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  TempVariable *owned;
  zval *value = read_value(f, op->op1, &owned);
  Name name;
  name_of(value, name);
  if (EG(active_symbol_table))
    zend_hash_del_key_or_index(EG(active_symbol_table), const_cast<char *>(name.data),
                               key_length(name.length), 0, HASH_DEL_KEY);
  release_name(name);
  free_tmp(owned);
}

void isset_isempty(Frame &f, const zend_op *op) {
  TempVariable *owned;
  zval *value = read_value(f, op->op1, &owned);
  bool set = value->type != IS_NULL;
  // An op without the kind (images store none for it) tests isset().
  bool r = (op->extended_value & isempty_check) ? !set || !host_is_true(value) : set;
  free_tmp(owned);
  store_bool(f, op, r);
}

[[noreturn]] void exit_script(Frame &f, const zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  HostThread *thread = host_thread(tsrm_ls);
  int status = 0;
  if (op->op1.op_type != IS_UNUSED) {
    TempVariable *owned;
    zval *value = read_value(f, op->op1, &owned);
    if (value->type == IS_LONG) status = static_cast<int>(value->value.lval);
    else write_value(value, tsrm_ls);
    free_tmp(owned);
  }
  clean_garbage(f);
  // The process ends with the code's low byte, so a negative code still
  // tells an exit from a request that never exited (-1).
  thread->exit_status = status & 0xFF;
  EG(exit_status) = status;
  _zend_bailout(const_cast<char *>(__FILE__), __LINE__);
}

bool condition(Frame &f, const znode &node) {
  TempVariable *owned;
  bool b = host_is_true(read_value(f, node, &owned));
  free_tmp(owned);
  return b;
}

void execute_op(Frame &f, zend_op *op) {
  void ***tsrm_ls = f.tsrm_ls;
  switch (op->opcode) {
    case ZEND_NOP:
    case ZEND_EXT_STMT:
    case ZEND_EXT_FCALL_BEGIN:
    case ZEND_EXT_FCALL_END:
    case ZEND_EXT_NOP:
    case ZEND_TICKS:
      return;
    case ZEND_ADD: case ZEND_SUB: case ZEND_MUL: case ZEND_DIV: case ZEND_MOD: case ZEND_SL:
    case ZEND_SR: case ZEND_CONCAT: case ZEND_BW_OR: case ZEND_BW_AND: case ZEND_BW_XOR:
    case ZEND_BOOL_XOR: case ZEND_IS_IDENTICAL: case ZEND_IS_NOT_IDENTICAL: case ZEND_IS_EQUAL:
    case ZEND_IS_NOT_EQUAL: case ZEND_IS_SMALLER: case ZEND_IS_SMALLER_OR_EQUAL:
      binary(f, op);
      return;
    case ZEND_BW_NOT:
    case ZEND_BOOL_NOT:
      unary(f, op);
      return;
    case ZEND_CAST:
      cast(f, op);
      return;
    case ZEND_QM_ASSIGN:
      store_tmp(f, op, owned_copy(f, op->op1));
      return;
    case ZEND_BOOL:
      store_bool(f, op, condition(f, op->op1));
      return;
    case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB: case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV:
    case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL: case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT:
    case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND: case ZEND_ASSIGN_BW_XOR:
      compound_assign(f, op);
      return;
    case ZEND_PRE_INC: case ZEND_PRE_DEC: case ZEND_POST_INC: case ZEND_POST_DEC:
      increment(f, op);
      return;
    case ZEND_ASSIGN:
      assign(f, op);
      return;
    case ZEND_ASSIGN_REF:
      assign_ref(f, op);
      return;
    case ZEND_ECHO:
    case ZEND_PRINT: {
      TempVariable *owned;
      write_value(read_value(f, op->op1, &owned), tsrm_ls);
      free_tmp(owned);
      if (op->opcode == ZEND_PRINT) store_long(f, op, 1);
      return;
    }
    case ZEND_JMP:
      f.next = jump_target(f, op->op1.u.opline_num);
      return;
    case ZEND_JMPZ:
    case ZEND_JMPNZ: {
      zend_uint target = jump_target(f, op->op2.u.opline_num);
      if (condition(f, op->op1) == (op->opcode == ZEND_JMPNZ)) f.next = target;
      return;
    }
    case ZEND_JMPZNZ: {
      zend_uint if_false = jump_target(f, op->op2.u.opline_num);
      zend_uint if_true = jump_target(f, op->extended_value);
      f.next = condition(f, op->op1) ? if_true : if_false;
      return;
    }
    case ZEND_JMPZ_EX:
    case ZEND_JMPNZ_EX: {
      zend_uint target = jump_target(f, op->op2.u.opline_num);
      bool b = condition(f, op->op1);
      store_bool(f, op, b);
      if (b == (op->opcode == ZEND_JMPNZ_EX)) f.next = target;
      return;
    }
    case ZEND_CASE: {
      zval *subject = peek_value(f, op->op1);
      TempVariable *owned;
      zval *label = read_value(f, op->op2, &owned);
      bool equal = host_compare(subject, label) == 0;
      free_tmp(owned);
      store_bool(f, op, equal);
      return;
    }
    case ZEND_SWITCH_FREE:
      switch_free(f, op);
      return;
    case ZEND_BRK:
    case ZEND_CONT:
      break_continue(f, op);
      return;
    case ZEND_INIT_STRING: {
      zval r;
      r.type = IS_STRING;
      r.value.str.val = empty_string;
      r.value.str.len = 0;
      store_tmp(f, op, r);
      return;
    }
    case ZEND_ADD_CHAR:
    case ZEND_ADD_STRING:
    case ZEND_ADD_VAR:
      string_builder(f, op);
      return;
    case ZEND_BEGIN_SILENCE:
      store_long(f, op, EG(error_reporting));
      EG(error_reporting) = 0;
      return;
    case ZEND_END_SILENCE: {
      if (op->op1.op_type != IS_TMP_VAR) bad_operand(op->op1);
      TempVariable *t = temp_at(f, op->op1.u.var);
      EG(error_reporting) = static_cast<int>(host_to_long(&t->tmp_var));
      free_tmp(t);
      return;
    }
    case ZEND_INIT_FCALL_BY_NAME:
      init_call(f, op);
      return;
    case ZEND_DO_FCALL:
      do_fcall(f, op);
      return;
    case ZEND_DO_FCALL_BY_NAME:
      do_fcall_by_name(f, op);
      return;
    case ZEND_RETURN:
      store_return_value(f, op);
      f.returned = true;
      return;
    case ZEND_RECV:
      receive(f, op);
      return;
    case ZEND_RECV_INIT:
      receive_with_default(f, op);
      return;
    case ZEND_SEND_VAL:
      send_value(f, op);
      return;
    case ZEND_SEND_VAR:
      if (op->extended_value == ZEND_DO_FCALL_BY_NAME &&
          sent_by_ref(pending_function(f), op->op2.u.opline_num))
        send_reference(f, op);
      else
        send_variable(f, op);
      return;
    case ZEND_SEND_REF:
      send_reference(f, op);
      return;
    case ZEND_SEND_VAR_NO_REF:
      send_variable_no_ref(f, op);
      return;
    case ZEND_NEW:
      new_object(f, op);
      return;
    case ZEND_JMP_NO_CTOR:
      jump_without_constructor(f, op);
      return;
    case ZEND_FREE:
      if (op->op1.op_type == IS_TMP_VAR) {
        free_tmp(temp_at(f, op->op1.u.var));
      } else {
        TempVariable *unused;
        read_value(f, op->op1, &unused);
      }
      return;
    case ZEND_INIT_ARRAY:
    case ZEND_ADD_ARRAY_ELEMENT:
      add_array_element(f, op);
      return;
    case ZEND_UNSET_VAR:
      unset_variable(f, op);
      return;
    case ZEND_UNSET_DIM_OBJ:
      unset_element(f, op);
      return;
    case ZEND_ISSET_ISEMPTY:
      isset_isempty(f, op);
      return;
    case ZEND_FE_RESET:
      foreach_reset(f, op);
      return;
    case ZEND_FE_FETCH:
      foreach_fetch(f, op);
      return;
    case ZEND_EXIT:
      exit_script(f, op);
    case ZEND_FETCH_R: case ZEND_FETCH_W: case ZEND_FETCH_RW: case ZEND_FETCH_IS:
    case ZEND_FETCH_FUNC_ARG: case ZEND_FETCH_UNSET:
      fetch_variable(f, op, mode_of(f, op));
      return;
    case ZEND_FETCH_DIM_R: case ZEND_FETCH_DIM_W: case ZEND_FETCH_DIM_RW: case ZEND_FETCH_DIM_IS:
    case ZEND_FETCH_DIM_FUNC_ARG: case ZEND_FETCH_DIM_UNSET:
      fetch_dimension(f, op, mode_of(f, op));
      return;
    case ZEND_FETCH_DIM_TMP_VAR:
      fetch_dimension(f, op, fetch_read);
      return;
    case ZEND_FETCH_OBJ_R: case ZEND_FETCH_OBJ_W: case ZEND_FETCH_OBJ_RW: case ZEND_FETCH_OBJ_IS:
    case ZEND_FETCH_OBJ_FUNC_ARG: case ZEND_FETCH_OBJ_UNSET:
      fetch_property(f, op, mode_of(f, op));
      return;
    case ZEND_FETCH_CONSTANT:
      fetch_constant(f, op);
      return;
    case ZEND_DECLARE_FUNCTION_OR_CLASS:
      declare(f, op);
      return;
    default:
      if (op->opcode <= ZEND_LAST_OPCODE)
        host_executor_fatal("Unsupported opcode %s (%u)", opcode_names[op->opcode], op->opcode);
      host_executor_fatal("Unsupported opcode %u", op->opcode);
  }
}

// Ops that may release variables, elements or properties (others than
// through the values they consume).
bool may_release(zend_uchar opcode) {
  switch (opcode) {
    case ZEND_ASSIGN: case ZEND_ASSIGN_REF: case ZEND_ASSIGN_ADD: case ZEND_ASSIGN_SUB:
    case ZEND_ASSIGN_MUL: case ZEND_ASSIGN_DIV: case ZEND_ASSIGN_MOD: case ZEND_ASSIGN_SL:
    case ZEND_ASSIGN_SR: case ZEND_ASSIGN_CONCAT: case ZEND_ASSIGN_BW_OR: case ZEND_ASSIGN_BW_AND:
    case ZEND_ASSIGN_BW_XOR: case ZEND_RECV: case ZEND_RECV_INIT: case ZEND_UNSET_VAR:
    case ZEND_UNSET_DIM_OBJ: case ZEND_FREE: case ZEND_SWITCH_FREE: case ZEND_BRK: case ZEND_CONT:
    case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME:
      return true;
    default:
      return false;
  }
}

// The ops after which a variable's slot in a symbol table may be gone:
// unsetting, and calls (the callee may unset globals).
bool may_remove_variables(zend_uchar opcode) {
  switch (opcode) {
    case ZEND_UNSET_VAR: case ZEND_UNSET_DIM_OBJ: case ZEND_DO_FCALL: case ZEND_DO_FCALL_BY_NAME:
      return true;
    default:
      return false;
  }
}

// Ends the script when the request has run longer than EG(timeout_seconds).
void check_time(HostThread *thread, void ***tsrm_ls) {
  if (std::chrono::steady_clock::now() < thread->execution_deadline) return;
  int seconds = EG(timeout_seconds);
  host_executor_fatal("Maximum execution time of %d second%s exceeded", seconds,
                      seconds == 1 ? "" : "s");
}

// Releases what the frame still holds when its op array ends: values left
// in temporaries, references that temporaries hold, calls begun and not made.
void release_frame(Frame &f) {
  void ***tsrm_ls = f.tsrm_ls;
  clean_garbage(f);
  for (zend_uint i = 0; f.temps && i < f.op_array->T; ++i) {
    TempVariable *t = &f.temps[i];
    if (t->locked) release_zval(t->locked, tsrm_ls);
    _zval_dtor(&t->tmp_var);
  }
  for (int i = 0; i < f.call_count; ++i)
    if (f.calls[i].object) release_zval(f.calls[i].object, tsrm_ls);
  if (f.calls) _efree(f.calls);
  if (f.temps && f.temps != f.inline_temps) _efree(f.temps);
}

void run(zend_op_array *op_array, void ***tsrm_ls, const CallInfo &call) {
  HostThread *thread = host_thread(tsrm_ls);
  if (op_array->type != ZEND_USER_FUNCTION)
    host_executor_fatal("Cannot execute a function record of type %d", op_array->type);
  if (thread->call_depth >= max_call_depth)
    host_executor_fatal("Maximum function nesting level of %d reached", max_call_depth);
  if (op_array->last && !op_array->opcodes) host_executor_fatal("Op array without its ops");
  if (op_array->last > op_array->size)
    host_executor_fatal("Op array with %u ops in room for %u", op_array->last, op_array->size);
  if (op_array->T > max_temporaries)
    host_executor_fatal("Op array with too many temporary variables (%u)", op_array->T);
  zend_uint first = 0;
  if (op_array->start_op && op_array->start_op != op_array->opcodes) {
    if (op_array->start_op < op_array->opcodes ||
        op_array->start_op >= op_array->opcodes + op_array->last)
      host_executor_fatal("Invalid first op of an op array");
    first = static_cast<zend_uint>(op_array->start_op - op_array->opcodes);
  }

  Frame f;
  memset(&f, 0, sizeof f);
  f.op_array = op_array;
  f.tsrm_ls = tsrm_ls;
  f.call = call;
  f.stack_floor = EG(argument_stack).top;
  f.function_state.function = reinterpret_cast<zend_function *>(op_array);
  if (op_array->T > inline_temporaries) {
    size_t bytes = static_cast<size_t>(op_array->T) * sizeof(TempVariable);
    f.temps = static_cast<TempVariable *>(host_executor_alloc(bytes));
    memset(f.temps, 0, bytes);
  } else {
    f.temps = f.inline_temps;
  }

  zend_op **outer_opline = EG(opline_ptr);
  zend_op_array *outer_op_array = EG(active_op_array);
  zend_function_state *outer_state = EG(function_state_ptr);
  zend_bool outer_in_execution = EG(in_execution);
  EG(opline_ptr) = &f.opline;
  EG(active_op_array) = op_array;
  EG(function_state_ptr) = &f.function_state;
  f.execute_data.op_array = op_array;
  f.execute_data.Ts = f.temps;
  f.execute_data.original_in_execution = outer_in_execution;
  f.execute_data.function_state.function = f.function_state.function;
  f.execute_data.prev_execute_data =
      reinterpret_cast<ExecuteData *>(EG(current_execute_data));
  EG(current_execute_data) = reinterpret_cast<zend_execute_data *>(&f.execute_data);
  EG(in_execution) = 1;
  // The time limit counts from the start of the outermost op array.
  bool timed = EG(timeout_seconds) > 0;
  if (timed && thread->call_depth == 0)
    thread->execution_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(EG(timeout_seconds));
  ++thread->call_depth;

  // Running past the last op ends the op array as a return without value.
  for (f.next = first; !f.returned && f.next < op_array->last;) {
    f.opline = &op_array->opcodes[f.next];
    f.execute_data.opline = f.opline;
    if (thread->op_budget_set) {
      if (thread->op_budget == 0) host_executor_fatal("Op budget exhausted");
      --thread->op_budget;
    }
    if (thread->opcode_counts) ++thread->opcode_counts[f.opline->opcode];
    ++f.next;
    execute_op(f, f.opline);
    release_written(f);
    if (may_release(f.opline->opcode)) ++f.epoch;
    if (may_remove_variables(f.opline->opcode)) ++f.variable_epoch;
    clean_garbage(f);
    if (timed && (++f.op_count & 0xFFFF) == 0) check_time(thread, tsrm_ls);
  }

  --thread->call_depth;
  release_frame(f);
  EG(opline_ptr) = outer_opline;
  EG(active_op_array) = outer_op_array;
  EG(function_state_ptr) = outer_state;
  EG(current_execute_data) =
      reinterpret_cast<zend_execute_data *>(f.execute_data.prev_execute_data);
  EG(in_execution) = outer_in_execution;
}

// ---------------------------------------------------------------- constants
struct BuiltinConstant {
  const char *name;
  int type;
  long number;
  const char *text;
  bool case_insensitive;
};

#if defined(_WIN32)
#define KESTRALON_PHP_OS "WINNT"
#define KESTRALON_DIRECTORY_SEPARATOR "\\"
#define KESTRALON_PATH_SEPARATOR ";"
#else
#define KESTRALON_PHP_OS "Linux"
#define KESTRALON_DIRECTORY_SEPARATOR "/"
#define KESTRALON_PATH_SEPARATOR ":"
#endif

const BuiltinConstant builtin_constants[] = {
    {"TRUE", IS_BOOL, 1, nullptr, true},
    {"FALSE", IS_BOOL, 0, nullptr, true},
    {"NULL", IS_NULL, 0, nullptr, true},
    {"E_ERROR", IS_LONG, E_ERROR, nullptr, false},
    {"E_WARNING", IS_LONG, E_WARNING, nullptr, false},
    {"E_PARSE", IS_LONG, E_PARSE, nullptr, false},
    {"E_NOTICE", IS_LONG, E_NOTICE, nullptr, false},
    {"E_CORE_ERROR", IS_LONG, E_CORE_ERROR, nullptr, false},
    {"E_CORE_WARNING", IS_LONG, E_CORE_WARNING, nullptr, false},
    {"E_COMPILE_ERROR", IS_LONG, E_COMPILE_ERROR, nullptr, false},
    {"E_COMPILE_WARNING", IS_LONG, E_COMPILE_WARNING, nullptr, false},
    {"E_USER_ERROR", IS_LONG, E_USER_ERROR, nullptr, false},
    {"E_USER_WARNING", IS_LONG, E_USER_WARNING, nullptr, false},
    {"E_USER_NOTICE", IS_LONG, E_USER_NOTICE, nullptr, false},
    {"E_ALL", IS_LONG, 2047, nullptr, false},
    {"PHP_VERSION", IS_STRING, 0, "4.3.11", false},
    {"PHP_OS", IS_STRING, 0, KESTRALON_PHP_OS, false},
    {"PHP_EOL", IS_STRING, 0, "\n", false},
    {"DIRECTORY_SEPARATOR", IS_STRING, 0, KESTRALON_DIRECTORY_SEPARATOR, false},
    {"PATH_SEPARATOR", IS_STRING, 0, KESTRALON_PATH_SEPARATOR, false},
};

bool builtin_constant(const char *name, size_t length, zval *result) {
  for (const BuiltinConstant &c : builtin_constants) {
    if (strlen(c.name) != length) continue;
    if (c.case_insensitive ? strncasecmp(c.name, name, length) != 0 : memcmp(c.name, name, length) != 0)
      continue;
    result->type = static_cast<zend_uchar>(c.type);
    result->refcount = 1;
    result->is_ref = 0;
    if (c.type == IS_STRING) {
      size_t n = strlen(c.text);
      char *text = static_cast<char *>(host_executor_alloc(n + 1));
      memcpy(text, c.text, n + 1);
      result->value.str.val = text;
      result->value.str.len = static_cast<int>(n);
    } else {
      result->value.lval = c.number;
    }
    return true;
  }
  return false;
}

// Case-insensitive constants are filed under a 0x01 byte and their
// lower-case name, next to the others under their names as written.
constexpr char insensitive_mark = '\x01';

zval **user_constant(HashTable *constants, const char *name, size_t length) {
  if (zval **slot = find_slot(constants, name, length)) return slot;
  char buffer[64];
  char *key = length + 1 < sizeof buffer ? buffer
                                          : static_cast<char *>(host_executor_alloc(length + 2));
  key[0] = insensitive_mark;
  memcpy(key + 1, name, length);
  key[length + 1] = 0;
  zend_str_tolower(key + 1, static_cast<unsigned>(length));
  zval **slot = find_slot(constants, key, length + 1);
  if (key != buffer) _efree(key);
  return slot;
}

}  // namespace

// ---------------------------------------------------------------- shared with operators and builtins
void host_executor_fatal(const char *format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  zend_error(E_ERROR, "%s", message);
  _zend_bailout(const_cast<char *>(__FILE__), __LINE__);
}

void *host_executor_alloc(size_t size) {
  void *p = _emalloc(size);
  if (!p) host_executor_fatal("Out of memory");
  return p;
}

zend_class_entry *host_standard_class(void ***tsrm_ls) {
  // Used when the class table has no stdClass: an empty class of the host's
  // own, never changed and shared by every thread.
  static int refcount = 1;
  static zend_class_entry standard = [] {
    zend_class_entry ce;
    memset(&ce, 0, sizeof ce);
    ce.type = ZEND_INTERNAL_CLASS;
    ce.name = const_cast<char *>("stdClass");
    ce.name_length = 8;
    ce.refcount = &refcount;
    return ce;
  }();
  void *data;
  if (EG(class_table) &&
      zend_hash_find(EG(class_table), const_cast<char *>("stdclass"), 9, &data) == SUCCESS)
    return static_cast<zend_class_entry *>(data);
  return &standard;
}

void host_object_init(zval *value, zend_class_entry *ce) {
  HashTable *properties = static_cast<HashTable *>(host_executor_alloc(sizeof(HashTable)));
  zend_hash_init(properties, 0, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  value->type = IS_OBJECT;
  value->value.obj.ce = ce;
  value->value.obj.properties = properties;
  // Each object gets copies of the defaults: of its class first, then of
  // each parent for what the classes below it do not declare.
  int depth = 0;
  for (zend_class_entry *c = ce; c && depth < max_class_depth; c = c->parent, ++depth) {
    for (Bucket *p = c->default_properties.pListHead; p; p = p->pListNext) {
      bool present = p->nKeyLength ? zend_hash_exists(properties, p->arKey, p->nKeyLength)
                                   : zend_hash_index_find(properties, p->h, nullptr) == SUCCESS;
      if (present) continue;
      zval *copy = copy_of(*static_cast<zval **>(p->pData));
      int stored = p->nKeyLength
                       ? host_hash_update_string(properties, p->arKey, p->nKeyLength, &copy,
                                                 sizeof(zval *), nullptr, HASH_ADD)
                       : zend_hash_index_update_or_next_insert(properties, p->h, &copy,
                                                               sizeof(zval *), nullptr, HASH_ADD);
      if (stored == FAILURE) {
        _zval_ptr_dtor(&copy);
        host_executor_fatal("Out of memory");
      }
    }
  }
}

zend_class_entry *host_find_class(const char *name, size_t length, void ***tsrm_ls) {
  if (!EG(class_table)) return nullptr;
  char buffer[64];
  char *key = lower_case_copy(name, length, buffer, sizeof buffer);
  void *data;
  int found = zend_hash_find(EG(class_table), key, key_length(length), &data);
  release_name(key, buffer);
  return found == SUCCESS ? static_cast<zend_class_entry *>(data) : nullptr;
}

zend_function *host_find_method(zend_class_entry *ce, const char *lcname, size_t length,
                                zend_class_entry **owner) {
  for (int depth = 0; ce && depth < max_class_depth; ce = ce->parent, ++depth) {
    void *data;
    if (zend_hash_find(&ce->function_table, const_cast<char *>(lcname), key_length(length),
                       &data) == SUCCESS) {
      if (owner) *owner = ce;
      return static_cast<zend_function *>(data);
    }
  }
  return nullptr;
}

bool host_find_constant(const char *name, size_t length, zval *result, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  if (thread->constants) {
    if (zval **slot = user_constant(thread->constants, name, length)) {
      *result = **slot;
      if (_zval_copy_ctor(result) == FAILURE) host_executor_fatal("Out of memory");
      result->refcount = 1;
      result->is_ref = 0;
      return true;
    }
  }
  return builtin_constant(name, length, result);
}

bool host_define_constant(const char *name, size_t length, const zval *value,
                          bool case_insensitive, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  zval existing;
  if (host_find_constant(name, length, &existing, tsrm_ls)) {
    _zval_dtor(&existing);
    return false;
  }
  if (!thread->constants) {
    HashTable *ht = static_cast<HashTable *>(host_executor_alloc(sizeof(HashTable)));
    zend_hash_init(ht, 8, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
    thread->constants = ht;
  }
  zval *copy = copy_of(value);
  if (!case_insensitive) {
    store_slot(thread->constants, name, length, copy);
    return true;
  }
  char *key = static_cast<char *>(host_executor_alloc(length + 2));
  key[0] = insensitive_mark;
  memcpy(key + 1, name, length);
  key[length + 1] = 0;
  zend_str_tolower(key + 1, static_cast<unsigned>(length));
  store_slot(thread->constants, key, length + 1, copy);
  _efree(key);
  return true;
}

// ---------------------------------------------------------------- entry points
void (*zend_execute)(zend_op_array *op_array, void ***tsrm_ls) = nullptr;

void host_executor_request_begin(void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  thread->exit_status = -1;
  thread->call_depth = 0;
  thread->constants = nullptr;
}

void host_executor_request_end(void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  if (thread->constants) {
    HashTable *constants = thread->constants;
    thread->constants = nullptr;
    zend_hash_destroy(constants);
    _efree(constants);
  }
  thread->call_depth = 0;
}

// The executor that host_startup points zend_execute at.
void execute(zend_op_array *op_array, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  if (thread->execute_hook && thread->call_depth == 0) {
    thread->execute_hook(op_array, thread->execute_hook_context, tsrm_ls);
    return;
  }
  if (!op_array) host_executor_fatal("No op array to execute");
  // The main op array runs in the symbol table that is active, with the
  // caller's arguments out of its reach.
  CallInfo call{EG(argument_stack).top, 0, nullptr};
  run(op_array, tsrm_ls, call);
}

void host_set_op_budget(unsigned long budget, unsigned long *counts, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  thread->op_budget = budget;
  thread->op_budget_set = budget != 0;
  thread->opcode_counts = counts;
}

void host_set_execute_hook(HostExecuteHook hook, void *context, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  thread->execute_hook = hook;
  thread->execute_hook_context = context;
}
