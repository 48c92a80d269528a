// The six cursor primitives. Each checks what is left before it touches a
// byte, and a failed read consumes nothing: the cursor stays where it was.
#include <string.h>

#include "decode/decode_internal.h"
#include "shell/loader_errors.h"

namespace {
char decode_source_name[] = "decode";
}

void decode_failure(unsigned line) { _zend_bailout(decode_source_name, line); }

unsigned char read_u8(ReadCursor &cursor) {
  if (cursor.remaining < 1) decode_failure(__LINE__);
  cursor.remaining -= 1;
  return *cursor.pos++;
}

uint32_t read_u32(ReadCursor &cursor) {
  if (cursor.remaining < 4) decode_failure(__LINE__);
  const unsigned char *p = cursor.pos;
  uint32_t word = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                  ((uint32_t)p[3] << 24);
  cursor.pos += 4;
  cursor.remaining -= 4;
  return word;
}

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

const unsigned char *read_counted_ref(ReadCursor &cursor, uint32_t &length) {
  // The word and its bytes are checked together, so that a length too large
  // for what is left consumes nothing at all.
  if (cursor.remaining < 4) decode_failure(__LINE__);
  ReadCursor after = cursor;
  uint32_t n = read_u32(after);
  if (after.remaining < n) decode_failure(__LINE__);
  length = n;
  cursor.pos = after.pos + n;
  cursor.remaining = after.remaining - n;
  return n ? after.pos : nullptr;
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
