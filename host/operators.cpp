// Operators of the stand-in executor with the host's conversions: numbers
// from strings, long arithmetic that overflows into doubles, the loose
// comparison of == and <, strict identity, truth, casts, ++ and --.
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/host_internal.h"
#include "host/platform.h"
#include "shell/zend_opcodes.h"

namespace {

constexpr int long_bits = static_cast<int>(sizeof(long) * CHAR_BIT);
// Arrays compared inside arrays deeper than this are taken for a value that
// contains itself.
constexpr int max_compare_depth = 256;

int precision() {
  void ***tsrm_ls = host_current_handle();
  long p = EG(precision);
  if (p <= 0) return 14;
  return p > 40 ? 40 : static_cast<int>(p);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A double as a long the way the host's processor converts it: truncated
// toward zero, with LONG_MIN for what does not fit and for NaN.
long double_to_long(double d) {
  double limit = -static_cast<double>(LONG_MIN);
  if (!(d < limit) || !(d >= -limit)) return LONG_MIN;
  return static_cast<long>(d);
}

// The number that a string starts with, read as a decimal floating-point
// number: "1.5e3abc" is 1500, "abc" and "0x1A" are 0.
double leading_double(const char *text) {
  const char *p = text;
  while (is_space(*p)) ++p;
  const char *q = p;
  if (*q == '+' || *q == '-') ++q;
  bool digit = (*q >= '0' && *q <= '9') || (*q == '.' && q[1] >= '0' && q[1] <= '9');
  if (!digit) return 0.0;
  if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) return 0.0;
  return strtod(p, nullptr);
}

long leading_long(const char *text) { return strtol(text, nullptr, 10); }

// Whether [p, end) is exactly a decimal floating-point number after optional
// white space (no hex, no "inf" or "nan").
bool decimal_float_syntax(const char *p, const char *end) {
  while (p < end && is_space(*p)) ++p;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  bool digits = false;
  while (p < end && *p >= '0' && *p <= '9') ++p, digits = true;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && *p >= '0' && *p <= '9') ++p, digits = true;
  }
  if (!digits) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    bool exponent = false;
    while (p < end && *p >= '0' && *p <= '9') ++p, exponent = true;
    if (!exponent) return false;
  }
  return p == end;
}

void set_long(zval *z, long l) {
  z->type = IS_LONG;
  z->value.lval = l;
}
void set_double(zval *z, double d) {
  z->type = IS_DOUBLE;
  z->value.dval = d;
}
void set_bool(zval *z, bool b) {
  z->type = IS_BOOL;
  z->value.lval = b ? 1 : 0;
}

// Stores the computed value `r` into `result`: what `result` held is
// released when it is one of the operands; its refcount and is_ref stay.
void finish(zval *result, zval *op1, zval *op2, const zval &r) {
  if (result == op1 || result == op2) _zval_dtor(result);
  result->value = r.value;
  result->type = r.type;
}

// The operand as a number: a pointer to a long or double value (the operand
// itself or `holder`), or none for arrays, objects and other non-scalars.
const zval *to_number(const zval *op, zval *holder) {
  switch (op->type) {
    case IS_LONG:
    case IS_DOUBLE:
      return op;
    case IS_NULL:
      set_long(holder, 0);
      return holder;
    case IS_BOOL:
    case IS_RESOURCE:
      set_long(holder, op->value.lval);
      return holder;
    case IS_STRING: {
      long l;
      double d;
      switch (host_numeric_string(op->value.str.val, op->value.str.len, &l, &d)) {
        case IS_LONG:
          set_long(holder, l);
          break;
        case IS_DOUBLE:
          set_double(holder, d);
          break;
        default:
          set_long(holder, leading_long(op->value.str.val));
          break;
      }
      return holder;
    }
    default:
      return nullptr;
  }
}

double as_double(const zval *number) {
  return number->type == IS_LONG ? static_cast<double>(number->value.lval) : number->value.dval;
}

HashTable *table_of(const zval *z) {
  if (z->type == IS_ARRAY) return z->value.ht;
  if (z->type == IS_OBJECT) return z->value.obj.properties;
  return nullptr;
}

int element_count(const zval *z) {
  HashTable *ht = table_of(z);
  return ht ? static_cast<int>(ht->nNumOfElements) : 0;
}

