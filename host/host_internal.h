// What the parts of the stand-in interpreter share among themselves: the
// host's own per-thread state, output, function calls and the executor's
// entry points. Not seen by the loader.
//
// Calling convention of functions (as Zend Engine 1 does it): the caller
// pushes each argument's zval pointer onto EG(argument_stack) in order, then
// the count as (void *)(uintptr_t)argc; the handler is called with ht = argc;
// zend_parse_parameters finds the count at top_element[-1] and the arguments
// just below it; afterwards the caller pops the count and the arguments and
// releases each with _zval_ptr_dtor. When a bailout ends a call that the host
// made (host_run_stub, host_run_payload, host_call_function), the host
// releases the arguments it pushed and cuts the stack back to where it found
// it: entries pushed above them by deeper frames are dropped unreleased, so
// a frame that wants them released does so at its own bailout point.
#ifndef KESTRALON_HOST_HOST_INTERNAL_H
#define KESTRALON_HOST_HOST_INTERNAL_H

#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/host.h"

// ---------------------------------------------------------------- host core (host/*.cpp)
// One block of the request allocator: its header sits right before the bytes
// handed out; the thread's table of live blocks (below) holds the address of
// the bytes.
struct HostBlock {
  size_t size;  // bytes handed out
};

// The addresses of a thread's live blocks, for the checks of _efree: one bit
// for each 8-byte granule of address space, in leaves that each cover 64 KiB
// and are found by their region number in a small open-addressing table.
// Blocks made one after another lie close together, so nearly every check
// touches a leaf already in the cache, and a request with hundreds of
// thousands of blocks stays linear. Host core (host/block_set.cpp).
struct HostBlockLeaf;
struct HostBlockSet {
  HostBlockLeaf **leaves = nullptr;  // by region number; empty slots hold null
  size_t capacity = 0;               // slots of `leaves`: a power of two, or 0
  size_t leaf_count = 0;
  HostBlockLeaf *last = nullptr;     // the leaf found last
  size_t count = 0;                  // members
};
bool host_block_set_contains(HostBlockSet *set, const void *p);
// False when there was no room for it, or when `p` is not 8-byte aligned.
bool host_block_set_insert(HostBlockSet *set, void *p);
void host_block_set_erase(HostBlockSet *set, const void *p);
// Empties the table for the next request. The leaves that the request just
// ended used stay (wiped) for the next one; the others are given back.
void host_block_set_clear(HostBlockSet *set);
// Empties the table and gives all its room back.
void host_block_set_release(HostBlockSet *set);
// Calls `visit` with each member, in no particular order; the table must not
// change meanwhile.
void host_block_set_visit(const HostBlockSet *set, void (*visit)(void *member));

// The host's own per-thread state, reached through tsrm_ls. Defined by the
// host core; the executor keeps its own state in the fields marked for it.
struct HostThread {
  // Request allocator (host/alloc.cpp).
  HostBlockSet live;                        // the live blocks (their bytes' addresses)
  size_t live_bytes = 0;
  size_t allocation_count = 0;              // allocations asked for since request start
  size_t fail_countdown = 0;                // the allocation that fails, counted from 1; 0: none
  size_t memory_limit = 0;                  // bytes; 0: none

  // Request (host/request.cpp).
  bool in_request = false;
  HostRequestStatus status = host_request_ok;
  int error_type = 0;           // type of the error that ended a script, or 0
  int pending_fatal_type = 0;   // fatal error raised since the innermost bailout point was set
  std::string working_directory;
  bool has_working_directory = false;
  HashTable function_table{};   // EG(function_table): the registry's functions, then the request's
  HashTable class_table{};      // EG(class_table)
  size_t startup_function_count = 0;
  size_t startup_class_count = 0;
  std::vector<void *> request_blocks;  // engine blocks the host keeps until the request ends

  // Errors (host/errors.cpp).
  std::vector<HostErrorRecord> errors;
  bool error_returns = false;
  HostUserErrorHandler user_error_handler = nullptr;
  void *user_error_context = nullptr;

