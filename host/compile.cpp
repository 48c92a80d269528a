// Destruction of compiled code: op arrays, functions and classes, in the
// forms the host's tables and the image reader build them.
//
// Who owns what:
// - A user op array record owns its static-variable table; the op array it
//   shares with other records owns, once its refcount drops to 0, its
//   refcount block, its opcodes with their constant operands, its
//   name, its argument types and its break/continue array. Its file name is
//   shared (the running script's name) and never released here. The op
//   array's own block belongs to whoever allocated it.
// - An internal function record owns its name and argument-type blocks only
//   when they are blocks of the request allocator: records rebuilt from an
//   image are; records of the function registry point into their module's
//   static function table and own nothing.
// - A class entry owns (at refcount 0) its name, its refcount block and its
//   two tables.
#include <stdlib.h>

#include "host/host_internal.h"

namespace {
void call_op_array_dtor(void *data, void *op_array, void ***) {
  zend_extension *extension = static_cast<zend_extension *>(data);
  if (extension->op_array_dtor) extension->op_array_dtor(static_cast<zend_op_array *>(op_array));
}

void destroy_operand(znode *operand) {
  if (operand->op_type == IS_CONST) _zval_dtor(&operand->u.constant);
}
}  // namespace

void destroy_op_array(zend_op_array *op_array) {
  void ***tsrm_ls = host_current_handle();
  // Each copy of a shared op array holds its own static-variable table (a
  // declaration that binds a function under its name takes the table over
  // and leaves the original record none), so the table goes with the copy.
  if (op_array->static_variables) {
    zend_hash_destroy(op_array->static_variables);
    _efree(op_array->static_variables);
    op_array->static_variables = nullptr;
  }
  // As the engine does, the refcount and the opcodes are taken as present:
  // a record without them is a fault of whoever built it, and ends here as
  // loudly as the engine's dereference of a null pointer would.
  if (!op_array->refcount) host_fatal("op array %p destroyed without a refcount block", op_array);
  if (*op_array->refcount == 0) host_fatal("op array %p destroyed with refcount 0", op_array);
  if (--*op_array->refcount > 0) return;
  _efree(op_array->refcount);
  op_array->refcount = nullptr;
  if (!op_array->opcodes) host_fatal("op array %p destroyed without an opcodes block", op_array);
  if (op_array->last > op_array->size)
    host_fatal("op array %p has %u ops in room for %u", op_array, op_array->last, op_array->size);
  for (zend_uint i = 0; i < op_array->last; ++i) {
    zend_op *op = &op_array->opcodes[i];
    destroy_operand(&op->op1);
    destroy_operand(&op->op2);
    destroy_operand(&op->result);
  }
  _efree(op_array->opcodes);
  op_array->opcodes = nullptr;
  if (op_array->function_name) _efree(op_array->function_name);
  if (op_array->arg_types) _efree(op_array->arg_types);
  if (op_array->brk_cont_array) _efree(op_array->brk_cont_array);
  op_array->function_name = nullptr;
  op_array->arg_types = nullptr;
  op_array->brk_cont_array = nullptr;
  // The engine calls the extensions' destructor hook only for op arrays
  // that finished compiling, as every rebuilt one has.
  if (op_array->done_pass_two)
    zend_llist_apply_with_argument(&zend_extensions, call_op_array_dtor, op_array, tsrm_ls);
}

void destroy_zend_function(zend_function *function) {
  switch (function->type) {
    case ZEND_USER_FUNCTION:
      destroy_op_array(&function->op_array);
      break;
    case ZEND_INTERNAL_FUNCTION: {
      void ***tsrm_ls = host_current_handle();
      zend_internal_function *internal = &function->internal_function;
      if (host_is_engine_block(internal->function_name, tsrm_ls)) {
        _efree(internal->function_name);
        internal->function_name = nullptr;
      }
      if (host_is_engine_block(internal->arg_types, tsrm_ls)) {
        _efree(internal->arg_types);
        internal->arg_types = nullptr;
      }
      break;
    }
    default:
      break;
  }
}

void destroy_zend_class(zend_class_entry *ce) {
  // As the engine does: the refcount block and the name are taken as
  // present, and released without a look.
  if (!ce->refcount) host_fatal("class entry %p destroyed without a refcount block", ce);
  if (*ce->refcount == 0) host_fatal("class entry %p destroyed with refcount 0", ce);
  if (--*ce->refcount > 0) return;
  switch (ce->type) {
    case ZEND_USER_CLASS:
      _efree(ce->name);
      _efree(ce->refcount);
      break;
    case ZEND_INTERNAL_CLASS:
      if (!ce->name) host_fatal("class entry %p destroyed without a name", ce);
      free(ce->name);
      free(ce->refcount);
      break;
    default:
      return;
  }
  ce->name = nullptr;
  ce->refcount = nullptr;
  zend_hash_destroy(&ce->function_table);
  zend_hash_destroy(&ce->default_properties);
}
