// kestralon_load from the payload text to the executed script: every version
// and packing, the payload variants the format allows, every refusal with its
// message and with nothing left behind, and silent ends on truncated records.
#include <functional>

#include "shell/loader_errors.h"
#include "tests/loader/loader_fixture.h"

namespace {

const char *packing_name(Packing packing) {
  return packing == Packing::stored ? "stored" : packing == Packing::lzo1x_1 ? "lzo1x_1" : "lzo1x_999";
}

// The payload with one sealed section changed by `change`; the outer header
// is written again so that the split follows a change of size.
std::string with_section(const Payload &p, bool second, const std::function<void(Section &)> &change) {
  PayloadParts parts = payload_parts(p, build_key);
  Section section = second ? image_section(p) : inner_section(p);
  change(section);
  (second ? parts.second : parts.first) = seal_section(section, build_key);
  Records outer;
  outer.version(p.version);
  if (p.version >= 10) outer.split((uint32_t)parts.first.size());
  return base64_text(assemble_payload(outer.end().bytes, parts.first, parts.second));
}

// The payload's sealed sections behind another outer header, which may use
// `first_size`, the size of sealed section 1.
std::string with_outer(const Payload &p, const std::function<Records(uint32_t first_size)> &outer) {
  PayloadParts parts = payload_parts(p, build_key);
  return base64_text(
      assemble_payload(outer((uint32_t)parts.first.size()).bytes, parts.first, parts.second));
}

class PayloadTest : public LoaderTest {
 protected:
  // One request that runs `payload`; checks that it ran, printed "ok" and
  // left nothing behind.
  void expect_loads(const std::string &payload) {
    begin();
    EXPECT_EQ(run(payload), 0);
    EXPECT_EQ(output(), "ok");
    EXPECT_EQ(messages(), std::vector<std::string>{});
    HostRequestEnd e = end();
    EXPECT_EQ(e.status, host_request_ok);
    EXPECT_EQ(e.live_blocks, 0u);
  }
};

TEST_F(PayloadTest, LoadsEveryVersionStoredAndPacked) {
  for (int32_t version : {-1, 0, 9, 10, 11, 12})
    for (Packing packing : {Packing::stored, Packing::lzo1x_1, Packing::lzo1x_999}) {
      SCOPED_TRACE("version " + std::to_string(version) + ", " + packing_name(packing));
      expect_loads(seal_payload(echo_payload(version, packing), build_key));
    }
}

TEST_F(PayloadTest, AcceptsWhatTheFormatAllows) {
  Payload v12 = echo_payload(12);
  Payload v9 = echo_payload(9);
  Payload v11_junk = echo_payload(11, Packing::lzo1x_1);
  v11_junk.after_inner = Bytes(1000, 0xA5);
  Payload skipped = echo_payload(12, Packing::stored,
                                 Records().tag_text(2, "unused").tag_counted(6, "abc").tag_counted(7, "").end().bytes);
  std::string plain = seal_payload(v12, build_key);
  struct Case {
    const char *name;
    std::string payload;
  } cases[] = {
      {"bytes after the inner header of section 1 are ignored", seal_payload(v11_junk, build_key)},
      {"unlisted inner tags are skipped by their length", seal_payload(skipped, build_key)},
      {"unlisted outer tag before the version",
       with_outer(v12, [](uint32_t s) { return Records().tag_counted(3, "xyz").version(12).split(s).end(); })},
      {"split before the version",
       with_outer(v12, [](uint32_t s) { return Records().split(s).version(12).end(); })},
      {"a later version replaces an earlier one",
       with_outer(v12, [](uint32_t s) { return Records().version(3).version(12, 0xDEADBEEF).split(s).end(); })},
      {"no version record: version 0, one section",
       with_outer(echo_payload(0), [](uint32_t) { return Records().end(); })},
      {"a split below version 10 is not used",
       with_outer(v9, [](uint32_t) { return Records().version(9).split(3).end(); })},
      {"version -1 (0xFFFFFFFF) is one section",
       with_outer(echo_payload(-1), [](uint32_t) { return Records().version(-1).end(); })},
      {"length word beyond the section (version 9)",
       with_section(v9, false, [](Section &s) { s.length = 0xFFFFFFFF; })},
      {"length word beyond the section (section 2)",
       with_section(v12, true, [](Section &s) { s.length = 0x80000000; })},
      {"unchecked tail after the checked span",
       with_section(v12, true, [](Section &s) { s.tail = Bytes(13, 0x5A); })},
      {"section 1 ending in a partial block (5 bytes) left as stored",
       with_section(v12, false, [](Section &s) { s.tail = Bytes((8 + 5 - (15 + s.data.size()) % 8) % 8, 1); })},
      {"section 2 of whole blocks only",
       with_section(v12, true, [](Section &s) { s.tail = Bytes((8 - (15 + s.data.size()) % 8) % 8, 2); })},
      {"characters after the last whole group", plain + "\n"},
      {"bytes outside the alphabet in an incomplete last group", plain + "!~\xff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_loads(c.payload);
  }
  // Decoded sizes of every remainder modulo 3 (no, one and two "=").
  for (size_t extra : {0u, 1u, 2u}) {
    Payload p = echo_payload(12);
    p.after_inner = Bytes(extra, 0x42);
    std::string text = seal_payload(p, build_key);
    SCOPED_TRACE(text.substr(text.size() - 4));
    expect_loads(text);
  }
}

TEST_F(PayloadTest, RefusesBrokenPayloadsAfterReleasingEverything) {
  Payload v12 = echo_payload(12);
  Payload v9 = echo_payload(9);
  Payload v12_packed = echo_payload(12, Packing::lzo1x_999);
  Payload v9_packed = echo_payload(9, Packing::lzo1x_1);
  auto pack = [](const Section &s) { return lzo_pack(s.data, s.packing); };
  auto cut_stream = [&](Section &s) {
    Bytes stream = pack(s);
    stream.pop_back();
    s.stream = stream;
  };
  auto padded_stream = [&](Section &s) {
    Bytes stream = pack(s);
    stream.push_back(0);
    s.stream = stream;
  };
  PayloadParts parts = payload_parts(v12, build_key);
  uint32_t rest = (uint32_t)(parts.first.size() + parts.second.size());
  auto split_of = [&](uint32_t split) {
    return base64_text(assemble_payload(Records().version(12).split(split).end().bytes, parts.first, parts.second));
  };
  auto short_section = [&](size_t size) {
    return base64_text(assemble_payload(Records().version(9).end().bytes, Bytes(size, 0x33)));
  };
  Payload no_end = echo_payload(12, Packing::stored, Records().signature("x").bytes);
  Payload no_inner = echo_payload(12, Packing::stored, Bytes{});

  struct Case {
    const char *name;
    std::string payload;
    std::string message;
  } cases[] = {
      {"empty text", "", message_broken},
      {"text shorter than one group", "QUJ", message_broken},
      {"outer header without its end mark", base64_text(Records().version(12).tag_counted(3, "x").bytes),
       message_broken},
      {"version 13, before a truncated record", base64_text(Records().version(13).byte(7).word(99).bytes),
       message_version},
      {"version 0x7FFFFFFF", with_outer(v9, [](uint32_t) { return Records().version(0x7FFFFFFF).end(); }),
       message_version},
      {"version 10 without a split", with_outer(v12, [](uint32_t) { return Records().version(10).end(); }),
       message_broken},
      {"split of 0", split_of(0), message_broken},
      {"split beyond the sections", split_of(rest + 1), message_broken},
      {"split leaving section 2 empty", split_of(rest), message_broken},
      {"section 1 checksum (version 9)", with_section(v9, false, [](Section &s) { s.checksum_flip = 1; }),
       message_checksum},
      {"section 1 checksum (version 12)", with_section(v12, false, [](Section &s) { s.checksum_flip = 0x80000000; }),
       message_checksum},
      {"section 2 checksum", with_section(v12, true, [](Section &s) { s.checksum_flip = 4; }), message_checksum},
      {"section 1 shorter than its three words", short_section(11), message_broken},
      {"section 1 of 14 bytes", short_section(14), message_broken},
      {"length word 14", with_section(v9, false, [](Section &s) { s.length = 14; }), message_broken},
      {"length word 0", with_section(v12, false, [](Section &s) { s.length = 0; }), message_broken},
      {"section 2 length word 14", with_section(v12, true, [](Section &s) { s.length = 14; }), message_broken},
      {"section 1 stream cut short", with_section(v9_packed, false, cut_stream), message_decompression(-4)},
      {"section 1 stream followed by a byte", with_section(v9_packed, false, padded_stream),
       message_decompression(-8)},
      {"section 1 unpacks to fewer bytes than U",
       with_section(v9_packed, false, [](Section &s) { s.unpacked = (uint32_t)s.data.size() + 1; }),
       message_decompression(0)},
      {"section 1 would unpack beyond U",
       with_section(v9_packed, false, [](Section &s) { s.unpacked = (uint32_t)s.data.size() - 1; }),
       message_decompression(-5)},
      {"section 2 stream cut short", with_section(v12_packed, true, cut_stream), message_decompression(-4)},
      {"section 2 would unpack beyond U",
       with_section(v12_packed, true, [](Section &s) { s.unpacked = 1; }), message_decompression(-5)},
      // A claimed unpacked size is bounded before anything is allocated for
      // it: by what the stream can produce, and by the build's setting.
      {"section 1 claims more than its stream can unpack",
       with_section(v9_packed, false, [](Section &s) { s.unpacked = 0x7FFFF000u; }), message_decompression(-4)},
      {"section 2 claims more than its stream can unpack",
       with_section(v12_packed, true, [](Section &s) { s.unpacked = 0x7FFFF000u; }), message_decompression(-4)},
      {"section 1 unpacks beyond the build's bound",
       with_section(v9_packed, false, [](Section &s) {
         s.data.resize(max_unpacked_section_bytes + 1, 0);
         s.unpacked = max_unpacked_section_bytes + 1;
       }),
       message_decompression(-4)},
      {"inner header without its end mark", seal_payload(no_end, build_key), message_broken},
      {"section 1 data of no bytes", seal_payload(no_inner, build_key), message_broken},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    begin();
    EXPECT_EQ(run(c.payload), 1);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].type, E_ERROR);
    EXPECT_EQ(errors()[0].message, c.message);
    HostRequestEnd e = end();
    EXPECT_EQ(e.status, host_request_error);
    EXPECT_EQ(e.live_blocks, 0u);
  }
}

