/*
 * Exercises the film strip from its scroll arithmetic up to a whole viewer screen, along with the
 * audio session used during playback. The cache tests call future() on a ViewerFilmCache whose
 * vault and callbacks are fakes that record what reaches them. Requests made in a row are only
 * queued until the event loop runs, so a test can queue many or clear them before awaiting an
 * answer or polling the recorded batches. The screen tests open a real MediaViewerScreen and act
 * on shared state such as the lifecycle and the image cache, so the order of setup and restoring
 * matters there.
 */
#include "viewer/media_viewer_screen.h"
#include "support/wait_until.h"
#include "viewer/audio_session_channel.h"
#include "viewer/viewer_audio_session.h"
#include "viewer/viewer_film_strip.h"
#include "viewer/viewer_install.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_sources.h"
#include "viewer/testkit/viewer_test_support.h"

#include "engine/channels/method_channel.h"
#include "engine/platform/keep_awake.h"
#include "engine/platform/memory_pressure.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/fake_clock.h"
#include "engine/ui/image_cache.h"
#include "engine/ui/motion.h"
#include "security/app_lifecycle.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "shell/feedback/shell_hooks.h"
#include "vault/testkit/test_vault.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <algorithm>

namespace orlimar {
namespace {

using testing::await;
using testing::jpeg;

// The default of 500 KiB lies above kSmallOriginal (256 KiB), so an item without a stored
// thumbnail yields none unless a test passes a smaller size. The id and the name both derive from
// i, so equal numbers mean the same cache entry.
VaultItem itemOf(int i, quint64 size = 500 * 1024, QString extension = QStringLiteral("jpg")) {
  VaultItem item;
  item.id = QStringLiteral("id%1").arg(i);
  item.name = QStringLiteral("f%1.%2").arg(i).arg(extension);
  item.size = size;
  return item;
}

// ---- geometry -------------------------------------------------------------------------------------------

TEST(ViewerFilmGeometry, TheCurrentCellSitsMidViewportWhereTheExtentAllows) {
  // The middle of cell 50 lies at 50.5 * 54 + 8 = 2735, and taking off half the viewport gives
  // 2335. Cell 99 would need more than the furthest offset, 5400 + 16 - 800 = 4616, so it stops
  // there.
  struct Case {
    qint64 index, count;
    double viewport, offset;
  } cases[] = {
      {50, 100, 800, 50.5 * 54 + 8 - 400},  // 2335
      {0, 100, 800, 0},                     // the start clamps
      {99, 100, 800, 100 * 54 + 16 - 800},  // the end clamps
      {1, 3, 1000, 0},                      // a short strip never scrolls
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(viewerFilmOffset(c.index, c.count, c.viewport), c.offset) << c.index << " of " << c.count;
  // Three cells take 3 * 54 = 162, which leaves 419 on each side of 1000. A hundred cells take
  // 5400, more than the 800 available, so the minimum of 8 applies.
  EXPECT_DOUBLE_EQ(viewerFilmSidePadding(3, 1000), (1000 - 162) / 2.0) << "a short strip sits centred";
  EXPECT_DOUBLE_EQ(viewerFilmSidePadding(100, 800), 8);
}

// ---- the cache ------------------------------------------------------------------------------------------

// Serves the batched thumbnail reads from its thumbnails map and records them.
class BatchVault : public testing::TestVault {
 public:
  using Reply = std::vector<std::optional<QByteArray>>;
  // The ids of each call in the order they were asked for, which lets tests check both the size of
  // a batch and which items went first.
  std::vector<std::vector<QString>> batches;
  bool batchesFail = false;
  // Set: the next batch waits for this promise.
  std::optional<engine::Promise<Reply>> held;
  // The call is recorded before the outcome is chosen, so held and failing batches count too. A
  // held promise wins over batchesFail, and while it stays set each further call gets its future
  // as well.
  engine::Future<Reply> readThumbnails(const std::vector<QString>& ids) override {
    batches.push_back(ids);
    if (held) return held->future();
    // The failure arrives through the future instead of being thrown from the call, so the cache
    // meets it where it awaits the reply.
    if (batchesFail)
      return engine::makeFailedFuture<std::vector<std::optional<QByteArray>>>(
          std::make_exception_ptr(std::runtime_error("thumbnails cannot be read")));
    std::vector<std::optional<QByteArray>> out;
    // The reply has one slot per requested id, in the same order, with an empty slot for an id
    // that has no thumbnail.
    for (const QString& id : ids) out.push_back(thumbnails.count(id) ? std::optional(thumbnails.at(id)) : std::nullopt);
    return engine::makeReadyFuture(std::move(out));
  }
};

// Builds a cache over the recording vault. The callbacks capture the fixture and read its fields
// at call time, so a test may change current or lent between requests. The cache is declared last
// and is therefore destroyed first, while the fields its callbacks use still exist.
struct FilmCacheFixture : ::testing::Test {
  std::shared_ptr<BatchVault> vault = std::make_shared<BatchVault>();
  QHash<QString, QByteArray> lent;  // the opener's thumbnails
  std::vector<QString> offered;     // what the viewer handed back
  std::vector<QString> pinned;
  qint64 current = 0;
  bool mounted = true;
  std::unique_ptr<ViewerFilmCache> cache;

  void SetUp() override {
    MediaReuse reuse;
    // Tells an id that was not lent from one lent with empty bytes; value() alone would return an
    // empty array for both.
    reuse.cachedThumb = [this](const QString& id) -> std::optional<QByteArray> {
      if (!lent.contains(id)) return std::nullopt;
      return lent.value(id);
    };
    reuse.offerThumb = [this](const VaultItem& item, const QByteArray&) { offered.push_back(item.id); };
    // Originals are fetched through the vault's readImage, so that call's count shows whether the
    // cache fell back to one.
    cache = std::make_unique<ViewerFilmCache>(
        ViewerFilmCache::Deps{vault, reuse, [this] { return current; }, [this] { return mounted; },
                              [](const QString& name) { return name.endsWith(QStringLiteral(".jpg")); },
                              [this](const QString& id) { return vault->readImage(id); },
                              [this](const QString& id, const QByteArray&) { pinned.push_back(id); }});
  }
};

// Lent bytes are taken over within future() itself, which is why the totals can be checked without
// awaiting anything.
TEST_F(FilmCacheFixture, EntriesStayWithin128AndSixteenMebibytesOldestUseFirst) {
  for (int i = 0; i < 130; ++i) lent.insert(itemOf(i).id, QByteArray(1000, 'x'));
  // Indexes 0 to 128 make 129 entries, one over the limit, so id0 is dropped and id1 becomes the
  // oldest.
  for (int i = 0; i < 129; ++i) (void)cache->future(itemOf(i), i);
  ASSERT_EQ(cache->entryIds().size(), 128);
  EXPECT_EQ(cache->entryIds().front(), QStringLiteral("id1")) << "the least recently used went first";
  EXPECT_EQ(cache->byteTotal(), 128 * 1000);

  // A use moves an entry to the newest end instead of adding one.
  auto first = cache->future(itemOf(5), 5);
  EXPECT_EQ(cache->entryIds().size(), 128);
  EXPECT_EQ(cache->entryIds().back(), QStringLiteral("id5"));
  EXPECT_EQ(cache->future(itemOf(5), 5), first) << "one future per id while it lives";
  (void)cache->future(itemOf(129), 129);
  // Adding id129 to a full cache pushes out id1. Had the use of id5 not moved it, it would still
  // stand among the oldest entries.
  EXPECT_EQ(cache->entryIds().front(), QStringLiteral("id2"));
  EXPECT_TRUE(cache->entryIds().contains(QStringLiteral("id5")));

  // The byte limit trims as well: 17 thumbnails of 1 MiB are over 16 MiB.
  cache->clear();
  // Each thumbnail is exactly 1 MiB, the largest size still kept. Sixteen of them fill the 16 MiB
  // exactly and the seventeenth pushes one out, long before the limit of 128 entries matters.
  for (int i = 0; i < 17; ++i) {
    lent.insert(itemOf(i).id, QByteArray(1024 * 1024, 'y'));
    (void)cache->future(itemOf(i), i);
  }
  EXPECT_EQ(cache->entryIds().size(), 16);
  EXPECT_LE(cache->byteTotal(), ViewerFilmCache::kMaxBytes);
  // Trimming by bytes has to drop the entry together with its bytes; otherwise an id would keep a
  // future whose bytes no longer count.
  EXPECT_EQ(cache->byteIds(), cache->entryIds());
}

TEST_F(FilmCacheFixture, RequestsOfOneTurnTravelInBatchesOf64NearestFirst) {
  current = 0;
  std::vector<engine::Future<ViewerFilmCache::Bytes>> futures;  // futures[k] is index 149 - k
  // Asked for from the far end, so the order of asking is not the order of
  // reading; the 22 asked first leave the 128 entries before any read.
  for (int i = 149; i >= 0; --i) {
    // Each thumbnail spells its own index, so an answer handed to the wrong id would fail the
    // comparison below.
    vault->thumbnails[itemOf(i).id] = QByteArray("t") + QByteArray::number(i);
    futures.push_back(cache->future(itemOf(i), i));
  }
  // Index 149 was asked for first and is the oldest entry. Only 128 of the 150 fit, so 149 down to
  // 128 are pushed out while still queued and answer none.
  for (int k = 0; k < 150; ++k) {
    const int i = 149 - k;
    EXPECT_EQ(await(futures[size_t(k)]),
              i >= 128 ? std::nullopt : std::optional(QByteArray("t") + QByteArray::number(i)))
        << i;
  }
  // The 128 surviving requests split into two full batches of 64; the 22 that were dropped must
  // not reach the vault.
  ASSERT_EQ(vault->batches.size(), 2u);
  EXPECT_EQ(vault->batches[0].size(), 64u);
  EXPECT_EQ(vault->batches[1].size(), 64u);
  QSet<QString> nearest;
  for (const QString& id : vault->batches[0]) nearest.insert(id);
  // With the current index at 0, the nearest 64 are 0 to 63, although they were the last ones
  // asked for.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(nearest.contains(itemOf(i).id)) << i;
  EXPECT_EQ(vault->callCount(QStringLiteral("readImage")), 0);

  // Around index 100 the nearest come first from both sides.
  cache->clear();
  vault->batches.clear();
  // The batches are ordered by the current index as the callback reports it, so it has to be set
  // before the event loop runs again.
  current = 100;
  for (int i = 0; i < 100; ++i) (void)cache->future(itemOf(i + 50), i + 50);
  ASSERT_TRUE(testsupport::waitUntil([&] { return vault->batches.size() == 2; }));
  QSet<QString> first;
  for (const QString& id : vault->batches[0]) first.insert(id);
  // Distances 0 to 31 cover 63 indexes, 69 to 131. The 64th place falls to 68 or 132, which are
  // equally near, so neither is asserted. The other 36 of the 100 requests form the second batch.
  for (int i = 100 - 31; i <= 100 + 31; ++i) EXPECT_TRUE(first.contains(itemOf(i).id)) << i;
  EXPECT_EQ(vault->batches[1].size(), 36u);
}

TEST_F(FilmCacheFixture, WhatComesBackIsKeptLentAndPinnedOnlyWithinItsLimits) {
  struct Case {
    const char* what;
    quint64 size;       // the item's size
    QByteArray stored;  // its stored thumbnail (empty: none)
    bool failBatch;
    std::optional<QByteArray> shown;
    bool kept;
  };
  // 1.5 MiB is over the 1 MiB limit for one kept thumbnail, yet far below the cache's total, so
  // only the first limit can refuse it.
  const QByteArray big(1536 * 1024, 'b');
  const QByteArray small = jpeg(40, 30, Qt::red);
  const Case cases[] = {
      {"a stored thumbnail", 500 * 1024, "thumb", false, QByteArray("thumb"), true},
      {"a stored thumbnail over 1 MiB is shown, not kept", 500 * 1024, big, false, big, false},
      {"a small photo without one shows its original", 100 * 1024, {}, false, small, true},
      {"a larger photo without one shows nothing", 300 * 1024, {}, false, std::nullopt, false},
      {"a failed batch falls through to the small original", 100 * 1024, "thumb", true, small, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cache->clear();
    offered.clear();
    pinned.clear();
    // A new number per case gives a new id, so a thumbnail stored in the vault by an earlier case
    // cannot answer this one.
    const VaultItem item = itemOf(++i, c.size);
    // Every item gets a readable original, so the 300 KiB case shows nothing because of its size
    // and not for want of content.
    vault->content[item.id] = small;
    if (!c.stored.isEmpty()) vault->thumbnails[item.id] = c.stored;
    // In the failing case the vault does hold a thumbnail. Getting the JPEG back instead shows
    // that the batch error led on to the original.
    vault->batchesFail = c.failBatch;
    EXPECT_EQ(await(cache->future(item, i)), c.shown);
    EXPECT_EQ(cache->peekBytes(item.id).has_value(), c.kept);
    EXPECT_EQ(offered.size(), c.kept ? 1u : 0u) << "only kept thumbnails go back to the opener";
    EXPECT_EQ(pinned.size(), c.kept ? 1u : 0u);
  }
}

TEST_F(FilmCacheFixture, ClearingAnswersWaitingRequestsAndReadsInFlightKeepNothing) {
  vault->thumbnails[itemOf(1).id] = "thumb";
  auto waiting = cache->future(itemOf(1), 1);
  // The request is registered as soon as future() returns, before a batch is sent; clear() relies
  // on this to find it.
  EXPECT_EQ(cache->pendingRequests(), 1);
  cache->clear();  // before the batch went out
  EXPECT_EQ(cache->pendingRequests(), 0);
  EXPECT_EQ(await(waiting), std::nullopt);
  EXPECT_TRUE(vault->batches.empty());

  // A read that lands after a clear is handed to its caller but not kept.
  vault->held.emplace();
  auto reading = cache->future(itemOf(1), 1);
  // Once the batch is recorded, the read has left the queue, so the clear below meets a read in
  // flight and not a waiting request.
  ASSERT_TRUE(testsupport::waitUntil([&] { return vault->batches.size() == 1; }));
  cache->clear();
  // The reply carries a single slot because the batch asked for a single id.
  vault->held->setValue(BatchVault::Reply{QByteArray("thumb")});
  EXPECT_EQ(await(reading), QByteArray("thumb"));
  // The entry was dropped by the clear, so storing the late bytes would leave them counted in the
  // total without an entry that owns them.
  EXPECT_TRUE(cache->byteIds().isEmpty());
  EXPECT_EQ(cache->byteTotal(), 0);
  EXPECT_TRUE(offered.empty());
}

// ---- the audio session ----------------------------------------------------------------------------------

TEST(ViewerAudioSession, CountsHoldersAndSendsOnlyWhatTheRunnerNeeds) {
  std::vector<QString> sent;
  engine::MethodChannel runner(audio_session_channel::name.toString(), engine::BinaryMessenger::platform());
  // Plays the runner's side of the channel: it notes each method name and answers with an empty
  // value, so the session's calls complete.
  runner.setMethodCallHandler([&](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    sent.push_back(call.method);
    co_return engine::Value();
  });
  AudioSession session;
  await(session.release());
  EXPECT_EQ(sent, std::vector<QString>{audio_session_channel::method::release.toString()})
      << "a release with no holder still releases";
  EXPECT_EQ(session.takeOverCount(), 0);

  sent.clear();
  await(session.takeOver());
  await(session.takeOver());
  await(session.release());
  // Each takeover sends solo, even the second. The first release only lowers the count from 2 to 1
  // and sends nothing; the release that reaches 0 is the one passed on.
  EXPECT_EQ(sent, (std::vector<QString>{audio_session_channel::method::solo.toString(),
                                        audio_session_channel::method::solo.toString()}));
  EXPECT_EQ(session.takeOverCount(), 1);
  await(session.release());
  EXPECT_EQ(sent.back(), audio_session_channel::method::release.toString());

  session.reset();
  await(session.takeOver());
  EXPECT_EQ(session.takeOverCount(), 1);
  session.reset();
  EXPECT_EQ(session.takeOverCount(), 0);
  // The reset's call is not awaited, so its arrival is polled for. The six entries are solo, solo
  // and release from above, then release from the first reset, solo from the takeover and release
  // from the second reset.
  ASSERT_TRUE(testsupport::waitUntil([&] { return sent.size() == 6; }));
  // This release comes from the reset made with no holder left: a reset sends it whatever the
  // count.
  EXPECT_EQ(sent[3], audio_session_channel::method::release.toString());
  EXPECT_EQ(sent[5], audio_session_channel::method::release.toString());
  EXPECT_FALSE(session.channelMissing());
}

// The first takeover has to run before a handler is set, since it is the one that finds the
// channel missing. After that the session goes on counting holders but sends nothing.
TEST(ViewerAudioSession, WithoutARunnerHandlerTheFirstCallEndsTheCalls) {
  AudioSession session;
  await(session.takeOver());
  EXPECT_TRUE(session.channelMissing());
  // A handler appearing later is not asked: the run found none.
  std::vector<QString> sent;
  engine::MethodChannel runner(audio_session_channel::name.toString(), engine::BinaryMessenger::platform());
  runner.setMethodCallHandler([&](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    sent.push_back(call.method);
    co_return engine::Value();
  });
  await(session.takeOver());
  await(session.release());
  EXPECT_EQ(session.takeOverCount(), 1) << "still counted";
  EXPECT_TRUE(sent.empty());
}

// The relock hook acts on the shared session, so the test uses that instance and not one of its
// own. Two takeovers without matching releases show that the hook drops the whole count, not just
// one holder.
TEST(ViewerAudioSession, ARelockLeavesNoHolder) {
  installMediaViewer();
  AudioSession& session = AudioSession::instance();
  (void)session.takeOver();
  (void)session.takeOver();
  ASSERT_TRUE(shellHooks().relock.audioSessionReset);
  shellHooks().relock.audioSessionReset();
  EXPECT_EQ(session.takeOverCount(), 0);
}

// ---- the screen -----------------------------------------------------------------------------------------

// The viewer's fixture, with the application in the foreground.
struct FilmScreenFixture : testing::ViewerFixture {
  void SetUp() override {
    ViewerFixture::SetUp();
    AppLifecycle::instance().report(AppLifecycleState::resumed);
  }
  // The lifecycle is shared by all tests, so a test that ended while inactive must not hand that
  // state to the next one.
  void TearDown() override {
    AppLifecycle::instance().report(AppLifecycleState::resumed);
    ViewerFixture::TearDown();
  }

  std::unique_ptr<MediaViewerScreen> open(int start) {
    auto screen = std::make_unique<MediaViewerScreen>(request(start), engine::Clock::instance(), &host);
    screen->resize(host.size());
    screen->show();
    return screen;
  }
};

TEST_F(FilmScreenFixture, TheStripShowsEveryItemCentredOnTheCurrentAndAClickJumps) {
  addPhotos(20);
  // Set before the screen opens, so the strip jumps straight to its offsets and they can be
  // compared without waiting for the 300 ms animation.
  engine::setReduceMotion(true);
  auto screen = open(10);
  ViewerFilmStrip* strip = screen->filmStrip();
  ASSERT_TRUE(testsupport::waitUntil([&] { return strip->isVisible(); }));
  EXPECT_EQ(strip->geometry(), QRect(0, 600 - 68, 800, 68)) << "across the bottom";
  // For index 10 this is 10.5 * 54 + 8 - 400 = 175, below the furthest offset of 20 * 54 + 16 -
  // 800 = 296. Index 12 gives 283, so both positions are true centres and not clamped ends.
  EXPECT_DOUBLE_EQ(strip->offset(), viewerFilmOffset(10, 20, 800));
  ViewerFilmButton* current = strip->cellAt(10);
  ASSERT_NE(current, nullptr);
  EXPECT_TRUE(current->isSelected());
  EXPECT_EQ(current->accessibleName(), photos[10].name);
  EXPECT_EQ(current->objectName(), QStringLiteral("film-") + photos[10].id);
  // Stored thumbnails arrive through the batched reads and are drawn.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !current->picture().isNull(); }));

  // Only cells within view exist. At offset 175 the cell of index 12 starts near x = 481, so it is
  // there to be clicked.
  ViewerFilmButton* target = strip->cellAt(12);
  ASSERT_NE(target, nullptr);
  QTest::mouseClick(target, Qt::LeftButton);
  screen->model().finishScroll();
  EXPECT_EQ(screen->index(), 12);
  // The cells are looked up again after the jump, because a refresh may have replaced the ones
  // fetched before it.
  EXPECT_TRUE(strip->cellAt(12)->isSelected());
  EXPECT_FALSE(strip->cellAt(10)->isSelected());
  EXPECT_DOUBLE_EQ(strip->offset(), viewerFilmOffset(12, 20, 800));

  // The chrome hidden, the strip goes with it.
  screen->toggleChrome();
  EXPECT_FALSE(strip->isVisible());
  engine::setReduceMotion(false);
}

TEST_F(FilmScreenFixture, MemoryPressureKeepsOnlyTheCurrentOriginalAndPutsTheImageCacheBack) {
  addPhotos(6);
  auto& cache = engine::ImageCache::instance();
  const qint64 before = cache.maxBytes();
  // Unless the limit starts below the floor, opening the screen would not raise it and the
  // restoring checked below would prove nothing.
  ASSERT_LT(before, MediaViewerScreen::kImageCacheFloor);
  auto screen = open(2);
  EXPECT_EQ(cache.maxBytes(), MediaViewerScreen::kImageCacheFloor);
  // The preload reads the current original and its neighbours' and fills the film cache.
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->sources().heldOriginals().size() >= 4; }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->filmCache().byteIds().size() >= 4; }));

