// Values: deep copies, destruction and release.
#include <gtest/gtest.h>

#include "tests/host/host_test.h"

namespace {

TEST(Values, CopyIsIndependentDownToEveryElement) {
  void ***tsrm_ls = begin_request();
  zval *inner = make_array();
  add_element(inner, "s", make_string("deep"));
  zval *outer = make_array();
  add_element(outer, "inner", inner);
  add_element(outer, "7", make_long(7));
  zval *empty = make_string("");
  add_element(outer, "empty", empty);

  zval copy = *outer;
  ASSERT_EQ(_zval_copy_ctor(&copy), SUCCESS);
  EXPECT_NE(copy.value.ht, outer->value.ht);
  EXPECT_EQ(render(&copy), render(outer));
  EXPECT_EQ(copy.value.ht->nNextFreeElement, outer->value.ht->nNextFreeElement);
  zval **copied_inner, **copied_string, **copied_empty;
  zend_hash_find(copy.value.ht, const_cast<char *>("inner"), 6, reinterpret_cast<void **>(&copied_inner));
  zend_hash_find((*copied_inner)->value.ht, const_cast<char *>("s"), 2,
                 reinterpret_cast<void **>(&copied_string));
  zend_hash_find(copy.value.ht, const_cast<char *>("empty"), 6, reinterpret_cast<void **>(&copied_empty));
  EXPECT_NE(*copied_inner, inner);
  EXPECT_EQ((*copied_inner)->refcount, 1);
  zval **original_string;
  zend_hash_find(inner->value.ht, const_cast<char *>("s"), 2, reinterpret_cast<void **>(&original_string));
  EXPECT_NE((*copied_string)->value.str.val, (*original_string)->value.str.val);
  EXPECT_EQ((*copied_empty)->value.str.val, empty_string);

  // Destroying the original leaves the copy whole.
  _zval_ptr_dtor(&outer);
  EXPECT_EQ(render(&copy), R"({"inner":{"s":"deep"},7:7,"empty":""})");
  _zval_dtor(&copy);

  zval text;
  text.type = IS_STRING | IS_CONSTANT_INDEX;
  text.value.str.val = _estrdup("constant index");
  text.value.str.len = 14;
  zval text_copy = text;
  _zval_copy_ctor(&text_copy);
  EXPECT_NE(text_copy.value.str.val, text.value.str.val);
  _zval_dtor(&text);
  _zval_dtor(&text_copy);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

TEST(Values, PtrDtorReleasesAtTheLastReference) {
  void ***tsrm_ls = begin_request();
  zval *shared = make_string("shared");
  shared->refcount = 2;
  shared->is_ref = 1;
  size_t blocks = host_live_blocks(tsrm_ls);
  _zval_ptr_dtor(&shared);
  EXPECT_EQ(shared->refcount, 1);
  EXPECT_EQ(shared->is_ref, 0) << "a value left with one holder is no reference";
  EXPECT_EQ(host_live_blocks(tsrm_ls), blocks);
  _zval_ptr_dtor(&shared);
  EXPECT_EQ(host_live_blocks(tsrm_ls), blocks - 2);
  // The shared uninitialised value is never released.
  zval *null_value = EG(uninitialized_zval_ptr);
  ++null_value->refcount;
  _zval_ptr_dtor(&null_value);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

TEST(Values, CopyOfAValueThatHoldsItselfStops) {
  void ***tsrm_ls = begin_request();
  zval *array = make_array();
  ++array->refcount;
  add_element(array, "self", array);
  zval copy = *array;
  EXPECT_EQ(_zval_copy_ctor(&copy), SUCCESS);
  EXPECT_EQ(array->refcount, 3) << "the inner occurrence is shared, not copied again";
  host_request_end(tsrm_ls);
}

}  // namespace
