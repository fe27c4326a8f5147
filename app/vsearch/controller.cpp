/*
 * Runs the life of a visual search index as sessions on one controller. Preparing obtains a
 * worker, loads or creates the index and wires an indexer to both; backfills, removals and
 * searches then work on those shared members. The public methods are thin: they start the
 * coroutines in ControllerTasks, which suspend often, so the session and text generation counters
 * tell a resumed coroutine whether its state was dropped meanwhile. Index saves, the blob's
 * deletion and pruning of a stored index go through one chain of futures and so never overlap.
 */
#include "vsearch/controller.h"

#include "vault/bridge/native_handles.h"
#include "settings/diag.h"
#include "vsearch/embed_worker.h"
#include "vsearch/embedder.h"
#include "vsearch/ort_runtime.h"
#include "vsearch/text_embedder.h"

#include <QCoro/QCoroTask>

#include <algorithm>

namespace orlimar {

namespace {

constexpr uint32_t kSearchLimit = 200;  // the native search answers at most this many hits

QString sessionEnded() { return QStringLiteral("会话已失效（relock/关闭）"); }
QString notPrepared() { return QStringLiteral("prepare() 未完成"); }
QString noTextModel() { return QStringLiteral("文字搜图未加载（prepareText 未完成）"); }

std::vector<QString> toVector(const QStringList& ids) { return std::vector<QString>(ids.begin(), ids.end()); }

// Keeps "no restriction" (nullopt) apart from an empty list, which stays an empty vector.
std::optional<std::vector<QString>> toVector(const std::optional<QStringList>& ids) {
  if (!ids) return std::nullopt;
  return toVector(*ids);
}

// A save step every period of stored vectors: an eighth of the index, between 8 and 4096.
int saveInterval(int indexed) { return std::clamp(indexed / 8, 8, 4096); }

}  // namespace

// Static coroutines that take the controller as a shared_ptr by value: the coroutine frame owns
// that copy, so the controller outlives every suspension. A member coroutine would hold only a
// bare this.
struct ControllerTasks {
  using Self = std::shared_ptr<VisualSearchControllerImpl>;

  static QCoro::Task<bool> prepare(Self self) {
    // Taken before the first suspension. releaseSession() raises the counter, so a different value
    // after an await means the members no longer belong to this run and must not be written.
    const int session = self->sessionGeneration_;
    self->state_ = VisualSearchState::preparing;
    try {
      const auto obtaining = self->workerProvider_();
      std::shared_ptr<EmbedWorker> worker = co_await obtaining;
      if (self->sessionGeneration_ != session) throw VisualSearchStateError(sessionEnded());
      // The worker is shared, so it can be disposed while this coroutine waits for it, without
      // this controller's session changing.
      if (worker->isDisposed()) throw VisualSearchStateError(QStringLiteral("推理 worker 已被并发关闭"));
      self->worker_ = worker;

      const auto loading = self->store_.load(visualIndexBlobName());
      std::shared_ptr<VisualIndex> index = co_await loading;
      // A null result means there is no stored index to continue from, so the session starts with
      // a new one.
      if (!index) {
        const auto creating = VisualIndex::newInstance();
        index = co_await creating;
      }
      // One check covers both awaits above, the load and the creation.
      if (self->sessionGeneration_ != session) throw VisualSearchStateError(sessionEnded());
      self->index_ = index;

      // The controller owns the indexer, and the indexer owns this callback. A shared_ptr captured
      // here would close a cycle and neither would ever be freed.
      const std::weak_ptr<VisualSearchControllerImpl> weak = self;
      auto indexer = std::make_shared<VectorIndexer>(
          [weak](const QByteArray& bytes) -> engine::Future<std::vector<float>> {
            const auto owner = weak.lock();
            // releaseSession() may have dropped the worker while an indexer is still running; the
            // embedding then fails through its future instead of using a null pointer.
            if (!owner || !owner->worker_)
              return engine::makeFailedFuture<std::vector<float>>(
                  std::make_exception_ptr(VisualSearchStateError(notPrepared())));
            return owner->worker_->embedPixels(preprocessImage(bytes));
          },
          std::make_shared<NativeVectorSink>(index));
      const auto listing = index->ids();
      const std::vector<QString> ids = co_await listing;
      if (self->sessionGeneration_ != session) throw VisualSearchStateError(sessionEnded());
      // reconcile() and persistedIds() take the indexer's id set as the content of the index, so
      // it has to start with the ids already stored.
      indexer->seed(QStringList(ids.begin(), ids.end()));
      indexer->seedFailed(self->seededFailed_);
      // Set last, once the ids are seeded: backfill() refuses to run without it. Searches need
      // only the worker and index_, so they can already run while the ids are being listed.
      self->indexer_ = indexer;
      self->state_ = VisualSearchState::ready;
    } catch (...) {
      // After a session change the members are already cleared or belong to a newer prepare, so
      // only the run that still owns them may reset them.
      if (self->sessionGeneration_ == session) {
        self->clearPrepared();
        self->state_ = VisualSearchState::error;
      }
      throw;
    }
    co_return true;
  }

