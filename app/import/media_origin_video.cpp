/*
 * Finds when and where a video was taken by walking the boxes inside moov through a range reader.
 * videoMetaFromReader locates moov, takes the creation time from mvhd and, if places are wanted,
 * passes the moov payload on to videoGeo. That tries three sources in turn and keeps the first
 * that yields a position: two hold ISO 6709 text and end in parseIso6709, the third holds binary
 * fixed-point numbers. A source that is absent or malformed gives nullopt, and a reader that
 * throws is caught here, so callers see default values instead of an exception.
 */
#include "import/media_origin_video.h"

#include "vault/media/mp4_boxes.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orlimar {

namespace {

// 24107 days (66 years with 17 leap days) of 86400 seconds: movie headers count from 1904,
// OriginMeta from 1970.
constexpr qint64 kSeconds1904To1970 = 2082844800;
constexpr qint64 kMaxLocationBytes = 256;
const QByteArray kLocationKey("com.apple.quicktime.location.ISO6709");

// One signed ISO 6709 number with degreeDigits integer digits of degrees,
// optionally followed by two of minutes and two of seconds.
std::optional<double> iso6709Value(const QString& text, int degreeDigits) {
  const qsizetype point = text.indexOf(u'.');
  // The sign is not a digit, hence the minus one: "+4730.5" has its point at 5 and so 4 integer
  // digits.
  const qsizetype integerDigits = (point < 0 ? text.size() : point) - 1;
  bool ok = false;
  const double value = text.toDouble(&ok);
  if (!ok || integerDigits < 1) return std::nullopt;
  const double sign = value < 0 ? -1.0 : 1.0;
  const double a = std::fabs(value);
  if (integerDigits <= degreeDigits) return value;
  // Degrees and minutes: +4730.5 splits into 47 and 30.5, giving 47 + 30.5 / 60 = 47.508333. The
  // split uses the absolute value and restores the sign last, since floor would push negative
  // values away from zero.
  if (integerDigits == degreeDigits + 2) {
    const double d = std::floor(a / 100);
    return sign * (d + (a - 100 * d) / 60);
  }
  // Degrees, minutes and seconds: +473015 splits into 47, 30 and 15, giving 47.504167.
  if (integerDigits == degreeDigits + 4) {
    const double d = std::floor(a / 10000);
    const double m = std::floor((a - 10000 * d) / 100);
    return sign * (d + m / 60 + (a - 10000 * d - 100 * m) / 3600);
  }
  return std::nullopt;
}

// The 1-based index of the location key in a keys payload.
std::optional<quint32> findKeyIndex(const RangeReader& read, const Box& keys) {
  const QByteArray head = read(keys.start, keys.start + 8);
  if (head.size() < 8) return std::nullopt;
  const quint32 count = u32be(head.constData() + 4);
  qint64 at = keys.start + 8;
  // The count comes from the file, so the box limit and the bytes left in the payload bound the
  // walk as well. Indexes start at 1 because ilst items refer to keys that way.
  for (quint32 index = 1; index <= count && index <= quint32(kMaxBoxesPerRange) && keys.end - at >= 8; ++index) {
    const QByteArray entry = read(at, at + 8);
    if (entry.size() < 8) return std::nullopt;
    const quint32 size = u32be(entry.constData());
    // An entry's size includes its own 8-byte header; a smaller one would stall the walk or land
    // inside the header, a larger one would leave the payload.
    if (size < 8 || size > keys.end - at) return std::nullopt;
    // Comparing the size first means that only an entry of matching length (8 + 36 bytes) has its
    // name read.
    if (size == 8 + kLocationKey.size() && read(at + 8, at + size) == kLocationKey) return index;
    at += size;
  }
  return std::nullopt;
}

// The value of the item for key in an ilst payload, at most 256 bytes.
std::optional<QString> readIlstString(const RangeReader& read, const Box& ilst, quint32 key) {
  qint64 at = ilst.start;
  for (int n = 0; n < kMaxBoxesPerRange && ilst.end - at >= 8; ++n) {
    const QByteArray head = read(at, at + 8);
    if (head.size() < 8) return std::nullopt;
    const quint32 size = u32be(head.constData());
    if (size < 8 || size > ilst.end - at) return std::nullopt;
    // In this list an item's type field holds the number of its key, not a four-character code.
    if (u32be(head.constData() + 4) == key) {
      const auto data = findBox(read, at + 8, at + size, fourcc("data"));
      if (!data) return std::nullopt;
      // The data box's payload opens with 8 bytes of type and locale; only what follows them is
      // text.
      const qint64 length = data->end - data->start - 8;
      if (length <= 0 || length > kMaxLocationBytes) return std::nullopt;
      const QByteArray value = read(data->start + 8, data->end);
      if (value.size() != length) return std::nullopt;
      return QString::fromLatin1(value);
    }
    at += size;
  }
  return std::nullopt;
}

// Reads the QuickTime text box: a 16-bit length, a 16-bit language code, then the ISO 6709 text.
std::optional<std::pair<qint32, qint32>> locationText(const RangeReader& read, const Box& moov) {
  const auto udta = findBox(read, moov.start, moov.end, fourcc("udta"));
  if (!udta) return std::nullopt;
  const auto xyz = findBox(read, udta->start, udta->end, fourcc("\xA9xyz"));
  if (!xyz || xyz->end - xyz->start <= 4) return std::nullopt;
  const QByteArray head = read(xyz->start, xyz->start + 4);
  if (head.size() != 4) return std::nullopt;
  // A stored length that runs past the box is cut to the bytes the box really has after its 4-byte
  // prefix.
  const qint64 length = std::min<qint64>(u16be(head.constData()), xyz->end - xyz->start - 4);
  return parseIso6709(QString::fromLatin1(read(xyz->start + 4, xyz->start + 4 + length)));
}

// Joins the two halves of the metadata: keys gives the number of the location key, ilst the value
// filed under that number. Both must be present.
std::optional<std::pair<qint32, qint32>> locationKeyIn(const RangeReader& read, const Box& meta) {
  // QuickTime's meta holds its children at once, the ISO one after a
  // version and flags word: a child's type at 4..7 tells them apart.
  qint64 children = meta.start + 4;
  // In the ISO layout these four bytes are the first child's size, and a size such as 33 (00 00 00
  // 21) has zero bytes that fail the printable test; in QuickTime's they are a type made of
  // letters.
  const QByteArray type = read(meta.start + 4, meta.start + 8);
  if (type.size() == 4 && std::all_of(type.begin(), type.end(), [](char c) { return c >= 32 && c <= 126; }))
    children = meta.start;
  const auto keys = findBox(read, children, meta.end, fourcc("keys"));
  const auto ilst = findBox(read, children, meta.end, fourcc("ilst"));
  if (!keys || !ilst) return std::nullopt;
  const auto index = findKeyIndex(read, *keys);
  if (!index) return std::nullopt;
  const auto value = readIlstString(read, *ilst, *index);
  return value ? parseIso6709(*value) : std::nullopt;
}

// The location key of moov/meta (cameras) or moov/udta/meta (other writers).
std::optional<std::pair<qint32, qint32>> locationKey(const RangeReader& read, const Box& moov) {
  // A meta box without a usable location does not end the search; the one under udta still gets
  // its turn.
  if (const auto meta = findBox(read, moov.start, moov.end, fourcc("meta")))
    if (auto place = locationKeyIn(read, *meta)) return place;
  const auto udta = findBox(read, moov.start, moov.end, fourcc("udta"));
  const auto meta = udta ? findBox(read, udta->start, udta->end, fourcc("meta")) : std::nullopt;
  return meta ? locationKeyIn(read, *meta) : std::nullopt;
}

// The 3GPP location box moov/udta/loci: version and flags, language, a
// name ending in NUL, a role byte, then longitude, latitude and altitude as
// signed 16.16 fixed-point degrees.
std::optional<std::pair<qint32, qint32>> locationInformation(const RangeReader& read, const Box& moov) {
  const auto udta = findBox(read, moov.start, moov.end, fourcc("udta"));
  const auto loci = udta ? findBox(read, udta->start, udta->end, fourcc("loci")) : std::nullopt;
  if (!loci || loci->end - loci->start > kMaxLocationBytes * 2) return std::nullopt;
  const QByteArray payload = read(loci->start, loci->end);
  // The name starts at offset 6, after 4 bytes of version and flags and 2 of language; searching
  // earlier would hit a zero among the flags. The coordinates start at nul + 2, past the NUL and
  // the role byte, and need 8 bytes.
  const qsizetype nul = payload.indexOf('\0', 6);
  if (nul < 0 || payload.size() - (nul + 2) < 8) return std::nullopt;
  // The cast to a signed type keeps west and south negative; 0x002F8000 is 3112960, and divided by
  // 65536 that is 47.5. Longitude comes first here, unlike in the ISO 6709 text.
  const double lon = qint32(u32be(payload.constData() + nul + 2)) / 65536.0;
  const double lat = qint32(u32be(payload.constData() + nul + 6)) / 65536.0;
  if (std::fabs(lat) > 90 || std::fabs(lon) > 180 || (lat == 0 && lon == 0)) return std::nullopt;
  return std::pair{qint32(std::llround(lat * 1000000.0)), qint32(std::llround(lon * 1000000.0))};
}

}  // namespace

