#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_install.h"
#include "viewer/viewer_items.h"
#include "engine/platform/memory_pressure.h"
#include "engine/platform/scoped_override.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_preload.h"
#include "viewer/viewer_sources.h"
#include "viewer/viewer_video_page.h"
#include "viewer/testkit/viewer_test_support.h"

#include "engine/platform/keep_awake.h"
#include "engine/testkit/fake_clock.h"
#include "engine/ui/image_cache.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "security/vault_privacy_changes.h"
#include "session/session.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/media_pool.h"
#include "vault/sync_services.h"
#include "vault/testkit/forwarding_vault.h"
#include "vault/vault_hooks.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QImage>
#include <QPainter>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <tuple>
#include <utility>
#include <functional>
#include <limits>

namespace orlimar {
namespace {

using testing::await;
using testing::jpeg;
using testing::ViewerFixture;

TEST_F(ViewerFixture, ArrowKeysPageAndASecondPressCountsFromThePendingTarget) {
  addPhotos(5);
  MediaViewerScreen screen(request(0), engine::Clock::instance(), &host);
  screen.resize(host.size());
  screen.show();
  QTest::keyClick(&screen, Qt::Key_Left);
  EXPECT_EQ(screen.index(), 0) << "nothing before the first page";
  EXPECT_FALSE(screen.model().isScrolling());

  QTest::keyClick(&screen, Qt::Key_Right);
  EXPECT_TRUE(screen.model().isScrolling()) << "one page away: animated";
  QTest::keyClick(&screen, Qt::Key_Right);
  EXPECT_EQ(screen.index(), 2) << "two pages from where the pager stands: a jump";
  EXPECT_EQ(screen.settledIndex(), 2);
  EXPECT_EQ(screen.direction(), 1);

  // Modified arrows are not paging keys; the zoom keys leave the page alone.
  QTest::keyClick(&screen, Qt::Key_Right, Qt::AltModifier);
  QTest::keyClick(&screen, Qt::Key_Equal, Qt::ControlModifier);
  EXPECT_EQ(screen.index(), 2);
  QTest::keyClick(&screen, Qt::Key_Left);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !screen.model().isScrolling(); }));
  EXPECT_EQ(screen.index(), 1);
  EXPECT_EQ(screen.direction(), -1);
}

TEST_F(ViewerFixture, TheHookOpensTheViewerAndEscapeClosesIt) {
  addPhotos(3);
  installMediaViewer();
  auto* base = new QWidget;
  auto* nav = navigatorOver(base);
  auto closed = openMediaViewer(base, request(1));
  nav->finishAnimations();
  auto* screen = nav->findChild<MediaViewerScreen*>();
  ASSERT_NE(screen, nullptr);
  EXPECT_FALSE(nav->currentRoute()->opaque()) << "the opener stays painted beneath";
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->hasFocus(); }));
  QTest::keyClick(screen, Qt::Key_Right);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !screen->model().isScrolling(); }));
  EXPECT_EQ(screen->index(), 2);
  QPointer<MediaViewerScreen> first(screen);
  QTest::keyClick(screen, Qt::Key_Escape);
  await(closed);
  nav->finishAnimations();
  EXPECT_EQ(nav->currentRoute()->page(), base);
  // Gone for good: nothing decoded stays, even before the widget is deleted.
  EXPECT_TRUE(!first || (first->sources().isClosed() && first->sources().decodedKeys().isEmpty()));

  // A privacy change of its vault closes it outside hidden viewing.
  auto again = openMediaViewer(base, request(0));
  nav->finishAnimations();
  QPointer<MediaViewerScreen> reopened = nav->currentRoute()->page()->findChild<MediaViewerScreen*>();
  ASSERT_TRUE(reopened);
  VaultPrivacyChanges::changed(real.vault);
  await(again);
  EXPECT_TRUE(!reopened || reopened->sources().isClosed());
  galleryCommandHooks().openMediaViewer = nullptr;
  delete nav;
}

// A tile that opens the viewer when clicked, as the library's do.
class OpeningTile : public QWidget {
 public:
  std::function<void()> open;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && open) open();
  }
};

// The double click a person gives a tile opens the viewer at fit: its second
// click is no zoom, and one Escape closes what it opened. A double click in
// the viewer still zooms about the point.
TEST_F(ViewerFixture, ADoubleClickOnATileOpensTheViewerAtFitAndOneEscapeClosesIt) {
  addPhotos(2, {800, 600});
  installMediaViewer();
  auto* nav = new engine::Navigator(&host);
  nav->resize(host.size());
  nav->show();
  auto* tile = new OpeningTile;
  engine::Future<void> closed;
  tile->open = [&] { closed = openMediaViewer(tile, request(0)); };
  nav->push(engine::fadeThrough(tile));
  nav->finishAnimations();
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  const QPoint at(300, 200);

  QTest::mouseDClick(host.windowHandle(), Qt::LeftButton, {}, at);
  nav->finishAnimations();
  auto* screen = nav->findChild<MediaViewerScreen*>();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(closed.isValid());
  auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(photos[0].id));
  ASSERT_TRUE(page);
  EXPECT_FALSE(screen->pageZoomed());
  EXPECT_EQ(page->zoom().targetScale(), 1.0);
  EXPECT_TRUE(screen->chromeVisible()) << "nor is it a click on the page";
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->hasFocus(); }));
  QTest::keyClick(host.windowHandle(), Qt::Key_Escape);
  await(closed);
  nav->finishAnimations();
  EXPECT_EQ(nav->currentRoute()->page(), tile);

  // Opened by one click, a double click on the photo zooms it.
  QTest::mouseClick(host.windowHandle(), Qt::LeftButton, {}, at);
  nav->finishAnimations();
  screen = nav->currentRoute()->page()->findChild<MediaViewerScreen*>();
  ASSERT_NE(screen, nullptr);
  page = qobject_cast<ViewerImagePage*>(screen->pageFor(photos[0].id));
  ASSERT_TRUE(page);
  QTest::mouseDClick(host.windowHandle(), Qt::LeftButton, {}, at + QPoint(150, 60));
  EXPECT_TRUE(screen->pageZoomed());
  EXPECT_EQ(page->zoom().targetScale(), ViewerImagePage::kDoubleClickScale);
  galleryCommandHooks().openMediaViewer = nullptr;
  delete nav;
}

