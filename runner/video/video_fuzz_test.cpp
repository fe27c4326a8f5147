// Hostile fragmented inputs through the remuxer's fuzz entry: mutations of a
// built file and of real encoder output must never crash, and the remuxer
// fails only with its own errors.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "video/video_fuzz_entry.h"
#include "video/video_movie.h"
#include "video/video_mp4.h"
#include "video/video_test_support.h"

namespace orlimar::video {
namespace {

std::vector<QByteArray> mutations(const QByteArray& seed, std::mt19937& rng, int n) {
  std::vector<QByteArray> out;
  for (int i = 0; i < n; ++i) {
    QByteArray b = seed;
    switch (rng() % 5) {
      case 0:  // flip a few bytes
        for (int k = 0, m = 1 + int(rng() % 4); k < m && !b.isEmpty(); ++k)
          b[rng() % b.size()] ^= char(1 + rng() % 255);
        break;
      case 1:
        b.resize(qsizetype(rng() % (b.size() + 1)));
        break;
      case 2:  // a box size or count field set to an extreme
        if (b.size() >= 4) {
          const qsizetype at = qsizetype(rng() % (b.size() - 3));
          const uint32_t v = std::array<uint32_t, 5>{0, 1, 7, 0x7FFFFFFF, 0xFFFFFFFF}[rng() % 5];
          b.replace(at, 4, test::u32s({v}));
        }
        break;
      case 3:  // a slice repeated (nested or duplicated boxes)
        if (!b.isEmpty()) {
          const qsizetype from = qsizetype(rng() % b.size());
          b.insert(qsizetype(rng() % b.size()), b.mid(from, qsizetype(rng() % 256)));
        }
        break;
      default:
        for (int k = 0, m = 1 + int(rng() % 64); k < m; ++k) b.append(char(rng()));
    }
    out.push_back(std::move(b));
  }
  return out;
}

void replay(const QByteArray& seed, unsigned rounds, unsigned salt) {
  std::mt19937 rng(salt);
  for (const QByteArray& b : mutations(seed, rng, int(rounds))) {
    fuzzRemuxFragmented(reinterpret_cast<const uint8_t*>(b.constData()), size_t(b.size()));
    try {
      VideoMP4::remux(b, 1.0);
    } catch (const VideoMP4::Failure&) {}
  }
}

TEST(VideoFuzz, BuiltFragmentsSurviveMutation) {
  test::Fragmented f;
  f.cts.assign(30, 0);
  const QByteArray seed = f.build();
  ASSERT_NO_THROW(VideoMP4::remux(seed, 1.0));
  replay(seed, 3000, 7);
}

TEST(VideoFuzz, EncoderFragmentsSurviveMutation) {
  QTemporaryDir dir;
  const QString in = dir.filePath("frag.mp4");
  ASSERT_TRUE(test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                            "sine=sample_rate=8000:duration=1", "-c:v", "libx264", "-bf", "0", "-g", "5", "-c:a", "aac",
                            "-movflags", "frag_keyframe+empty_moov+default_base_moof", in}));
  const QByteArray seed = test::readFile(in);
  ASSERT_NO_THROW(VideoMP4::remux(seed, 0.5));
  replay(seed, 1500, 11);
}

TEST(VideoFuzz, SourceMovieReaderSurvivesMutation) {
  QTemporaryDir dir;
  const QString in = dir.filePath("clip.mp4");
  ASSERT_TRUE(test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                            "sine=sample_rate=8000:duration=1", "-c:v", "libx264", "-c:a", "aac", "-movflags",
                            "+faststart", in}));
  // The moov first, so that mutations land in it.
  const QByteArray seed = test::withTimedMetadata(test::readFile(in), {"com.apple.quicktime.location.ISO6709"});
  VideoMemoryAsset source(seed);
  ASSERT_TRUE(readMovie(source));
  std::mt19937 rng(5);
  for (const QByteArray& b : mutations(seed, rng, 2000))
    fuzzReadMovie(reinterpret_cast<const uint8_t*>(b.constData()), size_t(b.size()));
}

}  // namespace
}  // namespace orlimar::video
