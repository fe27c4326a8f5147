/*
 * Prepares pixels for the embedding model and runs it. Encoded bytes and crops of decoded images
 * take different routes to a 224 × 224 RGBA buffer, then share one conversion into normalised
 * colour planes, so both give the model input of the same layout and range. Drawing goes through a
 * general canvas helper that takes its own size, mean and deviation. The embedder owns the model
 * session and refuses work once that is released.
 */
#include "vsearch/embedder.h"

#include "vsearch/image_decoder.h"

#include <QPainter>

#include <algorithm>
#include <cstring>

namespace orlimar {

namespace {
// Used as both mean and deviation, this maps bytes to −1 … 1: 0 gives −1 and 255 gives 1.
constexpr std::array<double, 3> kHalf{127.5, 127.5, 127.5};
}

// Painting is done on premultiplied pixels and undone at the end: half-transparent white is held
// as 128, 128, 128, 128 and returned as 255, 255, 255, 128. Untouched pixels come back as four
// zeros.
QByteArray renderRgba(const std::function<void(QPainter&)>& draw, int width, int height) {
  QImage canvas(width, height, QImage::Format_RGBA8888_Premultiplied);
  if (canvas.isNull()) throw VisualSearchStateError(QStringLiteral("Rendered pixels unavailable"));
  canvas.fill(Qt::transparent);
  {
    // The scope ends the painter before the canvas is read.
    QPainter painter(&canvas);
    draw(painter);
  }
  const QImage straight = canvas.convertToFormat(QImage::Format_RGBA8888);
  if (straight.isNull()) throw VisualSearchStateError(QStringLiteral("Rendered pixels unavailable"));
  // Copied row by row, so the result is tightly packed whatever the image's bytes per line.
  QByteArray rgba(width * height * 4, Qt::Uninitialized);
  for (int y = 0; y < height; ++y)
    std::memcpy(rgba.data() + static_cast<qsizetype>(y) * width * 4, straight.constScanLine(y), size_t(width) * 4);
  return rgba;
}

// Alpha is skipped, not blended. rgba must hold size × size × 4 bytes and std no zero; neither is
// checked. With size 2, the green of pixel 3 is read from byte 13 and written to out[7].
std::vector<float> rgbaToChw(const QByteArray& rgba, int size, const std::array<double, 3>& mean,
                             const std::array<double, 3>& std) {
  const size_t n = size_t(size) * size_t(size);
  std::vector<float> out(3 * n);
  const auto* p = reinterpret_cast<const uint8_t*>(rgba.constData());
  for (size_t c = 0; c < 3; ++c)
    for (size_t j = 0; j < n; ++j) out[c * n + j] = static_cast<float>((p[4 * j + c] - mean[c]) / std[c]);
  return out;
}

std::vector<float> renderToChw(const std::function<void(QPainter&)>& draw, int size, const std::array<double, 3>& mean,
                               const std::array<double, 3>& std) {
  return rgbaToChw(renderRgba(draw, size, size), size, mean, std);
}

// Takes the first frame of an animated image.
std::vector<float> preprocessImage(const QByteArray& encoded) {
  auto decoder = encodedImageCodec(encoded, [](int, int) { return TargetSize{kEmbedImageSize, kEmbedImageSize}; });
  QImage frame = decoder.getNextFrame().image.convertToFormat(QImage::Format_RGBA8888);
  // The encoded bytes and reader are no longer needed, as the frame holds its own pixels.
  decoder.dispose();
  if (frame.isNull()) throw VisualSearchStateError(QStringLiteral("Image pixels unavailable"));
  // A decoder that ignores the requested size still yields the model's size.
  if (frame.size() != QSize(kEmbedImageSize, kEmbedImageSize))
    frame = frame.scaled(kEmbedImageSize, kEmbedImageSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QByteArray rgba(kEmbedImageSize * kEmbedImageSize * 4, Qt::Uninitialized);
  for (int y = 0; y < kEmbedImageSize; ++y)
    std::memcpy(rgba.data() + y * kEmbedImageSize * 4, frame.constScanLine(y), kEmbedImageSize * 4);
  return rgbaToChw(rgba, kEmbedImageSize, kHalf, kHalf);
}

// In an image 1000 wide, a rectangle from −50 to 250 is cut to 0 to 250. One with less than a
// pixel left in either direction is refused, even if it lies inside the image.
std::vector<float> preprocessCrop(const QImage& image, const QRectF& rect) {
  const double left = std::clamp(rect.left(), 0.0, double(image.width()));
  const double right = std::clamp(rect.right(), 0.0, double(image.width()));
  const double top = std::clamp(rect.top(), 0.0, double(image.height()));
  const double bottom = std::clamp(rect.bottom(), 0.0, double(image.height()));
  if (right - left < 1 || bottom - top < 1) throw VisualSearchStateError(QStringLiteral("裁剪区域在图像范围外"));
  const QRectF source(left, top, right - left, bottom - top);
  return renderToChw(
      [&](QPainter& p) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(0, 0, kEmbedImageSize, kEmbedImageSize), image, source);
      },
      kEmbedImageSize, kHalf, kHalf);
}

// The constructor is private, so std::make_unique cannot be used here.
std::unique_ptr<ImageEmbedder> ImageEmbedder::fromModelBytes(const QByteArray& model) {
  return std::unique_ptr<ImageEmbedder>(new ImageEmbedder(ortSessionFromBytes(model)));
}

std::unique_ptr<ImageEmbedder> ImageEmbedder::fromModelFile(const QString& path) {
  return std::unique_ptr<ImageEmbedder>(new ImageEmbedder(ortSessionFromFile(path)));
}

// The session is null after dispose(), so the check has to come before it is dereferenced. pixels
// should hold 3 × 224 × 224 = 150528 values.
std::vector<float> ImageEmbedder::embedPixels(const std::vector<float>& pixels) {
  if (disposed_) throw VisualSearchStateError(QStringLiteral("ImageEmbedder disposed"));
  return runOrtEmbed(*session_, "pixel_values",
                     OrtTensor::floatTensor({1, 3, kEmbedImageSize, kEmbedImageSize}, pixels));
}

// The flag and session have no lock, so this must not run alongside embedPixels() on another
// thread.
void ImageEmbedder::dispose() {
  if (disposed_) return;
  disposed_ = true;
  session_.reset();
}

}  // namespace orlimar
