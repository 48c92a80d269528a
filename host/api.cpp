// Calls into functions: the argument stack, argument parsing, internal
// function invocation, and the runners that call kestralon_load for a stub
// or a payload; the virtual file layer.
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "host/host_internal.h"
#include "host/platform.h"
#include "shell/zend_opcodes.h"

// ---------------------------------------------------------------- pointer stacks
void host_ptr_stack_push(zend_ptr_stack *stack, void *element) {
  if (stack->top >= stack->max) {
    int max = stack->max ? stack->max * 2 : 64;
    void **elements = static_cast<void **>(realloc(stack->elements, sizeof(void *) * max));
    if (!elements) host_fatal("out of memory for a pointer stack");
    stack->elements = elements;
    stack->max = max;
    stack->top_element = elements + stack->top;
  }
  *stack->top_element++ = element;
  ++stack->top;
}

void *host_ptr_stack_pop(zend_ptr_stack *stack) {
  if (stack->top <= 0) host_fatal("pop from an empty pointer stack");
  --stack->top;
  return *--stack->top_element;
}

// ---------------------------------------------------------------- argument parsing
const char *host_active_function_name(void ***tsrm_ls) {
  zend_function_state *state = EG(function_state_ptr);
  if (!state || !state->function) return "main";
  zend_function *function = state->function;
  if (function->type == ZEND_USER_FUNCTION)
    return function->op_array.function_name ? function->op_array.function_name : "main";
  return function->common.function_name ? function->common.function_name : "";
}

namespace {

const char *type_name(const zval *value) {
  switch (value->type & ~IS_CONSTANT_INDEX) {
    case IS_NULL: return "null";
    case IS_LONG: return "integer";
    case IS_DOUBLE: return "double";
    case IS_STRING: return "string";
    case IS_ARRAY: return "array";
    case IS_OBJECT: return "object";
    case IS_BOOL: return "boolean";
    case IS_RESOURCE: return "resource";
    default: return "unknown type";
  }
}

// Turns a scalar argument into a string in place, as the host's conversion
// does; an argument shared with another holder is separated first. A string
// is left as it is, shared or not (Zend/zend_operators.h,
// convert_to_ex_master: nothing happens when the type is already the one
// asked for).
void convert_to_string_in_place(zval **slot, void ***tsrm_ls) {
  zval *value = *slot;
  if (value->type == IS_STRING) return;
  if (!value->is_ref && value->refcount > 1) {
    zval *copy = static_cast<zval *>(host_internal_alloc(sizeof(zval), tsrm_ls));
    *copy = *value;
    _zval_copy_ctor(copy);
    copy->refcount = 1;
    copy->is_ref = 0;
    --value->refcount;
    *slot = value = copy;
  }
  char text[64];
  const char *result = nullptr;
  switch (value->type) {
    case IS_STRING:
      return;
    case IS_NULL:
      break;
    case IS_BOOL:
      if (value->value.lval) result = "1";
      break;
    case IS_LONG:
      snprintf(text, sizeof text, "%ld", value->value.lval);
      result = text;
      break;
    case IS_DOUBLE:
      host_platform_double_text(text, sizeof text, static_cast<int>(EG(precision)), value->value.dval);
      result = text;
      break;
  }
  value->type = IS_STRING;
  if (!result) {
    value->value.str.val = empty_string;
    value->value.str.len = 0;
  } else {
    value->value.str.len = static_cast<int>(strlen(result));
    value->value.str.val = host_internal_strndup(result, strlen(result), tsrm_ls);
  }
}

// A string that is a whole number (or a number with a fraction or an
// exponent), as an integer argument reads it.
bool numeric_string(const zval *value, long *number) {
  const char *text = value->value.str.val;
  if (!text || value->value.str.len == 0) return false;
  char *end;
  long whole = strtol(text, &end, 10);
  if (end == text + value->value.str.len && end != text) {
    *number = whole;
    return true;
  }
  double real = strtod(text, &end);
  if (end != text + value->value.str.len || end == text) return false;
  *number = static_cast<long>(real);
  return true;
}

}  // namespace

