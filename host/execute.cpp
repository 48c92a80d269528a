// The stand-in executor: runs rebuilt op arrays with the semantics of the
// host's own executor, and checks every operand that the host would trust.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "host/host_internal.h"
#include "shell/zend_opcodes.h"

namespace {

// One temporary of a running op array: a value of its own for IS_TMP_VAR,
// a pointer to the slot of a variable for IS_VAR.
struct TempVariable {
  zval tmp_var;
  zval **ptr_ptr;
  zval *ptr;
};

struct Frame {
  zend_op_array *op_array;
  zend_op *opline;
  TempVariable *temps;
  void ***tsrm_ls;
};

// Ends the script with a host fatal error. zend_error bails out itself; the
// bailout after it covers a host that was told to let errors return.
[[noreturn]] void fatal(const char *format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  zend_error(E_ERROR, "%s", message);
  _zend_bailout(const_cast<char *>(__FILE__), __LINE__);
}

TempVariable *temp_of(Frame &frame, const znode &node) {
  if (node.u.var >= frame.op_array->T)
    fatal("Invalid temporary variable %u (the op array has %u)", node.u.var, frame.op_array->T);
  return &frame.temps[node.u.var];
}

// The value of an operand for reading. `owned` is set when the operand is a
// temporary whose value the op consumes.
zval *read_operand(Frame &frame, const znode &node, bool &owned) {
  owned = false;
  switch (node.op_type) {
    case IS_CONST:
      return const_cast<zval *>(&node.u.constant);
    case IS_TMP_VAR:
      owned = true;
      return &temp_of(frame, node)->tmp_var;
    case IS_VAR: {
      TempVariable *t = temp_of(frame, node);
      if (t->ptr_ptr && *t->ptr_ptr) return *t->ptr_ptr;
      fatal("Temporary variable %u is read before it is set", node.u.var);
    }
    default:
      fatal("Invalid operand type %d", node.op_type);
  }
}

void release_operand(Frame &frame, const znode &node, bool owned) {
  if (!owned) return;
  zval *value = &temp_of(frame, node)->tmp_var;
  _zval_dtor(value);
  value->type = IS_NULL;
}

void write_printable(zval *value, void ***tsrm_ls) {
  char buffer[64];
  switch (value->type) {
    case IS_STRING:
      host_write_output(value->value.str.val, static_cast<size_t>(value->value.str.len), tsrm_ls);
      break;
    case IS_LONG:
      host_write_output(buffer, static_cast<size_t>(snprintf(buffer, sizeof buffer, "%ld",
                                                             value->value.lval)), tsrm_ls);
      break;
    case IS_DOUBLE:
      host_write_output(buffer, static_cast<size_t>(snprintf(buffer, sizeof buffer, "%.*G", 14,
                                                             value->value.dval)), tsrm_ls);
      break;
    case IS_BOOL:
      if (value->value.lval) host_write_output("1", 1, tsrm_ls);
      break;
    case IS_ARRAY:
      host_write_output("Array", 5, tsrm_ls);
      break;
    case IS_OBJECT:
      host_write_output("Object", 6, tsrm_ls);
      break;
    default:
      break;
  }
}

void store_return_value(Frame &frame, const znode &node) {
  void ***tsrm_ls = frame.tsrm_ls;
  bool owned;
  zval *value = read_operand(frame, node, owned);
  zval **slot = EG(return_value_ptr_ptr);
  if (!slot) {
    release_operand(frame, node, owned);
    return;
  }
  if (!owned && !(value->is_ref && value->refcount > 0) &&
      value != EG(uninitialized_zval_ptr)) {
    *slot = value;
    ++value->refcount;
    return;
  }
  zval *copy = static_cast<zval *>(_emalloc(sizeof(zval)));
  if (!copy) fatal("Out of memory");
  *copy = *value;
  if (owned) value->type = IS_NULL;
  else _zval_copy_ctor(copy);
  copy->refcount = 1;
  copy->is_ref = 0;
  *slot = copy;
}

void run(zend_op_array *op_array, void ***tsrm_ls) {
  if (op_array->last && !op_array->opcodes) fatal("Op array without ops");
  Frame frame{};
  frame.op_array = op_array;
  frame.tsrm_ls = tsrm_ls;
  if (op_array->T) {
    frame.temps = static_cast<TempVariable *>(_emalloc(op_array->T * sizeof(TempVariable)));
    if (!frame.temps) fatal("Out of memory");
    memset(frame.temps, 0, op_array->T * sizeof(TempVariable));
  }
  zend_op **saved_opline_ptr = EG(opline_ptr);
  zend_op_array *saved_active = EG(active_op_array);
  EG(active_op_array) = op_array;
  EG(opline_ptr) = &frame.opline;
  frame.opline = op_array->opcodes;
  zend_uint index = 0;
  while (index < op_array->last) {
    zend_op *op = &op_array->opcodes[index];
    frame.opline = op;
    ++index;
    switch (op->opcode) {
      case ZEND_NOP:
      case ZEND_EXT_STMT:
      case ZEND_EXT_FCALL_BEGIN:
      case ZEND_EXT_FCALL_END:
      case ZEND_EXT_NOP:
      case ZEND_TICKS:
        break;
      case ZEND_ECHO: {
        bool owned;
        zval *value = read_operand(frame, op->op1, owned);
        write_printable(value, tsrm_ls);
        release_operand(frame, op->op1, owned);
        break;
      }
      case ZEND_RETURN:
        store_return_value(frame, op->op1);
        index = op_array->last;
        break;
      case ZEND_EXIT: {
        HostThread *thread = host_thread(tsrm_ls);
        thread->exit_status = 0;
        if (op->op1.op_type != IS_UNUSED) {
          bool owned;
          zval *value = read_operand(frame, op->op1, owned);
          if (value->type == IS_LONG) thread->exit_status = static_cast<int>(value->value.lval);
          else write_printable(value, tsrm_ls);
          release_operand(frame, op->op1, owned);
        }
        EG(exit_status) = thread->exit_status;
        _zend_bailout(const_cast<char *>(__FILE__), __LINE__);
      }
      default:
        fatal("Unsupported opcode %u", op->opcode);
    }
  }
  if (frame.temps) _efree(frame.temps);
  EG(opline_ptr) = saved_opline_ptr;
  EG(active_op_array) = saved_active;
}

}  // namespace

void host_executor_request_begin(void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  thread->exit_status = -1;
  thread->call_depth = 0;
}

void host_executor_request_end(void ***) {}

void zend_execute(zend_op_array *op_array, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  if (thread->execute_hook && thread->call_depth == 0) {
    thread->execute_hook(op_array, thread->execute_hook_context, tsrm_ls);
    return;
  }
  ++thread->call_depth;
  run(op_array, tsrm_ls);
  --thread->call_depth;
}

void host_set_execute_hook(HostExecuteHook hook, void *context, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  thread->execute_hook = hook;
  thread->execute_hook_context = context;
}
