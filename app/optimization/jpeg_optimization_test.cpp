// The portable JPEG optimiser on files written by cjpeg, jpegtran and
// exiftool: metadata carried over byte for byte (fill bytes included),
// progressive and restart-marker sources, the PSNR bound checked again with
// djpeg, the savings rule, and the refusals with their reasons.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cmath>

#include "optimization/jpeg_optimization.h"
#include "optimization/photo_optimization.h"
#include "vault/media/testkit/jpeg_test_files.h"

namespace orlimar {
namespace {

using engine::Value;
using testing::jpegSegment;

// Makes its inputs with command-line JPEG tools in a temporary directory, so sources and checks do
// not rest on the optimiser's own codec wrappers alone.
class JpegOptimizer : public ::testing::Test {
 protected:
  QTemporaryDir dir;

  QString path(const QString& name) const { return dir.filePath(name); }

  // Returns void because the fatal assertions need it. They leave only this function: after a
  // failure the calling test goes on with an empty output.
  static void run(const QString& program, const QStringList& args, const QByteArray& input = {},
                  QByteArray* output = nullptr) {
    QProcess p;
    p.start(program, args);
    ASSERT_TRUE(p.waitForStarted()) << program.toStdString();
    if (!input.isEmpty()) p.write(input);
    // Closing the input gives a program reading standard input its end of file; without it the
    // wait below could run into the timeout.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000)) << program.toStdString();
    ASSERT_EQ(p.exitCode(), 0) << program.toStdString() << ": " << p.readAllStandardError().toStdString();
    if (output) *output = p.readAllStandardOutput();
  }

  static QByteArray readFile(const QString& file) {
    QFile f(file);
    // A non-fatal check, since a fatal one cannot be used in a function that returns a value.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }

  static void writeFile(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  // A photo-like picture: smooth colour gradients with sensor-like noise.
  static QByteArray photoPpm(int width, int height, quint32 seed = 7) {
    // The fixed seed makes the same picture on each run, so file sizes and PSNR values stay
    // repeatable.
    QRandomGenerator random(seed);
    QByteArray ppm = QStringLiteral("P6\n%1 %2\n255\n").arg(width).arg(height).toLatin1();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const double u = double(x) / width;
        const double v = double(y) / height;
        const int base[3] = {int(60 + 150 * u), int(40 + 120 * v + 30 * std::sin(12 * u)), int(90 + 80 * (1 - u) * v)};
        // bounded(13) - 6 adds noise from -6 to 6 to each channel. That noise is costly to encode
        // at quality 100, which leaves the optimiser room to save.
        for (int c = 0; c < 3; ++c) ppm.append(char(std::clamp(base[c] + int(random.bounded(13)) - 6, 0, 255)));
      }
    }
    return ppm;
  }

  // A screenshot-like picture: white with dark glyph-like strokes.
  static QByteArray screenPpm(int width, int height) {
    QByteArray ppm = QStringLiteral("P6\n%1 %2\n255\n").arg(width).arg(height).toLatin1();
    QRandomGenerator random(3);
    std::vector<uchar> pixels(size_t(width) * height * 3, 250);
    // Rows of 12-pixel glyphs start 18 pixels apart, and the loop bound keeps a whole glyph inside
    // the picture.
    for (int line = 8; line + 12 < height; line += 18) {
      for (int x = 6; x + 8 < width; x += 9) {
        // About one cell in five stays blank, like the spaces in a text.
        if (random.bounded(5) == 0) continue;
        const quint32 glyph = random.generate();
        for (int gy = 0; gy < 12; ++gy) {
          for (int gx = 0; gx < 7; ++gx) {
            // The 32 random bits are reused over the 12 x 7 = 84 positions. Columns 1 and 4 stay
            // light, which gives thin upright strokes with hard edges.
            if (!((glyph >> ((gy * 7 + gx) % 32)) & 1) || (gx % 3 == 1)) continue;
            uchar* p = &pixels[(size_t(line + gy) * width + size_t(x + gx)) * 3];
            p[0] = 20, p[1] = 20, p[2] = 30;
          }
        }
      }
    }
    ppm.append(reinterpret_cast<const char*>(pixels.data()), qsizetype(pixels.size()));
    return ppm;
  }

