// Requests of the stand-in host with the module loaded, for the tests of
// payload loading: payloads, stubs and templates come from the writers in
// tests/support; every request's end is checked for live blocks.
#ifndef KESTRALON_TESTS_LOADER_LOADER_FIXTURE_H
#define KESTRALON_TESTS_LOADER_LOADER_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "module/module.h"
#include "shell/loader_globals.h"
#include "shell/zend_opcodes.h"
#include "tests/support/image_writer.h"
#include "tests/support/sealer.h"
#include "tests/support/stub_writer.h"
#include "tests/support/template_writer.h"

inline const std::string build_key = KESTRALON_BASE_KEY_TEXT;

// The texts the user sees, as they stand.
inline const std::string message_memory = "Kestralon Loader - insufficient memory [FF]";
inline const std::string message_stub_header = "Kestralon Loader - script header is broken [10]";
inline const std::string message_broken = "Kestralon Loader - script is broken [11]";
inline const std::string message_checksum =
    "Kestralon Loader - script checksum error [12] Encoded script was modified";
inline const std::string message_stub_checksum =
    "Kestralon Loader - script loader checksum error [17] Encoded script was modified";
inline const std::string message_version =
    "Kestralon Loader - incompatible loader version [19] Please download and install <A HREF=\"" +
    std::string(KESTRALON_DOWNLOAD_URL_TEXT) + "\">latest loaders</A>";
inline std::string message_decompression(int status) {
  return "Kestralon Loader - decompression error status " + std::to_string(status) + " [18]";
}
inline std::string message_template_missing(const std::string &name) {
  return "Kestralon Loader - template is not found file \"" + name + "\" [21]";
}
inline std::string message_template_version(const std::string &name) {
  return "Kestralon Loader - incompatible loader version when loading template file \"" + name +
         "\" [22] Please download and install <A HREF=\"" + std::string(KESTRALON_DOWNLOAD_URL_TEXT) +
         "\">latest loaders</A>";
}
inline std::string message_template_decryption(const std::string &name) {
  return "Kestralon Loader - template decryption error file \"" + name + "\" [23]";
}
inline std::string message_template_loading(const std::string &name) {
  return "Kestralon Loader - template loading error file \"" + name + "\" [24]";
}

// ---------------------------------------------------------------- images and payloads
// A main op array that echoes `text` and returns `value`.
inline FunctionRecord echo_main(std::string_view text, const ImageValue &value = value_long(7)) {
  FunctionRecord main;
  main.ops = {OpRecord{.opcode = ZEND_ECHO, .op1 = operand_const(value_string(text)), .lineno = 2},
              OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value), .lineno = 3}};
  return main;
}

inline Bytes echo_image(std::string_view text, uint32_t version = newest_image_version) {
  ImageRecord image;
  image.version = version;
  image.main = echo_main(text);
  return encode_image(image);
}

// A payload of `version` whose image echoes "ok".
inline Payload echo_payload(int32_t version = 12, Packing packing = Packing::stored,
                            Bytes inner = Records().end().bytes) {
  Payload p;
  p.version = version;
  p.packing = packing;
  p.inner = std::move(inner);
  p.image = echo_image("ok", version >= 0 && version <= 12 ? (uint32_t)version : 12);
  return p;
}

inline std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Local time as UTC, so that rendered dates can be pinned.
inline void use_utc_time_zone() {
#if defined(_WIN32)
  _putenv_s("TZ", "UTC0");
  _tzset();
#else
  setenv("TZ", "UTC0", 1);
  tzset();
#endif
}

inline struct tm utc_parts(time_t t) {
  struct tm parts;
#if defined(_WIN32)
  gmtime_s(&parts, &t);
#else
  gmtime_r(&t, &parts);
#endif
  return parts;
}

// ---------------------------------------------------------------- the fixture
class LoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_startup();
    if (!loader_started) host_load_module(get_module());
    directory() = ::testing::TempDir() + "kestralon-loader-" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(directory());
    // A valid stub for the payloads run with run(): only its text up to the
    // payload marker is checked, so any payload may follow.
    Stub stub;
    stub.payload = "AAAA";
    write_file(stub_path(), write_stub(stub));
  }

  static std::string &directory() {
    static std::string path;
    return path;
  }
  static std::string stub_path() { return directory() + "valid-stub.php"; }
  static std::string file_path(const std::string &name) { return directory() + name; }

  void SetUp() override { tsrm_ls = host_thread_handle(); }
  void TearDown() override {
    if (in_request) end();
  }

  void begin(const char *query = nullptr) {
    HostRequestSetup setup;
    setup.query_string = query;
    setup.working_directory = directory().c_str();
    host_request_begin(setup, tsrm_ls);
    in_request = true;
  }
  HostRequestEnd end() {
    if (have_result) _zval_dtor(&result);
    have_result = false;
    in_request = false;
    return host_request_end(tsrm_ls);
  }

  // Runs `payload` as the script of a valid stub. 0: it ran to its end.
  int run(const std::string &payload, const std::string &script = stub_path()) {
    return host_run_payload(payload.data(), payload.size(), script.c_str(), tsrm_ls);
  }
  std::string output() { return host_take_output(tsrm_ls); }
  const std::vector<HostErrorRecord> &errors() { return host_errors(tsrm_ls); }
  std::vector<std::string> messages() {
    std::vector<std::string> texts;
    for (const HostErrorRecord &e : errors()) texts.push_back(e.message);
    return texts;
  }
  // Calls a PHP function of the module with string arguments; its result
  // is kept in `result` until the next call (or the end of the test).
  int call(const char *name, const std::vector<std::string> &args) {
    if (have_result) _zval_dtor(&result);
    int ended = host_call_function(name, args, &result, tsrm_ls);
    have_result = !ended;
    return ended;
  }
  // A stand-in for the stub op array that calls the loader, for calls made
  // with call(): its file name is `script` (kept until the process ends).
  void activate_stub(const std::string &script = stub_path()) {
    static std::deque<std::string> names;  // push_back keeps earlier elements in place
    names.push_back(script);
    stub_op_array = zend_op_array{};
    stub_op_array.type = ZEND_USER_FUNCTION;
    stub_op_array.filename = names.back().data();
    EG(active_op_array) = &stub_op_array;
  }
  std::string result_string() {
    EXPECT_EQ(result.type, IS_STRING);
    if (result.type != IS_STRING) return "";
    return std::string(result.value.str.val, (size_t)result.value.str.len);
  }

  void ***tsrm_ls = nullptr;
  bool in_request = false;
  zval result{};
  bool have_result = false;
  zend_op_array stub_op_array{};
};

#endif
