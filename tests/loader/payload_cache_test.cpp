// The cache of opened payloads: entries found by their whole text, the bound
// and the order of eviction, pinned entries, many threads at once; and loads
// through the process's cache: a second load sees what the first saw, a
// damaged payload fails as it does without the cache, a payload beyond the
// bound or an image that fails to declare is not kept.
#include "loader/payload_cache.h"

#include <atomic>
#include <thread>

#include "tests/loader/loader_fixture.h"

namespace {

// A text of base64 characters, different for every seed.
std::string payload_like_text(size_t length, unsigned seed) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(length, 'A');
  uint32_t state = seed * 2654435761u + 1;
  for (char &c : text) {
    state = state * 1103515245u + 12345u;
    c = alphabet[(state >> 16) & 63];
  }
  return text;
}

struct Opened {
  std::string header;
  std::string image;
  CachedPayload view() const {
    return CachedPayload{reinterpret_cast<const unsigned char *>(header.data()), (uint32_t)header.size(),
                         reinterpret_cast<const unsigned char *>(image.data()), (uint32_t)image.size()};
  }
};

// What an entry of `text` holds in these tests: both parts follow from the text.
Opened opened_for(const std::string &text) {
  return Opened{"header of " + text.substr(0, 8), "image of " + text + text.substr(0, 5)};
}

uint64_t entry_bytes(const std::string &text) {
  Opened o = opened_for(text);
  return payload_cache_entry_bytes((uint32_t)text.size(), (uint32_t)o.header.size(), (uint32_t)o.image.size());
}

bool insert(PayloadCache *cache, const std::string &text) {
  Opened o = opened_for(text);
  return payload_cache_insert(cache, text.data(), (uint32_t)text.size(), o.view());
}

// Whether the cache holds `text`, with the bytes it was given.
bool holds(PayloadCache *cache, const std::string &text) {
  const PayloadCacheEntry *entry = payload_cache_find(cache, text.data(), (uint32_t)text.size());
  if (!entry) return false;
  CachedPayload bytes = payload_cache_bytes(entry);
  Opened o = opened_for(text);
  EXPECT_EQ(std::string((const char *)bytes.header, bytes.header_length), o.header);
  EXPECT_EQ(std::string((const char *)bytes.image, bytes.image_length), o.image);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.image) & 7u, 0u);
  payload_cache_unpin(cache, entry);
  return true;
}

struct CacheHolder {
  explicit CacheHolder(size_t bound) : cache(payload_cache_create(bound)) {}
  ~CacheHolder() { payload_cache_destroy(cache); }
  PayloadCache *cache;
};

TEST(PayloadCache, FindsAnEntryOnlyByItsWholeText) {
  CacheHolder c(1 << 20);
  ASSERT_NE(c.cache, nullptr);
  const std::string text = payload_like_text(3000, 1);
  ASSERT_TRUE(insert(c.cache, text));
  EXPECT_TRUE(holds(c.cache, text));
  EXPECT_FALSE(insert(c.cache, text)) << "a second entry of the same text";
  EXPECT_EQ(payload_cache_usage(c.cache).entries, 1u);

  auto changed_at = [&](size_t position) {
    std::string other = text;
    other[position] = other[position] == 'A' ? 'B' : 'A';
    return other;
  };
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"first byte changed", changed_at(0)},
      // The hash reads words spread over the text; byte 20 lies between two.
      {"a byte that the hash does not read changed", changed_at(20)},
      {"a middle byte changed", changed_at(1500)},
      {"last byte changed", changed_at(2999)},
      {"one byte shorter", text.substr(0, 2999)},
      {"one byte longer", text + "A"},
      {"empty", ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(payload_cache_find(c.cache, k.text.data(), (uint32_t)k.text.size()), nullptr);
  }
  EXPECT_TRUE(holds(c.cache, text));
}

TEST(PayloadCache, TellsWhetherATextWasLookedUpInVainBefore) {
  CacheHolder c(1 << 20);
  const std::string text = payload_like_text(2000, 5), other = payload_like_text(2000, 6);
  bool seen = true;
  EXPECT_EQ(payload_cache_find(c.cache, text.data(), (uint32_t)text.size(), &seen), nullptr);
  EXPECT_FALSE(seen);
  EXPECT_EQ(payload_cache_find(c.cache, other.data(), (uint32_t)other.size(), &seen), nullptr);
  EXPECT_FALSE(seen);
  EXPECT_EQ(payload_cache_find(c.cache, text.data(), (uint32_t)text.size(), &seen), nullptr);
  EXPECT_TRUE(seen);
  ASSERT_TRUE(insert(c.cache, text));
  EXPECT_TRUE(holds(c.cache, text));
}

