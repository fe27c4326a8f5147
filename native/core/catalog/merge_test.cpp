#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "catalog/catalog.h"
#include "catalog/test_util.h"

namespace nla::catalog {
namespace {

using namespace test;

// --- convergence ---------------------------------------------------------------

// Random ops over a small pool of ids, so that they collide often: equal
// stamps, moves into cycles, registers before creations, deletions of
// parents. Every op that names a file names a new one (file ids are never reused).
// With `rekeys`, items also move to ids of the same pool with new content,
// into chains, forks and (forged) cycles.
class OpGenerator {
 public:
  explicit OpGenerator(uint32_t seed, bool rekeys = false) : rng_(seed), rekeys_(rekeys) {}

  std::vector<Op> make(size_t count) {
    std::vector<Op> ops;
    for (size_t i = 0; i < count; ++i) ops.push_back(one());
    return ops;
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }
  std::string folderId() { return hexId(100 + pick(6)); }
  std::string anyId() { return pick(3) == 0 ? folderId() : hexId(200 + pick(10)); }
  std::string parent() {
    switch (pick(5)) {
      case 0:
        return "";
      case 1:
        return hexId(200 + pick(10));  // a file: not a valid parent
      case 2:
        return hexId(999);  // never created
      default:
        return folderId();
    }
  }
  std::string name() {
    static const char* kNames[] = {"a.jpg", "b.txt", ".dot", ".passwords", "k.pvsecret", "名前.png", "c.mov", "d"};
    return kNames[pick(8)];
  }
  std::string freshFile(char tag) { return hexId(++files_, tag); }
  Stamp stamp() { return Stamp{1 + pick(40), 1 + pick(3)}; }

  Op one() {
    const Stamp s = stamp();
    switch (pick(rekeys_ ? 17 : 16)) {
      case 0:
      case 1: {
        CreateItemOp c;
        const bool isFolder = pick(2) == 0;
        c.item.id = isFolder ? folderId() : hexId(200 + pick(10));
        c.item.isFolder = isFolder;
        c.item.addedMs = 1 + pick(5);
        c.item.originMs = pick(3);
        if (!isFolder) {
          c.item.fileId = freshFile('f');
          c.item.size = 1 + pick(100);
          if (pick(4) == 0) c.item.livePartnerId = hexId(300);
        }
        c.parent = parent();
        c.name = name();
        c.hidden = pick(4) == 0;
        c.geo = pick(2) ? Geo{1, 2} : Geo{};
        return Op{s, c};
      }
      case 2:
      case 3:
        return Op{s, SetParentOp{anyId(), parent()}};
      case 4:
        return Op{s, SetNameOp{anyId(), name()}};
      case 5:
        return Op{s, SetHiddenOp{anyId(), pick(2) == 0}};
      case 6:
        return Op{s, SetCaptionOp{anyId(), pick(2) ? "x" : "y"}};
      case 7:
        return Op{s, SetGeoOp{anyId(), Geo{static_cast<int32_t>(pick(3)), 0}}};
      case 8:
        return Op{s, SetThumbOp{anyId(), Thumb{pick(4) ? freshFile('b') : "", pick(9),
                                               pick(2) ? 5u : std::optional<uint32_t>{}}}};
      case 9:
        return Op{s, SetPreviewOp{anyId(), Preview{pick(4) ? freshFile('c') : "", pick(9)}}};
      case 10:
        return Op{s, TombstoneOp{anyId()}};
      case 11:
        return Op{s, BlobPutOp{pick(2) ? "x" : "y", BlobRef{freshFile('d'), pick(9)}}};
      case 12:
        return Op{s, BlobDeleteOp{pick(2) ? "x" : "y"}};
      case 13: {
        OriginalRecord r{hexId(200 + pick(10)), freshFile('e'), pick(9), pick(9), "", "", pick(3)};
        return Op{s, OriginalPutOp{hexId(400 + pick(3)), r}};
      }
      case 14:
        return Op{s, OriginalDeleteOp{hexId(400 + pick(3))}};
      case 16: {
        RekeyItemOp r;
        r.from = hexId(200 + pick(10));
        do {
          r.item.id = hexId(200 + pick(10));
        } while (r.item.id == r.from);
        r.item.addedMs = 1 + pick(5);
        r.item.fileId = freshFile('f');
        r.item.size = 1 + pick(100);
        r.parent = {parent(), stamp()};
        r.name = {name(), stamp()};
        r.hidden = {pick(4) == 0, stamp()};
        r.caption = {pick(2) ? "x" : "", stamp()};
        r.geo = {pick(2) ? Geo{3, 4} : Geo{}, stamp()};
        return Op{s, r};
      }
      default:
        return Op{s, SupersededOp{Superseded{static_cast<uint32_t>(pick(3)), pick(3), ""}}};
    }
  }

