// The cache of opened payloads: a hash table of entries with chains, and a
// list of the entries from the one used last to the one used longest ago.
#include "loader/payload_cache.h"

#include <stdlib.h>
#include <string.h>

#include "shell/loader_globals.h"
#include "shell/platform.h"

struct PayloadCacheEntry {
  PayloadCacheEntry *chain;  // next entry of the same bucket
  PayloadCacheEntry *newer;  // towards the entry used last
  PayloadCacheEntry *older;  // towards the entry used longest ago
  uint64_t hash;
  size_t bytes;   // what the entry takes from the bound
  size_t pins;    // loads reading the entry now
  bool evicted;   // out of the table and the list: freed by its last unpin
  uint32_t text_length;
  uint32_t header_length;
  uint32_t image_length;
  uint32_t image_offset;  // from the entry's start; the text and header follow the entry
};

struct PayloadCache {
  PlatformLock *lock;
  size_t bound;
  size_t bytes;
  size_t entries;
  PayloadCacheEntry **buckets;
  size_t bucket_count;  // a power of two
  PayloadCacheEntry *newest;
  PayloadCacheEntry *oldest;
  // Hashes of texts looked up and not found, one per slot (0: none): a text
  // is kept from its second load in the process on, so that a process that
  // serves one request (CGI, the command line) never pays for an entry.
  uint64_t seen[1024];
};

