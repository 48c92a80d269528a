// Requests: the executor globals, the global symbol table with the request
// arrays, the thread's function and class tables, the modules' request hooks,
// and at the end the destruction of what the request declared and the count
// and release of every block still live.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "host/host_internal.h"

namespace {

constexpr int ptr_stack_block = 64;

void ptr_stack_init(zend_ptr_stack *stack) {
  stack->top = 0;
  stack->max = ptr_stack_block;
  stack->elements = static_cast<void **>(malloc(sizeof(void *) * ptr_stack_block));
  if (!stack->elements) host_fatal("out of memory for a pointer stack");
  stack->top_element = stack->elements;
}

void ptr_stack_destroy(zend_ptr_stack *stack) {
  free(stack->elements);
  stack->elements = stack->top_element = nullptr;
  stack->top = stack->max = 0;
}

zval *new_zval(void ***tsrm_ls) {
  zval *z = static_cast<zval *>(host_internal_alloc(sizeof(zval), tsrm_ls));
  z->is_ref = 0;
  z->refcount = 1;
  return z;
}

zval *new_array(void ***tsrm_ls) {
  zval *z = new_zval(tsrm_ls);
  z->type = IS_ARRAY;
  z->value.ht = static_cast<HashTable *>(host_internal_alloc(sizeof(HashTable), tsrm_ls));
  zend_hash_init(z->value.ht, 0, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  return z;
}

zval *new_string(const std::string &text, void ***tsrm_ls) {
  zval *z = new_zval(tsrm_ls);
  z->type = IS_STRING;
  z->value.str.val = host_internal_strndup(text.data(), text.size(), tsrm_ls);
  z->value.str.len = static_cast<int>(text.size());
  return z;
}

// Stores `value` under `key` (or at the next index when `key` is null) and
// returns the slot; a table that refuses it gets nothing and the value is
// released.
zval **store(HashTable *table, const char *key, size_t key_length, zval *value) {
  void *slot = nullptr;
  int stored = key ? zend_hash_add_or_update(table, const_cast<char *>(key),
                                             static_cast<uint>(key_length + 1), &value,
                                             sizeof(zval *), &slot, HASH_UPDATE)
                   : zend_hash_index_update_or_next_insert(table, 0, &value, sizeof(zval *), &slot,
                                                           HASH_NEXT_INSERT);
  if (stored == FAILURE) {
    _zval_ptr_dtor(&value);
    return nullptr;
  }
  return static_cast<zval **>(slot);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(const std::string &text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

// Files one request variable into `table` as the host does: "a" sets a,
// "a[]" appends to the array a, "a[k]" sets key k of it (numeric keys become
// integer keys), to any depth; leading blanks of the name are dropped, blanks
// and dots in it become "_", and a "[" without its "]" is kept as "_".
void register_variable(std::string name, const std::string &value, HashTable *table,
                       void ***tsrm_ls) {
  size_t nul = name.find('\0');
  if (nul != std::string::npos) name.resize(nul);
  char *var = &name[0];
  char *ip = strchr(var, '[');
  bool is_array = ip != nullptr;
  if (ip) *ip = 0;
  while (*var == ' ') ++var;
  if (!*var) return;
  for (char *p = var; *p; ++p)
    if (*p == ' ' || *p == '.') *p = '_';
  const char *index = var;
  size_t index_length = strlen(var);
  while (true) {
    bool plain = !is_array;
    if (is_array) {
      ++ip;
      char *index_s = ip;
      size_t new_length = 0;
      if (*ip == ']') {
        index_s = nullptr;
      } else {
        ip = strchr(ip, ']');
        if (!ip) {
          index_s[-1] = '_';
          index_length = index ? strlen(index) : 0;
          plain = true;
        } else {
          *ip = 0;
          new_length = strlen(index_s);
        }
      }
      if (!plain) {
        zval **slot = nullptr;
        void *found;
        if (index && zend_hash_find(table, const_cast<char *>(index),
                                    static_cast<uint>(index_length + 1), &found) == SUCCESS &&
            (*static_cast<zval **>(found))->type == IS_ARRAY) {
          slot = static_cast<zval **>(found);
        } else {
          slot = store(table, index, index_length, new_array(tsrm_ls));
          if (!slot) return;
        }
        table = (*slot)->value.ht;
        index = index_s;
        index_length = new_length;
        ++ip;
        if (*ip == '[') *ip = 0;
        else plain = true;
      }
    }
    if (plain) {
      store(table, index, index_length, new_string(value, tsrm_ls));
      return;
    }
  }
}

void parse_query(const char *query, HashTable *table, void ***tsrm_ls) {
  std::string text = query;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    size_t equals = pair.find('=');
    if (equals == std::string::npos)
      register_variable(url_decode(pair), std::string(), table, tsrm_ls);
    else
      register_variable(url_decode(pair.substr(0, equals)), url_decode(pair.substr(equals + 1)),
                        table, tsrm_ls);
  }
}

void add_global(const char *name, zval *value, void ***tsrm_ls) {
  host_hash_update_string(&EG(symbol_table), name, static_cast<uint>(strlen(name) + 1), &value,
                          sizeof(zval *), nullptr, HASH_UPDATE);
}

void build_globals(const HostRequestSetup &setup, void ***tsrm_ls) {
  // $GLOBALS: the symbol table itself, which value copies and destruction
  // leave alone.
  zval *globals = new_zval(tsrm_ls);
  globals->type = IS_ARRAY;
  globals->value.ht = &EG(symbol_table);
  globals->is_ref = 1;
  add_global("GLOBALS", globals, tsrm_ls);
  zval *get = new_array(tsrm_ls);
  if (setup.query_string) parse_query(setup.query_string, get->value.ht, tsrm_ls);
  add_global("_GET", get, tsrm_ls);
  add_global("_POST", new_array(tsrm_ls), tsrm_ls);
  add_global("_COOKIE", new_array(tsrm_ls), tsrm_ls);
}

void fill_function_table(HostThread *thread) {
  HashTable *registry = host_function_registry();
  zend_hash_init(&thread->function_table, registry->nNumOfElements + 64, nullptr,
                 reinterpret_cast<dtor_func_t>(destroy_zend_function), 1);
  for (Bucket *p = registry->pListHead; p; p = p->pListNext)
    host_hash_update_string(&thread->function_table, p->arKey, p->nKeyLength, p->pData,
                            sizeof(zend_function), nullptr, HASH_ADD);
  thread->startup_function_count = thread->function_table.nNumOfElements;
  zend_hash_init(&thread->class_table, 16, nullptr, reinterpret_cast<dtor_func_t>(destroy_zend_class),
                 1);
  thread->startup_class_count = 0;
}

// Destroys the entries declared after the first `kept`, then the table.
void destroy_declared(HashTable *table, size_t kept, void (*destroy)(void *)) {
  size_t position = 0;
  for (Bucket *p = table->pListHead; p; p = p->pListNext)
    if (position++ >= kept) destroy(p->pData);
  table->pDestructor = nullptr;
  zend_hash_destroy(table);
}

void activate_extension(void *data, void *, void ***) {
  zend_extension *extension = static_cast<zend_extension *>(data);
  if (extension->activate) extension->activate();
}

void deactivate_extension(void *data, void *, void ***) {
  zend_extension *extension = static_cast<zend_extension *>(data);
  if (extension->deactivate) extension->deactivate();
}

}  // namespace

void host_request_begin(const HostRequestSetup &setup, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  if (thread->in_request) host_fatal("a request began while another one runs on the thread");
  thread->in_request = true;
  thread->status = host_request_ok;
  thread->error_type = 0;
  thread->pending_fatal_type = 0;
  thread->errors.clear();
  thread->error_returns = false;
  thread->user_error_handler = nullptr;
  thread->user_error_context = nullptr;
  thread->output.clear();
  thread->allocation_count = 0;
  thread->fail_countdown = 0;
  thread->memory_limit = 0;
  thread->request_blocks.clear();
  thread->has_working_directory = setup.working_directory != nullptr;
  thread->working_directory = setup.working_directory ? setup.working_directory : "";
  thread->exit_status = -1;
  thread->call_depth = 0;

  EG(return_value_ptr_ptr) = nullptr;
  EG(uninitialized_zval).type = IS_NULL;
  EG(uninitialized_zval).is_ref = 0;
  EG(uninitialized_zval).refcount = 1;
  EG(uninitialized_zval_ptr) = &EG(uninitialized_zval);
  EG(error_zval) = EG(uninitialized_zval);
  EG(error_zval_ptr) = &EG(error_zval);
  EG(function_state_ptr) = nullptr;
  ptr_stack_init(&EG(arg_types_stack));
  ptr_stack_init(&EG(argument_stack));
  ptr_stack_init(&EG(user_error_handlers));
  // The host keeps no cache of symbol tables: it stays empty.
  EG(symtable_cache_ptr) = nullptr;
  EG(symtable_cache_limit) = nullptr;
  EG(opline_ptr) = nullptr;
  EG(current_execute_data) = nullptr;
  zend_hash_init(&EG(symbol_table), 50, nullptr, reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  EG(active_symbol_table) = &EG(symbol_table);
  zend_hash_init(&EG(included_files), 5, nullptr, nullptr, 0);
  EG(bailout_set) = 0;
  EG(error_reporting) = 2047;  // E_ALL
  EG(orig_error_reporting) = EG(error_reporting);
  EG(exit_status) = 0;
  EG(active_op_array) = nullptr;
  fill_function_table(thread);
  EG(function_table) = &thread->function_table;
  EG(class_table) = &thread->class_table;
  EG(zend_constants) = nullptr;
  EG(precision) = 14;
  EG(ticks_count) = 0;
  EG(in_execution) = 0;
  EG(full_tables_cleanup) = 0;
  EG(no_extensions) = 0;
  zend_hash_init(&EG(regular_list), 0, nullptr, nullptr, 0);
  zend_hash_init(&EG(persistent_list), 0, nullptr, nullptr, 0);
  EG(free_op1) = EG(free_op2) = 0;
  EG(unary_op) = nullptr;
  EG(binary_op) = nullptr;
  EG(garbage)[0] = EG(garbage)[1] = nullptr;
  EG(garbage_ptr) = 0;
  EG(user_error_handler) = nullptr;
  EG(timeout_seconds) = 0;
  EG(lambda_count) = 0;
  EG(ini_directives) = nullptr;
  build_globals(setup, tsrm_ls);

  host_executor_request_begin(tsrm_ls);
  zend_llist_apply_with_argument(&zend_extensions, activate_extension, nullptr, tsrm_ls);
  host_protect(
      [tsrm_ls] {
        for (zend_module_entry *module : host_started_modules())
          if (module->request_startup_func)
            module->request_startup_func(MODULE_PERSISTENT, module->module_number, tsrm_ls);
      },
      tsrm_ls);
}

HostRequestEnd host_request_end(void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  if (!thread->in_request) host_fatal("a request ended that never began on the thread");
  host_protect(
      [tsrm_ls] {
        const auto &modules = host_started_modules();
        for (auto m = modules.rbegin(); m != modules.rend(); ++m)
          if ((*m)->request_shutdown_func)
            (*m)->request_shutdown_func(MODULE_PERSISTENT, (*m)->module_number, tsrm_ls);
      },
      tsrm_ls);
  host_protect(
      [tsrm_ls] {
        zend_llist_apply_with_argument(&zend_extensions, deactivate_extension, nullptr, tsrm_ls);
      },
      tsrm_ls);
  host_protect([tsrm_ls] { host_executor_request_end(tsrm_ls); }, tsrm_ls);
  host_protect([tsrm_ls] { zend_hash_destroy(&EG(symbol_table)); }, tsrm_ls);
  host_protect(
      [thread] {
        destroy_declared(&thread->function_table, thread->startup_function_count,
                         reinterpret_cast<void (*)(void *)>(destroy_zend_function));
        destroy_declared(&thread->class_table, thread->startup_class_count,
                         reinterpret_cast<void (*)(void *)>(destroy_zend_class));
      },
      tsrm_ls);
  for (void *block : thread->request_blocks)
    if (host_is_engine_block(block, tsrm_ls)) _efree(block);
  thread->request_blocks.clear();
  zend_hash_destroy(&EG(included_files));
  zend_hash_destroy(&EG(regular_list));
  zend_hash_destroy(&EG(persistent_list));
  ptr_stack_destroy(&EG(arg_types_stack));
  ptr_stack_destroy(&EG(argument_stack));
  ptr_stack_destroy(&EG(user_error_handlers));
  EG(function_table) = nullptr;
  EG(class_table) = nullptr;
  EG(active_symbol_table) = nullptr;
  EG(active_op_array) = nullptr;
  EG(opline_ptr) = nullptr;
  EG(current_execute_data) = nullptr;
  EG(function_state_ptr) = nullptr;
  EG(return_value_ptr_ptr) = nullptr;

  HostRequestEnd end;
  end.live_blocks = host_release_all_blocks(tsrm_ls);
  end.status = thread->status;
  end.error_type = thread->error_type;
  thread->in_request = false;
  return end;
}

size_t host_startup_function_count(void ***tsrm_ls) {
  return host_thread(tsrm_ls)->startup_function_count;
}

size_t host_startup_class_count(void ***tsrm_ls) {
  return host_thread(tsrm_ls)->startup_class_count;
}
