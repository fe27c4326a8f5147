#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_audio_session.h"
#include "viewer/viewer_clip_player.h"
#include "viewer/viewer_live_photo.h"
#include "viewer/viewer_pages.h"
#include "viewer/testkit/viewer_video_test_support.h"
#include "viewer/testkit/viewer_test_support.h"

#include "engine/platform/scoped_override.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/test_wait.h"
#include "engine/ui/scope.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "vault/sync_services.h"
#include "vault/vault_hooks.h"

#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QTest>

#include <algorithm>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using State = ViewerLivePhoto::State;

// A player that does what it is told and shows its first frame when the
// test says so.
class FakeClip final : public ViewerClipPlayer {
 public:
  QString url;
  bool playing = false;
  bool audio = true;
  bool looping = true;
  double volume = -1;
  int extraRotation = 0;
  bool disposed = false;
  engine::Promise<bool> frame;

  void open(const QString& u, bool paused) override {
    url = u;
    playing = !paused;
  }
  void play() override { playing = true; }
  void pause() override { playing = false; }
  void seek(std::chrono::milliseconds) override {}
  void setVolume(double v) override { volume = v; }
  void setLooping(bool l) override { looping = l; }
  void setAudioTrack(bool on) override { audio = on; }
  void setExtraRotation(int degrees) override { extraRotation = degrees; }
  int appliedRotation() const override { return 0; }
  bool isIdle() const override { return false; }
  bool hasFrame() const override { return frame.isFinished(); }
  QSize displaySize() const override { return {}; }
  engine::Future<bool> firstFrame(std::chrono::milliseconds) override { return frame.future(); }
  QWidget* view(QWidget* parent) override { return new QWidget(parent); }
  engine::Future<void> dispose() override {
    disposed = true;
    playing = false;
    return engine::makeReadyFuture();
  }
};

// A viewer on a live photo whose clip is a real item of the vault, on the
// fake clock, with fake players the test drives.
struct LiveFixture : testing::ViewerFixture {
  engine::FakeClock clock;
  engine::Clock* previousClock = nullptr;
  std::vector<FakeClip*> clips;
  ViewerClipPlayers players;
  VaultItem still;
  VaultItem motion;

