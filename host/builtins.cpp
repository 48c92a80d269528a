// Functions of the stand-in interpreter's own that scripts may call: a few
// string, array, type, constant, class and output functions, with the
// results and messages of the host's own. They read their arguments from
// the argument stack directly.
#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host/host_internal.h"

namespace {

#define BUILTIN(name)                                                                     \
  void builtin_##name([[maybe_unused]] int ht, [[maybe_unused]] zval *return_value,       \
                      [[maybe_unused]] zval *this_ptr, [[maybe_unused]] int return_value_used, \
                      [[maybe_unused]] void ***tsrm_ls)

const char *current_name(void ***tsrm_ls) { return host_active_function_name(tsrm_ls); }

// The call's arguments, pushed by the executor below the count on top.
zval **arguments(int argc, void ***tsrm_ls) {
  return reinterpret_cast<zval **>(EG(argument_stack).top_element - 1 - argc);
}

bool count_ok(int argc, int least, int most, void ***tsrm_ls) {
  if (argc >= least && argc <= most) return true;
  zend_error(E_WARNING, "Wrong parameter count for %s()", current_name(tsrm_ls));
  return false;
}

void set_long(zval *z, long l) {
  z->type = IS_LONG;
  z->value.lval = l;
}
void set_bool(zval *z, bool b) {
  z->type = IS_BOOL;
  z->value.lval = b ? 1 : 0;
}
void set_double(zval *z, double d) {
  z->type = IS_DOUBLE;
  z->value.dval = d;
}

void set_string_copy(zval *z, const char *text, size_t length) {
  if (length == 0) {
    host_set_string(z, empty_string, 0);
    return;
  }
  char *copy = host_new_string(length);
  memcpy(copy, text, length);
  copy[length] = 0;
  host_set_string(z, copy, length);
}

// The printable form of an argument: the string itself, or a copy.
using Text = HostTextView;
void text_of(const zval *value, Text &text) { host_text_view(value, text); }
void release(Text &text) { host_release_text_view(text); }

// Where printers write: the request's output, or an engine buffer.
struct Sink {
  void ***tsrm_ls;
  bool to_output;
  char *data;
  size_t length;
  size_t room;
};

Sink output_sink(void ***tsrm_ls) { return Sink{tsrm_ls, true, nullptr, 0, 0}; }
Sink buffer_sink(void ***tsrm_ls) { return Sink{tsrm_ls, false, nullptr, 0, 0}; }

void put(Sink &s, const char *bytes, size_t n) {
  if (s.to_output) {
    host_write_output(bytes, n, s.tsrm_ls);
    return;
  }
  if (n > static_cast<size_t>(INT_MAX) - 1 - s.length) host_executor_fatal("String size overflow");
  if (s.length + n + 1 > s.room) {
    size_t room = s.room ? s.room : 64;
    while (room < s.length + n + 1) room *= 2;
    char *data = static_cast<char *>(_erealloc(s.data, room, 0));
    if (!data) host_executor_fatal("Out of memory");
    s.data = data;
    s.room = room;
  }
  memcpy(s.data + s.length, bytes, n);
  s.length += n;
  s.data[s.length] = 0;
}

void put(Sink &s, const char *text) { put(s, text, strlen(text)); }

void put_repeated(Sink &s, char c, size_t n) {
  char block[64];
  memset(block, c, sizeof block);
  while (n) {
    size_t k = n < sizeof block ? n : sizeof block;
    put(s, block, k);
    n -= k;
  }
}

void putf(Sink &s, const char *format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0) put(s, buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

// The buffer becomes the string result.
void sink_to_result(Sink &s, zval *result) {
  if (!s.data) {
    host_set_string(result, empty_string, 0);
    return;
  }
  host_set_string(result, s.data, s.length);
  s.data = nullptr;
}

int precision(void ***tsrm_ls) {
  long p = EG(precision);
  return p <= 0 ? 14 : (p > 40 ? 40 : static_cast<int>(p));
}

zval *element_of(Bucket *p) { return *static_cast<zval **>(p->pData); }

HashTable *table_of(const zval *z) {
  if (z->type == IS_ARRAY) return z->value.ht;
  if (z->type == IS_OBJECT) return z->value.obj.properties;
  return nullptr;
}

// ---------------------------------------------------------------- var_dump and print_r
void dump(Sink &s, zval *value, int level) {
  void ***tsrm_ls = s.tsrm_ls;
  if (level > 1) put_repeated(s, ' ', static_cast<size_t>(level - 1));
  const char *ref = value->is_ref ? "&" : "";
  HashTable *ht = nullptr;
  switch (value->type) {
    case IS_NULL:
      putf(s, "%sNULL\n", ref);
      return;
    case IS_BOOL:
      putf(s, "%sbool(%s)\n", ref, value->value.lval ? "true" : "false");
      return;
    case IS_LONG:
      putf(s, "%sint(%ld)\n", ref, value->value.lval);
      return;
    case IS_DOUBLE:
      putf(s, "%sfloat(%.*G)\n", ref, precision(tsrm_ls), value->value.dval);
      return;
    case IS_STRING:
      putf(s, "%sstring(%d) \"", ref, value->value.str.len);
      put(s, value->value.str.val, static_cast<size_t>(value->value.str.len));
      put(s, "\"\n");
      return;
    case IS_ARRAY:
      ht = value->value.ht;
      if (ht->nApplyCount > 1) {
        put(s, "*RECURSION*\n");
        return;
      }
      putf(s, "%sarray(%d) {\n", ref, zend_hash_num_elements(ht));
      break;
    case IS_OBJECT:
      ht = value->value.obj.properties;
      if (ht && ht->nApplyCount > 1) {
        put(s, "*RECURSION*\n");
        return;
      }
      putf(s, "%sobject(%s)(%d) {\n", ref,
           value->value.obj.ce && value->value.obj.ce->name ? value->value.obj.ce->name : "",
           ht ? zend_hash_num_elements(ht) : 0);
      break;
    case IS_RESOURCE:
      putf(s, "%sresource(%ld) of type (Unknown)\n", ref, value->value.lval);
      return;
    default:
      putf(s, "%sUNKNOWN:0\n", ref);
      return;
  }
  if (ht) {
    ++ht->nApplyCount;
    for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
      put_repeated(s, ' ', static_cast<size_t>(level + 1));
      if (p->nKeyLength) {
        put(s, "[\"");
        put(s, p->arKey, p->nKeyLength - 1);
        put(s, "\"]=>\n");
      } else {
        putf(s, "[%ld]=>\n", static_cast<long>(p->h));
      }
      dump(s, element_of(p), level + 2);
    }
    --ht->nApplyCount;
  }
  if (level > 1) put_repeated(s, ' ', static_cast<size_t>(level - 1));
  put(s, "}\n");
}

