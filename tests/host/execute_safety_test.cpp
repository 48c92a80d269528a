// What the executor checks that the host would trust: each bad operand,
// jump, opcode, call or record ends the script with a fatal error that names
// it, never a crash, and the request end reclaims what the script held. And
// the execute hook, which stands in for the main op array.
#include "tests/host/execute_fixture.h"

namespace {

using namespace exec_test;
using Safety = ExecuteTest;

TEST_F(Safety, BadOpArraysEndTheScriptWithAClearError) {
  struct Case {
    std::vector<Op> body;
    zend_uint T;
    std::string message;
    unsigned line;
  };
  auto cases = [](int i) -> Case {
    switch (i) {
      case 0: return {ops(echo(str("a")), echo(tmp(5)), ret(null_const())), 2,
                      "Invalid temporary variable 5 (the op array has 2)", 2};
      case 1: return {ops(jump(99), ret(null_const())), 0,
                      "Invalid jump target 99 (the op array has 2 ops)", 1};
      case 2: return {ops(op(ZEND_JMPZNZ, unused(), num(1), unused(1), 7), ret(null_const())), 0,
                      "Invalid jump target 7 (the op array has 2 ops)", 1};
      case 3: return {ops(op(ZEND_INCLUDE_OR_EVAL, tmp(0), str("x.php"), unused()), ret(null_const())),
                      1, "Unsupported opcode ZEND_INCLUDE_OR_EVAL (73)", 1};
      case 4: return {ops(op(200, unused(), unused(), unused()), ret(null_const())), 0,
                      "Unsupported opcode 200", 1};
      case 5: return {ops(echo(var(0)), ret(null_const())), 1,
                      "Temporary variable 0 is read before it is set", 1};
      case 6: return {ops(fetch_r(0, "a"), echo(var(0)), echo(var(0)), ret(null_const())), 1,
                      "Temporary variable 0 is read after it was released", 3};
      case 7: return {ops(op(ZEND_ADD, var(0), num(1), num(2)), ret(null_const())), 1,
                      "Invalid result operand type 4", 1};
      case 8: return {ops(fetch(ZEND_FETCH_R, 0, "a", 7), ret(null_const())), 1,
                      "Invalid fetch type 7", 1};
      case 9: return {ops(op(ZEND_DO_FCALL_BY_NAME, var(0), unused(), unused(), 0), ret(null_const())),
                      1, "ZEND_DO_FCALL_BY_NAME without a call begun", 1};
      case 10: return {ops(do_fcall(0, "strlen", 1), ret(null_const())), 1,
                       "Call to strlen() with 1 arguments, of which 0 were sent", 1};
      case 11: return {ops(op(ZEND_INIT_FCALL_BY_NAME, unused(), unused(), str("strlen")),
                           op(ZEND_DO_FCALL_BY_NAME, var(0), unused(), unused(), 2), ret(null_const())),
                       1, "Call to strlen() with 2 arguments, of which 0 were sent", 2};
      case 12: return {ops(do_fcall(0, "nope", 0), ret(null_const())), 1,
                       "Call to undefined function: nope()", 1};
      case 13: return {ops(op(ZEND_NEW, var(0), str("Nope"), unused()), ret(null_const())), 1,
                       "Cannot instantiate non-existent class: Nope", 1};
      case 14: return {ops(op(ZEND_BW_NOT, tmp(0), null_const(), unused()), ret(null_const())), 1,
                       "Unsupported operand types", 1};
      case 15: return {ops(op(ZEND_ASSIGN, var_unused(1), num(1), num(2)), ret(null_const())), 2,
                       "Cannot write to an operand of type 1: only variables can be written", 1};
      case 16: return {ops(op(ZEND_RECV, var(0), str("one"), unused()), ret(null_const())), 1,
                       "Invalid argument number operand", 1};
      default: return {ops(fetch_w(0, "a"), op(ZEND_UNSET_VAR, unused(), str("a"), unused()),
                           op(ZEND_ASSIGN, var_unused(1), var(0), num(5)), ret(null_const())),
                       2, "Temporary variable 0 points at a variable that may be gone", 3};
    }
  };
  for (int i = 0; i <= 17; ++i) {
    Case c = cases(i);
    zend_op_array *a = make_op_array(c.body, c.T);
    EXPECT_TRUE(run(a)) << c.message;
    destroy(a);
    EXPECT_EQ(last_message(), c.message);
    std::string shown =
        "\nFatal error: " + c.message + " in test.php on line " + std::to_string(c.line) + "\n";
    EXPECT_TRUE(output.size() >= shown.size() &&
                output.compare(output.size() - shown.size(), shown.size(), shown) == 0)
        << output;
    HostRequestEnd e = end();
    EXPECT_EQ(e.status, host_request_error) << c.message;
    EXPECT_EQ(e.error_type, E_ERROR) << c.message;
    tsrm_ls = begin_request();
    ended = false;
  }
}

// The same checks with errors told to return: the executor still stops.
TEST_F(Safety, ChecksHoldWhenErrorsReturn) {
  host_set_error_returns(true, tsrm_ls);
  zend_op_array *a = make_op_array(ops(echo(tmp(3)), echo(str("went on")), ret(null_const())), 1);
  EXPECT_TRUE(run(a));
  destroy(a);
  EXPECT_EQ(output.find("went on"), std::string::npos);
}

TEST_F(Safety, FunctionRecordsWithoutCodeAreNeverCalled) {
  // Image records of internal functions carry no handler.
  zend_function ghost;
  memset(&ghost, 0, sizeof ghost);
  ghost.internal_function.type = ZEND_INTERNAL_FUNCTION;
  ghost.internal_function.function_name = _estrdup("ghost");
  declare_function("ghost", ghost, tsrm_ls);
  zend_function method = ghost;

  EXPECT_TRUE(run(ops(send_val(num(1), 1), do_fcall(0, "ghost", 1), ret(null_const())), 1));
  EXPECT_EQ(last_message(), "Cannot call ghost(): its function record has no code");
  EXPECT_EQ(end().status, host_request_error);

  tsrm_ls = begin_request();
  ended = false;
  method.internal_function.function_name = _estrdup("spook");
  declare_class("haunted", "Haunted", nullptr, {{"spook", method}}, {}, tsrm_ls);
  EXPECT_TRUE(run(ops(op(ZEND_NEW, var(0), str("haunted"), unused()), fetch_w(1, "h"),
                      op(ZEND_ASSIGN, var_unused(2), var(1), var(0)), fetch_w(3, "h"),
                      op(ZEND_INIT_FCALL_BY_NAME, var(4), var(3), str("spook"), 1),
                      op(ZEND_DO_FCALL_BY_NAME, var(5), unused(), unused(), 0), ret(null_const())),
                  6));
  EXPECT_EQ(last_message(), "Cannot call spook(): its function record has no code");
}

TEST_F(Safety, WritingIntoAValueOfATemporaryLeavesNothingBehind) {
  // strtoupper("x") = 5; and ++ on it: the temporary's value takes the writes.
  ASSERT_FALSE(run(ops(send_val(str("x"), 1), do_fcall(0, "strtoupper", 1),
                       op(ZEND_ASSIGN, var_unused(1), var(0), num(5)), send_val(str("y"), 1),
                       do_fcall(2, "strtoupper", 1), op(ZEND_PRE_INC, var(3), var(2), unused()),
                       ret(var(3))),
                   4));
  EXPECT_EQ(describe(slot), "\"Z\"");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Safety, EndlessLoopEndsAtTheTimeLimit) {
  EG(timeout_seconds) = 1;
  EXPECT_TRUE(run(ops(op(ZEND_NOP, unused(), unused(), unused()), jump(0)), 0));
  EXPECT_EQ(last_message(), "Maximum execution time of 1 second exceeded");
}

struct HookCall {
  zend_op_array *op_array = nullptr;
  int calls = 0;
};

void record_hook(zend_op_array *op_array, void *context, void ***) {
  HookCall *call = static_cast<HookCall *>(context);
  call->op_array = op_array;
  ++call->calls;
}

TEST_F(Safety, ExecuteHookStandsInForTheMainOpArray) {
  HookCall call;
  host_set_execute_hook(record_hook, &call, tsrm_ls);
  zend_op_array *a = make_op_array(ops(echo(str("ran")), ret(null_const())), 0);
  EXPECT_FALSE(run(a));
  EXPECT_EQ(call.calls, 1);
  EXPECT_EQ(call.op_array, a);
  EXPECT_EQ(output, "");
  host_set_execute_hook(nullptr, nullptr, tsrm_ls);
  EXPECT_FALSE(run(ops(echo(str("ran")), ret(null_const())), 0));
  EXPECT_EQ(output, "ran");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

}  // namespace
