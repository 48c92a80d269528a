// Errors and the bailout: zend_error formats, records and shows a message as
// a command-line interpreter does with HTML errors off, and ends the script
// for the fatal types through the bailout, which longjmps to the innermost
// bailout point.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/host_internal.h"

namespace {

const char *type_label(int type) {
  switch (type) {
    case E_ERROR:
    case E_CORE_ERROR:
    case E_COMPILE_ERROR:
    case E_USER_ERROR:
      return "Fatal error";
    case E_WARNING:
    case E_CORE_WARNING:
    case E_COMPILE_WARNING:
    case E_USER_WARNING:
      return "Warning";
    case E_NOTICE:
    case E_USER_NOTICE:
      return "Notice";
    case E_PARSE:
      return "Parse error";
    default:
      return "Unknown error";
  }
}

bool is_fatal(int type) {
  return type == E_ERROR || type == E_CORE_ERROR || type == E_COMPILE_ERROR ||
         type == E_USER_ERROR;
}

// Types that a script's error handler takes; the others always reach the host.
bool handler_takes(int type) {
  return type == E_WARNING || type == E_NOTICE || type == E_USER_ERROR ||
         type == E_USER_WARNING || type == E_USER_NOTICE;
}

std::string format_message(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int length = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, length);
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

// Everything of zend_error that needs objects with destructors; it returns
// before the bailout, which must skip no such object. Returns whether the
// error goes on to end the script.
bool raise(int type, const char *format, va_list args) {
  void ***tsrm_ls = host_current_handle();
  HostThread *thread = host_thread(tsrm_ls);
  HostErrorRecord record;
  record.type = type;
  record.message = format_message(format, args);
  record.file = "Unknown";
  record.line = 0;
  if (type != E_CORE_ERROR && type != E_CORE_WARNING && thread->in_request) {
    zend_op_array *active = EG(active_op_array);
    if (active && active->filename) record.file = active->filename;
    if (EG(opline_ptr) && *EG(opline_ptr)) record.line = (*EG(opline_ptr))->lineno;
  }
  thread->errors.push_back(record);

  if (thread->user_error_handler && handler_takes(type)) {
    thread->user_error_handler(type, record.message.c_str(), thread->user_error_context);
    if (is_fatal(type)) thread->pending_fatal_type = type;
    return false;
  }

  bool shown = !thread->in_request || (EG(error_reporting) & type);
  if (shown) {
    std::string where = " in " + record.file + " on line " + std::to_string(record.line) + "\n";
    // Inside a request the message is part of the output; at start-up and
    // shutdown it goes to stderr, as a command-line interpreter logs it.
    if (thread->in_request) {
      std::string text = "\n" + std::string(type_label(type)) + ": " + record.message + where;
      host_write_output(text.data(), text.size(), tsrm_ls);
    } else {
      std::string text = "PHP " + std::string(type_label(type)) + ":  " + record.message + where;
      fputs(text.c_str(), stderr);
    }
  }
  if (!is_fatal(type)) return false;
  thread->pending_fatal_type = type;
  return !thread->error_returns;
}

}  // namespace

void host_fatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("kestralon host: ", stderr);
  vfprintf(stderr, format, args);
  fputs("\n", stderr);
  va_end(args);
  fflush(stderr);
  abort();
}

void zend_error(int type, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool ends_script = raise(type, format, args);
  va_end(args);
  if (ends_script) _zend_bailout(const_cast<char *>(__FILE__), __LINE__);
}

void zend_timeout(int) {
  void ***tsrm_ls = host_current_handle();
  int seconds = EG(timeout_seconds);
  zend_error(E_ERROR, "Maximum execution time of %d second%s exceeded", seconds,
             seconds == 1 ? "" : "s");
}

void _zend_bailout(char *filename, uint lineno) {
  void ***tsrm_ls = host_current_handle();
  if (!EG(bailout_set))
    host_fatal("bailout (from %s:%u) with no bailout point set", filename ? filename : "?", lineno);
  longjmp(EG(bailout), 1);
}

int host_run_protected(void (*fn)(void *), void *arg, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  jmp_buf outer;
  memcpy(&outer, &EG(bailout), sizeof(jmp_buf));
  zend_bool outer_set = EG(bailout_set);
  int outer_pending = thread->pending_fatal_type;
  thread->pending_fatal_type = 0;
  volatile int bailed = 0;
  EG(bailout_set) = 1;
  if (setjmp(EG(bailout)) == 0) {
    fn(arg);
  } else {
    bailed = 1;
    // What ended the script: a fatal error just raised, else an exit(n),
    // else a bailout without a message. The first ending marks the request.
    if (thread->status == host_request_ok) {
      if (thread->pending_fatal_type) {
        thread->status = host_request_error;
        thread->error_type = thread->pending_fatal_type;
      } else if (thread->exit_status < 0) {
        thread->status = host_request_bailout;
      }
    }
  }
  memcpy(&EG(bailout), &outer, sizeof(jmp_buf));
  EG(bailout_set) = outer_set;
  thread->pending_fatal_type = outer_pending;
  return bailed;
}

HostRequestStatus host_request_status(void ***tsrm_ls) { return host_thread(tsrm_ls)->status; }

const std::vector<HostErrorRecord> &host_errors(void ***tsrm_ls) {
  return host_thread(tsrm_ls)->errors;
}

void host_set_error_returns(bool returns, void ***tsrm_ls) {
  host_thread(tsrm_ls)->error_returns = returns;
}

void host_set_user_error_handler(HostUserErrorHandler handler, void *context, void ***tsrm_ls) {
  HostThread *thread = host_thread(tsrm_ls);
  thread->user_error_handler = handler;
  thread->user_error_context = context;
}

int host_exit_status(void ***tsrm_ls) { return host_thread(tsrm_ls)->exit_status; }
