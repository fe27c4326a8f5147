#pragma once

// The visual index of one unlocked vault: prepares the shared embedding worker and the index, fills
// the index from the catalog, keeps it in step with deletions, stores it in the vault as a named
// blob and answers searches by text and by an object cut out of a photo.
//
//   auto controller = std::make_shared<VisualSearchControllerImpl>(worker, store);
//   co_await controller->prepare();
//   IndexProgress p = co_await controller->backfill(ids, source);
//   auto hits = co_await controller->searchByText(query, exclude, std::nullopt);
//
// A session lasts until releaseSession(): work started in an earlier session never writes into the
// controller (prepare fails, a backfill stops at its next item, a save whose index is no longer
// held is skipped). Blob writes and deletes run one after another in the order asked. UI thread only.

#include "engine/async/future.h"
#include "gallery_commands/visual_search_port.h"
#include "vsearch/indexer.h"
#include "vsearch/shared_resource.h"
#include "vsearch/store.h"

#include <QSet>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class EmbedWorker;
class QueryTokenizer;
class TextEmbedder;
class VisualIndex;

enum class VisualSearchState { disabled, preparing, indexing, ready, error };

class VisualSearchControllerImpl final : public VisualSearchController,
                                         public std::enable_shared_from_this<VisualSearchControllerImpl> {
 public:
  using WorkerProvider = std::function<engine::Future<std::shared_ptr<EmbedWorker>>()>;
  using BackfillSource = VectorIndexer::ImageSource;

  VisualSearchControllerImpl(WorkerProvider worker, IndexStore store);

  VisualSearchState state() const { return state_; }

  // Worker, index and indexer; concurrent callers share one run, a finished run is reused until the
  // session ends, a failed one is tried again by the next call.
  engine::Future<void> prepare() override;
  // Fails with "prepare() 未完成" before prepare. Saves the index in growing steps and at the end.
  engine::Future<IndexProgress> backfill(QStringList ids, BackfillSource source,
                                         std::function<void(IndexProgress)> onProgress = {},
                                         bool refreshExisting = false, std::function<bool()> shouldStop = {});
  // Drops index entries whose ids are not in keep.
  engine::Future<void> reconcile(QSet<QString> keep);
  // Removes ids from the index; without a loaded index, from the stored blob.
  engine::Future<void> pruneIndex(QStringList ids);
  // The ids in the index, or none when nothing (readable) is stored.
  engine::Future<std::optional<QSet<QString>>> persistedIds();
  QSet<QString> failedIds() const;
  void seedFailedIds(const QSet<QString>& ids);

  bool textModelLoaded() const override { return textEmbedder_ != nullptr; }
  engine::Future<std::vector<SearchHit>> searchByText(const QString& text, const QStringList& exclude,
                                                      const std::optional<QStringList>& include) override;
  engine::Future<std::vector<SearchHit>> searchByObject(const QImage& image, const QRectF& region,
                                                        const QStringList& exclude,
                                                        const std::optional<QStringList>& include,
                                                        const std::optional<QString>& text) override;

  // Loads the text model once per session; fails with "Text preparation invalidated" when
  // disableText() runs meanwhile.
  engine::Future<void> prepareText(std::function<engine::Future<QByteArray>()> readModel,
                                   std::function<engine::Future<std::shared_ptr<QueryTokenizer>>()> loadTokenizer);
  void disableText();

  // Ends the session: text model, worker, index and indexer dropped (the shared worker keeps running).
  void releaseSession();
  // Ends the session, deletes the blob and disposes the shared worker.
  engine::Future<void> disable();

 private:
  friend struct ControllerTasks;

  engine::Future<void> saveIndex(std::shared_ptr<VisualIndex> index);
  engine::Future<void> deleteIndexBlob();
  engine::Future<void> chain(std::function<engine::Future<void>()> step);
  void clearPrepared();

  WorkerProvider workerProvider_;
  IndexStore store_;
  VisualSearchState state_ = VisualSearchState::disabled;
  std::shared_ptr<EmbedWorker> worker_;
  std::shared_ptr<VisualIndex> index_;
  std::shared_ptr<VectorIndexer> indexer_;
  std::shared_ptr<TextEmbedder> textEmbedder_;
  SharedResource<bool> prepareOnce_;
  SharedResource<bool> prepareTextOnce_;
  int textGeneration_ = 0;
  int sessionGeneration_ = 0;
  engine::Future<void> saveChain_ = engine::makeReadyFuture();
  QSet<QString> seededFailed_;
};

}  // namespace orlimar
