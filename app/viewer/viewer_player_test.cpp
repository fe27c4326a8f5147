#include "viewer/viewer_player.h"
#include "viewer/testkit/viewer_video_test_support.h"

#include "support/wait_until.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QOpenGLWidget>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <limits>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::proxyStatus;
using testsupport::waitUntil;

struct Clip {
  const char* name;
  testing::ClipSpec spec;
  int shownWidth;  // after the rotation the player applies
  int shownHeight;
  int rotation;
};

void PrintTo(const Clip& clip, std::ostream* os) { *os << clip.name; }

class PlayerTest : public ::testing::TestWithParam<Clip> {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(loadMediaPlayerLibrary());
    bytes_ = testing::makeClip(dir_.path(), GetParam().spec);
    if (bytes_.isEmpty()) GTEST_SKIP() << "ffmpeg could not make the clip";
    id_ = await(real_.vault->importBytes(QString(), QStringLiteral("clip.mp4"), bytes_, 1000,
                                         std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  }

  QTemporaryDir dir_;
  testing::RealVault real_;
  QByteArray bytes_;
  QString id_;
};

// A real clip from the vault, through the proxy: it shows its first frame at
// the size and turn the file asks for, plays to its end, seeks back, pauses,
// and once the player is gone its play URL can be released for good.
TEST_P(PlayerTest, PlaysSeeksPausesAndReleases) {
  const Clip& clip = GetParam();
  const QString url = await(real_.vault->playUrl(id_));
  ASSERT_EQ(proxyStatus(url), 206);

  QWidget host;
  host.resize(400, 400);
  auto* player = new MediaPlayer(&host);
  MediaPlayerView* view = player->view(&host);
  view->setGeometry(0, 0, 400, 400);
  host.show();
  QSignalSpy completed(player, &MediaPlayer::completedChanged);
  QSignalSpy errors(player, &MediaPlayer::errorOccurred);

  QOpenGLWidget* surface = view->findChild<QOpenGLWidget*>();
  // Until the first frame whatever lies under the view shows through it.
  if (surface) {
    EXPECT_EQ(surface->size(), QSize(1, 1));
  }
  const engine::Future<bool> first = player->firstFrame(10s);
  ASSERT_TRUE(player->open(url));
  ASSERT_TRUE(waitUntil([&] { return first.isFinished(); }));
  ASSERT_TRUE(first.result()) << "no frame; " << (errors.isEmpty() ? "" : errors.last().at(0).toString().toStdString());
  EXPECT_EQ(player->videoParams(), (VideoParams{clip.shownWidth, clip.shownHeight, clip.rotation}));
  // The picture is fitted into the view and drawn there.
  const QRect picture = view->pictureRect();
  EXPECT_EQ(picture.center(), view->rect().center());
  EXPECT_NEAR(double(picture.width()) / picture.height(), double(clip.shownWidth) / clip.shownHeight, 0.02);
  if (MediaPlayer::output() == MediaPlayer::Output::OpenGl) {
    ASSERT_NE(surface, nullptr);
    EXPECT_TRUE(waitUntil([&] { return surface->geometry() == picture; })) << "the picture takes its place";
    // The surface draws the frame on its next paint, which a loaded machine may hold back.
    const auto drawn = [&] {
      const QImage frame = surface->grabFramebuffer();
      return !frame.isNull() && frame.pixel(frame.width() / 2, frame.height() / 2) != frame.pixel(2, 2);
    };
    EXPECT_TRUE(waitUntil(drawn)) << "a blank frame";
  } else {
    const QSize upright = clip.rotation % 180 ? picture.size().transposed() : picture.size();
    ASSERT_TRUE(waitUntil([&] { return player->softwareFrame().size() == upright; }));
    const QImage frame = player->softwareFrame();
    EXPECT_NE(frame.pixel(frame.width() / 2, frame.height() / 2), frame.pixel(2, 2)) << "a blank frame";
  }

  // To the end: the file stays open there.
  ASSERT_TRUE(waitUntil([&] { return player->isCompleted(); }));
  EXPECT_NEAR(double(player->duration().count()), clip.spec.seconds * 1000, 80);
  EXPECT_NEAR(double(player->position().count()), double(player->duration().count()), 80);
  EXPECT_GE(completed.count(), 1);

  // Back into the clip, paused: the position lands and stays.
  ASSERT_TRUE(player->pause());
  ASSERT_TRUE(player->seek(480ms));
  ASSERT_TRUE(waitUntil([&] { return !player->isCompleted() && std::abs(player->position().count() - 480) <= 20; }))
      << "at " << player->position().count();
  EXPECT_TRUE(player->isPaused());
  const auto held = player->position();
  ASSERT_TRUE(testing::playerCaughtUp(*player));
  EXPECT_EQ(player->position(), held);

  // Playing again from there reaches the end once more.
  ASSERT_TRUE(player->play());
  ASSERT_TRUE(waitUntil([&] { return player->isCompleted(); }));

  const engine::Future<void> gone = player->dispose();
  EXPECT_TRUE(player->isDisposed());
  EXPECT_FALSE(player->play());
  ASSERT_TRUE(waitUntil([&] { return gone.isFinished(); }));
  await(real_.vault->releasePlay(url));
  EXPECT_EQ(proxyStatus(url), 404);
  EXPECT_TRUE(player->dispose().isFinished());  // the same, finished future
}

INSTANTIATE_TEST_SUITE_P(
    Clips, PlayerTest,
    ::testing::Values(Clip{"H264", {QStringLiteral("libx264"), 320, 240, 1.5, 0}, 320, 240, 0},
                      // ffmpeg 5's rotate tag of 90 asks for a clockwise turn of 270.
                      Clip{"HevcTurned", {QStringLiteral("libx265"), 320, 240, 1.5, 90}, 240, 320, 270}),
    [](const ::testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlimar
