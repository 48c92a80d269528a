// Keyless foreach loops in the pair form.
//
// From PHP 4.3.10 on, the compiler turns `foreach ($a as $v)` into a
// ZEND_FE_FETCH without ZEND_FE_FETCH_WITH_KEY in its extended value, whose
// result is the element itself, assigned straight to $v. An encoded script
// stores no extended value for ZEND_FE_FETCH: the loader always gives it
// ZEND_FE_FETCH_WITH_KEY, so the fetch yields the [value, key] pair. Every
// PHP 4.3 compiler before 4.3.10 writes the keyless loop for that pair:
//
//   FE_FETCH      T(pair) <- the array           FE_FETCH      T(value) <- ...
//   (fetches of $v)                              (fetches of $v)
//   FETCH_DIM_TMP_VAR  V <- T(pair)[0]       instead of
//   ASSIGN        $v, V                          ASSIGN        $v, T(value)
//   FREE          T(pair)
//
// pair_keyless_foreach rewrites an op array compiled by 4.3.10 or later into
// that form: it inserts the element fetch before the assignment and the free
// after it, gives the fetch a new temporary, and moves every op number that
// the op array holds (jump targets, loop ends, break and continue elements).
// With an older compiler there is nothing to rewrite.
#ifndef KESTRALON_ENCODER_FOREACH_PAIRS_H
#define KESTRALON_ENCODER_FOREACH_PAIRS_H

#include "encoder/engine.h"

// Rewrites every keyless ZEND_FE_FETCH of `op_array`. Returns the number of
// loops rewritten, or -1 (and leaves the op array as it was) when a loop does
// not have the shape the compiler gives it; `line` then holds its line.
int pair_keyless_foreach(zend_op_array *op_array, unsigned *line TSRMLS_DC);

#endif
