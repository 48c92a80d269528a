// libFuzzer target over the stub check: every input is the stub file of an
// encoded script, written to a file and run in a request of its own with a
// valid payload, so that an accepted stub runs its script. A request that ran
// to its end or was refused with the stub's messages leaves no live block.
//
// Seeds: with KESTRALON_FUZZ_WRITE_SEEDS=DIR in the environment, the target
// writes stubs (with and without an interpreter line, CR LF, a marker beyond
// the first kilobyte) into DIR and exits.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "module/module.h"
#include "shell/zend_opcodes.h"
#include "tests/support/image_writer.h"
#include "tests/support/sealer.h"
#include "tests/support/stub_writer.h"

namespace {

std::string stub_path;
std::string payload;

bool released_before_report(void ***tsrm_ls) {
  const std::vector<HostErrorRecord> &errors = host_errors(tsrm_ls);
  if (errors.empty()) return false;
  const std::string &m = errors.back().message;
  return m == "Kestralon Loader - script header is broken [10]" ||
         m == "Kestralon Loader - script loader checksum error [17] Encoded script was modified" ||
         m.compare(0, 22, "could not read file - ") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FunctionRecord main{.ops = {OpRecord{.opcode = ZEND_ECHO, .op1 = operand_const(value_string("ok"))},
                              OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_long(1))}}};
  Payload p;
  p.image = encode_image(ImageRecord{.main = main});
  payload = seal_payload(p, KESTRALON_BASE_KEY_TEXT);
  if (const char *directory = getenv("KESTRALON_FUZZ_WRITE_SEEDS")) {
    std::string dir = directory;
    write_file(dir + "/plain.php", write_stub(Stub{.payload = payload}));
    write_file(dir + "/interpreter.php", write_stub(Stub{.payload = payload, .interpreter = "#!/usr/bin/php"}));
    write_file(dir + "/crlf.php", write_stub(Stub{.payload = payload, .crlf = true}));
    write_file(dir + "/long.php", write_stub(Stub{.payload = "QUJD", .code = std::string(1500, ' ') + "\n"}));
    write_file(dir + "/plain-sum.php", write_stub(Stub{.payload = "", .number = "77", .plain_checksum = true}));
    exit(0);
  }
  host_startup();
  host_load_module(get_module());
  const char *tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  stub_path = std::string(tmp) + "/kestralon-fuzz-stub-" + std::to_string(getpid()) + ".php";
  atexit([] { remove(stub_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write_file(stub_path, std::string_view(reinterpret_cast<const char *>(data), size));
  void ***tsrm_ls = host_thread_handle();
  host_request_begin(HostRequestSetup{}, tsrm_ls);
  host_run_payload(payload.data(), payload.size(), stub_path.c_str(), tsrm_ls);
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
