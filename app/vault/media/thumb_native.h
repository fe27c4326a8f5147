#pragma once

// Thumbnail pixels from the runner: ThumbNative is App's client of the
// runner's "orlimar/thumb" channel, whose service decodes photos of every
// format the app stores at derivative size with decodeThumbPixels, checks
// them and answers 8-bit premultiplied RGBA. When the runner has no handler
// for the channel, the client switches itself off for the rest of the run
// and callers fall back to the engine's decoder.

#include <QByteArray>

#include <optional>

#include "engine/async/future.h"

namespace orlimar {

struct ThumbPixels {
  QByteArray rgba;  // 4 bytes a pixel: red, green, blue, alpha; alpha premultiplied
  int width = 0;
  int height = 0;
  std::optional<QByteArray> icc;  // the ICC profile the pixels are in; none: sRGB

  bool operator==(const ThumbPixels&) const = default;
};

class ThumbNative {
 public:
  ThumbNative() = delete;

  // The image at most maxPixel on its longest side, as the runner decodes
  // it. None when the runner answers none or something unusable, fails, or
  // has no thumbnail service. Never fails.
  static engine::Future<std::optional<ThumbPixels>> fromBytes(const QByteArray& bytes, int maxPixel,
                                                              bool wideGamut = false);

  // False once the runner was found to have no thumbnail service.
  static bool supported();
};

// The decode behind the runner's service (HEIC/HEIF through libheif, the
// rest through Qt's image plug-ins and libjpeg), synchronous and
// thread-safe: the image at most maxPixel on its longest side, orientation
// applied. wideGamut keeps the source's colour space and hands its ICC
// profile along; otherwise the pixels are converted to sRGB and carry no
// profile. None when the bytes do not decode or are too large to decode.
std::optional<ThumbPixels> decodeThumbPixels(const QByteArray& bytes, int maxPixel, bool wideGamut);

}  // namespace orlimar