TEST(PayloadCache, EvictsTheEntryUsedLongestAgoToStayWithinItsBound) {
  std::string texts[4];
  for (unsigned i = 0; i < 4; ++i) texts[i] = payload_like_text(500, 10 + i);
  // Room for three entries, not four.
  size_t bound = (size_t)(3 * entry_bytes(texts[0]) + entry_bytes(texts[0]) / 2);
  CacheHolder c(bound);
  for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(insert(c.cache, texts[i]));
  EXPECT_TRUE(holds(c.cache, texts[0]));  // now used last: texts[1] is the oldest
  ASSERT_TRUE(insert(c.cache, texts[3]));
  EXPECT_FALSE(holds(c.cache, texts[1]));
  for (unsigned i : {0u, 2u, 3u}) EXPECT_TRUE(holds(c.cache, texts[i])) << i;
  PayloadCacheUsage usage = payload_cache_usage(c.cache);
  EXPECT_EQ(usage.entries, 3u);
  EXPECT_EQ(usage.bytes, 3 * entry_bytes(texts[0]));
  EXPECT_LE(usage.bytes, bound);
}

TEST(PayloadCache, NeverStoresAnEntryLargerThanItsBound) {
  const std::string small = payload_like_text(100, 20), large = payload_like_text(5000, 21);
  size_t bound = (size_t)entry_bytes(large) - 1;
  CacheHolder c(bound);
  ASSERT_TRUE(insert(c.cache, small));
  EXPECT_FALSE(insert(c.cache, large));
  EXPECT_FALSE(holds(c.cache, large));
  EXPECT_TRUE(holds(c.cache, small)) << "a refused entry evicts nothing";
  EXPECT_EQ(payload_cache_usage(c.cache).entries, 1u);
}

TEST(PayloadCache, APinnedEntryStaysReadableWhenItIsEvicted) {
  const std::string first = payload_like_text(400, 30), second = payload_like_text(400, 31);
  CacheHolder c((size_t)entry_bytes(first));
  ASSERT_TRUE(insert(c.cache, first));
  const PayloadCacheEntry *pinned = payload_cache_find(c.cache, first.data(), (uint32_t)first.size());
  ASSERT_NE(pinned, nullptr);
  ASSERT_TRUE(insert(c.cache, second));  // evicts the pinned entry
  EXPECT_EQ(payload_cache_find(c.cache, first.data(), (uint32_t)first.size()), nullptr);
  CachedPayload bytes = payload_cache_bytes(pinned);
  EXPECT_EQ(std::string((const char *)bytes.image, bytes.image_length), opened_for(first).image);
  EXPECT_EQ(payload_cache_usage(c.cache).entries, 1u);
  payload_cache_unpin(c.cache, pinned);  // frees it: the sanitizers see a leak or a double free
  EXPECT_TRUE(holds(c.cache, second));
}

TEST(PayloadCache, ABoundOfZeroIsNoCache) {
  EXPECT_EQ(payload_cache_create(0), nullptr);
  const std::string text = payload_like_text(64, 40);
  EXPECT_FALSE(insert(nullptr, text));
  EXPECT_EQ(payload_cache_find(nullptr, text.data(), (uint32_t)text.size()), nullptr);
  EXPECT_EQ(payload_cache_usage(nullptr).entries, 0u);
}

