// The loader's only read access to the script's variables: one key inside one
// of the request's global arrays.
#include <string.h>

#include "shell/loader_globals.h"

uintptr_t lookup_global_entry(const char *array_name, const char *key, void ***tsrm_ls) {
  zval **array;
  if (zend_hash_find(&EG(symbol_table), const_cast<char *>(array_name),
                     static_cast<uint>(strlen(array_name) + 1),
                     reinterpret_cast<void **>(&array)) == FAILURE)
    return 0;
  if ((*array)->type != IS_ARRAY) return 0;
  zval **entry;
  if (zend_hash_find((*array)->value.ht, const_cast<char *>(key), static_cast<uint>(strlen(key) + 1),
                     reinterpret_cast<void **>(&entry)) == FAILURE)
    return 0;
  // The first word of the value: a string's characters, an array's table, or
  // an integer itself (so an integer 0 reads as absent).
  uintptr_t first_word;
  memcpy(&first_word, &(*entry)->value, sizeof first_word);
  return first_word;
}
