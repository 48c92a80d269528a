// Helpers of the host's tests: requests, values built by hand, and a
// rendering of values that tables of cases compare against.
#ifndef KESTRALON_TESTS_HOST_HOST_TEST_H
#define KESTRALON_TESTS_HOST_HOST_TEST_H

#include <string.h>

#include <string>

#include "host/host.h"

inline void ***begin_request(const char *query = nullptr, const char *working_directory = nullptr) {
  host_startup();
  void ***tsrm_ls = host_thread_handle();
  HostRequestSetup setup;
  setup.query_string = query;
  setup.working_directory = working_directory;
  host_request_begin(setup, tsrm_ls);
  return tsrm_ls;
}

inline zval *make_string(const char *text) {
  zval *z = static_cast<zval *>(_emalloc(sizeof(zval)));
  z->type = IS_STRING;
  z->value.str.len = static_cast<int>(strlen(text));
  z->value.str.val = _estrndup(text, static_cast<unsigned>(z->value.str.len));
  z->is_ref = 0;
  z->refcount = 1;
  return z;
}

inline zval *make_long(long number) {
  zval *z = static_cast<zval *>(_emalloc(sizeof(zval)));
  z->type = IS_LONG;
  z->value.lval = number;
  z->is_ref = 0;
  z->refcount = 1;
  return z;
}

inline zval *make_array() {
  zval *z = static_cast<zval *>(_emalloc(sizeof(zval)));
  z->type = IS_ARRAY;
  z->value.ht = static_cast<HashTable *>(_emalloc(sizeof(HashTable)));
  zend_hash_init(z->value.ht, 0, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  z->is_ref = 0;
  z->refcount = 1;
  return z;
}

inline void add_element(zval *array, const char *key, zval *value) {
  zend_hash_add_or_update(array->value.ht, const_cast<char *>(key),
                          static_cast<uint>(strlen(key) + 1), &value, sizeof(zval *), nullptr,
                          HASH_UPDATE);
}

// A value as text: strings in quotes, arrays as {key:value,...} in table
// order, integer keys bare and string keys quoted.
inline std::string render(const zval *value) {
  switch (value->type & ~IS_CONSTANT_INDEX) {
    case IS_NULL: return "null";
    case IS_LONG: return std::to_string(value->value.lval);
    case IS_BOOL: return value->value.lval ? "true" : "false";
    case IS_STRING:
      return std::string("\"").append(value->value.str.val, static_cast<size_t>(value->value.str.len)) + "\"";
    case IS_ARRAY: {
      std::string text = "{";
      for (Bucket *p = value->value.ht->pListHead; p; p = p->pListNext) {
        if (p != value->value.ht->pListHead) text += ",";
        if (p->nKeyLength) text.append("\"").append(p->arKey, p->nKeyLength - 1).append("\"");
        else text += std::to_string(static_cast<long>(p->h));
        text.append(":").append(render(*static_cast<zval **>(p->pData)));
      }
      return text + "}";
    }
    default: return "?";
  }
}

// The global `name` of the running request, or null.
inline zval *find_global(const char *name, void ***tsrm_ls) {
  void *found;
  if (zend_hash_find(&EG(symbol_table), const_cast<char *>(name),
                     static_cast<uint>(strlen(name) + 1), &found) == FAILURE)
    return nullptr;
  return *static_cast<zval **>(found);
}

#endif
