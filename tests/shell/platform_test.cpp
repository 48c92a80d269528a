// The platform layer's date rendering: the runtime's own text for dates from
// 1970 to the last one the unsigned date word holds, from several threads.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/platform.h"

namespace {

void use_utc_time_zone() {
#if defined(_WIN32)
  _putenv_s("TZ", "UTC0");
  _tzset();
#else
  setenv("TZ", "UTC0", 1);
  tzset();
#endif
}

// A date in the GNU C library's form, day padded with a space; the Windows
// runtime pads it with a zero.
std::string as_the_runtime_writes(std::string text) {
#if defined(_WIN32)
  if (text[8] == ' ') text[8] = '0';
#endif
  return text + "\n";
}

struct DateCase {
  uint32_t seconds;
  const char *text;
};
// Calendar facts in UTC: the epoch and the second after it, a date of 2026,
// the last second of a signed 32-bit time value and the one after it, and the
// last second of the unsigned word.
constexpr DateCase date_cases[] = {
    {0, "Thu Jan  1 00:00:00 1970"},          {1, "Thu Jan  1 00:00:01 1970"},
    {1782000000, "Sun Jun 21 00:00:00 2026"}, {0x7FFFFFFF, "Tue Jan 19 03:14:07 2038"},
    {0x80000000, "Tue Jan 19 03:14:08 2038"}, {0xFFFFFFFF, "Sun Feb  7 06:28:15 2106"},
};

TEST(PlatformDate, RendersEveryDateOfTheWordAsTheRuntimeWritesIt) {
  use_utc_time_zone();
  for (const DateCase &c : date_cases) {
    SCOPED_TRACE(c.seconds);
    char out[platform_date_text_size];
    ASSERT_TRUE(platform_format_date(c.seconds, out));
    EXPECT_EQ(std::string(out), as_the_runtime_writes(c.text));
  }
}

// The 32-bit host is built as PHP builds it, without 64-bit file offsets or
// time values, and the library with it: the late dates above must come from
// the platform file alone, never from flags that change struct stat and the
// other structures that the library shares with the host.
TEST(PlatformDate, LateDatesNeedNoWideStructuresOutsideThePlatformFile) {
#if defined(__GLIBC__) && !defined(__LP64__)
  EXPECT_EQ(sizeof(off_t), 4u);
  EXPECT_EQ(sizeof(time_t), 4u);
#else
  GTEST_SKIP() << "only the 32-bit GNU C library has both sizes";
#endif
}

TEST(PlatformDate, ThreadsRenderingAtOnceEachGetTheirOwnDate) {
  use_utc_time_zone();
  constexpr int rounds = 2000;
  constexpr size_t count = sizeof date_cases / sizeof date_cases[0];
  std::vector<std::thread> threads;
  std::vector<int> wrong(count, 0);
  for (size_t t = 0; t < count; ++t)
    threads.emplace_back([t, &wrong] {
      std::string expected = as_the_runtime_writes(date_cases[t].text);
      for (int i = 0; i < rounds; ++i) {
        char out[platform_date_text_size];
        if (!platform_format_date(date_cases[t].seconds, out) || expected != out) ++wrong[t];
      }
    });
  for (std::thread &thread : threads) thread.join();
  for (size_t t = 0; t < count; ++t) EXPECT_EQ(wrong[t], 0) << date_cases[t].text;
}

}  // namespace
