/*
 * Presents a catalog query of the vault as one long list, read page by page, with excluded items
 * hidden. PagedCatalogQuery only forwards to a shared VaultPagedQuery, whose coroutines hold a
 * reference to it while they run. A visible index is turned into a raw position, then looked up in
 * the page cache, among the loads under way, and last in the core. Opening again replaces the
 * query and raises a generation number, which code compares after a wait to notice that its
 * positions are out of date. No lock guards the state, so calls and continuations must run on one
 * thread.
 */
#include "vault/paged_catalog.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "vault/bridge/native_handles.h"
#include "vault/vault_errors.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>
#include <deque>
#include <map>

namespace orlimar {
namespace detail {
namespace {

using RawIndexMap = QHash<QString, qint64>;

// One shared empty list, never null, so callers can use page->size() without a check.
VaultItemList emptyList() {
  static const VaultItemList empty = std::make_shared<const std::vector<VaultItem>>();
  return empty;
}

// The id of an entry of a range read.
const QString& idOf(const VaultItem& item) { return item.id; }
// This overload lets readRangeWith filter lists of items and lists of bare ids with the same code.
const QString& idOf(const QString& id) { return id; }

// The local time zone's offset from UTC in whole minutes, now, as the core
// reads it (two's complement of a signed value).
uint32_t timeZoneOffsetMinutes() {
  // Five hours behind UTC is -18000 s, so -300 minutes, passed as 4294966996.
  return static_cast<uint32_t>(static_cast<int32_t>(QDateTime::currentDateTime().offsetFromUtc() / 60));
}

// Runs a callback of the reader's owner; a failure there must not break the
// reader's own bookkeeping.
template<typename F>
void callOwner(const char* what, F&& f) {
  try {
    f();
  } catch (...) {
    engine::reportFailure(QString::fromLatin1(what), std::current_exception());
  }
}

}  // namespace

// Works with two numberings: a raw position is the core's index within the query, a visible index
// skips the excluded positions. The cached pages, exclusion positions and sections belong to the
// current query_, so doOpen swaps them together with no wait in between.
class VaultPagedQuery : public std::enable_shared_from_this<VaultPagedQuery> {
 public:
  static constexpr qint64 kPage = PagedCatalogQuery::kPageSize;

  VaultPagedQuery(std::shared_ptr<AppVault> vault, bool media, int hiddenMode, bool useOriginTime,
                  std::function<void()> onChanged, std::function<void(const VaultItemList&)> onPageLoaded,
                  const QStringList& excluded)
      : vault_(std::move(vault)),
        media_(media),
        hiddenMode_(static_cast<uint8_t>(hiddenMode)),
        useOriginTime_(useOriginTime),
        onChanged_(std::move(onChanged)),
        onPageLoaded_(std::move(onPageLoaded)) {
    // Only the ids are recorded here; their positions are looked up by the first open.
    addExcluded(excluded);
  }

  // ---- plain state ------------------------------------------------------------

  const std::shared_ptr<AppVault>& vault() const { return vault_; }
  bool media() const { return media_; }
  int hiddenMode() const { return hiddenMode_; }
  bool useOriginTime() const { return useOriginTime_; }
  bool isOpen() const { return query_ != nullptr; }
  bool isClosed() const { return closed_; }
  quint64 openGeneration() const { return openGeneration_; }
  quint64 exclusionRevision() const { return exclusionRevision_; }

  // Zero before the first open and after close, which makes the range checks of the readers reject
  // every index.
  qint64 rawTotal() const { return query_ ? static_cast<qint64>(query_->total) : 0; }
  // Subtracts positions, not ids: an excluded id that the query does not contain must not lower
  // the total.
  qint64 total() const { return rawTotal() - static_cast<qint64>(excludedSorted_.size()); }
  // Pages are cut from raw positions, so an exclusion moves visible indexes but leaves cached
  // pages usable.
  qint64 pageOf(qint64 visibleIndex) const { return rawIndex(visibleIndex) / kPage; }

  // Excluded raw positions strictly below `raw`.
  qint64 excludedBefore(qint64 raw) const {
    // With raw positions 2 and 5 excluded, raw 5 gives 1 and raw 6 gives 2.
    return std::lower_bound(excludedSorted_.begin(), excludedSorted_.end(), raw) - excludedSorted_.begin();
  }
  // With 2 and 5 excluded, raw 6 becomes 6 - 2 = 4. An excluded position maps to the visible index
  // of the next one shown: raw 5 gives 4 too.
  qint64 visibleIndex(qint64 raw) const { return raw - excludedBefore(raw); }
  // The raw position of the visible-th position that is not excluded.
  qint64 rawIndex(qint64 visible) const {
    // excludedSorted_[k] - k is the number of visible positions ahead of the k-th excluded one,
    // and it never falls because the positions are sorted and distinct. The search counts the
    // entries for which it is at most visible. With 2 and 5 excluded these values are 2 and 4, so
    // visible 2 skips one and gives raw 3, while visible 4 skips both and gives raw 6.
    std::size_t lo = 0;
    std::size_t hi = excludedSorted_.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (visible < excludedSorted_[mid] - static_cast<qint64>(mid))
        hi = mid;
      else
        lo = mid + 1;
    }
    return visible + static_cast<qint64>(lo);
  }

