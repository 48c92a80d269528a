// Script stubs for tests: the PHP file of an encoded script, whose code calls
// kestralon_load with the payload, written from the stub format alone (shares
// no code with loader/ or codec/). Laid out as
//
//   [#!interpreter line LF]
//   <?php #Kestralon;LF
//   CHECKSUM;NUMBER;LF
//   CODE
//   return kestralon_load('P0'.(('P1'.'P2').('P3'.'P4')));?>LF
//
// The payload goes as quoted pieces of at most `piece_size` characters joined
// by "." into one text: the first piece right after the payload marker, the
// others in a balanced tree of concatenations, so that the engine's scanner
// never meets a long token and the executor copies each byte only about
// log2(pieces) times. The engine's scanner reads a file stub_scan_read_bytes
// at a time and scans a token that one read cuts again from its start, so a
// piece ends, with the byte after its closing quote, stub_read_margin bytes
// before the next read begins (counted from the first byte after a "#!" line,
// where the scan of a script with one starts): a piece is shorter where a
// read would cut it. `piece_size` 0 writes the whole payload as one quoted
// text, the form of the first encoders. The opening "<?php #" makes the marker name a comment
// up to the line's end, so the stub evaluates nothing before its checksum
// statement (the opening "<?php @" of the first encoders evaluated the marker
// name as an undefined constant); the loader skips those 7 bytes unread.
//
// where the body (from NUMBER through "return kestralon_load('") is what the
// checksum covers: its line-end-blind checksum, XORed with the plain checksum
// of the interpreter line (without its line feed) when there is one.
//
// Usage:
//
//   Stub stub;
//   stub.payload = seal_payload(p, key);         // tests/support/sealer.h
//   stub.interpreter = "#!/usr/bin/php";         // optional
//   stub.crlf = true;                            // line ends converted after encoding
//   write_file(path, write_stub(stub));
//
//   // One thing wrong: a field below, or an edit of the written text.
//   stub.marker_name = "kestralon";
//   stub.number = "";                            // no stub number
//   stub.checksum = 12345;                       // a wrong stored checksum
#ifndef KESTRALON_TESTS_SUPPORT_STUB_WRITER_H
#define KESTRALON_TESTS_SUPPORT_STUB_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

// The encoder's piece size: see bench/README.md for the measurements that chose it.
inline constexpr size_t stub_piece_size = 4096;
// The engine's reads of a script file (YY_READ_BUF_SIZE, Zend/zend_language_scanner.c),
// and the bytes a piece keeps clear of the next one: a conversion of the stub's
// line ends between LF and CR LF moves the pieces by a byte per line before them.
inline constexpr size_t stub_scan_read_bytes = 8192;
inline constexpr size_t stub_read_margin = 16;

struct Stub {
  std::string payload{};             // base64 text
  std::string interpreter{};         // the "#!" line without its line feed; "" for none
  std::string opening = "<?php #";  // skipped unread by the loader: only its 7 bytes count
  std::string marker_name = "Kestralon";
  char separator = '\n';           // the byte after the marker name's ";"
  std::string number = "1";        // the stub number's text; "" for none
  std::string code{};                // text between the number's line and the payload marker
  size_t piece_size = stub_piece_size;  // characters per quoted piece; 0: one quoted text
  std::string after = ");?>\n";    // after the payload's closing quote
  std::optional<uint32_t> checksum{};  // stored instead of the right one
  bool plain_checksum = false;     // the right one taken over every byte of the body
  bool crlf = false;               // every LF turned into CR LF after the checksum was taken
};

// The payload marker that ends the body.
inline constexpr char stub_writer_marker[] = "return kestralon_load('";

std::string write_stub(const Stub &stub);
// The payload argument as written after the payload marker's quote: the quoted
// pieces joined as above, its last quote included. `offset` is where its first
// byte lies, counted from where the engine starts to scan the file.
std::string stub_payload_argument(std::string_view payload, size_t piece_size, size_t offset);
// The payload text of a stub of either form, read back from the pieces; "" when
// `stub` holds no payload marker.
std::string payload_of_stub(std::string_view stub);
// The body as the checksum sees it (LF form).
std::string stub_body(const Stub &stub);

// Writes `bytes` to `path` as they are; aborts the test program on failure.
void write_file(const std::string &path, std::string_view bytes);

#endif
