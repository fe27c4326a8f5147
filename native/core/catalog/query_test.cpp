/*
 * Checks how the catalog finds items, through timeline queries and through name search. Each test
 * applies a batch of operations to an empty Catalog and reads the outcome back. openQuery fixes an
 * ordered list of the matching items and returns an id; pages and positions are then read through
 * that id until the query is closed or evicted. Name search has no such handle: it answers from
 * the current tree, so its tests look at scores, scope and how results follow later changes.
 */
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "catalog/test_util.h"

namespace nla::catalog {
namespace {

using namespace test;

// 2023-12-31 23:30 UTC, 2024-01-01 00:30, 2024-01-31 23:00, 2024-02-01 03:00.
constexpr uint64_t kNewYear = 1704067200000;
// The ull suffix matters: 31 * 86400000 is 2678400000, which is above the largest 32-bit int.
constexpr uint64_t kFebFirst = kNewYear + 31ull * 86400000;
// The four times sit close to month borders, so that a small offset from UTC moves some of them
// into another month or year.
constexpr uint64_t t1 = kNewYear - 30 * 60000, t2 = kNewYear + 30 * 60000, t3 = kFebFirst - 3600000,
                   t4 = kFebFirst + 3 * 3600000;

// Reads the whole query as one page, from position 0 with the total as the count. The query stays
// open afterwards, which is harmless in these short tests.
std::vector<std::string> allIds(const Catalog& c, const QueryOpen& q) {
  return idsOf(c.queryPage(q.queryId, 0, static_cast<uint32_t>(q.total)));
}

// The items are applied out of id order, so the expected lists can come only from sorting. p2, p8
// and p9 share the time t2 and must fall back to ascending id.
TEST(Query, TimelineOrder) {
  const std::string p1 = hexId(1), p2 = hexId(2), p3 = hexId(3), p8 = hexId(8), p9 = hexId(9);
  Catalog c;
  // The last two arguments of file() are the added time and the origin time. p1 was added last
  // (t4) but originates first (t1), and p2 carries an explicit 0, which counts as no origin time.
  c.apply(std::vector<Op>{file(p9, "", "9.jpg", at(1), t2), file(p1, "", "1.jpg", at(1), t4, t1),
                          file(p3, "", "3.jpg", at(1), t3, t3), file(p2, "", "2.jpg", at(1), t2, 0),
                          file(p8, "", "8.jpg", at(1), t2)});
  // The first flag chooses media or other files, the second keeps only items with a geo position,
  // and the mode decides about hidden items.
  const QueryFilter photos{true, false, HiddenMode::Exclude};
  // With the origin time p1 moves first; without an origin time an item keeps its added time.
  EXPECT_EQ(allIds(c, c.openQuery(photos, true, 0, false)), (std::vector<std::string>{p1, p2, p8, p9, p3}));
  EXPECT_EQ(allIds(c, c.openQuery(photos, false, 0, false)), (std::vector<std::string>{p2, p8, p9, p3, p1}));
}

// Each expected section pairs the position of its first item with that item's time. At offset 0
// the months start at positions 0 (December), 1 (January) and 3 (February), while the years start
// at 0 and 1.
TEST(Query, MonthAndYearSectionsInLocalTime) {
  Catalog c;
  c.apply(std::vector<Op>{file(hexId(1), "", "a.jpg", at(1), t1), file(hexId(2), "", "b.jpg", at(1), t2),
                          file(hexId(3), "", "c.jpg", at(1), t3), file(hexId(4), "", "d.jpg", at(1), t4)});
  struct Case {
    int32_t offset;
    std::vector<QuerySection> months, years;
  };
  // Offsets are minutes east of UTC. At +60, t3 becomes exactly 00:00 on 1 February, so this case
  // also fixes that a month begins with its first instant. At -300, t4 is 22:00 on 31 January and
  // shares a section with t3.
  const std::vector<Case> cases{
      {0, {{0, t1}, {1, t2}, {3, t4}}, {{0, t1}, {1, t2}}},
      {-300, {{0, t1}, {2, t3}}, {{0, t1}, {2, t3}}},  // UTC−5: t2 is still December 2023
      {60, {{0, t1}, {2, t3}}, {{0, t1}}},             // UTC+1: t1 is already 2024, t3 February
  };
  for (const auto& k : cases) {
    const auto q = c.openQuery(QueryFilter{}, false, k.offset, true);
    EXPECT_EQ(q.total, 4u);
    EXPECT_EQ(q.monthSections, k.months) << "offset " << k.offset;
    EXPECT_EQ(q.yearSections, k.years) << "offset " << k.offset;
  }
  // Sections are built on request only; with the last argument false both lists stay empty.
  const auto plain = c.openQuery(QueryFilter{}, false, 0, false);
  EXPECT_TRUE(plain.monthSections.empty() && plain.yearSections.empty());
}

// Places one item of each special kind beside ordinary files. The folder named album.jpg, the
// motion part, the .pvsecret file and the entry below .passwords must stay out of every result,
// even when hidden items are included.
TEST(Query, FiltersKeepOnlyPlainFilesOfTheView) {
  const std::string dir = hexId(1), img = hexId(2), clip = hexId(3), doc = hexId(4), still = hexId(5),
                    motion = hexId(6), secret = hexId(7), pw = hexId(8), pwEntry = hexId(9), geo = hexId(10),
                    hiddenImg = hexId(11);
  CreateItemOp m;
  // The flag set to true marks this item as a motion part, which keeps it out of the view although
  // its name ends in .mov.
  m.item = ItemCreation{motion, false, 1, "", 1000, 0, 1, "", true, hexId(6, 'f'), 0};
  m.name = "m.mov";
  Op stillOp = file(still, "", "still.bin", at(1));
  // A live partner makes the still count as media, although .bin is no media extension.
  std::get<CreateItemOp>(stillOp.body).item.livePartnerId = motion;
  Op geoOp = file(geo, dir, "g.png", at(1));
  std::get<CreateItemOp>(geoOp.body).geo = Geo{1, 2};
  Catalog c;
  c.apply(std::vector<Op>{folder(dir, "", "album.jpg", at(1)), file(img, dir, "a.JPG", at(1)),
                          file(clip, "", "c.MoV", at(1)), file(doc, "", "d.txt", at(1)), stillOp, Op{at(1), m},
                          file(secret, "", "s.pvsecret", at(1)), folder(pw, "", ".passwords", at(1)),
                          file(pwEntry, pw, "y.txt", at(1)), geoOp, file(hiddenImg, "", ".h.gif", at(1))});
  // Sorted by id because this test is about membership, not timeline order; the expected lists are
  // therefore written in ascending id order.
  const auto ids = [&](QueryFilter f) {
    auto v = allIds(c, c.openQuery(f, false, 0, false));
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(ids({true, false, HiddenMode::Exclude}), (std::vector<std::string>{img, clip, still, geo}));
  EXPECT_EQ(ids({true, false, HiddenMode::Only}), (std::vector<std::string>{hiddenImg}));
  EXPECT_EQ(ids({true, false, HiddenMode::Include}).size(), 5u);
  EXPECT_EQ(ids({false, false, HiddenMode::Include}), (std::vector<std::string>{doc}));
  EXPECT_EQ(ids({true, true, HiddenMode::Include}), (std::vector<std::string>{geo}));
}

// A query keeps the positions it had when opened. Deleted items leave gaps that shorten a page,
// and items added later do not appear in it.
TEST(Query, PagesSkipDeletionsAndPositionsStay) {
  std::vector<std::string> id;
  std::vector<Op> ops;
  for (int i = 0; i < 10; ++i) {
    id.push_back(hexId(100 + i));
    ops.push_back(file(id.back(), "", "p.jpg", at(1), 1000 + i));
  }
  Catalog c;
  c.apply(ops);
  const auto q = c.openQuery(QueryFilter{}, false, 0, true);
  ASSERT_EQ(q.total, 10u);
  // The new item has added time 1, earlier than all the others, so it would take position 0 if the
  // open query were sorted again.
  c.apply(std::vector<Op>{tomb(id[2], at(2)), tomb(id[5], at(2)), file(hexId(999), "", "new.jpg", at(2), 1)});
  // Later items may take the freed slots; they must not show up in the old positions.
  c.apply(std::vector<Op>{file(hexId(998), "", "a.jpg", at(3)), file(hexId(997), "", "b.jpg", at(3))});

  // Positions 0 to 3 are read and position 2 is deleted, so three ids come back; the page is not
  // filled up from position 4.
  EXPECT_EQ(idsOf(c.queryPage(q.queryId, 0, 4)), (std::vector<std::string>{id[0], id[1], id[3]}));
  EXPECT_EQ(idsOf(c.queryPage(q.queryId, 4, 4)), (std::vector<std::string>{id[4], id[6], id[7]}));
  EXPECT_EQ(idsOf(c.queryPage(q.queryId, 8, 256)), (std::vector<std::string>{id[8], id[9]}));
  EXPECT_TRUE(c.queryPage(q.queryId, 10, 1).empty());
  // Offset plus count would wrap around here, so the range has to be limited without trusting that
  // sum.
  EXPECT_TRUE(c.queryPage(q.queryId, UINT64_MAX, UINT32_MAX).empty());
  // The ids-only read answers the same ids, past the end and around the deletions too.
  for (const auto& [offset, count] : std::vector<std::pair<uint64_t, uint32_t>>{
           {0, 4}, {2, 1}, {4, 4}, {5, 1}, {8, 256}, {0, 10}, {9, 5}, {10, 1}, {UINT64_MAX, UINT32_MAX}, {3, 0}})
    EXPECT_EQ(c.queryPageIds(q.queryId, offset, count), idsOf(c.queryPage(q.queryId, offset, count)))
        << offset << "+" << count;

  // Still 7 although two items before it are gone: the index is the position at opening, not a
  // rank among the survivors.
  EXPECT_EQ(c.queryIndex(q.queryId, id[7]), 7u);
  std::string upper = id[7];
  // toupper needs a value that fits unsigned char, hence the cast before the call.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c.queryIndex(q.queryId, upper), 7u);
  EXPECT_EQ(c.queryIndex(q.queryId, id[2]), std::nullopt);       // deleted since
  EXPECT_EQ(c.queryIndex(q.queryId, hexId(999)), std::nullopt);  // added since
  EXPECT_EQ(c.queryIndex(q.queryId, "not an id"), std::nullopt);
  // A query opened now sees the current tree: 10 items, less 2 deleted, plus 3 added, makes 11.
  EXPECT_EQ(c.openQuery(QueryFilter{}, false, 0, false).total, 11u);

  c.closeQuery(q.queryId);
  EXPECT_THROW(c.queryPage(q.queryId, 0, 1), CatalogError);
  EXPECT_THROW(c.queryPageIds(q.queryId, 0, 1), CatalogError);
  EXPECT_THROW(c.queryIndex(q.queryId, id[0]), CatalogError);
  c.closeQuery(q.queryId);  // closing twice is fine
  c.closeQuery(424242);
}

// Opening one query beyond the limit drops the one that has gone unused the longest. Reading a
// page counts as use, so the victim is ids[1] and not ids[0].
TEST(Query, LeastRecentlyUsedQueryIsEvicted) {
  Catalog c;
  c.apply(std::vector<Op>{file(hexId(1), "", "a.jpg", at(1))});
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < Catalog::kMaxOpenQueries; ++i)
    ids.push_back(c.openQuery(QueryFilter{}, false, 0, false).queryId);
  EXPECT_EQ(c.openQueryCount(), Catalog::kMaxOpenQueries);
  c.queryPage(ids[0], 0, 1);  // the oldest is now the most recently used
  const auto newest = c.openQuery(QueryFilter{}, false, 0, false).queryId;
  EXPECT_EQ(c.openQueryCount(), Catalog::kMaxOpenQueries);
  EXPECT_NO_THROW(c.queryPage(ids[0], 0, 1));
  EXPECT_THROW(c.queryPage(ids[1], 0, 1), CatalogError);
  EXPECT_NO_THROW(c.queryIndex(newest, hexId(1)));
  c.closeAllQueries();
  EXPECT_EQ(c.openQueryCount(), 0u);
}

// In these names a word found at the very start scores 140 and one found at a later word start
// 120. Equal scores are ordered by id, which puts the paper (1) before the folder (3).
TEST(Search, ScoresScopeAndCandidates) {
  const std::string paper = hexId(1), photo = hexId(2), reports = hexId(3), inner = hexId(4), dotted = hexId(5),
                    cjk = hexId(6), mixed = hexId(7), motion = hexId(8), other = hexId(9);
  CreateItemOp m;
  m.item = ItemCreation{motion, false, 1, "", 1, 0, 1, "", true, hexId(8, 'f'), 0};
  m.name = "report.mov";
  Catalog c;
  c.apply(std::vector<Op>{file(paper, "", "Report paper.pdf", at(1)), file(photo, "", "photo report.jpg", at(1)),
                          folder(reports, "", "Reports", at(1)), file(inner, reports, "inner-report.txt", at(1)),
                          file(dotted, "", ".report.txt", at(1)), file(cjk, "", "北京报告.txt", at(1)),
                          file(mixed, "", "北京 report.txt", at(1)), Op{at(1), m}, file(other, "", "zzz.txt", at(1))});
  const auto scored = [](const NameSearch& s) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& m : s.matches) out.emplace_back(m.item.name, m.score);
    return out;
  };
  using Scores = std::vector<std::pair<std::string, int>>;

