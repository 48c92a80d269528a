// The loader's message texts, each written once, and the routines that report
// a failure and end the running script.
#include "shell/loader_errors.h"

#include "shell/zend.h"

// The download link that follows "install" in the version messages. The
// address is a build setting; any "%" in it arrives doubled, since the
// messages are printf formats.
#define KESTRALON_DOWNLOAD_LINK " <A HREF=\"" KESTRALON_DOWNLOAD_URL_FORMAT "\">latest loaders</A>"

const char *const loader_messages[loader_message_count] = {
    /* 0 */ "Kestralon Loader - insufficient memory [FF]",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 10 */ "Kestralon Loader - script header is broken [10]",
    /* 11 */ "Kestralon Loader - script is broken [11]",
    /* 12 */ "Kestralon Loader - script checksum error [12] Encoded script was modified",
    nullptr, nullptr, nullptr, nullptr,
    /* 17 */ "Kestralon Loader - script loader checksum error [17] Encoded script was modified",
    /* 18 */ "Kestralon Loader - decompression error status %d [18]",
    /* 19 */ "Kestralon Loader - incompatible loader version [19] Please download and install"
    KESTRALON_DOWNLOAD_LINK,
    nullptr,
    /* 21 */ "Kestralon Loader - template is not found file \"%s\" [21]",
    /* 22 */ "Kestralon Loader - incompatible loader version when loading template file \"%s\" [22] "
    "Please download and install" KESTRALON_DOWNLOAD_LINK,
    /* 23 */ "Kestralon Loader - template decryption error file \"%s\" [23]",
    /* 24 */ "Kestralon Loader - template loading error file \"%s\" [24]",
};

const char loader_message_could_not_read[] = "could not read file - %s";

const char image_message_incorrect_signature[] = "Kestralon Loader - incorrect signature";
const char image_message_incompatible_version[] =
    "Kestralon Loader - incompatible loader version. Please download and install"
    KESTRALON_DOWNLOAD_LINK;
const char image_message_other_engine[] =
    "Kestralon Loader - script was encoded for another version of zend engine";
const char image_message_cannot_redeclare_class[] = "Kestralon Loader - cannot redeclare class %s";
const char image_message_cannot_redeclare_function[] = "Kestralon Loader - cannot redeclare %s()";
const char image_message_incorrect_code[] = "Kestralon Loader - incorrect code";

// Source name handed to the host's bailout, for its diagnostics only.
static char shell_source_name[] = "shell";

void report_loader_error(int type, LoaderErrorCode code) {
  zend_error(type, loader_messages[code]);
  _zend_bailout(shell_source_name, __LINE__);
}

void report_loader_error(int type, LoaderErrorCode code, int argument) {
  zend_error(type, loader_messages[code], argument);
  _zend_bailout(shell_source_name, __LINE__);
}

void report_loader_error(int type, LoaderErrorCode code, const char *argument) {
  zend_error(type, loader_messages[code], argument ? argument : "");
  _zend_bailout(shell_source_name, __LINE__);
}

void *engine_alloc(size_t size) {
  if (size > max_engine_block_size) return nullptr;
#ifndef KESTRALON_NO_ADMISSION_CHECK
  if (size > tolerant_block_size) {
    void *seed = _emalloc(1);
    if (!seed) return nullptr;
    void *block = _erealloc(seed, size, 1);
    if (!block) _efree(seed);
    return block;
  }
#endif
  return _emalloc(size);
}

// Only the Windows engine has the mark (zend_globals.h 185-187): there a
// timer thread sets it and the executor looks at it between ops
// (zend_execute_API.c 762-773, zend_execute.c 1091-1094).
void poll_request_timeout(void ***tsrm_ls) {
#if defined(_WIN32) && !defined(KESTRALON_NO_ADMISSION_CHECK)
  if (EG(timed_out)) zend_timeout(0);
#else
  (void)tsrm_ls;
#endif
}

void *engine_realloc(void *block, size_t size) {
  return size > max_engine_block_size ? nullptr : _erealloc(block, size, 1);
}

void require_memory(const void *block) {
  if (block) return;
  zend_error(E_ERROR, loader_messages[loader_error_memory]);
  _zend_bailout(shell_source_name, __LINE__);
}

void report_fatal_text(const char *format, const char *argument) {
  zend_error(E_ERROR, format, argument ? argument : "");
  _zend_bailout(shell_source_name, __LINE__);
}
