// Hostile JPEGs through every reader and rewrite of the segment module:
// mutations of real files (progressive scans, restart markers, an MP index
// with its secondary image) and hand-made traps (scans cut short, markers
// hidden among fill bytes). Never a crash, never a read outside the bytes
// (this test also runs under AddressSanitizer and UBSan).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <random>

#include "support/byte_mutations.h"
#include "vault/media/jpeg_segments.h"
#include "vault/media/testkit/jpeg_test_files.h"

namespace orlimar {
namespace {

using testing::jpegSegment;

// Every entry point over the bytes, the bytes also standing in for an
// encoder's output.
void everyEntry(const QByteArray& bytes) {
  // The rewrite below takes records and an end that are offsets into these same bytes, so it runs
  // only when the strict reader has produced them. The lenient reader, the strip and the primary
  // image copy take raw bytes and run either way.
  const std::optional<JpegSegments> read = readJpegSegments(bytes);
  if (read) {
    const std::vector<JpegPayload> payloads = jpegSegmentPayloads(bytes, read->records);
    jpegSegmentsSupported(payloads, true);
    comparableSegments(payloads);
    const std::optional<QByteArray> out = rewriteJpegSegments(bytes, bytes, read->records, read->end);
    if (out) {
      // Trailing bytes are allowed here because a rewrite may carry secondary images after the
      // end-of-image marker. The stripped copy below ends at that marker and is read without the
      // allowance.
      EXPECT_TRUE(readJpegPayloads(*out, true));
    }
  }
  readJpegPayloads(bytes, false);
  readJpegPayloads(bytes, true);
  const std::optional<QByteArray> stripped = stripJpegMetadata(bytes, 6);
  if (stripped) {
    EXPECT_TRUE(readJpegPayloads(*stripped, false));
  }
  jpegPrimaryImage(bytes, false);
}

// Equal seeds draw equal pixels, so a failing mutation can be repeated. Only red is random; green
// and blue are ramps that stay in range, at most 39 * 6 = 234 and 23 * 10 = 230.
QByteArray jpeg(int seed, bool progressive) {
  QImage image(40, 24, QImage::Format_RGB32);
  std::mt19937 rng(seed);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(rng() % 256, (x * 6) % 256, (y * 10) % 256));
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setProgressiveScanWrite(progressive);
  writer.write(image);
  return out;
}

TEST(JpegSegmentsFuzz, MutatedFilesNeverCrash) {
  const QByteArray exif = jpegSegment(0xE1, QByteArray("Exif\0\0MM\0\x2A\0\0\0\x08\0\0\0\0\0\0", 20));
  const QByteArray plain = jpeg(1, false);
  const QByteArray seeds[] = {
      plain.left(2) + exif + plain.mid(2),
      jpeg(2, true),
      testing::multiPictureFile(plain, {jpeg(3, false)}),
      testing::multiPictureFile(jpeg(4, true), {plain, plain}, true),
  };
  unsigned salt = 1;
  for (const QByteArray& seed : seeds) {
    std::mt19937 rng(salt++);
    QByteArray current = seed;
    for (int i = 0; i < 2000; ++i) {
      // Every eighth round starts again from the intact seed, so at most eight mutations pile up:
      // 2000 rounds make 250 such chains. Without the restart the bytes would soon stop resembling
      // a JPEG and be refused at the first marker.
      current = i % 8 == 0 ? testsupport::mutateBytes(seed, rng) : testsupport::mutateBytes(current, rng);
      everyEntry(current);
    }
  }
}

TEST(JpegSegmentsFuzz, TrapsAreRefusedOrReadToTheirEnd) {
  const QByteArray plain = jpeg(5, false);
  // The offset of the final FF D9. The traps below put their bytes in its place, so the scan data
  // before them stays intact.
  const qsizetype end = plain.size() - 2;
  struct Case {
    const char* what;
    QByteArray bytes;
    bool reads;
  } cases[] = {
      {"an end of image hidden among fill bytes", plain.left(end) + "\xFF\xFF\xFF\xFF\xD9", true},
      {"fill bytes running to the end", plain.left(end) + QByteArray(64, char(0xFF)), false},
      {"a segment marker among fill bytes in the scan",
       plain.left(end) + QByteArray("\xFF\xFF\xFE\x00\x04hi\xFF\xD9", 10), true},
      {"a restart marker as the last two bytes", plain.left(end) + "\xFF\xD0", false},
      {"a stuffed byte as the last two bytes", plain.left(end) + QByteArray("\xFF\x00", 2), false},
      {"a scan header longer than the file", plain.left(end) + "\xFF\xDA\xFF\xFF", false},
      {"only markers", QByteArray("\xFF\xD8\xFF\xDA\x00\x02\xFF\xD9", 8), true},
  };
  // The last possible cut is size - 2, which removes the whole end-of-image marker. Every prefix
  // tried here therefore lacks it, and the strip has to refuse them all.
  for (qsizetype cut = 4; cut < plain.size() - 1; cut += 7) {
    SCOPED_TRACE(cut);
    everyEntry(plain.left(cut));
    EXPECT_FALSE(stripJpegMetadata(plain.left(cut), 1));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    everyEntry(c.bytes);
    const std::optional<QByteArray> stripped = stripJpegMetadata(c.bytes, std::nullopt);
    EXPECT_EQ(stripped.has_value(), c.reads);
    if (stripped) {
      EXPECT_TRUE(stripped->endsWith("\xFF\xD9"));
    }
  }
}

}  // namespace
}  // namespace orlimar