// The viewer opened through the hook inside a navigator, for the gestures
// that close it.
struct OpenedViewer {
  engine::Navigator* nav = nullptr;
  MediaViewerScreen* screen = nullptr;
  engine::Future<void> closed;
  bool isClosed() const { return closed.isFinished(); }
};

OpenedViewer openInNavigator(QWidget& host, MediaViewerRequest r) {
  installMediaViewer();
  OpenedViewer o;
  o.nav = new engine::Navigator(&host);
  o.nav->resize(host.size());
  o.nav->show();
  auto* base = new QWidget;
  o.nav->push(engine::fadeThrough(base));
  o.nav->finishAnimations();
  o.closed = openMediaViewer(base, std::move(r));
  o.nav->finishAnimations();
  o.screen = o.nav->findChild<MediaViewerScreen*>();
  return o;
}

// Two fingers pinching in on a photo at fit shrink the page layer about its
// centre, never below 0.3, following the fingers; let go below 0.82 of the
// start the viewer closes, otherwise the layer springs back. Spreading at
// rest zooms the photo instead.
TEST_F(ViewerFixture, TwoFingersPinchThePageLayerToCloseOrSpringBack) {
  addPhotos(2, {800, 600});
  QPointingDevice* touch = QTest::createTouchDevice();
  struct Case {
    const char* what;
    double ratio;  // of the fingers' distance at release
    bool closes;
  };
  const Case cases[] = {{"released at 0.81", 0.81, true}, {"released at 0.82", 0.82, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedViewer v = openInNavigator(host, request(0));
    ASSERT_TRUE(v.screen);
    MediaViewerScreen& screen = *v.screen;
    const QPointF centre = QRectF(screen.rect()).center();
    const auto fingers = [&](double half, QPointF shift) {
      return std::pair(centre + shift + QPointF(-half, 0), centre + shift + QPointF(half, 0));
    };
    auto [a, b] = fingers(200, {});
    QTest::touchEvent(&screen, touch).press(0, a.toPoint()).press(1, b.toPoint());
    // Far in first: the layer stops at 0.3 of its size and follows the fingers' midpoint.
    std::tie(a, b) = fingers(20, {30, 10});
    QTest::touchEvent(&screen, touch).move(0, a.toPoint()).move(1, b.toPoint());
    EXPECT_DOUBLE_EQ(screen.pinchScale(), MediaViewerScreen::kPinchFloor);
    EXPECT_EQ(screen.pageLayer()->size(), (QSizeF(screen.size()) * 0.3).toSize());
    EXPECT_LE((QRectF(screen.pageLayer()->geometry()).center() - (centre + QPointF(30, 10))).manhattanLength(), 1.0);
    std::tie(a, b) = fingers(200 * c.ratio, {});
    QTest::touchEvent(&screen, touch).move(0, a.toPoint()).move(1, b.toPoint());
    EXPECT_NEAR(screen.pinchScale(), c.ratio, 0.005);
    QTest::touchEvent(&screen, touch).release(0, a.toPoint()).release(1, b.toPoint());
    if (c.closes) {
      await(v.closed);
    } else {
      EXPECT_LT(screen.pinchScale(), 1) << "it springs back, not at once";
      ASSERT_TRUE(testsupport::waitUntil([&] { return screen.pinchScale() == 1; }));
      EXPECT_EQ(screen.pageLayer()->geometry(), screen.rect());
      EXPECT_FALSE(v.isClosed());

      // Spreading two fingers at rest zooms the photo; the layer stays whole.
      ViewerImagePage* page = screen.currentImagePage();
      ASSERT_TRUE(page);
      std::tie(a, b) = fingers(100, {});
      QTest::touchEvent(&screen, touch).press(0, a.toPoint()).press(1, b.toPoint());
      std::tie(a, b) = fingers(200, {});
      QTest::touchEvent(&screen, touch).move(0, a.toPoint()).move(1, b.toPoint());
      EXPECT_EQ(screen.pinchScale(), 1);
      EXPECT_NEAR(page->zoom().value().scale, 2, 1e-6);
      QTest::touchEvent(&screen, touch).release(0, a.toPoint()).release(1, b.toPoint());
      EXPECT_TRUE(screen.pageZoomed());
      EXPECT_FALSE(v.isClosed());
    }
    galleryCommandHooks().openMediaViewer = nullptr;
    delete v.nav;
  }
}

// A finger (or the mouse) dragging upward opens the info panel, unless it
// starts at the bottom edge; a second finger during a dismiss drag puts the
// page back without closing.
TEST_F(ViewerFixture, AnUpwardDragOpensTheInfoPanelAndASecondFingerEndsADismiss) {
  addPhotos(2);
  QPointingDevice* touch = QTest::createTouchDevice();
  OpenedViewer v = openInNavigator(host, request(0));
  ASSERT_TRUE(v.screen);
  MediaViewerScreen& screen = *v.screen;
  const int x = screen.width() / 2;
  const auto swipeUp = [&](int fromY) {
    QTest::touchEvent(&screen, touch).press(0, QPoint(x, fromY));
    for (int dy = 20; dy <= 200; dy += 20) QTest::touchEvent(&screen, touch).move(0, QPoint(x, fromY - dy));
    QTest::touchEvent(&screen, touch).release(0, QPoint(x, fromY - 200));
  };
  swipeUp(screen.height() - 10);
  EXPECT_FALSE(screen.infoOpen()) << "from the bottom edge";
  swipeUp(screen.height() / 2 + 100);
  EXPECT_TRUE(screen.infoOpen());
  // A downward drag over the open panel's page closes it again.
  QTest::mousePress(&screen, Qt::LeftButton, {}, QPoint(x, 100));
  for (int y = 120; y <= 400; y += 20) {
    QMouseEvent move(QEvent::MouseMove, QPointF(x, y), screen.mapToGlobal(QPointF(x, y)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&screen, &move);
  }
  QTest::mouseRelease(&screen, Qt::LeftButton, {}, QPoint(x, 400));
  EXPECT_FALSE(screen.infoOpen());
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen.pageLayer()->geometry() == screen.rect(); }));

  QTest::touchEvent(&screen, touch).press(0, QPoint(x, 200));
  for (int y = 220; y <= 360; y += 20) QTest::touchEvent(&screen, touch).move(0, QPoint(x, y));
  EXPECT_GT(screen.dragDy(), 120);
  QTest::touchEvent(&screen, touch).stationary(0).press(1, QPoint(x + 100, 360));
  EXPECT_EQ(screen.dragDy(), 0) << "the page is back";
  QTest::touchEvent(&screen, touch).release(0, QPoint(x, 360)).release(1, QPoint(x + 100, 360));
  testsupport::drainEvents();
  EXPECT_FALSE(v.isClosed());
  EXPECT_EQ(screen.dragDy(), 0);
  galleryCommandHooks().openMediaViewer = nullptr;
  delete v.nav;
}

