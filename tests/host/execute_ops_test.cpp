// Op arrays run by the executor: the return value and its refcount, string
// builders, variables with assignment, compound ops and ++/--, the fetch
// types, arrays, jumps and loops, constants, silence and exit.
#include "tests/host/execute_fixture.h"

namespace {

using namespace exec_test;
using Ops = ExecuteTest;

TEST_F(Ops, ReturnLeavesTheValueWithTheHostsRefcounts) {
  struct Case {
    const char *what;
    std::vector<Op> body;
    zend_uint T;
    std::string value;
    int refcount;
  };
  // Built one at a time: each case runs in a request of its own.
  auto cases = [](int i) -> Case {
    switch (i) {
      case 0:
        return {"a temporary is moved into a new zval",
                ops(op(ZEND_ADD, tmp(0), num(1), num(2)), ret(tmp(0))), 1, "3", 1};
      case 1:
        return {"a constant is copied", ops(ret(str("x"))), 0, "\"x\"", 1};
      case 2:
        return {"a cast gives a temporary",
                ops(op(ZEND_CAST, tmp(0), dbl(12.5), unused(), IS_STRING), ret(tmp(0))), 1,
                "\"12.5\"", 1};
      case 3:
        return {"a ternary's value is a temporary",
                ops(op(ZEND_QM_ASSIGN, tmp(0), str("q"), unused()), ret(tmp(0))), 1, "\"q\"", 1};
      case 4:
        return {"print gives 1", ops(op(ZEND_PRINT, tmp(0), str("p"), unused()), ret(tmp(0))), 1,
                "1", 1};
      case 5:
        return {"a boolean of a string",
                ops(op(ZEND_BOOL, tmp(0), str("0"), unused()),
                    op(ZEND_BOOL_NOT, tmp(1), tmp(0), unused()), ret(tmp(1))),
                2, "true", 1};
      default:
        return {"a global variable is shared",
                ops(assign(0, "g", str("kept")), fetch_r(2, "g"), ret(var(2))), 3, "\"kept\"", 2};
    }
  };
  for (int i = 0; i < 7; ++i) {
    Case c = cases(i);
    ASSERT_FALSE(run(c.body, c.T)) << c.what;
    ASSERT_NE(slot, nullptr) << c.what;
    EXPECT_EQ(describe(slot), c.value) << c.what;
    EXPECT_EQ(slot->refcount, c.refcount) << c.what;
    EXPECT_EQ(slot->is_ref, 0) << c.what;
    if (i == 6) {
      EXPECT_EQ(slot, find_global("g", tsrm_ls));
    }
    release_slot();
    restart();
  }
  // Without a return slot the value is released.
  zend_op_array *a = make_op_array(ops(op(ZEND_CONCAT, tmp(0), str("a"), str("b")), ret(tmp(0))), 1);
  EG(active_op_array) = a;
  EG(return_value_ptr_ptr) = nullptr;
  EXPECT_EQ(host_protect([&] { zend_execute(a, tsrm_ls); }, tsrm_ls), 0);
  destroy(a);
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Ops, StringBuildersAppendToTheirTemporary) {
  ASSERT_FALSE(run(ops(assign(0, "x", num(5)), op(ZEND_INIT_STRING, tmp(2), unused(), unused()),
                       op(ZEND_ADD_CHAR, tmp(2), tmp(2), num('a')),
                       op(ZEND_ADD_STRING, tmp(2), tmp(2), str("bc")), fetch_r(3, "x"),
                       op(ZEND_ADD_VAR, tmp(2), tmp(2), var(3)),
                       op(ZEND_ADD_VAR, tmp(2), tmp(2), dbl(0.5)), ret(tmp(2))),
                   4));
  EXPECT_EQ(describe(slot), "\"abc50.5\"");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Ops, AssignmentsShareCopyOnWriteAndCompoundOpsSeparate) {
  ASSERT_FALSE(run(
      ops(assign(0, "a", num(5)),
          fetch_w(2, "a"), op(ZEND_ASSIGN_ADD, var_unused(3), var(2), num(3)),
          fetch_w(4, "a"), op(ZEND_ASSIGN_CONCAT, var_unused(5), var(4), str("x")),
          fetch_r(6, "a"), fetch_w(7, "b"), op(ZEND_ASSIGN, var_unused(8), var(7), var(6)),
          fetch_w(9, "b"), op(ZEND_ASSIGN_CONCAT, var_unused(10), var(9), str("y")),
          fetch_r(11, "a"), echo(var(11)), echo(str(" ")), fetch_r(12, "b"), echo(var(12)),
          echo(str(" ")),
          assign(13, "i", num(1)),
          fetch_rw(15, "i"), op(ZEND_PRE_INC, var(16), var(15), unused()), echo(var(16)),
          fetch_rw(17, "i"), op(ZEND_POST_INC, tmp(18), var(17), unused()), echo(tmp(18)),
          fetch_r(19, "i"), echo(var(19)),
          // $c = $d = "s": the inner assignment's value is read
          fetch_w(21, "d"), op(ZEND_ASSIGN, var(22), var(21), str("s")), fetch_w(20, "c"),
          op(ZEND_ASSIGN, var_unused(23), var(20), var(22)), ret(null_const())),
      24));
  EXPECT_EQ(output, "8x 8xy 223");
  zval *a = find_global("a", tsrm_ls), *b = find_global("b", tsrm_ls);
  EXPECT_EQ(describe(a), "\"8x\"");
  EXPECT_EQ(a->refcount, 1);
  EXPECT_EQ(b->refcount, 1);
  zval *c = find_global("c", tsrm_ls), *d = find_global("d", tsrm_ls);
  EXPECT_EQ(c, d) << "an assigned variable shares the zval until one changes";
  EXPECT_EQ(c->refcount, 2);
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Ops, UndefinedVariableIsANoticeAndNull) {
  ASSERT_FALSE(run(ops(fetch_r(0, "nope"), echo(var(0)), echo(str("|")), ret(null_const())), 1));
  EXPECT_EQ(output, "\nNotice: Undefined variable: nope in test.php on line 1\n|");
  EXPECT_EQ(messages(), std::vector<std::string>{"8: Undefined variable: nope"});
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Ops, StaticAndGlobalFetchesUseTheirTables) {
  // function counter() { static $count = 0; $count++; return $count; }
  zend_function counter = make_function(
      ops(fetch_w(0, "count", ZEND_FETCH_STATIC), fetch_w(1, "count"),
          op(ZEND_ASSIGN_REF, node(IS_UNUSED, 0, unused_result), var(1), var(0)), fetch_rw(2, "count"),
          op(ZEND_POST_INC, tmp(3), var(2), unused()), op(ZEND_FREE, unused(), tmp(3), unused()),
          fetch_r(4, "count"), ret(var(4))),
      5, "counter");
  zval zero = long_value(0);
  zval *initial = static_cast<zval *>(_emalloc(sizeof(zval)));
  *initial = zero;
  initial->refcount = 1;
  counter.op_array.static_variables = static_cast<HashTable *>(_emalloc(sizeof(HashTable)));
  zend_hash_init(counter.op_array.static_variables, 0, nullptr,
                 reinterpret_cast<dtor_func_t>(_zval_ptr_dtor), 0);
  zend_hash_add_or_update(counter.op_array.static_variables, const_cast<char *>("count"), 6,
                          &initial, sizeof(zval *), nullptr, HASH_ADD);
  declare_function("counter", counter, tsrm_ls);
  // function show() { return $GLOBALS["g"]; } as a global fetch
  declare_function("show", make_function(ops(fetch(ZEND_FETCH_R, 0, "g", ZEND_FETCH_GLOBAL),
                                             ret(var(0))),
                                         1, "show"),
                   tsrm_ls);
  ASSERT_FALSE(run(ops(do_fcall(0, "counter", 0), echo(var(0)), echo(str(" ")),
                       do_fcall(1, "counter", 0), echo(var(1)), echo(str(" ")),
                       do_fcall(2, "counter", 0), echo(var(2)), echo(str(" ")),
                       assign(3, "g", str("glob")), do_fcall(5, "show", 0), echo(var(5)),
                       ret(null_const())),
                   6));
  EXPECT_EQ(output, "1 2 3 glob");
  EXPECT_EQ(find_global("count", tsrm_ls), nullptr) << "the static stays in its function";
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Ops, ArraysAreBuiltFetchedAndGrown) {
  ASSERT_FALSE(run(
      ops(op(ZEND_INIT_ARRAY, tmp(0), num(1), str("a")),
          op(ZEND_ADD_ARRAY_ELEMENT, tmp(0), num(2), unused()), assign(1, "arr", tmp(0)),
          // $arr[] = 3;
          fetch_w(3, "arr"), op(ZEND_FETCH_DIM_W, var(4), var(3), unused()),
          op(ZEND_ASSIGN, var_unused(5), var(4), num(3)),
          // $m[1][2] = "x"; on an undefined $m
          fetch_w(6, "m"), op(ZEND_FETCH_DIM_W, var(7), var(6), num(1)),
          op(ZEND_FETCH_DIM_W, var(8), var(7), num(2)),
          op(ZEND_ASSIGN, var_unused(9), var(8), str("x")),
          fetch_r(10, "arr"), op(ZEND_FETCH_DIM_R, var(11), var(10), str("a")), echo(var(11)),
          fetch_r(12, "arr"), op(ZEND_FETCH_DIM_R, var(13), var(12), str("zz")), echo(var(13)),
          fetch_r(14, "arr"), op(ZEND_FETCH_DIM_R, var(15), var(14), str("1")), echo(var(15)),
          ret(null_const())),
      16));
  EXPECT_EQ(describe(find_global("arr", tsrm_ls)), R"({"a":1,0:2,1:3})");
  EXPECT_EQ(describe(find_global("m", tsrm_ls)), "{1:{2:\"x\"}}");
  EXPECT_EQ(messages(), std::vector<std::string>{"8: Undefined index: zz"});
  EXPECT_EQ(output.substr(0, 1), "1");
  EXPECT_EQ(output.substr(output.size() - 1), "3");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Ops, JumpsRunLoopsAndBranches) {
  ASSERT_FALSE(run(
      ops(assign(0, "s", num(0)), assign(2, "i", num(1)),
          /* 4 */ fetch_r(4, "i"), op(ZEND_IS_SMALLER_OR_EQUAL, tmp(5), var(4), num(5)),
          /* 6 */ op(ZEND_JMPZ, unused(), tmp(5), unused(14)),
          fetch_r(6, "i"), fetch_w(7, "s"), op(ZEND_ASSIGN_ADD, var_unused(8), var(7), var(6)),
          fetch_rw(9, "i"), op(ZEND_POST_INC, tmp(10), var(9), unused()),
          op(ZEND_FREE, unused(), tmp(10), unused()), /* 13 */ jump(4),
          /* 14 */ fetch_r(11, "s"), echo(var(11)),
          /* 16 */ op(ZEND_JMPZNZ, unused(), num(0), unused(18), 17),
          /* 17 */ echo(str("T")), /* 18 */ echo(str("Z")),
          /* 19 */ op(ZEND_JMPZ_EX, tmp(12), num(0), unused(21)), echo(str("skipped")),
          /* 21 */ echo(tmp(12)),
          /* 22 */ op(ZEND_JMPNZ_EX, tmp(13), str("a"), unused(24)), echo(str("skipped")),
          /* 24 */ echo(tmp(13)), ret(null_const())),
      14));
  EXPECT_EQ(output, "15Z1");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Ops, ForeachVisitsKeysAndValuesUntilBreak) {
  // foreach (array("a" => 1, "b" => 2, "c" => 3) as $k => $v) { if ($v == 3) break; echo $k, $v; }
  zend_op_array *a = make_op_array(
      ops(/* 0 */ op(ZEND_FE_RESET, var(0),
                     constant(array_value({{"a", long_value(1)}, {"b", long_value(2)},
                                           {"c", long_value(3)}})),
                     unused()),
          /* 1 */ op(ZEND_FE_FETCH, tmp(1), var(0), unused(18)),
          op(ZEND_FETCH_DIM_TMP_VAR, var(2), tmp(1), num(0)),
          op(ZEND_FETCH_DIM_TMP_VAR, var(3), tmp(1), num(1)),
          fetch_w(4, "v"), op(ZEND_ASSIGN, var_unused(5), var(4), var(2)),
          fetch_w(6, "k"), op(ZEND_ASSIGN, var_unused(7), var(6), var(3)),
          op(ZEND_FREE, unused(), tmp(1), unused()),
          /* 9 */ fetch_r(8, "v"), op(ZEND_IS_EQUAL, tmp(9), var(8), num(3)),
          op(ZEND_JMPZ, unused(), tmp(9), unused(13)),
          /* 12 */ op(ZEND_BRK, unused(), unused(0), unused()),
          /* 13 */ fetch_r(10, "k"), echo(var(10)), fetch_r(11, "v"), echo(var(11)), jump(1),
          /* 18 */ op(ZEND_SWITCH_FREE, unused(), var(0), unused(), 1), echo(str("done")),
          ret(null_const())),
      12);
  a->brk_cont_array = static_cast<zend_brk_cont_element *>(_emalloc(sizeof(zend_brk_cont_element)));
  a->brk_cont_array[0] = zend_brk_cont_element{1, 18, -1};
  a->last_brk_cont = 1;
  ASSERT_FALSE(run(a));
  EXPECT_EQ(output, "a1b2done");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Ops, ConstantsResolveOrAreTakenForTheirName) {
  ASSERT_FALSE(run(
      ops(op(ZEND_FETCH_CONSTANT, tmp(0), str("TRUE"), unused()), echo(tmp(0)), echo(str(",")),
          op(ZEND_FETCH_CONSTANT, tmp(1), str("PHP_VERSION"), unused()), echo(tmp(1)),
          echo(str(",")), op(ZEND_FETCH_CONSTANT, tmp(2), str("E_ALL"), unused()), echo(tmp(2)),
          echo(str(",")), op(ZEND_FETCH_CONSTANT, tmp(3), str("FOO"), unused()), echo(tmp(3)),
          echo(str(",")), send_val(str("FOO"), 1), send_val(num(7), 2), do_fcall(4, "define", 2),
          echo(var(4)), echo(str(",")), op(ZEND_FETCH_CONSTANT, tmp(5), str("FOO"), unused()),
          echo(tmp(5)), echo(str(",")), op(ZEND_FETCH_CONSTANT, tmp(6), str("null"), unused()),
          echo(tmp(6)), ret(null_const())),
      7));
  EXPECT_EQ(messages(),
            std::vector<std::string>{"8: Use of undefined constant FOO - assumed 'FOO'"});
  EXPECT_NE(output.find("1,4.3.11,2047,"), std::string::npos) << output;
  EXPECT_NE(output.find("\nFOO,1,7,"), std::string::npos) << output;
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Ops, SilenceHidesMessagesAndRestoresTheLevel) {
  ASSERT_FALSE(run(ops(op(ZEND_BEGIN_SILENCE, tmp(0), unused(), unused()), fetch_r(1, "hidden"),
                       echo(var(1)), op(ZEND_END_SILENCE, unused(), tmp(0), unused()),
                       fetch_r(2, "shown"), echo(var(2)), ret(null_const())),
                   3));
  EXPECT_EQ(output, "\nNotice: Undefined variable: shown in test.php on line 5\n");
  EXPECT_EQ(EG(error_reporting), 2047);
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Ops, ExitEndsTheScriptWithItsStatus) {
  struct Case {
    int operand;  // 0 none, 1 a long, 2 a string
    long code;    // the long
    int status;
    std::string output;
  } cases[] = {{1, 3, 3, "before"}, {1, -2, 254, "before"}, {2, 0, 0, "beforebye"}, {0, 0, 0, "before"}};
  for (const Case &c : cases) {
    znode what = c.operand == 1 ? num(c.code) : c.operand == 2 ? str("bye") : unused();
    zend_op_array *a =
        make_op_array(ops(echo(str("before")), op(ZEND_EXIT, unused(), what, unused()),
                          echo(str("after")), ret(null_const())),
                      0);
    EXPECT_TRUE(run(a));
    destroy(a);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(host_exit_status(tsrm_ls), c.status);
    EXPECT_EQ(host_request_status(tsrm_ls), host_request_ok) << "exit is no failure";
    restart();
  }
}

}  // namespace