TEST_F(PayloadTest, TruncatedRecordsEndTheScriptWithoutAMessage) {
  auto inner = [](Records records) { return seal_payload(echo_payload(12, Packing::stored, records.bytes), build_key); };
  struct Case {
    const char *name;
    std::string payload;
  } cases[] = {
      {"outer version word cut", base64_text(Records().byte(0).word(0).byte(12).bytes)},
      {"outer split word cut", base64_text(Records().byte(4).byte(1).byte(2).bytes)},
      {"outer skipped record longer than the payload", base64_text(Records().tag_counted(3, "abc").byte(9).word(1000).raw("xy").bytes)},
      {"inner text longer than the data", inner(Records().byte(0).word(500))},
      {"inner template key longer than the data", inner(Records().byte(5).word(0xFFFFFFFF).raw("k"))},
      {"inner date cut", inner(Records().byte(3).word(0).byte(1))},
      {"inner skipped record longer than the data", inner(Records().byte(8).word(64).raw("x").end())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    begin();
    EXPECT_EQ(run(c.payload), 1);
    EXPECT_EQ(messages(), std::vector<std::string>{});
    EXPECT_EQ(end().status, host_request_bailout);
  }
}

}  // namespace

#if defined(_WIN32)
// On Windows the engine marks a request that has run out of time and looks
// at the mark only between ops: a long load looks at it between its
// records, and ends through the engine's timeout before anything of the
// image is declared.
TEST_F(PayloadTest, ALoadEndsThroughTheTimeoutOnceTheRequestIsMarked) {
  Payload p = echo_payload();
  ImageRecord image{.functions = {{key("late"), FunctionRecord{.name = "late", .ops = echo_main("x").ops}}},
                    .main = echo_main("ok")};
  p.image = encode_image(image);
  std::string payload = seal_payload(p, build_key);
  begin();
  EG(timeout_seconds) = 1;
  EG(timed_out) = 1;
  EXPECT_EQ(run(payload), 1);
  EXPECT_EQ(messages(), std::vector<std::string>{"Maximum execution time of 1 second exceeded"});
  EXPECT_FALSE(zend_hash_exists(EG(function_table), const_cast<char *>("late"), 5));
  end();
}
#endif

