/*
 * Runs visual search through the service, through a bare controller and through the settings
 * switch, with the vault and preferences kept in memory. The service fixture replaces the
 * service's parts with counting ones, so a test can follow an item from the catalog through the
 * image read and the embedding worker into the index blob, and watch the published status on the
 * way. The service, its status values and the shared worker outlive a single test, so the fixture
 * puts them back afterwards. The controller tests leave the service out and drive a controller
 * over a worker that counts its calls.
 */
#include "engine/async/frame_scheduler.h"
#include "engine/testkit/ui_test_support.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "settings/settings.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/frame/root_view.h"
#include "shell/frame/testkit/frame_test_support.h"
#include "support/wait_until.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/encoded_image.h"
#include "engine/testkit/fake_clock.h"
#include "gallery/gallery_memory.h"
#include "gallery_commands/visual_search_port.h"
#include "testkit/vsearch_test_models.h"
#include "vault/testkit/vault_test_support.h"
#include "vsearch/controller.h"
#include "vsearch/embed_worker.h"
#include "vsearch/embedder.h"
#include "vsearch/service.h"
#include "vsearch/store.h"
#include "vsearch/text_model_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

namespace orlimar {
namespace {

using ::testing::UnorderedElementsAre;

// A catalog in memory (media and files walked apart) with named blobs.
class BlobVault : public testing::MemoryCatalogVault {
 public:
  std::vector<VaultItem> files;
  std::map<QString, QByteArray> blobs;
  // Counts each write, even of equal bytes, which lets the tests tell when and how often the index
  // is saved.
  int blobWrites = 0;

  engine::Future<CatalogQueryOpen> openCatalogQuery(const CatalogQueryFilter& filter, bool origin, uint32_t tz,
                                                    bool x) override {
    if (filter.media) return MemoryCatalogVault::openCatalogQuery(filter, origin, tz, x);
    // The base class walks its own item list, so the files take that list's place during the call.
    // They are swapped back before anyone awaits the returned future, so the base must have read
    // the list by the time it returns.
    std::swap(items, files);
    auto opened = MemoryCatalogVault::openCatalogQuery(filter, origin, tz, x);
    std::swap(items, files);
    return opened;
  }
  engine::Future<std::optional<QByteArray>> getNamedBlob(const QString& name) override {
    const auto it = blobs.find(name);
    // A missing blob is an empty optional, not a failed future.
    return engine::makeReadyFuture(it == blobs.end() ? std::optional<QByteArray>() : std::optional(it->second));
  }
  engine::Future<void> putNamedBlob(const QString& name, const QByteArray& bytes) override {
    ++blobWrites;
    blobs[name] = bytes;
    return engine::makeReadyFuture();
  }
  engine::Future<void> deleteNamedBlob(const QString& name) override {
    blobs.erase(name);
    return engine::makeReadyFuture();
  }

  void addMedia(const QString& id, const QString& name = {}) { items.push_back(item(id, name)); }
  void addFile(const QString& id, const QString& name) { files.push_back(item(id, name)); }
  // The ids stored in the index blob (none: no blob).
  std::optional<QSet<QString>> storedIds() {
    const auto it = blobs.find(visualIndexBlobName());
    if (it == blobs.end()) return std::nullopt;
    // Decodes the blob through the real index format, so a damaged save would show here too. The
    // ids are taken out before the index is disposed.
    auto index = testing::await(VisualIndex::fromBytes(it->second));
    const std::vector<QString> ids = testing::await(index->ids());
    index->dispose();
    return QSet<QString>(ids.begin(), ids.end());
  }

