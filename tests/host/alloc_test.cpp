// The request allocator: junk in new bytes, the live-block count, failure of
// the nth allocation, the memory limit, and refusal of foreign frees.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "host/host_internal.h"
#include "tests/host/host_test.h"

namespace {

bool all_bytes(const void *p, size_t from, size_t to, unsigned char value) {
  for (size_t i = from; i < to; ++i)
    if (static_cast<const unsigned char *>(p)[i] != value) return false;
  return true;
}

TEST(Allocator, NewBytesAreJunkAndBlocksAreCounted) {
  void ***tsrm_ls = begin_request();
  size_t base = host_live_blocks(tsrm_ls);
  char *a = static_cast<char *>(_emalloc(16));
  EXPECT_TRUE(all_bytes(a, 0, 16, 0xA5));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u) << "doubles need 8-byte alignment";
  memcpy(a, "0123456789abcdef", 16);
  char *grown = static_cast<char *>(_erealloc(a, 40, 0));
  EXPECT_NE(grown, a) << "a grown block moves, so stale pointers show";
  EXPECT_EQ(memcmp(grown, "0123456789abcdef", 16), 0);
  EXPECT_TRUE(all_bytes(grown, 16, 40, 0xA5));
  char *copy = _estrndup("a\0b", 3);
  EXPECT_EQ(memcmp(copy, "a\0b\0", 4), 0);
  char *text = _estrdup("text");
  EXPECT_EQ(host_live_blocks(tsrm_ls), base + 3);
  _efree(text);
  _efree(grown);
  EXPECT_EQ(host_live_blocks(tsrm_ls), base + 1);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 1u) << "the request end counts what is left";
}

TEST(Allocator, FailsTheNthAllocationOnly) {
  enum Call { emalloc_call, erealloc_call, estrdup_call, estrndup_call };
  for (Call call : {emalloc_call, erealloc_call, estrdup_call, estrndup_call}) {
    void ***tsrm_ls = begin_request();
    char *old = _estrdup("kept");
    size_t count = host_allocation_count(tsrm_ls);
    host_fail_allocation(2, tsrm_ls);
    void *results[3];
    for (void *&result : results) {
      switch (call) {
        case emalloc_call: result = _emalloc(8); break;
        case erealloc_call: result = _erealloc(old, 64, 0); break;
        case estrdup_call: result = _estrdup("x"); break;
        case estrndup_call: result = _estrndup("xy", 2); break;
      }
      if (call == erealloc_call && result) old = static_cast<char *>(result);
    }
    EXPECT_NE(results[0], nullptr) << call;
    EXPECT_EQ(results[1], nullptr) << call;
    EXPECT_NE(results[2], nullptr) << "failure injection is one-shot: " << call;
    EXPECT_EQ(host_allocation_count(tsrm_ls), count + 3);
    EXPECT_STREQ(old, "kept") << "a failed erealloc leaves the old block intact";
    EXPECT_TRUE(host_errors(tsrm_ls).empty());
    host_request_end(tsrm_ls);
  }
}

TEST(Allocator, MemoryLimitExcessIsFatal) {
  void ***tsrm_ls = begin_request();
  host_set_memory_limit(100000, tsrm_ls);
  void *small = nullptr;
  EXPECT_EQ(host_protect([&] { small = _emalloc(1000); }, tsrm_ls), 0);
  EXPECT_NE(small, nullptr);
  EXPECT_EQ(host_protect([] { _emalloc(200000); }, tsrm_ls), 1);
  ASSERT_EQ(host_errors(tsrm_ls).size(), 1u);
  EXPECT_EQ(host_errors(tsrm_ls)[0].type, E_ERROR);
  EXPECT_EQ(host_errors(tsrm_ls)[0].message,
            "Allowed memory size of 100000 bytes exhausted (tried to allocate 200000 bytes)");

  host_set_error_returns(true, tsrm_ls);
  void *refused = &refused;
  EXPECT_EQ(host_protect([&] { refused = _erealloc(small, 300000, 0); }, tsrm_ls), 0);
  EXPECT_EQ(refused, nullptr);
  HostRequestEnd end = host_request_end(tsrm_ls);
  EXPECT_EQ(end.status, host_request_error);
  EXPECT_EQ(end.error_type, E_ERROR);
}

// The table of live blocks against a plain set: dense 8-byte-aligned
// addresses across a few regions and their edges, and addresses scattered
// over 256 MiB (many regions, so the region table grows), removed in random
// order; then cleared and used again. Misaligned and neighbouring addresses
// are never members.
TEST(Allocator, LiveBlockTableAgreesWithASet) {
  std::mt19937_64 random(7);
  HostBlockSet table;
  std::set<uintptr_t> model;
  std::vector<uintptr_t> members;
  auto has = [&](uintptr_t p) { return host_block_set_contains(&table, reinterpret_cast<void *>(p)); };
  for (int round = 0; round < 2; ++round) {
    for (int step = 0; step < 60000; ++step) {
      bool add = members.empty() || random() % 3 != 0;
      if (add) {
        uintptr_t p = step % 2 ? 0xFFF0000 + 8 * (random() % 40000) : 0x40000000 + (random() % (1u << 28) & ~uintptr_t{7});
        ASSERT_TRUE(host_block_set_insert(&table, reinterpret_cast<void *>(p)));
        if (model.insert(p).second) members.push_back(p);
      } else {
        size_t at = random() % members.size();
        uintptr_t p = members[at];
        members[at] = members.back();
        members.pop_back();
        host_block_set_erase(&table, reinterpret_cast<void *>(p));
        model.erase(p);
        ASSERT_FALSE(has(p));
      }
      ASSERT_EQ(table.count, model.size());
    }
    for (uintptr_t p : members) {
      ASSERT_TRUE(has(p));
      ASSERT_FALSE(has(p + 4)) << "misaligned";
      ASSERT_EQ(has(p + 8), model.count(p + 8) != 0);
    }
    static std::set<uintptr_t> visited;
    visited.clear();
    host_block_set_visit(&table, [](void *p) { visited.insert(reinterpret_cast<uintptr_t>(p)); });
    EXPECT_EQ(visited, model) << "a visit meets every member once and nothing else";
    EXPECT_FALSE(has(0));
    EXPECT_FALSE(host_block_set_insert(&table, reinterpret_cast<void *>(uintptr_t{0x1004})));
    size_t leaves = table.leaf_count;
    host_block_set_clear(&table);
    EXPECT_EQ(table.count, 0u);
    // Every leaf was made in the first round: all of them stay.
    if (round == 0) {
      EXPECT_EQ(table.leaf_count, leaves) << "the room a request used stays for the next";
    }
    for (uintptr_t p : members) ASSERT_FALSE(has(p));
    model.clear();
    members.clear();
  }
  // A small request after a big one gives the rest back.
  ASSERT_TRUE(host_block_set_insert(&table, reinterpret_cast<void *>(uintptr_t{0x1000})));
  host_block_set_clear(&table);
  EXPECT_EQ(table.leaf_count, 1u);
  host_block_set_clear(&table);
  EXPECT_EQ(table.leaf_count, 0u);
  host_block_set_release(&table);
}

TEST(AllocatorDeathTest, RefusesFreesOfForeignOrReleasedBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        begin_request();
        char local[16];
        _efree(local);
      },
      "efree of .* no live block");
  EXPECT_DEATH(
      {
        begin_request();
        void *p = _emalloc(4);
        _efree(p);
        _efree(p);
      },
      "efree of .* no live block");
  EXPECT_DEATH(
      {
        begin_request();
        _efree(empty_string);
      },
      "no live block");
}

}  // namespace
