// kestralon_load_file: encoded templates under the key of the script loaded
// last, plain files as stored, files read before any script, and every
// refusal with the file name, as E_USER_ERROR, with nothing left behind.
#include <functional>

#include "tests/loader/loader_fixture.h"

namespace {

const std::string script_key = "tpl-key/9f3A=";

class TemplateTest : public LoaderTest {
 protected:
  // A request in which an encoded script with `key` as its template key has run.
  void begin_with_script(const std::string &key = script_key) {
    begin();
    Records inner;
    if (!key.empty()) inner.template_key(key);
    ASSERT_EQ(run(seal_payload(echo_payload(12, Packing::lzo1x_1, inner.end().bytes), build_key)), 0);
    output();
  }
  // Writes `content` as the file `name` and reads it with kestralon_load_file.
  int read(const std::string &name, const std::string &content) {
    write_file(file_path(name), content);
    return call("kestralon_load_file", {name});
  }
  void expect_refused(const std::string &message) {
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].type, E_USER_ERROR);
    EXPECT_EQ(errors()[0].message, message);
    HostRequestEnd e = end();
    EXPECT_EQ(e.status, host_request_error);
    EXPECT_EQ(e.live_blocks, 0u);
  }
};

std::string all_bytes() {
  std::string text;
  for (int i = 0; i < 256; i++) text += (char)i;
  return text + std::string(5, '\0');
}

TEST_F(TemplateTest, DecodesTemplatesUnderTheScriptsKey) {
  auto with = [](std::function<void(Template &)> change) {
    Template t;
    t.text = "<p>{title}</p>\r\n";
    change(t);
    return t;
  };
  struct Case {
    const char *name;
    Template t;
    std::string text;
  } cases[] = {
      {"a short text", with([](Template &) {}), "<p>{title}</p>\r\n"},
      {"every byte value, zero bytes included", with([](Template &t) { t.text = all_bytes(); }), all_bytes()},
      {"a partial last block left as stored", with([](Template &t) { t.text = "thirteen byte"; t.pad = false; }),
       "thirteen byte"},
      {"a text shorter than one block", with([](Template &t) { t.text = "abc"; t.pad = false; }), "abc"},
      {"empty data without a checksum record",
       with([](Template &t) { t.text = ""; t.with_checksum = false; }), ""},
      {"no version record", with([](Template &t) { t.with_version = false; }), "<p>{title}</p>\r\n"},
      {"version 0", with([](Template &t) { t.version = 0; }), "<p>{title}</p>\r\n"},
      {"unlisted tags skipped by their length",
       with([](Template &t) { t.extra_records = Records().tag_counted(9, "").tag_counted(1, "xyz").bytes; }),
       "<p>{title}</p>\r\n"},
      {"later length and checksum records replace earlier ones", with([](Template &t) {
         t.extra_records = Records().tag_word(5, 3).tag_word(6, 1).tag_word(5, 8).tag_word(6, writer_checksum("<p>{titl")).bytes;
       }),
       "<p>{titl"},
      {"bytes after the text ignored", with([](Template &t) { t.length = 3; t.checksum = writer_checksum("<p>"); }),
       "<p>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    begin_with_script();
    ASSERT_EQ(read("page.tpl", write_template(c.t, script_key)), 0);
    EXPECT_EQ(result_string(), c.text);
    EXPECT_EQ(end().live_blocks, 0u);
  }
}

TEST_F(TemplateTest, ReturnsOtherFilesAsStored) {
  std::string encoded = write_template(Template{.text = "secret"}, script_key);
  struct Case {
    const char *name;
    std::string content;
    bool after_script;
  } cases[] = {
      {"plain text with CR, LF and zero bytes", std::string("line\r\nnext\0\xff", 12), true},
      {"shorter than the marker", "Kestralo", true},
      {"the marker in another letter case", "kestralon" + encoded.substr(9), true},
      {"an empty file", "", true},
      {"an empty file, before any script", "", false},
      {"an encoded template, before any script", encoded, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.after_script) begin_with_script();
    else begin();
    ASSERT_EQ(read("plain.txt", c.content), 0);
    EXPECT_EQ(result_string(), c.content);
    EXPECT_EQ(end().live_blocks, 0u);
  }
}

TEST_F(TemplateTest, UsesTheKeyOfTheScriptLoadedLast) {
  begin_with_script("first key");
  ASSERT_EQ(run(seal_payload(echo_payload(9), build_key)), 0);  // no tag 5: the build key
  ASSERT_EQ(read("base.tpl", write_template(Template{.text = "under the build key"}, build_key)), 0);
  EXPECT_EQ(result_string(), "under the build key");
  EXPECT_EQ(read("first.tpl", write_template(Template{.text = "under the first"}, "first key")), 1);
  expect_refused(message_template_decryption("first.tpl"));
}

// The schedule kept from one template to the next belongs to the whole key
// text: a key that the last one begins with, or that begins with the last
// one, is a key of its own.
TEST_F(TemplateTest, KeepsTheKeyScheduleOfTheWholeKeyText) {
  struct Step {
    const char *script_key;  // nullptr: the template is read under the key in force
    std::string template_key;
  } steps[] = {
      {"ab", "ab"}, {nullptr, "ab"}, {"abc", "abc"}, {"ab", "ab"},
      {"", build_key}, {"tpl-key/9f3A=", "tpl-key/9f3A="}, {"", build_key}, {"ab", "ab"},
  };
  begin();
  int n = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.template_key);
    if (step.script_key) {
      Records inner;
      if (*step.script_key) inner.template_key(step.script_key);
      ASSERT_EQ(run(seal_payload(echo_payload(12, Packing::lzo1x_1, inner.end().bytes), build_key)), 0);
      output();
    }
    std::string name = "t" + std::to_string(n++) + ".tpl";
    ASSERT_EQ(read(name, write_template(Template{.text = "under " + step.template_key}, step.template_key)), 0);
    EXPECT_EQ(result_string(), "under " + step.template_key);
  }
  Records inner;
  inner.template_key("abc");
  ASSERT_EQ(run(seal_payload(echo_payload(12, Packing::lzo1x_1, inner.end().bytes), build_key)), 0);
  output();
  // "abc" in force, with the schedule of "ab" kept: a template under "ab" is refused.
  ASSERT_EQ(read("ab.tpl", write_template(Template{.text = "x"}, "ab")), 1);
  expect_refused(message_template_decryption("ab.tpl"));
}

