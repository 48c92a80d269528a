// Functions of the stand-in interpreter's own that scripts may call.
#include "host/host_internal.h"

zend_function_entry host_builtin_functions[] = {
    {nullptr, nullptr, nullptr},
};
