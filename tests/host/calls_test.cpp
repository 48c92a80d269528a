// Calls: argument parsing, internal functions called by the host, the stub
// runner with a stand-in kestralon_load, and the virtual file layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/host_internal.h"
#include "tests/host/host_test.h"

namespace {

// What the stand-in kestralon_load saw, and how it behaves.
struct LoaderCall {
  enum Mode { record, fatal, silent } mode = record;
  std::string payload, file;
  unsigned line = 0;
  int calls = 0;
} loader_call;

void fake_load(INTERNAL_FUNCTION_PARAMETERS) {
  (void)this_ptr, (void)return_value_used;
  ++loader_call.calls;
  char *payload;
  int length;
  if (zend_parse_parameters(ht, tsrm_ls, const_cast<char *>("s"), &payload, &length) == FAILURE)
    return;
  loader_call.payload.assign(payload, static_cast<size_t>(length));
  loader_call.file = EG(active_op_array)->filename;
  loader_call.line = (*EG(opline_ptr))->lineno;
  // A value left in the caller's return slot and one returned: the host
  // releases both.
  *EG(return_value_ptr_ptr) = make_string("left in the slot");
  return_value->type = IS_STRING;
  return_value->value.str.val = _estrdup("returned");
  return_value->value.str.len = 8;
  if (loader_call.mode == LoaderCall::fatal) zend_error(E_ERROR, "loader failed");
  if (loader_call.mode == LoaderCall::silent) _zend_bailout(nullptr, 0);
}

// Parses its arguments with `type_spec` and writes what it got to `parsed`.
const char *type_spec = "s";
std::string parsed;

void parse_arguments(INTERNAL_FUNCTION_PARAMETERS) {
  (void)this_ptr, (void)return_value_used;
  char *text = nullptr;
  int length = 0;
  long number = -1;
  zval *value = nullptr;
  int result;
  if (!strcmp(type_spec, "s|l"))
    result = zend_parse_parameters(ht, tsrm_ls, const_cast<char *>(type_spec), &text, &length, &number);
  else if (!strcmp(type_spec, "l"))
    result = zend_parse_parameters(ht, tsrm_ls, const_cast<char *>(type_spec), &number);
  else if (!strcmp(type_spec, "z"))
    result = zend_parse_parameters(ht, tsrm_ls, const_cast<char *>(type_spec), &value);
  else
    result = zend_parse_parameters(ht, tsrm_ls, const_cast<char *>(type_spec), &text, &length);
  if (result == FAILURE) {
    parsed = "FAILURE";
    return;
  }
  parsed = text ? std::string(text, static_cast<size_t>(length)) : "";
  if (number != -1) parsed += "," + std::to_string(number);
  if (value) parsed += "z" + std::to_string(value->type);
  return_value->type = IS_LONG;
  return_value->value.lval = ht;
}

zend_function_entry fake_functions[] = {
    {const_cast<char *>("kestralon_load"), fake_load, nullptr},
    {const_cast<char *>("Host_Test_Args"), parse_arguments, nullptr},
    {nullptr, nullptr, nullptr},
};

void ***begin_with_fake_loader(const char *working_directory = nullptr) {
  static bool loaded = false;
  host_startup();
  if (!loaded) {
    static zend_module_entry module = [] {
      zend_module_entry m;
      memset(&m, 0, sizeof m);
      m.size = sizeof m;
      m.zend_api = ZEND_MODULE_API_NO;
      m.zts = 1;
      m.name = const_cast<char *>("FakeLoader");
      m.functions = fake_functions;
      return m;
    }();
    EXPECT_EQ(host_load_module(&module), SUCCESS);
    loaded = true;
  }
  loader_call = LoaderCall();
  return begin_request(nullptr, working_directory);
}

std::string temporary_directory() {
  static int count = 0;
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("kestralon-host-" + std::to_string(getpid()) + "-" +
                                std::to_string(count++));
  std::filesystem::create_directories(path);
  return path.generic_string();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(Arguments, ParsedAsTheHostConvertsThem) {
  struct Case {
    const char *type_spec;
    zval *(*make)();
    const char *parsed;
    const char *warning;
  } cases[] = {
      {"s", [] { return make_string("text"); }, "text", nullptr},
      {"s", [] { return make_long(-42); }, "-42", nullptr},
      {"s", [] {
         zval *z = make_long(0);
         z->type = IS_DOUBLE;
         z->value.dval = 1.5;
         return z;
       }, "1.5", nullptr},
      {"s", [] {
         zval *z = make_long(1);
         z->type = IS_BOOL;
         return z;
       }, "1", nullptr},
      {"s", [] {
         zval *z = make_long(0);
         z->type = IS_NULL;
         return z;
       }, "", nullptr},
      {"s", make_array, "FAILURE", "Host_Test_Args() expects parameter 1 to be string, array given"},
      {"s", nullptr, "FAILURE", "Wrong parameter count for Host_Test_Args()"},
      {"s|l", [] { return make_string("x"); }, "x", nullptr},
      {"l", [] { return make_string("12"); }, ",12", nullptr},
      {"l", [] { return make_string("12abc"); }, "FAILURE",
       "Host_Test_Args() expects parameter 1 to be long, string given"},
      {"z", make_array, "z4", nullptr},
  };
  for (const Case &c : cases) {
    void ***tsrm_ls = begin_with_fake_loader();
    type_spec = c.type_spec;
    zend_function *function;
    ASSERT_EQ(zend_hash_find(EG(function_table), const_cast<char *>("host_test_args"), 15,
                             reinterpret_cast<void **>(&function)),
              SUCCESS);
    zval *argument = c.make ? c.make() : nullptr;
    zval result;
    result.type = IS_NULL;
    host_invoke_internal(&function->internal_function, &argument, c.make ? 1 : 0, &result, nullptr,
                         1, tsrm_ls);
    EXPECT_EQ(parsed, c.parsed) << c.type_spec << " " << c.parsed;
    if (c.warning) {
      ASSERT_EQ(host_errors(tsrm_ls).size(), 1u);
      EXPECT_EQ(host_errors(tsrm_ls)[0].type, E_WARNING);
      EXPECT_EQ(host_errors(tsrm_ls)[0].message, c.warning);
    } else {
      EXPECT_TRUE(host_errors(tsrm_ls).empty()) << host_errors(tsrm_ls)[0].message;
    }
    EXPECT_EQ(EG(argument_stack).top, 0);
    EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u) << c.type_spec << " " << c.parsed;
  }
}

TEST(Arguments, ConversionSeparatesAValueHeldElsewhere) {
  void ***tsrm_ls = begin_with_fake_loader();
  type_spec = "s";
  zval *shared = make_long(7);
  shared->refcount = 2;
  zval result;
  EXPECT_EQ(host_call_function("HOST_TEST_ARGS", {"by name"}, &result, tsrm_ls), 0);
  EXPECT_EQ(parsed, "by name");
  EXPECT_EQ(render(&result), "1");
  zend_function *function;
  zend_hash_find(EG(function_table), const_cast<char *>("host_test_args"), 15,
                 reinterpret_cast<void **>(&function));
  host_invoke_internal(&function->internal_function, &shared, 1, &result, nullptr, 1, tsrm_ls);
  EXPECT_EQ(parsed, "7");
  EXPECT_EQ(shared->type, IS_LONG);
  EXPECT_EQ(shared->refcount, 1);
  _zval_ptr_dtor(&shared);

  EXPECT_EQ(host_call_function("no_such_function", {}, &result, tsrm_ls), 1);
  EXPECT_EQ(host_errors(tsrm_ls).back().message, "Call to undefined function:  no_such_function()");
  // An internal record without code, as an image may declare one.
  zend_function native;
  memset(&native, 0, sizeof native);
  native.internal_function.type = ZEND_INTERNAL_FUNCTION;
  native.internal_function.function_name = _estrdup("native");
  zend_hash_add_or_update(EG(function_table), const_cast<char *>("native"), 7, &native,
                          sizeof native, nullptr, HASH_ADD);
  EXPECT_EQ(host_call_function("native", {"x"}, &result, tsrm_ls), 1);
  EXPECT_EQ(host_errors(tsrm_ls).back().message, "Call to native(), which has no code in this host");
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

TEST(StubRunner, FindsThePayloadAndTheLineOfTheCall) {
  std::string directory = temporary_directory();
  struct Case {
    std::string stub;
    int result;
    const char *payload;
    unsigned line;
  } cases[] = {
      {"<?php return kestralon_load('ABC'); ?>", 0, "ABC", 1},
      {"#!/usr/bin/php\n<?php\n// encoded\nreturn kestralon_load('P+/=');\n?>", 0, "P+/=", 4},
      {"<?php\r\n\r\nreturn kestralon_load('');\r\nreturn kestralon_load('second');", 0, "", 3},
      {"<?php return kestralon_load(\"ABC\");", 2, nullptr, 0},
      {"<?php return kestralon_load('unterminated", 2, nullptr, 0},
      {"", 2, nullptr, 0},
      // Quoted pieces joined by "." in a tree, as the encoder writes long payloads.
      {"<?php return kestralon_load('AB'.'CD');?>", 0, "ABCD", 1},
      {"<?php return kestralon_load('A'.(('B'.'C').('D'.('E'.'F'))));?>", 0, "ABCDEF", 1},
      {"<?php return kestralon_load('A'.(('B')));", 0, "AB", 1},
      {"<?php return kestralon_load('a\\'b\\\\c\\d'.'\\\\');", 0, "a'b\\c\\d\\", 1},
      {"<?php return kestralon_load('A'.(" + std::string(63, '(') + "'B'" + std::string(64, ')') + ");", 0,
       "AB", 1},
      // Anything else is no stub the stand-in can run.
      {"<?php return kestralon_load('A'.(" + std::string(64, '(') + "'B'" + std::string(65, ')') + ");", 2,
       nullptr, 0},
      {"<?php return kestralon_load('A'.);", 2, nullptr, 0},
      {"<?php return kestralon_load('A'.('B');", 2, nullptr, 0},
      {"<?php return kestralon_load('A' . 'B');", 2, nullptr, 0},
      {"<?php return kestralon_load('A'.B);", 2, nullptr, 0},
      {"<?php return kestralon_load('A'.('B'.'C')", 2, nullptr, 0},
      {"<?php return kestralon_load('A';", 2, nullptr, 0},
      {"<?php return kestralon_load('A'('B'));", 2, nullptr, 0},
  };
  for (const Case &c : cases) {
    std::string path = directory + "/stub.php";
    write_file(path, c.stub);
    void ***tsrm_ls = begin_with_fake_loader();
    EXPECT_EQ(host_run_stub(path.c_str(), tsrm_ls), c.result) << c.stub;
    if (c.payload) {
      EXPECT_EQ(loader_call.payload, c.payload);
      EXPECT_EQ(loader_call.file, path);
      EXPECT_EQ(loader_call.line, c.line) << c.stub;
    } else {
      EXPECT_EQ(loader_call.calls, 0);
    }
    EXPECT_EQ(EG(active_op_array), nullptr) << "restored";
    EXPECT_EQ(EG(return_value_ptr_ptr), nullptr) << "restored";
    EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
  }
  void ***tsrm_ls = begin_with_fake_loader();
  EXPECT_EQ(host_run_stub((directory + "/missing.php").c_str(), tsrm_ls), 2);
  std::string payload("bin\0ary", 7);
  EXPECT_EQ(host_run_payload(payload.data(), payload.size(), "virtual.php", tsrm_ls), 0);
  EXPECT_EQ(loader_call.payload, payload);
  EXPECT_EQ(loader_call.file, "virtual.php");
  EXPECT_EQ(loader_call.line, 1u);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

TEST(StubRunner, AScriptEndedByTheLoaderReleasesWhatTheHostPassed) {
  struct Case {
    LoaderCall::Mode mode;
    HostRequestStatus status;
    const char *output;
  } cases[] = {
      {LoaderCall::fatal, host_request_error, "\nFatal error: loader failed in run.php on line 1\n"},
      {LoaderCall::silent, host_request_bailout, ""},
  };
  for (const Case &c : cases) {
    void ***tsrm_ls = begin_with_fake_loader();
    loader_call.mode = c.mode;
    EXPECT_EQ(host_run_payload("X", 1, "run.php", tsrm_ls), 1);
    EXPECT_EQ(host_take_output(tsrm_ls), c.output);
    EXPECT_EQ(EG(argument_stack).top, 0);
    EXPECT_EQ(EG(active_op_array), nullptr);
    HostRequestEnd end = host_request_end(tsrm_ls);
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.live_blocks, 0u);
  }
}

TEST(StubRunner, WithoutTheLoaderTheCallIsAFatalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void ***tsrm_ls = begin_request();
        int result = host_run_payload("X", 1, "s.php", tsrm_ls);
        fputs(host_take_output(tsrm_ls).c_str(), stderr);
        exit(result);
      },
      ::testing::ExitedWithCode(1),
      "Fatal error: Call to undefined function:  kestralon_load\\(\\) in s.php on line 1");
}

TEST(VirtualFiles, RelativeNamesResolveAgainstTheWorkingDirectory) {
  std::string directory = temporary_directory();
  std::string content("a\r\nb\0c", 6);
  write_file(directory + "/t.txt", content);
  void ***tsrm_ls = begin_request(nullptr, directory.c_str());
  struct stat status;
  ASSERT_EQ(virtual_stat("t.txt", &status, tsrm_ls), 0);
  EXPECT_EQ(status.st_size, 6);
  int fd = virtual_open("t.txt", tsrm_ls, O_RDONLY);
  ASSERT_GE(fd, 0);
  char bytes[16];
  EXPECT_EQ(read(fd, bytes, sizeof bytes), 6);
  EXPECT_EQ(std::string(bytes, 6), content);
  close(fd);
  EXPECT_EQ(virtual_stat((directory + "/t.txt").c_str(), &status, tsrm_ls), 0);
  EXPECT_LT(virtual_open("missing.txt", tsrm_ls, O_RDONLY), 0);
  host_request_end(tsrm_ls);

  tsrm_ls = begin_request();  // no working directory: the process's own
  EXPECT_NE(virtual_stat("t.txt", &status, tsrm_ls), 0);
  host_request_end(tsrm_ls);
}

}  // namespace