TEST_F(ViewerFixture, SlideshowStepsOnTheIntervalAndEndsOrTurnsAtTheLastPhoto) {
  addPhotos(4);
  engine::FakeClock clock;
  engine::setReduceMotion(true);
  await(settings.setSlideshowInterval(5));
  await(settings.setSlideshowRepeat(false));
  MediaViewerScreen screen(request(0), clock, &host);
  screen.resize(host.size());
  screen.show();
  screen.setAutoplay(true);
  ASSERT_TRUE(screen.model().slideshowRunning());
  EXPECT_EQ(engine::KeepAwake::instance().holderCount(), 1);
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(screen.index(), 0);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(screen.index(), 1);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(screen.index(), 3);
  EXPECT_TRUE(screen.model().slideshowRunning());
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(screen.index(), 3) << "without repeat it ends at the last photo";
  EXPECT_FALSE(screen.model().slideshowRunning());
  EXPECT_EQ(engine::KeepAwake::instance().holderCount(), 0);

  // With repeat it turns at the end and again at the start.
  await(settings.setSlideshowRepeat(true));
  screen.setAutoplay(true);
  std::vector<qint64> seen;
  for (int i = 0; i < 6; ++i) {
    clock.advance(std::chrono::seconds(5));
    seen.push_back(screen.index());
  }
  EXPECT_EQ(seen, (std::vector<qint64>{2, 1, 0, 1, 2, 3}));

  // A key press stops it; so does the sleep timer.
  QTest::keyClick(&screen, Qt::Key_Left);
  EXPECT_FALSE(screen.model().slideshowRunning());
  EXPECT_EQ(screen.index(), 2);
  screen.setAutoplay(true);
  screen.armSleep(10);
  clock.advance(std::chrono::minutes(10));
  EXPECT_FALSE(screen.model().slideshowRunning());
  EXPECT_EQ(screen.sleepMinutes(), 0);
  EXPECT_EQ(engine::KeepAwake::instance().holderCount(), 0);
  engine::setReduceMotion(false);
}

TEST_F(ViewerFixture, AFailedLoadShowsTheRetryCardAndTryAgainLoadsOnce) {
  addPhotos(3);
  int calls = 0;
  bool failedOnce = false;
  MediaViewerRequest r = request(1);
  r.items.clear();
  r.totalCount = 3;
  r.itemLoader = [&](qint64 index) {
    ++calls;
    if (index == 1 && !failedOnce) {
      failedOnce = true;
      return engine::makeReadyFuture(std::optional<VaultItem>());
    }
    return engine::makeReadyFuture(std::optional<VaultItem>(photos[size_t(index)]));
  };
  MediaViewerScreen screen(std::move(r), engine::Clock::instance(), &host);
  screen.resize(host.size());
  screen.show();
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen.items().loadFailed(1); }));
  QPushButton* retry = nullptr;
  ASSERT_TRUE(testsupport::waitUntil([&] {
    retry = screen.slotAt(1) ? screen.slotAt(1)->findChild<QPushButton*>() : nullptr;
    return retry != nullptr;
  }));
  const int before = calls;
  EXPECT_EQ(screen.childAt(retry->mapTo(&screen, retry->rect().center())), retry) << "the card takes clicks";
  QTest::mouseClick(retry, Qt::LeftButton);
  ASSERT_TRUE(testsupport::waitUntil([&] { return qobject_cast<ViewerImagePage*>(screen.slotAt(1)) != nullptr; }));
  EXPECT_EQ(calls, before + 1);
}

