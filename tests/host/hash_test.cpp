// Hash tables: add and update, destructors, where data lives, integer and
// numeric keys, order, and key lengths that count the terminator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/host_test.h"

namespace {

std::vector<std::string> destroyed;
void record_destruction(void *data) { destroyed.push_back(*static_cast<const char **>(data)); }

std::string keys_in_order(HashTable *ht) {
  std::string keys;
  for (Bucket *p = ht->pListHead; p; p = p->pListNext)
    keys += (p->nKeyLength ? std::string(p->arKey, p->nKeyLength - 1)
                           : std::string("#").append(std::to_string(p->h))) + " ";
  return keys;
}

int add(HashTable *ht, const char *key, const char *data, int flag, void **dest = nullptr) {
  return zend_hash_add_or_update(ht, const_cast<char *>(key), static_cast<uint>(strlen(key) + 1),
                                 &data, sizeof data, dest, flag);
}

TEST(Hash, AddRefusesPresentKeysUpdateReplacesThroughTheDestructor) {
  void ***tsrm_ls = begin_request();
  HashTable ht;
  zend_hash_init(&ht, 0, nullptr, record_destruction, 0);
  destroyed.clear();
  EXPECT_EQ(add(&ht, "a", "first", HASH_ADD), SUCCESS);
  EXPECT_EQ(add(&ht, "a", "second", HASH_ADD), FAILURE);
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(add(&ht, "a", "third", HASH_UPDATE), SUCCESS);
  EXPECT_EQ(destroyed, std::vector<std::string>{"first"});
  void *found;
  ASSERT_EQ(zend_hash_find(&ht, const_cast<char *>("a"), 2, &found), SUCCESS);
  EXPECT_STREQ(*static_cast<const char **>(found), "third");
  add(&ht, "b", "bee", HASH_ADD);
  EXPECT_EQ(zend_hash_del_key_or_index(&ht, const_cast<char *>("a"), 2, 0, HASH_DEL_KEY), SUCCESS);
  EXPECT_EQ(zend_hash_del_key_or_index(&ht, const_cast<char *>("a"), 2, 0, HASH_DEL_KEY), FAILURE);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(zend_hash_num_elements(&ht), 1);
  zend_hash_destroy(&ht);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"first", "third", "bee"}));
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

