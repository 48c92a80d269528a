// Runtime-library calls behind shell/platform.h.
#include "shell/platform.h"

#include <stdio.h>
#include <time.h>

#if defined(_WIN32)
#include <io.h>
#else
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

// The plain ctime renders into one buffer shared by every thread; the
// re-entrant forms render into the caller's. The date word is unsigned, so it
// goes through a 64-bit time value to reach dates after 2038.
bool platform_format_date(uint32_t seconds, char (&out)[platform_date_text_size]) {
  out[0] = 0;
#if defined(_WIN32)
  __time64_t value = seconds;
  if (_ctime64_s(out, sizeof out, &value) != 0) {
    out[0] = 0;
    return false;
  }
  return true;
#else
  // A 32-bit time value cannot hold the dates after 2038.
  if (sizeof(time_t) < 8 && seconds > 0x7FFFFFFFu) return false;
  time_t value = static_cast<time_t>(seconds);
  if (!ctime_r(&value, out)) {
    out[0] = 0;
    return false;
  }
  return true;
#endif
}
