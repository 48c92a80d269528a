// The module's registration with the host: the records the host reads, the
// exported names and the module hooks. Nothing below this folder includes it;
// only the host side (the stand-in host's programs and the tests) does.
#ifndef KESTRALON_MODULE_MODULE_H
#define KESTRALON_MODULE_MODULE_H

#include "shell/zend.h"

// Set once module startup has run, by either loading way; never cleared.
// Written only during the host's single-threaded start-up.
extern int loader_started;

extern zend_module_entry kestralon_module_entry;

// Module hooks.
int kestralon_module_startup(INIT_FUNC_ARGS);
int kestralon_module_shutdown(SHUTDOWN_FUNC_ARGS);
int kestralon_request_startup(INIT_FUNC_ARGS);
int kestralon_request_shutdown(SHUTDOWN_FUNC_ARGS);
void kestralon_module_info(ZEND_MODULE_INFO_FUNC_ARGS);

// The exported names: the module getter, the Zend extension startup and the
// two Zend extension records (module/exports.map, module/exports.def).
extern "C" {
ZEND_DLEXPORT zend_module_entry *get_module(void);
ZEND_DLEXPORT int kestralon_zend_startup(zend_extension *extension);
ZEND_DLEXPORT extern zend_extension zend_extension_entry;
ZEND_DLEXPORT extern zend_extension_version_info extension_version_info;
}

#endif