  static QCoro::Task<IndexProgress> backfill(Self self, QStringList ids, VectorIndexer::ImageSource source,
                                             std::function<void(IndexProgress)> onProgress, bool refreshExisting,
                                             std::function<bool()> shouldStop) {
    if (!self->indexer_ || !self->index_) throw VisualSearchStateError(notPrepared());
    const int session = self->sessionGeneration_;
    self->state_ = VisualSearchState::indexing;
    // Local owners: releaseSession() resets the members, but the running backfill keeps using
    // these two objects until it stops.
    const std::shared_ptr<VisualIndex> index = self->index_;
    const std::shared_ptr<VectorIndexer> indexer = self->indexer_;
    auto counters = std::make_shared<std::pair<int, int>>(indexer->indexedCount(), 0);  // indexed, since save
    try {
      const auto running = indexer->backfill(
          std::move(ids), std::move(source),
          [self, index, counters] {
            counters->first += 1;
            counters->second += 1;
            // The threshold grows with the index. Starting at 100 ids, the first save comes after
            // 14 stored vectors (114 / 8 = 14) and the next after 16 more (130 / 8 = 16). An empty
            // index is first saved after 8.
            if (counters->second >= saveInterval(counters->first)) {
              counters->second = 0;
              (void)self->saveIndex(index);  // periodic: a failure is ignored
            }
          },
          std::move(onProgress), refreshExisting,
          [self, session, shouldStop] { return self->sessionGeneration_ != session || (shouldStop && shouldStop()); });
      // The stop test passed above combines the caller's wish with the session check, so
      // releaseSession() ends the run even without a shouldStop.
      const IndexProgress progress = co_await running;
      // Stores what came after the last periodic save. Unlike those, this save is awaited, and its
      // failure fails the backfill.
      const auto saving = self->saveIndex(index);
      co_await saving;
      if (self->sessionGeneration_ == session) self->state_ = VisualSearchState::ready;
      co_return progress;
    } catch (...) {
      // A failed backfill leaves worker, index and indexer in place, so the session is ready again
      // rather than in error.
      if (self->sessionGeneration_ == session) self->state_ = VisualSearchState::ready;
      throw;
    }
  }

  // The index is passed in rather than read from the controller, since a session change during the
  // await could put another one there; the comparison below keeps the ids of that other index
  // untouched.
  static QCoro::Task<> removeFromIndex(Self self, std::shared_ptr<VisualIndex> index, QStringList ids) {
    const auto removing = index->remove(toVector(ids));
    const uint32_t removed = co_await removing;
    // The indexer forgets them too, so that they are embedded again should they come back.
    if (self->indexer_ && self->index_ == index) self->indexer_->forget(ids);
    if (removed > 0) {
      const auto saving = self->saveIndex(index);
      co_await saving;
    }
  }

