// The media pipeline against the real native core: thumbnails stored in an
// encrypted vault, the core's colours of them, the colour table's blob, and
// a video frame streamed out of the encrypted content.
#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_jobs.h"
#include "vault/media/testkit/media_test_support.h"
#include "vault/media/thumb_colors.h"
#include "vault/media/video_frame.h"

namespace orlimar {
namespace {

using namespace testing;

constexpr int32_t kNoCoordinate = INT32_MIN;

class MediaEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensureNativeLib();
    serveThumbsInProcess();
  }

  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    ASSERT_TRUE(QDir(root_.path()).mkpath("state"));
    vault_ = settle(AppVault::open(root_.filePath("vault"), "pass phrase", 7, root_.filePath("state"), 1u));
    ASSERT_TRUE(vault_);
  }
  void TearDown() override {
    if (vault_) settle(vault_->close());
  }

  QString import(const QString& name, const QByteArray& bytes) {
    return settle(vault_->importBytes("", name, bytes, 1'700'000'000'000, kNoCoordinate, kNoCoordinate, 2));
  }

  QTemporaryDir root_;
  std::shared_ptr<AppVault> vault_;
};

TEST_F(MediaEndToEnd, StoredThumbnailsCarryTheirColour) {
  StubGallery gallery(vault_);
  DerivativeJobs jobs(gallery);
  const QByteArray photo = encode(noisyImage(1600, 1200, QColor(200, 100, 50), 20), "jpeg", 92);
  const QByteArray black = encode(noisyImage(1600, 1200, Qt::black, 2), "png");
  ASSERT_GE(photo.size(), kThumbMinSourceBytes);
  ASSERT_GE(black.size(), kThumbMinSourceBytes);
  const QString photoId = import("photo.jpg", photo);
  const QString blackId = import("black.png", black);

  EXPECT_TRUE(settle(jobs.makeImageThumb(photoId)));
  EXPECT_FALSE(settle(jobs.makeImageThumb(blackId)));
  const std::optional<QByteArray> thumb = settle(vault_->readThumbnail(photoId));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(decodeBytes(*thumb).size(), QSize(512, 384));
  EXPECT_FALSE(settle(vault_->readThumbnail(blackId)));

  // The core's colour of the stored thumbnail, kept by the table and
  // brought back from the vault after a reset.
  engine::ValueNotifier<bool> importing(false);
  ThumbColorTable table(engine::Clock::instance(), importing);
  settle(table.backfill(vault_, {photoId, blackId}));
  const std::optional<uint32_t> colour = table.colorOf(photoId);
  ASSERT_TRUE(colour);
  EXPECT_TRUE(near(QColor::fromRgb(*colour), QColor(200, 100, 50), 8)) << std::hex << *colour;
  EXPECT_TRUE(table.misses().contains(blackId));
  settle(table.save(vault_));
  table.reset();
  settle(table.load(vault_));
  EXPECT_EQ(table.colorOf(photoId), colour);
}

TEST_F(MediaEndToEnd, VideoFramesStreamOutOfTheEncryptedContent) {
  if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
    GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
  QTemporaryDir dir;
  // Several content chunks, so the demuxer seeks across them.
  const QByteArray clip = runFfmpeg(dir, "clip.mp4",
                                    {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=30:duration=4", "-c:v", "mpeg4",
                                     "-q:v", "2", "-pix_fmt", "yuv420p"});
  ASSERT_GT(clip.size(), 200'000);
  const QString id = import("clip.mp4", clip);
  const VideoFrameGrab grab = settle(grabVideoFrame(vault_, id));
  ASSERT_TRUE(grab.durMs);
  EXPECT_NEAR(double(*grab.durMs), 4000.0, 80.0);
  EXPECT_EQ(grab.frame.size(), QSize(512, 288));
}

}  // namespace
}  // namespace orlimar
