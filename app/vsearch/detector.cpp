/*
 * Turns a photo into a short list of boxes around likely objects. The image is shrunk into a fixed
 * square, run through the model, and the rows that come out are filtered, mapped back to source
 * pixels and thinned of overlaps. The scale computed while shrinking travels with the tensor,
 * because decoding divides by it to undo the resize. One detector is shared through a process-wide
 * slot, and after it is disposed detection gives an empty list.
 */
#include "vsearch/detector.h"

#include "vsearch/embedder.h"
#include "vsearch/shared_resource.h"

#include <QCoro/QCoroTask>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {
constexpr int kLetterbox = 640;
constexpr size_t kMaxBoxes = 30;
constexpr double kMinSide = 4;
// Two 100 × 100 boxes shifted sideways by 30 share 7000 of 13000 pixels, IoU 0.54, so the weaker
// goes; shifted by 40 they share 6000 of 14000, 0.43, and both stay.
constexpr double kIouLimit = 0.45;
}  // namespace

// A 1280 × 960 image gets scale 0.5 and fills 640 × 480, leaving the lower 160 rows black. The
// returned scale is the unrounded one, though the drawn sides are rounded to whole pixels.
LetterboxResult letterboxImage(const QImage& image) {
  const double scale = double(kLetterbox) / std::max(image.width(), image.height());
  const double w = std::round(image.width() * scale);
  const double h = std::round(image.height() * scale);
  auto tensor = renderToChw(
      [&](QPainter& p) {
        // The canvas starts transparent, so this fill gives the padding and any see-through parts
        // of the image a defined black.
        p.fillRect(QRect(0, 0, kLetterbox, kLetterbox), Qt::black);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(0, 0, w, h), image);
      },
      kLetterbox, {123.675, 116.28, 103.53}, {58.395, 57.12, 57.375});
  return {std::move(tensor), scale};
}

std::vector<DetectedBox> suppressOverlaps(std::vector<DetectedBox> candidates) {
  // Best first, so a box can be dropped only in favour of one scoring at least as high. The stable
  // sort leaves equal scores in the model's order, which keeps the result repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DetectedBox& a, const DetectedBox& b) { return a.score > b.score; });
  std::vector<bool> suppressed(candidates.size(), false);
  std::vector<DetectedBox> kept;
  for (size_t i = 0; i < candidates.size() && kept.size() < kMaxBoxes; ++i) {
    // A suppressed box is neither kept nor allowed to suppress others.
    if (suppressed[i]) continue;
    const DetectedBox& k = candidates[i];
    kept.push_back(k);
    for (size_t j = i + 1; j < candidates.size(); ++j) {
      if (suppressed[j]) continue;
      const DetectedBox& o = candidates[j];
      const double iw = std::min(k.right, o.right) - std::max(k.left, o.left);
      if (iw <= 0) continue;
      const double ih = std::min(k.bottom, o.bottom) - std::max(k.top, o.top);
      if (ih <= 0) continue;
      const double inter = iw * ih;
      const double iou =
          inter / ((o.right - o.left) * (o.bottom - o.top) + (k.right - k.left) * (k.bottom - k.top) - inter + 1e-9);
      if (iou > kIouLimit) suppressed[j] = true;
    }
  }
  return kept;
}

// The labels are ignored, so boxes of different classes compete with each other. Mind the order of
// the size arguments: height comes before width.
std::vector<DetectedBox> decodeRtmdet(const std::vector<std::array<float, 5>>& boxes, const std::vector<int64_t>&,
                                      double scale, double sourceHeight, double sourceWidth, double confThreshold) {
  std::vector<DetectedBox> candidates;
  for (const auto& row : boxes) {
    if (row[4] < confThreshold) continue;
    // At scale 0.5, x = 100 becomes 200. Clamping comes before the size test, so a box lying
    // wholly in the padding collapses: for a 960-pixel-high source, y 500 to 600 becomes 1000 to
    // 1200, then 960 to 960, and is dropped.
    DetectedBox box{std::clamp(row[0] / scale, 0.0, sourceWidth), std::clamp(row[1] / scale, 0.0, sourceHeight),
                    std::clamp(row[2] / scale, 0.0, sourceWidth), std::clamp(row[3] / scale, 0.0, sourceHeight),
                    double(row[4])};
    if (box.right - box.left >= kMinSide && box.bottom - box.top >= kMinSide) candidates.push_back(box);
  }
  return suppressOverlaps(std::move(candidates));
}

