// Process start-up and shutdown: the host's own resources and its "standard"
// module, modules started through zend_startup_module with their functions
// in the process-wide function registry, Zend extensions in zend_extensions,
// and ini entries. All of it is written during the single-threaded start-up
// and only read while threads run requests.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "host/host_internal.h"

zend_llist zend_extensions = {nullptr, nullptr, sizeof(zend_extension), 0, nullptr, 1, nullptr};

namespace {

#define ZEND_INI_STAGE_STARTUP (1 << 0)
#define ZEND_INI_DISPLAY_ORIG 1
#define ZEND_INI_DISPLAY_ACTIVE 2

bool started = false;
HashTable function_registry;  // lower-case name -> zend_function (internal records)
std::vector<zend_module_entry *> *modules = new std::vector<zend_module_entry *>();
std::map<std::string, zend_ini_entry> *ini_registry = new std::map<std::string, zend_ini_entry>();

zend_module_entry standard_module = {
    sizeof(zend_module_entry),
    ZEND_MODULE_API_NO,
    0,
    1,
    const_cast<char *>("standard"),
    host_builtin_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    const_cast<char *>("4.3.11"),
    nullptr,
    nullptr,
    0,
    0,
    0,
    nullptr,
    0,
};

std::string lower_name(const char *name) {
  std::string key = name;
  zend_str_tolower(&key[0], static_cast<unsigned>(key.size()));
  return key;
}

void unregister_functions(zend_function_entry *functions, zend_function_entry *end) {
  for (zend_function_entry *f = functions; f != end; ++f) {
    std::string key = lower_name(f->fname);
    zend_hash_del_key_or_index(&function_registry, &key[0], static_cast<uint>(key.size() + 1), 0,
                               HASH_DEL_KEY);
  }
}

// Registers a module's functions as internal function records under their
// lower-case names; on a duplicate name none of them stays registered.
bool register_functions(zend_module_entry *module) {
  if (!module->functions) return true;
  for (zend_function_entry *f = module->functions; f->fname; ++f) {
    zend_function function;
    memset(&function, 0, sizeof function);
    function.internal_function.type = ZEND_INTERNAL_FUNCTION;
    function.internal_function.arg_types = f->func_arg_types;
    function.internal_function.function_name = f->fname;
    function.internal_function.handler = f->handler;
    std::string key = lower_name(f->fname);
    if (host_hash_update_string(&function_registry, key.c_str(), static_cast<uint>(key.size() + 1),
                                &function, sizeof function, nullptr, HASH_ADD) == FAILURE) {
      zend_error(E_CORE_WARNING, "Function registration failed - duplicate name - %s", f->fname);
      unregister_functions(module->functions, f);
      return false;
    }
  }
  return true;
}

}  // namespace

void host_startup() {
  if (started) return;
  host_core_ids();
  zend_hash_init(&function_registry, 64, nullptr, nullptr, 1);
  // As the engine's start-up does; an extension that hooks the executor
  // replaces the pointer afterwards and calls on to the value it found.
  zend_execute = execute;
  started = true;
  if (zend_startup_module(&standard_module) != SUCCESS)
    host_fatal("the host's standard module did not start");
}

int zend_startup_module(zend_module_entry *module) {
  if (!module || !module->name) return FAILURE;
  for (zend_module_entry *m : *modules)
    if (!strcmp(m->name, module->name)) {
      zend_error(E_CORE_WARNING, "Module '%s' already loaded", module->name);
      return FAILURE;
    }
  module->module_number = static_cast<int>(modules->size()) + 1;
  void ***tsrm_ls = host_current_handle();
  if (module->module_startup_func &&
      module->module_startup_func(MODULE_PERSISTENT, module->module_number, tsrm_ls) == FAILURE) {
    zend_error(E_CORE_WARNING, "Unable to start %s module", module->name);
    return FAILURE;
  }
  module->type = MODULE_PERSISTENT;
  if (!register_functions(module)) {
    zend_error(E_CORE_WARNING, "%s:  Unable to register functions, unable to load", module->name);
    return FAILURE;
  }
  module->module_started = 1;
  modules->push_back(module);
  return SUCCESS;
}

int host_load_module(zend_module_entry *module) {
  if (module->zend_api != ZEND_MODULE_API_NO || module->zend_debug != 0 || module->zts != 1) {
    zend_error(E_CORE_WARNING,
               "%s: Unable to initialize module\n"
               "Module compiled with module API=%u, debug=%d, thread-safety=%d\n"
               "PHP    compiled with module API=%d, debug=%d, thread-safety=%d\n"
               "These options need to match\n",
               module->name, module->zend_api, module->zend_debug, module->zts, ZEND_MODULE_API_NO,
               0, 1);
    return FAILURE;
  }
  return zend_startup_module(module);
}

