#pragma once

// Which item the viewer shows at an index: from the ready list the opener
// handed over, or, on the paged timeline, loaded one index at a time through
// the opener's loader (at most one load per index, at most 96 loaded items
// kept, never the current one dropped). UI thread only.

#include <QHash>
#include <QObject>

#include <functional>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

namespace orlimar {

class ViewerItems final : public QObject {
  Q_OBJECT

 public:
  using Loader = std::function<engine::Future<std::optional<VaultItem>>(qint64 index)>;
  static constexpr int kMaxLoaded = 96;

  // items non-empty: the list is the whole listing (totalCount and loader
  // unused); otherwise totalCount pages loaded through loader.
  ViewerItems(std::vector<VaultItem> items, std::optional<qint64> totalCount, Loader loader, QObject* parent = nullptr);

  qint64 count() const;
  // None outside 0 … count − 1, while not loaded and when the load failed.
  std::optional<VaultItem> itemAt(qint64 index) const;
  // The item, loading it when needed; none for an index out of range, a
  // failed load (until clearFailure) or a loader failure.
  engine::Future<std::optional<VaultItem>> ensureItem(qint64 index);
  // Records a loaded item (none: the load failed) as the newest entry.
  void remember(qint64 index, std::optional<VaultItem> item);
  // A load of index finished without an item and was not retried since.
  bool loadFailed(qint64 index) const;
  // Forgets the failure so the next ensureItem loads again.
  void clearFailure(qint64 index);
  bool isLoading(qint64 index) const { return loads_.contains(index); }
  // The index that trimming never drops.
  void setCurrent(qint64 index) { current_ = index; }
  // Loaded indexes, oldest first.
  std::vector<qint64> loadedIndexes() const;

 signals:
  // A load ended (with or without an item) and was remembered.
  void loaded(qint64 index);

 private:
  using Entry = std::pair<qint64, std::optional<VaultItem>>;
  const Entry* entry(qint64 index) const;

  std::vector<VaultItem> items_;
  std::optional<qint64> totalCount_;
  Loader loader_;
  std::list<Entry> loaded_;  // oldest first
  QHash<qint64, std::list<Entry>::iterator> loadedIndex_;
  QHash<qint64, std::pair<quint64, engine::Future<std::optional<VaultItem>>>> loads_;
  quint64 loadSerial_ = 0;
  qint64 current_ = 0;
};

}  // namespace orlimar
