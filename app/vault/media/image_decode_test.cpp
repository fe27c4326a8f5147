// Decoding photos at derivative size: orientation, alpha, colour profiles,
// the formats the vault holds, and input that must fail cleanly.
#include <gtest/gtest.h>

#include <QColorTransform>
#include <QPainter>
#include <QThreadPool>

#include <future>

#include "vault/media/derivative_image.h"
#include "vault/media/display_reads.h"
#include "vault/media/media_pool.h"
#include "vault/media/testkit/media_test_support.h"
#include "vault/media/thumb_native.h"

namespace orlimar {
namespace {

using namespace testing;

class ImageDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensureNativeLib();
    serveThumbsInProcess();
  }
};

// 400 x 200: red on the left half, blue on the right.
QByteArray halvesJpeg() {
  QImage image(400, 200, QImage::Format_RGB32);
  image.fill(Qt::blue);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
  return encode(image, "jpeg", 95);
}

TEST_F(ImageDecode, AppliesExifOrientation) {
  const QByteArray jpeg = halvesJpeg();
  struct Case {
    int orientation;
    QSize size;
    QPoint red;  // a point that shows red once oriented (blue is opposite)
    QPoint blue;
  } cases[] = {
      {1, {400, 200}, {50, 100}, {350, 100}},
      {3, {400, 200}, {350, 100}, {50, 100}},
      {6, {200, 400}, {100, 50}, {100, 350}},
      {8, {200, 400}, {100, 350}, {100, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const QByteArray bytes = withExifOrientation(jpeg, c.orientation);
    const std::optional<ThumbPixels> pixels = settle(ThumbNative::fromBytes(bytes, 512));
    ASSERT_TRUE(pixels);
    EXPECT_EQ(QSize(pixels->width, pixels->height), c.size);
    EXPECT_TRUE(near(rgbaPixel(pixels->rgba, pixels->width, c.red.x(), c.red.y()), Qt::red, 12));
    EXPECT_TRUE(near(rgbaPixel(pixels->rgba, pixels->width, c.blue.x(), c.blue.y()), Qt::blue, 12));
    const QImage engine = settle(derivativeCodec(bytes, 512));
    EXPECT_EQ(engine.size(), c.size);
    EXPECT_EQ(encodedImageSize(bytes), std::optional<QSize>(c.size));
  }
}

// 400 x 200 in quadrants: red top left, the rest blue.
QByteArray quadrantJpeg() {
  QImage image(400, 200, QImage::Format_RGB32);
  image.fill(Qt::blue);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
  return encode(image, "jpeg", 95);
}

TEST_F(ImageDecode, EveryExifOrientationTurnsTheImageUpright) {
  const QByteArray jpeg = quadrantJpeg();
  struct Case {
    int orientation;
    int redCorner;  // where the red quadrant ends up: 0 top left, 1 top right, 2 bottom right, 3 bottom left
  } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 0}, {6, 1}, {7, 2}, {8, 3}};
  // 100: libjpeg's 1/4 scale is the size asked for; 90: it is reduced further.
  for (const int maxSide : {100, 90})
    for (const Case& c : cases) {
      SCOPED_TRACE(QStringLiteral("orientation %1 to %2").arg(c.orientation).arg(maxSide).toStdString());
      const DecodeOutcome decoded =
          decodeDerivativePixels(withExifOrientation(jpeg, c.orientation), maxSide, DecodeColour::device, false);
      ASSERT_TRUE(decoded.pixels);
      const QImage& image = decoded.pixels->image;
      const QSize stored(maxSide, maxSide / 2);
      EXPECT_EQ(image.size(), c.orientation >= 5 ? stored.transposed() : stored);
      const int w = image.width(), h = image.height();
      const QPoint corners[] = {
          {w / 5, h / 5}, {w - 1 - w / 5, h / 5}, {w - 1 - w / 5, h - 1 - h / 5}, {w / 5, h - 1 - h / 5}};
      for (int corner = 0; corner < 4; ++corner)
        EXPECT_TRUE(near(image.pixelColor(corners[corner]), corner == c.redCorner ? Qt::red : Qt::blue, 16)) << corner;
    }
}

