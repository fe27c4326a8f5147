#pragma once

// Image checks of the photo optimiser on decoded rasters: whether a
// re-encoded copy stays within a peak-signal-to-noise bound of its source,
// and whether a photo is mostly flat with sharp edges (text, drawings,
// screenshots), which chroma subsampling and low qualities would damage.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orlimar {

// An 8-bit raster, rows top to bottom, samples interleaved.
struct JpegRaster {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<std::uint8_t> samples;
};

// True when a and b have the same size, are 8-bit RGB with exactly
// width x height x 3 samples, and their PSNR over all samples is at least
// minimumPsnr dB. Stops at the first sample past the error budget.
bool jpegPixelsMatch(const JpegRaster& a, const JpegRaster& b, double minimumPsnr);

// The exact sum of squared differences of n samples.
std::uint64_t jpegSquaredError(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// True when the raster is mostly flat (at least 55 % of at most 383 x 383
// sample points) with some sharp edges (at least 2 %); also true for a
// raster that is not 8-bit RGB or is under 2 pixels on a side.
bool jpegNeedsDetailProtection(const JpegRaster& raster);

}  // namespace orlimar
