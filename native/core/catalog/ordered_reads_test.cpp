// The timeline queries and the name search answer from orders and flags the
// catalog keeps current as ops arrive. These tests hold them against a plain
// scan of every live item through the public reads, on random catalogs that
// go through creations, deletions, renames, moves, hidden marks, locations,
// conflicting creations and snapshot merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "catalog/catalog.h"
#include "catalog/name_score.h"
#include "catalog/test_util.h"

namespace nla::catalog {
namespace {

using namespace test;

constexpr uint64_t kYear2020 = 1577836800000;
constexpr uint64_t kDay = 86400000;

// Random ops over a pool of ids, many of them files with camera, document,
// CJK, dot and secret names; times spread over six years with repeats.
class Generator {
 public:
  explicit Generator(uint32_t seed, uint64_t ids) : rng_(seed), ids_(ids) {}

  std::vector<Op> make(size_t count) {
    std::vector<Op> ops;
    for (size_t i = 0; i < count; ++i) ops.push_back(one());
    return ops;
  }
  // Only creations of new files, for bulk growth.
  std::vector<Op> files(size_t count) {
    std::vector<Op> ops;
    for (size_t i = 0; i < count; ++i) ops.push_back(newFile(itemId()));
    return ops;
  }
  // Changes that leave the tree's shape alone (no folders made, moved or
  // deleted): the catalog then updates its flags item by item.
  std::vector<Op> inPlace(size_t count) {
    std::vector<Op> ops;
    for (size_t i = 0; i < count; ++i) {
      switch (pick(6)) {
        case 0:
          ops.push_back(Op{stamp(), SetGeoOp{itemId(), pick(2) ? Geo{} : Geo{7, 8}}});
          break;
        case 1:
          ops.push_back(rename(itemId(), fileName(), stamp()));
          break;
        case 2:
          ops.push_back(hide(anyId(), pick(2) == 0, stamp()));
          break;
        case 3:
          ops.push_back(tomb(itemId(), stamp()));
          break;
        case 4:
          ops.push_back(rename(folderId(), folderName(), stamp()));
          break;
        default:
          ops.push_back(newFile(itemId()));
          break;
      }
    }
    return ops;
  }
  uint64_t pick(uint64_t n) { return rng_() % n; }
  std::string folderId() { return hexId(1 + pick(12), 'b'); }

 private:
  std::string itemId() { return hexId(pick(ids_)); }
  std::string anyId() { return pick(5) == 0 ? folderId() : itemId(); }
  Stamp stamp() { return at(++clock_ + pick(3), 1 + pick(3)); }
  uint64_t time() {
    if (pick(8) == 0) return kYear2020 + pick(4) * kDay;  // shared times: the id decides
    return kYear2020 + pick(6 * 365 * kDay);
  }
  std::string parent() {
    switch (pick(6)) {
      case 0:
        return "";
      case 1:
        return itemId();  // a file or nothing: the item goes to the root
      default:
        return folderId();
    }
  }
  std::string fileName() {
    const std::string n = std::to_string(pick(3000));
    switch (pick(10)) {
      case 0:
        return "Document " + n + ".pdf";
      case 1:
        return "旅行 " + n + ".jpg";
      case 2:
        return ".dot " + n + ".JPG";
      case 3:
        return "key " + n + ".PvSecret";
      case 4:
        return "Clip_" + n + ".mov";
      case 5:
        return "照片" + n;
      default:
        return "IMG_" + n + ".jpg";
    }
  }
  std::string folderName() {
    switch (pick(6)) {
      case 0:
        return ".passwords";
      case 1:
        return ".private";
      case 2:
        return "Trip.jpg";
      default:
        return "Album " + std::to_string(pick(50));
    }
  }
  Op newFile(const std::string& id) {
    Op op = file(id, parent(), fileName(), stamp(), time(), pick(3) == 0 ? 0 : time());
    auto& c = std::get<CreateItemOp>(op.body);
    c.item.fileId = hexId(++files_, 'f');
    if (pick(4) == 0) c.geo = Geo{static_cast<int32_t>(pick(90'000'000)), 5};
    if (pick(15) == 0) c.item.isMotionPart = true;
    if (pick(15) == 0) c.item.livePartnerId = itemId();
    if (pick(10) == 0) c.hidden = true;
    return op;
  }
  Op one() {
    switch (pick(12)) {
      case 0:
        return folder(folderId(), parent(), folderName(), stamp());
      case 1:
        return tomb(anyId(), stamp());
      case 2:
        return rename(anyId(), pick(2) ? fileName() : folderName(), stamp());
      case 3:
        return move(anyId(), parent(), stamp());
      case 4:
        return hide(anyId(), pick(2) == 0, stamp());
      case 5:
        return Op{stamp(), SetGeoOp{itemId(), pick(2) ? Geo{} : Geo{7, 8}}};
      default:
        return newFile(itemId());  // an existing id makes a conflicting creation
    }
  }

