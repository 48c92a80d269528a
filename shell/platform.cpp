// Runtime-library calls behind shell/platform.h.

// Dates after 2038 need a 64-bit time_t. The 32-bit GNU C library gives one
// only to code compiled for it (which also takes 64-bit file offsets), and
// that changes struct stat and every other structure with a time or offset
// field. The host is built without it, so the rest of the library must see
// those structures as the host does; this file is the one that asks for the
// wide forms, and it exchanges no structure with the host: its descriptor
// calls and the date rendering go straight to the C library.
#if !defined(_WIN32)
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#ifndef _TIME_BITS
#define _TIME_BITS 64
#endif
#endif

#include "shell/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

int platform_open_read(const char *path) {
  if (!path) return -1;
#if defined(_WIN32)
  return _open(path, platform_read_binary_flags);
#else
  return open(path, platform_read_binary_flags);
#endif
}

int platform_read(int descriptor, void *buffer, unsigned count) {
#if defined(_WIN32)
  return _read(descriptor, buffer, count);
#else
  return static_cast<int>(read(descriptor, buffer, count));
#endif
}

int platform_rewind(int descriptor) {
#if defined(_WIN32)
  return _lseek(descriptor, 0, SEEK_SET) == 0 ? 0 : -1;
#else
  return lseek(descriptor, 0, SEEK_SET) == 0 ? 0 : -1;
#endif
}

void platform_close(int descriptor) {
#if defined(_WIN32)
  _close(descriptor);
#else
  close(descriptor);
#endif
}

// The date word is unsigned, so it goes through a 64-bit time value to reach
// the dates after 2038.
bool platform_format_date(uint32_t seconds, char (&out)[platform_date_text_size]) {
  out[0] = 0;
#if defined(_WIN32)
  // The Windows runtime keeps the text of _ctime64 in a buffer of the calling
  // thread, so the plain call is safe with several threads; the text is the
  // runtime's own, its day written with two digits ("Thu Jan 01 ...").
  __time64_t value = seconds;
  const char *text = _ctime64(&value);
  if (!text) return false;
  size_t length = strnlen(text, sizeof out - 1);
  memcpy(out, text, length);
  out[length] = 0;
  return true;
#else
  // The C library's plain ctime shares one buffer between all threads; the
  // re-entrant form renders into ours. A C library without a 64-bit time_t
  // cannot render the dates after 2038.
  if (sizeof(time_t) < 8 && seconds > 0x7FFFFFFFu) return false;
  time_t value = static_cast<time_t>(seconds);
  if (!ctime_r(&value, out)) {
    out[0] = 0;
    return false;
  }
  return true;
#endif
}

int platform_double_text(char *buffer, size_t size, int precision, double value) {
  if (size == 0) return -1;
#if defined(_WIN32)
  // mingw-w64 gives C++ code a printf family of its own; _snprintf is
  // msvcrt's, which PHP uses. It leaves the text unterminated when it fills
  // the buffer.
  int length = _snprintf(buffer, size, "%.*G", precision, value);
#else
  int length = snprintf(buffer, size, "%.*G", precision, value);
#endif
  if (length < 0 || (size_t)length >= size) return -1;
  buffer[length] = '\0';
  return length;
}

// The lock lives in a block of the C library's own: it outlives every request.
struct PlatformLock {
#if defined(_WIN32)
  CRITICAL_SECTION section;
#else
  pthread_mutex_t mutex;
#endif
};

PlatformLock *platform_lock_create() {
  PlatformLock *lock = static_cast<PlatformLock *>(malloc(sizeof(PlatformLock)));
  if (!lock) return nullptr;
#if defined(_WIN32)
  InitializeCriticalSection(&lock->section);
#else
  if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
    free(lock);
    return nullptr;
  }
#endif
  return lock;
}

void platform_lock_destroy(PlatformLock *lock) {
  if (!lock) return;
#if defined(_WIN32)
  DeleteCriticalSection(&lock->section);
#else
  pthread_mutex_destroy(&lock->mutex);
#endif
  free(lock);
}

void platform_lock_acquire(PlatformLock *lock) {
#if defined(_WIN32)
  EnterCriticalSection(&lock->section);
#else
  pthread_mutex_lock(&lock->mutex);
#endif
}

void platform_lock_release(PlatformLock *lock) {
#if defined(_WIN32)
  LeaveCriticalSection(&lock->section);
#else
  pthread_mutex_unlock(&lock->mutex);
#endif
}