void print_readable(Sink &s, zval *value, int indent);

void print_table(Sink &s, HashTable *ht, int indent) {
  put_repeated(s, ' ', static_cast<size_t>(indent));
  put(s, "(\n");
  for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
    put_repeated(s, ' ', static_cast<size_t>(indent + 4));
    put(s, "[");
    if (p->nKeyLength) put(s, p->arKey, p->nKeyLength - 1);
    else putf(s, "%ld", static_cast<long>(p->h));
    put(s, "] => ");
    print_readable(s, element_of(p), indent + 8);
    put(s, "\n");
  }
  put_repeated(s, ' ', static_cast<size_t>(indent));
  put(s, ")\n");
}

void print_readable(Sink &s, zval *value, int indent) {
  HashTable *ht = nullptr;
  if (value->type == IS_ARRAY) {
    put(s, "Array\n");
    ht = value->value.ht;
  } else if (value->type == IS_OBJECT) {
    zend_class_entry *ce = value->value.obj.ce;
    put(s, ce && ce->name ? ce->name : "");
    put(s, " Object\n");
    ht = value->value.obj.properties;
  } else {
    Text text;
    text_of(value, text);
    put(s, text.data, text.length);
    release(text);
    return;
  }
  if (!ht) return;
  if (++ht->nApplyCount > 1) {
    put(s, " *RECURSION*");
    --ht->nApplyCount;
    return;
  }
  print_table(s, ht, indent);
  --ht->nApplyCount;
}

BUILTIN(var_dump) {
  zval **args = arguments(ht, tsrm_ls);
  if (ht < 1) {
    count_ok(ht, 1, INT_MAX, tsrm_ls);
    return;
  }
  Sink s = output_sink(tsrm_ls);
  for (int i = 0; i < ht; ++i) dump(s, args[i], 1);
}

