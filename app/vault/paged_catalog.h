#pragma once

// The lazily paged reader over one timeline query of the vault catalog: the
// gallery creates one per section and hidden mode and hands it to the
// timeline rows, the selection code and the viewer.
//
//   PagedCatalogQuery pager(vault, /*media*/ true, /*hiddenMode*/ 0, useOriginTime,
//                           [this] { relayout(); }, [this](const VaultItemList& page) { warm(page); });
//   co_await pager.open();
//   auto first = co_await pager.item(0);
//
// Items are read in pages of 256 on demand; at most 16 pages stay in memory
// (least recently used evicted) and at most 8 page reads run while
// prefetching. Positions come in two kinds: raw positions of the native query
// and visible positions, which skip items hidden locally (exclude()) until
// the native catalog catches up. A query the core no longer knows is re-opened
// once per stale generation and the request retried; results that arrive for
// an older generation are dropped and asked again. After close() every
// operation answers nothing and makes no native call.
//
// UI thread only. The lists handed out are shared and immutable.

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class AppVault;

// An immutable list of items; compare by identity to see whether it changed.
using VaultItemList = std::shared_ptr<const std::vector<VaultItem>>;
using VaultIdList = std::shared_ptr<const std::vector<QString>>;
using CatalogSectionList = std::shared_ptr<const std::vector<CatalogQuerySection>>;

namespace detail {
class VaultPagedQuery;
}

class PagedCatalogQuery {
 public:
  static constexpr qint64 kPageSize = 256;
  static constexpr int kPageCacheLimit = 16;
  static constexpr int kInFlightLimit = 8;
  static constexpr int kExclusionLookups = 8;
  static constexpr qint64 kRangeReadChunk = 16384;
  static constexpr int kRangeReadsInFlight = 2;

  // Nothing is opened yet. `excluded`: ids hidden locally from the start.
  PagedCatalogQuery(std::shared_ptr<AppVault> vault, bool media, int hiddenMode, bool useOriginTime,
                    std::function<void()> onChanged = {},
                    std::function<void(const VaultItemList& page)> onPageLoaded = {}, const QStringList& excluded = {});
  // Closes the reader when close() was not called.
  ~PagedCatalogQuery();
  PagedCatalogQuery(const PagedCatalogQuery&) = delete;
  PagedCatalogQuery& operator=(const PagedCatalogQuery&) = delete;

  const std::shared_ptr<AppVault>& vault() const;
  bool media() const;
  int hiddenMode() const;
  bool useOriginTime() const;

  // Opens the native query once; concurrent callers share the pending open.
  // onChanged runs after each (re)open.
  engine::Future<void> open();
  bool isOpen() const;
  bool isClosed() const;
  // Raised on every (re)open of the native query, and on every change of
  // the local exclusions: positions handed out before are stale.
  quint64 openGeneration() const;
  quint64 exclusionRevision() const;

  // Visible total: the query's total minus the locally excluded positions.
  qint64 total() const;
  // The page (of raw positions) that holds a visible index.
  qint64 pageOf(qint64 visibleIndex) const;

  // The item at a visible index, loading its page when needed; none outside
  // 0 .. total() − 1 or after close().
  engine::Future<std::optional<VaultItem>> item(qint64 visibleIndex);
  // The item at a visible index from a loaded page only; marks the page used.
  std::optional<VaultItem> peek(qint64 visibleIndex);
  // The visible index of an item; none when it is excluded or not in the query.
  engine::Future<std::optional<qint64>> indexOf(const QString& id);
  // The visible index when the item is in a loaded page.
  std::optional<qint64> loadedIndexOf(const QString& id) const;
  // Every loaded, not excluded item in page order (the same list until the
  // loaded pages or the exclusions change).
  VaultItemList loadedItems();
  // id → visible index of every loaded, not excluded item.
  std::shared_ptr<const QHash<QString, qint64>> loadedIndexById();
  // Month (yearly false) or year sections in visible positions; sections
  // whose items are all excluded are left out.
  CatalogSectionList sections(bool yearly);

  // Starts background loads of the index's page and its neighbours.
  void prefetchAround(qint64 visibleIndex);
  // Hands every loaded, not excluded item between two visible indices to
  // `visitor`, page by page; stops when `current` answers false. Fails with
  // VaultStateError "catalog changed while visiting range" when the query was
  // re-opened, re-excluded or closed during the walk.
  engine::Future<void> visitRange(qint64 a, qint64 b,
                                  std::function<engine::Future<void>(const VaultItemList& items)> visitor,
                                  std::function<bool()> current = {});

  // The same walk in reads of up to kRangeReadChunk items that leave the
  // page cache alone: for walks over the whole query (select all).
  engine::Future<void> readRange(qint64 a, qint64 b,
                                 std::function<engine::Future<void>(const VaultItemList& items)> visitor,
                                 std::function<bool()> current = {});
  // readRange reading only the ids: for walks that collect ids (selection).
  engine::Future<void> readRangeIds(qint64 a, qint64 b,
                                    std::function<engine::Future<void>(const VaultIdList& ids)> visitor,
                                    std::function<bool()> current = {});

  // Hides ids locally until the native catalog catches up.
  engine::Future<void> exclude(const QStringList& ids);
  // Takes ids back out of the local exclusions (no native call).
  void restore(const QStringList& ids);

  // Listeners of one page: told when it was stored, evicted, or its load
  // went stale. Answers an id for removePageListener.
  quint64 addPageListener(qint64 page, std::function<void()> listener);
  void removePageListener(qint64 page, quint64 listenerId);

  // Ends the reader for good and closes the native query.
  engine::Future<void> close();

 private:
  std::shared_ptr<detail::VaultPagedQuery> impl_;
};

}  // namespace orlimar
