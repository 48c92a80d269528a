// What the image reader's source files share among themselves.
#ifndef KESTRALON_DECODE_DECODE_INTERNAL_H
#define KESTRALON_DECODE_DECODE_INTERNAL_H

#include "decode/decode.h"

// The reader's one failure routine: ends the request through the host's
// bailout without a message, handing the host the reader's source name and
// the line of the failing check for its diagnostics only.
[[noreturn]] void decode_failure(unsigned line);

// Handler given to every internal function record: the image holds no code
// for such a record, so a call of it ends the script with a fatal error
// instead of reaching a missing handler.
void missing_code_handler(INTERNAL_FUNCTION_PARAMETERS);

// The bounds check of a rebuilt user op array against what the host's
// executor indexes with the numbers in its ops: temporaries, jump targets,
// break and continue elements, argument numbers and the argument stack.
// An op array out of bounds is refused as a broken record is: the record
// that holds it is released (the main op array, a function record, or a
// class entry with its methods), and the reader fails. Internal function
// records pass.
bool op_array_passes_check(const zend_op_array *op_array);
void check_main_op_array(zend_op_array *op_array);
void check_function(zend_function *function);
void check_class_methods(zend_class_entry *ce);
// For benchmarks only: true skips the check, to measure the load without it.
extern bool op_array_check_skipped;

#endif