 private:
  static VaultItem item(const QString& id, const QString& name) {
    VaultItem out;
    out.id = id;
    out.name = name.isEmpty() ? id + QStringLiteral(".png") : name;
    return out;
  }
};

// Embeds by pixel mean; dies like a crashed worker on call number dieAt (0: never).
class CountingEmbedder final : public PixelEmbedder {
 public:
  CountingEmbedder(std::shared_ptr<std::atomic<int>> calls, int dieAt) : calls_(std::move(calls)), dieAt_(dieAt) {}
  std::vector<float> embedPixels(const std::vector<float>& pixels) override {
    // The counter is shared and atomic because the embedding runs on the worker's thread while the
    // test reads the count.
    const int call = ++*calls_;
    // With dieAt at 2 the first call succeeds and the second throws, as would any later one.
    if (dieAt_ > 0 && call >= dieAt_) throw 42;  // not a std::exception: ends the worker's thread
    std::vector<float> v(kEmbedDimensions, 0.01f);
    // Each call raises the next dimension, so even equal pixels give vectors in different
    // directions until the count wraps at kEmbedDimensions.
    v[size_t(call % kEmbedDimensions)] = 1.0f + pixels.at(0);
    return l2normalize(v);
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
  int dieAt_;
};

// Sets the shared status with no run behind it, which is how a run that was cut off looks from
// outside.
void publishStatusForTest(VisualIndexPhase phase) { visualIndexStatus().setValue({phase, 0, 0}); }

QSet<QString> set(std::initializer_list<const char*> ids) {
  QSet<QString> out;
  for (const char* id : ids) out.insert(QString::fromUtf8(id));
  return out;
}

class VisualSearchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::bringUpNativeLibrary();
    vault = std::make_shared<BlobVault>();
    VisualSearchService::Parts& parts = service().parts();
    // The service is a single instance, so its parts are kept whole here for TearDown to restore.
    saved_ = parts;
    // Captures the shared pointer by value, so the preferences live as long as the service holds
    // this function.
    parts.preferences = [p = prefs] { return p; };
    parts.indexImage = [this](std::shared_ptr<AppVault>, QString id) {
      ++imageReads;
      const auto it = images.find(id);
      // An id without an image gives no bytes, which is how a test makes an item fail. The read is
      // counted all the same.
      return engine::makeReadyFuture(it == images.end() ? std::optional<QByteArray>() : std::optional(it->second));
    };
    parts.worker = [this] {
      // Counts requests, not started workers: the shared worker may already be running when it is
      // asked for.
      ++workerRequests;
      return sharedEmbedWorker([] { return engine::makeReadyFuture(vsearchtest::modelBytes("vision.onnx")); },
                               [] { return engine::makeReadyFuture(std::optional<QString>()); });
    };
  }
  void TearDown() override {
    service().disposeVisualSearch();
    // The memory pressure test leaves the halt flag set, so it is cleared for whichever test comes
    // next.
    service().setIndexHalted(false);
    testing::await(disposeSharedEmbedWorker());
    // Restored last, once the controller and the shared worker that came from the test's parts are
    // gone.
    service().parts() = saved_;
  }

  static VisualSearchService& service() { return VisualSearchService::instance(); }

  // Both entries are needed: the catalog entry makes the id a target, and the image gives it
  // bytes. With addMedia alone the item would fail.
  void addPhoto(const char* id, QColor colour) {
    vault->addMedia(QString::fromUtf8(id));
    images[QString::fromUtf8(id)] = engine::testkit::encodedImage(48, 48, "png", colour);
  }

  QStringList failedPreference() const {
    // The marker tells a key that was never written from one that holds an empty list.
    return prefs->getStringList(visualFailedIdsKey()).value_or(QStringList{QStringLiteral("<absent>")});
  }

  std::shared_ptr<BlobVault> vault;
  std::shared_ptr<testing::MemoryPreferences> prefs = std::make_shared<testing::MemoryPreferences>();
  std::map<QString, QByteArray> images;
  int imageReads = 0;
  int workerRequests = 0;

 private:
  VisualSearchService::Parts saved_;
};

TEST_F(VisualSearchServiceTest, EnableSearchPruneReconcileRebuildAndDisable) {
  addPhoto("red", Qt::red);
  addPhoto("green", Qt::green);
  addPhoto("blue", Qt::blue);
  // The suffix is in capitals here and in small letters in the empty catalog test; both must be
  // skipped.
  vault->addMedia(QStringLiteral("secret"), QStringLiteral("login.PVSECRET"));
  vault->addFile(QStringLiteral("zip"), QStringLiteral("archive.zip"));  // no image bytes

  std::vector<VisualIndexStatus> published;
  const auto listening = visualIndexStatus().listen([&](const VisualIndexStatus& s) { published.push_back(s); });

  auto controller = testing::await(service().enableAndIndex(vault));
  EXPECT_EQ(controller->state(), VisualSearchState::ready);
  EXPECT_EQ(visualIndexStatus().value(), (VisualIndexStatus{VisualIndexPhase::ready, 0, 0}));
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.front().phase, VisualIndexPhase::preparing);
  // The last status but one reads 3 done of 4: the three photos succeed and the zip fails. The
  // secret is not part of the total.
  EXPECT_EQ(published[published.size() - 2], (VisualIndexStatus{VisualIndexPhase::indexing, 3, 4}));
  EXPECT_EQ(vault->storedIds(), set({"red", "green", "blue"}));
  EXPECT_EQ(failedPreference(), QStringList{QStringLiteral("zip")});  // the secret is never asked for
  // One read each for red, green, blue and zip.
  EXPECT_EQ(imageReads, 4);

