// Value records and table records: the host's zvals and hash tables, with
// arrays nested inside values up to max_value_depth levels.
#include <math.h>
#include <string.h>

#include "decode/decode_internal.h"
#include "shell/loader_errors.h"
#include "shell/loader_globals.h"

namespace {

// Type byte that stands for the name of the file being run.
constexpr unsigned char file_name_type = 127;

zval *read_value(zval *target, int with_header, unsigned depth, ReadCursor &cursor TSRMLS_DC);
HashTable *read_table(HashTable *table, uint32_t data_size, ItemReader item_reader,
                      unsigned depth, ReadCursor &cursor TSRMLS_DC);

// An array value's table, read at `depth` (the number of arrays around its
// elements). Never null: an empty array still gets its own table.
HashTable *read_array_table(unsigned depth, ReadCursor &cursor TSRMLS_DC) {
  HashTable *table = read_table(nullptr, sizeof(zval *), nullptr, depth, cursor TSRMLS_CC);
  if (!table) {
    table = (HashTable *)_emalloc(sizeof(HashTable));
    require_memory(table);
    zend_hash_init(table, 0, nullptr, (dtor_func_t)_zval_ptr_dtor, 0);
  }
  return table;
}

void read_text_payload(zval *target, ReadCursor &cursor) {
  uint32_t length;
  char *text = read_counted_string(cursor, length);
  target->value.str.val = text ? text : empty_string;
  target->value.str.len = (int)length;
}

void read_file_name_payload(zval *target TSRMLS_DC) {
  target->type = IS_STRING;
  const char *name = LG(current_file_name);
  if (!name) {
    target->value.str.val = empty_string;
    target->value.str.len = 0;
    return;
  }
  char *copy = _estrdup(name);
  require_memory(copy);
  target->value.str.val = copy;
  target->value.str.len = (int)LG(current_file_name_length);
}

zval *read_value(zval *target, int with_header, unsigned depth, ReadCursor &cursor TSRMLS_DC) {
  unsigned char type = read_u8(cursor);
  target->type = type;
  if (with_header) {
    target->is_ref = read_u8(cursor);
    // Only the low 16 bits are the host's refcount. A table item is held by
    // its table, so a refcount of 0 would have the item released while the
    // table still points at it: such an item is read as held once.
    target->refcount = (zend_ushort)(read_u32(cursor) & 0xFFFF);
    if (target->refcount == 0) target->refcount = 1;
  } else {
    // Constant operands of a finished op array.
    target->is_ref = 1;
    target->refcount = 2;
  }
  switch (type & 0x7F) {
    case IS_NULL:
      break;
    case IS_LONG:
      target->value.lval = (long)(int32_t)read_u32(cursor);
      break;
    case IS_DOUBLE:
      target->value.dval = read_double(cursor);
      break;
    case IS_STRING:
    case IS_CONSTANT:
      read_text_payload(target, cursor);
      break;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      if (depth >= max_value_depth) decode_failure(__LINE__);
      target->value.ht = read_array_table(depth + 1, cursor TSRMLS_CC);
      break;
    case IS_BOOL:
      target->value.lval = read_u8(cursor);
      break;
    case file_name_type:
      read_file_name_payload(target TSRMLS_CC);
      break;
    default:  // objects, resources and unknown types
      decode_failure(__LINE__);
  }
  return target;
}

// A value item of a pointer table: a value record with header in a new zval.
zval *read_element(unsigned depth, ReadCursor &cursor TSRMLS_DC) {
  zval *item = (zval *)_emalloc(sizeof(zval));
  require_memory(item);
  memset(item, 0, sizeof(zval));
  return read_value(item, 1, depth, cursor TSRMLS_CC);
}

// The key of a table element: the key bytes in place with their length, or,
// for a key length of 0, null with the integer index. The word holds the
// index's 32 bits; where the host's index is wider, it is widened as the
// signed number it is (-1 stays -1, as the host's integers do).
const unsigned char *read_element_key(uint32_t &length, ulong &index, ReadCursor &cursor) {
  const unsigned char *key = read_counted_ref(cursor, length);
  index = key ? 0 : (ulong)(long)(int32_t)read_u32(cursor);
  return key;
}

// Stores one element: under a string key with HASH_ADD, under an integer
// index (key null) with HASH_UPDATE. Returns false when a string key is
// already present. The host's tables refuse an insertion also when they cannot
// allocate; that is reported as a failed allocation.
bool store_element(HashTable *table, char *key, uint32_t key_length, ulong index, void *data,
                   uint32_t data_size, void **place) {
  if (key) {
    if (zend_hash_add_or_update(table, key, key_length, data, data_size, place, HASH_ADD) ==
        SUCCESS)
      return true;
    if (!zend_hash_exists(table, key, key_length)) require_memory(nullptr);
    return false;
  }
  if (zend_hash_index_update_or_next_insert(table, index, data, data_size, place, HASH_UPDATE) !=
      SUCCESS)
    require_memory(nullptr);
  return true;
}

// Reads a table record. Items come from `item_reader`, or, when it is null,
// are value records with header read at `depth`.
//
// A string key that is already present is refused by the table, and the first
// element under it stays: the item just read is destroyed at once, so that
// nothing is left unowned. A repeated integer index replaces the earlier
// element, which the table's destructor releases.
HashTable *read_table(HashTable *table, uint32_t data_size, ItemReader item_reader,
                      unsigned depth, ReadCursor &cursor TSRMLS_DC) {
  const bool in_place = data_size != sizeof(void *);
  void *scratch = nullptr;
  if (in_place) {
    scratch = _emalloc(data_size);
    require_memory(scratch);
    memset(scratch, 0, data_size);
  }
  uint32_t count = read_u32(cursor);
  if (!table) {
    if (count == 0) {
      if (scratch) _efree(scratch);
      return nullptr;
    }
    table = (HashTable *)_emalloc(sizeof(HashTable));
    require_memory(table);
    // Pointer tables hold zvals: the destructor is there from the start, so
    // that an element replaced under a repeated index is released.
    zend_hash_init(table, 0, nullptr, in_place ? nullptr : (dtor_func_t)_zval_ptr_dtor, 0);
  }
  for (uint32_t i = 0; i < count; ++i) {
    // A table whose keys share one hash chain costs its length per insertion.
    if ((i & poll_interval_items) == poll_interval_items) poll_request_timeout(tsrm_ls);
    uint32_t key_length;
    ulong index;
    char *key = (char *)read_element_key(key_length, index, cursor);
    if (!in_place) {
      void *item = item_reader ? item_reader(nullptr, cursor TSRMLS_CC)
                               : read_element(depth, cursor TSRMLS_CC);
      if (!store_element(table, key, key_length, index, &item, sizeof(void *), nullptr)) {
        // Nothing else refers to the refused value, whatever its refcount says.
        _zval_dtor((zval *)item);
        _efree(item);
      }
      continue;
    }
    void *place = nullptr;
    if (store_element(table, key, key_length, index, scratch, data_size, &place)) {
      item_reader(place, cursor TSRMLS_CC);
      continue;
    }
    // Refused: the record is still read, into the scratch record, and then
    // destroyed. Method tables are the only in-place tables.
    item_reader(scratch, cursor TSRMLS_CC);
    destroy_zend_function((zend_function *)scratch);
    memset(scratch, 0, data_size);
  }
  if (scratch) _efree(scratch);
  return table;
}

}  // namespace

