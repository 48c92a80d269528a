// The per-request allocator. Every block is its own malloc, with a header
// that holds its size, and its address in the thread's table of live blocks,
// so the request end can count and release what is left, _efree can refuse what it never handed out, and tests can
// make any one allocation fail (the one way a block is refused with null, besides
// a memory limit that zend_error is told to survive: as in the engine, a system
// out of memory ends the process). New bytes are junk (0xA5), released bytes are
// overwritten (0x5A) before they go back: a missing zero-fill or a read after
// release shows.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/host_internal.h"

namespace {

constexpr unsigned char junk_new = 0xA5;
constexpr unsigned char junk_released = 0x5A;
// Header size rounded up so that blocks keep malloc's alignment of doubles.
constexpr size_t header_size = (sizeof(HostBlock) + 15) & ~static_cast<size_t>(15);

HostBlock *header_of(void *p) {
  return reinterpret_cast<HostBlock *>(static_cast<char *>(p) - header_size);
}
void *bytes_of(HostBlock *b) { return reinterpret_cast<char *>(b) + header_size; }

void link_block(HostThread *thread, HostBlock *b) {
  if (!host_block_set_insert(&thread->live, bytes_of(b)))
    host_fatal("out of memory for the table of live blocks");
  thread->live_bytes += b->size;
}

void unlink_block(HostThread *thread, HostBlock *b) {
  host_block_set_erase(&thread->live, bytes_of(b));
  thread->live_bytes -= b->size;
}

HostBlock *raw_block(size_t size) {
  // The engine's allocator would wrap such a size and hand out a tiny
  // block; asking for one is the caller's fault.
  if (size > SIZE_MAX - header_size)
    host_fatal("allocation of %lu bytes, which wraps the allocator's header",
               static_cast<unsigned long>(size));
  HostBlock *b = static_cast<HostBlock *>(malloc(header_size + size));
  if (b) b->size = size;
  return b;
}

// The checks every request allocation passes: failure injection, then the
// memory limit (a fatal error, which ends the request unless zend_error is
// told to return). False: the allocation yields null.
bool admit(HostThread *thread, size_t size, size_t released) {
  ++thread->allocation_count;
  if (thread->fail_countdown && --thread->fail_countdown == 0) return false;
  if (thread->memory_limit && (size > thread->memory_limit ||
                              thread->live_bytes - released > thread->memory_limit - size)) {
    zend_error(E_ERROR, "Allowed memory size of %lu bytes exhausted (tried to allocate %lu bytes)",
               static_cast<unsigned long>(thread->memory_limit), static_cast<unsigned long>(size));
    return false;
  }
  return true;
}

// When the system has no memory left, the engine's allocator prints this
// and ends the process (Zend/zend_alloc.c); it never hands back null.
[[noreturn]] void out_of_system_memory(const char *call, size_t size) {
  fprintf(stderr, "FATAL:  %s():  Unable to allocate %ld bytes\n", call, static_cast<long>(size));
  exit(1);
}

void *allocate(HostThread *thread, size_t size) {
  HostBlock *b = raw_block(size);
  if (!b) out_of_system_memory("emalloc", size);
  link_block(thread, b);
  void *p = bytes_of(b);
  memset(p, junk_new, size);
  return p;
}

HostBlock *checked_header(HostThread *thread, void *p, const char *what) {
  if (!p) host_fatal("%s of a null pointer", what);
  if (!host_block_set_contains(&thread->live, p))
    host_fatal("%s of %p, which is no live block of this thread's request allocator", what, p);
  return header_of(p);
}

}  // namespace

void *_emalloc(size_t size) {
  HostThread *thread = host_thread(host_current_handle());
  if (!admit(thread, size, 0)) return nullptr;
  return allocate(thread, size);
}

void *_erealloc(void *ptr, size_t size, int allow_failure) {
  if (!ptr) return _emalloc(size);
  HostThread *thread = host_thread(host_current_handle());
  HostBlock *old = checked_header(thread, ptr, "erealloc");
  if (!admit(thread, size, old->size)) return nullptr;
  // The block always moves, so that a pointer kept across the call shows.
  HostBlock *b = raw_block(size);
  if (!b) {
    if (allow_failure) return nullptr;
    out_of_system_memory("erealloc", size);
  }
  size_t kept = old->size < size ? old->size : size;
  memcpy(bytes_of(b), ptr, kept);
  memset(static_cast<char *>(bytes_of(b)) + kept, junk_new, size - kept);
  unlink_block(thread, old);
  memset(ptr, junk_released, old->size);
  free(old);
  link_block(thread, b);
  return bytes_of(b);
}

void _efree(void *ptr) {
  HostThread *thread = host_thread(host_current_handle());
  HostBlock *b = checked_header(thread, ptr, "efree");
  unlink_block(thread, b);
  memset(ptr, junk_released, b->size);
  free(b);
}

char *_estrdup(const char *s) {
  if (!s) host_fatal("estrdup of a null pointer");
  size_t length = strlen(s);
  char *p = static_cast<char *>(_emalloc(length + 1));
  if (p) memcpy(p, s, length + 1);
  return p;
}

char *_estrndup(const char *s, unsigned int length) {
  if (!s) host_fatal("estrndup of a null pointer");
  char *p = static_cast<char *>(_emalloc(static_cast<size_t>(length) + 1));
  if (!p) return nullptr;
  memcpy(p, s, length);
  p[length] = 0;
  return p;
}

void *host_internal_alloc(size_t size, void ***tsrm_ls) {
  void *p = allocate(host_thread(tsrm_ls), size);
  if (!p) host_fatal("out of memory (%lu bytes)", static_cast<unsigned long>(size));
  return p;
}

char *host_internal_strndup(const char *s, size_t length, void ***tsrm_ls) {
  char *p = static_cast<char *>(host_internal_alloc(length + 1, tsrm_ls));
  memcpy(p, s, length);
  p[length] = 0;
  return p;
}

bool host_is_engine_block(const void *p, void ***tsrm_ls) {
  return host_block_set_contains(&host_thread(tsrm_ls)->live, p);
}

// Releases every block still live and returns how many there were.
size_t host_release_all_blocks(void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  size_t count = thread->live.count;
  host_block_set_visit(&thread->live, [](void *p) {
    memset(p, junk_released, header_of(p)->size);
    free(header_of(p));
  });
  host_block_set_clear(&thread->live);
  thread->live_bytes = 0;
  return count;
}

void host_release_thread_blocks(HostThread *thread) {
  host_block_set_visit(&thread->live, [](void *p) { free(header_of(p)); });
  host_block_set_release(&thread->live);
  thread->live_bytes = 0;
}

size_t host_live_blocks(void ***tsrm_ls) { return host_thread(tsrm_ls)->live.count; }

void host_fail_allocation(size_t n, void ***tsrm_ls) { host_thread(tsrm_ls)->fail_countdown = n; }

size_t host_allocation_count(void ***tsrm_ls) { return host_thread(tsrm_ls)->allocation_count; }

void host_set_memory_limit(size_t bytes, void ***tsrm_ls) {
  host_thread(tsrm_ls)->memory_limit = bytes;
}