  // ---- opening ----------------------------------------------------------------

  engine::Future<void> open() {
    // Callers that arrive while an open is running share it. Once it has ended, another call opens
    // the query anew, even if one is in place.
    if (opening_.isValid()) return opening_;
    engine::Promise<void> promise;
    opening_ = promise.future();
    // A copy is returned because runOpen may finish at once and clear opening_.
    const auto pending = opening_;
    runOpen(promise, pending);
    return pending;
  }

  // ---- reads -----------------------------------------------------------------

  QCoro::Task<std::optional<VaultItem>> item(qint64 visible) {
    // Holds the object until the coroutine ends, even if the owning PagedCatalogQuery is destroyed
    // during a wait.
    const auto keep = shared_from_this();
    for (;;) {
      // Repeated on each round, since a re-open or an exclusion can shrink the list. It does not
      // open the query: before the first open the total is 0 and the answer is empty.
      if (visible < 0 || visible >= total()) co_return std::nullopt;
      const quint64 generation = openGeneration_;
      const quint64 exclusions = exclusionRevision_;
      const qint64 raw = rawIndex(visible);
      const VaultItemList page = co_await loadPage(raw / kPage, false);
      if (closed_) co_return std::nullopt;
      if (generation != openGeneration_ || exclusions != exclusionRevision_) continue;  // positions moved: ask again
      const auto offset = static_cast<std::size_t>(raw % kPage);
      if (offset < page->size()) co_return (*page)[offset];
      co_return std::nullopt;
    }
  }

  std::optional<VaultItem> peek(qint64 visible) {
    if (visible < 0 || visible >= total()) return std::nullopt;
    const qint64 raw = rawIndex(visible);
    const auto it = pages_.find(raw / kPage);
    if (it == pages_.end()) return std::nullopt;
    const VaultItemList page = it->second;
    // Counts as a use, so pages that are on view stay in the cache; no read is started here.
    touch(raw / kPage);
    const auto offset = static_cast<std::size_t>(raw % kPage);
    if (offset < page->size()) return (*page)[offset];
    return std::nullopt;
  }

  QCoro::Task<std::optional<qint64>> indexOf(QString id) {
    const auto keep = shared_from_this();
    bool retried = false;
    for (;;) {
      // Goes from cheap to costly: the exclusion set, the loaded pages, then a lookup in the core.
      if (excludedIds_.contains(id)) co_return std::nullopt;
      if (const auto loaded = loadedIndexOf(id)) co_return loaded;
      if (!query_) co_await open();
      if (!query_ || closed_) co_return std::nullopt;
      const quint64 generation = openGeneration_;
      std::optional<uint64_t> raw;
      // The exception is stored and handled below because C++ does not allow co_await inside a
      // catch block.
      std::exception_ptr failure;
      try {
        raw = co_await vault_->catalogQueryIndex(query_->queryId, id);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // A failed lookup is taken as a sign of a stale query: it is re-opened and asked once
        // more, and a second failure goes to the caller.
        if (retried || closed_) std::rethrow_exception(failure);
        co_await reopenAfter(generation);
        retried = true;
        continue;
      }
      // The id may have been excluded while the lookup was waiting.
      if (closed_ || excludedIds_.contains(id)) co_return std::nullopt;
      // The answer is a position in a query that has since been replaced, so it is dropped and
      // asked for again.
      if (generation != openGeneration_) continue;
      if (!raw) co_return std::nullopt;
      co_return visibleIndex(static_cast<qint64>(*raw));
    }
  }

  std::optional<qint64> loadedIndexOf(const QString& id) const {
    if (excludedIds_.contains(id)) return std::nullopt;
    if (const auto raw = rawInLoadedPages(id)) return visibleIndex(*raw);
    return std::nullopt;
  }

  VaultItemList loadedItems() {
    // The same pointer comes back until the pages or exclusions change. The map is ordered by
    // page, so items are in catalog order, with gaps where pages are not loaded.
    if (loadedItemsCache_) return loadedItemsCache_;
    auto items = std::make_shared<std::vector<VaultItem>>();
    for (const auto& [page, list] : pages_)
      for (const VaultItem& item : *list)
        if (!excludedIds_.contains(item.id)) items->push_back(item);
    loadedItemsCache_ = std::move(items);
    return loadedItemsCache_;
  }

