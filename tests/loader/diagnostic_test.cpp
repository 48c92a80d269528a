// The diagnostic comment: when it is written, every line in record order,
// the placeholders, and a comment left open by a failure.
#include <stdio.h>
#include <time.h>

#include <thread>

#include "loader/payload_internal.h"
#include "tests/loader/loader_fixture.h"

namespace {

const std::string opening = "<!-- Kestralon loader 5.0.1\nInternal ver: 0x0000000C\nZend ver: 1\n";

// A date as the runtime's ctime renders it, given in the C library's form
// ("Sat Jan  3 ..."): the Windows runtime writes the day with two digits.
std::string rendered(std::string date) {
#if defined(_WIN32)
  if (date[8] == ' ') date[8] = '0';
#endif
  return date;
}

class DiagnosticTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    // Dates render in local time: pin it.
    use_utc_time_zone();
  }

  std::string fatal_line(const HostErrorRecord &e) {
    return "\nFatal error: " + e.message + " in " + e.file + " on line " + std::to_string(e.line) + "\n";
  }
};

TEST_F(DiagnosticTest, WritesTheLinesInRecordOrder) {
  struct Case {
    const char *name;
    Records inner;
    std::string lines;  // between the opening and the closing line
  } cases[] = {
      {"no records that print", Records().tag_text(2, "x").template_key("k").tag_counted(9, "y").end(), ""},
      {"tags 4, 0 and 3",
       Records().encoding_date(1700000000).signature("Acme Corp").registration_date(172800, 77).end(),
       "Script encoded: Tue Nov 14 22:13:20 2023\nSignature: Acme Corp\n"
       "Encoder reg date: " + rendered("Sat Jan  3 00:00:00 1970") + "\n"},
      {"every occurrence of a repeated tag", Records().signature("one").signature("two").encoding_date(1234567890)
                                                 .encoding_date(4294967295u).end(),
       "Signature: one\nSignature: two\nScript encoded: Fri Feb 13 23:31:30 2009\n"
       "Script encoded: " + rendered("Sun Feb  7 06:28:15 2106") + "\n"},
      {"a signature of length 0, one without its zero, one with a zero inside",
       Records().signature("").tag_counted(0, "abc").tag_counted(0, std::string_view("de\0fg", 5)).end(),
       "Signature: (none)\nSignature: abc\nSignature: de\n"},
  };
  for (Case &c : cases)
    for (int32_t version : {9, 12}) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
      begin("__ksinfo__");
      EXPECT_EQ(run(seal_payload(echo_payload(version, Packing::lzo1x_1, c.inner.bytes), build_key)), 0);
      EXPECT_EQ(output(), opening + c.lines + "-->\nok");
      EXPECT_EQ(end().live_blocks, 0u);
    }
}

TEST_F(DiagnosticTest, DependsOnThePresenceOfTheKeyOnly) {
  std::string payload =
      seal_payload(echo_payload(12, Packing::stored, Records().signature("S").end().bytes), build_key);
  struct Case {
    const char *query;
    bool on;
  } cases[] = {{"__ksinfo__", true},     {"__ksinfo__=", true},    {"a=1&__ksinfo__=yes", true},
               {"__ksinfo__[]=1", true}, {nullptr, false},         {"", false},
               {"__ksinfo=1", false},    {"__KSINFO__", false},    {"x=__ksinfo__", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query ? c.query : "no query");
    begin(c.query);
    EXPECT_EQ(run(payload), 0);
    EXPECT_EQ(output(), c.on ? opening + "Signature: S\n-->\nok" : "ok");
    end();
  }
}

TEST_F(DiagnosticTest, OnlyTheFirstScriptOfARequestWritesIt) {
  begin("__ksinfo__");
  EXPECT_EQ(run(seal_payload(echo_payload(12), build_key)), 0);
  EXPECT_EQ(output(), opening + "-->\nok");
  EXPECT_EQ(run(seal_payload(echo_payload(9), build_key)), 0);
  EXPECT_EQ(output(), "ok");
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(DiagnosticTest, StaysOpenWhenTheLoadFails) {
  begin("__ksinfo__");
  EXPECT_EQ(run(base64_text(Records().version(13).end().bytes)), 1);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(output(), opening + fatal_line(errors()[0]));
  end();

  begin("__ksinfo__");
  Records unterminated = Records().signature("Half").encoding_date(172800);
  EXPECT_EQ(run(seal_payload(echo_payload(12, Packing::stored, unterminated.bytes), build_key)), 1);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].message, message_broken);
  EXPECT_EQ(output(), opening + "Signature: Half\nScript encoded: " + rendered("Sat Jan  3 00:00:00 1970") +
                          "\n" + fatal_line(errors()[0]));
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST(DiagnosticDate, ShowsAPlaceholderForADateThatCannotBeRendered) {
  char rendered[] = "Thu Jan  1 00:00:00 1970\n";
  EXPECT_STREQ(diagnostic_date_text(rendered, true), "Thu Jan  1 00:00:00 1970");
  char empty[] = "";
  EXPECT_STREQ(diagnostic_date_text(empty, true), "");
  char failed[] = "";
  EXPECT_STREQ(diagnostic_date_text(failed, false), "(invalid date)");
}

TEST_F(DiagnosticTest, DatesAreRightWhenSeveralThreadsRenderThemAtOnce) {
  constexpr int threads = 4, requests = 60;
  std::vector<std::string> payloads, expected;
  for (int i = 0; i < threads * requests; i++) {
    uint32_t date = 86400u * 365 * (uint32_t)(1 + i % 60) + 3607u * (uint32_t)i;
    payloads.push_back(seal_payload(echo_payload(12, Packing::stored, Records().encoding_date(date).end().bytes),
                                    build_key));
    struct tm parts = utc_parts((time_t)date);
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", days[parts.tm_wday], months[parts.tm_mon],
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, parts.tm_year + 1900);
    expected.push_back(opening + "Script encoded: " + rendered(text) + "\n-->\nok");
  }
  const std::string stub = stub_path();
  auto serve = [&](int first) {
    void ***handle = host_thread_handle();
    for (int i = first; i < threads * requests; i += threads) {
      HostRequestSetup setup;
      setup.query_string = "__ksinfo__";
      host_request_begin(setup, handle);
      host_run_payload(payloads[i].data(), payloads[i].size(), stub.c_str(), handle);
      EXPECT_EQ(host_take_output(handle), expected[i]);
      EXPECT_EQ(host_request_end(handle).live_blocks, 0u);
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) workers.emplace_back(serve, t);
  for (std::thread &w : workers) w.join();
}

}  // namespace