// A photo of soft shapes: the scaled decode has no noise to alias.
QImage shapesImage(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 128));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(250, 240, 20));
  painter.drawEllipse(QRectF(width * 0.1, height * 0.2, width * 0.35, height * 0.5));
  painter.setBrush(QColor(20, 30, 90));
  painter.drawRect(QRectF(width * 0.55, height * 0.15, width * 0.3, height * 0.6));
  return image;
}

// Mean difference per channel, 0 to 255.
double meanDifference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
    }
  return sum / (3.0 * x.width() * x.height());
}

TEST_F(ImageDecode, ScaledDecodeMatchesAFullDecodeScaledDown) {
  struct Case {
    QSize source;
    int maxSide;
    QSize expected;
    bool grey = false;
  } cases[] = {
      {{4000, 3000}, 512, {512, 384}},       {{4000, 3000}, 1600, {1600, 1200}},
      {{1200, 2000}, 512, {307, 512}},       {{700, 500}, 512, {512, 366}},  // full size rather than 6/8, then reduced
      {{560, 420}, 512, {512, 384}},          // libjpeg at full size, the smooth scale alone
      {{2000, 1500}, 512, {512, 384}, true},  // a greyscale JPEG
      {{4000, 3000}, 64, {64, 48}},           // libjpeg's 1/8 and each output of many of its rows and columns
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        QStringLiteral("%1x%2 to %3").arg(c.source.width()).arg(c.source.height()).arg(c.maxSide).toStdString());
    QImage source = shapesImage(c.source.width(), c.source.height());
    if (c.grey) source = source.convertToFormat(QImage::Format_Grayscale8);
    const QByteArray jpeg = encode(source, "jpeg", 92);
    const DecodeOutcome decoded = decodeDerivativePixels(jpeg, c.maxSide, DecodeColour::device, false);
    ASSERT_TRUE(decoded.pixels);
    EXPECT_EQ(decoded.pixels->image.size(), c.expected);
    const QImage reference = decodeBytes(jpeg).scaled(c.expected, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LT(meanDifference(decoded.pixels->image, reference), 2.0);
  }
}

// A photo cut short (a card pulled out while writing) still shows what it
// holds, as with other readers: the top is there, the rest is filled.
TEST_F(ImageDecode, AJpegCutShortShowsWhatItHolds) {
  QImage source(800, 600, QImage::Format_RGB32);
  source.fill(QColor(200, 30, 30));
  const QByteArray jpeg = encode(source, "jpeg", 92);
  for (const QByteArray& bytes : {jpeg.left(jpeg.size() * 2 / 3), jpeg.left(jpeg.size() - 2)}) {
    const DecodeOutcome decoded = decodeDerivativePixels(bytes, 512, DecodeColour::device, false);
    ASSERT_TRUE(decoded.pixels);
    EXPECT_EQ(decoded.pixels->image.size(), QSize(512, 384));
    const QColor top = decoded.pixels->image.pixelColor(256, 10);
    EXPECT_NEAR(top.red(), 200, 12);
    EXPECT_NEAR(top.green(), 30, 12);
  }
}

