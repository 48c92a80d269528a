// kestralon_load: from the payload text to the executed script. The payload
// is decoded into one working buffer (the argument's own text when the call
// holds the only reference to it), its sealed sections are decrypted and
// checked in place, their data is copied or unpacked into one data buffer,
// and the compiled image in it is read, declared and run.
#include <string.h>

#include "codec/base64.h"
#include "codec/blowfish.h"
#include "codec/checksum.h"
#include "codec/lzo1x.h"
#include "decode/decode.h"
#include "loader/payload.h"
#include "loader/payload_cache.h"
#include "loader/payload_internal.h"
#include "shell/loader_errors.h"
#include "shell/loader_globals.h"

const char base_key_text[] = KESTRALON_BASE_KEY_TEXT;

namespace {

// The key schedule of base_key_text, made once at module start-up, while the
// host is still single-threaded, and only read after that by every thread:
// every payload is sealed under that key, and a schedule costs as much as
// decrypting 4 KiB.
BlowfishContext base_key_schedule;
bool base_key_scheduled = false;

// Most bytes that LZO1X's decompressor writes per byte of its stream: a
// match's length grows by 255 for each zero byte of its length count
// (lzo1x_d.ch, the M3 and M4 forms), every other form writes less per byte
// it takes, and literals are copied from the stream itself.
constexpr uint32_t lzo1x_max_expansion = 256;

// Shortest payload text decoded in its own block: from here on the three
// quarters that the decoded bytes take leave at least 8 of the text's bytes
// and its terminating zero spare, the 7 that aligning the sections may need.
constexpr uint32_t in_place_minimum_text = 32;

// The engine buffers one call holds. Before a failure is reported they are
// released in the order that failure names; an allocation failure or a
// truncated record leaves them to the request end.
struct PayloadBuffers {
  unsigned char *working = nullptr;  // decoded payload, decrypted in place
  // The call's argument when `working` is its own text (see
  // argument_decodable_in_place), else null.
  zval *argument = nullptr;
  char *key = nullptr;               // zero-terminated copy of the key text
  unsigned char *data = nullptr;     // section 1's data, later section 2's
  char *template_key = nullptr;      // copy of the last tag-5 text, or null
  // The key schedule of `key` for both sections, which are sealed under the
  // same key: the start-up schedule for base_key_text, else `own_schedule`,
  // made for the first section.
  const BlowfishContext *schedule = nullptr;
  BlowfishContext own_schedule;
};

void release(void *block) {
  if (block) _efree(block);
}

// The working buffer goes; when it is the argument's text, the argument is
// left the empty string, which the executor releases with the call's
// arguments as any other.
void release_working(PayloadBuffers &held) {
  if (held.argument) {
    _efree(held.argument->value.str.val);
    held.argument->value.str.val = empty_string;
    held.argument->value.str.len = 0;
    held.argument = nullptr;
  } else {
    release(held.working);
  }
  held.working = nullptr;
}

[[noreturn]] void fail_with_working_buffer(PayloadBuffers &held, LoaderErrorCode code) {
  release_working(held);
  report_loader_error(E_ERROR, code);
}

// A section refused before its data exists. Section 2 is reached with the
// data of section 1 (and maybe a template key copy) still held.
[[noreturn]] void fail_section(PayloadBuffers &held, bool second, LoaderErrorCode code) {
  if (second) {
    release(held.template_key);
    release(held.data);
  }
  release(held.key);
  release_working(held);
  report_loader_error(E_ERROR, code);
}

[[noreturn]] void fail_unpacking(PayloadBuffers &held, int status) {
  release(held.template_key);
  release(held.data);
  release(held.key);
  release_working(held);
  report_loader_error(E_ERROR, loader_error_decompression, status);
}

uint32_t load_word(const unsigned char *bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

const BlowfishContext *key_schedule_for(const char *key_text, BlowfishContext *own) {
  if (base_key_scheduled && strcmp(key_text, base_key_text) == 0) return &base_key_schedule;
  blowfish_set_key(own, reinterpret_cast<const unsigned char *>(key_text),
                   static_cast<int32_t>(strlen(key_text)));
  return own;
}

namespace {

// A record of a tag the reader does not use: a length word and that many bytes.
void skip_record(ReadCursor &cursor) {
  uint32_t length;
  read_counted_ref(cursor, length);
}

// Decrypts the `size` bytes of a sealed section in place, checks them and
// leaves the section's data in held.data: a new buffer for section 1, the
// data buffer resized for section 2. Returns the data's byte count.
uint32_t unseal_section(unsigned char *section, uint32_t size, bool second, PayloadBuffers &held) {
  // Too short for the three words and the closing bytes: no field is read.
  if (size < section_minimum_bytes) fail_section(held, second, loader_error_script_broken);

  if (!held.schedule) held.schedule = key_schedule_for(held.key, &held.own_schedule);
  blowfish_cbc_decrypt(held.schedule, section, size);

  uint32_t expected = load_word(section);
  uint32_t checked = load_word(section + 4);
  if (checked > size) checked = size;
  if (checked < section_minimum_bytes) fail_section(held, second, loader_error_script_broken);
  memset(section, 0, 4);
  if (rolling_checksum(section, checked) != expected)
    fail_section(held, second, loader_error_script_checksum);

  uint32_t unpacked = load_word(section + 8);
  const unsigned char *stream = section + section_field_bytes;
  uint32_t stream_length = checked - section_minimum_bytes;
#ifndef KESTRALON_NO_ADMISSION_CHECK
  // No stream unpacks to more than lzo1x_max_expansion bytes per stored
  // byte, and no section to more than the build allows: a larger claim is
  // refused as the stream that cannot produce it, before any allocation.
  if (unpacked && (unpacked > max_unpacked_section_bytes ||
                   unpacked / lzo1x_max_expansion > stream_length))
    fail_unpacking(held, lzo1x_input_overrun);
#endif
  uint32_t data_length = unpacked ? unpacked : stream_length;
  unsigned char *data =
      static_cast<unsigned char *>(second ? engine_realloc(held.data, data_length) : engine_alloc(data_length));
  require_memory(data);
  held.data = data;

  if (!unpacked) {
    memcpy(data, stream, stream_length);
    return stream_length;
  }
  // The bounds-checked decoder writes nothing beyond `unpacked` bytes and
  // reads nothing beyond the stream.
  uint32_t produced = unpacked;
  int status = lzo1x_unpack(stream, stream_length, data, &produced);
  if (status != lzo1x_ok || produced != unpacked) fail_unpacking(held, status);
  return unpacked;
}

}  // namespace

namespace {

// An engine buffer for the base64 text of `text_length` characters, laid out
// for in-place decryption: returns the block (to release) and sets `decoded`
// to its first 8-aligned address, where base64_decode writes. `decoded_count`
// receives the decoded byte count.
unsigned char *decode_into_working_buffer(const char *text, uint32_t text_length,
                                          unsigned char **decoded, uint32_t *decoded_count) {
  uint32_t size = base64_decoded_size(text_length);
  uint32_t rounded = (size + 7u) & ~7u;
  size_t block_size = static_cast<size_t>(rounded) + working_buffer_spare;
  unsigned char *block = static_cast<unsigned char *>(engine_alloc(block_size));
  require_memory(block);
  // Only the bytes that base64_decode does not write are cleared: the ones
  // ahead of the aligned start and the ones after the decoded size.
  size_t head = (8u - (reinterpret_cast<uintptr_t>(block) & 7u)) & 7u;
  unsigned char *start = block + head;
  memset(block, 0, head);
  memset(start + size, 0, block_size - head - size);
  *decoded_count = base64_decode(text, start, text_length);
  *decoded = start;
  return block;
}

// Whether the payload may be decoded where its text lies. The argument
// stack then holds the only reference to the argument: the executor gives a
// value sent as a constant or a temporary (SEND_VAL) a container of its own
// with a count of 1, a variable's container counts the variable as well
// (SEND_VAR adds one), and a reference is copied into a fresh container
// before it is sent (Zend/zend_execute.c, ZEND_SEND_VAL and ZEND_SEND_VAR;
// the same for call_user_function_ex in Zend/zend_execute_API.c). No one else
// reads the text, so it becomes the working buffer and is released, leaving
// the empty string, as soon as both sections are unsealed. Its block holds
// the text and the terminating zero: the decoded bytes take three quarters of
// that, which leaves the spare bytes to align the sections with.
bool argument_decodable_in_place(const zval *argument, const char *text, uint32_t text_length) {
  return argument && argument->refcount == 1 && !argument->is_ref && argument->type == IS_STRING &&
         argument->value.str.val == text && text != empty_string &&
         text_length >= in_place_minimum_text;
}

}  // namespace

namespace {

// Where the sealed sections lie in the working buffer.
struct SealedSections {
  unsigned char *start;
  uint32_t size;        // both sections
  uint32_t first_size;  // section 1
  bool two;             // a section 2 follows section 1
};

// Decodes the payload text into the working buffer (the argument's own text
// when `argument` is given, see argument_decodable_in_place), reads the outer
// header, and unseals section 1 into held.data. Returns section 1's data
// byte count.
uint32_t open_first_section(const char *key_text, char *text, uint32_t text_length, zval *argument,
                            PayloadBuffers &held, SealedSections &sealed) {
  unsigned char *decoded;
  uint32_t decoded_count;
  if (argument) {
    decoded = reinterpret_cast<unsigned char *>(text);
    decoded_count = base64_decode(text, decoded, text_length);
    held.working = decoded;
    held.argument = argument;
  } else {
    held.working = decode_into_working_buffer(text, text_length, &decoded, &decoded_count);
  }

  // Outer header: the format version and the split.
  ReadCursor cursor{decoded, decoded_count};
  int32_t version = 0;
  bool have_split = false;
  uint32_t split = 0;
  while (cursor.remaining && *cursor.pos != header_end_mark) {
    unsigned char tag = read_u8(cursor);
    if (tag == outer_tag_version) {
      read_u32(cursor);
      version = static_cast<int32_t>(read_u32(cursor));
      if (version > static_cast<int32_t>(loader_build_number))
        fail_with_working_buffer(held, loader_error_loader_version);
    } else if (tag == outer_tag_split) {
      split = read_u32(cursor);
      have_split = true;
    } else {
      skip_record(cursor);
    }
  }
  if (!cursor.remaining) fail_with_working_buffer(held, loader_error_script_broken);
  read_u8(cursor);

  // Split: from version 10 on, section 1 is the first S bytes and section 2
  // the rest. Such a payload without a split, or with a split of 0 or one
  // beyond the payload, is refused here; an empty section 2 is refused as a
  // section too short when it is unsealed.
  unsigned char *sections = const_cast<unsigned char *>(cursor.pos);
  uint32_t sections_size = cursor.remaining;
  uint32_t first_size = sections_size;
  bool two_sections = version >= first_split_version;
  if (two_sections) {
    if (!have_split || split == 0 || split > sections_size)
      fail_with_working_buffer(held, loader_error_script_broken);
    first_size = split;
  }

  // Alignment: both sections move forward to an 8-aligned address, into the
  // working buffer's spare bytes (or the argument text's undecoded tail).
  uintptr_t misalignment = reinterpret_cast<uintptr_t>(sections) & 7u;
  if (misalignment) {
    unsigned char *aligned = sections + (8u - misalignment);
    memmove(aligned, sections, sections_size);
    sections = aligned;
  }
  sealed = SealedSections{sections, sections_size, first_size, two_sections};

  held.key = _estrdup(key_text);
  require_memory(held.key);

  return unseal_section(sections, first_size, false, held);
}

// The most bytes of an inner header that a load keeps for the payload cache
// while section 2 replaces them; a payload with a longer one is not cached.
// The encoder's inner headers take about 200 bytes.
constexpr uint32_t cached_header_limit = 1024;

}  // namespace

void load_encoded_payload(const char *key_text, int ht, zval *return_value, zval *, int,
                          void ***tsrm_ls) {
  char *text;
  int text_length;
  if (zend_parse_parameters(ht, tsrm_ls, const_cast<char *>("s"), &text, &text_length) == FAILURE)
    return;

  if (!LG(script_loaded))
    verify_script_stub(EG(active_op_array) ? EG(active_op_array)->filename : nullptr);
  bool diagnostic = !LG(script_loaded) && diagnostic_requested(tsrm_ls);
  if (diagnostic) print_diagnostic_opening();

  // The argument's container, for the decision below; the "s" above has
  // already made it a string.
  zval *argument = nullptr;
  if (zend_parse_parameters(ht, tsrm_ls, const_cast<char *>("z"), &argument) == FAILURE)
    argument = nullptr;

  // A payload opened before in this process starts at its inner header, with
  // its image in the cache; any other is opened from its text. The cache
  // holds payloads opened under the build key only. A text decoded where it
  // lies is gone once its sections are unsealed: the cache keeps its key
  // from a copy.
  PayloadBuffers held;
  SealedSections sealed{};
  ReadCursor inner;
  bool use_cache = process_payload_cache() && strcmp(key_text, base_key_text) == 0;
  int cache_slot = -1;
  bool worth_keeping = false;
  const PayloadCacheEntry *cached =
      use_cache ? load_cache_find(text, static_cast<uint32_t>(text_length), &cache_slot, &worth_keeping, tsrm_ls)
                : nullptr;
  const char *cache_key_text = text;
  CachedPayload opened{};
  if (cached) {
    opened = payload_cache_bytes(cached);
    inner = ReadCursor{opened.header, opened.header_length};
    // The text is not read again: an argument that the call alone holds is
    // released now, as it is once its sections are unsealed.
    if (argument_decodable_in_place(argument, text, static_cast<uint32_t>(text_length))) {
      held.working = reinterpret_cast<unsigned char *>(text);
      held.argument = argument;
      release_working(held);
    }
  } else {
    if (!argument_decodable_in_place(argument, text, static_cast<uint32_t>(text_length)))
      argument = nullptr;
    else if (worth_keeping)
      cache_key_text = load_cache_copy_text(cache_slot, text, static_cast<uint32_t>(text_length), tsrm_ls);
    uint32_t data_length =
        open_first_section(key_text, text, static_cast<uint32_t>(text_length), argument, held, sealed);
    inner = ReadCursor{held.data, data_length};
  }

  // Inner header: the diagnostic lines and the template key.
  const unsigned char *template_text = nullptr;
  uint32_t template_text_length = 0;
  while (inner.remaining && *inner.pos != header_end_mark) {
    unsigned char tag = read_u8(inner);
    uint32_t length;
    switch (tag) {
      case inner_tag_signature: {
        const unsigned char *signature = read_counted_ref(inner, length);
        if (diagnostic) print_diagnostic_signature(signature, length);
        break;
      }
      case inner_tag_unused_text:
        read_counted_ref(inner, length);
        break;
      case inner_tag_registration_date: {
        read_u32(inner);
        uint32_t date = read_u32(inner);
        if (diagnostic) print_diagnostic_registration_date(date);
        break;
      }
      case inner_tag_encoding_date: {
        read_u32(inner);
        uint32_t date = read_u32(inner);
        if (diagnostic) print_diagnostic_encoding_date(date);
        break;
      }
      case inner_tag_template_key:
        // The last record decides; an empty one leaves no key.
        template_text = read_counted_ref(inner, template_text_length);
        break;
      default:
        skip_record(inner);
        break;
    }
  }
  if (!inner.remaining) {
    release(held.key);
    release(held.data);
    release_working(held);
    report_loader_error(E_ERROR, loader_error_script_broken);
  }
  read_u8(inner);
  // Section 2 replaces the data the key text lies in, so it is copied now; it
  // ends at its first zero byte or with its last byte.
  if (template_text) {
    const void *end = memchr(template_text, 0, template_text_length);
    uint32_t key_length =
        end ? static_cast<uint32_t>(static_cast<const unsigned char *>(end) - template_text)
            : template_text_length;
    held.template_key = _estrndup(reinterpret_cast<const char *>(template_text), key_length);
    require_memory(held.template_key);
  }
  if (diagnostic) print_diagnostic_closing();

  ReadCursor image = inner;
  // What the cache keeps of a payload opened here: the inner header (copied
  // before section 2 replaces it) and the image.
  unsigned char header_copy[cached_header_limit];
  bool cacheable = false;
  if (cached) {
    image = ReadCursor{opened.image, opened.image_length};
  } else if (worth_keeping && cache_key_text) {
    opened.header_length = static_cast<uint32_t>(inner.pos - held.data);
    cacheable = !sealed.two || opened.header_length <= cached_header_limit;
    opened.header = held.data;
    if (sealed.two && cacheable) {
      memcpy(header_copy, held.data, opened.header_length);
      opened.header = header_copy;
    }
  }
  if (sealed.two && !cached) {
    uint32_t data_length =
        unseal_section(sealed.start + sealed.first_size, sealed.size - sealed.first_size, true, held);
    image = ReadCursor{held.data, data_length};
  }

  release(held.key);
  release_working(held);

  // The template key in force from now on; the one stored before goes.
  char *template_key = held.template_key;
  if (!template_key) {
    template_key = _estrdup(key_text);
    require_memory(template_key);
  }
  if (LG(template_key)) _efree(LG(template_key));
  LG(template_key) = template_key;

  ReadCursor image_start = image;
  zend_op_array *op_array = read_compiled_image(image, tsrm_ls);
  // Only an image that passed every check and was read whole is kept.
  if (cacheable && op_array) {
    opened.image = image_start.pos;
    opened.image_length = image_start.remaining;
    payload_cache_insert(process_payload_cache(), cache_key_text, static_cast<uint32_t>(text_length), opened);
  }
  load_cache_finish(cache_slot, tsrm_ls);
  release(held.data);
  if (!op_array) {
    return_value->type = IS_BOOL;
    return_value->value.lval = 0;
    return;
  }

  zend_function_state *saved_function_state = EG(function_state_ptr);
  zend_op_array *saved_op_array = EG(active_op_array);
  zend_op **saved_opline = EG(opline_ptr);
  EG(active_op_array) = op_array;
  LG(script_loaded) = 1;
  zend_execute(op_array, tsrm_ls);

  // The script's return value moves to this call. The slot gives up its
  // reference either way, so it is emptied rather than left pointing at a
  // container that is released or no longer its own.
  zval **slot = EG(return_value_ptr_ptr);
  if (slot && *slot) {
    zval *value = *slot;
    *return_value = *value;
    if (value->refcount > 1) {
      _zval_copy_ctor(return_value);
      value->refcount--;
    } else {
      _efree(value);
    }
    *slot = nullptr;
    return_value->refcount = 1;
    return_value->is_ref = 0;
  }

  destroy_op_array(op_array);
  _efree(op_array);
  EG(active_op_array) = saved_op_array;
  EG(opline_ptr) = saved_opline;
  EG(function_state_ptr) = saved_function_state;
}

void kestralon_load_handler(int ht, zval *return_value, zval *this_ptr, int return_value_used,
                            void ***tsrm_ls) {
  load_encoded_payload(base_key_text, ht, return_value, this_ptr, return_value_used, tsrm_ls);
}

int payload_library_startup() {
#ifndef KESTRALON_SCHEDULE_EVERY_PAYLOAD
  if (!base_key_scheduled) {
    blowfish_set_key(&base_key_schedule, reinterpret_cast<const unsigned char *>(base_key_text),
                     static_cast<int32_t>(strlen(base_key_text)));
    base_key_scheduled = true;
  }
#endif
  return 0;
}