zval *element_of(Bucket *p) { return *static_cast<zval **>(p->pData); }

zval *find_element(HashTable *ht, Bucket *key) {
  void *data;
  int found = key->nKeyLength ? zend_hash_find(ht, key->arKey, key->nKeyLength, &data)
                              : zend_hash_index_find(ht, key->h, &data);
  return found == SUCCESS ? *static_cast<zval **>(data) : nullptr;
}

// Array union: the elements of op2 whose keys op1 lacks are added, shared.
void array_union(zval *result, zval *op1, zval *op2) {
  if (result == op1 && result == op2) return;
  zval r = *op1;
  if (_zval_copy_ctor(&r) == FAILURE) host_executor_fatal("Out of memory");
  for (Bucket *p = op2->value.ht->pListHead; p; p = p->pListNext) {
    if (find_element(r.value.ht, p)) continue;
    zval *element = element_of(p);
    ++element->refcount;
    int stored = p->nKeyLength
                     ? host_hash_update_string(r.value.ht, p->arKey, p->nKeyLength, &element,
                                               sizeof(zval *), nullptr, HASH_ADD)
                     : zend_hash_index_update_or_next_insert(r.value.ht, p->h, &element,
                                                             sizeof(zval *), nullptr, HASH_ADD);
    if (stored == FAILURE) --element->refcount;
  }
  finish(result, op1, op2, r);
}

void arithmetic(zend_uchar opcode, zval *result, zval *op1, zval *op2) {
  if (opcode == ZEND_ADD && op1->type == IS_ARRAY && op2->type == IS_ARRAY) {
    array_union(result, op1, op2);
    return;
  }
  zval h1, h2;
  const zval *a = to_number(op1, &h1);
  const zval *b = to_number(op2, &h2);
  if (!a || !b) host_executor_fatal("Unsupported operand types");
  zval r;
  if (opcode == ZEND_DIV && ((b->type == IS_LONG && b->value.lval == 0) ||
                             (b->type == IS_DOUBLE && b->value.dval == 0.0))) {
    zend_error(E_WARNING, "Division by zero");
    set_bool(&r, false);
    finish(result, op1, op2, r);
    return;
  }
  if (a->type == IS_LONG && b->type == IS_LONG) {
    long x = a->value.lval, y = b->value.lval, z;
    double dx = static_cast<double>(x), dy = static_cast<double>(y);
    switch (opcode) {
      case ZEND_ADD:
        if (__builtin_add_overflow(x, y, &z)) set_double(&r, dx + dy);
        else set_long(&r, z);
        break;
      case ZEND_SUB:
        if (__builtin_sub_overflow(x, y, &z)) set_double(&r, dx - dy);
        else set_long(&r, z);
        break;
      case ZEND_MUL:
        if (__builtin_mul_overflow(x, y, &z)) set_double(&r, dx * dy);
        else set_long(&r, z);
        break;
      default:  // ZEND_DIV
        // LONG_MIN / -1 does not fit a long (and traps on the processor).
        if (y == -1 && x == LONG_MIN) set_double(&r, -dx);
        else if (x % y == 0) set_long(&r, x / y);
        else set_double(&r, dx / dy);
        break;
    }
  } else {
    double x = as_double(a), y = as_double(b);
    switch (opcode) {
      case ZEND_ADD: set_double(&r, x + y); break;
      case ZEND_SUB: set_double(&r, x - y); break;
      case ZEND_MUL: set_double(&r, x * y); break;
      default: set_double(&r, x / y); break;
    }
  }
  finish(result, op1, op2, r);
}

void integer_op(zend_uchar opcode, zval *result, zval *op1, zval *op2) {
  long x = host_to_long(op1), y = host_to_long(op2);
  zval r;
  switch (opcode) {
    case ZEND_MOD:
      if (y == 0) {
        zend_error(E_WARNING, "Division by zero");
        set_bool(&r, false);
      } else {
        set_long(&r, y == -1 ? 0 : x % y);
      }
      break;
    case ZEND_SL:
      // The count is taken modulo the width of a long, as the processor does.
      set_long(&r, static_cast<long>(static_cast<unsigned long>(x) << (y & (long_bits - 1))));
      break;
    case ZEND_SR:
      set_long(&r, x >> (y & (long_bits - 1)));
      break;
    case ZEND_BW_OR: set_long(&r, x | y); break;
    case ZEND_BW_AND: set_long(&r, x & y); break;
    default: set_long(&r, x ^ y); break;  // ZEND_BW_XOR
  }
  finish(result, op1, op2, r);
}

