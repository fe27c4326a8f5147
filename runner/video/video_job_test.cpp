// Whole compression jobs on short clips made by the ffmpeg command line, read
// from files and from a loopback stand-in for the media proxy.
#include <gtest/gtest.h>

#include <QDir>

#include <mutex>
#include <thread>
#include <vector>

#include "video/video_fake_proxy.h"
#include "video/video_job.h"
#include "video/video_movie.h"
#include "video/video_test_support.h"

namespace orlimar::video {
namespace {

using R = VideoCompressionReason;
using test::FakeProxy;

// Fixture for whole jobs. SetUpTestSuite() fills the shared clip directory through clip(), path()
// finds a clip there or a file of this process, and compress() runs a job to its end while
// recording each progress report. Tests then compare the outcome with what ffprobe or readMovie()
// finds in the files.
class VideoJob : public ::testing::Test {
 public:
  // The clips are made once and shared by the test processes (each test
  // runs in its own); a clip appears under its name only when complete.
  static void SetUpTestSuite() {
    // Holds partial clips and the tests' own files. Each process has its own, so two runs can
    // write the same name without touching each other.
    dir_ = new QTemporaryDir;
    QDir().mkpath(kClips);
    const QStringList tiny{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2"};
    const QStringList tone{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2"};
    // H.264 High with B-frames (an edit list hides their delay), AAC (an edit
    // list trims its priming) and a QuickTime location.
    clip("h264.mp4", [&](const QString& out) {
      return test::ffmpeg(tiny + tone +
                          QStringList{"-c:v", "libx264", "-profile:v", "high", "-b:v", "2M", "-bf", "2", "-c:a", "aac",
                                      "-metadata", "location=+48.8577+002.2950/", "-f", "mp4", out});
    });
    // HEVC turned a quarter (the track matrix set by hand), no sound.
    clip("hevc.mov", [](const QString& out) {
      if (!test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "libx265",
                         "-x265-params", "log-level=error", "-b:v", "2M", "-tag:v", "hvc1", "-f", "mov", out}))
        return false;
      // The offset skips the four type bytes and the 40 body bytes that precede the matrix in a
      // version 0 tkhd. Four 32-bit values replace 16 bytes, the first four matrix entries (0,
      // 1.0, 0, -1.0 in fixed point), so the file keeps its length and its chunk offsets stay
      // right.
      QByteArray hevc = test::readFile(out);
      const qsizetype tkhd = hevc.indexOf("tkhd");
      if (tkhd < 0) return false;
      hevc.replace(tkhd + 4 + 40, 16, test::u32s({0, 0x10000, 0, 0xFFFF0000}));
      test::writeFile(out, hevc);
      return true;
    });
    // A cut that starts between key frames: an edit list into the GOP.
    clip("cut.mp4", [](const QString& out) {
      // Reads the clip made first above, so the order of these calls matters.
      return test::ffmpeg({"-ss", "0.4", "-i", path("h264.mp4"), "-t", "1.2", "-an", "-c", "copy", "-f", "mp4", out});
    });
    // Already at the planned bit rate.
    clip("lean.mp4", [&](const QString& out) {
      return test::ffmpeg(tiny + QStringList{"-c:v", "libx264", "-b:v", "300k", "-f", "mp4", out});
    });
  }
  static void TearDownTestSuite() { delete dir_; }

  static void clip(const QString& name, const std::function<bool(const QString&)>& make) {
    // A clip that exists is reused as it is. Changed ffmpeg arguments therefore have no effect
    // until the old clip is deleted or kClips names another directory.
    if (QFileInfo::exists(kClips + name)) return;
    // The suffix names no container, which is why each recipe passes -f explicitly.
    const QString partial = dir_->filePath(name + ".partial");
    // A failed ASSERT returns from clip() only; SetUpTestSuite() goes on to the next clip.
    ASSERT_TRUE(make(partial)) << name.toStdString();
    QFile::rename(partial, kClips + name);  // a lost race leaves the same clip
    ASSERT_TRUE(QFileInfo::exists(kClips + name));
  }

