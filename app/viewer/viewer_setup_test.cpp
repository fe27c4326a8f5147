/*
 * Runs the viewer against the fixture's vault and host widget and checks what it lets go of when
 * the app changes around it. One test plays a generated clip and follows its play URL from served
 * to gone across a relock; the other covers a running slideshow with a second route. Both effects
 * arrive through the event loop, so the tests poll with waitUntil instead of checking once.
 */
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_player.h"
#include "viewer/viewer_video_page.h"
#include "viewer/testkit/viewer_test_support.h"
#include "viewer/testkit/viewer_video_test_support.h"

#include "engine/testkit/test_wait.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "session/session.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::ViewerFixture;

// A relock while a real video plays in the viewer gives its play URL back.
TEST_F(ViewerFixture, ARelockWhileAVideoPlaysReleasesItsPlayUrl) {
  QTemporaryDir dir;
  const QByteArray clip = testing::makeClip(dir.path(), {});
  ASSERT_FALSE(clip.isEmpty()) << "ffmpeg made no clip";
  await(real.vault->importBytes(QString(), QStringLiteral("walk.mp4"), clip, 3000, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::min(), 2));
  const std::vector<VaultItem> items = await(real.vault->list(QString()));
  ASSERT_EQ(items.size(), 1u);
  MediaViewerRequest r;
  r.vault = real.vault;
  r.items = items;
  MediaViewerScreen screen(std::move(r), &makeViewerVideoPage, engine::Clock::instance(), &host);
  screen.resize(host.size());
  screen.show();
  auto* page = qobject_cast<ViewerVideoPage*>(screen.pageFor(items[0].id));
  ASSERT_NE(page, nullptr);
  // The page gets its player and first frame asynchronously, so the URL is read after a frame has
  // been shown.
  ASSERT_TRUE(testsupport::waitUntil([&] { return page->player() && page->player()->hasFrame(); }));
  ASSERT_TRUE(page->playUrl());
  const QString url = *page->playUrl();
  // Proves the URL was being served; without this the 404 below could also come from a URL that
  // never worked.
  EXPECT_EQ(testing::proxyStatus(url), 206);
  // Each step is awaited before the next is started. The screen stays open throughout, so the
  // release cannot come from the page's destruction.
  for (const auto& step : relockPreCloseSteps()) await(step());
  EXPECT_TRUE(testsupport::waitUntil([&] { return testing::proxyStatus(url) == 404; }));
}

// A route pushed over a running slideshow (a dialog) stops it after that frame.
TEST_F(ViewerFixture, ARouteOverTheViewerStopsTheSlideshow) {
  addPhotos(3);
  auto* nav = new engine::Navigator(&host);
  nav->resize(host.size());
  nav->show();
  auto* screen = new MediaViewerScreen(request(0), engine::Clock::instance());
  nav->push(makeViewerRoute(screen));
  nav->finishAnimations();
  screen->setAutoplay(true);
  ASSERT_TRUE(screen->model().slideshowRunning());
  nav->push(engine::fadeThrough(new QWidget));
  EXPECT_TRUE(screen->model().slideshowRunning()) << "not within the frame that covers it";
  EXPECT_TRUE(testsupport::waitUntil([&] { return !screen->model().slideshowRunning(); }));
}

}  // namespace
}  // namespace orlimar
