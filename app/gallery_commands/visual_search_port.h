#pragma once

// The visual search service as photo search sees it: a controller per vault that searches the
// visual index by text and by an object cut out of a photo, whether its text model is ready, and
// the status of the text model. The visual search service installs the hooks; until it does, every
// call answers "unavailable": no controller, the text model never ready, the status unavailable.
//
//   auto controller = obtainVisualSearchController(vault);   // null: unavailable
//   co_await controller->prepare();
//   auto hits = co_await controller->searchByText(text, exclude, std::nullopt);
//
// UI thread only.

#include "engine/async/future.h"
#include "engine/async/value_notifier.h"
#include "vault/bridge/bridge_records.h"  // SearchHit: one match of the visual index (larger: more similar)

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace orlimar {

class AppVault;

// Where the text model stands.
enum class TextSearchPhase { unavailable, downloading, preparing, ready, error };
// Where the visual index stands.
enum class VisualIndexPhase { idle, preparing, indexing, ready };

// What the object page hands back: the framed area in the photo's pixels, the text typed on the
// page, and how the area was chosen (a detected object, a box, a point, the zoom level), so that the
// page opens again with the same framing.
struct ObjectSearchSelection {
  QRectF area;
  std::optional<QString> text;
  int detectionIndex = -1;
  std::optional<QRectF> box;
  std::optional<QPointF> point;
  int level = 0;
  friend bool operator==(const ObjectSearchSelection&, const ObjectSearchSelection&) = default;
};

// An object query: the photo's encoded bytes, the region chosen in the photo's pixels (none: not
// chosen yet) and the text typed with it (none: the object alone); the last framing on the page.
struct ObjectQuerySession {
  QByteArray photoBytes;
  std::optional<QRectF> region;
  std::optional<QString> text;
  std::optional<ObjectSearchSelection> framing;
};

// The visual index's phase with its done and total counts.
struct VisualIndexStatus {
  VisualIndexPhase phase = VisualIndexPhase::idle;
  int done = 0;
  int total = 0;
  friend bool operator==(const VisualIndexStatus&, const VisualIndexStatus&) = default;
};

// The text model's download: bytes done and in total (total below 1: unknown).
struct TextModelDownload {
  qint64 done = 0;
  qint64 total = 0;
  friend bool operator==(const TextModelDownload&, const TextModelDownload&) = default;
};

class VisualSearchController {
 public:
  virtual ~VisualSearchController() = default;
  // Completes when the index and the image model are ready; later calls wait for the same
  // preparation.
  virtual engine::Future<void> prepare() = 0;
  // The text model is loaded.
  virtual bool textModelLoaded() const = 0;
  // At most 200 hits, best first; fails when the text model or the index is not ready. include:
  // none searches everything but exclude.
  virtual engine::Future<std::vector<SearchHit>> searchByText(const QString& text, const QStringList& exclude,
                                                              const std::optional<QStringList>& include) = 0;
  // The region of the image, fused with the text's meaning when a non-empty text is given.
  virtual engine::Future<std::vector<SearchHit>> searchByObject(const QImage& image, const QRectF& region,
                                                                const QStringList& exclude,
                                                                const std::optional<QStringList>& include,
                                                                const std::optional<QString>& text) = 0;
};

struct VisualSearchHooks {
  // The shared controller unless it is disabled or failed, else a new one for the vault.
  std::function<std::shared_ptr<VisualSearchController>(std::shared_ptr<AppVault> vault)> obtainController;
  // The shared controller when one exists.
  std::function<std::shared_ptr<VisualSearchController>()> sharedController;
  // True when the shared controller has its text model loaded (loaded now from files already
  // downloaded when needed; never downloads).
  std::function<engine::Future<bool>()> ensureTextReady;
  // The phase of the visual index, and whether indexing is paused.
  std::function<VisualIndexPhase()> indexPhase;
  // Removes deleted items from the visual index while visual search runs; otherwise nothing.
  std::function<engine::Future<void>(QStringList ids)> pruneVisualIndex;

  // ---- the switches, each asking, showing its progress and reporting its own failures; they stop
  // once stillCurrent answers false. Without the service: switching visual search on fails, and
  // setting up text search reports that the model could not be had.
  std::function<engine::Future<void>(QWidget* context, std::shared_ptr<AppVault> vault, bool enable,
                                     std::function<bool()> stillCurrent)>
      toggleVisualSearch;
  std::function<engine::Future<void>(QWidget* context, std::shared_ptr<AppVault> vault, bool enable,
                                     std::function<bool()> stillCurrent)>
      toggleTextSearch;
  // Ends the pause of indexing after low memory and resumes it.
  std::function<engine::Future<void>(QWidget* context, std::shared_ptr<AppVault> vault)> resumeVisualIndex;

  // ---- object search
  // Loads the detector and segmenter ahead of the object page (without waiting).
  std::function<void()> prewarmObjectSearch;
  // Starts detection and encoding of the query photo for the page; completes when both settled.
  std::function<engine::Future<void>(QImage image)> prepareObjectQuery;
  // The object page over context for the photo: completes with the framed selection, or none when
  // it was closed without one. isAuthorized turns false when the page must close.
  std::function<engine::Future<std::optional<ObjectSearchSelection>>(
      QWidget* context, QImage image, ObjectQuerySession session, std::optional<QString> initialText,
      std::function<bool()> isAuthorized)>
      openObjectSearchPage;
};

VisualSearchHooks& visualSearchHooks();

// The status of the text model (unavailable until the service sets it) and its download.
engine::ValueNotifier<TextSearchPhase>& textSearchStatus();
engine::ValueNotifier<TextModelDownload>& textModelDownload();
// The visual index's status as the service publishes it (idle until it does).
engine::ValueNotifier<VisualIndexStatus>& visualIndexStatus();

// The hooks' answers, or "unavailable" without them.
std::shared_ptr<VisualSearchController> obtainVisualSearchController(std::shared_ptr<AppVault> vault);
std::shared_ptr<VisualSearchController> sharedVisualSearchController();
engine::Future<bool> ensureVisualTextReady();
VisualIndexPhase visualIndexPhase();
engine::Future<void> toggleVisualSearch(QWidget* context, std::shared_ptr<AppVault> vault, bool enable,
                                        std::function<bool()> stillCurrent);
engine::Future<void> toggleTextSearch(QWidget* context, std::shared_ptr<AppVault> vault, bool enable,
                                      std::function<bool()> stillCurrent);
engine::Future<void> resumeVisualIndex(QWidget* context, std::shared_ptr<AppVault> vault);

}  // namespace orlimar
