/*
 * Positions come and go as integer micro-degrees and are worked on as degrees in doubles. The
 * forward shift adds offsets from two formulas of polynomial and sine terms, scaled from metres to
 * degrees at the point's latitude. The way back repeats the forward shift on a guess and takes off
 * the remaining error. Boxes are converted by sending their four corners the way back.
 */
#include "map/map_datum.h"

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

constexpr double kPi = 3.141592653589793;
// Krasovsky 1940: the semi-major axis in metres and the eccentricity squared.
constexpr double kAxis = 6378245.0;
constexpr double kEccentricity2 = 0.006693421622965943;
// Equals kAxis * (1 - kEccentricity2), so the three constants must change together.
constexpr double kAxisTimesOneMinusE2 = 6335552.717000426;
constexpr double kMicro = 1000000.0;

// Rounds to the nearest unit; a plain cast would cut 48858399.9999 down by one.
int64_t toMicro(double degrees) { return static_cast<int64_t>(std::llround(degrees * kMicro)); }

double periodicTerms(double x) { return (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0; }

}  // namespace

bool insideShiftBox(Degrees p) {
  return p.lon >= kShiftLonMin && p.lon <= kShiftLonMax && p.lat >= kShiftLatMin && p.lat <= kShiftLatMax;
}

double gcjLatDelta(double x, double y) {
  double d = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::abs(x));
  d += periodicTerms(x);
  d += (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
  d += (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y * kPi / 30.0)) * 2.0 / 3.0;
  return d;
}

double gcjLonDelta(double x, double y) {
  double d = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::abs(x));
  d += periodicTerms(x);
  d += (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0;
  d += (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0;
  return d;
}

Degrees wgs84ToGcj02(Degrees p) {
  if (!insideShiftBox(p)) return p;
  double dLat = gcjLatDelta(p.lon - 105.0, p.lat - 35.0);
  double dLon = gcjLonDelta(p.lon - 105.0, p.lat - 35.0);
  const double radLat = p.lat / 180.0 * kPi;
  const double s = std::sin(radLat);
  const double magic = 1.0 - kEccentricity2 * s * s;
  const double sqrtMagic = std::sqrt(magic);
  // Metres become degrees through the radius of curvature along the meridian; the next line uses
  // the radius of the parallel, which shrinks with the cosine of the latitude.
  dLat = (dLat * 180.0) / (kAxisTimesOneMinusE2 / (magic * sqrtMagic) * kPi);
  dLon = (dLon * 180.0) / (kAxis / sqrtMagic * std::cos(radLat) * kPi);
  return {p.lat + dLat, p.lon + dLon};
}

MicroDegrees wgs84ToMapMicro(int64_t lat, int64_t lon) {
  const Degrees p{static_cast<double>(lat) / kMicro, static_cast<double>(lon) / kMicro};
  // Returns the integers themselves, so nothing is rounded outside the box.
  if (!insideShiftBox(p)) return {lat, lon};
  const Degrees g = wgs84ToGcj02(p);
  return {toMicro(g.lat), toMicro(g.lon)};
}

MicroDegrees mapToWgs84Micro(int64_t lat, int64_t lon) {
  const Degrees m{static_cast<double>(lat) / kMicro, static_cast<double>(lon) / kMicro};
  if (!insideShiftBox(m)) return {lat, lon};
  Degrees g = m;
  for (int pass = 0; pass < 3; ++pass) {
    const Degrees s = wgs84ToGcj02(g);
    g.lat -= s.lat - m.lat;
    g.lon -= s.lon - m.lon;
  }
  return {toMicro(g.lat), toMicro(g.lon)};
}

GeoBox mapBoundsToWgs84(const GeoBox& box) {
  // The shift varies from place to place, so a converted rectangle is no longer one; two opposite
  // corners could miss part of it.
  const MicroDegrees corners[] = {mapToWgs84Micro(box.latMin, box.lonMin), mapToWgs84Micro(box.latMin, box.lonMax),
                                  mapToWgs84Micro(box.latMax, box.lonMin), mapToWgs84Micro(box.latMax, box.lonMax)};
  int64_t latMax = corners[0].lat, latMin = corners[0].lat, lonMax = corners[0].lon, lonMin = corners[0].lon;
  for (const MicroDegrees& c : corners) {
    latMax = std::max(latMax, c.lat);
    latMin = std::min(latMin, c.lat);
    lonMax = std::max(lonMax, c.lon);
    lonMin = std::min(lonMin, c.lon);
  }
  // Limits the value before narrowing, so that it cannot wrap round.
  const auto clamp32 = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  return GeoBox{clamp32(latMax), clamp32(latMin), clamp32(lonMax), clamp32(lonMin)};
}

}  // namespace orlimar
