// The dump of records that kestralon-run cannot reach through a whole load
// (the image's op array check refuses them first): a function record without
// ops and a class record without a name, as the reader rebuilds them.
#include <gtest/gtest.h>

#include "tests/decode/reader_fixture.h"
#include "tools/dump_writer.h"

namespace {

using DumpFormsTest = ReaderTest;

TEST_F(DumpFormsTest, AFunctionWithoutOpsDumpsAnEmptyListAndAClassWithoutANameAnEmptyText) {
  Bytes function = function_record(FunctionRecord{.name = "empty"});
  zend_function target;
  ReadCursor cursor = cursor_over(function);
  ASSERT_FALSE(bails([&] { read_op_array(&target, cursor, tsrm_ls); }));
  DumpJson dumped = dump_function(&target);
  EXPECT_EQ(dumped["ops"], DumpJson::array());
  EXPECT_EQ(dumped["name"], "empty");
  destroy_op_array(&target.op_array);

  Bytes unnamed = class_record(ClassRecord{});
  ReadCursor class_cursor = cursor_over(unnamed);
  zend_class_entry ce;
  ASSERT_FALSE(bails([&] { read_class_entry(&ce, class_cursor, tsrm_ls); }));
  Bucket *bucket = nullptr;
  ASSERT_EQ(zend_hash_add_or_update(EG(class_table), const_cast<char *>("unnamed"), 8, &ce,
                                    sizeof ce, nullptr, HASH_ADD),
            SUCCESS);
  bucket = EG(class_table)->pListTail;
  EXPECT_EQ(dump_class(bucket)["name"], "");
  EXPECT_EQ(end_request().live_blocks, 0u);
}

}  // namespace
