/*
 * Runs a list of ids one at a time through source, embed and sink, and keeps two sets that let
 * later runs skip work: ids whose vector was stored and ids that had no image. The seed methods
 * fill these sets from outside, and backfill reads and updates them as it goes. The loop is a
 * coroutine working on the indexer's own sets, so the indexer has to outlive every wait.
 */
#include "vsearch/indexer.h"

#include "vault/bridge/native_handles.h"

#include <QCoro/QCoroTask>

namespace orlimar {

QString IndexProgress::toString() const {
  return QStringLiteral("IndexProgress(%1+%2/%3)").arg(done).arg(failed).arg(total);
}

engine::Future<void> NativeVectorSink::upsert(const QString& id, const std::vector<float>& vector) {
  return index_->upsert(id, vector);
}

VectorIndexer::VectorIndexer(Embed embed, std::shared_ptr<NativeVectorSink> sink)
    : embed_(std::move(embed)), sink_(std::move(sink)) {}

void VectorIndexer::seed(const QStringList& ids) {
  for (const QString& id : ids) indexed_.insert(id);
}

void VectorIndexer::seedFailed(const QSet<QString>& ids) { failed_.unite(ids); }

// Touches neither the failed set nor the vector in the sink.
void VectorIndexer::forget(const QStringList& ids) {
  for (const QString& id : ids) indexed_.remove(id);
}

namespace {

// self is not read in the body: it keeps the indexer alive, because indexed and failedSet point
// into it across the waits.
QCoro::Task<IndexProgress> backfillTask(std::shared_ptr<VectorIndexer> self, VectorIndexer::Embed embed,
                                        std::shared_ptr<NativeVectorSink> sink, QSet<QString>* indexed,
                                        QSet<QString>* failedSet, QStringList ids, VectorIndexer::ImageSource source,
                                        std::function<void()> onIndexed, std::function<void(IndexProgress)> onProgress,
                                        bool refreshExisting, std::function<bool()> shouldStop) {
  // total counts duplicates. In a plain run of a, a the second a finds the first one's entry,
  // giving 2 done of 2.
  IndexProgress progress{0, int(ids.size()), 0};
  const auto stop = [&] { return shouldStop && shouldStop(); };
  const auto report = [&] {
    if (onProgress) onProgress(progress);
  };
  for (const QString& id : ids) {
    if (stop()) break;
    if (!refreshExisting && indexed->contains(id)) {
      ++progress.done;
      report();
      continue;
    }
    if (!refreshExisting && failedSet->contains(id)) {
      ++progress.failed;
      report();
      continue;
    }
    bool stopped = false;
    try {
      const auto reading = source(id);
      const std::optional<QByteArray> bytes = co_await reading;
      // Asked before the result is judged, so an item interrupted by a stop is not remembered as
      // failed.
      if (stop()) {
        stopped = true;
      } else if (!bytes) {
        failedSet->insert(id);
        ++progress.failed;
      } else {
        const auto embedding = embed(*bytes);
        const std::vector<float> vector = co_await embedding;
        if (stop()) {
          stopped = true;
        } else {
          const auto storing = sink->upsert(id, vector);
          co_await storing;
          // Recorded only once the sink has finished, with no stop check in between, so a vector
          // that was stored is also known here.
          indexed->insert(id);
          failedSet->remove(id);
          ++progress.done;
          if (onIndexed) onIndexed();
        }
      }
    } catch (...) {
      if (stop())
        stopped = true;
      else
        ++progress.failed;  // this run only: the next run tries the item again
    }
    // The interrupted item is in neither count and is not reported, so done plus failed stays
    // below total.
    if (stopped) break;
    report();
  }
  co_return progress;
}

}  // namespace

engine::Future<IndexProgress> VectorIndexer::backfill(QStringList ids, ImageSource source,
                                                      std::function<void()> onIndexed,
                                                      std::function<void(IndexProgress)> onProgress,
                                                      bool refreshExisting, std::function<bool()> shouldStop) {
  // Needs an indexer owned by a shared_ptr; otherwise this throws std::bad_weak_ptr.
  auto self = shared_from_this();
  return engine::toFuture(backfillTask(self, embed_, sink_, &self->indexed_, &self->failed_, std::move(ids),
                                       std::move(source), std::move(onIndexed), std::move(onProgress), refreshExisting,
                                       std::move(shouldStop)));
}

}  // namespace orlimar