zval *read_zval(zval *target, int with_header, ReadCursor &cursor TSRMLS_DC) {
  return read_value(target, with_header, 0, cursor TSRMLS_CC);
}

double read_double(ReadCursor &cursor) {
  unsigned char sign = read_u8(cursor);
  int exponent = (int)(int32_t)read_u32(cursor);
  uint32_t high = read_u32(cursor);
  uint32_t low = read_u32(cursor);
  // The 64-bit fraction high * 2^-32 + low * 2^-64, rounded once to a double
  // (the divisions by powers of two are exact), then scaled.
  double fraction = ((double)high + (double)low / 4294967296.0) / 4294967296.0;
  double value = ldexp(fraction, exponent);
  return sign ? -value : value;
}

HashTable *read_hash(HashTable *table, uint32_t data_size, ItemReader item_reader,
                     ReadCursor &cursor TSRMLS_DC) {
  return read_table(table, data_size, item_reader, 0, cursor TSRMLS_CC);
}

void *read_array_element(void *target, ReadCursor &cursor TSRMLS_DC) {
  if (target) return read_value((zval *)target, 1, 0, cursor TSRMLS_CC);
  return read_element(0, cursor TSRMLS_CC);
}

void *read_static_variable(void *target, ReadCursor &cursor TSRMLS_DC) {
  zval *value = (zval *)read_array_element(target, cursor TSRMLS_CC);
  value->is_ref = 0;
  value->refcount = 1;
  return value;
}
