// Origin time and place of photos and videos written by independent tools
// (exiftool, vips, ffmpeg), the windows a photo's head is read in, the movie
// header's edge cases on hand-built boxes, and truncated and hostile files.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <utility>
#include <vector>

#include "import/media_origin_photo.h"
#include "import/media_origin_video.h"
#include "import/origin_meta.h"
#include "import/testkit/import_test_media.h"
#include "support/qt_print.h"

namespace orlimar {
namespace {

using testing::box;
using testing::makeClip;
using testing::makePhoto;
using testing::mvhd;

// Stands for a missing coordinate, so the expected values below carry it twice where a file has a
// time but no place.
constexpr qint32 kNone = OriginMeta::kNoPlace;

// A QDateTime built without a zone is in local time. EXIF dates are expected the same way, so
// these values move with the machine's time zone together with the code under test.
qint64 localMs(int y, int mo, int d, int h, int mi, int s) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s)).toMSecsSinceEpoch();
}
// For movie creation times, which are expected in UTC and so stay the same on a machine in any
// zone.
qint64 utcMs(int y, int mo, int d, int h, int mi, int s) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc()).toMSecsSinceEpoch();
}

// Ends in 123 milliseconds, while the metadata dates in these tests come out in whole seconds. A
// match therefore shows that the file's own time was used, and that its milliseconds were kept.
constexpr qint64 kFileTimeMs = 1600000000123;

// Sets the file's modification time, the fallback of every case without one.
void stamp(const QString& path) {
  // ReadWrite opens the file without emptying it, and setFileTime needs an open file. WriteOnly
  // alone would truncate the photo that was just made.
  QFile f(path);
  // A failed ASSERT leaves this helper only. The test is marked as failed, but the calling loop
  // goes on to its next statement.
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.setFileTime(QDateTime::fromMSecsSinceEpoch(kFileTimeMs), QFileDevice::FileModificationTime));
}

// Wraps an in-memory reader and notes the ranges asked for, in order, so that a test can check how
// much was read as well as the result. Ends are exclusive: {0, 1048576} is the first MiB.
struct Reads {
  std::vector<std::pair<qint64, qint64>> ranges;
  RangeReader over(const QByteArray& bytes) {
    // The reader holds a pointer to this object, so the Reads must stay alive and in place while
    // the reader is used.
    return [this, read = bytesRangeReader(bytes)](qint64 start, qint64 end) {
      ranges.emplace_back(start, end);
      return read(start, end);
    };
  }
};

// Files made by a tool (a maker taking the path and the tool's arguments) and
// the origin expected of each.
struct MadeFile {
  const char* name;
  // Name inside the shared temporary directory. Cases of one table need different names, or a
  // later one would be made on top of an earlier file.
  const char* file;
  QStringList args;
  OriginMeta expected;
};

// Makes, stamps and reads one file per case through the path-based entry point, which includes the
// fallback to the file's time. A file that cannot be made ends the whole table, because ASSERT
// returns from here.
void expectOrigins(const std::vector<MadeFile>& cases, bool (*make)(const QString&, const QStringList&)) {
  QTemporaryDir dir;
  for (const MadeFile& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(QString::fromLatin1(c.file));
    ASSERT_TRUE(make(path, c.args));
    // Has to follow the making of the file, since the tool's writing sets a new modification time.
    stamp(path);
    EXPECT_EQ(originMetaForPath(path), c.expected);
  }
}

const QStringList kShot{"-DateTimeOriginal=2021:05:04 10:20:30"};
// Coordinates are given as magnitudes, with the hemisphere in a tag of its own. Expected places
// are in millionths of a degree: 48.856667 N becomes 48856667.
const QStringList kParis{"-GPSLatitude=48.856667", "-GPSLatitudeRef=N", "-GPSLongitude=2.352222", "-GPSLongitudeRef=E"};

