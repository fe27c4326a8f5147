#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "storage/large_buffer.h"
#include "storage/populate.h"

namespace nla {
namespace {

// Buffers of every size class, their start and end off any page boundary:
// populating keeps what they hold, and a new large buffer is all zeros.
TEST(LargeBuffer, PopulatingKeepsContentsAndNewBuffersAreZero) {
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{64} << 20) + 1, (std::size_t{97} << 20) + 4095}) {
    std::vector<std::uint8_t> held(size + 3);
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::vector<std::uint8_t> before = held;
    populateConcurrently(held.data() + 3, size);
    EXPECT_EQ(held, before) << size;

    const std::vector<std::uint8_t> fresh = makeLargeByteBuffer(size);
    ASSERT_EQ(fresh.size(), size);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), 0), static_cast<std::ptrdiff_t>(size)) << size;
  }
}

}  // namespace
}  // namespace nla
