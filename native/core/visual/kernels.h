// The visual index's inner loops, each with a portable version and SIMD
// versions (AVX2 + FMA, AVX-512) picked once at run time from what the CPU
// offers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nla::visual {

enum class SimdLevel { portable = 0, avx2 = 1, avx512 = 2 };

// The level the kernels use in this process.
SimdLevel simdLevel() noexcept;
// The best level this CPU supports.
SimdLevel detectedSimdLevel() noexcept;

// out[i] = dot(rows + i * dim, query) for i in [0, count).
void dotRows(const float* rows, std::size_t count, std::size_t dim, const float* query, float* out) noexcept;

// IEEE half-precision conversion, rounding to nearest even.
void floatsToHalves(const float* in, std::uint16_t* out, std::size_t n) noexcept;
void halvesToFloats(const std::uint16_t* in, float* out, std::size_t n) noexcept;

// CRC-32C (Castagnoli), continuing from `crc` (0 to start).
std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept;

#ifdef NLA_TEST_SEAMS
namespace testing {
// Caps the level the kernels use (at most the detected one); returns the previous cap.
SimdLevel capSimdLevel(SimdLevel level) noexcept;
}  // namespace testing
#endif

}  // namespace nla::visual
