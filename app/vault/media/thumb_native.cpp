#include "vault/media/thumb_native.h"

#include <cstring>

#include "vault/media/image_decode.h"
#include "vault/media/media_pool.h"

namespace orlimar {

engine::Future<std::optional<ThumbPixels>> ThumbNative::fromBytes(const QByteArray& bytes, int maxPixel,
                                                                  bool wideGamut) {
  return runOnMediaPool([bytes, maxPixel, wideGamut]() -> std::optional<ThumbPixels> {
    if (maxPixel <= 0) return std::nullopt;
    DecodeOutcome decoded = decodeDerivativePixels(
        bytes, maxPixel, wideGamut ? DecodeColour::keepProfile : DecodeColour::device, /*withHeif=*/true);
    if (!decoded.pixels) return std::nullopt;
    const QImage& image = decoded.pixels->image;
    ThumbPixels out;
    out.width = image.width();
    out.height = image.height();
    const qsizetype row = qsizetype(out.width) * 4;
    out.rgba.resize(row * out.height);
    for (int y = 0; y < out.height; ++y) std::memcpy(out.rgba.data() + row * y, image.constScanLine(y), size_t(row));
    out.icc = std::move(decoded.pixels->icc);
    return out;
  });
}

}  // namespace orlimar