// |, & and ^ on two strings work byte by byte: | keeps the longer length,
// & and ^ the shorter.
void string_bitwise(zend_uchar opcode, zval *result, zval *op1, zval *op2) {
  const zval *longer = op1->value.str.len >= op2->value.str.len ? op1 : op2;
  const zval *shorter = longer == op1 ? op2 : op1;
  size_t n = static_cast<size_t>(opcode == ZEND_BW_OR ? longer->value.str.len
                                                      : shorter->value.str.len);
  char *text = host_new_string(n);
  if (opcode == ZEND_BW_OR) memcpy(text, longer->value.str.val, n);
  for (size_t i = 0; i < static_cast<size_t>(shorter->value.str.len); ++i) {
    unsigned char x = static_cast<unsigned char>(op1->value.str.val[i]);
    unsigned char y = static_cast<unsigned char>(op2->value.str.val[i]);
    text[i] = static_cast<char>(opcode == ZEND_BW_OR ? (x | y) : opcode == ZEND_BW_AND ? (x & y)
                                                                                      : (x ^ y));
  }
  text[n] = 0;
  zval r;
  host_set_string(&r, text, n);
  finish(result, op1, op2, r);
}

void concat(zval *result, zval *op1, zval *op2) {
  HostTextView right;
  host_text_view(op2, right);
  // Appending to a string in place: the common `$s .= ...`.
  if (result == op1 && result != op2 && op1->type == IS_STRING && op1->value.str.val != empty_string) {
    size_t left = static_cast<size_t>(op1->value.str.len);
    if (right.length > static_cast<size_t>(INT_MAX) - 1 - left) host_executor_fatal("String size overflow");
    char *text = static_cast<char *>(_erealloc(op1->value.str.val, left + right.length + 1, 0));
    if (!text) host_executor_fatal("Out of memory");
    memcpy(text + left, right.data, right.length);
    text[left + right.length] = 0;
    op1->value.str.val = text;
    op1->value.str.len = static_cast<int>(left + right.length);
    host_release_text_view(right);
    return;
  }
  HostTextView left;
  host_text_view(op1, left);
  if (right.length > static_cast<size_t>(INT_MAX) - 1 - left.length) host_executor_fatal("String size overflow");
  size_t n = left.length + right.length;
  char *text = host_new_string(n);
  memcpy(text, left.data, left.length);
  memcpy(text + left.length, right.data, right.length);
  text[n] = 0;
  host_release_text_view(left);
  host_release_text_view(right);
  zval r;
  host_set_string(&r, text, n);
  finish(result, op1, op2, r);
}

int sign_of(double d) { return d > 0 ? 1 : (d < 0 ? -1 : 0); }
int sign_of_longs(long x, long y) { return x > y ? 1 : (x < y ? -1 : 0); }

// Two strings compare as numbers when both are numeric, else byte by byte.
int compare_strings(const zval *s1, const zval *s2) {
  long l1, l2;
  double d1, d2;
  zend_uchar t1 = host_numeric_string(s1->value.str.val, s1->value.str.len, &l1, &d1);
  zend_uchar t2 = t1 ? host_numeric_string(s2->value.str.val, s2->value.str.len, &l2, &d2) : 0;
  if (t1 && t2) {
    if (t1 == IS_LONG && t2 == IS_LONG) return sign_of_longs(l1, l2);
    if (t1 == IS_LONG) d1 = static_cast<double>(l1);
    if (t2 == IS_LONG) d2 = static_cast<double>(l2);
    return sign_of(d1 - d2);
  }
  size_t n1 = static_cast<size_t>(s1->value.str.len), n2 = static_cast<size_t>(s2->value.str.len);
  int c = memcmp(s1->value.str.val, s2->value.str.val, n1 < n2 ? n1 : n2);
  if (c) return c > 0 ? 1 : -1;
  return n1 > n2 ? 1 : (n1 < n2 ? -1 : 0);
}

int compare_values(zval *op1, zval *op2, int depth);

