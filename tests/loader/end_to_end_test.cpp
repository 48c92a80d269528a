// An encoded script end to end: a stub file from the stub writer with a
// packed two-section payload, run by the host's stub runner. Its class and
// function are declared, its main op array calls the function and reads a template
// under the script's template key, and the request ends with nothing left.
#include "tests/loader/loader_fixture.h"

namespace {

using EndToEndTest = LoaderTest;

std::string script_payload() {
  FunctionRecord describe{.name = "describe", .ops = {OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_string("a shape"))}}};
  FunctionRecord helper{.name = "helper",
                        .ops = {OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_long(5)), .lineno = 3}}};
  ClassRecord shape{.name = "Shape",
                    .default_properties = {element(key("sides"), value_long(4)),
                                           element(key("label"), value_string("square"))},
                    .methods = {MethodEntry{key("describe"), describe}}};
  FunctionRecord main{
      .ops = {OpRecord{.opcode = ZEND_SEND_VAL, .extended_value = ZEND_DO_FCALL,
                       .op1 = operand_const(value_string("page.tpl")), .op2 = operand_unused(1), .lineno = 7},
              OpRecord{.opcode = ZEND_DO_FCALL, .extended_value = 1, .result = operand_var(0),
                       .op1 = operand_const(value_string("kestralon_load_file")), .lineno = 7},
              OpRecord{.opcode = ZEND_ECHO, .op1 = operand_var(0), .lineno = 7},
              OpRecord{.opcode = ZEND_DO_FCALL, .extended_value = 0, .result = operand_var(1),
                       .op1 = operand_const(value_string("helper")), .lineno = 8},
              OpRecord{.opcode = ZEND_CONCAT, .result = operand_tmp(2), .op1 = operand_const(value_string("sides: ")),
                       .op2 = operand_var(1), .lineno = 9},
              OpRecord{.opcode = ZEND_RETURN, .op1 = operand_tmp(2), .lineno = 9}},
      .T = 3};
  ImageRecord image;
  image.classes = {ClassDeclaration{key("shape"), shape}};
  image.functions = {FunctionDeclaration{key("helper"), helper}};
  image.main = main;
  Payload p;
  p.version = 12;
  p.packing = Packing::lzo1x_999;
  p.inner = Records().signature("Example Ltd").encoding_date(1700000000).template_key("e2e template key").end().bytes;
  p.image = encode_image(image);
  return seal_payload(p, build_key);
}

TEST_F(EndToEndTest, RunsAnEncodedScriptFromItsStubFile) {
  const std::string payload = script_payload();
  const std::string stub = file_path("e2e.php");
  write_file(stub, write_stub(Stub{.payload = payload, .interpreter = "#!/usr/bin/php -q", .code = "// encoded\n"}));
  write_file(file_path("page.tpl"), write_template(Template{.text = "<h1>Page</h1>\n"}, "e2e template key"));

  begin();
  EXPECT_EQ(host_run_stub(stub.c_str(), tsrm_ls), 0);
  EXPECT_EQ(output(), "<h1>Page</h1>\n");
  EXPECT_EQ(messages(), std::vector<std::string>{});
  EXPECT_STREQ(LG(template_key), "e2e template key");

  zend_class_entry *shape;
  ASSERT_EQ(zend_hash_find(EG(class_table), const_cast<char *>("shape"), 6, reinterpret_cast<void **>(&shape)),
            SUCCESS);
  EXPECT_STREQ(shape->name, "Shape");
  EXPECT_EQ(zend_hash_num_elements(&shape->default_properties), 2);
  EXPECT_EQ(zend_hash_exists(&shape->function_table, const_cast<char *>("describe"), 9), 1);
  zend_function *helper;
  ASSERT_EQ(zend_hash_find(EG(function_table), const_cast<char *>("helper"), 7, reinterpret_cast<void **>(&helper)),
            SUCCESS);
  EXPECT_EQ(helper->type, ZEND_USER_FUNCTION);
  EXPECT_STREQ(helper->op_array.function_name, "helper");
  EXPECT_EQ(helper->op_array.filename, std::string(stub));

  HostRequestEnd e = end();
  EXPECT_EQ(e.status, host_request_ok);
  EXPECT_EQ(e.live_blocks, 0u);

  // The value the script returns to its stub, through the same stub check.
  begin();
  activate_stub(stub);
  ASSERT_EQ(call("kestralon_load", {payload}), 0);
  EXPECT_EQ(result_string(), "sides: 5");
  EXPECT_EQ(output(), "<h1>Page</h1>\n");
  EXPECT_EQ(end().live_blocks, 0u);
}

}  // namespace
