/*
 * Checks FlatMap against std::map and against counted results, with one hash that spreads keys and
 * one that crowds them. Random edits run on both maps step by step and must agree after each one,
 * which exercises probing, growth and the moving back of entries on erase. Separate tests cover
 * the table without slots, reserve and clear, and the bulk insert.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "catalog/flat_map.h"

namespace nla::catalog {
namespace {

// Few distinct hashes: long probe runs that wrap around the table, so erase
// has to move entries back across the end.
struct CrowdedHash {
  // Gives only 13, 20, 27, 34 and 41. Keys 0, 5, 10 and 15 all hash to 13, so in a table of 16
  // slots they take 13, 14, 15 and then 0.
  size_t operator()(uint32_t k) const { return (k % 5) * 7 + 13; }
};
struct SpreadHash {
  size_t operator()(uint32_t k) const { return mix64(k); }
};

template<class Hash>
void matchesMapUnderRandomEdits(uint32_t seed, uint32_t keyRange) {
  std::mt19937 rng(seed);
  FlatMap<uint32_t, uint64_t, Hash> flat;
  std::map<uint32_t, uint64_t> reference;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t key = rng() % keyRange;
    // Half of the steps insert and a quarter erase, so the table tends to fill to about two thirds
    // of the key range.
    switch (rng() % 4) {
      case 0:
      case 1: {
        const uint64_t value = rng();
        const auto [stored, inserted] = flat.tryEmplace(key, value);
        const auto [it, refInserted] = reference.try_emplace(key, value);
        ASSERT_EQ(inserted, refInserted);
        // When the key is present both maps keep the old value, so the stored value is compared
        // with the reference and not with `value`.
        ASSERT_EQ(*stored, it->second);
        break;
      }
      case 2:
        ASSERT_EQ(flat.erase(key), reference.erase(key) == 1);
        break;
      default: {
        const uint64_t* found = flat.find(key);
        const auto it = reference.find(key);
        ASSERT_EQ(found != nullptr, it != reference.end());
        if (found) {
          ASSERT_EQ(*found, it->second);
        }
      }
    }
    ASSERT_EQ(flat.size(), reference.size());
  }
  std::map<uint32_t, uint64_t> all;
  // emplace fails on a key seen before, so this also catches an entry visited twice.
  flat.forEach([&](uint32_t k, uint64_t v) { EXPECT_TRUE(all.emplace(k, v).second); });
  EXPECT_EQ(all, reference);
  for (uint32_t k = 0; k < keyRange; ++k) EXPECT_EQ(flat.contains(k), reference.count(k) == 1) << k;
}

TEST(FlatMap, BehavesLikeAMapUnderRandomEdits) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    matchesMapUnderRandomEdits<SpreadHash>(seed, 3000);
    matchesMapUnderRandomEdits<CrowdedHash>(seed, 60);
  }
}

TEST(FlatMap, ReserveAndClear) {
  FlatMap<uint32_t, uint32_t, SpreadHash> m;
  EXPECT_EQ(m.find(1), nullptr);
  EXPECT_FALSE(m.erase(1));
  // Makes 2048 slots, the first power of two that is at least 2 * 1000, so the inserts below never
  // grow the table.
  m.reserve(1000);
  for (uint32_t k = 0; k < 1000; ++k) m.tryEmplace(k, k * 2);
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_EQ(*m.find(999), 1998u);
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find(999), nullptr);
  m.tryEmplace(5, 1);
  EXPECT_EQ(*m.find(5), 1u);
}

// Many distinct keys inserted at once, into a table that already holds
// some, with crowded and spread hashes: every key is found with its value,
// the count is right, and the table edits as usual afterwards.
TEST(FlatMap, InsertDistinctAddsEveryKeyBesideTheOnesThere) {
  const auto check = [](auto map) {
    for (uint32_t k = 0; k < 50; ++k) map.tryEmplace(k, k + 1);
    // insertDistinct does not compare keys, so they must be new: these run from 100 to 15097 in
    // steps of 3, clear of 0 to 49.
    map.insertDistinct(
        5000, [](size_t i) { return static_cast<uint32_t>(100 + 3 * i); }, [](size_t i) { return uint32_t(i); });
    EXPECT_EQ(map.size(), 5050u);
    std::size_t wrong = 0;
    for (uint32_t i = 0; i < 5000; ++i) wrong += map.find(100 + 3 * i) && *map.find(100 + 3 * i) == i ? 0 : 1;
    for (uint32_t k = 0; k < 50; ++k) wrong += map.find(k) && *map.find(k) == k + 1 ? 0 : 1;
    EXPECT_EQ(wrong, 0u);
    EXPECT_FALSE(map.contains(101));
    EXPECT_TRUE(map.erase(100));
    EXPECT_FALSE(map.contains(100));
    EXPECT_EQ(*map.find(103), 1u);
    map.insertDistinct(
        0, [](size_t) { return 0u; }, [](size_t) { return 0u; });
    EXPECT_EQ(map.size(), 5049u);
  };
  check(FlatMap<uint32_t, uint32_t, SpreadHash>{});
  check(FlatMap<uint32_t, uint32_t, CrowdedHash>{});
}

}  // namespace
}  // namespace nla::catalog
