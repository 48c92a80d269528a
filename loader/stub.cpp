// The stub check: before the first payload of a request is opened, the
// running script's own file is read up to the payload marker and its marker
// name, stored checksum and stub number are verified.
#include <string.h>

#include "codec/checksum.h"
#include "loader/payload.h"
#include "loader/payload_internal.h"
#include "shell/loader_errors.h"
#include "shell/platform.h"

namespace {

[[noreturn]] void refuse_stub(char *buffer, LoaderErrorCode code) {
  _efree(buffer);
  report_loader_error(E_ERROR, code);
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An unsigned decimal number as "%u" reads it (leading white space, an
// optional sign, at least one digit, taken modulo 2^32), within [pos, end).
bool read_decimal(const char *pos, const char *end, uint32_t *value) {
  while (pos < end && is_space(static_cast<unsigned char>(*pos))) pos++;
  bool negative = false;
  if (pos < end && (*pos == '+' || *pos == '-')) negative = *pos++ == '-';
  if (pos == end || *pos < '0' || *pos > '9') return false;
  uint32_t number = 0;
  while (pos < end && *pos >= '0' && *pos <= '9') number = number * 10u + static_cast<uint32_t>(*pos++ - '0');
  *value = negative ? 0u - number : number;
  return true;
}

const char *find_byte(const char *from, const char *end, char byte) {
  if (from >= end) return nullptr;
  return static_cast<const char *>(memchr(from, byte, static_cast<size_t>(end - from)));
}

}  // namespace

void verify_script_stub(const char *path) {
  int file = platform_open_read(path);
  if (file < 0) report_fatal_text(loader_message_could_not_read, path);

  // Read chunk by chunk until a chunk completes the payload marker. The
  // buffer keeps one byte for a terminating zero.
  char *buffer = nullptr;
  size_t filled = 0;
  const char *payload_start = nullptr;
  for (;;) {
    size_t capacity = filled + stub_chunk_bytes + 1;
    char *grown = static_cast<char *>(buffer ? engine_realloc(buffer, capacity) : engine_alloc(capacity));
    if (!grown) platform_close(file);
    require_memory(grown);
    buffer = grown;
    int count = platform_read(file, buffer + filled, stub_chunk_bytes);
    size_t before = filled;
    if (count > 0) filled += static_cast<size_t>(count);
    buffer[filled] = 0;
    // A marker split between two chunks begins within the bytes before this one.
    const char *search = before > stub_payload_marker_length ? buffer + before - stub_payload_marker_length
                                                             : buffer;
    const char *marker = strstr(search, stub_payload_marker);
    if (marker) {
      payload_start = marker + stub_payload_marker_length;
      break;
    }
    if (count < static_cast<int>(stub_chunk_bytes)) break;
  }
  platform_close(file);
  if (!payload_start) refuse_stub(buffer, loader_error_script_header);

  // Everything below lies before the payload; what would have to lie at or
  // after it counts as missing.
  const char *end = payload_start;
  uint32_t interpreter_sum = 0;
  const char *line = buffer;
  if (buffer[0] == '#' && buffer[1] == '!') {
    const char *line_feed = find_byte(buffer, end, '\n');
    if (!line_feed) refuse_stub(buffer, loader_error_script_header);
    interpreter_sum = rolling_checksum(reinterpret_cast<const unsigned char *>(buffer),
                                       static_cast<uint32_t>(line_feed - buffer));
    line = line_feed + 1;
  }

  // The marker name runs from the 8th byte of the line to the first ";".
  const char *name_end = find_byte(line, end, ';');
  if (!name_end ||
      static_cast<size_t>(name_end - line) != stub_opening_length + sizeof stub_marker_name - 1 ||
      memcmp(line + stub_opening_length, stub_marker_name, sizeof stub_marker_name - 1) != 0)
    refuse_stub(buffer, loader_error_script_header);

  // The ";" and the byte after it are skipped unread.
  const char *sum_text = name_end + 2;
  const char *sum_end = find_byte(sum_text, end, ';');
  uint32_t stored_sum;
  if (!sum_end || !read_decimal(sum_text, sum_end, &stored_sum))
    refuse_stub(buffer, loader_error_script_header);

  // The body runs through the payload marker. Its text checksum ignores line
  // ends, so a stub whose line ends were converted still passes.
  const unsigned char *body = reinterpret_cast<const unsigned char *>(sum_end + 1);
  uint32_t body_length = static_cast<uint32_t>(end - (sum_end + 1));
  if ((rolling_checksum_text(body, body_length) ^ interpreter_sum) != stored_sum &&
      (rolling_checksum(body, body_length) ^ interpreter_sum) != stored_sum)
    refuse_stub(buffer, loader_error_stub_checksum);

  uint32_t stub_number;
  if (!read_decimal(sum_end + 1, end, &stub_number)) refuse_stub(buffer, loader_error_script_header);

  _efree(buffer);
}