  // Text search from files already in the cache folder (the tiny text model and a small tokenizer).
  QTemporaryDir home;
  // The folder object is declared first, so the override is undone before the folder is deleted.
  engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(home.path()));
  EXPECT_FALSE(testing::await(service().ensureTextReady()));
  // QFile::copy creates no folders, so the cache folder has to exist first.
  QDir().mkpath(vsearchCacheDir());
  QFile::copy(vsearchtest::modelPath("text.onnx"), textModelFile());
  QFile::copy(QStringLiteral(VSEARCH_TOKENIZER_SAMPLE), tokenizerFile());
  EXPECT_TRUE(testing::await(service().ensureTextReady()));
  EXPECT_EQ(textSearchStatus().value(), TextSearchPhase::ready);
  auto hits = testing::await(controller->searchByText(QStringLiteral("ab"), {QStringLiteral("green")}, std::nullopt));
  std::vector<QString> hitIds;
  for (const SearchHit& hit : hits) hitIds.push_back(hit.id);
  // The id set passed to the search keeps green out of the hits. Their order is left open, because
  // the tiny text model's ranking is not the point here.
  EXPECT_THAT(hitIds, UnorderedElementsAre("red", "blue"));

  // By object: the red photo is nearest to a red region; blanks are no description.
  const QImage redImage = QImage::fromData(images[QStringLiteral("red")]);
  const QRectF region(4, 4, 30, 30);
  hits = testing::await(controller->searchByObject(redImage, region, {}, std::nullopt, QStringLiteral("   ")));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits.front().id, QStringLiteral("red"));
  // A blank description must give exactly the hits of no description. The next check shows that a
  // real one does change them, so this equality is not an accident of the tiny model.
  EXPECT_EQ(hits, testing::await(controller->searchByObject(redImage, region, {}, std::nullopt, std::nullopt)));
  EXPECT_NE(hits, testing::await(controller->searchByObject(redImage, region, {}, std::nullopt, QStringLiteral("ab"))));

  // Clearing the cache turns text search off and deletes the files; a folder already gone is fine.
  testing::await(clearVsearchCache());
  EXPECT_FALSE(QFileInfo::exists(vsearchCacheDir()));
  EXPECT_FALSE(controller->textModelLoaded());
  EXPECT_EQ(textSearchStatus().value(), TextSearchPhase::unavailable);
  testing::await(clearVsearchCache());

  // Deleted items leave the index and the indexer's set, so the next run does not take them as indexed.
  testing::await(service().pruneVisualIndex({QStringLiteral("red")}));
  EXPECT_EQ(vault->storedIds(), set({"green", "blue"}));
  EXPECT_EQ(testing::await(controller->persistedIds()), set({"green", "blue"}));

  // After a relock: a catalog that matches the index (less the failed ids) needs nothing.
  service().disposeVisualSearch();
  vault->items.erase(vault->items.begin());  // "red" is gone from the catalog too
  published.clear();
  // The catalog now holds green, blue and zip besides the secret. Less the failed zip, that equals
  // the stored green and blue, so no status is published and no worker is requested.
  const int workersBefore = workerRequests;
  testing::await(service().reconcileIfNeeded(vault));
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(workerRequests, workersBefore);

  // An item that left the catalog is dropped by the next reconcile; a new one is embedded.
  vault->items.erase(vault->items.begin());  // "green"
  // The catalog now wants blue and white while the index holds green and blue, so one reconcile
  // has to drop one item and embed another.
  addPhoto("white", Qt::white);
  testing::await(service().reconcileIfNeeded(vault));
  EXPECT_EQ(vault->storedIds(), set({"blue", "white"}));
  EXPECT_EQ(visualIndexStatus().value().phase, VisualIndexPhase::ready);

  // A rebuild embeds everything again (failed items included) and ends idle.
  std::vector<IndexProgress> progress;
  const int readsBefore = imageReads;
  const IndexProgress rebuilt = testing::await(service().rebuildVisualIndex(
      vault, [&](IndexProgress p) { progress.push_back(p); }, [] { return false; }));
  // Done 2, total 3, failed 1: blue and white are embedded again, and the zip is tried again and
  // fails. That makes three image reads and three progress reports.
  EXPECT_EQ(rebuilt, (IndexProgress{2, 3, 1}));
  EXPECT_EQ(imageReads - readsBefore, 3);
  EXPECT_EQ(progress.size(), 3u);
  EXPECT_EQ(visualIndexStatus().value(), (VisualIndexStatus{VisualIndexPhase::idle, 0, 0}));
  // A run told to stop from the start reports nothing, not even a total.
  EXPECT_EQ(testing::await(service().rebuildVisualIndex(vault, {}, [] { return true; })), (IndexProgress{0, 0, 0}));

  // New imports are indexed quietly: no status is published.
  addPhoto("black", Qt::black);
  published.clear();
  testing::await(service().indexNewQuietly(vault));
  EXPECT_EQ(vault->storedIds(), set({"blue", "white", "black"}));
  EXPECT_TRUE(published.empty());

  // Turning it off deletes the blob and the failed list and resets both statuses.
  testing::await(service().disableVisualSearch(vault));
  EXPECT_FALSE(vault->storedIds().has_value());
  // The key is kept with an empty list; had it been removed, this would read as the absent marker.
  EXPECT_EQ(failedPreference(), QStringList());
  EXPECT_EQ(service().currentController(), nullptr);
  EXPECT_EQ(textSearchStatus().value(), TextSearchPhase::unavailable);
}

