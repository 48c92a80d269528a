// libFuzzer target on the real engine: PHP 4.3.11's embed SAPI, thread-safe,
// built with AddressSanitizer and coverage (scripts/build-php4 variant
// 4.3.11-embed-asan-x86_64), with the module, built with the same
// sanitizers, loaded from an ini file as a web server's PHP loads it.
//
// Each input is a compiled image. The target seals it under the build key as
// the encoder does (tests/support's sealer: Blowfish CBC, checksums, base64,
// LZO1X for one input in four), writes it behind a valid stub and runs that
// stub in a request of its own, with an op budget: the executor of this
// build counts ops down and, when the budget is spent, ends the request with
// the engine's timeout between two ops, as the Windows engine's check does
// (Linux's timer signal is never armed: max_execution_time is 0). Then:
//   - the thread's function and class tables must hold what they held before
//     the request (the request end removes what a request declared);
//   - a second request runs plain PHP that declares and calls functions, a
//     class and its child and internal functions, and must print exactly what
//     it printed before any input ran.
// Either failing aborts, and so does any report of the sanitizers, any exit
// of the engine ("FATAL: emalloc(): Unable to allocate"), and any hang that
// the op budget cannot end (libFuzzer's -timeout).
//
// Mutations follow the image's grammar (image_grammar.h): records, ops,
// operands, values, declarations; one input in eight, or one the parser
// cannot read, gets libFuzzer's byte mutations instead.
//
// Environment:
//   KESTRALON_FUZZ_WRITE_SEEDS=DIR   writes the seed images into DIR and exits:
//   KESTRALON_FUZZ_SEEDS_FROM=DIR    the images of every encoded script
//                                    (*.php of kestralon-encode, any packing
//                                    and format version) under that folder,
//                                    whose sources are real code: the
//                                    examples, the release's PEAR files,
//                                    fuzz/real_engine/seeds/
//   KESTRALON_FUZZ_MODULE=PATH       the module (default: the build's)
//   KESTRALON_FUZZ_OP_BUDGET=N       ops per request (default 200000)
//   KESTRALON_FUZZ_SHOW_OUTPUT=1     prints each request's output on stderr
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define OPENSSL_SUPPRESS_DEPRECATED  // BF_* are deprecated in OpenSSL 3, still the reference
#include <lzo/lzo1x.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/real_engine/engine_sapi.h"
#include "fuzz/real_engine/image_grammar.h"
#include "tests/support/image_writer.h"
#include "tests/support/sealer.h"
#include "tests/support/stub_writer.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

const std::string build_key = KESTRALON_BASE_KEY_TEXT;
std::string work_dir, stub_path, control_path;
std::string control_reference;
unsigned baseline_functions, baseline_classes;
long op_budget = 200000;
bool show_output;

// Plain PHP that the engine compiles itself: declarations, calls by name,
// a method of a parent class through its child, internal functions.
const char control_script[] =
    "<?php\n"
    "function kestralon_control_twice($n) { $r = array(); for ($i = 0; $i < $n; $i++) { $r[] = $i * 2; } return $r; }\n"
    "class kestralon_control_box { var $items = array('a' => 1);\n"
    "  function add($k, $v) { $this->items[$k] = $v; return count($this->items); } }\n"
    "class kestralon_control_big extends kestralon_control_box { }\n"
    "$b = new kestralon_control_big;\n"
    "$name = 'kestralon_control_twice';\n"
    "echo implode(',', $name(4)), ';', $b->add('b', str_repeat('x', 3)), ';', strlen('abcd'), ';',\n"
    "  is_subclass_of($b, 'kestralon_control_box') ? 'y' : 'n', ';', get_class($b), \"\\n\";\n";

std::string output_text() {
  size_t length;
  const char *data = engine_output(&length);
  return std::string(data, length);
}