// Offsets in EXIF and XMP dates are ignored: 10:20:30 with +02:00 is still 10:20:30 local time.
// South and west turn the sign, so 33.8688 S gives -33868800. An all-zero date counts as no date
// and leaves the file's time. The # in the exiftool argument writes that value raw, without the
// tool's own date conversion.
TEST(ImportOrigin, PhotosFromToolsGiveTheirTimeAndPlace) {
  expectOrigins(
      {
          {"EXIF date in local time", "local.jpg", kShot, {localMs(2021, 5, 4, 10, 20, 30), kNone, kNone}},
          {"EXIF date with an offset tag, which is not applied",
           "offset.jpg",
           kShot + QStringList{"-OffsetTimeOriginal=+02:00"},
           {localMs(2021, 5, 4, 10, 20, 30), kNone, kNone}},
          {"EXIF GPS", "paris.jpg", kShot + kParis, {localMs(2021, 5, 4, 10, 20, 30), 48856667, 2352222}},
          {"EXIF GPS south and west",
           "sydney.jpg",
           kShot +
               QStringList{"-GPSLatitude=33.8688", "-GPSLatitudeRef=S", "-GPSLongitude=151.2093", "-GPSLongitudeRef=W"},
           {localMs(2021, 5, 4, 10, 20, 30), -33868800, -151209300}},
          {"the primary directory's date alone",
           "modified.jpg",
           {"-IFD0:ModifyDate=2019:01:02 03:04:05"},
           {localMs(2019, 1, 2, 3, 4, 5), kNone, kNone}},
          {"XMP date and place only",
           "xmp.jpg",
           {"-XMP-exif:DateTimeOriginal=2021:05:04 10:20:30+02:00", "-XMP-exif:GPSLatitude=48.856667 N",
            "-XMP-exif:GPSLongitude=2.352222 W"},
           {localMs(2021, 5, 4, 10, 20, 30), 48856667, -2352222}},
          {"a camera without a clock",
           "zero.jpg",
           {"-DateTimeOriginal#=0000:00:00 00:00:00"},
           {kFileTimeMs, kNone, kNone}},
          {"TIFF-structured raw", "raw.tif", kShot + kParis, {localMs(2021, 5, 4, 10, 20, 30), 48856667, 2352222}},
          {"HEIF",
           "photo.heic",
           kShot + QStringList{"-OffsetTimeOriginal=-05:30"} + kParis,
           {localMs(2021, 5, 4, 10, 20, 30), 48856667, 2352222}},
          {"no metadata", "plain.png", {}, {kFileTimeMs, kNone, kNone}},
      },
      makePhoto);
}

// Neither empty files, nor noise, nor an extension that is no media type may cost an item its
// time: the modification time is used and the place stays unknown.
TEST(ImportOrigin, FilesWithoutMediaMetadataFallBackToTheirModificationTime) {
  QTemporaryDir dir;
  for (const char* name : {"notes.txt", "empty.jpg", "empty.mp4", "garbage.heic"}) {
    SCOPED_TRACE(name);
    const QString path = dir.filePath(QString::fromLatin1(name));
    // Only garbage.heic gets content, 4096 times the letter g. The other three files are empty,
    // whatever their extension.
    ASSERT_TRUE(
        testing::writeFile(path, QByteArray(name).startsWith("garbage") ? QByteArray(4096, 'g') : QByteArray()));
    stamp(path);
    EXPECT_EQ(originMetaForPath(path), (OriginMeta{kFileTimeMs, kNone, kNone}));
  }
  // A missing file has no modification time to fall back to either, so the result is a default
  // OriginMeta.
  EXPECT_EQ(originMetaForPath(dir.filePath(QStringLiteral("missing.jpg"))), OriginMeta{});
}

