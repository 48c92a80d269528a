// The stand-in executor.
#include "host/host_internal.h"

void host_executor_request_begin(void ***) {}
void host_executor_request_end(void ***) {}

void zend_execute(zend_op_array *, void ***) {
  zend_error(E_ERROR, "the executor is not built yet");
}

void host_set_execute_hook(HostExecuteHook, void *, void ***) {}
