// What the parts of the stand-in interpreter share among themselves: the
// host's own per-thread state, output, function calls and the executor's
// entry points. Not seen by the loader.
//
// Calling convention of functions (as Zend Engine 1 does it): the caller
// pushes each argument's zval pointer onto EG(argument_stack) in order, then
// the count as (void *)(uintptr_t)argc; the handler is called with ht = argc;
// zend_parse_parameters finds the count at top_element[-1] and the arguments
// just below it; afterwards the caller pops the count and the arguments and
// releases each with _zval_ptr_dtor.
#ifndef KESTRALON_HOST_HOST_INTERNAL_H
#define KESTRALON_HOST_HOST_INTERNAL_H

#include "host/host.h"

// ---------------------------------------------------------------- host core (host/*.cpp)
// The host's own per-thread state, reached through tsrm_ls. Defined by the
// host core; the executor keeps its own state in the fields marked for it.
struct HostThread;
HostThread *host_thread(void ***tsrm_ls);
// The handle of the calling thread, for host calls that receive none (the
// allocator, zend_error, php_printf).
void ***host_current_handle();

// Appends bytes to the request's output.
void host_write_output(const char *bytes, size_t length, void ***tsrm_ls);

// Pushes `args` (argc zval pointers, each with a reference the stack takes
// over), calls the internal function's handler, then pops and releases them.
void host_invoke_internal(zend_internal_function *function, zval **args, int argc,
                          zval *return_value, zval *this_ptr, int return_value_used,
                          void ***tsrm_ls);

// zend_ptr_stack operations on the executor globals' stacks.
void host_ptr_stack_push(zend_ptr_stack *stack, void *element);
void *host_ptr_stack_pop(zend_ptr_stack *stack);

// ---------------------------------------------------------------- executor (host/execute.cpp, host/operators.cpp, host/builtins.cpp)
// Functions of the host's own that scripts may call (strlen, count, ...),
// registered at host start-up; closed by an all-empty entry.
extern zend_function_entry host_builtin_functions[];

// Per-request executor state: reset at request begin, torn down at request end.
void host_executor_request_begin(void ***tsrm_ls);
void host_executor_request_end(void ***tsrm_ls);

#endif
