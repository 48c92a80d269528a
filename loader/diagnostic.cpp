// The diagnostic comment: an HTML comment naming the loader and the encoded
// script's signature and dates, written into the page output when the page
// was requested with "__ksinfo__" in its query string.
#include <string.h>

#include "loader/payload_internal.h"
#include "shell/loader_errors.h"
#include "shell/loader_globals.h"
#include "shell/platform.h"

namespace {

// Every line of the comment, in the order it is written.
const char diagnostic_opening_format[] = "<!-- %s loader %s\n";
const char diagnostic_internal_version_format[] = "Internal ver: 0x%08X\n";
const char diagnostic_engine_line[] = "Zend ver: 1\n";
const char diagnostic_signature_format[] = "Signature: %s\n";
const char diagnostic_registration_format[] = "Encoder reg date: %s\n";
const char diagnostic_encoding_format[] = "Script encoded: %s\n";
const char diagnostic_closing_line[] = "-->\n";

void print_date_line(const char *format, uint32_t date) {
  char rendered[platform_date_text_size];
  bool ok = platform_format_date(date, rendered);
  php_printf(format, diagnostic_date_text(rendered, ok));
}

}  // namespace

bool diagnostic_requested(void ***tsrm_ls) {
  return lookup_global_entry("_GET", "__ksinfo__", tsrm_ls) != 0;
}

void print_diagnostic_opening() {
  php_printf(diagnostic_opening_format, loader_product_name, loader_version_text);
  php_printf(diagnostic_internal_version_format, loader_build_number);
  php_printf(diagnostic_engine_line);
}

void print_diagnostic_signature(const unsigned char *text, uint32_t length) {
  if (!text) {
    php_printf(diagnostic_signature_format, diagnostic_no_signature);
    return;
  }
  // The text ends at its first zero byte, or with its last byte. Its bytes
  // lie in the payload and need not end with a zero; the host's formatter
  // takes a text's strlen even under a precision (main/spprintf.c 438), so
  // a text without one is printed from a terminated copy.
  if (memchr(text, 0, length)) {
    php_printf(diagnostic_signature_format, reinterpret_cast<const char *>(text));
    return;
  }
  char *copy = static_cast<char *>(engine_alloc(static_cast<size_t>(length) + 1));
  require_memory(copy);
  memcpy(copy, text, length);
  copy[length] = 0;
  php_printf(diagnostic_signature_format, copy);
  _efree(copy);
}

void print_diagnostic_registration_date(uint32_t date) {
  print_date_line(diagnostic_registration_format, date);
}

void print_diagnostic_encoding_date(uint32_t date) {
  print_date_line(diagnostic_encoding_format, date);
}

void print_diagnostic_closing() { php_printf(diagnostic_closing_line); }

const char *diagnostic_date_text(char *rendered, bool rendered_ok) {
  if (!rendered_ok) return diagnostic_invalid_date;
  size_t length = strlen(rendered);
  if (length > 0) rendered[length - 1] = 0;
  return rendered;
}
