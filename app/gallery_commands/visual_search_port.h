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
#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class AppVault;

// Where the text model stands.
enum class TextSearchPhase { unavailable, downloading, preparing, ready, error };
// Where the visual index stands.
enum class VisualIndexPhase { idle, preparing, indexing, ready };

// An object query: the photo's encoded bytes, the region chosen in the photo's pixels (none: not
// chosen yet) and the text typed with it (none: the object alone).
struct ObjectQuerySession {
  QByteArray photoBytes;
  std::optional<QRectF> region;
  std::optional<QString> text;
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
};

VisualSearchHooks& visualSearchHooks();

// The status of the text model (unavailable until the service sets it).
engine::ValueNotifier<TextSearchPhase>& textSearchStatus();

// The hooks' answers, or "unavailable" without them.
std::shared_ptr<VisualSearchController> obtainVisualSearchController(std::shared_ptr<AppVault> vault);
std::shared_ptr<VisualSearchController> sharedVisualSearchController();
engine::Future<bool> ensureVisualTextReady();
VisualIndexPhase visualIndexPhase();

}  // namespace orlimar