  std::mt19937 rng_;
  uint64_t ids_;
  uint64_t clock_ = 0;
  uint64_t files_ = 0;
};

// --- the plain scan --------------------------------------------------------------

struct Facts {
  std::string id;
  ItemState state;
  bool media, artefact, hidden;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

std::vector<Facts> liveItems(const Catalog& c) {
  std::vector<Facts> out;
  c.forEachItem([&](const ItemState& s) {
    Facts f{s.creation.id, s, false, false, c.isHidden(s.creation.id)};
    const std::string& name = s.name.value;
    f.media = !s.creation.isFolder && (!s.creation.livePartnerId.empty() || isMediaName(name));
    f.artefact = !s.creation.isFolder && lower(name).ends_with(".pvsecret");
    for (auto p = c.parentOf(f.id); p && !p->empty(); p = c.parentOf(*p))
      if (c.item(*p)->name.value == ".passwords") f.artefact = true;
    out.push_back(f);
  });
  return out;
}

bool admitted(HiddenMode mode, bool hidden) {
  return mode == HiddenMode::Include || (mode == HiddenMode::Only) == hidden;
}

uint64_t timeOf(const ItemCreation& c, bool useOriginTime) {
  return useOriginTime && c.originMs ? c.originMs : c.addedMs;
}

QueryOpen scanQuery(const std::vector<Facts>& items, const QueryFilter& filter, bool useOriginTime, int32_t offset,
                    std::vector<std::string>& ids) {
  std::vector<std::pair<uint64_t, std::string>> picked;
  for (const Facts& f : items) {
    const ItemCreation& c = f.state.creation;
    if (c.isFolder || c.isMotionPart || f.artefact || f.media != filter.media) continue;
    if (filter.geoOnly && f.state.geo.value.latE6 == kNoCoordinate) continue;
    if (admitted(filter.hiddenMode, f.hidden)) picked.emplace_back(timeOf(c, useOriginTime), f.id);
  }
  std::sort(picked.begin(), picked.end());
  QueryOpen out;
  out.total = picked.size();
  using namespace std::chrono;
  std::optional<year_month> previous;
  for (size_t i = 0; i < picked.size(); ++i) {
    ids.push_back(picked[i].second);
    const auto local = sys_time<milliseconds>(milliseconds(picked[i].first)) + minutes(offset);
    const year_month_day day(floor<days>(local));
    const year_month ym(day.year(), day.month());
    if (!previous || ym != *previous) out.monthSections.push_back({i, picked[i].first});
    if (!previous || ym.year() != previous->year()) out.yearSections.push_back({i, picked[i].first});
    previous = ym;
  }
  return out;
}

NameSearch scanSearch(const Catalog& c, std::string_view parent, std::string_view query, bool media, HiddenMode mode,
                      size_t limit) {
  const namescore::FuzzyQuery fuzzy(query);
  NameSearch out;
  std::vector<std::string> ids = c.subtreeIds(parent);
  ids.erase(ids.begin());  // the parent itself
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    const ItemState s = *c.item(id);
    if (s.creation.isMotionPart || !admitted(mode, c.isHidden(id))) continue;
    if (!s.creation.isFolder && media != (!s.creation.livePartnerId.empty() || isMediaName(s.name.value))) continue;
    const std::u16string name = namescore::utf8ToUtf16(s.name.value);
    if (const auto score = fuzzy.directScore(name))
      out.matches.push_back({*c.find(id), *score});
    else if (namescore::hasCjk(name))
      out.candidates.push_back(*c.find(id));
  }
  std::stable_sort(out.matches.begin(), out.matches.end(),
                   [](const NameMatch& a, const NameMatch& b) { return a.score > b.score; });
  if (out.matches.size() > limit) out.matches.resize(limit);
  if (out.candidates.size() > limit) out.candidates.resize(limit);
  return out;
}

// Every filter and time kind, a gallery offset, pages and positions; then the
// name search at the root and in a folder for a few queries and limits.
void expectSameAsScan(const Catalog& c, Generator& gen, const std::string& when) {
  SCOPED_TRACE(when);
  const std::vector<Facts> items = liveItems(c);
  for (const bool media : {true, false})
    for (const bool geoOnly : {false, true})
      for (const HiddenMode mode : {HiddenMode::Exclude, HiddenMode::Include, HiddenMode::Only})
        for (const bool useOriginTime : {false, true}) {
          const QueryFilter filter{media, geoOnly, mode};
          const int32_t offset = static_cast<int32_t>(gen.pick(1500)) - 720;
          std::vector<std::string> ids;
          const QueryOpen want = scanQuery(items, filter, useOriginTime, offset, ids);
          const QueryOpen got = c.openQuery(filter, useOriginTime, offset, true);
          SCOPED_TRACE(testing::Message() << "media " << media << " geo " << geoOnly << " mode "
                                          << static_cast<int>(mode) << " origin " << useOriginTime);
          ASSERT_EQ(got.total, want.total);
          EXPECT_EQ(idsOf(c.queryPage(got.queryId, 0, static_cast<uint32_t>(got.total))), ids);
          EXPECT_EQ(c.queryPageIds(got.queryId, 0, static_cast<uint32_t>(got.total) + 1), ids);
          EXPECT_EQ(got.monthSections, want.monthSections);
          EXPECT_EQ(got.yearSections, want.yearSections);
          if (!ids.empty()) {
            const size_t at = gen.pick(ids.size());
            EXPECT_EQ(c.queryIndex(got.queryId, ids[at]), at);
            const size_t count = std::min<size_t>(1 + gen.pick(70), ids.size() - at);
            EXPECT_EQ(idsOf(c.queryPage(got.queryId, at, static_cast<uint32_t>(count))),
                      std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                               ids.begin() + static_cast<std::ptrdiff_t>(at + count)));
            const auto past = static_cast<uint32_t>(count + gen.pick(70));  // may run past the end
            EXPECT_EQ(c.queryPageIds(got.queryId, at, past), idsOf(c.queryPage(got.queryId, at, past)));
          }
          c.closeQuery(got.queryId);
        }
  const std::string folder = gen.folderId();
  for (const std::string_view parent : {std::string_view(), std::string_view(folder)}) {
    if (!parent.empty() && !c.item(parent)) continue;
    for (const std::string_view query : {"", "img 1", "jpg", "旅", "doc 2 pdf", "zq"})
      for (const HiddenMode mode : {HiddenMode::Exclude, HiddenMode::Only})
        for (const size_t limit : {size_t{5}, SIZE_MAX}) {
          const bool media = gen.pick(2) == 0;
          const NameSearch want = scanSearch(c, parent, query, media, mode, limit);
          const NameSearch got = c.searchNames(parent, query, media, mode, limit);
          SCOPED_TRACE(testing::Message() << "search '" << query << "' in '" << parent << "' media " << media);
          ASSERT_EQ(got.matches.size(), want.matches.size());
          for (size_t i = 0; i < got.matches.size(); ++i) {
            EXPECT_EQ(got.matches[i].item, want.matches[i].item) << i;
            EXPECT_EQ(got.matches[i].score, want.matches[i].score) << i;
          }
          EXPECT_EQ(got.candidates, want.candidates);
        }
  }
}

TEST(OrderedReads, MatchThePlainScanThroughEveryKindOfChange) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Generator gen(seed, 400);
    Catalog c;
    for (int round = 0; round < 20; ++round) {
      c.apply(round % 2 ? gen.inPlace(1 + gen.pick(8)) : gen.make(1 + gen.pick(round % 4 == 0 ? 200 : 8)));
      expectSameAsScan(c, gen, "round " + std::to_string(round));
    }
  }
}

