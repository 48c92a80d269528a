// Start-up: modules, Zend extensions (alone, or starting a module, or both),
// ini entries and their display, the information page, shutdown order.
// Tests that change the process-wide registries run in a child process.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "host/host_internal.h"
#include "tests/host/host_test.h"

namespace {

std::string events;
bool test_module_started = false;

zend_ini_entry test_ini[] = {
    {0, 7, const_cast<char *>("test.b"), 7, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, nullptr},
    {0, 7, const_cast<char *>("test.a"), 7, nullptr, nullptr, nullptr, nullptr, const_cast<char *>("1"), 1, nullptr, 0, 0, nullptr},
    {0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, nullptr},
};

void echo_handler(INTERNAL_FUNCTION_PARAMETERS) {
  (void)ht, (void)return_value, (void)this_ptr, (void)return_value_used, (void)tsrm_ls;
}

zend_function_entry test_functions[] = {
    {const_cast<char *>("Test_Echo"), echo_handler, nullptr},
    {nullptr, nullptr, nullptr},
};

zend_module_entry make_module(const char *name, zend_function_entry *functions) {
  zend_module_entry module;
  memset(&module, 0, sizeof module);
  module.size = sizeof module;
  module.zend_api = ZEND_MODULE_API_NO;
  module.zts = 1;
  module.name = const_cast<char *>(name);
  module.functions = functions;
  module.version = const_cast<char *>("1.0");
  return module;
}

zend_module_entry test_module = [] {
  zend_module_entry module = make_module("Test", test_functions);
  module.module_startup_func = [](int type, int number, void ***tsrm_ls) {
    events += "startup(" + std::to_string(type) + "," + std::to_string(number) + ") ";
    zend_register_ini_entries(test_ini, number, tsrm_ls);
    test_module_started = true;
    return SUCCESS;
  };
  module.module_shutdown_func = [](int, int number, void ***tsrm_ls) {
    events += "shutdown ";
    zend_unregister_ini_entries(number, tsrm_ls);
    return SUCCESS;
  };
  module.request_startup_func = [](int, int, void ***) {
    events += "rinit ";
    return SUCCESS;
  };
  module.request_shutdown_func = [](int, int, void ***) {
    events += "rshutdown ";
    return SUCCESS;
  };
  module.info_func = [](zend_module_entry *module, void ***) {
    php_info_print_table_start();
    php_info_print_table_row(2, "Test Support", "enabled");
    php_info_print_table_row(2, "Empty", "");
    php_info_print_table_end();
    display_ini_entries(module);
  };
  return module;
}();

// A Zend extension whose startup starts the module unless it runs already.
zend_extension test_extension = [] {
  zend_extension extension;
  memset(&extension, 0, sizeof extension);
  extension.name = const_cast<char *>("Test");
  extension.startup = [](zend_extension *) {
    events += "extension ";
    if (test_module_started) return SUCCESS;
    return zend_startup_module(&test_module) == SUCCESS ? SUCCESS : FAILURE;
  };
  extension.shutdown = [](zend_extension *) { events += "extension-shutdown "; };
  extension.resource_number = -1;
  return extension;
}();

zend_extension_version_info good_version = {ZEND_EXTENSION_API_NO, const_cast<char *>("1.3.0"), 1, 0};

enum LoadWay { as_module, as_extension, as_both };

// In a fresh process: loads the test library the given way, runs a request
// and shuts down; exits with the number of checks that failed.
[[noreturn]] void load_and_exit(LoadWay way) {
  host_startup();
  int failures = 0;
  if (way != as_extension) failures += host_load_module(&test_module) != SUCCESS;
  if (way != as_module) failures += host_load_zend_extension(&test_extension, &good_version) != 0;
  failures += events.find("startup(1,2) ") == std::string::npos;
  failures += events.find("startup", events.find("startup") + 1) != std::string::npos;
  failures += !test_module.module_started || test_module.module_number != 2;

  void ***tsrm_ls = begin_request();
  void *found;
  failures += zend_hash_find(EG(function_table), const_cast<char *>("test_echo"), 10, &found) != SUCCESS;
  if (!failures) {
    zend_internal_function *f = static_cast<zend_internal_function *>(found);
    failures += f->type != ZEND_INTERNAL_FUNCTION || f->handler != echo_handler ||
                strcmp(f->function_name, "Test_Echo") != 0;
  }
  host_take_output(tsrm_ls);
  host_print_module_info(tsrm_ls);
  failures += host_take_output(tsrm_ls) !=
              "\nTest\n\n"
              "Test Support => enabled\n"
              "Empty =>  \n"
              "\n"
              "Directive => Local Value => Master Value\n"
              "test.a => 1 => 1\n"
              "test.b => no value => no value\n";
  failures += host_request_end(tsrm_ls).live_blocks != 0;
  host_shutdown();
  std::string expected_tail = "rinit rshutdown shutdown ";
  if (way != as_module) expected_tail += "extension-shutdown ";
  failures += events.size() < expected_tail.size() ||
              events.substr(events.size() - expected_tail.size()) != expected_tail;
  if (failures) fprintf(stderr, "events: %s\n", events.c_str());
  exit(failures);
}

TEST(StartUp, ModuleStartsOnceAsModuleAsExtensionOrBoth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_and_exit(as_module), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(load_and_exit(as_extension), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(load_and_exit(as_both), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void refusals_and_exit() {
  host_startup();
  int failures = 0;
  // A module that fails to start, one built for another host, one whose
  // function names clash with a started module's.
  zend_module_entry failing = make_module("Failing", nullptr);
  failing.module_startup_func = [](int, int, void ***) { return FAILURE; };
  failures += zend_startup_module(&failing) == SUCCESS;
  zend_module_entry debug_build = make_module("Debug", nullptr);
  debug_build.zend_debug = 1;
  failures += host_load_module(&debug_build) == SUCCESS;
  failures += host_load_module(&test_module) != SUCCESS;
  failures += host_load_module(&test_module) == SUCCESS;
  static zend_function_entry clashing[] = {
      {const_cast<char *>("clash_first"), echo_handler, nullptr},
      {const_cast<char *>("TEST_ECHO"), echo_handler, nullptr},
      {nullptr, nullptr, nullptr},
  };
  zend_module_entry clash = make_module("Clash", clashing);
  failures += host_load_module(&clash) == SUCCESS;
  void ***tsrm_ls = begin_request();
  failures += zend_hash_exists(EG(function_table), const_cast<char *>("clash_first"), 12);
  failures += host_errors(tsrm_ls).size() != 0;
  host_request_end(tsrm_ls);
  exit(failures);
}

TEST(StartUp, RefusesFailingForeignAndClashingModules) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusals_and_exit(), ::testing::ExitedWithCode(0), "Function registration failed - duplicate name - TEST_ECHO");
}

TEST(ZendExtensions, VersionRecordIsCheckedAndTheListKeepsLoadOrder) {
  host_startup();
  struct Case {
    zend_extension_version_info version;
    bool accepted;
  } cases[] = {
      {{ZEND_EXTENSION_API_NO, nullptr, 1, 0}, true},
      {{ZEND_EXTENSION_API_NO + 1, nullptr, 1, 0}, false},
      {{ZEND_EXTENSION_API_NO - 1, nullptr, 1, 0}, false},
      {{ZEND_EXTENSION_API_NO, nullptr, 0, 0}, false},
      {{ZEND_EXTENSION_API_NO, nullptr, 1, 1}, false},
  };
  static int startups = 0;
  zend_extension plain;
  memset(&plain, 0, sizeof plain);
  plain.startup = [](zend_extension *) {
    ++startups;
    return SUCCESS;
  };
  for (Case &c : cases) {
    startups = 0;
    plain.name = const_cast<char *>("first");
    EXPECT_EQ(host_load_zend_extension(&plain, &c.version) == 0, c.accepted);
    EXPECT_EQ(startups, c.accepted ? 1 : 0);
    EXPECT_EQ(zend_extensions.head != nullptr, c.accepted);
    host_unload_zend_extensions();
  }
  // Walked in load order, with the argument and the thread's handle.
  zend_extension second = plain;
  second.name = const_cast<char *>("second");
  host_load_zend_extension(&plain, &good_version);
  host_load_zend_extension(&second, &good_version);
  plain.name = const_cast<char *>("changed after loading");
  struct Walk {
    std::string names;
    void ***handle;
  } walk{"", nullptr};
  void ***tsrm_ls = host_thread_handle();
  zend_llist_apply_with_argument(
      &zend_extensions,
      [](void *data, void *arg, void ***tsrm_ls) {
        Walk *w = static_cast<Walk *>(arg);
        w->names += std::string(static_cast<zend_extension *>(data)->name) + " ";
        w->handle = tsrm_ls;
      },
      &walk, tsrm_ls);
  EXPECT_EQ(walk.names, "first second ");
  EXPECT_EQ(walk.handle, tsrm_ls);
  host_unload_zend_extensions();
}

TEST(ZendExtensions, OpArrayDestructorSeesTheLastRelease) {
  static int destructed = 0;
  zend_extension watcher;
  memset(&watcher, 0, sizeof watcher);
  watcher.op_array_dtor = [](zend_op_array *) { ++destructed; };
  host_startup();
  ASSERT_EQ(host_load_zend_extension(&watcher, &good_version), 0);
  void ***tsrm_ls = begin_request();
  zend_op_array op_array;
  memset(&op_array, 0, sizeof op_array);
  op_array.type = ZEND_USER_FUNCTION;
  op_array.refcount = static_cast<zend_uint *>(_emalloc(sizeof(zend_uint)));
  *op_array.refcount = 2;
  op_array.opcodes = static_cast<zend_op *>(_emalloc(0));
  op_array.done_pass_two = 1;
  op_array.filename = const_cast<char *>("not released");
  destroy_op_array(&op_array);
  EXPECT_EQ(destructed, 0);
  destroy_op_array(&op_array);
  EXPECT_EQ(destructed, 1);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
  host_unload_zend_extensions();
}

// The engine's destructors free the refcount, the opcodes and a class's name
// without looking; records that lack them end as loudly here. Each case
// destroys, in a request, a user record that holds only what it names.
void destroy_user_op_array(bool with_refcount) {
  host_startup();
  begin_request();
  zend_op_array op_array;
  memset(&op_array, 0, sizeof op_array);
  op_array.type = ZEND_USER_FUNCTION;
  if (with_refcount) {
    op_array.refcount = static_cast<zend_uint *>(_emalloc(sizeof(zend_uint)));
    *op_array.refcount = 1;
  }
  destroy_op_array(&op_array);
}

void destroy_unnamed_user_class() {
  host_startup();
  begin_request();
  zend_class_entry ce;
  memset(&ce, 0, sizeof ce);
  ce.type = ZEND_USER_CLASS;
  ce.refcount = static_cast<int *>(_emalloc(sizeof(int)));
  *ce.refcount = 1;
  destroy_zend_class(&ce);
}

TEST(DestructorsDeathTest, RecordsWithoutTheBlocksTheEngineFreesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(destroy_user_op_array(true), "without an opcodes block");
  EXPECT_DEATH(destroy_user_op_array(false), "without a refcount block");
  EXPECT_DEATH(destroy_unnamed_user_class(), "efree of a null pointer");
}

}  // namespace
