// The library's entry point on Windows. The runtime library's start-up code
// runs first and then calls it. The loader keeps no per-thread state of its
// own (its request state lives in the host's per-thread resources), so the
// attach and detach notifications of every new thread would only cost a call
// into this library: once the process has attached, it asks the system to
// stop sending them.
//
// The library has no thread-local-storage directory. The system refuses to
// stop the notifications for a library with static thread-local storage, and
// before Vista a library loaded at run time (as the host loads this one) gets
// no static thread-local storage at all. The only user of one here would be
// the runtime's start-up: its thread-local-storage support (a TLS directory
// whose callbacks run destructors of thread-local objects) is linked in when
// the start-up's per-thread initialiser is left undefined. The library has
// no thread-local objects, so it defines that initialiser as absent, which
// the start-up code checks for; the support then stays out of the link.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Only in the library itself: a program that links the loader statically (the
// tests) has its own start-up, whose thread-local-storage support stays.
#if !defined(KESTRALON_STATIC_HOST)
extern "C" const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = nullptr;
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
#endif
