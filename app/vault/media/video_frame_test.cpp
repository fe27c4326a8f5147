// Video frames read straight out of the vault's content: positions, blank
// frames, rotation and damaged files. The clips are made by the ffmpeg
// command-line tool when it is installed.
#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "vault/media/derivative_jobs.h"
#include "vault/media/testkit/media_test_support.h"
#include "vault/testkit/test_vault.h"
#include "vault/media/video_frame.h"

namespace orlimar {
namespace {

using namespace testing;

// At 25 frames a second for 2 s the source yields 50 frames of 40 ms each; every clip below with a
// duration check is built to last those same 2 s.
const QStringList kPattern{"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2"};
const QStringList kMpeg4{"-c:v", "mpeg4", "-q:v", "3", "-pix_fmt", "yuv420p"};

// A 2 s clip of a test pattern at 320 x 240, made once.
QByteArray& patternClip() {
  // Kept for the life of the process, so the suites and tests share one encode; it stays empty
  // when the clip could not be made.
  static QByteArray clip;
  return clip;
}

class VideoFrames : public ::testing::Test {
 protected:
  // The native library is loaded first, even when no clip can be made. A clip that already exists
  // is kept, so a repeated run does not encode again.
  static void SetUpTestSuite() {
    ensureNativeLib();
    if (!patternClip().isEmpty() || QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) return;
    QTemporaryDir dir;
    patternClip() = runFfmpeg(dir, "pattern.mp4", kPattern + kMpeg4);
  }

  void SetUp() override {
    // The skip happens here and not in SetUpTestSuite, so each test is reported as skipped when
    // there is no clip.
    if (patternClip().isEmpty()) GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
  }

  // Overwrites the item "v" on each call, so one test can run several clips through the same
  // vault.
  VideoFrameGrab grab(const QByteArray& bytes) {
    vault_->content["v"] = bytes;
    return settle(grabVideoFrame(vault_, "v"));
  }

