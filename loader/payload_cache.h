// The cache of opened payloads, one per process. A FastCGI or threaded server
// loads the same encoded files in every request; what a load has once the
// payload passed every check (the data of its inner header and its compiled
// image, after base64, decryption, the checksums and LZO) is kept here, so
// that the next load of the same payload text goes straight to the inner
// header and the image.
//
// An entry is keyed by the payload text, compared whole, byte for byte; the
// hash only finds the entry. Entries live in blocks of the C library's own
// allocator (they outlive the request) and hold nothing of a request. The
// bytes of all entries together stay within the cache's bound; the entry used
// longest ago goes first. One lock, the platform's own, guards the cache; it
// is never held across a call into the host, so no bailout can leave it held.
#ifndef KESTRALON_LOADER_PAYLOAD_CACHE_H
#define KESTRALON_LOADER_PAYLOAD_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include "shell/zend.h"

struct PayloadCache;
struct PayloadCacheEntry;

// The bytes of an entry, valid while the entry is pinned.
struct CachedPayload {
  const unsigned char *header;  // the inner header, its end mark included
  uint32_t header_length;
  const unsigned char *image;  // the compiled image, 8-aligned
  uint32_t image_length;
};

// A cache that holds at most `bound` bytes of entries (their bookkeeping
// included). Null for a bound of 0 (no cache) or when memory is short.
PayloadCache *payload_cache_create(size_t bound);
// Frees the cache and every entry. No entry may be pinned.
void payload_cache_destroy(PayloadCache *cache);

// The entry of the payload text of `length` bytes, pinned for the caller,
// or null. A pinned entry stays readable until it is unpinned, even when it
// is evicted in between. When there is none and `seen_before` is given, it
// tells whether the text was looked up in vain before (by its hash, in a
// small table: a rare collision only keeps a text one load early or late).
const PayloadCacheEntry *payload_cache_find(PayloadCache *cache, const char *text, uint32_t length,
                                            bool *seen_before = nullptr);
void payload_cache_unpin(PayloadCache *cache, const PayloadCacheEntry *entry);
CachedPayload payload_cache_bytes(const PayloadCacheEntry *entry);

// Keeps copies of the payload text and of what it opened to. Returns false
// when nothing was stored: an entry that would not fit into the bound on its
// own, memory that is short, or an entry of that text already there.
bool payload_cache_insert(PayloadCache *cache, const char *text, uint32_t length,
                          const CachedPayload &opened);

// What the cache holds now: its entries and their bytes.
struct PayloadCacheUsage {
  size_t entries;
  size_t bytes;
};
PayloadCacheUsage payload_cache_usage(PayloadCache *cache);

// Bytes an entry of these lengths takes from the bound.
uint64_t payload_cache_entry_bytes(uint32_t text_length, uint32_t header_length, uint32_t image_length);

// ---------------------------------------------------------------- the process's cache
// The bound of the process's cache: a setting of the build (0: no cache).
constexpr size_t payload_cache_bound = KESTRALON_PAYLOAD_CACHE_BYTES;

// Creates the process's cache with `bound` bytes (module start-up), replacing
// any earlier one; payload_cache_shutdown frees it (module shut-down). Both
// run while the host is single-threaded.
void payload_cache_startup(size_t bound);
void payload_cache_shutdown();
PayloadCache *process_payload_cache();

// What a load holds of the process's cache while it runs: the entry it
// reads (pinned), or a copy of its payload text, made in the C library's
// memory when the text is decoded where it lies, as the key of the entry the
// load may make. Each load holds one of its thread's slots (LoaderGlobals)
// from load_cache_find to load_cache_finish; what a bailout leaves in a slot
// (also when a shutdown function loads again after the script ended) is
// released at the request's end.
constexpr int load_cache_slots = 4;

// The entry of `text`, pinned, or null. `slot` receives this load's slot, or
// -1 when every slot is taken (the load then neither finds nor makes an
// entry). Without an entry, `worth_keeping` tells whether the text was loaded
// before in this process: a payload is kept from its second load on.
const PayloadCacheEntry *load_cache_find(const char *text, uint32_t length, int *slot,
                                         bool *worth_keeping TSRMLS_DC);
// A copy of the text for the entry this load may make; null when memory is
// short or no entry of the text could fit (the payload is then not kept).
const char *load_cache_copy_text(int slot, const char *text, uint32_t length TSRMLS_DC);
// Releases what the slot holds.
void load_cache_finish(int slot TSRMLS_DC);
// At the request's end: releases every slot.
void load_cache_release_all(TSRMLS_D);

#endif