// Tables compare by count first; then each element of the first must exist
// under its key in the second and compare equal. A key missing from the
// second makes them uncomparable (1).
int compare_tables(HashTable *t1, HashTable *t2, int depth) {
  if (t1->nNumOfElements != t2->nNumOfElements)
    return t1->nNumOfElements > t2->nNumOfElements ? 1 : -1;
  for (Bucket *p = t1->pListHead; p; p = p->pListNext) {
    zval *other = find_element(t2, p);
    if (!other) return 1;
    int c = compare_values(element_of(p), other, depth + 1);
    if (c) return c;
  }
  return 0;
}

int compare_values(zval *op1, zval *op2, int depth) {
  if (depth > max_compare_depth) host_executor_fatal("Nesting level too deep - recursive dependency?");
  if (op1->type == IS_STRING && op2->type == IS_STRING) return compare_strings(op1, op2);
  if (op1->type == IS_BOOL || op2->type == IS_BOOL || op1->type == IS_NULL ||
      op2->type == IS_NULL) {
    int b1 = host_is_true(op1) ? 1 : 0, b2 = host_is_true(op2) ? 1 : 0;
    return b1 - b2;
  }
  zval h1, h2;
  const zval *a = to_number(op1, &h1);
  const zval *b = to_number(op2, &h2);
  if (a && b) {
    if (a->type == IS_LONG && b->type == IS_LONG) return sign_of_longs(a->value.lval, b->value.lval);
    return sign_of(as_double(a) - as_double(b));
  }
  if (op1->type == IS_ARRAY && op2->type == IS_ARRAY)
    return compare_tables(op1->value.ht, op2->value.ht, depth);
  if (op1->type == IS_OBJECT && op2->type == IS_OBJECT) {
    if (op1->value.obj.ce != op2->value.obj.ce) return 1;
    HashTable *t1 = op1->value.obj.properties, *t2 = op2->value.obj.properties;
    if (!t1 || !t2) return sign_of_longs(element_count(op1), element_count(op2));
    return compare_tables(t1, t2, depth);
  }
  if (op1->type == IS_ARRAY) return 1;
  if (op2->type == IS_ARRAY) return -1;
  if (op1->type == IS_OBJECT) return 1;
  if (op2->type == IS_OBJECT) return -1;
  return 0;
}

bool identical_values(zval *op1, zval *op2, int depth);

// Identity of tables: the same keys in the same order with identical values.
bool identical_tables(HashTable *t1, HashTable *t2, int depth) {
  if (t1 == t2) return true;
  if (!t1 || !t2 || t1->nNumOfElements != t2->nNumOfElements) return false;
  Bucket *q = t2->pListHead;
  for (Bucket *p = t1->pListHead; p; p = p->pListNext, q = q->pListNext) {
    if (!q || p->nKeyLength != q->nKeyLength) return false;
    if (p->nKeyLength ? memcmp(p->arKey, q->arKey, p->nKeyLength) != 0 : p->h != q->h)
      return false;
    if (!identical_values(element_of(p), element_of(q), depth + 1)) return false;
  }
  return true;
}

bool identical_values(zval *op1, zval *op2, int depth) {
  if (depth > max_compare_depth) host_executor_fatal("Nesting level too deep - recursive dependency?");
  if (op1->type != op2->type) return false;
  switch (op1->type) {
    case IS_NULL:
      return true;
    case IS_BOOL:
    case IS_LONG:
    case IS_RESOURCE:
      return op1->value.lval == op2->value.lval;
    case IS_DOUBLE:
      return op1->value.dval == op2->value.dval;
    case IS_STRING:
      return op1->value.str.len == op2->value.str.len &&
             memcmp(op1->value.str.val, op2->value.str.val,
                    static_cast<size_t>(op1->value.str.len)) == 0;
    case IS_ARRAY:
      return identical_tables(op1->value.ht, op2->value.ht, depth);
    case IS_OBJECT:
      return op1->value.obj.ce == op2->value.obj.ce &&
             identical_tables(op1->value.obj.properties, op2->value.obj.properties, depth);
    default:
      return false;
  }
}

