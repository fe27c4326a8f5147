#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "catalog/large_allocator.h"

namespace nla::catalog {
namespace {

constexpr size_t kBlock = largealloc::kHugePage;
using Words = std::vector<uint64_t, LargeAllocator<uint64_t>>;

// Whether every byte of [from, to) is `value`.
bool allAre(const uint8_t* from, const uint8_t* to, uint8_t value) {
  return std::all_of(from, to, [&](uint8_t b) { return b == value; });
}

// A wiped buffer lends only the whole blocks inside it; the tables made in
// them keep their contents apart from each other and from the buffer, whose
// holder may go on writing it; and without a ReusePages nothing moves.
TEST(LargeAllocator, TablesTakeTheLentBlocksOfAWipedBuffer) {
  auto* region = static_cast<uint8_t*>(largealloc::mapAligned(6 * kBlock, PROT_READ | PROT_WRITE));
  ASSERT_NE(region, nullptr);
  std::memset(region, 0x5A, 6 * kBlock);
  // Starts and ends within a block: three whole blocks inside.
  uint8_t* const buffer = region + kBlock / 2 + 100;
  uint8_t* const end = buffer + 4 * kBlock;
  std::memset(buffer, 0, end - buffer);
  {
    ReusePages reuse;
    largealloc::lend(buffer, end - buffer);
    ASSERT_EQ(largealloc::lentPages().runs.size(), 1u);
    EXPECT_EQ(largealloc::lentPages().runs[0].size, 3 * kBlock);
    EXPECT_TRUE(allAre(region, buffer, 0x5A));
    EXPECT_TRUE(allAre(buffer, end, 0));
    EXPECT_TRUE(allAre(end, region + 6 * kBlock, 0x5A));

    Words a(kBlock / sizeof(uint64_t) + 5);             // two blocks
    Words b(kBlock / sizeof(uint64_t));                 // one
    EXPECT_TRUE(largealloc::lentPages().runs.empty());  // both took lent blocks
    std::iota(a.begin(), a.end(), uint64_t{1});
    std::iota(b.begin(), b.end(), uint64_t{1} << 40);
    std::memset(buffer, 0x33, end - buffer);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], i + 1) << i;
    for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], (uint64_t{1} << 40) + i) << i;
    EXPECT_TRUE(allAre(buffer, end, 0x33));
    EXPECT_TRUE(allAre(end, region + 6 * kBlock, 0x5A));

    // What nobody takes goes back when the last ReusePages ends.
    std::memset(buffer, 0, end - buffer);
    largealloc::lend(buffer, end - buffer);
    EXPECT_EQ(largealloc::lentPages().runs.size(), 1u);
  }
  EXPECT_TRUE(largealloc::lentPages().runs.empty());

  std::memset(buffer, 0x44, end - buffer);
  largealloc::lend(buffer, end - buffer);
  EXPECT_TRUE(largealloc::lentPages().runs.empty());
  EXPECT_TRUE(allAre(buffer, end, 0x44));
  ::munmap(region, 6 * kBlock);
}

}  // namespace
}  // namespace nla::catalog
