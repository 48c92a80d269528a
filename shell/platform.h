// The few runtime-library calls the loader makes: descriptor file calls for
// the stub and template files, the local-time rendering of a date, and the
// lock of the cache of opened payloads.
// Everything that differs between the Windows runtime and POSIX lives here.
#ifndef KESTRALON_SHELL_PLATFORM_H
#define KESTRALON_SHELL_PLATFORM_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>

// Open flags for reading a file as stored: read-only, without line-end
// translation. Also what the template loader hands to virtual_open.
#if defined(_WIN32)
constexpr int platform_read_binary_flags = _O_RDONLY | _O_BINARY;
#else
constexpr int platform_read_binary_flags = O_RDONLY;
#endif

// Opens `path` directly (not through the host's virtual file layer) for
// reading as stored. Returns a descriptor, or -1 when it cannot (a null path
// included).
int platform_open_read(const char *path);
// Reads up to `count` bytes. Returns the count read, 0 at the end of the
// file, -1 on a read error.
int platform_read(int descriptor, void *buffer, unsigned count);
// Moves the position back to the first byte. Returns 0, or -1 on failure.
int platform_rewind(int descriptor);
void platform_close(int descriptor);

// Size of the buffer that platform_format_date fills.
constexpr size_t platform_date_text_size = 32;
// Renders `seconds` since 1 January 1970 (UTC) as local time in the runtime's
// 26-character ctime form, line feed included, into `out`: the GNU C library
// writes the day of the month padded with a space ("Thu Jan  1 00:00:00
// 1970\n"), the Windows runtime with a zero ("Thu Jan 01 ..."). Every date
// of the unsigned word renders, up to 7 February 2106, wherever the C library
// has a 64-bit time value. Safe when several threads render at once. Returns
// false when the date cannot be rendered; `out` is then an empty text.
bool platform_format_date(uint32_t seconds, char (&out)[platform_date_text_size]);

// Writes `value` as the engine's runtime writes a double that it turns into
// a string ("%.*G" at `precision` digits, by the runtime's own printf: the
// GNU C library's, or msvcrt's on Windows, whose exponents have three digits)
// into `buffer`, 0-terminated. Returns the length, or -1 when it does not fit.
int platform_double_text(char *buffer, size_t size, int precision, double value);

// A lock shared by the threads of the process: a POSIX mutex, or a Windows
// critical section. Created and destroyed while the host is single-threaded
// (module start-up and shut-down); created null when memory is short.
struct PlatformLock;
PlatformLock *platform_lock_create();
void platform_lock_destroy(PlatformLock *lock);
void platform_lock_acquire(PlatformLock *lock);
void platform_lock_release(PlatformLock *lock);

#endif