TEST_F(VisualSearchServiceTest, EmptyCatalogIsReadyWithoutModelsAndDisableWorksWithoutAController) {
  // The secret is skipped, which leaves nothing to embed. The run must end at ready without asking
  // for a worker, so an empty catalog costs no model load.
  vault->addMedia(QStringLiteral("s"), QStringLiteral("note.pvsecret"));
  testing::await(service().enableAndIndex(vault));
  EXPECT_EQ(visualIndexStatus().value(), (VisualIndexStatus{VisualIndexPhase::ready, 0, 0}));
  EXPECT_EQ(workerRequests, 0);

  service().disposeVisualSearch();
  // Plants leftovers of an earlier session. Turning search off has to clear the blob and the
  // failed list even though no controller was prepared.
  vault->blobs[visualIndexBlobName()] = "stale";
  prefs->values[visualFailedIdsKey()] = QStringList{QStringLiteral("x")};
  testing::await(service().disableVisualSearch(vault));
  EXPECT_TRUE(vault->blobs.empty());
  EXPECT_EQ(failedPreference(), QStringList());
}

TEST_F(VisualSearchServiceTest, QueuedRunsFollowEachOtherAndAResumeWhileOneRunsDoesNothing) {
  addPhoto("a", Qt::red);
  addPhoto("b", Qt::blue);
  // Neither call is awaited here, so the second queues behind the first and the resume below meets
  // work under way.
  const auto first = service().enableAndIndex(vault);
  const auto second = service().enableAndIndex(vault);
  EXPECT_TRUE(service().indexOperationRunning());
  // A resume takes this status for a run that was cut off. While an operation is still queued or
  // running it must not act on it.
  publishStatusForTest(VisualIndexPhase::indexing);
  testing::await(service().resumeVisualSearchIfNeeded(vault, true));
  EXPECT_EQ(visualIndexStatus().value().phase, VisualIndexPhase::indexing) << "no reset while a run is queued";
  EXPECT_EQ(testing::await(first), testing::await(second));  // the second reuses the prepared controller
  EXPECT_EQ(imageReads, 2) << "the second run counts what the first embedded as done";
  EXPECT_FALSE(service().indexOperationRunning());

  // A run cut off (status left at indexing) is reset and reconciled once nothing runs.
  publishStatusForTest(VisualIndexPhase::indexing);
  // Both photos are stored by now, so the reconcile after the reset finds nothing to do and the
  // status stays at idle.
  testing::await(service().resumeVisualSearchIfNeeded(vault, true));
  EXPECT_EQ(visualIndexStatus().value().phase, VisualIndexPhase::idle);
}