namespace {

// What the loaded script's main op array saw of the call's argument, taken
// by the execute hook in place of running it: the stand-in host keeps the
// arguments below their count on top of the argument stack.
struct SeenArgument {
  bool seen = false;
  int type = -1;
  std::string text;
  int refcount = 0;
};

void record_argument(zend_op_array *, void *context, void ***tsrm_ls) {
  SeenArgument *seen = static_cast<SeenArgument *>(context);
  zval *argument = static_cast<zval *>(EG(argument_stack).top_element[-2]);
  seen->seen = true;
  seen->type = argument->type;
  if (argument->type == IS_STRING)
    seen->text.assign(argument->value.str.val, (size_t)argument->value.str.len);
  seen->refcount = argument->refcount;
}

// $p = PAYLOAD; kestralon_load($p);  - the argument is $p's container, which
// the symbol table holds as well.
FunctionRecord load_from_variable(const std::string &payload) {
  return FunctionRecord{
      .ops = {OpRecord{.opcode = ZEND_FETCH_W, .result = operand_var(0), .op1 = operand_const(value_string("p")),
                       .op2 = operand_unused(ZEND_FETCH_GLOBAL)},
              OpRecord{.opcode = ZEND_ASSIGN, .result = operand_var(1), .op1 = operand_var(0),
                       .op2 = operand_const(value_string(payload))},
              OpRecord{.opcode = ZEND_FETCH_R, .result = operand_var(2), .op1 = operand_const(value_string("p")),
                       .op2 = operand_unused(ZEND_FETCH_GLOBAL)},
              OpRecord{.opcode = ZEND_SEND_VAR, .extended_value = ZEND_DO_FCALL, .op1 = operand_var(2),
                       .op2 = operand_unused(1)},
              OpRecord{.opcode = ZEND_DO_FCALL, .extended_value = 1, .result = operand_var(3),
                       .op1 = operand_const(value_string("kestralon_load"))},
              OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_null())}},
      .T = 4};
}

}  // namespace

