/*
 * Turns a photo into an embedding, prompts on it into four masks, and masks into shapes in photo
 * coordinates. Encoding scales the image so that its longer side is 1024, and keeps the scale and
 * source size beside the embedding. Prompts are multiplied by that scale before the decoder runs,
 * and the geometry functions divide by it again on the way back. A mask cell spans 4 encoder
 * pixels (1024 / 256), so it is 4 / scale source pixels wide. One shared instance lives in a slot;
 * disposing it drops both sessions, after which encoding and decoding fail with a state error.
 */
#include "vsearch/segmenter.h"

#include "vsearch/embedder.h"
#include "vsearch/shared_resource.h"

#include <QCoro/QCoroTask>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {
constexpr int kEncoderSide = 1024;
constexpr size_t kMaskCells = size_t(kSamGrid) * kSamGrid;
// Four times the 65536 mask cells. It bounds the outline walk, so that tracing ends even if its
// closing condition is not met.
constexpr int kMaxTraceSteps = 262144;

VisualSearchStateError disposedError() { return VisualSearchStateError(QStringLiteral("segmenter disposed")); }

// No bounds check: x and y must both lie in 0 to 255. The contour walk tests each neighbour's
// position before asking.
bool foreground(const SamMask& mask, int x, int y) { return mask.logits[size_t(y) * kSamGrid + size_t(x)] > 0; }

// Coordinates beyond the edge read the nearest border cell, so gradients can be taken at the rim
// of the grid without a special case.
float logitAt(const SamMask& mask, int x, int y) {
  x = std::clamp(x, 0, kSamGrid - 1);
  y = std::clamp(y, 0, kSamGrid - 1);
  return mask.logits[size_t(y) * kSamGrid + size_t(x)];
}

// Takes one linear step from the cell centre towards the place where the logit crosses zero:
// offset = -l × gradient / |gradient|². With l = 1, gx = -2 and gy = 0, ox is 2 / 4 = 0.5, half a
// cell to the right, where the value falls to 0. The clamp keeps a weak gradient from throwing the
// point far away, and a flat neighbourhood keeps the centre.
QPointF refined(const SamMask& mask, int x, int y, double cell) {
  const double gx = (logitAt(mask, x + 1, y) - logitAt(mask, x - 1, y)) / 2.0;
  const double gy = (logitAt(mask, x, y + 1) - logitAt(mask, x, y - 1)) / 2.0;
  const double g2 = gx * gx + gy * gy;
  double ox = 0, oy = 0;
  if (g2 > 1e-9) {
    const double l = logitAt(mask, x, y);
    ox = std::clamp(-l * gx / g2, -0.75, 0.75);
    oy = std::clamp(-l * gy / g2, -0.75, 0.75);
  }
  return {(x + 0.5 + ox) * cell, (y + 0.5 + oy) * cell};
}
}  // namespace

FittedSize fitLongestSide(int width, int height) {
  // The longer side is the divisor, so it must be above zero. A 4000 × 3000 photo gives scale
  // 0.256 and a 1024 × 768 frame.
  const double scale = double(kEncoderSide) / std::max(width, height);
  return {scale, int(std::round(width * scale)), int(std::round(height * scale))};
}

// The buffer must hold width × height × 4 bytes with no padding between rows. The step of 4 on the
// input and 3 on the output drops alpha.
std::vector<float> rgbaToHwc(const QByteArray& rgba, int width, int height) {
  const size_t n = size_t(width) * size_t(height);
  std::vector<float> out(n * 3);
  const auto* p = reinterpret_cast<const uint8_t*>(rgba.constData());
  for (size_t j = 0; j < n; ++j)
    for (size_t c = 0; c < 3; ++c) out[j * 3 + c] = float(p[j * 4 + c]);
  return out;
}

// Callers rely on the exact length afterwards: mask logits are indexed over the full grid and the
// scores at 0 to 3 without further checks.
std::vector<float> flattenKnown(const std::vector<float>& values, size_t count) {
  if (values.size() > count) throw OrtError("model output larger than expected");
  std::vector<float> out(count, 0.0f);
  std::copy(values.begin(), values.end(), out.begin());
  return out;
}

std::optional<QRectF> maskBounds(const SamMask& mask, const SamEncoding& encoding) {
  int minX = kSamGrid, minY = kSamGrid, maxX = -1, maxY = -1;
  for (int y = 0; y < kSamGrid; ++y)
    for (int x = 0; x < kSamGrid; ++x)
      if (foreground(mask, x, y)) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
  if (maxX < 0) return std::nullopt;
  // With scale 0.256 a cell is 15.625 source pixels wide, so columns 10 to 19 give left 156.25 and
  // right 20 × 15.625 = 312.5. The + 1 takes in the whole last cell. The clamps matter because the
  // grid is square: for a landscape photo its lower rows lie below the image.
  const double f = 4.0 / encoding.scale;
  const double left = std::clamp(minX * f, 0.0, encoding.width);
  const double top = std::clamp(minY * f, 0.0, encoding.height);
  const double right = std::clamp((maxX + 1) * f, 0.0, encoding.width);
  const double bottom = std::clamp((maxY + 1) * f, 0.0, encoding.height);
  return QRectF(QPointF(left, top), QPointF(right, bottom));
}

