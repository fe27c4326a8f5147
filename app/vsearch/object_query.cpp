/*
 * Connects the shared detector and segmenter to their model files and runs both on a query photo.
 * The free functions hand a loader to the shared models, then detect or encode once the model
 * arrives. ObjectQueryAnalysis starts each run at most once and keeps its future, which every
 * later caller receives. The run coroutines write their results into the analysis through a weak
 * pointer and turn failures into empty results, so those waiting on them need no error handling.
 */
#include "vsearch/object_query.h"

#include "engine/async/awaitable.h"
#include "settings/diag.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <QCoro/QCoroTask>

#include <stdexcept>

namespace orlimar {

namespace {

const QString kDetectorModel = QStringLiteral("rtmdet_tiny.onnx");
const QString kEncoderModel = QStringLiteral("mobilesam_encoder_fp16.onnx");
const QString kDecoderModel = QStringLiteral("mobilesam_decoder_multi.onnx");

}  // namespace

engine::Future<QByteArray> readShippedModelAsset(const QString& name) {
  // applicationDirPath needs an application object; without one the path starts from the working
  // directory. From /opt/app/bin the file is sought in
  // /opt/app/bin/../share/orlimar/assets/models/.
  const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  QFile file(QDir(appDir).filePath(QStringLiteral("../share/orlimar/assets/models/") + name));
  if (!file.open(QIODevice::ReadOnly))
    return engine::makeFailedFuture<QByteArray>(
        std::make_exception_ptr(std::runtime_error("model asset not readable: assets/models/" + name.toStdString())));
  // The read happens during the call, so the future is already complete when returned; a failed
  // open also arrives through the future, not as a throw.
  return engine::makeReadyFuture(file.readAll());
}

namespace {

// The files are read one after the other, and a failed encoder read ends the task before the
// decoder is asked for. Callers rely on the order of the pair: encoder, then decoder.
QCoro::Task<std::pair<QByteArray, QByteArray>> readSegmenterModels(ModelAssetReader read) {
  QByteArray encoder = co_await read(kEncoderModel);
  QByteArray decoder = co_await read(kDecoderModel);
  co_return std::make_pair(std::move(encoder), std::move(decoder));
}

engine::Future<std::shared_ptr<ObjectDetector>> sharedDetector(ModelAssetReader read) {
  return sharedObjectDetector([read = std::move(read)] { return read(kDetectorModel); });
}

QCoro::Task<std::vector<DetectedBox>> detectWithSharedDetector(QImage image, ModelAssetReader read) {
  const std::shared_ptr<ObjectDetector> detector = co_await sharedDetector(std::move(read));
  co_return co_await detector->detect(image);
}

template<typename T>
QCoro::Task<> settleQuietly(engine::Future<T> future) {
  try {
    co_await future;
  } catch (...) {}  // warming only: a real query reports its own failure
}

// Both loads are requested before the first wait, so neither is held back by the other. Settling
// each one quietly means a failed detector still leaves the segmenter waited for.
QCoro::Task<> prewarm(ModelAssetReader read) {
  auto detector = sharedDetector(read);
  auto segmenter = obtainSegmenter(read);
  co_await settleQuietly(detector);
  co_await settleQuietly(segmenter);
}

// The weak pointer lets an analysis be dropped while its detection is running; the boxes then
// still reach whoever awaits the future, but no fields are written.
QCoro::Task<std::vector<DetectedBox>> runDetection(std::weak_ptr<ObjectQueryAnalysis> weak,
                                                   engine::Future<std::vector<DetectedBox>> running) {
  try {
    std::vector<DetectedBox> boxes = co_await running;
    if (auto self = weak.lock()) {
      // Set before the coroutine returns, so code resumed by the future finds the fields filled
      // in.
      self->detections = boxes;
      self->detectionDone = true;
    }
    co_return boxes;
  } catch (...) {
    Diag::log(QStringLiteral("objsearch 检测失败: ") + detail::failureText(std::current_exception()));
    if (auto self = weak.lock()) {
      // Tells a failed run from one that found nothing, as both leave detections empty.
      self->detectionFailed = true;
      self->detectionDone = true;
    }
    co_return std::vector<DetectedBox>{};
  }
}

// Leaves no failure flag: encoding is null both while the run is pending and after it failed, and
// only the future tells the two apart.
QCoro::Task<std::shared_ptr<const SamEncoding>> runEncoding(std::weak_ptr<ObjectQueryAnalysis> weak,
                                                            engine::Future<SamEncoding> running) {
  std::shared_ptr<const SamEncoding> encoding;
  try {
    encoding = std::make_shared<const SamEncoding>(co_await running);
  } catch (...) {
    co_return std::shared_ptr<const SamEncoding>{};
  }
  if (auto self = weak.lock()) self->encoding = encoding;
  co_return encoding;
}

QCoro::Task<SamEncoding> encodeWithSharedSegmenter(QImage image, ModelAssetReader read) {
  const std::shared_ptr<Segmenter> segmenter = co_await obtainSegmenter(std::move(read));
  co_return co_await segmenter->encode(image);
}

// Waiting in sequence is enough because both runs are already under way, and their failures have
// been turned into results.
QCoro::Task<> settleBoth(engine::Future<std::vector<DetectedBox>> detection,
                         engine::Future<std::shared_ptr<const SamEncoding>> encoding) {
  co_await detection;
  co_await encoding;
}

// A task can throw before it returns a future. Turning that into a failed future sends it down the
// same path as a failure during the run.
template<typename T, typename F>
engine::Future<T> started(const F& task) {
  try {
    return task();
  } catch (...) {
    return engine::makeFailedFuture<T>(std::current_exception());
  }
}

}  // namespace

engine::Future<std::shared_ptr<Segmenter>> obtainSegmenter(ModelAssetReader read) {
  return sharedSegmenter([read = std::move(read)] { return engine::toFuture(readSegmenterModels(read)); });
}

engine::Future<std::vector<DetectedBox>> detectQueryObjects(const QImage& image, ModelAssetReader read) {
  return engine::toFuture(detectWithSharedDetector(image, std::move(read)));
}

engine::Future<void> prewarmObjectSearchModels(ModelAssetReader read) {
  return engine::toFuture(prewarm(std::move(read)));
}

engine::Future<std::vector<DetectedBox>> ObjectQueryAnalysis::prepareDetection(
    const std::function<engine::Future<std::vector<DetectedBox>>()>& task) {
  // The future is kept even when the run failed, so a later call gets the same empty list and its
  // task is ignored. Another attempt takes a new analysis.
  if (!pendingDetection)
    pendingDetection = engine::toFuture(runDetection(weak_from_this(), started<std::vector<DetectedBox>>(task)));
  return *pendingDetection;
}

engine::Future<std::shared_ptr<const SamEncoding>> ObjectQueryAnalysis::prepareEncoding(
    const std::function<engine::Future<SamEncoding>()>& task) {
  if (!pendingEncoding) pendingEncoding = engine::toFuture(runEncoding(weak_from_this(), started<SamEncoding>(task)));
  return *pendingEncoding;
}

// A second call joins the existing runs whatever image it passes, so each photo needs its own
// analysis.
engine::Future<void> ObjectQueryAnalysis::start(const QImage& image, ModelAssetReader read) {
  auto detection = prepareDetection([image, read] { return detectQueryObjects(image, read); });
  auto encoding = prepareEncoding([image, read] { return engine::toFuture(encodeWithSharedSegmenter(image, read)); });
  return engine::toFuture(settleBoth(detection, encoding));
}

std::optional<QRectF> ObjectQueryAnalysis::lastRect() const {
  return last ? std::optional<QRectF>(last->area) : std::nullopt;
}
std::optional<int> ObjectQueryAnalysis::lastSelIdx() const {
  // Index 0 is the first detection and counts as a selection; only negative values become none.
  return last && last->detectionIndex >= 0 ? std::optional<int>(last->detectionIndex) : std::nullopt;
}
// None has two causes here: nothing was selected yet, or the selection carries no box.
std::optional<QRectF> ObjectQueryAnalysis::lastManual() const { return last ? last->box : std::nullopt; }
std::optional<QPointF> ObjectQueryAnalysis::lastPoint() const { return last ? last->point : std::nullopt; }
std::optional<int> ObjectQueryAnalysis::lastLevel() const {
  return last && last->level >= 0 ? std::optional<int>(last->level) : std::nullopt;
}
std::optional<QString> ObjectQueryAnalysis::lastText() const { return last ? last->text : std::nullopt; }

}  // namespace orlimar
