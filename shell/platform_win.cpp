// The library's entry point on Windows. The runtime library's start-up code
// runs first and then calls it. The loader keeps no per-thread state of its
// own (its request state lives in the host's per-thread resources), so the
// attach and detach notifications of every new thread would only cost a call
// into this library: once the process has attached, it asks the system to
// stop sending them. The system refuses that for a library with static
// thread-local storage (the mingw-w64 runtime gives every DLL a TLS
// directory); the notifications then keep arriving here and are ignored.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
#endif
