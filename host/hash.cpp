// HashTable with the host's semantics: keys whose length counts the
// terminating zero, numeric string keys filed as integer keys, pointer-size
// data kept in the bucket itself and larger data copied into a block of its
// own, destructors on update, delete and destroy, insertion order kept.
// Non-persistent tables live in the request allocator, persistent ones
// (the process-wide registries, the threads' function and class tables) in
// malloc.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "host/host_internal.h"

namespace {

void *pemalloc(size_t size, bool persistent) { return persistent ? malloc(size) : _emalloc(size); }
void pefree(void *p, bool persistent) {
  if (persistent) free(p);
  else _efree(p);
}

ulong hash_key(const char *key, uint length) {
  ulong h = 5381;
  for (uint i = 0; i < length; ++i) {
    h += h << 5;
    h ^= static_cast<unsigned char>(key[i]);
  }
  return h;
}

// A key that spells a decimal integer without leading zeros ("12", "-3", but
// not "012", "-0" or "1 ") and ends in its terminating zero is the integer
// key of that number, as the host files it. Out-of-range numbers stay strings.
bool numeric_key(const char *key, uint length, ulong *index) {
  if (length < 2 || key[length - 1] != 0) return false;
  const char *p = key;
  const char *end = key + length - 1;
  if (*p == '-') ++p;
  if (p == end || *p < '0' || *p > '9') return false;
  if (*p == '0' && end - key > 1) return false;
  for (const char *q = p; q < end; ++q)
    if (*q < '0' || *q > '9') return false;
  errno = 0;
  long value = strtol(key, nullptr, 10);
  if (errno == ERANGE || value == LONG_MAX || value == LONG_MIN) return false;
  *index = static_cast<ulong>(value);
  return true;
}

// Buckets are allocated on the first insert, so an empty table holds no block.
bool ensure_buckets(HashTable *ht) {
  if (ht->arBuckets) return true;
  size_t bytes = static_cast<size_t>(ht->nTableSize) * sizeof(Bucket *);
  ht->arBuckets = static_cast<Bucket **>(pemalloc(bytes, ht->persistent));
  if (!ht->arBuckets) return false;
  memset(ht->arBuckets, 0, bytes);
  return true;
}

// Doubles the table when it holds more elements than slots. A table that
// cannot grow keeps working with longer chains.
void grow_if_full(HashTable *ht) {
  if (ht->nNumOfElements <= ht->nTableSize || ht->nTableSize >= (1u << 30)) return;
  uint size = ht->nTableSize * 2;
  Bucket **buckets = static_cast<Bucket **>(pemalloc(size * sizeof(Bucket *), ht->persistent));
  if (!buckets) return;
  memset(buckets, 0, size * sizeof(Bucket *));
  pefree(ht->arBuckets, ht->persistent);
  ht->arBuckets = buckets;
  ht->nTableSize = size;
  ht->nTableMask = size - 1;
  for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
    uint slot = static_cast<uint>(p->h & ht->nTableMask);
    p->pLast = nullptr;
    p->pNext = buckets[slot];
    if (p->pNext) p->pNext->pLast = p;
    buckets[slot] = p;
  }
}

bool store_data(HashTable *ht, Bucket *p, void *data, uint size) {
  if (size == sizeof(void *)) {
    memcpy(&p->pDataPtr, data, sizeof(void *));
    p->pData = &p->pDataPtr;
    return true;
  }
  void *copy = pemalloc(size, ht->persistent);
  if (!copy) return false;
  memcpy(copy, data, size);
  p->pData = copy;
  p->pDataPtr = nullptr;
  return true;
}

void release_data(HashTable *ht, Bucket *p) {
  if (p->pData && p->pData != &p->pDataPtr) pefree(p->pData, ht->persistent);
}

// Replaces a bucket's data: the destructor sees the old data first.
int update_data(HashTable *ht, Bucket *p, void *data, uint size, void **pDest) {
  if (size != sizeof(void *)) {
    void *copy = pemalloc(size, ht->persistent);
    if (!copy) return FAILURE;
    memcpy(copy, data, size);
    if (ht->pDestructor) ht->pDestructor(p->pData);
    release_data(ht, p);
    p->pData = copy;
    p->pDataPtr = nullptr;
  } else {
    if (ht->pDestructor) ht->pDestructor(p->pData);
    release_data(ht, p);
    memcpy(&p->pDataPtr, data, sizeof(void *));
    p->pData = &p->pDataPtr;
  }
  if (pDest) *pDest = p->pData;
  return SUCCESS;
}

