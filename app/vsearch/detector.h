#pragma once

// Finds candidate objects in one decoded photo with a small detection model (class-agnostic), for
// the object search page to offer as tap targets.
//
//   auto detector = co_await sharedObjectDetector(loadModelBytes);
//   std::vector<DetectedBox> boxes = co_await detector->detect(image);   // at most 30, best first
//
// UI thread only; the model run blocks the calling thread.

#include "engine/async/future.h"
#include "vsearch/ort_runtime.h"

#include <QByteArray>
#include <QImage>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace orlimar {

// Source-image pixels, clamped to the image.
struct DetectedBox {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  double score = 0;
  friend bool operator==(const DetectedBox&, const DetectedBox&) = default;
};

struct LetterboxResult {
  std::vector<float> tensor;  // 3 × 640 × 640, channel-major
  double scale = 1;           // source pixels to letterbox pixels
};

// The image scaled by 640 / its longer side into the top-left corner of a black 640 × 640 square,
// normalised with the detector's per-channel mean and deviation.
LetterboxResult letterboxImage(const QImage& image);

// Rows of (x1, y1, x2, y2, score) in letterbox pixels → boxes in source pixels that reach the
// threshold and are at least 4 pixels wide and high, after suppression of overlaps.
std::vector<DetectedBox> decodeRtmdet(const std::vector<std::array<float, 5>>& boxes,
                                      const std::vector<int64_t>& labels, double scale, double sourceHeight,
                                      double sourceWidth, double confThreshold = 0.35);

// Class-agnostic suppression: best score first, a box overlapping a kept one by IoU above 0.45
// goes; at most 30 are kept.
std::vector<DetectedBox> suppressOverlaps(std::vector<DetectedBox> candidates);

class ObjectDetector : public std::enable_shared_from_this<ObjectDetector> {
 public:
  static std::shared_ptr<ObjectDetector> fromModelBytes(const QByteArray& model);

  // The objects of image; empty once disposed. A second pass at threshold 0.15 runs on the same
  // model output when nothing reaches 0.35.
  engine::Future<std::vector<DetectedBox>> detect(const QImage& image);
  void dispose();
  bool isDisposed() const { return disposed_; }

 private:
  explicit ObjectDetector(std::unique_ptr<OrtModelSession> session) : session_(std::move(session)) {}
  std::vector<DetectedBox> run(const QImage& image);
  std::unique_ptr<OrtModelSession> session_;
  bool disposed_ = false;
};

engine::Future<std::shared_ptr<ObjectDetector>> sharedObjectDetector(
    const std::function<engine::Future<QByteArray>()>& loader);
engine::Future<void> disposeSharedObjectDetector();

}  // namespace orlimar