  std::shared_ptr<const QHash<QString, qint64>> loadedIndexById() {
    // The map is rebuilt only when loadedRevision_ has moved, which happens when a page arrives or
    // is evicted, or when exclusion positions are set.
    if (indexByIdCache_ && indexByIdRevision_ == loadedRevision_) return indexByIdCache_;
    indexByIdRevision_ = loadedRevision_;
    auto map = std::make_shared<QHash<QString, qint64>>();
    for (const auto& [page, list] : pages_)
      for (std::size_t i = 0; i < list->size(); ++i) {
        const VaultItem& item = (*list)[i];
        if (!excludedIds_.contains(item.id)) map->insert(item.id, visibleIndex(page * kPage + qint64(i)));
      }
    indexByIdCache_ = std::move(map);
    return indexByIdCache_;
  }

  CatalogSectionList sections(bool yearly) {
    static const CatalogSectionList none = std::make_shared<const std::vector<CatalogQuerySection>>();
    if (!query_) return none;
    CatalogSectionList& cache = yearly ? yearSections_ : monthSections_;
    if (cache) return cache;
    const auto& native = yearly ? query_->yearSections : query_->monthSections;
    // Nothing hidden: hand out the query's own list, the same one until it is re-opened.
    if (excludedSorted_.empty()) return CatalogSectionList(query_, &native);
    auto shifted = std::make_shared<std::vector<CatalogQuerySection>>();
    for (std::size_t i = 0; i < native.size(); ++i) {
      const auto first = static_cast<qint64>(native[i].firstIndex);
      // A section ends where the next one begins, and the last one at the end of the query.
      const qint64 end = i + 1 < native.size() ? static_cast<qint64>(native[i + 1].firstIndex) : rawTotal();
      const qint64 visibleFirst = first - excludedBefore(first);
      // Drops a section whose items are all hidden. With sections starting at 0, 2 and 4 and raw 2
      // and 3 excluded, the second would run from 2 to 2 and goes; the third starts at 4 - 2 = 2.
      if (visibleFirst < end - excludedBefore(end))
        shifted->push_back(CatalogQuerySection{static_cast<uint64_t>(visibleFirst), native[i].timeMs});
    }
    cache = std::move(shifted);
    return cache;
  }

  void prefetchAround(qint64 visible) {
    if (closed_ || total() == 0) return;
    const qint64 centre = pageOf(std::clamp<qint64>(visible, 0, total() - 1));
    // The centre page goes first, so that it gets the slot if the in-flight limit leaves only one.
    for (const qint64 page : {centre, centre - 1, centre + 1}) {
      if (inFlight_ >= PagedCatalogQuery::kInFlightLimit) return;
      if (page < 0 || page * kPage >= rawTotal() || pages_.count(page)) continue;
      engine::toFuture(loadPage(page, true));  // failures of a prefetch are of no interest
    }
  }

  // Hands the visitor the visible items between a and b, one page at a time and in order, waiting
  // for it before the next page. The ends may come in either order and are clamped to the list.
  // The pages go through the cache, so a long range pushes out pages that were in use.
  QCoro::Task<> visitRange(qint64 a, qint64 b, std::function<engine::Future<void>(const VaultItemList&)> visitor,
                           std::function<bool()> current) {
    const auto keep = shared_from_this();
    const auto stillWanted = [&current] { return !current || current(); };
    if (!query_) co_await open();
    const qint64 count = total();
    if (count == 0) co_return;
    const qint64 lo = rawIndex(std::clamp<qint64>(std::min(a, b), 0, count - 1));
    const qint64 hi = rawIndex(std::clamp<qint64>(std::max(a, b), 0, count - 1));
    // lo and hi hold only for this query and this set of exclusions; if either changes, the visit
    // fails rather than skip or repeat items.
    const quint64 generation = openGeneration_;
    const quint64 exclusions = exclusionRevision_;
    for (qint64 p = lo / kPage; p <= hi / kPage; ++p) {
      if (!stillWanted()) co_return;
      const VaultItemList page = co_await loadPage(p, false);
      if (!stillWanted()) co_return;
      if (closed_ || generation != openGeneration_ || exclusions != exclusionRevision_)
        throw VaultStateError(QStringLiteral("catalog changed while visiting range"));
      // If a page held 100 items, the raw range 250 to 420 would take 50 to 99 of page 2, all of
      // page 3 and 0 to 20 of page 4.
      const auto from = static_cast<std::size_t>(std::max<qint64>(lo - p * kPage, 0));
      const auto to = static_cast<std::size_t>(std::min<qint64>(hi - p * kPage + 1, qint64(page->size())));
      auto chosen = std::make_shared<std::vector<VaultItem>>();
      // Excluded items still sit in the raw pages, so they are filtered by id; this also hides ids
      // whose positions are not resolved yet.
      for (std::size_t i = from; i < to; ++i)
        if (!excludedIds_.contains((*page)[i].id)) chosen->push_back((*page)[i]);
      if (chosen->empty()) continue;
      const VaultItemList list = std::move(chosen);
      const auto visited = visitor(list);
      co_await visited;
    }
  }

