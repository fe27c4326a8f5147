#pragma once

// The video side of the origin: the movie header's creation time and the
// place, read box by box through a range reader: the QuickTime location text
// (moov/udta/"\xA9xyz"), else the ISO 6709 key of moov/meta (or of
// moov/udta/meta), else the 3GPP location box (moov/udta/loci).

#include <QString>

#include <optional>
#include <utility>

#include "import/origin_meta.h"

namespace orlimar {

// "±DD.dd±DDD.dd", also with minutes ("±DDMM.mm") or minutes and seconds
// ("±DDMMSS.ss") packed into the integer digits, to micro-degrees; anything
// after the longitude (altitude, "/") is ignored. None for malformed text,
// a latitude beyond ±90 or longitude beyond ±180, or both 0.
std::optional<std::pair<qint32, qint32>> parseIso6709(const QString& text);

// The place of a movie from its moov payload [start, end); kNoPlace for both
// when it has none or the reader fails.
std::pair<qint32, qint32> videoGeo(const RangeReader& read, qint64 start, qint64 end);

}  // namespace orlimar
