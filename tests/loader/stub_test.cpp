// The stub check through the host's stub runner: line ends, the interpreter
// line, where the payload marker falls in the file, and every refusal in the
// order the checks run.
#include <functional>

#include "tests/loader/loader_fixture.h"

namespace {

class StubTest : public LoaderTest {
 protected:
  static std::string payload() {
    static const std::string text = seal_payload(echo_payload(12, Packing::lzo1x_1), build_key);
    return text;
  }
  // A stub whose payload marker starts at byte `offset` of the file.
  static Stub marker_at(size_t offset) {
    Stub stub;
    stub.payload = payload();
    size_t plain = write_stub(stub).find(stub_writer_marker);
    stub.code = "//" + std::string(offset - plain - 3, '-') + "\n";
    return stub;
  }
  // Runs the stub file holding `text`: "" when it ran, else the one message.
  std::string run_stub(const std::string &text) {
    std::string path = file_path("stub.php");
    write_file(path, text);
    begin();
    // The host's runner needs the marker; without it the payload is handed over directly.
    int ran = text.find(stub_writer_marker) != std::string::npos ? host_run_stub(path.c_str(), tsrm_ls)
                                                                  : run(payload(), path);
    std::string outcome = ran == 0 ? "" : errors().size() == 1 ? errors()[0].message : "(no single message)";
    if (ran == 0) {
      EXPECT_EQ(output(), "ok");
    } else if (!errors().empty()) {
      EXPECT_EQ(errors()[0].type, E_ERROR);
    }
    HostRequestEnd e = end();
    EXPECT_EQ(e.live_blocks, 0u);
    return outcome;
  }
};

TEST_F(StubTest, AcceptsStubsAsTheEncoderAndTheirTransfersLeaveThem) {
  auto stub = [](std::function<void(Stub &)> change) {
    Stub s;
    s.payload = payload();
    change(s);
    return write_stub(s);
  };
  std::string lf = stub([](Stub &) {});
  std::string with_cr = lf;
  with_cr.insert(lf.find("1;\n") + 2, "\r\r");
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"no interpreter line", lf},
      {"interpreter line", stub([](Stub &s) { s.interpreter = "#!/usr/local/bin/php -q"; })},
      {"CR LF line ends, no interpreter line", stub([](Stub &s) { s.crlf = true; })},
      {"checksum over every byte of the body", stub([](Stub &s) { s.plain_checksum = true; })},
      {"carriage returns added to the body", with_cr},
      {"white space before the checksum", std::string(lf).insert(lf.find(";\n") + 2, " \t ")},
      {"longer code and any separator byte",
       stub([](Stub &s) { s.separator = '\x01'; s.code = "if (!function_exists('kestralon_load')) { die(); }\n"; })},
      {"other bytes after the payload", lf + std::string("\0\xff trailing", 10)},
      {"marker across the 1024-byte boundary", write_stub(marker_at(1014))},
      {"marker ending at byte 1024", write_stub(marker_at(1001))},
      {"marker at the start of the second chunk", write_stub(marker_at(1024))},
      {"marker beyond the first kilobyte", write_stub(marker_at(3333))},
      {"the first encoders' form: opening \"<?php @\", one quoted text",
       stub([](Stub &s) { s.opening = "<?php @"; s.piece_size = 0; })},
      {"pieces of 7 characters in a deep tree", stub([](Stub &s) { s.piece_size = 7; })},
      {"pieces of 7 characters, CR LF line ends", stub([](Stub &s) { s.piece_size = 7; s.crlf = true; })},
      {"pieces of 7 characters, interpreter line",
       stub([](Stub &s) { s.piece_size = 7; s.interpreter = "#!/usr/bin/php"; })},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_stub(c.text), "");
  }
}

