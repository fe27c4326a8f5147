/*
 * Checks the video side of the media viewer in two layers. The first tests call plain functions
 * for seeking, labels and metadata with fixed numbers, and lay out the control row with no player.
 * The later ones share a fixture that makes one short clip, imports it into a real vault and opens
 * a page on it; the page's callbacks append to a shared record that the assertions read. A page
 * plays only after it is made current, and player, proxy and vault answer asynchronously, so these
 * tests wait for a condition before they look at state.
 */
#include "viewer/video_meta_channel.h"
#include "viewer/viewer_video_page.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_seek_bar.h"
#include "viewer/viewer_video_controls.h"
#include "viewer/testkit/viewer_video_test_support.h"

#include "engine/channels/method_channel.h"
#include "l10n/texts.h"
#include "viewer/viewer_badges.h"
#include "session/session_flags.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "support/wait_until.h"
#include "vault/testkit/forwarding_vault.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QTest>

#include <limits>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::await;
using testing::proxyStatus;
using testsupport::waitUntil;

// ---- the seek bar's arithmetic --------------------------------------------------------------------------

TEST(VideoSeekMaths, KeysClampToTheClipAndIgnoreModifiers) {
  // A target of nullopt means the bar leaves the key alone, which differs from a seek to 0. The
  // rows give a step of 2 s: 3 s goes to 5 s, 7500 ms back to 5500 ms, while 9 s would reach 11 s
  // and stops at the 10 s end.
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    milliseconds shown;
    milliseconds duration;
    std::optional<milliseconds> target;
  };
  const Case cases[] = {
      {Qt::Key_Right, {}, 9s, 10s, 10s},        // clamped at the end
      {Qt::Key_Right, {}, 3s, 10s, 5s},         //
      {Qt::Key_Left, {}, 1s, 10s, 0s},          // clamped at the start
      {Qt::Key_Left, {}, 7500ms, 10s, 5500ms},  //
      {Qt::Key_End, {}, 2s, 10s, 10s},          //
      {Qt::Key_Home, {}, 2s, 10s, 0s},          //
      {Qt::Key_Right, Qt::ShiftModifier, 2s, 10s, std::nullopt},
      {Qt::Key_Left, Qt::ControlModifier, 2s, 10s, std::nullopt},
      {Qt::Key_Home, Qt::AltModifier, 2s, 10s, std::nullopt},
      {Qt::Key_Right, {}, 0s, 0s, std::nullopt},  // no duration yet
      {Qt::Key_Up, {}, 2s, 10s, std::nullopt},    // not the bar's key
  };
  for (const Case& c : cases)
    EXPECT_EQ(seekKeyTarget(c.key, c.mods, c.shown, c.duration), c.target)
        << "key " << c.key << " at " << c.shown.count() << " of " << c.duration.count();
}

// A width or duration that is zero or negative must yield 0 and not a division by zero or a
// reversed range: 10 on a track 0 wide gives 0.0, and 5 s bounded by -1 s gives 0 s. Position
// texts gain an hours field once the clip lasts an hour, so 3723 s reads 1:02:03 while 90 s reads
// 01:30.
TEST(VideoSeekMaths, FractionsTextsAndTrack) {
  EXPECT_EQ(seekFracAt(50, 200), 0.25);
  EXPECT_EQ(seekFracAt(-5, 200), 0.0);
  EXPECT_EQ(seekFracAt(250, 200), 1.0);
  EXPECT_EQ(seekFracAt(10, 0), 0.0);
  EXPECT_EQ(seekBounded(-3s, 10s), 0s);
  EXPECT_EQ(seekBounded(12s, 10s), 10s);
  EXPECT_EQ(seekBounded(5s, -1s), 0s);
  EXPECT_EQ(seekPositionValue(7s, 90s), QStringLiteral("00:07 / 01:30"));
  EXPECT_EQ(seekPositionValue(2h, 3723s), QStringLiteral("1:02:03 / 1:02:03")) << "the position is bounded";

  // The expected paint holds the played fraction, the buffered fraction and the knob's left edge.
  // The knob is 12 wide and centred on the played point: half of 200 less 6 is 94. At the ends it
  // is held between 0 and 200 - 12 = 188. A buffer past the end, 12 s of 10 s, counts as 1. On a
  // track 8 wide no room remains for the knob, so its edge stays at 0.
  struct Track {
    milliseconds shown, buffer, duration;
    double width;
    SeekTrackPaint paint;
  };
  const Track tracks[] = {
      {5s, 8s, 10s, 200, {0.5, 0.8, 94}}, {0s, 0s, 10s, 200, {0, 0, 0}},  // the knob stays on the track
      {10s, 12s, 10s, 200, {1, 1, 188}},                                  // and at its end
      {3s, 4s, 0s, 200, {0, 0, 0}},                                       // no duration: nothing played
      {5s, 5s, 10s, 8, {0.5, 0.5, 0}},                                    // a track narrower than the knob
  };
  for (const Track& t : tracks)
    EXPECT_EQ(seekTrackPaint(t.shown, t.buffer, t.duration, t.width), t.paint) << t.shown.count();
}

