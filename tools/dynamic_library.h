// How kestralon-run reaches the module file: open it, find its exported
// names, and find the default module next to the program. The only
// platform-specific piece of the tool.
#ifndef KESTRALON_TOOLS_DYNAMIC_LIBRARY_H
#define KESTRALON_TOOLS_DYNAMIC_LIBRARY_H

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
inline constexpr char default_module_file_name[] = "kestralon.4.3.win";
#else
inline constexpr char default_module_file_name[] = "kestralon.so";
#endif

// Opens the library at `path`; null with `error` set when it cannot be loaded.
inline void *open_library(const std::string &path, std::string &error) {
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(path.c_str());
  if (library == nullptr) error = "LoadLibrary error " + std::to_string(GetLastError());
  return reinterpret_cast<void *>(library);
#else
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char *text = dlerror();
    error = text != nullptr ? text : "dlopen failed";
  }
  return library;
#endif
}

// The address of the exported name `name`, or null.
inline void *library_symbol(void *library, const char *name) {
#if defined(_WIN32)
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
  return dlsym(library, name);
#endif
}

// The folder that holds the running program, with a trailing separator;
// empty when it cannot be found.
inline std::string executable_directory() {
#if defined(_WIN32)
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return {};
  std::string text(path, length);
  size_t slash = text.find_last_of("\\/");
#else
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) == sizeof path) return {};
  std::string text(path, static_cast<size_t>(length));
  size_t slash = text.find_last_of('/');
#endif
  return slash == std::string::npos ? std::string{} : text.substr(0, slash + 1);
}

#endif
