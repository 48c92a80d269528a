// The compiled code in the form the encoder writes it; see image_form.h.
#include "encoder/image_form.h"

#include <string.h>

#include <vector>

#include "encoder/foreach_pairs.h"

namespace {

bool fetches_dimension(zend_uchar opcode) {
  switch (opcode) {
    case ZEND_FETCH_DIM_R:
    case ZEND_FETCH_DIM_W:
    case ZEND_FETCH_DIM_RW:
    case ZEND_FETCH_DIM_IS:
    case ZEND_FETCH_DIM_FUNC_ARG:
    case ZEND_FETCH_DIM_UNSET:
    case ZEND_FETCH_DIM_TMP_VAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool to_image_form(zend_op_array *op_array, unsigned *line TSRMLS_DC) {
  // Runs first because a rewrite replaces the opcodes array and raises last, both of which the
  // loop below reads afresh; 0 means no keyless loop and is success.
  if (pair_keyless_foreach(op_array, line TSRMLS_CC) < 0) return false;
  for (zend_uint i = 0; i < op_array->last; i++) {
    zend_op &op = op_array->opcodes[i];
    if (fetches_dimension(op.opcode) && op.op2.op_type == IS_UNUSED) {
      // The memset also zeroes op_type, so the next line must set it again, or the operand would
      // no longer read as unused.
      memset(&op.op2, 0, sizeof op.op2);
      op.op2.op_type = IS_UNUSED;
    }
  }
  return true;
}

namespace {

// The entries of `table` after its first `before`.
Bucket *added_entries(HashTable *table, uint before) {
  Bucket *p = table->pListHead;
  for (uint i = 0; p && i < before; i++) p = p->pListNext;
  return p;
}

}  // namespace

bool compile_to_image_form(zend_op_array *main, HashTable *functions, uint functions_before,
                           HashTable *classes, uint classes_before, unsigned *line TSRMLS_DC) {
  std::vector<zend_op_array *> arrays{main};
  for (Bucket *p = added_entries(classes, classes_before); p; p = p->pListNext) {
    zend_class_entry *ce = (zend_class_entry *)p->pData;
    for (Bucket *m = ce->function_table.pListHead; m; m = m->pListNext) {
      zend_function *f = (zend_function *)m->pData;
      if (f->type == ZEND_USER_FUNCTION) arrays.push_back(&f->op_array);
    }
  }
  for (Bucket *p = added_entries(functions, functions_before); p; p = p->pListNext) {
    zend_function *f = (zend_function *)p->pData;
    if (f->type == ZEND_USER_FUNCTION) arrays.push_back(&f->op_array);
  }
  // Copies of one op array share its opcodes (and its reference count).
  for (size_t i = 0; i < arrays.size(); i++) {
    zend_op_array *a = arrays[i];
    zend_op *before = a->opcodes;
    bool copy = false;
    for (size_t j = 0; j < i && !copy; j++) copy = arrays[j]->refcount == a->refcount;
    if (copy) continue;
    if (!to_image_form(a, line TSRMLS_CC)) return false;
    for (size_t j = i + 1; j < arrays.size(); j++) {
      zend_op_array *other = arrays[j];
      if (other->opcodes != before || other->refcount != a->refcount) continue;
      other->opcodes = a->opcodes;
      other->last = a->last;
      other->size = a->size;
      other->T = a->T;
      other->start_op = a->start_op;
    }
  }
  return true;
}
