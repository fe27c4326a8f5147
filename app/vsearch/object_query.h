#pragma once

// Search by object, the models' side: the shared detector and segmenter read from the packaged
// model assets, a warm-up that loads both early, and the analysis of one query photo (detection and
// encoding, each run once, in the background) with the last selection made on it.
//
//   prewarmObjectSearchModels();                          // as soon as the user starts
//   auto analysis = std::make_shared<ObjectQueryAnalysis>(bytes);
//   analysis->start(decoded);                             // detection and encoding, not awaited
//   // ... the object page reads analysis->detections / analysis->encoding as they settle
//
// UI thread only; each model run blocks the UI thread while it runs.

#include "engine/async/future.h"
#include "gallery_commands/visual_search_port.h"
#include "vsearch/detector.h"
#include "vsearch/segmenter.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

// Reads one model asset by its file name.
using ModelAssetReader = std::function<engine::Future<QByteArray>(const QString& name)>;
// Reads "<share>/orlimar/assets/models/<name>" beside the program; fails when the file is missing or
// unreadable. The shared models below read their assets with it unless given another reader.
engine::Future<QByteArray> readShippedModelAsset(const QString& name);

// The shared segmenter, loaded from "mobilesam_encoder_fp16.onnx" and "mobilesam_decoder_multi.onnx".
engine::Future<std::shared_ptr<Segmenter>> obtainSegmenter(ModelAssetReader read = readShippedModelAsset);
// The objects of image, found by the shared detector ("rtmdet_tiny.onnx").
engine::Future<std::vector<DetectedBox>> detectQueryObjects(const QImage& image,
                                                            ModelAssetReader read = readShippedModelAsset);
// Loads both shared models at once; completes when both settled and never fails (a model that
// failed to load is loaded again on its next use).
engine::Future<void> prewarmObjectSearchModels(ModelAssetReader read = readShippedModelAsset);

// One query photo: its detections and encoding, each computed at most once, and the last selection
// the object page handed back for it. The fields change only when their result completes.
class ObjectQueryAnalysis : public std::enable_shared_from_this<ObjectQueryAnalysis> {
 public:
  explicit ObjectQueryAnalysis(QByteArray bytes) : bytes(std::move(bytes)) {}

  // The first call runs task and keeps its result; later calls return that same result. A failed
  // task is logged and settles with no detections (detectionFailed); the result never fails.
  engine::Future<std::vector<DetectedBox>> prepareDetection(
      const std::function<engine::Future<std::vector<DetectedBox>>()>& task);
  // The same for the encoding; a failure settles with none (null), without a log.
  engine::Future<std::shared_ptr<const SamEncoding>> prepareEncoding(
      const std::function<engine::Future<SamEncoding>()>& task);
  // Both on image with the shared models (read with read when not loaded yet); completes when both
  // settled.
  engine::Future<void> start(const QImage& image, ModelAssetReader read = readShippedModelAsset);

  // The last selection as its fields: the detection index (-1: none) and level (-1: none) as the
  // selection carries them.
  std::optional<QRectF> lastRect() const;
  std::optional<int> lastSelIdx() const;
  std::optional<QRectF> lastManual() const;
  std::optional<QPointF> lastPoint() const;
  std::optional<int> lastLevel() const;
  std::optional<QString> lastText() const;

  QByteArray bytes;
  std::vector<DetectedBox> detections;
  bool detectionFailed = false;
  bool detectionDone = false;
  std::shared_ptr<const SamEncoding> encoding;
  std::optional<engine::Future<std::vector<DetectedBox>>> pendingDetection;
  std::optional<engine::Future<std::shared_ptr<const SamEncoding>>> pendingEncoding;
  std::optional<ObjectSearchSelection> last;
};

}  // namespace orlimar
