// libFuzzer target over kestralon_load past the seals: every input is an
// outer header followed by the contents of its sealed sections before
// sealing (three words, data, closing bytes). The target seals them as the
// encoder does - the checksum over the span that the length word names,
// Blowfish CBC under the build key, base64 - so that mutations reach the
// length words, the inner header, the LZO unpacking and the image. The outer
// header is walked with the container's record rules to find the sections;
// from version 10 on its split names the size of section 1.
//
// Each input runs in a request of its own, behind a valid stub, with the same
// live-block rule as fuzz_payload: a load ended with a numbered message after
// its buffers were released leaves no block behind.
//
// Seeds: with KESTRALON_FUZZ_WRITE_SEEDS=DIR in the environment, the target
// writes unsealed payloads of every version into DIR and exits.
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

uint32_t word_at(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The size of the outer header with its end mark, or 0 when the input holds
// none; `version` and `split` as its records give them.
size_t outer_header_size(const uint8_t *data, size_t size, int32_t &version, bool &has_split,
                         uint32_t &split) {
  size_t pos = 0;
  while (pos < size && data[pos] != 0xFF) {
    unsigned tag = data[pos++];
    size_t need = tag == 0 ? 8 : 4;
    if (size - pos < need) return 0;
    if (tag == 0) {
      version = (int32_t)word_at(data + pos + 4);
    } else if (tag == 4) {
      split = word_at(data + pos);
      has_split = true;
    } else {
      uint32_t length = word_at(data + pos);
      if (size - pos - 4 < length) return 0;
      need += length;
    }
    pos += need;
  }
  return pos < size ? pos + 1 : 0;
}

// Checksum over the span the length word names, then encryption.
Bytes seal(const uint8_t *plain, size_t size) {
  Bytes bytes(plain, plain + size);
  if (size >= 8) {
    memset(bytes.data(), 0, 4);
    size_t covered = word_at(bytes.data() + 4);
    if (covered > size) covered = size;
    uint32_t sum = writer_checksum(bytes.data(), covered);
    for (int i = 0; i < 4; i++) bytes[i] = (unsigned char)(sum >> (8 * i));
  }
  return encrypt_blocks(std::move(bytes), build_key);
}

std::string sealed_text(const uint8_t *data, size_t size) {
  int32_t version = 0;
  bool has_split = false;
  uint32_t split = 0;
  size_t header = outer_header_size(data, size, version, has_split, split);
  if (!header) return base64_text(Bytes(data, data + size));
  size_t rest = size - header;
  size_t first = version >= 10 && has_split && split > 0 && split <= rest ? split : rest;
  Bytes payload(data, data + header);
  Bytes one = seal(data + header, first);
  Bytes two = seal(data + header + first, rest - first);
  payload.insert(payload.end(), one.begin(), one.end());
  payload.insert(payload.end(), two.begin(), two.end());
  return base64_text(payload);
}

Bytes unsealed_seed(int32_t version, Packing packing) {
  FunctionRecord main{.ops = {OpRecord{.opcode = ZEND_ECHO, .op1 = operand_const(value_string("ok"))},
                              OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_long(1))}}};
  FunctionRecord helper{.name = "helper", .ops = {OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_null())}}};
  ClassRecord shape{.name = "Shape", .default_properties = {element(key("n"), value_long(3))},
                    .methods = {MethodEntry{key("area"), helper}}};
  Payload p;
  p.version = version;
  p.packing = packing;
  p.inner = Records().signature("fuzz").registration_date(1).encoding_date(2).template_key("tk").end().bytes;
  p.image = encode_image(ImageRecord{.version = version < 0 ? 12u : (uint32_t)version,
                                     .classes = {{key("shape"), shape}},
                                     .functions = {{key("helper"), helper}},
                                     .main = main});
  Bytes first = section_plain(inner_section(p));
  Records outer;
  outer.version(version);
  Bytes bytes;
  if (version >= 10) outer.split((uint32_t)first.size());
  bytes = outer.end().bytes;
  bytes.insert(bytes.end(), first.begin(), first.end());
  if (version >= 10) {
    Bytes second = section_plain(image_section(p));
    bytes.insert(bytes.end(), second.begin(), second.end());
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *directory = getenv("KESTRALON_FUZZ_WRITE_SEEDS")) {
    for (int32_t version : {-1, 0, 9, 10, 11, 12})
      for (Packing packing : {Packing::stored, Packing::lzo1x_1, Packing::lzo1x_999}) {
        std::string name = "v" + std::to_string(version) + "-" + std::to_string((int)packing) + ".unsealed";
        write_file(std::string(directory) + "/" + name, [](const Bytes &b) { return std::string(b.begin(), b.end()); }(unsealed_seed(version, packing)));
      }
    exit(0);
  }
  host_startup();
  host_load_module(get_module());
  const char *tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  stub_path = std::string(tmp) + "/kestralon-fuzz-sealed-" + std::to_string(getpid()) + ".php";
  atexit([] { remove(stub_path.c_str()); });
  write_file(stub_path, write_stub(Stub{.payload = "AAAA"}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 24)) return 0;
  std::string text = sealed_text(data, size);
  void ***tsrm_ls = host_thread_handle();
  HostRequestSetup setup;
  setup.query_string = size % 2 ? "__ksinfo__" : nullptr;
  host_request_begin(setup, tsrm_ls);
  host_set_memory_limit(64u << 20, tsrm_ls);
  host_run_payload(text.data(), text.size(), stub_path.c_str(), tsrm_ls);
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