// An argument that only the call holds is decoded where it lies and left the
// empty string once its sections are unsealed, before the image is read.
TEST_F(PayloadTest, DecodesAnArgumentHeldByTheCallAloneInPlaceAndReleasesIt) {
  for (Packing packing : {Packing::stored, Packing::lzo1x_1}) {
    SCOPED_TRACE(packing_name(packing));
    for (int32_t version : {9, 12}) {
      SeenArgument seen;
      begin();
      activate_stub();
      host_set_execute_hook(record_argument, &seen, tsrm_ls);
      EXPECT_EQ(call("kestralon_load", {seal_payload(echo_payload(version, packing), build_key)}), 0);
      host_set_execute_hook(nullptr, nullptr, tsrm_ls);
      EXPECT_TRUE(seen.seen);
      EXPECT_EQ(seen.type, IS_STRING);
      EXPECT_EQ(seen.text, "");
      EXPECT_EQ(seen.refcount, 1);
      EXPECT_EQ(end().live_blocks, 0u);
    }
  }
}

// An argument that a variable holds too keeps its text, whether the payload
// loads or is refused.
TEST_F(PayloadTest, LeavesASharedArgumentIntact) {
  const std::string good = seal_payload(echo_payload(12, Packing::lzo1x_1), build_key);
  std::string damaged = good;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  const struct {
    const char *what;
    const std::string &payload;
    int ended;
    std::string output;
  } cases[] = {{"loads", good, 0, "ok"}, {"refused", damaged, 1, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ImageRecord outer;
    outer.main = load_from_variable(c.payload);
    begin();
    EXPECT_EQ(run(seal_payload(Payload{.version = 12, .image = encode_image(outer)}, build_key)), c.ended);
    EXPECT_EQ(output().substr(0, c.output.size()), c.output);
    zval **p;
    ASSERT_EQ(zend_hash_find(&EG(symbol_table), const_cast<char *>("p"), 2, reinterpret_cast<void **>(&p)),
              SUCCESS);
    ASSERT_EQ((*p)->type, IS_STRING);
    EXPECT_EQ(std::string((*p)->value.str.val, (size_t)(*p)->value.str.len), c.payload);
    // A refused nested load ends the script inside the outer one, whose op
    // array the bailout leaves to the request end.
    HostRequestEnd e = end();
    if (!c.ended) {
      EXPECT_EQ(e.live_blocks, 0u);
    }
  }
}