  void SetUp() override {
    ViewerFixture::SetUp();
    previousClock = engine::Clock::setInstance(&clock);
    players.make = [this]() -> ViewerClipPlayer* {
      clips.push_back(new FakeClip);
      return clips.back();
    };
    engine::Scope<ViewerClipPlayers>::provide(&host, &players);
    AudioSession::instance().reset();
    addPhotos(2);
    await(real.vault->importBytes(QString(), QStringLiteral("clip.mov"), QByteArray(4096, 'm'), 2000,
                                  std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
    const std::vector<VaultItem> all = await(real.vault->list(QString()));
    for (const VaultItem& item : all)
      if (item.name == QStringLiteral("clip.mov")) motion = item;
    photos[0].livePartnerId = motion.id;
    still = photos[0];
  }
  void TearDown() override {
    engine::Scope<ViewerClipPlayers>::withdraw(&host);
    engine::Clock::setInstance(previousClock);
    ViewerFixture::TearDown();
  }

  // Opens the viewer on the live photo and waits for its original.
  std::unique_ptr<MediaViewerScreen> open() {
    auto screen = std::make_unique<MediaViewerScreen>(request(0), clock, &host);
    screen->resize(host.size());
    screen->show();
    auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(still.id));
    EXPECT_NE(page, nullptr);
    EXPECT_TRUE(testsupport::waitUntil([&] { return page->shownLayer() == 3; }));
    return screen;
  }
  ViewerLivePhoto* live(MediaViewerScreen& screen) {
    return qobject_cast<ViewerImagePage*>(screen.pageFor(still.id))->live();
  }
  bool waitFor(ViewerLivePhoto* live, State state) {
    return testsupport::waitUntil([&] { return live->state() == state; });
  }
  // Presses and holds the photo (the long press fires on the fake clock).
  void press(MediaViewerScreen& screen) {
    QWidget* layer = screen.pageFor(still.id)->parentWidget();
    QTest::mousePress(layer, Qt::LeftButton, {}, QPoint(400, 300));
    clock.advance(engine::LongPress::kDelay);
  }
  // Every press ends in a release, so no button stays down for later tests.
  void lift(MediaViewerScreen& screen) {
    ViewerPage* page = screen.pageFor(still.id);
    QTest::mouseRelease(page ? page->parentWidget() : &screen, Qt::LeftButton, {}, QPoint(400, 300));
  }
};

TEST_F(LiveFixture, AHeldPhotoPlaysItsClipWithSoundAndLettingGoStopsIt) {
  auto screen = open();
  ViewerLivePhoto* clip = live(*screen);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->state(), State::idle);
  // A hold during the 350 ms warm-up delay starts the player at once.
  clip->holdStart();
  EXPECT_TRUE(clip->holding());
  EXPECT_EQ(clip->state(), State::starting);
  ASSERT_TRUE(testsupport::waitUntil([&] { return clips.size() == 1; }));
  // The delayed warm-up then finds the start running and adds nothing.
  clock.advance(ViewerLivePhoto::kWarmupDelay);
  FakeClip* player = clips[0];
  EXPECT_FALSE(player->url.isEmpty());
  EXPECT_FALSE(player->playing) << "opened paused at the start";
  EXPECT_FALSE(player->looping) << "played once";
  player->frame.setValue(true);
  ASSERT_TRUE(waitFor(clip, State::playing));
  EXPECT_EQ(clips.size(), 1u);
  EXPECT_TRUE(player->playing);
  EXPECT_EQ(player->volume, 100);
  EXPECT_TRUE(player->audio);
  EXPECT_EQ(AudioSession::instance().takeOverCount(), 1);
  EXPECT_TRUE(clip->soundOn());
  ASSERT_NE(qobject_cast<ViewerImagePage*>(screen->pageFor(still.id))->liveView(), nullptr);
  auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(still.id));
  EXPECT_EQ(page->liveView()->geometry(), page->rect()) << "the clip covers the photo while it plays";

  // The clip's end steps back to ready and gives the sound back; the hold
  // goes on but the clip does not restart.
  emit player->completed();
  EXPECT_EQ(clip->state(), State::ready);
  EXPECT_EQ(AudioSession::instance().takeOverCount(), 0);
  EXPECT_TRUE(clip->holding());

  // Held again (now with the mouse): plays; let go: paused, ready, sound back.
  clip->holdEnd();
  press(*screen);
  EXPECT_EQ(clip->state(), State::playing);
  lift(*screen);
  EXPECT_EQ(clip->state(), State::ready);
  EXPECT_FALSE(player->playing);
  EXPECT_FALSE(player->audio);
  EXPECT_EQ(AudioSession::instance().takeOverCount(), 0);
  clock.advance(ViewerLiveFade::kDuration);
  EXPECT_EQ(page->liveView()->size(), QSize(1, 1)) << "parked while it waits, once faded out";
}

