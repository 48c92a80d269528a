// The loader's per-thread request state and the constants that the loader
// shows and checks. The registration with the host is in module/module.h.
#ifndef KESTRALON_SHELL_LOADER_GLOBALS_H
#define KESTRALON_SHELL_LOADER_GLOBALS_H

#include <stdint.h>

#include "codec/blowfish.h"
#include "kestralon_build_info.h"
#include "shell/zend.h"

struct PayloadCacheEntry;

// Highest format version of payloads, templates and images that the loader
// accepts; shown as the build number and as the internal version.
constexpr unsigned loader_build_number = 12;
// Version of the module and of the Zend extension: the project's version.
inline constexpr char loader_version_text[] = KESTRALON_VERSION_TEXT;
inline constexpr char loader_product_name[] = "Kestralon";

// Request state, one block per interpreter thread, reached through tsrm_ls.
// The host does not initialise the block: request startup sets every field
// that is read before it is written.
struct LoaderGlobals {
  uint32_t image_version;  // version of the compiled image read last on this thread
  int script_loaded;       // non-zero once an encoded script has started in this request
  char *template_key;      // engine copy of the key text for templates, or null
  // The key schedule of the template key used last in this request, and an
  // engine copy of that key's text (null: none made yet).
  char *template_schedule_key;
  BlowfishContext template_schedule;
  // Reader state of the image read that is running on this thread: the file
  // name of the script that called the loader (not a copy), and its length.
  const char *current_file_name;
  uint32_t current_file_name_length;
  // What the loads running on this thread hold of the process's payload
  // cache, one slot each: the entry a load reads, pinned until its image is
  // read, or a copy of its payload text in the C library's memory.
  unsigned char cache_slot_taken[4];
  const PayloadCacheEntry *cache_slot_entry[4];
  char *cache_slot_text[4];
};

// The host's resource id of LoaderGlobals: written once by module startup,
// during the host's single-threaded start-up.
extern ts_rsrc_id loader_globals_id;

#define LG(v) TSRMG(loader_globals_id, LoaderGlobals *, v)

// Finds `key` in the request's global array `array_name`. Returns the first
// word of the entry's value (a pointer for strings and arrays), or 0 when the
// array or the key is missing or the global is not an array.
uintptr_t lookup_global_entry(const char *array_name, const char *key TSRMLS_DC);

#endif
