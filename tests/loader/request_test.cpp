// kestralon_load within a request: the template key it leaves, the stub check
// and comment of the first script only, an image that yields no op array,
// a call without its argument, and the return value handed to the caller.
#include "tests/loader/loader_fixture.h"

namespace {

using RequestTest = LoaderTest;

std::string template_key_now(void ***tsrm_ls) {
  return LG(template_key) ? std::string(LG(template_key)) : std::string("(none)");
}

TEST_F(RequestTest, KeepsTheTemplateKeyOfTheLastTagFiveRecord) {
  struct Case {
    const char *name;
    Records inner;
    std::string key;
  } cases[] = {
      {"tag 5 present", Records().template_key("tk-1").end(), "tk-1"},
      {"tag 5 absent", Records().signature("s").end(), build_key},
      {"tag 5 empty", Records().template_key("").end(), build_key},
      {"tag 5 repeated", Records().template_key("first").signature("s").template_key("second").end(), "second"},
      {"an empty tag 5 forgets the one before", Records().template_key("first").template_key("").end(), build_key},
      {"tag 5 without its zero", Records().tag_counted(5, "bare").end(), "bare"},
  };
  for (Case &c : cases)
    for (int32_t version : {9, 12}) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
      begin();
      EXPECT_EQ(run(seal_payload(echo_payload(version, Packing::lzo1x_999, c.inner.bytes), build_key)), 0);
      EXPECT_EQ(template_key_now(tsrm_ls), c.key);
      EXPECT_EQ(LG(script_loaded), 1);
      EXPECT_EQ(end().live_blocks, 0u);
    }
}

