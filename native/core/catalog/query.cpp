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
// and remove items, so opening a query tests each entry of an ordered list
// against the slot's flags, keeps one bit per entry, and sorts nothing.
#include <algorithm>
#include <future>
#include <utility>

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

// Sorts by (time, id). Large batches (a vault's whole catalog at open) take a
// stable radix sort on the time, whose equal times keep the order they came
// in (the id order, when they come from a snapshot); runs of equal times not
// in id order are sorted after. The radix passes go back and forth between v
// and `scratch`, which is made v's size; a caller sorting several batches
// passes the same scratch to each, so that they share its pages.
void sortEntries(OrderList& v, OrderList& scratch) {
  constexpr size_t kRadixFrom = 8192;
  if (v.size() < kRadixFrom) {
    std::sort(v.begin(), v.end(), entryLess);
    return;
  }
  const auto [lo, hi] =
      std::minmax_element(v.begin(), v.end(), [](const QueryEntry& a, const QueryEntry& b) { return a.time < b.time; });
  const uint64_t base = lo->time;
  const uint64_t span = hi->time - base;
  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  OrderList& out = scratch;
  out.resize(v.size());
  // Each pass counts and places the entries of a range of v per run; a
  // run's entries of a bucket go after those of the runs before it, so the
  // passes stay stable, as on one thread.
  const size_t runs = v.size() >= Catalog::Impl::kConcurrentBatch ? concurrentRuns() : 1;
  const size_t perRun = (v.size() + runs - 1) / runs;
  std::vector<std::vector<size_t>> start(runs, std::vector<size_t>(kBuckets));
  for (unsigned shift = 0; shift < 64 && (span >> shift) != 0; shift += kBits) {
    const auto bucket = [&](const QueryEntry& e) { return ((e.time - base) >> shift) & (kBuckets - 1); };
    const auto range = [&](size_t k) {
      const size_t from = std::min(v.size(), k * perRun);
      return std::pair{v.begin() + from, v.begin() + std::min(v.size(), from + perRun)};
    };
    forRuns(runs, [&](size_t k) {
      std::fill(start[k].begin(), start[k].end(), 0);
      const auto [from, to] = range(k);
      for (auto e = from; e != to; ++e) ++start[k][bucket(*e)];
    });
    size_t sum = 0;
    for (size_t b = 0; b < kBuckets; ++b)
      for (size_t k = 0; k < runs; ++k) sum += std::exchange(start[k][b], sum);
    forRuns(runs, [&](size_t k) {
      const auto [from, to] = range(k);
      for (auto e = from; e != to; ++e) out[start[k][bucket(*e)]++] = *e;
    });
    v.swap(out);
  }
  for (auto run = v.begin(); run != v.end();) {
    const auto next = std::find_if(run + 1, v.end(), [&](const QueryEntry& e) { return e.time != run->time; });
    if (next - run > 1 && !std::is_sorted(run, next, entryLess)) std::sort(run, next, entryLess);
    run = next;
  }
}

}  // namespace

void TimeOrder::insert(OrderList batch, OrderList* scratch) {
  if (batch.empty()) return;
  OrderList own;
  sortEntries(batch, scratch ? *scratch : own);
  if (recent_.size() + batch.size() > kRecentLimit) {
    remake(std::move(batch));
    return;
  }
  OrderList merged(recent_.size() + batch.size());
  std::merge(recent_.begin(), recent_.end(), batch.begin(), batch.end(), merged.begin(), entryLess);
  recent_ = std::move(merged);
}

void TimeOrder::remake(OrderList batch) {
  OrderList side;
  if (recent_.empty()) {
    side = std::move(batch);
  } else {
    side.resize(recent_.size() + batch.size());
    std::merge(recent_.begin(), recent_.end(), batch.begin(), batch.end(), side.begin(), entryLess);
  }
  const OrderList& main = *main_;
  if (main.empty()) {
    main_ = std::make_shared<const OrderList>(std::move(side));
  } else {
    OrderList merged;
    merged.reserve(main.size() - removedCount_ + side.size());
    auto s = side.begin();
    for (size_t i = 0; i < main.size(); ++i) {
      if (removed_[i]) continue;
      while (s != side.end() && entryLess(*s, main[i])) merged.push_back(*s++);
      merged.push_back(main[i]);
    }
    merged.insert(merged.end(), s, side.end());
    main_ = std::make_shared<const OrderList>(std::move(merged));
  }
  removed_.assign(main_->size(), false);
  removedCount_ = 0;
  recent_.clear();
}