std::string read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- seeds from encoded scripts
uint32_t word_at(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The data of one sealed section: decrypted, unpacked when packed.
bool open_section(const unsigned char *sealed, size_t size, Bytes &data) {
  Bytes plain(sealed, sealed + size);
  BF_KEY schedule;
  BF_set_key(&schedule, (int)build_key.size(), (const unsigned char *)build_key.data());
  unsigned char iv[8] = {};
  size_t whole = plain.size() / 8 * 8;
  if (whole) BF_cbc_encrypt(plain.data(), plain.data(), (long)whole, &schedule, iv, BF_DECRYPT);
  if (plain.size() < 15) return false;
  uint32_t length = word_at(&plain[4]), unpacked = word_at(&plain[8]);
  if (length < 15 || length > plain.size()) return false;
  const unsigned char *stream = &plain[12];
  size_t stream_size = length - 15;
  if (unpacked == 0) {
    data.assign(stream, stream + stream_size);
    return true;
  }
  data.resize(unpacked);
  lzo_uint out = unpacked;
  return lzo1x_decompress_safe(stream, stream_size, data.data(), &out, nullptr) == LZO_E_OK && out == unpacked;
}

// The image of an encoded script, or an empty one.
Bytes image_of_script(const std::string &text) {
  size_t at = text.find(stub_writer_marker);
  if (at == std::string::npos) return {};
  // The payload's quoted pieces, joined by "." in parentheses, up to the ";"
  // of the call (a whole payload in one quoted text is one piece).
  std::string b64;
  bool quoted = true;
  for (at += strlen(stub_writer_marker); at < text.size() && (quoted || text[at] != ';'); at++) {
    if (text[at] == '\'')
      quoted = !quoted;
    else if (quoted)
      b64 += text[at];
  }
  if (quoted || at == text.size()) return {};
  Bytes raw(b64.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(raw.data(), (const unsigned char *)b64.data(), (int)b64.size());
  if (n < 0) return {};
  size_t size = (size_t)n - (b64.size() >= 1 && b64.back() == '=') - (b64.size() >= 2 && b64[b64.size() - 2] == '=');
  raw.resize(size);
  // Outer header records up to the 0xFF end mark.
  size_t pos = 0;
  int32_t version = 0;
  uint32_t split = 0;
  while (pos < size && raw[pos] != 0xFF) {
    unsigned tag = raw[pos++];
    size_t need = tag == 0 ? 8 : 4;
    if (size - pos < need) return {};
    if (tag == 0) version = (int32_t)word_at(&raw[pos + 4]);
    if (tag == 4) split = word_at(&raw[pos]);
    if (tag != 0 && tag != 4) {
      uint32_t length = word_at(&raw[pos]);
      if (size - pos - 4 < length) return {};
      need += length;
    }
    pos += need;
  }
  if (pos >= size) return {};
  pos++;
  Bytes data;
  if (version >= 10) {
    if (split > size - pos || !open_section(&raw[pos + split], size - pos - split, data)) return {};
    return data;
  }
  // One section: the inner header's records, then the image.
  if (!open_section(&raw[pos], size - pos, data)) return {};
  std::string magic = "KESTRALON";
  auto image = std::search(data.begin(), data.end(), magic.begin(), magic.end());
  return image == data.end() ? Bytes{} : Bytes(image, data.end());
}

void images_under(const std::string &dir, std::vector<std::pair<std::string, Bytes>> &found) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      images_under(path, found);
    } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".php") == 0) {
      Bytes image = image_of_script(read_whole(path));
      if (!image.empty()) found.emplace_back(path, std::move(image));
    }
  }
  closedir(d);
}

