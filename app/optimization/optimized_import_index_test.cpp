// The optimised-source index against an in-memory vault (load limits,
// malformed members, eviction, save chain, generations) and the optimisation
// report's sums, JSON and texts.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "l10n/app_localizations.h"
#include "optimization/optimized_import_index.h"
#include "vault/testkit/test_vault.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar {
namespace {

using testing::await;

// Hashes the decimal text of n. digest(0) and digest(-0) are the same, so entry(0) has equal
// source and stored hashes.
QString digest(int n) { return photoDigest(QByteArray::number(n)); }
// Pads n to 32 hex digits, so different numbers give different ids of equal length.
QString itemId(int n) { return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')); }
OptimizedSourceEntry entry(int n) { return {digest(n), 1000 + n, digest(-n), 500 + n}; }

// n well-formed members, item i with entry(i).
QByteArray blobOf(int n) {
  OptimizedSourceEntries entries;
  for (int i = 0; i < n; ++i) entries.emplace_back(itemId(i), entry(i));
  return encodeOptimizedSources(entries);
}

// Raising generation stands for a vault that was locked or switched. It has to be declared before
// index, whose constructor already calls the lambda that reads it.
class OptimizedSources : public ::testing::Test {
 protected:
  quint64 generation = 1;
  std::shared_ptr<testing::TestVault> vault = std::make_shared<testing::TestVault>();
  OptimizedSourceIndex index{[this] { return generation; }};

  // Hands out a reference, so a missing blob gets created here; a test for absence has to use
  // count instead.
  QByteArray& stored() { return vault->blobs[OptimizedSourceIndex::kBlobName]; }
  void load() { await(index.load(vault)); }
};

TEST_F(OptimizedSources, BlobRoundTripsInOrderAndSkipsMalformedMembers) {
  const QByteArray blob = blobOf(2);
  EXPECT_EQ(blob, "{\"" + itemId(0).toLatin1() + "\":[1000,\"" + digest(0).toLatin1() + "\",500,\"" +
                      digest(0).toLatin1() + "\"],\"" + itemId(1).toLatin1() + "\":[1001,\"" + digest(1).toLatin1() +
                      "\",501,\"" + digest(-1).toLatin1() + "\"]}");
  // One valid digest serves for all members, so each bad member below is wrong in a single way:
  // five elements, a zero size, upper-case hex or a fractional size.
  const QByteArray h = digest(7).toLatin1();
  // Members in the order written, not sorted: "b" before "a".
  const QByteArray messy = "{\"b\":[5,\"" + h + "\",4,\"" + h + "\"]," + "\"five\":[5,\"" + h + "\",4,\"" + h +
                           "\",1]," + "\"zero\":[0,\"" + h + "\",4,\"" + h + "\"]," + "\"upper\":[5,\"" + h.toUpper() +
                           "\",4,\"" + h + "\"]," + "\"float\":[5.5,\"" + h + "\",4,\"" + h + "\"]," + "\"a\":[7,\"" +
                           h + "\",6,\"" + h + "\"]}";
  const auto decoded = decodeOptimizedSources(messy);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].first, "b");
  EXPECT_EQ((*decoded)[1].first, "a");
  EXPECT_EQ((*decoded)[1].second, (OptimizedSourceEntry{digest(7), 7, digest(7), 6}));
  // A top-level array and truncated text each give none for the whole blob, not an empty list.
  EXPECT_EQ(decodeOptimizedSources("[1]"), std::nullopt);
  EXPECT_EQ(decodeOptimizedSources("{\"a\":"), std::nullopt);
}

TEST_F(OptimizedSources, LoadReadsUpToTheSizeAndMemberLimits) {
  // Exactly 16 MiB (padded with white space) is read; one byte more is not.
  QByteArray blob = blobOf(3);
  blob += QByteArray(OptimizedSourceIndex::kMaxBlobBytes - blob.size(), ' ');
  stored() = blob;
  load();
  EXPECT_EQ(index.entries().size(), 3u);
  // Without a new generation, load would return the finished future of the first load and never
  // look at the changed blob.
  ++generation;
  stored() = blob + ' ';
  load();
  // Empty because the old entries were dropped with their generation and the oversized blob was
  // ignored.
  EXPECT_TRUE(index.entries().empty());

  ++generation;
  stored() = blobOf(50000);
  load();
  EXPECT_EQ(index.entries().size(), 50000u);
  ++generation;
  // One member over the limit refuses the whole blob; it is not cut down to 50000.
  stored() = blobOf(50001);
  load();
  EXPECT_TRUE(index.entries().empty());
}