// Pressure that persists while indexing trips the breaker of a library
// level through the port visual search fills: the indexing pauses for
// 600 s, the halt flag is set and the session goes, so the run ends.
TEST_F(VisualSearchServiceTest, SustainedMemoryPressureWhileIndexingHaltsTheRunAndEndsTheSession) {
  addPhoto("a", Qt::red);
  addPhoto("b", Qt::blue);
  // Fills the port through which the breaker reaches visual search; without it the breaker could
  // neither see the session nor halt the indexing.
  installVisualSearch();
  // The first image read hangs on this promise, which holds the run in flight until the test
  // answers it.
  engine::Promise<std::optional<QByteArray>> held;
  bool reading = false;
  // Copied before the part is replaced, so that reads after the first can go on to the fixture's
  // own function.
  const auto read = service().parts().indexImage;
  service().parts().indexImage = [&, read](std::shared_ptr<AppVault> of, QString id) {
    if (reading) return read(std::move(of), std::move(id));
    reading = true;
    return held.future();
  };
  const auto run = service().enableAndIndex(vault);
  // The pressure has to strike while the run is inside a read, so the test waits for that read to
  // begin.
  ASSERT_TRUE(testsupport::waitUntil([&] { return reading; }));
  ASSERT_TRUE(service().visualIndexOperationInFlight());

  engine::FakeClock clock;
  VisualIndexMemoryBreaker breaker(clock);
  int paused = 0;
  const auto pause = [&](std::chrono::milliseconds duration) {
    EXPECT_EQ(duration, std::chrono::milliseconds(600000));
    ++paused;
  };
  // The first pressure only starts the grace; another one 10 s later trips the breaker. The fake
  // clock makes that gap without any waiting.
  EXPECT_EQ(breaker.onPressure(pause), VisualIndexMemoryBreaker::Step::grace);
  EXPECT_TRUE(visualIndexMemoryPort().sessionExists()) << "the grace keeps the session";
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(breaker.onPressure(pause), VisualIndexMemoryBreaker::Step::tripped);
  EXPECT_EQ(paused, 1);
  EXPECT_TRUE(service().indexHalted());
  EXPECT_FALSE(visualIndexMemoryPort().sessionExists());

  // Answers the read the run is still waiting for. The test then asks only that the run ends, not
  // whether it ends with a result or an error.
  held.setValue(images[QStringLiteral("a")]);
  ASSERT_TRUE(testsupport::waitUntil([&] { return run.isFinished(); }));
  EXPECT_FALSE(service().visualIndexOperationInFlight());
}

TEST_F(VisualSearchServiceTest, TextSearchEnablesFromFilesPresentAndAnEnableCancelledAtOnceStaysQuiet) {
  addPhoto("a", Qt::red);
  QTemporaryDir home;
  engine::ScopedOverride paths(engine::platformHooks().paths, engine::Paths(home.path()));
  QDir().mkpath(vsearchCacheDir());
  QFile::copy(vsearchtest::modelPath("text.onnx"), textModelFile());
  QFile::copy(QStringLiteral(VSEARCH_TOKENIZER_SAMPLE), tokenizerFile());
  std::vector<TextSearchPhase> phases;
  const auto listening = textSearchStatus().listen([&](TextSearchPhase p) { phases.push_back(p); });

  // Not awaited, so the disable below overtakes it.
  const auto cancelled = service().enableTextSearch(vault, {});
  testing::await(service().disableTextSearch());
  // Waits for the overtaken enable to end, so that anything it publishes late is in phases before
  // the checks.
  testing::await(cancelled);
  EXPECT_EQ(textSearchStatus().value(), TextSearchPhase::unavailable);
  EXPECT_THAT(phases, ::testing::Not(::testing::Contains(TextSearchPhase::ready)));
  EXPECT_THAT(phases, ::testing::Not(::testing::Contains(TextSearchPhase::error)));

  phases.clear();
  testing::await(service().enableTextSearch(vault, {}));
  // The exact sequence can be checked because the list was cleared. With both files present
  // nothing comes between preparing and ready.
  EXPECT_EQ(phases, (std::vector<TextSearchPhase>{TextSearchPhase::preparing, TextSearchPhase::ready}));
  EXPECT_TRUE(service().currentController()->textModelLoaded());
}

