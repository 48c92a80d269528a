// The host interpreter's interface as the loader sees it: the structures of
// the thread-safe, non-debug Zend Engine 1 (PHP 4.3) build, in the host's own
// field order and with the host's own names, and the calls the loader makes.
//
// These are our own declarations of that interface. The product includes only
// this header to reach the host; host/ implements exactly what is declared here.
#ifndef KESTRALON_SHELL_ZEND_H
#define KESTRALON_SHELL_ZEND_H

#include <setjmp.h>
#include <stddef.h>
#include <sys/stat.h>

// Linkage of host symbols. The host library exports them; the module imports
// them. On Windows data symbols must be imported explicitly.
#if defined(_WIN32)
#if defined(KESTRALON_HOST_BUILD)
#define ZEND_API __declspec(dllexport)
#elif defined(KESTRALON_STATIC_HOST)
#define ZEND_API
#else
#define ZEND_API __declspec(dllimport)
#endif
#define ZEND_DLEXPORT __declspec(dllexport)
#else
#define ZEND_API __attribute__((visibility("default")))
#define ZEND_DLEXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// ---------------------------------------------------------------- basic types
typedef unsigned char zend_bool;
typedef unsigned char zend_uchar;
typedef unsigned int zend_uint;
typedef unsigned short zend_ushort;
typedef unsigned long ulong;
typedef unsigned int uint;

#define SUCCESS 0
#define FAILURE -1

// ---------------------------------------------------------------- thread-safe resources
// Every thread has a handle `tsrm_ls`; *tsrm_ls is the thread's array of
// resource blocks, indexed by resource id - 1.
typedef int ts_rsrc_id;
typedef void (*ts_allocate_ctor)(void *, void ***);
typedef void (*ts_allocate_dtor)(void *, void ***);

ZEND_API ts_rsrc_id ts_allocate_id(ts_rsrc_id *rsrc_id, size_t size, ts_allocate_ctor ctor,
                                   ts_allocate_dtor dtor);

#define TSRMLS_D void ***tsrm_ls
#define TSRMLS_DC , TSRMLS_D
#define TSRMLS_C tsrm_ls
#define TSRMLS_CC , TSRMLS_C
#define TSRM_UNSHUFFLE_RSRC_ID(rsrc_id) ((rsrc_id) - 1)
#define TSRMG(id, type, element) (((type)(*((void ***)tsrm_ls))[TSRM_UNSHUFFLE_RSRC_ID(id)])->element)

// ---------------------------------------------------------------- forward declarations
typedef struct _zval_struct zval;
typedef struct _hashtable HashTable;
typedef struct _zend_class_entry zend_class_entry;
typedef struct _zend_op_array zend_op_array;
typedef struct _zend_module_entry zend_module_entry;
typedef struct _zend_extension zend_extension;
typedef struct _zend_ini_entry zend_ini_entry;
typedef struct _zend_property_reference zend_property_reference;
typedef union _zend_function zend_function;
typedef struct _zend_execute_data zend_execute_data;

#define INTERNAL_FUNCTION_PARAMETERS \
  int ht, zval *return_value, zval *this_ptr, int return_value_used TSRMLS_DC
#define INTERNAL_FUNCTION_PARAM_PASSTHRU ht, return_value, this_ptr, return_value_used TSRMLS_CC
#define ZEND_NUM_ARGS() (ht)

// ---------------------------------------------------------------- values
#define IS_NULL 0
#define IS_LONG 1
#define IS_DOUBLE 2
#define IS_STRING 3
#define IS_ARRAY 4
#define IS_OBJECT 5
#define IS_BOOL 6
#define IS_RESOURCE 7
#define IS_CONSTANT 8
#define IS_CONSTANT_ARRAY 9
#define IS_CONSTANT_INDEX 0x80

typedef struct _zend_object {
  zend_class_entry *ce;
  HashTable *properties;
} zend_object;

typedef union _zvalue_value {
  long lval;
  double dval;
  struct {
    char *val;
    int len;
  } str;
  HashTable *ht;
  zend_object obj;
} zvalue_value;