  // Reads the range in large native reads past the page cache, the next read
  // started while the visitor handles the current one. `read(queryId, at, n)`
  // asks the core for n raw positions from at; the entries are VaultItems or ids.
  template<class Entry, class Read>
  QCoro::Task<> readRangeWith(
      qint64 a, qint64 b, Read read,
      std::function<engine::Future<void>(const std::shared_ptr<const std::vector<Entry>>&)> visitor,
      std::function<bool()> current) {
    const auto keep = shared_from_this();
    const auto stillWanted = [&current] { return !current || current(); };
    if (!query_) co_await open();
    const qint64 count = total();
    if (count == 0 || !query_) co_return;
    const qint64 lo = rawIndex(std::clamp<qint64>(std::min(a, b), 0, count - 1));
    const qint64 hi = rawIndex(std::clamp<qint64>(std::max(a, b), 0, count - 1));
    const quint64 generation = openGeneration_;
    const quint64 exclusions = exclusionRevision_;
    // Kept in a local because query_ can be replaced or cleared during a wait.
    const uint64_t queryId = query_->queryId;
    constexpr qint64 kChunk = PagedCatalogQuery::kRangeReadChunk;
    std::deque<engine::Future<std::vector<Entry>>> pending;
    qint64 next = lo;
    // Tops the queue up to the limit. The last read is cut short: with a chunk of 500, the range 0
    // to 1199 would be read as 500, 500 and 200.
    const auto fill = [&] {
      for (; next <= hi && pending.size() < std::size_t(PagedCatalogQuery::kRangeReadsInFlight); next += kChunk)
        pending.push_back(read(queryId, uint64_t(next), uint32_t(std::min(kChunk, hi - next + 1))));
    };
    fill();
    while (!pending.empty()) {
      // Taken from the front, so the visitor sees the chunks in catalog order whichever read
      // finishes first.
      const engine::Future<std::vector<Entry>> first = pending.front();
      pending.pop_front();
      std::vector<Entry> entries = co_await first;
      if (!stillWanted()) co_return;
      if (closed_ || generation != openGeneration_ || exclusions != exclusionRevision_)
        throw VaultStateError(QStringLiteral("catalog changed while visiting range"));
      // Placed after the checks, so that an abandoned range starts no more reads, and before the
      // visitor, so that the next read overlaps its work.
      fill();
      if (!excludedIds_.isEmpty())
        std::erase_if(entries, [this](const Entry& entry) { return excludedIds_.contains(idOf(entry)); });
      if (entries.empty()) continue;
      const auto list = std::make_shared<const std::vector<Entry>>(std::move(entries));
      const auto visited = visitor(list);
      co_await visited;
    }
  }

  QCoro::Task<> readRange(qint64 a, qint64 b, std::function<engine::Future<void>(const VaultItemList& items)> visitor,
                          std::function<bool()> current) {
    const auto read = [this](uint64_t queryId, uint64_t at, uint32_t n) {
      return vault_->catalogQueryPage(queryId, at, n);
    };
    auto reading = readRangeWith<VaultItem>(a, b, read, std::move(visitor), std::move(current));
    co_await reading;
  }

  QCoro::Task<> readRangeIds(qint64 a, qint64 b, std::function<engine::Future<void>(const VaultIdList& ids)> visitor,
                             std::function<bool()> current) {
    // Fetches ids alone, for callers that do not need the full items.
    const auto read = [this](uint64_t queryId, uint64_t at, uint32_t n) {
      return vault_->catalogQueryPageIds(queryId, at, n);
    };
    auto reading = readRangeWith<QString>(a, b, read, std::move(visitor), std::move(current));
    co_await reading;
  }

  // ---- exclusions ---------------------------------------------------------------

  QCoro::Task<> exclude(QStringList ids) {
    const auto keep = shared_from_this();
    if (closed_) co_return;
    // From here on the ids are filtered out of items by id; total() and the index mapping change
    // only when the positions have been resolved and set below.
    addExcluded(ids);
    ++excludeRequestRevision_;
    loadedItemsCache_.reset();
    if (!query_) {
      co_await open();  // the open resolves the exclusions and reports the change
      co_return;
    }
    const quint64 generation = openGeneration_;
    RawIndexMap resolved;
    bool failed = false;
    try {
      auto resolving = engine::toFuture(resolveExclusions(query_));
      resolved = co_await resolving;
    } catch (...) {
      failed = true;
    }
    if (failed) {
      co_await reopenAfter(generation);  // the re-open resolves them again
      co_return;
    }
    // A re-open in the meantime has resolved the exclusions for its own query, and these positions
    // belong to the old one.
    if (closed_ || generation != openGeneration_) co_return;
    setExclusions(std::move(resolved));
    notifyChanged();
  }