  const auto files = c.searchNames("", "report", false, HiddenMode::Exclude);
  EXPECT_EQ(scored(files),
            (Scores{{"Report paper.pdf", 140}, {"Reports", 140}, {"inner-report.txt", 120}, {"北京 report.txt", 120}}));
  // A CJK name without a direct match is handed back as a candidate. The mixed name matches
  // directly, so it is listed among the matches and not here.
  EXPECT_EQ(namesOf(files.candidates), (std::vector<std::string>{"北京报告.txt"}));

  // Folders are found by both kinds of search, while files must fit the media flag; the motion
  // part stays out although its name starts with the word.
  EXPECT_EQ(scored(c.searchNames("", "report", true, HiddenMode::Exclude)),
            (Scores{{"Reports", 140}, {"photo report.jpg", 120}}));
  // The folder searched in is not a result itself; only what lies below it is.
  EXPECT_EQ(scored(c.searchNames(reports, "report", false, HiddenMode::Exclude)), (Scores{{"inner-report.txt", 120}}));
  EXPECT_EQ(scored(c.searchNames("", "report", false, HiddenMode::Only)), (Scores{{".report.txt", 120}}));
  // Scores add up over the words of the query: 28 for the scattered letters of rpt and 120 for pap
  // at a word start.
  EXPECT_EQ(scored(c.searchNames("", "rpt pap", false, HiddenMode::Exclude)), (Scores{{"Report paper.pdf", 28 + 120}}));
  EXPECT_EQ(c.searchNames("", "report", false, HiddenMode::Exclude, 1).matches.size(), 1u);
  EXPECT_TRUE(c.searchNames(paper, "report", false, HiddenMode::Include).matches.empty());  // not a folder
}