TEST_F(VisualSearchServiceTest, AWorkerThatDiesMidRunFailsTheRestAndStaysRefusedUntilTurnedOff) {
  for (const char* id : {"a", "b", "c", "d"}) addPhoto(id, Qt::gray);
  auto calls = std::make_shared<std::atomic<int>>(0);
  service().parts().worker = [calls] {
    // Static, so both preparations of this test use one slot and the second gets the dead worker
    // back. A slot made anew on each request would spawn a healthy one.
    static SharedResource<std::shared_ptr<EmbedWorker>> slot;  // a shared worker of our own
    return slot.obtain(
        [calls] { return EmbedWorker::spawnWith([calls] { return std::make_unique<CountingEmbedder>(calls, 2); }); });
  };
  testing::await(service().enableAndIndex(vault));
  // Call 1 embeds a. Call 2, for b, ends the worker's thread, and b, c and d fail while the
  // finished a is still saved.
  EXPECT_EQ(vault->storedIds(), set({"a"}));
  EXPECT_EQ(failedPreference(), QStringList());  // failures of a dead worker are for this run only

  // The next preparation refuses the dead worker: the run fails and the status falls back to idle.
  service().disposeVisualSearch();
  // Stays empty if nothing is thrown, so the comparison below fails in that case too.
  std::string failure;
  try {
    testing::await(service().enableAndIndex(vault));
  } catch (const VisualSearchPrepareException& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "推理 worker 已被并发关闭");
  EXPECT_EQ(visualIndexStatus().value(), (VisualIndexStatus{VisualIndexPhase::idle, 0, 0}));
  EXPECT_EQ(service().currentController()->state(), VisualSearchState::error);
  // The items b, c and d are still missing from the index, so this does try to prepare and fails.
  // The failure does not reach the caller, and the stored a survives.
  testing::await(service().reconcileIfNeeded(vault));  // swallowed
  EXPECT_EQ(vault->storedIds(), set({"a"}));
}

// --- Controller -------------------------------------------------------------------------------

struct ControllerRig {
  // Held in memory, so a test can count saves or plant a damaged index blob.
  std::shared_ptr<BlobVault> vault = std::make_shared<BlobVault>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<EmbedWorker> worker;
  std::shared_ptr<VisualSearchControllerImpl> controller;

  // Returns with the controller prepared, so each test starts with an open session. The 0 passed
  // to the embedder means that it does not die.
  ControllerRig() {
    testing::bringUpNativeLibrary();
    worker = testing::await(EmbedWorker::spawnWith([c = calls] { return std::make_unique<CountingEmbedder>(c, 0); }));
    IndexStore store;
    // The store functions hold the vault itself and not the rig, so they do not depend on the
    // rig's lifetime.
    auto v = vault;
    store.put = [v](const QString& n, const QByteArray& b) { return v->putNamedBlob(n, b); };
    store.get = [v](const QString& n) { return v->getNamedBlob(n); };
    store.remove = [v](const QString& n) { return v->deleteNamedBlob(n); };
    // Hands out the one worker spawned above on every request, so preparing again would not start
    // another.
    controller = std::make_shared<VisualSearchControllerImpl>([w = worker] { return engine::makeReadyFuture(w); },
                                                              std::move(store));
    testing::await(controller->prepare());
  }
  // The worker was spawned directly and not through the shared slot, so the rig has to shut it
  // down itself.
  ~ControllerRig() { worker->dispose(); }

  static QStringList ids(int n) {
    QStringList out;
    for (int i = 0; i < n; ++i) out.push_back(QStringLiteral("i%1").arg(i));
    return out;
  }
  // Gives the same small image for every id. The tests using it look at ids, counts and saves, not
  // at what an image shows.
  static engine::Future<std::optional<QByteArray>> pixel(const QString&) {
    return engine::makeReadyFuture(std::optional(engine::testkit::encodedImage(4, 4)));
  }
};

TEST(VisualSearchControllerTest, AFirstRunSavesInGrowingStepsAndOnceAtTheEnd) {
  ControllerRig rig;
  std::vector<int> writesAt;
  int stored = 0;
  const IndexProgress p = testing::await(rig.controller->backfill(ControllerRig::ids(100), [&](const QString& id) {
    writesAt.push_back(rig.vault->blobWrites);
    ++stored;
    return ControllerRig::pixel(id);
  }));
  EXPECT_EQ(p, (IndexProgress{100, 100, 0}));
  // Eight saves up to item 64, three more after steps of 9, 10 and 11, and one at the end: 8 + 3 +
  // 1 = 12. A save writes the whole blob again, so wider steps keep a growing index from being
  // rewritten too often.
  EXPECT_EQ(rig.vault->blobWrites, 12);  // after 8, 16, … 64, 73, 83, 94, and at the end
  EXPECT_EQ(rig.vault->storedIds()->size(), 100);
  EXPECT_EQ(p.toString(), QStringLiteral("IndexProgress(100+0/100)"));
}

