// Calls: user functions with arguments, defaults and missing arguments,
// internal functions called from user code, calls by name and by
// reference, objects with constructors and methods found through their
// parents, declarations bound under run-time keys, and the nesting limit.
#include "tests/host/execute_fixture.h"

namespace {

using namespace exec_test;
using Calls = ExecuteTest;

// return $a . $b;
std::vector<Op> concat_and_return(zend_uint first) {
  return ops(fetch_r(first, "a"), fetch_r(first + 1, "b"),
             op(ZEND_CONCAT, tmp(first + 2), var(first), var(first + 1)), ret(tmp(first + 2)));
}

TEST_F(Calls, UserFunctionsTakeArgumentsAndDefaults) {
  // function f($a, $b = "dflt") { return $a . $b; }   function g($a, $b) { ... }
  declare_function("f",
                   make_function(ops(receive(0, "a", 1), fetch_w(1, "b"),
                                     op(ZEND_RECV_INIT, var(1), num(2), str("dflt")),
                                     concat_and_return(2)),
                                 5, "f"),
                   tsrm_ls);
  declare_function("g", make_function(ops(receive(0, "a", 1), receive(1, "b", 2), concat_and_return(2)), 5, "g"),
                   tsrm_ls);
  ASSERT_FALSE(run(ops(send_val(str("x"), 1), do_fcall(0, "f", 1), echo(var(0)), echo(str("|")),
                       send_val(str("x"), 1), send_val(str("y"), 2), do_fcall(1, "f", 2),
                       echo(var(1)), echo(str("|")), send_val(str("x"), 1), do_fcall(2, "g", 1),
                       echo(var(2)), ret(null_const())),
                   3));
  EXPECT_EQ(messages(), std::vector<std::string>{"2: Missing argument 2 for g()"});
  EXPECT_EQ(output, "xdflt|xy|\nWarning: Missing argument 2 for g() in test.php on line 4\nx");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Calls, UserFunctionsCallInternalFunctionsAndAreCalledByName) {
  // function shout($s) { return strtoupper($s) . strlen($s); }
  declare_function("shout",
                   make_function(ops(receive(0, "s", 1), fetch_r(1, "s"), send_var(var(1), 1),
                                     do_fcall(2, "strtoupper", 1), fetch_r(3, "s"),
                                     send_var(var(3), 1), do_fcall(4, "strlen", 1),
                                     op(ZEND_CONCAT, tmp(5), var(2), var(4)), ret(tmp(5))),
                                 6, "shout"),
                   tsrm_ls);
  ASSERT_FALSE(run(ops(op(ZEND_INIT_FCALL_BY_NAME, unused(), unused(), str("Shout")),
                       send_val(str("abc"), 1, ZEND_DO_FCALL_BY_NAME),
                       op(ZEND_DO_FCALL_BY_NAME, var(0), unused(), unused(), 1), ret(var(0))),
                   1));
  EXPECT_EQ(describe(slot), "\"ABC3\"");
  EXPECT_EQ(slot->refcount, 1);
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Calls, ReferenceArgumentsChangeTheCallersVariable) {
  // function inc(&$x) { ++$x; }
  declare_function("inc",
                   make_function(ops(receive(0, "x", 1), fetch_rw(1, "x"),
                                     op(ZEND_PRE_INC, var_unused(2), var(1), unused()),
                                     ret(null_const())),
                                 3, "inc", {BYREF_FORCE}),
                   tsrm_ls);
  Op by_function = fetch(ZEND_FETCH_FUNC_ARG, 4, "n");
  by_function.extended_value = 1;
  ASSERT_FALSE(run(ops(assign(0, "n", num(1)),
                       // inc($n); with the callee known
                       fetch_w(2, "n"), op(ZEND_SEND_REF, unused(), var(2), unused(1), ZEND_DO_FCALL),
                       op(ZEND_DO_FCALL, var_unused(3), str("inc"), unused(), 1),
                       // the same with the callee found at run time
                       op(ZEND_INIT_FCALL_BY_NAME, unused(), unused(), str("inc")), by_function,
                       send_var(var(4), 1, ZEND_DO_FCALL_BY_NAME),
                       op(ZEND_DO_FCALL_BY_NAME, var_unused(5), unused(), unused(), 1),
                       fetch_r(6, "n"), ret(var(6))),
                   7));
  EXPECT_EQ(describe(slot), "3");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

// new Class(argument) into var(object), then its constructor; `after` is the
// op after the call.
std::vector<Op> new_object(zend_uint object, const std::string &class_name,
                           const std::string &argument, zend_uint after) {
  return ops(op(ZEND_NEW, var(object), str(class_name), unused()),
             op(ZEND_JMP_NO_CTOR, unused(), var(object), unused(after)),
             op(ZEND_INIT_FCALL_BY_NAME, unused(), var(object), str(class_name), 1 | ctor_call),
             send_val(str(argument), 1, ZEND_DO_FCALL_BY_NAME),
             op(ZEND_DO_FCALL_BY_NAME, var_unused(object + 1), unused(), unused(), 1));
}

// $variable->method() into var(result); uses three temporaries from `first`.
std::vector<Op> method_call(zend_uint first, const std::string &variable, const std::string &method) {
  return ops(fetch_w(first, variable),
             op(ZEND_INIT_FCALL_BY_NAME, var(first + 1), var(first), str(method), 1),
             op(ZEND_DO_FCALL_BY_NAME, var(first + 2), unused(), unused(), 0));
}

TEST_F(Calls, ObjectsRunConstructorsAndMethodsFoundThroughTheParent) {
  // class Base { var $name = "base"; function Base($n) { $this->name = $n; }
  //   function hello() { return "hello " . $this->name; } function who() { return get_class($this); } }
  // class Kid extends Base { function hello() { return parent::hello() . "!"; } }
  // class Plain {}
  zend_function ctor = make_function(
      ops(receive(0, "n", 1), fetch_r(1, "n"), fetch_w(2, "this"),
          op(ZEND_FETCH_OBJ_W, var(3), var(2), str("name")),
          op(ZEND_ASSIGN, var_unused(4), var(3), var(1)), ret(null_const())),
      5, "base");
  zend_function hello = make_function(
      ops(fetch_r(0, "this"), op(ZEND_FETCH_OBJ_R, var(1), var(0), str("name")),
          op(ZEND_CONCAT, tmp(2), str("hello "), var(1)), ret(tmp(2))),
      3, "hello");
  zend_function who = make_function(
      ops(fetch_r(0, "this"), send_var(var(0), 1), do_fcall(1, "get_class", 1), ret(var(1))), 2,
      "who");
  zend_function kid_hello = make_function(
      ops(op(ZEND_INIT_FCALL_BY_NAME, unused(), str("parent"), str("hello"), 1),
          op(ZEND_DO_FCALL_BY_NAME, var(0), unused(), unused(), 0),
          op(ZEND_CONCAT, tmp(1), var(0), str("!")), ret(tmp(1))),
      2, "hello");
  zend_class_entry *base = declare_class("base", "Base", nullptr,
                                         {{"base", ctor}, {"hello", hello}, {"who", who}},
                                         {{"name", string_value("base")}}, tsrm_ls);
  declare_class("kid", "Kid", base, {{"hello", kid_hello}}, {}, tsrm_ls);
  declare_class("plain", "Plain", nullptr, {}, {}, tsrm_ls);

  ASSERT_FALSE(run(
      ops(/* 0 */ new_object(0, "Kid", "kid", 5), fetch_w(2, "k"),
          op(ZEND_ASSIGN, var_unused(3), var(2), var(0)),
          method_call(4, "k", "hello"), echo(var(6)), echo(str(" ")),
          method_call(7, "k", "who"), echo(var(9)), echo(str(" ")),
          // a class without a constructor skips the call
          /* 17 */ new_object(10, "Plain", "unused", 22), fetch_w(12, "p"),
          op(ZEND_ASSIGN, var_unused(13), var(12), var(10)),
          fetch_r(14, "k"), op(ZEND_FETCH_OBJ_R, var(15), var(14), str("name")), echo(var(15)),
          ret(null_const())),
      16));
  EXPECT_EQ(output, "hello kid! Kid kid");
  zval *k = find_global("k", tsrm_ls);
  EXPECT_EQ(describe(k), "Kid{\"name\":\"kid\"}");
  EXPECT_EQ(k->refcount, 1);
  EXPECT_EQ(describe(find_global("p", tsrm_ls)), "Plain{}");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Calls, ReferenceToANewObjectHoldsItAlone) {
  // $o = &new Thing;
  declare_class("thing", "Thing", nullptr, {}, {{"n", long_value(1)}}, tsrm_ls);
  ASSERT_FALSE(run(ops(op(ZEND_NEW, var(0), str("Thing"), unused()),
                       op(ZEND_JMP_NO_CTOR, unused(), var(0), unused(2)), fetch_w(1, "o"),
                       op(ZEND_ASSIGN_REF, var_unused(2), var(1), var(0)), ret(null_const())),
                   3));
  zval *o = find_global("o", tsrm_ls);
  EXPECT_EQ(describe(o), "Thing{\"n\":1}");
  EXPECT_EQ(o->refcount, 1);
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Calls, DeclarationsBindRunTimeKeysToTheirNames) {
  const std::string function_key("\0fx", 3), class_key("\0kx", 3);
  declare_function(function_key, make_function(ops(ret(str("from f"))), 0, "f"), tsrm_ls);
  zend_function hello = make_function(ops(ret(str("inherited"))), 0, "hello");
  zend_class_entry *base = declare_class("base", "Base", nullptr, {{"hello", hello}}, {}, tsrm_ls);
  declare_class(class_key, "kid", nullptr, {}, {}, tsrm_ls);
  auto declaring = [&](const std::string &key, const std::string &name, ulong kind) {
    return op(ZEND_DECLARE_FUNCTION_OR_CLASS, unused(), str(key), str(name), kind);
  };
  ASSERT_FALSE(run(ops(declaring(function_key, "f", ZEND_DECLARE_FUNCTION),
                       declaring(class_key, "base:kid", ZEND_DECLARE_INHERITED_CLASS),
                       do_fcall(0, "F", 0), echo(var(0)), echo(str(" ")),
                       op(ZEND_NEW, var(1), str("kid"), unused()), fetch_w(2, "o"),
                       op(ZEND_ASSIGN, var_unused(3), var(2), var(1)), method_call(4, "o", "hello"),
                       echo(var(6)), ret(null_const())),
                   7));
  EXPECT_EQ(output, "from f inherited");
  zend_class_entry *kid = host_find_class("kid", 3, tsrm_ls);
  ASSERT_NE(kid, nullptr);
  EXPECT_EQ(kid->parent, base);

  // Binding the name a second time is a fatal error.
  EXPECT_TRUE(run(ops(declaring(function_key, "f", ZEND_DECLARE_FUNCTION), ret(null_const())), 0));
  EXPECT_EQ(last_message(), "Cannot redeclare f()");
  EXPECT_EQ(end().status, host_request_error);
}

TEST_F(Calls, EndlessRecursionEndsTheScript) {
  declare_function("r", make_function(ops(do_fcall(0, "r", 0), ret(null_const())), 1, "r"), tsrm_ls);
  EXPECT_TRUE(run(ops(do_fcall(0, "r", 0), ret(null_const())), 1));
  EXPECT_EQ(last_message(), "Maximum function nesting level of 256 reached");
  HostRequestEnd e = end();
  EXPECT_EQ(e.status, host_request_error);
  EXPECT_EQ(e.error_type, E_ERROR);
}

}  // namespace