TEST_F(RequestTest, OnlyTheFirstScriptChecksItsStub) {
  begin();
  EXPECT_EQ(run(seal_payload(echo_payload(12, Packing::stored, Records().template_key("one").end().bytes),
                             build_key)),
            0);
  // The second script's file does not exist: it is never read.
  EXPECT_EQ(run(seal_payload(echo_payload(10, Packing::lzo1x_1, Records().template_key("two").end().bytes),
                             build_key),
                "/nonexistent/second.php"),
            0);
  EXPECT_EQ(output(), "okok");
  EXPECT_EQ(messages(), std::vector<std::string>{});
  EXPECT_EQ(template_key_now(tsrm_ls), "two");
  EXPECT_EQ(end().live_blocks, 0u);

  // A new request checks again.
  begin();
  EXPECT_EQ(run(seal_payload(echo_payload(12), build_key), "/nonexistent/second.php"), 1);
  EXPECT_EQ(messages(), std::vector<std::string>{"could not read file - /nonexistent/second.php"});
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(RequestTest, AnImageWithoutOpArrayGivesFalseAndLeavesTheRequestUnloaded) {
  ImageRecord bad;
  bad.magic = "KESTRALOX";
  std::string payload = seal_payload(Payload{.version = 12, .image = encode_image(bad)}, build_key);
  begin("__ksinfo__");
  host_set_error_returns(true, tsrm_ls);
  activate_stub();
  EXPECT_EQ(call("kestralon_load", {payload}), 0);
  EXPECT_EQ(result.type, IS_BOOL);
  EXPECT_EQ(result.value.lval, 0);
  EXPECT_EQ(messages(), std::vector<std::string>{"Kestralon Loader - incorrect signature"});
  EXPECT_EQ(LG(script_loaded), 0);
  std::string comment = "<!-- Kestralon loader 5.0.1\nInternal ver: 0x0000000C\nZend ver: 1\n-->\n";
  EXPECT_EQ(output().find(comment), 0u);
  // So the next call writes the comment again, and checks its stub again.
  EXPECT_EQ(call("kestralon_load", {payload}), 0);
  EXPECT_EQ(result.type, IS_BOOL);
  EXPECT_EQ(output().find(comment), 0u);
  activate_stub("/nonexistent/stub.php");
  EXPECT_EQ(call("kestralon_load", {payload}), 1);
  EXPECT_EQ(messages().back(), "could not read file - /nonexistent/stub.php");
  host_set_error_returns(false, tsrm_ls);
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(RequestTest, WithoutItsArgumentNothingElseHappens) {
  begin("__ksinfo__");
  activate_stub("/nonexistent/stub.php");
  EXPECT_EQ(call("kestralon_load", {}), 0);
  EXPECT_EQ(result.type, IS_NULL);
  EXPECT_EQ(messages(), std::vector<std::string>{"Wrong parameter count for kestralon_load()"});
  EXPECT_EQ(errors()[0].type, E_WARNING);
  EXPECT_EQ(output().find("<!--"), std::string::npos);
  EXPECT_EQ(LG(template_key), nullptr);
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(RequestTest, HandsTheScriptsReturnValueToTheCaller) {
  struct Case {
    const char *name;
    ImageValue value;
    int type;
    std::string text;  // string values
    long number;       // other values
  } cases[] = {
      {"integer", value_long(-42), IS_LONG, "", -42},
      {"string", value_string(std::string_view("a\0b", 3)), IS_STRING, std::string("a\0b", 3), 0},
      {"null", value_null(), IS_NULL, "", 0},
      {"boolean", value_bool(1), IS_BOOL, "", 1},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    ImageRecord image;
    image.main = echo_main("", c.value);
    std::string payload = seal_payload(Payload{.version = 11, .image = encode_image(image)}, build_key);
    begin();
    activate_stub();
    ASSERT_EQ(call("kestralon_load", {payload}), 0);
    EXPECT_EQ(result.type, c.type);
    EXPECT_EQ(result.refcount, 1);
    EXPECT_EQ(result.is_ref, 0);
    if (c.type == IS_STRING) {
      EXPECT_EQ(result_string(), c.text);
    } else if (c.type != IS_NULL) {
      EXPECT_EQ(result.value.lval, c.number);
    }
    EXPECT_EQ(end().live_blocks, 0u);
  }
}

TEST_F(RequestTest, GivesACopyOfAReturnedVariableAndMovesATemporary) {
  // $x = "held"; return $x;  - the global symbol table keeps $x.
  FunctionRecord held{
      .ops = {OpRecord{.opcode = ZEND_FETCH_W, .result = operand_var(0), .op1 = operand_const(value_string("x")),
                       .op2 = operand_unused(ZEND_FETCH_GLOBAL)},
              OpRecord{.opcode = ZEND_ASSIGN, .result = operand_var(1), .op1 = operand_var(0),
                       .op2 = operand_const(value_string("held"))},
              OpRecord{.opcode = ZEND_FETCH_R, .result = operand_var(2), .op1 = operand_const(value_string("x")),
                       .op2 = operand_unused(ZEND_FETCH_GLOBAL)},
              OpRecord{.opcode = ZEND_RETURN, .op1 = operand_var(2)}},
      .T = 3};
  // return "a" . "b";  - a temporary, held by nothing else.
  FunctionRecord temporary{
      .ops = {OpRecord{.opcode = ZEND_CONCAT, .result = operand_tmp(0), .op1 = operand_const(value_string("a")),
                       .op2 = operand_const(value_string("b"))},
              OpRecord{.opcode = ZEND_RETURN, .op1 = operand_tmp(0)}},
      .T = 1};
  for (bool is_held : {true, false}) {
    SCOPED_TRACE(is_held ? "a variable held elsewhere" : "a temporary");
    ImageRecord image;
    image.main = is_held ? held : temporary;
    begin();
    activate_stub();
    ASSERT_EQ(call("kestralon_load", {seal_payload(Payload{.version = 12, .image = encode_image(image)}, build_key)}),
              0);
    EXPECT_EQ(result_string(), is_held ? "held" : "ab");
    EXPECT_EQ(result.refcount, 1);
    EXPECT_EQ(result.is_ref, 0);
    if (is_held) {
      zval **x;
      ASSERT_EQ(zend_hash_find(&EG(symbol_table), const_cast<char *>("x"), 2, reinterpret_cast<void **>(&x)),
                SUCCESS);
      EXPECT_EQ((*x)->refcount, 1);
      EXPECT_NE((*x)->value.str.val, result.value.str.val);  // an independent copy
    }
    EXPECT_EQ(end().live_blocks, 0u);
  }
}

}  // namespace