TEST(VisualSearchControllerTest, IndexerCountsRepeatsRefreshesAndMissingBytes) {
  ControllerRig rig;
  const QStringList ids{"a", "b", "a", "none"};
  const auto source = [](const QString& id) -> engine::Future<std::optional<QByteArray>> {
    if (id == QLatin1String("none")) return engine::makeReadyFuture(std::optional<QByteArray>());
    return ControllerRig::pixel(id);
  };
  // The repeated "a" counts as done without another embedding, which gives 3 done of 4. The item
  // without bytes is the 1 failure.
  EXPECT_EQ(testing::await(rig.controller->backfill(ids, source)), (IndexProgress{3, 4, 1}));
  EXPECT_EQ(rig.calls->load(), 2);  // "a" once
  EXPECT_EQ(rig.controller->failedIds(), set({"none"}));
  // Known items and remembered failures are not tried again; a refresh embeds all of them.
  EXPECT_EQ(testing::await(rig.controller->backfill(ids, source)), (IndexProgress{3, 4, 1}));
  EXPECT_EQ(rig.calls->load(), 2);
  // The last argument asks for a refresh: both items are already stored, yet they are embedded
  // again, which takes the calls from 2 to 4.
  EXPECT_EQ(testing::await(rig.controller->backfill({"a", "b"}, source, {}, true)), (IndexProgress{2, 2, 0}));
  EXPECT_EQ(rig.calls->load(), 4);
  // A source that throws counts for this run only.
  const auto throwing = [](const QString&) -> engine::Future<std::optional<QByteArray>> {
    return engine::makeFailedFuture<std::optional<QByteArray>>(std::make_exception_ptr(std::runtime_error("x")));
  };
  // Missing bytes are remembered as a failure, an error from the source is not. The item "c" is
  // counted in this result but does not join failedIds, so it is not barred from a later run.
  EXPECT_EQ(testing::await(rig.controller->backfill({"c"}, throwing)), (IndexProgress{0, 1, 1}));
  EXPECT_EQ(rig.controller->failedIds(), set({"none"}));
}

TEST(VisualSearchControllerTest, ReleasingTheSessionStopsABackfillAndSkipsItsSaves) {
  ControllerRig rig;
  int asked = 0;
  const auto running = rig.controller->backfill(ControllerRig::ids(40), [&](const QString& id) {
    // Releases the session from inside the source, while item 20 is being read. That item is no
    // longer counted, which leaves done at 19.
    if (++asked == 20) rig.controller->releaseSession();
    return ControllerRig::pixel(id);
  });
  const IndexProgress p = testing::await(running);
  EXPECT_EQ(p.done, 19);
  // Items 17 to 19 were embedded but not saved: the next step would have come after 24, and the
  // save at the end is skipped once the session is gone.
  EXPECT_EQ(rig.vault->blobWrites, 2);  // after 8 and 16 only
  EXPECT_EQ(rig.controller->state(), VisualSearchState::disabled);
  EXPECT_THROW(testing::await(rig.controller->searchByText(QStringLiteral("x"), {}, std::nullopt)),
               VisualSearchStateError);
}

TEST(VisualSearchControllerTest, PruneWithoutALoadedIndexRewritesTheBlobOnlyWhenSomethingWentAway) {
  ControllerRig rig;
  testing::await(rig.controller->backfill({"a", "b"}, &ControllerRig::pixel));
  const int writes = rig.vault->blobWrites;
  rig.controller->releaseSession();
  // The id "zzz" is not in the index, so the blob is left as it is. Removing "a" further down
  // costs exactly one write.
  testing::await(rig.controller->pruneIndex({"zzz"}));
  EXPECT_EQ(rig.vault->blobWrites, writes);
  testing::await(rig.controller->pruneIndex({"a"}));
  EXPECT_EQ(rig.vault->blobWrites, writes + 1);
  EXPECT_EQ(rig.vault->storedIds(), set({"b"}));
  EXPECT_EQ(testing::await(rig.controller->persistedIds()), set({"b"}));
  // A blob that cannot be decoded gives no set of ids instead of an error, so a caller can tell it
  // from an index that is merely empty.
  rig.vault->blobs[visualIndexBlobName()] = "corrupt";
  EXPECT_EQ(testing::await(rig.controller->persistedIds()), std::nullopt);
}

