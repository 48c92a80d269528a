// The compiled-image reader: rebuilds the host's classes, functions and main
// op array from the serialized image, and declares them in the executor.
//
// Every read goes through the six ReadCursor primitives. Running out of bytes,
// or meeting a byte that the format does not allow, ends the request through
// the host's bailout without a message; what was built so far is left to the
// request's allocator. Records are allocated, zero-filled, then filled in, so
// that a bailout halfway leaves structures the host can still destroy.
#ifndef KESTRALON_DECODE_DECODE_H
#define KESTRALON_DECODE_DECODE_H

#include <stdint.h>

#include "shell/zend.h"

// Reading position in a caller's buffer.
struct ReadCursor {
  const unsigned char *pos;  // next unread byte
  uint32_t remaining;        // unread bytes from pos to the end of the span
};

// ---------------------------------------------------------------- primitives
// Ends the request through the host's bailout without a message, handing the
// host the reader's source name and the line of the failing check for its
// diagnostics only. Kept out of line: the primitives below are inlined into
// every record reader, and their failure path is the rare one.
[[noreturn]] void decode_failure(unsigned line);

// Each primitive checks what is left before it touches a byte, and a failed
// read consumes nothing: the cursor stays where it was. The four that copy
// nothing are defined here, so that they are inlined into the record readers.
inline unsigned char read_u8(ReadCursor &cursor) {
  if (cursor.remaining < 1) [[unlikely]]
    decode_failure(__LINE__);
  cursor.remaining -= 1;
  return *cursor.pos++;
}

// Little-endian.
inline uint32_t read_u32(ReadCursor &cursor) {
  if (cursor.remaining < 4) [[unlikely]]
    decode_failure(__LINE__);
  const unsigned char *p = cursor.pos;
  uint32_t word = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                  ((uint32_t)p[3] << 24);
  cursor.pos += 4;
  cursor.remaining -= 4;
  return word;
}

// Zero-terminated text: an engine copy with its terminator, or null for an
// empty text.
char *read_cstring(ReadCursor &cursor);
// Zero-terminated text in place, or null for an empty text.
const char *read_cstring_ref(ReadCursor &cursor);
// Counted text: stores n in `length`; an engine copy of the n bytes with a 0
// appended, or null for n = 0.
char *read_counted_string(ReadCursor &cursor, uint32_t &length);

// Counted text in place: stores n in `length`; the address of the n bytes, or
// null for n = 0. The word and its bytes are checked together, so that a
// length too large for what is left consumes nothing at all.
inline const unsigned char *read_counted_ref(ReadCursor &cursor, uint32_t &length) {
  if (cursor.remaining < 4) [[unlikely]]
    decode_failure(__LINE__);
  const unsigned char *p = cursor.pos;
  uint32_t n = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
  if (cursor.remaining - 4 < n) [[unlikely]]
    decode_failure(__LINE__);
  length = n;
  cursor.pos = p + 4 + n;
  cursor.remaining -= 4 + n;
  return n ? p + 4 : nullptr;
}

// ---------------------------------------------------------------- values and tables
// Item reader of a table: fills `target` (an in-place record) or allocates
// the item (pointer tables pass null) and returns it.
typedef void *(*ItemReader)(void *target, ReadCursor &cursor TSRMLS_DC);

// Fills `target` from a value record with header (table items; a refcount
// whose low 16 bits are 0 reads as 1) or without (constant operands, which get
// is_ref 1 and refcount 2); returns `target`.
zval *read_zval(zval *target, int with_header, ReadCursor &cursor TSRMLS_DC);
double read_double(ReadCursor &cursor);
// Reads a table record into `table` (set up by the caller) or, when null, into
// a new table: none for a count of 0; a table of zval pointers (data size of
// a pointer) gets _zval_ptr_dtor as its destructor at once. In-place tables
// (any other data size) hold whole zend_function records: the method tables.
// Under a string key already present the first element stays and the one
// just read is destroyed; a repeated integer index replaces the earlier one.
HashTable *read_hash(HashTable *table, uint32_t data_size, ItemReader item_reader,
                     ReadCursor &cursor TSRMLS_DC);
void *read_array_element(void *target, ReadCursor &cursor TSRMLS_DC);
void *read_static_variable(void *target, ReadCursor &cursor TSRMLS_DC);

// Deepest nesting of arrays inside one value: an array may hold arrays down to
// this many levels, counting itself; one level more bails out. Reading
// recurses once per level, and this bound keeps the reader's stack use small
// on the smallest thread stacks the host runs on, far above what scripts
// write.
constexpr unsigned max_value_depth = 64;

// ---------------------------------------------------------------- function records
// Number of rows of the layout table: opcodes 0 to 106.
constexpr unsigned opcode_layout_rows = 107;
extern const uint16_t OpcodeLayoutTable[opcode_layout_rows];

uint16_t opcode_layout(unsigned opcode, uint32_t version);
zend_uchar *read_arg_types(ReadCursor &cursor);
void read_znode(znode *target, ReadCursor &cursor TSRMLS_DC);
// Reads one function record into `target` (a whole zend_function) or, when
// null, into a new engine block; returns the record. Internal function
// records get a handler that ends the script with a fatal error: the image
// holds no code for them.
void *read_op_array(void *target, ReadCursor &cursor TSRMLS_DC);
// The per-extension step of the op-array constructor hook: `data` is the
// host's zend_extension record, `arg` the new op array.
void call_op_array_ctor(void *data, void *arg TSRMLS_DC);

// ---------------------------------------------------------------- classes and the image
zend_class_entry *read_class_entry(zend_class_entry *target, ReadCursor &cursor TSRMLS_DC);

// Reads a whole image: checks its header, declares its classes and functions
// in the executor's tables and returns the main op array (an engine block),
// or null when the header is refused or the image holds no user main record.
zend_op_array *read_compiled_image(ReadCursor &cursor TSRMLS_DC);

#endif
