// Helpers of the executor's tests: op arrays, functions and classes built by
// hand in the host's structures (engine blocks, as the image reader leaves
// them, so that the host's destruction releases them), and runs of op arrays
// in a request.
#ifndef KESTRALON_TESTS_HOST_EXECUTE_FIXTURE_H
#define KESTRALON_TESTS_HOST_EXECUTE_FIXTURE_H

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "host/host_internal.h"
#include "shell/zend_opcodes.h"
#include "tests/host/host_test.h"

namespace exec_test {

constexpr zend_uint unused_result = 1;  // result.u.EA.type: nobody reads the result
constexpr ulong ctor_call = 2;          // INIT_FCALL_BY_NAME: the constructor after NEW

inline char file_name[] = "test.php";

// ---------------------------------------------------------------- operands
// Constants are built at once in the request's allocator: build them only
// for op arrays that the test then runs or destroys.
inline znode node(int type, zend_uint number = 0, zend_uint ea = 0) {
  znode n;
  memset(&n, 0, sizeof n);
  n.op_type = type;
  n.u.EA.var = number;
  n.u.EA.type = ea;
  return n;
}
inline znode unused(zend_uint number = 0) { return node(IS_UNUSED, number); }
inline znode tmp(zend_uint n) { return node(IS_TMP_VAR, n); }
inline znode var(zend_uint n) { return node(IS_VAR, n); }
inline znode var_unused(zend_uint n) { return node(IS_VAR, n, unused_result); }

// A constant operand as the reader gives it: is_ref 1, refcount 2.
inline znode constant(const zval &value) {
  znode n = node(IS_CONST);
  n.u.constant = value;
  n.u.constant.is_ref = 1;
  n.u.constant.refcount = 2;
  return n;
}
inline zval long_value(long l) {
  zval z;
  memset(&z, 0, sizeof z);
  z.type = IS_LONG;
  z.value.lval = l;
  return z;
}
inline zval double_value(double d) {
  zval z;
  memset(&z, 0, sizeof z);
  z.type = IS_DOUBLE;
  z.value.dval = d;
  return z;
}
inline zval bool_value(bool b) {
  zval z = long_value(b ? 1 : 0);
  z.type = IS_BOOL;
  return z;
}
inline zval null_value() {
  zval z;
  memset(&z, 0, sizeof z);
  z.type = IS_NULL;
  return z;
}
inline zval string_value(const std::string &text) {
  zval z;
  memset(&z, 0, sizeof z);
  z.type = IS_STRING;
  z.value.str.len = static_cast<int>(text.size());
  z.value.str.val = text.empty() ? empty_string
                                 : _estrndup(text.data(), static_cast<unsigned>(text.size()));
  return z;
}
// An array of (key, value) pairs; an empty key stands for the next index.
inline zval array_value(std::vector<std::pair<std::string, zval>> elements) {
  zval z;
  memset(&z, 0, sizeof z);
  z.type = IS_ARRAY;
  z.value.ht = static_cast<HashTable *>(_emalloc(sizeof(HashTable)));
  zend_hash_init(z.value.ht, 0, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  for (auto &[key, value] : elements) {
    zval *element = static_cast<zval *>(_emalloc(sizeof(zval)));
    *element = value;
    element->refcount = 1;
    element->is_ref = 0;
    if (key.empty())
      zend_hash_index_update_or_next_insert(z.value.ht, 0, &element, sizeof(zval *), nullptr,
                                            HASH_NEXT_INSERT);
    else
      zend_hash_add_or_update(z.value.ht, const_cast<char *>(key.c_str()),
                              static_cast<uint>(key.size() + 1), &element, sizeof(zval *), nullptr,
                              HASH_UPDATE);
  }
  return z;
}

inline znode num(long l) { return constant(long_value(l)); }
inline znode dbl(double d) { return constant(double_value(d)); }
inline znode boolean(bool b) { return constant(bool_value(b)); }
inline znode null_const() { return constant(null_value()); }
inline znode str(const std::string &text) { return constant(string_value(text)); }

// A value from a short description: n null, t/f booleans, i<number>, d<number>,
// s<text>, L LONG_MAX, M LONG_MIN.
inline zval value(const std::string &description) {
  std::string rest = description.substr(1);
  switch (description[0]) {
    case 'n': return null_value();
    case 't': return bool_value(true);
    case 'f': return bool_value(false);
    case 'i': return long_value(strtol(rest.c_str(), nullptr, 10));
    case 'd': return double_value(strtod(rest.c_str(), nullptr));
    case 'L': return long_value(LONG_MAX);
    case 'M': return long_value(LONG_MIN);
    default: return string_value(rest);
  }
}

// A value as text: longs bare, doubles with a trailing d, strings quoted,
// booleans and null by name, arrays as {key:value,...}, objects as
// Class{...}.
inline std::string describe(const zval *value) {
  char buffer[64];
  switch (value->type) {
    case IS_DOUBLE:
      snprintf(buffer, sizeof buffer, "%.17gd", value->value.dval);
      return buffer;
    case IS_ARRAY:
    case IS_OBJECT: {
      HashTable *ht = value->type == IS_ARRAY ? value->value.ht : value->value.obj.properties;
      std::string text = value->type == IS_OBJECT ? std::string(value->value.obj.ce->name) : "";
      text += "{";
      for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
        if (p != ht->pListHead) text += ",";
        if (p->nKeyLength) text.append("\"").append(p->arKey, p->nKeyLength - 1).append("\"");
        else text += std::to_string(static_cast<long>(p->h));
        text.append(":").append(describe(*static_cast<zval **>(p->pData)));
      }
      return text + "}";
    }
    default:
      return render(value);
  }
}

inline std::string double_text(double d) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%.17gd", d);
  return buffer;
}

