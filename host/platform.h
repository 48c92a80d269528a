// The few operating-system calls of the stand-in interpreter, in one place:
// a process-wide lock, file opening and status, and path rules.
#ifndef KESTRALON_HOST_PLATFORM_H
#define KESTRALON_HOST_PLATFORM_H

#include <stddef.h>
#include <sys/stat.h>

#include <string>

// The lock that guards the host's process-wide registries (resource ids,
// thread handles). Not recursive.
void host_lock();
void host_unlock();

struct HostLockGuard {
  HostLockGuard() { host_lock(); }
  ~HostLockGuard() { host_unlock(); }
  HostLockGuard(const HostLockGuard &) = delete;
  HostLockGuard &operator=(const HostLockGuard &) = delete;
};

// Calls `release(value)` when the calling thread ends, for the value given
// last on that thread. `release` is the same function for every thread.
void host_platform_release_at_thread_exit(void (*release)(void *), void *value);

// open() in binary mode (no line-end translation where the platform has it).
int host_platform_open(const char *path, int flags, int mode);
int host_platform_stat(const char *path, struct stat *buf);
// Whether `path` names a file without reference to a working directory.
bool host_platform_is_absolute(const char *path);
// `path` resolved against `directory`.
std::string host_platform_join(const std::string &directory, const char *path);
// Reads a whole file; false when it cannot be opened or read.
bool host_platform_read_file(const char *path, std::string &content);

// A double as the host's string conversion writes it: the C runtime's
// "%.*G" (zend_sprintf in Zend/zend_operators.c, convert_to_string). On
// Windows that is msvcrt's own formatting, as in the engine built against
// msvcrt: three exponent digits and its own names for infinities and NaN
// ("1E+025", "1.#INF", "-1.#IND"). Returns the text's length; the text is
// always terminated.
size_t host_platform_double_text(char *buffer, size_t size, int precision, double value);

#endif