TEST(Hash, PointerSizeDataStaysInTheBucketLargerDataIsCopied) {
  void ***tsrm_ls = begin_request();
  HashTable ht;
  zend_hash_init(&ht, 0, nullptr, nullptr, 0);
  const char *pointer = "pointer";
  void *dest = nullptr;
  add(&ht, "p", pointer, HASH_ADD, &dest);
  Bucket *bucket = ht.pListHead;
  EXPECT_EQ(bucket->pData, &bucket->pDataPtr);
  EXPECT_EQ(dest, &bucket->pDataPtr);
  EXPECT_EQ(bucket->pDataPtr, pointer);

  struct Record {
    char bytes[24];
  } record = {"in place"};
  size_t blocks = host_live_blocks(tsrm_ls);
  ASSERT_EQ(zend_hash_add_or_update(&ht, const_cast<char *>("r"), 2, &record, sizeof record, &dest,
                                    HASH_ADD),
            SUCCESS);
  EXPECT_EQ(host_live_blocks(tsrm_ls), blocks + 2) << "the bucket and the copy";
  bucket = ht.pListTail;
  EXPECT_EQ(dest, bucket->pData);
  EXPECT_NE(dest, static_cast<void *>(&record));
  EXPECT_EQ(bucket->pDataPtr, nullptr);
  EXPECT_STREQ(static_cast<Record *>(dest)->bytes, "in place");
  // Updating pointer-size data with a record and back again.
  ASSERT_EQ(zend_hash_add_or_update(&ht, const_cast<char *>("p"), 2, &record, sizeof record, &dest,
                                    HASH_UPDATE),
            SUCCESS);
  EXPECT_STREQ(static_cast<Record *>(dest)->bytes, "in place");
  add(&ht, "r", pointer, HASH_UPDATE, &dest);
  EXPECT_EQ(*static_cast<const char **>(dest), pointer);
  zend_hash_destroy(&ht);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

TEST(Hash, IntegerKeysNumericStringsAndNextInsert) {
  void ***tsrm_ls = begin_request();
  HashTable ht;
  zend_hash_init(&ht, 0, nullptr, nullptr, 0);
  const char *data = "d";
  zend_hash_index_update_or_next_insert(&ht, 5, &data, sizeof data, nullptr, HASH_UPDATE);
  zend_hash_index_update_or_next_insert(&ht, 0, &data, sizeof data, nullptr, HASH_NEXT_INSERT);
  EXPECT_EQ(zend_hash_index_update_or_next_insert(&ht, 6, &data, sizeof data, nullptr, HASH_ADD),
            FAILURE);
  EXPECT_EQ(ht.nNextFreeElement, 7u);
  // Keys that spell integers are integer keys; others stay strings.
  struct Case {
    const char *key;
    bool integer;
    ulong index;
  } cases[] = {{"12", true, 12}, {"-3", true, static_cast<ulong>(-3L)}, {"0", true, 0},
               {"012", false, 0}, {"-0", false, 0}, {"1 ", false, 0}, {"-", false, 0},
               {"", false, 0}, {"99999999999999999999", false, 0}};
  for (const Case &c : cases) {
    add(&ht, c.key, c.key, HASH_UPDATE);
    void *found;
    EXPECT_EQ(zend_hash_index_find(&ht, c.index, &found) == SUCCESS &&
                  *static_cast<const char **>(found) == c.key,
              c.integer)
        << c.key;
    EXPECT_TRUE(zend_hash_exists(&ht, const_cast<char *>(c.key), static_cast<uint>(strlen(c.key) + 1)))
        << c.key;
  }
  EXPECT_EQ(zend_hash_num_elements(&ht), 2 + 9);
  zend_hash_destroy(&ht);
  host_request_end(tsrm_ls);
}

TEST(Hash, KeepsInsertionOrderAndKeyLengthCountsTheTerminator) {
  void ***tsrm_ls = begin_request();
  HashTable ht;
  zend_hash_init(&ht, 0, nullptr, nullptr, 0);
  for (const char *key : {"c", "a", "b"}) add(&ht, key, key, HASH_ADD);
  zend_hash_del_key_or_index(&ht, const_cast<char *>("a"), 2, 0, HASH_DEL_KEY);
  add(&ht, "d", "d", HASH_ADD);
  EXPECT_EQ(keys_in_order(&ht), "c b d ");
  EXPECT_EQ(ht.pInternalPointer, ht.pListHead);

  // "ab" is filed with length 3; its bytes without the terminator, or with an
  // embedded zero, are other keys.
  add(&ht, "ab", "ab", HASH_ADD);
  void *found;
  EXPECT_EQ(zend_hash_find(&ht, const_cast<char *>("ab"), 3, &found), SUCCESS);
  EXPECT_EQ(zend_hash_find(&ht, const_cast<char *>("ab"), 2, &found), FAILURE);
  EXPECT_EQ(zend_hash_find(&ht, const_cast<char *>("ab\0x"), 5, &found), FAILURE);
  EXPECT_EQ(zend_hash_add_or_update(&ht, const_cast<char *>("ab\0x"), 5, &found, sizeof found,
                                    nullptr, HASH_ADD),
            SUCCESS);
  EXPECT_EQ(zend_hash_add_or_update(&ht, const_cast<char *>(""), 0, &found, sizeof found, nullptr,
                                    HASH_ADD),
            FAILURE);

  // Many keys: the table grows and finds them all, in order.
  for (int i = 0; i < 2000; ++i) {
    std::string key = std::string("k").append(std::to_string(i));
    zend_hash_add_or_update(&ht, &key[0], static_cast<uint>(key.size() + 1), &i, sizeof i, nullptr,
                            HASH_ADD);
  }
  for (int i = 0; i < 2000; ++i) {
    std::string key = std::string("k").append(std::to_string(i));
    ASSERT_EQ(zend_hash_find(&ht, &key[0], static_cast<uint>(key.size() + 1), &found), SUCCESS);
    EXPECT_EQ(*static_cast<int *>(found), i);
  }
  EXPECT_EQ(std::string(ht.pListTail->arKey), "k1999");
  zend_hash_destroy(&ht);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

TEST(Hash, PersistentTablesLeaveTheRequestAllocatorAlone) {
  void ***tsrm_ls = begin_request();
  size_t blocks = host_live_blocks(tsrm_ls);
  HashTable ht;
  zend_hash_init(&ht, 0, nullptr, nullptr, 1);
  add(&ht, "a", "a", HASH_ADD);
  EXPECT_EQ(host_live_blocks(tsrm_ls), blocks);
  zend_hash_destroy(&ht);
  char text[] = "MiXeD 1";
  zend_str_tolower(text, 4);
  EXPECT_STREQ(text, "mixeD 1");
  host_request_end(tsrm_ls);
}

}  // namespace
