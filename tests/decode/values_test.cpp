// Value records and table records: every value type, doubles, the current
// file name, arrays with their keys, nesting and repeated keys.
#include <math.h>
#include <string.h>

#include <string>

#include "tests/decode/reader_fixture.h"

namespace {

class ValueTest : public ReaderTest {
 protected:
  // Reads one value record that must take exactly all of `bytes`.
  zval read(const Bytes &bytes, int with_header) {
    zval value;
    memset(&value, 0xAB, sizeof value);
    ReadCursor cursor = cursor_over(bytes);
    bool bailed = bails([&] { read_zval(&value, with_header, cursor, tsrm_ls); });
    EXPECT_FALSE(bailed);
    EXPECT_EQ(cursor.remaining, 0u);
    return value;
  }

  bool read_bails(const Bytes &bytes, int with_header = 1) {
    zval value;
    ReadCursor cursor = cursor_over(bytes);
    return bails([&] { read_zval(&value, with_header, cursor, tsrm_ls); });
  }

  static zval *find(HashTable *table, const char *name) {
    void *data = nullptr;
    if (zend_hash_find(table, const_cast<char *>(name), (uint)strlen(name) + 1, &data) != SUCCESS)
      return nullptr;
    return *(zval **)data;
  }
  static zval *find(HashTable *table, ulong index) {
    void *data = nullptr;
    if (zend_hash_index_find(table, index, &data) != SUCCESS) return nullptr;
    return *(zval **)data;
  }
};

std::string text_of(const zval &v) { return std::string(v.value.str.val, v.value.str.len); }

TEST_F(ValueTest, ScalarsWithHeaderTakeTypeIsRefAndLowRefcountBits) {
  struct Case {
    const char *name;
    Bytes record;
    unsigned type;
    long lval;  // for longs and bools
  } cases[] = {
      {"null", value_null().record(1, 0x00010002), IS_NULL, 0},
      {"long -1", value_raw(1, {0xFF, 0xFF, 0xFF, 0xFF}).record(1, 0x00010002), IS_LONG, -1},
      {"long", value_long(123456).record(1, 0x00010002), IS_LONG, 123456},
      {"bool 2", value_bool(2).record(1, 0x00010002), IS_BOOL, 2},
      {"bool 255", value_bool(255).record(1, 0x00010002), IS_BOOL, 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zval v = read(c.record, 1);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.is_ref, 1);
    EXPECT_EQ(v.refcount, 2);
    if (c.type != IS_NULL) {
      EXPECT_EQ(v.value.lval, c.lval);
    }
  }
}

TEST_F(ValueTest, RefcountWithZeroLowBitsReadsAsHeldOnce) {
  for (uint32_t word : {0u, 0x00010000u, 0xFFFF0000u}) {
    zval v = read(value_long(1).record(0, word), 1);
    EXPECT_EQ(v.refcount, 1) << word;
  }
  // Released with its table, and only then.
  zval array = read(value_array({element(key("a"), value_string("x"), 0, 0)}).record(), 1);
  _zval_dtor(&array);
  EXPECT_EQ(end_request().live_blocks, 0u);
}

TEST_F(ValueTest, ConstantOperandsGetIsRefOneAndRefcountTwo) {
  zval v = read(value_long(7).bare(), 0);
  EXPECT_EQ(v.type, IS_LONG);
  EXPECT_EQ(v.value.lval, 7);
  EXPECT_EQ(v.is_ref, 1);
  EXPECT_EQ(v.refcount, 2);
}

TEST_F(ValueTest, StringsAndConstantNames) {
  zval empty = read(value_string("").record(), 1);
  EXPECT_EQ(empty.type, IS_STRING);
  EXPECT_EQ(empty.value.str.val, empty_string);
  EXPECT_EQ(empty.value.str.len, 0);

  zval embedded = read(value_string(std::string("a\0b", 3)).record(), 1);
  EXPECT_EQ(embedded.value.str.len, 3);
  EXPECT_EQ(text_of(embedded), std::string("a\0b", 3));
  EXPECT_EQ(embedded.value.str.val[3], '\0');

  zval constant = read(value_constant("PHP_EOL").record(), 1);
  EXPECT_EQ(constant.type, IS_CONSTANT);
  EXPECT_EQ(text_of(constant), "PHP_EOL");

  // The high bit of the type byte (the host's constant-index mark) stays.
  zval marked = read(value_string("K", 0x83).record(), 1);
  EXPECT_EQ(marked.type, 0x83);
  EXPECT_EQ(text_of(marked), "K");
}

double bits_to_double(uint64_t bits) {
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

TEST_F(ValueTest, DoublesFollowTheFractionAndExponentFormula) {
  struct Case {
    ImageValue value;
    double expected;
  } cases[] = {
      {value_double_parts(0, 1, 0x80000000u, 0), 1.0},
      {value_double_parts(1, 2, 0xC0000000u, 0), -3.0},
      {value_double_parts(7, 2, 0xC0000000u, 0), -3.0},  // any non-zero sign byte
      {value_double_parts(0, 0, 0, 0), 0.0},
      // The low word weighs 2^-64: 2^11 of it is 2^-53, one step above 1.0 after scaling.
      {value_double_parts(0, 1, 0x80000000u, 0x800), nextafter(1.0, 2.0)},
      // 64 fraction bits round once to 53: just below 1.0 rounds up to 1.0.
      {value_double_parts(0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu), 1.0},
      {value_double_parts(0, -1073, 0x80000000u, 0), bits_to_double(1)},  // least subnormal
      {value_double_parts(0, 0x7FFFFFFF, 0x80000000u, 0), HUGE_VAL},
      {value_double_parts(1, (int32_t)0x80000000u, 0xFFFFFFFFu, 0), -0.0},
      {value_double(0.1), 0.1},
      {value_double(-1e300), -1e300},
      {value_double(1.7976931348623157e308), 1.7976931348623157e308},
      {value_double(4.9e-324), 4.9e-324},
      {value_double(-123456.789), -123456.789},
  };
  for (const Case &c : cases) {
    zval v = read(c.value.record(), 1);
    EXPECT_EQ(v.type, IS_DOUBLE);
    uint64_t got, want;
    memcpy(&got, &v.value.dval, 8);
    memcpy(&want, &c.expected, 8);
    EXPECT_EQ(got, want) << v.value.dval << " != " << c.expected;
  }
}

TEST_F(ValueTest, NegativeZeroKeepsItsSign) {
  zval v = read(value_double_parts(1, 0, 0, 0).record(), 1);
  EXPECT_EQ(v.value.dval, 0.0);
  EXPECT_TRUE(signbit(v.value.dval));
  zval again = read(value_double(-0.0).bare(), 0);
  EXPECT_TRUE(signbit(again.value.dval));
}

TEST_F(ValueTest, FileNameTypeReadsAsTheCurrentFileName) {
  for (unsigned type : {127u, 0xFFu}) {
    SCOPED_TRACE(type);
    LG(current_file_name) = nullptr;
    LG(current_file_name_length) = 0;
    zval none = read(value_file_name(type).record(), 1);
    EXPECT_EQ(none.type, IS_STRING);
    EXPECT_EQ(none.value.str.val, empty_string);
    EXPECT_EQ(none.value.str.len, 0);

    static const char name[] = "/srv/www/index.php";
    LG(current_file_name) = name;
    LG(current_file_name_length) = sizeof name - 1;
    zval named = read(value_file_name(type).bare(), 0);
    EXPECT_EQ(named.type, IS_STRING);
    EXPECT_EQ(text_of(named), name);
    EXPECT_NE(named.value.str.val, name);  // a copy
    EXPECT_EQ(named.value.str.val[sizeof name - 1], '\0');
  }
}

TEST_F(ValueTest, ObjectsResourcesAndUnknownTypesBailOut) {
  for (unsigned type : {5u, 7u, 10u, 126u, 0x85u, 0x87u}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(read_bails(value_raw(type, {0, 0, 0, 0, 0, 0, 0, 0}).record()));
  }
  // Truncated payloads.
  EXPECT_TRUE(read_bails(value_raw(1, {1, 2, 3}).record()));
  EXPECT_TRUE(read_bails(value_raw(2, Bytes(12)).record()));
  EXPECT_TRUE(read_bails(value_raw(3, {5, 0, 0, 0, 'a'}).record()));
  EXPECT_TRUE(read_bails(Bytes{1, 0, 1, 0}));  // header cut short
}

TEST_F(ValueTest, ArraysTakeStringKeysAndIndexes) {
  ImageValue array = value_array({
      element(key("a"), value_long(1)),
      element(index_key(7), value_string("seven")),
      element(key(""), value_long(3)),  // the key of one 0 byte
      // Negative indexes are the host's signed integers, on every word size.
      element(index_key(0xFFFFFFFFu), value_long(-1)),
      element(index_key(0x80000000u), value_long(-2)),
  });
  zval v = read(array.record(), 1);
  ASSERT_EQ(v.type, IS_ARRAY);
  HashTable *ht = v.value.ht;
  EXPECT_EQ(zend_hash_num_elements(ht), 5);
  ASSERT_NE(find(ht, (ulong)(long)-1), nullptr);
  EXPECT_EQ(find(ht, (ulong)(long)-1)->value.lval, -1);
  ASSERT_NE(find(ht, (ulong)(long)INT32_MIN), nullptr);
  EXPECT_EQ(find(ht, (ulong)(long)INT32_MIN)->value.lval, -2);
  EXPECT_EQ(ht->pDestructor, (dtor_func_t)_zval_ptr_dtor);
  ASSERT_NE(find(ht, "a"), nullptr);
  EXPECT_EQ(find(ht, "a")->value.lval, 1);
  ASSERT_NE(find(ht, (ulong)7), nullptr);
  EXPECT_EQ(text_of(*find(ht, (ulong)7)), "seven");
  ASSERT_NE(find(ht, ""), nullptr);
  EXPECT_EQ(find(ht, "")->value.lval, 3);

  zval empty = read(value_array({}, IS_CONSTANT_ARRAY).bare(), 0);
  EXPECT_EQ(empty.type, IS_CONSTANT_ARRAY);
  ASSERT_NE(empty.value.ht, nullptr);
  EXPECT_EQ(zend_hash_num_elements(empty.value.ht), 0);
  EXPECT_EQ(empty.value.ht->pDestructor, (dtor_func_t)_zval_ptr_dtor);
  _zval_dtor(&v);
  _zval_dtor(&empty);
}

TEST_F(ValueTest, RepeatedStringKeyKeepsFirstAndRepeatedIndexKeepsLast) {
  ImageValue array = value_array({
      element(key("k"), value_string("first")),
      element(key("k"), value_string("second")),
      element(index_key(1), value_string("one")),
      element(index_key(1), value_string("uno")),
  });
  zval v = read(array.record(), 1);
  ASSERT_EQ(v.type, IS_ARRAY);
  EXPECT_EQ(zend_hash_num_elements(v.value.ht), 2);
  EXPECT_EQ(text_of(*find(v.value.ht, "k")), "first");
  EXPECT_EQ(text_of(*find(v.value.ht, (ulong)1)), "uno");
  // The refused and the replaced elements were released, not left behind.
  _zval_dtor(&v);
  EXPECT_EQ(end_request().live_blocks, 0u);
}

// An array value nested `depth` levels deep: array(array(...(1)...)).
ImageValue nested_array(unsigned depth) {
  ImageValue value = value_long(1);
  for (unsigned i = 0; i < depth; ++i) value = value_array({element(index_key(0), value)});
  return value;
}

TEST_F(ValueTest, ArraysNestUpToTheDepthBoundAndNoDeeper) {
  zval deepest = read(nested_array(max_value_depth).record(), 1);
  HashTable *ht = deepest.value.ht;
  for (unsigned level = 1; level < max_value_depth; ++level) {
    zval *inner = find(ht, (ulong)0);
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->type, IS_ARRAY) << level;
    ht = inner->value.ht;
  }
  EXPECT_EQ(find(ht, (ulong)0)->value.lval, 1);
  _zval_dtor(&deepest);

  EXPECT_TRUE(read_bails(nested_array(max_value_depth + 1).record()));
  EXPECT_TRUE(read_bails(nested_array(1000).bare(), 0));
}

TEST_F(ValueTest, StaticVariablesAreNeitherReferencesNorShared) {
  Bytes record = value_long(5).record(1, 9);
  ReadCursor cursor = cursor_over(record);
  zval *v = nullptr;
  ASSERT_FALSE(bails([&] { v = (zval *)read_static_variable(nullptr, cursor, tsrm_ls); }));
  EXPECT_EQ(v->value.lval, 5);
  EXPECT_EQ(v->is_ref, 0);
  EXPECT_EQ(v->refcount, 1);
}

TEST_F(ValueTest, TableWithoutTargetIsNoneForCountZero) {
  Bytes zero = table_record({});
  ReadCursor cursor = cursor_over(zero);
  HashTable *table = (HashTable *)1;
  ASSERT_FALSE(bails([&] {
    table = read_hash(nullptr, sizeof(zval *), read_array_element, cursor, tsrm_ls);
  }));
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(cursor.remaining, 0u);
}

}  // namespace
