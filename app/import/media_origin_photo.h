#pragma once

// The photo side of the origin: capture time and GPS position from the EXIF
// block (XMP when the block has none), read from a byte prefix of the file.

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>

#include "import/origin_meta.h"
#include "vault/media/exif_reader.h"

namespace orlimar {

// "YYYY:MM:DD HH:MM:SS" (anything after the seconds ignored) in ms since
// 1970, read as this device's local time. The six numbers are the camera's
// wall clock; its offset tags are not applied, so a photo shows the time its
// camera showed wherever it is viewed. Values beyond their range carry into
// the next unit (month 13 is January of the next year); none when it does not
// match or the year is 0 (cameras without a clock).
std::optional<qint64> exifDateMs(const QString& text);

// The GPS directory's position in micro-degrees; kNoPlace for both when a
// coordinate is missing, malformed (a zero denominator), beyond ±90/±180 or
// when both are 0.
std::pair<qint32, qint32> exifGps(const ExifTags& tags);

struct ExifOrigin {
  OriginMeta meta;
  bool gpsPresent = false;  // the block carries GPS tags (read or not)
};

// The origin from EXIF: DateTimeOriginal, else DateTime, as wall-clock time
// (exifDateMs); the XMP dates (their zone suffix likewise not applied) and
// position when EXIF has none.
// Without wantPlace, no place and gpsPresent false.
ExifOrigin exifOrigin(const QByteArray& bytes, bool wantPlace);

// Whether a GPS block may lie further into a file of which bytes is the head:
// TIFF-structured files (camera raws) and ISO base media files (HEIF).
bool farGpsPossible(const QByteArray& bytes);

}  // namespace orlimar
