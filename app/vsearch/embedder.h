#pragma once

// The image half of the embedding model: pixels prepared at the model's size and turned into one
// 768-component, unit-length vector.
//
//   std::vector<float> pixels = preprocessImage(jpegBytes);   // 3 × 224 × 224, planes R, G, B
//   auto embedder = ImageEmbedder::fromModelBytes(model);
//   std::vector<float> vector = embedder->embedPixels(pixels);

#include "vsearch/ort_runtime.h"

#include <QByteArray>
#include <QImage>
#include <QRectF>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QPainter;

namespace orlimar {

constexpr int kEmbedImageSize = 224;
constexpr int kEmbedDimensions = 768;

// Draws with draw into a width × height canvas and reads it back as straight RGBA, 4 bytes a
// pixel, row by row.
QByteArray renderRgba(const std::function<void(QPainter&)>& draw, int width, int height);

// Planar floats: for channel c of R, G, B and pixel j, (rgba[4j + c] − mean[c]) / std[c].
std::vector<float> rgbaToChw(const QByteArray& rgba, int size, const std::array<double, 3>& mean,
                             const std::array<double, 3>& std);

std::vector<float> renderToChw(const std::function<void(QPainter&)>& draw, int size, const std::array<double, 3>& mean,
                               const std::array<double, 3>& std);

// The model input of encoded image bytes: decoded straight to 224 × 224 (aspect ratio not kept).
std::vector<float> preprocessImage(const QByteArray& encoded);

// The model input of a rectangle of a decoded image (in its pixels), clamped to the image and
// stretched to the square. Throws VisualSearchStateError when nothing of it lies in the image.
std::vector<float> preprocessCrop(const QImage& image, const QRectF& rect);

// Anything that turns model-ready pixels into a vector (the worker holds one).
class PixelEmbedder {
 public:
  virtual ~PixelEmbedder() = default;
  virtual std::vector<float> embedPixels(const std::vector<float>& pixels) = 0;
};

class ImageEmbedder final : public PixelEmbedder {
 public:
  static std::unique_ptr<ImageEmbedder> fromModelBytes(const QByteArray& model);
  static std::unique_ptr<ImageEmbedder> fromModelFile(const QString& path);

  // Throws VisualSearchStateError "ImageEmbedder disposed" after dispose().
  std::vector<float> embedPixels(const std::vector<float>& pixels) override;
  void dispose();

 private:
  explicit ImageEmbedder(std::unique_ptr<OrtModelSession> session) : session_(std::move(session)) {}
  std::unique_ptr<OrtModelSession> session_;
  bool disposed_ = false;
};

}  // namespace orlimar
