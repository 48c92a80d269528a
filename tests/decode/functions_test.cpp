// Function records: the op layout table, the compact op encoding, operands,
// break and continue elements, argument lists, internal function records and
// the counts that must fit in the bytes left.
#include <stddef.h>
#include <string.h>

#include <string>

#include "shell/zend_opcodes.h"
#include "tests/decode/reader_fixture.h"

namespace {

TEST(OpcodeLayout, ReaderTableAgreesWithTheWritersStoredParts) {
  // The writer derives its words from the lists of stored parts; the reader
  // holds the words themselves. Both must match row for row.
  for (unsigned opcode = 0; opcode < opcode_layout_rows; ++opcode) {
    SCOPED_TRACE(writer_stored_parts(opcode));
    EXPECT_EQ(OpcodeLayoutTable[opcode], writer_layout_word(opcode)) << opcode;
    for (uint32_t version : {0u, 9u, 10u, 12u})
      EXPECT_EQ(opcode_layout(opcode, version), writer_layout_word(opcode, version)) << opcode;
  }
  EXPECT_EQ(OpcodeLayoutTable[ZEND_NOP], 0xFFFF);
  EXPECT_EQ(OpcodeLayoutTable[ZEND_NEW], 0xF1F0);
  EXPECT_EQ(OpcodeLayoutTable[ZEND_FETCH_R], 0xF050);
  EXPECT_EQ(OpcodeLayoutTable[ZEND_SEND_VAR_NO_REF], 0x0F00);
}

TEST(OpcodeLayout, VersionRuleAndOpcodesBeyondTheTable) {
  EXPECT_EQ(opcode_layout(ZEND_ASSIGN_REF, 9), 0xF000);
  EXPECT_EQ(opcode_layout(ZEND_ASSIGN_REF, 10), 0x0000);
  EXPECT_EQ(opcode_layout(ZEND_RETURN, 9), 0xFFF0);
  EXPECT_EQ(opcode_layout(ZEND_RETURN, 10), 0x0FF0);
  EXPECT_EQ(opcode_layout(ZEND_CAST, 0), 0x00F0);  // only 39 and 62 depend on the version
  for (unsigned opcode : {107u, 200u, 255u}) EXPECT_EQ(opcode_layout(opcode, 12), 0x0000);
}

class FunctionTest : public ReaderTest {
 protected:
  // Reads one function record into `function`, which must take all of `bytes`.
  void read(const Bytes &bytes, zend_function &function) {
    ReadCursor cursor = cursor_over(bytes);
    ASSERT_FALSE(bails([&] { read_op_array(&function, cursor, tsrm_ls); }));
    EXPECT_EQ(cursor.remaining, 0u);
  }

  bool read_bails(const Bytes &bytes) {
    ReadCursor cursor = cursor_over(bytes);
    return bails([&] { read_op_array(&target, cursor, tsrm_ls); });
  }

  // The op that one op record reads as, in an image of `version`.
  zend_op read_op(const OpRecord &op, uint32_t version = newest_image_version) {
    LG(image_version) = version;
    FunctionRecord f;
    f.ops = {op};
    read(function_record(f, version), target);
    return target.op_array.opcodes[0];
  }