int zend_parse_parameters(int num_args, void ***tsrm_ls, char *type_spec, ...) {
  const char *function = host_active_function_name(tsrm_ls);
  int min_args = -1, max_args = 0;
  for (const char *c = type_spec; *c; ++c) {
    switch (*c) {
      case 's':
      case 'l':
      case 'z':
        ++max_args;
        break;
      case '|':
        min_args = max_args;
        break;
      default:
        zend_error(E_WARNING, "%s(): bad type specifier while parsing parameters", function);
        return FAILURE;
    }
  }
  if (min_args < 0) min_args = max_args;
  if (num_args < min_args || num_args > max_args) {
    zend_error(E_WARNING, "Wrong parameter count for %s()", function);
    return FAILURE;
  }
  zend_ptr_stack *stack = &EG(argument_stack);
  if (stack->top < 1) host_fatal("%s(): argument parsing with an empty argument stack", function);
  int pushed = static_cast<int>(reinterpret_cast<uintptr_t>(stack->top_element[-1]));
  if (pushed < num_args || pushed > stack->top - 1)
    host_fatal("%s(): %d arguments announced, %d on the argument stack, %d pushed", function,
               num_args, stack->top - 1, pushed);
  zval **args = reinterpret_cast<zval **>(stack->top_element - 1 - pushed);

  va_list out;
  va_start(out, type_spec);
  int position = 0;
  for (const char *c = type_spec; *c && position < num_args; ++c) {
    if (*c == '|') continue;
    zval **slot = &args[position++];
    switch (*c) {
      case 's': {
        char **text = va_arg(out, char **);
        int *length = va_arg(out, int *);
        int type = (*slot)->type;
        if (type != IS_STRING && type != IS_NULL && type != IS_LONG && type != IS_DOUBLE &&
            type != IS_BOOL) {
          zend_error(E_WARNING, "%s() expects parameter %d to be string, %s given", function,
                     position, type_name(*slot));
          va_end(out);
          return FAILURE;
        }
        convert_to_string_in_place(slot, tsrm_ls);
        *text = (*slot)->value.str.val;
        *length = (*slot)->value.str.len;
        break;
      }
      case 'l': {
        long *number = va_arg(out, long *);
        zval *value = *slot;
        bool ok = true;
        switch (value->type) {
          case IS_LONG:
          case IS_BOOL:
            *number = value->value.lval;
            break;
          case IS_NULL:
            *number = 0;
            break;
          case IS_DOUBLE:
            *number = static_cast<long>(value->value.dval);
            break;
          case IS_STRING:
            ok = numeric_string(value, number);
            break;
          default:
            ok = false;
        }
        if (!ok) {
          zend_error(E_WARNING, "%s() expects parameter %d to be long, %s given", function,
                     position, type_name(value));
          va_end(out);
          return FAILURE;
        }
        break;
      }
      case 'z':
        *va_arg(out, zval **) = *slot;
        break;
    }
  }
  va_end(out);
  return SUCCESS;
}

// ---------------------------------------------------------------- calls
void host_invoke_internal(zend_internal_function *function, zval **args, int argc,
                          zval *return_value, zval *this_ptr, int return_value_used,
                          void ***tsrm_ls) {
  if (!function->handler) {
    for (int i = 0; i < argc; ++i) _zval_ptr_dtor(&args[i]);
    zend_error(E_ERROR, "Call to %s(), which has no code in this host",
               function->function_name ? function->function_name : "an unnamed function");
    return;
  }
  zend_ptr_stack *stack = &EG(argument_stack);
  for (int i = 0; i < argc; ++i) host_ptr_stack_push(stack, args[i]);
  host_ptr_stack_push(stack, reinterpret_cast<void *>(static_cast<uintptr_t>(argc)));
  int base = stack->top;

  zend_function_state state;
  memset(&state, 0, sizeof state);
  state.function = reinterpret_cast<zend_function *>(function);
  zend_function_state *outer = EG(function_state_ptr);
  EG(function_state_ptr) = &state;
  function->handler(argc, return_value, this_ptr, return_value_used, tsrm_ls);
  EG(function_state_ptr) = outer;

  if (stack->top != base ||
      reinterpret_cast<uintptr_t>(stack->top_element[-1]) != static_cast<uintptr_t>(argc))
    host_fatal("%s() left the argument stack changed", function->function_name);
  host_ptr_stack_pop(stack);
  for (int i = 0; i < argc; ++i) {
    zval *argument = static_cast<zval *>(host_ptr_stack_pop(stack));
    _zval_ptr_dtor(&argument);
  }
}

