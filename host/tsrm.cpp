// Per-thread resources: resource ids, the blocks of each thread, the thread
// handle `tsrm_ls` (whose target is the thread's array of blocks) and the
// executor globals and host state reached through it.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "host/host_internal.h"
#include "host/platform.h"

ts_rsrc_id executor_globals_id = 0;

namespace {

constexpr int max_resources = 128;

struct Resource {
  size_t size;
  ts_allocate_ctor ctor;
  ts_allocate_dtor dtor;
};

// A thread's handle. `blocks` comes first: tsrm_ls is its address, so
// *tsrm_ls is the array of the thread's resource blocks.
struct ThreadHandle {
  void **blocks;
  ThreadHandle *prev;
  ThreadHandle *next;
};

// Guarded by the host lock. Written at start-up; read by threads creating
// their handles.
Resource resources[max_resources];
int resource_count = 0;
ThreadHandle *threads = nullptr;
ts_rsrc_id host_thread_id = 0;

void ***handle_of(ThreadHandle *thread) { return &thread->blocks; }

// Module globals registered without a constructor are not initialised by a
// real host either: junk makes a field read before it is set show.
void create_block(ThreadHandle *thread, int id) {
  const Resource &resource = resources[id - 1];
  void *block = malloc(resource.size ? resource.size : 1);
  if (!block) host_fatal("out of memory for a per-thread resource block");
  memset(block, 0xA5, resource.size);
  thread->blocks[id - 1] = block;
  if (resource.ctor) resource.ctor(block, handle_of(thread));
}

int allocate_id_locked(ts_rsrc_id *rsrc_id, size_t size, ts_allocate_ctor ctor,
                       ts_allocate_dtor dtor) {
  if (resource_count == max_resources) host_fatal("more than %d per-thread resources", max_resources);
  resources[resource_count] = Resource{size, ctor, dtor};
  int id = ++resource_count;
  *rsrc_id = id;
  for (ThreadHandle *thread = threads; thread; thread = thread->next) create_block(thread, id);
  return id;
}

void executor_globals_ctor(void *block, void ***) {
  memset(block, 0, sizeof(zend_executor_globals));
}

void executor_globals_dtor(void *block, void ***) {
  zend_executor_globals *eg = static_cast<zend_executor_globals *>(block);
  free(eg->argument_stack.elements);
  free(eg->arg_types_stack.elements);
  free(eg->user_error_handlers.elements);
}

void host_thread_ctor(void *block, void ***) { new (block) HostThread(); }

void host_thread_dtor(void *block, void ***) {
  HostThread *thread = static_cast<HostThread *>(block);
  // A thread that ends in the middle of a request: give back what the
  // request still holds.
  host_release_thread_blocks(thread);
  thread->function_table.pDestructor = nullptr;
  thread->class_table.pDestructor = nullptr;
  zend_hash_destroy(&thread->function_table);
  zend_hash_destroy(&thread->class_table);
  thread->~HostThread();
}

void ensure_core_ids_locked() {
  if (executor_globals_id) return;
  allocate_id_locked(&executor_globals_id, sizeof(zend_executor_globals), executor_globals_ctor,
                     executor_globals_dtor);
  allocate_id_locked(&host_thread_id, sizeof(HostThread), host_thread_ctor, host_thread_dtor);
}

thread_local ThreadHandle *current = nullptr;

// Releases a thread's handle when the thread ends: the resources'
// destructors in reverse order of their ids, then the blocks.
void release_thread(void *value) {
  ThreadHandle *thread = static_cast<ThreadHandle *>(value);
  int count;
  {
    HostLockGuard guard;
    if (thread->prev) thread->prev->next = thread->next;
    else threads = thread->next;
    if (thread->next) thread->next->prev = thread->prev;
    count = resource_count;
  }
  for (int id = count; id >= 1; --id) {
    if (resources[id - 1].dtor) resources[id - 1].dtor(thread->blocks[id - 1], handle_of(thread));
    free(thread->blocks[id - 1]);
  }
  free(thread->blocks);
  free(thread);
  current = nullptr;
}



}  // namespace

void host_core_ids() {
  HostLockGuard guard;
  ensure_core_ids_locked();
}

ts_rsrc_id ts_allocate_id(ts_rsrc_id *rsrc_id, size_t size, ts_allocate_ctor ctor,
                          ts_allocate_dtor dtor) {
  HostLockGuard guard;
  ensure_core_ids_locked();
  return allocate_id_locked(rsrc_id, size, ctor, dtor);
}

void ***host_thread_handle() {
  if (current) return handle_of(current);
  ThreadHandle *thread = static_cast<ThreadHandle *>(calloc(1, sizeof(ThreadHandle)));
  void **blocks = static_cast<void **>(calloc(max_resources, sizeof(void *)));
  if (!thread || !blocks) host_fatal("out of memory for a thread handle");
  thread->blocks = blocks;
  {
    HostLockGuard guard;
    ensure_core_ids_locked();
    for (int id = 1; id <= resource_count; ++id) create_block(thread, id);
    thread->next = threads;
    if (threads) threads->prev = thread;
    threads = thread;
  }
  current = thread;
  host_platform_release_at_thread_exit(release_thread, thread);
  return handle_of(thread);
}

void ***host_current_handle() { return host_thread_handle(); }

HostThread *host_thread(void ***tsrm_ls) {
  return static_cast<HostThread *>((*tsrm_ls)[host_thread_id - 1]);
}