  static QCoro::Task<> reconcile(Self self, QSet<QString> keep) {
    const std::shared_ptr<VisualIndex> index = self->index_;
    if (!index) co_return;
    QStringList known;
    if (self->indexer_) {
      known = QStringList(self->indexer_->indexedIds().begin(), self->indexer_->indexedIds().end());
    } else {
      // Reached while prepare() has set index_ but is still listing ids for the indexer.
      const auto listing = index->ids();
      const std::vector<QString> ids = co_await listing;
      known = QStringList(ids.begin(), ids.end());
    }
    // With known ids a, b, c and keep holding only b, a and c are stale. An empty keep makes every
    // known id stale.
    QStringList stale;
    for (const QString& id : known)
      if (!keep.contains(id)) stale.push_back(id);
    if (stale.isEmpty()) co_return;
    const auto removing = removeFromIndex(self, index, stale);
    co_await removing;
  }

  static QCoro::Task<> pruneStored(Self self, QStringList ids) {
    if (self->index_) co_return;
    std::shared_ptr<VisualIndex> temporary;
    try {
      const auto loading = self->store_.load(visualIndexBlobName());
      temporary = co_await loading;
      if (temporary) {
        const auto removing = temporary->remove(toVector(ids));
        const uint32_t removed = co_await removing;
        // Checked again after the awaits: once prepare() has set index_, later saves write that
        // index, and this temporary copy must not replace it.
        if (removed > 0 && !self->index_) {
          // Goes to the store directly because this coroutine is itself a step of the chain.
          // saveIndex() would queue behind this step, and awaiting it here would never end.
          const auto saving = self->store_.save(visualIndexBlobName(), temporary);
          co_await saving;
        }
      }
    } catch (...) {
      Diag::log(QStringLiteral("visual index: removing stale items from the stored index failed"));
    }
    // Placed after the try block so that the temporary index is released on success and on failure
    // alike.
    if (temporary) temporary->dispose();
  }

  static QCoro::Task<std::optional<QSet<QString>>> persistedIds(Self self) {
    if (const std::shared_ptr<VisualIndex> index = self->index_) {
      // The indexer's set answers without asking the index.
      if (self->indexer_) co_return self->indexer_->indexedIds();
      const auto listing = index->ids();
      const std::vector<QString> ids = co_await listing;
      co_return QSet<QString>(ids.begin(), ids.end());
    }
    std::shared_ptr<VisualIndex> temporary;
    std::optional<QSet<QString>> out;
    try {
      const auto loading = self->store_.load(visualIndexBlobName());
      temporary = co_await loading;
      if (temporary) {
        const auto listing = temporary->ids();
        const std::vector<QString> ids = co_await listing;
        // An index without entries gives an empty set, which callers can tell from nullopt, the
        // answer when no index is stored or reading fails.
        out = QSet<QString>(ids.begin(), ids.end());
      }
    } catch (...) {
      out.reset();
    }
    if (temporary) temporary->dispose();
    co_return out;
  }

  static QCoro::Task<std::vector<SearchHit>> searchByText(Self self, QString text, QStringList exclude,
                                                          std::optional<QStringList> include) {
    if (!self->textEmbedder_) throw VisualSearchStateError(noTextModel());
    if (!self->index_) throw VisualSearchStateError(QStringLiteral("视觉索引未就绪（prepare 未完成）"));
    // Holds on to the index across the embedding, so the search runs on the one that was current
    // when it was asked for.
    const std::shared_ptr<VisualIndex> index = self->index_;
    const auto embedding = self->textEmbedder_->embedQuery(text);
    const std::vector<float> query = co_await embedding;
    const auto searching = index->search(query, toVector(exclude), toVector(include));
    std::vector<SearchHit> hits = co_await searching;
    if (hits.size() > kSearchLimit) hits.resize(kSearchLimit);
    co_return hits;
  }

  static QCoro::Task<std::vector<SearchHit>> searchByObject(Self self, QImage image, QRectF region, QStringList exclude,
                                                            std::optional<QStringList> include,
                                                            std::optional<QString> text) {
    if (!self->worker_ || !self->index_) throw VisualSearchStateError(notPrepared());
    const std::shared_ptr<VisualIndex> index = self->index_;
    const auto embedding = self->worker_->embedPixels(preprocessCrop(image, region));
    std::vector<float> query = co_await embedding;
    // Text of spaces only counts as no text, and the search then uses the image vector alone.
    const QString description = text.value_or(QString()).trimmed();
    if (!description.isEmpty()) {
      // Tested only now, after the image embedding, because disableText() may have run during that
      // await.
      if (!self->textEmbedder_) throw VisualSearchStateError(noTextModel());
      const auto textEmbedding = self->textEmbedder_->embedQuery(description);
      const std::vector<float> textVector = co_await textEmbedding;
      query = fuseVectors(query, textVector);
    }
    const auto searching = index->search(query, toVector(exclude), toVector(include));
    std::vector<SearchHit> hits = co_await searching;
    if (hits.size() > kSearchLimit) hits.resize(kSearchLimit);
    co_return hits;
  }

