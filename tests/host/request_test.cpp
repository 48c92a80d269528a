// Requests: their globals, the request arrays built from the query string,
// the destruction of what a request declared, and threads running requests
// at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/host_internal.h"
#include "tests/host/host_test.h"

namespace {

TEST(QueryString, FillsGetAsTheHostDoes) {
  struct Case {
    const char *query;
    std::string get;
  } cases[] = {
      {"a=1&b[]=2", R"({"a":"1","b":{0:"2"}})"},
      {"x=%41%2b+y%zz&y=%4", R"({"x":"A+ y%zz","y":"%4"})"},
      {"__ksinfo__", R"({"__ksinfo__":""})"},
      {"name&&=lost&a=", R"({"name":"","a":""})"},
      {"a[k]=v&a[5]=w&a[]=x&a[05]=y", R"({"a":{"k":"v",5:"w",6:"x","05":"y"}})"},
      {"a[]=1&a[]=2&a=3", R"({"a":"3"})"},
      {"m[x][]=1&m[x][y]=2", R"({"m":{"x":{0:"1","y":"2"}}})"},
      {" a.b c=1&a[b=2&7=n", R"({"a_b_c":"1","a_b":"2",7:"n"})"},
      {"v=%00z&%00w=1", std::string("{\"v\":\"\0z\"}", 10)},
  };
  for (const Case &c : cases) {
    void ***tsrm_ls = begin_request(c.query);
    zval *get = find_global("_GET", tsrm_ls);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(render(get), c.get) << c.query;
    EXPECT_EQ(render(find_global("_POST", tsrm_ls)), "{}");
    EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
  }
}

TEST(Request, SetsExecutorGlobalsAndStartsCleanEachTime) {
  void ***tsrm_ls = begin_request("first=1");
  // What the first request leaves: output, an error, blocks, a changed global.
  php_printf("left over");
  zend_error(E_NOTICE, "noticed");
  _emalloc(10);
  EG(error_reporting) = 0;
  HostRequestEnd end = host_request_end(tsrm_ls);
  EXPECT_EQ(end.live_blocks, 1u);
  EXPECT_EQ(end.status, host_request_ok);

  tsrm_ls = begin_request();
  EXPECT_TRUE(host_errors(tsrm_ls).empty());
  EXPECT_EQ(host_take_output(tsrm_ls), "");
  EXPECT_EQ(EG(error_reporting), 2047);
  EXPECT_EQ(EG(active_symbol_table), &EG(symbol_table));
  EXPECT_EQ(EG(active_op_array), nullptr);
  EXPECT_EQ(EG(opline_ptr), nullptr);
  EXPECT_EQ(EG(return_value_ptr_ptr), nullptr);
  EXPECT_EQ(EG(function_state_ptr), nullptr);
  EXPECT_EQ(render(find_global("_GET", tsrm_ls)), "{}");
  EXPECT_EQ(host_exit_status(tsrm_ls), -1);
  ASSERT_NE(EG(function_table), nullptr);
  EXPECT_EQ(static_cast<size_t>(zend_hash_num_elements(EG(function_table))),
            host_startup_function_count(tsrm_ls));
  EXPECT_EQ(host_startup_class_count(tsrm_ls), 0u);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

// Values and records as the image reader builds them: every part an engine
// block, constants with is_ref 1 and refcount 2.
zval constant_string(const char *text) {
  zval z;
  z.type = IS_STRING;
  z.value.str.len = static_cast<int>(strlen(text));
  z.value.str.val = _estrdup(text);
  z.is_ref = 1;
  z.refcount = 2;
  return z;
}

HashTable *table_of(const char *key, zval *value) {
  HashTable *table = static_cast<HashTable *>(_emalloc(sizeof(HashTable)));
  zend_hash_init(table, 0, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  zend_hash_add_or_update(table, const_cast<char *>(key), static_cast<uint>(strlen(key) + 1),
                          &value, sizeof(zval *), nullptr, HASH_ADD);
  return table;
}

zend_function user_function(const char *name) {
  zend_function f;
  memset(&f, 0, sizeof f);
  zend_op_array &op_array = f.op_array;
  op_array.type = ZEND_USER_FUNCTION;
  op_array.function_name = _estrdup(name);
  op_array.arg_types = static_cast<zend_uchar *>(_emalloc(2));
  op_array.arg_types[0] = 1;
  op_array.arg_types[1] = 0;
  op_array.refcount = static_cast<zend_uint *>(_emalloc(sizeof(zend_uint)));
  *op_array.refcount = 1;
  op_array.last = op_array.size = 2;
  op_array.opcodes = static_cast<zend_op *>(_emalloc(2 * sizeof(zend_op)));
  memset(op_array.opcodes, 0, 2 * sizeof(zend_op));
  op_array.opcodes[0].op1.op_type = IS_CONST;
  op_array.opcodes[0].op1.u.constant = constant_string("op1");
  op_array.opcodes[0].result.op_type = IS_CONST;
  op_array.opcodes[0].result.u.constant = constant_string("result");
  op_array.opcodes[1].op2.op_type = IS_CONST;
  op_array.opcodes[1].op2.u.constant.type = IS_CONSTANT_ARRAY;
  op_array.opcodes[1].op2.u.constant.value.ht = table_of("k", make_string("element"));
  op_array.brk_cont_array =
      static_cast<zend_brk_cont_element *>(_emalloc(sizeof(zend_brk_cont_element)));
  op_array.last_brk_cont = 1;
  op_array.static_variables = table_of("s", make_string("static"));
  op_array.done_pass_two = 1;
  op_array.filename = const_cast<char *>("shared file name, never released");
  return f;
}

void declare(HashTable *table, const char *key, size_t key_length, void *record, size_t size) {
  ASSERT_EQ(zend_hash_add_or_update(table, const_cast<char *>(key), static_cast<uint>(key_length),
                                    record, static_cast<uint>(size), nullptr, HASH_ADD),
            SUCCESS);
}

TEST(Request, EndDestroysDeclaredFunctionsAndClassesToZeroBlocks) {
  void ***tsrm_ls = begin_request();
  zend_function plain = user_function("plain");
  declare(EG(function_table), "plain", 6, &plain, sizeof plain);

  // One op array under a run-time key and its bound name: refcount 2, the
  // static variables with the bound copy only.
  zend_function shared = user_function("shared");
  *shared.op_array.refcount = 2;
  declare(EG(function_table), "shared", 7, &shared, sizeof shared);
  shared.op_array.static_variables = nullptr;
  declare(EG(function_table), "\0shared", 8, &shared, sizeof shared);

  zend_function native;
  memset(&native, 0, sizeof native);
  native.internal_function.type = ZEND_INTERNAL_FUNCTION;
  native.internal_function.function_name = _estrdup("native");
  native.internal_function.arg_types = static_cast<zend_uchar *>(_emalloc(1));
  declare(EG(function_table), "native", 7, &native, sizeof native);

  zend_class_entry ce;
  memset(&ce, 0, sizeof ce);
  ce.type = ZEND_USER_CLASS;
  ce.name = _estrdup("Thing");
  ce.name_length = 5;
  ce.refcount = static_cast<int *>(_emalloc(sizeof(int)));
  *ce.refcount = 1;
  zend_hash_init(&ce.default_properties, 0, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  zval *property = make_string("default");
  zend_hash_add_or_update(&ce.default_properties, const_cast<char *>("p"), 2, &property,
                          sizeof(zval *), nullptr, HASH_ADD);
  zend_hash_init(&ce.function_table, 0, nullptr, reinterpret_cast<dtor_func_t>(destroy_zend_function), 0);
  zend_function method = user_function("method");
  declare(&ce.function_table, "method", 7, &method, sizeof method);
  zend_function native_method = native;
  native_method.internal_function.function_name = _estrdup("native_method");
  native_method.internal_function.arg_types = nullptr;
  declare(&ce.function_table, "native_method", 14, &native_method, sizeof native_method);
  declare(EG(class_table), "thing", 6, &ce, sizeof ce);

  EXPECT_GT(host_live_blocks(tsrm_ls), 20u);
  HostRequestEnd end = host_request_end(tsrm_ls);
  EXPECT_EQ(end.live_blocks, 0u);
  EXPECT_EQ(end.status, host_request_ok);
}

// ---------------------------------------------------------------- threads
struct CountedGlobals {
  int constructed;
  int requests;
};
ts_rsrc_id counted_globals_id = 0;

TEST(Threads, RunRequestsAtOnceEachWithItsOwnState) {
  host_startup();
  if (!counted_globals_id)
    ts_allocate_id(&counted_globals_id, sizeof(CountedGlobals),
                   [](void *block, void ***) {
                     static_cast<CountedGlobals *>(block)->constructed = 1;
                     static_cast<CountedGlobals *>(block)->requests = 0;
                   },
                   nullptr);
  constexpr int thread_count = 8, request_count = 20;
  std::vector<std::string> failures(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([t, &failures] {
      std::string &failure = failures[t];
      void ***tsrm_ls = host_thread_handle();
      CountedGlobals *mine = static_cast<CountedGlobals *>((*tsrm_ls)[counted_globals_id - 1]);
      if (mine->constructed != 1) failure += "globals not constructed; ";
      for (int r = 0; r < request_count; ++r) {
        std::string query = "t=" + std::to_string(t) + "&r=" + std::to_string(r);
        HostRequestSetup setup;
        setup.query_string = query.c_str();
        host_request_begin(setup, tsrm_ls);
        ++mine->requests;
        char *text = _estrdup("thread");
        php_printf("%s %d request %d", text, t, r);
        _efree(text);
        zend_error(E_WARNING, "w%d", t);
        int bailed = host_protect([] { zend_error(E_ERROR, "fatal"); }, tsrm_ls);
        std::string expected = "thread " + std::to_string(t) + " request " + std::to_string(r) +
                               "\nWarning: w" + std::to_string(t) +
                               " in Unknown on line 0\n\nFatal error: fatal in Unknown on line 0\n";
        if (host_take_output(tsrm_ls) != expected) failure += "output; ";
        std::string get = "{\"t\":\"" + std::to_string(t) + "\",\"r\":\"" + std::to_string(r) + "\"}";
        if (render(find_global("_GET", tsrm_ls)) != get) failure += "_GET; ";
        if (host_errors(tsrm_ls).size() != 2 || !bailed) failure += "errors; ";
        HostRequestEnd end = host_request_end(tsrm_ls);
        if (end.live_blocks != 0 || end.status != host_request_error || end.error_type != E_ERROR)
          failure += "end; ";
      }
      if (mine->requests != request_count) failure += "globals shared; ";
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < thread_count; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
