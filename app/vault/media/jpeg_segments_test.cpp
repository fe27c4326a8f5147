// JPEG segments at the level of bytes: the strict and lenient readers, which
// metadata can be carried into a re-encoded file, the rewrite with its
// Multi-Picture index, and the metadata strip of shared copies checked with
// exiftool.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include "vault/media/jpeg_segments.h"
#include "vault/media/testkit/jpeg_test_files.h"
#include "vault/media/testkit/media_test_support.h"

namespace orlimar {
namespace {

using namespace testing;

// Callers make the same image twice and compare the files byte for byte, so equal arguments must
// give equal bytes. Different seeds keep a primary, its secondary images and the encoder's output
// apart.
QByteArray photoJpeg(int seed = 7, bool progressive = false) {
  QImage image = noisyImage(64, 48, QColor(90, 140, 200), 30, uint32_t(seed));
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(85);
  writer.setProgressiveScanWrite(progressive);
  EXPECT_TRUE(writer.write(image));
  return out;
}

// Where the first segment that is not APPn starts (Qt writes APP0 first).
qsizetype firstTableAt(const QByteArray& jpeg) {
  // Starts past the two bytes of start-of-image and hops from segment to segment: an APP0 at 2
  // with length 16 leads to 2 + 2 + 16 = 20. The file must be well formed, without fill bytes
  // between segments, and hold a segment outside E0 to EF, a comment included, for the loop to
  // stop at.
  qsizetype p = 2;
  while (uchar(jpeg[p + 1]) >= 0xE0 && uchar(jpeg[p + 1]) <= 0xEF)
    p += 2 + qFromBigEndian<quint16>(jpeg.constData() + p + 2);
  return p;
}

// Just past the end of the frame header segment: the tables and the scans follow.
qsizetype afterSegmentAt(const QByteArray& jpeg, qsizetype at) {
  // The length field counts its own two bytes but not the two marker bytes, hence the extra 2: a
  // table at 20 with length 67 ends at 20 + 2 + 67 = 89.
  return at + 2 + qFromBigEndian<quint16>(jpeg.constData() + at + 2);
}

// The position has to be a segment boundary, such as 2 or a result of the two helpers above, for
// the result to stay readable.
QByteArray insertAt(const QByteArray& jpeg, qsizetype at, const QByteArray& bytes) {
  return jpeg.left(at) + bytes + jpeg.mid(at);
}

// The sizes of these literals are spelled out because the payloads hold zero bytes, at which a
// plain C string would end. The 20 bytes here are the 6 byte identifier, an 8 byte TIFF header, an
// entry count of zero and a 4 byte next-IFD offset.
const QByteArray kExif = jpegSegment(0xE1, QByteArray("Exif\0\0MM\0\x2A\0\0\0\x08\0\0\0\0\0\0", 20));
const QByteArray kXmp = jpegSegment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
const QByteArray kIcc = jpegSegment(0xE2, QByteArray("ICC_PROFILE\0\x01\x01profile", 21));
const QByteArray kAdobe = jpegSegment(0xEE, QByteArray("Adobe\0\x64\0\0\0\0\x01", 12));
const QByteArray kComment = jpegSegment(0xFE, "made by hand");
const QByteArray kIptc = jpegSegment(0xED, QByteArray("Photoshop 3.0\08BIM", 18));

TEST(JpegSegments, StrictReaderAcceptsWholeFilesAndRefusesEverythingElse) {
  const QByteArray base = photoJpeg();
  const QByteArray withMeta = insertAt(base, 2, kExif + kIcc);
  const qsizetype tables = firstTableAt(base);
  // Metadata segments of up to 65533 payload bytes, n of them before the tables.
  const auto bulky = [&](int n) {
    QByteArray all;
    // With the two length bytes the payload of 6 + 65527 bytes reaches 65535, the most the length
    // field can hold. Each segment takes 65537 bytes in the file, so 63 of them make 4128831,
    // below the limit of 4194304, and 65 make 4259905, above it.
    for (int i = 0; i < n; ++i) all += jpegSegment(0xE1, QByteArray("Exif\0\0", 6) + QByteArray(65527, 'x'));
    return insertAt(base, 2, all);
  };
  QByteArray manyMarkers;
  // Empty comments take 4 bytes each, 16384 in all, far below the metadata byte limit. It is thus
  // the marker count that gets this file refused: 4096 comments plus the file's own markers.
  for (int i = 0; i < kJpegMaxMarkers; ++i) manyMarkers += jpegSegment(0xFE, {});
  QByteArray stuffedScan = base;
  stuffedScan.insert(stuffedScan.size() - 2, QByteArray("\x12\xFF\x00\x34\xFF\xD3\x56", 7));

  struct Case {
    const char* what;
    QByteArray bytes;
    int records;  // -1: refused
  } cases[] = {
      {"as written", base, 1},
      {"exif and icc after SOI", withMeta, 3},
      {"stuffed bytes and a restart marker in the scan", stuffedScan, 1},
      {"fill bytes before an APPn", base.left(2) + "\xFF\xFF" + base.mid(2), -1},
      {"fill bytes before a table", insertAt(base, tables, "\xFF\xFF"), 1},
      {"a comment after the scan", base.left(base.size() - 2) + kComment + "\xFF\xD9", -1},
      {"end of image before any scan", base.left(tables) + "\xFF\xD9", -1},
      {"scan cut short", base.left(base.size() - 20), -1},
      {"FF as the last byte", base.left(base.size() - 1), -1},
      {"segment length 1", base.left(2) + QByteArray("\xFF\xE3\x00\x01", 4) + base.mid(2), -1},
      {"segment longer than the file", base.left(tables) + "\xFF\xDB\xFF\xF0", -1},
      {"a zero code byte", insertAt(base, tables, QByteArray("\xFF\x00", 2)), -1},
      {"a second SOI", insertAt(base, tables, "\xFF\xD8"), -1},
      {"too many markers", insertAt(base, 2, manyMarkers), -1},
      {"metadata just under 4 MiB", bulky(63), 64},
      {"metadata over 4 MiB", bulky(65), -1},
      {"three bytes", QByteArray("\xFF\xD8\xFF", 3), -1},
      {"not a JPEG", QByteArray("\x89PNG\r\n\x1A\n....", 12), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<JpegSegments> read = readJpegSegments(c.bytes);
    // A refused case has no value to look into, so the loop moves on before the checks that
    // dereference the result.
    if (c.records < 0) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(int(read->records.size()), c.records);
    // None of the accepted cases has bytes after its end-of-image marker, so the end must equal
    // the size. Whatever the strict reader accepts here, the lenient one must accept too.
    EXPECT_EQ(read->end, c.bytes.size());
    EXPECT_EQ(readJpegPayloads(c.bytes, false).has_value(), true);
  }

  const std::optional<JpegSegments> meta = readJpegSegments(withMeta);
  const std::vector<JpegPayload> payloads = jpegSegmentPayloads(withMeta, meta->records);
  ASSERT_EQ(payloads.size(), 3u);
  // Dropping the first four bytes, marker and length, leaves the payload. The third payload is the
  // APP0 segment that Qt wrote, moved behind the two inserted ones.
  EXPECT_EQ(payloads[0], (JpegPayload{0xE1, kExif.mid(4)}));
  EXPECT_EQ(payloads[1], (JpegPayload{0xE2, kIcc.mid(4)}));
}

TEST(JpegSegments, LenientReaderTakesLateMetadataAndTrailingBytesOnlyWhenAllowed) {
  const QByteArray base = photoJpeg();
  // Holds two things the strict reader refuses: fill bytes before the first APPn segment and a
  // comment after the scan. The lenient reader must return both segments, the APP0 and the
  // comment.
  const QByteArray late = insertAt(base.left(base.size() - 2) + kComment + "\xFF\xD9", 2, "\xFF\xFF");
  const std::optional<std::vector<JpegPayload>> read = readJpegPayloads(late, false);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read->back(), (JpegPayload{0xFE, "made by hand"}));

  const QByteArray trailing = base + "trailing";
  EXPECT_FALSE(readJpegPayloads(trailing, false));
  EXPECT_TRUE(readJpegPayloads(trailing, true));
  // Trailing bytes do not make the strict reader refuse. It stops at the end-of-image marker, and
  // a caller finds the extra bytes by comparing the end with the size.
  const std::optional<JpegSegments> strict = readJpegSegments(trailing);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->end, base.size());
}

TEST(JpegSegments, OnlyKnownMetadataCanBeCarried) {
  const auto payload = [](const QByteArray& segment) { return JpegPayload{quint8(segment[1]), segment.mid(4)}; };
  // No file stands behind this index. The check sees payloads alone, so sizes and offsets are left
  // for the rewrite to verify.
  const QByteArray mpf = mpfSegment({{100, 0}, {50, 90}}, false);
  const QByteArray gainMap = jpegSegment(0xE2, QByteArray("urn:iso:std:iso:ts:21496:-1\0\x01", 29));
  struct Case {
    const char* what;
    QByteArray segment;
    bool plain;    // accepted without a gain map
    bool gainMap;  // accepted with one
  } cases[] = {
      {"JFIF", jpegSegment(0xE0, QByteArray("JFIF\0\x01\x02", 7)), true, true},
      {"JFXX", jpegSegment(0xE0, QByteArray("JFXX\0\x10", 6)), false, false},
      {"Exif", kExif, true, true},
      {"XMP", kXmp, true, true},
      {"extended XMP", jpegSegment(0xE1, QByteArray("http://ns.adobe.com/xmp/extension/\0abc", 38)), false, false},
      {"ICC", kIcc, true, true},
      {"MP index", mpf, false, true},
      {"gain map metadata", gainMap, false, true},
      {"AROT", jpegSegment(0xEA, QByteArray("AROT\0\0\x01", 7)), true, true},
      {"Photoshop", kIptc, true, true},
      {"Adobe", kAdobe, false, false},
      {"comment", kComment, false, false},
      {"APP3", jpegSegment(0xE3, "anything"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The accepted Exif payload goes first to show that one unsupported segment refuses the whole
    // list, even when it is not the first.
    EXPECT_EQ(jpegSegmentsSupported({payload(kExif), payload(c.segment)}, false), c.plain);
    EXPECT_EQ(jpegSegmentsSupported({payload(c.segment)}, true), c.gainMap);
  }
}

TEST(JpegSegments, RewriteCarriesTheSourceMetadataInOrderRightAfterSoi) {
  const QByteArray plain = photoJpeg(3);
  // The source's ICC profile comes after its quantisation tables.
  const qsizetype tables = firstTableAt(plain);
  // The later position is filled first. Inserting the Exif and XMP at 2 beforehand would shift the
  // tables and make the offset measured in the plain file point elsewhere.
  const QByteArray source = insertAt(insertAt(plain, afterSegmentAt(plain, tables), kIcc), 2, kExif + kXmp);
  const std::optional<JpegSegments> read = readJpegSegments(source);
  ASSERT_TRUE(read);
  const QByteArray encoded = insertAt(photoJpeg(4), 2, jpegSegment(0xE1, QByteArray("Exif\0\0encoder", 13)));

  const std::optional<QByteArray> out = rewriteJpegSegments(source, encoded, read->records, read->end);
  ASSERT_TRUE(out);
  // The source's Exif, XMP, JFIF and ICC in source order; the encoder's JFIF and Exif gone.
  const QByteArray body = photoJpeg(4).mid(firstTableAt(photoJpeg(4)));
  // The middle slice, from 2 up to the tables, is the source's own JFIF segment. The profile moves
  // ahead of the tables because all metadata goes right after start-of-image, while its order
  // among the metadata stays the same.
  EXPECT_EQ(*out, QByteArray("\xFF\xD8", 2) + kExif + kXmp + plain.mid(2, tables - 2) + kIcc + body);
  EXPECT_EQ(decodeBytes(*out).size(), QSize(64, 48));

  // Bytes after the source's end of image, without an MP index, are refused;
  // so is an encoded image that does not read.
  const QByteArray trailing = source + "x";
  // The records and the end were read from the source without the extra byte. They still fit,
  // since those bytes are unchanged, and only the mismatch between end and size is left to cause
  // the refusal.
  EXPECT_FALSE(rewriteJpegSegments(trailing, encoded, read->records, read->end));
  EXPECT_FALSE(rewriteJpegSegments(source, encoded.left(encoded.size() - 30), read->records, read->end));
}

TEST(JpegSegments, RewriteMovesTheMultiPictureIndexAndKeepsSecondaryImagesByteForByte) {
  const QByteArray primary = insertAt(photoJpeg(5), 2, kExif);
  const QByteArray secondary = insertAt(photoJpeg(6), 2, kExif);
  const QByteArray third = photoJpeg(8);
  const QByteArray encoded = photoJpeg(9);
  for (const bool little : {false, true}) {
    SCOPED_TRACE(little ? "II" : "MM");
    const QByteArray source = multiPictureFile(primary, {secondary, third}, little);
    const std::optional<JpegSegments> read = readJpegSegments(source);
    ASSERT_TRUE(read);
    ASSERT_TRUE(jpegSegmentsSupported(jpegSegmentPayloads(source, read->records), true));
    EXPECT_FALSE(jpegSegmentsSupported(jpegSegmentPayloads(source, read->records), false));
    const std::optional<QByteArray> out = rewriteJpegSegments(source, encoded, read->records, read->end);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->endsWith(secondary + third));

    const auto u32 = [&](const QByteArray& b, qsizetype at) {
      return little ? qFromLittleEndian<quint32>(b.constData() + at) : qFromBigEndian<quint32>(b.constData() + at);
    };
    // The MP index sits first in both, so its header is at 10.
    const qsizetype newPrimary = out->size() - secondary.size() - third.size();
    // The header is at 10 after start-of-image (2), marker and length (4) and the MPF identifier
    // (4). The entries start 50 further on: TIFF header 8, entry count 2, three IFD entries of 12
    // and the next-IFD offset 4. Each image entry takes 16 bytes, with the size at 4 and the
    // offset at 8.
    const qsizetype entries = 10 + 50;
    EXPECT_EQ(u32(*out, entries + 4), quint32(newPrimary));
    // Offsets count from the MP header, which stays at 10, so each one shifts by exactly the
    // change in the primary's length. If the primary grows by 300 bytes, every secondary offset
    // grows by 300.
    EXPECT_EQ(u32(*out, entries + 16 + 8), u32(source, entries + 16 + 8) + quint32(newPrimary - read->end));
    EXPECT_EQ(u32(*out, entries + 32 + 8), quint32(newPrimary + secondary.size() - 10));
    EXPECT_EQ(u32(*out, entries + 16 + 4), quint32(secondary.size()));
  }
}

TEST(JpegSegments, RewriteRefusesAMultiPictureIndexThatIsNotExactlyRight) {
  const QByteArray primary = photoJpeg(5);
  const QByteArray secondary = photoJpeg(6);
  const QByteArray good = multiPictureFile(primary, {secondary});
  // Positions below are relative to this MP header: the IFD entry count at 8, the three IFD
  // entries at 10, 22 and 34, the next-IFD offset at 46 and the image entries from 50.
  const qsizetype header = 10;
  const auto patched = [&](qsizetype at, const QByteArray& bytes) {
    // Each case overwrites bytes in a fresh copy without changing its length, so the segment still
    // reads and a case has only its own defect.
    QByteArray b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  const auto be32 = [](quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
  };
  const quint32 offset = qFromBigEndian<quint32>(good.constData() + header + 50 + 16 + 8);
  // The entry size must match the image count: two images need 2 * 16 = 32 bytes, not 48. The
  // primary's true size includes the index segment itself, so the size of the file before the
  // index was added is wrong.
  struct Case {
    const char* what;
    QByteArray bytes;
  } cases[] = {
      {"four IFD entries", patched(header + 8, be16(4))},
      {"one image", patched(header + 10 + 12 + 8, be32(1))},
      {"nine images", patched(header + 10 + 12 + 8, be32(9))},
      {"entries of 48 bytes for two images", patched(header + 10 + 24 + 4, be32(48))},
      {"a tag of another kind", patched(header + 10, be16(0xB003))},
      {"a next IFD", patched(header + 46, be32(8))},
      {"little-endian magic in a big-endian index", patched(header + 2, QByteArray("\x2A\0", 2))},
      {"a secondary image one byte late", patched(header + 50 + 16 + 8, be32(offset + 1))},
      {"the primary's size wrong", patched(header + 50 + 4, be32(quint32(primary.size())))},
      {"a secondary image in another format", patched(header + 50 + 16, be32(0x01000000))},
      {"a dependent image", patched(header + 50 + 16 + 12, be16(1))},
      {"bytes after the secondary image", good + "xy"},
      {"the secondary image cut short", good.left(good.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<JpegSegments> read = readJpegSegments(c.bytes);
    // The strict reader does not look inside the index, so it accepts all of these files. The
    // refusal has to come from the rewrite.
    ASSERT_TRUE(read);
    EXPECT_FALSE(rewriteJpegSegments(c.bytes, photoJpeg(9), read->records, read->end));
  }
  // A secondary image with bytes after its own end of image, counted in its size.
  QByteArray padded = multiPictureFile(primary, {secondary + "zz"});
  // Here the index agrees with the file, as the two extra bytes are part of the size it records.
  // Only reading the secondary image through to its own end reveals them.
  const std::optional<JpegSegments> read = readJpegSegments(padded);
  ASSERT_TRUE(read);
  EXPECT_FALSE(rewriteJpegSegments(padded, photoJpeg(9), read->records, read->end));
  // And the good one passes.
  const std::optional<JpegSegments> goodRead = readJpegSegments(good);
  // Uses the same encoded image as the refused cases, which shows that the index and not the
  // encoder's output caused those refusals.
  EXPECT_TRUE(rewriteJpegSegments(good, photoJpeg(9), goodRead->records, goodRead->end));
}

TEST(JpegSegments, StrippedCopyKeepsOnlyPixelsColourAndOrientation) {
  QTemporaryDir dir;
  const QString tagged = dir.filePath(QStringLiteral("tagged.jpg"));
  // A progressive file has several scans with tables between them, so the strip has to go on past
  // the first scan to reach the end.
  const QByteArray progressive = photoJpeg(11, true);
  {
    QFile f(tagged);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(insertAt(progressive, firstTableAt(progressive), kIcc + kAdobe));
  }
  QProcess tool;
  tool.start(QStringLiteral("exiftool"),
             {"-q", "-overwrite_original", "-GPSLatitude=48.856667", "-GPSLatitudeRef=N", "-GPSLongitude=2.352222",
              "-GPSLongitudeRef=E", "-XMP-exif:GPSLatitude=48.856667N", "-XMP-exif:GPSLongitude=2.352222E",
              "-Make=Acme", "-Model=Seer 9", "-SerialNumber=SN123", "-DateTimeOriginal=2021:05:04 10:20:30",
              "-IPTC:City=Paris", "-Comment=taken at home", "-Orientation#=6", tagged});
  ASSERT_TRUE(tool.waitForFinished(60000));
  ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
  QFile in(tagged);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  const QByteArray primary = in.readAll();
  in.close();
  // The tagged image also serves as its own secondary image, so a strip that kept the trailing
  // image would leak the same location and serial number again.
  const QByteArray file = multiPictureFile(primary, {primary});
  // Checks that the tool does find the tags beforehand. Otherwise the empty list expected of the
  // stripped copy would prove nothing.
  ASSERT_FALSE(exiftoolFindings(tagged).isEmpty());

  const std::optional<QByteArray> stripped = stripJpegMetadata(file, 6);
  ASSERT_TRUE(stripped);
  const QString out = dir.filePath(QStringLiteral("shared.jpg"));
  {
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(*stripped);
  }
  EXPECT_EQ(exiftoolFindings(out), QStringList());
  EXPECT_TRUE(stripped->endsWith("\xFF\xD9"));
  const std::optional<std::vector<JpegPayload>> left = readJpegPayloads(*stripped, false);
  ASSERT_TRUE(left);
  std::vector<quint8> markers;
  for (const JpegPayload& p : *left) markers.push_back(p.marker);
  // The new orientation segment comes first, then JFIF, ICC and Adobe in file order. The MP index
  // is an APP2 segment as well, so a single E2 shows that it was dropped while the profile stayed.
  EXPECT_EQ(markers, (std::vector<quint8>{0xE1, 0xE0, 0xE2, 0xEE}));
  // 32 bytes are the identifier (6), the TIFF header (8), the entry count (2), one entry (12) and
  // the next-IFD offset (4).
  EXPECT_EQ(left->at(0).payload.size(), 32);  // the orientation alone
  EXPECT_EQ(decodeBytes(*stripped), decodeBytes(primary));
}

TEST(JpegSegments, StripWritesTheOrientationAloneAndRefusesWhatDoesNotRead) {
  const QByteArray base = insertAt(photoJpeg(), 2, kExif + kComment);
  // The length 0x22 is 34: two length bytes and 32 of payload. The entry is tag 0x0112, type 3 (a
  // 16-bit number), count 1, value 6. The value fills the first half of a 4 byte field, so of the
  // last six zeros two pad it and four are the next-IFD offset.
  const QByteArray orientationSix(
      "\xFF\xE1\x00\x22"
      "Exif\0\0"
      "MM\0\x2A\0\0\0\x08"
      "\0\x01"
      "\x01\x12\0\x03\0\0\0\x01\0\x06"
      "\0\0\0\0\0\0",
      36);
  const QByteArray noMeta = photoJpeg();
  // Orientations 1, 9 and none all give a copy without any Exif segment, since only 2 to 8 are
  // written. An expected value of none means that the strip must refuse the bytes.
  struct Case {
    const char* what;
    QByteArray bytes;
    std::optional<int> orientation;
    std::optional<QByteArray> expected;
  } cases[] = {
      {"orientation 6", base, 6, noMeta.left(2) + orientationSix + noMeta.mid(2)},
      {"orientation 1", base, 1, noMeta},
      {"no orientation", base, std::nullopt, noMeta},
      {"orientation 9", base, 9, noMeta},
      {"three fill bytes before the first segment", noMeta.left(2) + "\xFF\xFF\xFF" + noMeta.mid(2), 1, noMeta},
      {"fill bytes before the end of image", noMeta.left(noMeta.size() - 2) + "\xFF\xFF\xFF\xD9", 1, noMeta},
      {"trailing bytes", noMeta + "\xFF\xD8 more", 1, noMeta},
      {"scan cut short", base.left(base.size() - 9), 1, std::nullopt},
      {"no scan", base.left(firstTableAt(base)) + "\xFF\xD9", 1, std::nullopt},
      {"bad length", base.left(2) + QByteArray("\xFF\xE1\x00\x01", 4) + base.mid(2), 1, std::nullopt},
      {"not a JPEG", QByteArray("GIF89a........"), 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stripJpegMetadata(c.bytes, c.orientation), c.expected);
  }
}

TEST(JpegSegments, PrimaryImageDropsTheIndexTheSecondaryImagesAndOnRequestOtherMetadata) {
  const QByteArray primary =
      insertAt(photoJpeg(5), 2,
               kExif + kXmp + jpegSegment(0xE1, QByteArray("http://ns.adobe.com/xmp/extension/\0x", 36)) +
                   jpegSegment(0xEC, QByteArray("Ducky\0\1", 7)) + jpegSegment(0xFE, "Seen in Paris"));
  const QByteArray file = multiPictureFile(primary, {photoJpeg(6)});
  const std::optional<QByteArray> kept = jpegPrimaryImage(file, true);
  const std::optional<QByteArray> bare = jpegPrimaryImage(file, false);
  ASSERT_TRUE(kept && bare);
  // Taking the index out again must give back the exact bytes from before it was added, the other
  // metadata included.
  EXPECT_EQ(*kept, primary);
  EXPECT_EQ(*bare, insertAt(photoJpeg(5), 2, kExif));
  // The index segment makes the primary inside the file longer than the primary alone, so this cut
  // falls before its end-of-image marker and the copy is refused.
  EXPECT_FALSE(jpegPrimaryImage(file.left(primary.size()), true));
}

}  // namespace
}  // namespace orlimar
