// Planning from source facts, and which source addresses are accepted.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "video/video_plan.h"

namespace orlimar::video {
namespace {

using R = VideoCompressionReason;

// A 30 fps 1920x1080 H.264 (High) source of 10 s without audio, time scale 600.
VideoSourceFacts baseFacts() {
  // The facts agree with each other, so a test can change one of them and meet the rule it is
  // about: 6000 ticks at 600 per second are the 10 seconds of the asset, and the single video
  // track is the whole track count.
  VideoSourceFacts f;
  f.videoTracks = 1;
  f.trackCount = 1;
  f.assetDurationSeconds = 10;
  f.width = 1920;
  f.height = 1080;
  f.hasFormat = true;
  f.subtype = fourCC("avc1");
  // Byte 1 of an avcC record is the profile, here 0x64 = 100 for High. The zero appended below
  // makes the record seven bytes long; the "short avcC" case cuts it back to six.
  f.avcC = QByteArray::fromHex("0164001fffe1");
  f.avcC.append('\0');
  f.nominalFrameRate = 30;
  f.start = {0, 600};
  f.duration = {6000, 600};
  f.naturalTimeScale = 600;
  return f;
}

// The audio lasts 441000 / 44100 = 10 seconds whatever rate is passed, so it matches the video.
// trackCount is set to 2 rather than raised, so a caller that wants further tracks must count them
// after this call.
void withAudio(VideoSourceFacts& f, double rate, uint32_t channels) {
  f.audioTracks = 1;
  f.trackCount = 2;
  f.audioHasFormat = true;
  f.audioRate = rate;
  f.audioChannels = channels;
  f.audioStart = {0, 44100};
  f.audioDuration = {441000, 44100};
}

// A refusal leaves make() as a thrown reason; catching it here turns it into a value that tests
// can compare. An exception of another type passes through and fails the test.
std::variant<VideoCompressionPlan, R> planFor(const VideoSourceFacts& f, int quality) {
  try {
    return VideoCompressionPlan::make(f, quality);
  } catch (R r) {
    return r;
  }
}

TEST(VideoPlan, SizesAndBitRates) {
  struct Case {
    double w, h;
    float fps;
    int quality;
    int outW, outH;
    int64_t bitrate;
  };
  // The rates fit width x height x fps x a factor of 0.16, 0.1 or 0.09 for quality 0, 1 or 2: 1920
  // x 1080 x 30 x 0.16 = 9953280. At 60 fps that would be 19906560, but 12000000 is expected, and
  // the 2x2 clip gets 600000 instead of less than one bit. Scaling 4096x2160 by 1920 / 4096 gives
  // 1012.5 lines, expected as the even 1012.
  const Case cases[] = {
      {3840, 2160, 30, 0, 1920, 1080, 9953280},  {3840, 2160, 30, 1, 1920, 1080, 6220800},
      {3840, 2160, 30, 2, 1280, 720, 2488320},   {1080, 1920, 30, 2, 720, 1280, 2488320},
      {1920, 1080, 60, 0, 1920, 1080, 12000000}, {2, 2, 1, 0, 2, 2, 600000},
      {4096, 2160, 30, 0, 1920, 1012, 9326592},  {1921, 1081, 30, 0, 1920, 1080, 9953280},
  };
  for (const Case& c : cases) {
    VideoSourceFacts f = baseFacts();
    f.width = c.w, f.height = c.h, f.nominalFrameRate = c.fps;
    f.assetDurationSeconds = 10;
    // std::get throws when planFor returned a reason, so an unexpected refusal fails the test
    // here.
    const auto plan = std::get<VideoCompressionPlan>(planFor(f, c.quality));
    EXPECT_EQ(plan.width, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(plan.height, c.outH) << c.w << "x" << c.h;
    EXPECT_EQ(plan.bitrate, c.bitrate) << c.w << "x" << c.h << " q" << c.quality;
  }
  // 29.97 is used as the float it is.
  VideoSourceFacts f = baseFacts();
  // The float nearest to 29.97 widens to the double 29.969999313354492. The exact comparison fails
  // if the plan rounds the rate or replaces it with a decimal 29.97.
  f.nominalFrameRate = 29.97f;
  EXPECT_EQ(std::get<VideoCompressionPlan>(planFor(f, 1)).fps, 29.969999313354492);
}

TEST(VideoPlan, AudioRatesAndTimeScales) {
  struct Case {
    int32_t videoScale;
    double rate;
    uint32_t channels;
    int quality;
    int32_t outScale;
    int64_t audioBitrate;
  };
  // The expected scale is the least common multiple of video scale and audio rate, so both tick
  // exactly: 600 and 44100 give 88200, 600 and 48000 give 48000. For 30000 and 44100 it would be
  // 4410000, and the row expects the source's 30000 to stay.
  const Case cases[] = {
      {600, 44100, 1, 0, 88200, 128000},
      {600, 48000, 2, 1, 48000, 160000},
      {30000, 44100, 2, 2, 30000, 128000},
      {600, 44100, 2, 0, 88200, 192000},
  };
  for (const Case& c : cases) {
    VideoSourceFacts f = baseFacts();
    f.naturalTimeScale = c.videoScale;
    withAudio(f, c.rate, c.channels);
    const auto plan = std::get<VideoCompressionPlan>(planFor(f, c.quality));
    EXPECT_EQ(plan.videoScale, c.outScale) << c.videoScale << " " << c.rate;
    EXPECT_EQ(plan.audioBitrate, c.audioBitrate) << c.rate << " " << c.channels << " q" << c.quality;
  }
  // Without audio there is no second rate to align with, so the source's 600 stays.
  EXPECT_EQ(std::get<VideoCompressionPlan>(planFor(baseFacts(), 0)).videoScale, 600);
}

TEST(VideoPlan, QuarterTurnsMoveTheOrigin) {
  VideoSourceFacts f = baseFacts();
  // This turn maps (x, y) to (-y, x), which puts a picture 1080 high at x from -1080 to 0. The
  // expected offset of 1080 moves it back to the origin, and the source's own offset 5, 7 is
  // dropped.
  f.transform = {0, 1, -1, 0, 5, 7};
  EXPECT_EQ(std::get<VideoCompressionPlan>(planFor(f, 0)).transform, (Transform{0, 1, -1, 0, 1080, 0}));
  // A half turn negates both axes, so the full width and height are needed as offsets.
  f.transform = {-1, 0, 0, -1, 0, 0};
  EXPECT_EQ(std::get<VideoCompressionPlan>(planFor(f, 0)).transform, (Transform{-1, 0, 0, -1, 1920, 1080}));
}

TEST(VideoPlan, Refusals) {
  using Change = std::function<void(VideoSourceFacts&)>;
  // The base facts are accepted, so the refusal comes from what the row changes. The "two videos"
  // row raises trackCount along with the typed count; "subtitle track" raises the total alone,
  // leaving one track that no typed count explains.
  const std::pair<const char*, std::pair<Change, R>> cases[] = {
      {"encrypted", {[](auto& f) { f.hasProtectedContent = true; }, R::protectedContent}},
      {"two videos", {[](auto& f) { f.videoTracks = 2, f.trackCount = 2; }, R::unsupported}},
      {"stereo", {[](auto& f) { f.isStereo = true; }, R::protectedContent}},
      {"HDR", {[](auto& f) { f.isHDR = true; }, R::protectedContent}},
      {"alpha", {[](auto& f) { f.hasAlpha = true; }, R::protectedContent}},
      {"subtitle track", {[](auto& f) { f.trackCount = 2; }, R::protectedContent}},
      {"content identifier",
       {[](auto& f) { f.assetMetadataIdentifiers = {"mdta/com.apple.quicktime.content.identifier"}; },
        R::protectedContent}},
      {"still image", {[](auto& f) { f.assetMetadataIdentifiers = {"x.Still-Image-Time"}; }, R::protectedContent}},
      {"too wide", {[](auto& f) { f.width = 4097; }, R::limits}},
      {"too many pixels", {[](auto& f) { f.width = 4096, f.height = 2500; }, R::limits}},
      {"other codec", {[](auto& f) { f.subtype = fourCC("mp4v"); }, R::unsupported}},
      {"high 10 profile", {[](auto& f) { f.avcC[1] = char(110); }, R::protectedContent}},
      {"short avcC", {[](auto& f) { f.avcC = f.avcC.left(6); }, R::protectedContent}},
      {"10-bit HEVC",
       {[](auto& f) {
          // In an hvcC record the fixed part is 23 bytes. Byte 16 holds the chroma format (1 is
          // 4:2:0) and byte 17 the luma bit depth minus 8, so 2 means 10 bits.
          f.subtype = fourCC("hvc1");
          f.hvcC = QByteArray(23, '\0');
          f.hvcC[16] = 1, f.hvcC[17] = 2;
        },
        R::protectedContent}},
      {"61 fps", {[](auto& f) { f.nominalFrameRate = 61; }, R::limits}},
      {"121 s",
       {[](auto& f) {
          // Both durations change together, so the case meets the length limit and not a mismatch
          // between the two.
          f.duration = {121 * 600, 600}, f.assetDurationSeconds = 121;
        },
        R::limits}},
      {"late start",
       {[](auto& f) {
          // A start one tick from zero, 1/600 s, must already be refused.
          f.start = {1, 600};
        },
        R::limits}},
      {"asset longer", {[](auto& f) { f.assetDurationSeconds = 10.04; }, R::limits}},
      {"skewed", {[](auto& f) { f.transform = {0.7, 0.7, -0.7, 0.7, 0, 0}; }, R::unsupported}},
      {"time scale", {[](auto& f) { f.naturalTimeScale = 1000001; }, R::unsupported}},
      {"5.1 audio", {[](auto& f) { withAudio(f, 48000, 6); }, R::protectedContent}},
      {"96 kHz", {[](auto& f) { withAudio(f, 96000, 2); }, R::protectedContent}},
      {"fractional rate", {[](auto& f) { withAudio(f, 22050.5, 2); }, R::protectedContent}},
      {"short audio",
       {[](auto& f) {
          // 436000 / 44100 is about 9.887 s, roughly 0.113 s less than the video.
          withAudio(f, 44100, 2), f.audioDuration = {436000, 44100};
        },
        R::protectedContent}},
      {"metadata with scaling",
       {[](auto& f) { f.metadataTracks = 1, f.trackCount = 2, f.width = 1921, f.height = 1081; }, R::protectedContent}},
  };
  for (const auto& [name, c] : cases) {
    VideoSourceFacts f = baseFacts();
    c.first(f);
    const auto result = planFor(f, 0);
    // ASSERT ends the test at the first case that was accepted, because std::get below would throw
    // without a reason to return. A wrong reason is reported and the loop goes on.
    ASSERT_TRUE(std::holds_alternative<R>(result)) << name;
    EXPECT_EQ(std::get<R>(result), c.second) << name;
  }
}

TEST(VideoPlan, SourceAddresses) {
  // The accepted path is two segments of 32 lowercase hex digits. The bad addresses vary one thing
  // each, such as the case of the digits, a leading zero in the port or a trailing slash.
  const QString hex = QStringLiteral("0123456789abcdef0123456789abcdef");
  const QString good = "http://127.0.0.1:8080/" + hex + "/" + hex;
  EXPECT_TRUE(loopbackSourceURL(good));
  for (const QString& bad : {QString("http://127.0.0.1:8080/" + hex.toUpper() + "/" + hex),
                             "http://localhost:8080/" + hex + "/" + hex, "http://127.0.0.1:0/" + hex + "/" + hex,
                             "http://127.0.0.1:08080/" + hex + "/" + hex, "http://127.0.0.1:65536/" + hex + "/" + hex,
                             good + "/", good + "?a=1", good + "#f", "https://127.0.0.1:8080/" + hex + "/" + hex,
                             "http://127.0.0.1/" + hex + "/" + hex, "http://127.0.0.1:8080/" + hex})
    EXPECT_FALSE(loopbackSourceURL(bad)) << bad.toStdString();

  for (const char* ok : {"file:///tmp/a.mp4", "file:///tmp/clip.MOV", "file:///x/y.m4v"})
    EXPECT_TRUE(localSourceURL(QString::fromLatin1(ok))) << ok;
  for (const char* bad : {"file://host/tmp/a.mp4", "file:///tmp/a.mp4?x", "file:///tmp/a.mkv", "file://tmp/a.mp4",
                          "file:/tmp/a.mp4", "/tmp/a.mp4", "file:///tmp/a.mp4#t", "file:///tmp.mp4/noext"})
    EXPECT_FALSE(localSourceURL(QString::fromLatin1(bad))) << bad;
}

TEST(VideoPlan, CaptureMarkers) {
  // Identifiers count as markers with and without the mdta/ prefix, while an empty one does not.
  EXPECT_TRUE(hasCaptureMarker("mdta/com.apple.quicktime.content.identifier"));
  EXPECT_TRUE(hasCaptureMarker("com.apple.quicktime.Cinematic-video"));
  EXPECT_TRUE(hasCaptureMarker("spatial-audio"));
  EXPECT_FALSE(hasCaptureMarker("location"));
  EXPECT_FALSE(hasCaptureMarker(""));
}

}  // namespace
}  // namespace orlimar::video