  // googletest builds a new fixture for each test, so contents and call counts start afresh.
  std::shared_ptr<TestVault> vault_ = std::make_shared<TestVault>();
};

// Shrinks the frame to 32 x 24 before the test: 768 pixels of 4 bytes, 3072 bytes in all, with no
// padding because a row is exactly 128 bytes.
bool looksBlank(const QImage& frame) {
  const QImage tiny = frame.scaled(32, 24).convertToFormat(QImage::Format_RGBA8888);
  return videoFramePixelsLookBlank(QByteArray(reinterpret_cast<const char*>(tiny.constBits()), tiny.sizeInBytes()));
}

TEST_F(VideoFrames, GrabsTheFirstFrameThatIsNotBlank) {
  QTemporaryDir dir;
  QFile pattern(dir.filePath("pattern.mp4"));
  ASSERT_TRUE(pattern.open(QIODevice::WriteOnly) && pattern.write(patternClip()) == patternClip().size());
  // Closed so that buffered bytes reach the disk before ffmpeg opens the file by name.
  pattern.close();
  // The streams are copied, so the coded pictures stay 320 x 240 and only the metadata asks for a
  // turn. The expected 240 x 320 therefore shows that the rotation was applied.
  const QByteArray rotated =
      runFfmpeg(dir, "rotated.mp4", {"-i", pattern.fileName(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  struct Case {
    const char* what;
    QByteArray bytes;
    QSize size;
    bool blank;
  } cases[] = {
      {"pattern", patternClip(), {320, 240}, false},
      {"black for the first 0.5 s",
       runFfmpeg(
           dir, "late.mp4",
           kPattern + QStringList{"-vf", "drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='lt(t,0.5)'"} + kMpeg4),
       {320, 240},
       false},
      {"black throughout: the last blank frame",
       runFfmpeg(dir, "black.mp4",
                 QStringList{"-f", "lavfi", "-i", "color=c=black:size=320x240:rate=25:duration=2"} + kMpeg4),
       {320, 240},
       true},
      {"shown turned by 90 degrees", rotated, {240, 320}, false},
      {"webm",
       runFfmpeg(dir, "pattern.webm",
                 kPattern + QStringList{"-c:v", "libvpx", "-deadline", "realtime", "-b:v", "500k"}),
       {320, 240},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stops on an empty clip, which would otherwise look like a failure of the grabber.
    ASSERT_FALSE(c.bytes.isEmpty());
    const VideoFrameGrab result = grab(c.bytes);
    ASSERT_TRUE(result.durMs);
    // The tolerance of 80 ms is two frames at 25 frames a second, room for containers that round
    // the duration differently.
    EXPECT_NEAR(double(*result.durMs), 2000.0, 80.0);
    ASSERT_FALSE(result.frame.isNull());
    EXPECT_EQ(result.frame.size(), c.size);
    EXPECT_EQ(looksBlank(result.frame), c.blank);
  }
  // Turned the way a player shows it: close to ffmpeg's own rendering.
  runFfmpeg(dir, "rotated.png", {"-ss", "0.18", "-i", dir.filePath("rotated.mp4"), "-frames:v", "1"});
  // Both pictures shrink to 24 x 32, the 3:4 shape of 240 x 320, so small decoding and scaling
  // differences average out while a wrong turn still shows.
  const QImage ours = grab(rotated).frame.convertToFormat(QImage::Format_RGB32).scaled(24, 32);
  const QImage reference = QImage(dir.filePath("rotated.png")).convertToFormat(QImage::Format_RGB32).scaled(24, 32);
  ASSERT_EQ(reference.size(), ours.size());
  double difference = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 24; ++x) {
      const QColor a = ours.pixelColor(x, y), b = reference.pixelColor(x, y);
      difference += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    }
  // The sum covers 24 * 32 * 3 = 2304 channel values, so the limit is a mean difference of 12 out
  // of 255.
  EXPECT_LT(difference / (24 * 32 * 3), 12.0);
  // The content was streamed in ranges, never read whole.
  EXPECT_EQ(vault_->callCount("readImage"), 0);
  EXPECT_GT(vault_->callCount("readRange"), 0);
}

// Halving 320 to the limit of 160 must halve 240 to 120 as well.
TEST_F(VideoFrames, ScalesToTheLongestSide) {
  vault_->content["v"] = patternClip();
  const VideoFrameGrab result = settle(grabVideoFrame(vault_, "v", 160));
  EXPECT_EQ(result.frame.size(), QSize(160, 120));
}

TEST_F(VideoFrames, DamagedOrMissingContentGivesNothing) {
  const QByteArray pattern = patternClip();
  struct Case {
    const char* what;
    QByteArray bytes;
  } cases[] = {
      {"truncated", pattern.left(pattern.size() / 2)},
      {"not a video", encode(noisyImage(64, 64, Qt::gray), "png")},
      {"empty", QByteArray()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VideoFrameGrab result = grab(c.bytes);
    EXPECT_FALSE(result.durMs);
    EXPECT_TRUE(result.frame.isNull());
  }
  // Now the bytes are a good clip but the read is refused, and after that the id has no content at
  // all; both must end without a frame.
  vault_->unreadable.insert("v");
  vault_->content["v"] = pattern;
  EXPECT_TRUE(settle(grabVideoFrame(vault_, "v")).frame.isNull());
  EXPECT_TRUE(settle(grabVideoFrame(vault_, "unknown")).frame.isNull());
}

TEST_F(VideoFrames, VideoThumbnailsAndDurationsAreStored) {
  StubGallery gallery(vault_);
  DerivativeJobs jobs(gallery);
  vault_->content["v"] = patternClip();
  // Keeps only the first 1000 bytes, so a damaged item goes through the same job as the good one.
  vault_->content["broken"] = patternClip().left(1000);
  EXPECT_TRUE(settle(jobs.makeThumb("v")));
  EXPECT_EQ(decodeBytes(vault_->thumbnails["v"]).size(), QSize(320, 240));
  EXPECT_TRUE(gallery.videoFlags["v"]);
  EXPECT_NEAR(double(gallery.durations["v"]), 2000.0, 80.0);
  EXPECT_FALSE(settle(jobs.makeThumb("broken")));
  // Looks with count, since operator[] would itself create the entry whose absence is tested.
  EXPECT_FALSE(vault_->thumbnails.count("broken"));
  EXPECT_FALSE(gallery.durations.count("broken"));
}

// Uses no fixture, so it runs without the ffmpeg tool too. The last case pins that undecodable
// bytes count as blank.
TEST(VideoFrameBlank, EncodedFramesAreTestedSmall) {
  QImage white(200, 100, QImage::Format_RGB32);
  white.fill(Qt::white);
  EXPECT_TRUE(settle(encodedVideoFrameLooksBlank(encode(white, "png"))));
  EXPECT_FALSE(settle(encodedVideoFrameLooksBlank(encode(noisyImage(200, 100, Qt::darkBlue), "png"))));
  EXPECT_TRUE(settle(encodedVideoFrameLooksBlank("not an image")));
}

}  // namespace
}  // namespace orlimar
