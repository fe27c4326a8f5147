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
#include <algorithm>

#include "catalog/internal.h"

namespace nla::catalog {
namespace {

bool entryLess(const QueryEntry& a, const QueryEntry& b) {
  if (a.time != b.time) return a.time < b.time;
  return a.id < b.id;
}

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

QueryOpen Catalog::openQuery(const QueryFilter& filter, bool useOriginTime, int32_t tzOffsetMinutes,
                             bool forGallery) const {
  auto data = std::make_shared<QueryData>();
  data->useOriginTime = useOriginTime;
  const auto& nodes = impl_->nodes;
  data->entries.reserve(nodes.size());
  for (uint32_t slot = 0; slot < nodes.size(); ++slot) {
    const Node& n = nodes[slot];
    if (!n.used || !n.created || n.dead) continue;
    const ItemCreation& c = n.st.creation;
    // Only plain files: no folders, motion parts or password artefacts.
    if (c.isFolder || c.isMotionPart || n.secretName || n.passwordTree) continue;
    if (n.media != filter.media) continue;
    if (filter.geoOnly && n.st.geo.value.latE6 == kNoCoordinate) continue;
    if (!admits(filter.hiddenMode, n.hidden)) continue;
    data->entries.push_back({effectiveTime(c, useOriginTime), n.id16, slot, n.serial});
  }
  std::sort(data->entries.begin(), data->entries.end(), entryLess);

  QueryOpen out;
  out.total = data->entries.size();
  if (forGallery) {
    std::optional<YearMonth> previous;
    for (size_t i = 0; i < data->entries.size(); ++i) {
      const uint64_t t = data->entries[i].time;
      const YearMonth ym = localMonth(t, tzOffsetMinutes);
      if (!previous || ym != *previous) out.monthSections.push_back({i, t});
      if (!previous || ym.year != previous->year) out.yearSections.push_back({i, t});
      previous = ym;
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
