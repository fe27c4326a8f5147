/*
 * Checks the index against a slow reference that keeps all entries in a list and scores them one
 * by one in double precision. The same random vectors go into both, and expectSameHits compares
 * their answers within a tolerance. The search comparison runs once per SIMD level through a
 * fixture that caps the kernels and restores the cap afterwards. The other tests cover replacing
 * and removing entries, refused input, the serialised form and searches that run beside writes.
 * The generators have fixed seeds, so the vectors are the same on each run.
 */
#include "visual/visual_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "visual/kernels.h"

namespace nla::visual {
namespace {

constexpr std::uint32_t kDim = 768;

std::vector<float> randomVector(std::mt19937& rng, std::uint32_t dim = kDim) {
  std::normal_distribution<float> d;
  std::vector<float> v(dim);
  for (float& x : v) x = d(rng);
  return v;
}

// Ids of 32 hex digits that differ for each i: the multiplier is odd, so the product modulo 2^32
// never repeats. Their order is not the insertion order: idOf(1) ends in 9e3779b1 and idOf(2) in
// 3c6ef362, so 2 sorts before 1.
std::string idOf(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", i * 2654435761u);
  return buf;
}

// Sums in double so that the reference adds little rounding error of its own. The input must not
// be all zeros, as nothing here checks for that.
std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

// Everything the index holds, kept the obvious way.
struct Reference {
  // The vectors must already have unit length; search scales only the query.
  std::vector<std::pair<std::string, std::vector<float>>> entries;

  // An exclude list wins over an include list, and an include of nullopt lets each entry through,
  // while an empty list lets none through.
  std::vector<Hit> search(const std::vector<float>& query, std::uint32_t limit, const std::vector<std::string>& exclude,
                          const std::optional<std::vector<std::string>>& include) const {
    const std::vector<float> q = unit(query);
    std::vector<Hit> all;
    for (const auto& [id, v] : entries) {
      if (std::find(exclude.begin(), exclude.end(), id) != exclude.end()) continue;
      if (include && std::find(include->begin(), include->end(), id) == include->end()) continue;
      double s = 0;
      for (std::size_t i = 0; i < q.size(); ++i) s += double(q[i]) * v[i];
      all.push_back({id, static_cast<float>(s)});
    }
    // Orders by score alone, so entries with equal scores come in no fixed order; expectSameHits
    // allows for that.
    std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
    all.resize(std::min<std::size_t>(all.size(), limit));
    return all;
  }
};

// Scores are compared place by place, ids only where the order is clear. With a tolerance of 1e-5,
// wanted scores of 0.500004 and 0.500000 side by side leave both ids unchecked, while 0.51 and
// 0.50 do not.
void expectSameHits(const std::vector<Hit>& got, const std::vector<Hit>& want, float tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].score, want[i].score, tolerance) << i;
    // Neighbours closer than the tolerance may swap places; anything else must match.
    const bool closeCall = (i > 0 && std::abs(want[i].score - want[i - 1].score) < tolerance) ||
                           (i + 1 < want.size() && std::abs(want[i].score - want[i + 1].score) < tolerance);
    if (!closeCall) {
      EXPECT_EQ(got[i].id, want[i].id) << i;
    }
  }
  // The order of the returned scores themselves gets no tolerance.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].score, got[i].score);
}

class SimdLevels : public ::testing::TestWithParam<SimdLevel> {
 protected:
  // A level above the detected one would be capped to it and test the same code twice, so it is
  // skipped.
  void SetUp() override {
    if (GetParam() > detectedSimdLevel()) GTEST_SKIP() << "this CPU lacks the instructions";
    previous_ = testing::capSimdLevel(GetParam());
  }
  void TearDown() override { testing::capSimdLevel(previous_); }
  // TearDown runs even after a skip in SetUp, when no previous cap was read. The highest level as
  // the default then leaves the kernels uncapped.
  SimdLevel previous_ = SimdLevel::avx512;
};

