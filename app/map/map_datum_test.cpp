#include "map/map_datum.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

struct Worked {
  const char* place;
  MicroDegrees wgs;
  MicroDegrees map;
};

// Positions with their map-datum values worked out by hand from the offset formula.
const Worked kWorked[] = {
    {"Beijing", {39908700, 116397500}, {39910103, 116403744}},
    {"Osaka (inside the box, outside China)", {34693700, 135502300}, {34693022, 135508162}},
    {"Paris", {48856600, 2352200}, {48856600, 2352200}},
    {"Tokyo (east of the box)", {35689500, 139691700}, {35689500, 139691700}},
    {"South pole corner", {-90000000, -180000000}, {-90000000, -180000000}},
};

TEST(MapDatum, WorkedValuesBothWays) {
  for (const Worked& w : kWorked) {
    SCOPED_TRACE(w.place);
    EXPECT_EQ(wgs84ToMapMicro(w.wgs.lat, w.wgs.lon), w.map);
    EXPECT_EQ(mapToWgs84Micro(w.map.lat, w.map.lon), w.wgs);
  }
}

TEST(MapDatum, BoxEdgesAreInside) {
  // Each corner of the box is shifted; just past it nothing is.
  EXPECT_NE(wgs84ToMapMicro(829300, 72004000), (MicroDegrees{829300, 72004000}));
  EXPECT_NE(wgs84ToMapMicro(55827100, 137834700), (MicroDegrees{55827100, 137834700}));
  EXPECT_EQ(wgs84ToMapMicro(829299, 72004000), (MicroDegrees{829299, 72004000}));
  EXPECT_EQ(wgs84ToMapMicro(55827100, 137834701), (MicroDegrees{55827100, 137834701}));
  // A shifted value that lands outside the box comes back as it is.
  const MicroDegrees edge = wgs84ToMapMicro(829300, 72004000);
  if (!insideShiftBox({edge.lat / 1e6, edge.lon / 1e6})) EXPECT_EQ(mapToWgs84Micro(edge.lat, edge.lon), edge);
}

TEST(MapDatum, RoundTripInsideTheBoxWithinAMicroDegree) {
  for (int64_t lat = 5000000; lat <= 50000000; lat += 4500000) {
    for (int64_t lon = 80000000; lon <= 130000000; lon += 5000000) {
      const MicroDegrees m = wgs84ToMapMicro(lat, lon);
      const MicroDegrees back = mapToWgs84Micro(m.lat, m.lon);
      EXPECT_LE(std::abs(back.lat - lat), 1) << lat << "," << lon;
      EXPECT_LE(std::abs(back.lon - lon), 1) << lat << "," << lon;
    }
  }
}

TEST(MapDatum, BoundsStraddlingTheEdgeStayOrdered) {
  // West half outside the box (unchanged), east half inside (shifted).
  const GeoBox box{30000000, 20000000, 80000000, 60000000};
  const GeoBox out = mapBoundsToWgs84(box);
  EXPECT_GE(out.latMax, out.latMin);
  EXPECT_GE(out.lonMax, out.lonMin);
  EXPECT_EQ(out.lonMin, 60000000);
  const MicroDegrees ne = mapToWgs84Micro(30000000, 80000000);
  const MicroDegrees se = mapToWgs84Micro(20000000, 80000000);
  EXPECT_EQ(out.lonMax, std::max(ne.lon, se.lon));
  EXPECT_EQ(out.latMax, std::max<int64_t>(30000000, ne.lat));

  const GeoBox paris{48900000, 48800000, 2400000, 2300000};
  EXPECT_EQ(mapBoundsToWgs84(paris), paris);
}

}  // namespace
}  // namespace orlimar
