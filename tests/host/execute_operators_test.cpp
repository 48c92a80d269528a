// The executor's operators: arithmetic with long overflow into doubles,
// numbers read from strings, division by zero, bitwise ops on longs and
// strings, concatenation, the loose and strict comparisons, ++ and --, and
// the casts.
#include "tests/host/execute_fixture.h"

namespace {

using namespace exec_test;
using Operators = ExecuteTest;

// 1e20 as the host's string conversion writes it: the C runtime's "%.*G",
// which on Windows is msvcrt's, with three exponent digits.
#if defined(_WIN32)
const char *const text_of_1e20 = "\"1E+020\"";
#else
const char *const text_of_1e20 = "\"1E+20\"";
#endif

TEST_F(Operators, BinaryOpsConvertAsTheHostDoes) {
  struct Case {
    zend_uchar opcode;
    const char *a, *b;
    std::string expected;
    bool division_by_zero = false;
  } cases[] = {
      {ZEND_ADD, "i1", "i2", "3"},
      {ZEND_ADD, "L", "i1", double_text(static_cast<double>(LONG_MAX) + 1.0)},
      {ZEND_ADD, "s5", "s3.5", "8.5d"},
      {ZEND_ADD, "s12abc", "i1", "13"},
      {ZEND_ADD, "s1.5abc", "i1", "2"},  // not numeric: read as a long prefix
      {ZEND_ADD, "s 7", "i0", "7"},
      {ZEND_ADD, "s0x1A", "i0", "26"},
      {ZEND_ADD, "n", "t", "1"},
      {ZEND_SUB, "M", "i1", double_text(static_cast<double>(LONG_MIN) - 1.0)},
      {ZEND_SUB, "i5", "s2", "3"},
      {ZEND_MUL, "L", "i2", double_text(static_cast<double>(LONG_MAX) * 2.0)},
      {ZEND_MUL, "i6", "d0.5", "3d"},
      {ZEND_DIV, "i6", "i3", "2"},
      {ZEND_DIV, "i7", "i2", "3.5d"},
      {ZEND_DIV, "s10", "s4", "2.5d"},
      {ZEND_DIV, "M", "i-1", double_text(-static_cast<double>(LONG_MIN))},
      {ZEND_DIV, "i1", "i0", "false", true},
      {ZEND_DIV, "d1", "d0", "false", true},
      {ZEND_MOD, "i7", "i3", "1"},
      {ZEND_MOD, "i-7", "i3", "-1"},
      {ZEND_MOD, "d7.9", "i3", "1"},
      {ZEND_MOD, "M", "i-1", "0"},
      {ZEND_MOD, "i5", "i0", "false", true},
      {ZEND_SL, "i1", "i3", "8"},
      {ZEND_SR, "i-8", "i1", "-4"},
      {ZEND_CONCAT, "sa", "i1", "\"a1\""},
      {ZEND_CONCAT, "d1.5", "sx", "\"1.5x\""},
      {ZEND_CONCAT, "d0.30000000000000004", "s", "\"0.3\""},
      {ZEND_CONCAT, "d1e20", "s", text_of_1e20},
      {ZEND_CONCAT, "t", "n", "\"1\""},
      {ZEND_CONCAT, "f", "i-3", "\"-3\""},
      {ZEND_BW_OR, "i6", "i3", "7"},
      {ZEND_BW_AND, "i6", "s3", "2"},
      {ZEND_BW_XOR, "i6", "i3", "5"},
      {ZEND_BW_OR, "sA", "s  ", "\"a \""},
      {ZEND_BW_AND, "sabc", "s  ", "\"  \""},
      {ZEND_BW_XOR, "sab", "s  ", "\"AB\""},
      {ZEND_BOOL_XOR, "t", "i0", "true"},
      {ZEND_BOOL_XOR, "s0", "n", "false"},
      {ZEND_IS_IDENTICAL, "i1", "d1", "false"},
      {ZEND_IS_IDENTICAL, "s1", "s1", "true"},
      {ZEND_IS_NOT_IDENTICAL, "i1", "s1", "true"},
      {ZEND_IS_EQUAL, "i1", "d1", "true"},
      {ZEND_IS_EQUAL, "n", "s", "true"},
      {ZEND_IS_EQUAL, "n", "s0", "true"},
      {ZEND_IS_EQUAL, "n", "sa", "false"},
      {ZEND_IS_EQUAL, "sabc", "i0", "true"},
      {ZEND_IS_EQUAL, "s1e1", "s10", "true"},
      {ZEND_IS_EQUAL, "s01", "s1", "true"},
      {ZEND_IS_EQUAL, "sabc", "sABC", "false"},
      {ZEND_IS_EQUAL, "t", "sx", "true"},
      {ZEND_IS_NOT_EQUAL, "i2", "s2", "false"},
      {ZEND_IS_SMALLER, "s10", "s9", "false"},
      {ZEND_IS_SMALLER, "s10", "s9a", "true"},
      {ZEND_IS_SMALLER, "i1", "d1.5", "true"},
      {ZEND_IS_SMALLER, "n", "i-1", "true"},
      {ZEND_IS_SMALLER, "M", "L", "true"},
      {ZEND_IS_SMALLER_OR_EQUAL, "i2", "s2", "true"},
      {ZEND_IS_SMALLER_OR_EQUAL, "sb", "sa", "false"},
  };
  for (const Case &c : cases) {
    zval a = value(c.a), b = value(c.b), r;
    r.type = IS_NULL;
    size_t before = host_errors(tsrm_ls).size();
    host_binary_op(c.opcode, &r, &a, &b);
    EXPECT_EQ(describe(&r), c.expected) << int(c.opcode) << " " << c.a << " " << c.b;
    bool warned = host_errors(tsrm_ls).size() > before && last_message() == "Division by zero";
    EXPECT_EQ(warned, c.division_by_zero) << c.a << " " << c.b;
    _zval_dtor(&a);
    _zval_dtor(&b);
    _zval_dtor(&r);
  }
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Operators, CompoundAssignmentWorksOnTheOperandItself) {
  zval s = value("sab");
  zval tail = value("scd");
  host_binary_op(ZEND_CONCAT, &s, &s, &tail);
  host_binary_op(ZEND_CONCAT, &s, &s, &s);
  EXPECT_EQ(describe(&s), "\"abcdabcd\"");
  zval n = value("s40"), two = value("i2");
  host_binary_op(ZEND_ADD, &n, &n, &two);
  EXPECT_EQ(describe(&n), "42");
  _zval_dtor(&s);
  _zval_dtor(&tail);
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Operators, ArraysUniteAndCompareByKeys) {
  zval ab = array_value({{"a", long_value(1)}, {"b", long_value(2)}});
  zval ba = array_value({{"b", long_value(2)}, {"a", long_value(1)}});
  zval ac = array_value({{"a", long_value(9)}, {"c", long_value(3)}});
  zval r;
  r.type = IS_NULL;
  host_binary_op(ZEND_ADD, &r, &ab, &ac);
  EXPECT_EQ(describe(&r), R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(host_compare(&ab, &ba), 0) << "== ignores the order";
  EXPECT_FALSE(host_is_identical(&ab, &ba)) << "=== does not";
  EXPECT_LT(host_compare(&ab, &r), 0) << "fewer elements are smaller";
  EXPECT_NE(host_compare(&ab, &ac), 0);
  zval scalar = long_value(5);
  EXPECT_EQ(host_compare(&ab, &scalar), 1) << "an array is greater than a scalar";
  _zval_dtor(&ab);
  _zval_dtor(&ba);
  _zval_dtor(&ac);
  _zval_dtor(&r);
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Operators, IncrementAndDecrementFollowTheHostsRules) {
  struct Case {
    const char *start;
    std::string incremented, decremented;
  } cases[] = {
      {"sa", "\"b\"", "\"a\""},  // a non-numeric string does not go down
      {"sAz", "\"Ba\"", "\"Az\""},
      {"szz", "\"aaa\"", "\"zz\""},
      {"sZz", "\"AAa\"", "\"Zz\""},
      {"sa9", "\"b0\"", "\"a9\""},
      {"s", "\"1\"", "-1"},
      {"s5", "6", "4"},
      {"s1.5", "2.5d", "0.5d"},
      {"n", "1", "null"},
      {"t", "true", "true"},
      {"L", double_text(static_cast<double>(LONG_MAX) + 1.0), std::to_string(LONG_MAX - 1)},
      {"M", std::to_string(LONG_MIN + 1), double_text(static_cast<double>(LONG_MIN) - 1.0)},
  };
  for (const Case &c : cases) {
    zval up = value(c.start), down = value(c.start);
    host_increment(&up);
    host_decrement(&down);
    EXPECT_EQ(describe(&up), c.incremented) << c.start;
    EXPECT_EQ(describe(&down), c.decremented) << c.start;
    _zval_dtor(&up);
    _zval_dtor(&down);
  }
  EXPECT_EQ(end().live_blocks, 0u);
}

TEST_F(Operators, CastsConvertEachType) {
  struct Case {
    const char *start;
    int type;
    std::string expected;
  } cases[] = {
      {"s12abc", IS_LONG, "12"},
      {"s0x1A", IS_LONG, "0"},
      {"d3.9", IS_LONG, "3"},
      {"d-3.9", IS_LONG, "-3"},
      {"d1e30", IS_LONG, std::to_string(LONG_MIN)},  // what the processor gives
      {"s1.5e3", IS_DOUBLE, "1500d"},
      {"s0x1A", IS_DOUBLE, "0d"},
      {"s0", IS_BOOL, "false"},
      {"s0.0", IS_BOOL, "true"},
      {"d1e20", IS_STRING, text_of_1e20},
      {"d-0", IS_STRING, "\"-0\""},
      {"t", IS_STRING, "\"1\""},
      {"i1", IS_ARRAY, "{0:1}"},
      {"n", IS_ARRAY, "{}"},
      {"i5", IS_NULL, "null"},
      {"i5", IS_OBJECT, "stdClass{\"scalar\":5}"},
  };
  for (const Case &c : cases) {
    zval v = value(c.start);
    host_convert(&v, c.type);
    EXPECT_EQ(describe(&v), c.expected) << c.start << " to " << c.type;
    _zval_dtor(&v);
  }
  EXPECT_EQ(end().live_blocks, 0u);
}

}  // namespace
