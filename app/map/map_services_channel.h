#pragma once

// What the application and the runner agree on over "orlimar/map": map
// services without a visible map. The application's callers (map_services,
// map_install, the map card) and the runner's service (map_channel, which
// documents the behaviour) spell it here.
//
// method::geocandidates takes the query text and answers a list of place
// candidates (gallery_commands/geo_candidate_keys.h, the box form);
// method::place takes key::lat and key::lon and answers a place name or
// null; method::snapshot takes key::lat, key::lon, key::w, key::h and
// key::dark and answers PNG bytes or null. Positions are micro-degrees in
// the map datum.

#include <QStringView>

#include "gallery_commands/geo_candidate_keys.h"

namespace orlimar::map_services_channel {

inline constexpr QStringView name = u"orlimar/map";

namespace method {
inline constexpr QStringView geocandidates = u"geocandidates";
inline constexpr QStringView place = u"place";
inline constexpr QStringView snapshot = u"snapshot";
}  // namespace method

namespace key {
inline constexpr QStringView lat = geo_candidate::key::lat;
inline constexpr QStringView lon = geo_candidate::key::lon;
inline constexpr QStringView w = u"w";
inline constexpr QStringView h = u"h";
inline constexpr QStringView dark = u"dark";
}  // namespace key

}  // namespace orlimar::map_services_channel
