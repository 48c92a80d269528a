// The compiled code in the form the encoder writes it: what differs from the
// compiler's own output only where the image cannot, or need not, hold it as
// the compiler left it.
//
//   - Keyless foreach loops in the pair form (foreach_pairs.h).
//   - No stray words: the compiler copies some unused operands from its
//     parser stack, whose words it never set (the missing index of `$a[]`
//     in the ZEND_FETCH_DIM_* ops); the executor tests only their type. The
//     words are cleared, so that the same source always gives the same image.
#ifndef KESTRALON_ENCODER_IMAGE_FORM_H
#define KESTRALON_ENCODER_IMAGE_FORM_H

#include "encoder/engine.h"

// Puts one op array in that form. Returns false, with `line` set, for a loop
// that the rewrite does not know; the op array is then as it was.
bool to_image_form(zend_op_array *op_array, unsigned *line TSRMLS_DC);

#endif
