/*
 * Finds when and where a photo was taken from its EXIF tags, and falls back to XMP for what they
 * lack. progressiveExifMeta reads a growing prefix of the data and has exifOrigin parse all of it
 * at each step, until the answer is good enough or the limit is reached. Dates pass through
 * wallClockMs, and a date that cannot be read is stored as 0. Coordinates are held in millionths
 * of a degree, and only as a complete pair.
 */
#include "import/media_origin_photo.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// The window grows fourfold from 1 MiB, so at most three sizes are tried: 1, 4 and 16 MiB.
constexpr qint64 kFirstWindow = 1 << 20;
constexpr qint64 kLastWindow = 16 << 20;

// A wall-clock date-time whose fields may exceed their ranges, in ms since
// 1970 in local time.
std::optional<qint64> wallClockMs(int year, int month, int day, qint64 seconds) {
  // The patterns also match an all-zero date, which ends here.
  if (year < 1) return std::nullopt;
  // Excess carries over: 2021:02:30 starts at February 1, adds 29 days and becomes March 2. A time
  // of 24:00:00 is 86400 seconds, which adds one day and leaves 0 for the clock.
  const QDate date =
      QDate(year, 1, 1).addMonths(month - 1).addDays(qint64(day) - 1 + qint64(std::floor(seconds / 86400.0)));
  const qint64 rest = seconds - qint64(std::floor(seconds / 86400.0)) * 86400;
  const QTime time = QTime(0, 0).addSecs(int(rest));
  if (!date.isValid()) return std::nullopt;
  const QDateTime at(date, time);
  if (!at.isValid()) return std::nullopt;
  return at.toMSecsSinceEpoch();
}

// XMP dates: "2021-05-04T10:20:30", with seconds, fraction and zone
// optional; like the EXIF dates, the wall clock without its zone.
std::optional<qint64> xmpDateMs(const QString& text) {
  // The pattern has no end anchor, so a zone after the time is ignored. Missing seconds are
  // captured as empty text and convert to 0: "2021-05-04T10:20+02:00" gives 37200 seconds.
  static const QRegularExpression pattern(
      QStringLiteral("^(\\d{4})[-:](\\d{2})[-:](\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:\\.\\d+)?)?"));
  const auto m = pattern.match(text.trimmed());
  if (!m.hasMatch()) return std::nullopt;
  const qint64 seconds =
      m.captured(4).toLongLong() * 3600 + m.captured(5).toLongLong() * 60 + m.captured(6).toLongLong();
  return wallClockMs(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), seconds);
}

std::optional<qint32> microDegrees(double degrees, double limit) {
  // The limit is at most 180, so the result stays within 180,000,000 and fits a qint32.
  if (!std::isfinite(degrees) || std::fabs(degrees) > limit) return std::nullopt;
  return qint32(std::llround(degrees * 1000000.0));  // halves away from zero
}

std::optional<qint32> gpsMicroDeg(const ExifTag* coordinate, const ExifTag* reference, QChar negative, double limit) {
  if (!coordinate || coordinate->values.empty()) return std::nullopt;
  double degrees = 0;
  const double scale[] = {1.0, 60.0, 3600.0};
  for (size_t i = 0; i < std::min<size_t>(3, coordinate->values.size()); ++i) {
    const ExifNumber& v = coordinate->values[i];
    // One value that is no ratio, or has a zero denominator, voids the whole coordinate; the
    // degrees are not used alone.
    if (!v.ratio || v.den == 0) return std::nullopt;
    // Degrees, minutes and seconds add up: 48/1, 51/1, 24/1 give 48 + 0.85 + 0.006667, stored as
    // 48856667. Fewer than three values are accepted.
    degrees += double(v.num) / double(v.den) / scale[i];
  }
  if (reference && reference->text.trimmed().toUpper().startsWith(negative)) degrees = -degrees;
  return microDegrees(degrees, limit);
}

// XMP coordinates: "48,51.4N" or "48,51,24N" (degrees, minutes[, seconds]).
std::optional<qint32> xmpMicroDeg(const std::optional<QString>& text, QChar positive, QChar negative, double limit) {
  if (!text) return std::nullopt;
  static const QRegularExpression pattern(
      QStringLiteral("^(\\d+(?:\\.\\d+)?)(?:,(\\d+(?:\\.\\d+)?))?(?:,(\\d+(?:\\.\\d+)?))?\\s*([NSEWnsew])$"));
  const auto m = pattern.match(text->trimmed());
  if (!m.hasMatch()) return std::nullopt;
  const QChar ref = m.captured(4).at(0).toUpper();
  // The letter must belong to the axis asked for, so an E in a latitude is refused.
  if (ref != positive && ref != negative) return std::nullopt;
  // Absent minutes or seconds are empty captures and count as 0. "48,51.4N" gives 48 + 51.4 / 60,
  // stored as 48856667.
  double degrees = m.captured(1).toDouble() + m.captured(2).toDouble() / 60.0 + m.captured(3).toDouble() / 3600.0;
  if (ref == negative) degrees = -degrees;
  return microDegrees(degrees, limit);
}

std::pair<qint32, qint32> placeOrNone(std::optional<qint32> lat, std::optional<qint32> lon) {
  // Half a position is none, and exactly 0, 0 counts as unset. A zero on one axis alone is kept.
  if (!lat || !lon || (*lat == 0 && *lon == 0)) return {OriginMeta::kNoPlace, OriginMeta::kNoPlace};
  return {*lat, *lon};
}

