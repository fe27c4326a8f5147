// The derivative policy, the blank and black tests, video positions and the
// stored colour table's text form.
#include <gtest/gtest.h>

#include <stdexcept>

#include "vault/media/derivative_policy.h"
#include "vault/media/thumb_colors.h"
#include "vault/media/video_frame.h"

namespace orlimar {
namespace {

using std::chrono::milliseconds;

TEST(DerivativePolicy, BrowsingPreviewByExtensionAndSize) {
  // The JPEG pair sits on both sides of the limit: 524287 bytes are refused, 524288 accepted.
  // Mixed-case names check that case is ignored, and "archive.tar.png" that only the part after
  // the last dot counts.
  struct Case {
    const char* name;
    qint64 length;
    bool expected;
  } cases[] = {
      {"a.png", 400'000, false},    {"a.png", 600'000, true},
      {"A.JPG", 524'287, false},    {"b.jpeg", 524'288, true},
      {"c.bmp", 10'000'000, true},  {"d.heic", 10, true},
      {"e.gif", 50'000'000, false}, {"f.WebP", 9'000'000, false},
      {"g.apng", 9'000'000, false}, {"archive.tar.png", 600'000, true},
      {"png", 10, false},  // no dot: the whole name is the extension
      {"README", 10, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(needsBrowsingPreview(QString::fromUtf8(c.name), c.length), c.expected) << c.name << " " << c.length;
}

TEST(DerivativePolicy, DerivativeSizeScalesDownOnly) {
  EXPECT_EQ(derivativeSize(4000, 3000, 512), QSize(512, 384));
  EXPECT_EQ(derivativeSize(3000, 4000, 512), QSize(384, 512));
  EXPECT_EQ(derivativeSize(300, 200, 512), QSize(300, 200));
  // The short side comes to 10 × 512 / 10000 = 0.512 and rounds to 1.
  EXPECT_EQ(derivativeSize(10000, 10, 512), QSize(512, 1));
  EXPECT_EQ(derivativeSize(1000, 999, 2), QSize(2, 2));    // 1.998 rounds to 2
  EXPECT_EQ(derivativeSize(1024, 1, 512), QSize(512, 1));  // 0.5 rounds away from zero
  // Each tuple breaks one argument only, so each of the three checks is tested by itself.
  for (const auto& [w, h, m] : {std::tuple{0, 10, 512}, {10, -1, 512}, {10, 10, 0}}) {
    try {
      derivativeSize(w, h, m);
      // Reached only when nothing was thrown; it records the failure and lets the remaining tuples
      // run.
      ADD_FAILURE() << "accepted " << w << "x" << h << "@" << m;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid derivative dimensions");
    }
  }
}

TEST(DerivativePolicy, StraighteningUndoesPremultiplication) {
  // The explicit length is needed because the data contains a zero byte, at which a C string would
  // end.
  QByteArray rgba(
      "\x0a\x14\x1e\x80"   // (10, 20, 30, 128) → (20, 40, 60, 128)
      "\x05\x06\x07\x00"   // alpha 0 → all zero
      "\x01\x02\x03\xff"   // opaque: unchanged
      "\xff\xff\xff\x80",  // more than alpha allows: clamped
      16);
  straightenDerivativeRgba(rgba);
  EXPECT_EQ(rgba, QByteArray("\x14\x28\x3c\x80"
                             "\x00\x00\x00\x00"
                             "\x01\x02\x03\xff"
                             "\xff\xff\xff\x80",
                             16));
  // Opaque pixels before the first that is not stay as they are; an opaque
  // buffer shared with another is left shared, not copied.
  QByteArray later(
      "\x01\x02\x03\xff"
      "\x0a\x14\x1e\x80",
      8);
  straightenDerivativeRgba(later);
  EXPECT_EQ(later, QByteArray("\x01\x02\x03\xff\x14\x28\x3c\x80", 8));
  const QByteArray opaque(4000, '\xff');
  QByteArray shared = opaque;
  straightenDerivativeRgba(shared);
  // Equal pointers prove that no copy was made; comparing the contents could not show that.
  EXPECT_EQ(shared.constData(), opaque.constData());
  // One and a half pixels.
  QByteArray odd(6, '\0');
  try {
    straightenDerivativeRgba(odd);
    ADD_FAILURE() << "accepted 6 bytes";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid RGBA buffer");
  }
}

TEST(DerivativePolicy, UniformBlackAndBlankFrames) {
  EXPECT_FALSE(thumbRgbaLooksUniformBlack(QByteArray()));
  // A value of 2 still counts as black, and the two alphas, 0 and 255, make no difference.
  EXPECT_TRUE(thumbRgbaLooksUniformBlack(QByteArray("\x02\x02\x02\x00\x00\x01\x02\xff", 8)));
  EXPECT_TRUE(thumbRgbaLooksUniformBlack(QByteArray("\x00\x00\x00\xff\x09", 5)));  // a partial pixel is ignored
  EXPECT_FALSE(thumbRgbaLooksUniformBlack(QByteArray("\x00\x00\x00\xff\x00\x03\x00\xff", 8)));

  // 100 pixels: k near black (or near white), the rest mid grey.
  const auto frame = [](int k, char shade) {
    // The first k pixels get the shade in all three channels and full alpha. With 100 pixels, k is
    // also the percentage.
    QByteArray rgba;
    for (int i = 0; i < 100; ++i) rgba += i < k ? QByteArray(3, shade) + '\xff' : QByteArray("\x80\x80\x80\xff", 4);
    return rgba;
  };
  // 97 of 100 pixels are not enough and 98 are, with 8 the highest shade that passes as near
  // black.
  EXPECT_FALSE(videoFramePixelsLookBlank(frame(97, '\x08')));
  EXPECT_TRUE(videoFramePixelsLookBlank(frame(98, '\x08')));
  EXPECT_FALSE(videoFramePixelsLookBlank(frame(100, '\x09')));  // 9 is not near black
  EXPECT_FALSE(videoFramePixelsLookBlank(frame(97, '\xf7')));
  // 0xf7 is 247, the lowest shade that passes as near white.
  EXPECT_TRUE(videoFramePixelsLookBlank(frame(98, '\xf7')));
  EXPECT_FALSE(videoFramePixelsLookBlank(frame(100, '\xf6')));  // 246 is not near white
  // Without one complete pixel a frame counts as blank, whereas the black test above answers false
  // for an empty buffer.
  EXPECT_TRUE(videoFramePixelsLookBlank(QByteArray(3, '\x80')));
}

TEST(DerivativePolicy, VideoThumbnailTargets) {
  // From 1000 ms on, the second and third targets lie at 35 and 65 percent of the duration. Clips
  // of 100 and 80 ms get a single target 80 ms before their end, and a zero or negative duration
  // gets one at 350 ms.
  struct Case {
    qint64 duration;
    std::vector<qint64> targets;
  } cases[] = {
      {10'000, {800, 3500, 6500}},    {100, {20}}, {1000, {180, 350, 650}}, {0, {350}}, {-5, {350}},
      {60'000, {1200, 21000, 39000}}, {80, {0}},
  };
  for (const Case& c : cases) {
    std::vector<qint64> got;
    for (const milliseconds t : videoThumbnailTargets(milliseconds(c.duration))) got.push_back(t.count());
    EXPECT_EQ(got, c.targets) << c.duration;
  }
}

TEST(ThumbColorText, EncodesAndDecodes) {
  ThumbColorMap map;
  map.insert("a", 0x12ab34);
  map.insert("b", 0);
  map.insert("a", 0x12ab35);  // keeps its place
  // Lines follow the order of first insertion, and the hex digits are not padded.
  EXPECT_EQ(encodeThumbColors(map), QStringLiteral("a\t12ab35\nb\t0\n"));
  EXPECT_EQ(encodeThumbColors({}), QString());
  EXPECT_EQ(decodeThumbColors(encodeThumbColors(map)), map);

  // Lines with no tab, no id, no value or a value that is not hex are skipped. The first "x" line
  // is kept although its value is too wide: "x" stays in first place and the later line only
  // replaces its colour. The last line counts without a line break.
  const ThumbColorMap decoded = decodeThumbColors(
      QStringLiteral("x\t1ffffff\n\nno tab\n\tstarts with tab\nempty\t\nbad\tzz\nblack\t0\nx\t12\nlast\tABC"));
  EXPECT_EQ(decoded.entries(), (std::vector<std::pair<QString, uint32_t>>{{"x", 0x12}, {"black", 0}, {"last", 0xabc}}));
  // Only a colour of exactly 0 counts as black; 0x12 does not.
  EXPECT_EQ(blackThumbIds(decoded), std::vector<QString>{"black"});
}

}  // namespace
}  // namespace orlimar
