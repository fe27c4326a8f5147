// The existing-photo batch on a real vault: what the analysis plans and
// keeps, what the apply pass replaces and refuses, and that a replaced
// photo's original survives a crash before anything was reported. The
// optimiser is scripted through PhotoOptimization's test seam so each case
// controls its answer; the vault core is the real one.
#include <gtest/gtest.h>

#include "engine/channels/value.h"
#include "import/dedupe_index.h"
#include "optimization/photo_optimization.h"
#include "optimization/photo_optimization_batch.h"
#include "vault/testkit/vault_test_support.h"

#include <QBuffer>
#include <QImage>

#include <map>

namespace orlimar {
namespace {

using testing::await;
using R = PhotoOptimizationReason;

// Photo content of a given size; the first byte tells photos apart.
QByteArray photoBytes(qsizetype size, char tag) {
  // The size must be at least 1, because byte 0 is overwritten with the tag. A prefix cut from
  // these bytes keeps the tag.
  QByteArray bytes(size, 'x');
  bytes[0] = tag;
  return bytes;
}

// Answers like a well-behaved optimiser (half the size, honest digests)
// unless a case script says otherwise; counts its calls.
struct ScriptedOptimizer {
  // Given the source, the reply; none: the honest answer.
  std::function<std::optional<engine::Value>(const QByteArray&)> script;
  // One count for each request that reaches the optimiser, so a test can show which items were
  // turned away earlier.
  int calls = 0;
  // What setOptimizer handed back. The destructor puts it in again, since the seam is shared by
  // the whole process and a later test may need the real optimiser.
  PhotoOptimization::Optimizer previous;

  // The digests are passed apart from the bytes they should describe, so a case can make either
  // one disagree while the rest of the answer stays well formed.
  static engine::Value reply(const QByteArray& bytes, const QString& sourceHash, const QByteArray& result,
                             const QString& resultHash) {
    engine::Value::Map map{{engine::Value("reason"), engine::Value("optimized")},
                           {engine::Value("bytes"), engine::Value(result)},
                           {engine::Value("sourceHash"), engine::Value(sourceHash)},
                           {engine::Value("resultHash"), engine::Value(resultHash)}};
    Q_UNUSED(bytes);
    return engine::Value(std::move(map));
  }
  // Keeps the first half of the source, rounded down, and computes both digests from the real
  // bytes: 200000 bytes in give 100000 out, a saving of 100000.
  static engine::Value honest(const QByteArray& bytes) {
    const QByteArray result = bytes.left(bytes.size() / 2);
    return reply(bytes, photoDigest(bytes), result, photoDigest(result));
  }
  // Carries a reason and nothing else: no bytes and no digests, as there is no result to check.
  static engine::Value declined(const char* reason) {
    return engine::Value(engine::Value::Map{{engine::Value("reason"), engine::Value(reason)}});
  }

  ScriptedOptimizer() {
    // The handler captures this, so the object must stay in place until its destructor has taken
    // the handler out again.
    previous = PhotoOptimization::setOptimizer([this](engine::Value request) {
      ++calls;
      const QByteArray bytes = request["bytes"].toBytes();
      // Two ways lead to the honest answer: no script is set, or the script returns nullopt for
      // these bytes.
      std::optional<engine::Value> answer = script ? script(bytes) : std::nullopt;
      return engine::makeReadyFuture(answer ? *answer : honest(bytes));
    });
  }
  ~ScriptedOptimizer() { PhotoOptimization::setOptimizer(previous); }
};

// Batches made by this fixture read stop and raise progress through the fixture itself, so a test
// can flip stop between two passes of one batch.
struct BatchOnVault : ::testing::Test {
  testing::RealVault real;
  ScriptedOptimizer optimizer;
  bool stop = false;
  int progress = 0;

