// What the pieces of loader/ share: the format constants of payloads, stubs
// and templates, and the lines of the diagnostic comment.
#ifndef KESTRALON_LOADER_PAYLOAD_INTERNAL_H
#define KESTRALON_LOADER_PAYLOAD_INTERNAL_H

#include <stdint.h>

#include "shell/zend.h"

// ---------------------------------------------------------------- header records
// End mark of the outer, inner and template headers; never a tag.
constexpr unsigned char header_end_mark = 0xFF;

enum : unsigned char {
  outer_tag_version = 0,  // unused word, then the signed format version
  outer_tag_split = 4,    // byte length of sealed section 1
  inner_tag_signature = 0,
  inner_tag_unused_text = 2,
  inner_tag_registration_date = 3,  // unused word, then the date
  inner_tag_encoding_date = 4,      // unused word, then the date
  inner_tag_template_key = 5,
  template_tag_version = 0,   // one word, unsigned
  template_tag_length = 5,    // one word: bytes of template text
  template_tag_checksum = 6,  // one word
};

// First format version whose image forms the whole of a second sealed section.
constexpr int32_t first_split_version = 10;

// ---------------------------------------------------------------- sealed sections
// Checksum, length and unpacked-length words ahead of a section's data, and
// the three closing bytes at the end of its checked span.
constexpr uint32_t section_field_bytes = 12;
constexpr uint32_t section_closing_bytes = 3;
constexpr uint32_t section_minimum_bytes = section_field_bytes + section_closing_bytes;
// Spare bytes of a working buffer: up to 7 to align the decoded bytes, up to
// 7 to align the sections behind the outer header.
constexpr uint32_t working_buffer_spare = 14;

// ---------------------------------------------------------------- stubs and templates
// Ends the stub; the payload starts right after it.
inline constexpr char stub_payload_marker[] = "return kestralon_load('";
constexpr uint32_t stub_payload_marker_length = sizeof stub_payload_marker - 1;
// Only the length of the opening "<?php @" matters: it is skipped unread.
constexpr uint32_t stub_opening_length = sizeof "<?php @" - 1;
inline constexpr char stub_marker_name[] = "Kestralon";
// The stub file is read in chunks of this size.
constexpr unsigned stub_chunk_bytes = 1024;

inline constexpr char template_marker[] = "Kestralon";

// ---------------------------------------------------------------- diagnostic comment
// Whether this request asked for the comment: "__ksinfo__" in _GET.
bool diagnostic_requested(TSRMLS_D);
void print_diagnostic_opening();
// A signature text of `length` bytes in place (null for an absent text); no
// byte beyond them is read.
void print_diagnostic_signature(const unsigned char *text, uint32_t length);
void print_diagnostic_registration_date(uint32_t date);
void print_diagnostic_encoding_date(uint32_t date);
void print_diagnostic_closing();

// What a date line shows for a rendered date: the rendering without its last
// character (the line feed), or the placeholder for a date that could not be
// rendered.
const char *diagnostic_date_text(char *rendered, bool rendered_ok);
inline constexpr char diagnostic_no_signature[] = "(none)";
inline constexpr char diagnostic_invalid_date[] = "(invalid date)";

#endif