QString tagText(const ExifTags& tags, const char* name) {
  const ExifTag* tag = exifTag(tags, name);
  return tag ? tag->text : QString();
}

}  // namespace

std::optional<qint64> exifDateMs(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^(\\d{4}):(\\d{2}):(\\d{2})\\s+(\\d{2}):(\\d{2}):(\\d{2})"));
  const auto m = pattern.match(text.trimmed());
  if (!m.hasMatch()) return std::nullopt;
  const qint64 seconds =
      m.captured(4).toLongLong() * 3600 + m.captured(5).toLongLong() * 60 + m.captured(6).toLongLong();
  return wallClockMs(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), seconds);
}

std::pair<qint32, qint32> exifGps(const ExifTags& tags) {
  return placeOrNone(gpsMicroDeg(exifTag(tags, "GPS GPSLatitude"), exifTag(tags, "GPS GPSLatitudeRef"), u'S', 90),
                     gpsMicroDeg(exifTag(tags, "GPS GPSLongitude"), exifTag(tags, "GPS GPSLongitudeRef"), u'W', 180));
}

ExifOrigin exifOrigin(const QByteArray& bytes, bool wantPlace) {
  ExifOrigin out;
  const ExifTags tags = readPhotoExif(bytes);
  // Presence alone chooses the tag: an unreadable DateTimeOriginal does not fall back to Image
  // DateTime, but XMP is still tried.
  const bool original = exifTag(tags, "EXIF DateTimeOriginal");
  if (original || exifTag(tags, "Image DateTime")) {
    const auto ms = exifDateMs(tagText(tags, original ? "EXIF DateTimeOriginal" : "Image DateTime"));
    // Dates before 1970 are clamped to 0, the same value as an unreadable date.
    out.meta.timeMs = std::max<qint64>(0, ms.value_or(0));
  }
  if (wantPlace) {
    // Set by any GPS tag, even when no coordinates can be read from it; progressiveExifMeta then
    // keeps reading in the hope of a larger window.
    out.gpsPresent =
        std::any_of(tags.keyBegin(), tags.keyEnd(), [](const QString& key) { return key.startsWith(u"GPS GPS"); });
    std::tie(out.meta.lat, out.meta.lon) = exifGps(tags);
  }
  if (out.meta.hasTime() && (!wantPlace || out.meta.hasPlace())) return out;

  // Photos tagged by editing software may carry their dates and position in
  // XMP only.
  const QByteArray xmp = findXmpPacket(bytes);
  if (xmp.isEmpty()) return out;
  if (!out.meta.hasTime()) {
    for (const char* property : {"exif:DateTimeOriginal", "photoshop:DateCreated", "xmp:CreateDate"}) {
      if (auto text = xmpProperty(xmp, QString::fromLatin1(property))) {
        out.meta.timeMs = std::max<qint64>(0, xmpDateMs(*text).value_or(0));
        // The first property present decides, even if its date cannot be read.
        break;
      }
    }
  }
  if (wantPlace && !out.meta.hasPlace()) {
    const auto lat = xmpProperty(xmp, QStringLiteral("exif:GPSLatitude"));
    const auto lon = xmpProperty(xmp, QStringLiteral("exif:GPSLongitude"));
    out.gpsPresent = out.gpsPresent || lat || lon;
    // Both coordinates are taken from XMP together, so a latitude from EXIF is never paired with a
    // longitude from XMP.
    std::tie(out.meta.lat, out.meta.lon) =
        placeOrNone(xmpMicroDeg(lat, u'N', u'S', 90), xmpMicroDeg(lon, u'E', u'W', 180));
  }
  return out;
}

bool farGpsPossible(const QByteArray& bytes) {
  if (bytes.size() <= 11) return false;
  // TIFF data begins with II or MM, and ISO media files such as HEIF have ftyp at byte 4. Both
  // locate their contents by offsets, which may point far beyond the first window.
  return bytes.startsWith("II") || bytes.startsWith("MM") || bytes.mid(4, 4) == "ftyp";
}

OriginMeta progressiveExifMeta(const RangeReader& read, qint64 length, bool wantPlace) {
  try {
    QByteArray held;
    qint64 window = kFirstWindow;
    bool farChecked = false;
    OriginMeta best;
    for (;;) {
      const qint64 end = std::min(window, length);
      if (held.size() < end) {
        const QByteArray more = read(held.size(), end);
        // Only the missing part is requested, and anything beyond it is cut off, so held never
        // grows past the window.
        held.append(more.left(qsizetype(end - held.size())));
      }
      ExifOrigin parsed = exifOrigin(held, wantPlace);
      // A larger window that yields nothing keeps the result of the one before.
      if (!parsed.meta.hasTime() && !parsed.meta.hasPlace()) parsed.meta = best;
      if (parsed.meta.hasPlace() || end >= length || window >= kLastWindow) return parsed.meta;
      // A time without GPS tags is normally final. Only for the formats farGpsPossible names is
      // one more window read: a long TIFF is parsed at 1 and 4 MiB, then returned if nothing
      // changed.
      if (parsed.meta.hasTime() && !parsed.gpsPresent) {
        if (!wantPlace || farChecked) return parsed.meta;
        farChecked = true;
        if (!farGpsPossible(held)) return parsed.meta;
      }
      window *= 4;
      best = parsed.meta;
    }
  } catch (...) {
    // A failure in reading or parsing gives an empty result, without what earlier windows had
    // found.
    return {};
  }
}

}  // namespace orlimar
