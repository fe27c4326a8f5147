// Timeline queries: a snapshot of the ordered matching ids, taken at open.
//
// Order: effective time ascending (origin time when asked for and known, else
// the added time), then the id. Item ids are 32 lower-case hex digits, so the
// timeline rule "id kind, then lower-cased id bytes, then id length" reduces
// to comparing the ids' 16 bytes.
//
// Positions never move for the life of a query; a page leaves out items that
// were deleted since the open. At most 64 queries stay open; opening one more
// closes the least recently used.
//
// The catalog keeps every live file in both orders (TimeOrder) as merges add
// and remove items, so opening a query copies the matching entries of an
// ordered list, testing each against the slot's flags, and sorts nothing.
#include <algorithm>

#include "catalog/internal.h"

namespace nla::catalog {
namespace {

struct YearMonth {
  int64_t year;
  unsigned month;
  bool operator==(const YearMonth&) const = default;
};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
YearMonth civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month};
}

YearMonth localMonth(uint64_t timeMs, int32_t tzOffsetMinutes) {
  constexpr int64_t kMax = int64_t{1} << 62;  // far beyond any real time; keeps the sum in range
  const int64_t local = std::min<int64_t>(static_cast<int64_t>(std::min<uint64_t>(timeMs, kMax)), kMax) +
                        int64_t{tzOffsetMinutes} * 60000;
  constexpr int64_t kDay = 86400000;
  const int64_t days = local >= 0 ? local / kDay : -((-local + kDay - 1) / kDay);
  return civilFromDays(days);
}

std::shared_ptr<const QueryData> lookUpQuery(QueryTable& table, uint64_t queryId) {
  std::lock_guard lock(table.mutex);
  const auto it = table.open.find(queryId);
  if (it == table.open.end()) throw CatalogError("catalog query is not open");
  table.lru.splice(table.lru.end(), table.lru, it->second.lruPos);
  return it->second.data;
}

}  // namespace

void TimeOrder::insert(std::vector<QueryEntry> batch) {
  if (batch.empty()) return;
  std::sort(batch.begin(), batch.end(), entryLess);
  if (recent_.size() + batch.size() > kRecentLimit) {
    mergeRecent(std::move(batch));
    return;
  }
  std::vector<QueryEntry> merged;
  merged.reserve(recent_.size() + batch.size());
  std::merge(recent_.begin(), recent_.end(), batch.begin(), batch.end(), std::back_inserter(merged), entryLess);
  recent_ = std::move(merged);
}

void TimeOrder::mergeRecent(std::vector<QueryEntry> batch) {
  std::vector<QueryEntry> side;
  side.reserve(recent_.size() + batch.size());
  std::merge(recent_.begin(), recent_.end(), batch.begin(), batch.end(), std::back_inserter(side), entryLess);
  if (main_.empty()) {
    main_.assign(side.begin(), side.end());
  } else {
    decltype(main_) merged;
    merged.reserve(main_.size() - gone_ + side.size());
    auto s = side.begin();
    for (const QueryEntry& e : main_) {
      if (e.slot == kGone) continue;
      while (s != side.end() && entryLess(*s, e)) merged.push_back(*s++);
      merged.push_back(e);
    }
    merged.insert(merged.end(), s, side.end());
    main_ = std::move(merged);
  }
  recent_.clear();
  gone_ = 0;
}

void TimeOrder::remove(uint64_t time, const Id16& id) {
  const QueryEntry key{time, id, 0, 0};
  const auto same = [&](const QueryEntry& e) { return e.time == time && e.id == id; };
  for (auto it = std::lower_bound(main_.begin(), main_.end(), key, entryLess); it != main_.end() && same(*it); ++it) {
    if (it->slot == kGone) continue;
    it->slot = kGone;
    if (++gone_ > main_.size() / 2) {
      std::erase_if(main_, [](const QueryEntry& e) { return e.slot == kGone; });
      gone_ = 0;
    }
    return;
  }
  const auto it = std::lower_bound(recent_.begin(), recent_.end(), key, entryLess);
  if (it != recent_.end() && same(*it)) recent_.erase(it);
}

void Catalog::Impl::noteUnordered(const Node& n, ApplyContext& ctx) {
  const ItemCreation& c = n.st.creation;
  if (n.created && !c.isFolder) ctx.unordered.push_back({effectiveTime(c, false), effectiveTime(c, true), n.id16});
}

void Catalog::Impl::updateOrders(ApplyContext& ctx) {
  for (const auto& key : ctx.unordered) {
    orders[0].remove(key.added, key.id);
    orders[1].remove(key.origin, key.id);
  }
  auto& slots = ctx.ordered;
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  for (const bool useOriginTime : {false, true}) {
    std::vector<QueryEntry> batch;
    batch.reserve(slots.size());
    for (const uint32_t slot : slots) {
      const Node& n = nodes[slot];
      if (!n.used || !n.created || n.dead || n.st.creation.isFolder) continue;
      batch.push_back({effectiveTime(n.st.creation, useOriginTime), n.id16, slot, n.serial});
    }
    orders[useOriginTime ? 1 : 0].insert(std::move(batch));
  }
}

