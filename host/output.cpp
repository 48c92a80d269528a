// Output of a request: php_printf and the information page, rendered as a
// command-line interpreter renders it as text (ext/standard/info.c with
// phpinfo_as_text): a table opens with a new line and closes with nothing, a
// row is its columns joined by " => " and ended by a new line, and a module's
// section starts with a one-row table of its name: for the loader's section,
// "\nKestralon\n", then its own tables.
#include <string.h>
#include <stdarg.h>
#include <stdio.h>

#include "host/host_internal.h"

void host_write_output(const char *bytes, size_t length, void ***tsrm_ls) {
  host_thread(tsrm_ls)->output.append(bytes, length);
}

std::string host_take_output(void ***tsrm_ls) {
  std::string taken;
  taken.swap(host_thread(tsrm_ls)->output);
  return taken;
}

int php_printf(const char *format, ...) {
  // The real formatter takes a text's strlen before it applies a precision
  // (main/spprintf.c 438): a text with a precision and no 0 byte is read
  // beyond its end there. The stand-in refuses the form instead of bounding
  // the read, so that a caller relying on the precision shows up.
  for (const char *p = strchr(format, '%'); p; p = strchr(p + 2, '%')) {
    if (p[1] == '%') continue;
    const char *q = p + 1;
    while (*q && strchr("-+ #0123456789*.lh", *q)) ++q;
    if (*q == 's' && memchr(p, '.', (size_t)(q - p)))
      host_fatal("php_printf: a precision on %%s reads the whole text first: %s", format);
  }
  va_list args, copy;
  va_start(args, format);
  va_copy(copy, args);
  char small[512];
  int length = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string &output = host_thread(host_current_handle())->output;
  if (length > 0 && static_cast<size_t>(length) < sizeof small) {
    output.append(small, static_cast<size_t>(length));
  } else if (length > 0) {
    size_t start = output.size();
    output.resize(start + static_cast<size_t>(length) + 1);
    vsnprintf(&output[start], static_cast<size_t>(length) + 1, format, args);
    output.resize(start + static_cast<size_t>(length));
  }
  va_end(args);
  return length < 0 ? 0 : length;
}

void php_info_print_table_start(void) { host_write_output("\n", 1, host_current_handle()); }

void php_info_print_table_end(void) {}

void php_info_print_table_row(int num_cols, ...) {
  va_list columns;
  va_start(columns, num_cols);
  std::string row;
  for (int i = 0; i < num_cols; ++i) {
    const char *column = va_arg(columns, const char *);
    if (i) row += " => ";
    row += column && *column ? column : " ";
  }
  va_end(columns);
  row += '\n';
  host_write_output(row.data(), row.size(), host_current_handle());
}

void host_print_module_info(void ***tsrm_ls) {
  for (zend_module_entry *module : host_started_modules()) {
    if (!module->info_func) continue;
    php_info_print_table_start();
    php_printf("%s\n", module->name);
    php_info_print_table_end();
    module->info_func(module, tsrm_ls);
  }
}