// Threads find, insert and evict at once in a cache too small for every text;
// whatever a thread finds holds the bytes of its own text.
TEST(PayloadCache, ThreadsShareOneCache) {
  constexpr unsigned text_count = 40, thread_count = 8, rounds = 1500;
  std::vector<std::string> texts;
  for (unsigned i = 0; i < text_count; ++i) texts.push_back(payload_like_text(300 + 37 * i, 50 + i));
  CacheHolder c((size_t)(10 * entry_bytes(texts.back())));
  std::atomic<unsigned> hits{0}, wrong{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      uint32_t state = t + 1;
      for (unsigned r = 0; r < rounds; ++r) {
        state = state * 1103515245u + 12345u;
        const std::string &text = texts[(state >> 16) % text_count];
        const PayloadCacheEntry *entry = payload_cache_find(c.cache, text.data(), (uint32_t)text.size());
        if (!entry) {
          insert(c.cache, text);
          continue;
        }
        hits++;
        CachedPayload bytes = payload_cache_bytes(entry);
        Opened o = opened_for(text);
        if (std::string((const char *)bytes.image, bytes.image_length) != o.image ||
            std::string((const char *)bytes.header, bytes.header_length) != o.header)
          wrong++;
        payload_cache_unpin(c.cache, entry);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_GT(hits.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_LE(payload_cache_usage(c.cache).bytes, 10 * entry_bytes(texts.back()));
}

// ---------------------------------------------------------------- loads through the process's cache
class CachedLoadTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    payload_cache_startup(1 << 20);
  }
  void TearDown() override {
    LoaderTest::TearDown();
    payload_cache_startup(payload_cache_bound);
  }
  size_t cached_entries() { return payload_cache_usage(process_payload_cache()).entries; }
  // Slots of this thread that a load holds now.
  int slots_held() {
    int held = 0;
    for (int slot = 0; slot < load_cache_slots; ++slot) held += LG(cache_slot_taken)[slot] != 0;
    return held;
  }

  struct Seen {
    int ended;
    std::string output;
    std::vector<std::string> messages;
    std::string template_key;
    size_t allocations;
    HostRequestEnd end;
  };
  // One request that runs `payload`, and what it showed.
  Seen request(const std::string &payload, const char *query = nullptr) {
    begin(query);
    size_t before = host_allocation_count(tsrm_ls);
    Seen seen{};
    seen.ended = run(payload);
    seen.allocations = host_allocation_count(tsrm_ls) - before;
    seen.output = output();
    seen.messages = messages();
    if (LG(template_key)) seen.template_key = LG(template_key);
    seen.end = end();
    return seen;
  }
};

// A payload is kept from its second load in a process on; a load that finds
// it shows what the first load showed.
TEST_F(CachedLoadTest, AKeptPayloadLoadsAsItsFirstLoadDid) {
  Bytes inner = Records().signature("Acme").registration_date(1234567890).encoding_date(1300000000)
                    .template_key("templates of acme").end().bytes;
  for (int32_t version : {9, 12})
    for (Packing packing : {Packing::stored, Packing::lzo1x_999}) {
      SCOPED_TRACE("version " + std::to_string(version) + (packing == Packing::stored ? ", stored" : ", packed"));
      payload_cache_startup(1 << 20);
      std::string payload = seal_payload(echo_payload(version, packing, inner), build_key);
      Seen first = request(payload, "__ksinfo__");
      EXPECT_EQ(first.ended, 0);
      EXPECT_EQ(cached_entries(), 0u) << "a payload loaded once is not kept";
      Seen second = request(payload, "__ksinfo__");
      EXPECT_EQ(second.output, first.output);
      EXPECT_EQ(cached_entries(), 1u);
      Seen third = request(payload, "__ksinfo__");
      EXPECT_EQ(third.ended, 0);
      EXPECT_EQ(third.output, first.output);
      EXPECT_NE(third.output.find("Signature: Acme"), std::string::npos);
      EXPECT_EQ(third.messages, std::vector<std::string>{});
      EXPECT_EQ(third.template_key, "templates of acme");
      EXPECT_EQ(third.template_key, first.template_key);
      EXPECT_EQ(third.end.live_blocks, 0u);
      // No key copy or data buffer (nor its resizing for section 2): the
      // image is read where the cache keeps it. (The stub's argument is the
      // call's alone, so no load makes a working buffer.)
      EXPECT_EQ(third.allocations + (version >= 10 ? 3 : 2), first.allocations);
      EXPECT_EQ(second.allocations, first.allocations);
      EXPECT_EQ(cached_entries(), 1u);
    }
}

// A text that only the call holds is decoded where it lies: the entry is
// keyed by a copy of it, and the next call of the same text finds it.
TEST_F(CachedLoadTest, APayloadDecodedWhereItLiesIsFoundByItsText) {
  const std::string payload = seal_payload(echo_payload(12, Packing::lzo1x_1), build_key);
  size_t allocations[3];
  for (size_t &count : allocations) {
    begin();
    activate_stub();
    size_t before = host_allocation_count(tsrm_ls);
    EXPECT_EQ(call("kestralon_load", {payload}), 0);
    count = host_allocation_count(tsrm_ls) - before;
    EXPECT_EQ(output(), "ok");
    EXPECT_EQ(slots_held(), 0);
    EXPECT_EQ(end().live_blocks, 0u);
    EXPECT_EQ(cached_entries(), &count == &allocations[0] ? 0u : 1u);
  }
  EXPECT_LT(allocations[2], allocations[0]);
}

TEST_F(CachedLoadTest, ADamagedPayloadFailsAsItDoesWithoutTheCache) {
  const std::string good = seal_payload(echo_payload(12, Packing::lzo1x_1), build_key);
  auto changed_at = [&](size_t position) {
    std::string other = good;
    other[position] = other[position] == 'A' ? 'B' : 'A';
    return other;
  };
  Payload v13 = echo_payload(12);
  v13.version = 13;
  struct Case {
    const char *name;
    std::string payload;
  } cases[] = {
      {"a character of section 1 changed", changed_at(good.size() / 4)},
      {"a character of section 2 changed", changed_at(good.size() / 2)},
      {"a character near the end changed", changed_at(good.size() * 7 / 8)},
      {"cut by one character", good.substr(0, good.size() - 1)},
      {"a newer version", seal_payload(v13, build_key)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    payload_cache_shutdown();
    Seen uncached = request(c.payload);
    payload_cache_startup(1 << 20);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(request(good).output, "ok");
    // Twice: the second load is one whose payload would be kept.
    for (int i = 0; i < 2; ++i) {
      Seen after_good = request(c.payload);
      EXPECT_NE(after_good.ended, 0);
      EXPECT_EQ(after_good.ended, uncached.ended);
      EXPECT_EQ(after_good.output, uncached.output);
      EXPECT_EQ(after_good.messages, uncached.messages);
      EXPECT_EQ(after_good.end.status, uncached.end.status);
      EXPECT_EQ(after_good.end.live_blocks, uncached.end.live_blocks);
      EXPECT_EQ(cached_entries(), 1u) << "only the good payload is kept";
    }
    EXPECT_EQ(request(good).output, "ok");
  }
}

TEST_F(CachedLoadTest, APayloadBeyondTheBoundIsLoadedButNotKept) {
  Payload large = echo_payload();
  large.image = echo_image(payload_like_text(6000, 60));
  const std::string large_text = seal_payload(large, build_key);
  const std::string small_text = seal_payload(echo_payload(), build_key);
  payload_cache_startup(4096);
  for (int i = 0; i < 3; ++i) {
    Seen seen = request(large_text);
    EXPECT_EQ(seen.ended, 0);
    EXPECT_EQ(seen.output, payload_like_text(6000, 60));
    EXPECT_EQ(cached_entries(), 0u);
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(request(small_text).output, "ok");
  EXPECT_EQ(cached_entries(), 1u);
}

// A cached image whose declaration fails ends the script while the loader
// reads it from the cache; the request's end gives the entry back, so that
// it can be evicted and freed (the sanitizers see the entry otherwise).
TEST_F(CachedLoadTest, AnImageThatFailsToDeclareIsNotKeptAndACachedOneIsGivenBack) {
  FunctionRecord once{.name = "once", .ops = echo_main("x").ops};
  Payload declaring = echo_payload();
  declaring.image = encode_image(ImageRecord{.functions = {{key("once"), once}}, .main = echo_main("ok")});
  const std::string payload = seal_payload(declaring, build_key);
  Payload other = declaring;
  other.inner = Records().signature("other").end().bytes;
  const std::string same_function = seal_payload(other, build_key);

  // Loaded once: not kept yet.
  EXPECT_EQ(request(payload).output, "ok");
  EXPECT_EQ(cached_entries(), 0u);
  // Not kept either: "once" is already declared when the payload is read
  // the second time.
  begin();
  EXPECT_EQ(run(same_function), 0);
  EXPECT_NE(run(payload), 0);
  EXPECT_EQ(messages(), std::vector<std::string>{"Kestralon Loader - cannot redeclare once()"});
  end();
  EXPECT_EQ(cached_entries(), 0u);

  // Kept, then read again from the cache in the same request: the second
  // declaration fails. A load after the failure (as a shutdown function of
  // the engine may make) reads another cached payload.
  const std::string echoing = seal_payload(echo_payload(), build_key);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(request(echoing).output, "ok");
  begin();
  EXPECT_EQ(run(payload), 0);
  EXPECT_EQ(cached_entries(), 2u);
  EXPECT_NE(run(payload), 0);
  EXPECT_EQ(messages(), std::vector<std::string>{"Kestralon Loader - cannot redeclare once()"});
  EXPECT_EQ(slots_held(), 1);
  output();
  EXPECT_EQ(run(echoing), 0);
  EXPECT_EQ(output(), "ok");
  end();
  EXPECT_EQ(slots_held(), 0);

  EXPECT_EQ(request(payload).output, "ok");
  // Evicts every entry: one left pinned would stay allocated.
  std::string filler = payload_like_text(1000, 61);
  Opened big{"h", std::string((size_t)((1 << 20) - payload_cache_entry_bytes(1000, 1, 0)), 'i')};
  EXPECT_TRUE(payload_cache_insert(process_payload_cache(), filler.data(), (uint32_t)filler.size(), big.view()));
  EXPECT_EQ(cached_entries(), 1u);
}

}  // namespace