struct _zval_struct {
  zvalue_value value;
  zend_uchar type;
  zend_uchar is_ref;
  zend_ushort refcount;
};

ZEND_API extern char *empty_string;

ZEND_API int _zval_copy_ctor(zval *zvalue);
ZEND_API void _zval_dtor(zval *zvalue);
ZEND_API void _zval_ptr_dtor(zval **zval_ptr);

// ---------------------------------------------------------------- hash tables
typedef void (*dtor_func_t)(void *pDest);
typedef ulong (*hash_func_t)(char *arKey, uint nKeyLength);

typedef struct bucket {
  ulong h;
  uint nKeyLength;
  void *pData;
  void *pDataPtr;
  struct bucket *pListNext;
  struct bucket *pListLast;
  struct bucket *pNext;
  struct bucket *pLast;
  char arKey[1];
} Bucket;

struct _hashtable {
  uint nTableSize;
  uint nTableMask;
  uint nNumOfElements;
  ulong nNextFreeElement;
  Bucket *pInternalPointer;
  Bucket *pListHead;
  Bucket *pListTail;
  Bucket **arBuckets;
  dtor_func_t pDestructor;
  zend_bool persistent;
  unsigned char nApplyCount;
  zend_bool bApplyProtection;
};

#define HASH_UPDATE (1 << 0)
#define HASH_ADD (1 << 1)
#define HASH_NEXT_INSERT (1 << 2)

// Zend/zend_hash.h: exported as a function under this name, `persistent` an int.
ZEND_API int zend_hash_init(HashTable *ht, uint nSize, hash_func_t pHashFunction,
                            dtor_func_t pDestructor, int persistent);
ZEND_API void zend_hash_destroy(HashTable *ht);
ZEND_API int zend_hash_add_or_update(HashTable *ht, char *arKey, uint nKeyLength, void *pData,
                                     uint nDataSize, void **pDest, int flag);
ZEND_API int zend_hash_index_update_or_next_insert(HashTable *ht, ulong h, void *pData,
                                                   uint nDataSize, void **pDest, int flag);
ZEND_API int zend_hash_find(HashTable *ht, char *arKey, uint nKeyLength, void **pData);
ZEND_API int zend_hash_index_find(HashTable *ht, ulong h, void **pData);
ZEND_API int zend_hash_exists(HashTable *ht, char *arKey, uint nKeyLength);
ZEND_API int zend_hash_del_key_or_index(HashTable *ht, char *arKey, uint nKeyLength, ulong h,
                                        int flag);
ZEND_API int zend_hash_num_elements(HashTable *ht);
ZEND_API void zend_str_tolower(char *str, unsigned int length);

#define HASH_DEL_KEY 0
#define HASH_DEL_INDEX 1

// ---------------------------------------------------------------- compiled code
#define ZEND_INTERNAL_FUNCTION 1
#define ZEND_USER_FUNCTION 2
#define ZEND_OVERLOADED_FUNCTION 3
#define ZEND_EVAL_CODE 4

#define ZEND_INTERNAL_CLASS 1
#define ZEND_USER_CLASS 2

#define IS_CONST (1 << 0)
#define IS_TMP_VAR (1 << 1)
#define IS_VAR (1 << 2)
#define IS_UNUSED (1 << 3)

#define ZEND_MAX_RESERVED_RESOURCES 4

typedef struct _znode {
  int op_type;
  union {
    zval constant;
    zend_uint var;
    zend_uint opline_num;
    zend_op_array *op_array;
    struct {
      zend_uint var;
      zend_uint type;
    } EA;
  } u;
} znode;

typedef struct _zend_op {
  zend_uchar opcode;
  znode result;
  znode op1;
  znode op2;
  ulong extended_value;
  uint lineno;
} zend_op;

typedef struct _zend_brk_cont_element {
  int cont;
  int brk;
  int parent;
} zend_brk_cont_element;

struct _zend_op_array {
  zend_uchar type;
  zend_uchar *arg_types;
  char *function_name;

  zend_uint *refcount;

