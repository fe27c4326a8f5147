#pragma once

// Fills the visual index: every item's image bytes embedded into one vector and stored under its id.
//
//   auto indexer = std::make_shared<VectorIndexer>(embed, std::make_shared<NativeVectorSink>(index));
//   IndexProgress p = co_await indexer->backfill(ids, imageSource, onIndexed, onProgress, false, shouldStop);
//
// An item that has no image bytes is remembered as failed (skipped by later runs until a refresh);
// an item whose source or embedding throws counts as failed for this run only. UI thread only.

#include "engine/async/future.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class VisualIndex;

struct IndexProgress {
  int done = 0;
  int total = 0;
  int failed = 0;
  friend bool operator==(const IndexProgress&, const IndexProgress&) = default;
  // "IndexProgress(5+1/9)": done, failed, total.
  QString toString() const;
};

// Where the indexer stores vectors: one native index.
class NativeVectorSink {
 public:
  explicit NativeVectorSink(std::shared_ptr<VisualIndex> index) : index_(std::move(index)) {}
  engine::Future<void> upsert(const QString& id, const std::vector<float>& vector);

 private:
  std::shared_ptr<VisualIndex> index_;
};

class VectorIndexer : public std::enable_shared_from_this<VectorIndexer> {
 public:
  using Embed = std::function<engine::Future<std::vector<float>>(const QByteArray& bytes)>;
  using ImageSource = std::function<engine::Future<std::optional<QByteArray>>(const QString& id)>;

  VectorIndexer(Embed embed, std::shared_ptr<NativeVectorSink> sink);

  void seed(const QStringList& ids);
  void seedFailed(const QSet<QString>& ids);
  // Ids that left the index are no longer known to be indexed (so a later run embeds them again).
  void forget(const QStringList& ids);
  int indexedCount() const { return int(indexed_.size()); }
  QSet<QString> indexedIds() const { return indexed_; }
  QSet<QString> failedIds() const { return failed_; }

  // Embeds the ids in order; with refreshExisting false, ids already indexed count as done and ids
  // remembered as failed count as failed without another try. shouldStop is asked before each id
  // and after each wait.
  engine::Future<IndexProgress> backfill(QStringList ids, ImageSource source, std::function<void()> onIndexed,
                                         std::function<void(IndexProgress)> onProgress, bool refreshExisting,
                                         std::function<bool()> shouldStop);

 private:
  Embed embed_;
  std::shared_ptr<NativeVectorSink> sink_;
  QSet<QString> indexed_;
  QSet<QString> failed_;
};

}  // namespace orlimar
