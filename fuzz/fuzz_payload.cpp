// libFuzzer target over kestralon_load: every input is the payload text of an
// encoded script whose stub is valid, run in a request of its own (inputs of
// odd length with "__ksinfo__" in the query, so the diagnostic comment is
// written too). A request that the loader ended with a numbered message
// after releasing its buffers must end with no live block; the others leave
// theirs to the request end: insufficient memory, truncated records, the
// image reader's own ends, and scripts that ran, whose image values keep the
// holders their records name.
//
// Seeds: with KESTRALON_FUZZ_WRITE_SEEDS=DIR in the environment, the target
// writes payload texts of every version into DIR and exits.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/payload_fuzz_support.h"
#include "host/host.h"
#include "module/module.h"
#include "shell/zend_opcodes.h"
#include "tests/support/image_writer.h"
#include "tests/support/sealer.h"
#include "tests/support/stub_writer.h"

namespace {

const std::string build_key = KESTRALON_BASE_KEY_TEXT;
std::string stub_path;

std::vector<std::pair<std::string, std::string>> seeds() {
  FunctionRecord main{.ops = {OpRecord{.opcode = ZEND_ECHO, .op1 = operand_const(value_string("ok"))},
                              OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_long(1))}}};
  FunctionRecord helper{.name = "helper", .ops = {OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_null())}}};
  ClassRecord shape{.name = "Shape", .default_properties = {element(key("n"), value_long(3))},
                    .methods = {MethodEntry{key("area"), helper}}};
  Bytes inner = Records().signature("fuzz").registration_date(1).encoding_date(2).template_key("tk").end().bytes;
  std::vector<std::pair<std::string, std::string>> out;
  for (int32_t version : {-1, 0, 9, 10, 11, 12})
    for (Packing packing : {Packing::stored, Packing::lzo1x_1}) {
      ImageRecord image{.version = version < 0 ? 12u : (uint32_t)version,
                        .classes = {{key("shape"), shape}},
                        .functions = {{key("helper"), helper}},
                        .main = main};
      Payload p;
      p.version = version;
      p.packing = packing;
      p.inner = inner;
      p.image = encode_image(image);
      out.push_back({"v" + std::to_string(version) + (packing == Packing::stored ? "-stored" : "-packed"),
                     seal_payload(p, build_key)});
    }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *directory = getenv("KESTRALON_FUZZ_WRITE_SEEDS")) {
    for (const auto &[name, text] : seeds()) write_file(std::string(directory) + "/" + name + ".txt", text);
    exit(0);
  }
  host_startup();
  host_load_module(get_module());
  const char *tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  stub_path = std::string(tmp) + "/kestralon-fuzz-payload-" + std::to_string(getpid()) + ".php";
  atexit([] { remove(stub_path.c_str()); });
  write_file(stub_path, write_stub(Stub{.payload = "AAAA"}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  void ***tsrm_ls = host_thread_handle();
  HostRequestSetup setup;
  setup.query_string = size % 2 ? "__ksinfo__" : nullptr;
  host_request_begin(setup, tsrm_ls);
  host_set_memory_limit(64u << 20, tsrm_ls);
  host_run_payload(reinterpret_cast<const char *>(data), size, stub_path.c_str(), tsrm_ls);
  host_take_output(tsrm_ls);
  // Only a refusal says that the loader holds nothing; a load that ran may
  // leave the values its image gives extra holders to the request end.
  bool must_be_empty = released_before_report(tsrm_ls);
  std::string last = host_errors(tsrm_ls).empty() ? "(no message)" : host_errors(tsrm_ls).back().message;
  HostRequestEnd end = host_request_end(tsrm_ls);
  if (must_be_empty && end.live_blocks != 0) {
    fprintf(stderr, "the request left %zu live blocks after: %s\n", end.live_blocks, last.c_str());
    abort();
  }
  return 0;
}