  QString import(const QString& name, const QByteArray& bytes) {
    return await(real.vault->importBytes(QString(), name, bytes, 0, 0, 0, 0));
  }
  std::shared_ptr<PhotoOptimizationBatch> batch(PhotoOptimizationBatch::OnReplaced onReplaced = {}) {
    return std::make_shared<PhotoOptimizationBatch>(
        real.vault, PhotoQuality::balanced, false, [this] { return stop; }, [this] { ++progress; },
        std::move(onReplaced));
  }
  // The limit of 1 << 26 is 67108864 bytes, far above the largest photo used here (400000), so the
  // read returns the whole content.
  QByteArray content(const QString& id) { return await(real.vault->readRange(id, 0, 1 << 26)); }
};

// A reason without an entry in the report counts as 0, so a missing entry fails an EXPECT_EQ
// instead of passing unnoticed.
qint64 countOf(const PhotoOptimizationReport& report, R reason) {
  for (const auto& [r, n] : report.kept)
    if (r == reason) return n;
  return 0;
}

// Eight items go in and seven are visible. Three are planned, and the other four each end under a
// different reason.
TEST_F(BatchOnVault, AnalysisPlansOnlyPhotosThatMayAndCanBeOptimised) {
  const QString plain = import(QStringLiteral("plain.jpg"), photoBytes(200000, 'a'));
  // Exactly the lowest size the analysis accepts; small.jpg below is one byte shorter and must be
  // refused. The upper-case suffix must count like a lower-case one.
  const QString lowest = import(QStringLiteral("LOWEST.JPG"), photoBytes(131072, 'b'));
  const QString dotted = import(QStringLiteral("a.b.heic"), photoBytes(140000, 'c'));
  import(QStringLiteral("small.jpg"), photoBytes(131071, 'd'));
  import(QStringLiteral("clip.mov"), photoBytes(200000, 'e'));
  const QString hidden = import(QStringLiteral("hidden.jpg"), photoBytes(200000, 'g'));
  // The photo would otherwise qualify just like plain.jpg, so hiding is what keeps it out of the
  // plans.
  await(real.vault->setHidden({hidden}, true));
  const QString declined = import(QStringLiteral("declined.jpg"), photoBytes(200000, 'h'));
  const QString lying = import(QStringLiteral("lying.jpg"), photoBytes(200000, 'i'));
  optimizer.script = [](const QByteArray& bytes) -> std::optional<engine::Value> {
    if (bytes[0] == 'h') return ScriptedOptimizer::declined("noSavings");
    // A digest that does not name the bytes the batch read is not trusted.
    if (bytes[0] == 'i') {
      const QByteArray result = bytes.left(1000);
      // The result and its own digest agree here. The source digest is the one wrong part, so this
      // item tests that check alone.
      return ScriptedOptimizer::reply(bytes, photoDigest(bytes + "!"), result, photoDigest(result));
    }
    return std::nullopt;
  };

  auto b = batch();
  await(b->analyze());
  EXPECT_TRUE(b->complete());
  std::vector<QString> planned;
  for (const PhotoOptimizationPlan& plan : b->plans()) planned.push_back(plan.id);
  // Compared as sets, so the test does not depend on the order in which the catalog lists the
  // items.
  EXPECT_EQ(std::set<QString>(planned.begin(), planned.end()), (std::set<QString>{plain, lowest, dotted}));
  for (const PhotoOptimizationPlan& plan : b->plans()) {
    EXPECT_EQ(plan.sourceHash, photoDigest(content(plan.id)));
    EXPECT_EQ(plan.saving, plan.size - plan.size / 2);
  }
  // Half of each planned photo: 200000, 131072 and 140000 bytes save 100000, 65536 and 70000.
  EXPECT_EQ(b->potentialSaving(), 100000 + 65536 + 70000);
  // In order, the four counts stand for small.jpg, clip.mov, declined.jpg and lying.jpg.
  EXPECT_EQ(countOf(b->analysisReport(), R::limits), 1);
  EXPECT_EQ(countOf(b->analysisReport(), R::unsupported), 1);
  EXPECT_EQ(countOf(b->analysisReport(), R::noSavings), 1);
  EXPECT_EQ(countOf(b->analysisReport(), R::failed), 1);
  // Hidden items are not in the catalog query at all.
  EXPECT_EQ(b->total(), 7);
  EXPECT_EQ(b->analyzed(), 7);
  // At least one progress call more than the seven items.
  EXPECT_GE(progress, 8);
  // The three planned photos, the declined one and the lying one. The small photo and the video
  // are settled without asking the optimiser.
  EXPECT_EQ(optimizer.calls, 5);
  Q_UNUSED(declined);
  Q_UNUSED(lying);
}

TEST_F(BatchOnVault, ApplyReplacesWithARecoverableOriginalAndForgetsTheImportHash) {
  const QByteArray original = photoBytes(300000, 'a');
  const QString id = import(QStringLiteral("photo.jpg"), original);
  const QString changed = import(QStringLiteral("changed.jpg"), photoBytes(300000, 'b'));
  const QString tampered = import(QStringLiteral("tampered.jpg"), photoBytes(300000, 'c'));
  std::vector<QString> told;
  auto replacing = batch([&](QString newId, PhotoOptimizationPlan, PhotoOptimizationResult) {
    told.push_back(newId);
    // The callback fails on purpose. The replacement must still be counted and its id kept in
    // replacedIds.
    return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("ignored")));
  });
  await(replacing->analyze());
  ASSERT_EQ(replacing->plans().size(), 3u);

