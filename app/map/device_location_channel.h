#pragma once

// What the application and the runner agree on over "orlimar/location": the
// device position. The application's side (OrLocation in location.h) and
// the runner's end (map/location_channel, which documents the behaviour)
// spell it here.
//
// method::fix answers [lat, lon] in WGS-84 micro-degrees or null;
// method::status answers one of the permission names below;
// method::openSettings answers whether the settings were opened.

#include <QStringView>

namespace orlimar::location_channel {

inline constexpr QStringView name = u"orlimar/location";

namespace method {
inline constexpr QStringView fix = u"fix";
inline constexpr QStringView status = u"status";
inline constexpr QStringView openSettings = u"openSettings";
}  // namespace method

namespace permission {
inline constexpr QStringView notDetermined = u"notDetermined";
inline constexpr QStringView denied = u"denied";
inline constexpr QStringView granted = u"granted";
inline constexpr QStringView unknown = u"unknown";
}  // namespace permission

}  // namespace orlimar::location_channel