  QByteArray cjpeg(const QByteArray& ppm, const QStringList& options) {
    QByteArray out;
    run(QStringLiteral("cjpeg"), options, ppm, &out);
    return out;
  }

  // A comment segment written by exiftool (in front of the tables).
  QByteArray withComment(const QByteArray& jpeg, const QString& comment) {
    const QString file = path(QStringLiteral("commented.jpg"));
    // Each call overwrites the same scratch file, which is harmless because the result is read
    // back before returning.
    writeFile(file, jpeg);
    run(QStringLiteral("exiftool"), {"-q", "-overwrite_original", "-Comment=" + comment, file});
    return readFile(file);
  }

  // An ICC profile of 70,000 bytes: two APP2 chunks when cjpeg embeds it.
  QString iccProfile() {
    // One APP2 segment holds at most 65,533 - 14 = 65,519 profile bytes, so 70,000 bytes leave
    // 4,481 for a second segment.
    QByteArray icc(70000, '\0');
    QRandomGenerator random(11);
    for (char& c : icc) c = char(random.bounded(256));
    // ICC readers look for this signature at offset 36; the random bytes alone would not pass for
    // a profile.
    icc.replace(36, 4, "acsp");
    const QString file = path(QStringLiteral("profile.icc"));
    writeFile(file, icc);
    return file;
  }

  // Exif (with a maker note-free camera block and an orientation) and XMP, by exiftool.
  QByteArray withExifAndXmp(const QByteArray& jpeg) {
    const QString file = path(QStringLiteral("tagged.jpg"));
    writeFile(file, jpeg);
    // The # after Orientation makes exiftool take 6 as the raw number instead of a description.
    run(QStringLiteral("exiftool"),
        {"-q", "-overwrite_original", "-Make=Orlimar Test", "-Model=Bench 1", "-DateTimeOriginal=2024:05:06 07:08:09",
         "-Orientation#=6", "-XMP-dc:Title=Harbour at dawn", file});
    return readFile(file);
  }

  static Value optimize(const QByteArray& bytes, int quality = 1, std::optional<qint64> maxPixels = 12600000) {
    Value request = Value::map({{"bytes", bytes}, {"quality", quality}, {"allowCameraExtras", false}});
    // Passing nullopt leaves the key out altogether, which is how a test reaches the default pixel
    // budget.
    if (maxPixels) request.insert("maxPixels", *maxPixels);
    return optimizeJpeg(request);
  }

