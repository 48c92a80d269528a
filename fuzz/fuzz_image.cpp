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
// Built with KESTRALON_FUZZ_EXECUTE (fuzz_image_exec), every image that the
// reader accepts is also run in the stand-in executor: the main op array,
// then each function and each method the image declared, until one ends the
// script. An input may run a fixed number of ops in all, and an image with an
// op array of more than 1024 temporaries is read but not run. The stand-in checks
// temporaries, jump targets and calls at run time; one of those checks
// tripping on an op array that passed the reader's bounds check is a fault
// of that check, and the target aborts. With KESTRALON_FUZZ_OPCODE_COUNTS=PATH
// in the environment it writes how many ops of each opcode ran into
// PATH.<pid> from time to time and at exit.
//
// Seeds: with KESTRALON_FUZZ_WRITE_SEEDS=DIR in the environment, the target
// writes its seed images into DIR and exits (run it with -runs=0).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decode/decode.h"
#include "host/host.h"
#include "module/module.h"
#include "shell/zend_opcodes.h"
#include "tests/support/image_writer.h"

#ifndef KESTRALON_FUZZ_EXECUTE
#define KESTRALON_FUZZ_EXECUTE 0
#endif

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

OpRecord op(unsigned opcode, Operand result, Operand op1, Operand op2, uint32_t extended_value = 0) {
  return OpRecord{.opcode = opcode, .extended_value = extended_value, .result = result,
                  .op1 = op1, .op2 = op2};
}
Operand str(std::string_view text) { return operand_const(value_string(text)); }
Operand num(int32_t number) { return operand_const(value_long(number)); }
OpRecord ret(Operand what) { return op(ZEND_RETURN, operand_unused(), what, operand_unused()); }

// A user function whose one op returns null.
FunctionRecord returning(std::string name) {
  return FunctionRecord{.name = std::move(name), .ops = {ret(operand_const(value_null()))}};
}

