// Hostile fragmented inputs through the remuxer's fuzz entry: mutations of a
// built file and of real encoder output must never crash, and the remuxer
// fails only with its own errors.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "support/byte_mutations.h"
#include "video/video_fuzz_entry.h"
#include "video/video_movie.h"
#include "video/video_mp4.h"
#include "video/video_test_support.h"

namespace orlimar::video {
namespace {

// Each copy starts from the same seed while rng moves on, and all n copies are held in memory
// before the first one is used.
std::vector<QByteArray> mutations(const QByteArray& seed, std::mt19937& rng, int n) {
  std::vector<QByteArray> out;
  for (int i = 0; i < n; ++i) out.push_back(testsupport::mutateBytes(seed, rng));
  return out;
}

// Salt alone seeds the generator, so a failing round can be replayed. The direct call after the
// fuzz entry lets an exception other than Failure fail the test by itself.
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
  // The unmutated seed must pass first; if it were refused, the mutated rounds would hardly get
  // past the first checks.
  ASSERT_NO_THROW(VideoMP4::remux(seed, 1.0));
  replay(seed, 3000, 7);
}

TEST(VideoFuzz, EncoderFragmentsSurviveMutation) {
  QTemporaryDir dir;
  const QString in = dir.filePath("frag.mp4");
  // Ten frames with a keyframe at least every five make frag_keyframe cut more than one fragment.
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
  // A seed that the reader cannot parse would make the rounds below meaningless.
  ASSERT_TRUE(readMovie(source));
  std::mt19937 rng(5);
  // Uses the entry instead of readMovie alone, because it also walks the sample entries and edit
  // durations.
  for (const QByteArray& b : mutations(seed, rng, 2000))
    fuzzReadMovie(reinterpret_cast<const uint8_t*>(b.constData()), size_t(b.size()));
}

}  // namespace
}  // namespace orlimar::video