  // A shared clip by that name, else a file of this process.
  static QString path(const QString& name) {
    // The shared directory comes first, so a test must not write to the name of a shared clip: it
    // would change the clip for the other processes. Names such as out-h264.mp4 or junk.mp4 fall
    // through to the private directory.
    return QFileInfo::exists(kClips + name) ? kClips + name : dir_->filePath(name);
  }
  static inline const QString kClips = QDir::tempPath() + QStringLiteral("/orlimar_video_test_clips_1/");

  struct Run {
    VideoCompressionOutcome outcome;
    std::vector<std::pair<QString, double>> progress;
  };
  // Runs one job and blocks until it ends. The size is a separate argument so that a test can
  // claim one that differs from what the source holds.
  static Run compress(std::shared_ptr<VideoByteSource> source, int64_t bytes, int quality,
                      std::function<void(VideoCompressionOperation&, const QString&)> onProgress = {}) {
    auto job = std::make_shared<VideoCompressionOperation>();
    Run run;
    std::mutex lock;
    // Capturing by reference is enough because run() returns before these locals go. It also
    // avoids a cycle: a job that owned a callback holding its own shared_ptr would not be freed.
    job->setProgress([&](const QString& stage, double fraction) {
      {
        // Reports may come from any thread, so the vector needs the lock. It is released before
        // onProgress runs, since a callback that led to another report would otherwise block on
        // it.
        std::lock_guard g(lock);
        run.progress.emplace_back(stage, fraction);
      }
      if (onProgress) onProgress(*job, stage);
    });
    run.outcome = job->run(std::move(source), bytes, quality);
    return run;
  }
  static Run compressFile(const QString& name, int quality) {
    auto file = FileByteSource::open(path(name));
    // The size has to be read before the source is moved into the call.
    const int64_t size = file->size();
    return compress(file, size, quality);
  }