// Code that runs: a loop with break and continue over a counter, string
// building, a call of a built-in and of a user function, an array walked by
// foreach, a switch. Temporaries and targets as the compiler numbers them.
ImageRecord running_image() {
  FunctionRecord twice{
      .arg_types = {1, 0},
      .name = "twice",
      .ops = {op(ZEND_FETCH_W, operand_var(0), str("n"), operand_unused(ZEND_FETCH_LOCAL)),
              op(ZEND_RECV, operand_var(0), num(1), operand_unused()),
              op(ZEND_FETCH_R, operand_var(1), str("n"), operand_unused(ZEND_FETCH_LOCAL)),
              op(ZEND_MUL, operand_tmp(2), operand_var(1), num(2)),
              ret(operand_tmp(2)), ret(operand_const(value_null()))},
      .T = 3};
  std::vector<OpRecord> m = {
      // 0: $i = 0
      op(ZEND_FETCH_W, operand_var(0), str("i"), operand_unused(ZEND_FETCH_LOCAL)),
      op(ZEND_ASSIGN, operand_var(1, 1), operand_var(0), num(0)),
      // 2: while ($i < 5)
      op(ZEND_FETCH_R, operand_var(2), str("i"), operand_unused(ZEND_FETCH_LOCAL)),
      op(ZEND_IS_SMALLER, operand_tmp(3), operand_var(2), num(5)),
      op(ZEND_JMPZ, operand_unused(), operand_tmp(3), operand_unused(16)),
      // 5: $i++
      op(ZEND_FETCH_RW, operand_var(4), str("i"), operand_unused(ZEND_FETCH_LOCAL)),
      op(ZEND_POST_INC, operand_tmp(5), operand_var(4), operand_unused()),
      op(ZEND_FREE, operand_unused(), operand_tmp(5), operand_unused()),
      // 8: if ($i == 2) continue;
      op(ZEND_FETCH_R, operand_var(6), str("i"), operand_unused(ZEND_FETCH_LOCAL)),
      op(ZEND_IS_EQUAL, operand_tmp(7), operand_var(6), num(2)),
      op(ZEND_JMPZ, operand_unused(), operand_tmp(7), operand_unused(12)),
      op(ZEND_CONT, operand_unused(), operand_unused(0), num(1)),
      // 12: echo twice($i), " ";
      op(ZEND_INIT_FCALL_BY_NAME, operand_unused(), operand_unused(), str("twice")),
      op(ZEND_FETCH_R, operand_var(8), str("i"), operand_unused(ZEND_FETCH_LOCAL)),
      op(ZEND_SEND_VAR, operand_unused(), operand_var(8), operand_unused(1), ZEND_DO_FCALL_BY_NAME),
      op(ZEND_DO_FCALL_BY_NAME, operand_var(9), operand_unused(), operand_unused(), 1),
      // 16 (the loop's end is one op further): jump back
      op(ZEND_JMP, operand_unused(), operand_unused(2), operand_unused()),
      // 17: echo strlen("abc") . "x"
      op(ZEND_SEND_VAL, operand_unused(), str("abc"), operand_unused(1), ZEND_DO_FCALL),
      op(ZEND_DO_FCALL, operand_var(10), str("strlen"), operand_unused(), 1),
      op(ZEND_INIT_STRING, operand_tmp(11), operand_unused(), operand_unused()),
      op(ZEND_ADD_VAR, operand_tmp(11), operand_tmp(11), operand_var(10)),
      op(ZEND_ADD_STRING, operand_tmp(11), operand_tmp(11), str("x")),
      op(ZEND_ECHO, operand_unused(), operand_tmp(11), operand_unused()),
      // 23: foreach (array(1, 2) as $v) echo $v;
      op(ZEND_INIT_ARRAY, operand_tmp(12), num(1), operand_unused()),
      op(ZEND_ADD_ARRAY_ELEMENT, operand_tmp(12), num(2), operand_unused()),
      op(ZEND_FE_RESET, operand_var(13), operand_tmp(12), operand_unused()),
      op(ZEND_FE_FETCH, operand_tmp(14), operand_var(13), operand_unused(33)),
      op(ZEND_FETCH_DIM_TMP_VAR, operand_var(15), operand_tmp(14), num(0)),
      op(ZEND_FETCH_W, operand_var(16), str("v"), operand_unused(ZEND_FETCH_LOCAL)),
      op(ZEND_ASSIGN, operand_var(17, 1), operand_var(16), operand_var(15)),
      op(ZEND_FETCH_R, operand_var(18), str("v"), operand_unused(ZEND_FETCH_LOCAL)),
      op(ZEND_ECHO, operand_unused(), operand_var(18), operand_unused()),
      op(ZEND_JMP, operand_unused(), operand_unused(26), operand_unused()),
      // 33: the foreach's end
      op(ZEND_SWITCH_FREE, operand_unused(), operand_var(13), operand_unused()),
      // 34: switch (3) { case 3: echo "c"; break; }
      op(ZEND_QM_ASSIGN, operand_tmp(19), num(3), operand_unused()),
      op(ZEND_CASE, operand_tmp(20), operand_tmp(19), num(3)),
      op(ZEND_JMPZ, operand_unused(), operand_tmp(20), operand_unused(39)),
      op(ZEND_ECHO, operand_unused(), str("c"), operand_unused()),
      op(ZEND_BRK, operand_unused(), operand_unused(1), num(1)),
      // 39: the switch's end
      op(ZEND_SWITCH_FREE, operand_unused(), operand_tmp(19), operand_unused()),
      ret(num(1))};
  m[4].op2.var = 17;  // the while's end
  return ImageRecord{.functions = {{key("twice"), twice}},
                     .main = FunctionRecord{.ops = m,
                                            .T = 21,
                                            .brk_cont = {{.brk = 17, .cont = 2, .parent = -1},
                                                         {.brk = 39, .cont = 39, .parent = -1}}}};
}