TEST_F(StubTest, RefusesStubsInTheOrderOfItsChecks) {
  const std::string p = payload();
  const std::string marker = stub_writer_marker;
  auto stub = [&](std::function<void(Stub &)> change) {
    Stub s;
    s.payload = p;
    change(s);
    return write_stub(s);
  };
  auto edited = [](std::string text, const std::string &from, const std::string &to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string lf = stub([](Stub &s) { s.code = "echo 1;\n"; });
  struct Case {
    const char *name;
    std::string text;
    std::string message;
  } cases[] = {
      {"no payload marker", "<?php @Kestralon;\n1;1;\nreturn kestralon_loads('" + p + "');?>\n", message_stub_header},
      {"CR LF line ends after an interpreter line",
       stub([](Stub &s) { s.interpreter = "#!/usr/bin/php"; s.crlf = true; }), message_stub_checksum},
      {"interpreter line without a line feed", "#!php <?php @Kestralon; 5;1;" + marker + p + "');", message_stub_header},
      {"marker name in lower case", stub([](Stub &s) { s.marker_name = "kestralon"; }), message_stub_header},
      {"marker name with one letter changed", stub([](Stub &s) { s.marker_name = "Kestralom"; }), message_stub_header},
      {"marker name one letter longer", stub([](Stub &s) { s.marker_name = "Kestralons"; }), message_stub_header},
      {"marker name one letter shorter", stub([](Stub &s) { s.marker_name = "Kestralo"; }), message_stub_header},
      {"opening one byte short", stub([](Stub &s) { s.opening = "<?php "; }), message_stub_header},
      {"a \";\" within the opening", stub([](Stub &s) { s.opening = "<?p;p @"; }), message_stub_header},
      {"no \";\" before the marker", "<?php @Kestralon " + marker + p + "');", message_stub_header},
      {"checksum not a number", "<?php @Kestralon;\nabc;1;\n" + marker + p + "');", message_stub_header},
      {"no \";\" after the checksum", "<?php @Kestralon;\n123 " + marker + p + "');", message_stub_header},
      {"checksum's \";\" only in the payload", "<?php @Kestralon;\n1 " + marker + "x;');", message_stub_header},
      {"no stub number", stub([](Stub &s) { s.number = ""; }), message_stub_header},
      {"no stub number and a wrong checksum", stub([](Stub &s) { s.number = ""; s.checksum = 1; }),
       message_stub_checksum},
      {"wrong checksum", stub([](Stub &s) { s.checksum = 0xFFFFFFFF; }), message_stub_checksum},
      {"stub number changed", edited(lf, ";1;\n", ";2;\n"), message_stub_checksum},
      {"code byte changed", edited(lf, "echo 1;", "echo 2;"), message_stub_checksum},
      {"marker byte changed", edited(lf, "\nreturn", "\tretur"), message_stub_header},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_stub(c.text), c.message);
  }
}

// The encoder's pieces, as the engine's scanner meets them: each quoted
// piece, with the byte after its closing quote, ends stub_read_margin bytes
// before the next of the scanner's reads, counted from where the scan starts
// (after a "#!" line), unless no room was left before that read; the pieces
// hold the payload, none longer than the piece size. Payloads of one read and
// of many, at every kind of start.
TEST(StubWriterTest, PiecesEndBeforeTheScannersNextRead) {
  const struct {
    const char *what;
    bool crlf;
    const char *interpreter;
  } starts[] = {{"LF", false, ""}, {"CR LF", true, ""}, {"interpreter line", false, "#!/usr/bin/php -q"}};
  for (const auto &start : starts) {
    for (size_t size : {3000u, 5000u, 70001u, 300000u}) {
      SCOPED_TRACE(std::string(start.what) + ", " + std::to_string(size) + " characters");
      std::string payload;
      for (size_t i = 0; i < size; ++i) payload += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7 + i / 64) % 64];
      Stub stub;
      stub.payload = payload;
      stub.crlf = start.crlf;
      stub.interpreter = start.interpreter;
      const std::string text = write_stub(stub);
      EXPECT_EQ(payload_of_stub(text), payload);
      const size_t scan_start = stub.interpreter.empty() ? 0 : text.find('\n') + 1;
      size_t quote = text.find(stub_writer_marker) + sizeof stub_writer_marker - 2;
      size_t pieces = 0;
      while (quote != std::string::npos && text[quote] == '\'') {
        size_t close = text.find('\'', quote + 1);
        ASSERT_NE(close, std::string::npos);
        size_t length = close - quote - 1;
        EXPECT_LE(length, stub_piece_size);
        size_t from = quote - scan_start;
        size_t next_read = (from / stub_scan_read_bytes + 1) * stub_scan_read_bytes;
        bool room = from + 2 + stub_read_margin < next_read;
        if (room && size > stub_piece_size) {
          EXPECT_LE(close + 1 - scan_start + stub_read_margin, next_read) << "piece at " << quote;
        }
        ++pieces;
        quote = text.find('\'', close + 1);
      }
      EXPECT_GE(pieces, (size + stub_piece_size - 1) / stub_piece_size);
    }
  }
}

TEST_F(StubTest, ReportsAFileThatCannotBeRead) {
  begin();
  EXPECT_EQ(run(payload(), "/nonexistent/dir/script.php"), 1);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].type, E_ERROR);
  EXPECT_EQ(errors()[0].message, "could not read file - /nonexistent/dir/script.php");
  EXPECT_EQ(end().live_blocks, 0u);
}

}  // namespace