void TimeOrder::remove(uint64_t time, const Id16& id) {
  const QueryEntry key{time, id, 0, 0};
  const auto same = [&](const QueryEntry& e) { return e.time == time && e.id == id; };
  const OrderList& main = *main_;
  for (auto i = static_cast<size_t>(std::lower_bound(main.begin(), main.end(), key, entryLess) - main.begin());
       i < main.size() && same(main[i]); ++i) {
    if (removed_[i]) continue;
    removed_[i] = true;
    if (++removedCount_ > main.size() / 2) remake({});
    return;
  }
  const auto it = std::lower_bound(recent_.begin(), recent_.end(), key, entryLess);
  if (it != recent_.end() && same(*it)) recent_.erase(it);
}

size_t QueryData::select(uint64_t r) const {
  const auto w = static_cast<size_t>(std::upper_bound(before.begin(), before.end(), r) - before.begin()) - 1;
  uint64_t bits = picked[w];
  for (uint64_t rest = r - before[w]; rest > 0; --rest) bits &= bits - 1;
  return w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
}

size_t QueryData::nextPicked(size_t i) const {
  size_t w = (i + 1) / 64;
  if (w >= picked.size()) return main->size();
  uint64_t bits = picked[w] & (~uint64_t{0} << ((i + 1) % 64));
  while (bits == 0) {
    if (++w == picked.size()) return main->size();
    bits = picked[w];
  }
  return w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
}

const QueryEntry& QueryData::at(uint64_t position) const {
  const auto k = static_cast<size_t>(std::lower_bound(sideAt.begin(), sideAt.end(), position) - sideAt.begin());
  if (k < sideAt.size() && sideAt[k] == position) return side[k];
  return (*main)[select(position - k)];
}

std::optional<uint64_t> QueryData::find(const QueryEntry& key) const {
  const auto same = [&](const QueryEntry& e) { return e.time == key.time && e.id == key.id; };
  const auto sideBefore =
      static_cast<uint64_t>(std::lower_bound(side.begin(), side.end(), key, entryLess) - side.begin());
  if (sideBefore < side.size() && same(side[sideBefore])) return sideAt[sideBefore];
  const OrderList& list = *main;
  for (auto i = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), key, entryLess) - list.begin());
       i < list.size() && same(list[i]); ++i) {
    if (picked[i / 64] >> (i % 64) & 1) return rank(i) + sideBefore;
  }
  return std::nullopt;
}

void Catalog::Impl::noteUnordered(const Node& n, ApplyContext& ctx) {
  const Creation& c = n.creation;
  if (n.created && !c.isFolder) ctx.unordered.push_back({effectiveTime(c, false), effectiveTime(c, true), n.id16});
}

