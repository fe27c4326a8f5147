// The geotag backfill: the chunked range reader, one item's location from a real photo (exiftool)
// and a real clip (ffmpeg), the walk with its batches, failures, cancellation and hidden items, and
// the outcome texts.

#include "map/geo_backfill.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "import/testkit/import_test_media.h"
#include "l10n/app_localizations.h"
#include "map/testkit/map_test_vault.h"

namespace orlimar {
namespace {

using testing::await;
using testing::GeoCatalogVault;
using testing::geoItem;

// ---- CachedRangeReader

struct CountingSource {
  QByteArray data;
  // The start and end of each request, in the order the reader made them.
  std::vector<std::pair<qint64, qint64>> calls;
  qint64 extra = 0;  // bytes answered beyond what was asked
  // The returned function points back to this object, which must therefore outlive the reader.
  CachedRangeReader::Source source() {
    return [this](qint64 start, qint64 end) {
      calls.emplace_back(start, end);
      return engine::makeReadyFuture(data.mid(start, end - start + extra));
    };
  }
};

// The i / 251 term makes chunks differ. i * 7 alone repeats every 256 bytes, and 262144 is a
// multiple of 256, so each chunk would start alike and a mix-up would go unseen. With it, byte 0
// is 0 and byte 262144 is 20.
QByteArray pattern(qint64 size) {
  QByteArray b(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) b[i] = char(i * 7 + i / 251);
  return b;
}

TEST(CachedRangeReader, ReadsAcrossChunksAndReusesThem) {
  CountingSource src{pattern(600000)};
  CachedRangeReader reader(src.source(), src.data.size());

  // The range crosses the chunk border at 262144: 44 bytes come from the first chunk and 56 from
  // the second, and both chunks are fetched whole.
  EXPECT_EQ(await(reader.read(262100, 262200)), src.data.mid(262100, 100));
  ASSERT_EQ(src.calls.size(), 2u);
  EXPECT_EQ(src.calls[0], (std::pair<qint64, qint64>{0, 262144}));
  EXPECT_EQ(src.calls[1], (std::pair<qint64, qint64>{262144, 524288}));

  // Both reads lie in the first chunk, which is already held, so the source is not asked again.
  EXPECT_EQ(await(reader.read(0, 10)), src.data.left(10));
  EXPECT_EQ(await(reader.read(0, 10)), src.data.left(10));
  EXPECT_EQ(src.calls.size(), 2u);

  // Clamped to the object; the last chunk is short.
  EXPECT_EQ(await(reader.read(590000, 700000)), src.data.mid(590000));
  // 590000 lies in the third chunk, whose request ends at the object's 600000 bytes and not at
  // 786432.
  EXPECT_EQ(src.calls.back(), (std::pair<qint64, qint64>{524288, 600000}));
  // Neither range holds a byte of the object; the answer is empty and not an error.
  EXPECT_TRUE(await(reader.read(-5, 0)).isEmpty());
  EXPECT_TRUE(await(reader.read(10, 10)).isEmpty());
}

TEST(CachedRangeReader, KeepsSixteenChunksAndSharesReadsInFlight) {
  CountingSource src{pattern(20 * CachedRangeReader::kChunkSize)};
  CachedRangeReader reader(src.source(), src.data.size());
  // One byte from each of chunks 0 to 16 loads seventeen chunks, one more than the cache keeps.
  for (int i = 0; i < 17; ++i)
    await(reader.read(i * CachedRangeReader::kChunkSize, i * CachedRangeReader::kChunkSize + 1));
  ASSERT_EQ(src.calls.size(), 17u);
  await(reader.read(1, 2));  // chunk 0 was the oldest and is gone
  EXPECT_EQ(src.calls.size(), 18u);
  // Chunk 16 was the last one loaded by the loop, so fetching chunk 0 again must not have pushed
  // it out.
  await(reader.read(16 * CachedRangeReader::kChunkSize, 16 * CachedRangeReader::kChunkSize + 5));
  EXPECT_EQ(src.calls.size(), 18u);

  // The source answers only when the promise is set, so both reads are started while the first
  // request is still open. The object has 100 bytes, hence both need the same chunk.
  engine::Promise<QByteArray> slow;
  int calls = 0;
  CachedRangeReader held(
      [&](qint64, qint64) {
        ++calls;
        return slow.future();
      },
      100);
  auto a = held.read(0, 10);
  auto b = held.read(5, 20);
  slow.setValue(pattern(100));
  EXPECT_EQ(await(a), pattern(100).left(10));
  EXPECT_EQ(await(b), pattern(100).mid(5, 15));
  EXPECT_EQ(calls, 1);
}

TEST(CachedRangeReader, RefusesExcessBytesAndNegativeSizes) {
  // The extra byte makes the source answer the request for 262144 bytes with 262145.
  CountingSource src{pattern(600000), {}, 1};
  CachedRangeReader reader(src.source(), src.data.size());
  try {
    await(reader.read(0, 10));
    FAIL() << "excess bytes were accepted";
  } catch (const std::logic_error& e) {
    // The text is compared too, because std::logic_error is also the base of other standard
    // exceptions and the type alone would not identify this refusal.
    EXPECT_STREQ(e.what(), "Range source returned excess bytes");
  }
  // The failed chunk is not cached: the next read asks again.
  EXPECT_THROW(await(reader.read(0, 10)), std::logic_error);
  EXPECT_EQ(src.calls.size(), 2u);
  EXPECT_THROW(CachedRangeReader(src.source(), -1), std::invalid_argument);
}

// ---- One item

TEST(VaultGeoForItem, ReadsPhotoAndClipLocations) {
  QTemporaryDir dir;
  const QString photo = dir.filePath("p.jpg");
  const QString clip = dir.filePath("c.mov");
  ASSERT_TRUE(testing::makePhoto(
      photo, {"-GPSLatitude=48.8584", "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=W"}));
  ASSERT_TRUE(testing::makeClip(clip, {"-metadata", "location=+35.6895+139.6917/"}));
  const QString plain = dir.filePath("n.jpg");
  ASSERT_TRUE(testing::makePhoto(plain));

  auto vault = std::make_shared<GeoCatalogVault>();
  vault->bytes["p"] = testing::readFile(photo);
  vault->bytes["c"] = testing::readFile(clip);
  vault->bytes["n"] = testing::readFile(plain);
  vault->bytes["d"] = QByteArray("plain text");

  auto item = [&](const QString& id, const QString& name) {
    VaultItem i = geoItem(id, INT32_MIN, INT32_MIN, 0, name);
    // The size has to be that of the stored bytes; the case with size 0 below shows that it
    // matters.
    i.size = uint64_t(vault->bytes[id].size());
    return i;
  };
  // The photo stores 2.2945 with the reference W, so the longitude must come out negative. The
  // upper-case suffix must still be taken for a photo.
  EXPECT_EQ(await(vaultGeoForItem(vault, item("p", "p.JPG"))), (MicroDegrees{48858400, -2294500}));
  // The clip carries both coordinates in one signed string, "+35.6895+139.6917/".
  EXPECT_EQ(await(vaultGeoForItem(vault, item("c", "c.mov"))), (MicroDegrees{35689500, 139691700}));
  // An item without a position is reported with kNoLatitude in both fields, the longitude
  // included.
  const MicroDegrees none{kNoLatitude, kNoLatitude};
  EXPECT_EQ(await(vaultGeoForItem(vault, item("n", "n.jpg"))), none);
  EXPECT_EQ(await(vaultGeoForItem(vault, item("d", "d.txt"))), none);
  // The bytes are still in the vault; only the size says there is nothing to read.
  VaultItem empty = item("p", "p.jpg");
  empty.size = 0;
  EXPECT_EQ(await(vaultGeoForItem(vault, empty)), none);
  // Bytes that are not a photo at all under a photo's name.
  EXPECT_EQ(await(vaultGeoForItem(vault, item("d", "d.jpg"))), none);
}

// ---- The walk

struct Walked {
  GeoBackfillCounts counts;
  // The ids the locator was asked about, in the order of the walk.
  std::vector<QString> located;
};

// Runs the backfill with a locator that answers at once, so no media bytes are needed. Without
// found, each item is placed at 1000, 2000.
Walked walk(const std::shared_ptr<GeoCatalogVault>& vault, int hiddenMode, std::function<bool()> cancelled = {},
            std::function<MicroDegrees(const VaultItem&)> found = {}) {
  // Shared with the locator, which holds its own reference for as long as the walk keeps it.
  auto out = std::make_shared<Walked>();
  auto counts = backfillGeo(vault, hiddenMode, std::move(cancelled), {}, [out, found](const VaultItem& item) {
    out->located.push_back(item.id);
    return engine::makeReadyFuture(found ? found(item) : MicroDegrees{1000, 2000});
  });
  out->counts = await(counts);
  return *out;
}

std::vector<VaultItem> unplaced(int n) {
  std::vector<VaultItem> items;
  for (int i = 0; i < n; ++i) items.push_back(geoItem(QStringLiteral("i%1").arg(i)));
  return items;
}

TEST(GeoBackfill, WritesInBatchesOfThirtyTwo) {
  auto vault = std::make_shared<GeoCatalogVault>();
  vault->items = unplaced(70);
  // Neither the placed photo nor the document may be counted: of 72 items, 70 are scanned.
  vault->items.push_back(geoItem("placed", 5, 6));
  vault->items.push_back(geoItem("doc", INT32_MIN, INT32_MIN, 0, "doc.txt"));
  const Walked w = walk(vault, 1);
  EXPECT_EQ(w.counts.scanned, 70);
  EXPECT_EQ(w.counts.hit, 70);
  EXPECT_FALSE(w.counts.failed);
  // 70 items make two full batches of 32 and a rest of 6, which is written at the end of the walk.
  ASSERT_EQ(vault->geoWrites.size(), 3u);
  EXPECT_EQ(vault->geoWrites[0].size(), 32u);
  EXPECT_EQ(vault->geoWrites[1].size(), 32u);
  EXPECT_EQ(vault->geoWrites[2].size(), 6u);
  EXPECT_EQ(vault->geoWrites[0][0], (GeoSet{"i0", 1000, 2000}));
  ASSERT_FALSE(vault->filters.empty());
  EXPECT_TRUE(vault->filters.front().media);
  // A list limited to geotagged items would leave out the very ones that need a position.
  EXPECT_FALSE(vault->filters.front().geoOnly);
}

TEST(GeoBackfill, ABatchNotStoredStopsTheWalk) {
  struct Case {
    const char* name;
    GeoCatalogVault::GeoAnswer answer;
  };
  const Case cases[] = {
      {"not ok", {GeoSetResult{30, false}, false}},
      {"failed call", {GeoSetResult{}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vault = std::make_shared<GeoCatalogVault>();
    // 100 items would fill three batches, so a walk that went on after the first would show up as
    // more writes.
    vault->items = unplaced(100);
    vault->geoAnswers.push_back(c.answer);
    const Walked w = walk(vault, 1);
    EXPECT_TRUE(w.counts.failed);
    EXPECT_EQ(w.counts.scanned, 32);  // the walk ends at the item after the batch
    EXPECT_EQ(w.located.size(), 32u);
    EXPECT_EQ(vault->geoWrites.size(), 1u);  // and writes nothing more, not even at the end
    // hit follows what the vault reports as stored, not what was sent: 30 of the 32 in the first
    // case, none when the call itself fails.
    EXPECT_EQ(w.counts.hit, c.answer.fail ? 0 : 30);
  }
}

TEST(GeoBackfill, ItemsWithoutAPositionAreCountedNotWritten) {
  auto vault = std::make_shared<GeoCatalogVault>();
  vault->items = unplaced(5);
  const Walked w = walk(vault, 1, {}, [](const VaultItem& item) {
    return item.id == "i2" ? MicroDegrees{7, 8} : MicroDegrees{kNoLatitude, kNoLatitude};
  });
  EXPECT_EQ(w.counts.scanned, 5);
  EXPECT_EQ(w.counts.hit, 1);
  ASSERT_EQ(vault->geoWrites.size(), 1u);
  EXPECT_EQ(vault->geoWrites[0], (std::vector<GeoSet>{{"i2", 7, 8}}));
}

TEST(GeoBackfill, ScansOnlyWhatTheHiddenModeShows) {
  auto vault = std::make_shared<GeoCatalogVault>();
  vault->items = unplaced(4);
  vault->items[1].hidden = true;
  vault->items[3].hidden = true;
  struct Case {
    int mode;
    std::vector<QString> located;
  };
  // Mode 0 leaves hidden items out, mode 1 takes them all and mode 2 takes only the hidden ones.
  const Case cases[] = {{0, {"i0", "i2"}}, {1, {"i0", "i1", "i2", "i3"}}, {2, {"i1", "i3"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The cases share one vault, so the writes of the previous case are dropped. Mode 1 expects i0
    // and i2 again after mode 0 located them, so the vault's items must stay unplaced after a
    // write.
    vault->geoWrites.clear();
    const Walked w = walk(vault, c.mode);
    EXPECT_EQ(w.located, c.located);
    EXPECT_EQ(w.counts.scanned, qint64(c.located.size()));
    ASSERT_EQ(vault->geoWrites.size(), 1u);
    EXPECT_EQ(vault->geoWrites[0].size(), c.located.size());
  }
}

TEST(GeoBackfill, CancellationKeepsTheCountsSoFar) {
  auto vault = std::make_shared<GeoCatalogVault>();
  vault->items = unplaced(50);
  auto seen = std::make_shared<int>(0);
  // The tenth item makes the condition true, so the walk stops before the eleventh. Ten is less
  // than a batch, which means the write checked below is the one made on stopping.
  const Walked w = walk(
      vault, 1, [seen] { return *seen >= 10; },
      [seen](const VaultItem&) {
        ++*seen;
        return MicroDegrees{1, 2};
      });
  EXPECT_EQ(w.counts.scanned, 10);
  EXPECT_FALSE(w.counts.failed);
  // What was found before the stop is still written.
  ASSERT_EQ(vault->geoWrites.size(), 1u);
  EXPECT_EQ(vault->geoWrites[0].size(), 10u);
}

TEST(GeoBackfill, AFailedWalkIsReportedAsFailed) {
  auto vault = std::make_shared<GeoCatalogVault>();
  vault->items = unplaced(3);
  vault->failOpen = true;
  // The failure has to arrive in the counts; an exception from the walk would end the test here.
  const Walked w = walk(vault, 1);
  EXPECT_TRUE(w.counts.failed);
  EXPECT_EQ(w.counts.scanned, 0);
  EXPECT_TRUE(vault->geoWrites.empty());
}

TEST(GeoBackfill, OutcomeTexts) {
  const AppLocalizations& t = AppLocalizations::current();
  const QString dot = QStringLiteral(" · ");
  struct Case {
    GeoBackfillResult result;
    QString text;
  };
  // The four values are stopped, failed, located and scanned. The texts take the scanned number
  // first, so 2, 5 becomes geoBackfillDone(5, 2).
  const Case cases[] = {
      {{true, false, 2, 5}, t.maintenanceStopped() + dot + t.geoBackfillDone(5, 2)},
      {{false, false, 0, 0}, t.geoBackfillNoPending()},
      {{false, false, 3, 9}, t.geoBackfillDone(9, 3)},
      {{false, false, 0, 9}, t.geoBackfillNoMetadata(9)},
      {{false, true, 1, 4}, t.geoBackfillDone(4, 1) + dot + t.geoBackfillPartialFail()},
  };
  for (const Case& c : cases) EXPECT_EQ(geoBackfillMessage(t, c.result), c.text);
}

}  // namespace
}  // namespace orlimar
