// Writes encoded scripts whose main op arrays each break one bound that the
// host's executor trusts, for the real-host run of tests/opcheck/run.py:
//
//   opcheck-write-scripts OUTPUT_DIR [IMAGE...]
//
// Each IMAGE file (raw image bytes, such as a fuzzer's input) is sealed as it
// is into OUTPUT_DIR/<its file name>.php as well, to see what the engine does
// with it.
// Each script first prints a line, so that a run shows how far it got; then
// comes the op the executor would run out of bounds. The loader must refuse
// every one of them before the engine runs a single op. The images come from
// tests/support's writer and sealer, with the build's key.
#include <stdio.h>

#include <fstream>
#include <iterator>

#include <string>
#include <vector>

#include "shell/zend_opcodes.h"
#include "tests/support/image_writer.h"
#include "tests/support/sealer.h"
#include "tests/support/stub_writer.h"

namespace {

OpRecord op(unsigned opcode, Operand result = {}, Operand op1 = {}, Operand op2 = {},
            uint32_t extended_value = 0) {
  return OpRecord{.opcode = opcode, .extended_value = extended_value, .result = result,
                  .op1 = op1, .op2 = op2, .lineno = 2};
}
Operand str(std::string_view text) { return operand_const(value_string(text)); }
Operand num(int32_t number) { return operand_const(value_long(number)); }
OpRecord echo_started() { return op(ZEND_ECHO, {}, str("started\n")); }
OpRecord ret() { return op(ZEND_RETURN, {}, num(1)); }

struct Script {
  const char *name;
  FunctionRecord main;
};

std::vector<Script> scripts() {
  // Temporaries past 2000 live in an engine block rather than on the stack.
  constexpr uint32_t heap_temporaries = 2000;
  return {
      // The control: an image within bounds, which runs.
      {"control", FunctionRecord{.ops = {echo_started(), op(ZEND_ECHO, {}, str("ended\n")), ret()}}},
      // QM_ASSIGN writes Ts[2000] of an array of 2000.
      {"temporary",
       FunctionRecord{.ops = {echo_started(),
                              op(ZEND_QM_ASSIGN, operand_tmp(heap_temporaries), num(7)), ret()},
                      .T = heap_temporaries}},
      // JMP to the op after the last.
      {"jump", FunctionRecord{.ops = {echo_started(), op(ZEND_JMP, {}, operand_unused(3)), ret()}}},
      // No RETURN at the end: the executor runs on into the op after the last.
      {"no-return", FunctionRecord{.ops = {echo_started()}}},
      // BRK through element 1 of an array of one.
      {"break-index",
       FunctionRecord{.ops = {echo_started(), op(ZEND_BRK, {}, operand_unused(1), num(1)), ret()},
                      .brk_cont = {{.brk = 2, .cont = 2, .parent = -1}}}},
      // BRK through an element whose brk is the op after the last.
      {"break-target",
       FunctionRecord{.ops = {echo_started(), op(ZEND_BRK, {}, operand_unused(0), num(1)), ret()},
                      .brk_cont = {{.brk = 3, .cont = 2, .parent = -1}}}},
      // var_dump() told of 8 arguments where none was sent: it reads them
      // from below the argument stack's start.
      {"argument-count",
       FunctionRecord{.ops = {echo_started(),
                              op(ZEND_DO_FCALL, operand_var(0), str("var_dump"), {}, 8), ret()},
                      .T = 1}},
      // A fetch of fetch type 3, which names no symbol table: the lookup
      // runs in a null table.
      {"fetch-type",
       FunctionRecord{.ops = {echo_started(),
                              op(ZEND_FETCH_R, operand_var(0), str("a"), operand_unused(3)),
                              op(ZEND_ECHO, {}, operand_var(0)), ret()},
                      .T = 1}},
      // Two arguments sent and never taken when the script returns: the
      // call that ran the script ends by reading its count where the
      // second one stands.
      {"argument-left",
       FunctionRecord{.ops = {echo_started(),
                              op(ZEND_SEND_VAL, {}, num(1), operand_unused(1), ZEND_DO_FCALL),
                              op(ZEND_SEND_VAL, {}, num(2), operand_unused(2), ZEND_DO_FCALL),
                              ret()}}},
  };
}

void write_script(const std::string &path, Bytes image) {
  Payload payload;
  payload.image = std::move(image);
  Stub stub;
  stub.payload = seal_payload(payload, KESTRALON_BASE_KEY_TEXT);
  write_file(path, write_stub(stub));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s OUTPUT_DIR [IMAGE...]\n", argv[0]);
    return 1;
  }
  const std::string out = argv[1];
  for (const Script &s : scripts()) {
    write_script(out + "/" + s.name + ".php", encode_image(ImageRecord{.main = s.main}));
    printf("%s\n", s.name);
  }
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    write_script(out + "/" + name + ".php", std::move(image));
  }
  return 0;
}