  zend_function target;
};

Bytes word(uint32_t w) { return ImageWriter().u32(w).data; }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(FunctionTest, OpRecordsHoldExactlyTheirLayoutsParts) {
  // Hand-written op records next to the writer's, for the rows that differ.
  Bytes tmp3 = concat({{IS_TMP_VAR}, word(3), word(0)});
  Bytes var1 = concat({{IS_VAR}, word(1), word(0)});
  struct Case {
    const char *name;
    OpRecord op;
    uint32_t version;
    Bytes bytes;
  } cases[] = {
      {"NOP", {.opcode = ZEND_NOP, .lineno = 9}, 12, concat({{ZEND_NOP}, word(9)})},
      {"EXT_NOP", {.opcode = ZEND_EXT_NOP, .lineno = 9}, 12, concat({{ZEND_EXT_NOP}, word(9)})},
      {"RETURN v9", {.opcode = ZEND_RETURN, .op1 = operand_tmp(3), .lineno = 2}, 9,
       concat({{ZEND_RETURN}, tmp3, word(2)})},
      {"RETURN v10", {.opcode = ZEND_RETURN, .extended_value = 7, .op1 = operand_tmp(3),
                      .lineno = 2}, 10,
       concat({{ZEND_RETURN}, word(7), tmp3, word(2)})},
      {"ASSIGN_REF v9", {.opcode = ZEND_ASSIGN_REF, .result = operand_var(1),
                         .op1 = operand_tmp(3), .op2 = operand_var(1), .lineno = 2}, 9,
       concat({{ZEND_ASSIGN_REF}, var1, tmp3, var1, word(2)})},
      {"ASSIGN_REF v10", {.opcode = ZEND_ASSIGN_REF, .extended_value = 7, .result = operand_var(1),
                          .op1 = operand_tmp(3), .op2 = operand_var(1), .lineno = 2}, 10,
       concat({{ZEND_ASSIGN_REF}, word(7), var1, tmp3, var1, word(2)})},
      {"NEW", {.opcode = ZEND_NEW, .result = operand_var(6), .op1 = operand_tmp(3), .lineno = 2},
       12, concat({{ZEND_NEW}, word(6), tmp3, word(2)})},
      {"FETCH_R", {.opcode = ZEND_FETCH_R, .result = operand_var(1), .op1 = operand_tmp(3),
                   .op2 = operand_unused(4), .lineno = 2}, 12,
       concat({{ZEND_FETCH_R}, var1, tmp3, word(4), word(2)})},
      {"opcode 200", {.opcode = 200, .extended_value = 5, .result = operand_var(1),
                      .op1 = operand_tmp(3), .op2 = operand_var(1), .lineno = 2}, 12,
       concat({{200}, word(5), var1, tmp3, var1, word(2)})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(op_record(c.op, c.version), c.bytes);
  }
}

TEST_F(FunctionTest, NibbleCodesFillTheirParts) {
  zend_op nop = read_op({.opcode = ZEND_NOP, .lineno = 41});
  EXPECT_EQ(nop.opcode, ZEND_NOP);
  EXPECT_EQ(nop.lineno, 41u);
  EXPECT_EQ(nop.extended_value, 0u);
  EXPECT_EQ(nop.result.op_type, 0);
  EXPECT_EQ(nop.op1.op_type, 0);
  EXPECT_EQ(nop.op2.op_type, 0);

  // E = 0: a word.
  zend_op cast = read_op({.opcode = ZEND_CAST, .extended_value = IS_STRING,
                          .result = operand_tmp(2), .op1 = operand_var(1, 5), .lineno = 3});
  EXPECT_EQ(cast.extended_value, (ulong)IS_STRING);
  EXPECT_EQ(cast.result.op_type, IS_TMP_VAR);
  EXPECT_EQ(cast.result.u.var, 2u);
  EXPECT_EQ(cast.op1.op_type, IS_VAR);
  EXPECT_EQ(cast.op1.u.EA.var, 1u);
  EXPECT_EQ(cast.op1.u.EA.type, 5u);
  EXPECT_EQ(cast.op2.op_type, 0);

  // E = 15 on FE_FETCH still gives extended value 2.
  zend_op fetch = read_op({.opcode = ZEND_FE_FETCH, .extended_value = 99,
                           .result = operand_var(4), .op1 = operand_var(3),
                           .op2 = operand_unused(12), .lineno = 5});
  EXPECT_EQ(fetch.extended_value, 2u);
  EXPECT_EQ(fetch.op2.op_type, IS_UNUSED);
  EXPECT_EQ(fetch.op2.u.var, 12u);  // an unused operand still carries its words

  // R = 1 on NEW: a word into result.u.var, op_type left 0.
  zend_op created = read_op({.opcode = ZEND_NEW, .result = operand_var(6),
                             .op1 = operand_const(value_string("Foo"))});
  EXPECT_EQ(created.result.op_type, 0);
  EXPECT_EQ(created.result.u.var, 6u);
  EXPECT_EQ(created.op1.op_type, IS_CONST);
  EXPECT_EQ(created.op1.u.constant.type, IS_STRING);
  EXPECT_EQ(std::string(created.op1.u.constant.value.str.val), "Foo");
  EXPECT_EQ(created.op1.u.constant.is_ref, 1);
  EXPECT_EQ(created.op1.u.constant.refcount, 2);

  // B = 5 on FETCH_R: a word into op2.u.var, op_type left 0.
  zend_op fetched = read_op({.opcode = ZEND_FETCH_R, .result = operand_var(1),
                             .op1 = operand_const(value_string("x")),
                             .op2 = operand_unused(0x10)});
  EXPECT_EQ(fetched.op2.op_type, 0);
  EXPECT_EQ(fetched.op2.u.var, 0x10u);

  // Beyond the table: everything in full.
  zend_op beyond = read_op({.opcode = 200, .extended_value = 0xDEADBEEF,
                            .result = operand_typed(16, 1, 2), .op1 = operand_tmp(3),
                            .op2 = operand_const(value_long(-4)), .lineno = 7});
  EXPECT_EQ(beyond.opcode, 200);
  EXPECT_EQ(beyond.extended_value, 0xDEADBEEFu);
  EXPECT_EQ(beyond.result.op_type, 16);
  EXPECT_EQ(beyond.result.u.EA.var, 1u);
  EXPECT_EQ(beyond.result.u.EA.type, 2u);
  EXPECT_EQ(beyond.op2.u.constant.value.lval, -4);
  EXPECT_EQ(beyond.lineno, 7u);
}

// The bytes of an operand that the engine may read: op_type and the value up
// to its refcount (the zval's padding after it excluded).
constexpr size_t operand_value_bytes = offsetof(zval, refcount) + sizeof(zend_ushort);

bool operands_equal(const znode &got, const znode &want) {
  return got.op_type == want.op_type && memcmp(&got.u, &want.u, operand_value_bytes) == 0;
}

TEST_F(FunctionTest, EveryFieldOfAnOpIsWrittenWhateverTheBlockHeld) {
  // The op block is not cleared before it is read (the allocator here fills
  // new blocks with 0xA5): every field the record leaves out must still read
  // as 0, the value the engine's compiler leaves there.
  auto zeroed = [] {
    zend_op op;
    memset(&op, 0, sizeof op);
    return op;
  };
  struct Case {
    const char *name;
    OpRecord record;
    zend_op want;
  } cases[] = {
      {"NOP, nothing stored", {.opcode = ZEND_NOP, .lineno = 4}, [&] {
         zend_op op = zeroed();
         op.opcode = ZEND_NOP;
         op.lineno = 4;
         return op;
       }()},
      {"NEW, a word for the result", {.opcode = ZEND_NEW, .result = operand_var(6),
                                      .op1 = operand_tmp(2)}, [&] {
         zend_op op = zeroed();
         op.opcode = ZEND_NEW;
         op.result.u.var = 6;
         op.op1.op_type = IS_TMP_VAR;
         op.op1.u.EA.var = 2;
         return op;
       }()},
      {"FE_FETCH, its extended value left out", {.opcode = ZEND_FE_FETCH,
                                                 .result = operand_var(4),
                                                 .op1 = operand_var(3),
                                                 .op2 = operand_unused(12)}, [&] {
         zend_op op = zeroed();
         op.opcode = ZEND_FE_FETCH;
         op.extended_value = 2;
         op.result.op_type = IS_VAR;
         op.result.u.EA.var = 4;
         op.op1.op_type = IS_VAR;
         op.op1.u.EA.var = 3;
         op.op2.op_type = IS_UNUSED;
         op.op2.u.EA.var = 12;
         return op;
       }()},
      {"FETCH_R, a word for op2", {.opcode = ZEND_FETCH_R, .result = operand_var(1),
                                   .op1 = operand_const(value_long(-7)),
                                   .op2 = operand_unused(0x10), .lineno = 2}, [&] {
         zend_op op = zeroed();
         op.opcode = ZEND_FETCH_R;
         op.lineno = 2;
         op.result.op_type = IS_VAR;
         op.result.u.EA.var = 1;
         op.op1.op_type = IS_CONST;
         op.op1.u.constant.type = IS_LONG;
         op.op1.u.constant.value.lval = -7;
         op.op1.u.constant.is_ref = 1;
         op.op1.u.constant.refcount = 2;
         op.op2.u.var = 0x10;
         return op;
       }()},
      {"beyond the table, all in full", {.opcode = 200, .extended_value = 9,
                                         .result = operand_typed(16, 1, 2),
                                         .op1 = operand_const(value_bool(true)),
                                         .op2 = operand_unused(), .lineno = 7}, [&] {
         zend_op op = zeroed();
         op.opcode = 200;
         op.extended_value = 9;
         op.lineno = 7;
         op.result.op_type = 16;
         op.result.u.EA.var = 1;
         op.result.u.EA.type = 2;
         op.op1.op_type = IS_CONST;
         op.op1.u.constant.type = IS_BOOL;
         op.op1.u.constant.value.lval = 1;
         op.op1.u.constant.is_ref = 1;
         op.op1.u.constant.refcount = 2;
         op.op2.op_type = IS_UNUSED;
         return op;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Two ops, so that the one checked is not at the start of the block.
    LG(image_version) = newest_image_version;
    FunctionRecord f{.ops = {{.opcode = ZEND_NOP}, c.record}};
    read(function_record(f), target);
    const zend_op &got = target.op_array.opcodes[1];
    EXPECT_EQ(got.opcode, c.want.opcode);
    EXPECT_EQ(got.extended_value, c.want.extended_value);
    EXPECT_EQ(got.lineno, c.want.lineno);
    EXPECT_TRUE(operands_equal(got.result, c.want.result));
    EXPECT_TRUE(operands_equal(got.op1, c.want.op1));
    EXPECT_TRUE(operands_equal(got.op2, c.want.op2));
    EXPECT_TRUE(operands_equal(target.op_array.opcodes[0].op1, zeroed().op1));
  }
}

TEST_F(FunctionTest, ReturnAndAssignRefStoreAnExtendedValueFromVersionTen) {
  for (uint32_t version : {9u, 10u}) {
    SCOPED_TRACE(version);
    zend_op ret = read_op({.opcode = ZEND_RETURN, .extended_value = 3,
                           .op1 = operand_const(value_long(1)), .lineno = 8}, version);
    EXPECT_EQ(ret.extended_value, version >= 10 ? 3u : 0u);
    EXPECT_EQ(ret.op1.u.constant.value.lval, 1);
    EXPECT_EQ(ret.lineno, 8u);
    zend_op assign = read_op({.opcode = ZEND_ASSIGN_REF, .extended_value = 3,
                              .result = operand_var(0), .op1 = operand_var(1),
                              .op2 = operand_var(2), .lineno = 8}, version);
    EXPECT_EQ(assign.extended_value, version >= 10 ? 3u : 0u);
    EXPECT_EQ(assign.op2.u.var, 2u);
    EXPECT_EQ(assign.lineno, 8u);
  }
  // A version-10 record read as version 9 leaves its extended value unread.
  LG(image_version) = 9;
  FunctionRecord f{.ops = {{.opcode = ZEND_RETURN, .op1 = operand_tmp(1)}}};
  EXPECT_TRUE(read_bails(function_record(f, 10)));
}

TEST_F(FunctionTest, OperandTypesOutsideTheFiveBailOut) {
  for (unsigned type : {0u, 3u, 5u, 32u, 255u}) {
    SCOPED_TRACE(type);
    FunctionRecord f{.ops = {{.opcode = ZEND_ECHO, .op1 = operand_typed(type)}}};
    EXPECT_TRUE(read_bails(function_record(f)));
  }
}

TEST_F(FunctionTest, UserRecordGetsTheFinishedOpArrayFields) {
  static const char file[] = "/srv/app.php";
  LG(current_file_name) = file;
  LG(current_file_name_length) = sizeof file - 1;
  FunctionRecord f{.arg_types = {1, 0},
                   .name = "calc",
                   .ops = {{.opcode = ZEND_RECV, .result = operand_var(0),
                            .op1 = operand_unused(1)},
                           {.opcode = ZEND_RETURN, .op1 = operand_var(0)}},
                   .T = 4,
                   .brk_cont = {{.brk = 5, .cont = 3, .parent = -1}, {7, 6, 0}},
                   .static_variables = {element(key("n"), value_long(3), 1, 5)},
                   .uses_globals = 1,
                   .return_reference = 1};
  read(function_record(f), target);
  zend_op_array &a = target.op_array;
  EXPECT_EQ(a.type, ZEND_USER_FUNCTION);
  ASSERT_NE(a.arg_types, nullptr);
  EXPECT_EQ(Bytes(a.arg_types, a.arg_types + 3), (Bytes{2, 1, 0}));
  EXPECT_STREQ(a.function_name, "calc");
  EXPECT_EQ(a.last, 2u);
  EXPECT_EQ(a.size, 2u);
  EXPECT_EQ(a.opcodes[1].opcode, ZEND_RETURN);
  EXPECT_EQ(a.start_op, a.opcodes);
  EXPECT_EQ(a.T, 4u);
  ASSERT_EQ(a.last_brk_cont, 2u);
  EXPECT_EQ(a.brk_cont_array[0].brk, 5);
  EXPECT_EQ(a.brk_cont_array[0].cont, 3);
  EXPECT_EQ(a.brk_cont_array[0].parent, -1);
  EXPECT_EQ(a.brk_cont_array[1].brk, 7);
  EXPECT_EQ(a.brk_cont_array[1].cont, 6);
  EXPECT_EQ(a.brk_cont_array[1].parent, 0);
  EXPECT_EQ(a.current_brk_cont, 0xFFFFFFFFu);
  ASSERT_NE(a.static_variables, nullptr);
  EXPECT_EQ(a.static_variables->pDestructor, (dtor_func_t)_zval_ptr_dtor);
  void *data = nullptr;
  ASSERT_EQ(zend_hash_find(a.static_variables, const_cast<char *>("n"), 2, &data), SUCCESS);
  zval *n = *(zval **)data;
  EXPECT_EQ(n->value.lval, 3);
  EXPECT_EQ(n->is_ref, 0);
  EXPECT_EQ(n->refcount, 1);
  EXPECT_EQ(a.uses_globals, 1);
  EXPECT_EQ(a.return_reference, 1);
  EXPECT_EQ(a.backpatch_count, 0);
  EXPECT_EQ(a.done_pass_two, 1);
  ASSERT_NE(a.refcount, nullptr);
  EXPECT_EQ(*a.refcount, 1u);
  EXPECT_EQ(a.filename, file);  // the same text, not a copy
  for (void *slot : a.reserved) EXPECT_EQ(slot, nullptr);
  destroy_op_array(&a);
}

TEST_F(FunctionTest, EmptyRecordHasOnlyItsRefcountAndAnEmptyOpcodesBlock) {
  read(function_record(FunctionRecord{}), target);
  zend_op_array &a = target.op_array;
  EXPECT_EQ(a.arg_types, nullptr);
  EXPECT_EQ(a.function_name, nullptr);
  // The engine frees the opcodes block without looking: it must exist.
  ASSERT_NE(a.opcodes, nullptr);
  EXPECT_EQ(a.last, 0u);
  EXPECT_EQ(a.start_op, a.opcodes);
  EXPECT_EQ(a.brk_cont_array, nullptr);
  EXPECT_EQ(a.static_variables, nullptr);
  EXPECT_EQ(a.filename, nullptr);  // no current file name
  EXPECT_EQ(a.done_pass_two, 1);
  EXPECT_EQ(a.current_brk_cont, 0xFFFFFFFFu);
  destroy_op_array(&a);
  EXPECT_EQ(end_request().live_blocks, 0u);
}

TEST_F(FunctionTest, WithoutTargetTheRecordIsAllocatedByType) {
  Bytes both = concat({function_record(FunctionRecord{.name = "u"}),
                       function_record(FunctionRecord{.type = 1, .name = "i"})});
  ReadCursor cursor = cursor_over(both);
  zend_function *user = nullptr, *internal = nullptr;
  ASSERT_FALSE(bails([&] {
    user = (zend_function *)read_op_array(nullptr, cursor, tsrm_ls);
    internal = (zend_function *)read_op_array(nullptr, cursor, tsrm_ls);
  }));
  EXPECT_EQ(cursor.remaining, 0u);
  EXPECT_EQ(user->type, ZEND_USER_FUNCTION);
  EXPECT_STREQ(user->op_array.function_name, "u");
  EXPECT_EQ(internal->type, ZEND_INTERNAL_FUNCTION);
  EXPECT_STREQ(internal->internal_function.function_name, "i");
  destroy_op_array(&user->op_array);
  _efree(user);
  _efree(internal->internal_function.function_name);
  _efree(internal);
  EXPECT_EQ(end_request().live_blocks, 0u);
}

TEST_F(FunctionTest, InternalRecordEndsAtItsNameAndCannotBeCalled) {
  Bytes bytes = concat({function_record(FunctionRecord{.type = 1, .arg_types = {2}, .name = "strlen",
                                                       .ops = {{.opcode = ZEND_NOP}}}),
                        Bytes{0xEE}});
  ReadCursor cursor = cursor_over(bytes);
  ASSERT_FALSE(bails([&] { read_op_array(&target, cursor, tsrm_ls); }));
  ASSERT_EQ(cursor.remaining, 1u);  // the next byte belongs to the next record
  EXPECT_EQ(*cursor.pos, 0xEE);
  zend_internal_function &f = target.internal_function;
  EXPECT_EQ(f.type, ZEND_INTERNAL_FUNCTION);
  EXPECT_EQ(Bytes(f.arg_types, f.arg_types + 2), (Bytes{1, 2}));
  EXPECT_STREQ(f.function_name, "strlen");
  // The image holds no code for it: calling it ends the script with a fatal error.
  ASSERT_NE(f.handler, nullptr);
  zval result;
  memset(&result, 0, sizeof result);
  host_set_error_returns(true, tsrm_ls);
  EXPECT_TRUE(bails([&] { f.handler(0, &result, nullptr, 1, tsrm_ls); }));
  ASSERT_EQ(host_errors(tsrm_ls).size(), 1u);
  EXPECT_EQ(host_errors(tsrm_ls)[0].type, E_ERROR);
  EXPECT_EQ(host_errors(tsrm_ls)[0].message, "Kestralon Loader - incorrect code");
}

TEST_F(FunctionTest, ArgumentLists) {
  struct Case {
    Bytes bytes;
    bool bails;
    Bytes block;  // empty: none
  } cases[] = {
      {{0}, false, {}},
      {{2, 1, 0}, false, {2, 1, 0}},
      {{3, 1, 0}, true, {}},
      {{}, true, {}},
  };
  for (const Case &c : cases) {
    ReadCursor cursor = cursor_over(c.bytes);
    zend_uchar *block = nullptr;
    ASSERT_EQ(bails([&] { block = read_arg_types(cursor); }), c.bails);
    if (c.bails) continue;
    EXPECT_EQ(cursor.remaining, 0u);
    if (c.block.empty()) {
      EXPECT_EQ(block, nullptr);
    } else {
      EXPECT_EQ(Bytes(block, block + c.block.size()), c.block);
    }
  }
}

TEST_F(FunctionTest, RecordTypesOtherThanOneAndTwoBailOut) {
  for (unsigned type : {0u, 3u, 4u, 255u}) EXPECT_TRUE(read_bails(Bytes{(unsigned char)type, 0, 0}));
}

TEST_F(FunctionTest, CountsThatCannotFitAreRefusedBeforeAnyAllocation) {
  // type 2, no arguments, no name; then the op count. Every op record takes at
  // least 5 bytes (a NOP), every break and continue element 12.
  Bytes head{2, 0, 0};
  Bytes nop = op_record({.opcode = ZEND_NOP});
  struct Case {
    const char *name;
    Bytes bytes;
    size_t allocations;  // made before the record bails out
  } cases[] = {
      {"all ops", concat({head, word(0xFFFFFFFF), Bytes(64)}), 0},
      {"one op record short", concat({head, word(3), nop, nop, Bytes(4)}), 0},
      {"exactly three op records", concat({head, word(3), nop, nop, nop}), 1},
      // With no ops, the empty opcodes block is the one allocation before.
      {"all brk/cont elements", concat({head, word(0), word(0), word(0xFFFFFFFF), Bytes(64)}), 1},
      {"one element short", concat({head, word(0), word(0), word(2), Bytes(23)}), 1},
      {"exactly two elements", concat({head, word(0), word(0), word(2), Bytes(24)}), 2},
      {"2^32 / 12 elements", concat({head, word(0), word(0), word(0x15555556), Bytes(64)}), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = host_allocation_count(tsrm_ls);
    EXPECT_TRUE(read_bails(c.bytes));
    EXPECT_EQ(host_allocation_count(tsrm_ls) - before, c.allocations);
  }
}

TEST_F(FunctionTest, EveryTruncationOfARecordBailsOut) {
  FunctionRecord f{.arg_types = {1},
                   .name = "f",
                   .ops = {{.opcode = ZEND_ASSIGN, .result = operand_var(0),
                            .op1 = operand_const(value_string("v")),
                            .op2 = operand_const(value_double(2.5))},
                           {.opcode = ZEND_NEW, .result = operand_var(1),
                            .op1 = operand_const(value_long(1))},
                           {.opcode = ZEND_RETURN, .op1 = operand_unused()}},
                   .brk_cont = {{1, 2, -1}},
                   .static_variables = {element(key("s"), value_array({element(
                                                               index_key(0), value_bool(1))}))},
                   .return_reference = 1};
  Bytes whole = function_record(f);
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_TRUE(read_bails(Bytes(whole.begin(), whole.begin() + (ptrdiff_t)length)));
  }
  zend_function complete;
  read(whole, complete);
}

}  // namespace

TEST_F(FunctionTest, ANumberNamingAPropertyIsReadAsTheTextTheEngineMakesOfIt) {
  // PHP 4.3.0's compiler leaves `$o->{3}` a number, which the property fetch
  // would take as a string's address: it is read as the text that the engine's
  // conversion gives, at the request's precision. Other places and negative
  // numbers (no compiler writes one there) keep their constant as it is.
  struct Case {
    const char *name;
    uint8_t opcode;
    ImageValue name_value;
    long precision;
    const char *want_text;  // null: the constant keeps its type
  } cases[] = {
      {"a long, written for", ZEND_FETCH_OBJ_W, value_long(3), 14, "3"},
      {"a long, read", ZEND_FETCH_OBJ_R, value_long(1234567890), 14, "1234567890"},
      {"a double", ZEND_FETCH_OBJ_IS, value_double(1.5), 14, "1.5"},
      {"a huge double", ZEND_FETCH_OBJ_RW, value_double(1e300), 14, "1E+300"},
      {"at the request's precision", ZEND_FETCH_OBJ_UNSET, value_double(3.14159), 3, "3.14"},
      {"an argument's property", ZEND_FETCH_OBJ_FUNC_ARG, value_long(0), 14, "0"},
      {"a negative long", ZEND_FETCH_OBJ_R, value_long(-1), 14, nullptr},
      {"a negative zero", ZEND_FETCH_OBJ_R, value_double(-0.0), 14, nullptr},
      {"a dimension, not a property", ZEND_FETCH_DIM_R, value_long(3), 14, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EG(precision) = c.precision;
    zend_op op = read_op({.opcode = c.opcode, .result = operand_var(1), .op1 = operand_var(0),
                          .op2 = operand_const(c.name_value)});
    const zval &got = op.op2.u.constant;
    if (c.want_text) {
      ASSERT_EQ(got.type, IS_STRING);
      EXPECT_EQ(std::string(got.value.str.val, (size_t)got.value.str.len), c.want_text);
      EXPECT_EQ(got.value.str.val[got.value.str.len], '\0');
    } else {
      EXPECT_NE(got.type, IS_STRING);
    }
  }
  EG(precision) = 14;
}