TEST_F(ViewerFixture, ARelockWhileTheOriginalDecodesLeavesNoDecodedPixels) {
  addPhotos(3, {3000, 2000});
  // The lender already holds the originals, so decoding starts at once.
  QHash<QString, QByteArray> held;
  for (const VaultItem& item : photos) held.insert(item.id, await(real.vault->readImage(item.id)));
  int offered = 0;
  MediaReuse reuse;
  reuse.bestDisplay = [&](const QString& id) -> std::optional<MediaDisplaySource> {
    return MediaDisplaySource{held.value(id), MediaSourceKind::original, std::nullopt};
  };
  reuse.offerDisplay = [&](const QString&, const MediaDisplaySource&) { ++offered; };
  const int cachedBefore = engine::ImageCache::instance().count();

  auto* nav = new engine::Navigator(&host);
  nav->resize(host.size());
  nav->show();
  auto* base = new QWidget;
  nav->push(engine::fadeThrough(base));
  nav->finishAnimations();
  auto* screen = new MediaViewerScreen(request(1, reuse));
  QPointer<MediaViewerScreen> alive(screen);
  nav->push(makeViewerRoute(screen));
  nav->finishAnimations();
  QPointer<ViewerPage> page = screen->pageFor(photos[1].id);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->fullActivated());
  ASSERT_FALSE(page->holdsFullPixels()) << "the decode is still running";
  EXPECT_FALSE(screen->sources().heldOriginals().isEmpty());

  // What the relock runs before it closes the vault.
  for (const auto& step : relockPreCloseSteps()) await(step());
  EXPECT_NE(nav->currentRoute()->page(), screen);
  EXPECT_TRUE(screen->sources().heldOriginals().isEmpty());
  // Let the decodes that were running land.
  ASSERT_TRUE(testsupport::waitUntil([] { return mediaPool().activeThreadCount() == 0; }));
  testsupport::drainEvents();
  EXPECT_TRUE(!page || !page->holdsFullPixels());
  EXPECT_TRUE(!alive || alive->sources().heldOriginals().isEmpty());
  EXPECT_EQ(engine::ImageCache::instance().count(), cachedBefore);
  EXPECT_EQ(offered, 0);
  delete nav;
}

// The photo the viewer opens on goes first: no other original is read until
// it has been decoded and drawn, or until its read has failed, and then the
// neighbours follow.
TEST_F(ViewerFixture, NoOtherOriginalIsReadBeforeThePhotoOpenedOn) {
  addPhotos(5);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the opened photo cannot be read" : "the opened photo decodes");
    auto vault = std::make_shared<testing::ReadLog>(real.vault);
    vault->heldId = photos[2].id;
    vault->failHeld = fails;
    MediaViewerRequest r = request(2);
    r.vault = vault;
    auto screen = std::make_unique<MediaViewerScreen>(std::move(r), engine::Clock::instance(), &host);
    screen->resize(host.size());
    screen->show();
    QTest::qWait(200);
    EXPECT_EQ(QSet<QString>(vault->reads.begin(), vault->reads.end()), QSet<QString>{photos[2].id})
        << "only the opened photo is read while it is on its way";

    auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(photos[2].id));
    ASSERT_NE(page, nullptr);
    qsizetype readsAtSharp = -1;
    QObject::connect(page, &ViewerImagePage::sharpFrameShown, page, [&] { readsAtSharp = vault->reads.size(); });
    vault->release.setValue();
    if (fails)
      ASSERT_TRUE(testsupport::waitUntil([&] { return page->originalFailed(); }));
    else
      ASSERT_TRUE(testsupport::waitUntil([&] { return page->shownLayer() == 3; }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return vault->reads.contains(photos[3].id); }))
        << "the neighbour ahead follows";
    EXPECT_TRUE(testsupport::waitUntil([&] { return vault->reads.contains(photos[1].id); }));
    if (!fails) {
      ASSERT_TRUE(testsupport::waitUntil([&] { return readsAtSharp >= 0; }));
      EXPECT_EQ(readsAtSharp, 1) << "the sharp photo is drawn before the neighbours are read";
    }
    screen.reset();
    testsupport::drainEvents();
  }
}