TEST_F(OptimizedSources, RememberEvictsTheOldestAndKeepsPlacesOfKnownItems) {
  stored() = blobOf(50000);
  // The list stays at 50000 because the id is already there, so nothing is evicted and index 3
  // holds the new entry.
  await(index.remember(vault, itemId(3), entry(99), generation));  // known: replaced in place
  auto entries = index.entries();
  ASSERT_EQ(entries.size(), 50000u);
  EXPECT_EQ(entries[3], std::make_pair(itemId(3), entry(99)));
  EXPECT_EQ(entries[0].first, itemId(0));

  // A new id makes 50001 entries, so itemId(0), the oldest, leaves and itemId(1) becomes the
  // front.
  await(index.remember(vault, itemId(70000), entry(7), generation));
  entries = index.entries();
  ASSERT_EQ(entries.size(), 50000u);
  EXPECT_EQ(entries.front().first, itemId(1));
  EXPECT_EQ(entries.back().first, itemId(70000));
  // The evicted id must be gone from the hash too, not just from the list.
  EXPECT_FALSE(index.find(itemId(0)));

  await(index.save(vault, generation));
  const auto saved = decodeOptimizedSources(stored());
  ASSERT_TRUE(saved);
  // Comparing whole vectors also checks that the order survives the write, which the next load
  // needs for eviction.
  EXPECT_EQ(*saved, entries);
}

TEST_F(OptimizedSources, SavesOnlyChangesAndRetriesAFailedWrite) {
  // The dirty flag is still false, so the step ends before it reaches the vault.
  await(index.save(vault, generation));
  EXPECT_FALSE(vault->blobs.count(OptimizedSourceIndex::kBlobName));  // nothing remembered

  await(index.remember(vault, itemId(1), entry(1), generation));
  vault->blobWritesFail = true;
  // The step clears the flag, the write throws, and the failure handler sets it again; the caller
  // sees a normal completion.
  await(index.save(vault, generation));  // never fails
  EXPECT_TRUE(index.isDirty());
  vault->blobWritesFail = false;
  // Two saves in a row: the second finds nothing left to write.
  auto first = index.save(vault, generation);
  auto second = index.save(vault, generation);
  await(second);
  // The second save waits for the first, so awaiting the second alone is enough to finish both.
  EXPECT_TRUE(first.isFinished());
  EXPECT_EQ(decodeOptimizedSources(stored())->size(), 1u);
  const auto puts = std::count(vault->calls.begin(), vault->calls.end(), QStringLiteral("putNamedBlob"));
  // One call is the failed write and one is the first save of the pair; the second of the pair
  // adds none.
  EXPECT_EQ(puts, 2);

  // Resetting also clears the dirty flag, so the save after it leaves the count at 2.
  index.reset();
  await(index.save(vault, generation));
  EXPECT_EQ(std::count(vault->calls.begin(), vault->calls.end(), QStringLiteral("putNamedBlob")), 2);
}

TEST_F(OptimizedSources, WorkOfAnOlderGenerationChangesNothing) {
  stored() = blobOf(1);
  const quint64 old = generation;
  // Accepted, since the generation is still current at the call; the change below comes before the
  // result is awaited.
  auto remembered = index.remember(vault, itemId(5), entry(5), old);
  ++generation;  // the vault was locked while the load ran
  await(remembered);
  EXPECT_TRUE(index.entries().empty());
  // Refused at the call itself, unlike the one above, because old is already behind.
  await(index.remember(vault, itemId(6), entry(6), old));
  await(index.save(vault, old));
  // The save ran with the old generation, so the stored blob still holds its single entry.
  EXPECT_EQ(stored(), blobOf(1));
  // The new generation loads afresh.
  await(index.remember(vault, itemId(6), entry(6), generation));
  // One entry comes from the blob and one from the call, which shows that remember loads by
  // itself.
  EXPECT_EQ(index.entries().size(), 2u);
}

