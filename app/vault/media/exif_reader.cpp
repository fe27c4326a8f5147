/*
 * Finds the EXIF block in a photo's bytes, reads its directories into named tags, and picks single
 * values and XMP properties out for callers. readPhotoExif drives it: exifBase chooses the search
 * by container and gives the start of the TIFF structure, then a TiffReader on that base reads the
 * primary directory first, since it holds the pointers to the Exif and GPS directories. tagName
 * decides which entries are kept, and readValue turns them into numbers and printed text. The XMP
 * functions work apart from this, on text searched for in the raw bytes.
 */
#include "vault/media/exif_reader.h"

#include "vault/media/mp4_boxes.h"

#include <QRegularExpression>
#include <QStringList>
#include <QtEndian>

#include <iterator>
#include <numeric>

namespace orlimar {

namespace {

// The same tag number can mean different things in different directories, so lookups take the
// directory and the number together.
enum class Ifd { image, exif, gps };

constexpr quint16 kExifPointer = 0x8769;
constexpr quint16 kGpsPointer = 0x8825;
// Bounds on what a count in the bytes may ask for: a tag with more than 4096 values is dropped
// whole, while a directory or iloc table with more than 1024 entries is read up to that many.
constexpr quint32 kMaxValues = 4096;
constexpr int kMaxEntries = 1024;

struct TagName {
  Ifd ifd;
  quint16 tag;
  const char* name;
};

// For the image and exif directories this is also the filter: a tag without a row here is left out
// of the result. GPS tags are kept with or without one.
constexpr TagName kTags[] = {
    {Ifd::image, 0x010F, "Image Make"},           {Ifd::image, 0x0110, "Image Model"},
    {Ifd::image, 0x0112, "Image Orientation"},    {Ifd::image, 0x0132, "Image DateTime"},
    {Ifd::exif, 0x9003, "EXIF DateTimeOriginal"}, {Ifd::exif, 0x9004, "EXIF DateTimeDigitized"},
    {Ifd::exif, 0x9010, "EXIF OffsetTime"},       {Ifd::exif, 0x9011, "EXIF OffsetTimeOriginal"},
    {Ifd::exif, 0x829D, "EXIF FNumber"},          {Ifd::exif, 0x8827, "EXIF ISOSpeedRatings"},
    {Ifd::exif, 0x829A, "EXIF ExposureTime"},     {Ifd::exif, 0x9204, "EXIF ExposureBiasValue"},
    {Ifd::exif, 0x920A, "EXIF FocalLength"},      {Ifd::exif, 0xA405, "EXIF FocalLengthIn35mmFilm"},
    {Ifd::exif, 0xA434, "EXIF LensModel"},        {Ifd::gps, 0x0000, "GPS GPSVersionID"},
    {Ifd::gps, 0x0001, "GPS GPSLatitudeRef"},     {Ifd::gps, 0x0002, "GPS GPSLatitude"},
    {Ifd::gps, 0x0003, "GPS GPSLongitudeRef"},    {Ifd::gps, 0x0004, "GPS GPSLongitude"},
    {Ifd::gps, 0x0005, "GPS GPSAltitudeRef"},     {Ifd::gps, 0x0006, "GPS GPSAltitude"},
    {Ifd::gps, 0x0007, "GPS GPSTimeStamp"},       {Ifd::gps, 0x001D, "GPS GPSDateStamp"},
};

QString tagName(Ifd ifd, quint16 tag) {
  for (const TagName& t : kTags)
    if (t.ifd == ifd && t.tag == tag) return QString::fromLatin1(t.name);
  // Tag 31 becomes "1f", then "001f", then "001F"; toUpper applies to the digits alone, so the
  // "0x" stays in lower case.
  if (ifd == Ifd::gps)
    return QStringLiteral("GPS GPSTag0x") + QString::number(tag, 16).rightJustified(4, u'0').toUpper();
  return {};
}

// A TIFF structure starting at base inside bytes; offsets are relative to
// base and never reach past the end of bytes.
class TiffReader {
 public:
  // Keeps a reference to bytes, which must outlive the reader. header() has to succeed before the
  // other calls: it sets the byte order and proves that the offset firstDirectory() reads is
  // there.
  TiffReader(const QByteArray& bytes, qsizetype base) : data_(bytes), base_(base) {}

