/*
 * Computes dot products, conversions between floats and 16-bit halves, and CRC-32C, each in plain
 * C++ and in faster x86 vector forms. The functions at the end look up the current level on each
 * call and pass the work to one form. The processor is probed once; builds with test seams can cap
 * the level below what was found. The checksum is the same whichever form runs, but dot products
 * may differ in the last bits, since the forms add in different orders and the vector ones fuse
 * multiply and add.
 */
#include "visual/kernels.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <cstring>

namespace nla::visual {

namespace {

// ---------------------------------------------------------------- portable

float dotPortable(const float* a, const float* b, std::size_t n) noexcept {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  // Four separate sums, so that one addition need not wait for the one before. With n = 6 one
  // block takes elements 0 to 3, and the loop below adds 4 and 5 to s0.
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// Rounds to nearest, ties to even, as the F16C form is told to. The vector loop finishes its tail
// here, so a difference in rounding would make a value's half depend on its position in the array.
std::uint16_t halfFromFloat(float value) noexcept {
  std::uint32_t x;
  std::memcpy(&x, &value, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u)  // inf or NaN (NaN keeps a quiet payload bit)
    return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u | ((absx >> 13) & 0x3ffu) : 0));
  // The bound is 65520, halfway between the largest half, 65504, and 65536; the tie already goes
  // to infinity.
  if (absx >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past the largest half
  if (absx < 0x38800000u) {                                                    // half subnormal or zero
    if (absx < 0x33000000u) return static_cast<std::uint16_t>(sign);           // below half of the smallest
    const std::uint32_t exp = absx >> 23;
    const std::uint32_t mant = (absx & 0x7fffffu) | 0x800000u;
    // Brings the 24-bit mantissa to units of 2^-24, the smallest half. For 2^-24 itself exp is
    // 103, so the shift is 23 and h is 1. For 2^-25 the shift is 24, h is 0 and the remainder is
    // an exact tie, which stays at even 0.
    const std::uint32_t shift = 126 - exp;  // 14..24
    std::uint32_t h = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    // A carry from 0x3ff to 0x400 is right as it stands: that is the bit pattern of the smallest
    // normal half.
    if (rem > halfway || (rem == halfway && (h & 1))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  // Changes the exponent bias from 127 to 15 by subtracting 112 in the exponent field: 1.0f is
  // 0x3f800000 and becomes 0x3c00. A carry from the rounding below moves into the exponent, and
  // cannot reach infinity because of the bound checked above.
  std::uint32_t h = ((absx - 0x38000000u) >> 13);
  const std::uint32_t rem = absx & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

float floatFromHalf(std::uint16_t half) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exp = (half >> 10) & 0x1fu;
  std::uint32_t mant = half & 0x3ffu;
  std::uint32_t x;
  if (exp == 0x1f) {  // inf, or NaN made quiet as the hardware does
    x = sign | 0x7f800000u | (mant ? 0x400000u | (mant << 13) : 0);
  } else if (exp != 0) {
    x = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    x = sign;
  } else {  // subnormal: normalise
    // 113 is the float exponent of 2^-14, lowered by one per shift until the leading bit reaches
    // bit 10. For mant = 1 that takes ten shifts, so e ends at 103, which is 2^-24.
    std::uint32_t e = 113;
    while (!(mant & 0x400u)) {
      mant <<= 1;
      --e;
    }
    x = sign | (e << 23) | ((mant & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

std::uint32_t crcTable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept {
  static const auto table = [] {
    struct T {
      std::uint32_t v[256];
    } t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  for (std::size_t i = 0; i < n; ++i) crc = table.v[(crc ^ p[i]) & 0xffu] ^ (crc >> 8);
  return crc;
}

// ---------------------------------------------------------------- AVX2 + FMA + F16C

__attribute__((target("avx2,fma"))) float hsum256(__m256 v) noexcept {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) void dotRowsAvx2(const float* rows, std::size_t count, std::size_t dim,
                                                     const float* q, float* out) noexcept {
  for (std::size_t r = 0; r < count; ++r) {
    const float* a = rows + r * dim;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    // Loads are unaligned, so rows may start at any float. With dim = 45 one pass here takes 32
    // elements, the next loop takes 8 and the scalar loop the last 5.
    for (; i + 32 <= dim; i += 32) {
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(q + i), s0);
      s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(q + i + 8), s1);
      s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(q + i + 16), s2);
      s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(q + i + 24), s3);
    }
    for (; i + 8 <= dim; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(q + i), s0);
    float s = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    for (; i < dim; ++i) s += a[i] * q[i];
    out[r] = s;
  }
}

__attribute__((target("avx2,f16c"))) void toHalvesF16c(const float* in, std::uint16_t* out, std::size_t n) noexcept {
  std::size_t i = 0;
  // The rounding mode is given in the instruction, so the thread's current mode does not affect
  // it.
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  for (; i < n; ++i) out[i] = halfFromFloat(in[i]);
}

__attribute__((target("avx2,f16c"))) void fromHalvesF16c(const std::uint16_t* in, float* out, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  for (; i < n; ++i) out[i] = floatFromHalf(in[i]);
}

__attribute__((target("sse4.2"))) std::uint32_t crcSse42(std::uint32_t crc, const std::uint8_t* p,
                                                         std::size_t n) noexcept {
  // The 64-bit instruction leaves the upper half of its result zero, so narrowing c afterwards
  // loses nothing. Eight bytes loaded in little-endian order give the same result as eight
  // single-byte steps.
  std::uint64_t c = crc;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    c = _mm_crc32_u64(c, v);
  }
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  for (; i < n; ++i) c32 = _mm_crc32_u8(c32, p[i]);
  return c32;
}

// ---------------------------------------------------------------- AVX-512

__attribute__((target("avx512f,avx2,fma"))) void dotRowsAvx512(const float* rows, std::size_t count, std::size_t dim,
                                                               const float* q, float* out) noexcept {
  for (std::size_t r = 0; r < count; ++r) {
    const float* a = rows + r * dim;
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 64 <= dim; i += 64) {
      s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(q + i), s0);
      s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(q + i + 16), s1);
      s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(q + i + 32), s2);
      s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(q + i + 48), s3);
    }
    for (; i + 16 <= dim; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(q + i), s0);
    if (i < dim) {
      // One bit for each of the 1 to 15 elements left: with dim = 70, i is 64 and the mask is
      // 0x3f. Masked-out elements are not read, so the load does not touch memory past the end of
      // the row or query.
      const __mmask16 m = static_cast<__mmask16>((1u << (dim - i)) - 1);
      s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, q + i), s1);
    }
    const __m512 sum = _mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3));
    // hsum256 takes eight floats, so the sixteen lanes are split through memory; the aligned store
    // and loads need the alignas.
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    out[r] = hsum256(_mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8)));
  }
}