std::shared_ptr<ObjectDetector> ObjectDetector::fromModelBytes(const QByteArray& model) {
  return std::shared_ptr<ObjectDetector>(new ObjectDetector(ortSessionFromBytes(model)));
}

std::vector<DetectedBox> ObjectDetector::run(const QImage& image) {
  if (disposed_) return {};
  LetterboxResult letterbox = letterboxImage(image);
  if (disposed_) return {};
  // Outputs are found by name, so their order in the model does not matter.
  const int detsAt = ortOutputIndex(*session_, QStringLiteral("dets"));
  const int labelsAt = ortOutputIndex(*session_, QStringLiteral("labels"));
  OrtInputs inputs;
  inputs.emplace_back("input", OrtTensor::floatTensor({1, 3, kLetterbox, kLetterbox}, std::move(letterbox.tensor)));
  const auto outputs = runOrtSession(*session_, inputs);
  const OrtOutput& dets = outputs[size_t(detsAt)];
  const OrtOutput& labelOut = outputs[size_t(labelsAt)];
  // The first batch element: rows of five values.
  const size_t rows = dets.shape.size() == 3 && dets.shape[2] == 5 ? size_t(dets.shape[1]) : 0;
  // A dets output of another shape gives zero rows and hence an empty result, not an error.
  std::vector<std::array<float, 5>> raw(rows);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < 5; ++c) raw[r][c] = dets.floats.at(r * 5 + c);
  std::vector<int64_t> labels = labelOut.ints;
  if (labels.empty())
    for (float f : labelOut.floats) labels.push_back(int64_t(f));
  auto found = decodeRtmdet(raw, labels, letterbox.scale, image.height(), image.width());
  // Nothing passed the default threshold, so whatever this pass adds scores from 0.15 to just
  // under 0.35.
  if (found.empty()) found = decodeRtmdet(raw, labels, letterbox.scale, image.height(), image.width(), 0.15);
  return found;
}

// The model has already run when this returns, so the future is finished; an exception from the
// run arrives through it instead of being thrown at the caller.
engine::Future<std::vector<DetectedBox>> ObjectDetector::detect(const QImage& image) {
  try {
    return engine::makeReadyFuture(run(image));
  } catch (...) {
    return engine::makeFailedFuture<std::vector<DetectedBox>>(std::current_exception());
  }
}

void ObjectDetector::dispose() {
  if (disposed_) return;
  disposed_ = true;
  session_.reset();
}

namespace {
SharedResource<std::shared_ptr<ObjectDetector>>& detectorSlot() {
  static SharedResource<std::shared_ptr<ObjectDetector>> slot;
  return slot;
}

// The loader is taken by value so that the coroutine owns a copy while it is suspended.
QCoro::Task<std::shared_ptr<ObjectDetector>> buildDetector(std::function<engine::Future<QByteArray>()> loader) {
  const auto loading = loader();
  const QByteArray bytes = co_await loading;
  co_return ObjectDetector::fromModelBytes(bytes);
}
}  // namespace

engine::Future<std::shared_ptr<ObjectDetector>> sharedObjectDetector(
    const std::function<engine::Future<QByteArray>()>& loader) {
  return detectorSlot().obtain([&] { return engine::toFuture(buildDetector(loader)); });
}

// Other holders of the shared detector keep a valid object, but its detect() then finds nothing.
engine::Future<void> disposeSharedObjectDetector() {
  return detectorSlot().dispose([](std::shared_ptr<ObjectDetector> detector) {
    detector->dispose();
    return engine::makeReadyFuture();
  });
}

}  // namespace orlimar