  bool header() {
    if (!has(0, 8)) return false;
    const char* p = data_.constData() + base_;
    if (p[0] == 'I' && p[1] == 'I')
      little_ = true;
    else if (p[0] == 'M' && p[1] == 'M')
      little_ = false;
    else
      return false;
    // Read in the byte order just set; in the wrong one 42 would come out as 10752.
    return u16(2) == 42;
  }
  quint32 firstDirectory() const { return u32(4); }

  // Reads the tags of the directory at offset into tags; answers the Exif
  // and GPS directories it points to (only the primary directory does).
  struct Pointers {
    std::optional<quint32> exif;
    std::optional<quint32> gps;
  };
  // The link to a following directory is not read, so a second image's tags can't replace the
  // primary one's. Pointers are handed back instead of followed here, so directories that point at
  // each other can't cause a loop.
  Pointers readDirectory(quint32 offset, Ifd ifd, ExifTags& tags) const {
    Pointers out;
    if (!has(offset, 2)) return out;
    const int count = std::min<int>(u16(offset), kMaxEntries);
    for (int i = 0; i < count; ++i) {
      // Entries of 12 bytes follow the 16-bit count: in a directory at offset 8, entry 1 starts at
      // 8 + 2 + 12 = 22 and its value field at 30. The sum is 64-bit because an offset near the
      // 32-bit limit would wrap.
      const quint64 at = quint64(offset) + 2 + quint64(i) * 12;
      // A directory cut short keeps the entries read before the cut.
      if (!has(at, 12)) break;
      const quint16 tag = u16(at);
      const quint16 type = u16(at + 2);
      const quint32 n = u32(at + 4);
      if (ifd == Ifd::image && (tag == kExifPointer || tag == kGpsPointer)) {
        // Types 4 and 13 hold a 32-bit offset in the entry itself. A pointer of another type is
        // passed over, and its directory is then not read.
        if ((type == 4 || type == 13) && n >= 1) (tag == kExifPointer ? out.exif : out.gps) = u32(at + 8);
        continue;
      }
      const QString name = tagName(ifd, tag);
      if (name.isEmpty()) continue;
      // An unreadable value drops this tag alone. When a directory repeats a tag, the later
      // readable entry replaces the earlier one.
      if (auto value = readValue(type, n, at + 8)) tags.insert(name, *value);
    }
    return out;
  }

 private:
  // Each subtraction comes after the check that keeps it from wrapping below zero. With 100 bytes
  // and base 12, offset 80 and length 8 just fit (12 + 80 + 8 = 100); length 9 does not.
  bool has(quint64 offset, quint64 length) const {
    return offset <= quint64(data_.size()) && length <= quint64(data_.size()) - offset &&
           quint64(base_) <= quint64(data_.size()) - offset - length;
  }
  // The readers below check nothing themselves: has() must have covered the bytes first.
  quint16 u16(quint64 offset) const {
    const auto* p = reinterpret_cast<const uchar*>(data_.constData() + base_ + offset);
    return little_ ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
  }
  quint32 u32(quint64 offset) const {
    const auto* p = reinterpret_cast<const uchar*>(data_.constData() + base_ + offset);
    return little_ ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
  }
  uchar byte(quint64 offset) const { return uchar(data_[qsizetype(base_ + offset)]); }

