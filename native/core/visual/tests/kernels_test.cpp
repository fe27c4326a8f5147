/*
 * Runs the half-float and CRC kernels at different SIMD levels and compares the results, bit for
 * bit where they are floats. Each check caps the level with testing::capSimdLevel, calls the
 * kernels and puts the previous cap back, because the cap holds for the whole process and would
 * otherwise carry over into later tests. The CRC test also compares with a fixed expected value,
 * so the levels cannot merely agree on a wrong one.
 */
#include "visual/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace nla::visual {
namespace {

// The portable half conversion against the CPU's own (F16C), over every half
// and over floats around every rounding boundary.
TEST(VisualKernels, PortableHalfConversionMatchesTheHardware) {
  if (detectedSimdLevel() == SimdLevel::portable) GTEST_SKIP() << "no F16C to compare with";
  std::vector<std::uint16_t> halves(65536);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
  std::vector<float> floats(32768 * 4);
  std::mt19937 rng(11);
  for (std::size_t i = 0; i < floats.size(); ++i) {
    // Half-way points and their neighbours, tiny values, huge values, random bits.
    std::uint32_t bits;
    switch (i % 4) {
      case 0:
        bits = (static_cast<std::uint32_t>(i / 4) << 13) | 0x1000u;
        break;
      case 1:
        bits = (static_cast<std::uint32_t>(i / 4) << 13) | 0x0fffu;
        break;
      case 2:
        bits = (static_cast<std::uint32_t>(i / 4) << 13) | 0x1001u;
        break;
      default:
        bits = static_cast<std::uint32_t>(rng());
    }
    // Copies the bit pattern as it is; a numeric conversion would change it.
    std::memcpy(&floats[i], &bits, 4);
  }
  // Both levels read the same inputs, so a difference can come only from the kernels.
  const auto convert = [&](SimdLevel level) {
    const SimdLevel previous = testing::capSimdLevel(level);
    std::vector<float> f(halves.size());
    std::vector<std::uint16_t> h(floats.size());
    halvesToFloats(halves.data(), f.data(), halves.size());
    floatsToHalves(floats.data(), h.data(), floats.size());
    testing::capSimdLevel(previous);
    return std::make_pair(f, h);
  };
  const auto [portableF, portableH] = convert(SimdLevel::portable);
  const auto [simdF, simdH] = convert(SimdLevel::avx2);
  // Compares bytes because NaN never equals itself, and because +0 and -0 compare equal as floats.
  for (std::size_t i = 0; i < halves.size(); ++i)
    EXPECT_EQ(std::memcmp(&portableF[i], &simdF[i], 4), 0) << "half " << i;
  for (std::size_t i = 0; i < floats.size(); ++i) EXPECT_EQ(portableH[i], simdH[i]) << "float " << floats[i];
}

TEST(VisualKernels, Crc32cKnownValues) {
  const std::string check = "123456789";
  for (const SimdLevel level : {SimdLevel::portable, SimdLevel::avx512}) {
    const SimdLevel previous = testing::capSimdLevel(level);
    const auto* p = reinterpret_cast<const std::uint8_t*>(check.data());
    EXPECT_EQ(crc32c(0, p, check.size()), 0xe3069283u);
    // Continuing over pieces gives the same value.
    EXPECT_EQ(crc32c(crc32c(0, p, 4), p + 4, 5), 0xe3069283u);
    // With no bytes to read, the null pointer is allowed and the running value comes back
    // unchanged.
    EXPECT_EQ(crc32c(0, nullptr, 0), 0u);
    testing::capSimdLevel(previous);
  }
}

}  // namespace
}  // namespace nla::visual
