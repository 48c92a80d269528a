// The host's built-in functions, called from op arrays: var_dump and
// print_r in the host's formats, sprintf and number_format, and the string,
// array, type and existence functions.
#include <functional>

#include "tests/host/execute_fixture.h"

namespace {

using namespace exec_test;
using Builtins = ExecuteTest;

// Runs name(args...) and leaves its value in `slot`. Returns whether the
// script ran to its end.
bool call(ExecuteTest &t, const std::string &name, const std::vector<znode> &args) {
  std::vector<Op> body;
  for (size_t i = 0; i < args.size(); ++i) body.push_back(send_val(args[i], static_cast<zend_uint>(i + 1)));
  body.push_back(do_fcall(0, name, args.size()));
  body.push_back(ret(var(0)));
  return !t.run(make_op_array(body, 1));
}

struct Call {
  std::string name;
  std::vector<std::function<znode()>> args;
  std::string expected;
  std::string message = "";
};

// Each argument is made when its case runs, in the request's allocator.
std::function<znode()> S(std::string text) { return [text] { return str(text); }; }
std::function<znode()> N(long l) { return [l] { return num(l); }; }
std::function<znode()> D(double d) { return [d] { return dbl(d); }; }
std::function<znode()> B(bool b) { return [b] { return boolean(b); }; }
std::function<znode()> Null() { return [] { return null_const(); }; }
std::function<znode()> A(std::vector<std::string> texts) {
  return [texts] {
    std::vector<std::pair<std::string, zval>> elements;
    for (const std::string &t : texts) elements.push_back({"", string_value(t)});
    return constant(array_value(elements));
  };
}
std::function<znode()> Numbers(std::vector<long> numbers) {
  return [numbers] {
    std::vector<std::pair<std::string, zval>> elements;
    for (long n : numbers) elements.push_back({"", long_value(n)});
    return constant(array_value(elements));
  };
}

void run_calls(ExecuteTest &t, const std::vector<Call> &calls) {
  for (const Call &c : calls) {
    std::vector<znode> args;
    for (const auto &make : c.args) args.push_back(make());
    size_t before = host_errors(t.tsrm_ls).size();
    ASSERT_TRUE(call(t, c.name, args)) << c.name;
    EXPECT_EQ(describe(t.slot), c.expected) << c.name << " " << c.expected;
    std::string message = host_errors(t.tsrm_ls).size() > before ? t.last_message() : "";
    EXPECT_EQ(message, c.message) << c.name << " " << c.expected;
    t.release_slot();
  }
}

TEST_F(Builtins, VarDumpAndPrintRWriteTheHostsFormats) {
  auto nested = [] {
    return constant(array_value({{"", long_value(1)},
                                 {"a", array_value({{"", bool_value(true)}, {"", null_value()}})},
                                 {"", double_value(1.5)},
                                 {"", string_value("x")}}));
  };
  ASSERT_TRUE(call(*this, "var_dump", {nested()}));
  EXPECT_EQ(output,
            "array(4) {\n  [0]=>\n  int(1)\n  [\"a\"]=>\n  array(2) {\n    [0]=>\n    bool(true)\n"
            "    [1]=>\n    NULL\n  }\n  [1]=>\n  float(1.5)\n  [2]=>\n  string(1) \"x\"\n}\n");
  release_slot();
  ASSERT_TRUE(call(*this, "print_r", {nested()}));
  const std::string readable =
      "Array\n(\n    [0] => 1\n    [a] => Array\n        (\n            [0] => 1\n"
      "            [1] => \n        )\n\n    [1] => 1.5\n    [2] => x\n)\n";
  EXPECT_EQ(output, readable);
  EXPECT_EQ(describe(slot), "true");
  release_slot();
  ASSERT_TRUE(call(*this, "print_r", {nested(), boolean(true)}));
  EXPECT_EQ(output, "");
  EXPECT_EQ(describe(slot), "\"" + readable + "\"");
  release_slot();

  declare_class("box", "Box", nullptr, {}, {{"w", long_value(2)}}, tsrm_ls);
  ASSERT_FALSE(run(ops(op(ZEND_NEW, var(0), str("box"), unused()), send_var(var(0), 1),
                       do_fcall(1, "var_dump", 1), ret(null_const())),
                   2));
  EXPECT_EQ(output, "object(Box)(1) {\n  [\"w\"]=>\n  int(2)\n}\n");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Builtins, FormattingFunctions) {
  run_calls(*this, {
      {"sprintf", {S("%05.2f"), D(3.14159)}, "\"03.14\""},
      {"sprintf", {S("%s-%d"), S("a"), S("12abc")}, "\"a-12\""},
      {"sprintf", {S("%'*8s|%-4d|"), S("ab"), N(7)}, "\"******ab|7   |\""},
      {"sprintf", {S("%x %X %o %b %c"), N(255), N(255), N(8), N(5), N(65)}, "\"ff FF 10 101 A\""},
      {"sprintf", {S("%2$s %1$s"), S("a"), S("b")}, "\"b a\""},
      {"sprintf", {S("%05d %+d %+d %.2s 100%%"), N(-3), N(5), N(-5), S("abc")},
       "\"-0003 +5 -5 ab 100%\""},
      {"sprintf", {S("%u"), N(-1)}, "\"" + std::to_string(static_cast<unsigned long>(-1)) + "\""},
      {"sprintf", {S("%e"), D(1234.5)}, "\"1.234500e+03\""},
      {"sprintf", {S("%d %d"), N(1)}, "false", "Too few arguments"},
      {"number_format", {D(1234567.891), N(2)}, "\"1,234,567.89\""},
      {"number_format", {D(1234.5)}, "\"1,235\""},
      {"number_format", {D(-1234.567), N(2), S(","), S(".")}, "\"-1.234,57\""},
      {"number_format", {D(0.5)}, "\"1\""},
  });
  ASSERT_TRUE(call(*this, "printf", {str("[%3d]"), num(7)}));
  EXPECT_EQ(output, "[  7]");
  EXPECT_EQ(describe(slot), "5");
  release_slot();
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Builtins, StringArrayAndTypeFunctions) {
  run_calls(*this, {
      {"strlen", {S("abc")}, "3"},
      {"strtoupper", {S("aBc")}, "\"ABC\""},
      {"strtolower", {S("aBc")}, "\"abc\""},
      {"ucfirst", {S("abc")}, "\"Abc\""},
      {"str_repeat", {S("ab"), N(3)}, "\"ababab\""},
      {"str_repeat", {S("x"), N(-1)}, "null", "Second argument has to be greater than or equal to 0"},
      {"strrev", {S("abc")}, "\"cba\""},
      {"substr", {S("abcdef"), N(1), N(3)}, "\"bcd\""},
      {"substr", {S("abc"), N(-2)}, "\"bc\""},
      {"substr", {S("abc"), N(5)}, "false"},
      {"substr", {S("abcdef"), N(1), N(-2)}, "\"bcd\""},
      {"substr", {S("abc"), N(-5), N(1)}, "\"a\""},
      {"strpos", {S("hello"), S("l")}, "2"},
      {"strpos", {S("hello"), S("z")}, "false"},
      {"str_replace", {S("a"), S("b"), S("banana")}, "\"bbnbnb\""},
      {"str_replace", {A({"a", "n"}), A({"1"}), S("banana")}, "\"b111\""},
      {"str_replace", {S("a"), S("o"), A({"cat", "bat"})}, "{0:\"cot\",1:\"bot\"}"},
      {"trim", {S("  x \n")}, "\"x\""},
      {"rtrim", {S("xyy"), S("y")}, "\"x\""},
      {"implode", {S(","), Numbers({1, 2})}, "\"1,2\""},
      {"implode", {Numbers({1, 2}), S("-")}, "\"1-2\""},
      {"explode", {S(","), S("a,b,,c")}, "{0:\"a\",1:\"b\",2:\"\",3:\"c\"}"},
      {"explode", {S(","), S("a,b,c"), N(2)}, "{0:\"a\",1:\"b,c\"}"},
      {"count", {Numbers({1, 2, 3})}, "3"},
      {"count", {Null()}, "0"},
      {"count", {S("x")}, "1"},
      {"in_array", {S("1"), Numbers({1, 2})}, "true"},
      {"in_array", {S("1"), Numbers({1}), B(true)}, "false"},
      {"intval", {S("12abc")}, "12"},
      {"intval", {S("ff"), N(16)}, "255"},
      {"gettype", {D(1.5)}, "\"double\""},
      {"is_numeric", {S("1e3")}, "true"},
      {"is_numeric", {S("abc")}, "false"},
      {"is_string", {S("")}, "true"},
      {"is_array", {Numbers({})}, "true"},
      {"abs", {N(-5)}, "5"},
      {"round", {D(2.5)}, "3d"},
      {"floor", {D(2.7)}, "2d"},
      {"chr", {N(65)}, "\"A\""},
      {"ord", {S("a")}, "97"},
      {"strval", {D(1.5)}, "\"1.5\""},
      {"function_exists", {S("STRLEN")}, "true"},
      {"function_exists", {S("nope")}, "false"},
      {"class_exists", {S("nope")}, "false"},
      {"defined", {S("E_ALL")}, "true"},
      {"strlen", {}, "null", "Wrong parameter count for strlen()"},
  });
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Builtins, ClassFunctionsNameClassesAndParents) {
  zend_class_entry *base = declare_class("base", "Base", nullptr,
                                         {{"hi", make_function(ops(ret(null_const())), 0, "hi")}},
                                         {}, tsrm_ls);
  declare_class("kid", "Kid", base, {}, {}, tsrm_ls);
  auto with_kid = [](const std::string &function, std::vector<znode> extra) {
    std::vector<Op> body = ops(op(ZEND_NEW, var(0), str("kid"), unused()), send_var(var(0), 1));
    for (size_t i = 0; i < extra.size(); ++i) body.push_back(send_val(extra[i], static_cast<zend_uint>(i + 2)));
    body.push_back(do_fcall(1, function, extra.size() + 1));
    body.push_back(ret(var(1)));
    return body;
  };
  struct Case {
    std::string function;
    std::vector<std::function<znode()>> extra;
    std::string expected;
  } cases[] = {
      {"get_class", {}, "\"Kid\""},
      {"get_parent_class", {}, "\"Base\""},
      {"method_exists", {S("HI")}, "true"},
      {"method_exists", {S("nope")}, "false"},
  };
  for (const Case &c : cases) {
    std::vector<znode> extra;
    for (const auto &make : c.extra) extra.push_back(make());
    ASSERT_FALSE(run(with_kid(c.function, extra), 2)) << c.function;
    EXPECT_EQ(describe(slot), c.expected) << c.function;
    release_slot();
  }
  run_calls(*this, {{"get_parent_class", {S("KID")}, "\"Base\""},
                    {"get_parent_class", {S("base")}, "false"},
                    {"get_class", {N(1)}, "false"},
                    {"class_exists", {S("Kid")}, "true"}});
  EXPECT_EQ(end().live_blocks, 0u);
}

}  // namespace