  // Output (host/output.cpp).
  std::string output;

  // ------------------------------------------------------------ executor state
  // Owned by the executor (host/execute.cpp). The host core sets them to
  // their idle values when the thread's state is created (hook none,
  // exit_status -1, call_depth 0), sets exit_status -1 and call_depth 0 again
  // at each request start, and reads exit_status for host_exit_status and to
  // tell an exit(n) (exit_status set, then a bailout) from a failure.
  HostExecuteHook execute_hook = nullptr;
  void *execute_hook_context = nullptr;
  int exit_status = -1;  // low byte of the code given to exit(n), or -1
  int call_depth = 0;
  HashTable *constants = nullptr;  // constants made by define() in this request, or none
  std::chrono::steady_clock::time_point execution_deadline{};  // with EG(timeout_seconds) > 0
  // For fuzzing (host_set_op_budget): ops that may still run, and counters
  // of the ops run by opcode (256 of them, the caller's), when set.
  unsigned long op_budget = 0;
  bool op_budget_set = false;
  unsigned long *opcode_counts = nullptr;
  // ------------------------------------------------------------ end of executor state
};
HostThread *host_thread(void ***tsrm_ls);
// The handle of the calling thread, for host calls that receive none (the
// allocator, zend_error, php_printf).
void ***host_current_handle();

// Ends the process with a host diagnostic on stderr: for misuse that a real
// interpreter would not survive either (a free of a block it never handed
// out, a bailout with no bailout point, a corrupted argument stack).
[[noreturn]] void host_fatal(const char *format, ...);

// An engine block that failure injection and the memory limit leave alone,
// for what the host itself allocates inside a request (arguments it passes,
// the stub's file name). It is a normal block otherwise: counted live, and
// released with _efree. Never null.
void *host_internal_alloc(size_t size, void ***tsrm_ls);
char *host_internal_strndup(const char *s, size_t length, void ***tsrm_ls);
// Whether `p` is a live block of the thread's request allocator.
bool host_is_engine_block(const void *p, void ***tsrm_ls);
// Engine copy of `text` that the host releases at request end, after the
// request's functions and classes are destroyed (op arrays point at it).
char *host_request_string(const char *text, void ***tsrm_ls);

// Appends bytes to the request's output.
void host_write_output(const char *bytes, size_t length, void ***tsrm_ls);

// Pushes `args` (argc zval pointers, each with a reference the stack takes
// over), calls the internal function's handler, then pops and releases them.
void host_invoke_internal(zend_internal_function *function, zval **args, int argc,
                          zval *return_value, zval *this_ptr, int return_value_used,
                          void ***tsrm_ls);

// zend_ptr_stack operations on the executor globals' stacks (which live in
// malloc, outside the request allocator). Popping an empty stack is a host
// fatal error.
void host_ptr_stack_push(zend_ptr_stack *stack, void *element);
void *host_ptr_stack_pop(zend_ptr_stack *stack);

// Name of the function that is running, for messages: the function of
// EG(function_state_ptr), or "main".
const char *host_active_function_name(void ***tsrm_ls);

// The executor globals of a thread, for code that holds a handle under
// another name than tsrm_ls.
inline zend_executor_globals *host_executor_globals(void ***handle) {
  return static_cast<zend_executor_globals *>((*handle)[executor_globals_id - 1]);
}
#define EG_OF(handle, v) (host_executor_globals(handle)->v)

// Inserts under a string key as given, without the host's turning of numeric
// keys into integer keys (for copying tables whose keys are already filed).
int host_hash_update_string(HashTable *ht, const char *key, uint length, void *data, uint size,
                            void **pDest, int flag);

// Start-up state (host/startup.cpp, host/tsrm.cpp), written only while the
// process starts: the function registry (lower-case names, internal
// function records), the started modules in start order, the core ids.
HashTable *host_function_registry();
const std::vector<zend_module_entry *> &host_started_modules();
void host_core_ids();
// Gives back every block still live on a thread that ends, and the table.
void host_release_thread_blocks(HostThread *thread);
// Releases every block still live on the thread; returns their count.
size_t host_release_all_blocks(void ***tsrm_ls);

