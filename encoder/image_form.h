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

// Puts everything one compile made in that form: the main op array, and the
// user functions and methods of the classes that the compile added to the
// compiler's tables after the first `functions_before` and `classes_before`
// entries. A subclass declared in the same file holds copies of the op arrays
// of the methods it inherits, which share their opcodes with the parent's
// (the compiler's inheritance adds a reference to each, Zend/zend_compile.c):
// each shared op array is rewritten once, and every copy then takes the new
// opcodes. Returns false, with `line` set, as to_image_form does.
bool compile_to_image_form(zend_op_array *main, HashTable *functions, uint functions_before,
                           HashTable *classes, uint classes_before, unsigned *line TSRMLS_DC);

#endif