TEST(PhotoOptimizationReports, SumsAndReasons) {
  PhotoOptimizationReport report;
  report.recordOptimized(3000, 2000);
  report.recordOptimized(2000, 2000 - 1);
  // Equal sizes save nothing and are refused, as is an optimised size of 0 below. Neither call may
  // change the sums, so optimized is still 2 afterwards.
  EXPECT_THROW(report.recordOptimized(100, 100), std::invalid_argument);
  EXPECT_THROW(report.recordOptimized(100, 0), std::invalid_argument);
  report.keep(PhotoOptimizationReason::quality);
  report.keep(PhotoOptimizationReason::noSavings);
  report.keep(PhotoOptimizationReason::quality);
  EXPECT_EQ(report.optimized, 2);
  // The savings are 1000 and 1, which matches the sums further down: 5000 - 3999 = 1001.
  EXPECT_EQ(report.savedBytes, 1001);
  EXPECT_EQ(report.keptCount(), 3);
  EXPECT_TRUE(report.sizesConsistent());

  const QJsonObject json = report.toJson();
  EXPECT_EQ(json.value("originalBytes").toInteger(), 5000);
  EXPECT_EQ(json.value("optimizedBytes").toInteger(), 3999);
  EXPECT_EQ(json.value("kept").toObject().value("quality").toInteger(), 2);
  const auto decoded = PhotoOptimizationReport::fromJson(json);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->optimized, 2);
  EXPECT_EQ(decoded->sizedCount, 2);
  // Decoded reasons come in declaration order.
  EXPECT_EQ(decoded->kept, (std::vector<std::pair<PhotoOptimizationReason, qint64>>{
                               {PhotoOptimizationReason::noSavings, 1}, {PhotoOptimizationReason::quality, 2}}));
}

TEST(PhotoOptimizationReports, DecodingKeepsOnlyWhatAgrees) {
  // Passes a document that is not an object on as an array, so that fromJson is the one to refuse
  // it.
  const auto parse = [](const char* text) {
    const QJsonDocument document = QJsonDocument::fromJson(text);
    return PhotoOptimizationReport::fromJson(document.isObject() ? QJsonValue(document.object())
                                                                 : QJsonValue(document.array()));
  };
  const auto agreeing =
      parse(R"({"optimized":3,"savedBytes":1000,"originalBytes":5000,"optimizedBytes":4000,"kept":{}})");
  ASSERT_TRUE(agreeing);
  EXPECT_EQ(agreeing->sizedCount, 3);
  EXPECT_TRUE(agreeing->toJson().contains("originalBytes"));
  const auto disagreeing =
      parse(R"({"optimized":3,"savedBytes":999,"originalBytes":5000,"optimizedBytes":4000,"kept":{}})");
  ASSERT_TRUE(disagreeing);
  // The stated saving is kept although the two sums differ by 1000; only the sums are dropped, and
  // toJson then leaves them out.
  EXPECT_EQ(disagreeing->savedBytes, 999);
  EXPECT_EQ(disagreeing->sizedCount, 0);
  EXPECT_EQ(disagreeing->originalBytes, 0);
  EXPECT_FALSE(disagreeing->toJson().contains("originalBytes"));

  // Only noSavings survives: optimized is not a reason for keeping a photo, nothing is an unknown
  // name, and hdr has a count of 0.
  const auto kept = parse(R"({"optimized":0,"savedBytes":0,"kept":{"noSavings":2,"optimized":5,"nothing":1,"hdr":0}})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kept,
            (std::vector<std::pair<PhotoOptimizationReason, qint64>>{{PhotoOptimizationReason::noSavings, 2}}));

  // These break required parts: the outer type, a negative or fractional count, and a kept value
  // that is absent or an array.
  for (const char* bad :
       {"[1]", R"({"optimized":-1,"savedBytes":0,"kept":{}})", R"({"optimized":1.5,"savedBytes":0,"kept":{}})",
        R"({"optimized":1,"savedBytes":0})", R"({"optimized":1,"savedBytes":0,"kept":[]})"}) {
    EXPECT_EQ(parse(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(PhotoOptimizationReport::fromJson(QJsonValue::Null), std::nullopt);
}

TEST(PhotoOptimizationReports, Texts) {
  const auto english = AppLocalizations::forLanguage(QStringLiteral("en"));
  const AppLocalizations& texts = *english;
  PhotoOptimizationReport report;
  report.recordOptimized(3000000, 1000000);
  report.keep(PhotoOptimizationReason::metadata);
  // The saving is 3000000 - 1000000 = 2000000 bytes, shown in decimal megabytes.
  EXPECT_EQ(photoOptimizationSummary(report, texts), "Optimized 1; kept 1 originals; saved 2.0 MB.");
  EXPECT_EQ(photoOptimizationSizes(report, texts), "Optimized photos: 3.0 MB → 1.0 MB");
  EXPECT_EQ(photoKeepReason(PhotoOptimizationReason::hdr, texts),
            "HDR gain-map or highlight preservation check failed");
  // optimized has no text of its own and shares the one for failed.
  EXPECT_EQ(photoKeepReason(PhotoOptimizationReason::optimized, texts), "Could not optimize safely");
  EXPECT_EQ(photoQualityLabel(PhotoQuality::compact, texts), "Smaller files");
}

}  // namespace
}  // namespace orlimar