BUILTIN(print_r) {
  if (!count_ok(ht, 1, 2, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  if (ht == 2 && host_is_true(args[1])) {
    Sink s = buffer_sink(tsrm_ls);
    print_readable(s, args[0], 0);
    sink_to_result(s, return_value);
    return;
  }
  Sink s = output_sink(tsrm_ls);
  print_readable(s, args[0], 0);
  set_bool(return_value, true);
}

// ---------------------------------------------------------------- sprintf
// Appends `text` padded to `width` with `pad` (zeros go after a sign).
void put_padded(Sink &s, const char *text, size_t length, size_t width, bool left, char pad) {
  size_t fill = width > length ? width - length : 0;
  if (left) {
    put(s, text, length);
    put_repeated(s, pad == '0' ? ' ' : pad, fill);
    return;
  }
  if (pad == '0' && length && (text[0] == '-' || text[0] == '+')) {
    put(s, text, 1);
    put_repeated(s, '0', fill);
    put(s, text + 1, length - 1);
    return;
  }
  put_repeated(s, pad, fill);
  put(s, text, length);
}

// Writes a format with %[n$][flags][width][.precision]{b c d e f F o s u x X %}.
// Returns false after a warning when arguments are missing.
bool format(Sink &s, zval **args, int argc) {
  Text fmt;
  text_of(args[0], fmt);
  const char *p = fmt.data;
  const char *end = fmt.data + fmt.length;
  int next = 1;
  bool ok = true;
  while (p < end) {
    if (*p != '%') {
      const char *q = static_cast<const char *>(memchr(p, '%', static_cast<size_t>(end - p)));
      if (!q) q = end;
      put(s, p, static_cast<size_t>(q - p));
      p = q;
      continue;
    }
    ++p;
    if (p < end && *p == '%') {
      put(s, "%", 1);
      ++p;
      continue;
    }
    int number = 0;
    const char *q = p;
    while (q < end && *q >= '0' && *q <= '9') ++q;
    if (q < end && *q == '$' && q > p) {
      for (const char *d = p; d < q; ++d) number = number * 10 + (*d - '0');
      p = q + 1;
    }
    bool left = false, plus = false;
    char pad = ' ';
    for (; p < end; ++p) {
      if (*p == '-') left = true;
      else if (*p == '+') plus = true;
      else if (*p == '0' || *p == ' ') pad = *p;
      else if (*p == '\'' && p + 1 < end) pad = *++p;
      else break;
    }
    size_t width = 0;
    while (p < end && *p >= '0' && *p <= '9') width = width * 10 + static_cast<size_t>(*p++ - '0');
    int prec = -1;
    if (p < end && *p == '.') {
      ++p;
      prec = 0;
      while (p < end && *p >= '0' && *p <= '9') prec = prec * 10 + (*p++ - '0');
      if (prec > 40) prec = 40;
    }
    if (p < end && *p == 'l') ++p;
    if (p >= end) break;
    char conversion = *p++;
    int index = number ? number : next++;
    if (index >= argc) {
      zend_error(E_WARNING, "Too few arguments");
      ok = false;
      break;
    }
    zval *arg = args[index];
    if (width > 1024 * 1024) width = 1024 * 1024;
    char buffer[128];
    int n = 0;
    switch (conversion) {
      case 's': {
        Text t;
        text_of(arg, t);
        size_t length = prec >= 0 && static_cast<size_t>(prec) < t.length ? static_cast<size_t>(prec) : t.length;
        put_padded(s, t.data, length, width, left, pad);
        release(t);
        continue;
      }
      case 'd': {
        long l = host_to_long(arg);
        n = snprintf(buffer, sizeof buffer, plus && l >= 0 ? "+%ld" : "%ld", l);
        break;
      }
      case 'u':
        n = snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(host_to_long(arg)));
        break;
      case 'e':
      case 'f':
      case 'F': {
        double d = host_to_double(arg);
        const char *form = conversion == 'e' ? (plus && d >= 0 ? "+%.*e" : "%.*e")
                                       : (plus && d >= 0 ? "+%.*f" : "%.*f");
        n = snprintf(buffer, sizeof buffer, form, prec < 0 ? 6 : prec, d);
        break;
      }
      case 'c': {
        char c = static_cast<char>(host_to_long(arg));
        put(s, &c, 1);
        continue;
      }
      case 'x':
        n = snprintf(buffer, sizeof buffer, "%lx", static_cast<unsigned long>(host_to_long(arg)));
        break;
      case 'X':
        n = snprintf(buffer, sizeof buffer, "%lX", static_cast<unsigned long>(host_to_long(arg)));
        break;
      case 'o':
        n = snprintf(buffer, sizeof buffer, "%lo", static_cast<unsigned long>(host_to_long(arg)));
        break;
      case 'b': {
        unsigned long u = static_cast<unsigned long>(host_to_long(arg));
        char bits[sizeof(unsigned long) * CHAR_BIT + 1];
        int k = static_cast<int>(sizeof bits) - 1;
        bits[k] = 0;
        do {
          bits[--k] = static_cast<char>('0' + (u & 1));
          u >>= 1;
        } while (u);
        n = snprintf(buffer, sizeof buffer, "%s", bits + k);
        break;
      }
      default:
        continue;  // an unknown conversion writes nothing
    }
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= sizeof buffer) n = static_cast<int>(sizeof buffer) - 1;
    put_padded(s, buffer, static_cast<size_t>(n), width, left, pad);
  }
  release(fmt);
  return ok;
}

BUILTIN(sprintf) {
  if (ht < 1) {
    count_ok(ht, 1, INT_MAX, tsrm_ls);
    return;
  }
  Sink s = buffer_sink(tsrm_ls);
  if (!format(s, arguments(ht, tsrm_ls), ht)) {
    if (s.data) _efree(s.data);
    set_bool(return_value, false);
    return;
  }
  sink_to_result(s, return_value);
}

BUILTIN(printf) {
  if (ht < 1) {
    count_ok(ht, 1, INT_MAX, tsrm_ls);
    return;
  }
  Sink s = buffer_sink(tsrm_ls);
  if (!format(s, arguments(ht, tsrm_ls), ht)) {
    if (s.data) _efree(s.data);
    set_bool(return_value, false);
    return;
  }
  if (s.data) {
    host_write_output(s.data, s.length, tsrm_ls);
    _efree(s.data);
  }
  set_long(return_value, static_cast<long>(s.length));
}

BUILTIN(number_format) {
  if (!count_ok(ht, 1, 4, tsrm_ls)) return;
  if (ht == 3) {
    count_ok(ht, 1, 0, tsrm_ls);
    return;
  }
  zval **args = arguments(ht, tsrm_ls);
  double number = host_to_double(args[0]);
  long decimals = ht >= 2 ? host_to_long(args[1]) : 0;
  if (decimals < 0) decimals = 0;
  if (decimals > 40) decimals = 40;
  Text point{".", 1, false, {}}, separator{",", 1, false, {}};
  if (ht == 4) {
    text_of(args[2], point);
    text_of(args[3], separator);
  }
  double scale = pow(10.0, static_cast<double>(decimals));
  double rounded = number * scale;
  rounded = (rounded >= 0.0 ? floor(rounded + 0.5) : ceil(rounded - 0.5)) / scale;
  char digits[512];
  int n = snprintf(digits, sizeof digits, "%.*f", static_cast<int>(decimals), fabs(rounded));
  if (n < 0 || static_cast<size_t>(n) >= sizeof digits) {
    release(point);
    release(separator);
    set_bool(return_value, false);
    return;
  }
  const char *dot = strchr(digits, '.');
  size_t integer_digits = dot ? static_cast<size_t>(dot - digits) : static_cast<size_t>(n);
  Sink s = buffer_sink(tsrm_ls);
  if (rounded < 0) put(s, "-", 1);
  for (size_t i = 0; i < integer_digits; ++i) {
    if (i && (integer_digits - i) % 3 == 0 && separator.length) put(s, separator.data, 1);
    put(s, digits + i, 1);
  }
  if (decimals > 0 && dot) {
    if (point.length) put(s, point.data, 1);
    put(s, dot + 1, static_cast<size_t>(decimals));
  }
  release(point);
  release(separator);
  sink_to_result(s, return_value);
}

