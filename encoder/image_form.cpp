// The compiled code in the form the encoder writes it; see image_form.h.
#include "encoder/image_form.h"

#include <string.h>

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