// The lower-cased names are made by the first search and then follow every
// rename, deletion and creation (slots of deleted items are reused).
TEST(Search, LaterSearchesSeeEveryChange) {
  // Flattens matches with their scores, then candidates with a prefix, so that one comparison
  // covers content, order and the split between the two lists.
  const auto result = [](const Catalog& c, const char* query) {
    const auto found = c.searchNames("", query, true, HiddenMode::Include);
    std::vector<std::string> out;
    for (const auto& m : found.matches) out.push_back(m.item.name + "=" + std::to_string(m.score));
    for (const auto& item : found.candidates) out.push_back("cjk:" + item.name);
    return out;
  };
  std::vector<Op> ops{folder(hexId(1), "", "Trip", at(1)), file(hexId(2), hexId(1), "Photo Beach.jpg", at(1)),
                      file(hexId(3), "", "photo dunes.png", at(1))};
  Catalog c;
  c.apply(ops);
  // This search has to come before the rounds: it makes the stored names that the later changes
  // must then keep up to date.
  EXPECT_EQ(result(c, "photo"), (std::vector<std::string>{"Photo Beach.jpg=140", "photo dunes.png=140"}));
  // Each round renames one item (ASCII and CJK names by turns) and replaces
  // the previous round's extra file by a new one, which takes its slot.
  for (uint64_t round = 1; round <= 40; ++round) {
    SCOPED_TRACE(round);
    // The stamp grows with each round, so each rename is newer than the one before it.
    const Stamp s = at(1 + round);
    const std::string n = std::to_string(round);
    std::vector<Op> change{rename(hexId(2), round % 2 ? "Beach photo " + n + ".jpg" : "旅行 " + n + ".jpg", s),
                           file(hexId(100 + round), "", "PHOTO " + n + ".mov", s)};
    if (round > 1) change.push_back(tomb(hexId(100 + round - 1), s));
    c.apply(change);
    ops.insert(ops.end(), change.begin(), change.end());
    // The reference catalog replays the whole history and is searched for the first time here, so
    // its names are made from the final tree. Any stored name that went stale in c shows up as a
    // difference.
    Catalog fresh;
    fresh.apply(ops);
    EXPECT_EQ(result(c, "photo"), result(fresh, "photo"));
    EXPECT_EQ(result(c, "travel"), result(fresh, "travel"));
  }
}

}  // namespace
}  // namespace nla::catalog