  zend_op *opcodes;
  zend_uint last, size;

  zend_uint T;

  zend_brk_cont_element *brk_cont_array;
  zend_uint last_brk_cont;
  zend_uint current_brk_cont;
  zend_bool uses_globals;

  HashTable *static_variables;

  zend_op *start_op;
  int backpatch_count;

  zend_bool return_reference;
  zend_bool done_pass_two;

  char *filename;

  void *reserved[ZEND_MAX_RESERVED_RESOURCES];
};

typedef struct _zend_internal_function {
  zend_uchar type;
  zend_uchar *arg_types;
  char *function_name;
  void (*handler)(INTERNAL_FUNCTION_PARAMETERS);
} zend_internal_function;

typedef struct _zend_overloaded_function {
  zend_uchar type;
  zend_uchar *arg_types;
  char *function_name;
  zend_uint var;
} zend_overloaded_function;

union _zend_function {
  zend_uchar type;
  struct {
    zend_uchar type;
    zend_uchar *arg_types;
    char *function_name;
  } common;
  zend_op_array op_array;
  zend_internal_function internal_function;
  zend_overloaded_function overloaded_function;
};

typedef struct _zend_function_state {
  HashTable *function_symbol_table;
  zend_function *function;
  void *reserved[ZEND_MAX_RESERVED_RESOURCES];
} zend_function_state;

typedef struct _zend_function_entry {
  char *fname;
  void (*handler)(INTERNAL_FUNCTION_PARAMETERS);
  unsigned char *func_arg_types;
} zend_function_entry;

struct _zend_class_entry {
  char type;
  char *name;
  uint name_length;
  struct _zend_class_entry *parent;
  int *refcount;
  zend_bool constants_updated;

  HashTable function_table;
  HashTable default_properties;
  zend_function_entry *builtin_functions;

  void (*handle_function_call)(INTERNAL_FUNCTION_PARAMETERS,
                               zend_property_reference *property_reference);
  zval (*handle_property_get)(zend_property_reference *property_reference);
  int (*handle_property_set)(zend_property_reference *property_reference, zval *value);
};

// Zend/zend_execute.h: a function-pointer variable, not a function. The host
// points it at its executor during start-up; debuggers and profilers replace
// it. Every call reads the variable at the time of the call.
ZEND_API extern void (*zend_execute)(zend_op_array *op_array TSRMLS_DC);
// Zend/zend_opcode.c: destroy_op_array frees `opcodes` and `refcount`, and
// destroy_zend_class frees `name` and `refcount`, without looking at them
// first, so a record handed to them always holds allocated storage there.
ZEND_API void destroy_op_array(zend_op_array *op_array);
ZEND_API void destroy_zend_function(zend_function *function);
ZEND_API void destroy_zend_class(zend_class_entry *ce);

// ---------------------------------------------------------------- executor globals
typedef struct _zend_ptr_stack {
  int top, max;
  void **elements;
  void **top_element;
} zend_ptr_stack;

#define SYMTABLE_CACHE_SIZE 32

typedef struct _zend_executor_globals {
  zval **return_value_ptr_ptr;

  zval uninitialized_zval;
  zval *uninitialized_zval_ptr;

  zval error_zval;
  zval *error_zval_ptr;

  zend_function_state *function_state_ptr;
  zend_ptr_stack arg_types_stack;

  HashTable *symtable_cache[SYMTABLE_CACHE_SIZE];
  HashTable **symtable_cache_limit;
  HashTable **symtable_cache_ptr;

  zend_op **opline_ptr;

  // The frame of the op array that runs (Zend/zend_execute_globals.h); the
  // executor links each new frame to the one before.
  zend_execute_data *current_execute_data;

  HashTable *active_symbol_table;
  HashTable symbol_table;

  HashTable included_files;

  jmp_buf bailout;

  int error_reporting;
  int orig_error_reporting;
  int exit_status;

  zend_op_array *active_op_array;

  HashTable *function_table;
  HashTable *class_table;
  HashTable *zend_constants;

  long precision;

  int ticks_count;

  zend_bool in_execution;
  zend_bool bailout_set;
  zend_bool full_tables_cleanup;

  zend_bool no_extensions;

#if defined(_WIN32)
  zend_bool timed_out;
#endif

  HashTable regular_list;
  HashTable persistent_list;

  zend_ptr_stack argument_stack;
  int free_op1, free_op2;
  int (*unary_op)(zval *result, zval *op1);
  int (*binary_op)(zval *result, zval *op1, zval *op2 TSRMLS_DC);

  zval *garbage[2];
  int garbage_ptr;

  zval *user_error_handler;
  zend_ptr_stack user_error_handlers;

  int timeout_seconds;

  int lambda_count;

  HashTable *ini_directives;

  // Declared no further: the fields after ini_directives differ between 4.3
  // releases (4.3.0 to 4.3.9 keep a locale field there that 4.3.10 dropped),
  // so nothing of ours reads or writes past this point, and the host's block
  // is at least this large.
} zend_executor_globals;