namespace {

zval *string_argument(const char *text, size_t length, void ***tsrm_ls) {
  zval *z = static_cast<zval *>(host_internal_alloc(sizeof(zval), tsrm_ls));
  z->type = IS_STRING;
  z->value.str.val = host_internal_strndup(text, length, tsrm_ls);
  z->value.str.len = static_cast<int>(length);
  z->is_ref = 0;
  z->refcount = 1;
  return z;
}

// Calls an internal function as the executor calls one from a script: with
// a return slot for code it runs (as the slot of the script that calls it),
// in a bailout point. After a bailout, the arguments this frame pushed are
// released and the argument stack is cut back to where the frame found it;
// entries that deeper frames pushed above them are dropped. Returns 1 when
// the call was ended through the bailout.
int call_internal(zend_internal_function *function, zval **args, int argc, zval *result,
                  void ***tsrm_ls) {
  zend_ptr_stack *stack = &EG(argument_stack);
  int base = stack->top;
  zval *return_slot = nullptr;
  zval **outer_slot = EG(return_value_ptr_ptr);
  zend_function_state *outer_state = EG(function_state_ptr);
  zend_op_array *outer_op_array = EG(active_op_array);
  zend_op **outer_opline = EG(opline_ptr);
  EG(return_value_ptr_ptr) = &return_slot;

  int bailed = host_protect(
      [&] { host_invoke_internal(function, args, argc, result, nullptr, 1, tsrm_ls); }, tsrm_ls);
  if (bailed) {
    if (stack->top >= base + argc + 1 &&
        reinterpret_cast<uintptr_t>(stack->elements[base + argc]) ==
            static_cast<uintptr_t>(argc)) {
      for (int i = 0; i < argc; ++i) {
        zval *argument = static_cast<zval *>(stack->elements[base + i]);
        _zval_ptr_dtor(&argument);
      }
    }
    stack->top = base;
    stack->top_element = stack->elements + base;
  }
  if (return_slot) {
    if (!host_is_engine_block(return_slot, tsrm_ls))
      host_fatal("the return slot points at %p, which is no live block", return_slot);
    _zval_ptr_dtor(&return_slot);
  }
  EG(return_value_ptr_ptr) = outer_slot;
  EG(function_state_ptr) = outer_state;
  EG(active_op_array) = outer_op_array;
  EG(opline_ptr) = outer_opline;
  return bailed;
}

void init_null(zval *value) {
  value->type = IS_NULL;
  value->is_ref = 0;
  value->refcount = 1;
  value->value.lval = 0;
}

zend_function *find_function(const char *name, void ***tsrm_ls) {
  std::string key = name;
  zend_str_tolower(&key[0], static_cast<unsigned>(key.size()));
  void *found;
  if (!EG(function_table) ||
      zend_hash_find(EG(function_table), &key[0], static_cast<uint>(key.size() + 1), &found) ==
          FAILURE)
    return nullptr;
  return static_cast<zend_function *>(found);
}

// Raises a fatal error in a bailout point of its own; returns 1.
int fail_call(const char *format, const char *name, void ***tsrm_ls) {
  host_protect([&] { zend_error(E_ERROR, format, name); }, tsrm_ls);
  return 1;
}

int run_loader(const char *payload, size_t length, const char *script_name, unsigned line,
               void ***tsrm_ls) {
  if (!host_thread(tsrm_ls)->in_request) host_fatal("a script was run outside a request");
  // The stub as the active op array: its file name outlives the call, since
  // the op arrays that the loader reads point at it.
  zend_op op;
  memset(&op, 0, sizeof op);
  op.opcode = ZEND_DO_FCALL;
  op.lineno = line;
  zend_uint refcount = 1;
  zend_op_array stub;
  memset(&stub, 0, sizeof stub);
  stub.type = ZEND_USER_FUNCTION;
  stub.refcount = &refcount;
  stub.opcodes = stub.start_op = &op;
  stub.last = stub.size = 1;
  stub.current_brk_cont = static_cast<zend_uint>(-1);
  stub.done_pass_two = 1;
  stub.filename = host_request_string(script_name, tsrm_ls);
  zend_op *current = &op;
  zend_op_array *outer_op_array = EG(active_op_array);
  zend_op **outer_opline = EG(opline_ptr);
  EG(active_op_array) = &stub;
  EG(opline_ptr) = &current;

  int bailed;
  zend_function *loader = find_function("kestralon_load", tsrm_ls);
  if (!loader) {
    bailed = fail_call("Call to undefined function:  %s()", "kestralon_load", tsrm_ls);
  } else if (loader->type != ZEND_INTERNAL_FUNCTION) {
    bailed = fail_call("%s() is no internal function", "kestralon_load", tsrm_ls);
  } else {
    zval *argument = string_argument(payload, length, tsrm_ls);
    zval result;
    init_null(&result);
    bailed = call_internal(&loader->internal_function, &argument, 1, &result, tsrm_ls);
    _zval_dtor(&result);
  }
  EG(active_op_array) = outer_op_array;
  EG(opline_ptr) = outer_opline;
  return bailed;
}

// The payload argument of a stub's `return kestralon_load('...')` call, read
// as the engine would evaluate it: single-quoted texts (with their escapes
// \\ and \') joined by "." and grouped by parentheses, as the encoder writes
// it (one quoted text, or quoted pieces in a tree of concatenations), up to
// the call's closing parenthesis. The stand-in has no compiler: anything else
// is no stub it can run.
struct PayloadArgument {
  std::string_view text;
  size_t at = 0;
  std::string payload;

