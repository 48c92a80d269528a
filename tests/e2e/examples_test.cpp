// The encoded examples run through kestralon-run: their output, their
// agreement across threads, the dump of the classes example, and damaged
// copies of an encoded script.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/run_tool.h"

namespace {

using namespace e2e;

std::string repeated(const std::string &text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST(Examples, EachPrintsItsExpectedOutput) {
  std::vector<std::string> names = example_names();
  ASSERT_GE(names.size(), 8u);
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    ToolRun run = run_tool(example_args(name));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_output(name));
    EXPECT_EQ(run.err, "");
  }
}

TEST(Examples, ThreadsAgreeAndEveryRequestEndsWithNoLiveBlocks) {
  for (const std::string &name : example_names()) {
    SCOPED_TRACE(name);
    ToolRun run = run_tool(concat({"--threads", "8", "--repeat", "50", "--check-blocks"},
                              example_args(name)));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, repeated(expected_output(name), 50));
  }
}

// The dump of the classes example: the child class names its parent and
// holds its methods; the request end shows the same declarations.
TEST(Examples, DumpOfClassesShowsTheParentAndTheMethods) {
  fs::path dump = fixture_dir("classes-dump") / "dump.jsonl";
  ToolRun run = run_tool({"--dump-to", dump.string(), "classes.php"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");  // the dump never mixes with the scripts' output

  std::istringstream lines(read_file(dump));
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  const nlohmann::json &script = records[0];
  EXPECT_EQ(script["script"], "classes.php");
  ASSERT_EQ(script["classes"].size(), 2u);
  const nlohmann::json &dog = script["classes"][1];
  EXPECT_EQ(dog["key"], std::string("dog\0", 4));
  EXPECT_EQ(dog["name"], "dog");
  EXPECT_EQ(dog["parent"], "animal");
  std::vector<std::string> methods;
  for (const auto &method : dog["methods"]) methods.push_back(method["key"]);
  EXPECT_EQ(methods, (std::vector<std::string>{std::string("animal\0", 7),
                                               std::string("describe\0", 9),
                                               std::string("sound\0", 6), std::string("dog\0", 4)}));
  EXPECT_EQ(dog["methods"][2]["function"]["ops"][0]["op1"]["constant"]["value"], "Woof");
  EXPECT_EQ(script["classes"][0]["parent"], nullptr);
  EXPECT_EQ(script["main"]["filename"], "classes.php");

  const nlohmann::json &end = records[1];
  EXPECT_EQ(end["request_end"], "ok");
  EXPECT_EQ(end["error_type"], nullptr);
  EXPECT_EQ(end["classes"], script["classes"]);
  EXPECT_EQ(end["functions"], nlohmann::json::array());

  // --dump writes the same lines to stdout.
  ToolRun to_stdout = run_tool({"--dump", "classes.php"});
  EXPECT_EQ(to_stdout.out, read_file(dump));
}

// Every way of cutting or changing an encoded script ends in a loader
// message or a silent bailout with status 255 - or, where the change hits
// bytes that the formats ignore, in the script's normal run. Never a crash.
TEST(Examples, DamagedScriptsEndWithAMessageOrABailout) {
  const std::string original = read_file(examples_build_dir / "hello.php");
  const std::string expected = "Hello, world!\n";
  fs::path dir = fixture_dir("damaged");
  size_t payload_start = original.find(stub_writer_marker) + sizeof stub_writer_marker - 1;
  size_t payload_end = original.find('\'', payload_start);

  struct Damage {
    std::string what;
    std::string text;
  };
  std::vector<Damage> damages;
  for (size_t length = 0; length < original.size(); ++length)
    damages.push_back({"cut to " + std::to_string(length) + " bytes", original.substr(0, length)});
  for (size_t at = 0; at < payload_end; at += at < payload_start ? 1 : 3) {
    std::string changed = original;
    // Inside the payload, another base64 character; elsewhere another byte.
    changed[at] = at >= payload_start ? (changed[at] == 'A' ? 'B' : 'A') : changed[at] ^ 0x20;
    damages.push_back({"byte " + std::to_string(at) + " changed", changed});
  }
  std::string no_payload = original;
  no_payload.erase(payload_start, payload_end - payload_start);
  damages.push_back({"empty payload", no_payload});

  const std::string script = "damaged.php";
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.what);
    write_file((dir / script).string(), damage.text);
    ToolRun run = run_tool({script}, dir);
    ASSERT_FALSE(run.crashed);
    if (run.status == 0) {
      EXPECT_EQ(run.out, expected);
    } else {
      ASSERT_EQ(run.status, 255) << run.out << run.err;
      EXPECT_TRUE(run.out.empty() || run.out.rfind("\nFatal error: ", 0) == 0) << run.out;
    }
  }
}

}  // namespace
