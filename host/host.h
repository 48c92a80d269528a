// Control interface of the stand-in interpreter, for the tests and for
// kestralon-run: process and thread start-up, loading the module, requests,
// running stubs, and the checks that a real interpreter does not offer
// (live blocks, failure injection, recorded errors, captured output).
//
// The loader never includes this header; it sees the host only through
// shell/zend.h.
#ifndef KESTRALON_HOST_HOST_H
#define KESTRALON_HOST_HOST_H

#include <stddef.h>

#include <string>
#include <type_traits>
#include <vector>

#include "shell/zend.h"

// ---------------------------------------------------------------- process and threads
// Process start-up: resource ids of the executor globals and the host's own
// per-thread state, the host's built-in functions. Idempotent; call once
// before any thread runs requests.
ZEND_API void host_startup();
// Module shutdown of every started module, then extension shutdown.
ZEND_API void host_shutdown();
// The host's executor, exported under the engine's name; host_startup points
// zend_execute at it.
extern "C" ZEND_API void execute(zend_op_array *op_array, void ***tsrm_ls);
// The calling thread's handle, created on first use.
ZEND_API void ***host_thread_handle();

// Starts a module through zend_startup_module. Returns its result.
ZEND_API int host_load_module(zend_module_entry *module);
// Loads a Zend extension as the host does: checks the version record (API
// 20021010, thread-safe, non-debug), calls its startup and keeps a copy of the
// record in zend_extensions. Returns 0, or -1 when refused or its startup failed.
ZEND_API int host_load_zend_extension(zend_extension *extension,
                                      zend_extension_version_info *version_info);
// Unloads every Zend extension that host_load_zend_extension added (for tests
// that load test extensions).
ZEND_API void host_unload_zend_extensions();

// ---------------------------------------------------------------- requests
struct HostRequestSetup {
  const char *query_string = nullptr;       // parsed into _GET; null for none
  const char *working_directory = nullptr;  // for virtual_stat/virtual_open; null: the process's
};

// How a request ended.
enum HostRequestStatus { host_request_ok = 0, host_request_error = 1, host_request_bailout = 2 };

struct HostRequestEnd {
  size_t live_blocks;  // blocks still live after the host destroyed what it owns
  HostRequestStatus status;
  int error_type;      // type of the error that ended the request, or 0
};

// Request startup: fresh allocator, symbol table with _GET, output buffer,
// then the request startup hook of every module.
ZEND_API void host_request_begin(const HostRequestSetup &setup, void ***tsrm_ls);
// Request shutdown hooks, destruction of the functions and classes declared
// during the request and of the symbol table, then the count and release of
// every block still live.
ZEND_API HostRequestEnd host_request_end(void ***tsrm_ls);

// Runs fn(arg) with a bailout point set. Returns 0 when fn returned, 1 when
// it ended through the bailout. The frames between are skipped by longjmp:
// nothing in them may need a destructor.
ZEND_API int host_run_protected(void (*fn)(void *), void *arg, void ***tsrm_ls);
template <class F>
int host_protect(F &&f, void ***tsrm_ls) {
  using Callable = std::remove_reference_t<F>;
  return host_run_protected([](void *p) { (*static_cast<Callable *>(p))(); }, &f, tsrm_ls);
}

// The status the current request would end with so far (an error or bailout
// that ended a script marks the request).
ZEND_API HostRequestStatus host_request_status(void ***tsrm_ls);

// ---------------------------------------------------------------- running scripts
// Runs an encoded script's stub: reads the file, takes the payload of its
// `return kestralon_load('...')` call and calls kestralon_load with it, with a
// stub op array active whose file name is `path` and whose current line is
// the stub's line of that call. Returns 0 when the script ran to its end, 1
// when a fatal error or bailout ended it, 2 when the file is no stub.
ZEND_API int host_run_stub(const char *path, void ***tsrm_ls);
// The same with the payload text given directly; `script_name` need not exist.
ZEND_API int host_run_payload(const char *payload, size_t length, const char *script_name,
                              void ***tsrm_ls);
// Calls a function of EG(function_table) by name with string arguments;
// `result` receives the return value (the caller destroys it with _zval_dtor).
// Returns 0 when it returned, 1 when the script was ended.
ZEND_API int host_call_function(const char *name, const std::vector<std::string> &args,
                                zval *result, void ***tsrm_ls);

// Instead of running main op arrays handed to zend_execute while it is set,
// the executor calls `hook` with them (kestralon-run --dump).
typedef void (*HostExecuteHook)(zend_op_array *op_array, void *context, void ***tsrm_ls);
ZEND_API void host_set_execute_hook(HostExecuteHook hook, void *context, void ***tsrm_ls);

// Number of entries that EG(function_table) and EG(class_table) held when the
// request started; the entries after them were declared during the request.
ZEND_API size_t host_startup_function_count(void ***tsrm_ls);
ZEND_API size_t host_startup_class_count(void ***tsrm_ls);

// Exit status the script asked for with exit(n), as a process reports it
// (the code's low byte), or -1.
ZEND_API int host_exit_status(void ***tsrm_ls);
// For fuzzing: once `budget` more ops have run, the next one ends the script
// with a fatal error ("Op budget exhausted"); each op run is counted in
// counts[opcode] (256 counters, or none). A budget of 0 means none. Not reset
// by a request start.
ZEND_API void host_set_op_budget(unsigned long budget, unsigned long *counts, void ***tsrm_ls);

// ---------------------------------------------------------------- output
// Output written during the current request (php_printf, echo, messages);
// taking it empties the buffer.
ZEND_API std::string host_take_output(void ***tsrm_ls);

// Writes the information-page section of every module, as `php -i` shows it.
ZEND_API void host_print_module_info(void ***tsrm_ls);

// ---------------------------------------------------------------- errors
struct HostErrorRecord {
  int type;
  std::string message;
  std::string file;
  unsigned line;
};
// Errors raised through zend_error during the current request, in order.
ZEND_API const std::vector<HostErrorRecord> &host_errors(void ***tsrm_ls);
// Test switch: zend_error returns for every type instead of ending the request.
ZEND_API void host_set_error_returns(bool returns, void ***tsrm_ls);
// A script error handler: called for E_USER_ERROR, E_WARNING, E_NOTICE and
// the user types (never for E_ERROR); it returns, and the host then goes on as
// after a handled error.
typedef void (*HostUserErrorHandler)(int type, const char *message, void *context);
ZEND_API void host_set_user_error_handler(HostUserErrorHandler handler, void *context,
                                          void ***tsrm_ls);

// ---------------------------------------------------------------- allocator checks
ZEND_API size_t host_live_blocks(void ***tsrm_ls);
// Makes the nth allocation of the request from now fail (1 = the next one);
// 0 turns failure injection off.
ZEND_API void host_fail_allocation(size_t n, void ***tsrm_ls);
// Allocations made in this request so far.
ZEND_API size_t host_allocation_count(void ***tsrm_ls);
// Memory limit of a request in bytes (0 = none); exceeding it is a fatal error.
ZEND_API void host_set_memory_limit(size_t bytes, void ***tsrm_ls);

#endif
