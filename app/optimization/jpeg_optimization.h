#pragma once

// The portable JPEG optimiser: re-encodes a plain 8-bit three-component
// JPEG with libjpeg-turbo, carrying every metadata segment of the source
// byte for byte in front of the new image. At most two encodings (4:2:0,
// then 4:4:4); a candidate is kept only when it saves enough, its metadata
// reads back unchanged and its pixels stay within the quality's PSNR bound.
//
//   engine::Value reply = optimizeJpeg(Value::map({{"bytes", photo}, {"quality", 1}, {"maxPixels", 12600000}}));
//   // {"reason": "optimized", "bytes", "sourceHash", "resultHash"} or {"reason": <why not>}
//
// Same request and reply as method "optimize" of "orlimar/photo_optimizer";
// "allowCameraExtras" is ignored (camera notes travel inside the copied
// metadata). A pure function of its input: run it off the UI thread. A
// request whose "bytes" or "quality" has another type throws.

#include "engine/channels/value.h"
#include "optimization/jpeg_content.h"
#include "optimization/jpeg_quality.h"

#include <array>
#include <optional>

namespace orlimar {

inline constexpr qsizetype kPhotoMinBytes = 131072;
inline constexpr qsizetype kPhotoMaxBytes = 25165824;
inline constexpr std::int64_t kJpegDefaultPixelBudget = 4000000;
inline constexpr std::int64_t kJpegMaxPixelBudget = 12600000;
inline constexpr int kJpegMaxSide = 16384;

// By quality index (quality, balanced, compact).
inline constexpr std::array<int, 3> kJpegEncoderQuality = {97, 94, 90};
inline constexpr std::array<int, 3> kJpegProtectedEncoderQuality = {98, 97, 95};
inline constexpr std::array<double, 3> kJpegMinimumPsnr = {38.0, 35.0, 32.0};

engine::Value optimizeJpeg(const engine::Value& request);

// The codec, for the optimiser and its tests. decodeJpegRgb gives none for a
// stream libjpeg refuses or finds damaged (any warning counts);
// encodeJpegRgb writes a baseline stream with optimised Huffman tables and
// no JFIF, Exif or ICC segment.
std::optional<JpegRaster> decodeJpegRgb(const QByteArray& stream);
std::optional<QByteArray> encodeJpegRgb(const JpegRaster& raster, int quality, bool subsample420);
// Whether a stream decodes to a raster of the source's size within the PSNR
// bound (jpegPixelsMatch), decoded band by band against the source.
bool candidateMatches(const QByteArray& stream, const JpegRaster& source, double minimumPsnr);

}  // namespace orlimar
