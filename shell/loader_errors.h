// Numbered loader failures: the message table and the routines that report a
// failure and end the running script.
#ifndef KESTRALON_SHELL_LOADER_ERRORS_H
#define KESTRALON_SHELL_LOADER_ERRORS_H

#include <stddef.h>
#include <stdint.h>

// A LoaderErrorCode indexes loader_messages.
typedef int LoaderErrorCode;

enum : int {
  loader_error_memory = 0,
  loader_error_script_header = 10,
  loader_error_script_broken = 11,
  loader_error_script_checksum = 12,
  loader_error_stub_checksum = 17,
  loader_error_decompression = 18,
  loader_error_loader_version = 19,
  loader_error_template_not_found = 21,
  loader_error_template_version = 22,
  loader_error_template_decryption = 23,
  loader_error_template_loading = 24,
  loader_message_count = 25
};

// Texts by code; null where a code has no message. Each is a printf format
// with at most one placeholder.
extern const char *const loader_messages[loader_message_count];

// Texts of the failures that carry no code, shared by the shell, the image
// reader and the stub check.
extern const char loader_message_could_not_read[];         // "could not read file - %s"
extern const char image_message_incorrect_signature[];
extern const char image_message_incompatible_version[];   // with the download link
extern const char image_message_other_engine[];
extern const char image_message_cannot_redeclare_class[];  // one %s
extern const char image_message_cannot_redeclare_function[];  // one %s
extern const char image_message_incorrect_code[];

// Reports `code` with the host error `type` through zend_error, then bails
// out: never returns, whatever error handler the script has installed. The
// optional argument fills the message's placeholder.
[[noreturn]] void report_loader_error(int type, LoaderErrorCode code);
[[noreturn]] void report_loader_error(int type, LoaderErrorCode code, int argument);
[[noreturn]] void report_loader_error(int type, LoaderErrorCode code, const char *argument);

// Largest block the loader asks of the host's allocator. The allocator adds
// its own header and rounds the size up; below this bound neither can wrap a
// 32-bit size, and no text of the host is longer anyway.
constexpr size_t max_engine_block_size = 0x7FFFF000u;
// _emalloc and _erealloc for sizes that come from the data: a size above
// max_engine_block_size is refused before the host sees it, as a failed
// allocation (null), so that require_memory reports it.
// Blocks above tolerant_block_size are asked for as a reallocation with
// failure allowed, the one request of the host's allocator that yields null
// when memory runs out (zend_alloc.c 329-341) where _emalloc ends the
// process (zend_alloc.c 201-223).
void *engine_alloc(size_t size);
void *engine_realloc(void *block, size_t size);
constexpr size_t tolerant_block_size = 64 * 1024;

// Largest unpacked data of one sealed section, a setting of the build
// (KESTRALON_MAX_UNPACKED_SIZE): what a section claims beyond it is refused
// before anything is allocated for it.
constexpr uint32_t max_unpacked_section_bytes = KESTRALON_MAX_UNPACKED_BYTES;

// Called between the records of a long loop of the load: when the host has
// marked the request as out of time, ends it through the engine's timeout,
// as the Windows executor does between ops. Linux's timer ends a request
// anywhere and never sets the mark.
void poll_request_timeout(void ***tsrm_ls);

// Called right after every engine allocation with its result: returns when
// `block` is not null; otherwise reports code 0 as E_ERROR and bails out.
void require_memory(const void *block);

// Ends the script with `format` filled by `argument` as E_ERROR, for the
// failures that carry no code.
[[noreturn]] void report_fatal_text(const char *format, const char *argument);

#endif