TEST_F(ImageDecode, ScalesEveryFormatToTheLongestSide) {
  const QImage photo = noisyImage(1600, 1200, QColor(120, 140, 160));
  struct Case {
    const char* format;
    QByteArray bytes;
  } cases[] = {{"jpeg", encode(photo, "jpeg")},
               {"png", encode(photo, "png")},
               {"webp", encode(photo, "webp", 80)},
               {"bmp", encode(photo, "bmp")},
               {"tiff", encode(photo, "tiff")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::optional<ThumbPixels> pixels = settle(ThumbNative::fromBytes(c.bytes, 512));
    ASSERT_TRUE(pixels);
    EXPECT_EQ(QSize(pixels->width, pixels->height), QSize(512, 384));
    EXPECT_EQ(pixels->rgba.size(), 512 * 384 * 4);
    EXPECT_TRUE(near(rgbaPixel(pixels->rgba, 512, 256, 192), QColor(120, 140, 160), 20));
    EXPECT_EQ(settle(derivativeCodec(c.bytes, 100)).size(), QSize(100, 75));
  }
  // Never enlarged.
  const std::optional<ThumbPixels> small = settle(ThumbNative::fromBytes(encode(photo.scaled(300, 200), "png"), 512));
  ASSERT_TRUE(small);
  EXPECT_EQ(QSize(small->width, small->height), QSize(300, 200));
}

TEST_F(ImageDecode, KeepsAlphaThroughToTheWebp) {
  QImage image(200, 100, QImage::Format_ARGB32);
  image.fill(QColor(10, 20, 30, 128));
  const QByteArray png = encode(image, "png");

  const std::optional<ThumbPixels> pixels = settle(ThumbNative::fromBytes(png, 512));
  ASSERT_TRUE(pixels);
  const QColor premultiplied = rgbaPixel(pixels->rgba, pixels->width, 50, 50);
  EXPECT_EQ(premultiplied.alpha(), 128);
  EXPECT_TRUE(near(premultiplied, QColor(5, 10, 15), 1));

  const QImage webp = decodeBytes(settle(encodeNativeDerivative(*pixels, 80)));
  ASSERT_FALSE(webp.isNull());
  EXPECT_TRUE(webp.hasAlphaChannel());
  const QColor straight = webp.pixelColor(50, 50);
  EXPECT_EQ(straight.alpha(), 128);
  EXPECT_TRUE(near(straight, QColor(10, 20, 30), 4));

  const std::optional<QByteArray> engineWebp = settle(makeWebpDerivative(png, 64, 80));
  ASSERT_TRUE(engineWebp);
  EXPECT_EQ(decodeBytes(*engineWebp).pixelColor(10, 10).alpha(), 128);
}

TEST_F(ImageDecode, HeicKeepsItsProfileForPreviewsAndConvertsThumbnails) {
  if (!heicEncoderAvailable()) GTEST_SKIP() << "libheif has no HEVC encoder here: the HEIC case is not run";
  const QByteArray p3 = QColorSpace(QColorSpace::DisplayP3).iccProfile();
  const QColor source(200, 100, 50);
  const QByteArray heic = makeHeic(640, 480, source, p3);
  ASSERT_FALSE(heic.isEmpty());
  EXPECT_EQ(encodedImageSize(heic), std::optional<QSize>(QSize(640, 480)));

  const std::optional<ThumbPixels> wide = settle(ThumbNative::fromBytes(heic, 1600, /*wideGamut=*/true));
  ASSERT_TRUE(wide);
  EXPECT_EQ(QSize(wide->width, wide->height), QSize(640, 480));
  EXPECT_EQ(wide->icc, std::optional<QByteArray>(p3));
  EXPECT_TRUE(near(rgbaPixel(wide->rgba, wide->width, 320, 240), source, 6));

  const std::optional<ThumbPixels> thumb = settle(ThumbNative::fromBytes(heic, 512));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(QSize(thumb->width, thumb->height), QSize(512, 384));
  EXPECT_FALSE(thumb->icc);
  const QColor inSrgb = QColorSpace(QColorSpace::DisplayP3).transformationToColorSpace(QColorSpace::SRgb).map(source);
  EXPECT_TRUE(near(rgbaPixel(thumb->rgba, thumb->width, 256, 192), inSrgb, 6));
  ASSERT_FALSE(near(inSrgb, source, 6));  // the case would prove nothing otherwise

  // The preview WebP carries the profile.
  const std::optional<QByteArray> preview = settle(makeWebpDerivative(heic, 1600, 85, /*wideGamut=*/true));
  ASSERT_TRUE(preview);
  EXPECT_EQ(decodeBytes(*preview).colorSpace().iccProfile(), p3);

  // The engine's decode does not read HEIF.
  try {
    settle(derivativeCodec(heic, 512));
    ADD_FAILURE() << "decoded";
  } catch (const ImageDecodeError& e) {
    EXPECT_EQ(e.failure(), DecodeFailure::undecodable);
  }
}

TEST_F(ImageDecode, RefusesWhatItCannotOrMustNotDecode) {
  const QByteArray jpeg = encode(noisyImage(64, 48, Qt::gray), "jpeg");
  struct Case {
    const char* what;
    QByteArray bytes;
    DecodeFailure failure;
  } cases[] = {
      {"huge header", withJpegDimensions(jpeg, 60000, 60000), DecodeFailure::tooLarge},
      {"not an image", QByteArray("this is not an image at all, only some text", 44), DecodeFailure::undecodable},
      {"empty", QByteArray(), DecodeFailure::undecodable},
      {"first bytes of a PNG", encode(noisyImage(64, 48, Qt::gray), "png").left(40), DecodeFailure::undecodable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(settle(ThumbNative::fromBytes(c.bytes, 512)));
    try {
      settle(derivativeCodec(c.bytes, 512));
      ADD_FAILURE() << "decoded";
    } catch (const ImageDecodeError& e) {
      EXPECT_EQ(e.failure(), c.failure);
    }
    try {
      settle(makeWebpDerivative(c.bytes, 512, 80));
      ADD_FAILURE() << "made a derivative";
    } catch (const ImageDecodeError&) {}
  }
  // The header alone is read: the size is known without decoding anything.
  EXPECT_EQ(encodedImageSize(withJpegDimensions(jpeg, 60000, 60000)), std::optional<QSize>(QSize(60000, 60000)));
  EXPECT_EQ(encodedImageSize("garbage"), std::nullopt);
}

TEST_F(ImageDecode, SizedSourcesDecodeAtTheirWidth) {
  const QByteArray tall = encode(noisyImage(600, 1200, Qt::darkGreen), "jpeg");
  EXPECT_EQ(settle(thumbViewer512(tall).decode()).size(), QSize(512, 1024));
  EXPECT_EQ(settle(thumb256(tall).decode()).size(), QSize(256, 512));
  const QByteArray narrow = encode(noisyImage(200, 100, Qt::darkGreen), "png");
  EXPECT_EQ(settle(thumb256(narrow).decode()).size(), QSize(200, 100));
}

// What the gallery and the viewer draw comes out in a layout QPainter draws
// without converting, with the pixels the derivative layout has.
TEST_F(ImageDecode, DisplayDecodesAreLaidOutForDrawing) {
  QImage translucent(200, 100, QImage::Format_ARGB32);
  translucent.fill(QColor(10, 20, 30, 128));
  const QImage photo = noisyImage(640, 480, QColor(120, 140, 160));
  struct Case {
    const char* format;
    QByteArray bytes;
    QImage::Format display;
  } cases[] = {{"jpeg", encode(photo, "jpeg"), QImage::Format_RGB32},
               {"webp", encode(photo, "webp", 80), QImage::Format_RGB32},
               {"png", encode(photo, "png"), QImage::Format_RGB32},
               {"png with alpha", encode(translucent, "png"), QImage::Format_ARGB32_Premultiplied}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const DecodeOutcome derivative = decodeDerivativePixels(c.bytes, 256, DecodeColour::device, true);
    const DecodeOutcome display =
        decodeDerivativePixels(c.bytes, 256, DecodeColour::device, true, DecodeLayout::display);
    ASSERT_TRUE(derivative.pixels && display.pixels);
    EXPECT_EQ(derivative.pixels->image.format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(display.pixels->image.format(), c.display);
    EXPECT_EQ(display.pixels->image.convertToFormat(QImage::Format_RGBA8888_Premultiplied), derivative.pixels->image);
    const QImage shown = decodeImageAtWidth(c.bytes, 128);
    EXPECT_EQ(shown.format(), c.display);
    EXPECT_EQ(shown.width(), 128);
  }
}

// A large photo decoded in bands on the media pool comes out exactly as one
// decoded on one thread, at every seam between the bands: through the step
// to the target size or straight at libjpeg's scale, turned upright, with
// each chroma sampling cameras write, cut short; and with every pool thread
// busy (each band left to the caller) the same, without waiting for the pool.
TEST_F(ImageDecode, BandsOnThePoolDecodeAsOneThreadDoes) {
  const QImage photo = noisyImage(3000, 2000, QColor(110, 130, 150), 40);
  QByteArray ppm;
  {
    QBuffer buffer(&ppm);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&buffer, "ppm"));
  }
  const auto cjpeg = [&](const char* sample) {
    QProcess p;
    p.start(QStringLiteral("cjpeg"), {"-quality", "90", "-sample", sample});
    EXPECT_TRUE(p.waitForStarted());
    p.write(ppm);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    return p.readAllStandardOutput();
  };
  const QByteArray h2v2 = cjpeg("2x2"), h1v2 = cjpeg("1x2"), h1v1 = cjpeg("1x1");
  struct Case {
    const char* name;
    QByteArray bytes;
    int maxSide;
  } cases[] = {
      {"4:2:0, reduced", h2v2, 1440},
      {"1x2 chroma, reduced", h1v2, 1440},
      {"4:4:4, reduced", h1v1, 1440},
      {"at libjpeg's scale", h2v2, 1500},
      {"turned by its orientation", withExifOrientation(h2v2, 6), 1080},
      {"turned and mirrored", withExifOrientation(h1v2, 7), 1080},
      {"cut short", h2v2.left(h2v2.size() * 3 / 5), 1440},
  };
  const auto check = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const DecodeOutcome one =
          decodeDerivativePixels(c.bytes, c.maxSide, DecodeColour::device, false, DecodeLayout::display);
      const DecodeOutcome pooled = decodeDerivativePixels(c.bytes, c.maxSide, DecodeColour::device, false,
                                                          DecodeLayout::display, DecodeThreads::pool);
      ASSERT_TRUE(one.pixels && pooled.pixels);
      EXPECT_EQ(pooled.pixels->image.size(), one.pixels->image.size());
      EXPECT_TRUE(pooled.pixels->image == one.pixels->image);
    }
  };
  check();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  QThreadPool& pool = mediaPool();
  for (int i = 0; i < pool.maxThreadCount(); ++i) pool.start([released] { released.wait(); });
  check();
  release.set_value();
  pool.waitForDone();
}

