// Values: copy, destruction and release of zvals, and the shared empty string.
#include <string.h>

#include "host/host_internal.h"

namespace {
char shared_empty_string[1] = "";

// An element's zval pointer in a value table.
zval *element_of(Bucket *p) { return *static_cast<zval **>(p->pData); }

// Fills `target` with copies of the elements of `source`: each element a zval
// of its own, with refcount 1. A table that is being copied further up (a
// value that contains itself) is shared rather than copied again.
bool copy_elements(HashTable *target, HashTable *source) {
  bool complete = true;
  ++source->nApplyCount;
  for (Bucket *p = source->pListHead; p; p = p->pListNext) {
    zval *from = element_of(p);
    zval *copy;
    bool cyclic = (from->type & ~IS_CONSTANT_INDEX) == IS_ARRAY && from->value.ht &&
                  from->value.ht->nApplyCount > 0;
    if (cyclic) {
      copy = from;
      ++copy->refcount;
    } else {
      copy = static_cast<zval *>(_emalloc(sizeof(zval)));
      if (!copy) {
        complete = false;
        continue;
      }
      *copy = *from;
      if (_zval_copy_ctor(copy) == FAILURE) complete = false;
      copy->refcount = 1;
      copy->is_ref = 0;
    }
    int stored = p->nKeyLength
                     ? host_hash_update_string(target, p->arKey, p->nKeyLength, &copy,
                                               sizeof(zval *), nullptr, HASH_UPDATE)
                     : zend_hash_index_update_or_next_insert(target, p->h, &copy, sizeof(zval *),
                                                             nullptr, HASH_UPDATE);
    if (stored == FAILURE) {
      _zval_ptr_dtor(&copy);
      complete = false;
    }
  }
  --source->nApplyCount;
  target->nNextFreeElement = source->nNextFreeElement;
  return complete;
}

// A new table holding copies of `source`'s elements, or null when not even
// the table could be allocated.
HashTable *copy_table(HashTable *source, bool *complete) {
  HashTable *table = static_cast<HashTable *>(_emalloc(sizeof(HashTable)));
  if (!table) {
    *complete = false;
    return nullptr;
  }
  zend_hash_init(table, source->nNumOfElements, nullptr,
                 reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  *complete = copy_elements(table, source);
  return table;
}

bool is_symbol_table(HashTable *ht) {
  return ht == &EG_OF(host_current_handle(), symbol_table);
}
}  // namespace

char *empty_string = shared_empty_string;

// Makes the value independent of the one it was copied from: strings, array
// elements and object properties get copies of their own. On an allocation
// failure the value is left destroyable (a string becomes null) and FAILURE
// is returned.
int _zval_copy_ctor(zval *zvalue) {
  switch (zvalue->type & ~IS_CONSTANT_INDEX) {
    case IS_STRING:
    case IS_CONSTANT: {
      if (zvalue->value.str.len == 0 || !zvalue->value.str.val) {
        zvalue->value.str.val = empty_string;
        zvalue->value.str.len = 0;
        return SUCCESS;
      }
      char *copy = _estrndup(zvalue->value.str.val, static_cast<unsigned>(zvalue->value.str.len));
      if (!copy) {
        zvalue->type = IS_NULL;
        return FAILURE;
      }
      zvalue->value.str.val = copy;
      return SUCCESS;
    }
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY: {
      if (!zvalue->value.ht || is_symbol_table(zvalue->value.ht)) return SUCCESS;
      bool complete;
      zvalue->value.ht = copy_table(zvalue->value.ht, &complete);
      if (!zvalue->value.ht) zvalue->type = IS_NULL;
      return complete ? SUCCESS : FAILURE;
    }
    case IS_OBJECT: {
      HashTable *properties = zvalue->value.obj.properties;
      if (!properties || is_symbol_table(properties)) return SUCCESS;
      bool complete;
      zvalue->value.obj.properties = copy_table(properties, &complete);
      if (!zvalue->value.obj.properties) zvalue->type = IS_NULL;
      return complete ? SUCCESS : FAILURE;
    }
    default:
      return SUCCESS;
  }
}

void _zval_dtor(zval *zvalue) {
  switch (zvalue->type & ~IS_CONSTANT_INDEX) {
    case IS_STRING:
    case IS_CONSTANT:
      if (zvalue->value.str.val && zvalue->value.str.val != empty_string)
        _efree(zvalue->value.str.val);
      break;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      if (zvalue->value.ht && !is_symbol_table(zvalue->value.ht)) {
        zend_hash_destroy(zvalue->value.ht);
        _efree(zvalue->value.ht);
      }
      break;
    case IS_OBJECT:
      if (zvalue->value.obj.properties && !is_symbol_table(zvalue->value.obj.properties)) {
        zend_hash_destroy(zvalue->value.obj.properties);
        _efree(zvalue->value.obj.properties);
      }
      break;
    default:
      break;
  }
}

void _zval_ptr_dtor(zval **zval_ptr) {
  zval *value = *zval_ptr;
  if (value->refcount == 0) host_fatal("release of a zval whose refcount is already 0 (%p)", value);
  if (--value->refcount == 0) {
    _zval_dtor(value);
    if (value != EG_OF(host_current_handle(), uninitialized_zval_ptr)) _efree(value);
  } else if (value->refcount == 1) {
    value->is_ref = 0;
  }
}
