#pragma once

// When and where a photo or video was taken, as the import stores it with
// every new item: the EXIF block of a photo, the movie header of a video,
// else the file's modification time.
//
//   OriginMeta meta = originMetaForPath(path);          // blocking, any thread
//   OriginMeta fromClipboard = exifMetaFromBytes(bytes); // EXIF only
//
// Files are read through a range reader, only the bytes needed: at most 16 MiB
// of a photo's head, box headers and a few small values of a video. Nothing
// here throws: every failure ends in the nothing-known value (or, for a path,
// the modification time).

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "engine/async/future.h"
#include "vault/media/range_reader.h"

namespace orlimar {

struct OriginMeta {
  static constexpr qint32 kNoPlace = std::numeric_limits<qint32>::min();
  qint64 timeMs = 0;      // ms since 1970 UTC; below 1 means unknown
  qint32 lat = kNoPlace;  // micro-degrees; kNoPlace for none (both or neither)
  qint32 lon = kNoPlace;
  bool hasTime() const { return timeMs >= 1; }
  bool hasPlace() const { return lat != kNoPlace && lon != kNoPlace; }
  bool operator==(const OriginMeta&) const = default;
};

// Whether places are read at all: the committed "geoIndexEnabled" setting.
bool originPlacesWanted();

// The origin of the file at path: photos (by name) from EXIF, videos from
// the movie header, others not opened; a missing time becomes the file's
// modification time. Blocking; safe on any thread.
OriginMeta originMetaForPath(const QString& path);
// The same on the global thread pool; never fails.
engine::Future<OriginMeta> originMetaForPathAsync(const QString& path);

// EXIF only (no file time), from complete image bytes, places per the setting.
OriginMeta exifMetaFromBytes(const QByteArray& bytes);

// A photo's head in windows of 1, 4 and 16 MiB, reading only bytes not yet
// held; stops as soon as the answer cannot improve. A failing reader gives
// the nothing-known value.
OriginMeta progressiveExifMeta(const RangeReader& read, qint64 length, bool wantPlace);

// A video's creation time (moov/mvhd; 0 when unset, before 1970 or cut
// short) and place (the QuickTime location text, else the ISO 6709 key of
// moov/meta). A failing reader gives the nothing-known value.
OriginMeta videoMetaFromReader(const RangeReader& read, qint64 length, bool wantPlace);

}  // namespace orlimar
