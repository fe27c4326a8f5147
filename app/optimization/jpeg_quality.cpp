/*
 * Measures how far two decoded RGB rasters differ and how flat or sharp-edged one raster is.
 * jpegPixelsMatch turns a PSNR bound into a squared-error budget and spends it block by block
 * through jpegSquaredError, while jpegNeedsDetailProtection compares neighbouring pixels on a
 * coarse grid. Both put their rasters through isRgb first, and its size check keeps the pointer
 * arithmetic inside the sample vectors. Nothing is stored between calls.
 */
#include "optimization/jpeg_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orlimar {
namespace {

bool isRgb(const JpegRaster& raster) {
  return raster.width > 0 && raster.height > 0 && raster.channels == 3 &&
         raster.samples.size() == std::size_t(raster.width) * std::size_t(raster.height) * 3;
}

}  // namespace

std::uint64_t jpegSquaredError(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  // Fixed-length runs of 32-bit sums, which the compiler turns into vector
  // code; 16384 squares of at most 255^2 cannot overflow 32 bits.
  constexpr std::size_t kRun = 64;
  constexpr std::size_t kRunsPerSum = 256;
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (n - i >= kRun) {
    std::uint32_t sum = 0;
    for (std::size_t runs = 0; runs < kRunsPerSum && n - i >= kRun; ++runs, i += kRun) {
      for (std::size_t k = 0; k < kRun; ++k) {
        const int d = int(a[i + k]) - int(b[i + k]);
        sum += std::uint32_t(d * d);
      }
    }
    total += sum;
  }
  // Fewer than 64 samples are left here: for n = 200 the runs cover 192 and this loop adds the
  // last 8.
  for (; i < n; ++i) {
    const int d = int(a[i]) - int(b[i]);
    total += std::uint64_t(d * d);
  }
  return total;
}

bool jpegPixelsMatch(const JpegRaster& a, const JpegRaster& b, double minimumPsnr) {
  if (a.width != b.width || a.height != b.height || !isRgb(a) || !isRgb(b)) return false;
  const std::size_t n = a.samples.size();
  // PSNR is 10 log10(255^2 / MSE), solved here for the total error: at 40 dB the mean squared
  // error may reach 65025 / 10^4 = 6.5025 per sample.
  const double limit = double(n) * 65025.0 / std::pow(10.0, minimumPsnr / 10.0);
  const std::uint8_t* x = a.samples.data();
  const std::uint8_t* y = b.samples.data();
  double sum = 0;
  // Exact integer sums per block of rows; the budget is checked between blocks.
  constexpr std::size_t kBlock = 1 << 16;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t end = std::min(n, start + kBlock);
    sum += double(jpegSquaredError(x + start, y + start, end - start));
    if (sum > limit) return false;
  }
  return true;
}

bool jpegNeedsDetailProtection(const JpegRaster& raster) {
  if (!isRgb(raster) || raster.width < 2 || raster.height < 2) return true;
  const std::int64_t width = raster.width;
  const std::int64_t height = raster.height;
  const std::int64_t cols = std::min<std::int64_t>(width, 384);
  const std::int64_t rows = std::min<std::int64_t>(height, 384);
  const std::uint8_t* s = raster.samples.data();
  std::int64_t flat = 0;
  std::int64_t edges = 0;
  for (std::int64_t i = 0; i + 1 < rows; ++i) {
    const std::int64_t y = i * height / rows;
    for (std::int64_t j = 0; j + 1 < cols; ++j) {
      // j stops at cols - 2 and width >= cols, so x is at most width - 2 and the right neighbour
      // exists; the same holds for y and the row below. At width 1000 the last x is 382 * 1000 /
      // 384 = 994.
      const std::int64_t x = j * width / cols;
      const std::uint8_t* point = s + (y * width + x) * 3;
      const std::uint8_t* right = point + 3;
      const std::uint8_t* below = point + width * 3;
      int m = 0;
      for (int c = 0; c < 3; ++c) {
        m = std::max({m, std::abs(int(point[c]) - int(right[c])), std::abs(int(point[c]) - int(below[c]))});
      }
      if (m <= 6) ++flat;
      if (m >= 36) ++edges;
    }
  }
  const std::int64_t total = (cols - 1) * (rows - 1);
  // Integer percentages avoid rounding. A full grid has 383 * 383 = 146689 points, so it takes
  // 80679 flat points and 2934 edge points to return true.
  if (flat * 100 < total * 55) return false;
  if (edges * 100 < total * 2) return false;
  return true;
}

}  // namespace orlimar