// Where an iCloud container exists, an original may be a placeholder that a
// read would fetch past the network rules: it is read only once it is known
// to be on this disk, here after its download.
TEST_F(ViewerFixture, WithAnICloudContainerAnOriginalIsReadOnlyAfterItsDownload) {
  addPhotos(1);
  struct Evicted final : ICloudClient {
    engine::Promise<void> downloaded;
    int downloads = 0;
    engine::Future<std::optional<QString>> containerDir() override {
      return engine::makeReadyFuture(std::optional<QString>(QStringLiteral("/container")));
    }
    engine::Future<bool> isDownloaded(const QString&, bool) override { return engine::makeReadyFuture(false); }
    engine::Future<bool> downloadStatus(const QString&) override { return engine::makeReadyFuture(false); }
    engine::Future<void> download(const QString&, bool, bool) override {
      ++downloads;
      return downloaded.future();
    }
  };
  auto cloud = std::make_shared<Evicted>();
  engine::ScopedOverride<std::shared_ptr<ICloudClient>> icloud(vaultHooks().icloud, cloud);
  auto vault = std::make_shared<testing::ReadLog>(real.vault);
  MediaViewerRequest r = request(0);
  r.vault = vault;
  auto screen = std::make_unique<MediaViewerScreen>(std::move(r), engine::Clock::instance(), &host);
  screen->resize(host.size());
  screen->show();
  ASSERT_TRUE(testsupport::waitUntil([&] { return cloud->downloads > 0; }));
  QTest::qWait(100);
  EXPECT_TRUE(vault->reads.isEmpty()) << "nothing read while the download runs";
  cloud->downloaded.setValue();
  auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(photos[0].id));
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return page->shownLayer() == 3; }));
  EXPECT_FALSE(vault->reads.isEmpty());
  screen.reset();
  testsupport::drainEvents();
}

// A page that drew its full-resolution layers keeps them while it is kept
// alive (two pages from where paging came to rest), past the trim; one
// page further it goes altogether.
TEST_F(ViewerFixture, APageKeptAliveKeepsItsOriginalPastTheTrim) {
  addPhotos(6);
  engine::FakeClock clock;
  engine::setReduceMotion(true);
  MediaViewerScreen screen(request(2), clock, &host);
  screen.resize(host.size());
  screen.show();
  QPointer<ViewerPage> ahead = screen.pageFor(photos[3].id);
  auto* image = qobject_cast<ViewerImagePage*>(ahead.data());
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(image->fullActivated());
  ASSERT_TRUE(testsupport::waitUntil([&] { return image->shownLayer() == 3; }));

  screen.jumpTo(1);
  screen.model().finishScroll();
  ASSERT_EQ(screen.settledIndex(), 1);
  ASSERT_TRUE(ahead && ahead->isRetained());
  clock.advance(MediaViewerScreen::kOriginalTrimDelay);
  EXPECT_TRUE(image->fullActivated());
  EXPECT_EQ(image->shownLayer(), 3) << "paging back shows it sharp without a new decode";

  screen.jumpTo(0);
  screen.model().finishScroll();
  clock.advance(MediaViewerScreen::kOriginalTrimDelay);
  EXPECT_EQ(screen.pageFor(photos[3].id), nullptr) << "three pages away it is no longer kept";
}

// Memory pressure while the page ahead is still loading trims it: the read
// and decode that were running land and keep nothing, and the page stays
// without its full-resolution layers until paging reaches it again.
TEST_F(ViewerFixture, PressureDuringANeighboursLoadTrimsItUntilPagingReachesIt) {
  addPhotos(6);
  engine::FakeClock clock;
  engine::setReduceMotion(true);
  std::optional<qint64> resident;  // unknown until the pressure comes
  // Never the machine's own pressure file: a busy machine would trim pages in the middle of the test.
  engine::ScopedMemoryWatch watch(clock, {QStringLiteral("/nonexistent/pressure/memory"), [&] { return resident; },
                                          [] { return std::optional<qint64>(); }});
  MediaViewerScreen screen(request(2), clock, &host);
  screen.resize(host.size());
  screen.show();
  auto* current = qobject_cast<ViewerImagePage*>(screen.pageFor(photos[2].id));
  auto* ahead = qobject_cast<ViewerImagePage*>(screen.pageFor(photos[3].id));
  ASSERT_NE(current, nullptr);
  ASSERT_NE(ahead, nullptr);
  ASSERT_TRUE(ahead->fullActivated());

  // Nothing has run yet: the original of the page ahead is still on its way.
  resident = std::numeric_limits<qint64>::max();
  clock.advance(engine::MemoryWatch::kResidentPoll);
  EXPECT_FALSE(ahead->fullActivated());
  EXPECT_TRUE(current->fullActivated()) << "the current page keeps its layers";
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return !screen.sources().isReadingOriginal(photos[3].id) && mediaPool().activeThreadCount() == 0; }));
  testsupport::drainEvents();
  EXPECT_FALSE(ahead->holdsFullPixels()) << "what landed after the pressure was kept";
  ASSERT_TRUE(testsupport::waitUntil([&] { return current->shownLayer() == 3; }));

  resident.reset();
  screen.jumpTo(3);
  screen.model().finishScroll();
  ASSERT_EQ(screen.settledIndex(), 3);
  ASSERT_EQ(screen.pageFor(photos[3].id), ahead);
  EXPECT_TRUE(ahead->fullActivated());
  EXPECT_TRUE(testsupport::waitUntil([&] { return ahead->shownLayer() == 3; }));
}