  std::mt19937 rng_;
  bool rekeys_;
  uint64_t files_ = 0;
};

// Everything a reader can observe, in a canonical text form.
std::string view(const Catalog& c) {
  std::ostringstream out;
  std::vector<std::string> ids{""};
  for (int k = 0; k < 6; ++k) ids.push_back(hexId(100 + k));
  for (int k = 0; k < 10; ++k) ids.push_back(hexId(200 + k));
  for (const auto& id : ids) {
    out << id << ':' << c.parentOf(id).value_or("-") << ':' << c.isHidden(id) << ':';
    if (auto item = c.find(id)) {
      out << item->name << '|' << item->hidden.value_or(false) << item->hiddenMark.value_or(false) << '|'
          << item->caption << '|' << item->latE6 << '|' << item->size;
    }
    for (const auto& child : c.list(id)) out << ' ' << child.id;
    out << '\n';
  }
  for (const auto& name : c.blobNames()) out << name << '=' << c.blob(name)->fileId << '\n';
  for (const auto& [rid, rec] : c.originals()) out << rid << '>' << rec.fileId << '\n';
  if (auto s = c.superseded()) out << "superseded " << s->epoch << ' ' << s->generation << '\n';
  return out.str();
}

std::vector<uint8_t> stateBytes(Catalog& c) {
  c.forgetApplied(c.appliedNames());
  return c.snapshot();
}

struct Replica {
  Catalog catalog;
  std::set<FileRef> obsolete;
  void apply(std::span<const Op> ops, const std::string& anchor = {}) {
    const auto r = catalog.apply(ops, anchor);
    obsolete.insert(r.obsolete.begin(), r.obsolete.end());
  }
};

TEST(Merge, AnyOrderAnyDuplicationConverges) {
  for (uint32_t run = 0; run < 120; ++run) {
    const uint32_t seed = 1 + run % 60;
    const bool rekeys = run >= 60;
    SCOPED_TRACE(testing::Message() << "seed " << seed << (rekeys ? " with new ids" : ""));
    const auto ops = OpGenerator(seed, rekeys).make(120);
    std::mt19937 rng(seed * 31);

    Replica reference;
    reference.apply(ops);

    // Shuffled, cut into segments, some segments applied twice.
    Replica shuffled;
    auto order = ops;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::vector<Op>> segments;
    for (size_t i = 0; i < order.size();) {
      const size_t n = 1 + rng() % 9;
      segments.emplace_back(order.begin() + i, order.begin() + std::min(order.size(), i + n));
      i += n;
    }
    for (const auto& seg : segments) {
      shuffled.apply(seg);
      if (rng() % 3 == 0) shuffled.apply(segments[rng() % segments.size()]);
    }

    // Half the ops through a snapshot, the rest afterwards, in reverse.
    Replica viaSnapshot;
    {
      Catalog half;
      half.apply(std::span(order).first(order.size() / 2));
      viaSnapshot.catalog.applySnapshot(half.snapshot(), "snap");
      std::vector<Op> rest(order.begin() + order.size() / 2, order.end());
      std::reverse(rest.begin(), rest.end());
      for (const Op& op : rest) viaSnapshot.apply(std::span(&op, 1));
    }

    EXPECT_EQ(view(shuffled.catalog), view(reference.catalog));
    EXPECT_EQ(view(viaSnapshot.catalog), view(reference.catalog));
    EXPECT_EQ(shuffled.obsolete, reference.obsolete);
    const auto bytes = stateBytes(reference.catalog);
    EXPECT_EQ(stateBytes(shuffled.catalog), bytes);
    EXPECT_EQ(stateBytes(viaSnapshot.catalog), bytes);

    // Never obsolete a file the merged state still references.
    for (const auto& ref : reference.catalog.referencedFiles()) EXPECT_FALSE(reference.obsolete.count(ref));
  }
}

// A snapshot merges the same way whatever it meets: an empty catalog (the
// usual open, which takes the records over whole), one holding items, or one
// holding only deletions of some of its ids. No file the final state still
// references is ever reported obsolete, and every file the snapshot referenced
// that the final state does not is.
TEST(Merge, SnapshotsMergeAlikeIntoAnyState) {
  for (uint32_t run = 0; run < 80; ++run) {
    const uint32_t seed = 1 + run % 40;
    const bool rekeys = run >= 40;
    SCOPED_TRACE(testing::Message() << "seed " << seed << (rekeys ? " with new ids" : ""));
    const auto ops = OpGenerator(seed, rekeys).make(160);
    const std::span<const Op> first(ops.data(), ops.size() / 2);
    const std::span<const Op> second(ops.data() + first.size(), ops.size() - first.size());
    Catalog reference;
    reference.apply(ops);
    Catalog firstHalf;
    firstHalf.apply(first);
    Catalog secondHalf;
    secondHalf.apply(second);
    std::vector<Op> deletions;
    for (const Op& op : ops) {
      if (std::holds_alternative<TombstoneOp>(op.body)) deletions.push_back(op);
    }

    // Into an empty catalog, then into one holding items.
    Replica adopted;
    for (const auto* source : {&firstHalf, &secondHalf}) {
      const auto r = adopted.catalog.applySnapshot(source->snapshot(), "snap");
      adopted.obsolete.insert(r.obsolete.begin(), r.obsolete.end());
    }
    // Into a catalog that knows only the deletions.
    Replica afterDeletions;
    afterDeletions.apply(deletions);
    {
      const auto r = afterDeletions.catalog.applySnapshot(firstHalf.snapshot(), "snap");
      afterDeletions.obsolete.insert(r.obsolete.begin(), r.obsolete.end());
    }
    afterDeletions.apply(second);

    const auto bytes = stateBytes(reference);
    for (Replica* replica : {&adopted, &afterDeletions}) {
      EXPECT_EQ(view(replica->catalog), view(reference));
      EXPECT_EQ(stateBytes(replica->catalog), bytes);
      const auto kept = replica->catalog.referencedFiles();
      const std::set<FileRef> keptSet(kept.begin(), kept.end());
      for (const auto& ref : kept) EXPECT_FALSE(replica->obsolete.count(ref)) << ref.id;
      for (const auto& ref : firstHalf.referencedFiles()) {
        EXPECT_TRUE(keptSet.count(ref) || replica->obsolete.count(ref)) << ref.id;
      }
    }
  }
}

TEST(Merge, SnapshotItemsDeletedHereStayDeleted) {
  const auto kept = hexId(1);
  const auto gone = hexId(2);
  const auto thumb = hexId(3, 'b');
  Catalog source;
  source.apply(std::vector<Op>{file(kept, "", "kept.jpg", at(1)), file(gone, "", "gone.jpg", at(1)),
                               Op{at(2), SetThumbOp{gone, Thumb{thumb, 5, {}}}}});
  Catalog here;
  here.apply(std::vector<Op>{tomb(gone, at(3))});
  const auto r = here.applySnapshot(source.snapshot(), "snap");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.obsolete, (std::vector<FileRef>{{FileKind::Object, fileOf(gone)}, {FileKind::Thumb, thumb}}));
  EXPECT_EQ(idsOf(here.list("")), (std::vector<std::string>{kept}));
  EXPECT_EQ(here.itemCount(), 1u);
  EXPECT_FALSE(here.referencedFileSize(FileKind::Thumb, thumb));
  EXPECT_EQ(here.referencedFileSize(FileKind::Object, fileOf(kept)), 10u);
}

// --- new content under a new id ----------------------------------------------------

// Device 2 gives item `from` new content as `to`, with the registers it saw
// (all written at the creation, stamp 1).
Op rekey(const std::string& from, const std::string& to, Stamp s, const std::string& name = "doc.txt") {
  RekeyItemOp r;
  r.from = from;
  r.item.id = to;
  r.item.size = 99;
  r.item.addedMs = 1000;
  r.item.originMs = 777;
  r.item.originKind = 2;
  r.item.fileId = fileOf(to);
  r.parent = {"", at(1)};
  r.name = {name, at(1)};
  r.hidden = {false, at(1)};
  r.caption = {"", at(1)};
  r.geo = {Geo{}, at(1)};
  return Op{s, r};
}

// What a reader sees of one item: "-" when it is not there.
std::string fields(const Catalog& c, const std::string& id) {
  const auto item = c.find(id);
  if (!item) return "-";
  std::ostringstream out;
  out << item->name << '|' << c.parentOf(id).value_or("?").substr(0, 4) << '|' << item->hiddenMark.value_or(false)
      << '|' << item->caption << '|' << item->latE6 << '|' << item->originMs << '|' << item->size;
  return out.str();
}

// A change of one field on device 1 while device 2 gives the item new
// content: both survive, in every order of arrival, twice over, and through
// a snapshot of either half. Where both devices change the same field, the
// later stamp wins; a deletion beats the new content.
TEST(Merge, NewContentAndAnotherDevicesChangesBothSurvive) {
  const auto old = hexId(1);
  const auto next = hexId(2);
  const auto last = hexId(3);
  const auto other = hexId(4);
  const auto dir = hexId(9, 'd');
  const std::vector<Op> base{folder(dir, "", "dir", at(1)), file(old, "", "doc.txt", at(1), 1000, 777)};
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::map<std::string, std::string> expected;  // id → fields
  };
  const Op toNext = rekey(old, next, at(6, 2));
  const std::vector<Case> cases{
      {"rename x content", {rename(old, "a.txt", at(5)), toNext}, {{next, "a.txt||0||-2147483648|777|99"}}},
      {"move x content", {move(old, dir, at(5)), toNext}, {{next, "doc.txt|d000|0||-2147483648|777|99"}}},
      {"hide x content", {hide(old, true, at(5)), toNext}, {{next, "doc.txt||1||-2147483648|777|99"}}},
      {"caption x content",
       {Op{at(5), SetCaptionOp{old, "sea"}}, toNext},
       {{next, "doc.txt||0|sea|-2147483648|777|99"}}},
      {"place x content", {Op{at(5), SetGeoOp{old, Geo{10, 20}}}, toNext}, {{next, "doc.txt||0||10|777|99"}}},
      {"rename after the other device's rename",
       {rename(old, "a.txt", at(8)), toNext, rename(next, "b.txt", at(7, 2))},
       {{next, "a.txt||0||-2147483648|777|99"}}},
      {"rename before the other device's rename",
       {rename(old, "a.txt", at(5)), toNext, rename(next, "b.txt", at(7, 2))},
       {{next, "b.txt||0||-2147483648|777|99"}}},
      {"new content twice, then a rename",
       {toNext, rekey(next, last, at(8, 2)), rename(old, "a.txt", at(5))},
       {{next, "-"}, {last, "a.txt||0||-2147483648|777|99"}}},
      {"new content on both devices: both stay, each with the rename",
       {toNext, rekey(old, other, at(7, 1)), move(old, dir, at(5))},
       {{next, "doc.txt|d000|0||-2147483648|777|99"}, {other, "doc.txt|d000|0||-2147483648|777|99"}}},
      {"delete x content", {tomb(old, at(5)), toNext}, {{next, "-"}, {old, "-"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Op> ops = c.ops;
    std::sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) { return a.stamp < b.stamp; });
    std::optional<std::vector<uint8_t>> bytes;
    do {
      Catalog catalog;
      catalog.apply(base);
      for (int round = 0; round < 2; ++round) {
        for (const Op& op : ops) catalog.apply(std::span(&op, 1));
      }
      for (const auto& [id, want] : c.expected) EXPECT_EQ(fields(catalog, id), want) << id;
      EXPECT_FALSE(catalog.isLive(old));
      EXPECT_TRUE(catalog.isTombstoned(old));
      const auto state = stateBytes(catalog);
      if (bytes) EXPECT_EQ(state, *bytes);
      bytes = state;
      // Half the ops here, half through another device's snapshot.
      Catalog half;
      half.apply(base);
      half.apply(std::span(ops).first(ops.size() / 2));
      Catalog rest;
      rest.apply(base);
      rest.apply(std::span(ops).subspan(ops.size() / 2));
      half.applySnapshot(rest.snapshot(), "snap");
      for (const auto& [id, want] : c.expected) EXPECT_EQ(fields(half, id), want) << id;
    } while (std::next_permutation(ops.begin(), ops.end(), [](const Op& a, const Op& b) { return a.stamp < b.stamp; }));
  }
}

// The new content's file replaces the old one: the old content, thumbnail
// and preview are obsolete once the move arrives; a deletion that reaches
// the new id makes its content obsolete too. A snapshot without moved ids
// keeps the first format, one with them says so and reads back.
TEST(Merge, NewContentReleasesTheOldFilesAndSnapshotsKeepTheLinks) {
  const auto old = hexId(1);
  const auto next = hexId(2);
  const auto thumb = hexId(5, 'b');
  Catalog catalog;
  catalog.apply(std::vector<Op>{file(old, "", "doc.txt", at(1)), Op{at(2), SetThumbOp{old, Thumb{thumb, 3, {}}}}});
  EXPECT_EQ(catalog.snapshot()[4], 1);
  const auto moved = catalog.apply(std::vector<Op>{rekey(old, next, at(6, 2))}, "seg");
  EXPECT_EQ(std::set<FileRef>(moved.obsolete.begin(), moved.obsolete.end()),
            (std::set<FileRef>{{FileKind::Object, fileOf(old)}, {FileKind::Thumb, thumb}}));
  EXPECT_EQ(catalog.successorsOf(old), (std::vector<std::string>{next}));
  // The old id's node of registers is no item to any read.
  EXPECT_EQ(idsOf(catalog.list("")), (std::vector<std::string>{next}));
  const auto search = catalog.searchNames("", "doc", false, HiddenMode::Include);
  ASSERT_EQ(search.matches.size(), 1u);
  EXPECT_EQ(search.matches[0].item.id, next);
  const auto query = catalog.openQuery(QueryFilter{false, false, HiddenMode::Include}, true, 0, false);
  EXPECT_EQ(catalog.queryPageIds(query.queryId, 0, 10), (std::vector<std::string>{next}));
  EXPECT_EQ(catalog.itemCount(), 1u);
  const auto snap = catalog.snapshot();
  EXPECT_EQ(snap[4], 2);
  Catalog reopened;
  reopened.applySnapshot(snap, "snap");
  EXPECT_EQ(stateBytes(reopened), stateBytes(catalog));
  // A rename from a device that had not seen the move reaches the new id
  // also after a reopen.
  reopened.apply(std::vector<Op>{rename(old, "late.txt", at(5))});
  EXPECT_EQ(reopened.find(next)->name, "late.txt");
  const auto gone = reopened.apply(std::vector<Op>{tomb(old, at(4))});
  EXPECT_FALSE(reopened.isLive(next));
  EXPECT_EQ(gone.obsolete, (std::vector<FileRef>{{FileKind::Object, fileOf(next)}}));
}

// --- register semantics ------------------------------------------------------------

TEST(Merge, LastWriterWinsWithDeviceTieBreak) {
  const auto id = hexId(1);
  const std::vector<Op> ops{file(id, "", "a.txt", at(1)), rename(id, "late.txt", at(5, 1)),
                            rename(id, "early.txt", at(4, 9)), rename(id, "tie-low.txt", at(6, 1)),
                            rename(id, "tie-high.txt", at(6, 2))};
  for (int reversed = 0; reversed < 2; ++reversed) {
    Catalog c;
    auto order = ops;
    if (reversed) std::reverse(order.begin(), order.end());
    c.apply(order);
    EXPECT_EQ(c.find(id)->name, "tie-high.txt");
  }
}

TEST(Merge, RegistersBeforeCreationAndTombstonesWin) {
  const auto id = hexId(1);
  Catalog c;
  c.apply(std::vector<Op>{rename(id, "renamed.jpg", at(5)), Op{at(6), SetCaptionOp{id, "hi"}}});
  EXPECT_FALSE(c.find(id));
  c.apply(std::vector<Op>{file(id, "", "orig.jpg", at(2))});
  EXPECT_EQ(c.find(id)->name, "renamed.jpg");
  EXPECT_EQ(c.find(id)->caption, "hi");

  c.apply(std::vector<Op>{tomb(id, at(3))});
  EXPECT_FALSE(c.find(id));
  EXPECT_TRUE(c.isTombstoned(id));
  // Nothing brings it back: neither later writes nor a new creation.
  c.apply(std::vector<Op>{rename(id, "again.jpg", at(50)), file(id, "", "again.jpg", at(51))});
  EXPECT_FALSE(c.find(id));
  EXPECT_EQ(c.itemCount(), 0u);
}

// The registers an item's creation wrote share its stamp; one written at
// another (before the creation arrived, later, or at the same hlc from
// another device) keeps its own, also when a second creation of the id at a
// later stamp takes over, whichever way the item reaches a catalog; later
// writes compare against the right stamp.
TEST(Merge, RegistersKeepTheirStampsWhenTheCreationChanges) {
  const auto id = hexId(1);
  const auto other = hexId(2);
  auto recreated = file(id, "", "second.jpg", at(7));
  std::get<CreateItemOp>(recreated.body).item.size = 11;
  Catalog source;
  source.apply(
      std::vector<Op>{rename(id, "renamed.jpg", at(6)), hide(id, true, at(9)), Op{at(7, 2), SetCaptionOp{id, "hi"}}});
  source.apply(std::vector<Op>{file(id, "", "orig.jpg", at(5))});
  source.apply(std::vector<Op>{recreated});

  Catalog adopted;
  adopted.applySnapshot(source.snapshot(), "snap");
  Catalog merged;
  merged.apply(std::vector<Op>{file(other, "", "other.jpg", at(1))});
  merged.applySnapshot(source.snapshot(), "snap");
  for (Catalog* c : {&source, &adopted, &merged}) {
    const auto s = c->item(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->creation.size, 11u);
    EXPECT_EQ(s->createdAt, at(7));
    EXPECT_EQ(s->name, (Lww<std::string>{"second.jpg", at(7)}));
    EXPECT_EQ(s->parent.stamp, at(7));
    EXPECT_EQ(s->geo.stamp, at(7));
    EXPECT_EQ(s->hiddenMark, (Lww<bool>{true, at(9)}));
    EXPECT_EQ(s->caption, (Lww<std::string>{"hi", at(7, 2)}));
    // Ties: the greater value wins.
    c->apply(std::vector<Op>{hide(id, false, at(9)), rename(id, "z.jpg", at(7)), Op{at(7, 2), SetCaptionOp{id, "ho"}},
                             tomb(other, at(2))});
    EXPECT_EQ(c->item(id)->hiddenMark, (Lww<bool>{true, at(9)}));
    EXPECT_EQ(c->item(id)->name, (Lww<std::string>{"z.jpg", at(7)}));
    EXPECT_EQ(c->item(id)->caption, (Lww<std::string>{"ho", at(7, 2)}));
  }
  const auto bytes = stateBytes(source);
  EXPECT_EQ(stateBytes(adopted), bytes);
  EXPECT_EQ(stateBytes(merged), bytes);
}

TEST(Merge, ChangeAndVisibilityReporting) {
  const auto dir = hexId(1);
  const auto pic = hexId(2);
  Catalog c;
  const std::vector<Op> create{folder(dir, "", "Trips", at(1)), file(pic, dir, "p.jpg", at(2))};
  auto r = c.apply(create);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(r.visibilityChanged);
  EXPECT_FALSE(c.apply(create).changed);  // duplicate: nothing new

  const auto revision = c.visibilityRevision();
  struct Step {
    const char* what;
    Op op;
    bool visibility;
  };
  const std::vector<Step> steps{
      {"caption", Op{at(3), SetCaptionOp{pic, "x"}}, false},
      {"hide folder", hide(dir, true, at(4)), true},
      {"unhide folder", hide(dir, false, at(5)), true},
      {"rename folder to a dot name", rename(dir, ".Trips", at(6)), true},
      {"rename inside the dot tree", rename(pic, "q.jpg", at(7)), false},
      {"move out of the dot tree", move(pic, "", at(8)), true},
      {"delete the hidden dot folder", tomb(dir, at(9)), true},
  };
  uint64_t expected = revision;
  for (const auto& step : steps) {
    r = c.apply(std::vector<Op>{step.op});
    EXPECT_TRUE(r.changed) << step.what;
    EXPECT_EQ(r.visibilityChanged, step.visibility) << step.what;
    expected += step.visibility ? 1 : 0;
    EXPECT_EQ(c.visibilityRevision(), expected) << step.what;
  }
  r = c.apply(std::vector<Op>{tomb(pic, at(10))});
  EXPECT_FALSE(r.visibilityChanged);  // deleting a visible item hides nothing
}

TEST(Merge, HlcIsMonotoneAndObservesRemotes) {
  Hlc clock;
  const uint64_t a = clock.now(1000);
  EXPECT_EQ(a, uint64_t{1000} << 16);
  EXPECT_EQ(clock.now(1000), a + 1);
  EXPECT_EQ(clock.now(999), a + 2);  // the wall clock went back: keep counting
  clock.observe(uint64_t{5000} << 16 | 7);
  EXPECT_EQ(clock.now(1000), (uint64_t{5000} << 16 | 7) + 1);
  EXPECT_EQ(clock.now(6000), uint64_t{6000} << 16);
  clock.observe(1);
  EXPECT_EQ(clock.last(), uint64_t{6000} << 16);
}

TEST(Merge, SupersededKeepsTheNewestRebuild) {
  Catalog c;
  c.apply(std::vector<Op>{Op{at(9), SupersededOp{Superseded{2, 10, ""}}}, Op{at(1), SupersededOp{Superseded{3, 1, ""}}},
                          Op{at(5), SupersededOp{Superseded{3, 0, ""}}}});
  EXPECT_EQ(c.superseded(), (Superseded{3, 1, ""}));
}

// --- obsolete files ------------------------------------------------------------------

TEST(Gc, ObsoleteFilesAreAnchoredOnTheSegment) {
  const auto id = hexId(1);
  const auto t1 = hexId(1, 'b');
  const auto t2 = hexId(2, 'b');
  const auto pv = hexId(3, 'c');
  Catalog c;
  c.apply(std::vector<Op>{file(id, "", "p.jpg", at(1)), Op{at(2), SetThumbOp{id, Thumb{t1, 11, 0x10u}}},
                          Op{at(2), SetPreviewOp{id, Preview{pv, 33}}}},
          "s1");
  EXPECT_EQ(c.referencedFileSize(FileKind::Thumb, t1), 11u);
  EXPECT_EQ(c.referencedFileSize(FileKind::Object, fileOf(id)), 10u);
  EXPECT_TRUE(c.gcPlans().empty());

  auto r = c.apply(std::vector<Op>{Op{at(3), SetThumbOp{id, Thumb{t2, 12, {}}}}}, "s2");
  EXPECT_EQ(r.obsolete, (std::vector<FileRef>{{FileKind::Thumb, t1}}));
  // A late, losing write names a file that nothing will reference.
  r = c.apply(std::vector<Op>{Op{at(2, 0), SetThumbOp{id, Thumb{hexId(4, 'b'), 1, {}}}}}, "s3");
  EXPECT_EQ(r.obsolete, (std::vector<FileRef>{{FileKind::Thumb, hexId(4, 'b')}}));

  r = c.apply(std::vector<Op>{tomb(id, at(4))}, "s4");
  EXPECT_EQ(r.obsolete,
            (std::vector<FileRef>{{FileKind::Object, fileOf(id)}, {FileKind::Thumb, t2}, {FileKind::Preview, pv}}));
  EXPECT_EQ(c.gcPlans().size(), 3u);
  EXPECT_EQ(c.gcPlans().at("s4").size(), 3u);
  EXPECT_FALSE(c.referencedFileSize(FileKind::Thumb, t2));
  c.dropGcPlan("s2");
  EXPECT_FALSE(c.gcPlans().count("s2"));
}

TEST(Gc, HandoverWithinOneApplyKeepsTheFile) {
  // Optimising a photo: the item is re-keyed and its old content becomes the kept original.
  const auto oldId = hexId(1);
  const auto newId = hexId(2);
  const auto rid = newId;
  Catalog c;
  c.apply(std::vector<Op>{file(oldId, "", "p.jpg", at(1))}, "s1");
  OriginalRecord kept{newId, fileOf(oldId), 10, 4, "", "", 7};
  auto r = c.apply(
      std::vector<Op>{tomb(oldId, at(2)), file(newId, "", "p.jpg", at(3)), Op{at(4), OriginalPutOp{rid, kept}}}, "s2");
  EXPECT_TRUE(r.obsolete.empty());
  ASSERT_TRUE(c.original(rid));
  EXPECT_EQ(c.original(rid)->fileId, fileOf(oldId));

  // Discarding the original releases its file; so does replacing a blob.
  c.apply(std::vector<Op>{Op{at(5), BlobPutOp{"dedupe_hashes_v1", BlobRef{hexId(9, 'd'), 3}}}}, "s3");
  r = c.apply(std::vector<Op>{Op{at(6), OriginalDeleteOp{rid}},
                              Op{at(6), BlobPutOp{"dedupe_hashes_v1", BlobRef{hexId(10, 'd'), 4}}}},
              "s4");
  EXPECT_EQ(r.obsolete, (std::vector<FileRef>{{FileKind::Object, hexId(9, 'd')}, {FileKind::Object, fileOf(oldId)}}));
  EXPECT_FALSE(c.original(rid));
  r = c.apply(std::vector<Op>{Op{at(7), BlobDeleteOp{"dedupe_hashes_v1"}}}, "s5");
  EXPECT_EQ(r.obsolete, (std::vector<FileRef>{{FileKind::Object, hexId(10, 'd')}}));
  EXPECT_FALSE(c.blob("dedupe_hashes_v1"));
  // A put after a delete brings a blob back (blobs are not tombstoned for good).
  c.apply(std::vector<Op>{Op{at(8), BlobPutOp{"dedupe_hashes_v1", BlobRef{hexId(11, 'd'), 5}}}}, "s6");
  EXPECT_EQ(c.blob("dedupe_hashes_v1")->size, 5u);
}

}  // namespace
}  // namespace nla::catalog

