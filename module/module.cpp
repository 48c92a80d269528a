// Registration with the host, as a module and as a Zend extension, and the
// lifecycle of the per-thread request state.
#include <stdio.h>

#include "loader/payload.h"
#include "loader/payload_cache.h"
#include "module/module.h"
#include "shell/loader_globals.h"

int loader_started = 0;

namespace {

zend_function_entry kestralon_functions[] = {
    {const_cast<char *>("kestralon_load"), kestralon_load_handler, nullptr},
    {const_cast<char *>("kestralon_load_file"), kestralon_load_file_handler, nullptr},
    {nullptr, nullptr, nullptr},
};

// The module has no directives: its ini table holds only the closing entry.
zend_ini_entry kestralon_ini_entries[] = {
    {0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, nullptr},
};

}  // namespace

zend_module_entry kestralon_module_entry = {
    sizeof(zend_module_entry),
    ZEND_MODULE_API_NO,
    0,  // not a debug build
    1,  // thread-safe
    const_cast<char *>(loader_product_name),
    kestralon_functions,
    kestralon_module_startup,
    kestralon_module_shutdown,
    kestralon_request_startup,
    kestralon_request_shutdown,
    kestralon_module_info,
    const_cast<char *>(loader_version_text),
    nullptr,  // no global startup
    nullptr,  // no global shutdown
    0,
    0,
    0,
    nullptr,
    0,
};

zend_extension_version_info extension_version_info = {
    ZEND_EXTENSION_API_NO,
    const_cast<char *>("1.3.0"),
    1,  // thread-safe
    0,  // not a debug build
};

zend_extension zend_extension_entry = {
    const_cast<char *>(loader_product_name),
    const_cast<char *>(loader_version_text),
    const_cast<char *>(loader_product_name),
    const_cast<char *>(KESTRALON_DOWNLOAD_URL_TEXT),
    const_cast<char *>("Copyright (c) 2026 Kestralon"),
    kestralon_zend_startup,
    nullptr,  // shutdown
    nullptr,  // activate
    nullptr,  // deactivate
    nullptr,  // message handler
    nullptr,  // op array handler
    nullptr,  // statement handler
    nullptr,  // call begin handler
    nullptr,  // call end handler
    nullptr,  // op array constructor
    nullptr,  // op array destructor
    nullptr,  // API number check
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,  // handle
    -1,       // resource number
};

zend_module_entry *get_module(void) { return &kestralon_module_entry; }

// Brings the module up through the host unless the module path already has.
int kestralon_zend_startup(zend_extension *) {
  if (loader_started) return 0;
  return zend_startup_module(&kestralon_module_entry) != 0 ? -1 : 0;
}

int kestralon_module_startup(int, int module_number, void ***tsrm_ls) {
  ts_allocate_id(&loader_globals_id, sizeof(LoaderGlobals), nullptr, nullptr);
  zend_register_ini_entries(kestralon_ini_entries, module_number, tsrm_ls);
  payload_library_startup();
  payload_cache_startup(payload_cache_bound);
  loader_started = 1;
  return 0;
}

int kestralon_module_shutdown(int, int module_number, void ***tsrm_ls) {
  zend_unregister_ini_entries(module_number, tsrm_ls);
  payload_cache_shutdown();
  return 0;
}

int kestralon_request_startup(int, int, void ***tsrm_ls) {
  LG(script_loaded) = 0;
  LG(template_key) = nullptr;
  LG(template_schedule_key) = nullptr;
  for (int slot = 0; slot < load_cache_slots; ++slot) {
    LG(cache_slot_taken)[slot] = 0;
    LG(cache_slot_entry)[slot] = nullptr;
    LG(cache_slot_text)[slot] = nullptr;
  }
  return 0;
}

int kestralon_request_shutdown(int, int, void ***tsrm_ls) {
  // A load that a bailout ended while it held an entry or a text copy.
  load_cache_release_all(tsrm_ls);
  if (LG(template_key)) {
    _efree(LG(template_key));
    LG(template_key) = nullptr;
  }
  if (LG(template_schedule_key)) {
    _efree(LG(template_schedule_key));
    LG(template_schedule_key) = nullptr;
  }
  return 0;
}

void kestralon_module_info(zend_module_entry *zend_module, void ***) {
  char build_number[16];
  snprintf(build_number, sizeof build_number, "0x%08X", loader_build_number);
  php_info_print_table_start();
  php_info_print_table_row(2, "Kestralon Loader Support", "enabled");
  php_info_print_table_row(2, "Kestralon Loader Version", loader_version_text);
  php_info_print_table_row(2, "Kestralon Loader Build Number", build_number);
  php_info_print_table_row(2, "Thread Safety", "enabled");
  php_info_print_table_end();
  display_ini_entries(zend_module);
}