// The video the viewer opened on shows the opener's thumbnail on its very
// first frame, and beneath it the opener's display source once decoded.
TEST_F(ViewerFixture, TheVideoOpenedOnShowsTheOpenersPictureAtOnce) {
  const QString id =
      await(real.vault->importBytes(QString(), QStringLiteral("v.mp4"), QByteArray(2048, '\0'), 5,
                                    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  MediaReuse reuse;
  reuse.cachedThumb = [&](const QString& of) -> std::optional<QByteArray> {
    if (of != id) return std::nullopt;
    return jpeg(96, 54, Qt::red);
  };
  reuse.bestDisplay = [&](const QString& of) -> std::optional<MediaDisplaySource> {
    if (of != id) return std::nullopt;
    return MediaDisplaySource{jpeg(640, 360, Qt::blue), MediaSourceKind::preview, std::nullopt};
  };
  MediaViewerRequest r = request(0, reuse);
  r.items = await(real.vault->list(QString()));
  MediaViewerScreen screen(std::move(r), &makeViewerVideoPage, engine::Clock::instance(), &host);
  screen.resize(host.size());
  screen.show();
  auto* page = qobject_cast<ViewerVideoPage*>(screen.pageFor(id));
  ASSERT_NE(page, nullptr);
  ASSERT_FALSE(page->posterThumb().isNull()) << "no blank first frame";
  EXPECT_EQ(page->posterThumb().size(), QSize(96, 54));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !page->posterDisplay().isNull(); }));
  const QColor middle = page->posterDisplay().pixelColor(page->posterDisplay().rect().center());
  EXPECT_GT(middle.blue(), 200);
  EXPECT_LT(middle.red(), 60) << "the display source, not the thumbnail";
}

