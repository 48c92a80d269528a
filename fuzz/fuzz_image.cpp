// libFuzzer target over the compiled-image reader. Each input is read as an
// image in a request of its own, with a stub op array active (so the current
// file name is set) and a Zend extension loaded whose op-array constructor
// checks that it sees every op array zero-filled. The main op array is
// destroyed and the request ended, which reclaims every block still live.
// That count is not required to be 0: a table item keeps the refcount its
// image gives it, and one that claims more holders than its table stays live
// until the request end (the unit tests check the reader's own releases with
// honest refcounts).
//
// Inputs of odd length are read with zend_error returning, so that the paths
// which go on after a refused declaration or main record are fuzzed too.
//
// Seeds: with KESTRALON_FUZZ_WRITE_SEEDS=DIR in the environment, the target
// writes its seed images into DIR and exits (run it with -runs=0).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "decode/decode.h"
#include "host/host.h"
#include "shell/loader_globals.h"
#include "shell/zend_opcodes.h"
#include "tests/support/image_writer.h"

namespace {

void check_zero_filled(zend_op_array *op_array) {
  static const zend_op_array zeros{};
  if (memcmp(op_array, &zeros, sizeof zeros) != 0) {
    fprintf(stderr, "op-array constructor saw an op array that was not zero-filled\n");
    abort();
  }
}

int checker_startup(zend_extension *) { return SUCCESS; }

zend_extension checker = [] {
  zend_extension e{};
  e.name = const_cast<char *>("zero-fill checker");
  e.version = const_cast<char *>("1");
  e.startup = checker_startup;
  e.op_array_ctor = check_zero_filled;
  e.resource_number = -1;
  return e;
}();
zend_extension_version_info checker_version{ZEND_EXTENSION_API_NO, const_cast<char *>("1.3.0"),
                                            1, 0};

char stub_file_name[] = "/srv/www/fuzzed.php";

std::vector<std::pair<std::string, Bytes>> seed_images() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  seeds.push_back({"minimal", encode_image(ImageRecord{})});
  seeds.push_back({"version9", encode_image(ImageRecord{
      .version = 9,
      .main = FunctionRecord{.ops = {{.opcode = ZEND_ASSIGN_REF, .result = operand_var(0),
                                      .op1 = operand_var(1), .op2 = operand_var(2)},
                                     {.opcode = ZEND_RETURN,
                                      .op1 = operand_const(value_long(1))}}}})});

  FunctionRecord method{
      .arg_types = {1, 0},
      .name = "area",
      .ops = {{.opcode = ZEND_RECV, .result = operand_var(0), .op1 = operand_unused(1)},
              {.opcode = ZEND_FETCH_R, .result = operand_var(1),
               .op1 = operand_const(value_string("side")), .op2 = operand_unused(1)},
              {.opcode = ZEND_NEW, .result = operand_var(2),
               .op1 = operand_const(value_string("Shape"))},
              {.opcode = ZEND_FE_FETCH, .result = operand_var(3), .op1 = operand_var(1),
               .op2 = operand_unused()},
              {.opcode = 200, .extended_value = 1, .result = operand_typed(16, 1),
               .op1 = operand_tmp(1), .op2 = operand_const(value_double(-2.5))},
              {.opcode = ZEND_RETURN, .op1 = operand_const(value_file_name())}},
      .T = 4,
      .brk_cont = {{0, 1, -1}},
      .static_variables = {element(key("n"), value_long(1)),
                           element(key("a"), value_array({element(index_key(3), value_bool(2))}))},
      .uses_globals = 1};
  ClassRecord shape{
      .name = "Shape",
      .default_properties = {element(key("name"), value_string("shape")),
                             element(key("c"), value_constant("PHP_EOL")),
                             element(key("d"), value_array({element(key("K"), value_null())},
                                                           9))},
      .methods = {{key("area"), method},
                  {key("native"), FunctionRecord{.type = 1, .arg_types = {1}, .name = "native"}},
                  {index_key(4), FunctionRecord{}}}};
  ClassRecord square{.name = "Square", .parent = "SHAPE", .methods = {{key("area"), method}}};
  seeds.push_back({"complete", encode_image(ImageRecord{
      .classes = {{key("shape"), shape}, {key("square"), square},
                  {raw_key(std::string("\0late/a.php0x1", 15)), ClassRecord{.name = "Late"}}},
      .functions = {{key("helper"), method},
                    {raw_key(std::string("\0f/a.php0x2", 12)), FunctionRecord{.name = "f"}},
                    {key("native"), FunctionRecord{.type = 1, .name = "native"}}},
      .main = method})});
  // Redeclarations within one image.
  seeds.push_back({"redeclare", encode_image(ImageRecord{
      .classes = {{key("a"), ClassRecord{.name = "A"}}, {key("a"), ClassRecord{.name = "A"}}},
      .functions = {{raw_key("f"), FunctionRecord{}}, {raw_key("f"), FunctionRecord{}}}})});
  // Nested arrays and repeated keys.
  ImageValue nested = value_long(1);
  for (int i = 0; i < 8; ++i)
    nested = value_array({element(index_key(0), nested), element(index_key(0), value_null()),
                          element(key("x"), value_string("x")), element(key("x"), nested)});
  seeds.push_back({"nested", encode_image(ImageRecord{.main = main_returning(nested)})});
  seeds.push_back({"internal-main", encode_image(ImageRecord{
      .main = FunctionRecord{.type = 1, .name = "main"}})});
  return seeds;
}

int write_seeds(const char *directory) {
  for (const auto &[name, bytes] : seed_images()) {
    std::string path = std::string(directory) + "/" + name + ".image";
    FILE *file = fopen(path.c_str(), "wb");
    if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
      fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    fclose(file);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *directory = getenv("KESTRALON_FUZZ_WRITE_SEEDS")) exit(write_seeds(directory));
  host_startup();
  host_load_module(get_module());
  if (host_load_zend_extension(&checker, &checker_version) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > UINT32_MAX) return 0;
  void ***tsrm_ls = host_thread_handle();
  host_request_begin(HostRequestSetup{}, tsrm_ls);
  host_set_error_returns(size % 2 == 1, tsrm_ls);
  zend_op_array stub{};
  stub.type = ZEND_USER_FUNCTION;
  stub.filename = stub_file_name;
  zend_op_array *saved_active = EG(active_op_array);
  EG(active_op_array) = &stub;

  zend_op_array *main = nullptr;
  ReadCursor cursor{data, (uint32_t)size};
  host_protect([&] { main = read_compiled_image(cursor, tsrm_ls); }, tsrm_ls);
  if (main) {
    destroy_op_array(main);
    _efree(main);
  }
  EG(active_op_array) = saved_active;
  host_request_end(tsrm_ls);
  return 0;
}
