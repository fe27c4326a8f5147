/*
 * Turns encoded bytes or decoded pixels into WebP: the pixels are brought to tightly packed
 * straight RGBA on the media pool, then handed to encodeThumbWebp. Coroutines in the unnamed
 * namespace do the waiting, and the exported functions wrap them as engine futures. makeWebp asks
 * ThumbNative first and falls back to derivativeCodec, so a picture goes either through
 * encodeNativeDerivative as native pixels or through encodeDerivativeImage as a QImage.
 */
#include "vault/media/derivative_image.h"

#include <QCoro/QCoroTask>

#include <cstring>

#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_policy.h"
#include "vault/media/derivative_times.h"
#include "vault/media/media_pool.h"

namespace orlimar {

namespace {

// Expects four bytes per pixel. Rows are copied one by one because a QImage's stride may exceed
// width * 4; a 100 x 50 image gives 400 bytes per row, 20,000 in all.
QByteArray packedRgba(const QImage& image) {
  const qsizetype row = qsizetype(image.width()) * 4;
  QByteArray out(row * image.height(), Qt::Uninitialized);
  for (int y = 0; y < image.height(); ++y) std::memcpy(out.data() + row * y, image.constScanLine(y), size_t(row));
  return out;
}

QCoro::Task<QByteArray> encodeNative(ThumbPixels pixels, float quality) {
  // (g++ 12 destroys the captures of a lambda made inside a co_await
  // expression twice: every lambda here is made before it.)
  auto straighten = [rgba = std::move(pixels.rgba)]() mutable {
    straightenDerivativeRgba(rgba);
    return rgba;
  };
  const engine::Future<QByteArray> straightened = runOnMediaPool(std::move(straighten));
  const QByteArray rgba = co_await straightened;
  // Only pixels.rgba was moved out above; width, height and icc are still intact.
  co_return co_await encodeThumbWebp(rgba, uint32_t(pixels.width), uint32_t(pixels.height), quality, pixels.icc);
}

QCoro::Task<std::optional<QByteArray>> encodeImage(QImage image, std::optional<float> quality) {
  if (image.isNull()) co_return std::nullopt;
  // The size is read before the image is moved into the lambda below.
  const uint32_t width = uint32_t(image.width());
  const uint32_t height = uint32_t(image.height());
  auto unpremultiply = [image = std::move(image)] {
    const QImage straight = image.convertToFormat(QImage::Format_RGBA8888);
    // An empty array stands for a failed conversion and becomes nullopt after the wait.
    return straight.isNull() ? QByteArray() : packedRgba(straight);
  };
  const engine::Future<QByteArray> converted = runOnMediaPool(std::move(unpremultiply));
  const QByteArray rgba = co_await converted;
  if (rgba.isEmpty()) co_return std::nullopt;
  co_return co_await encodeThumbWebp(rgba, width, height, quality);
}

QCoro::Task<std::optional<QByteArray>> makeWebp(QByteArray bytes, int maxSide, float quality, bool wideGamut) {
  // The kind only labels the timings; a maxSide of exactly kThumbMaxSide still counts as a
  // thumbnail.
  const DerivativeKind kind = maxSide > kThumbMaxSide ? DerivativeKind::preview : DerivativeKind::thumbnail;
  DerivativeStageTimer decoding(kind, DerivativeStage::decode);
  std::optional<ThumbPixels> pixels = co_await ThumbNative::fromBytes(bytes, maxSide, wideGamut);
  decoding.stop();
  if (pixels) {
    DerivativeStageTimer encoding(kind, DerivativeStage::encode);
    co_return co_await encodeNativeDerivative(std::move(*pixels), quality);
  }
  // Without native pixels, decoding starts over from the original bytes; an ImageDecodeError
  // thrown by this wait leaves the coroutine and fails its future.
  DerivativeStageTimer decodingAgain(kind, DerivativeStage::decode);
  const QImage frame = co_await derivativeCodec(bytes, maxSide);
  decodingAgain.stop();
  DerivativeStageTimer encoding(kind, DerivativeStage::encode);
  co_return co_await encodeDerivativeImage(frame, quality);
}

}  // namespace

engine::Future<QImage> derivativeCodec(const QByteArray& bytes, int maxSide) {
  // Captured by value, since the pool may run this after the caller's reference has ended.
  return runOnMediaPool([bytes, maxSide] {
    DecodeOutcome decoded = decodeDerivativePixels(bytes, maxSide, DecodeColour::device, /*withHeif=*/false,
                                                   DecodeLayout::derivative, derivativeDecodeThreads(maxSide));
    if (!decoded.pixels) throw ImageDecodeError(decoded.failure, decoded.reason);
    return std::move(decoded.pixels->image);
  });
}

std::optional<QSize> encodedImageSize(const QByteArray& bytes) {
  try {
    return readEncodedImageSize(bytes);
  } catch (...) {
    // A header that cannot be read leaves the size unknown.
    return std::nullopt;
  }
}

engine::Future<QByteArray> encodeNativeDerivative(ThumbPixels pixels, float quality) {
  return engine::toFuture(encodeNative(std::move(pixels), quality));
}

engine::Future<std::optional<QByteArray>> encodeDerivativeImage(const QImage& image, std::optional<float> quality) {
  return engine::toFuture(encodeImage(image, quality));
}

engine::Future<std::optional<QByteArray>> makeWebpDerivative(const QByteArray& bytes, int maxSide, float quality,
                                                             bool wideGamut) {
  return engine::toFuture(makeWebp(bytes, maxSide, quality, wideGamut));
}

}  // namespace orlimar
