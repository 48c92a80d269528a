// Operating-system calls of the stand-in interpreter: POSIX and Windows.
#include "host/platform.h"

#include <fcntl.h>
#include <stdio.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {
#if defined(_WIN32)
SRWLOCK registry_lock = SRWLOCK_INIT;
#else
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
#endif
}  // namespace

void host_lock() {
#if defined(_WIN32)
  AcquireSRWLockExclusive(&registry_lock);
#else
  pthread_mutex_lock(&registry_lock);
#endif
}

void host_unlock() {
#if defined(_WIN32)
  ReleaseSRWLockExclusive(&registry_lock);
#else
  pthread_mutex_unlock(&registry_lock);
#endif
}

namespace {
void (*thread_release)(void *) = nullptr;
#if defined(_WIN32)
DWORD thread_slot = FLS_OUT_OF_INDEXES;
using ShutdownQuery = BOOLEAN(WINAPI *)();
ShutdownQuery shutdown_in_progress = nullptr;

// Fiber-local callbacks also run while the process ends, after the program's
// own static objects are gone and its other threads were stopped wherever
// they stood: nothing is given back then, the system takes it all.
void WINAPI release_thread(void *value) {
  if (shutdown_in_progress && shutdown_in_progress()) return;
  if (value) thread_release(value);
}
#else
pthread_key_t thread_slot;
pthread_once_t thread_slot_once = PTHREAD_ONCE_INIT;
#endif
}  // namespace

// A fiber-local slot with a callback on Windows, a key with a destructor on
// POSIX: both run when a thread ends (the main thread's handle stays until
// the process exits, on both).
void host_platform_release_at_thread_exit(void (*release)(void *), void *value) {
  host_lock();
  thread_release = release;
#if defined(_WIN32)
  if (thread_slot == FLS_OUT_OF_INDEXES) {
    if (HMODULE ntdll = GetModuleHandleA("ntdll.dll"))
      shutdown_in_progress = reinterpret_cast<ShutdownQuery>(
          reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
    thread_slot = FlsAlloc(release_thread);
  }
  DWORD slot = thread_slot;
  host_unlock();
  if (slot != FLS_OUT_OF_INDEXES) FlsSetValue(slot, value);
#else
  host_unlock();
  pthread_once(&thread_slot_once, [] { pthread_key_create(&thread_slot, thread_release); });
  pthread_setspecific(thread_slot, value);
#endif
}

int host_platform_open(const char *path, int flags, int mode) {
#if defined(_WIN32)
  return _open(path, flags | O_BINARY, mode);
#else
  return open(path, flags | O_BINARY, mode);
#endif
}

int host_platform_stat(const char *path, struct stat *buf) { return stat(path, buf); }

bool host_platform_is_absolute(const char *path) {
#if defined(_WIN32)
  if (path[0] == '/' || path[0] == '\\') return true;
  return path[0] != 0 && path[1] == ':';
#else
  return path[0] == '/';
#endif
}

std::string host_platform_join(const std::string &directory, const char *path) {
  std::string joined = directory;
  bool has_separator = !joined.empty() && (joined.back() == '/'
#if defined(_WIN32)
                                           || joined.back() == '\\'
#endif
                                          );
  if (!joined.empty() && !has_separator) joined += '/';
  joined += path;
  return joined;
}

bool host_platform_read_file(const char *path, std::string &content) {
  FILE *file = fopen(path, "rb");
  if (!file) return false;
  content.clear();
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  bool ok = !ferror(file);
  fclose(file);
  return ok;
}

size_t host_platform_double_text(char *buffer, size_t size, int precision, double value) {
  if (size == 0) return 0;
#if defined(_WIN32)
  // mingw-w64 gives C++ programs a printf family of its own, which writes
  // doubles as glibc does; _snprintf is msvcrt's. It leaves the text
  // unterminated when it fills the buffer.
  int length = _snprintf(buffer, size, "%.*G", precision, value);
#else
  int length = snprintf(buffer, size, "%.*G", precision, value);
#endif
  if (length < 0 || static_cast<size_t>(length) >= size) length = static_cast<int>(size - 1);
  buffer[length] = '\0';
  return static_cast<size_t>(length);
}