std::optional<std::vector<QPointF>> maskContour(const SamMask& mask, const SamEncoding& encoding) {
  // Directions run clockwise on screen, since y grows downwards: 0 is right, 2 down, 4 left, 6 up.
  // Adding 4 modulo 8 gives the opposite direction, which the walk depends on.
  static constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  static constexpr int kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  int startX = -1, startY = -1;
  for (int y = 0; y < kSamGrid && startX < 0; ++y)
    for (int x = 0; x < kSamGrid; ++x)
      if (foreground(mask, x, y)) {
        startX = x;
        startY = y;
        break;
      }
  if (startX < 0) return std::nullopt;
  const double cell = 4.0 / encoding.scale;
  std::vector<QPointF> points;
  // The row-by-row search found the first foreground cell, so the cell to its left is background
  // or off the grid. The walk therefore starts as if it had come from there.
  int x = startX, y = startY, back = 4, firstDir = -1;
  for (int step = 0; step < kMaxTraceSteps; ++step) {
    points.push_back(refined(mask, x, y, cell));
    int found = -1;
    // Scans clockwise from just after the cell it came from, and tries that cell last (k = 8).
    // This lets the walk turn round at the end of a one-cell-wide line.
    for (int k = 1; k <= 8; ++k) {
      const int d = (back + k) % 8;
      const int nx = x + kDx[d], ny = y + kDy[d];
      if (nx >= 0 && ny >= 0 && nx < kSamGrid && ny < kSamGrid && foreground(mask, nx, ny)) {
        found = d;
        break;
      }
    }
    if (found < 0) break;  // an isolated cell
    // Being back at the start is not enough: a start cell that joins two branches is passed more
    // than once. The walk closes when it is about to leave in the same direction as the first
    // time. By then the start point has been added again, so two neighbouring cells give three
    // points.
    if (x == startX && y == startY && firstDir >= 0 && found == firstDir) break;
    if (firstDir < 0) firstDir = found;
    back = (found + 4) % 8;
    x += kDx[found];
    y += kDy[found];
  }
  return points;
}

bool pointInPolygon(const std::vector<QPointF>& points, QPointF p) {
  bool inside = false;
  const size_t n = points.size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const QPointF& a = points[j];
    const QPointF& b = points[i];
    // The strict comparison on both ends counts a vertex at the ray's own height for one side, not
    // twice. Horizontal edges fail the test, so the division below has a non-zero divisor. With no
    // points the loop does not run and the answer is false.
    if ((b.y() > p.y()) != (a.y() > p.y())) {
      const double crossing = (a.x() - b.x()) * (p.y() - b.y()) / (a.y() - b.y()) + b.x();
      if (p.x() < crossing) inside = !inside;
    }
  }
  return inside;
}

double rectIou(const QRectF& a, const QRectF& b) {
  const double w = std::min(a.right(), b.right()) - std::max(a.left(), b.left());
  const double h = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
  // Rectangles that merely touch count as apart, and empty ones return here before a 0 / 0
  // division. Two 10 × 10 squares shifted by 5 share 50 of 150, which gives 1/3.
  if (w <= 0 || h <= 0) return 0;
  const double inter = w * h;
  return inter / (a.width() * a.height() + b.width() * b.height() - inter);
}

std::shared_ptr<Segmenter> Segmenter::fromModelBytes(const QByteArray& encoder, const QByteArray& decoder) {
  auto encoderSession = ortSessionFromBytes(encoder);
  auto decoderSession = ortSessionFromBytes(decoder);  // on failure the encoder session is released here
  return std::shared_ptr<Segmenter>(new Segmenter(std::move(encoderSession), std::move(decoderSession)));
}

SamEncoding Segmenter::encodeNow(const QImage& image) {
  if (disposed_) throw disposedError();
  const FittedSize fit = fitLongestSide(image.width(), image.height());
  const QByteArray rgba = renderRgba(
      [&](QPainter& p) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(0, 0, fit.width, fit.height), image);
      },
      fit.width, fit.height);
  // Checked again after drawing, because the encoder pointer is null once disposed.
  if (disposed_) throw disposedError();
  OrtInputs inputs;
  inputs.emplace_back("input_image",
                      OrtTensor::floatTensor({fit.height, fit.width, 3}, rgbaToHwc(rgba, fit.width, fit.height)));
  const auto outputs = runOrtSession(*encoder_, inputs);
  if (outputs.empty()) throw OrtError("encoder gave no output");
  return {flattenKnown(outputs.front().floats, kSamEmbeddingSize), fit.scale, double(image.width()),
          double(image.height())};
}