  static QCoro::Task<bool> prepareText(Self self, std::function<engine::Future<QByteArray>()> readModel,
                                       std::function<engine::Future<std::shared_ptr<QueryTokenizer>>()> loadTokenizer) {
    const int generation = self->textGeneration_;
    const auto reading = readModel();
    const QByteArray bytes = co_await reading;
    if (self->textGeneration_ != generation)
      throw VisualSearchStateError(QStringLiteral("Text preparation invalidated"));
    const auto loading = loadTokenizer();
    std::shared_ptr<QueryTokenizer> tokenizer = co_await loading;
    // disableText() can also run while the tokenizer loads. Without this second check the model
    // would reappear after being switched off.
    if (self->textGeneration_ != generation)
      throw VisualSearchStateError(QStringLiteral("Text preparation invalidated"));
    self->textEmbedder_ = TextEmbedder::fromModelBytes(bytes, std::move(tokenizer));
    co_return true;
  }

  // The step is called only after the previous one has ended, whether it succeeded or failed, so
  // one failed save does not block later ones.
  static QCoro::Task<> chainStep(engine::Future<void> previous, std::function<engine::Future<void>()> step) {
    try {
      co_await previous;
    } catch (...) {}  // that step answered its own caller
    const auto running = step();
    co_await running;
  }

  static QCoro::Task<> settled(engine::Future<void> step) {
    try {
      co_await step;
    } catch (...) {}  // that step answered its own caller
  }

