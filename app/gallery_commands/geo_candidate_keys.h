#pragma once

// The keys of one place candidate as the map services answer "geocandidates"
// (map/map_services_channel.h) and the map view answers "search"
// (map/map_view_channel.h): key::name and key::addr (strings), the box
// key::latMin … key::lonMax or the point key::lat, key::lon (integers in the
// map datum's micro-degrees). Place search (place_list_port), the place
// picker and the runner's map services spell them through this file.

#include <QStringView>

namespace orlimar::geo_candidate::key {

inline constexpr QStringView name = u"name";
inline constexpr QStringView addr = u"addr";
inline constexpr QStringView latMin = u"latMin";
inline constexpr QStringView latMax = u"latMax";
inline constexpr QStringView lonMin = u"lonMin";
inline constexpr QStringView lonMax = u"lonMax";
inline constexpr QStringView lat = u"lat";
inline constexpr QStringView lon = u"lon";

}  // namespace orlimar::geo_candidate::key