// The model runs before this returns, so the future is already settled. Exceptions travel inside
// it, whereas the two mask methods throw directly.
engine::Future<SamEncoding> Segmenter::encode(const QImage& image) {
  try {
    return engine::makeReadyFuture(encodeNow(image));
  } catch (...) {
    return engine::makeFailedFuture<SamEncoding>(std::current_exception());
  }
}

// coords holds an x, y pair in encoder pixels for each label. The zero mask input with its flag at
// 0 means no earlier mask is supplied, and orig_im_size asks for masks of the grid's own size.
std::vector<SamMask> Segmenter::decode(const SamEncoding& encoding, std::vector<float> coords,
                                       std::vector<float> labels) {
  if (disposed_) throw disposedError();
  const int64_t n = int64_t(labels.size());
  OrtInputs inputs;
  inputs.emplace_back("image_embeddings", OrtTensor::floatTensor({1, 256, 64, 64}, encoding.embedding));
  inputs.emplace_back("point_coords", OrtTensor::floatTensor({1, n, 2}, std::move(coords)));
  inputs.emplace_back("point_labels", OrtTensor::floatTensor({1, n}, std::move(labels)));
  inputs.emplace_back("mask_input", OrtTensor::floatTensor({1, 1, kSamGrid, kSamGrid}, std::vector<float>(kMaskCells)));
  inputs.emplace_back("has_mask_input", OrtTensor::floatTensor({1}, {0.0f}));
  inputs.emplace_back("orig_im_size", OrtTensor::floatTensor({2}, {float(kSamGrid), float(kSamGrid)}));
  // Output positions are looked up before the run, so a model without these names fails before the
  // costly step.
  const int masksAt = ortOutputIndex(*decoder_, QStringLiteral("masks"));
  const int iouAt = ortOutputIndex(*decoder_, QStringLiteral("iou_predictions"));
  const auto outputs = runOrtSession(*decoder_, inputs);
  const OrtOutput& masks = outputs[size_t(masksAt)];
  const std::vector<float> iou = flattenKnown(outputs[size_t(iouAt)].floats, 4);
  // The first batch element holds the masks, each a grid over the whole encoder frame.
  if (masks.shape.size() != 4 || masks.shape[0] < 1) throw OrtError("unexpected mask output");
  const size_t perMask = size_t(masks.shape[2] * masks.shape[3]);
  const size_t count = std::min<size_t>(4, size_t(masks.shape[1]));
  if (masks.floats.size() < count * perMask) throw OrtError("unexpected mask output");
  std::vector<SamMask> out;
  // Four masks come back even if the model gives fewer. A missing one has all-zero logits, and
  // since foreground means above 0 it yields no bounds and no contour.
  for (size_t i = 0; i < 4; ++i) {
    std::vector<float> values;
    if (i < count)
      values.assign(masks.floats.begin() + ptrdiff_t(i * perMask), masks.floats.begin() + ptrdiff_t((i + 1) * perMask));
    out.push_back({flattenKnown(values, kMaskCells), double(iou[i])});
  }
  return out;
}

// Three prompts: the box centre as a foreground point (label 1), then its top-left (2) and
// bottom-right (3) corners. The order of the labels must match that of the pairs.
std::vector<SamMask> Segmenter::masksFromBox(const SamEncoding& e, const QRectF& box) {
  const double s = e.scale;
  return decode(e,
                {float(box.center().x() * s), float(box.center().y() * s), float(box.left() * s), float(box.top() * s),
                 float(box.right() * s), float(box.bottom() * s)},
                {1, 2, 3});
}

std::vector<SamMask> Segmenter::masksFromPoint(const SamEncoding& e, double x, double y) {
  return decode(e, {float(x * e.scale), float(y * e.scale)}, {1});
}

void Segmenter::dispose() {
  if (disposed_) return;
  disposed_ = true;
  encoder_.reset();
  decoder_.reset();
}

namespace {
SharedResource<std::shared_ptr<Segmenter>>& segmenterSlot() {
  static SharedResource<std::shared_ptr<Segmenter>> slot;
  return slot;
}

// loader is taken by value, so the coroutine owns a copy that outlives the caller's reference
// across the wait.
QCoro::Task<std::shared_ptr<Segmenter>> buildSegmenter(
    std::function<engine::Future<std::pair<QByteArray, QByteArray>>()> loader) {
  const auto loading = loader();
  const std::pair<QByteArray, QByteArray> models = co_await loading;
  co_return Segmenter::fromModelBytes(models.first, models.second);
}
}  // namespace

engine::Future<std::shared_ptr<Segmenter>> sharedSegmenter(
    const std::function<engine::Future<std::pair<QByteArray, QByteArray>>()>& loader) {
  return segmenterSlot().obtain([&] { return engine::toFuture(buildSegmenter(loader)); });
}

engine::Future<void> disposeSharedSegmenter() {
  // The instance itself is disposed as well as removed from the slot, so code still holding the
  // pointer gets the disposed error instead of a null session.
  return segmenterSlot().dispose([](std::shared_ptr<Segmenter> segmenter) {
    segmenter->dispose();
    return engine::makeReadyFuture();
  });
}

}  // namespace orlimar