// The clip fades in over 180 ms as it starts to play while the badge fades
// out; letting go runs both back, the clip staying over the photo until it
// is gone.
TEST_F(LiveFixture, TheClipAndItsBadgeCrossFadeIn180Milliseconds) {
  auto screen = open();
  auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(still.id));
  auto* badge = page->findChild<QWidget*>(QStringLiteral("viewerLiveBadge"));
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->pos(), QPoint(12, 56));
  const auto opacityOf = [](QWidget* widget) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
  };
  ViewerLivePhoto* clip = live(*screen);
  clip->holdStart();
  ASSERT_TRUE(testsupport::waitUntil([&] { return clips.size() == 1; }));
  clips[0]->frame.setValue(true);
  ASSERT_TRUE(waitFor(clip, State::playing));
  QWidget* view = page->liveView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->geometry(), page->rect());
  EXPECT_EQ(opacityOf(view), 0.0);
  EXPECT_EQ(opacityOf(badge), 1.0);

  struct Step {
    std::chrono::milliseconds after;
    double clip;
  };
  for (const Step& step : {Step{90ms, 0.5}, Step{90ms, 1.0}}) {
    clock.advance(step.after);
    EXPECT_DOUBLE_EQ(page->liveOpacity(), step.clip);
    EXPECT_DOUBLE_EQ(opacityOf(view), step.clip);
    EXPECT_DOUBLE_EQ(opacityOf(badge), 1.0 - step.clip);
  }
  EXPECT_EQ(view->graphicsEffect(), nullptr) << "fully shown, the clip draws without an effect";
  EXPECT_FALSE(badge->isVisible());

  clip->holdEnd();
  for (const Step& step : {Step{90ms, 0.5}, Step{90ms, 0.0}}) {
    EXPECT_EQ(view->geometry(), page->rect()) << "over the photo while it fades";
    clock.advance(step.after);
    EXPECT_DOUBLE_EQ(page->liveOpacity(), step.clip);
    EXPECT_DOUBLE_EQ(opacityOf(badge), 1.0 - step.clip);
    EXPECT_TRUE(badge->isVisible());
  }
  EXPECT_EQ(view->size(), QSize(1, 1)) << "faded out, parked";
}

// The network question of a hold on a clip that is not on this machine
// names the clip's size; the answer goes to the download.
TEST_F(LiveFixture, AHoldOnAClipNotOnThisMachineAsksWithItsSize) {
  struct Elsewhere final : ICloudClient {
    std::vector<bool> downloads;
    engine::Future<std::optional<QString>> containerDir() override {
      return engine::makeReadyFuture(std::optional<QString>());
    }
    engine::Future<bool> isDownloaded(const QString&, bool) override { return engine::makeReadyFuture(false); }
    engine::Future<bool> downloadStatus(const QString&) override { return engine::makeReadyFuture(true); }
    engine::Future<void> download(const QString&, bool allowMetered, bool) override {
      downloads.push_back(allowMetered);
      return engine::makeReadyFuture();
    }
  };
  auto cloud = std::make_shared<Elsewhere>();
  engine::ScopedOverride<std::shared_ptr<ICloudClient>> icloud(vaultHooks().icloud, cloud);
  std::vector<qint64> asked;
  engine::ScopedOverride confirm(vaultHooks().localAvailability.confirmSyncNetwork,
                                 [&](QWidget*, qint64 bytes, bool, std::function<bool()>) {
                                   asked.push_back(bytes);
                                   return engine::makeReadyFuture(std::optional<bool>(true));
                                 });
  ASSERT_EQ(motion.size, 4096u);
  auto screen = open();
  ViewerLivePhoto* clip = live(*screen);
  clip->holdStart();
  ASSERT_TRUE(testsupport::waitUntil([&] { return clips.size() == 1; }));
  EXPECT_EQ(asked, std::vector<qint64>{4096});
  // (The photos' own originals come down without the allowance.)
  EXPECT_EQ(std::count(cloud->downloads.begin(), cloud->downloads.end(), true), 1)
      << "the clip's download may use the metered network once";
  clip->holdEnd();
}