 protected:
  static inline QTemporaryDir* dir_ = nullptr;
};

TEST_F(VideoJob, CompressesAndKeepsWhatMatters) {
  struct Case {
    const char* clip;
    int quality;
    int width, height;
    bool audio;
    const char* rotation;
  };
  // The three clips take one quality each. The turned clip still expects 320x240, because the turn
  // has to survive as rotation data in the output and not as swapped dimensions.
  const Case cases[] = {
      {"h264.mp4", 1, 320, 240, true, ""},
      {"hevc.mov", 2, 320, 240, false, "-90"},
      {"cut.mp4", 0, 320, 240, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    // The expected length comes from the video stream as ffprobe sees it, with edit lists applied,
    // not from the nominal length given to ffmpeg.
    const double seconds = test::probe(path(c.clip), "stream=duration", "v:0").toDouble();
    const Run run = compressFile(c.clip, c.quality);
    const VideoCompressionOutcome& o = run.outcome;
    ASSERT_EQ(o.reason, R::optimized) << o.check.value_or("").toStdString();
    ASSERT_TRUE(o.bytes);
    EXPECT_FALSE(o.check);
    EXPECT_EQ(o.width, c.width);
    EXPECT_EQ(o.height, c.height);
    EXPECT_NEAR(o.seconds, seconds, 0.001);
    EXPECT_EQ(o.hasAudio, c.audio);
    EXPECT_LT(o.bytes->size(), QFileInfo(path(c.clip)).size());

    const QString out = path(QStringLiteral("out-%1").arg(c.clip));
    test::writeFile(out, *o.bytes);
    EXPECT_EQ(test::decodeErrors(out), "");
    // has_b_frames of 0 means that frames are stored in the order they are shown, although the
    // H.264 source was made with B-frames.
    EXPECT_EQ(test::probe(out, "stream=codec_name,profile,has_b_frames", "v:0"), "h264\nMain\n0");
    EXPECT_NEAR(test::probe(out, "format=duration").toDouble(), seconds, 0.01);
    EXPECT_EQ(test::probe(out, "stream=codec_name", "a:0"), c.audio ? "aac" : "");
    EXPECT_EQ(test::probe(out, "stream_side_data=rotation", "v:0"), c.rotation);
    if (QLatin1String(c.clip) == QLatin1String("h264.mp4"))
      EXPECT_EQ(test::probe(out, "format_tags=location"), "+48.8577+002.2950/");

    // Encoding is reported from the first frame on, in steps of at least 2 %,
    // then verification starts and passes.
    ASSERT_GE(run.progress.size(), 3u);
    EXPECT_EQ(run.progress.front(), std::make_pair(QStringLiteral("encoding"), 0.0));
    // The last two entries belong to verification, whose fraction restarts at 0, so the loop stops
    // short of them. With six reports it compares 1 with 0, 2 with 1 and 3 with 2; with three
    // reports it compares nothing.
    for (size_t i = 1; i + 2 < run.progress.size(); ++i)
      EXPECT_GE(run.progress[i].second - run.progress[i - 1].second, 0.02);
    EXPECT_EQ(run.progress[run.progress.size() - 2], std::make_pair(QStringLiteral("verification"), 0.0));
    EXPECT_EQ(run.progress.back(), std::make_pair(QStringLiteral("verification"), 1.0));
  }
}

TEST_F(VideoJob, EndsWithTheRightReason) {
  QByteArray junk(200000, '\0');
  // A fixed pattern (7, 38, 69, 100 and so on) makes the junk the same in each run.
  for (qsizetype i = 0; i < junk.size(); ++i) junk[i] = char(i * 31 + 7);
  test::writeFile(path("junk.mp4"), junk);
  const int64_t h264 = QFileInfo(path("h264.mp4")).size();
  struct Case {
    const char* clip;
    int64_t bytes;
    int quality;
    R reason;
    const char* checkPrefix;
  };
  // A size of -1 stands for the real file size. 536870913 is one byte over kMaxSourceBytes, and
  // quality 3 is one past the highest quality used elsewhere here. A null prefix means that the
  // outcome must carry no check label.
  const Case cases[] = {
      {"h264.mp4", h264, 3, R::limits, nullptr},      {"h264.mp4", 0, 0, R::limits, nullptr},
      {"h264.mp4", 536870913, 0, R::limits, nullptr}, {"lean.mp4", -1, 1, R::noSavings, nullptr},
      {"junk.mp4", -1, 0, R::failed, "native-"},
  };
  for (const Case& c : cases) {
    auto file = FileByteSource::open(path(c.clip));
    // The claimed size alone triggers the limit cases, so no file of half a gigabyte is needed.
    const VideoCompressionOutcome o = compress(file, c.bytes < 0 ? file->size() : c.bytes, c.quality).outcome;
    EXPECT_EQ(o.reason, c.reason) << c.clip << " " << c.bytes;
    EXPECT_FALSE(o.bytes);
    EXPECT_EQ(o.check.has_value(), c.checkPrefix != nullptr) << c.clip;
    if (c.checkPrefix) EXPECT_TRUE(o.check->startsWith(QLatin1String(c.checkPrefix))) << o.check->toStdString();
  }
}

TEST_F(VideoJob, TheFirstStopReasonWins) {
  // Before the run starts.
  auto job = std::make_shared<VideoCompressionOperation>();
  // Both reasons arrive before run(), which must still report the first and not start afresh.
  job->cancel(R::cancelled);
  job->cancel(R::limits);
  auto file = FileByteSource::open(path("h264.mp4"));
  const VideoCompressionOutcome early = job->run(file, file->size(), 0);
  EXPECT_EQ(early.reason, R::cancelled);
  EXPECT_FALSE(early.bytes);

  // In the middle of encoding: the job ends at once, with nothing kept, and
  // its source is closed.
  const QStringList before = QDir(dir_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  // The test keeps its own reference and passes a copy, so that it can probe the source after the
  // job has ended.
  auto source = FileByteSource::open(path("h264.mp4"));
  std::vector<std::thread> cancellers;
  const Run run = compress(source, source->size(), 0, [&](VideoCompressionOperation& j, const QString& stage) {
    // Only the first encoding report starts a thread; later reports find the vector filled. That
    // thread gives cancelled before limits, so cancelled is the reason expected below.
    if (stage == QLatin1String("encoding") && cancellers.empty())
      cancellers.emplace_back([&j] {
        j.cancel(R::cancelled);
        j.cancel(R::limits);
      });
  });
  for (auto& t : cancellers) t.join();
  EXPECT_EQ(run.outcome.reason, R::cancelled);
  EXPECT_FALSE(run.outcome.bytes);
  EXPECT_FALSE(run.outcome.check);
  uint8_t byte;
  // A closed source answers with a negative count. Zero would mean the end of the data instead.
  EXPECT_LT(source->read(0, &byte, 1), 0);
  EXPECT_EQ(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

TEST_F(VideoJob, ReadsTheProxyByCheckedRanges) {
  QByteArray big(10000000, '\0');
  // The period 251 does not divide the block size of 524288, so a block taken from the wrong place
  // shows: byte 524288 has the value 200, not 0 like the first byte.
  for (qsizetype i = 0; i < big.size(); ++i) big[i] = char(i % 251);
  {
    FakeProxy proxy(big);
    auto source = VideoProxyAsset::create(proxy.url(), big.size());
    ASSERT_TRUE(source);
    QByteArray got(1048576, '\0');
    // read() may give fewer bytes than asked for, so the loop goes on from wherever the last read
    // ended.
    for (int at = 0; at < got.size();) {
      const int n = source->read(at, reinterpret_cast<uint8_t*>(got.data()) + at, int(got.size()) - at);
      ASSERT_GT(n, 0);
      at += n;
    }
    EXPECT_EQ(got, big.left(1048576));
    // Range ends are inclusive, so each request covers 524288 bytes and two make up the 1048576
    // bytes read. The list also proves that no block was fetched twice.
    EXPECT_EQ(proxy.ranges(), (QList<QByteArray>{"bytes=0-524287", "bytes=524288-1048575"}));
    uint8_t byte;
    EXPECT_EQ(source->read(big.size(), &byte, 1), 0);  // the end, without a request
    EXPECT_EQ(proxy.ranges().size(), 2);
  }
  using Mode = FakeProxy::Mode;
  // Each of these replies must give a negative count. A short or zero count would let a job take a
  // bad reply for data or for the end of the file.
  for (const Mode mode : {Mode::wholeFile, Mode::otherTotal, Mode::otherRange, Mode::compressed, Mode::extraBytes,
                          Mode::shortBody, Mode::redirect, Mode::longerLength}) {
    FakeProxy proxy(big, mode);
    auto source = VideoProxyAsset::create(proxy.url(), big.size());
    uint8_t buffer[4096];
    EXPECT_LT(source->read(4096, buffer, sizeof buffer), 0) << int(mode);
  }
  FakeProxy proxy(big);
  // No source is made for an empty length, for one byte above the limit, or for a host written as
  // localhost in place of 127.0.0.1.
  EXPECT_FALSE(VideoProxyAsset::create(proxy.url(), 0));
  EXPECT_FALSE(VideoProxyAsset::create(proxy.url(), 536870913));
  EXPECT_FALSE(VideoProxyAsset::create(proxy.url().replace("127.0.0.1", "localhost"), big.size()));
}

TEST_F(VideoJob, CompressesFromTheProxyAndFailsWhenItBreaks) {
  const QByteArray clip = test::readFile(path("h264.mp4"));
  {
    FakeProxy proxy(clip);
    const Run run = compress(VideoProxyAsset::create(proxy.url(), clip.size()), clip.size(), 1);
    EXPECT_EQ(run.outcome.reason, R::optimized);
  }
  // The job itself must turn the source's read error into failed with a native label, and not into
  // a stop reason such as cancelled.
  FakeProxy proxy(clip, FakeProxy::Mode::otherTotal);
  const Run run = compress(VideoProxyAsset::create(proxy.url(), clip.size()), clip.size(), 1);
  EXPECT_EQ(run.outcome.reason, R::failed);
  EXPECT_TRUE(run.outcome.check && run.outcome.check->startsWith(QLatin1String("native-")));
}

TEST_F(VideoJob, CarriesTimedMetadataAndItsSoundUnchanged) {
  const QString location = QStringLiteral("com.apple.quicktime.location.ISO6709");
  const QByteArray source = test::withTimedMetadata(test::readFile(path("h264.mp4")), {location});
  test::writeFile(path("timed.mp4"), source);
  const Run run = compressFile("timed.mp4", 1);
  ASSERT_EQ(run.outcome.reason, R::optimized) << run.outcome.check.value_or("").toStdString();
  const QString out = path("out-timed.mp4");
  test::writeFile(out, *run.outcome.bytes);
  EXPECT_EQ(test::decodeErrors(out), "");

  // Source and result go through the same parser, so the checks below compare like with like.
  VideoMemoryAsset before(source), after(*run.outcome.bytes);
  const std::optional<Movie> in = readMovie(before), result = readMovie(after);
  ASSERT_TRUE(in && result);
  EXPECT_EQ(result->count(fourCC("meta"), fourCC("mebx")), 1);
  const MovieTrack* timed = result->track(fourCC("meta"));
  ASSERT_TRUE(timed);
  // An identifier is the key's namespace, a slash and the key, hence the added prefix.
  EXPECT_EQ(metadataIdentifiers(timed->sampleEntry), std::vector<QString>{"mdta/" + location});
  EXPECT_EQ(timed->samples.size(), in->track(fourCC("meta"))->samples.size());
  EXPECT_TRUE(run.outcome.bytes->contains("sample 0"));
  // The sound is the source's packets, not a new encoding.
  std::vector<uint32_t> inSizes, outSizes;
  // Equal sizes for each packet in order, and an equal number of them, are taken as the sign of a
  // plain copy; a new encoding would hardly match them all.
  for (const auto& s : in->track(fourCC("soun"))->samples) inSizes.push_back(s.size);
  for (const auto& s : result->track(fourCC("soun"))->samples) outSizes.push_back(s.size);
  EXPECT_EQ(outSizes, inSizes);
}

TEST_F(VideoJob, RefusesTimedMetadataItCannotCarryExactly) {
  const QByteArray clip = test::readFile(path("h264.mp4"));
  const QString location = QStringLiteral("com.apple.quicktime.location.ISO6709");
  struct Case {
    QStringList keys;
    uint32_t describes;
    int shortBy;
    const char* check;
  };
  // Each row breaks one rule and expects the label that was set last before the refusal. In order:
  // a reference to a track other than the video, no key of the accepted family, an accepted key
  // beside a depth key, and samples 80 ticks shorter than the edit. The last label has two dashes
  // because the difference, -80, is appended after one.
  const Case cases[] = {
      {{location}, 2, 0, "timed-metadata-track"},
      {{"com.example.location"}, 1, 0, "timed-metadata-description"},
      {{location, "com.apple.quicktime.camera.depth"}, 1, 0, "timed-metadata-description"},
      {{location}, 1, 80, "timed-metadata-duration--80"},
  };
  for (const Case& c : cases) {
    test::writeFile(path("refused.mp4"), test::withTimedMetadata(clip, c.keys, c.describes, c.shortBy));
    const VideoCompressionOutcome o = compressFile("refused.mp4", 1).outcome;
    EXPECT_EQ(o.reason, R::protectedContent) << c.check;
    EXPECT_EQ(o.check.value_or(""), QLatin1String(c.check));
  }
}

TEST(VideoFrames, PsnrThresholdsFollowTheQuality) {
  // Uniform differences give an exact mean squared error: d*d.
  const QByteArray a(160 * 90 * 4, char(100));
  // The shift also changes alpha, which the comparison leaves out; the error over red, green and
  // blue is still exactly d*d.
  auto shifted = [&](int d) { return QByteArray(a.size(), char(100 + d)); };
  // The ratio is 10*log10(255*255/mse). The pairs below bracket each threshold: between 32.6 and
  // 34.2 dB for quality 0, 30.1 and 31.2 for quality 1, 28.1 and 29.04 for quality 2.
  EXPECT_TRUE(videoFramesMatch(a, a, 0));
  EXPECT_TRUE(videoFramesMatch(a, shifted(5), 0));    // mse 25: 34.2 dB
  EXPECT_FALSE(videoFramesMatch(a, shifted(6), 0));   // mse 36: 32.6 dB
  EXPECT_TRUE(videoFramesMatch(a, shifted(7), 1));    // mse 49: 31.2 dB
  EXPECT_FALSE(videoFramesMatch(a, shifted(8), 1));   // mse 64
  EXPECT_TRUE(videoFramesMatch(a, shifted(9), 2));    // mse 81: 29.04 dB
  EXPECT_FALSE(videoFramesMatch(a, shifted(10), 2));  // mse 100
  // Buffers of different sizes do not match, whatever the quality.
  EXPECT_FALSE(videoFramesMatch(a, QByteArray(), 2));
}

}  // namespace
}  // namespace orlimar::video
