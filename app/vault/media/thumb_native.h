#pragma once

// The native thumbnail decoder: decodes photos of every format the app
// stores (HEIC/HEIF through libheif, the rest through Qt's image plug-ins)
// at derivative size on the media pool, orientation applied, into 8-bit
// premultiplied RGBA.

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

  // The image at most maxPixel on its longest side. wideGamut keeps the
  // source's colour space and hands its ICC profile along; otherwise the
  // pixels are converted to sRGB and carry no profile. None when the bytes
  // do not decode, or are too large to decode. Never fails.
  static engine::Future<std::optional<ThumbPixels>> fromBytes(const QByteArray& bytes, int maxPixel,
                                                              bool wideGamut = false);
};

}  // namespace orlimar
