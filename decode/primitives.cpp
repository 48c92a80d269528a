// The cursor primitives that copy, and the reader's failure routine; the
// others are inline in decode.h. Each checks what is left before it touches a
// byte, and a failed read consumes nothing: the cursor stays where it was.
#include <string.h>

#include "decode/decode_internal.h"
#include "shell/loader_errors.h"

namespace {
char decode_source_name[] = "decode";
}

[[gnu::cold, gnu::noinline]] void decode_failure(unsigned line) { _zend_bailout(decode_source_name, line); }

// Length of the zero-terminated text at the cursor, without its terminator;
// bails out when no 0 byte is left.
static uint32_t cstring_length(const ReadCursor &cursor) {
  if (cursor.remaining == 0) decode_failure(__LINE__);
  const void *end = memchr(cursor.pos, 0, cursor.remaining);
  if (!end) decode_failure(__LINE__);
  return (uint32_t)((const unsigned char *)end - cursor.pos);
}

char *read_cstring(ReadCursor &cursor) {
  uint32_t n = cstring_length(cursor);
  const unsigned char *text = cursor.pos;
  cursor.pos += n + 1;
  cursor.remaining -= n + 1;
  if (n == 0) return nullptr;
  char *copy = (char *)_emalloc((size_t)n + 1);
  require_memory(copy);
  memcpy(copy, text, (size_t)n + 1);
  return copy;
}

const char *read_cstring_ref(ReadCursor &cursor) {
  uint32_t n = cstring_length(cursor);
  const unsigned char *text = cursor.pos;
  cursor.pos += n + 1;
  cursor.remaining -= n + 1;
  return n ? (const char *)text : nullptr;
}

char *read_counted_string(ReadCursor &cursor, uint32_t &length) {
  const unsigned char *bytes = read_counted_ref(cursor, length);
  if (!bytes) return nullptr;
  // length <= remaining < 2^32 - 4, so length + 1 cannot wrap.
  char *copy = (char *)_emalloc((size_t)length + 1);
  require_memory(copy);
  memcpy(copy, bytes, length);
  copy[length] = 0;
  return copy;
}