// The windows end at 1, 4 and 16 MiB, cut to the file's size, and each starts where the one before
// ended, so no byte is read twice. Whether another window is read depends on what was found, on
// the kind of file and on whether a place is wanted.
TEST(ImportOrigin, PhotoHeadsAreReadInGrowingWindowsOnlyAsFarAsNeeded) {
  constexpr qint64 MiB = 1 << 20;
  QTemporaryDir dir;
  const QString jpeg = dir.filePath(QStringLiteral("shot.jpg"));
  const QString tiff = dir.filePath(QStringLiteral("raw.tif"));
  ASSERT_TRUE(makePhoto(jpeg, kShot));
  ASSERT_TRUE(makePhoto(tiff, kShot));
  const QString heic = dir.filePath(QStringLiteral("shot.heic"));
  ASSERT_TRUE(makePhoto(heic, kShot));
  // The zeros make the file longer than the first window. Without them a single read would prove
  // nothing about stopping early.
  const QByteArray bigJpeg = testing::readFile(jpeg) + QByteArray(3 * MiB, '\0');
  // The padding is a box of its own, which keeps the file a valid sequence of boxes. The total
  // lies between 2 and 4 MiB, so the second window ends at the file's size.
  const QByteArray bigHeic = testing::readFile(heic) + testing::box("free", QByteArray(2 * MiB, '\0'));
  const QByteArray tiffBytes = testing::readFile(tiff);
  // A smaller TIFF would fit in the first window and the second read could not happen. The
  // expected ranges also need it to be no larger than 4 MiB.
  ASSERT_GT(tiffBytes.size(), MiB);
  // Five MiB has the third window cut by the end of the file, 4 to 5 MiB. The 20 MiB array below
  // has it end at the 16 MiB limit instead.
  const QByteArray noExif5 = QByteArray(5 * MiB, 'x');
  const QByteArray noExif20 = QByteArray(20 * MiB, 'x');
  struct Case {
    const char* name;
    // A reference to one of the arrays above, which must therefore outlive the table.
    const QByteArray& bytes;
    bool wantPlace;
    // The exact reads in their order; one read more or fewer fails the case.
    std::vector<std::pair<qint64, qint64>> reads;
    bool timed;
  };
  // The same TIFF appears twice: with a place wanted it is read to its end, because its time alone
  // does not settle the search, and without one the first window is enough. The JPEG stops after
  // one window even though a place is wanted and it has none.
  const std::vector<Case> cases = {
      {"a JPEG's time is in its first MiB", bigJpeg, true, {{0, MiB}}, true},
      {"no EXIF: 1, 4 and the rest", noExif5, true, {{0, MiB}, {MiB, 4 * MiB}, {4 * MiB, 5 * MiB}}, false},
      {"never beyond 16 MiB", noExif20, true, {{0, MiB}, {MiB, 4 * MiB}, {4 * MiB, 16 * MiB}}, false},
      {"a TIFF may hold GPS further in", tiffBytes, true, {{0, MiB}, {MiB, tiffBytes.size()}}, true},
      {"so may an HEIF file", bigHeic, true, {{0, MiB}, {MiB, bigHeic.size()}}, true},
      {"unless no place is wanted", tiffBytes, false, {{0, MiB}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, since ranges pile up in it.
    Reads reads;
    const OriginMeta meta = progressiveExifMeta(reads.over(c.bytes), c.bytes.size(), c.wantPlace);
    EXPECT_EQ(reads.ranges, c.reads);
    // At this level 0 means that no time is known. The function gets bytes and a size but no path,
    // so it has no file time to fall back to.
    EXPECT_EQ(meta.timeMs, c.timed ? localMs(2021, 5, 4, 10, 20, 30) : 0);
    // None of these files has GPS tags, including those that are read further in search of them.
    EXPECT_FALSE(meta.hasPlace());
  }
  // Places off: GPS tags are not read.
  const QString paris = dir.filePath(QStringLiteral("paris.jpg"));
  // The same bytes are read with places off and on, so the differing results can only come from
  // the flag.
  ASSERT_TRUE(makePhoto(paris, kShot + kParis));
  const QByteArray parisBytes = testing::readFile(paris);
  EXPECT_FALSE(progressiveExifMeta(bytesRangeReader(parisBytes), parisBytes.size(), false).hasPlace());
  EXPECT_TRUE(progressiveExifMeta(bytesRangeReader(parisBytes), parisBytes.size(), true).hasPlace());
  // A failing reader is nothing known.
  const RangeReader failing = [](qint64, qint64) -> QByteArray { throw std::runtime_error("gone"); };
  // The size of 100 makes the functions ask for bytes and run into the exception. They must catch
  // it and return a default OriginMeta, for one unreadable file must not throw into the caller.
  EXPECT_EQ(progressiveExifMeta(failing, 100, true), OriginMeta{});
  EXPECT_EQ(videoMetaFromReader(failing, 100, true), OriginMeta{});
}

// Works on tags that are already parsed, so no file is needed and odd combinations can be built
// directly. A place is whole or absent: a fault in either coordinate gives none for both.
TEST(ImportOrigin, GpsTagsAndDatesFollowTheirEdgeCases) {
  const auto ratio = [](std::initializer_list<std::pair<qint64, qint64>> values) {
    ExifTag tag;
    for (auto [num, den] : values) tag.values.push_back({num, den, true});
    return tag;
  };
  // A tag with text and no numbers. It serves for the hemisphere letters and, further down, as a
  // longitude of the wrong type.
  const auto text = [](const char* s) { return ExifTag{{}, QString::fromLatin1(s)}; };
  const auto gps = [&](ExifTag lat, const char* latRef, ExifTag lon, const char* lonRef) {
    return ExifTags{{"GPS GPSLatitude", lat},
                    {"GPS GPSLatitudeRef", text(latRef)},
                    {"GPS GPSLongitude", lon},
                    {"GPS GPSLongitudeRef", text(lonRef)}};
  };
  // Degrees, minutes and seconds: 48 + 51/60 + 24/3600 = 48.856667, rounded to 48856667
  // millionths.
  const ExifTag paris = ratio({{48, 1}, {51, 1}, {24, 1}});
  // 2 + 21/60 + 8/3600 = 2.352222.
  const ExifTag east = ratio({{2, 1}, {21, 1}, {8, 1}});
  const ExifTag zero = ratio({{0, 1}, {0, 1}, {0, 1}});
  const std::pair none{kNone, kNone};
  EXPECT_EQ(exifGps(gps(paris, "N", east, "E")), std::pair(48856667, 2352222));
  // Hemisphere letters are accepted in lower case and with spaces around them; " s " and "w" make
  // both values negative.
  EXPECT_EQ(exifGps(gps(paris, " s ", east, "w")), std::pair(-48856667, -2352222));
  // Zero by zero is taken as a position that was not filled in, even with both letters present.
  EXPECT_EQ(exifGps(gps(zero, "N", zero, "E")), none);
  // A latitude of 91 is beyond the pole, and the good longitude is dropped along with it.
  EXPECT_EQ(exifGps(gps(ratio({{91, 1}}), "N", east, "E")), none);
  // The denominator 0 must end in no place and not in a division.
  EXPECT_EQ(exifGps(gps(paris, "N", ratio({{2, 0}}), "E")), none);
  // Text is not converted to a number, even where it reads like one.
  EXPECT_EQ(exifGps(gps(paris, "N", text("2.35"), "E")), none);
  EXPECT_EQ(exifGps(ExifTags{{"GPS GPSLatitude", paris}}), none);

  // A fraction, an offset or other text after the seconds is ignored, and so is leading space.
  // Fields out of range roll over: month 13 of 2021 is January 2022, and day 0 of March at 24:00
  // is the end of 28 February, thus 1 March 0:00. Dashes in place of colons make it no date.
  const struct {
    const char* text;
    std::optional<qint64> ms;
  } dates[] = {
      {"2021:05:04 10:20:30", localMs(2021, 5, 4, 10, 20, 30)},
      {"  2021:05:04 10:20:30.250 trailing", localMs(2021, 5, 4, 10, 20, 30)},
      {"2021:05:04 10:20:30+09:00", localMs(2021, 5, 4, 10, 20, 30)},
      {"2021:13:01 00:00:00", localMs(2022, 1, 1, 0, 0, 0)},
      {"2021:03:00 24:00:00", localMs(2021, 3, 1, 0, 0, 0)},
      {"0000:00:00 00:00:00", std::nullopt},
      {"2021-05-04 10:20:30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& d : dates) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(exifDateMs(QString::fromLatin1(d.text)), d.ms);
  }
}

// Unlike photo dates, creation times are UTC. Degrees with minutes convert as 35 + 41.370/60 =
// 35.6895 and 139 + 41.5/60 = 139.691667. The 3GPP box stores 16.16 fixed point, which loses a
// little: 35.6895 * 65536 is cut to 2338947, and divided back that is 35.689499, hence the
// expected 35689499. The faststart flag puts the movie box before the media data, so both orders
// are covered.
TEST(ImportOrigin, VideosFromFfmpegGiveTheirCreationTimeAndPlace) {
  const QStringList created{"-metadata", "creation_time=2020-01-02T03:04:05Z"};
  expectOrigins(
      {
          {"QuickTime location text, movie after the media data",
           "clip.mov",
           created + QStringList{"-metadata", "location=+35.6895+139.6917+040.123/"},
           {utcMs(2020, 1, 2, 3, 4, 5), 35689500, 139691700}},
          {"location key in degrees and minutes, movie first",
           "keys.mp4",
           created + QStringList{"-metadata", "com.apple.quicktime.location.ISO6709=+3541.370+13941.500/", "-movflags",
                                 "use_metadata_tags+faststart"},
           {utcMs(2020, 1, 2, 3, 4, 5), 35689500, 139691667}},
          {"3GPP location box, no creation time",
           "loci.mp4",
           {"-metadata", "location=+35.6895+139.6917/"},
           {kFileTimeMs, 35689499, 139691696}},
          {"nothing", "plain.mp4", {}, {kFileTimeMs, kNone, kNone}},
      },
      makeClip);
}

// Feeds hand-built boxes to the reader-based function, so a time of 0 is left as it is and not
// replaced by a file time.
TEST(ImportOrigin, MovieHeadersAndLocationsFollowTheirEdgeCases) {
  const QByteArray tokyo = testing::locationText("+35.6895+139.6917/");
  // Another place than the location text above, so the result shows which of the two sources was
  // used.
  const QByteArray key = testing::locationKeyMeta("+48.8567+002.3522/");
  const QByteArray ftyp = box("ftyp", "isom0000");
  struct Case {
    const char* name;
    QByteArray file;
    OriginMeta expected;
  };
  // Seconds from 1904, where movie headers start counting, to 1970. A header value of this plus
  // 86400 is one day after 1970, or 86400000 ms.
  const qint64 epoch1904 = 2082844800;
  // Header times up to and including 1970 count as unknown, and a 64-bit value with its top bit
  // set must not pass as a time. A broken header does not cost the place, nor a broken location
  // text the key. The key value of 300 bytes is the 18 characters of a good location and 282
  // spaces, so its length is what rules it out.
  const std::vector<Case> cases = {
      {"creation time 0", ftyp + box("moov", mvhd(0)), {}},
      {"creation at 1970 exactly", ftyp + box("moov", mvhd(epoch1904)), {}},
      {"one second later", ftyp + box("moov", mvhd(epoch1904 + 1)), {1000, kNone, kNone}},
      {"64-bit time", ftyp + box("moov", mvhd(epoch1904 + 86400, true)), {86400000, kNone, kNone}},
      {"64-bit time with its top bit set", ftyp + box("moov", mvhd(quint64(1) << 63 | 5, true)), {}},
      {"a movie header cut short keeps the place",
       ftyp + box("moov", box("mvhd", QByteArray(6, '\0')) + box("udta", tokyo)),
       {0, 35689500, 139691700}},
      {"a last box of size 0 runs to the end",
       ftyp + testing::be32(0) + "moov" + mvhd(epoch1904 + 1),
       {1000, kNone, kNone}},
      {"64-bit box sizes", ftyp + testing::largeBox("moov", mvhd(epoch1904 + 1)), {1000, kNone, kNone}},
      {"the location text wins over the key",
       ftyp + box("moov", mvhd(epoch1904 + 1) + box("udta", tokyo) + key),
       {1000, 35689500, 139691700}},
      {"an unparsable location text falls back to the key",
       ftyp + box("moov", mvhd(epoch1904 + 1) + box("udta", testing::locationText("here")) + key),
       {1000, 48856700, 2352200}},
      {"a key value of 300 bytes is no place",
       ftyp + box("moov", testing::locationKeyMeta("+48.8567+002.3522/" + QByteArray(282, ' '))),
       {}},
      {"no movie box", ftyp + box("mdat", QByteArray(64, '\0')), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(videoMetaFromReader(bytesRangeReader(c.file), c.file.size(), true), c.expected);
  }

  // A movie box after 64 MiB of media data: the media data's header is the
  // only read before it.
  constexpr qint64 kMedia = qint64(64) << 20;
  const QByteArray moov = box("moov", mvhd(epoch1904 + 1));
  // A box size includes its own 8-byte header, hence kMedia + 8. The sum still fits the 32-bit
  // field.
  const QByteArray head = ftyp + testing::be32(quint32(kMedia + 8)) + "mdat";
  Reads reads;
  // Stands in for a file of more than 64 MiB without allocating it: the head and the movie box are
  // real, and what lies between them is made up on request.
  const RangeReader sparse = [&](qint64 start, qint64 end) {
    reads.ranges.emplace_back(start, end);
    const qint64 moovAt = head.size() + kMedia;
    if (end <= head.size()) return head.mid(start, end - start);
    if (start >= moovAt) return moov.mid(start - moovAt, end - start);
    // A read touching the media data still gets the length it asked for, so the parser carries on
    // and the check of the ranges below reports it.
    return QByteArray(int(end - start), '\0');
  };
  // Places are off here, and the time alone must still lead the parser past the media data to the
  // movie box.
  EXPECT_EQ(videoMetaFromReader(sparse, head.size() + kMedia + moov.size(), false).timeMs, 1000);
  // Every read must lie wholly before the media data's content or start at the movie box or later.
  for (auto [start, end] : reads.ranges) EXPECT_TRUE(end <= head.size() || start >= head.size() + kMedia);
}

// The number of digits before the point selects the form: 35.6895 is degrees, 3541.370 degrees and
// minutes, 354122 degrees, minutes and seconds. The last gives 35 + 41/60 + 22/3600 = 35.689444. A
// latitude with three digits fits none of them, a sign is required, and 90 and 180 are still
// allowed while 90.0001 is not.
TEST(ImportOrigin, Iso6709TextsParseInTheirThreeForms) {
  const struct {
    const char* text;
    std::optional<std::pair<qint32, qint32>> place;
  } cases[] = {
      {"+35.6895+139.6917+040.123/", std::pair(35689500, 139691700)},
      {"+3541.370+13941.500/", std::pair(35689500, 139691667)},
      {"+354122+1394130/", std::pair(35689444, 139691667)},
      {"-33.8688+151.2093/", std::pair(-33868800, 151209300)},
      {"+035.6895+139.6917/", std::nullopt},
      {"+00.0000+000.0000/", std::nullopt},
      {"+90.0000+180.0000/", std::pair(90000000, 180000000)},
      {"+90.0001+000.0000/", std::nullopt},
      {"35.6895+139.6917/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIso6709(QString::fromLatin1(c.text)), c.place);
  }
}

// Truncated and hostile files: never a crash, never a time.
TEST(ImportOrigin, TruncatedAndHostileFilesGiveNothing) {
  QTemporaryDir dir;
  const QString jpeg = dir.filePath(QStringLiteral("paris.jpg"));
  const QString heic = dir.filePath(QStringLiteral("paris.heic"));
  ASSERT_TRUE(makePhoto(jpeg, kShot + kParis));
  ASSERT_TRUE(makePhoto(heic, kShot + kParis));
  const QByteArray jpegBytes = testing::readFile(jpeg);
  const QByteArray heicBytes = testing::readFile(heic);
  // Where the date text starts. The first case below keeps five more bytes, so the date breaks off
  // after "2021:".
  const qsizetype jpegDate = jpegBytes.indexOf("2021:05:04");
  // Without the date the index would be -1, and the cut would leave four bytes and test something
  // else.
  ASSERT_GT(jpegDate, 0);
  // The HEIF block is found through its item's location, not by its marker.
  QByteArray unmarked = heicBytes;
  // The tool may write either byte order, so both are tried. The length 6 is given because the
  // marker contains zero bytes that would otherwise end the string.
  for (const char* tiff : {"MM", "II"})
    if (const qsizetype at = unmarked.indexOf(QByteArray("Exif\0\0", 6) + tiff); at >= 0) unmarked[at] = 'X';
  // indexOf gives -1 for no match, so only two misses add up to -2.
  ASSERT_EQ(unmarked.indexOf(QByteArray("Exif\0\0MM", 8)) + unmarked.indexOf(QByteArray("Exif\0\0II", 8)), -2);
  // With the marker destroyed the full time and place still come out, which proves the way through
  // the item's location.
  EXPECT_EQ(exifOrigin(unmarked, true).meta, (OriginMeta{localMs(2021, 5, 4, 10, 20, 30), 48856667, 2352222}));

  // The header is 8 bytes long: byte order, the number 42 (the character *) and the offset of the
  // first directory. The offset 8 points right behind the header, where ifd0 is appended.
  const auto tiff = [](const QByteArray& ifd0) { return QByteArray("MM\0*", 4) + testing::be32(8) + ifd0; };
  // One directory entry of 12 bytes, big-endian to match the MM header: tag, type, count, and a
  // value or offset.
  const auto entry = [](quint16 tag, quint16 type, quint32 count, quint32 value) {
    QByteArray e(4, '\0');
    qToBigEndian(tag, e.data());
    qToBigEndian(type, e.data() + 2);
    return e + testing::be32(count) + testing::be32(value);
  };
  // The entry count in front of a directory with one entry, as two big-endian bytes.
  const QByteArray one("\0\1", 2);
  // Several cases aim at arithmetic: a date of 20 bytes at offset 0xFFFFFFFC ends at 16 if the sum
  // is done in 32 bits, which looks valid. The directory at offset 8 that points to offset 8 would
  // be followed for ever without a guard.
  const struct {
    const char* name;
    QByteArray bytes;
  } photos[] = {
      {"JPEG cut before its date", jpegBytes.left(jpegDate + 5)},
      {"JPEG cut in its markers", jpegBytes.left(5)},
      {"HEIF cut in its boxes", heicBytes.left(200)},
      {"an entry count beyond the data", tiff(QByteArray("\xFF\xFF", 2) + entry(0x0132, 2, 20, 8))},
      {"the Exif directory far beyond the end", tiff(one + entry(0x8769, 4, 1, 0xFFFFFFF0))},
      {"the Exif directory pointing at itself", tiff(one + entry(0x8769, 4, 1, 8))},
      {"a date of 2^32-1 characters", tiff(one + entry(0x0132, 2, 0xFFFFFFFF, 8))},
      {"a date at an offset past the end", tiff(one + entry(0x0132, 2, 20, 0xFFFFFFFC))},
      {"a GPS directory of ratios beyond the end",
       tiff(one + entry(0x8825, 4, 1, 26) + one + entry(2, 5, 3, 0xFFFFFFF8))},
      {"an XMP packet without its end", QByteArray("<x:xmpmeta exif:DateTimeOriginal=\"2021")},
      {"HEIF whose item lies past the end",
       box("ftyp", "heic0000") + box("meta", QByteArray(4, '\0') +
                                                 box("iinf", QByteArray(4, '\0') + one +
                                                                 box("infe", QByteArray("\2\0\0\0\0\1\0\0Exif", 12))) +
                                                 box("iloc", QByteArray("\1\0\0\0\x44\0\0\1\0\1\0\0\0\0\0\1", 16) +
                                                                 testing::be32(0x7FFFFFF0) + testing::be32(10)))},
      {"HEIF whose item count is huge",
       box("ftyp", "heic0000") +
           box("meta", QByteArray(4, '\0') + box("iloc", QByteArray("\2\0\0\0\x44\0", 6) + testing::be32(0xFFFFFFFF)))},
  };
  for (const auto& c : photos) {
    SCOPED_TRACE(c.name);
    // The same bytes go in twice, first whole and then through the growing windows, because the
    // two entry points must agree on damaged input.
    EXPECT_EQ(exifOrigin(c.bytes, true).meta, OriginMeta{});
    EXPECT_EQ(progressiveExifMeta(bytesRangeReader(c.bytes), c.bytes.size(), true), OriginMeta{});
  }

  // A proper first box, so a case fails by what follows it and not by its beginning.
  const QByteArray ftyp = box("ftyp", "isom0000");
  // Sizes and counts are what is wrong here. A size of 4 is less than the 8-byte header and would
  // not carry a parser forward properly. A movie box of 16 has room for only the header of the box
  // inside it. The count of 2^32-1 comes with no entries at all, so it must not be used to reserve
  // memory or to loop.
  const struct {
    const char* name;
    QByteArray bytes;
  } movies[] = {
      {"a box smaller than its header", ftyp + testing::be32(4) + "moov" + mvhd(1 << 31)},
      {"a box running past the end", ftyp + testing::be32(0xFFFFFFFF) + "moov" + mvhd(1 << 31)},
      {"a negative 64-bit size", ftyp + testing::be32(1) + "moov" + testing::be64(quint64(1) << 63) + mvhd(1 << 31)},
      {"a movie header running past the movie", ftyp + testing::be32(16) + "moov" + mvhd(1 << 31)},
      {"a key count of 2^32-1",
       ftyp + box("moov", box("meta", box("keys", testing::be32(0) + testing::be32(0xFFFFFFFF))))},
      {"a key entry larger than its box",
       ftyp + box("moov", box("meta", box("keys", testing::be32(0) + testing::be32(1) + testing::be32(4096) + "mdta") +
                                          box("ilst", {})))},
      {"an empty file", QByteArray()},
  };
  for (const auto& c : movies) {
    SCOPED_TRACE(c.name);
    // Places are on, so the location boxes are searched as well as the movie header.
    EXPECT_EQ(videoMetaFromReader(bytesRangeReader(c.bytes), c.bytes.size(), true), OriginMeta{});
  }
}

}  // namespace
}  // namespace orlimar