TEST(VideoSeekMaths, LabelsGoAsTheBarNarrows) {
  // Labels 40 wide: one needs 50 beyond the 120 the row keeps, both 100.
  using L = SeekBarLayout::Labels;
  // In the expected layout the second number is the label width, the third is 50 while the
  // position label shows and 0 without it, and the fourth is what the track keeps.
  struct Case {
    int width;
    SeekBarLayout layout;
  };
  // The pairs sit on both sides of each limit. At 220 both labels leave exactly 120; at 219 one
  // label goes and the track grows to 219 - 50 = 169. At 170 one label leaves 120 again; at 169
  // none remains and the track takes the full width.
  const Case cases[] = {
      {400, {L::both, 40, 50, 300}},         {220, {L::both, 40, 50, 120}}, {219, {L::positionOnly, 40, 50, 169}},
      {170, {L::positionOnly, 40, 50, 120}}, {169, {L::none, 40, 0, 169}},  {0, {L::none, 40, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(seekBarLayout(c.width, 40), c.layout) << c.width;
}

// Comparing the whole list fixes the order and number of the offered speeds as well as their
// texts, so adding a speed to kVideoSpeeds needs a label here too.
TEST(VideoSpeedLabel, WholeRatesWithoutDecimals) {
  QStringList labels;
  for (double speed : kVideoSpeeds) labels << videoSpeedLabel(speed);
  EXPECT_EQ(labels,
            (QStringList{QStringLiteral("0.5×"), QStringLiteral("0.75×"), QStringLiteral("1×"), QStringLiteral("1.25×"),
                         QStringLiteral("1.5×"), QStringLiteral("2×"), QStringLiteral("3×")}));
}

// A row too narrow for both ends scrolls sideways: Tab brings each button
// it reaches into view, and a mouse wheel reaches the right-hand end too.
TEST(VideoControlRow, ANarrowRowScrollsToTheFocusedButtonAndByTheWheel) {
  QWidget host;
  host.resize(640, 200);
  auto* controls = new ViewerDesktopVideoControls(nullptr, new VideoSpeedButton(nullptr, {}), &host);
  controls->setGeometry(0, 0, 640, controls->sizeHint().height());
  host.show();
  host.activateWindow();
  // Keyboard focus is only given in an active window, so the focus checks below depend on this
  // wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  QScrollArea* row = controls->buttonRow();
  QScrollBar* sideways = row->horizontalScrollBar();
  // Maps the widget's rectangle into viewport coordinates, because its own position changes
  // meaning with scrolling. The whole rectangle has to fit: a button cut off at the edge counts as
  // out of view.
  const auto inView = [&](QWidget* w) {
    return row->viewport()->rect().contains(QRect(w->mapTo(row->viewport(), QPoint(0, 0)), w->size()));
  };
  EXPECT_EQ(sideways->maximum(), 0) << "wide enough: nothing scrolls";
  EXPECT_TRUE(inView(controls->fullScreenButton()));

  // Only the width shrinks, so the same row that fitted at 640 now overflows and its scroll bar
  // gets a range.
  controls->resize(200, controls->height());
  ASSERT_GT(sideways->maximum(), 0);
  EXPECT_FALSE(inView(controls->fullScreenButton()));
  controls->playButton()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(waitUntil([&] { return controls->playButton()->hasFocus(); }));
  // Each Tab goes to whichever widget holds the focus at that moment, so the loop proves the focus
  // chain from play through volume and speed to full screen, besides the scrolling.
  for (QWidget* next : {static_cast<QWidget*>(controls->volumeButton()), static_cast<QWidget*>(controls->speedButton()),
                        static_cast<QWidget*>(controls->fullScreenButton())}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(next->hasFocus());
    EXPECT_TRUE(inView(next)) << next->objectName().toStdString();
  }
  // The full screen button is the last in the row, so showing it whole means the row stands at its
  // far end.
  EXPECT_EQ(sideways->value(), sideways->maximum());
  // Focus going back to the left end brings it back.
  controls->playButton()->setFocus(Qt::BacktabFocusReason);
  EXPECT_TRUE(inView(controls->playButton()));
  EXPECT_EQ(sideways->value(), 0);

  // A plain wheel step down scrolls the row toward its right-hand end.
  const QPointF at(10, 10);
  // The event carries a vertical angle only, and -120 is one notch toward the user. The row has to
  // turn it into sideways movement itself, since no horizontal delta is given.
  QWheelEvent down(at, row->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QApplication::sendEvent(row->viewport(), &down);
  EXPECT_GT(sideways->value(), 0);
}

// ---- what the page reads of a video ---------------------------------------------------------------------

TEST(VideoFacts, CreationTimesAndTurns) {
  // QDateTime compares instants, so the two texts ending in Z must name this same moment whatever
  // time zone the machine is in. The fraction of a second and the surrounding blanks must not stop
  // the parse.
  const QDateTime utc(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC);
  EXPECT_EQ(parseVideoCreation(QStringLiteral("2024-05-01T10:20:30.000000Z")), utc.toLocalTime());
  EXPECT_EQ(parseVideoCreation(QStringLiteral(" 2024-05-01T10:20:30Z ")), utc.toLocalTime());
  EXPECT_EQ(parseVideoCreation(QStringLiteral("2024-05-01 10:20:30")),
            QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::LocalTime))
      << "no zone: local time";
  EXPECT_EQ(parseVideoCreation(QString()), std::nullopt);
  EXPECT_EQ(parseVideoCreation(QStringLiteral("unknown")), std::nullopt);

  // Degrees become clockwise steps of 90 within 0 to 3: 270 / 90 is 3, and -90 is the same turn as
  // 270. An angle between the steps, such as 45, gives nothing, just like a missing one.
  EXPECT_EQ(videoQuarterTurns(270), 3);
  EXPECT_EQ(videoQuarterTurns(-90), 3);
  EXPECT_EQ(videoQuarterTurns(180), 2);
  EXPECT_EQ(videoQuarterTurns(0), 0);
  EXPECT_EQ(videoQuarterTurns(45), std::nullopt);
  EXPECT_EQ(videoQuarterTurns(std::nullopt), std::nullopt);
}

TEST(VideoFacts, DetailsFromTheRunnersAnswer) {
  // The answer mixes texts and numbers, and each field has its own rule. A blank lens falls back
  // to the camera name, a focal length given as text is parsed and rounded from 26.5 to 27, and an
  // aperture keeps its decimals. A frame rate must arrive as a number.
  const VideoDetails d = videoDetailsFromReply({{QStringLiteral("lens"), QStringLiteral("   ")},
                                                {QStringLiteral("camera"), QStringLiteral("Back Camera")},
                                                {QStringLiteral("focal"), QStringLiteral("26.5")},
                                                {QStringLiteral("aperture"), QStringLiteral("1.78")},
                                                {QStringLiteral("fps"), QStringLiteral("30")},
                                                {QStringLiteral("durationMs"), 1234.9}});
  EXPECT_EQ(d.lens, QStringLiteral("Back Camera"));
  EXPECT_EQ(d.focalMm, 27);
  EXPECT_EQ(d.aperture, 1.78);
  EXPECT_EQ(d.fps, std::nullopt) << "a text is no frame rate";
  EXPECT_EQ(d.durationMs, 1234) << "the fraction is dropped";
  EXPECT_EQ(videoDetailsFromReply({{QStringLiteral("focal"), QStringLiteral("n/a")}}).focalMm, std::nullopt);
}

// ---- the page on a real clip ----------------------------------------------------------------------------

struct Reports {
  // Width and height as passed to onDims. The lists keep one entry per call, so a test can check
  // how often the page reported as well as what.
  std::vector<std::pair<int, int>> dims;
  std::vector<milliseconds> positions;
  std::vector<VideoDetails> details;
  std::vector<double> volumes;
  std::vector<double> rates;
  int ended = 0;
  int deferred = 0;
};

// Opens pages on one real clip that the whole suite shares, while vault, settings, host window and
// records are new for each test. Tests set the volume, rate, rotation or item they want before
// calling makePage, and delete their page at the end.
class VideoPageTest : public ::testing::Test {
 protected:
  // Encoding happens once for the suite. The clip is 320 by 240 and 1.5 s long, figures that the
  // expected sizes and positions in the tests rely on.
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    clip_ = new QByteArray(testing::makeClip(dir_->path(), {QStringLiteral("libx264"), 320, 240, 1.5}));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete dir_;
  }

  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, so it may only undo things
    // that are harmless to undo when they were not set up.
    if (clip_->isEmpty()) GTEST_SKIP() << "ffmpeg could not make the clip";
    // The settings are attached to the host before a page is created under it, so that the page
    // can find them from the start.
    SettingsScope::provide(&host_, &settings_);
    host_.resize(640, 480);
    host_.show();
    id_ = await(real_.vault->importBytes(QString(), QStringLiteral("clip.mp4"), *clip_, 1000,
                                         std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
    // The vault is new and holds just the clip at this point, so the first entry is the imported
    // one.
    item_ = await(real_.vault->list(QString())).front();
    // The runner's video metadata service.
    videoMeta_.setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<engine::Value> {
      // Only the rotation has an answer of its own; other methods get the details map. rotation_
      // is read when the call comes in, not when the handler is installed.
      if (call.method == QLatin1String("rotation")) co_return engine::Value(rotation_);
      co_return engine::Value::map({{QStringLiteral("codec"), QStringLiteral("h264")},
                                    {QStringLiteral("fps"), 25.0},
                                    {QStringLiteral("durationMs"), 1500}});
    });
  }
  void TearDown() override {
    // The handler captures this fixture, so it has to be taken off the channel before the fixture
    // is destroyed.
    videoMeta_.setMethodCallHandler({});
    SettingsScope::provide(&host_, nullptr);
  }

  // Builds a shown page that is not yet current, so nothing plays until the test calls
  // setCurrent(true). The reporting callbacks write to reports_, while volume, rate and slideshow
  // are functions the page calls when it wants the value. The resume position is copied in at
  // construction.
  ViewerVideoPage* makePage(bool slideshow = false, milliseconds resume = 0ms) {
    ViewerVideoPageArgs args;
    args.vault = real_.vault;
    args.item = item_;
    args.resumePosition = resume;
    args.onEnded = [this] { ++reports_.ended; };
    args.onDeferred = [this] { ++reports_.deferred; };
    args.onDims = [this](int w, int h) { reports_.dims.emplace_back(w, h); };
    args.onMeta = [this](const VideoDetails& d) { reports_.details.push_back(d); };
    args.onPosition = [this](milliseconds p) { reports_.positions.push_back(p); };
    args.slideshow = [slideshow] { return slideshow; };
    args.volume = [this] { return volume_; };
    args.onVolume = [this](double v) { reports_.volumes.push_back(v); };
    args.rate = [this] { return rate_; };
    args.onRate = [this](double r) { reports_.rates.push_back(r); };
    auto* page = new ViewerVideoPage(args, &host_);
    page->setGeometry(host_.rect());
    page->show();
    return page;
  }

  // Being started is not enough, since a page counts as started while its stream is still opening.
  // A decoded frame shows that playback is under way, and the player is tested for null first
  // because a page between two starts may have none.
  bool startedPlaying(ViewerVideoPage* page) {
    return waitUntil([&] { return page->isStarted() && page->player() && page->player()->hasFrame(); });
  }

  static QTemporaryDir* dir_;
  static QByteArray* clip_;
  testing::RealVault real_;
  SettingsController settings_{std::make_shared<testing::MemoryPreferences>()};
  QWidget host_;
  QString id_;
  VaultItem item_;
  engine::MethodChannel videoMeta_{video_meta_channel::name.toString(), engine::BinaryMessenger::platform()};
  qint64 rotation_ = 270;
  // Unset unless a test picks a value, which leaves the page without a remembered volume or speed.
  std::optional<double> volume_;
  std::optional<double> rate_;
  // Declared after host_ and therefore destroyed before it. A page left to die with its parent
  // would outlive the record its callbacks write to, which is why the tests delete their page
  // themselves.
  Reports reports_;
};

QTemporaryDir* VideoPageTest::dir_ = nullptr;
QByteArray* VideoPageTest::clip_ = nullptr;

// An inactive page shows the turned poster and holds nothing; once settled
// it plays from the remembered place at the viewer's volume and speed,
// reports the size and details once, and on leaving reports where it was
// and gives its play URL back after the player let go.
TEST_F(VideoPageTest, PlaysWhereTheViewerLeftOffAndReleasesOnLeaving) {
  // Set before the page exists so that its first start already finds them.
  volume_ = 40;
  rate_ = 1.5;
  ViewerVideoPage* page = makePage(false, 700ms);
  // The page is not current yet, so the turn must come from the metadata channel alone, without a
  // player: 270 degrees make 3 quarter turns.
  ASSERT_TRUE(waitUntil([&] { return page->quarterTurns() == 3; })) << "the poster follows the rotation";
  EXPECT_EQ(page->posterState(), ViewerVideoPage::PosterState::idle);
  EXPECT_EQ(page->player(), nullptr);
  EXPECT_FALSE(page->playUrl());

  page->setCurrent(true);
  ASSERT_TRUE(startedPlaying(page));
  MediaPlayer* player = page->player();
  ASSERT_TRUE(waitUntil([&] { return player->position() >= 700ms; }));
  EXPECT_LT(player->position(), 1400ms) << "it resumed instead of playing from the start";
  EXPECT_EQ(player->volume(), 40);
  EXPECT_EQ(player->speed(), 1.5);
  ASSERT_TRUE(page->controls());
  EXPECT_TRUE(page->controls()->isVisible());
  EXPECT_EQ(page->controls()->speedButton()->rate(), 1.5);
  ASSERT_TRUE(waitUntil([&] { return !reports_.details.empty(); }));
  // The size is reported as stored and not turned: it stays 320 by 240 although the channel
  // answers a rotation of 270.
  EXPECT_EQ(reports_.dims, (std::vector<std::pair<int, int>>{{320, 240}}));
  EXPECT_EQ(reports_.details.front().codec, QStringLiteral("h264"));

  // The user turns it down: the viewer hears of it.
  player->setVolume(10);
  ASSERT_TRUE(waitUntil([&] { return !reports_.volumes.empty(); }));
  EXPECT_EQ(reports_.volumes.back(), 10);

  // Copied while the page is playing, because the release check further down needs the URL after
  // the page has left.
  const QString url = *page->playUrl();
  page->setCurrent(false);
  EXPECT_EQ(page->player(), nullptr);
  EXPECT_EQ(page->posterState(), ViewerVideoPage::PosterState::idle);
  // The position has to be reported within setCurrent(false) itself, exactly once, as nothing is
  // waited for in between.
  ASSERT_EQ(reports_.positions.size(), 1u);
  EXPECT_GE(reports_.positions.front(), 700ms);
  // The page drops its player pointer at once, but closing the player goes on behind it. The
  // future marks the end of that, and only then is the proxy asked; a 404 means it no longer
  // serves the URL.
  const engine::Future<void> gone = page->disposing();
  ASSERT_TRUE(waitUntil([&] { return gone.isFinished(); }));
  ASSERT_TRUE(waitUntil([&] { return proxyStatus(url) == 404; })) << "the play URL was not released";

  // Back again: a new start, but each report only once per page.
  page->setCurrent(true);
  ASSERT_TRUE(startedPlaying(page));
  // Letting the player catch up gives a second size or details report time to arrive, so the
  // counts of 1 mean something.
  ASSERT_TRUE(testing::playerCaughtUp(*page->player()));
  EXPECT_EQ(reports_.dims.size(), 1u);
  EXPECT_EQ(reports_.details.size(), 1u);
  delete page;
}

// A drag along the track shows the dragged point and seeks once, where it
// ends; a click seeks at once; the keys step while the bar has focus.
TEST_F(VideoPageTest, TheSeekBarSeeksWhereADragEnds) {
  ViewerVideoPage* page = makePage();
  page->setCurrent(true);
  ASSERT_TRUE(startedPlaying(page));
  MediaPlayer* player = page->player();
  // With playback paused the position moves only through seeks, so each later change can be put
  // down to the bar. The known duration is needed too, since fractions and keys have no target
  // without one.
  ASSERT_TRUE(player->pause());
  ASSERT_TRUE(waitUntil([&] { return player->isPaused() && player->duration() > 0ms; }));
  VideoSeekBar* bar = page->controls()->seekBar();
  ASSERT_TRUE(bar->isVisible());
  const QRect track = bar->trackRect();
  // Turns a fraction of the track into a point on its centre line. Rounding to whole pixels is one
  // reason for the tolerances used below.
  const auto at = [&](double fraction) {
    return QPoint(track.left() + int(std::lround(track.width() * fraction)), track.center().y());
  };
  const milliseconds duration = player->duration();

  QTest::mousePress(bar, Qt::LeftButton, {}, at(0.1));
  QTest::mouseMove(bar, at(0.35));
  QTest::mouseMove(bar, at(0.6));
  ASSERT_TRUE(bar->dragFraction());
  EXPECT_NEAR(*bar->dragFraction(), 0.6, 0.01);
  EXPECT_NEAR(double(bar->displayPosition().count()), 0.6 * double(duration.count()), 20);
  // Waits until pending player work is done, so a seek sent too early would show. A quarter of the
  // 1.5 s clip is 375 ms; seeks to the points dragged over, 0.35 and 0.6, would land near 525 and
  // 900 ms and break the bound.
  ASSERT_TRUE(testing::playerCaughtUp(*player));
  EXPECT_LT(player->position(), duration / 4) << "the player moved before the drag ended";
  QTest::mouseRelease(bar, Qt::LeftButton, {}, at(0.6));
  EXPECT_FALSE(bar->dragFraction());
  ASSERT_TRUE(waitUntil([&] {
    return std::abs(double(player->position().count()) - 0.6 * double(duration.count())) < 60;
  })) << "at "
      << player->position().count();
  EXPECT_FALSE(bar->hasFocus()) << "a drag leaves the keyboard with the page";

  // QTest delivers the key straight to the given widget, so the bar handles it here without having
  // the focus.
  QTest::keyClick(bar, Qt::Key_Home);
  ASSERT_TRUE(waitUntil([&] { return player->position() < 60ms; })) << "at " << player->position().count();
  QTest::keyClick(bar, Qt::Key_End);
  ASSERT_TRUE(waitUntil([&] { return player->position() > duration - 100ms; }));
  delete page;
}

// A file the player cannot read shows the error card with its retry, and
// its play URL goes back.
TEST_F(VideoPageTest, AnUnreadableFileShowsTheRetryCard) {
  const QString broken =
      await(real_.vault->importBytes(QString(), QStringLiteral("broken.mp4"), QByteArray(4096, 'x'), 2000,
                                     std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  const std::vector<VaultItem> items = await(real_.vault->list(QString()));
  // The vault now holds two items, so the broken one is looked up by its id and put in item_,
  // which makePage reads.
  for (const VaultItem& item : items)
    if (item.id == broken) item_ = item;
  ViewerVideoPage* page = makePage();
  page->setCurrent(true);
  ASSERT_TRUE(waitUntil([&] { return page->hasError(); }));
  EXPECT_EQ(page->posterState(), ViewerVideoPage::PosterState::error);
  // The failed page has already let go of its player and URL when the card shows, so a retry
  // begins from nothing.
  EXPECT_EQ(page->player(), nullptr);
  ASSERT_NE(page->retryCard(), nullptr);
  EXPECT_TRUE(page->retryCard()->isVisible());
  EXPECT_EQ(page->retryCard()->fields().message, texts().videoLoadFailed());
  EXPECT_FALSE(page->playUrl());
  // Paging away clears the failure; the page shows its play mark again.
  page->setCurrent(false);
  EXPECT_EQ(page->posterState(), ViewerVideoPage::PosterState::idle);
  // The card is hidden and not deleted: the pointer is still used after the page has left.
  EXPECT_FALSE(page->retryCard()->isVisible());
  delete page;
}

// In a slideshow a video starts at its beginning, plays once and then asks
// for the next item; a proxy restart starts it again on a fresh URL.
TEST_F(VideoPageTest, SlideshowPlaysOnceAndAProxyRestartStartsAgain) {
  // The 900 ms resume position is passed on purpose: a start below 500 ms can then only mean that
  // the slideshow skipped it.
  ViewerVideoPage* page = makePage(true, 900ms);
  page->setCurrent(true);
  ASSERT_TRUE(startedPlaying(page));
  EXPECT_LT(page->player()->position(), 500ms) << "a slideshow ignores the remembered place";
  const QString first = *page->playUrl();

  // Raising the generation is how the page learns that its URL is dead. It has to drop the old
  // player within this call, or startedPlaying would be satisfied by the old one and the URL
  // comparison below would fail.
  mediaProxyGen().setValue(mediaProxyGen().value() + 1);
  ASSERT_TRUE(startedPlaying(page));
  ASSERT_TRUE(page->playUrl());
  EXPECT_NE(*page->playUrl(), first);
  ASSERT_TRUE(waitUntil([&] { return proxyStatus(first) == 404; }));

  ASSERT_TRUE(waitUntil([&] { return reports_.ended > 0; })) << "the end did not advance the slideshow";
  // One end for two starts: the playback cut off by the restart must not count as finished, or the
  // slideshow would move on too early.
  EXPECT_EQ(reports_.ended, 1);
  delete page;
}

// A click on the video's controls leaves the keyboard with the page: Space,
// as a person presses it, goes on pausing and playing.
TEST_F(VideoPageTest, AfterAClickOnTheControlsSpaceStillPausesAndPlays) {
  // This test goes through the whole screen and not makePage, because the Space key is handled
  // where the focus lies, and that is the screen.
  MediaViewerRequest r;
  r.vault = real_.vault;
  r.items = {item_};
  auto* screen = new MediaViewerScreen(std::move(r), &makeViewerVideoPage, engine::Clock::instance(), &host_);
  screen->setGeometry(host_.rect());
  screen->show();
  host_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host_));
  auto* page = qobject_cast<ViewerVideoPage*>(screen->pageFor(item_.id));
  ASSERT_TRUE(page);
  ASSERT_TRUE(startedPlaying(page));
  MediaPlayer* player = page->player();
  // Waiting for running playback fixes the state the loop starts from, so a late start cannot be
  // mistaken for the effect of a click.
  ASSERT_TRUE(waitUntil([&] { return screen->hasFocus() && !player->isPaused(); }));
  ViewerDesktopVideoControls* controls = page->controls();
  struct Click {
    const char* what;
    QWidget* target;
    QPoint at;
  };
  VideoSeekBar* bar = controls->seekBar();
  const Click clicks[] = {
      {"the seek bar", bar, bar->trackRect().center()},
      {"the volume button", controls->volumeButton(), controls->volumeButton()->rect().center()},
      {"the play button", controls->playButton(), controls->playButton()->rect().center()},
  };
  for (const Click& click : clicks) {
    SCOPED_TRACE(click.what);
    ASSERT_TRUE(click.target->isVisible());
    // The state carries over from one round to the next. The seek bar click leaves the video
    // playing and Space pauses it; the volume click leaves it paused and Space plays it; the play
    // button pauses it and Space plays it again.
    const bool paused = player->isPaused();
    QTest::mouseClick(click.target, Qt::LeftButton, {}, click.at);
    // (The play button's own click turns it once.)
    const bool afterClick = click.target == controls->playButton() ? !paused : paused;
    ASSERT_TRUE(waitUntil([&] { return player->isPaused() == afterClick; }));
    EXPECT_EQ(QApplication::focusWidget(), screen);
    // The key goes to the window, which hands it to the focused widget as with a real press. Sent
    // to the screen directly, it would work even if a control had taken the focus.
    QTest::keyClick(host_.windowHandle(), Qt::Key_Space);
    EXPECT_TRUE(waitUntil([&] { return player->isPaused() == !afterClick; }));
  }
  delete screen;
}

// A vault whose play URL names a stream that never answers.
class SilentStreamVault final : public testing::ForwardingVault {
 public:
  SilentStreamVault(std::shared_ptr<AppVault> inner, QString url)
      : ForwardingVault(std::move(inner)), url_(std::move(url)) {}
  // Gives the same URL for whatever item is asked for. Calls not overridden here go on to the
  // inner vault.
  engine::Future<QString> playUrl(const QString&) override { return engine::makeReadyFuture(QString(url_)); }
  // The URL did not come from the inner vault, so there is nothing to give back there and the
  // release is done at once.
  engine::Future<void> releasePlay(const QString&) override { return engine::makeReadyFuture(); }

 private:
  QString url_;
};

// A video the player cannot open (here its stream takes the connection and
// never sends a byte, which the player itself would wait a minute for)
// shows its failure once the open limit has passed instead of loading on.
TEST_F(VideoPageTest, AVideoThePlayerCannotOpenFailsAfterTheOpenLimit) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  // The sockets belong to the server and stay open until it goes. The list only records that the
  // player connected, which the last check needs to tell a silent stream from one never asked for.
  std::vector<QTcpSocket*> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = silent.nextPendingConnection()) held.push_back(socket);
  });
  // Only vault and item are set, so the page also has to run with its callbacks left empty.
  ViewerVideoPageArgs args;
  args.vault = std::make_shared<SilentStreamVault>(
      real_.vault, QStringLiteral("http://127.0.0.1:%1/clip.mp4").arg(silent.serverPort()));
  args.item = item_;
  auto* page = new ViewerVideoPage(args, &host_);
  page->setGeometry(host_.rect());
  page->show();
  page->setCurrent(true);
  // The page counts as started although no byte has come, and must not fail yet: the error has to
  // come from the limit, not from the connection.
  ASSERT_TRUE(waitUntil([&] { return page->isStarted() || page->hasError(); }));
  EXPECT_FALSE(page->hasError());
  // The wait gets 10 s on top of the page's own limit, so a slow machine does not end it before
  // the page gives up.
  ASSERT_TRUE(waitUntil([&] { return page->hasError(); }, ViewerVideoPage::kOpenLimit + 10s));
  EXPECT_EQ(page->posterState(), ViewerVideoPage::PosterState::error);
  EXPECT_FALSE(held.empty()) << "the player never asked for the stream";
  delete page;
}

}  // namespace
}  // namespace orlimar