namespace {

constexpr size_t first_bucket_count = 64;

const char *entry_text(const PayloadCacheEntry *entry) {
  return reinterpret_cast<const char *>(entry + 1);
}

// The length and up to 64 words of the text, spread over it to its last
// byte: the text is then compared whole, so the hash only has to spread the
// entries. Payload texts of one encoder share their opening (the outer
// header), so the words are taken from all of it.
uint64_t text_hash(const char *text, uint32_t length) {
  constexpr uint64_t multiplier = 0x9E3779B97F4A7C15u;
  uint64_t hash = (length + 1u) * multiplier;
  if (length < 8) {
    for (uint32_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * multiplier;
    return hash ^ (hash >> 31);
  }
  constexpr uint32_t samples = 64;
  uint64_t span = length - 8u;
  for (uint32_t i = 0; i < samples; ++i) {
    uint64_t word;
    memcpy(&word, text + span * i / (samples - 1), 8);
    hash = (hash ^ word) * multiplier;
    hash ^= hash >> 29;
  }
  return hash;
}

PayloadCacheEntry **bucket_of(PayloadCache *cache, uint64_t hash) {
  return &cache->buckets[(hash ^ (hash >> 32)) & (cache->bucket_count - 1)];
}

void unlink_from_list(PayloadCache *cache, PayloadCacheEntry *entry) {
  if (entry->newer) entry->newer->older = entry->older;
  else cache->newest = entry->older;
  if (entry->older) entry->older->newer = entry->newer;
  else cache->oldest = entry->newer;
  entry->newer = entry->older = nullptr;
}

void link_as_newest(PayloadCache *cache, PayloadCacheEntry *entry) {
  entry->older = cache->newest;
  entry->newer = nullptr;
  if (cache->newest) cache->newest->newer = entry;
  cache->newest = entry;
  if (!cache->oldest) cache->oldest = entry;
}

// Takes the entry used longest ago out of the cache; a pinned one is freed
// by its last unpin.
void evict_oldest(PayloadCache *cache) {
  PayloadCacheEntry *entry = cache->oldest;
  for (PayloadCacheEntry **link = bucket_of(cache, entry->hash); *link; link = &(*link)->chain) {
    if (*link == entry) {
      *link = entry->chain;
      break;
    }
  }
  unlink_from_list(cache, entry);
  cache->bytes -= entry->bytes;
  cache->entries--;
  if (entry->pins) entry->evicted = true;
  else free(entry);
}

// Doubles the table once it holds twice as many entries as buckets; a table
// that cannot grow keeps its longer chains.
void grow_table(PayloadCache *cache) {
  if (cache->entries < 2 * cache->bucket_count) return;
  size_t count = cache->bucket_count * 2;
  PayloadCacheEntry **buckets = static_cast<PayloadCacheEntry **>(calloc(count, sizeof *buckets));
  if (!buckets) return;
  PayloadCacheEntry **old = cache->buckets;
  size_t old_count = cache->bucket_count;
  cache->buckets = buckets;
  cache->bucket_count = count;
  for (size_t i = 0; i < old_count; ++i) {
    for (PayloadCacheEntry *entry = old[i], *next; entry; entry = next) {
      next = entry->chain;
      PayloadCacheEntry **bucket = bucket_of(cache, entry->hash);
      entry->chain = *bucket;
      *bucket = entry;
    }
  }
  free(old);
}

PayloadCacheEntry *find_locked(PayloadCache *cache, uint64_t hash, const char *text, uint32_t length) {
  for (PayloadCacheEntry *entry = *bucket_of(cache, hash); entry; entry = entry->chain) {
    if (entry->hash == hash && entry->text_length == length && memcmp(entry_text(entry), text, length) == 0)
      return entry;
  }
  return nullptr;
}

PayloadCache *process_cache = nullptr;

static_assert(sizeof(LoaderGlobals::cache_slot_taken) == load_cache_slots &&
              sizeof(LoaderGlobals::cache_slot_entry) / sizeof(void *) == load_cache_slots &&
              sizeof(LoaderGlobals::cache_slot_text) / sizeof(void *) == load_cache_slots);

}  // namespace

uint64_t payload_cache_entry_bytes(uint32_t text_length, uint32_t header_length, uint32_t image_length) {
  uint64_t image_offset = (sizeof(PayloadCacheEntry) + uint64_t{text_length} + header_length + 7u) & ~uint64_t{7};
  return image_offset + image_length;
}

PayloadCache *payload_cache_create(size_t bound) {
  if (!bound) return nullptr;
  PayloadCache *cache = static_cast<PayloadCache *>(calloc(1, sizeof(PayloadCache)));
  if (!cache) return nullptr;
  cache->buckets = static_cast<PayloadCacheEntry **>(calloc(first_bucket_count, sizeof(PayloadCacheEntry *)));
  cache->lock = platform_lock_create();
  if (!cache->buckets || !cache->lock) {
    free(cache->buckets);
    platform_lock_destroy(cache->lock);
    free(cache);
    return nullptr;
  }
  cache->bucket_count = first_bucket_count;
  cache->bound = bound;
  return cache;
}

void payload_cache_destroy(PayloadCache *cache) {
  if (!cache) return;
  for (PayloadCacheEntry *entry = cache->newest, *next; entry; entry = next) {
    next = entry->older;
    free(entry);
  }
  free(cache->buckets);
  platform_lock_destroy(cache->lock);
  free(cache);
}

const PayloadCacheEntry *payload_cache_find(PayloadCache *cache, const char *text, uint32_t length,
                                            bool *seen_before) {
  if (seen_before) *seen_before = false;
  if (!cache) return nullptr;
  uint64_t hash = text_hash(text, length);
  platform_lock_acquire(cache->lock);
  PayloadCacheEntry *entry = find_locked(cache, hash, text, length);
  if (!entry && seen_before) {
    uint64_t mark = hash | 1u;
    uint64_t &slot = cache->seen[(hash >> 40) % (sizeof cache->seen / sizeof cache->seen[0])];
    *seen_before = slot == mark;
    slot = mark;
  }
  if (entry) {
    entry->pins++;
    if (cache->newest != entry) {
      unlink_from_list(cache, entry);
      link_as_newest(cache, entry);
    }
  }
  platform_lock_release(cache->lock);
  return entry;
}

void payload_cache_unpin(PayloadCache *cache, const PayloadCacheEntry *pinned) {
  PayloadCacheEntry *entry = const_cast<PayloadCacheEntry *>(pinned);
  platform_lock_acquire(cache->lock);
  bool last = --entry->pins == 0 && entry->evicted;
  platform_lock_release(cache->lock);
  if (last) free(entry);
}

CachedPayload payload_cache_bytes(const PayloadCacheEntry *entry) {
  const unsigned char *start = reinterpret_cast<const unsigned char *>(entry);
  return CachedPayload{start + sizeof(PayloadCacheEntry) + entry->text_length, entry->header_length,
                       start + entry->image_offset, entry->image_length};
}

bool payload_cache_insert(PayloadCache *cache, const char *text, uint32_t length, const CachedPayload &opened) {
  if (!cache) return false;
  uint64_t entry_bytes = payload_cache_entry_bytes(length, opened.header_length, opened.image_length);
  if (entry_bytes > cache->bound) return false;
  size_t bytes = static_cast<size_t>(entry_bytes);
  // The copy is made outside the lock; another thread may store the same
  // text meanwhile, and then this copy goes.
  PayloadCacheEntry *entry = static_cast<PayloadCacheEntry *>(malloc(bytes));
  if (!entry) return false;
  *entry = PayloadCacheEntry{};
  entry->hash = text_hash(text, length);
  entry->bytes = bytes;
  entry->text_length = length;
  entry->header_length = opened.header_length;
  entry->image_length = opened.image_length;
  entry->image_offset = static_cast<uint32_t>(bytes - opened.image_length);
  unsigned char *start = reinterpret_cast<unsigned char *>(entry);
  memcpy(start + sizeof(PayloadCacheEntry), text, length);
  memcpy(start + sizeof(PayloadCacheEntry) + length, opened.header, opened.header_length);
  memcpy(start + entry->image_offset, opened.image, opened.image_length);

  platform_lock_acquire(cache->lock);
  bool stored = !find_locked(cache, entry->hash, text, length);
  if (stored) {
    while (cache->bytes + bytes > cache->bound) evict_oldest(cache);
    PayloadCacheEntry **bucket = bucket_of(cache, entry->hash);
    entry->chain = *bucket;
    *bucket = entry;
    link_as_newest(cache, entry);
    cache->bytes += bytes;
    cache->entries++;
    grow_table(cache);
  }
  platform_lock_release(cache->lock);
  if (!stored) free(entry);
  return stored;
}

PayloadCacheUsage payload_cache_usage(PayloadCache *cache) {
  if (!cache) return PayloadCacheUsage{0, 0};
  platform_lock_acquire(cache->lock);
  PayloadCacheUsage usage{cache->entries, cache->bytes};
  platform_lock_release(cache->lock);
  return usage;
}

void payload_cache_startup(size_t bound) {
  payload_cache_shutdown();
  process_cache = payload_cache_create(bound);
}

void payload_cache_shutdown() {
  payload_cache_destroy(process_cache);
  process_cache = nullptr;
}

PayloadCache *process_payload_cache() { return process_cache; }

const PayloadCacheEntry *load_cache_find(const char *text, uint32_t length, int *slot,
                                         bool *worth_keeping TSRMLS_DC) {
  *slot = -1;
  *worth_keeping = false;
  for (int i = 0; i < load_cache_slots; ++i) {
    if (!LG(cache_slot_taken)[i]) {
      *slot = i;
      break;
    }
  }
  if (*slot < 0) return nullptr;
  LG(cache_slot_taken)[*slot] = 1;
  const PayloadCacheEntry *entry = payload_cache_find(process_cache, text, length, worth_keeping);
  LG(cache_slot_entry)[*slot] = entry;
  LG(cache_slot_text)[*slot] = nullptr;
  return entry;
}

const char *load_cache_copy_text(int slot, const char *text, uint32_t length TSRMLS_DC) {
  if (slot < 0 || !process_cache || payload_cache_entry_bytes(length, 0, 0) > process_cache->bound)
    return nullptr;
  char *copy = static_cast<char *>(malloc(length ? length : 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  LG(cache_slot_text)[slot] = copy;
  return copy;
}

void load_cache_finish(int slot TSRMLS_DC) {
  if (slot < 0 || !LG(cache_slot_taken)[slot]) return;
  if (LG(cache_slot_entry)[slot]) payload_cache_unpin(process_cache, LG(cache_slot_entry)[slot]);
  free(LG(cache_slot_text)[slot]);
  LG(cache_slot_entry)[slot] = nullptr;
  LG(cache_slot_text)[slot] = nullptr;
  LG(cache_slot_taken)[slot] = 0;
}

void load_cache_release_all(TSRMLS_D) {
  for (int slot = 0; slot < load_cache_slots; ++slot) load_cache_finish(slot, tsrm_ls);
}