// ---------------------------------------------------------------- strings
BUILTIN(strlen) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  Text t;
  text_of(arguments(ht, tsrm_ls)[0], t);
  set_long(return_value, static_cast<long>(t.length));
  release(t);
}

void change_case(int ht, zval *return_value, void ***tsrm_ls, int (*change)(int), bool first_only) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  Text t;
  text_of(arguments(ht, tsrm_ls)[0], t);
  set_string_copy(return_value, t.data, t.length);
  release(t);
  char *s = return_value->value.str.val;
  size_t n = first_only && t.length ? 1 : t.length;
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(change(static_cast<unsigned char>(s[i])));
}

int ascii_upper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
int ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

BUILTIN(strtoupper) { change_case(ht, return_value, tsrm_ls, ascii_upper, false); }
BUILTIN(strtolower) { change_case(ht, return_value, tsrm_ls, ascii_lower, false); }
BUILTIN(ucfirst) { change_case(ht, return_value, tsrm_ls, ascii_upper, true); }

BUILTIN(strrev) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  Text t;
  text_of(arguments(ht, tsrm_ls)[0], t);
  set_string_copy(return_value, t.data, t.length);
  release(t);
  char *s = return_value->value.str.val;
  for (size_t i = 0, j = t.length; i + 1 < j; ++i, --j) {
    char c = s[i];
    s[i] = s[j - 1];
    s[j - 1] = c;
  }
}