  void restore(const QStringList& ids) {
    if (closed_) return;
    for (const QString& id : ids) {
      if (excludedIds_.remove(id)) excludedOrder_.removeAll(id);
    }
    // Makes a running resolveExclusions start over, or it would bring the restored ids back as
    // excluded.
    ++excludeRequestRevision_;
    loadedItemsCache_.reset();
    // The remaining exclusions keep their raw positions, so no lookup is needed and the change
    // takes effect before this returns.
    RawIndexMap kept;
    for (auto it = excludedRaw_.cbegin(); it != excludedRaw_.cend(); ++it)
      if (excludedIds_.contains(it.key())) kept.insert(it.key(), it.value());
    setExclusions(std::move(kept));
    notifyChanged();
  }

  // ---- listeners ----------------------------------------------------------------

  quint64 addPageListener(qint64 page, std::function<void()> listener) {
    // Ids start at 1 and are not reused within this object.
    const quint64 id = ++nextListenerId_;
    pageListeners_[page].emplace(id, std::move(listener));
    return id;
  }

  void removePageListener(qint64 page, quint64 id) {
    const auto it = pageListeners_.find(page);
    if (it == pageListeners_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) pageListeners_.erase(it);
  }

  // ---- closing ------------------------------------------------------------------

  engine::Future<void> close() {
    // A second call returns a finished future at once, without waiting for the native close that
    // the first one began.
    if (closed_) return engine::makeReadyFuture();
    closed_ = true;
    // Reads still waiting see another generation when they resume, besides closed_.
    ++openGeneration_;
    const auto query = std::exchange(query_, nullptr);
    excludedIds_.clear();
    excludedOrder_.clear();
    setExclusions({});
    pages_.clear();
    pageLoads_.clear();
    lru_.clear();
    pageListeners_.clear();
    indexByIdCache_.reset();
    indexByIdRevision_ = 0;
    if (!query) return engine::makeReadyFuture();
    return vault_->closeCatalogQuery(query->queryId);
  }

 private:
  using Query = std::shared_ptr<const CatalogQueryOpen>;

  void addExcluded(const QStringList& ids) {
    for (const QString& id : ids) {
      // Keeps the set and the ordered list in step, with each id in them once.
      if (excludedIds_.contains(id)) continue;
      excludedIds_.insert(id);
      excludedOrder_.append(id);
    }
  }

  void notifyChanged() {
    if (onChanged_) callOwner("catalog pager change listener", onChanged_);
  }

  void notifyPage(qint64 page) {
    const auto it = pageListeners_.find(page);
    if (it == pageListeners_.end()) return;
    // Working on a copy also means that a listener removed by an earlier one in this round is
    // still called.
    const auto listeners = it->second;  // listeners may add or remove listeners
    for (const auto& [id, listener] : listeners) callOwner("catalog page listener", listener);
  }

  // The returned future is dropped, so nobody waits for the close or learns of a failure.
  void closeQuietly(uint64_t queryId) { vault_->closeCatalogQuery(queryId); }

  std::optional<qint64> rawInLoadedPages(const QString& id) const {
    // Scans all the cached pages and does not skip excluded ids, since resolveExclusions looks for
    // exactly those.
    for (const auto& [page, list] : pages_)
      for (std::size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].id == id) return page * kPage + qint64(i);
    return std::nullopt;
  }

  void setExclusions(RawIndexMap map) {
    // The one place where exclusion positions change, so everything derived from them is reset
    // here: sections, item list and, through loadedRevision_, the id map.
    ++exclusionRevision_;
    excludedRaw_ = std::move(map);
    excludedSorted_.clear();
    for (auto it = excludedRaw_.cbegin(); it != excludedRaw_.cend(); ++it) excludedSorted_.push_back(it.value());
    std::sort(excludedSorted_.begin(), excludedSorted_.end());
    // rawIndex and total() rely on distinct positions; a repeated one would be subtracted twice.
    excludedSorted_.erase(std::unique(excludedSorted_.begin(), excludedSorted_.end()), excludedSorted_.end());
    monthSections_.reset();
    yearSections_.reset();
    ++loadedRevision_;
    loadedItemsCache_.reset();
  }

  void touch(qint64 page) {
    lru_.erase(std::remove(lru_.begin(), lru_.end(), page), lru_.end());
    lru_.push_back(page);
    // Evicts from the front, the page unused for longest, and tells that page's listeners that its
    // items are gone.
    while (lru_.size() > std::size_t(PagedCatalogQuery::kPageCacheLimit)) {
      const qint64 evicted = lru_.front();
      lru_.erase(lru_.begin());
      pages_.erase(evicted);
      ++loadedRevision_;
      loadedItemsCache_.reset();
      notifyPage(evicted);
    }
  }

