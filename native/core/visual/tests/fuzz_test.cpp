#include <gtest/gtest.h>

#include <random>

#include "visual/fuzz_entry.h"
#include "visual/visual_index.h"

namespace nla::visual {
namespace {

// Mutations of a valid serialised index, and random bytes behind a valid
// header, go through the loader (the entry also retries each with a matching
// checksum): no crash, and whatever it accepts
// serialises back to the same bytes.
TEST(VisualFuzz, SerialisedIndexSurvivesGarbage) {
  std::mt19937 rng(21);
  VisualIndex index(0, 8);
  std::normal_distribution<float> d;
  for (int i = 0; i < 12; ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = d(rng);
    index.upsert("id-" + std::to_string(i), v);
  }
  const auto seed = index.serialize();
  fuzzVisualIndexBytes(seed.data(), seed.size());
  for (int i = 0; i < 2000; ++i) {
    auto b = seed;
    switch (rng() % 3) {
      case 0:
        for (int k = 0, m = 1 + static_cast<int>(rng() % 4); k < m; ++k)
          b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        break;
      case 1:
        b.resize(rng() % (b.size() + 1));
        break;
      default:
        for (std::size_t k = 24; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(rng());
    }
    fuzzVisualIndexBytes(b.data(), b.size());
  }
}

}  // namespace
}  // namespace nla::visual
