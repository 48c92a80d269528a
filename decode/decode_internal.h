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

#endif