// How many 8-bit samples of two images of one size and layout differ (their
// colour space tags aside).
int samplesApart(const QImage& a, const QImage& b) {
  int differing = 0;
  for (int y = 0; y < a.height(); ++y)
    for (qsizetype x = 0; x < qsizetype(a.width()) * 4; ++x)
      differing += a.constScanLine(y)[x] != b.constScanLine(y)[x];
  return differing;
}

// The derivative decode (the thumbnail service's and the engine's) takes a
// large photo's bands on the media pool for a preview, and its thumbnails
// and previews are the pixels the one-thread decode makes: at thumbnail and
// preview size, in sRGB and keeping a wide-gamut profile, turned upright;
// for a photo below the size worth bands the same.
TEST_F(ImageDecode, DerivativesDecodedOnThePoolMatchTheOneThreadDecode) {
  QImage wide = noisyImage(4000, 3000, QColor(170, 90, 60), 40, 11);
  wide.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
  const QByteArray p3 = encode(wide, "jpeg", 92);
  const QByteArray plain = encode(noisyImage(4000, 3000, QColor(60, 120, 170), 40, 5), "jpeg", 92);
  const QByteArray small = encode(noisyImage(1800, 1200, QColor(90, 90, 90), 40, 3), "jpeg", 92);
  const DecodeOutcome profiled = decodeDerivativePixels(p3, 64, DecodeColour::keepProfile, true);
  ASSERT_TRUE(profiled.pixels && profiled.pixels->icc) << "the fixture carries its Display P3 profile";
  struct Case {
    const char* name;
    QByteArray bytes;
    int maxSide;
    bool wideGamut;
  } cases[] = {
      {"thumbnail", plain, 512, false},
      {"preview", plain, 1600, true},
      {"preview in sRGB", p3, 1600, false},
      {"preview keeping Display P3", p3, 1600, true},
      {"thumbnail of a turned photo", withExifOrientation(plain, 6), 512, false},
      {"preview of a turned photo", withExifOrientation(p3, 8), 1600, true},
      {"below the size worth bands", small, 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeOutcome one = decodeDerivativePixels(
        c.bytes, c.maxSide, c.wideGamut ? DecodeColour::keepProfile : DecodeColour::device, true);
    ASSERT_TRUE(one.pixels);
    const QImage& expected = one.pixels->image;
    const std::optional<ThumbPixels> service = decodeThumbPixels(c.bytes, c.maxSide, c.wideGamut);
    ASSERT_TRUE(service);
    ASSERT_EQ(QSize(service->width, service->height), expected.size());
    EXPECT_EQ(service->icc, one.pixels->icc);
    const QImage got(reinterpret_cast<const uchar*>(service->rgba.constData()), service->width, service->height,
                     service->width * 4, QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(samplesApart(got, expected), 0);
    if (!c.wideGamut) {
      const QImage engine = settle(derivativeCodec(c.bytes, c.maxSide));
      ASSERT_EQ(engine.size(), expected.size());
      EXPECT_EQ(samplesApart(engine, expected), 0);
    }
  }
}

}  // namespace
}  // namespace orlimar
