/*
 * Drives the main window from outside, through its channels and its widgets. The fixture links two
 * messengers, builds the window on one end and sends calls from the other, so a request meets the
 * same registration and handlers as one from App. Closing, theme changes and the focus after the
 * File menu are checked on the widgets, while the size and frame arithmetic is checked with tables
 * of worked numbers. The widgets need a QApplication before the fixture is set up.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTest>

#include "engine/testkit/testing.h"
#include "engine/channels/binary_messenger.h"
#include "engine/ui/platform_views.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "engine/ui/platform_views.h"
#include "import/outside_files_channels.h"
#include "import/redact_channel.h"
#include "map/device_location_channel.h"
#include "map/map_services_channel.h"
#include "map/map_view_channel.h"
#include "optimization/photo_optimizer_channel.h"
#include "optimization/video_compression_channel.h"
#include "security/desktop_lock_channel.h"
#include "security/recovery_kit_channel.h"
#include "shell/frame/host_window_channels.h"
#include "shell/kit/theme.h"
#include "sync/icloud_channel.h"
#include "sync/sync_network_channel.h"
#include "vault/media/thumb_channel.h"
#include "viewer/video_meta_channel.h"
#include "window/main_host_window.h"

namespace orlimar {
namespace {

using engine::BinaryMessenger;
using engine::MethodChannel;
using engine::Value;
using engine::testkit::waitFor;

// A runner window on its own linked pair of messengers, with App's side
// reachable through `app`.
struct HostFixture : ::testing::Test {
  BinaryMessenger app;
  BinaryMessenger platform;
  // Declared after both messengers, so it is destroyed before them: the window keeps a reference
  // to `platform`, and its channels are built on it.
  std::unique_ptr<MainHostWindow> window;
  bool appStarted = false;

  void SetUp() override {
    BinaryMessenger::link(app, platform);
    window = std::make_unique<MainHostWindow>(platform, [this](QWidget*) {
      // App starts before any channel exists, as on a real start.
      EXPECT_TRUE(platform.registeredChannels().isEmpty());
      appStarted = true;
    });
    window->show();
  }

  // Asks as App would: a short-lived channel on the app end sends the request, and waitFor holds
  // until the answer is in. An error answer comes out as an exception, which the EXPECT_THROW
  // checks rely on.
  Value call(QStringView channel, QStringView method, Value args = {}) {
    MethodChannel ch(channel.toString(), app);
    return waitFor(ch.invokeMethod(method.toString(), std::move(args)));
  }
};

TEST_F(HostFixture, StartsAppThenRegistersChannelsInOrder) {
  EXPECT_TRUE(appStarted);
  QStringList inOrder;
  // The comparison takes in the whole list, so a channel added, dropped or moved in the window's
  // constructor has to be changed here as well. Channels opened by the bridges count too.
  for (QStringView name : {distribution_channel::name, window_menu_channel::name, pointer_settings_channel::name,
                           sync_network_channel::name, desktop_lock_channel::name, icloud_channel::name,
                           clipboard_channel::name, video_meta_channel::name, map_services_channel::name,
                           location_channel::name, redact_channel::name, thumb_channel::name,
                           photo_optimizer_channel::name, video_compression_channel::name, recovery_kit_channel::name})
    inOrder << name.toString();
  EXPECT_EQ(platform.registeredChannels(), inOrder);
  EXPECT_EQ(call(video_compression_channel::name, video_compression_channel::method::available), Value(true));
  EXPECT_TRUE(call(clipboard_channel::name, clipboard_channel::method::readFiles).isList());
  EXPECT_TRUE(call(icloud_channel::name, icloud_channel::method::containerDir).isNull());
  EXPECT_TRUE(call(sync_network_channel::name, sync_network_channel::method::snapshot).isMap());
  EXPECT_EQ(call(photo_optimizer_channel::name, photo_optimizer_channel::method::available), Value(true));
  // The map view registers a factory with the shared registry rather than a channel, so the list
  // above cannot show it.
  EXPECT_TRUE(engine::PlatformViews::shared().hasFactory(map_view_channel::viewType.toString()));
}

TEST_F(HostFixture, DistributionAnswersAsNonStoreBuild) {
  const Value caps = call(distribution_channel::name, distribution_channel::method::capabilities);
  EXPECT_EQ(caps[distribution_channel::key::macAppStore], Value(false));
  EXPECT_EQ(caps[distribution_channel::key::ready], Value(false));
  // This channel has a handler that refuses the method; a channel without a handler gives
  // MissingHandlerException instead.
  EXPECT_THROW(call(distribution_channel::name, u"other"), engine::NotImplementedException);
}

TEST_F(HostFixture, WindowMenuLabelsRetitleOnlyWhatIsGiven) {
  call(window_menu_channel::name, window_menu_channel::method::labels,
       Value::map({{window_menu_channel::key::close, "Fenster schließen"}}));
  EXPECT_EQ(window->closeAction()->text(), "Fenster schließen");
  EXPECT_EQ(window->fileMenu()->title(), "File");

  call(window_menu_channel::name, window_menu_channel::method::labels,
       Value::map({{window_menu_channel::key::file, "Ablage"}}));
  EXPECT_EQ(window->fileMenu()->title(), "Ablage");

  // Unusable arguments change nothing and still answer success.
  EXPECT_TRUE(call(window_menu_channel::name, window_menu_channel::method::labels,
                   Value::map({{window_menu_channel::key::file, 3}}))
                  .isNull());
  // Here the whole argument is a string, where the call above sent a map with a number in it; the
  // title set earlier has to survive both.
  EXPECT_TRUE(call(window_menu_channel::name, window_menu_channel::method::labels, Value("file")).isNull());
  EXPECT_EQ(window->fileMenu()->title(), "Ablage");
  EXPECT_TRUE(call(window_menu_channel::name, window_menu_channel::method::show).isNull());
}

TEST_F(HostFixture, PointerSettingsAnswersSeconds) {
  const Value interval = call(pointer_settings_channel::name, pointer_settings_channel::method::doubleClickInterval);
  ASSERT_TRUE(interval.isDouble());
  EXPECT_GT(interval.toDouble(), 0.0);
  // Catches an answer given in milliseconds: an interval of 0.4 passes, the same one sent as 400
  // does not.
  EXPECT_LT(interval.toDouble(), 5.0);
}

TEST_F(HostFixture, UnservedChannelsReportAMissingHandler) {
  EXPECT_THROW(call(u"orlimar/autofill", u"sync"), engine::MissingHandlerException);
}

TEST_F(HostFixture, EveryCloseGoesThroughRequestTermination) {
  int requests = 0;
  // Replaces the handler set by the constructor, which would ask the application to exit.
  // closeEvent ignores the event before calling this, so the window stays visible through both
  // requests; the action arrives here by way of close() too.
  window->requestTermination = [&] { ++requests; };
  window->close();
  window->closeAction()->trigger();
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->closeAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
}

TEST_F(HostFixture, FirstWindowFitsTheAvailableScreenArea) {
  struct Case {
    QSize available;
    QSize expected;
  };
  // Each expected size is the available area less 16 by 48 for the frame, held to 1280 by 820. For
  // 1366 by 740 the room is 1350 by 692, so only the height shrinks. For 910 by 484 the room is
  // 436 high, and the usual minimum of 480 gives way to it.
  const std::vector<Case> cases = {
      {{1920, 1050}, {1280, 820}},  // room enough: the usual size
      {{1366, 740}, {1280, 692}},   // a 1366x768 screen with a panel
      {{1280, 800}, {1264, 752}},   // 1920x1200 at 150 %
      {{600, 400}, {584, 352}},     // smaller than the usual minimum: the room there is
      {{683, 356}, {667, 308}},     // 1366x768 with a panel at scale 2
      {{910, 484}, {894, 436}},     // 1366x768 with a panel at scale 1.5
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstWindowSize(c.available), c.expected) << c.available.width() << "x" << c.available.height();
    // The minimum never keeps the window larger than the screen.
    const QSize minimum = minimumWindowSize(c.available);
    EXPECT_EQ(minimum.boundedTo(kMinimumWindowSize), minimum);
    EXPECT_LE(minimum.width(), c.available.width());
    EXPECT_LE(minimum.height(), c.available.height());
    // A first size short of 720 by 480 on a side equals the room there, so the minimum follows
    // from it: 894 by 436 gives 720 by 436.
    EXPECT_EQ(minimum, kMinimumWindowSize.boundedTo(c.expected));
  }
  const QSize available = window->screen()->availableGeometry().size();
  EXPECT_TRUE(available.width() < kMinimumWindowSize.width() || window->width() <= available.width());
  EXPECT_TRUE(available.height() < kMinimumWindowSize.height() || window->height() <= available.height());
}

TEST(FirstFrameTest, TheFramedWindowIsMovedAndShrunkIntoTheAvailableArea) {
  // Frames as openbox draws them: a 4 px border, a 20 px title and a 6 px handle.
  const auto framed = [](QRect client) { return client.adjusted(-4, -24, 4, 10); };
  struct Case {
    QRect available;
    QRect client;
    QRect expected;
  };
  // The frame adds 8 to the width and 34 to the height. In the second case it spans 16 to 770 on a
  // screen 768 high, so its top moves to 14 and the client's to 14 + 24 = 38. In the third the
  // height is cut to 860 - 34 = 826. In the last the minimum wins over the 632 by 366 that would
  // fit.
  const std::vector<Case> cases = {
      // Fits: left alone.
      {{0, 0, 1440, 900}, {80, 40, 1280, 820}, {80, 40, 1280, 820}},
      // 1366x768: the bottom edge and the handle were off the screen.
      {{0, 0, 1366, 768}, {43, 40, 1280, 720}, {43, 38, 1280, 720}},
      // 1440x900 with a panel below: moved up, then shrunk to the area.
      {{0, 0, 1440, 860}, {80, 60, 1280, 852}, {80, 24, 1280, 826}},
      // Never below the minimum, kept at the area's top left.
      {{0, 0, 640, 400}, {10, 30, 720, 480}, {4, 24, 720, 480}},
  };
  for (const Case& c : cases) {
    const QRect fitted = fittedClientGeometry(c.available, framed(c.client), c.client, kMinimumWindowSize);
    EXPECT_EQ(fitted, c.expected) << c.available.height() << " " << c.client.y();
    // Holds only when the resulting frame is no larger than the area on either side, which leaves
    // out the last case: 728 by 514 on 640 by 400.
    if (c.available.size().expandedTo(framed(fitted).size()) == c.available.size()) {
      EXPECT_TRUE(c.available.contains(framed(fitted)));
    }
  }
}

TEST_F(HostFixture, TheMenuBarFollowsTheTheme) {
  // The brightness is shared by the whole process, so it is put back at the end for the tests that
  // follow.
  const Brightness before = P::brightness();
  for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
    P::setBrightness(brightness);
    // Read with no event loop in between, so the window's theme listener has to restyle the menus
    // within setBrightness itself.
    EXPECT_EQ(window->menuBar()->palette().color(QPalette::Window), P::ink());
    EXPECT_EQ(window->menuBar()->palette().color(QPalette::WindowText), P::text());
    EXPECT_EQ(window->fileMenu()->palette().color(QPalette::Window), P::slate2());
  }
  P::setBrightness(before);
}

TEST_F(HostFixture, EscapeFromTheFileMenuGivesTheFocusBackToTheContent) {
  auto* field = new QLineEdit(window->centralWidget());
  field->show();
  QApplication::setActiveWindow(window.get());
  field->setFocus();
  ASSERT_TRUE(field->hasFocus());

  QMenuBar* bar = window->menuBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(window->fileMenu()->menuAction()).center());
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return window->fileMenu()->isVisible(); }));
  // Hiding the menu only queues the return of the focus, so the result is polled for while events
  // run. The widget to go back to was noted as the menu was about to show, hence the focus on the
  // field before the click.
  QTest::keyClick(window->fileMenu(), Qt::Key_Escape);
  // The window's own focus child: the offscreen platform leaves the closed
  // popup as the active window, where a window manager activates the window
  // again.
  EXPECT_TRUE(
      engine::testkit::pumpUntil([&] { return !window->fileMenu()->isVisible() && window->focusWidget() == field; }));
}

}  // namespace
}  // namespace orlimar