  static QCoro::Task<> disable(Self self) {
    // Comes first: saves still waiting in the chain then find that index_ has changed and skip.
    // The deletion queues behind them, so none of them can bring the blob back.
    self->releaseSession();
    const auto deleting = self->deleteIndexBlob();
    co_await deleting;
    const auto disposing = disposeSharedEmbedWorker();
    co_await disposing;
  }
};

VisualSearchControllerImpl::VisualSearchControllerImpl(WorkerProvider worker, IndexStore store)
    : workerProvider_(std::move(worker)), store_(std::move(store)) {}

engine::Future<void> VisualSearchControllerImpl::prepare() {
  auto self = shared_from_this();
  const engine::Future<bool> once =
      prepareOnce_.obtain([self] { return engine::toFuture(ControllerTasks::prepare(self)); });
  // Drops the bool, which is there only to give the shared run a value; result() is called so that
  // a failed run fails this future too.
  return once.then(nullptr, [](const engine::Future<bool>& done) { done.result(); });
}

engine::Future<IndexProgress> VisualSearchControllerImpl::backfill(QStringList ids, BackfillSource source,
                                                                   std::function<void(IndexProgress)> onProgress,
                                                                   bool refreshExisting,
                                                                   std::function<bool()> shouldStop) {
  return engine::toFuture(ControllerTasks::backfill(shared_from_this(), std::move(ids), std::move(source),
                                                    std::move(onProgress), refreshExisting, std::move(shouldStop)));
}

engine::Future<void> VisualSearchControllerImpl::reconcile(QSet<QString> keep) {
  return engine::toFuture(ControllerTasks::reconcile(shared_from_this(), std::move(keep)));
}

engine::Future<void> VisualSearchControllerImpl::pruneIndex(QStringList ids) {
  if (ids.isEmpty()) return engine::makeReadyFuture();
  auto self = shared_from_this();
  // A loaded index is changed at once and only its save is queued. Without one, loading, removing
  // and saving form a single step, so no other queued write can fall between them.
  if (index_) return engine::toFuture(ControllerTasks::removeFromIndex(self, index_, std::move(ids)));
  return chain([self, ids] { return engine::toFuture(ControllerTasks::pruneStored(self, ids)); });
}

engine::Future<std::optional<QSet<QString>>> VisualSearchControllerImpl::persistedIds() {
  return engine::toFuture(ControllerTasks::persistedIds(shared_from_this()));
}

QSet<QString> VisualSearchControllerImpl::failedIds() const { return indexer_ ? indexer_->failedIds() : seededFailed_; }

void VisualSearchControllerImpl::seedFailedIds(const QSet<QString>& ids) {
  // The set outlives the session, as clearPrepared() leaves it alone, and each prepare() hands it
  // to its new indexer.
  seededFailed_.unite(ids);
  if (indexer_) indexer_->seedFailed(ids);
}

engine::Future<std::vector<SearchHit>> VisualSearchControllerImpl::searchByText(
    const QString& text, const QStringList& exclude, const std::optional<QStringList>& include) {
  return engine::toFuture(ControllerTasks::searchByText(shared_from_this(), text, exclude, include));
}

engine::Future<std::vector<SearchHit>> VisualSearchControllerImpl::searchByObject(
    const QImage& image, const QRectF& region, const QStringList& exclude, const std::optional<QStringList>& include,
    const std::optional<QString>& text) {
  return engine::toFuture(ControllerTasks::searchByObject(shared_from_this(), image, region, exclude, include, text));
}

engine::Future<void> VisualSearchControllerImpl::prepareText(
    std::function<engine::Future<QByteArray>()> readModel,
    std::function<engine::Future<std::shared_ptr<QueryTokenizer>>()> loadTokenizer) {
  auto self = shared_from_this();
  const engine::Future<bool> once = prepareTextOnce_.obtain([self, readModel, loadTokenizer] {
    return engine::toFuture(ControllerTasks::prepareText(self, readModel, loadTokenizer));
  });
  return once.then(nullptr, [](const engine::Future<bool>& done) { done.result(); });
}

void VisualSearchControllerImpl::disableText() {
  // Makes a prepareText() that is still reading fail when it resumes, instead of installing its
  // embedder.
  ++textGeneration_;
  (void)prepareTextOnce_.dispose([](bool) { return engine::makeReadyFuture(); });
  if (textEmbedder_) textEmbedder_->dispose();
  textEmbedder_.reset();
}

void VisualSearchControllerImpl::clearPrepared() {
  worker_.reset();
  index_.reset();
  indexer_.reset();
}

void VisualSearchControllerImpl::releaseSession() {
  ++sessionGeneration_;
  disableText();
  clearPrepared();
  (void)prepareOnce_.dispose([](bool) { return engine::makeReadyFuture(); });
  state_ = VisualSearchState::disabled;
}

engine::Future<void> VisualSearchControllerImpl::disable() {
  return engine::toFuture(ControllerTasks::disable(shared_from_this()));
}

engine::Future<void> VisualSearchControllerImpl::chain(std::function<engine::Future<void>()> step) {
  const engine::Future<void> own = engine::toFuture(ControllerTasks::chainStep(saveChain_, std::move(step)));
  // The caller gets the step with its error, while the chain keeps a version that always succeeds.
  // If save A fails, A's caller sees it and save B still runs.
  saveChain_ = engine::toFuture(ControllerTasks::settled(own));
  return own;
}

engine::Future<void> VisualSearchControllerImpl::saveIndex(std::shared_ptr<VisualIndex> index) {
  const std::weak_ptr<VisualSearchControllerImpl> weak = weak_from_this();
  return chain([weak, index] {
    const auto self = weak.lock();
    // Tested when the step's turn comes, not when it was queued, since the session may end in
    // between. The weak pointer lets the controller go while saves wait.
    if (!self || self->index_ != index) return engine::makeReadyFuture();  // another session's index
    return self->store_.save(visualIndexBlobName(), index);
  });
}

engine::Future<void> VisualSearchControllerImpl::deleteIndexBlob() {
  // The step owns a copy of the store, so the deletion does not depend on the controller still
  // existing.
  IndexStore store = store_;
  return chain([store] { return store.remove(visualIndexBlobName()); });
}

}  // namespace orlimar