TEST_F(LiveFixture, TheWarmUpPreparesAPausedClipAndAReleaseBeforeReadyPlaysNothing) {
  auto screen = open();
  ViewerLivePhoto* clip = live(*screen);
  clock.advance(ViewerLivePhoto::kWarmupDelay - 1ms);
  EXPECT_EQ(clip->state(), State::idle);
  clock.advance(1ms);
  EXPECT_EQ(clip->state(), State::starting);
  EXPECT_FALSE(clip->holding()) << "a warm-up is no hold";
  ASSERT_TRUE(testsupport::waitUntil([&] { return clips.size() == 1; }));
  // A first frame that never comes: ready after 3 s all the same.
  clock.advance(ViewerLivePhoto::kFirstFrameWait);
  ASSERT_TRUE(waitFor(clip, State::ready));
  EXPECT_FALSE(clips[0]->playing);
  EXPECT_EQ(clips[0]->volume, 0);

  // Released before the (new) player is ready: nothing plays.
  clip->release();
  EXPECT_TRUE(clips[0]->disposed);
  press(*screen);
  ASSERT_TRUE(testsupport::waitUntil([&] { return clips.size() == 2; }));
  lift(*screen);
  clips[1]->frame.setValue(true);
  ASSERT_TRUE(waitFor(clip, State::ready));
  EXPECT_FALSE(clips[1]->playing);
}

TEST_F(LiveFixture, MutedLivePhotosPlayWithoutSoundOrTheAudioSession) {
  await(settings.setLiveMuteOnPlay(true));
  auto screen = open();
  ViewerLivePhoto* clip = live(*screen);
  press(*screen);
  ASSERT_TRUE(testsupport::waitUntil([&] { return clips.size() == 1; }));
  clips[0]->frame.setValue(true);
  ASSERT_TRUE(waitFor(clip, State::playing));
  EXPECT_EQ(clips[0]->volume, 0);
  EXPECT_FALSE(clips[0]->audio);
  EXPECT_EQ(AudioSession::instance().takeOverCount(), 0);
  EXPECT_FALSE(clip->soundOn());
  lift(*screen);
}

// Every way the clip is let go gives its play URL back: the proxy answers
// 404 for it afterwards.
TEST_F(LiveFixture, LeavingThePageARestartedProxyOrARelockReleasesThePlayUrl) {
  enum class Way { page, proxy, relock };
  for (Way way : {Way::page, Way::proxy, Way::relock}) {
    SCOPED_TRACE(int(way));
    clips.clear();
    auto screen = open();
    ViewerLivePhoto* clip = live(*screen);
    press(*screen);
    ASSERT_TRUE(testsupport::waitUntil([&] { return clips.size() == 1; }));
    clips[0]->frame.setValue(true);
    ASSERT_TRUE(waitFor(clip, State::playing));
    const QString url = clips[0]->url;
    EXPECT_EQ(testing::proxyStatus(url), 206);
    switch (way) {
      case Way::page:
        screen->jumpTo(1);
        screen->model().finishScroll();
        break;
      case Way::proxy:
        mediaProxyGen().setValue(mediaProxyGen().value() + 1);
        break;
      case Way::relock:
        for (const auto& step : relockPreCloseSteps()) await(step());
        break;
    }
    EXPECT_EQ(clip->state(), State::idle);
    EXPECT_TRUE(clips[0]->disposed);
    EXPECT_EQ(AudioSession::instance().takeOverCount(), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return testing::proxyStatus(url) == 404; }));
    lift(*screen);
  }
}

TEST(ViewerLiveRotation, TurnsOnlyWhatThePlayerDoesNotApplyInQuarterTurns) {
  struct Case {
    std::optional<int> answer;
    int applied;
    int current;
    std::optional<int> turns;
  };
  const Case cases[] = {
      {90, 90, 0, std::nullopt},  // the player already turns it
      {0, 90, 0, 3},              // the player turns a quarter too far
      {270, 0, 0, 3},
      {-90, 0, 0, 3},             // never negative
      {450, 0, 0, 1},             // beyond a full turn
      {45, 0, 0, std::nullopt},   // not a quarter turn
      {180, 0, 2, std::nullopt},  // already so
      {std::nullopt, 0, 1, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(viewerLiveQuarterTurns(c.answer, c.applied, c.current), c.turns)
        << c.answer.value_or(-1) << " over " << c.applied;
}

}  // namespace
}  // namespace orlimar