ZEND_API extern ts_rsrc_id executor_globals_id;
#define EG(v) TSRMG(executor_globals_id, zend_executor_globals *, v)

// ---------------------------------------------------------------- errors
#define E_ERROR (1 << 0L)
#define E_WARNING (1 << 1L)
#define E_PARSE (1 << 2L)
#define E_NOTICE (1 << 3L)
#define E_CORE_ERROR (1 << 4L)
#define E_CORE_WARNING (1 << 5L)
#define E_COMPILE_ERROR (1 << 6L)
#define E_COMPILE_WARNING (1 << 7L)
#define E_USER_ERROR (1 << 8L)
#define E_USER_WARNING (1 << 9L)
#define E_USER_NOTICE (1 << 10L)

ZEND_API void zend_error(int type, const char *format, ...);
// Ends the request with the "Maximum execution time" error; the Windows
// executor calls it between ops once EG(timed_out) is set (zend_execute.c
// 1091-1094, zend_execute.h 124).
ZEND_API void zend_timeout(int dummy);
[[noreturn]] ZEND_API void _zend_bailout(char *filename, uint lineno);

// ---------------------------------------------------------------- allocator
ZEND_API void *_emalloc(size_t size);
ZEND_API void _efree(void *ptr);
ZEND_API void *_erealloc(void *ptr, size_t size, int allow_failure);
ZEND_API char *_estrdup(const char *s);
ZEND_API char *_estrndup(const char *s, unsigned int length);

// ---------------------------------------------------------------- arguments
ZEND_API int zend_parse_parameters(int num_args TSRMLS_DC, char *type_spec, ...);

// ---------------------------------------------------------------- lists and extensions
typedef struct _zend_llist_element {
  struct _zend_llist_element *next;
  struct _zend_llist_element *prev;
  char data[1];
} zend_llist_element;

typedef void (*llist_dtor_func_t)(void *);
typedef void (*llist_apply_with_arg_func_t)(void *data, void *arg TSRMLS_DC);

typedef struct _zend_llist {
  zend_llist_element *head;
  zend_llist_element *tail;
  size_t size;
  size_t count;
  llist_dtor_func_t dtor;
  unsigned char persistent;
  zend_llist_element *traverse_ptr;
} zend_llist;

ZEND_API void zend_llist_apply_with_argument(zend_llist *l, llist_apply_with_arg_func_t func,
                                             void *arg TSRMLS_DC);

typedef int (*startup_func_t)(zend_extension *extension);
typedef void (*shutdown_func_t)(zend_extension *extension);
typedef void (*activate_func_t)(void);
typedef void (*deactivate_func_t)(void);
typedef void (*message_handler_func_t)(int message, void *arg);
typedef void (*op_array_handler_func_t)(zend_op_array *op_array);
typedef void (*statement_handler_func_t)(zend_op_array *op_array);
typedef void (*fcall_begin_handler_func_t)(zend_op_array *op_array);
typedef void (*fcall_end_handler_func_t)(zend_op_array *op_array);
typedef void (*op_array_ctor_func_t)(zend_op_array *op_array);
typedef void (*op_array_dtor_func_t)(zend_op_array *op_array);