  // Stores an import hash under the old id, so that the check after the apply pass can show it was
  // removed.
  dedupeIndex().put(real.vault, id, quint64(original.size()), photoDigest(original));
  // Second pass: one source now reads differently to the optimiser, one
  // result's digest does not name its bytes.
  optimizer.script = [](const QByteArray& bytes) -> std::optional<engine::Value> {
    const QByteArray result = bytes.left(bytes.size() / 2);
    // For 'b' the reply names a source other than the bytes it was given, which must count as
    // sourceChanged. For 'c' the source is right but the result's digest is wrong, which must
    // count as failed.
    if (bytes[0] == 'b') return ScriptedOptimizer::reply(bytes, QString(64, u'0'), result, photoDigest(result));
    if (bytes[0] == 'c') return ScriptedOptimizer::reply(bytes, photoDigest(bytes), result, QString(64, u'0'));
    return std::nullopt;
  };
  await(replacing->apply());

  ASSERT_EQ(replacing->replacedIds().size(), 1u);
  const QString newId = replacing->replacedIds().front();
  EXPECT_EQ(told, replacing->replacedIds());
  // applied counts the planned photos the pass has gone through, not the ones it replaced: three
  // handled, one optimised.
  EXPECT_EQ(replacing->applied(), 3);
  EXPECT_EQ(replacing->applyReport().optimized, 1);
  EXPECT_EQ(replacing->applyReport().savedBytes, 150000);
  EXPECT_EQ(countOf(replacing->applyReport(), R::sourceChanged), 1);
  EXPECT_EQ(countOf(replacing->applyReport(), R::failed), 1);
  EXPECT_EQ(content(newId), original.left(150000));
  // The two refused photos must still be readable under their old ids, with their content
  // unchanged.
  EXPECT_EQ(content(changed), photoBytes(300000, 'b'));
  EXPECT_EQ(content(tampered), photoBytes(300000, 'c'));
  EXPECT_FALSE(dedupeIndex().get(id, quint64(original.size())).has_value());

  const std::vector<PhotoRecoveryInfo> kept = await(real.vault->photoRecoveries());
  ASSERT_EQ(kept.size(), 1u);
  // The recovery record is found under the new id, not the id the photo was imported with.
  EXPECT_EQ(kept.front().itemId, newId);
  EXPECT_EQ(kept.front().originalSize, 300000u);
  EXPECT_EQ(kept.front().optimizedSize, 150000u);

  // A new analysis leaves a photo that already has a kept original alone.
  auto again = batch();
  await(again->analyze());
  EXPECT_EQ(countOf(again->analysisReport(), R::alreadyOptimized), 1);
}

TEST_F(BatchOnVault, AReplacedPhotosOriginalSurvivesACrashBeforeAnythingWasReported) {
  const QByteArray original = photoBytes(400000, 'a');
  import(QStringLiteral("photo.jpg"), original);
  auto b = batch();
  await(b->analyze());
  await(b->apply());
  ASSERT_EQ(b->replacedIds().size(), 1u);
  const QString newId = b->replacedIds().front();

  // The process ends before any cleanup or report: the vault is dropped
  // without closing, then opened again as at the next start.
  b.reset();
  // The batch holds its own pointer to the vault. Had it lived on, resetting the fixture's pointer
  // would not have let the old vault go.
  real.vault->dispose();
  real.vault.reset();
  // Opened from the same vault and state folders, so the recovery record below has to come from
  // what was stored before the drop.
  real.vault = await(AppVault::open(real.vaultDir, QStringLiteral("pw"), 7, real.root.filePath(QStringLiteral("state")),
                                    std::nullopt));
  const std::vector<PhotoRecoveryInfo> kept = await(real.vault->photoRecoveries());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.front().discardSafe);
  EXPECT_EQ(kept.front().itemId, newId);
  // Restoring returns an id, and the original bytes must be readable under that one.
  const QString restored = await(real.vault->restorePhotoOriginal(kept.front().recoveryId));
  EXPECT_EQ(content(restored), original);
}

