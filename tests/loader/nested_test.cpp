// An encoded script that loads another one: the caller's executor state comes
// back, the template key is the nested script's, and the return slot never
// points at a released container.
#include "tests/loader/loader_fixture.h"

namespace {

using NestedTest = LoaderTest;

// Ops that call kestralon_load with `payload` and leave its result in var `var`.
std::vector<OpRecord> load_ops(const std::string &payload, uint32_t var, uint32_t line) {
  return {OpRecord{.opcode = ZEND_SEND_VAL, .extended_value = ZEND_DO_FCALL,
                   .op1 = operand_const(value_string(payload)), .op2 = operand_unused(1), .lineno = line},
          OpRecord{.opcode = ZEND_DO_FCALL, .extended_value = 1, .result = operand_var(var),
                   .op1 = operand_const(value_string("kestralon_load")), .lineno = line}};
}

std::string payload_of(FunctionRecord main, const std::string &template_key) {
  ImageRecord image;
  image.main = std::move(main);
  Payload p;
  p.packing = Packing::lzo1x_1;
  p.inner = Records().template_key(template_key).end().bytes;
  p.image = encode_image(image);
  return seal_payload(p, build_key);
}

std::string inner_payload(const std::string &name) {
  return payload_of(echo_main("[" + name + "]", value_string("from " + name)), name + " key");
}

TEST_F(NestedTest, RestoresTheCallersStateAndKeepsTheNestedTemplateKey) {
  FunctionRecord outer{.T = 2};
  for (const char *name : {"first", "second"}) {
    std::vector<OpRecord> ops = load_ops(inner_payload(name), 0, 10);
    outer.ops.insert(outer.ops.end(), ops.begin(), ops.end());
    outer.ops.push_back(OpRecord{.opcode = ZEND_ECHO, .op1 = operand_var(0), .lineno = 11});
  }
  // A failure after the nested loads names the caller's file and line.
  outer.ops.push_back(OpRecord{.opcode = ZEND_SEND_VAL, .extended_value = ZEND_DO_FCALL,
                               .op1 = operand_const(value_string("missing.tpl")), .op2 = operand_unused(1),
                               .lineno = 42});
  outer.ops.push_back(OpRecord{.opcode = ZEND_DO_FCALL, .extended_value = 1, .result = operand_var(1),
                               .op1 = operand_const(value_string("kestralon_load_file")), .lineno = 42});
  outer.ops.push_back(OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_null()), .lineno = 43});

  begin();
  EXPECT_EQ(run(payload_of(outer, "outer key")), 1);
  EXPECT_EQ(output().find("[first]from first[second]from second\nFatal error: "), 0u);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].message, message_template_missing("missing.tpl"));
  EXPECT_EQ(errors()[0].file, stub_path());
  EXPECT_EQ(errors()[0].line, 42u);
  EXPECT_STREQ(LG(template_key), "second key");
  // The caller's op array was never destroyed: the script did not return.
  EXPECT_EQ(end().status, host_request_error);
}

TEST_F(NestedTest, LeavesNoReleasedValueInTheReturnSlot) {
  // The caller ends with exit() right after the nested load: its return
  // slot still holds whatever the nested load left there.
  FunctionRecord outer{.ops = load_ops(inner_payload("nested"), 0, 5), .T = 1};
  outer.ops.push_back(OpRecord{.opcode = ZEND_EXIT, .op1 = operand_const(value_long(3)), .lineno = 6});
  begin();
  EXPECT_EQ(run(payload_of(outer, "outer key")), 1);
  EXPECT_EQ(output(), "[nested]");
  EXPECT_EQ(host_exit_status(tsrm_ls), 3);
  EXPECT_EQ(end().status, host_request_ok);
}

// A debugger or profiler replaces the engine's zend_execute pointer during
// start-up and calls on to the executor it found. Every script the loader
// runs, nested ones included, must pass through it.
void (*executor_found)(zend_op_array *, void ***) = nullptr;
std::vector<std::string> hooked_runs;

void watching_executor(zend_op_array *op_array, void ***tsrm_ls) {
  hooked_runs.push_back(op_array->filename ? op_array->filename : "");
  executor_found(op_array, tsrm_ls);
}

TEST_F(NestedTest, AnExtensionThatHooksTheExecutorSeesEveryLoadedScriptRun) {
  ASSERT_NE(zend_execute, nullptr) << "the host's start-up leaves the executor pointer set";
  executor_found = zend_execute;
  zend_execute = watching_executor;
  hooked_runs.clear();
  FunctionRecord outer{.ops = load_ops(inner_payload("nested"), 0, 5), .T = 1};
  outer.ops.push_back(OpRecord{.opcode = ZEND_ECHO, .op1 = operand_var(0), .lineno = 6});
  outer.ops.push_back(OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_null()), .lineno = 7});
  begin();
  int ended = run(payload_of(outer, "outer key"));
  zend_execute = executor_found;
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(output(), "[nested]from nested");
  EXPECT_EQ(hooked_runs, (std::vector<std::string>{stub_path(), stub_path()}));
  EXPECT_EQ(end().live_blocks, 0u);
}

}  // namespace