// Perl-style increment of a non-numeric string: "a" to "b", "Az" to "Ba",
// "zz" to "aaa", "a9" to "b0"; it stops at the first byte that is no letter
// or digit.
void increment_string(zval *value) {
  int length = value->value.str.len;
  if (length == 0) {
    char *text = host_new_string(1);
    text[0] = '1';
    text[1] = 0;
    if (value->value.str.val != empty_string) _efree(value->value.str.val);
    host_set_string(value, text, 1);
    return;
  }
  char *s = value->value.str.val;
  char first = 0;
  bool carry = false;
  for (int pos = length - 1; pos >= 0; --pos) {
    char c = s[pos];
    if (c >= 'a' && c <= 'z') {
      first = 'a';
      carry = c == 'z';
      s[pos] = carry ? 'a' : static_cast<char>(c + 1);
    } else if (c >= 'A' && c <= 'Z') {
      first = 'A';
      carry = c == 'Z';
      s[pos] = carry ? 'A' : static_cast<char>(c + 1);
    } else if (c >= '0' && c <= '9') {
      first = '1';
      carry = c == '9';
      s[pos] = carry ? '0' : static_cast<char>(c + 1);
    } else {
      carry = false;
    }
    if (!carry) break;
  }
  if (!carry) return;
  char *text = host_new_string(static_cast<size_t>(length) + 1);
  text[0] = first;
  memcpy(text + 1, s, static_cast<size_t>(length));
  text[length + 1] = 0;
  _efree(s);
  host_set_string(value, text, static_cast<size_t>(length) + 1);
}

}  // namespace

char *host_new_string(size_t length) {
  if (length > static_cast<size_t>(INT_MAX) - 1) host_executor_fatal("String size overflow");
  return static_cast<char *>(host_executor_alloc(length + 1));
}

void host_set_string(zval *z, char *text, size_t length) {
  z->type = IS_STRING;
  z->value.str.val = text;
  z->value.str.len = static_cast<int>(length);
}

void host_text_view(const zval *value, HostTextView &view) {
  if (value->type == IS_STRING) {
    view.data = value->value.str.val;
    view.length = static_cast<size_t>(value->value.str.len);
    view.owned = false;
    return;
  }
  host_string_of(value, &view.holder);
  view.data = view.holder.value.str.val;
  view.length = static_cast<size_t>(view.holder.value.str.len);
  view.owned = true;
}

void host_release_text_view(HostTextView &view) {
  if (view.owned) _zval_dtor(&view.holder);
}

