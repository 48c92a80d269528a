// The table of a thread's live blocks (see HostBlockSet): a bit for each
// 8-byte granule, in leaves of 64 KiB of address space.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "host/host_internal.h"

constexpr unsigned region_shift = 16;
constexpr uintptr_t granule = 8;
constexpr size_t leaf_bits = (size_t{1} << region_shift) / granule;
constexpr size_t min_leaf_slots = 16;

struct HostBlockLeaf {
  uintptr_t region;  // address >> region_shift
  bool used;         // a member was added since the last clear
  uint64_t bits[leaf_bits / 64];
};

namespace {

uintptr_t region_of(const void *p) { return reinterpret_cast<uintptr_t>(p) >> region_shift; }

size_t bit_of(const void *p) {
  return (reinterpret_cast<uintptr_t>(p) & ((uintptr_t{1} << region_shift) - 1)) / granule;
}

size_t slot_of(uintptr_t region, size_t capacity) {
  return static_cast<size_t>((static_cast<uint64_t>(region) * 0x9E3779B97F4A7C15ull) >> 32) &
         (capacity - 1);
}

// Places `leaf` in `leaves` (with room for it).
void place(HostBlockLeaf **leaves, size_t capacity, HostBlockLeaf *leaf) {
  size_t i = slot_of(leaf->region, capacity);
  while (leaves[i]) i = (i + 1) & (capacity - 1);
  leaves[i] = leaf;
}

// A table of `capacity` slots holding the leaves of `set` for which `keep`
// holds; the others are freed. False (and nothing changed) without room.
template <class Keep>
bool rebuild(HostBlockSet *set, size_t capacity, Keep keep) {
  HostBlockLeaf **leaves = nullptr;
  if (capacity) {
    if (capacity > SIZE_MAX / sizeof(HostBlockLeaf *)) return false;
    leaves = static_cast<HostBlockLeaf **>(calloc(capacity, sizeof(HostBlockLeaf *)));
    if (!leaves) return false;
  }
  size_t kept = 0;
  for (size_t i = 0; i < set->capacity; ++i) {
    HostBlockLeaf *leaf = set->leaves[i];
    if (!leaf) continue;
    if (keep(leaf)) {
      place(leaves, capacity, leaf);
      ++kept;
    } else {
      free(leaf);
    }
  }
  free(set->leaves);
  set->leaves = leaves;
  set->capacity = capacity;
  set->leaf_count = kept;
  set->last = nullptr;
  return true;
}

HostBlockLeaf *find_leaf(const HostBlockSet *set, uintptr_t region) {
  if (set->last && set->last->region == region) return set->last;
  if (!set->capacity) return nullptr;
  for (size_t i = slot_of(region, set->capacity);; i = (i + 1) & (set->capacity - 1)) {
    HostBlockLeaf *leaf = set->leaves[i];
    if (!leaf) return nullptr;
    if (leaf->region == region) return leaf;
  }
}

HostBlockLeaf *leaf_for(HostBlockSet *set, uintptr_t region) {
  HostBlockLeaf *leaf = find_leaf(set, region);
  if (leaf) return leaf;
  if ((set->leaf_count + 1) * 2 > set->capacity &&
      !rebuild(set, set->capacity ? set->capacity * 2 : min_leaf_slots, [](HostBlockLeaf *) { return true; }))
    return nullptr;
  leaf = static_cast<HostBlockLeaf *>(calloc(1, sizeof(HostBlockLeaf)));
  if (!leaf) return nullptr;
  leaf->region = region;
  place(set->leaves, set->capacity, leaf);
  ++set->leaf_count;
  return leaf;
}

bool aligned(const void *p) { return reinterpret_cast<uintptr_t>(p) % granule == 0; }

}  // namespace

bool host_block_set_contains(HostBlockSet *set, const void *p) {
  if (!p || !aligned(p)) return false;
  HostBlockLeaf *leaf = find_leaf(set, region_of(p));
  if (!leaf) return false;
  set->last = leaf;
  size_t bit = bit_of(p);
  return (leaf->bits[bit / 64] >> (bit % 64)) & 1;
}

bool host_block_set_insert(HostBlockSet *set, void *p) {
  if (!aligned(p)) return false;
  HostBlockLeaf *leaf = leaf_for(set, region_of(p));
  if (!leaf) return false;
  set->last = leaf;
  leaf->used = true;
  size_t bit = bit_of(p);
  uint64_t mask = uint64_t{1} << (bit % 64);
  if (!(leaf->bits[bit / 64] & mask)) {
    leaf->bits[bit / 64] |= mask;
    ++set->count;
  }
  return true;
}

void host_block_set_erase(HostBlockSet *set, const void *p) {
  if (!p || !aligned(p)) return;
  HostBlockLeaf *leaf = find_leaf(set, region_of(p));
  if (!leaf) return;
  set->last = leaf;
  size_t bit = bit_of(p);
  uint64_t mask = uint64_t{1} << (bit % 64);
  if (leaf->bits[bit / 64] & mask) {
    leaf->bits[bit / 64] &= ~mask;
    --set->count;
  }
}

void host_block_set_clear(HostBlockSet *set) {
  size_t used = 0;
  for (size_t i = 0; i < set->capacity; ++i)
    if (set->leaves[i] && set->leaves[i]->used) ++used;
  size_t capacity = used ? min_leaf_slots : 0;
  while (capacity && capacity < 2 * used) capacity *= 2;
  bool wiped = rebuild(set, capacity, [](HostBlockLeaf *leaf) {
    if (!leaf->used) return false;
    leaf->used = false;
    memset(leaf->bits, 0, sizeof leaf->bits);
    return true;
  });
  if (!wiped) {
    // No room for a smaller table: wipe the leaves where they are.
    for (size_t i = 0; i < set->capacity; ++i) {
      if (!set->leaves[i]) continue;
      set->leaves[i]->used = false;
      memset(set->leaves[i]->bits, 0, sizeof set->leaves[i]->bits);
    }
  }
  set->count = 0;
}

void host_block_set_release(HostBlockSet *set) {
  rebuild(set, 0, [](HostBlockLeaf *) { return false; });
  *set = HostBlockSet{};
}

void host_block_set_visit(const HostBlockSet *set, void (*visit)(void *member)) {
  for (size_t i = 0; i < set->capacity; ++i) {
    const HostBlockLeaf *leaf = set->leaves[i];
    if (!leaf) continue;
    uintptr_t base = leaf->region << region_shift;
    for (size_t w = 0; w < leaf_bits / 64; ++w) {
      for (uint64_t word = leaf->bits[w]; word; word &= word - 1) {
        size_t bit = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
        visit(reinterpret_cast<void *>(base + bit * granule));
      }
    }
  }
}