// ---------------------------------------------------------------- ops and op arrays
struct Op {
  zend_uchar opcode;
  znode result;
  znode op1;
  znode op2;
  ulong extended_value = 0;
};

inline Op op(zend_uchar opcode, znode result, znode op1, znode op2, ulong extended_value = 0) {
  return Op{opcode, result, op1, op2, extended_value};
}
inline Op echo(znode what) { return op(ZEND_ECHO, unused(), what, unused()); }
inline Op ret(znode what) { return op(ZEND_RETURN, unused(), what, unused()); }
inline Op jump(zend_uint target) { return op(ZEND_JMP, unused(), unused(target), unused()); }
inline Op fetch(zend_uchar opcode, zend_uint result, const std::string &name,
                zend_uint fetch_type = ZEND_FETCH_LOCAL) {
  znode type = unused();
  type.op_type = 0;
  type.u.var = fetch_type;
  return op(opcode, var(result), str(name), type);
}
inline Op fetch_rw(zend_uint result, const std::string &name) {
  return fetch(ZEND_FETCH_RW, result, name);
}
inline Op fetch_r(zend_uint result, const std::string &name) {
  return fetch(ZEND_FETCH_R, result, name);
}
inline Op fetch_w(zend_uint result, const std::string &name,
                  zend_uint fetch_type = ZEND_FETCH_LOCAL) {
  return fetch(ZEND_FETCH_W, result, name, fetch_type);
}
// $name = value; as a statement.
inline std::vector<Op> assign(zend_uint temp, const std::string &name, znode value) {
  return {fetch_w(temp, name), op(ZEND_ASSIGN, var_unused(temp + 1), var(temp), value)};
}
// A parameter: its variable, then the receive of argument `number`.
inline std::vector<Op> receive(zend_uint temp, const std::string &name, long number) {
  return {fetch_w(temp, name), op(ZEND_RECV, var(temp), num(number), unused())};
}
inline Op send_val(znode value, zend_uint number, zend_uchar call = ZEND_DO_FCALL) {
  return op(ZEND_SEND_VAL, unused(), value, unused(number), call);
}
inline Op send_var(znode value, zend_uint number, zend_uchar call = ZEND_DO_FCALL) {
  return op(ZEND_SEND_VAR, unused(), value, unused(number), call);
}
inline Op do_fcall(zend_uint result, const std::string &name, ulong argc) {
  return op(ZEND_DO_FCALL, var(result), str(name), unused(), argc);
}

// Joins ops and groups of ops.
template <class... Parts>
std::vector<Op> ops(Parts &&...parts) {
  std::vector<Op> all;
  auto add = [&all](auto &&part) {
    if constexpr (std::is_same_v<std::decay_t<decltype(part)>, Op>) all.push_back(part);
    else all.insert(all.end(), part.begin(), part.end());
  };
  (add(parts), ...);
  return all;
}

// An engine-allocated user op array, as the image reader builds one; op
// number i is on line i + 1.
inline zend_op_array *make_op_array(const std::vector<Op> &body, zend_uint T,
                                    const char *name = nullptr,
                                    std::vector<zend_uchar> arg_types = {}) {
  zend_op_array *a = static_cast<zend_op_array *>(_emalloc(sizeof(zend_op_array)));
  memset(a, 0, sizeof *a);
  a->type = ZEND_USER_FUNCTION;
  if (!arg_types.empty()) {
    a->arg_types = static_cast<zend_uchar *>(_emalloc(arg_types.size() + 1));
    a->arg_types[0] = static_cast<zend_uchar>(arg_types.size());
    memcpy(a->arg_types + 1, arg_types.data(), arg_types.size());
  }
  if (name) a->function_name = _estrdup(name);
  a->refcount = static_cast<zend_uint *>(_emalloc(sizeof(zend_uint)));
  *a->refcount = 1;
  a->last = a->size = static_cast<zend_uint>(body.size());
  if (!body.empty()) {
    a->opcodes = static_cast<zend_op *>(_emalloc(sizeof(zend_op) * body.size()));
    memset(a->opcodes, 0, sizeof(zend_op) * body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      zend_op &o = a->opcodes[i];
      o.opcode = body[i].opcode;
      o.result = body[i].result;
      o.op1 = body[i].op1;
      o.op2 = body[i].op2;
      o.extended_value = body[i].extended_value;
      o.lineno = static_cast<uint>(i + 1);
    }
  }
  a->T = T;
  a->current_brk_cont = static_cast<zend_uint>(-1);
  a->start_op = a->opcodes;
  a->done_pass_two = 1;
  a->filename = file_name;
  return a;
}