Bucket *find_bucket(HashTable *ht, const char *key, uint length, ulong h) {
  if (!ht->arBuckets) return nullptr;
  for (Bucket *p = ht->arBuckets[h & ht->nTableMask]; p; p = p->pNext)
    if (p->h == h && p->nKeyLength == length && (length == 0 || !memcmp(p->arKey, key, length)))
      return p;
  return nullptr;
}

int insert(HashTable *ht, const char *key, uint length, ulong h, void *data, uint size,
           void **pDest) {
  if (!ensure_buckets(ht)) return FAILURE;
  size_t bytes = sizeof(Bucket) + length;  // one spare byte beyond the key
  Bucket *p = static_cast<Bucket *>(pemalloc(bytes, ht->persistent));
  if (!p) return FAILURE;
  memset(p, 0, bytes);
  if (!store_data(ht, p, data, size)) {
    pefree(p, ht->persistent);
    return FAILURE;
  }
  if (length) memcpy(p->arKey, key, length);
  p->nKeyLength = length;
  p->h = h;
  uint slot = static_cast<uint>(h & ht->nTableMask);
  p->pNext = ht->arBuckets[slot];
  if (p->pNext) p->pNext->pLast = p;
  ht->arBuckets[slot] = p;
  p->pListLast = ht->pListTail;
  if (ht->pListTail) ht->pListTail->pListNext = p;
  ht->pListTail = p;
  if (!ht->pListHead) ht->pListHead = p;
  if (!ht->pInternalPointer) ht->pInternalPointer = p;
  ++ht->nNumOfElements;
  if (pDest) *pDest = p->pData;
  grow_if_full(ht);
  return SUCCESS;
}

void unlink_bucket(HashTable *ht, Bucket *p) {
  if (p->pLast) p->pLast->pNext = p->pNext;
  else ht->arBuckets[p->h & ht->nTableMask] = p->pNext;
  if (p->pNext) p->pNext->pLast = p->pLast;
  if (p->pListLast) p->pListLast->pListNext = p->pListNext;
  else ht->pListHead = p->pListNext;
  if (p->pListNext) p->pListNext->pListLast = p->pListLast;
  else ht->pListTail = p->pListLast;
  if (ht->pInternalPointer == p) ht->pInternalPointer = p->pListNext;
  --ht->nNumOfElements;
}

}  // namespace

int zend_hash_init(HashTable *ht, uint nSize, hash_func_t, dtor_func_t pDestructor,
                   int persistent) {
  uint size = 8;
  while (size < nSize && size < (1u << 30)) size <<= 1;
  ht->nTableSize = size;
  ht->nTableMask = size - 1;
  ht->nNumOfElements = 0;
  ht->nNextFreeElement = 0;
  ht->pInternalPointer = nullptr;
  ht->pListHead = nullptr;
  ht->pListTail = nullptr;
  ht->arBuckets = nullptr;
  ht->pDestructor = pDestructor;
  ht->persistent = persistent ? 1 : 0;
  ht->nApplyCount = 0;
  ht->bApplyProtection = 1;
  return SUCCESS;
}

void zend_hash_destroy(HashTable *ht) {
  Bucket *p = ht->pListHead;
  while (p) {
    Bucket *q = p;
    p = p->pListNext;
    if (ht->pDestructor) ht->pDestructor(q->pData);
    release_data(ht, q);
    pefree(q, ht->persistent);
  }
  if (ht->arBuckets) pefree(ht->arBuckets, ht->persistent);
  ht->arBuckets = nullptr;
  ht->pListHead = ht->pListTail = ht->pInternalPointer = nullptr;
  ht->nNumOfElements = 0;
}