zend_uchar host_numeric_string(const char *text, int length, long *lval, double *dval) {
  if (length <= 0) return 0;
  const char *end = text + length;
  int base = (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
  char *stop;
  errno = 0;
  long l = strtol(text, &stop, base);
  if (errno != ERANGE && stop == end) {
    if (lval) *lval = l;
    return IS_LONG;
  }
  if (base == 16 || !decimal_float_syntax(text, end)) return 0;
  errno = 0;
  double d = strtod(text, &stop);
  if (errno == ERANGE || stop != end || !isfinite(d)) return 0;
  if (dval) *dval = d;
  return IS_DOUBLE;
}

bool host_is_true(const zval *value) {
  switch (value->type) {
    case IS_LONG:
    case IS_BOOL:
    case IS_RESOURCE:
      return value->value.lval != 0;
    case IS_DOUBLE:
      return value->value.dval != 0.0;
    case IS_STRING:
      return !(value->value.str.len == 0 || (value->value.str.len == 1 && value->value.str.val[0] == '0'));
    case IS_ARRAY:
    case IS_OBJECT:
      return element_count(value) > 0;
    default:
      return false;
  }
}

long host_to_long(const zval *value) {
  switch (value->type) {
    case IS_LONG:
    case IS_BOOL:
    case IS_RESOURCE:
      return value->value.lval;
    case IS_DOUBLE:
      return double_to_long(value->value.dval);
    case IS_STRING:
      return leading_long(value->value.str.val);
    case IS_ARRAY:
    case IS_OBJECT:
      return element_count(value) > 0 ? 1 : 0;
    default:
      return 0;
  }
}

double host_to_double(const zval *value) {
  switch (value->type) {
    case IS_LONG:
    case IS_BOOL:
    case IS_RESOURCE:
      return static_cast<double>(value->value.lval);
    case IS_DOUBLE:
      return value->value.dval;
    case IS_STRING:
      return leading_double(value->value.str.val);
    case IS_ARRAY:
    case IS_OBJECT:
      return element_count(value) > 0 ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

void host_string_of(const zval *value, zval *result) {
  char buffer[128];
  const char *text = "";
  size_t length = 0;
  switch (value->type) {
    case IS_STRING:
      text = value->value.str.val;
      length = static_cast<size_t>(value->value.str.len);
      break;
    case IS_LONG:
      length = static_cast<size_t>(snprintf(buffer, sizeof buffer, "%ld", value->value.lval));
      text = buffer;
      break;
    case IS_DOUBLE:
      length = host_platform_double_text(buffer, sizeof buffer, precision(), value->value.dval);
      text = buffer;
      break;
    case IS_BOOL:
      text = value->value.lval ? "1" : "";
      length = value->value.lval ? 1 : 0;
      break;
    case IS_ARRAY:
      text = "Array";
      length = 5;
      break;
    case IS_OBJECT:
      text = "Object";
      length = 6;
      break;
    case IS_RESOURCE:
      length = static_cast<size_t>(snprintf(buffer, sizeof buffer, "Resource id #%ld", value->value.lval));
      text = buffer;
      break;
    default:
      break;
  }
  if (length == 0) {
    host_set_string(result, empty_string, 0);
    return;
  }
  char *copy = host_new_string(length);
  memcpy(copy, text, length);
  copy[length] = 0;
  host_set_string(result, copy, length);
}

void host_init_array(zval *value) {
  HashTable *ht = static_cast<HashTable *>(host_executor_alloc(sizeof(HashTable)));
  zend_hash_init(ht, 0, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  value->type = IS_ARRAY;
  value->value.ht = ht;
}

void host_convert(zval *value, int type) {
  if (value->type == type) return;
  zval r;
  switch (type) {
    case IS_NULL:
      r.type = IS_NULL;
      break;
    case IS_BOOL:
      set_bool(&r, host_is_true(value));
      break;
    case IS_LONG:
      set_long(&r, host_to_long(value));
      break;
    case IS_DOUBLE:
      set_double(&r, host_to_double(value));
      break;
    case IS_STRING:
      host_string_of(value, &r);
      break;
    case IS_ARRAY:
    case IS_OBJECT: {
      // An array and an object trade their tables; null gives an empty one;
      // a scalar becomes the element 0 of an array or the property "scalar".
      if (value->type == IS_ARRAY || value->type == IS_OBJECT) {
        HashTable *ht = table_of(value);
        if (type == IS_ARRAY) host_init_array(&r);
        else host_object_init(&r, host_standard_class(host_current_handle()));
        if (ht) {
          HashTable **own = type == IS_ARRAY ? &r.value.ht : &r.value.obj.properties;
          zend_hash_destroy(*own);
          _efree(*own);
          *own = ht;
        }
        value->value = r.value;
        value->type = r.type;
        return;
      }
      if (type == IS_ARRAY) host_init_array(&r);
      else host_object_init(&r, host_standard_class(host_current_handle()));
      if (value->type != IS_NULL) {
        zval *element = static_cast<zval *>(host_executor_alloc(sizeof(zval)));
        *element = *value;
        element->refcount = 1;
        element->is_ref = 0;
        HashTable *ht = table_of(&r);
        int stored = type == IS_ARRAY
                         ? zend_hash_index_update_or_next_insert(ht, 0, &element, sizeof(zval *),
                                                                 nullptr, HASH_UPDATE)
                         : zend_hash_add_or_update(ht, const_cast<char *>("scalar"), 7, &element,
                                                   sizeof(zval *), nullptr, HASH_UPDATE);
        if (stored == FAILURE) _zval_ptr_dtor(&element);
      }
      value->value = r.value;
      value->type = r.type;
      return;
    }
    default:
      return;
  }
  _zval_dtor(value);
  value->value = r.value;
  value->type = r.type;
}

void host_binary_op(zend_uchar opcode, zval *result, zval *op1, zval *op2) {
  zval r;
  switch (opcode) {
    case ZEND_ADD:
    case ZEND_SUB:
    case ZEND_MUL:
    case ZEND_DIV:
      arithmetic(opcode, result, op1, op2);
      return;
    case ZEND_BW_OR:
    case ZEND_BW_AND:
    case ZEND_BW_XOR:
      if (op1->type == IS_STRING && op2->type == IS_STRING) {
        string_bitwise(opcode, result, op1, op2);
        return;
      }
      integer_op(opcode, result, op1, op2);
      return;
    case ZEND_MOD:
    case ZEND_SL:
    case ZEND_SR:
      integer_op(opcode, result, op1, op2);
      return;
    case ZEND_CONCAT:
      concat(result, op1, op2);
      return;
    case ZEND_BOOL_XOR:
      set_bool(&r, host_is_true(op1) != host_is_true(op2));
      break;
    case ZEND_IS_IDENTICAL:
      set_bool(&r, identical_values(op1, op2, 0));
      break;
    case ZEND_IS_NOT_IDENTICAL:
      set_bool(&r, !identical_values(op1, op2, 0));
      break;
    case ZEND_IS_EQUAL:
      set_bool(&r, compare_values(op1, op2, 0) == 0);
      break;
    case ZEND_IS_NOT_EQUAL:
      set_bool(&r, compare_values(op1, op2, 0) != 0);
      break;
    case ZEND_IS_SMALLER:
      set_bool(&r, compare_values(op1, op2, 0) < 0);
      break;
    case ZEND_IS_SMALLER_OR_EQUAL:
      set_bool(&r, compare_values(op1, op2, 0) <= 0);
      break;
    default:
      host_executor_fatal("Opcode %u is no binary operator", opcode);
  }
  finish(result, op1, op2, r);
}

void host_unary_op(zend_uchar opcode, zval *result, zval *op1) {
  zval r;
  if (opcode == ZEND_BOOL_NOT) {
    set_bool(&r, !host_is_true(op1));
  } else if (op1->type == IS_LONG) {
    set_long(&r, ~op1->value.lval);
  } else if (op1->type == IS_DOUBLE) {
    set_long(&r, ~double_to_long(op1->value.dval));
  } else if (op1->type == IS_STRING) {
    size_t n = static_cast<size_t>(op1->value.str.len);
    char *text = host_new_string(n);
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(~op1->value.str.val[i]);
    text[n] = 0;
    host_set_string(&r, text, n);
  } else {
    host_executor_fatal("Unsupported operand types");
  }
  finish(result, op1, op1, r);
}

int host_compare(zval *op1, zval *op2) { return compare_values(op1, op2, 0); }

bool host_is_identical(zval *op1, zval *op2) { return identical_values(op1, op2, 0); }

bool host_increment(zval *value) {
  switch (value->type) {
    case IS_LONG:
      if (value->value.lval == LONG_MAX) set_double(value, static_cast<double>(LONG_MAX) + 1.0);
      else ++value->value.lval;
      return true;
    case IS_DOUBLE:
      value->value.dval += 1.0;
      return true;
    case IS_NULL:
      set_long(value, 1);
      return true;
    case IS_STRING: {
      long l;
      double d;
      char *text = value->value.str.val;
      switch (host_numeric_string(text, value->value.str.len, &l, &d)) {
        case IS_LONG:
          if (l == LONG_MAX) set_double(value, static_cast<double>(LONG_MAX) + 1.0);
          else set_long(value, l + 1);
          break;
        case IS_DOUBLE:
          set_double(value, d + 1.0);
          break;
        default:
          increment_string(value);
          return true;
      }
      if (text != empty_string) _efree(text);
      return true;
    }
    default:
      return false;
  }
}

bool host_decrement(zval *value) {
  switch (value->type) {
    case IS_LONG:
      if (value->value.lval == LONG_MIN) set_double(value, static_cast<double>(LONG_MIN) - 1.0);
      else --value->value.lval;
      return true;
    case IS_DOUBLE:
      value->value.dval -= 1.0;
      return true;
    case IS_STRING: {
      long l;
      double d;
      char *text = value->value.str.val;
      if (value->value.str.len == 0) {
        set_long(value, -1);
      } else {
        switch (host_numeric_string(text, value->value.str.len, &l, &d)) {
          case IS_LONG:
            if (l == LONG_MIN) set_double(value, static_cast<double>(LONG_MIN) - 1.0);
            else set_long(value, l - 1);
            break;
          case IS_DOUBLE:
            set_double(value, d - 1.0);
            break;
          default:
            return false;  // a non-numeric string stays as it is
        }
      }
      if (text != empty_string) _efree(text);
      return true;
    }
    default:
      return false;  // null and booleans stay as they are
  }
}
