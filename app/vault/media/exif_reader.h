#pragma once

// The EXIF block of a photo, read from a byte prefix of the file: a JPEG
// (its APP1 "Exif" segment), a TIFF-structured file (camera raws) or an
// HEIF/ISO base media file (its "Exif" item, else the first "Exif" header
// found near the start). Nothing outside the given bytes is touched: every
// offset, count and length is checked against them, so a truncated or
// hostile block yields the tags read so far, or none.
//
//   ExifTags tags = readPhotoExif(head);
//   if (const ExifTag* t = exifTag(tags, "EXIF DateTimeOriginal")) use(t->text);
//
// Pure functions; any thread.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

namespace orlimar {

// One value of a numeric tag: an integer (byte, short, long) or a ratio.
struct ExifNumber {
  qint64 num = 0;
  qint64 den = 1;
  bool ratio = false;
  bool operator==(const ExifNumber&) const = default;
};

// A tag as read: its values (numeric tags) and its text (text tags; for
// numeric ones the values printed, ratios as "1/250").
struct ExifTag {
  std::vector<ExifNumber> values;
  QString text;
};

// Tags by their directory and name joined by a space: "Image …" for the
// primary image directory (Make, Model, DateTime, Orientation), "EXIF …"
// for the Exif directory (DateTimeOriginal, DateTimeDigitized, OffsetTime,
// OffsetTimeOriginal, FNumber, ISOSpeedRatings, ExposureTime,
// ExposureBiasValue, FocalLength, FocalLengthIn35mmFilm, LensModel) and
// "GPS …" for every tag of the GPS directory (GPSLatitudeRef, GPSLatitude,
// GPSLongitudeRef, GPSLongitude, GPSAltitude, …; unnamed ones as
// "GPS GPSTag0x001F").
using ExifTags = QHash<QString, ExifTag>;

// The tags of the first EXIF block in bytes; empty without one.
ExifTags readPhotoExif(const QByteArray& bytes);

const ExifTag* exifTag(const ExifTags& tags, const char* name);
// The first value as a double: a ratio with a non-zero denominator or an
// integer; none for a missing or empty tag and a zero denominator.
std::optional<double> exifRatio(const ExifTag* tag);
// The first value as an int: an integer, or a ratio truncated toward zero;
// none for a missing or empty tag and a zero denominator.
std::optional<int> exifInt(const ExifTag* tag);

// The first XMP packet in bytes, from "<x:xmpmeta" to its closing tag (or
// to the end of bytes when cut short); empty without one.
QByteArray findXmpPacket(const QByteArray& bytes);
// The trimmed text of a property ("exif:DateTimeOriginal", "xmp:CreateDate")
// written as an attribute or as a simple element; none when absent.
std::optional<QString> xmpProperty(const QByteArray& packet, const QString& property);

}  // namespace orlimar
