// The Windows library as the system's loader sees it when the host loads it
// at run time: no thread-local-storage directory (which a library loaded at
// run time does not get before Vista), so the system grants its entry
// point's request to stop the per-thread notifications.
#if defined(_WIN32)
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

TEST(WindowsLibrary, HasNoThreadLocalStorageAndStopsTheThreadNotifications) {
  // Next to the test program, as the build leaves it.
  HMODULE library = LoadLibraryA("kestralon.4.3.win");
  ASSERT_NE(library, nullptr) << "LoadLibrary failed with error " << GetLastError();
  const char *base = reinterpret_cast<const char *>(library);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &tls = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  EXPECT_EQ(tls.VirtualAddress, 0u);
  EXPECT_EQ(tls.Size, 0u);
  // What the entry point asked for when the library attached, asked again:
  // the system refuses it for a library with static thread-local storage.
  EXPECT_TRUE(DisableThreadLibraryCalls(library)) << "error " << GetLastError();
  FreeLibrary(library);
}

}  // namespace
#endif