void write_seeds(const std::string &dir) {
  const char *from = getenv("KESTRALON_FUZZ_SEEDS_FROM");
  if (from && *from) {
    std::vector<std::pair<std::string, Bytes>> found;
    images_under(from, found);
    ImageRecord parsed;
    unsigned readable = 0;
    unsigned same = 0;
    for (auto &[path, image] : found) {
      if (parse_image(image.data(), image.size(), parsed)) {
        readable++;
        same += encode_image(parsed) == image;
      }
      std::string name = path.substr(strlen(from));
      for (char &c : name)
        if (c == '/') c = '_';
      write_file(dir + "/encoded" + name, std::string(image.begin(), image.end()));
    }
    fprintf(stderr, "fuzz_real_engine: %zu images from encoded scripts under %s, %u of them parsed, "
            "%u written again byte for byte\n", found.size(), from, readable, same);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *dir = getenv("KESTRALON_FUZZ_WRITE_SEEDS")) {
    write_seeds(dir);
    exit(0);
  }
  if (const char *budget = getenv("KESTRALON_FUZZ_OP_BUDGET")) op_budget = atol(budget);
  show_output = getenv("KESTRALON_FUZZ_SHOW_OUTPUT") != nullptr;
  std::string module = getenv("KESTRALON_FUZZ_MODULE") ? getenv("KESTRALON_FUZZ_MODULE") : KESTRALON_FUZZ_MODULE_PATH;
  const char *tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  work_dir = std::string(tmp) + "/kestralon-real-engine-" + std::to_string(getpid());
  mkdir(work_dir.c_str(), 0700);
  stub_path = work_dir + "/fuzzed.php";
  control_path = work_dir + "/control.php";
  std::string ini_path = work_dir + "/php.ini";
  size_t slash = module.find_last_of('/');
  write_file(ini_path, "html_errors=0\ndisplay_errors=1\nlog_errors=0\nerror_reporting=2047\n"
                       "max_execution_time=0\nimplicit_flush=0\noutput_buffering=0\n"
                       "extension_dir=" + module.substr(0, slash) + "\nextension=" + module.substr(slash + 1) + "\n");
  write_file(control_path, control_script);
  atexit([] {
    remove(stub_path.c_str());
    remove(control_path.c_str());
    remove((work_dir + "/php.ini").c_str());
    rmdir(work_dir.c_str());
  });
  if (engine_start(ini_path.c_str()) != 0) {
    fprintf(stderr, "fuzz_real_engine: the engine did not start\n");
    abort();
  }
  engine_run(control_path.c_str(), op_budget);
  control_reference = output_text();
  if (control_reference != "0,2,4,6;2;4;y;kestralon_control_big\n") {
    fprintf(stderr, "fuzz_real_engine: the control printed %s\n", control_reference.c_str());
    abort();
  }
  engine_table_sizes(&baseline_functions, &baseline_classes);
  // The module must be loaded: an encoded script that prints.
  Payload p;
  p.image = encode_image(ImageRecord{.main = FunctionRecord{
      .ops = {OpRecord{.opcode = 40, .op1 = operand_const(value_string("loaded"))},
              OpRecord{.opcode = 62, .op1 = operand_const(value_long(1))}}}});
  write_file(stub_path, write_stub(Stub{.payload = seal_payload(p, build_key)}));
  engine_run(stub_path.c_str(), op_budget);
  if (output_text() != "loaded") {
    fprintf(stderr, "fuzz_real_engine: an encoded script printed %s (is the module loaded?)\n", output_text().c_str());
    abort();
  }
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
  std::mt19937 random(seed);
  ImageRecord image;
  if (random() % 8 != 0 && parse_image(data, size, image)) {
    mutate_image(image, random);
    Bytes out = encode_image(image);
    if (out.size() <= max_size) {
      memcpy(data, out.data(), out.size());
      return out.size();
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Payload p;
  p.image.assign(data, data + size);
  p.packing = size % 4 == 1 ? Packing::lzo1x_1 : Packing::stored;
  write_file(stub_path, write_stub(Stub{.payload = seal_payload(p, build_key)}));
  engine_run(stub_path.c_str(), op_budget);
  if (show_output) fprintf(stderr, "--- the image's request:\n%s\n", output_text().c_str());
  unsigned functions, classes;
  engine_table_sizes(&functions, &classes);
  if (functions != baseline_functions || classes != baseline_classes) {
    fprintf(stderr, "fuzz_real_engine: after the request the tables hold %u functions and %u classes, "
                    "not %u and %u: declarations outlived the request\n",
            functions, classes, baseline_functions, baseline_classes);
    abort();
  }
  engine_run(control_path.c_str(), op_budget);
  if (output_text() != control_reference) {
    fprintf(stderr, "fuzz_real_engine: the next request printed\n%s\ninstead of\n%s", output_text().c_str(),
            control_reference.c_str());
    abort();
  }
  return 0;
}