inline void destroy(zend_op_array *a) {
  destroy_op_array(a);
  _efree(a);
}

inline zend_function make_function(const std::vector<Op> &body, zend_uint T, const char *name,
                                   std::vector<zend_uchar> arg_types = {}) {
  zend_op_array *a = make_op_array(body, T, name, std::move(arg_types));
  zend_function f;
  memset(&f, 0, sizeof f);
  f.op_array = *a;
  _efree(a);
  return f;
}

// Files a record in a table under `key` (its terminating zero counted).
template <class Record>
Record *file_record(HashTable *table, const std::string &key, const Record &record) {
  void *stored = nullptr;
  EXPECT_EQ(zend_hash_add_or_update(table, const_cast<char *>(key.data()),
                                    static_cast<uint>(key.size() + 1),
                                    const_cast<Record *>(&record), sizeof(Record), &stored,
                                    HASH_ADD),
            SUCCESS);
  return static_cast<Record *>(stored);
}

inline zend_function *declare_function(const std::string &key, const zend_function &f,
                                       void ***tsrm_ls) {
  return file_record(EG(function_table), key, f);
}

// A user class as the image reader builds one, filed under `key`.
inline zend_class_entry *declare_class(const std::string &key, const char *name,
                                       zend_class_entry *parent,
                                       std::vector<std::pair<std::string, zend_function>> methods,
                                       std::vector<std::pair<std::string, zval>> properties,
                                       void ***tsrm_ls) {
  zend_class_entry ce;
  memset(&ce, 0, sizeof ce);
  ce.type = ZEND_USER_CLASS;
  ce.name = _estrdup(name);
  ce.name_length = static_cast<uint>(strlen(name));
  ce.parent = parent;
  ce.refcount = static_cast<int *>(_emalloc(sizeof(int)));
  *ce.refcount = 1;
  zend_hash_init(&ce.default_properties, 0, nullptr,
                 reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  zend_hash_init(&ce.function_table, 0, nullptr,
                 reinterpret_cast<dtor_func_t>(destroy_zend_function), 0);
  for (auto &[key_text, value] : properties) {
    zval *element = static_cast<zval *>(_emalloc(sizeof(zval)));
    *element = value;
    element->refcount = 1;
    element->is_ref = 0;
    zend_hash_add_or_update(&ce.default_properties, const_cast<char *>(key_text.c_str()),
                            static_cast<uint>(key_text.size() + 1), &element, sizeof(zval *),
                            nullptr, HASH_ADD);
  }
  for (auto &[key_text, method] : methods) file_record(&ce.function_table, key_text, method);
  return file_record(EG(class_table), key, ce);
}

// ---------------------------------------------------------------- the fixture
class ExecuteTest : public ::testing::Test {
 public:
  void SetUp() override { tsrm_ls = begin_request(); }
  void TearDown() override {
    if (!ended) end();
  }

  HostRequestEnd end() {
    ended = true;
    return host_request_end(tsrm_ls);
  }

  // Ends the request, expecting nothing left, and begins the next.
  void restart() {
    EXPECT_EQ(end().live_blocks, 0u);
    tsrm_ls = begin_request();
    ended = false;
  }

  // Runs the op array as the loader does (active, with a return slot, in a
  // bailout point) and destroys it. Returns whether the script was ended.
  bool run(zend_op_array *a) {
    EG(active_op_array) = a;
    slot = nullptr;
    EG(return_value_ptr_ptr) = &slot;
    bool bailed = host_protect([&] { zend_execute(a, tsrm_ls); }, tsrm_ls) != 0;
    output = host_take_output(tsrm_ls);
    EG(return_value_ptr_ptr) = nullptr;
    EG(active_op_array) = nullptr;
    if (!bailed) destroy(a);
    return bailed;
  }

  bool run(const std::vector<Op> &body, zend_uint T) { return run(make_op_array(body, T)); }

  // Releases the returned value (after the test looked at it).
  void release_slot() {
    if (slot) _zval_ptr_dtor(&slot);
    slot = nullptr;
  }

  std::vector<std::string> messages() {
    std::vector<std::string> all;
    for (const HostErrorRecord &e : host_errors(tsrm_ls))
      all.push_back(std::to_string(e.type) + ": " + e.message);
    return all;
  }

  std::string last_message() {
    const auto &errors = host_errors(tsrm_ls);
    return errors.empty() ? std::string() : errors.back().message;
  }

  void ***tsrm_ls = nullptr;
  bool ended = false;
  zval *slot = nullptr;
  std::string output;
};

}  // namespace exec_test

#endif
