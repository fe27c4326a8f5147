/*
 * Checks the binary forms of op segments and catalog snapshots from both sides: valid state must
 * come back unchanged, and malformed bytes must be refused without leaving a trace in a catalog.
 * everyOp() is the shared sample, encoded as a segment, applied to a catalog to make a snapshot,
 * and used as a seed for random damage. Damaged input is made from a valid encoding, in part at
 * fixed offsets, so these tests depend on the exact byte layout of the header and the op fields.
 * Whole states are compared by encoding them again, which needs equal state to give equal bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "catalog/catalog.h"
#include "catalog/test_util.h"

namespace nla::catalog {
namespace {

using namespace test;

// Repeats c to the 64 characters of a content hash; c must be a lower-case hex digit for the op to
// pass validation.
std::string sha(char c) { return std::string(64, c); }

// One op of every kind, with edge values.
std::vector<Op> everyOp() {
  CreateItemOp live;
  // The size and the origin kind are at the top of their ranges, 2^64 - 1 and 255, so a narrower
  // field in the encoding would lose bits.
  live.item = ItemCreation{hexId(1), false, UINT64_MAX, sha('a'), 5, 6, 255, hexId(2), false, hexId(1, 'f'), 7};
  live.parent = hexId(9);
  live.name = "Ünïcode 名前.JPG";
  live.hidden = true;
  live.caption = "caption";
  live.geo = Geo{-90000000, 180000000};
  CreateItemOp dir;
  dir.item.id = hexId(9);
  dir.item.isFolder = true;
  // The move keeps the creation fields of `live` but takes a new id and a new content file. Its
  // five registers carry five different stamps, so a codec that swaps two registers or their
  // stamps fails OpsRoundTrip.
  RekeyItemOp moved;
  moved.from = hexId(1);
  moved.item = live.item;
  moved.item.id = hexId(10);
  moved.item.fileId = hexId(10, 'f');
  moved.parent = {hexId(9), at(2, 3)};
  moved.name = {"moved 名前.JPG", at(4, 5)};
  moved.hidden = {true, at(6, 7)};
  moved.caption = {"kept", at(8, 9)};
  moved.geo = {Geo{1, -2}, at(UINT64_MAX, UINT64_MAX)};
  // The order matters: OpsRoundTrip reads the first, the eighth (index 7, the thumbnail) and the
  // last op by position. Add new kinds before `moved` and after the thumbnail.
  return {
      Op{at(1, UINT64_MAX), live},
      Op{at(2), dir},
      Op{at(3), SetParentOp{hexId(1), ""}},
      Op{at(4), SetNameOp{hexId(1), ""}},
      Op{at(5), SetHiddenOp{hexId(1), false}},
      Op{at(6), SetCaptionOp{hexId(1), "c"}},
      Op{at(7), SetGeoOp{hexId(1), Geo{}}},
      Op{at(8), SetThumbOp{hexId(1), Thumb{hexId(3, 'b'), 99, 0x123456u}}},
      Op{at(9), SetPreviewOp{hexId(1), Preview{hexId(4, 'c'), 77}}},
      Op{at(10), TombstoneOp{hexId(5)}},
      Op{at(11), BlobPutOp{"thumb_colors_v1", BlobRef{hexId(6, 'd'), 1}}},
      Op{at(12), BlobDeleteOp{"pw_index.json"}},
      Op{at(13), OriginalPutOp{hexId(7), OriginalRecord{hexId(1), hexId(8, 'e'), 10, 5, sha('b'), sha('c'), 3}}},
      Op{at(14), OriginalDeleteOp{hexId(7)}},
      Op{at(UINT64_MAX, 0), SupersededOp{Superseded{2, 1u << 20, sha('d')}}},
      Op{at(15), moved},
  };
}

TEST(Codec, OpsRoundTrip) {
  const auto ops = everyOp();
  const auto bytes = encodeOps(ops);
  const auto decoded = decodeOps(bytes);
  ASSERT_EQ(decoded.size(), ops.size());
  // Equal bytes after a second encoding cover what the encoder writes, but a field it left out
  // would go unnoticed. The field comparisons below are there for that.
  EXPECT_EQ(encodeOps(decoded), bytes);
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(decoded[i].stamp, ops[i].stamp);
    EXPECT_EQ(decoded[i].body.index(), ops[i].body.index());
  }
  const auto& create = std::get<CreateItemOp>(decoded[0].body);
  EXPECT_EQ(create.item, std::get<CreateItemOp>(ops[0].body).item);
  EXPECT_EQ(create.name, "Ünïcode 名前.JPG");
  EXPECT_EQ(create.geo, (Geo{-90000000, 180000000}));
  EXPECT_EQ(std::get<SetThumbOp>(decoded[7].body).thumb.colour, 0x123456u);
  const auto& moved = std::get<RekeyItemOp>(decoded.back().body);
  const auto& sent = std::get<RekeyItemOp>(ops.back().body);
  EXPECT_EQ(moved.from, sent.from);
  EXPECT_EQ(moved.item, sent.item);
  EXPECT_EQ(moved.parent, sent.parent);
  EXPECT_EQ(moved.name, sent.name);
  EXPECT_EQ(moved.hidden, sent.hidden);
  EXPECT_EQ(moved.caption, sent.caption);
  EXPECT_EQ(moved.geo, sent.geo);
  // No ops still encode to a header with count 0, which decodes; zero bytes do not (see the
  // "empty" case below).
  EXPECT_EQ(decodeOps(encodeOps({})).size(), 0u);
}

// Mutates a valid encoding at one byte.
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  // at() throws when the offset is past the end, so a wrong offset fails the test instead of
  // writing outside the buffer.
  bytes.at(at) = value;
  return bytes;
}

TEST(Codec, MalformedSegmentsFailCleanly) {
  const std::vector<Op> one{file(hexId(1), "", "a.jpg", at(1))};
  const auto good = encodeOps(one);
  // Layout: magic(4) version(1) count(4) type(1) length(4) stamp(16) body…
  auto withTrailing = good;
  withTrailing.push_back(0);
  std::vector<uint8_t> hugeCount = good;
  // The four count bytes become 0xFFFFFFFF while the segment still holds a single op.
  hugeCount[5] = hugeCount[6] = hugeCount[7] = hugeCount[8] = 0xFF;
  auto longerPayload = good;
  // Byte 10 starts the length field. The length and the buffer both grow by one, so they still
  // agree, and only the check that an op's fields use up its payload can refuse this.
  longerPayload[10] = static_cast<uint8_t>(longerPayload[10] + 1);
  longerPayload.push_back(0);

  // Op types count from 1, so 0 and the number of OpBody alternatives plus one are the nearest
  // values outside the range on either side.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases{
      {"empty", {}},
      {"wrong magic", patched(good, 0, 'X')},
      {"unknown version", patched(good, 4, 2)},
      {"unknown op type", patched(good, 9, 0)},
      {"op type past the end", patched(good, 9, static_cast<uint8_t>(std::variant_size_v<OpBody> + 1))},
      {"trailing byte", withTrailing},
      {"impossible count", hugeCount},
      {"payload longer than its fields", longerPayload},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_THROW(decodeOps(bytes), DecodeError) << what;
  }
  // Every truncation fails.
  for (size_t n = 0; n < good.size(); ++n) {
    // n stops one short of the full size, since the complete segment is valid.
    EXPECT_THROW(decodeOps(std::span(good.data(), n)), DecodeError) << "prefix " << n;
  }
}

TEST(Codec, InvalidOpsAreRefused) {
  CreateItemOp folderWithFile;
  folderWithFile.item.id = hexId(1);
  folderWithFile.item.isFolder = true;
  folderWithFile.item.fileId = hexId(1, 'f');
  // Builds a valid move, with all five stamps set, and lets `change` spoil it, so that each case
  // is refused for the fault it names.
  const auto moved = [](auto change) {
    RekeyItemOp r;
    r.from = hexId(1);
    r.item.id = hexId(2);
    r.item.fileId = hexId(2, 'f');
    for (Stamp* s : {&r.parent.stamp, &r.name.stamp, &r.hidden.stamp, &r.caption.stamp, &r.geo.stamp}) *s = at(1);
    change(r);
    return Op{at(2), r};
  };
  const std::vector<std::pair<const char*, Op>> cases{
      {"item moved to its own id", moved([](RekeyItemOp& r) { r.from = r.item.id; })},
      {"folder moved to a new id", moved([](RekeyItemOp& r) {
         r.item.isFolder = true;
         // A folder must not name a content file, so the id is cleared; otherwise the op could be
         // refused for that rather than for the move.
         r.item.fileId.clear();
       })},
      {"moved register without stamp", moved([](RekeyItemOp& r) { r.caption.stamp = {}; })},
      {"moved parent malformed", moved([](RekeyItemOp& r) { r.parent.value = "x"; })},
      {"upper-case id", Op{at(1), TombstoneOp{"A" + hexId(1).substr(1)}}},
      {"short id", Op{at(1), TombstoneOp{"abc"}}},
      {"path as a file id", Op{at(1), SetThumbOp{hexId(1), Thumb{"../../../etc/passwd/aaaaaaaaaaaaaa", 1, {}}}}},
      {"name not UTF-8", Op{at(1), SetNameOp{hexId(1), "a\xC0\x80"}}},
      {"empty blob name", Op{at(1), BlobDeleteOp{""}}},
      {"short hash", Op{at(1), SupersededOp{Superseded{1, 1, "abc"}}}},
      {"missing stamp", Op{at(0), TombstoneOp{hexId(1)}}},
      {"folder with content", Op{at(1), folderWithFile}},
  };
  for (const auto& [what, op] : cases) {
    // validateOp gives a value that tests true for a bad op, while encodeOps and apply throw for
    // the same op.
    EXPECT_TRUE(validateOp(op)) << what;
    EXPECT_THROW(encodeOps(std::vector<Op>{op}), CatalogError) << what;
    // apply() refuses a batch holding it before touching anything.
    Catalog catalog;
    // The valid file comes first in the batch: an apply that checked each op only as it merged it
    // would already have added that file, and the count below would be 1.
    EXPECT_THROW(catalog.apply(std::vector<Op>{file(hexId(2), "", "ok.txt", at(1)), op}, "s"), CatalogError) << what;
    EXPECT_EQ(catalog.itemCount(), 0u);
    EXPECT_FALSE(catalog.isApplied("s"));
  }
}

TEST(Codec, InvalidFieldsInBytesAreRejected) {
  const auto one = [](Op op) { return encodeOps(std::vector<Op>{std::move(op)}); };
  // Op layout: header(9) type(1) length(4) hlc(8) device(8), then for a creation: id tag(1) id(16) isFolder(1) …
  const auto created = one(file(hexId(1), "", "a.jpg", at(1)));
  auto zeroStamp = created;
  // Bytes 14 to 21 are the hlc, after the header (9), type (1) and length (4); an hlc of 0 means
  // never written, so no op may carry it.
  std::fill(zeroStamp.begin() + 14, zeroStamp.begin() + 22, 0);
  auto badName = one(rename(hexId(1), "ab", at(1)));
  // The name is the last field of a rename, so this replaces its "b"; 0xFF occurs nowhere in valid
  // UTF-8.
  badName.back() = 0xFF;
  auto badFlag = one(hide(hexId(1), true, at(1)));
  badFlag.back() = 2;
  // Offset 30 is 9 + 1 + 4 + 8 + 8, the tag before the id. Offset 47 skips that tag and the 16 id
  // bytes to reach isFolder, and setting it turns a file with content into an invalid folder.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases{
      {"id tag 2", patched(created, 30, 2)},
      {"folder with a content file", patched(created, 47, 1)},
      {"zero stamp", zeroStamp},
      {"name not UTF-8", badName},
      {"flag byte 2", badFlag},
  };
  // Shows that the unpatched bytes decode, so the failures below come from the patches.
  ASSERT_NO_THROW(decodeOps(created));
  for (const auto& [what, bytes] : cases) {
    EXPECT_THROW(decodeOps(bytes), DecodeError) << what;
  }
}

TEST(Codec, SnapshotRoundTripAndMalformedInput) {
  Catalog source;
  source.apply(everyOp(), "seg-1");
  source.apply(std::vector<Op>{hide(hexId(50), true, at(20))}, "seg-2");  // registers of an unknown item
  const auto bytes = source.snapshot();

  Catalog copy;
  const auto r = copy.applySnapshot(bytes, "snap-1");
  EXPECT_TRUE(r.changed);
  // A snapshot carries the names of the segments merged into it, and applying it marks them
  // applied along with its own name.
  EXPECT_EQ(r.covered, (std::vector<std::string>{"seg-1", "seg-2"}));
  EXPECT_TRUE(copy.isApplied("seg-1") && copy.isApplied("snap-1"));
  EXPECT_EQ(copy.find(hexId(1)), source.find(hexId(1)));
  EXPECT_EQ(copy.maxHlc(), source.maxHlc());
  // Same state, same bytes (apart from the snapshot's own name).
  copy.forgetApplied(std::vector<std::string>{"snap-1"});
  EXPECT_EQ(copy.snapshot(), bytes);

  auto trailing = bytes;
  trailing.push_back(0);
  EXPECT_THROW(copy.applySnapshot(trailing, "x"), DecodeError);
  // A valid op segment is still not a snapshot: the two forms must not be mistaken for each other.
  EXPECT_THROW(copy.applySnapshot(encodeOps(everyOp()), "x"), DecodeError);
  for (size_t n = 0; n < bytes.size(); n += 7) {
    Catalog fresh;
    bool decoded = false;
    // The callback tells the caller that the body is no longer needed, so it must not run for a
    // body that fails to decode.
    EXPECT_THROW(fresh.applySnapshot(std::span(bytes.data(), n), "x", [&] { decoded = true; }), DecodeError)
        << "prefix " << n;
    EXPECT_FALSE(decoded) << "prefix " << n;
    EXPECT_EQ(fresh.changeRevision(), 0u);
    EXPECT_FALSE(fresh.isApplied("x"));
  }
}

// A catalog large enough that its snapshot records are decoded in runs on
// several threads: every kind of register, items known only by registers,
// and damage anywhere in the records.
TEST(Codec, LargeSnapshotsDecodeAsSmallOnes) {
  Catalog source;
  std::vector<Op> ops{folder(hexId(1, 'b'), "", "Album", at(1))};
  // 12000 files lie above Impl::kConcurrentBatch (8192), the size from which the catalog spreads
  // work over threads. With fewer items the test could pass without reaching that path.
  for (uint64_t i = 0; i < 12000; ++i) {
    const std::string id = hexId(i);
    const Stamp stamp = at(10 + i);
    ops.push_back(file(id, hexId(1, 'b'), "IMG_" + std::to_string(i) + (i % 5 ? ".jpg" : " 名前.txt"), stamp));
    // Later registers get stamps above those of the creations, which end at 10 + 11999 = 12009, so
    // they win and keep stamps of their own in the snapshot. The location below shares its file's
    // stamp instead.
    if (i % 3 == 0) ops.push_back(Op{at(20'000 + i), SetCaptionOp{id, "caption " + std::to_string(i)}});
    if (i % 4 == 0) ops.push_back(Op{stamp, SetGeoOp{id, Geo{static_cast<int32_t>(i), -static_cast<int32_t>(i)}}});
    // Thumbnails come with a colour for odd i (7, 21) and without one for even i (0, 14), so both
    // forms are decoded.
    if (i % 7 == 0)
      ops.push_back(
          Op{at(40'000 + i), SetThumbOp{id, Thumb{hexId(i, 'c'), i, i % 2 ? 0x10203u : std::optional<uint32_t>{}}}});
    if (i % 11 == 0) ops.push_back(Op{at(60'000 + i), SetPreviewOp{id, Preview{hexId(i, 'd'), i}}});
    if (i % 13 == 0) ops.push_back(hide(hexId(i, 'e'), true, at(80'000 + i)));  // registers of an unknown item
  }
  source.apply(ops, "seg");
  const auto bytes = source.snapshot();

  // The body may go once it is decoded: overwritten from then on, it changes
  // nothing that is read below.
  Catalog copy;
  auto body = bytes;
  int decoded = 0;
  copy.applySnapshot(body, "snap", [&] {
    ++decoded;
    std::fill(body.begin(), body.end(), uint8_t{0xA5});
  });
  EXPECT_EQ(decoded, 1);
  copy.forgetApplied(std::vector<std::string>{"snap"});
  EXPECT_EQ(copy.snapshot(), bytes);
  EXPECT_EQ(copy.itemCount(), source.itemCount());
  // Every record, the timeline and the name search read as they did.
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < 12000; ++i) ids.push_back(hexId(i));
  EXPECT_EQ(copy.getMany(ids), source.getMany(ids));
  for (const bool media : {true, false}) {
    const QueryFilter filter{media, false, HiddenMode::Include};
    const QueryOpen a = source.openQuery(filter, true, 0, true);
    const QueryOpen b = copy.openQuery(filter, true, 0, true);
    EXPECT_EQ(b.total, a.total);
    EXPECT_EQ(b.monthSections, a.monthSections);
    // There are 12000 files at most to return, so a limit of 12001 takes in the whole timeline in
    // one page.
    EXPECT_EQ(copy.queryPage(b.queryId, 0, 12001), source.queryPage(a.queryId, 0, 12001));
    const NameSearch found = copy.searchNames("", "img 46", media, HiddenMode::Include);
    const NameSearch expected = source.searchNames("", "img 46", media, HiddenMode::Include);
    // Must stop the test on a mismatch, because the loop indexes both lists by the same k.
    ASSERT_EQ(found.matches.size(), expected.matches.size());
    for (size_t k = 0; k < found.matches.size(); ++k) {
      EXPECT_EQ(found.matches[k].item, expected.matches[k].item);
      EXPECT_EQ(found.matches[k].score, expected.matches[k].score);
    }
    EXPECT_EQ(found.candidates, expected.candidates);
  }

  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    auto damaged = bytes;
    // The first 64 bytes are left intact, so that the damage falls further in. Even rounds cut the
    // snapshot at this offset, which always drops at least one byte; odd rounds overwrite a single
    // byte there.
    const size_t at = 64 + rng() % (bytes.size() - 64);
    if (round % 2 == 0)
      damaged.resize(at);
    else
      damaged[at] = static_cast<uint8_t>(rng() | 0x80);
    Catalog fresh;
    try {
      fresh.applySnapshot(damaged, "x");
    } catch (const DecodeError&) {
      // A refused snapshot leaves the catalog as new, even when the damage lies late and earlier
      // records had already been decoded.
      EXPECT_EQ(fresh.changeRevision(), 0u) << "round " << round;
      EXPECT_EQ(fresh.itemCount(), 0u);
      continue;
    }
    // An overwritten byte may still give a valid snapshot, for example inside an id, so odd rounds
    // may succeed. A cut one never may.
    EXPECT_NE(round % 2, 0) << "a truncated snapshot was taken in at " << at;
  }
}

TEST(Codec, FuzzEntrySurvivesMutations) {
  std::mt19937 rng(7);
  Catalog source;
  source.apply(everyOp(), "seg");
  const std::vector<std::vector<uint8_t>> seeds{encodeOps(everyOp()), source.snapshot()};
  for (const auto& seed : seeds) {
    for (int round = 0; round < 400; ++round) {
      auto bytes = seed;
      const int flips = 1 + static_cast<int>(rng() % 4);
      // Changes one to four bytes, possibly the same one twice. The cut comes afterwards, as it
      // may leave nothing and the modulo needs a size above 0.
      for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      if (round % 5 == 0) bytes.resize(rng() % bytes.size());
      // fuzzDecode returns 0 for malformed input too: unlike decodeOps, it must let no decode
      // error out.
      EXPECT_EQ(fuzzDecode(bytes.data(), bytes.size()), 0);
    }
  }
  EXPECT_EQ(fuzzDecode(nullptr, 0), 0);
}

}  // namespace
}  // namespace nla::catalog