// ---------------------------------------------------------------- dispatch

SimdLevel detect() noexcept {
  __builtin_cpu_init();
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C);
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
  // AVX-512 also requires everything the avx2 level does, because the half conversions run their
  // F16C form at both levels.
  if (avx2 && __builtin_cpu_supports("avx512f")) return SimdLevel::avx512;
  if (avx2) return SimdLevel::avx2;
  return SimdLevel::portable;
}

#ifdef NLA_TEST_SEAMS
std::atomic<int> gSimdCap{static_cast<int>(SimdLevel::avx512)};
#endif

// Asked separately because detect does not test for SSE4.2.
bool hasSse42() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}

}  // namespace

SimdLevel detectedSimdLevel() noexcept {
  static const SimdLevel level = detect();
  return level;
}

SimdLevel simdLevel() noexcept {
#ifdef NLA_TEST_SEAMS
  const int cap = gSimdCap.load(std::memory_order_relaxed);
  const int detected = static_cast<int>(detectedSimdLevel());
  // The smaller value wins, so a cap can lower the level but never raise it above what the
  // processor has. This relies on the enumerators being numbered from weakest to strongest.
  return static_cast<SimdLevel>(cap < detected ? cap : detected);
#else
  return detectedSimdLevel();
#endif
}

// Rows lie back to back, dim floats each, and out receives count results; a count of 0 writes
// nothing.
void dotRows(const float* rows, std::size_t count, std::size_t dim, const float* query, float* out) noexcept {
  switch (simdLevel()) {
    case SimdLevel::avx512:
      dotRowsAvx512(rows, count, dim, query, out);
      return;
    case SimdLevel::avx2:
      dotRowsAvx2(rows, count, dim, query, out);
      return;
    case SimdLevel::portable:
      for (std::size_t r = 0; r < count; ++r) out[r] = dotPortable(rows + r * dim, query, dim);
      return;
  }
}

void floatsToHalves(const float* in, std::uint16_t* out, std::size_t n) noexcept {
  if (simdLevel() != SimdLevel::portable) return toHalvesF16c(in, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = halfFromFloat(in[i]);
}

void halvesToFloats(const std::uint16_t* in, float* out, std::size_t n) noexcept {
  if (simdLevel() != SimdLevel::portable) return fromHalvesF16c(in, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = floatFromHalf(in[i]);
}

std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept {
  // Inverting on entry undoes the inversion of the previous return, so data can be checksummed in
  // pieces by passing each result to the next call. An empty piece returns crc unchanged.
  crc = ~crc;
  crc = (simdLevel() != SimdLevel::portable && hasSse42()) ? crcSse42(crc, data, size) : crcTable(crc, data, size);
  return ~crc;
}

#ifdef NLA_TEST_SEAMS
// Returns the previous cap so that a test can put it back.
SimdLevel testing::capSimdLevel(SimdLevel level) noexcept {
  return static_cast<SimdLevel>(gSimdCap.exchange(static_cast<int>(level)));
}
#endif

}  // namespace nla::visual