BUILTIN(str_repeat) {
  if (!count_ok(ht, 2, 2, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  long times = host_to_long(args[1]);
  if (times < 0) {
    zend_error(E_WARNING, "Second argument has to be greater than or equal to 0");
    return;
  }
  Text t;
  text_of(args[0], t);
  if (t.length && static_cast<unsigned long>(times) > (static_cast<size_t>(INT_MAX) - 1) / t.length) {
    release(t);
    zend_error(E_WARNING, "Result of str_repeat() is too big");
    set_bool(return_value, false);
    return;
  }
  size_t total = t.length * static_cast<size_t>(times);
  if (total == 0) {
    release(t);
    host_set_string(return_value, empty_string, 0);
    return;
  }
  char *s = host_new_string(total);
  for (long i = 0; i < times; ++i) memcpy(s + static_cast<size_t>(i) * t.length, t.data, t.length);
  s[total] = 0;
  release(t);
  host_set_string(return_value, s, total);
}

BUILTIN(substr) {
  if (!count_ok(ht, 2, 3, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  Text t;
  text_of(args[0], t);
  long size = static_cast<long>(t.length);
  long from = host_to_long(args[1]);
  long length = ht == 3 ? host_to_long(args[2]) : size;
  if (from < 0) from = from < -size ? 0 : size + from;
  if (length < 0) {
    length = (size - from) + length;
    if (length < 0) length = 0;
  }
  if (from >= size) {
    release(t);
    set_bool(return_value, false);
    return;
  }
  if (length > size - from) length = size - from;
  set_string_copy(return_value, t.data + from, static_cast<size_t>(length));
  release(t);
}

// The position of `needle` in `haystack` from `offset`, or -1.
long find_text(const Text &haystack, const char *needle, size_t length, size_t offset) {
  if (length > haystack.length) return -1;
  for (size_t i = offset; i + length <= haystack.length; ++i)
    if (memcmp(haystack.data + i, needle, length) == 0) return static_cast<long>(i);
  return -1;
}

BUILTIN(strpos) {
  if (!count_ok(ht, 2, 3, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  Text haystack;
  text_of(args[0], haystack);
  long offset = ht == 3 ? host_to_long(args[2]) : 0;
  if (offset < 0 || static_cast<size_t>(offset) > haystack.length) {
    release(haystack);
    zend_error(E_WARNING, "Offset not contained in string.");
    set_bool(return_value, false);
    return;
  }
  char c;
  Text needle{&c, 1, false, {}};
  if (args[1]->type == IS_STRING) text_of(args[1], needle);
  else c = static_cast<char>(host_to_long(args[1]));
  long at = -1;
  if (needle.length == 0) zend_error(E_WARNING, "Empty delimiter.");
  else at = find_text(haystack, needle.data, needle.length, static_cast<size_t>(offset));
  release(needle);
  release(haystack);
  if (at < 0) set_bool(return_value, false);
  else set_long(return_value, at);
}

// `subject` with every `search` replaced by `replace`, into `result`.
void replace_text(const Text &subject, const Text &search, const Text &replace, zval *result,
                  void ***tsrm_ls) {
  if (search.length == 0) {
    set_string_copy(result, subject.data, subject.length);
    return;
  }
  Sink s = buffer_sink(tsrm_ls);
  size_t from = 0;
  long at;
  while ((at = find_text(subject, search.data, search.length, from)) >= 0) {
    put(s, subject.data + from, static_cast<size_t>(at) - from);
    put(s, replace.data, replace.length);
    from = static_cast<size_t>(at) + search.length;
  }
  put(s, subject.data + from, subject.length - from);
  sink_to_result(s, result);
}

// str_replace on one subject string: each search (a string or the elements
// of an array) with its replacement, in turn.
void replace_in(zval *subject, zval *search, zval *replace, zval *result, void ***tsrm_ls) {
  Text current;
  text_of(subject, current);
  set_string_copy(result, current.data, current.length);
  release(current);
  HashTable *searches = search->type == IS_ARRAY ? search->value.ht : nullptr;
  HashTable *replacements = replace->type == IS_ARRAY ? replace->value.ht : nullptr;
  Bucket *r = replacements ? replacements->pListHead : nullptr;
  Bucket *p = searches ? searches->pListHead : nullptr;
  for (bool first = true; searches ? p != nullptr : first; first = false) {
    Text needle, with;
    text_of(searches ? element_of(p) : search, needle);
    zval none;
    none.type = IS_STRING;
    none.value.str.val = empty_string;
    none.value.str.len = 0;
    text_of(replacements ? (r ? element_of(r) : &none) : replace, with);
    Text now{result->value.str.val, static_cast<size_t>(result->value.str.len), false, {}};
    zval replaced;
    replace_text(now, needle, with, &replaced, tsrm_ls);
    _zval_dtor(result);
    result->value = replaced.value;
    result->type = replaced.type;
    release(needle);
    release(with);
    if (p) p = p->pListNext;
    if (r) r = r->pListNext;
  }
}

BUILTIN(str_replace) {
  if (!count_ok(ht, 3, 3, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  if (args[2]->type != IS_ARRAY) {
    replace_in(args[2], args[0], args[1], return_value, tsrm_ls);
    return;
  }
  host_init_array(return_value);
  for (Bucket *p = args[2]->value.ht->pListHead; p; p = p->pListNext) {
    zval *element = static_cast<zval *>(host_executor_alloc(sizeof(zval)));
    element->refcount = 1;
    element->is_ref = 0;
    replace_in(element_of(p), args[0], args[1], element, tsrm_ls);
    int stored = p->nKeyLength
                     ? host_hash_update_string(return_value->value.ht, p->arKey, p->nKeyLength,
                                               &element, sizeof(zval *), nullptr, HASH_UPDATE)
                     : zend_hash_index_update_or_next_insert(return_value->value.ht, p->h,
                                                             &element, sizeof(zval *), nullptr,
                                                             HASH_UPDATE);
    if (stored == FAILURE) _zval_ptr_dtor(&element);
  }
}

void trim_text(int ht, zval *return_value, void ***tsrm_ls, bool left, bool right) {
  if (!count_ok(ht, 1, 2, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  Text t, chars{" \t\n\r\v", 6, false, {}};  // the sixth byte is the terminating zero
  text_of(args[0], t);
  if (ht == 2) text_of(args[1], chars);
  size_t begin = 0, end = t.length;
  while (left && begin < end && memchr(chars.data, t.data[begin], chars.length)) ++begin;
  while (right && end > begin && memchr(chars.data, t.data[end - 1], chars.length)) --end;
  set_string_copy(return_value, t.data + begin, end - begin);
  release(t);
  release(chars);
}

BUILTIN(trim) { trim_text(ht, return_value, tsrm_ls, true, true); }
BUILTIN(ltrim) { trim_text(ht, return_value, tsrm_ls, true, false); }
BUILTIN(rtrim) { trim_text(ht, return_value, tsrm_ls, false, true); }

BUILTIN(chr) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  char c = static_cast<char>(host_to_long(arguments(ht, tsrm_ls)[0]));
  char *s = host_new_string(1);
  s[0] = c;
  s[1] = 0;
  host_set_string(return_value, s, 1);
}

BUILTIN(ord) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  Text t;
  text_of(arguments(ht, tsrm_ls)[0], t);
  set_long(return_value, t.length ? static_cast<unsigned char>(t.data[0]) : 0);
  release(t);
}

BUILTIN(implode) {
  if (!count_ok(ht, 1, 2, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  zval *glue = nullptr, *pieces = nullptr;
  if (ht == 1) pieces = args[0];
  else if (args[0]->type == IS_ARRAY) pieces = args[0], glue = args[1];
  else pieces = args[1], glue = args[0];
  if (pieces->type != IS_ARRAY) {
    zend_error(E_WARNING, "Bad arguments to %s()", current_name(tsrm_ls));
    return;
  }
  Text separator{"", 0, false, {}};
  if (glue) text_of(glue, separator);
  Sink s = buffer_sink(tsrm_ls);
  for (Bucket *p = pieces->value.ht->pListHead; p; p = p->pListNext) {
    if (p != pieces->value.ht->pListHead) put(s, separator.data, separator.length);
    Text piece;
    text_of(element_of(p), piece);
    put(s, piece.data, piece.length);
    release(piece);
  }
  release(separator);
  sink_to_result(s, return_value);
}

void append_string(HashTable *ht, const char *text, size_t length) {
  zval *element = static_cast<zval *>(host_executor_alloc(sizeof(zval)));
  element->refcount = 1;
  element->is_ref = 0;
  set_string_copy(element, text, length);
  if (zend_hash_index_update_or_next_insert(ht, 0, &element, sizeof(zval *), nullptr,
                                            HASH_NEXT_INSERT) == FAILURE)
    _zval_ptr_dtor(&element);
}

BUILTIN(explode) {
  if (!count_ok(ht, 2, 3, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  Text separator, text;
  text_of(args[0], separator);
  if (separator.length == 0) {
    release(separator);
    zend_error(E_WARNING, "Empty delimiter.");
    set_bool(return_value, false);
    return;
  }
  text_of(args[1], text);
  long limit = ht == 3 ? host_to_long(args[2]) : LONG_MAX;
  if (limit < 1) limit = 1;
  host_init_array(return_value);
  size_t from = 0;
  long at;
  long pieces = 1;
  while (pieces < limit && (at = find_text(text, separator.data, separator.length, from)) >= 0) {
    append_string(return_value->value.ht, text.data + from, static_cast<size_t>(at) - from);
    from = static_cast<size_t>(at) + separator.length;
    ++pieces;
  }
  append_string(return_value->value.ht, text.data + from, text.length - from);
  release(separator);
  release(text);
}

// ---------------------------------------------------------------- arrays
BUILTIN(count) {
  if (!count_ok(ht, 1, 2, tsrm_ls)) return;
  zval *value = arguments(ht, tsrm_ls)[0];
  if (value->type == IS_ARRAY) set_long(return_value, zend_hash_num_elements(value->value.ht));
  else set_long(return_value, value->type == IS_NULL ? 0 : 1);
}

BUILTIN(in_array) {
  if (!count_ok(ht, 2, 3, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  if (args[1]->type != IS_ARRAY) {
    zend_error(E_WARNING, "Wrong datatype for second argument in call to %s", current_name(tsrm_ls));
    set_bool(return_value, false);
    return;
  }
  bool strict = ht == 3 && host_is_true(args[2]);
  bool found = false;
  for (Bucket *p = args[1]->value.ht->pListHead; p && !found; p = p->pListNext)
    found = strict ? host_is_identical(args[0], element_of(p)) : host_compare(args[0], element_of(p)) == 0;
  set_bool(return_value, found);
}

BUILTIN(array_keys) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  zval *array = arguments(ht, tsrm_ls)[0];
  if (array->type != IS_ARRAY) {
    zend_error(E_WARNING, "The first argument should be an array");
    return;
  }
  host_init_array(return_value);
  for (Bucket *p = array->value.ht->pListHead; p; p = p->pListNext) {
    if (p->nKeyLength) {
      append_string(return_value->value.ht, p->arKey, p->nKeyLength - 1);
      continue;
    }
    zval *key = static_cast<zval *>(host_executor_alloc(sizeof(zval)));
    key->refcount = 1;
    key->is_ref = 0;
    set_long(key, static_cast<long>(p->h));
    if (zend_hash_index_update_or_next_insert(return_value->value.ht, 0, &key, sizeof(zval *),
                                              nullptr, HASH_NEXT_INSERT) == FAILURE)
      _zval_ptr_dtor(&key);
  }
}

BUILTIN(array_key_exists) {
  if (!count_ok(ht, 2, 2, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  HashTable *table = table_of(args[1]);
  if (!table) {
    zend_error(E_WARNING, "The second argument should be either an array or an object");
    set_bool(return_value, false);
    return;
  }
  void *data;
  bool found;
  if (args[0]->type == IS_STRING)
    found = zend_hash_find(table, args[0]->value.str.val,
                           static_cast<uint>(args[0]->value.str.len) + 1, &data) == SUCCESS;
  else if (args[0]->type == IS_LONG || args[0]->type == IS_BOOL)
    found = zend_hash_index_find(table, static_cast<ulong>(args[0]->value.lval), &data) == SUCCESS;
  else if (args[0]->type == IS_NULL)
    found = zend_hash_find(table, const_cast<char *>(""), 1, &data) == SUCCESS;
  else {
    zend_error(E_WARNING, "The first argument should be either a string or an integer");
    found = false;
  }
  set_bool(return_value, found);
}

// ---------------------------------------------------------------- types
void type_test(int ht, zval *return_value, void ***tsrm_ls, int type) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  set_bool(return_value, arguments(ht, tsrm_ls)[0]->type == type);
}

BUILTIN(is_array) { type_test(ht, return_value, tsrm_ls, IS_ARRAY); }
BUILTIN(is_string) { type_test(ht, return_value, tsrm_ls, IS_STRING); }
BUILTIN(is_int) { type_test(ht, return_value, tsrm_ls, IS_LONG); }
BUILTIN(is_float) { type_test(ht, return_value, tsrm_ls, IS_DOUBLE); }
BUILTIN(is_bool) { type_test(ht, return_value, tsrm_ls, IS_BOOL); }
BUILTIN(is_null) { type_test(ht, return_value, tsrm_ls, IS_NULL); }
BUILTIN(is_object) { type_test(ht, return_value, tsrm_ls, IS_OBJECT); }

BUILTIN(is_numeric) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  zval *value = arguments(ht, tsrm_ls)[0];
  bool numeric = value->type == IS_LONG || value->type == IS_DOUBLE ||
                 (value->type == IS_STRING &&
                  host_numeric_string(value->value.str.val, value->value.str.len, nullptr, nullptr));
  set_bool(return_value, numeric);
}

BUILTIN(gettype) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  const char *name;
  switch (arguments(ht, tsrm_ls)[0]->type) {
    case IS_NULL: name = "NULL"; break;
    case IS_BOOL: name = "boolean"; break;
    case IS_LONG: name = "integer"; break;
    case IS_DOUBLE: name = "double"; break;
    case IS_STRING: name = "string"; break;
    case IS_ARRAY: name = "array"; break;
    case IS_OBJECT: name = "object"; break;
    case IS_RESOURCE: name = "resource"; break;
    default: name = "unknown type"; break;
  }
  set_string_copy(return_value, name, strlen(name));
}

BUILTIN(intval) {
  if (!count_ok(ht, 1, 2, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  if (ht == 2 && args[0]->type == IS_STRING) {
    long base = host_to_long(args[1]);
    set_long(return_value, base >= 2 && base <= 36 ? strtol(args[0]->value.str.val, nullptr, static_cast<int>(base)) : 0);
    return;
  }
  set_long(return_value, host_to_long(args[0]));
}

BUILTIN(floatval) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  set_double(return_value, host_to_double(arguments(ht, tsrm_ls)[0]));
}

BUILTIN(strval) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  host_string_of(arguments(ht, tsrm_ls)[0], return_value);
}

BUILTIN(abs) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  zval *value = arguments(ht, tsrm_ls)[0];
  zval number;
  number.type = IS_NULL;
  if (value->type == IS_DOUBLE) {
    set_double(&number, value->value.dval);
  } else if (value->type == IS_STRING) {
    long l;
    double d;
    if (host_numeric_string(value->value.str.val, value->value.str.len, &l, &d) == IS_DOUBLE)
      set_double(&number, d);
    else
      set_long(&number, host_to_long(value));
  } else {
    set_long(&number, host_to_long(value));
  }
  if (number.type == IS_DOUBLE) set_double(return_value, fabs(number.value.dval));
  else if (number.value.lval == LONG_MIN) set_double(return_value, -static_cast<double>(LONG_MIN));
  else set_long(return_value, number.value.lval < 0 ? -number.value.lval : number.value.lval);
}

void rounding(int ht, zval *return_value, void ***tsrm_ls, double (*round_fn)(double)) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  set_double(return_value, round_fn(host_to_double(arguments(ht, tsrm_ls)[0])));
}

BUILTIN(floor) { rounding(ht, return_value, tsrm_ls, ::floor); }
BUILTIN(ceil) { rounding(ht, return_value, tsrm_ls, ::ceil); }

BUILTIN(round) {
  if (!count_ok(ht, 1, 2, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  double value = host_to_double(args[0]);
  long places = ht == 2 ? host_to_long(args[1]) : 0;
  if (places > 40) places = 40;
  if (places < -40) places = -40;
  double scale = pow(10.0, static_cast<double>(places));
  double scaled = value * scale;
  scaled = scaled >= 0.0 ? floor(scaled + 0.5) : ceil(scaled - 0.5);
  set_double(return_value, scaled / scale);
}

// ---------------------------------------------------------------- constants
BUILTIN(define) {
  if (!count_ok(ht, 2, 3, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  int type = args[1]->type;
  if (type != IS_NULL && type != IS_BOOL && type != IS_LONG && type != IS_DOUBLE && type != IS_STRING) {
    zend_error(E_WARNING, "Constants may only evaluate to scalar values");
    set_bool(return_value, false);
    return;
  }
  Text name;
  text_of(args[0], name);
  bool defined = host_define_constant(name.data, name.length, args[1], ht == 3 && host_is_true(args[2]), tsrm_ls);
  if (!defined) zend_error(E_NOTICE, "Constant %s already defined", name.data);
  release(name);
  set_bool(return_value, defined);
}

BUILTIN(defined) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  Text name;
  text_of(arguments(ht, tsrm_ls)[0], name);
  zval value;
  bool found = host_find_constant(name.data, name.length, &value, tsrm_ls);
  if (found) _zval_dtor(&value);
  release(name);
  set_bool(return_value, found);
}

BUILTIN(constant) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  Text name;
  text_of(arguments(ht, tsrm_ls)[0], name);
  zval value;
  if (host_find_constant(name.data, name.length, &value, tsrm_ls)) {
    return_value->value = value.value;
    return_value->type = value.type;
  } else {
    zend_error(E_WARNING, "Couldn't find constant %s", name.data);
  }
  release(name);
}

BUILTIN(error_reporting) {
  if (!count_ok(ht, 0, 1, tsrm_ls)) return;
  set_long(return_value, EG(error_reporting));
  if (ht == 1) EG(error_reporting) = static_cast<int>(host_to_long(arguments(ht, tsrm_ls)[0]));
}

// ---------------------------------------------------------------- functions and classes
BUILTIN(function_exists) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  Text name;
  text_of(arguments(ht, tsrm_ls)[0], name);
  char *key = host_new_string(name.length);
  memcpy(key, name.data, name.length);
  key[name.length] = 0;
  zend_str_tolower(key, static_cast<unsigned>(name.length));
  set_bool(return_value, zend_hash_exists(EG(function_table), key, static_cast<uint>(name.length) + 1) != 0);
  _efree(key);
  release(name);
}

BUILTIN(class_exists) {
  if (!count_ok(ht, 1, 2, tsrm_ls)) return;
  Text name;
  text_of(arguments(ht, tsrm_ls)[0], name);
  set_bool(return_value, host_find_class(name.data, name.length, tsrm_ls) != nullptr);
  release(name);
}

BUILTIN(method_exists) {
  if (!count_ok(ht, 2, 2, tsrm_ls)) return;
  zval **args = arguments(ht, tsrm_ls);
  if (args[0]->type != IS_OBJECT) {
    set_bool(return_value, false);
    return;
  }
  Text name;
  text_of(args[1], name);
  char *key = host_new_string(name.length);
  memcpy(key, name.data, name.length);
  key[name.length] = 0;
  zend_str_tolower(key, static_cast<unsigned>(name.length));
  set_bool(return_value, host_find_method(args[0]->value.obj.ce, key, name.length, nullptr) != nullptr);
  _efree(key);
  release(name);
}

void set_class_name(zval *result, const zend_class_entry *ce) {
  if (!ce || !ce->name) {
    set_bool(result, false);
    return;
  }
  set_string_copy(result, ce->name, ce->name_length);
}

BUILTIN(get_class) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  zval *value = arguments(ht, tsrm_ls)[0];
  if (value->type != IS_OBJECT) {
    set_bool(return_value, false);
    return;
  }
  set_class_name(return_value, value->value.obj.ce);
}

BUILTIN(get_parent_class) {
  if (!count_ok(ht, 1, 1, tsrm_ls)) return;
  zval *value = arguments(ht, tsrm_ls)[0];
  zend_class_entry *ce = nullptr;
  if (value->type == IS_OBJECT) {
    ce = value->value.obj.ce;
  } else if (value->type == IS_STRING) {
    ce = host_find_class(value->value.str.val, static_cast<size_t>(value->value.str.len), tsrm_ls);
  }
  set_class_name(return_value, ce ? ce->parent : nullptr);
}

}  // namespace

zend_function_entry host_builtin_functions[] = {
    {const_cast<char *>("strlen"), builtin_strlen, nullptr},
    {const_cast<char *>("strtoupper"), builtin_strtoupper, nullptr},
    {const_cast<char *>("strtolower"), builtin_strtolower, nullptr},
    {const_cast<char *>("ucfirst"), builtin_ucfirst, nullptr},
    {const_cast<char *>("strrev"), builtin_strrev, nullptr},
    {const_cast<char *>("str_repeat"), builtin_str_repeat, nullptr},
    {const_cast<char *>("substr"), builtin_substr, nullptr},
    {const_cast<char *>("strpos"), builtin_strpos, nullptr},
    {const_cast<char *>("str_replace"), builtin_str_replace, nullptr},
    {const_cast<char *>("trim"), builtin_trim, nullptr},
    {const_cast<char *>("ltrim"), builtin_ltrim, nullptr},
    {const_cast<char *>("rtrim"), builtin_rtrim, nullptr},
    {const_cast<char *>("chop"), builtin_rtrim, nullptr},
    {const_cast<char *>("chr"), builtin_chr, nullptr},
    {const_cast<char *>("ord"), builtin_ord, nullptr},
    {const_cast<char *>("implode"), builtin_implode, nullptr},
    {const_cast<char *>("join"), builtin_implode, nullptr},
    {const_cast<char *>("explode"), builtin_explode, nullptr},
    {const_cast<char *>("sprintf"), builtin_sprintf, nullptr},
    {const_cast<char *>("printf"), builtin_printf, nullptr},
    {const_cast<char *>("number_format"), builtin_number_format, nullptr},
    {const_cast<char *>("count"), builtin_count, nullptr},
    {const_cast<char *>("sizeof"), builtin_count, nullptr},
    {const_cast<char *>("in_array"), builtin_in_array, nullptr},
    {const_cast<char *>("array_keys"), builtin_array_keys, nullptr},
    {const_cast<char *>("array_key_exists"), builtin_array_key_exists, nullptr},
    {const_cast<char *>("key_exists"), builtin_array_key_exists, nullptr},
    {const_cast<char *>("var_dump"), builtin_var_dump, nullptr},
    {const_cast<char *>("print_r"), builtin_print_r, nullptr},
    {const_cast<char *>("is_array"), builtin_is_array, nullptr},
    {const_cast<char *>("is_string"), builtin_is_string, nullptr},
    {const_cast<char *>("is_int"), builtin_is_int, nullptr},
    {const_cast<char *>("is_integer"), builtin_is_int, nullptr},
    {const_cast<char *>("is_long"), builtin_is_int, nullptr},
    {const_cast<char *>("is_float"), builtin_is_float, nullptr},
    {const_cast<char *>("is_double"), builtin_is_float, nullptr},
    {const_cast<char *>("is_real"), builtin_is_float, nullptr},
    {const_cast<char *>("is_bool"), builtin_is_bool, nullptr},
    {const_cast<char *>("is_null"), builtin_is_null, nullptr},
    {const_cast<char *>("is_object"), builtin_is_object, nullptr},
    {const_cast<char *>("is_numeric"), builtin_is_numeric, nullptr},
    {const_cast<char *>("gettype"), builtin_gettype, nullptr},
    {const_cast<char *>("intval"), builtin_intval, nullptr},
    {const_cast<char *>("floatval"), builtin_floatval, nullptr},
    {const_cast<char *>("doubleval"), builtin_floatval, nullptr},
    {const_cast<char *>("strval"), builtin_strval, nullptr},
    {const_cast<char *>("abs"), builtin_abs, nullptr},
    {const_cast<char *>("floor"), builtin_floor, nullptr},
    {const_cast<char *>("ceil"), builtin_ceil, nullptr},
    {const_cast<char *>("round"), builtin_round, nullptr},
    {const_cast<char *>("define"), builtin_define, nullptr},
    {const_cast<char *>("defined"), builtin_defined, nullptr},
    {const_cast<char *>("constant"), builtin_constant, nullptr},
    {const_cast<char *>("error_reporting"), builtin_error_reporting, nullptr},
    {const_cast<char *>("function_exists"), builtin_function_exists, nullptr},
    {const_cast<char *>("class_exists"), builtin_class_exists, nullptr},
    {const_cast<char *>("method_exists"), builtin_method_exists, nullptr},
    {const_cast<char *>("get_class"), builtin_get_class, nullptr},
    {const_cast<char *>("get_parent_class"), builtin_get_parent_class, nullptr},
    {nullptr, nullptr, nullptr},
};