TEST_P(SimdLevels, SearchMatchesANaiveScan) {
  std::mt19937 rng(42);
  // Enough rows for the search to split across threads; a width that is not a
  // multiple of any vector size covers the loop tails.
  for (const std::uint32_t dim : {kDim, 37u}) {
    // The capacity of 16 is far below the 9000 rows added, so the storage also has to grow past
    // its first reservation.
    VisualIndex index(16, dim);
    Reference ref;
    for (int i = 0; i < 9000; ++i) {
      auto v = randomVector(rng, dim);
      index.upsert(idOf(i), v);
      ref.entries.emplace_back(idOf(i), unit(v));
    }
    std::vector<std::string> exclude, include;
    // Leaves out 3000 ids, while include names 4500. Together they leave the even numbers that are
    // not multiples of three, 3000 rows, so a limit of 200 is still filled.
    for (int i = 0; i < 9000; i += 3) exclude.push_back(idOf(i));
    for (int i = 0; i < 9000; i += 2) include.push_back(idOf(i));
    // An unknown id in the list must be ignored.
    exclude.push_back("not-in-the-index");
    for (int round = 0; round < 3; ++round) {
      const auto q = randomVector(rng, dim);
      expectSameHits(index.search(q, 200, {}, std::nullopt), ref.search(q, 200, {}, std::nullopt), 1e-5f);
      expectSameHits(index.search(q, 50, exclude, std::nullopt), ref.search(q, 50, exclude, std::nullopt), 1e-5f);
      expectSameHits(index.search(q, 200, exclude, include), ref.search(q, 200, exclude, include), 1e-5f);
    }
    // A stored vector finds itself first with a cosine of one, whatever its scale.
    auto self = ref.entries[1234].second;
    // The query is scaled to unit length inside search, so the factor must not show in the score.
    for (float& x : self) x *= 7.5f;
    const auto hits = index.search(self, 1, {}, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, idOf(1234));
    EXPECT_NEAR(hits[0].score, 1.0f, 1e-5f);
  }
}

INSTANTIATE_TEST_SUITE_P(VisualIndex, SimdLevels,
                         ::testing::Values(SimdLevel::portable, SimdLevel::avx2, SimdLevel::avx512));

TEST(VisualIndex, UpsertReplacesAndRemoveCountsOnlyPresentIds) {
  std::mt19937 rng(1);
  VisualIndex index(1024, kDim);
  const auto a = randomVector(rng), b = randomVector(rng), c = randomVector(rng);
  index.upsert("a", a);
  index.upsert("b", b);
  index.upsert("c", c);
  index.upsert("a", c);  // a now points where c does
  EXPECT_EQ(index.size(), 3u);
  auto hits = index.search(c, 200, {}, std::nullopt);
  ASSERT_EQ(hits.size(), 3u);
  // a and c score the same: the tie goes by id.
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_EQ(hits[1].id, "c");
  EXPECT_FLOAT_EQ(hits[0].score, hits[1].score);

  const std::vector<std::string> none{"x", "y"};
  // Unknown ids are passed over and not counted.
  EXPECT_EQ(index.remove(none), 0u);
  // The first row goes, so the last moves into its place and must stay findable.
  const std::vector<std::string> some{"a", "x", "a"};
  // The second "a" is no longer found, so the count is one.
  EXPECT_EQ(index.remove(some), 1u);
  auto ids = index.ids();
  // Removal does not keep the order: c moved from row 2 to row 0, which makes the stored order c,
  // b.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
  hits = index.search(c, 1, {}, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "c");
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-5f);

  // Present and empty include: nothing; limit 0: nothing.
  EXPECT_TRUE(index.search(c, 200, {}, std::vector<std::string>{}).empty());
  EXPECT_TRUE(index.search(c, 0, {}, std::nullopt).empty());
  const std::vector<std::string> both{"b", "c"};
  EXPECT_TRUE(index.search(c, 200, both, std::nullopt).empty());
}

TEST(VisualIndex, RefusesBadVectorsAndIds) {
  VisualIndex index(0, 4);
  const std::vector<float> ok{1, 2, 3, 4};
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Two wrong widths, a zero vector that has no direction, an infinity and a NaN. Upsert and
  // search must both refuse each of them.
  const std::vector<std::vector<float>> bad{{1, 2, 3}, {1, 2, 3, 4, 5}, {0, 0, 0, 0}, {1, inf, 0, 0}, {nan, 1, 1, 1}};
  for (const auto& v : bad) {
    EXPECT_THROW(index.upsert("id", v), std::invalid_argument);
    EXPECT_THROW(index.search(v, 10, {}, std::nullopt), std::invalid_argument);
  }
  EXPECT_THROW(index.upsert("", ok), std::invalid_argument);
  EXPECT_THROW(index.upsert(std::string(VisualIndex::kMaxIdBytes + 1, 'x'), ok), std::invalid_argument);
  // A refused upsert must leave nothing behind.
  EXPECT_EQ(index.size(), 0u);
  EXPECT_THROW(VisualIndex(0, 0), std::invalid_argument);
  EXPECT_THROW(VisualIndex(0, VisualIndex::kMaxDimensions + 1), std::invalid_argument);
}