  // The PSNR of two JPEG files as djpeg decodes them (metadata ignored).
  double psnr(const QByteArray& a, const QByteArray& b) {
    QByteArray pa, pb;
    // Both files are cut down to their image segments first, so that djpeg sees pixels and tables
    // only.
    run(QStringLiteral("djpeg"), {"-pnm"}, JpegLayout::read(a).imageStream(), &pa);
    run(QStringLiteral("djpeg"), {"-pnm"}, JpegLayout::read(b).imageStream(), &pb);
    EXPECT_EQ(pa.size(), pb.size());
    double sum = 0;
    // Skips the PNM header, whose last field is the maximum value 255; the samples start right
    // behind its newline.
    const qsizetype start = pa.indexOf("255\n") + 4;
    for (qsizetype i = start; i < pa.size() && i < pb.size(); ++i) {
      const double d = double(uchar(pa[i])) - double(uchar(pb[i]));
      sum += d * d;
    }
    const double mse = sum / double(pa.size() - start);
    // Identical pictures give a mean error of 0 and so an infinite PSNR, which still passes the
    // lower bounds used here.
    return 10 * std::log10(65025.0 / mse);
  }
};

// The frame header segment of a layout.
QByteArray frameOf(const JpegLayout& layout) {
  for (const JpegRange& r : layout.imageSegments) {
    // The marker is read one byte after the start, so this expects no fill bytes before image
    // segments. In the files used here the frame header comes before the scans, so entropy-coded
    // data is not mistaken for it.
    const uchar marker = uchar(layout.bytes[r.start + 1]);
    if (marker == 0xC0 || marker == 0xC2) return layout.bytes.mid(r.start, r.size());
  }
  return {};
}

// Every metadata segment of the source, fill bytes included, in order.
std::vector<QByteArray> metadataOf(const QByteArray& jpeg) { return JpegLayout::read(jpeg).metadata(); }

QString reasonOf(const Value& reply) { return reply["reason"].toString(); }

// Runs a source with several kinds of metadata through the three quality settings, then lets
// exiftool compare the tags and the profile.
TEST_F(JpegOptimizer, CarriesExifXmpIccAndCommentsByteForByteWithinThePsnrBound) {
  QByteArray source = withExifAndXmp(
      withComment(cjpeg(photoPpm(900, 700), {"-quality", "100", "-icc", iccProfile()}), "taken on the pier"));
  // Fill bytes in front of the second metadata segment travel with it.
  const JpegLayout parsed = JpegLayout::read(source);
  ASSERT_GE(parsed.metadataSegments.size(), 5u);  // JFIF, Exif, XMP, two ICC chunks (and the comment)
  // The insertion moves later segments by 3 bytes, so from here on only the first offset in parsed
  // still fits source. Later checks parse source again for that reason.
  source.insert(parsed.metadataSegments[1].start, "\xFF\xFF\xFF", 3);
  ASSERT_GE(source.size(), PhotoOptimization::kMinBytes);

  for (int quality : {0, 1, 2}) {
    SCOPED_TRACE(quality);
    const Value reply = optimize(source, quality);
    ASSERT_EQ(reasonOf(reply), "optimized");
    const QByteArray result = reply["bytes"].toBytes();
    // Compares whole segments, so a lost, reordered or rewritten one fails, as would dropped fill
    // bytes.
    EXPECT_EQ(metadataOf(result), metadataOf(source));
    EXPECT_TRUE(savesEnough(source.size(), result.size(), kPhotoSavingsFloor));
    EXPECT_EQ(reply["sourceHash"].toString(), photoDigest(source));
    EXPECT_EQ(reply["resultHash"].toString(), photoDigest(result));
    EXPECT_GE(psnr(source, result), kJpegMinimumPsnr[size_t(quality)]);
    // Exactly one start marker, the source's segments right after it, and
    // nothing of the encoder's own (no JFIF or Adobe segment of its own).
    EXPECT_TRUE(result.startsWith(source.left(parsed.metadataSegments[0].start)));
    EXPECT_EQ(result.mid(2, JpegLayout::read(source).metadataBytes()),
              source.mid(2, JpegLayout::read(source).metadataBytes()));
  }

  // An independent reader sees the same tags and the same profile.
  const QByteArray result = optimize(source)["bytes"].toBytes();
  writeFile(path("result.jpg"), result);
  writeFile(path("source.jpg"), source);
  QByteArray sourceTags, resultTags, sourceIcc, resultIcc;
  const QStringList tags{"-j", "-G1", "-Make", "-Model", "-DateTimeOriginal", "-Orientation", "-Title", "-Comment"};
  run("exiftool", tags + QStringList{path("source.jpg")}, {}, &sourceTags);
  run("exiftool", tags + QStringList{path("result.jpg")}, {}, &resultTags);
  // The JSON output names the file it was read from, so both names are replaced by the same letter
  // before comparing.
  EXPECT_EQ(sourceTags.replace("source.jpg", "x"), resultTags.replace("result.jpg", "x"));
  EXPECT_TRUE(resultTags.contains("Harbour at dawn"));
  run("exiftool", {"-b", "-ICC_Profile", path("result.jpg")}, {}, &resultIcc);
  // exiftool joins the APP2 chunks again, so a missing or swapped chunk would show as different
  // bytes.
  EXPECT_EQ(resultIcc, readFile(path("profile.icc")));
}

TEST_F(JpegOptimizer, ProgressiveAndRestartMarkerSourcesAreReencoded) {
  const QByteArray ppm = photoPpm(800, 600, 21);
  // Asks for a restart marker after each row of blocks, so the parser must step over D0 to D7
  // inside the scan data.
  const QByteArray baseline = cjpeg(ppm, {"-quality", "100", "-restart", "1"});
  QByteArray progressive;
  writeFile(path("b.jpg"), baseline);
  // jpegtran rearranges the coefficients without loss, so both sources hold the same picture and
  // differ only in structure.
  run("jpegtran", {"-progressive", "-copy", "all", path("b.jpg")}, {}, &progressive);
  ASSERT_TRUE(baseline.contains("\xFF\xDD"));     // a restart interval
  ASSERT_TRUE(progressive.contains("\xFF\xC2"));  // a progressive frame

  for (const QByteArray& source : {baseline, progressive}) {
    const Value reply = optimize(source);
    ASSERT_EQ(reasonOf(reply), "optimized");
    const QByteArray result = reply["bytes"].toBytes();
    EXPECT_GE(psnr(source, result), kJpegMinimumPsnr[1]);
    EXPECT_EQ(metadataOf(result), metadataOf(source));
    // 4:2:0 sources stay 4:2:0: the first candidate was kept.
    EXPECT_TRUE(JpegLayout::read(result).standard420);
  }
}

TEST_F(JpegOptimizer, AlreadyCompactSourcesAreKept) {
  const QByteArray ppm = photoPpm(1600, 1200, 5);
  const QByteArray compact = cjpeg(ppm, {"-quality", "88"});
  ASSERT_GE(compact.size(), PhotoOptimization::kMinBytes);
  // Index 0 encodes at 97, or 98 for protected pictures, both above the source's 88, so the new
  // file is not expected to save enough.
  EXPECT_EQ(reasonOf(optimize(compact, 0)), "noSavings");
}

TEST_F(JpegOptimizer, ScreenshotsAreProtectedWithFullChroma) {
  const QByteArray screen = cjpeg(screenPpm(1400, 1000), {"-quality", "100"});
  ASSERT_GE(screen.size(), PhotoOptimization::kMinBytes);
  const std::optional<JpegRaster> raster = decodeJpegRgb(JpegLayout::read(screen).imageStream());
  ASSERT_TRUE(raster);
  EXPECT_TRUE(jpegNeedsDetailProtection(*raster));
  // The counterpart: a noisy gradient must not be taken for a screenshot, or photos would lose the
  // 4:2:0 attempt.
  const std::optional<JpegRaster> photo = decodeJpegRgb(cjpeg(photoPpm(400, 300), {"-quality", "95"}));
  ASSERT_TRUE(photo);
  EXPECT_FALSE(jpegNeedsDetailProtection(*photo));

  const Value reply = optimize(screen, 0);
  ASSERT_EQ(reasonOf(reply), "optimized");
  const JpegLayout result = JpegLayout::read(reply["bytes"].toBytes());
  EXPECT_FALSE(result.standard420);
  const QByteArray frame = frameOf(result);
  // 2 marker bytes, 2 length bytes and a payload of 6 + 3 x 3 = 15 make 19.
  ASSERT_EQ(frame.size(), 19);
  // Offset 11 is byte 7 of the payload behind the 4 header bytes: the sampling of the first
  // component.
  EXPECT_EQ(frame[11], char(0x11));  // the luma sampled 1x1, as the chroma
  EXPECT_GE(psnr(screen, reply["bytes"].toBytes()), kJpegMinimumPsnr[0]);
}

TEST_F(JpegOptimizer, RefusesWhatItCannotCarry) {
  const QByteArray photo = withComment(cjpeg(photoPpm(700, 500, 9), {"-quality", "100"}), "kept");
  ASSERT_GE(photo.size(), PhotoOptimization::kMinBytes);
  const JpegLayout layout = JpegLayout::read(photo);
  // The start of the frame header, from which the helpers below count: 1 is the marker, 4 the
  // precision, 5 to 8 height and width, and 11 the first component's sampling.
  const qsizetype frameAt = photo.indexOf(frameOf(layout));
  ASSERT_GT(frameAt, 0);
  const auto withFrameByte = [&](qsizetype offset, char value) {
    QByteArray out = photo;
    out[frameAt + offset] = value;
    return out;
  };
  const auto insertAt = [&](qsizetype at, const QByteArray& bytes) {
    // Works on a copy, so the cases do not affect one another.
    QByteArray out = photo;
    out.insert(at, bytes);
    return out;
  };
  // wrjpgcom puts its comment right before the frame header, after the tables.
  QByteArray lateComment;
  run(QStringLiteral("wrjpgcom"), {"-comment", "late"}, photo, &lateComment);
  const QByteArray gray = cjpeg(photoPpm(900, 700), {"-quality", "100", "-grayscale"});
  // The explicit length of 29 keeps the closing NUL that the XMP prefix test requires.
  const QByteArray xmpHdr = jpegSegment(
      0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta><rdf:Description hdrgm:Version=\"1.0\"/>");
  const QByteArray adobe = jpegSegment(0xEE, QByteArray("Adobe\0\x64\0\0\0\0\x01", 12));
  const QByteArray mpf = testing::mpfSegment({{1000, 0, 0x20030000}}, false);
  // 17,000 x 100 and 4,000 x 3,000 in the frame header.
  const auto withSize = [&](int width, int height) {
    QByteArray out = photo;
    out[frameAt + 5] = char(height >> 8), out[frameAt + 6] = char(height & 0xFF);
    out[frameAt + 7] = char(width >> 8), out[frameAt + 8] = char(width & 0xFF);
    return out;
  };

  struct Case {
    const char* name;
    QByteArray bytes;
    const char* reason;
    // Most cases use the full budget, so that the pixel count does not refuse them before the
    // fault under test is reached.
    std::optional<qint64> maxPixels = 12600000;
  } cases[] = {
      {"png bytes", QByteArray("\x89PNG\r\n", 6) + QByteArray(200000, 'x'), "unsupported"},
      {"too small", photo.left(2) + jpegSegment(0xFE, "x") + photo.mid(2).left(1000), "limits"},
      {"grey scale", gray, "pixelFormat"},
      {"12-bit", withFrameByte(4, 12), "pixelFormat"},
      {"lossless frame", withFrameByte(1, char(0xC3)), "pixelFormat"},
      {"extended frame", withFrameByte(1, char(0xC1)), "pixelFormat"},
      {"sampling 3x3", withFrameByte(11, char(0x33)), "pixelFormat"},
      {"Adobe segment", insertAt(2, adobe), "unknownResources"},
      {"multi-picture index", insertAt(2, mpf), "hdr"},
      {"HDR hint in XMP", insertAt(2, xmpHdr), "hdr"},
      {"comment after the tables", insertAt(layout.imageSegments[1].start, jpegSegment(0xFE, "late")),
       "unknownResources"},
      {"comment by wrjpgcom", lateComment, "unknownResources"},
      {"bytes after the end", photo + "tail", "unknownResources"},
      {"cut short", photo.left(photo.size() - 1), "unknownResources"},
      {"17,000 pixels wide", withSize(17000, 100), "limits"},
      {"12 megapixels without a budget", withSize(4000, 3000), "limits", std::nullopt},
  };
  // Several cases are sized to hit one rule only. The PNG bytes number over 200,000 and so pass
  // the size limit to reach the start marker check. 17,000 x 100 is just 1,700,000 pixels, so the
  // side limit of 16,384 refuses it. 4,000 x 3,000 is 12,000,000, over the default budget but
  // under the largest one.
  for (const Case& c : cases) {
    EXPECT_EQ(reasonOf(optimize(c.bytes, 1, c.maxPixels)), c.reason) << c.name;
  }
  // With the budget the 12-megapixel frame is processed (and fails to decode
  // as the scan does not match it).
  EXPECT_NE(reasonOf(optimize(withSize(4000, 3000))), "limits");
  // Quality indexes run from 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(reasonOf(optimize(photo, 3)), "limits");
  // The comment in front of the tables is carried over.
  const Value kept = optimize(photo);
  ASSERT_EQ(reasonOf(kept), "optimized");
  EXPECT_TRUE(kept["bytes"].toBytes().contains(jpegSegment(0xFE, "kept")));
  // A request of the wrong shape is an error of the worker.
  EXPECT_THROW(optimizeJpeg(Value::map({{"bytes", "text"}, {"quality", 1}})), engine::ValueTypeError);
}

TEST(JpegPixelCheck, CandidateDecodedAgainstTheSourceAgreesWithTheRasterCheck) {
  JpegRaster source{64, 48, 3, {}};
  // Neighbouring samples jump by 37 modulo 251, a harsh pattern that JPEG cannot keep exactly, so
  // the error is clearly above zero.
  for (int i = 0; i < 64 * 48 * 3; ++i) source.samples.push_back(std::uint8_t((i * 37) % 251));
  const QByteArray stream = *encodeJpegRgb(source, 90, false);
  const JpegRaster decoded = *decodeJpegRgb(stream);
  // The band-by-band check must give the same verdict as the comparison of two whole rasters,
  // whichever side of the bound the candidate falls on.
  for (double bound : {5.0, 10.0, 20.0, 40.0}) {
    EXPECT_EQ(candidateMatches(stream, source, bound), jpegPixelsMatch(source, decoded, bound)) << bound;
  }
  // These two fix one accepted and one refused bound, so the loop above cannot pass merely because
  // both checks give one constant answer.
  EXPECT_TRUE(candidateMatches(stream, source, 5.0));
  EXPECT_FALSE(candidateMatches(stream, source, 60.0));
  JpegRaster taller = source;
  taller.height = 49;
  // Enlarging the samples too keeps the raster consistent in itself, so the refusal comes from the
  // height and not from a wrong sample count.
  taller.samples.resize(64 * 49 * 3);
  EXPECT_FALSE(candidateMatches(stream, taller, 5.0));
  EXPECT_FALSE(candidateMatches(stream.left(stream.size() / 2), source, 5.0));  // damaged: refused, not padded
}

TEST(JpegPixelCheck, PsnrBoundAndShapes) {
  JpegRaster a{2, 2, 3, std::vector<std::uint8_t>(12, 100)};
  JpegRaster b = a;
  EXPECT_TRUE(jpegPixelsMatch(a, b, 99));
  // MSE of 10 is 38.13 dB: within 38, not 38.2.
  for (auto& s : b.samples) s = 100 + 3;  // 9
  b.samples[0] = 100 + 5;                 // (11 * 9 + 25) / 12 = 10.33
  // The 38 dB bound allows a mean squared error of 65025 / 10^3.8, about 10.31. Over 12 samples
  // that is a sum of about 123.7, so 124 fails here while 115 passes below.
  EXPECT_FALSE(jpegPixelsMatch(a, b, 38.0));
  b.samples[0] = 100 + 3 + 1;  // (11 * 9 + 16) / 12 = 9.58
  EXPECT_TRUE(jpegPixelsMatch(a, b, 38.0));
  JpegRaster wrong = a;
  // One sample short of 2 x 2 x 3: a raster whose storage does not fit its sides must be refused,
  // not compared in part.
  wrong.samples.pop_back();
  EXPECT_FALSE(jpegPixelsMatch(a, wrong, 10));
  // Also 12 samples with equal values, so only the sides can tell this raster from the first.
  JpegRaster other{4, 1, 3, std::vector<std::uint8_t>(12, 100)};
  EXPECT_FALSE(jpegPixelsMatch(a, other, 10));
  // A raster one pixel wide, even a plain black one, is expected to count as needing protection.
  EXPECT_TRUE(jpegNeedsDetailProtection(JpegRaster{1, 5, 3, std::vector<std::uint8_t>(15, 0)}));
}

}  // namespace
}  // namespace orlimar
