/*
 * Checks how photo facts are read from EXIF bytes, how video facts are parsed from a reply map,
 * and how ViewerMeta caches both by item id. The photo cases build their own input: tiff() lays
 * out the directories, jpegWithExif() splices them into a freshly encoded JPEG, and metaOf() turns
 * the result into a MediaMeta. The loading case answers reads through promises, so the test
 * decides whether a result lands before or after a failure, a replacement or the close.
 */
#include "viewer/viewer_meta.h"

#include "engine/async/future.h"
#include "engine/testkit/test_wait.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QtEndian>

namespace orlimar {
namespace {

// ---- A small TIFF/EXIF writer (big-endian, as cameras of one make write it)

struct Entry {
  quint16 tag;
  quint16 type;
  // Counts values of the type, not bytes: a rational has count 1 with 8 bytes of data, the text
  // "X100" has count 5 with 5 bytes.
  quint32 count;
  QByteArray data;  // the value bytes, big-endian
};

QByteArray be16(quint16 v) {
  QByteArray b(2, 0);
  qToBigEndian(v, b.data());
  return b;
}
QByteArray be32(quint32 v) {
  QByteArray b(4, 0);
  qToBigEndian(v, b.data());
  return b;
}
// The terminating NUL belongs to the value and is counted, so even a four-letter text takes 5
// bytes and no longer fits inside its directory entry.
Entry ascii(quint16 tag, const QByteArray& text) { return {tag, 2, quint32(text.size() + 1), text + '\0'}; }
Entry rational(quint16 tag, quint32 num, quint32 den) { return {tag, 5, 1, be32(num) + be32(den)}; }
// The casts keep the two's complement bits, so -2 is written as FF FF FF FE.
Entry srational(quint16 tag, qint32 num, qint32 den) { return {tag, 10, 1, be32(quint32(num)) + be32(quint32(den))}; }
Entry shortValue(quint16 tag, quint16 v) { return {tag, 3, 1, be16(v)}; }

// Lays the block out as header, IFD0, EXIF directory, then the shared value area. Offsets count
// from the start of the block and are worked out before anything is written. With the three camera
// entries, the pointer and one EXIF entry, IFD0 starts at 8, the EXIF directory at 8 + 54 = 62 and
// the values at 62 + 18 = 80.
QByteArray tiff(std::vector<Entry> ifd0, const std::vector<Entry>& exif) {
  // A directory is a 2-byte entry count, 12 bytes per entry and a 4-byte offset to the next
  // directory.
  const auto dirSize = [](size_t n) { return quint32(2 + 12 * n + 4); };
  // The pointer to the EXIF directory must be added before the sizes are computed, since it
  // lengthens IFD0 by 12 bytes. Its data stays empty because directory() fills in the offset. ifd0
  // is a copy, so the caller's list is not changed.
  if (!exif.empty()) ifd0.push_back({0x8769, 4, 1, QByteArray()});
  const quint32 ifd0At = 8;
  const quint32 exifAt = ifd0At + dirSize(ifd0.size());
  quint32 dataAt = exifAt + (exif.empty() ? 0 : dirSize(exif.size()));
  QByteArray data;
  // Returns one directory's bytes and appends its long values to data. Both directories share that
  // area, so the second call goes on from where the first left off.
  const auto directory = [&](const std::vector<Entry>& entries) {
    QByteArray out = be16(quint16(entries.size()));
    for (const Entry& e : entries) {
      out += be16(e.tag) + be16(e.type) + be32(e.count);
      if (e.tag == 0x8769) {
        out += be32(exifAt);
      } else if (e.data.size() <= 4) {
        // A value of up to four bytes sits in the entry itself, left-aligned: the short 200
        // becomes 00 C8 00 00.
        out += e.data + QByteArray(4 - e.data.size(), 0);
      } else {
        // The offset is taken before the value is appended, so it points at the value's first
        // byte.
        out += be32(dataAt + quint32(data.size()));
        data += e.data;
      }
    }
    // A zero offset marks that no further directory is chained; the EXIF one is reached through
    // its pointer instead.
    return out + be32(0);
  };
  QByteArray out = QByteArray("MM\0*", 4) + be32(ifd0At);
  out += directory(ifd0);
  if (!exif.empty()) out += directory(exif);
  // data is complete only after both directories are written, so it is appended last, where dataAt
  // expects it.
  return out + data;
}

// Returns a real JPEG of the given size; empty tiffBytes leave it without an EXIF segment.
QByteArray jpegWithExif(const QByteArray& tiffBytes, QSize size = {320, 240}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 80);
  if (tiffBytes.isEmpty()) return jpeg;
  // The explicit length of 6 keeps the two NULs, which a plain C string would lose.
  const QByteArray body = QByteArray("Exif\0\0", 6) + tiffBytes;
  // The segment goes right after the two-byte start marker. Its length field counts itself but not
  // the FF E1 marker, hence the + 2; the field has 16 bits, so body must stay within 65533 bytes.
  return jpeg.left(2) + QByteArray("\xFF\xE1", 2) + be16(quint16(body.size() + 2)) + body + jpeg.mid(2);
}

// The size is handed in rather than read from bytes, so dims is set even where there is no EXIF.
MediaMeta metaOf(const QByteArray& bytes) { return photoMeta(QSize(320, 240), readPhotoExif(bytes)); }

TEST(ViewerMetaTest, PhotoFactsComeFromTheExifTagsWithMalformedValuesAsNothing) {
  // The padded maker name shows that trailing spaces are trimmed, and the date here is the image
  // stamp that the original date in the EXIF directory overrides.
  const std::vector<Entry> camera{ascii(0x010F, "Acme  "), ascii(0x0110, "X100"), ascii(0x0132, "2020:01:01 00:00:00")};
  struct Case {
    const char* what;
    std::vector<Entry> ifd0;
    std::vector<Entry> exif;
    std::function<void(const MediaMeta&)> check;
  };
  const std::vector<Case> cases{
      {"a full record",
       camera,
       {ascii(0x9003, "2024:03:05 14:07:09"), rational(0x829D, 28, 10), shortValue(0x8827, 200),
        rational(0x829A, 4, 1000), srational(0x9204, -2, 3), rational(0x920A, 425, 100)},
       [](const MediaMeta& m) {
         EXPECT_EQ(m.make, QStringLiteral("Acme"));
         EXPECT_EQ(m.model, QStringLiteral("X100"));
         EXPECT_EQ(m.shot, QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::LocalTime)) << "original before stamp";
         EXPECT_DOUBLE_EQ(*m.fNumber, 2.8);
         EXPECT_EQ(m.iso, 200);
         EXPECT_EQ(m.exposure, QStringLiteral("1/250"));
         EXPECT_NEAR(*m.exposureBias, -0.6667, 1e-4);
         EXPECT_EQ(m.focalMm, 4) << "4.25 mm rounded without a 35 mm value";
         EXPECT_EQ(m.dims, QSize(320, 240));
       }},
      {"the 35 mm focal length wins",
       camera,
       {rational(0x920A, 425, 100), shortValue(0xA405, 26)},
       [](const MediaMeta& m) {
         EXPECT_EQ(m.focalMm, 26);
         EXPECT_EQ(m.shot, QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::LocalTime)) << "the image stamp as fallback";
       }},
      {"zero denominators and ratios where integers belong",
       {},
       {rational(0x829D, 0, 0), rational(0x8827, 200, 3), ascii(0x9003, "0000:00:00 00:00:00")},
       [](const MediaMeta& m) {
         // 0/0 yields no value instead of a division result.
         EXPECT_EQ(m.fNumber, std::nullopt);
         // 200/3 is 66.67 and is cut to 66, not rounded to 67.
         EXPECT_EQ(m.iso, 66);
         EXPECT_EQ(m.shot, std::nullopt);
         EXPECT_EQ(m.make, std::nullopt);
       }},
      {"no EXIF at all",
       {},
       {},
       [](const MediaMeta& m) {
         MediaMeta only;
         only.dims = QSize(320, 240);
         EXPECT_EQ(m, only);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A case with neither list gets a JPEG with no EXIF segment, not one with an empty directory.
    const QByteArray bytes = jpegWithExif(c.ifd0.empty() && c.exif.empty() ? QByteArray() : tiff(c.ifd0, c.exif));
    c.check(metaOf(bytes));
  }
  // A block cut short ends the read without failing.
  const QByteArray whole = tiff(camera, {rational(0x829D, 28, 10)});
  // The block is 120 bytes long, so 108 remain. The fraction's offset, 112, then lies past the
  // end, and the date text, which starts at 92 and needs 20 bytes, is cut as well.
  EXPECT_NO_THROW(readPhotoExif(whole.left(whole.size() - 12)));
  // A start marker followed by an EXIF segment of length 2, which covers just the length field:
  // there is no payload to parse.
  EXPECT_EQ(readPhotoExif(QByteArray("\xFF\xD8\xFF\xE1\x00\x02", 6)).size(), 0);
}

TEST(ViewerMetaTest, ExifNumbersAndCopyWith) {
  const auto tag = [](std::vector<ExifNumber> values) { return ExifTag{std::move(values), {}}; };
  struct Case {
    ExifTag tag;
    std::optional<double> ratio;
    std::optional<int> integer;
  };
  // Only the first number of a tag counts, so 9/2 followed by 1/1 gives 4.5. Integers are cut
  // toward zero: -9/2 gives -4, where rounding down would give -5. A negative denominator carries
  // its sign over, and a zero one gives nothing.
  const std::vector<Case> cases{
      {tag({}), std::nullopt, std::nullopt},
      {tag({{7, 1, false}}), 7.0, 7},
      {tag({{9, 2, true}, {1, 1, true}}), 4.5, 4},
      {tag({{-9, 2, true}}), -4.5, -4},
      {tag({{5, -1, true}}), -5.0, -5},
      {tag({{3, 0, true}}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exifRatio(&c.tag), c.ratio);
    EXPECT_EQ(exifInt(&c.tag), c.integer);
  }
  EXPECT_EQ(exifRatio(nullptr), std::nullopt);

  MediaMeta base;
  base.iso = 100;
  base.model = QStringLiteral("A");
  MediaMeta changes;
  changes.iso = 400;
  changes.exposure = QStringLiteral("1/2");
  changes.fps = 30;
  // Of the three fields set in changes, only fps comes through; iso keeps the base's 100 and
  // exposure stays absent.
  const MediaMeta out = base.copyWith(changes);
  EXPECT_EQ(out.iso, 100) << "iso, exposure and bias are never taken";
  EXPECT_EQ(out.exposure, std::nullopt);
  EXPECT_EQ(out.model, QStringLiteral("A")) << "absent keeps";
  EXPECT_EQ(out.fps, 30.0);

  // Covers the parsing rules together: texts are trimmed, empty ones count as absent, an absent
  // lens falls back to the camera, and the focal length and aperture are picked out of the
  // surrounding words.
  const VideoDetails d = videoDetailsFromReply({{QStringLiteral("make"), QStringLiteral(" Acme ")},
                                                {QStringLiteral("model"), QString()},
                                                {QStringLiteral("lens"), QString()},
                                                {QStringLiteral("camera"), QStringLiteral("back camera")},
                                                {QStringLiteral("focal"), QStringLiteral("about 5.6 mm")},
                                                {QStringLiteral("aperture"), QStringLiteral("f/1.8")},
                                                {QStringLiteral("fps"), 29.97},
                                                {QStringLiteral("durationMs"), QStringLiteral("12")}});
  EXPECT_EQ(d.make, QStringLiteral("Acme"));
  EXPECT_EQ(d.model, std::nullopt);
  EXPECT_EQ(d.lens, QStringLiteral("back camera"));
  // 5.6 is rounded to a whole millimetre.
  EXPECT_EQ(d.focalMm, 6);
  EXPECT_EQ(d.aperture, 1.8);
  EXPECT_EQ(d.fps, 29.97);
  EXPECT_EQ(d.durationMs, std::nullopt) << "a text is no number";

  // A sign around the digits is dropped like a unit.
  const VideoDetails signed_ = videoDetailsFromReply(
      {{QStringLiteral("focal"), QStringLiteral("-4.5 mm")}, {QStringLiteral("aperture"), QStringLiteral("f/-2.8")}});
  // 4.5 rounds up to 5 once the sign is gone.
  EXPECT_EQ(signed_.focalMm, 5);
  EXPECT_EQ(signed_.aperture, 2.8);
}

VaultItem photo(const QString& id) {
  VaultItem item;
  item.id = id;
  item.name = id + QStringLiteral(".jpg");
  return item;
}

TEST(ViewerMetaTest, AFailedReadKeepsThePlaceholderAndRetriesFromTheArrivingOriginalOnce) {
  int reads = 0;
  // Holds one promise per read in the order the reads start: 0 is for "a", 1 for "c" and 2 for
  // "d".
  std::vector<engine::Promise<QByteArray>> pending;
  ViewerMeta meta([&](const QString&) {
    ++reads;
    pending.emplace_back();
    return pending.back().future();
  });
  std::vector<QString> changed;
  QObject::connect(&meta, &ViewerMeta::changed, [&](const QString& id) { changed.push_back(id); });

  engine::Future<void> first = meta.load(photo(QStringLiteral("a")));
  EXPECT_EQ(meta.meta(QStringLiteral("a")), MediaMeta{}) << "the placeholder while it reads";
  engine::Future<void> again = meta.load(photo(QStringLiteral("a")));
  EXPECT_EQ(reads, 1) << "one read per item";
  pending[0].setException(std::make_exception_ptr(std::runtime_error("network restricted")));
  engine::testing::waitFor(first);
  EXPECT_TRUE(meta.isFailed(QStringLiteral("a")));
  EXPECT_EQ(meta.meta(QStringLiteral("a")), MediaMeta{});

  meta.retryFailed(QStringLiteral("b"), jpegWithExif({}));  // never failed: nothing
  meta.retryFailed(QStringLiteral("a"), jpegWithExif(tiff({ascii(0x0110, "X100")}, {})));
  // The test holds no future for the retry, so it polls. The optional can be dereferenced because
  // the placeholder stays in place until the result replaces it.
  ASSERT_TRUE(testsupport::waitUntil([&] { return meta.meta(QStringLiteral("a"))->model.has_value(); }));
  EXPECT_EQ(reads, 1) << "read from the arriving bytes";
  EXPECT_FALSE(meta.isFailed(QStringLiteral("a")));
  EXPECT_EQ(meta.meta(QStringLiteral("a"))->dims, QSize(320, 240));
  // Exactly one signal: neither the placeholder nor the failed read announces a change, and the
  // ignored retry for "b" adds none.
  EXPECT_EQ(changed, std::vector<QString>{QStringLiteral("a")});

  // A read that lands after the viewer closed stores nothing; nor does one
  // whose placeholder was replaced meanwhile.
  engine::Future<void> late = meta.load(photo(QStringLiteral("c")));
  engine::Future<void> replaced = meta.load(photo(QStringLiteral("d")));
  MediaMeta other;
  other.iso = 5;
  // Must come before the read for "d" is answered, so that the read finds a record other than its
  // own placeholder.
  meta.store(QStringLiteral("d"), other);
  pending[2].setValue(jpegWithExif(tiff({ascii(0x0110, "Z")}, {})));
  engine::testing::waitFor(replaced);
  EXPECT_EQ(meta.meta(QStringLiteral("d")), other);
  // "c" is still being read here; its answer comes after the close and leaves the placeholder
  // untouched.
  meta.close();
  pending[1].setValue(jpegWithExif(tiff({ascii(0x0110, "Y")}, {})));
  engine::testing::waitFor(late);
  EXPECT_EQ(meta.meta(QStringLiteral("c")), MediaMeta{});
  EXPECT_EQ(meta.load(photo(QStringLiteral("e"))).isFinished(), true) << "nothing starts once closed";
  EXPECT_EQ(reads, 3);
}

TEST(ViewerMetaTest, VideoReportsOnlyAddAndBothMapsKeepTheNewest96) {
  ViewerMeta meta([](const QString&) { return engine::makeReadyFuture(QByteArray()); });
  const QString id = QStringLiteral("v");
  meta.setVideoDims(id, 1920, 1080);
  meta.setVideoDims(id, 640, 360);
  const QDateTime shot(QDate(2023, 7, 1), QTime(12, 0), Qt::LocalTime);
  meta.setVideoShot(id, shot);
  meta.setVideoShot(id, shot.addDays(1));
  VideoDetails first;
  first.codec = QStringLiteral("HEVC");
  first.fps = 30;
  first.lens = QStringLiteral("wide");
  meta.setVideoDetails(id, first);
  VideoDetails second;
  second.fps = 60;
  second.durationMs = 1500;
  meta.setVideoDetails(id, second);
  // Copied out now, because the loop below pushes this record out of the map.
  const MediaMeta m = *meta.meta(id);
  EXPECT_EQ(m.dims, QSize(1920, 1080)) << "only the first size counts";
  EXPECT_EQ(m.shot, shot);
  EXPECT_EQ(m.fps, 60.0) << "a later report overwrites what it carries";
  EXPECT_EQ(m.codec, QStringLiteral("HEVC")) << "and keeps the rest";
  EXPECT_EQ(m.lens, QStringLiteral("wide"));
  EXPECT_EQ(m.durationMs, 1500);

  // 97 rounds are one more than the limit. The positions lose p0; the records also hold the
  // video's, 98 in all, and lose that one and m0.
  for (int i = 0; i < 97; ++i) {
    meta.rememberVideoPosition(QStringLiteral("p%1").arg(i), std::chrono::milliseconds(1000 + i));
    meta.store(QStringLiteral("m%1").arg(i), MediaMeta{});
  }
  meta.rememberVideoPosition(QStringLiteral("p5"), std::chrono::milliseconds(0));  // zero is not remembered
  EXPECT_EQ(meta.videoPositionIds().size(), 96u);
  // An unknown id reads as zero, the same as a video at its start.
  EXPECT_EQ(meta.videoPosition(QStringLiteral("p0")), std::chrono::milliseconds(0)) << "the oldest went";
  EXPECT_EQ(meta.videoPosition(QStringLiteral("p1")), std::chrono::milliseconds(1001));
  // Reporting zero left the earlier position, 1000 + 5 ms, in place.
  EXPECT_EQ(meta.videoPosition(QStringLiteral("p5")), std::chrono::milliseconds(1005));
  EXPECT_EQ(meta.ids().size(), 96u);
  EXPECT_FALSE(meta.hasEntry(id)) << "the video's record was the oldest";
  EXPECT_EQ(meta.ids().back(), QStringLiteral("m96"));
}

}  // namespace
}  // namespace orlimar