void Catalog::Impl::updateOrders(ApplyContext& ctx) {
  for (const auto& key : ctx.unordered) {
    orders[0].remove(key.added, key.id);
    orders[1].remove(key.origin, key.id);
  }
  auto& slots = ctx.ordered;
  // A snapshot taken in whole lists its slots in order already.
  if (!std::is_sorted(slots.begin(), slots.end())) std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  OrderList added;
  OrderList origin;
  if (ctx.prepared && ctx.prepared->slots == slots.size()) {
    // Made from these slots' nodes as they were taken in; the merge since
    // has neither created nor removed an item.
    added = std::move(ctx.prepared->added);
    origin = std::move(ctx.prepared->origin);
  } else {
    added.reserve(slots.size());
    origin.reserve(slots.size());
    for (const uint32_t slot : slots) {
      const Node& n = nodes[slot];
      if (!n.used || !n.created || n.dead || n.creation.isFolder) continue;
      added.push_back({effectiveTime(n.creation, false), n.id16, slot, n.serial});
      origin.push_back({effectiveTime(n.creation, true), n.id16, slot, n.serial});
    }
  }
  ctx.prepared.reset();
  // One after the other (each sort spreads over threads of its own), so
  // that the second takes the first's scratch list instead of fresh pages.
  OrderList scratch;
  orders[0].insert(std::move(added), &scratch);
  orders[1].insert(std::move(origin), &scratch);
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
  const auto matches = [&](const QueryEntry& e) {
    const uint8_t b = bits[e.slot];
    return (b & mask) == want && admits(mode, (b & kSlotHidden) != 0);
  };

  data->main = order.main();
  const OrderList& main = *data->main;
  const size_t words = (main.size() + 63) / 64;
  data->picked.assign(words, 0);
  data->before.assign(words + 1, 0);
  for (size_t w = 0; w < words; ++w) {
    uint64_t word = 0;
    for (size_t i = w * 64, end = std::min(main.size(), i + 64); i < end; ++i)
      if (!order.removed(i) && matches(main[i])) word |= uint64_t{1} << (i % 64);
    data->picked[w] = word;
    data->before[w + 1] = data->before[w] + static_cast<uint64_t>(__builtin_popcountll(word));
  }
  for (const QueryEntry& e : order.recent()) {
    if (!matches(e)) continue;
    const auto mainBefore =
        static_cast<size_t>(std::lower_bound(main.begin(), main.end(), e, entryLess) - main.begin());
    data->sideAt.push_back(data->side.size() + data->rank(mainBefore));
    data->side.push_back(e);
  }
  data->total = data->before[words] + data->side.size();

  QueryOpen out;
  out.total = data->total;
  if (forGallery) {
    // Times ascend, and so do their local months: each section ends where a
    // binary search finds the first position of a later month.
    std::optional<int64_t> previousYear;
    for (uint64_t i = 0; i < data->total;) {
      const uint64_t t = data->at(i).time;
      const YearMonth ym = localMonth(t, tzOffsetMinutes);
      out.monthSections.push_back({i, t});
      if (previousYear != ym.year) out.yearSections.push_back({i, t});
      previousYear = ym.year;
      uint64_t lo = i + 1;
      uint64_t hi = data->total;
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (localMonth(data->at(mid).time, tzOffsetMinutes) == ym)
          lo = mid + 1;
        else
          hi = mid;
      }
      i = lo;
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

namespace {

// Calls visit(node) for each item at [offset, offset+count) of the query that
// still exists, in query order; `reserve(n)` is told the range's size first.
template<class Reserve, class Visit>
void walkQueryRange(const QueryData& data, const NodeVector& nodes, uint64_t offset, uint32_t count, Reserve reserve,
                    Visit visit) {
  if (offset >= data.total) return;
  const uint64_t end = offset + std::min<uint64_t>(count, data.total - offset);
  reserve(static_cast<size_t>(end - offset));
  // From the first position on: side entries at their positions, the picked
  // main entries in between.
  auto k = static_cast<size_t>(std::lower_bound(data.sideAt.begin(), data.sideAt.end(), offset) - data.sideAt.begin());
  const uint64_t mainRank = offset - k;
  size_t m = mainRank < data.before.back() ? data.select(mainRank) : data.main->size();
  for (uint64_t i = offset; i < end; ++i) {
    const QueryEntry* entry;
    if (k < data.sideAt.size() && data.sideAt[k] == i) {
      entry = &data.side[k++];
    } else {
      entry = &(*data.main)[m];
      m = data.nextPicked(m);
    }
    const QueryEntry& e = *entry;
    if (e.slot >= nodes.size()) continue;
    const Node& n = nodes[e.slot];
    if (!n.used || !n.created || n.dead || n.serial != e.serial) continue;  // deleted since the open
    visit(n);
  }
}

}  // namespace

std::vector<VaultItem> Catalog::queryPage(uint64_t queryId, uint64_t offset, uint32_t count) const {
  const auto data = lookUpQuery(impl_->queries, queryId);
  std::vector<VaultItem> out;
  walkQueryRange(
      *data, impl_->nodes, offset, count, [&](size_t n) { out.reserve(n); },
      [&](const Node& n) { out.push_back(impl_->toItem(n)); });
  return out;
}

std::vector<std::string> Catalog::queryPageIds(uint64_t queryId, uint64_t offset, uint32_t count) const {
  const auto data = lookUpQuery(impl_->queries, queryId);
  std::vector<std::string> out;
  walkQueryRange(
      *data, impl_->nodes, offset, count, [&](size_t n) { out.reserve(n); },
      [&](const Node& n) { out.push_back(hexOf(n.id16)); });
  return out;
}

std::optional<uint64_t> Catalog::queryIndex(uint64_t queryId, std::string_view id) const {
  const auto data = lookUpQuery(impl_->queries, queryId);
  const auto id16 = parseId16(id);
  if (!id16) return std::nullopt;
  const Node* n = impl_->live(lowerAscii(id));
  if (!n) return std::nullopt;
  return data->find({effectiveTime(n->creation, data->useOriginTime), *id16, 0, 0});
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