int host_load_zend_extension(zend_extension *extension, zend_extension_version_info *version_info) {
  const char *name = extension->name ? extension->name : "(unnamed)";
  if (version_info->zend_extension_api_no > ZEND_EXTENSION_API_NO) {
    zend_error(E_CORE_WARNING,
               "%s requires Zend Engine API version %d.\n"
               "The Zend Engine API version %d which is installed, is outdated.",
               name, version_info->zend_extension_api_no, ZEND_EXTENSION_API_NO);
    return -1;
  }
  if (version_info->zend_extension_api_no < ZEND_EXTENSION_API_NO &&
      (!extension->api_no_check || extension->api_no_check(ZEND_EXTENSION_API_NO) != SUCCESS)) {
    zend_error(E_CORE_WARNING,
               "%s requires Zend Engine API version %d.\n"
               "The Zend Engine API version %d which is installed, is newer.",
               name, version_info->zend_extension_api_no, ZEND_EXTENSION_API_NO);
    return -1;
  }
  if (version_info->thread_safe != 1) {
    zend_error(E_CORE_WARNING, "Cannot load %s - it isn't thread safe, whereas Zend is", name);
    return -1;
  }
  if (version_info->debug != 0) {
    zend_error(E_CORE_WARNING, "Cannot load %s - it contains debug information, whereas Zend does not",
               name);
    return -1;
  }
  if (extension->startup && extension->startup(extension) != SUCCESS) return -1;
  size_t bytes = sizeof(zend_llist_element) - 1 + sizeof(zend_extension);
  zend_llist_element *element = static_cast<zend_llist_element *>(malloc(bytes));
  if (!element) host_fatal("out of memory for a Zend extension record");
  memcpy(element->data, extension, sizeof(zend_extension));
  element->next = nullptr;
  element->prev = zend_extensions.tail;
  if (zend_extensions.tail) zend_extensions.tail->next = element;
  else zend_extensions.head = element;
  zend_extensions.tail = element;
  ++zend_extensions.count;
  return 0;
}

void host_unload_zend_extensions() {
  zend_llist_element *e = zend_extensions.head;
  while (e) {
    zend_llist_element *next = e->next;
    zend_extension *extension = reinterpret_cast<zend_extension *>(e->data);
    if (extension->shutdown) extension->shutdown(extension);
    free(e);
    e = next;
  }
  zend_extensions.head = zend_extensions.tail = nullptr;
  zend_extensions.count = 0;
}

void host_shutdown() {
  if (!started) return;
  void ***tsrm_ls = host_current_handle();
  for (auto m = modules->rbegin(); m != modules->rend(); ++m) {
    zend_module_entry *module = *m;
    if (module->module_started && module->module_shutdown_func)
      module->module_shutdown_func(MODULE_PERSISTENT, module->module_number, tsrm_ls);
    module->module_started = 0;
  }
  modules->clear();
  zend_hash_destroy(&function_registry);
  host_unload_zend_extensions();
  started = false;
}

HashTable *host_function_registry() { return &function_registry; }

const std::vector<zend_module_entry *> &host_started_modules() { return *modules; }

// ---------------------------------------------------------------- ini entries
int zend_register_ini_entries(zend_ini_entry *ini_entry, int module_number, void ***tsrm_ls) {
  for (zend_ini_entry *p = ini_entry; p->name; ++p) {
    auto placed = ini_registry->emplace(p->name, *p);
    if (!placed.second) {
      zend_unregister_ini_entries(module_number, tsrm_ls);
      return FAILURE;
    }
    zend_ini_entry &entry = placed.first->second;
    entry.module_number = module_number;
    if (entry.on_modify)
      entry.on_modify(&entry, entry.value, entry.value_length, entry.mh_arg1, entry.mh_arg2,
                      entry.mh_arg3, ZEND_INI_STAGE_STARTUP, tsrm_ls);
  }
  return SUCCESS;
}

void zend_unregister_ini_entries(int module_number, void ***) {
  for (auto e = ini_registry->begin(); e != ini_registry->end();) {
    if (e->second.module_number == module_number) e = ini_registry->erase(e);
    else ++e;
  }
}

namespace {
void print_ini_value(zend_ini_entry &entry, int type) {
  if (entry.displayer) {
    entry.displayer(&entry, type);
    return;
  }
  const char *value = type == ZEND_INI_DISPLAY_ORIG && entry.modified ? entry.orig_value : entry.value;
  php_printf("%s", value && *value ? value : "no value");
}
}  // namespace

// The module's directives as a command-line interpreter lists them
// (main/php_ini.c): a table whose header row is always there, then the
// module's entries in name order.
void display_ini_entries(zend_module_entry *module) {
  int module_number = module ? module->module_number : 0;
  php_info_print_table_start();
  php_printf("Directive => Local Value => Master Value\n");
  for (auto &e : *ini_registry) {
    if (e.second.module_number != module_number) continue;
    php_printf("%s => ", e.first.c_str());
    print_ini_value(e.second, ZEND_INI_DISPLAY_ACTIVE);
    php_printf(" => ");
    print_ini_value(e.second, ZEND_INI_DISPLAY_ORIG);
    php_printf("\n");
  }
  php_info_print_table_end();
}