QueryOpen Catalog::openQuery(const QueryFilter& filter, bool useOriginTime, int32_t tzOffsetMinutes,
                             bool forGallery) const {
  auto data = std::make_shared<QueryData>();
  data->useOriginTime = useOriginTime;
  const TimeOrder& order = impl_->orders[useOriginTime ? 1 : 0];
  const auto& bits = impl_->slotBits;
  // Only plain files: no folders, motion parts or password artefacts.
  constexpr uint8_t kKind = kSlotInTree | kSlotFolder | kSlotMotion | kSlotArtefact;
  const uint8_t mask = kKind | kSlotMedia | (filter.geoOnly ? kSlotGeo : 0);
  const uint8_t want = kSlotInTree | (filter.media ? kSlotMedia : 0) | (filter.geoOnly ? kSlotGeo : 0);
  const HiddenMode mode = filter.hiddenMode;
  data->entries.reserve(order.size());
  order.forEach([&](const QueryEntry& e) {
    const uint8_t b = bits[e.slot];
    if ((b & mask) == want && admits(mode, (b & kSlotHidden) != 0)) data->entries.push_back(e);
  });

  QueryOpen out;
  const auto& entries = data->entries;
  out.total = entries.size();
  if (forGallery) {
    // Times ascend, and so do their local months: each section ends where a
    // binary search finds the first entry of a later month.
    std::optional<int64_t> previousYear;
    for (size_t i = 0; i < entries.size();) {
      const uint64_t t = entries[i].time;
      const YearMonth ym = localMonth(t, tzOffsetMinutes);
      out.monthSections.push_back({i, t});
      if (previousYear != ym.year) out.yearSections.push_back({i, t});
      previousYear = ym.year;
      i = static_cast<size_t>(
          std::partition_point(entries.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries.end(),
                               [&](const QueryEntry& e) { return localMonth(e.time, tzOffsetMinutes) == ym; }) -
          entries.begin());
    }
  }

  QueryTable& table = impl_->queries;
  std::lock_guard lock(table.mutex);
  out.queryId = table.nextId++;
  table.lru.push_back(out.queryId);
  table.open.emplace(out.queryId, QueryTable::Slot{std::move(data), std::prev(table.lru.end())});
  while (table.open.size() > kMaxOpenQueries) {
    table.open.erase(table.lru.front());
    table.lru.pop_front();
  }
  return out;
}

std::vector<VaultItem> Catalog::queryPage(uint64_t queryId, uint64_t offset, uint32_t count) const {
  const auto data = lookUpQuery(impl_->queries, queryId);
  std::vector<VaultItem> out;
  const auto& entries = data->entries;
  if (offset >= entries.size()) return out;
  const uint64_t end = offset + std::min<uint64_t>(count, entries.size() - offset);
  out.reserve(end - offset);
  const auto& nodes = impl_->nodes;
  for (uint64_t i = offset; i < end; ++i) {
    const QueryEntry& e = entries[i];
    if (e.slot >= nodes.size()) continue;
    const Node& n = nodes[e.slot];
    if (!n.used || !n.created || n.dead || n.serial != e.serial) continue;  // deleted since the open
    out.push_back(impl_->toItem(n));
  }
  return out;
}

std::optional<uint64_t> Catalog::queryIndex(uint64_t queryId, std::string_view id) const {
  const auto data = lookUpQuery(impl_->queries, queryId);
  const auto id16 = parseId16(id);
  if (!id16) return std::nullopt;
  const Node* n = impl_->live(lowerAscii(id));
  if (!n) return std::nullopt;
  const QueryEntry key{effectiveTime(n->st.creation, data->useOriginTime), *id16, 0, 0};
  const auto& entries = data->entries;
  const auto it = std::lower_bound(entries.begin(), entries.end(), key, entryLess);
  if (it == entries.end() || it->time != key.time || it->id != key.id) return std::nullopt;
  return static_cast<uint64_t>(it - entries.begin());
}

void Catalog::closeQuery(uint64_t queryId) const {
  QueryTable& table = impl_->queries;
  std::lock_guard lock(table.mutex);
  const auto it = table.open.find(queryId);
  if (it == table.open.end()) return;
  table.lru.erase(it->second.lruPos);
  table.open.erase(it);
}

void Catalog::closeAllQueries() const {
  QueryTable& table = impl_->queries;
  std::lock_guard lock(table.mutex);
  table.open.clear();
  table.lru.clear();
}

size_t Catalog::openQueryCount() const {
  QueryTable& table = impl_->queries;
  std::lock_guard lock(table.mutex);
  return table.open.size();
}

}  // namespace nla::catalog