// A photo written by Qt's own JPEG writer, optimised by the real portable
// optimiser end to end.
TEST(PhotoOptimizationBatchReal, ARealJpegIsReplacedByTheRealOptimiser) {
  testing::RealVault real;
  QImage image(1200, 900, QImage::Format_RGB32);
  // A busy pattern saved at quality 98 gives a large file, which leaves the balanced quality room
  // to save.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, y, qRgb((x * 7 + y) % 256, (y * 3 + (x ^ y)) % 256, ((x * y) >> 4) % 256));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "JPEG", 98));
  // Below this size the analysis would refuse the photo for its limits, and the test would say
  // nothing about the optimiser.
  ASSERT_GE(jpeg.size(), 131072);
  await(real.vault->importBytes(QString(), QStringLiteral("real.jpg"), jpeg, 0, 0, 0, 0));
  auto batch = std::make_shared<PhotoOptimizationBatch>(
      real.vault, PhotoQuality::balanced, false, [] { return false; }, [] {});
  await(batch->analyze());
  ASSERT_EQ(batch->plans().size(), 1u) << batch->analysisReport().kept.size();
  await(batch->apply());
  ASSERT_EQ(batch->replacedIds().size(), 1u);
  const QByteArray stored = await(real.vault->readRange(batch->replacedIds().front(), 0, 1 << 26));
  EXPECT_LT(stored.size(), jpeg.size());
  QImage decoded;
  // The stored bytes must still decode as a JPEG of the same dimensions, not merely be shorter.
  EXPECT_TRUE(decoded.loadFromData(stored, "JPEG"));
  EXPECT_EQ(decoded.size(), image.size());
  EXPECT_EQ(await(real.vault->photoRecoveries()).size(), 1u);
}

TEST_F(BatchOnVault, AStopBeforeTheCatalogLeavesNothingToApply) {
  import(QStringLiteral("photo.jpg"), photoBytes(200000, 'a'));
  stop = true;
  auto b = batch();
  await(b->analyze());
  EXPECT_FALSE(b->complete());
  EXPECT_TRUE(b->plans().empty());
  // The stop is lifted before apply, so the second pass is not held back by the stop itself.
  stop = false;
  await(b->apply());
  EXPECT_EQ(optimizer.calls, 0);
  EXPECT_TRUE(await(real.vault->photoRecoveries()).empty());
}

// A catalog whose pages come back short; every item is a video.
class ShortPageVault final : public testing::MemoryCatalogVault {
 public:
  // kept stays empty in the test below, so no item is passed over for having a kept original.
  engine::Future<std::vector<PhotoRecoveryInfo>> photoRecoveries() override { return engine::makeReadyFuture(kept); }
  engine::Future<std::vector<VaultItem>> catalogQueryPage(uint64_t queryId, uint64_t offset, uint32_t count) override {
    std::vector<VaultItem> page = await(MemoryCatalogVault::catalogQueryPage(queryId, offset, count));
    // The first page of 64 loses its last four items. The resize would pad a shorter page with
    // blank items, so a test needs at least 60.
    if (offset == 0) page.resize(60);
    return engine::makeReadyFuture(std::move(page));
  }
  std::vector<PhotoRecoveryInfo> kept;
};

TEST(PhotoOptimizationBatchCatalog, ItemsMissingFromAShortPageCountAsFailed) {
  auto vault = std::make_shared<ShortPageVault>();
  for (int i = 0; i < 70; ++i) {
    VaultItem item;
    item.id = QStringLiteral("v%1").arg(i);
    item.name = item.id + QStringLiteral(".mov");
    item.size = 500000;
    vault->items.push_back(item);
  }
  int progress = 0;
  auto batch = std::make_shared<PhotoOptimizationBatch>(
      vault, PhotoQuality::balanced, false, [] { return false; }, [&] { ++progress; });
  await(batch->analyze());
  EXPECT_EQ(batch->total(), 70);
  EXPECT_EQ(batch->analyzed(), 70);
  EXPECT_TRUE(batch->complete());
  // 60 videos from the cut first page and 6 from the second. The 4 lost items must count as
  // failed, so the counts still add up to 70.
  EXPECT_EQ(countOf(batch->analysisReport(), R::unsupported), 66);
  EXPECT_EQ(countOf(batch->analysisReport(), R::failed), 4);
  // The catalog query must be closed once, even though a page came back short.
  EXPECT_EQ(vault->closed.size(), 1u);
  EXPECT_EQ(vault->openQueries(), 0u);
}

}  // namespace
}  // namespace orlimar