TEST(VisualIndex, SerialisedFormRoundTrips) {
  std::mt19937 rng(7);
  VisualIndex index(0, kDim);
  Reference ref;
  for (int i = 0; i < 500; ++i) {
    auto v = randomVector(rng);
    index.upsert(idOf(i), v);
    ref.entries.emplace_back(idOf(i), unit(v));
  }
  // Removing idOf(3) moves idOf(499) into row 3. Removing that one then moves idOf(498) there, so
  // the second removal depends on the id map having followed the first move.
  const std::vector<std::string> gone{idOf(3), idOf(499)};
  index.remove(gone);
  // The later position goes first; erasing position 3 before it would shift 499 down to 498.
  ref.entries.erase(ref.entries.begin() + 499);
  ref.entries.erase(ref.entries.begin() + 3);

  const auto bytes = index.serialize();
  const VisualIndex back = VisualIndex::fromBytes(bytes);
  // Compared without sorting: the serialised form keeps the row order.
  EXPECT_EQ(back.ids(), index.ids());
  EXPECT_EQ(back.dimensions(), kDim);
  // Half floats keep scores within a thousandth.
  const auto q = randomVector(rng);
  expectSameHits(back.search(q, 200, {}, std::nullopt), ref.search(q, 200, {}, std::nullopt), 1e-3f);
  // Stable: what was loaded serialises to the same bytes.
  EXPECT_EQ(back.serialize(), bytes);

  // The capacity is not part of the bytes. An empty index is just the header and the checksum.
  const VisualIndex empty = VisualIndex::fromBytes(VisualIndex(1024, kDim).serialize());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.search(q, 200, {}, std::nullopt).empty());
}

TEST(VisualIndex, RefusesDamagedBytes) {
  std::mt19937 rng(9);
  VisualIndex index(0, 16);
  for (int i = 0; i < 20; ++i) index.upsert(idOf(i), randomVector(rng, 16));
  const auto bytes = index.serialize();
  ASSERT_NO_THROW(VisualIndex::fromBytes(bytes));
  // One changed bit anywhere: the magic, version, width, count, id section
  // size, an id, a vector, the checksum.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    auto damaged = bytes;
    // Flips one bit per round, in each byte in turn.
    damaged[at] ^= 0x10;
    EXPECT_THROW(VisualIndex::fromBytes(damaged), std::invalid_argument) << at;
  }
  // 27 is one byte less than the 24-byte header and the 4-byte checksum need. The last length
  // passes that test and fails on the sizes instead.
  for (const std::size_t len : {std::size_t{0}, std::size_t{27}, bytes.size() - 1}) {
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_THROW(VisualIndex::fromBytes(cut), std::invalid_argument) << len;
  }
  auto longer = bytes;
  // The section sizes must add up to the exact length, so even one zero byte at the end is
  // refused.
  longer.push_back(0);
  EXPECT_THROW(VisualIndex::fromBytes(longer), std::invalid_argument);
}

TEST(VisualIndex, SearchStaysConsistentWhileEntriesChange) {
  std::mt19937 rng(3);
  VisualIndex index(0, kDim);
  // Stable entries never change; the churn of others runs beside the searches.
  std::vector<std::vector<float>> stable;
  for (int i = 0; i < 50; ++i) {
    stable.push_back(randomVector(rng));
    index.upsert("stable-" + std::to_string(i), stable.back());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread churn([&] {
    std::mt19937 r(5);
    // The parity of round decides which half of the churn ids goes. Round 0 removes the even ones,
    // so the next pass replaces the 25 odd ones in place and appends 25 new rows; both paths of
    // upsert run beside the searches.
    for (int round = 0; !stop; round = ++rounds) {
      for (int i = 0; i < 50; ++i) index.upsert("churn-" + std::to_string(i), randomVector(r));
      std::vector<std::string> ids;
      for (int i = round % 2; i < 50; i += 2) ids.push_back("churn-" + std::to_string(i));
      index.remove(ids);
    }
  });
  // Runs at least 300 searches and goes on until the writer has finished 20 rounds, so that the
  // two really overlap.
  for (int i = 0; i < 300 || rounds < 20; ++i) {
    const auto hits = index.search(stable[i % 50], 20, {}, std::nullopt);
    ASSERT_FALSE(hits.empty());
    // The query is a stored vector, so it must come first with a cosine of one. A row read halfway
    // through a move would break this.
    EXPECT_EQ(hits[0].id, "stable-" + std::to_string(i % 50));
    EXPECT_NEAR(hits[0].score, 1.0f, 1e-5f);
    for (std::size_t h = 1; h < hits.size(); ++h) {
      EXPECT_GE(hits[h - 1].score, hits[h].score);
      EXPECT_NE(hits[h].id, hits[0].id);
    }
  }
  // The writer loops until it sees this, so it must be set before the join.
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace nla::visual