  QCoro::Task<> runOpen(engine::Promise<void> promise, engine::Future<void> self) {
    const auto keep = shared_from_this();
    std::exception_ptr failure;
    try {
      co_await doOpen();
    } catch (...) {
      failure = std::current_exception();
    }
    // Cleared before the promise is settled, so that code resumed by it can call open() and get a
    // new open rather than this finished one.
    if (opening_ == self) opening_ = {};
    if (failure)
      promise.setException(failure);
    else
      promise.setValue();
  }

  QCoro::Task<> doOpen() {
    if (closed_) co_return;
    // The old query keeps serving reads until the new one is ready, and stays in place if the open
    // fails.
    const Query previous = query_;
    const CatalogQueryFilter filter{media_, false, hiddenMode_};
    const CatalogQueryOpen opened =
        co_await vault_->openCatalogQuery(filter, useOriginTime_, timeZoneOffsetMinutes(), true);
    const Query query = std::make_shared<const CatalogQueryOpen>(opened);
    RawIndexMap resolved;
    std::exception_ptr failure;
    try {
      auto resolving = engine::toFuture(resolveExclusions(query));
      resolved = co_await resolving;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The new query was never published in query_, so nobody else would close it in the core.
      closeQuietly(query->queryId);
      std::rethrow_exception(failure);
    }
    // close() ran during the wait and could not know of this query, so it is released here.
    if (closed_) {
      closeQuietly(query->queryId);
      co_return;
    }
    query_ = query;
    setExclusions(std::move(resolved));
    // Raised before notifyChanged, so listeners already see the new generation. Loads under way
    // are only forgotten by the clear below; runRead finds them stale when they end.
    ++openGeneration_;
    pages_.clear();
    pageLoads_.clear();
    lru_.clear();
    ++loadedRevision_;
    loadedItemsCache_.reset();
    if (previous) closeQuietly(previous->queryId);
    notifyChanged();
  }

  // Re-opens a query that went stale at `generation`, once: nothing when
  // someone already re-opened it.
  QCoro::Task<> reopenAfter(quint64 generation) {
    const auto keep = shared_from_this();
    // Several readers may fail on the same stale query; the first re-opens it and the later ones
    // find the generation changed.
    if (closed_ || openGeneration_ != generation) co_return;
    co_await open();
  }

  QCoro::Task<RawIndexMap> resolveExclusions(Query query) {
    const auto keep = shared_from_this();
    for (;;) {
      // If exclude or restore runs during the lookups, the revision differs at the end and the
      // whole round is repeated with the new ids.
      const quint64 revision = excludeRequestRevision_;
      const QStringList snapshot = excludedOrder_;
      RawIndexMap map;
      // Asks in batches, so that a long exclusion list does not start all its lookups at once.
      for (qsizetype start = 0; start < snapshot.size(); start += PagedCatalogQuery::kExclusionLookups) {
        std::vector<engine::Future<std::optional<uint64_t>>> lookups;
        QStringList asked;
        const qsizetype end = std::min<qsizetype>(start + PagedCatalogQuery::kExclusionLookups, snapshot.size());
        for (qsizetype i = start; i < end; ++i) {
          const QString& id = snapshot[i];
          // Cached pages hold positions of the current query only; during a re-open, query is the
          // new one and they must not be used.
          if (query == query_) {
            if (const auto raw = rawInLoadedPages(id)) {
              map.insert(id, *raw);
              continue;
            }
          }
          lookups.push_back(vault_->catalogQueryIndex(query->queryId, id));
          asked.append(id);
        }
        if (lookups.empty()) continue;
        const auto all = engine::whenAll(std::move(lookups));
        const auto found = co_await all;
        // whenAll's results line up with asked. An id the core does not find gets no entry and so
        // hides no position.
        for (qsizetype i = 0; i < asked.size(); ++i)
          if (found[std::size_t(i)]) map.insert(asked[i], static_cast<qint64>(*found[std::size_t(i)]));
      }
      if (revision == excludeRequestRevision_) co_return map;
      if (closed_) co_return RawIndexMap();
    }
  }