std::optional<std::pair<qint32, qint32>> parseIso6709(const QString& text) {
  // Anchored at the start only, so an altitude or a closing slash may follow. "+47.5+008.25/"
  // gives 47500000 and 8250000.
  static const QRegularExpression pattern(QStringLiteral("^([+-]\\d+(?:\\.\\d+)?)([+-]\\d+(?:\\.\\d+)?)"));
  const auto m = pattern.match(text.trimmed());
  if (!m.hasMatch()) return std::nullopt;
  const auto lat = iso6709Value(m.captured(1), 2);
  const auto lon = iso6709Value(m.captured(2), 3);
  if (!lat || !lon || std::fabs(*lat) > 90 || std::fabs(*lon) > 180 || (*lat == 0 && *lon == 0)) return std::nullopt;
  return std::pair{qint32(std::llround(*lat * 1000000.0)), qint32(std::llround(*lon * 1000000.0))};
}

// The order is the precedence when a file carries several positions. An exception in one source
// ends the search, so later ones are not tried.
std::pair<qint32, qint32> videoGeo(const RangeReader& read, qint64 start, qint64 end) {
  const Box moov{fourcc("moov"), start, end};
  try {
    if (auto place = locationText(read, moov)) return *place;
    if (auto place = locationKey(read, moov)) return *place;
    if (auto place = locationInformation(read, moov)) return *place;
  } catch (...) {}  // a malformed box is a video without a place
  return {OriginMeta::kNoPlace, OriginMeta::kNoPlace};
}

