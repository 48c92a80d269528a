// kestralon_load_file: the text of an encoded template, decrypted with the
// template key of the script loaded last, or any other file as stored.
#include <string.h>
#include <sys/stat.h>

#include "codec/base64.h"
#include "codec/blowfish.h"
#include "codec/checksum.h"
#include "decode/decode.h"
#include "loader/payload.h"
#include "loader/payload_internal.h"
#include "shell/loader_errors.h"
#include "shell/loader_globals.h"
#include "shell/platform.h"

namespace {

[[noreturn]] void refuse_template(void *buffer, LoaderErrorCode code, const char *name) {
  if (buffer) _efree(buffer);
  report_loader_error(E_USER_ERROR, code, name);
}

// An engine buffer of `size` bytes, taken while `file` is open: the file is
// closed before a failed allocation is reported.
char *file_buffer(size_t size, int file) {
  char *buffer = static_cast<char *>(engine_alloc(size));
  if (!buffer) platform_close(file);
  require_memory(buffer);
  return buffer;
}

void return_string(zval *return_value, const char *bytes, uint32_t length) {
  char *copy = _estrndup(bytes, length);
  require_memory(copy);
  return_value->type = IS_STRING;
  return_value->value.str.val = copy;
  return_value->value.str.len = static_cast<int>(length);
}

}  // namespace

void load_template_file(const char *marker, int ht, zval *return_value, zval *, int,
                        void ***tsrm_ls) {
  char *name;
  int name_length;
  if (zend_parse_parameters(ht, tsrm_ls, const_cast<char *>("s"), &name, &name_length) == FAILURE)
    return;

  struct stat status;
  if (virtual_stat(name, &status, tsrm_ls) != 0)
    report_loader_error(E_USER_ERROR, loader_error_template_not_found, name);
  int file = virtual_open(name, tsrm_ls, platform_read_binary_flags);
  if (file < 0) report_loader_error(E_USER_ERROR, loader_error_template_not_found, name);
  uint32_t file_size = 0;
  if (status.st_size > 0)
    file_size = static_cast<uint64_t>(status.st_size) > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                                    : static_cast<uint32_t>(status.st_size);

  // Templates are decoded only once an encoded script has started, and only
  // files that open with the marker.
  uint32_t marker_length = static_cast<uint32_t>(strlen(marker));
  bool encoded = false;
  if (LG(script_loaded)) {
    char head[16];
    encoded = marker_length <= sizeof head && file_size >= marker_length &&
              platform_read(file, head, marker_length) == static_cast<int>(marker_length) &&
              memcmp(head, marker, marker_length) == 0;
  }

  if (!encoded) {
    char *content = file_buffer(file_size, file);
    platform_rewind(file);
    int count = platform_read(file, content, file_size);
    platform_close(file);
    if (count != static_cast<int>(file_size))
      refuse_template(content, loader_error_template_loading, name);
    return_string(return_value, content, file_size);
    _efree(content);
    return;
  }

  // The base64 text after the marker.
  uint32_t text_length = file_size - marker_length;
  char *text = file_buffer(text_length, file);
  int count = platform_read(file, text, text_length);
  platform_close(file);
  if (count != static_cast<int>(text_length)) refuse_template(text, loader_error_template_loading, name);

  // Decoded in place: the text's block is this call's own, and the decoded
  // bytes take three quarters of it.
  unsigned char *working = reinterpret_cast<unsigned char *>(text);
  unsigned char *decoded = working;
  uint32_t decoded_count = base64_decode(text, decoded, text_length);

  // Template header: the version, the text's length and its checksum.
  ReadCursor cursor{decoded, decoded_count};
  bool have_length = false;
  uint32_t data_length = 0;
  uint32_t expected_sum = 0;
  while (cursor.remaining && *cursor.pos != header_end_mark) {
    unsigned char tag = read_u8(cursor);
    if (tag == template_tag_version) {
      if (read_u32(cursor) > loader_build_number)
        refuse_template(working, loader_error_template_version, name);
    } else if (tag == template_tag_length) {
      data_length = read_u32(cursor);
      have_length = true;
    } else if (tag == template_tag_checksum) {
      expected_sum = read_u32(cursor);
    } else {
      uint32_t length;
      read_counted_ref(cursor, length);
    }
  }
  if (!cursor.remaining) refuse_template(working, loader_error_template_loading, name);
  read_u8(cursor);
  // Without a length, or with one beyond the bytes present, there is no
  // template text to return.
  if (!have_length || data_length > cursor.remaining)
    refuse_template(working, loader_error_template_loading, name);

  unsigned char *data = const_cast<unsigned char *>(cursor.pos);
  // The key is stored before a script starts, so it is there whenever a
  // template is decoded. The schedule of the key used last in the request is
  // kept, keyed by the whole key text, so that the templates of one script
  // are scheduled once; the build key's comes from start-up.
  const BlowfishContext *schedule;
  if (LG(template_schedule_key) && strcmp(LG(template_schedule_key), LG(template_key)) == 0) {
    schedule = &LG(template_schedule);
  } else {
    char *key = _estrdup(LG(template_key));
    require_memory(key);
    schedule = key_schedule_for(key, &LG(template_schedule));
    if (schedule == &LG(template_schedule)) {
      if (LG(template_schedule_key)) _efree(LG(template_schedule_key));
      LG(template_schedule_key) = key;
    } else {
      _efree(key);
    }
  }
  blowfish_cbc_decrypt(schedule, data, cursor.remaining);

  if (rolling_checksum(data, data_length) != expected_sum)
    refuse_template(working, loader_error_template_decryption, name);
  return_string(return_value, reinterpret_cast<const char *>(data), data_length);
  _efree(working);
}

void kestralon_load_file_handler(int ht, zval *return_value, zval *this_ptr, int return_value_used,
                                 void ***tsrm_ls) {
  load_template_file(template_marker, ht, return_value, this_ptr, return_value_used, tsrm_ls);
}