  // Tries the cache, then a load already under way, and only then starts a read, so that a page is
  // not read twice at the same time.
  QCoro::Task<VaultItemList> loadPage(qint64 page, bool prefetch) {
    const auto keep = shared_from_this();
    bool retried = false;
    for (;;) {
      if (const auto it = pages_.find(page); it != pages_.end()) {
        const VaultItemList list = it->second;
        touch(page);
        co_return list;
      }
      if (const auto it = pageLoads_.find(page); it != pageLoads_.end()) {
        // Copied out because the map entry may be erased during the wait.
        const auto pending = it->second;
        co_return co_await pending;
      }
      if (!query_) {
        co_await open();
        if (!query_ || closed_) co_return emptyList();
        continue;  // the page may have arrived or be on its way meanwhile
      }
      const quint64 generation = openGeneration_;
      const engine::Future<VaultItemList> load = startRead(page, generation);
      std::exception_ptr failure;
      try {
        co_return co_await load;
      } catch (...) {
        failure = std::current_exception();
      }
      // The first failure leads to a re-open, unless someone else has done it, and one more try.
      if (retried || closed_) std::rethrow_exception(failure);
      co_await reopenAfter(generation);
      // A prefetch gives up its retry when the slots are taken, leaving them to reads that
      // somebody waits for.
      if (prefetch && inFlight_ >= PagedCatalogQuery::kInFlightLimit) std::rethrow_exception(failure);
      retried = true;
    }
  }

  // Needs an open query, since it uses query_->queryId.
  engine::Future<VaultItemList> startRead(qint64 page, quint64 generation) {
    ++inFlight_;
    engine::Promise<VaultItemList> promise;
    const auto load = promise.future();
    // Registered before runRead starts, which may finish at once and must find its own entry to
    // remove.
    pageLoads_[page] = load;
    runRead(page, generation, query_->queryId, promise, load);
    return load;
  }

  QCoro::Task<> runRead(qint64 page, quint64 generation, uint64_t queryId, engine::Promise<VaultItemList> promise,
                        engine::Future<VaultItemList> self) {
    const auto keep = shared_from_this();
    std::vector<VaultItem> items;
    std::exception_ptr failure;
    try {
      items = co_await vault_->catalogQueryPage(queryId, static_cast<uint64_t>(page * kPage), uint32_t(kPage));
    } catch (...) {
      failure = std::current_exception();
    }
    // Given back on success and failure alike, and before any listener or waiting caller can start
    // another read.
    --inFlight_;
    const bool stale = generation != openGeneration_;
    if (!closed_ && stale) notifyPage(page);  // so that views ask again
    // After a re-open the map may hold a newer load of the same page; comparing with self leaves
    // that one alone.
    const auto forget = [&] {
      const auto it = pageLoads_.find(page);
      if (it != pageLoads_.end() && it->second == self) pageLoads_.erase(it);
    };
    if (failure) {
      forget();
      promise.setException(failure);
      co_return;
    }
    if (closed_) {
      forget();
      promise.setValue(emptyList());
      co_return;
    }
    // The items are in the order of a replaced query. The exception sends loadPage round again to
    // read the page from the new one.
    if (stale) {
      forget();
      promise.setException(VaultStateError(QStringLiteral("catalog query generation changed")));
      co_return;
    }
    const VaultItemList list = std::make_shared<const std::vector<VaultItem>>(std::move(items));
    // The page is stored and its load forgotten before the callbacks run, so a listener that calls
    // peek finds the items. The promise comes last.
    pages_[page] = list;
    ++loadedRevision_;
    loadedItemsCache_.reset();
    touch(page);
    forget();
    if (onPageLoaded_) callOwner("catalog page loaded listener", [&] { onPageLoaded_(list); });
    notifyPage(page);
    promise.setValue(list);
  }

  std::shared_ptr<AppVault> vault_;
  bool media_;
  uint8_t hiddenMode_;
  bool useOriginTime_;
  std::function<void()> onChanged_;
  std::function<void(const VaultItemList&)> onPageLoaded_;

  Query query_;
  // Keyed by raw page number, that is raw position divided by kPage.
  std::map<qint64, VaultItemList> pages_;
  std::map<qint64, engine::Future<VaultItemList>> pageLoads_;
  std::vector<qint64> lru_;  // least recently used first
  std::map<qint64, std::map<quint64, std::function<void()>>> pageListeners_;
  quint64 nextListenerId_ = 0;
  engine::Future<void> opening_;
  int inFlight_ = 0;
  // Raised by each completed open and by close; a difference means that raw positions held across
  // a wait are void.
  quint64 openGeneration_ = 0;
  quint64 loadedRevision_ = 0;
  quint64 indexByIdRevision_ = 0;
  VaultItemList loadedItemsCache_;
  std::shared_ptr<const QHash<QString, qint64>> indexByIdCache_;
  bool closed_ = false;
  // The ids the owner wants hidden, whether or not the query contains them.
  QSet<QString> excludedIds_;
  QStringList excludedOrder_;  // the same ids in the order they were excluded
  // Only the excluded ids found in the query, with their raw positions; excludedSorted_ holds the
  // same positions in order.
  RawIndexMap excludedRaw_;
  std::vector<qint64> excludedSorted_;
  // Counts requests to exclude or restore, while exclusionRevision_ counts the moments when the
  // positions in use were replaced.
  quint64 excludeRequestRevision_ = 0;
  quint64 exclusionRevision_ = 0;
  CatalogSectionList monthSections_;
  CatalogSectionList yearSections_;
};

}  // namespace detail