TEST(ViewerPreloadOrder, TwoAheadInTheDirectionOfTravelThenOneBehind) {
  struct Case {
    qint64 index;
    int direction;
    qint64 count;
    std::vector<qint64> expected;
  };
  const Case cases[] = {
      {11, 1, 100, {12, 13, 10}},  // paged forward from 10
      {10, -1, 100, {9, 8, 11}},   // paged back from 11
      {0, -1, 100, {1}},           // nothing before the first
      {99, 1, 100, {98}},          // nothing after the last
      {1, 1, 3, {2, 0}},          {0, 1, 1, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(viewerPreloadNeighbours(c.index, c.direction, c.count), c.expected)
        << c.index << " direction " << c.direction << " of " << c.count;
}

// The pass pins the 512-pixel thumbnails of the five nearest items, decodes
// the neighbours' originals ahead at the page size, and everything it put
// into the image cache leaves with the window or with the viewer.
TEST_F(ViewerFixture, PreloadPinsTheNearestThumbnailsAndDecodesTheNeighboursAhead) {
  addPhotos(7);
  QHash<QString, QByteArray> thumbs;
  for (const VaultItem& item : photos) thumbs.insert(item.id, jpeg(96, 72, Qt::red));
  MediaReuse reuse;
  reuse.cachedThumb = [&](const QString& id) -> std::optional<QByteArray> {
    if (!thumbs.contains(id)) return std::nullopt;
    return thumbs.value(id);
  };
  auto& cache = engine::ImageCache::instance();
  const auto idsOf = [&](std::initializer_list<int> indexes) {
    QSet<QString> ids;
    for (int i : indexes) ids.insert(photos[size_t(i)].id);
    return ids;
  };
  const auto pinned = [&](MediaViewerScreen& screen) {
    const QList<QString> list = screen.sources().pinnedThumbIds();
    return QSet<QString>(list.begin(), list.end());
  };
  engine::setReduceMotion(true);
  auto screen = std::make_unique<MediaViewerScreen>(request(3, reuse), engine::Clock::instance(), &host);
  screen->resize(host.size());
  screen->show();
  await(screen->preloader().preload(3, 1));
  EXPECT_NE(cache.status(ViewerSources::stripThumbKey(photos[5].id)), engine::ImageCache::Status::absent)
      << "the strip's 256-pixel decode of a neighbour is warmed into the image cache";
  EXPECT_EQ(pinned(*screen), idsOf({1, 2, 3, 4, 5}));
  for (const QString& id : idsOf({1, 2, 3, 4, 5}))
    ASSERT_TRUE(testsupport::waitUntil([&] { return screen->sources().pinnedThumb(id).has_value(); }));
  EXPECT_TRUE(cache.isPinned(ViewerSources::thumbKey(photos[1].id)));
  const QSize box = viewerDeviceBox(screen.get());
  for (int i : {4, 5, 2})
    EXPECT_TRUE(screen->sources().cachedOriginal(photos[size_t(i)].id, box)) << "neighbour " << i << " decoded ahead";
  EXPECT_FALSE(screen->sources().cachedOriginal(photos[6].id, box)) << "three away: not decoded";

  // The page two ahead, activated once paging comes to rest next to it,
  // shows its warmed original at once.
  auto* ahead = qobject_cast<ViewerImagePage*>(screen->pageFor(photos[5].id));
  ASSERT_NE(ahead, nullptr);
  EXPECT_FALSE(ahead->fullActivated());
  QTest::keyClick(screen.get(), Qt::Key_Right);
  EXPECT_EQ(screen->settledIndex(), 4);
  EXPECT_EQ(ahead->shownLayer(), 3);

  // Moving on releases the pins left behind.
  await(screen->preloader().preload(4, 1));
  EXPECT_EQ(pinned(*screen), idsOf({2, 3, 4, 5, 6}));
  EXPECT_FALSE(cache.isPinned(ViewerSources::thumbKey(photos[1].id)));
  EXPECT_FALSE(cache.find(ViewerSources::thumbKey(photos[1].id)));

  // Closing releases every pin and every decode the viewer put in the cache.
  const QList<QString> keys = screen->sources().decodedKeys();
  EXPECT_FALSE(keys.isEmpty());
  screen->dropContent();
  EXPECT_TRUE(screen->sources().pinnedThumbIds().isEmpty());
  EXPECT_TRUE(screen->sources().decodedKeys().isEmpty());
  for (const QString& key : keys) {
    EXPECT_FALSE(cache.find(key)) << key.toStdString();
    EXPECT_FALSE(cache.isPinned(key)) << key.toStdString();
  }
  // A pass after closing stops at once and keeps nothing.
  await(screen->preloader().preload(4, 1));
  EXPECT_TRUE(screen->sources().decodedKeys().isEmpty());
  screen.reset();
  engine::setReduceMotion(false);
}

// The zoom keys, the double click and the closing of a zoomed page.
TEST_F(ViewerFixture, ZoomKeysAndDoubleClickZoomTheCurrentPhotoAbout) {
  addPhotos(3);
  engine::setReduceMotion(true);
  MediaViewerScreen screen(request(1), engine::Clock::instance(), &host);
  screen.resize(host.size());
  screen.show();
  ViewerImagePage* page = screen.currentImagePage();
  ASSERT_NE(page, nullptr);
  QTest::keyClick(&screen, Qt::Key_Equal, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(page->zoom().value().scale, 1.25);
  EXPECT_EQ(page->zoom().value().offset, QPointF(-100, -75)) << "about the centre";
  EXPECT_TRUE(screen.pageZoomed());
  QTest::keyClick(&screen, Qt::Key_Minus, Qt::ControlModifier);
  EXPECT_TRUE(page->zoom().value().isIdentity());
  EXPECT_FALSE(screen.pageZoomed());
  EXPECT_TRUE(screen.zoomCurrent(1.005));
  EXPECT_FALSE(screen.pageZoomed()) << "1.005x counts as fit";
  EXPECT_TRUE(screen.zoomCurrent(0));

  // Double click: 2.5x about the pointer, again: back to fit.
  QTest::mouseDClick(&screen, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
  EXPECT_EQ(page->zoom().value(), (ViewerZoom{2.5, {-300, -225}}));
  EXPECT_TRUE(screen.pageZoomed());
  // Escape's cancel returns a zoomed photo to fit before it closes anything.
  screen.cancelViewer();
  EXPECT_TRUE(page->zoom().value().isIdentity());
  EXPECT_FALSE(screen.pageZoomed());

  // Paging away leaves the next page at fit; the one left behind resets.
  QTest::mouseDClick(&screen, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
  QTest::keyClick(&screen, Qt::Key_Right);
  EXPECT_EQ(screen.index(), 2);
  EXPECT_FALSE(screen.pageZoomed());
  EXPECT_TRUE(page->zoom().value().isIdentity());
  engine::setReduceMotion(false);
}

// A double tap with one finger zooms as a double click does, about where the
// second tap went down; like a double click it leaves the chrome as it was.
TEST_F(ViewerFixture, ATouchDoubleTapZoomsAboutTheTapAndBack) {
  addPhotos(2);
  engine::setReduceMotion(true);
  QPointingDevice* touch = QTest::createTouchDevice();
  MediaViewerScreen screen(request(0), engine::Clock::instance(), &host);
  screen.resize(host.size());
  screen.show();
  ViewerImagePage* page = screen.currentImagePage();
  ASSERT_NE(page, nullptr);
  const auto tap = [&](QPoint at) {
    QTest::touchEvent(&screen, touch).press(0, at);
    QTest::touchEvent(&screen, touch).release(0, at);
  };
  const bool chrome = screen.chromeVisible();
  tap({200, 150});
  tap({200, 150});
  EXPECT_EQ(page->zoom().value(), (ViewerZoom{2.5, {-300, -225}}));
  EXPECT_TRUE(screen.pageZoomed());
  EXPECT_EQ(screen.chromeVisible(), chrome);
  tap({200, 150});
  tap({200, 150});
  EXPECT_TRUE(page->zoom().value().isIdentity());
  EXPECT_FALSE(screen.pageZoomed());

  // Three taps: the third starts no second double tap.
  tap({300, 200});
  tap({300, 200});
  tap({300, 200});
  EXPECT_TRUE(screen.pageZoomed());
  screen.zoomCurrent(0);
  // Taps far apart, or a drag between them, are no double tap.
  tap({100, 100});
  tap({600, 450});
  EXPECT_FALSE(screen.pageZoomed());
  QTest::touchEvent(&screen, touch).press(0, {400, 300});
  QTest::touchEvent(&screen, touch).move(0, {400, 340});
  QTest::touchEvent(&screen, touch).release(0, {400, 340});
  tap({400, 300});
  EXPECT_FALSE(screen.pageZoomed());
  engine::setReduceMotion(false);
}

// With the info panel open the photo is fitted whole into the room the
// panel leaves above it, keeping its shape, in a wide and in a tall window.
TEST_F(ViewerFixture, WithTheInfoPanelOpenThePhotoFitsBetweenTheTopBarAndIt) {
  addPhotos(2, {1200, 900});
  engine::setReduceMotion(true);
  for (const QSize window : {QSize(1366, 768), QSize(600, 960)}) {
    SCOPED_TRACE(window.width());
    host.resize(window);
    MediaViewerScreen screen(request(0), engine::Clock::instance(), &host);
    screen.resize(host.size());
    screen.show();
    ViewerImagePage* page = screen.currentImagePage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(testsupport::waitUntil([&] { return page->shownLayer() == 3; }));
    screen.settleInfo(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return screen.infoPanel()->isVisible(); }));
    const QRect panel = screen.infoPanel()->geometry();
    EXPECT_GT(panel.height(), 150);
    const QRectF photo(page->mapTo(&screen, page->drawnImageRect().topLeft()), page->drawnImageRect().size());
    // The top bar does not cover it.
    const double header = screen.bars().headerHeight();
    EXPECT_GT(header, 30);
    const QRectF above(0, header, screen.width(), panel.top() - header);
    EXPECT_TRUE(above.adjusted(-0.5, -0.5, 0.5, 0.5).contains(photo))
        << "photo " << photo.top() << " " << photo.bottom() << " top bar " << header << " panel " << panel.top();
    EXPECT_NEAR(photo.width() / photo.height(), 1200.0 / 900.0, 0.01);
    // Fitted: it touches two opposite sides of that room.
    EXPECT_TRUE(std::abs(photo.width() - above.width()) < 1 || std::abs(photo.height() - above.height()) < 1);
    // Closed again, the page has the whole screen back.
    screen.settleInfo(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return screen.pageLayer()->geometry() == screen.rect(); }));
  }
  engine::setReduceMotion(false);
}

TEST_F(ViewerFixture, DraggingPagesOrPansAndAPinchZoomsAboutItsFocalPoint) {
  addPhotos(3);
  engine::setReduceMotion(true);
  MediaViewerScreen screen(request(0), engine::Clock::instance(), &host);
  screen.resize(host.size());
  screen.show();
  const auto drag = [&](QPoint from, QPoint to) {
    QTest::mousePress(&screen, Qt::LeftButton, Qt::NoModifier, from);
    for (int step = 1; step <= 4; ++step) {
      QMouseEvent move(QEvent::MouseMove, QPointF(from + (to - from) * step / 4), QPointF(), Qt::NoButton,
                       Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(&screen, &move);
    }
    QTest::mouseRelease(&screen, Qt::LeftButton, Qt::NoModifier, to);
  };
  // Less than half a page to the left springs back; more goes to the next.
  drag({600, 300}, {400, 300});
  EXPECT_EQ(screen.index(), 0);
  EXPECT_EQ(screen.settledIndex(), 0);
  drag({600, 300}, {100, 300});
  EXPECT_EQ(screen.index(), 1);
  EXPECT_EQ(screen.settledIndex(), 1);
  // A short downward drag springs back without closing.
  drag({400, 200}, {400, 300});
  EXPECT_EQ(screen.dragDy(), 0);
  EXPECT_FALSE(screen.sources().isClosed());

  // A trackpad pinch zooms the photo about the fingers' midpoint; a drag then pans.
  ViewerImagePage* page = screen.currentImagePage();
  ASSERT_NE(page, nullptr);
  const auto gesture = [&](Qt::NativeGestureType type, double value, QPointF pos) {
    QNativeGestureEvent e(type, QPointingDevice::primaryPointingDevice(), 2, pos, pos, screen.mapToGlobal(pos), value,
                          QPointF());
    QCoreApplication::sendEvent(&screen, &e);
  };
  gesture(Qt::BeginNativeGesture, 0, {0, 0});
  gesture(Qt::ZoomNativeGesture, 0.5, {200, 150});
  gesture(Qt::ZoomNativeGesture, 0.25, {200, 150});  // 1.5 × 1.25
  EXPECT_DOUBLE_EQ(page->zoom().value().scale, 1.875);
  gesture(Qt::ZoomNativeGesture, 1.0 / 15, {200, 150});
  gesture(Qt::EndNativeGesture, 0, {200, 150});
  EXPECT_NEAR(page->zoom().value().scale, 2, 1e-9);
  EXPECT_NEAR(page->zoom().value().offset.x(), -200, 1e-6);
  EXPECT_NEAR(page->zoom().value().offset.y(), -150, 1e-6);
  EXPECT_TRUE(screen.pageZoomed());
  drag({600, 300}, {400, 300});
  EXPECT_EQ(screen.index(), 1) << "a zoomed photo pans instead of paging";
  EXPECT_NEAR(page->zoom().value().offset.x(), -400, 1e-6);
  EXPECT_NEAR(page->zoom().value().offset.y(), -150, 1e-6);

  // Pinching in on a photo at fit and letting go above 0.82 springs back.
  screen.zoomCurrent(0);
  gesture(Qt::BeginNativeGesture, 0, {0, 0});
  gesture(Qt::ZoomNativeGesture, -0.15, {400, 300});
  EXPECT_DOUBLE_EQ(screen.pinchScale(), 0.85);
  EXPECT_TRUE(page->zoom().value().isIdentity()) << "an inward pinch at fit does not zoom the photo";
  gesture(Qt::EndNativeGesture, 0, {400, 300});
  EXPECT_EQ(screen.pinchScale(), 1);
  EXPECT_FALSE(screen.sources().isClosed());
  engine::setReduceMotion(false);
}

}  // namespace
}  // namespace orlimar
