// The program contract of kestralon-run: the order of steps, what each kind
// of step does, options, exit statuses, ways of loading the module, and the
// exact forms of the dump.
#include <math.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "kestralon_build_info.h"
#include "shell/zend_opcodes.h"
#include "tests/e2e/run_tool.h"

namespace {

using namespace e2e;

FunctionRecord main_of(std::vector<OpRecord> ops, uint32_t T = 0) {
  ops.push_back(OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_long(1))});
  return FunctionRecord{.ops = std::move(ops), .T = T};
}

OpRecord echo_op(const ImageValue &value) {
  return OpRecord{.opcode = ZEND_ECHO, .op1 = operand_const(value)};
}

// Scripts the tests share, written once into one folder.
class Scripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = fixture_dir("scripts");
    write("hello.php", read_file(examples_build_dir / "hello.php"));
    write("exit7.php", stub_of(payload_of(ImageRecord{.main = main_of({OpRecord{
                                                          .opcode = ZEND_EXIT,
                                                          .op1 = operand_const(value_long(7))}})})));
    // The process reports the low byte of the code, as for any program.
    write("exit_minus2.php", stub_of(payload_of(ImageRecord{.main = main_of({OpRecord{
                                                                .opcode = ZEND_EXIT,
                                                                .op1 = operand_const(value_long(-2))}})})));
    write("exit_text.php",
          stub_of(payload_of(ImageRecord{.main = main_of({OpRecord{
                                             .opcode = ZEND_EXIT,
                                             .op1 = operand_const(value_string("bye\n"))}})})));
    write("bad_magic.php", stub_of(payload_of(ImageRecord{.magic = "KESTRALOM"})));
    write("plain.txt", "not a stub\n");
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    write("bytes.bin", all_bytes + "\r\n\r\0end");
    // The file-name example's payload, to be run under another name.
    write("filename.payload", payload_of_stub(read_file(examples_build_dir / "filename.php")));
  }

  static void write(const std::string &name, const std::string &text) {
    write_file((dir / name).string(), text);
  }
  static std::string text_of(const std::string &name) { return read_file(dir / name); }
  static ToolRun run(const std::vector<std::string> &args) { return run_tool(args, dir); }

  static fs::path dir;
};
fs::path Scripts::dir;

const std::string hello_output = "Hello, world!\n";

