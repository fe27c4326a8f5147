#pragma once

// Derivative image helpers: decode at a target size, encode to WebP through
// the native core.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>
#include <stdexcept>

#include "engine/async/future.h"
#include "vault/media/image_decode.h"
#include "vault/media/thumb_native.h"

namespace orlimar {

// A decode that gave no image.
class ImageDecodeError : public std::runtime_error {
 public:
  ImageDecodeError(DecodeFailure failure, const QString& reason)
      : std::runtime_error(reason.toStdString()), failure_(failure) {}
  DecodeFailure failure() const { return failure_; }

 private:
  DecodeFailure failure_;
};

// The engine's decode: the first frame of the encoded bytes through Qt's
// image plug-ins (EXIF orientation applied, HEIF not read), at
// derivativeSize of the image's own size, in sRGB, as
// Format_RGBA8888_Premultiplied. Runs on the media pool; fails with
// ImageDecodeError.
engine::Future<QImage> derivativeCodec(const QByteArray& bytes, int maxSide);

// Width and height of encoded image bytes as displayed, from the header
// only; none on any failure. Cheap enough for the UI thread.
std::optional<QSize> encodedImageSize(const QByteArray& bytes);

// Straightens the premultiplied pixels, then encodes them with
// encodeThumbWebp at quality, keeping their ICC profile.
engine::Future<QByteArray> encodeNativeDerivative(ThumbPixels pixels, float quality);

// The image as straight RGBA encoded with encodeThumbWebp (no profile); none
// when the image has no pixels.
engine::Future<std::optional<QByteArray>> encodeDerivativeImage(const QImage& image,
                                                                std::optional<float> quality = std::nullopt);

// A WebP derivative of encoded image bytes, longest side at most maxSide:
// through the native decoder, else through the engine's decode. None when
// the engine's decode gives no pixels; its failures (ImageDecodeError) and
// the encoder's are passed on.
engine::Future<std::optional<QByteArray>> makeWebpDerivative(const QByteArray& bytes, int maxSide, float quality,
                                                             bool wideGamut = false);

}  // namespace orlimar