  static constexpr int deepest = 64;  // far more than any tree the encoder writes

  bool next(char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  // The rest of a quoted text whose opening quote was read.
  bool quoted_rest() {
    for (; at < text.size(); ++at) {
      char c = text[at];
      if (c == '\'') {
        ++at;
        return true;
      }
      if (c == '\\' && at + 1 < text.size() && (text[at + 1] == '\'' || text[at + 1] == '\\')) c = text[++at];
      payload += c;
    }
    return false;
  }
  bool operand(int depth) {
    if (next('\'')) return quoted_rest();
    return depth < deepest && next('(') && operand(depth + 1) && rest_of_concat(depth + 1) &&
           next(')');
  }
  // More operands of a concatenation whose first operand was read.
  bool rest_of_concat(int depth) {
    while (next('.'))
      if (!operand(depth)) return false;
    return true;
  }
};

}  // namespace

int host_run_stub(const char *path, void ***tsrm_ls) {
  static const char call[] = "return kestralon_load('";
  std::string content;
  if (!host_platform_read_file(path, content)) return 2;
  size_t at = content.find(call);
  if (at == std::string::npos) return 2;
  PayloadArgument argument{content, at + sizeof call - 1, {}};
  if (!argument.quoted_rest() || !argument.rest_of_concat(0) || !argument.next(')')) return 2;
  unsigned line = 1;
  for (size_t i = 0; i < at; ++i) line += content[i] == '\n';
  return run_loader(argument.payload.data(), argument.payload.size(), path, line, tsrm_ls);
}

int host_run_payload(const char *payload, size_t length, const char *script_name,
                     void ***tsrm_ls) {
  return run_loader(payload, length, script_name, 1, tsrm_ls);
}

int host_call_function(const char *name, const std::vector<std::string> &args, zval *result,
                       void ***tsrm_ls) {
  init_null(result);
  if (!host_thread(tsrm_ls)->in_request) host_fatal("a function was called outside a request");
  zend_function *function = find_function(name, tsrm_ls);
  if (!function) return fail_call("Call to undefined function:  %s()", name, tsrm_ls);
  if (function->type != ZEND_INTERNAL_FUNCTION)
    return fail_call("%s(): the host calls only internal functions by name", name, tsrm_ls);
  std::vector<zval *> arguments;
  for (const std::string &arg : args) arguments.push_back(string_argument(arg.data(), arg.size(), tsrm_ls));
  return call_internal(&function->internal_function, arguments.data(),
                       static_cast<int>(arguments.size()), result, tsrm_ls);
}

char *host_request_string(const char *text, void ***tsrm_ls) {
  char *copy = host_internal_strndup(text, strlen(text), tsrm_ls);
  host_thread(tsrm_ls)->request_blocks.push_back(copy);
  return copy;
}

// ---------------------------------------------------------------- virtual files
namespace {
std::string resolve(const char *path, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  if (!thread->has_working_directory || host_platform_is_absolute(path)) return path;
  return host_platform_join(thread->working_directory, path);
}
}  // namespace

int virtual_stat(const char *path, struct stat *buf, void ***tsrm_ls) {
  return host_platform_stat(resolve(path, tsrm_ls).c_str(), buf);
}

int virtual_open(const char *path, void ***tsrm_ls, int flags, ...) {
  int mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  return host_platform_open(resolve(path, tsrm_ls).c_str(), flags, mode);
}