TEST_F(Scripts, StepsRunInCommandLineOrder) {
  ToolRun r = run({"hello.php", "--read-file", "plain.txt", "--payload-from", "filename.payload",
               "virtual.php", "--read-file", "bytes.bin", "hello.php"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, hello_output + "not a stub\n" +
                       "This script is virtual.php\nIts name has 11 characters\n" +
                       text_of("bytes.bin") + hello_output);
}

TEST_F(Scripts, AStepThatEndsTheRequestEndsTheSteps) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::string signature_error =
      "\nFatal error: Kestralon Loader - incorrect signature in bad_magic.php on line 3\n";
  const Case cases[] = {
      {{"hello.php", "bad_magic.php", "hello.php"}, hello_output + signature_error, 255},
      {{"exit7.php", "hello.php"}, "", 7},
      {{"exit_minus2.php", "hello.php"}, "", 254},
      {{"hello.php", "exit_text.php", "--read-file", "plain.txt"}, hello_output + "bye\n", 0},
      {{"plain.txt", "hello.php"}, "", 255},
      {{"missing.php", "hello.php"}, "", 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Scripts, ReadFileReturnsPlainFilesAndTemplatesAsTheLoaderGivesThem) {
  ToolRun plain = run({"--read-file", "bytes.bin"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, text_of("bytes.bin"));

  // Before an encoded script has run the template comes back as stored;
  // after the template example, decrypted with its template key.
  ToolRun templates = run_tool({"--read-file", "greeting.tpl", "template.php", "--read-file",
                            "greeting.tpl"});
  std::string html = read_file(source_dir / "examples/template/greeting.html");
  EXPECT_EQ(templates.status, 0) << templates.err;
  EXPECT_EQ(templates.out, read_file(examples_build_dir / "greeting.tpl") + html + html);

  ToolRun missing = run({"hello.php", "--read-file", "nothing.tpl", "hello.php"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.out, hello_output +
                             "\nFatal error: Kestralon Loader - template is not found file "
                             "\"nothing.tpl\" [21] in Unknown on line 0\n");
}

// The query string reaches _GET as the host parses it: the diagnostic
// comment appears exactly when the key __ksinfo__ is there.
TEST(KestralonRun, QueryStringReachesTheRequestVariables) {
  struct Case {
    const char *query;
    bool comment;
  };
  const Case cases[] = {{"__ksinfo__", true},       {"a=1&__ksinfo__=", true},
                        {"__ks%69nfo__=x", true},   {"__ksinfo__[]=2", true},
                        {"__ksinfo", false},        {"a=__ksinfo__", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    ToolRun r = run_tool({"--query", c.query, "ksinfo.php"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("<!-- Kestralon loader 5.0.1\n", 0) == 0, c.comment) << r.out;
  }
}

TEST(KestralonRun, InfoPrintsTheModuleSection) {
  for (const char *load_as : {"module", "zend-extension", "both"}) {
    SCOPED_TRACE(load_as);
    ToolRun r = run_tool({"--info", "--load-as", load_as});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\nKestralon\n\n"
              "Kestralon Loader Support => enabled\n"
              "Kestralon Loader Version => 5.0.1\n"
              "Kestralon Loader Build Number => 0x0000000C\n"
              "Thread Safety => enabled\n"
              "\n"
              "Directive => Local Value => Master Value\n");
  }
}

TEST(KestralonRun, LoadsTheModuleEachWay) {
  for (const char *load_as : {"module", "zend-extension", "both"}) {
    SCOPED_TRACE(load_as);
    ToolRun r = run_tool({"--load-as", load_as, "--check-blocks", "hello.php", "template.php"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, hello_output + read_file(source_dir / "examples/template/expected.txt"));
  }
}

TEST(KestralonRun, UsageErrorsExitWithStatusOne) {
  const std::vector<std::string> cases[] = {
      {},                                         // nothing to run
      {"--no-such-option", "hello.php"},
      {"--load-as", "library", "hello.php"},
      {"--module", "/nonexistent/kestralon.so", "hello.php"},
      {"--payload-from", "/nonexistent/payload", "hello.php"},
      {"--payload-from", "hello.php"},            // SCRIPT missing
      {"--threads", "0", "hello.php"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("no arguments") : args[0]);
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--payload-from"), std::string::npos);
}

// --version names the formats of this build's module and the fingerprint of
// its key: the first 16 hex digits of the SHA-256 of the key text.
TEST(KestralonRun, VersionNamesTheFormatsAndTheKeyFingerprint) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(key_text.data()), key_text.size(), digest);
  char fingerprint[17];
  for (int i = 0; i < 8; ++i) snprintf(fingerprint + 2 * i, 3, "%02x", digest[i]);
  bool development = key_text == "S2VzdHJhbG9uIGRldmVsb3BtZW50IGtleSAyMDI2ISE=";
  ToolRun r = run_tool({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("kestralon-run ") + KESTRALON_VERSION_TEXT +
                       ": the stand-in PHP 4.3 interpreter of Kestralon, with the module of this "
                       "build\n"
                       "reads, through the module: encoded scripts and encoded templates of "
                       "formats 1 to 12\n"
                       "key fingerprint: " +
                       fingerprint + (development ? " (the development key)" : "") + "\n");
}

// A request that a truncated image ends leaves what the reader built for the
// request end to reclaim: --check-blocks says so and fails.
TEST(KestralonRun, CheckBlocksReportsARequestThatEndedWithLiveBlocks) {
  fs::path dir = fixture_dir("live-blocks");
  Payload payload;
  payload.image = encode_image(ImageRecord{});
  payload.image.pop_back();
  write_file((dir / "cut.php").string(), stub_of(seal_payload(payload, key_text)));

  ToolRun plain = run_tool({"cut.php"}, dir);
  EXPECT_EQ(plain.status, 255);
  EXPECT_EQ(plain.out, "");
  ToolRun checked = run_tool({"--check-blocks", "--repeat", "2", "cut.php"}, dir);
  EXPECT_EQ(checked.status, 2);
  EXPECT_NE(checked.err.find("request 2 on thread 1 ended with"), std::string::npos) << checked.err;
}

// ---------------------------------------------------------------- the dump
std::vector<nlohmann::json> parse_lines(const std::string &text) {
  std::istringstream lines(text);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

// A JSON string of the dump back to its bytes (each character one byte).
std::string bytes_of(const nlohmann::json &text) {
  std::string utf8 = text.get<std::string>(), bytes;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else {
      bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    }
  }
  return bytes;
}

TEST(KestralonRun, DumpWritesEachFormExactly) {
  fs::path dir = fixture_dir("dump-forms");
  const std::string odd_bytes("\x00\x01\x1f\x7f\x80\xff", 6);
  FunctionRecord main = main_of(
      {echo_op(value_string(odd_bytes)), echo_op(value_string("q\"b\\s/\n\t")),
       echo_op(value_double(0.1)), echo_op(value_double(-2.5)), echo_op(value_double(INFINITY)),
       echo_op(value_double(-INFINITY)),
       echo_op(value_array({element(index_key(5), value_long(-1)),
                            element(key("k"), value_bool(2), 1, 1)})),
       echo_op(value_array({})), echo_op(value_null()),
       OpRecord{.opcode = ZEND_NEW, .result = operand_var(0), .op1 = operand_const(value_string("c"))},
       OpRecord{.opcode = ZEND_EXT_STMT, .extended_value = 9, .result = operand_tmp(1),
                .op1 = operand_unused(4), .op2 = operand_typed(16, 5, 6), .lineno = 12}},
      2);
  FunctionRecord full{.arg_types = {1, 0},
                      .name = "full",
                      // Enough ops for the break and continue targets below.
                      .ops = {OpRecord{}, OpRecord{}, OpRecord{}, OpRecord{}, OpRecord{},
                              OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_null())}},
                      .T = 0,
                      .brk_cont = {BrkContRecord{.brk = 5, .cont = 3, .parent = -1}},
                      .static_variables = {element(key("s"), value_long(3), 1, 5),
                                           // A constant index's mark, inside a constant array.
                                           element(key("c"), value_array({element(key("K"), value_string("i", 0x83))}, 9))},
                      .uses_globals = 1,
                      .return_reference = 1};
  FunctionRecord bare{.name = "bare",
                      .ops = {OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_null())}}};
  FunctionRecord native{.type = 1, .arg_types = {2}, .name = "native"};
  ImageRecord image{
      .classes = {{key("base"), ClassRecord{.name = "Base"}},
                  {raw_key(std::string("\0run\0", 5)),
                   ClassRecord{.name = "child", .parent = "BASE",
                               .default_properties = {element(key("p"), value_long(1))}}},
                  {key("orphan"), ClassRecord{.name = "orphan", .parent = "missing",
                                              .methods = {{key("native"), native}}}}},
      .functions = {{key("full"), full}, {key("bare"), bare}},
      .main = main};
  write_file((dir / "forms.php").string(), stub_of(payload_of(image)));

  ToolRun r = run_tool({"--dump", "forms.php"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string line = r.out.substr(0, r.out.find('\n'));
  const char *fragments[] = {
      R"("value":"\u0000\u0001\u001f\u007f\u0080\u00ff")",
      R"("value":"q\"b\\s/\u000a\u0009")",
      R"("value":0.10000000000000001})",
      R"("value":-2.5})",
      R"("value":"inf"})",
      R"("value":"-inf"})",
      R"("value":[[5,{"type":1,"is_ref":0,"refcount":1,"value":-1}],)"
      R"(["k\u0000",{"type":6,"is_ref":1,"refcount":1,"value":2}]])",
      R"({"type":4,"is_ref":1,"refcount":2,"value":[]})",
      R"({"type":0,"is_ref":1,"refcount":2,"value":null})",
      R"("name":"ZEND_NEW","extended_value":0,"result":{"op_type":0,"var":0,"ea_type":0})",
      R"({"opcode":101,"name":"ZEND_EXT_STMT","extended_value":9,"result":{"op_type":2,"var":1,"ea_type":0},)"
      R"("op1":{"op_type":8,"var":4,"ea_type":0},"op2":{"op_type":16,"var":5,"ea_type":6},"lineno":12})",
      R"({"key":"base\u0000","name":"Base","parent":null,"default_properties":[],"methods":[]})",
      R"({"key":"\u0000run\u0000","name":"child","parent":"Base","default_properties":)"
      R"([["p\u0000",{"type":1,"is_ref":0,"refcount":1,"value":1}]],"methods":[]})",
      R"({"key":"orphan\u0000","name":"orphan","parent":null,)",
      R"({"key":"full\u0000","function":{"type":2,"name":"full","arg_types":[2,1,0],"ops":)",
      R"("T":0,"brk_cont":[{"brk":5,"cont":3,"parent":-1}],"static_variables":)"
      R"([["s\u0000",{"type":1,"is_ref":0,"refcount":1,"value":3}],)"
      R"(["c\u0000",{"type":9,"is_ref":0,"refcount":1,"value":)"
      R"([["K\u0000",{"type":131,"is_ref":0,"refcount":1,"value":"i"}]]}]],"uses_globals":1,)"
      R"("return_reference":1,"filename":"forms.php"})",
      R"({"key":"bare\u0000","function":{"type":2,"name":"bare","arg_types":null,"ops":[{"opcode":62,)",
      R"("T":0,"brk_cont":null,"static_variables":null,)",
      R"({"key":"native\u0000","function":{"type":1,"name":"native","arg_types":[1,2]}})",
      R"("main":{"type":2,"name":null,"arg_types":null,"ops":[)",
      R"("T":2,)",
  };
  for (const char *fragment : fragments) EXPECT_NE(line.find(fragment), std::string::npos) << fragment;

  // The strings read back to their bytes; the numbers to their bits.
  nlohmann::json record = nlohmann::json::parse(line);
  const nlohmann::json &ops = record["main"]["ops"];
  EXPECT_EQ(bytes_of(ops[0]["op1"]["constant"]["value"]), odd_bytes);
  EXPECT_EQ(ops[2]["op1"]["constant"]["value"].get<double>(), 0.1);
  EXPECT_EQ(bytes_of(record["classes"][1]["key"]), std::string("\0run\0", 5));
}

// What a failing load declared can be seen at the request end, with the
// status and the type of the error that ended the request: nothing, since an
// image is refused whole before anything of it is declared.
TEST(KestralonRun, DumpShowsWhatAFailingLoadDeclared) {
  fs::path dir = fixture_dir("dump-failing");
  ImageRecord trailing{.classes = {{key("kept"), ClassRecord{.name = "kept"}}}};
  Payload payload;
  payload.image = encode_image(trailing);
  payload.image.push_back(0);  // one byte after the main record: a bailout
  write_file((dir / "trailing.php").string(), stub_of(seal_payload(payload, key_text)));
  FunctionRecord mine = main_of({}), clash = main_of({});
  mine.name = "mine";
  clash.name = "kestralon_load";
  ImageRecord redeclaring{.functions = {{key("mine"), mine}, {key("kestralon_load"), clash}}};
  write_file((dir / "redeclare.php").string(), stub_of(payload_of(redeclaring)));

  ToolRun bailout = run_tool({"--dump", "trailing.php"}, dir);
  EXPECT_EQ(bailout.status, 255);
  std::vector<nlohmann::json> records = parse_lines(bailout.out);
  ASSERT_EQ(records.size(), 1u) << bailout.out;
  EXPECT_EQ(records[0]["request_end"], "bailout");
  EXPECT_EQ(records[0]["error_type"], nullptr);
  EXPECT_EQ(records[0]["classes"].size(), 0u);

  ToolRun error = run_tool({"--dump", "redeclare.php"}, dir);
  EXPECT_EQ(error.status, 255);
  std::string message = "\nFatal error: Kestralon Loader - cannot redeclare kestralon_load() in redeclare.php on line 3\n";
  ASSERT_EQ(error.out.rfind(message, 0), 0u) << error.out;
  records = parse_lines(error.out.substr(message.size()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["request_end"], "error");
  EXPECT_EQ(records[0]["error_type"], 1);
  EXPECT_EQ(records[0]["functions"].size(), 0u);
}

}  // namespace