struct _zend_extension {
  char *name;
  char *version;
  char *author;
  char *URL;
  char *copyright;

  startup_func_t startup;
  shutdown_func_t shutdown;
  activate_func_t activate;
  deactivate_func_t deactivate;

  message_handler_func_t message_handler;

  op_array_handler_func_t op_array_handler;

  statement_handler_func_t statement_handler;
  fcall_begin_handler_func_t fcall_begin_handler;
  fcall_end_handler_func_t fcall_end_handler;

  op_array_ctor_func_t op_array_ctor;
  op_array_dtor_func_t op_array_dtor;

  int (*api_no_check)(int api_no);
  void *reserved2;
  void *reserved3;
  void *reserved4;
  void *reserved5;
  void *reserved6;
  void *reserved7;
  void *reserved8;

  void *handle;
  int resource_number;
};

typedef struct _zend_extension_version_info {
  int zend_extension_api_no;
  char *required_zend_version;
  unsigned char thread_safe;
  unsigned char debug;
} zend_extension_version_info;

#define ZEND_EXTENSION_API_NO 20021010

ZEND_API extern zend_llist zend_extensions;

// ---------------------------------------------------------------- modules and ini entries
#define INIT_FUNC_ARGS int type, int module_number TSRMLS_DC
#define SHUTDOWN_FUNC_ARGS int type, int module_number TSRMLS_DC
#define ZEND_MODULE_INFO_FUNC_ARGS zend_module_entry *zend_module TSRMLS_DC

#define ZEND_MODULE_API_NO 20020429
#define MODULE_PERSISTENT 1
#define MODULE_TEMPORARY 2

struct _zend_module_entry {
  unsigned short size;
  unsigned int zend_api;
  unsigned char zend_debug;
  unsigned char zts;
  char *name;
  zend_function_entry *functions;
  int (*module_startup_func)(INIT_FUNC_ARGS);
  int (*module_shutdown_func)(SHUTDOWN_FUNC_ARGS);
  int (*request_startup_func)(INIT_FUNC_ARGS);
  int (*request_shutdown_func)(SHUTDOWN_FUNC_ARGS);
  void (*info_func)(ZEND_MODULE_INFO_FUNC_ARGS);
  char *version;
  int (*global_startup_func)(void);
  int (*global_shutdown_func)(void);
  int globals_id;
  int module_started;
  unsigned char type;
  void *handle;
  int module_number;
};

ZEND_API int zend_startup_module(zend_module_entry *module);

#define ZEND_INI_MH(name)                                                                  \
  int name(zend_ini_entry *entry, char *new_value, uint new_value_length, void *mh_arg1, \
           void *mh_arg2, void *mh_arg3, int stage TSRMLS_DC)

struct _zend_ini_entry {
  int module_number;
  int modifyable;
  char *name;
  uint name_length;
  ZEND_INI_MH((*on_modify));
  void *mh_arg1;
  void *mh_arg2;
  void *mh_arg3;

  char *value;
  uint value_length;

  char *orig_value;
  uint orig_value_length;
  int modified;

  void (*displayer)(zend_ini_entry *ini_entry, int type);
};

ZEND_API int zend_register_ini_entries(zend_ini_entry *ini_entry, int module_number TSRMLS_DC);
ZEND_API void zend_unregister_ini_entries(int module_number TSRMLS_DC);
ZEND_API void display_ini_entries(zend_module_entry *module);

// ---------------------------------------------------------------- output and information page
ZEND_API int php_printf(const char *format, ...);
ZEND_API void php_info_print_table_start(void);
ZEND_API void php_info_print_table_row(int num_cols, ...);
ZEND_API void php_info_print_table_end(void);

// ---------------------------------------------------------------- virtual file layer
ZEND_API int virtual_stat(const char *path, struct stat *buf TSRMLS_DC);
ZEND_API int virtual_open(const char *path TSRMLS_DC, int flags, ...);

}  // extern "C"

#endif
