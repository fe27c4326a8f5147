#pragma once

// Cuts an object out of a photo with pixel precision: an image encoder that turns the photo into an
// embedding once, and a promptable mask decoder that turns the embedding and a box or a point into
// four candidate masks with predicted quality. Also the geometry the object search page needs:
// mask bounds, a sub-pixel outline, point-in-polygon and rectangle overlap.
//
//   auto segmenter = co_await sharedSegmenter(loadModels);
//   SamEncoding encoding = co_await segmenter->encode(image);
//   std::vector<SamMask> masks = segmenter->masksFromBox(encoding, box);
//   auto outline = maskContour(masks[0], encoding);
//
// UI thread only; each model run blocks the calling thread.

#include "engine/async/future.h"
#include "vsearch/ort_runtime.h"

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

constexpr int kSamGrid = 256;
constexpr size_t kSamEmbeddingSize = 256 * 64 * 64;

struct SamEncoding {
  std::vector<float> embedding;  // 256 × 64 × 64
  double scale = 1;              // source pixels to encoder pixels (1024 / longer side)
  double width = 0;              // source size
  double height = 0;
};

struct SamMask {
  std::vector<float> logits;  // 256 × 256, row by row; a cell is foreground above 0
  double iou = 0;
};

struct FittedSize {
  double scale;
  int width;
  int height;
};

// 1024 / the longer side, and each side scaled and rounded (halves away from zero).
FittedSize fitLongestSide(int width, int height);
// RGBA bytes → width × height × 3 raw 0–255 floats, pixel by pixel.
std::vector<float> rgbaToHwc(const QByteArray& rgba, int width, int height);
// The values copied into exactly count floats (the rest 0); more than count throws OrtError.
std::vector<float> flattenKnown(const std::vector<float>& values, size_t count);

// Foreground bounds in source pixels, clamped to the image; none without foreground.
std::optional<QRectF> maskBounds(const SamMask& mask, const SamEncoding& encoding);
// The outline of the first foreground region (Moore-neighbour tracing, refined towards the zero
// level of the logits), in source pixels; none without foreground.
std::optional<std::vector<QPointF>> maskContour(const SamMask& mask, const SamEncoding& encoding);
// Even-odd rule.
bool pointInPolygon(const std::vector<QPointF>& points, QPointF point);
double rectIou(const QRectF& a, const QRectF& b);

class Segmenter {
 public:
  // Encoder, then decoder; a decoder that fails to load releases the encoder.
  static std::shared_ptr<Segmenter> fromModelBytes(const QByteArray& encoder, const QByteArray& decoder);

  // Fails with VisualSearchStateError "segmenter disposed" once disposed.
  engine::Future<SamEncoding> encode(const QImage& image);
  std::vector<SamMask> masksFromBox(const SamEncoding& encoding, const QRectF& box);
  std::vector<SamMask> masksFromPoint(const SamEncoding& encoding, double x, double y);
  void dispose();
  bool isDisposed() const { return disposed_; }

 private:
  Segmenter(std::unique_ptr<OrtModelSession> encoder, std::unique_ptr<OrtModelSession> decoder)
      : encoder_(std::move(encoder)), decoder_(std::move(decoder)) {}
  SamEncoding encodeNow(const QImage& image);
  std::vector<SamMask> decode(const SamEncoding& encoding, std::vector<float> coords, std::vector<float> labels);
  std::unique_ptr<OrtModelSession> encoder_;
  std::unique_ptr<OrtModelSession> decoder_;
  bool disposed_ = false;
};

// The shared segmenter, built on first use from loader's (encoder bytes, decoder bytes).
engine::Future<std::shared_ptr<Segmenter>> sharedSegmenter(
    const std::function<engine::Future<std::pair<QByteArray, QByteArray>>()>& loader);
engine::Future<void> disposeSharedSegmenter();

}  // namespace orlimar