TEST_F(TemplateTest, RefusesBrokenTemplatesWithTheFileName) {
  auto with = [](std::function<void(Template &)> change) {
    Template t;
    t.text = "template text";
    change(t);
    return write_template(t, script_key);
  };
  struct Case {
    const char *name;
    std::string content;
    std::string message;
  } cases[] = {
      {"the marker alone", "Kestralon", message_template_loading("bad.tpl")},
      {"a header without its end mark",
       with([](Template &t) { t.header = Records().tag_word(0, 12).tag_word(5, 4).bytes; t.text = ""; }),
       message_template_loading("bad.tpl")},
      {"version 13", with([](Template &t) { t.version = 13; }), message_template_version("bad.tpl")},
      {"version 0xFFFFFFFF", with([](Template &t) { t.version = 0xFFFFFFFF; }), message_template_version("bad.tpl")},
      {"version 13 ahead of a truncated record",
       with([](Template &t) { t.header = Records().tag_word(0, 13).byte(5).bytes; t.text = ""; }),
       message_template_version("bad.tpl")},
      {"a wrong key", write_template(Template{.text = "template text"}, "another key"),
       message_template_decryption("bad.tpl")},
      {"a wrong checksum", with([](Template &t) { t.checksum = 0x1234; }), message_template_decryption("bad.tpl")},
      {"no length record", with([](Template &t) { t.with_length = false; }), message_template_loading("bad.tpl")},
      {"a length beyond the bytes present", with([](Template &t) { t.length = 17; }),
       message_template_loading("bad.tpl")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    begin_with_script();
    EXPECT_EQ(read("bad.tpl", c.content), 1);
    expect_refused(c.message);
  }
}

TEST_F(TemplateTest, RefusesAMissingFileBeforeAndAfterAScript) {
  for (bool after_script : {false, true}) {
    SCOPED_TRACE(after_script ? "after a script" : "before any script");
    if (after_script) begin_with_script();
    else begin();
    EXPECT_EQ(call("kestralon_load_file", {"no/such.tpl"}), 1);
    expect_refused(message_template_missing("no/such.tpl"));
  }
}

TEST_F(TemplateTest, TruncatedHeaderRecordsEndTheScriptWithoutAMessage) {
  for (Records header : {Records().tag_word(0, 12).byte(5).byte(1), Records().tag_counted(8, "").byte(3).word(40)}) {
    begin_with_script();
    Template t;
    t.header = header.bytes;
    EXPECT_EQ(read("cut.tpl", write_template(t, script_key)), 1);
    EXPECT_EQ(messages(), std::vector<std::string>{});
    EXPECT_EQ(end().status, host_request_bailout);
  }
}

TEST_F(TemplateTest, EndsTheScriptAfterTheScriptsErrorHandlerRan) {
  begin_with_script();
  std::vector<std::string> handled;
  host_set_user_error_handler(
      [](int type, const char *message, void *context) {
        if (type == E_USER_ERROR) static_cast<std::vector<std::string> *>(context)->push_back(message);
      },
      &handled, tsrm_ls);
  EXPECT_EQ(call("kestralon_load_file", {"gone.tpl"}), 1);
  EXPECT_EQ(handled, std::vector<std::string>{message_template_missing("gone.tpl")});
  host_set_user_error_handler(nullptr, nullptr, tsrm_ls);
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(TemplateTest, WithoutItsArgumentTouchesNoFile) {
  begin_with_script();
  EXPECT_EQ(call("kestralon_load_file", {"a", "b"}), 0);
  EXPECT_EQ(result.type, IS_NULL);
  EXPECT_EQ(messages(), std::vector<std::string>{"Wrong parameter count for kestralon_load_file()"});
  EXPECT_EQ(end().live_blocks, 0u);
}

}  // namespace