TEST(OrderedReads, ALargeCatalogOfSharedTimesOpensFromItsSnapshotAsThePlainScanOrdersIt) {
  // Three times held by most files, so that runs of one time span the ranges
  // the orders and names are made in on several threads; the ids come in
  // reverse, so the id breaks the ties, not the order of arrival. Deleted and
  // renamed files (some out of the photos, some into them) go into the snapshot.
  Generator gen(11, 1);
  constexpr uint64_t kFiles = 30000;
  const uint64_t shared[] = {kYear2020, kYear2020 + kDay, kYear2020 + 400 * kDay};
  std::vector<Op> ops;
  for (uint64_t f = 1; f <= 12; ++f) ops.push_back(folder(hexId(f, 'b'), "", f == 3 ? ".private" : "Album", at(1)));
  for (uint64_t i = kFiles; i-- > 0;) {
    const uint64_t added = i % 7 == 0 ? kYear2020 + gen.pick(900) * kDay : shared[gen.pick(3)];
    const uint64_t origin = i % 3 == 0 ? 0 : shared[gen.pick(3)];
    const std::string name = i % 5 == 0 ? "Doc " + std::to_string(i) + ".pdf" : "IMG_" + std::to_string(i) + ".JPG";
    ops.push_back(file(hexId(i), i % 2 ? gen.folderId() : "", name, at(2 + i), added, origin));
  }
  Catalog a;
  a.apply(ops);
  expectSameAsScan(a, gen, "made in one batch");

  std::vector<Op> changes;
  for (uint64_t i = 0; i < kFiles; i += 4) changes.push_back(tomb(hexId(i), at(kFiles + 10 + i)));
  for (uint64_t i = 1; i < kFiles; i += 6)
    changes.push_back(
        rename(hexId(i), i % 5 == 0 ? "Photo " + std::to_string(i) + ".jpg" : "Note.txt", at(kFiles + 10 + i)));
  a.apply(changes);
  expectSameAsScan(a, gen, "after deletions and renames");

  Catalog b;
  b.applySnapshot(a.snapshot(), "s1");
  expectSameAsScan(b, gen, "opened from the snapshot");
  for (const bool useOriginTime : {false, true}) {
    const QueryOpen want = a.openQuery({true, false, HiddenMode::Include}, useOriginTime, 0, true);
    const QueryOpen got = b.openQuery({true, false, HiddenMode::Include}, useOriginTime, 0, true);
    ASSERT_EQ(got.total, want.total);
    EXPECT_EQ(b.queryPageIds(got.queryId, 0, static_cast<uint32_t>(got.total)),
              a.queryPageIds(want.queryId, 0, static_cast<uint32_t>(want.total)));
  }
}