// ---------------------------------------------------------------- executor (host/execute.cpp, host/operators.cpp, host/builtins.cpp)
// Functions of the host's own that scripts may call (strlen, count, ...),
// registered at host start-up; closed by an all-empty entry.
extern zend_function_entry host_builtin_functions[];

// Per-request executor state: reset at request begin, torn down at request end.
void host_executor_request_begin(void ***tsrm_ls);
void host_executor_request_end(void ***tsrm_ls);

// Ends the script with a host fatal error, also when zend_error has been told
// to return.
[[noreturn]] void host_executor_fatal(const char *format, ...);
// An engine block of `size` bytes; the script ends with "Out of memory" when
// the allocator has none.
void *host_executor_alloc(size_t size);

// Operators with the host's conversions (host/operators.cpp). `result` holds
// no value of its own or is one of the operands (compound assignment keeps
// its refcount and is_ref); the operands are left as they are.
// Binary: ZEND_ADD to ZEND_IS_SMALLER_OR_EQUAL but ZEND_BW_NOT and ZEND_BOOL_NOT.
void host_binary_op(zend_uchar opcode, zval *result, zval *op1, zval *op2);
// Unary: ZEND_BW_NOT, ZEND_BOOL_NOT.
void host_unary_op(zend_uchar opcode, zval *result, zval *op1);
// -1, 0 or 1 by the rules of == and <.
int host_compare(zval *op1, zval *op2);
bool host_is_identical(zval *op1, zval *op2);
bool host_is_true(const zval *value);
// ++ and -- in place; false (value unchanged) for types they leave alone.
bool host_increment(zval *value);
bool host_decrement(zval *value);
// Converts in place to IS_NULL, IS_BOOL, IS_LONG, IS_DOUBLE, IS_STRING,
// IS_ARRAY or IS_OBJECT; other types leave the value as it is.
void host_convert(zval *value, int type);
long host_to_long(const zval *value);
double host_to_double(const zval *value);
// A new string value holding the printable form of `value`.
void host_string_of(const zval *value, zval *result);
// IS_LONG or IS_DOUBLE when the whole text is a number (decimal, or hex with
// "0x"), with the number stored; 0 otherwise.
zend_uchar host_numeric_string(const char *text, int length, long *lval, double *dval);
// An empty array value.
void host_init_array(zval *value);

// Objects, classes and constants (host/execute.cpp).
// Makes `value` an object of `ce` whose properties are copies of the default
// properties of the class and of its parents.
void host_object_init(zval *value, zend_class_entry *ce);
// The class entry for stdClass objects.
zend_class_entry *host_standard_class(void ***tsrm_ls);
// The class of that name in any case, or none.
zend_class_entry *host_find_class(const char *name, size_t length, void ***tsrm_ls);
// A method by its lower-case name, looked up in the class and then its
// parents; `owner` (may be null) receives the class that holds it.
zend_function *host_find_method(zend_class_entry *ce, const char *lcname, size_t length,
                                zend_class_entry **owner);
// Copies the constant's value into `result` (which then owns it); false when
// there is no such constant.
bool host_find_constant(const char *name, size_t length, zval *result, void ***tsrm_ls);
// define(): false when the constant exists already.
bool host_define_constant(const char *name, size_t length, const zval *value,
                          bool case_insensitive, void ***tsrm_ls);

// A read-only view of a value's printable form: the string itself, or a new
// string kept in `holder` until host_release_text_view.
struct HostTextView {
  const char *data;
  size_t length;
  bool owned;
  zval holder;
};
void host_text_view(const zval *value, HostTextView &view);
void host_release_text_view(HostTextView &view);

// A new string buffer of `length` bytes and a terminator, from the request
// allocator; and a zval that takes over such a buffer.
char *host_new_string(size_t length);
void host_set_string(zval *z, char *text, size_t length);

#endif
