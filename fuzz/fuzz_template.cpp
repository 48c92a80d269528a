// libFuzzer target over kestralon_load_file: every input is a template file,
// read in a request of its own in which an encoded script has started with
// the template key "fuzz template key" (inputs of odd length are read before
// any script, as plain files). A read that returned, or that was refused with
// a numbered template message, leaves no live block once its result is
// destroyed.
//
// Seeds: with KESTRALON_FUZZ_WRITE_SEEDS=DIR in the environment, the target
// writes templates under that key into DIR and exits.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "module/module.h"
#include "shell/loader_globals.h"
#include "tests/support/sealer.h"
#include "tests/support/stub_writer.h"
#include "tests/support/template_writer.h"

namespace {

const char template_key[] = "fuzz template key";
std::string directory;
const char file_name[] = "fuzzed.tpl";

bool released_before_report(void ***tsrm_ls) {
  const std::vector<HostErrorRecord> &errors = host_errors(tsrm_ls);
  if (errors.empty()) return false;
  const std::string &m = errors.back().message;
  return m.compare(0, 19, "Kestralon Loader - ") == 0 && m.find("\"fuzzed.tpl\" [2") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *seeds = getenv("KESTRALON_FUZZ_WRITE_SEEDS")) {
    std::string dir = seeds;
    write_file(dir + "/short.tpl", write_template(Template{.text = "<b>{x}</b>"}, template_key));
    std::string bytes;
    for (int i = 0; i < 300; i++) bytes += (char)(i * 7);
    write_file(dir + "/bytes.tpl", write_template(Template{.text = bytes, .pad = false}, template_key));
    write_file(dir + "/empty.tpl", write_template(Template{.text = "", .with_checksum = false}, template_key));
    write_file(dir + "/records.tpl",
               write_template(Template{.text = "abc", .extra_records = Records().tag_counted(9, "xy").bytes},
                              template_key));
    write_file(dir + "/plain.txt", "plain text\r\n");
    exit(0);
  }
  host_startup();
  host_load_module(get_module());
  const char *tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  directory = std::string(tmp) + "/kestralon-fuzz-template-" + std::to_string(getpid());
  mkdir(directory.c_str(), 0700);
  atexit([] {
    remove((directory + "/" + file_name).c_str());
    rmdir(directory.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write_file(directory + "/" + file_name, std::string_view(reinterpret_cast<const char *>(data), size));
  void ***tsrm_ls = host_thread_handle();
  HostRequestSetup setup;
  setup.working_directory = directory.c_str();
  host_request_begin(setup, tsrm_ls);
  host_set_memory_limit(64u << 20, tsrm_ls);
  if (size % 2 == 0) {
    // As the loader leaves the request once a script has started.
    LG(template_key) = _estrdup(template_key);
    LG(script_loaded) = 1;
  }
  zval result;
  if (host_call_function("kestralon_load_file", {file_name}, &result, tsrm_ls) == 0) _zval_dtor(&result);
  host_take_output(tsrm_ls);
  bool must_be_empty = host_request_status(tsrm_ls) == host_request_ok || released_before_report(tsrm_ls);
  std::string last = host_errors(tsrm_ls).empty() ? "(no message)" : host_errors(tsrm_ls).back().message;
  HostRequestEnd end = host_request_end(tsrm_ls);
  if (must_be_empty && end.live_blocks != 0) {
    fprintf(stderr, "the request left %zu live blocks after: %s\n", end.live_blocks, last.c_str());
    abort();
  }
  return 0;
}