int zend_hash_add_or_update(HashTable *ht, char *arKey, uint nKeyLength, void *pData,
                            uint nDataSize, void **pDest, int flag) {
  if (nKeyLength == 0) return FAILURE;
  ulong index;
  if (numeric_key(arKey, nKeyLength, &index))
    return zend_hash_index_update_or_next_insert(ht, index, pData, nDataSize, pDest, flag);
  return host_hash_update_string(ht, arKey, nKeyLength, pData, nDataSize, pDest, flag);
}

int host_hash_update_string(HashTable *ht, const char *key, uint length, void *data, uint size,
                            void **pDest, int flag) {
  if (length == 0) return FAILURE;
  ulong h = hash_key(key, length);
  if (Bucket *p = find_bucket(ht, key, length, h)) {
    if (flag & HASH_ADD) return FAILURE;
    return update_data(ht, p, data, size, pDest);
  }
  return insert(ht, key, length, h, data, size, pDest);
}

int zend_hash_index_update_or_next_insert(HashTable *ht, ulong h, void *pData, uint nDataSize,
                                          void **pDest, int flag) {
  if (flag & HASH_NEXT_INSERT) h = ht->nNextFreeElement;
  if (Bucket *p = find_bucket(ht, nullptr, 0, h)) {
    if (flag & (HASH_NEXT_INSERT | HASH_ADD)) return FAILURE;
    if (update_data(ht, p, pData, nDataSize, pDest) == FAILURE) return FAILURE;
  } else if (insert(ht, nullptr, 0, h, pData, nDataSize, pDest) == FAILURE) {
    return FAILURE;
  }
  if (static_cast<long>(h) >= static_cast<long>(ht->nNextFreeElement)) ht->nNextFreeElement = h + 1;
  return SUCCESS;
}

int zend_hash_find(HashTable *ht, char *arKey, uint nKeyLength, void **pData) {
  if (nKeyLength == 0) return FAILURE;
  ulong index;
  if (numeric_key(arKey, nKeyLength, &index)) return zend_hash_index_find(ht, index, pData);
  Bucket *p = find_bucket(ht, arKey, nKeyLength, hash_key(arKey, nKeyLength));
  if (!p) return FAILURE;
  *pData = p->pData;
  return SUCCESS;
}

int zend_hash_index_find(HashTable *ht, ulong h, void **pData) {
  Bucket *p = find_bucket(ht, nullptr, 0, h);
  if (!p) return FAILURE;
  *pData = p->pData;
  return SUCCESS;
}

int zend_hash_exists(HashTable *ht, char *arKey, uint nKeyLength) {
  if (nKeyLength == 0) return 0;
  ulong index;
  if (numeric_key(arKey, nKeyLength, &index)) return find_bucket(ht, nullptr, 0, index) != nullptr;
  return find_bucket(ht, arKey, nKeyLength, hash_key(arKey, nKeyLength)) != nullptr;
}

int zend_hash_del_key_or_index(HashTable *ht, char *arKey, uint nKeyLength, ulong h, int flag) {
  Bucket *p;
  if (flag == HASH_DEL_KEY) {
    if (nKeyLength == 0) return FAILURE;
    ulong index;
    if (numeric_key(arKey, nKeyLength, &index)) p = find_bucket(ht, nullptr, 0, index);
    else p = find_bucket(ht, arKey, nKeyLength, hash_key(arKey, nKeyLength));
  } else {
    p = find_bucket(ht, nullptr, 0, h);
  }
  if (!p) return FAILURE;
  unlink_bucket(ht, p);
  if (ht->pDestructor) ht->pDestructor(p->pData);
  release_data(ht, p);
  pefree(p, ht->persistent);
  return SUCCESS;
}

int zend_hash_num_elements(HashTable *ht) { return static_cast<int>(ht->nNumOfElements); }

void zend_str_tolower(char *str, unsigned int length) {
  for (unsigned int i = 0; i < length; ++i)
    if (str[i] >= 'A' && str[i] <= 'Z') str[i] = static_cast<char>(str[i] - 'A' + 'a');
}

// ---------------------------------------------------------------- lists
void zend_llist_apply_with_argument(zend_llist *l, llist_apply_with_arg_func_t func, void *arg,
                                    void ***tsrm_ls) {
  for (zend_llist_element *e = l->head; e; e = e->next) func(e->data, arg, tsrm_ls);
}
