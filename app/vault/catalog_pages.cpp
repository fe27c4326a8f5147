/*
 * Walks a catalog query page by page for a visitor, puts a selection into timeline order, and
 * derives the lists shown for a search and for locally hidden items. The walk opens a query, reads
 * it by offset, awaits the visitor after each page it keeps, and closes the query before passing
 * on a failure. The two projections remember their last inputs and result, so unchanged inputs
 * give back the same list object. That memory sits in plain members without a lock, so calls on
 * one projection must not overlap.
 */
#include "vault/catalog_pages.h"

#include "vault/bridge/native_handles.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>

namespace orlimar {
namespace {

uint32_t timeZoneOffsetMinutes() {
  // The offset is signed and wraps into the unsigned result: at UTC-5, -18000 / 60 = -300 is sent
  // as 4294966996.
  return static_cast<uint32_t>(static_cast<int32_t>(QDateTime::currentDateTime().offsetFromUtc() / 60));
}

QCoro::Task<> walkCatalog(std::shared_ptr<AppVault> vault, bool media, CatalogPageVisitor visitor,
                          std::function<bool()> isCancelled, bool geoOnly, int hiddenMode) {
  // An empty isCancelled means the walk cannot be cancelled; calling an empty std::function would
  // throw.
  const auto cancelled = [&isCancelled] { return isCancelled && isCancelled(); };
  if (cancelled()) co_return;
  const CatalogQueryFilter filter{media, geoOnly, static_cast<uint8_t>(hiddenMode)};
  // Opening stays outside the try: if it fails there is no query id to close, and the failure goes
  // straight to the caller.
  const CatalogQueryOpen query = co_await vault->openCatalogQuery(filter, true, timeZoneOffsetMinutes(), false);
  const auto total = static_cast<qint64>(query.total);
  // A catch handler cannot co_await, so the failure is kept here until the query has been closed.
  std::exception_ptr failure;
  try {
    for (qint64 offset = 0; offset < total;) {
      if (cancelled()) break;
      const std::vector<VaultItem> page =
          co_await vault->catalogQueryPage(query.queryId, static_cast<uint64_t>(offset), kCatalogWalkPageSize);
      // Cancellation may have come while the read was suspended.
      if (cancelled()) break;
      // Steps by the page size, not by page.size(), so a short page does not end the walk. With
      // 1000 items the offset goes 512, 1024, and the visitor is told 512, then min(1024, 1000) =
      // 1000.
      offset += kCatalogWalkPageSize;
      co_await visitor(page, std::min(offset, total), total);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await vault->closeCatalogQuery(query.queryId);
  } catch (...) {
    // The first failure wins; a failing close is reported only when the walk itself went well.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

bool isCanonicalId(const QString& id) {
  static const QRegularExpression canonical(QStringLiteral("^[0-9a-fA-F]{32}$"));
  // The size test is not redundant: $ also matches before a final newline, so the pattern alone
  // would accept 33 characters.
  return id.size() == 32 && canonical.match(id).hasMatch();
}

// What one item is sorted by; index leads back to the item, so the sort moves these small keys and
// not the items.
struct TimelineKey {
  QByteArray id;
  int kind = 0;
  uint64_t time = 0;
  std::size_t index = 0;
};

}  // namespace

engine::Future<void> visitVaultCatalogPages(std::shared_ptr<AppVault> vault, bool media, CatalogPageVisitor visitor,
                                            std::function<bool()> isCancelled, bool geoOnly, int hiddenMode) {
  return engine::toFuture(
      walkCatalog(std::move(vault), media, std::move(visitor), std::move(isCancelled), geoOnly, hiddenMode));
}

std::vector<VaultItem> orderVaultTimelineSelection(const std::vector<VaultItem>& items, bool useOriginTime) {
  std::vector<TimelineKey> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const VaultItem& item = items[i];
    TimelineKey key;
    key.index = i;
    if (item.id.isEmpty()) {
      key.kind = 0;
    } else if (isCanonicalId(item.id)) {
      key.kind = 1;
      key.id = item.id.toLower().toUtf8();
    } else {
      key.kind = 2;
      key.id = item.id.toUtf8();
    }
    // An origin time of 0 counts as unknown and falls back to the time added.
    key.time = useOriginTime && item.originMs > 0 ? item.originMs : item.addedMs;
    keys.push_back(std::move(key));
  }
  // QByteArray compares bytes as unsigned values, a prefix first.
  std::stable_sort(keys.begin(), keys.end(), [](const TimelineKey& a, const TimelineKey& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.id < b.id;
  });
  std::vector<VaultItem> ordered;
  ordered.reserve(items.size());
  for (const TimelineKey& key : keys) ordered.push_back(items[key.index]);
  return ordered;
}

// ---- Search projection --------------------------------------------------------

VaultItemList VaultItemSearchProjection::select(const VaultItemList& base, const VaultItemList& append,
                                                const VaultItemList& within) {
  // One shared object, so repeated calls that find nothing also return the same list.
  static const VaultItemList empty = std::make_shared<const std::vector<VaultItem>>();
  // A within list that is present but empty is still a search, one without hits; only a null one
  // means that mode is off.
  if (!within && (!append || append->empty())) {
    clear();
    return base;
  }
  if (within && (within->empty() || !base || base->empty())) {
    clear();
    return base && base->empty() ? base : empty;
  }
  const VaultItemList& source = within ? within : append;
  const bool withinMode = within != nullptr;
  // Comparing pointers is enough because base_ and source_ keep the old lists alive, so a new list
  // cannot turn up at a remembered address.
  if (result_ && base_ == base && source_ == source && withinMode_ == withinMode) return result_;

  result_.reset();
  auto out = std::make_shared<std::vector<VaultItem>>();
  if (!withinMode) {
    withinList_.reset();
    withinIds_.clear();
    // Drops appended items already in the base and repeats within append; repeats inside the base
    // itself are kept.
    QSet<QString> seen;
    if (base) {
      out->reserve(base->size() + append->size());
      for (const VaultItem& item : *base) {
        seen.insert(item.id);
        out->push_back(item);
      }
    }
    for (const VaultItem& item : *append) {
      if (seen.contains(item.id)) continue;
      seen.insert(item.id);
      out->push_back(item);
    }
  } else {
    // The id set depends on the within list alone, so it is reused when only the base has changed.
    if (withinList_ != within) {
      withinIds_.clear();
      for (const VaultItem& item : *within) withinIds_.insert(item.id);
      withinList_ = within;
    }
    // Runs over the base, so the result keeps the base's order and not that of the search results.
    for (const VaultItem& item : *base)
      if (withinIds_.contains(item.id)) out->push_back(item);
  }
  base_ = base;
  source_ = source;
  withinMode_ = withinMode;
  result_ = std::move(out);
  return result_;
}

void VaultItemSearchProjection::clear() {
  base_.reset();
  source_.reset();
  result_.reset();
  withinList_.reset();
  withinIds_.clear();
  withinMode_ = false;
}

// ---- Exclusion projection -----------------------------------------------------

VaultItemList VaultItemExclusionProjection::select(const VaultItemList& base, const QSet<QString>& excludedIds) {
  if (excludedIds.isEmpty()) {
    clear();
    return base;
  }
  // A caller may feed the previous result back in as the base; the excluded ids are already gone
  // from it, so it is returned as it is.
  if (result_ && excludedIds == excluded_ && (base == base_ || base == result_)) return result_;
  clear();
  auto out = std::make_shared<std::vector<VaultItem>>();
  if (base)
    for (const VaultItem& item : *base)
      if (!excludedIds.contains(item.id)) out->push_back(item);
  base_ = base;
  excluded_ = excludedIds;
  result_ = std::move(out);
  return result_;
}

void VaultItemExclusionProjection::clear() {
  base_.reset();
  result_.reset();
  excluded_.clear();
}

}  // namespace orlimar
