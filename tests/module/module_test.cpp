// The module seen from the host: start-up both ways, the exported records,
// the information page and the request state's lifecycle.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "host/host.h"
#include "module/module.h"
#include "shell/loader_globals.h"

namespace {

void ***start_request() {
  host_startup();
  if (!loader_started) host_load_module(get_module());
  void ***tsrm_ls = host_thread_handle();
  host_request_begin(HostRequestSetup{}, tsrm_ls);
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

}  // namespace
