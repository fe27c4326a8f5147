#pragma once

// The application-wide front of visual search: at most one controller for the unlocked vault, the
// published statuses of the index and of the text model (visualIndexStatus(), textSearchStatus()
// and textModelDownload() of the photo-search port), and one queue through which every operation
// that changes the index runs, strictly one after another in the order asked.
//
//   auto& service = VisualSearchService::instance();
//   co_await service.enableAndIndex(vault);
//   co_await service.reconcileIfNeeded(vault);   // never fails
//
// installVisualSearch() hands the service to the rooms that call it. UI thread only.

#include "engine/async/future.h"
#include "vsearch/controller.h"

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QWidget;

namespace orlimar {

class AppVault;
class EmbedWorker;
class KeyValueStore;

// A failed preparation of the models or the index while switching visual search on.
class VisualSearchPrepareException : public std::runtime_error {
 public:
  explicit VisualSearchPrepareException(const std::string& what) : std::runtime_error(what) {}
};

class VisualSearchService {
 public:
  // Where the service gets its parts; tests replace them.
  struct Parts {
    // The embedding worker (default: the shared worker with the packaged image model).
    std::function<engine::Future<std::shared_ptr<EmbedWorker>>()> worker;
    // The preference store of the failed ids (default: the application's).
    std::function<std::shared_ptr<KeyValueStore>()> preferences;
    // The bytes that stand for an item in the index (default: readIndexImage).
    std::function<engine::Future<std::optional<QByteArray>>(std::shared_ptr<AppVault>, QString)> indexImage;
  };

  static VisualSearchService& instance();
  Parts& parts() { return parts_; }

  std::shared_ptr<VisualSearchControllerImpl> obtainController(std::shared_ptr<AppVault> vault);
  std::shared_ptr<VisualSearchControllerImpl> buildVisualSearch(std::shared_ptr<AppVault> vault);
  std::shared_ptr<VisualSearchControllerImpl> currentController() const { return current_; }

  engine::Future<std::shared_ptr<VisualSearchControllerImpl>> enableAndIndex(std::shared_ptr<AppVault> vault);
  engine::Future<void> disableVisualSearch(std::shared_ptr<AppVault> vault);
  engine::Future<void> resumeVisualSearchIfNeeded(std::shared_ptr<AppVault> vault, bool enabled);
  engine::Future<void> reconcileIfNeeded(std::shared_ptr<AppVault> vault);
  engine::Future<void> indexNewQuietly(std::shared_ptr<AppVault> vault);
  engine::Future<IndexProgress> rebuildVisualIndex(std::shared_ptr<AppVault> vault,
                                                   std::function<void(IndexProgress)> onProgress,
                                                   std::function<bool()> shouldStop);
  engine::Future<void> pruneVisualIndex(QStringList ids);
  bool visualIndexOperationInFlight() const;
  bool indexOperationRunning() const { return opRunning_; }
  // Ends the session: controller released and forgotten, tokenizer released, statuses reset.
  void disposeVisualSearch();

  // The memory breaker: running index operations fail or stop while it is set.
  bool indexHalted() const { return halted_; }
  void setIndexHalted(bool halted) { halted_ = halted; }

  // Runs op after every operation queued before it; a failed operation never blocks the next.
  engine::Future<void> serializedIndexOp(std::function<engine::Future<void>()> op);

  // The item ids of the whole catalog (media, then files, hidden ones included), without secrets.
  engine::Future<QStringList> catalogIndexableIds(std::shared_ptr<AppVault> vault,
                                                  std::function<bool()> shouldStop = {});

  // Text search: loads the model from files already downloaded (never fails, answers false instead);
  // enabling downloads what is missing and loads it; disabling drops it (the files stay).
  engine::Future<bool> ensureTextReady();
  engine::Future<void> enableTextSearch(std::shared_ptr<AppVault> vault, QStringList mirrorHosts);
  engine::Future<void> disableTextSearch();

 private:
  friend struct ServiceTasks;
  VisualSearchService();

  Parts parts_;
  std::shared_ptr<VisualSearchControllerImpl> current_;
  std::optional<engine::Future<void>> opTail_;
  bool opRunning_ = false;
  bool halted_ = false;
  int textGeneration_ = 0;
};

// The settings switch of visual search: asks, shows its progress and reports failures with
// catalogue texts; stops once stillCurrent answers false.
engine::Future<void> toggleVisualSearchFrom(QWidget* context, std::shared_ptr<AppVault> vault, bool enable,
                                            std::function<bool()> stillCurrent = {});
// The switch of text search: asks before a download, shows its progress, reports failures.
engine::Future<void> toggleTextSearchFrom(QWidget* context, std::shared_ptr<AppVault> vault, bool enable,
                                          std::function<bool()> stillCurrent = {});
// Turns text search off, then deletes the model cache folder (one already gone is fine).
engine::Future<void> clearVsearchCache();

// Ends the memory pause of indexing and resumes it.
engine::Future<void> resumeVisualIndexFrom(QWidget* context, std::shared_ptr<AppVault> vault);

// Fills the photo-search hooks (except those of search by object), the unlock, relock and
// maintenance seams. Called once at start-up.
void installVisualSearch();

}  // namespace orlimar