  // field is the offset of the entry's 4-byte value field, which the caller has checked. A count
  // of 0 gives a tag without values, which exifRatio and exifInt answer with none.
  std::optional<ExifTag> readValue(quint16 type, quint32 n, quint64 field) const {
    static constexpr int kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8};
    if (type == 0 || type >= std::size(kSizes) || n > kMaxValues) return std::nullopt;
    const quint64 length = quint64(kSizes[type]) * n;
    // Up to 4 bytes sit in the field itself, as one short does; anything longer is elsewhere and
    // the field holds its offset, as for three ratios of 8 bytes (24).
    const quint64 at = length <= 4 ? field : u32(field);
    if (!has(at, length)) return std::nullopt;
    ExifTag out;
    if (type == 2) {
      QByteArray raw = data_.mid(base_ + qsizetype(at), qsizetype(n));
      // The count includes the closing NUL and sometimes padding after it, neither of which
      // belongs to the text.
      if (const qsizetype nul = raw.indexOf('\0'); nul >= 0) raw.truncate(nul);
      out.text = QString::fromUtf8(raw);
      return out;
    }
    QStringList printed;
    for (quint32 i = 0; i < n; ++i) {
      const quint64 p = at + quint64(i) * kSizes[type];
      ExifNumber v;
      switch (type) {
        case 1:
        case 7:
          v.num = byte(p);
          break;
        case 6:
          // The narrow signed type restores the sign before widening: 0xFF becomes -1, not 255.
          // The signed cases below do the same.
          v.num = qint8(byte(p));
          break;
        case 3:
          v.num = u16(p);
          break;
        case 8:
          v.num = qint16(u16(p));
          break;
        case 4:
          v.num = u32(p);
          break;
        case 9:
          v.num = qint32(u32(p));
          break;
        case 5:
          v = {qint64(u32(p)), qint64(u32(p + 4)), true};
          break;
        case 10:
          v = {qint64(qint32(u32(p))), qint64(qint32(u32(p + 4))), true};
          break;
        default:
          continue;
      }
      out.values.push_back(v);
      if (v.ratio) {
        // Only the printed form is reduced, values keep the stored pair: 10/2500 prints as "1/250"
        // and 50/10 as "5". For 0/0 the divisor is 0, which the checks for g > 1 keep from being
        // divided by.
        const qint64 g = std::gcd(v.num, v.den);
        const qint64 num = g > 1 ? v.num / g : v.num;
        const qint64 den = g > 1 ? v.den / g : v.den;
        printed << (den == 1 ? QString::number(num) : QStringLiteral("%1/%2").arg(num).arg(den));
      } else {
        printed << QString::number(v.num);
      }
    }
    // One value prints bare, several as a list such as "[40, 26, 46]", and none as "[]".
    out.text = printed.size() == 1 ? printed.front()
                                   : QLatin1Char('[') + printed.join(QStringLiteral(", ")) + QLatin1Char(']');
    return out;
  }

