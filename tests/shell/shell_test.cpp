// The extension shell seen from the host: start-up both ways, the request
// state's lifecycle, the information page, numbered reports and the global
// lookup.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "host/host.h"
#include "shell/loader_errors.h"
#include "shell/loader_globals.h"

namespace {

void ***start_request(const char *query = nullptr) {
  host_startup();
  if (!loader_started) host_load_module(get_module());
  void ***tsrm_ls = host_thread_handle();
  HostRequestSetup setup;
  setup.query_string = query;
  host_request_begin(setup, tsrm_ls);
  return tsrm_ls;
}

enum LoadWay { as_module, as_zend_extension, as_both };

// Loads the library the given way into a fresh host and exits 0 when the
// module started exactly once and the extension path reported success.
[[noreturn]] void load_and_exit(LoadWay way) {
  host_startup();
  int failures = 0;
  ts_rsrc_id id = 0;
  if (way != as_zend_extension) {
    failures += host_load_module(get_module()) != 0;
    id = loader_globals_id;
  }
  if (way != as_module) {
    failures += host_load_zend_extension(&zend_extension_entry, &extension_version_info) != 0;
    // A second start through the module path would have allocated a new id.
    if (way == as_both) failures += loader_globals_id != id;
    failures += kestralon_zend_startup(&zend_extension_entry) != 0;
  }
  failures += loader_started != 1;
  failures += loader_globals_id == 0;
  exit(failures);
}

TEST(StartUp, EachLoadingWayStartsTheModuleOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_and_exit(as_module), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(load_and_exit(as_zend_extension), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(load_and_exit(as_both), ::testing::ExitedWithCode(0), "");
}

TEST(ExportedRecords, CarryTheHostVersionsAndNames) {
  zend_module_entry *module = get_module();
  EXPECT_EQ(module->size, sizeof(zend_module_entry));
  EXPECT_EQ(module->zend_api, 20020429u);
  EXPECT_EQ(module->zend_debug, 0);
  EXPECT_EQ(module->zts, 1);
  EXPECT_STREQ(module->name, "Kestralon");
  EXPECT_STREQ(module->version, "5.0.1");
  EXPECT_EQ(module->global_startup_func, nullptr);
  EXPECT_STREQ(module->functions[0].fname, "kestralon_load");
  EXPECT_STREQ(module->functions[1].fname, "kestralon_load_file");
  EXPECT_EQ(module->functions[0].func_arg_types, nullptr);
  EXPECT_EQ(module->functions[2].fname, nullptr);

  EXPECT_EQ(extension_version_info.zend_extension_api_no, 20021010);
  EXPECT_STREQ(extension_version_info.required_zend_version, "1.3.0");
  EXPECT_EQ(extension_version_info.thread_safe, 1);
  EXPECT_EQ(extension_version_info.debug, 0);

  EXPECT_STREQ(zend_extension_entry.name, "Kestralon");
  EXPECT_STREQ(zend_extension_entry.version, "5.0.1");
  EXPECT_STREQ(zend_extension_entry.author, "Kestralon");
  EXPECT_EQ(zend_extension_entry.startup, kestralon_zend_startup);
  EXPECT_EQ(zend_extension_entry.op_array_ctor, nullptr);
  EXPECT_EQ(zend_extension_entry.resource_number, -1);
}

TEST(InformationPage, ShowsFourRowsAndNoDirectives) {
  void ***tsrm_ls = start_request();
  host_take_output(tsrm_ls);
  kestralon_module_info(get_module(), tsrm_ls);
  // The directives' table has its header row even when it lists none.
  EXPECT_EQ(host_take_output(tsrm_ls),
            "\n"
            "Kestralon Loader Support => enabled\n"
            "Kestralon Loader Version => 5.0.1\n"
            "Kestralon Loader Build Number => 0x0000000C\n"
            "Thread Safety => enabled\n"
            "\n"
            "Directive => Local Value => Master Value\n");
  host_request_end(tsrm_ls);
}

TEST(RequestState, EachRequestStartsClean) {
  void ***tsrm_ls = start_request();
  EXPECT_EQ(LG(script_loaded), 0);
  EXPECT_EQ(LG(template_key), nullptr);
  // What a request leaves behind: a loaded script and a stored key.
  LG(script_loaded) = 1;
  LG(template_key) = _estrdup("left over");
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u) << "request shutdown kept the template key";

  tsrm_ls = start_request();
  EXPECT_EQ(LG(script_loaded), 0);
  EXPECT_EQ(LG(template_key), nullptr);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

// Runs `report` in a protected frame and returns the recorded errors.
template <class F>
std::vector<HostErrorRecord> errors_of(F report, void ***tsrm_ls, int *bailed) {
  *bailed = host_protect(report, tsrm_ls);
  return host_errors(tsrm_ls);
}

TEST(LoaderErrors, ReportTheNumberedTextAndEndTheScript) {
  const std::string link =
      std::string(" <A HREF=\"") + KESTRALON_DOWNLOAD_URL_TEXT + "\">latest loaders</A>";
  struct Case {
    int type, code, kind;  // kind 0: no argument, 1: int, 2: text
    int number;
    const char *text;
    std::string expected;
  } cases[] = {
      {E_ERROR, 18, 1, -4, nullptr, "Kestralon Loader - decompression error status -4 [18]"},
      {E_USER_ERROR, 21, 2, 0, "a.tpl", "Kestralon Loader - template is not found file \"a.tpl\" [21]"},
      {E_ERROR, 10, 1, 7, nullptr, "Kestralon Loader - script header is broken [10]"},
      {E_ERROR, 17, 2, 0, "x", "Kestralon Loader - script loader checksum error [17] Encoded script was modified"},
      {E_ERROR, 19, 0, 0, nullptr,
       "Kestralon Loader - incompatible loader version [19] Please download and install" + link},
      {E_USER_ERROR, 22, 2, 0, "t.tpl",
       "Kestralon Loader - incompatible loader version when loading template file \"t.tpl\" [22] "
       "Please download and install" + link},
  };
  for (const Case &c : cases) {
    void ***tsrm_ls = start_request();
    host_set_error_returns(true, tsrm_ls);  // the report must end the script all the same
    int bailed = 0;
    auto errors = errors_of(
        [&] {
          if (c.kind == 0) report_loader_error(c.type, c.code);
          if (c.kind == 1) report_loader_error(c.type, c.code, c.number);
          report_loader_error(c.type, c.code, c.text);
        },
        tsrm_ls, &bailed);
    EXPECT_EQ(bailed, 1) << c.code;
    ASSERT_EQ(errors.size(), 1u) << c.code;
    EXPECT_EQ(errors[0].type, c.type);
    EXPECT_EQ(errors[0].message, c.expected);
    host_request_end(tsrm_ls);
  }
}

TEST(LoaderErrors, TemplateErrorTakenByScriptHandlerStillEndsScript) {
  void ***tsrm_ls = start_request();
  int handled = 0;
  host_set_user_error_handler(
      [](int type, const char *, void *context) {
        if (type == E_USER_ERROR) ++*static_cast<int *>(context);
      },
      &handled, tsrm_ls);
  bool after = false;
  int bailed = host_protect(
      [&] {
        report_loader_error(E_USER_ERROR, 23, "b.tpl");
        after = true;
      },
      tsrm_ls);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(bailed, 1);
  EXPECT_FALSE(after);
  host_request_end(tsrm_ls);
}

TEST(RequireMemory, NullEndsScriptWithCodeZeroOtherwiseNothing) {
  void ***tsrm_ls = start_request();
  int block = 0;
  EXPECT_EQ(host_protect([&] { require_memory(&block); }, tsrm_ls), 0);
  EXPECT_TRUE(host_errors(tsrm_ls).empty());

  host_set_error_returns(true, tsrm_ls);
  EXPECT_EQ(host_protect([] { require_memory(nullptr); }, tsrm_ls), 1);
  ASSERT_EQ(host_errors(tsrm_ls).size(), 1u);
  EXPECT_EQ(host_errors(tsrm_ls)[0].type, E_ERROR);
  EXPECT_EQ(host_errors(tsrm_ls)[0].message, "Kestralon Loader - insufficient memory [FF]");
  host_request_end(tsrm_ls);
}

// Replaces the global `name` of the running request by `value`.
void set_global(const char *name, zval *value, void ***tsrm_ls) {
  zend_hash_add_or_update(&EG(symbol_table), const_cast<char *>(name),
                          static_cast<uint>(strlen(name) + 1), &value, sizeof(zval *), nullptr,
                          HASH_UPDATE);
}

TEST(LookupGlobalEntry, PresentOnlyForNonZeroValuesOfExistingArrays) {
  void ***tsrm_ls = start_request("a=1&__ksinfo__");
  EXPECT_NE(lookup_global_entry("_GET", "__ksinfo__", tsrm_ls), 0u) << "empty string value";
  EXPECT_NE(lookup_global_entry("_GET", "a", tsrm_ls), 0u);
  EXPECT_EQ(lookup_global_entry("_GET", "missing", tsrm_ls), 0u);
  EXPECT_EQ(lookup_global_entry("_NOPE", "a", tsrm_ls), 0u);

  // An integer 0 entry, as a script may assign it.
  zval **get;
  ASSERT_EQ(zend_hash_find(&EG(symbol_table), const_cast<char *>("_GET"), 5,
                           reinterpret_cast<void **>(&get)),
            SUCCESS);
  zval *zero = static_cast<zval *>(_emalloc(sizeof(zval)));
  zero->type = IS_LONG;
  zero->value.lval = 0;
  zero->is_ref = 0;
  zero->refcount = 1;
  zend_hash_add_or_update((*get)->value.ht, const_cast<char *>("zero"), 5, &zero, sizeof(zval *),
                          nullptr, HASH_UPDATE);
  EXPECT_EQ(lookup_global_entry("_GET", "zero", tsrm_ls), 0u);

  // A script that replaced _GET by a string.
  zval *text = static_cast<zval *>(_emalloc(sizeof(zval)));
  text->type = IS_STRING;
  text->value.str.val = _estrdup("__ksinfo__");
  text->value.str.len = 10;
  text->is_ref = 0;
  text->refcount = 1;
  set_global("_GET", text, tsrm_ls);
  EXPECT_EQ(lookup_global_entry("_GET", "__ksinfo__", tsrm_ls), 0u);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

TEST(LookupGlobalEntry, QueryWithoutKeyGivesNone) {
  void ***tsrm_ls = start_request("x=__ksinfo__");
  EXPECT_EQ(lookup_global_entry("_GET", "__ksinfo__", tsrm_ls), 0u);
  host_request_end(tsrm_ls);
}

}  // namespace