namespace nla::catalog {
namespace {

// A snapshot large enough to be taken in on several threads counts its
// files while the tree is built; the deletions merged right after it still
// find every reference, and report exactly the files they freed.
TEST(Merge, ALargeSnapshotsReferencesHoldForTheMergesAfterIt) {
  constexpr uint64_t kFiles = 9000;
  std::vector<Op> ops;
  for (uint64_t i = 0; i < kFiles; ++i)
    ops.push_back(file(hexId(1000 + i), "", "p" + std::to_string(i) + ".jpg", at(1)));
  Catalog source;
  source.apply(ops);

  Catalog adopted;
  EXPECT_TRUE(adopted.applySnapshot(source.snapshot(), "snap").obsolete.empty());
  EXPECT_EQ(adopted.referencedFiles().size(), kFiles);
  std::vector<Op> deletions;
  std::vector<FileRef> freed;
  for (uint64_t i = 0; i < kFiles; i += 90) {
    deletions.push_back(tomb(hexId(1000 + i), at(2)));
    freed.push_back({FileKind::Object, fileOf(hexId(1000 + i))});
  }
  std::vector<FileRef> obsolete = adopted.apply(deletions, "deletions").obsolete;
  std::sort(obsolete.begin(), obsolete.end());
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(obsolete, freed);
  EXPECT_EQ(adopted.referencedFiles().size(), kFiles - freed.size());
}

}  // namespace
}  // namespace nla::catalog