  const QByteArray& data_;
  qsizetype base_;
  bool little_ = true;
};

// The lengths are given because these contain NUL bytes, at which a plain C string would end.
const QByteArray kExifHeader("Exif\0\0", 6);
const QByteArray kTiffLittle("II*\0", 4);
const QByteArray kTiffBig("MM\0*", 4);

bool tiffAt(const QByteArray& bytes, qint64 at) {
  // With fewer than 4 bytes the right side is negative, so this also refuses position 0.
  if (at < 0 || at > bytes.size() - 4) return false;
  const QByteArrayView head(bytes.constData() + at, 4);
  return head == kTiffLittle || head == kTiffBig;
}

// Walks the segments from just after the two-byte start marker to the first "Exif" one. Whether a
// TIFF header follows is left to TiffReader::header().
std::optional<qsizetype> jpegExifBase(const QByteArray& bytes) {
  const auto byte = [&](qsizetype i) { return uchar(bytes[i]); };
  qsizetype at = 2;
  while (at + 4 <= bytes.size() && byte(at) == 0xFF) {
    const uchar marker = byte(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // These markers stand alone; reading a length after them would throw the walk off.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // image data: no EXIF block before it
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by the next at 20.
    const qsizetype length = (qsizetype(byte(at + 2)) << 8) | byte(at + 3);
    if (length < 2) break;
    // XMP uses the same marker, so the header text decides. The TIFF structure starts after marker
    // (2), length (2) and header (6): at 12 for a segment at 2.
    if (marker == 0xE1 && length >= 8 && at + 4 + 6 <= bytes.size() &&
        QByteArrayView(bytes.constData() + at + 4, 6) == kExifHeader)
      return at + 10;
    at += 2 + length;
  }
  return std::nullopt;
}

// The "Exif" item of an HEIF file: meta/iinf names its id, meta/iloc its
// place; the item starts with the offset of the TIFF header after it.
std::optional<qsizetype> heifExifBase(const QByteArray& bytes) {
  const RangeReader read = bytesRangeReader(bytes);
  const auto meta = findBox(read, 0, bytes.size(), fourcc("meta"));
  // meta starts with 4 bytes of version and flags, and its child boxes come after them.
  if (!meta || meta->end - meta->start < 4) return std::nullopt;
  const auto iinf = findBox(read, meta->start + 4, meta->end, fourcc("iinf"));
  const auto iloc = findBox(read, meta->start + 4, meta->end, fourcc("iloc"));
  if (!iinf || !iloc) return std::nullopt;
  const char* d = bytes.constData();

  // iinf: version, flags and the entry count, then "infe" boxes.
  if (iinf->end - iinf->start < 6) return std::nullopt;
  // The entry count takes 2 bytes in version 0 and 4 in later ones, after the 4 bytes of version
  // and flags.
  const qint64 entriesAt = iinf->start + (d[iinf->start] == 0 ? 6 : 8);
  std::optional<quint32> exifItem;
  forEachBox(read, entriesAt, iinf->end, [&](const Box& infe) {
    if (infe.type != fourcc("infe") || infe.end - infe.start < 4) return true;
    const int version = uchar(d[infe.start]);
    if (version < 2) return true;
    const qint64 idBytes = version == 2 ? 2 : 4;
    // Version and flags, the id, a 2-byte protection index and the 4-byte type must fit: 12 bytes
    // in version 2, 14 with the wider id.
    if (infe.end - infe.start < 4 + idBytes + 2 + 4) return true;
    const quint32 id = version == 2 ? u16be(d + infe.start + 4) : u32be(d + infe.start + 4);
    if (u32be(d + infe.start + 4 + idBytes + 2) == fourcc("Exif")) exifItem = id;
    return !exifItem;
  });
  if (!exifItem) return std::nullopt;

  // iloc: sizes of its fields, then per item its extents.
  qint64 p = iloc->start;
  const qint64 end = iloc->end;
  const auto need = [&](qint64 n) { return n >= 0 && end - p >= n; };
  // Reads a big-endian number and moves p past it. Width 0 gives 0 without moving, which is how
  // fields the table leaves out are read.
  const auto take = [&](int width) -> std::optional<quint64> {
    if (!need(width)) return std::nullopt;
    quint64 v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | uchar(d[p + i]);
    p += width;
    return v;
  };
  const auto version = take(1);
  if (!version || *version > 2 || !take(3)) return std::nullopt;
  const auto sizes = take(2);
  if (!sizes) return std::nullopt;
  // Four widths packed into 4 bits each: 0x4400 means 4-byte offsets and lengths, no base offset
  // and no index.
  const int offsetSize = int(*sizes >> 12 & 0xF), lengthSize = int(*sizes >> 8 & 0xF);
  const int baseSize = int(*sizes >> 4 & 0xF), indexSize = *version >= 1 ? int(*sizes & 0xF) : 0;
  const auto validWidth = [](int w) { return w == 0 || w == 4 || w == 8; };
  if (!validWidth(offsetSize) || !validWidth(lengthSize) || !validWidth(baseSize) || !validWidth(indexSize))
    return std::nullopt;
  const auto count = take(*version < 2 ? 2 : 4);
  if (!count) return std::nullopt;
  for (quint64 i = 0; i < *count && i < quint64(kMaxEntries); ++i) {
    const auto id = take(*version < 2 ? 2 : 4);
    std::optional<quint64> method = 0;
    if (*version >= 1) method = take(2);
    const auto reference = take(2);
    const auto base = take(baseSize);
    const auto extents = take(2);
    if (!id || !method || !reference || !base || !extents) return std::nullopt;
    std::optional<quint64> firstOffset;
    // Extents of other items are read through as well, since the next item's place is known only
    // by passing them.
    for (quint64 e = 0; e < *extents; ++e) {
      if (indexSize && !take(indexSize)) return std::nullopt;
      const auto offset = take(offsetSize);
      if (!offset || !take(lengthSize)) return std::nullopt;
      if (e == 0) firstOffset = offset;
    }
    if (*id != *exifItem) continue;
    // Only an item stored at a plain file offset in this same file can be found here; exifBase
    // then still tries its search for the header text.
    if ((*method & 0xF) != 0 || *reference != 0 || !firstOffset) return std::nullopt;
    const quint64 item = *base + *firstOffset;
    if (item > quint64(bytes.size()) || quint64(bytes.size()) - item < 4) return std::nullopt;
    // The item's first 4 bytes say how much to skip after them: with the item at 1000 and a skip
    // of 6, the TIFF header is at 1010.
    const quint64 tiff = item + 4 + u32be(d + item);
    if (tiff > quint64(bytes.size()) || !tiffAt(bytes, qint64(tiff))) return std::nullopt;
    return qsizetype(tiff);
  }
  return std::nullopt;
}

// Where the TIFF structure of the EXIF block starts; none without one.
std::optional<qsizetype> exifBase(const QByteArray& bytes) {
  if (bytes.size() >= 4 && uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xD8) return jpegExifBase(bytes);
  if (tiffAt(bytes, 0)) return 0;
  if (bytes.size() >= 8 && bytes.mid(4, 4) == "ftyp")
    if (auto base = heifExifBase(bytes)) return base;
  // Other containers carry the block as "Exif\0\0" and a TIFF header.
  const QByteArrayView head(bytes.constData(), std::min<qsizetype>(bytes.size(), 1 << 20));
  // Searches the first MiB. The header text may turn up by chance, so a hit without a TIFF header
  // right after it is passed over.
  for (qsizetype at = head.indexOf(kExifHeader); at >= 0; at = head.indexOf(kExifHeader, at + 1))
    if (tiffAt(bytes, at + 6)) return at + 6;
  return std::nullopt;
}

}  // namespace

ExifTags readPhotoExif(const QByteArray& bytes) {
  ExifTags tags;
  const auto base = exifBase(bytes);
  if (!base) return tags;
  TiffReader tiff(bytes, *base);
  if (!tiff.header()) return tags;
  const auto pointers = tiff.readDirectory(tiff.firstDirectory(), Ifd::image, tags);
  if (pointers.exif) tiff.readDirectory(*pointers.exif, Ifd::exif, tags);
  if (pointers.gps) tiff.readDirectory(*pointers.gps, Ifd::gps, tags);
  return tags;
}

// The pointer leads into tags and is good only while they live unchanged. The null for a missing
// tag can go straight into exifRatio or exifInt.
const ExifTag* exifTag(const ExifTags& tags, const char* name) {
  auto it = tags.find(QString::fromLatin1(name));
  return it == tags.end() ? nullptr : &*it;
}

std::optional<double> exifRatio(const ExifTag* tag) {
  if (!tag || tag->values.empty()) return std::nullopt;
  const ExifNumber& v = tag->values.front();
  if (!v.ratio) return double(v.num);
  if (v.den == 0) return std::nullopt;
  return double(v.num) / double(v.den);
}

// 7/2 gives 3 and -7/2 gives -3.
std::optional<int> exifInt(const ExifTag* tag) {
  if (!tag || tag->values.empty()) return std::nullopt;
  const ExifNumber& v = tag->values.front();
  if (!v.ratio) return int(v.num);
  if (v.den == 0) return std::nullopt;
  return int(v.num / v.den);  // C++ division truncates toward zero
}

QByteArray findXmpPacket(const QByteArray& bytes) {
  const qsizetype start = bytes.indexOf("<x:xmpmeta");
  if (start < 0) return {};
  static const QByteArray close("</x:xmpmeta>");
  const qsizetype end = bytes.indexOf(close, start);
  // With the opening at 100 and the closing tag at 300, 300 + 12 - 100 = 212 bytes are taken,
  // closing tag included.
  return end < 0 ? bytes.mid(start) : bytes.mid(start, end + close.size() - start);
}

std::optional<QString> xmpProperty(const QByteArray& packet, const QString& property) {
  if (packet.isEmpty()) return std::nullopt;
  const QString text = QString::fromUtf8(packet);
  const QString name = QRegularExpression::escape(property);
  // The leading space or "<" keeps the name from matching the tail of a longer one. The two groups
  // serve the two quote styles; an empty attribute gives an empty string, not none.
  const QRegularExpression attribute(QStringLiteral("[\\s<]%1\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')").arg(name));
  if (const auto m = attribute.match(text); m.hasMatch())
    return (m.capturedLength(1) ? m.captured(1) : m.captured(2)).trimmed();
  // The name must be followed by a space or ">", so a longer name that begins the same doesn't
  // match. A value with nested elements, such as a list, doesn't match either.
  const QRegularExpression element(QStringLiteral("<%1(?:\\s[^>]*)?>([^<]*)</%1>").arg(name));
  if (const auto m = element.match(text); m.hasMatch()) return m.captured(1).trimmed();
  return std::nullopt;
}

}  // namespace orlimar