  // The second report finds everything already released. It must neither drop the current original
  // nor set the image cache to anything but its earlier limit.
  for (int round = 0; round < 2; ++round) {
    engine::MemoryPressure::instance().report();
    EXPECT_EQ(screen->sources().heldOriginals(), QList<QString>{photos[2].id});
    EXPECT_TRUE(screen->filmCache().entryIds().isEmpty());
    EXPECT_EQ(screen->filmCache().byteTotal(), 0);
    EXPECT_TRUE(screen->sources().pinnedThumbIds().isEmpty());
    EXPECT_TRUE(screen->sources().displayIds().isEmpty());
    EXPECT_EQ(cache.maxBytes(), before) << "round " << round;
  }
  // Nothing comes back until the next page change preloads again.
  testsupport::drainEvents();
  // Checked after the pending events have run, so a refill that was merely queued would show up
  // here.
  EXPECT_TRUE(screen->filmCache().entryIds().isEmpty());
  screen->jumpTo(4);
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->filmCache().byteIds().size() >= 4; }));
  screen.reset();
  EXPECT_EQ(cache.maxBytes(), before);
}

TEST_F(FilmScreenFixture, LeavingTheForegroundStopsTheSlideshowAndUndoesAGestureCutShort) {
  addPhotos(3);
  auto screen = open(0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->isVisible(); }));
  screen->setAutoplay(true);
  ASSERT_TRUE(screen->model().slideshowRunning());
  // A dismiss drag in progress.
  QTest::mousePress(screen.get(), Qt::LeftButton, {}, QPoint(400, 200));
  // A move names no changed button but reports the left one as held, which marks it as part of a
  // drag. From y = 200 to 300 it pulls the page down by 100 pixels.
  QMouseEvent move(QEvent::MouseMove, QPointF(400, 300), QPointF(400, 300), screen->mapToGlobal(QPointF(400, 300)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(screen.get(), &move);
  ASSERT_GT(screen->dragDy(), 0);

  AppLifecycle::instance().report(AppLifecycleState::inactive);
  // Going inactive has to end the slideshow and its hold on the screen, and reset the drag and the
  // scale to their neutral values, 0 and 1, since the gesture's own release may not arrive in
  // time.
  EXPECT_FALSE(screen->model().slideshowRunning());
  EXPECT_EQ(engine::KeepAwake::instance().holderCount(), 0);
  EXPECT_EQ(screen->dragDy(), 0);
  EXPECT_EQ(screen->pinchScale(), 1);
  // The release that follows the return finds no drag to finish.
  AppLifecycle::instance().report(AppLifecycleState::resumed);
  // The release lands where the drag had got to, 100 pixels down. With the gesture already undone
  // it must neither move the page nor change the index.
  QTest::mouseRelease(screen.get(), Qt::LeftButton, {}, QPoint(400, 300));
  EXPECT_EQ(screen->dragDy(), 0);
  EXPECT_EQ(screen->index(), 0);
}

}  // namespace
}  // namespace orlimar