// --- The settings switch ----------------------------------------------------------------------

class VisualSearchSwitchTest : public VisualSearchServiceTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because it creates the vault that is published below.
    VisualSearchServiceTest::SetUp();
    setAppNavigator(window.navigator);
    // The scopes are given plain pointers to members of this fixture, so TearDown has to take them
    // back before those members are destroyed.
    VaultSectionScope::provide(window.window.get(), &section);
    SettingsScope::provide(window.window.get(), settings.get());
    appVault() = vault;
    page = engine::uitest::makePage(QStringLiteral("settings"));
    window.navigator->push(engine::fadeThrough(page));
    settle();
    // Without a photo the catalog would be empty and no worker would be requested, so the failing
    // worker in the test below could not show.
    addPhoto("red", Qt::red);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order and leaves the base fixture until last.
    appVault().reset();
    SettingsScope::provide(window.window.get(), nullptr);
    VaultSectionScope::provide(window.window.get(), nullptr);
    setAppNavigator(nullptr);
    VisualSearchServiceTest::TearDown();
  }
  void settle() {
    // Window work and frames can each queue more of the other, so a single round may not be enough
    // for a page or dialog to appear.
    for (int i = 0; i < 4; ++i) {
      window.settle();
      engine::FrameScheduler::instance().pumpFrame();
    }
  }
  // Switches visual search, confirming the question.
  void toggle(bool on) {
    // The future is not awaited yet: the switch is waiting for an answer to its question, which
    // the click below gives.
    const auto done = toggleVisualSearchFrom(page, vault, on);
    settle();
    QWidget* confirm =
        window.navigator->currentRoute()->page()->findChild<QWidget*>(QStringLiteral("VaultDialogConfirm"));
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm, Qt::LeftButton, {}, confirm->rect().center());
    // Frames are pumped by hand in this fixture, so the wait has to settle on each turn to let the
    // switch move on.
    ASSERT_TRUE(testsupport::waitUntil([&] {
      settle();
      return done.isFinished();
    }));
    done.result();
  }
  QString snackText() const { return testing::currentSnackText(page); }

  // Declared before the window, so English is already in force when the window is built.
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  testing::NavigatorWindow window;
  VaultSectionScope section{[] { return true; }};
  // Has its own preferences, apart from those in which the service keeps its failed ids.
  std::shared_ptr<SettingsController> settings =
      std::make_shared<SettingsController>(std::make_shared<testing::MemoryPreferences>());
  QWidget* page = nullptr;
};

TEST_F(VisualSearchSwitchTest, OnIndexesOffDeletesAndAFailedPreparationTurnsItBackOffWithACatalogueText) {
  toggle(true);
  EXPECT_TRUE(settings->visualSearchEnabled());
  EXPECT_EQ(vault->storedIds(), set({"red"}));
  // Success is silent; an empty text means that no message is showing.
  EXPECT_EQ(snackText(), QString());

  toggle(false);
  EXPECT_FALSE(settings->visualSearchEnabled());
  EXPECT_FALSE(vault->storedIds().has_value());

  // The image model cannot be had: the developer's text goes to the log, the user reads the catalogue's.
  service().parts().worker = [] {
    return engine::makeFailedFuture<std::shared_ptr<EmbedWorker>>(
        std::make_exception_ptr(std::runtime_error("model file not readable: /nowhere/model.onnx")));
  };
  // The worker request fails, so the preparation does too. The setting must return to off by
  // itself, and the status must end at idle.
  toggle(true);
  EXPECT_FALSE(settings->visualSearchEnabled());
  // Compared with the catalogue's entry, so the exception's own text with its file path would fail
  // the check.
  EXPECT_EQ(snackText(), AppLocalizations::current().feedbackUpdateFailed());
  EXPECT_EQ(visualIndexStatus().value().phase, VisualIndexPhase::idle);
}

}  // namespace
}  // namespace orlimar