TEST(OrderedReads, MatchThePlainScanAcrossSnapshotsAndLargeBatches) {
  Generator gen(7, 40000);
  // A large first batch fills the main order at once (ordered on threads of
  // its own, by radix), small ones go to the side list until it spills into
  // the main order.
  Catalog a;
  a.apply(gen.files(12000));
  expectSameAsScan(a, gen, "bulk");
  for (int round = 0; round < 30; ++round) a.apply(gen.make(100));
  expectSameAsScan(a, gen, "side list spilled");

  // A snapshot opens a new catalog in one piece, and merges into one that has
  // its own items (the record by record path).
  Catalog b;
  b.applySnapshot(a.snapshot(), "s1");
  expectSameAsScan(b, gen, "opened from a snapshot");
  Catalog other;
  other.apply(gen.make(500));
  other.applySnapshot(a.snapshot(), "s1");
  expectSameAsScan(other, gen, "snapshot merged");

  // Deleting most items compacts the order; the survivors stay in place.
  std::vector<Op> deletions;
  b.forEachItem([&](const ItemState& s) {
    if (gen.pick(4) != 0) deletions.push_back(tomb(s.creation.id, at(1'000'000)));
  });
  b.apply(deletions);
  expectSameAsScan(b, gen, "most deleted");
  b.apply(gen.files(200));
  expectSameAsScan(b, gen, "regrown");
}

}  // namespace
}  // namespace nla::catalog