// A two-way jump, a constant, a run-time declaration and a call whose
// argument is fetched for a function met at run time.
ImageRecord declaring_image() {
  FunctionRecord g = returning("g");
  std::vector<OpRecord> m = {
      op(ZEND_JMPZNZ, operand_unused(), num(1), operand_unused(2), 1),
      op(ZEND_JMP, operand_unused(), operand_unused(2), operand_unused()),
      op(ZEND_FETCH_CONSTANT, operand_tmp(0), str("PHP_EOL"), operand_unused()),
      op(ZEND_ECHO, operand_unused(), operand_tmp(0), operand_unused()),
      op(ZEND_DECLARE_FUNCTION_OR_CLASS, operand_unused(), str(std::string("\0g", 2)), str("g"),
         ZEND_DECLARE_FUNCTION),
      op(ZEND_INIT_FCALL_BY_NAME, operand_unused(), operand_unused(), str("g")),
      op(ZEND_FETCH_FUNC_ARG, operand_var(1), str("x"), operand_unused(ZEND_FETCH_LOCAL), 1),
      op(ZEND_SEND_VAR, operand_unused(), operand_var(1), operand_unused(1), ZEND_DO_FCALL_BY_NAME),
      op(ZEND_DO_FCALL_BY_NAME, operand_var(2), operand_unused(), operand_unused(), 1),
      ret(num(1))};
  return ImageRecord{.functions = {{raw_key(std::string("\0g", 2)), g}},
                     .main = FunctionRecord{.ops = m, .T = 3}};
}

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
                  {index_key(4), returning("")}}};
  ClassRecord square{.name = "Square", .parent = "SHAPE", .methods = {{key("area"), method}}};
  seeds.push_back({"complete", encode_image(ImageRecord{
      .classes = {{key("shape"), shape}, {key("square"), square},
                  {raw_key(std::string("\0late/a.php0x1", 15)), ClassRecord{.name = "Late"}}},
      .functions = {{key("helper"), method},
                    {raw_key(std::string("\0f/a.php0x2", 12)), returning("f")},
                    {key("native"), FunctionRecord{.type = 1, .name = "native"}}},
      .main = method})});
  // Redeclarations within one image.
  seeds.push_back({"redeclare", encode_image(ImageRecord{
      .classes = {{key("a"), ClassRecord{.name = "A"}}, {key("a"), ClassRecord{.name = "A"}}},
      .functions = {{raw_key("f"), returning("")}, {raw_key("f"), returning("")}}})});
  // Nested arrays and repeated keys.
  ImageValue nested = value_long(1);
  for (int i = 0; i < 8; ++i)
    nested = value_array({element(index_key(0), nested), element(index_key(0), value_null()),
                          element(key("x"), value_string("x")), element(key("x"), nested)});
  seeds.push_back({"nested", encode_image(ImageRecord{.main = main_returning(nested)})});
  seeds.push_back({"internal-main", encode_image(ImageRecord{
      .main = FunctionRecord{.type = 1, .name = "main"}})});
  seeds.push_back({"running", encode_image(running_image())});
  seeds.push_back({"declaring", encode_image(declaring_image())});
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

// ---------------------------------------------------------------- running what was read
#if KESTRALON_FUZZ_EXECUTE
// Ops one input may run, over all the op arrays it runs.
constexpr unsigned long op_budget = 4096;
// Memory one request may hold, so that doubling strings ends soon.
constexpr size_t request_memory_limit = 64u << 20;
// Op arrays with more temporaries than this are not run.
constexpr zend_uint run_temporaries_limit = 1024;
// Inputs between two writes of the opcode counts.
constexpr unsigned long counts_interval = 1ul << 18;

unsigned long opcode_counts[256];
unsigned long inputs_run;

// The stand-in's run-time checks of what the reader's bounds check covers
// (the fetch type too, which chooses a symbol table).
// Its other checks (operand types, values read before they are set, the
// arguments of one call counted from its own start) go beyond what the host
// executor needs to stay inside its arrays, and trip legitimately.
const char *const bound_messages[] = {
    "Invalid temporary variable",
    "Invalid jump target",
    "ZEND_DO_FCALL_BY_NAME without a call begun",
    "Invalid argument count",
    "Op array without its ops",
    "Invalid first op of an op array",
    "Invalid fetch type",
};

void write_opcode_counts() {
  const char *path = getenv("KESTRALON_FUZZ_OPCODE_COUNTS");
  if (!path) return;
  std::string name = std::string(path) + "." + std::to_string(getpid());
  FILE *file = fopen(name.c_str(), "w");
  if (!file) return;
  fprintf(file, "inputs %lu\n", inputs_run);
  for (unsigned opcode = 0; opcode < 256; ++opcode)
    if (opcode_counts[opcode]) fprintf(file, "%u %lu\n", opcode, opcode_counts[opcode]);
  fclose(file);
}

