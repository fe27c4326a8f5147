// The fragmented-to-progressive remuxer: real encoder output checked by
// ffprobe and a full decode, and small built files for the refusals.
#include <gtest/gtest.h>

#include <optional>

#include "video/video_mp4.h"
#include "video/video_source.h"
#include "video/video_test_support.h"

namespace orlimar::video {
namespace {

using Kind = VideoMP4::Failure::Kind;
using test::Fragmented;

// Turns the outcome of a remux into a value, so refusals can sit in tables: nullopt means the
// input was accepted, and the output is dropped. An exception of another type is not caught here
// and fails the test.
std::optional<Kind> failureOf(const QByteArray& data, double seconds,
                              const std::vector<VideoMP4::CopiedTrack>& metadata = {},
                              const std::optional<VideoMP4::CopiedTrack>& audio = std::nullopt) {
  try {
    VideoMP4::remux(data, seconds, metadata, audio);
    return std::nullopt;
  } catch (const VideoMP4::Failure& f) {
    return f.kind;
  }
}

// The payload of the first box of `kind` found by walking containers.
QByteArray findBox(const QByteArray& data, const QByteArray& kind, qsizetype from = 0, qsizetype to = -1) {
  if (to < 0) to = data.size();
  // The walk is depth first and enters only these kinds, so with several tracks a name such as
  // "stts" gives the first track's box. Boxes inside other kinds are stepped over whole.
  static const QList<QByteArray> containers{"moov", "trak", "mdia", "minf", "stbl", "edts"};
  for (qsizetype p = from; p + 8 <= to;) {
    const auto* d = reinterpret_cast<const uint8_t*>(data.constData() + p);
    const qsizetype size = qsizetype(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
    const QByteArray k = data.mid(p + 4, 4);
    // A box must at least hold its own 8-byte header. Stopping here also keeps a zero size from
    // looping forever at the same position.
    if (size < 8) return {};
    if (k == kind) return data.mid(p + 8, size - 8);
    if (containers.contains(k)) {
      const QByteArray inner = findBox(data, kind, p + 8, p + size);
      // Null means not found, so the search goes on with the next sibling.
      if (!inner.isNull()) return inner;
    }
    p += size;
  }
  return {};
}

TEST(VideoMp4, EncoderFragmentsBecomeOneDecodableProgressiveFile) {
  QTemporaryDir dir;
  const QString in = dir.filePath("frag.mp4"), out = dir.filePath("out.mp4");
  // B-frames are off because the remuxer refuses composition offsets, and default_base_moof gives
  // the moof-relative addressing it demands. A keyframe every 30 frames over 60 frames gives two
  // fragments, and a timescale of 600 makes each frame 20 ticks.
  ASSERT_TRUE(test::ffmpeg({"-f",
                            "lavfi",
                            "-i",
                            "testsrc2=size=160x120:rate=30:duration=2",
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=frequency=440:sample_rate=44100:duration=2",
                            "-c:v",
                            "libx264",
                            "-bf",
                            "0",
                            "-g",
                            "30",
                            "-c:a",
                            "aac",
                            "-movflags",
                            "frag_keyframe+empty_moov+default_base_moof",
                            "-video_track_timescale",
                            "600",
                            in}));
  const QByteArray mp4 = VideoMP4::remux(test::readFile(in), 1.5);
  // Size, type, brand, minor version and four compatible brands come to 4 + 4 + 4 + 4 + 16 = 32
  // bytes, so the type of the next box is read at 32 + 4 = 36.
  EXPECT_EQ(mp4.left(32), test::u32s({32}) + "ftypisom" + test::u32s({0x200}) + "isomiso2avc1mp41");
  EXPECT_EQ(mp4.mid(36, 4), "moov");
  test::writeFile(out, mp4);
  EXPECT_EQ(test::decodeErrors(out), "");
  EXPECT_NEAR(test::probe(out, "format=duration").toDouble(), 1.5, 0.03);
  // 1.5 s at 30 frames a second leaves 45 of the 60 frames.
  EXPECT_EQ(test::probe(out, "stream=nb_frames", "v:0"), "45");
  EXPECT_EQ(test::probe(out, "stream=codec_name", "a:0"), "aac");
  // Sound keeps its roll groups; video gets its sync samples listed.
  EXPECT_FALSE(findBox(mp4, "sgpd").isNull());
  // Version 0, two entries, the first naming sample 1. The cut at frame 45 falls after the second
  // keyframe, so that one stays listed too.
  EXPECT_EQ(findBox(mp4, "stss").left(12), test::u32s({0, 2, 1}));
}

TEST(VideoMp4, TrimsAndTabulatesBuiltFragments) {
  Fragmented f;
  f.durations = {20, 20, 20, 10};
  const QByteArray mp4 = VideoMP4::remux(f.build(), 70.0 / 600);
  // The words are version, entry count, then count and duration pairs: three samples of 20 ticks
  // and one of 10, 70 in all.
  EXPECT_EQ(findBox(mp4, "stts"), test::u32s({0, 2, 3, 20, 1, 10}));
  EXPECT_EQ(findBox(mp4, "stsc"), test::u32s({0, 1, 1, 4, 1}));
  // One edit of 70 ticks from media time 0, at rate 1.0 in 16.16 fixed point.
  EXPECT_EQ(findBox(mp4, "elst"), test::u32s({0, 1, 70, 0, 0x10000}));
  // The only chunk starts right after the mdat header.
  const qsizetype mdat = mp4.indexOf("mdat");
  // indexOf finds the type field, and the payload starts four bytes later.
  EXPECT_EQ(findBox(mp4, "stco"), test::u32s({0, 1, uint32_t(mdat + 4)}));

  // A sample crossing the end is shortened to it.
  const QByteArray cut = VideoMP4::remux(f.build(), 50.0 / 600);
  // The third sample runs from tick 40 to 60, so an end at 50 leaves it 10 ticks. The fourth would
  // start at 60 and is dropped.
  EXPECT_EQ(findBox(cut, "stts"), test::u32s({0, 2, 2, 20, 1, 10}));
}

TEST(VideoMp4, VideoStartingLateGetsAnEditThatSkipsNothing) {
  Fragmented f;
  f.start = 900;  // 1.5 s
  const QByteArray mp4 = VideoMP4::remux(f.build(), 1.0);
  // The length counts from the first video sample, not from time zero: the edit still lasts the
  // full 600 ticks and starts at media time 0 despite the late start.
  EXPECT_EQ(findBox(mp4, "elst"), test::u32s({0, 1, 600, 0, 0x10000}));
  f.start = 1500;  // 2.5 s
  EXPECT_EQ(failureOf(f.build(), 1.0), Kind::unsupported);
}

TEST(VideoMp4, RefusesWhatTheEncoderNeverWrites) {
  // Each built case alters one thing in an otherwise accepted file, so a refusal can be put down
  // to that change.
  auto with = [](auto change) {
    Fragmented f;
    change(f);
    return f.build();
  };
  const QByteArray good = Fragmented().build();
  QByteArray hugeMoov = with([](Fragmented& f) { f.moovExtra = test::box("free", QByteArray(2097152, '\0')); });
  struct Case {
    const char* name;
    QByteArray data;
    double seconds;
    std::optional<Kind> expected;
  };
  // The expected kind matters as much as the refusal. Neighbouring rows mark the borders: asking
  // for 601 ticks passes and 602 fails, and a list of zero composition offsets passes while a
  // single 1 among them does not. Flags 0x020001 add an explicit base offset to the moof-relative
  // bit, and 0x01010000 marks every sample as non-sync.
  const Case cases[] = {
      {"fine", good, 1.0, std::nullopt},
      {"one tick short", good, 601.0 / 600, std::nullopt},
      {"two ticks short", good, 602.0 / 600, Kind::invalid},
      {"zero length", good, 0.0, Kind::limits},
      {"over two minutes", good, 120.5, Kind::limits},
      {"lone size-0 box", test::u32s({0}) + "free", 1.0, Kind::invalid},
      {"seven trailing bytes", good + QByteArray(7, '\0'), 1.0, Kind::limits},
      {"box size 5", good + test::u32s({5}) + "free", 1.0, Kind::invalid},
      {"large size below 16", good + test::u32s({1}) + "free" + test::u32s({0, 15}), 1.0, Kind::invalid},
      {"trex index 2", with([](Fragmented& f) { f.trexIndex = 2; }), 1.0, Kind::unsupported},
      {"base data offset", with([](Fragmented& f) { f.tfFlags = 0x020001; }), 1.0, Kind::unsupported},
      {"not moof based", with([](Fragmented& f) { f.tfFlags = 0; }), 1.0, Kind::unsupported},
      {"zero offsets", with([](Fragmented& f) { f.cts.assign(30, 0); }), 1.0, std::nullopt},
      {"composition offset", with([](Fragmented& f) { f.cts.assign(30, 0), f.cts[3] = 1; }), 1.0, Kind::unsupported},
      {"sample past its mdat", with([](Fragmented& f) { f.mdatShortBy = 1; }), 1.0, Kind::invalid},
      {"first not sync", with([](Fragmented& f) { f.flags.assign(30, 0x01010000); }), 1.0, Kind::invalid},
      {"zero duration", with([](Fragmented& f) { f.durations[4] = 0; }), 1.0, Kind::invalid},
      {"moov over 2 MiB", hugeMoov, 1.0, Kind::invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(failureOf(c.data, c.seconds), c.expected) << c.name;

  // A moov body of exactly 2 MiB is still read.
  const qsizetype body = findBox(hugeMoov, "moov").size();
  // The first body is the 2097152 filler bytes plus the overhead of the other boxes and the
  // filler's header. Taking that overhead off the filler lands on the limit: with 600 bytes of
  // overhead the filler would be 2096552.
  const QByteArray fits =
      with([&](Fragmented& f) { f.moovExtra = test::box("free", QByteArray(2097152 - (body - 2097152), '\0')); });
  // Proves the arithmetic above before the acceptance check relies on it.
  EXPECT_EQ(findBox(fits, "moov").size(), 2097152);
  EXPECT_EQ(failureOf(fits, 1.0), std::nullopt);
}

TEST(VideoMp4, TheMemoryAssetHoldsOneByteTo64MiB) {
  struct Case {
    qsizetype size;
    bool accepted;
  };
  for (const Case c :
       {Case{0, false}, Case{1, true}, Case{VideoMP4::kMaxBytes, true}, Case{VideoMP4::kMaxBytes + 1, false}}) {
    SCOPED_TRACE(c.size);
    QByteArray bytes(c.size, 'm');
    if (!c.accepted) {
      try {
        VideoMemoryAsset refused(bytes);
        // Without this an oversized or empty asset that was accepted would pass unnoticed, as the
        // check on the kind runs only after a throw.
        ADD_FAILURE() << "accepted";
      } catch (const VideoMP4::Failure& failure) {
        EXPECT_EQ(failure.kind, Kind::limits);
      }
      continue;
    }
    VideoMemoryAsset asset(bytes);
    EXPECT_EQ(asset.size(), c.size);
    uint8_t last = 0;
    // Four bytes are asked for at the last position and one is left, so the read must come back
    // short instead of failing or running past the end.
    EXPECT_EQ(asset.read(c.size - 1, &last, 4), 1);
    EXPECT_EQ(last, 'm');
  }
}

TEST(VideoMp4, TicksRoundHalfAwayAndStayIn32Bits) {
  EXPECT_EQ(VideoMP4::ticks(600, 10.0), 6000u);
  // 2 × 0.25 is 0.5 tick, which goes up to 1.
  EXPECT_EQ(VideoMP4::ticks(2, 0.25), 1u);
  EXPECT_EQ(VideoMP4::ticks(1000000, 4294.967295), 4294967295u);
  // This comes to 4294968000 ticks, above the 4294967295 that the line before still accepts.
  EXPECT_THROW(VideoMP4::ticks(1000000, 4294.968), VideoMP4::Failure);
  EXPECT_THROW(VideoMP4::ticks(600, -1), VideoMP4::Failure);
}

}  // namespace
}  // namespace orlimar::video

namespace orlimar::video {
namespace {

VideoMP4::CopiedTrack metadataTrack(uint32_t scale, std::vector<uint32_t> durations) {
  VideoMP4::CopiedTrack t;
  t.scale = scale;
  // The entry is 24 bytes: 8 of header, 6 reserved, 2 of data reference index and an 8-byte inner
  // box. The explicit length of 2 is needed because the literal begins with a zero byte.
  t.description = test::u32s({24}) + "mebx" + QByteArray(6, '\0') + QByteArray("\0\1", 2) + test::u32s({8}) + "keys";
  t.videoAssociations = {"cdsc"};
  // Every sample is five equal letters, running through the alphabet, so a misplaced or swapped
  // sample shows in the output bytes.
  for (size_t i = 0; i < durations.size(); ++i) t.samples.push_back({durations[i], QByteArray(5, char('a' + i % 26))});
  return t;
}

TEST(VideoMp4, CopiedTracksFollowTheConvertedOnes) {
  const QByteArray mp4 =
      VideoMP4::remux(Fragmented().build(), 1.0, {metadataTrack(600, std::vector<uint32_t>(30, 20))});
  // mvhd: the next track ID after the copied track (ID 2).
  EXPECT_EQ(findBox(mp4, "mvhd").mid(96, 4), test::u32s({3}));
  const qsizetype second = mp4.indexOf("trak", mp4.indexOf("trak") + 4);
  ASSERT_GT(second, 0);
  // The index points at the type field, so four bytes on is the track's first child. Starting
  // there makes findBox meet this track's boxes before any later ones.
  const QByteArray tkhd = findBox(mp4, "tkhd", second + 4);
  EXPECT_EQ(tkhd.mid(12, 4), test::u32s({2}));
  EXPECT_EQ(findBox(mp4, "tref", second + 4), test::box("cdsc", test::u32s({1})));
  EXPECT_EQ(findBox(mp4, "hdlr", second + 4).mid(8, 4), "meta");
  // Its data follows the converted data; stco names the first byte.
  const QByteArray stco = findBox(mp4, "stco", second + 4);
  const auto* o = reinterpret_cast<const uint8_t*>(stco.constData() + 8);
  const qsizetype offset = qsizetype(o[0]) << 24 | o[1] << 16 | o[2] << 8 | o[3];
  EXPECT_EQ(mp4.mid(offset, 10), QByteArray("aaaaabbbbb"));
  // Thirty samples of five bytes reach exactly to the end of the file, so the copied data comes
  // last and has no gaps.
  EXPECT_EQ(offset + 30 * 5, mp4.size());
}

TEST(VideoMp4, CopiedTracksMustCoverTheLength) {
  Fragmented tenSeconds;
  tenSeconds.durations.assign(300, 20);
  const QByteArray input = tenSeconds.build();
  auto sound = [](uint32_t total) {
    VideoMP4::CopiedTrack t;
    t.scale = 44100;
    t.audioEdit = 2112;
    t.description = test::u32s({16}) + "mp4a" + QByteArray(6, '\0') + QByteArray("\0\1", 2);
    // Splits the total into 1024-tick samples with a shorter last one: 443112 gives 432 full
    // samples and one of 744.
    for (uint32_t left = total; left > 0;) {
      const uint32_t d = std::min<uint32_t>(left, 1024);
      t.samples.push_back({d, QByteArray(4, 'x')});
      left -= d;
    }
    return t;
  };
  EXPECT_EQ(failureOf(input, 10.0, {}, sound(443112)), std::nullopt);
  // Full cover is 10 × 44100 ticks plus 2112 of priming, 443112. This total is 4410 ticks less, a
  // shortfall of exactly 0.1 s, which is still allowed; one tick less is refused.
  EXPECT_EQ(failureOf(input, 10.0, {}, sound(438702)), std::nullopt);
  EXPECT_EQ(failureOf(input, 10.0, {}, sound(438701)), Kind::unsupported);

  VideoMP4::CopiedTrack hint = metadataTrack(600, std::vector<uint32_t>(300, 20));
  hint.videoAssociations = {"hint"};
  EXPECT_EQ(failureOf(input, 10.0, {hint}), Kind::unsupported);
  const VideoMP4::CopiedTrack fine = metadataTrack(600, std::vector<uint32_t>(300, 20));
  // Four metadata tracks are the most accepted, and the sound track does not count towards them.
  EXPECT_EQ(failureOf(input, 10.0, {fine, fine, fine, fine}, sound(443112)), std::nullopt);
  EXPECT_EQ(failureOf(input, 10.0, {fine, fine, fine, fine, fine}), Kind::limits);
  VideoMP4::CopiedTrack huge = fine;
  // Only one sample grows while the durations stay valid, so the refusal comes from its size.
  huge.samples[0].bytes = QByteArray(300000, 'x');
  EXPECT_EQ(failureOf(input, 10.0, {huge}), Kind::limits);
}

}  // namespace
}  // namespace orlimar::video
