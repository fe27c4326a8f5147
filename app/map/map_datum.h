#pragma once

// The map datum. The vault keeps every geotag in WGS-84; the runner's map view and map services
// work in the datum of the system map, which inside the China box is GCJ-02 (the WGS-84 position
// moved by the published offset formula on the Krasovsky 1940 ellipsoid) and WGS-84 everywhere
// else. Every coordinate sent to the map is converted with wgs84ToMapMicro first; every coordinate
// that comes back (a centre, a search result, a candidate box) goes through mapToWgs84Micro or
// mapBoundsToWgs84 before it is stored or compared with the vault's geotags.
//
//   const MicroDegrees pin = wgs84ToMapMicro(item.latitude, item.longitude);
//
// Pure functions without state or failure; any thread.

#include "gallery_commands/place_list_port.h"

#include <cstdint>

namespace orlimar {

// A position in micro-degrees (degrees × 1,000,000).
struct MicroDegrees {
  int64_t lat = 0;
  int64_t lon = 0;
  friend bool operator==(const MicroDegrees&, const MicroDegrees&) = default;
};

// A position in degrees.
struct Degrees {
  double lat = 0;
  double lon = 0;
};

// The rectangle where the map datum differs from WGS-84, both ends inclusive, in degrees. Every
// point inside is shifted, also those in neighbouring countries.
inline constexpr double kShiftLonMin = 72.004;
inline constexpr double kShiftLonMax = 137.8347;
inline constexpr double kShiftLatMin = 0.8293;
inline constexpr double kShiftLatMax = 55.8271;

bool insideShiftBox(Degrees position);

// WGS-84 micro-degrees to the map datum; unchanged outside the box.
MicroDegrees wgs84ToMapMicro(int64_t lat, int64_t lon);
// The map datum back to WGS-84 (three fixed-point passes); a map position outside the box is
// returned unchanged, so a round trip right at the box's edge need not come back exactly.
MicroDegrees mapToWgs84Micro(int64_t lat, int64_t lon);
// The box enclosing the four corners of a map-datum box, each converted to WGS-84.
GeoBox mapBoundsToWgs84(const GeoBox& box);

// The shift itself in degrees, and its two raw offset terms (x = lon − 105, y = lat − 35).
Degrees wgs84ToGcj02(Degrees position);
double gcjLatDelta(double x, double y);
double gcjLonDelta(double x, double y);

}  // namespace orlimar