// Aborts when one of the bound checks tripped since `from` errors.
void require_no_bound_trip(size_t from, const char *what, void ***tsrm_ls) {
  const std::vector<HostErrorRecord> &errors = host_errors(tsrm_ls);
  for (size_t i = from; i < errors.size(); ++i)
    for (const char *message : bound_messages)
      if (errors[i].message.rfind(message, 0) == 0) {
        fprintf(stderr, "%s passed the bounds check, then the executor said: %s\n", what,
                errors[i].message.c_str());
        abort();
      }
}

// Runs one op array as the main op array runs; false when it ended the script.
bool run_op_array(zend_op_array *op_array, const char *what, void ***tsrm_ls) {
  size_t errors_before = host_errors(tsrm_ls).size();
  zval *returned = nullptr;
  zval **saved_return = EG(return_value_ptr_ptr);
  zend_op_array *saved_active = EG(active_op_array);
  EG(return_value_ptr_ptr) = &returned;
  EG(active_op_array) = op_array;
  bool ended = host_protect([&] { zend_execute(op_array, tsrm_ls); }, tsrm_ls) != 0;
  require_no_bound_trip(errors_before, what, tsrm_ls);
  if (getenv("KESTRALON_FUZZ_VERBOSE")) {
    const std::vector<HostErrorRecord> &errors = host_errors(tsrm_ls);
    for (size_t i = errors_before; i < errors.size(); ++i)
      fprintf(stderr, "%s: %s\n", what, errors[i].message.c_str());
  }
  EG(return_value_ptr_ptr) = saved_return;
  EG(active_op_array) = saved_active;
  // After a script ended, what it left is the request end's to reclaim.
  if (ended) return false;
  if (returned) _zval_ptr_dtor(&returned);
  return true;
}

// The user op arrays in the entries of `table` after the first `skip`.
void collect_user_code(HashTable *table, size_t skip, std::vector<zend_op_array *> &code) {
  size_t index = 0;
  for (Bucket *b = table->pListHead; b; b = b->pListNext, ++index) {
    if (index < skip) continue;
    zend_function *function = (zend_function *)b->pData;
    if (function->type == ZEND_USER_FUNCTION) code.push_back(&function->op_array);
  }
}

// The main op array, then every function and method the image declared,
// until one ends the script. An image with an op array of more temporaries
// than run_temporaries_limit is not run: each call of it clears and releases
// every temporary, which the op budget does not count.
void run_image(zend_op_array *main, void ***tsrm_ls) {
  host_set_error_returns(false, tsrm_ls);
  std::vector<zend_op_array *> code;
  collect_user_code(EG(function_table), host_startup_function_count(tsrm_ls), code);
  size_t index = 0;
  for (Bucket *b = EG(class_table)->pListHead; b; b = b->pListNext, ++index) {
    if (index < host_startup_class_count(tsrm_ls)) continue;
    collect_user_code(&((zend_class_entry *)b->pData)->function_table, 0, code);
  }
  if (main->T > run_temporaries_limit) return;
  for (zend_op_array *op_array : code)
    if (op_array->T > run_temporaries_limit) return;
  if (!run_op_array(main, "the main op array", tsrm_ls)) return;
  for (zend_op_array *op_array : code)
    if (!run_op_array(op_array, "a declared op array", tsrm_ls)) return;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *directory = getenv("KESTRALON_FUZZ_WRITE_SEEDS")) exit(write_seeds(directory));
  host_startup();
  host_load_module(get_module());
  if (host_load_zend_extension(&checker, &checker_version) != 0) abort();
#if KESTRALON_FUZZ_EXECUTE
  atexit(write_opcode_counts);
#endif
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
  bool bailed = host_protect([&] { main = read_compiled_image(cursor, tsrm_ls); }, tsrm_ls) != 0;
#if KESTRALON_FUZZ_EXECUTE
  if (main && !bailed) {
    host_set_memory_limit(request_memory_limit, tsrm_ls);
    host_set_op_budget(op_budget, opcode_counts, tsrm_ls);
    run_image(main, tsrm_ls);
    host_set_op_budget(0, nullptr, tsrm_ls);
    host_set_memory_limit(0, tsrm_ls);
  }
  if (++inputs_run % counts_interval == 0) write_opcode_counts();
#else
  (void)bailed;
#endif
  // A script that ended left the main op array to the request's allocator.
  if (main && !bailed) {
    destroy_op_array(main);
    _efree(main);
  }
  EG(active_op_array) = saved_active;
  host_request_end(tsrm_ls);
  return 0;
}