PagedCatalogQuery::PagedCatalogQuery(std::shared_ptr<AppVault> vault, bool media, int hiddenMode, bool useOriginTime,
                                     std::function<void()> onChanged,
                                     std::function<void(const VaultItemList&)> onPageLoaded,
                                     const QStringList& excluded)
    : impl_(std::make_shared<detail::VaultPagedQuery>(std::move(vault), media, hiddenMode, useOriginTime,
                                                      std::move(onChanged), std::move(onPageLoaded), excluded)) {}

PagedCatalogQuery::~PagedCatalogQuery() {
  // Reads still running keep impl_ alive and end with empty results; the future of the native
  // close is not waited for.
  if (!impl_->isClosed()) impl_->close();
}

const std::shared_ptr<AppVault>& PagedCatalogQuery::vault() const { return impl_->vault(); }
bool PagedCatalogQuery::media() const { return impl_->media(); }
int PagedCatalogQuery::hiddenMode() const { return impl_->hiddenMode(); }
bool PagedCatalogQuery::useOriginTime() const { return impl_->useOriginTime(); }
engine::Future<void> PagedCatalogQuery::open() { return impl_->open(); }
bool PagedCatalogQuery::isOpen() const { return impl_->isOpen(); }
bool PagedCatalogQuery::isClosed() const { return impl_->isClosed(); }
qint64 PagedCatalogQuery::total() const { return impl_->total(); }
quint64 PagedCatalogQuery::openGeneration() const { return impl_->openGeneration(); }
quint64 PagedCatalogQuery::exclusionRevision() const { return impl_->exclusionRevision(); }
qint64 PagedCatalogQuery::pageOf(qint64 visibleIndex) const { return impl_->pageOf(visibleIndex); }

// The coroutine holds its own reference to the implementation, so the future still completes if
// this object is destroyed first.
engine::Future<std::optional<VaultItem>> PagedCatalogQuery::item(qint64 visibleIndex) {
  return engine::toFuture(impl_->item(visibleIndex));
}

std::optional<VaultItem> PagedCatalogQuery::peek(qint64 visibleIndex) { return impl_->peek(visibleIndex); }

engine::Future<std::optional<qint64>> PagedCatalogQuery::indexOf(const QString& id) {
  return engine::toFuture(impl_->indexOf(id));
}

std::optional<qint64> PagedCatalogQuery::loadedIndexOf(const QString& id) const { return impl_->loadedIndexOf(id); }
VaultItemList PagedCatalogQuery::loadedItems() { return impl_->loadedItems(); }
std::shared_ptr<const QHash<QString, qint64>> PagedCatalogQuery::loadedIndexById() { return impl_->loadedIndexById(); }
CatalogSectionList PagedCatalogQuery::sections(bool yearly) { return impl_->sections(yearly); }
void PagedCatalogQuery::prefetchAround(qint64 visibleIndex) { impl_->prefetchAround(visibleIndex); }

engine::Future<void> PagedCatalogQuery::visitRange(qint64 a, qint64 b,
                                                   std::function<engine::Future<void>(const VaultItemList&)> visitor,
                                                   std::function<bool()> current) {
  return engine::toFuture(impl_->visitRange(a, b, std::move(visitor), std::move(current)));
}

engine::Future<void> PagedCatalogQuery::readRange(
    qint64 a, qint64 b, std::function<engine::Future<void>(const VaultItemList& items)> visitor,
    std::function<bool()> current) {
  return engine::toFuture(impl_->readRange(a, b, std::move(visitor), std::move(current)));
}

engine::Future<void> PagedCatalogQuery::readRangeIds(
    qint64 a, qint64 b, std::function<engine::Future<void>(const VaultIdList& ids)> visitor,
    std::function<bool()> current) {
  return engine::toFuture(impl_->readRangeIds(a, b, std::move(visitor), std::move(current)));
}

engine::Future<void> PagedCatalogQuery::exclude(const QStringList& ids) {
  return engine::toFuture(impl_->exclude(ids));
}
void PagedCatalogQuery::restore(const QStringList& ids) { impl_->restore(ids); }

quint64 PagedCatalogQuery::addPageListener(qint64 page, std::function<void()> listener) {
  return impl_->addPageListener(page, std::move(listener));
}

void PagedCatalogQuery::removePageListener(qint64 page, quint64 listenerId) {
  impl_->removePageListener(page, listenerId);
}

// Unlike the destructor, this gives the caller the future of the native close to wait on.
engine::Future<void> PagedCatalogQuery::close() { return impl_->close(); }

}  // namespace orlimar