OriginMeta videoMetaFromReader(const RangeReader& read, qint64 length, bool wantPlace) {
  try {
    const auto moov = findBox(read, 0, length, fourcc("moov"));
    if (!moov) return {};
    OriginMeta out;
    if (const auto mvhd = findBox(read, moov->start, moov->end, fourcc("mvhd"))) {
      const QByteArray head = read(mvhd->start, std::min(mvhd->start + 4, mvhd->end));
      // Version 1 of the header stores 64-bit times, other versions are read as 32-bit; either way
      // the creation time follows the 4 bytes of version and flags.
      const bool wide = head.size() == 4 && head[0] == 1;
      const qint64 width = wide ? 8 : 4;
      // A header cut short before its creation time leaves the time unknown.
      const QByteArray created = head.size() == 4 && mvhd->end - mvhd->start >= 4 + width
                                     ? read(mvhd->start + 4, mvhd->start + 4 + width)
                                     : QByteArray();
      if (created.size() == width) {
        const qint64 seconds = wide ? u64be(created.constData()) : qint64(u32be(created.constData()));
        // Times up to and including the start of 1970 stay unknown, which covers an unset 0. The
        // second test keeps the multiplication by 1000 from overflowing.
        if (seconds > kSeconds1904To1970 && seconds - kSeconds1904To1970 <= std::numeric_limits<qint64>::max() / 1000)
          out.timeMs = (seconds - kSeconds1904To1970) * 1000;
      }
    }
    // videoGeo catches its own failures, so a broken location leaves the time already found
    // intact.
    if (wantPlace) std::tie(out.lat, out.lon) = videoGeo(read, moov->start, moov->end);
    return out;
  } catch (...) {
    return {};
  }
}

}  // namespace orlimar
