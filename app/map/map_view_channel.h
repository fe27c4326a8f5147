#pragma once

// What the application and the runner agree on about the native map view:
// the platform view type viewType and the view's own channel
// channelName(viewId). The application's screens (map_screen,
// map_pick_screen) and the runner's view (map_view, which documents the
// behaviour) spell it here.
//
// Creation arguments: key::pins (a list of key::id, key::lat, key::lon),
// key::center (key::lat, key::lon), key::dark and key::pick (a place picker;
// the view draws the same map). Application to the view: method::setCenter
// [lat, lon] (a bad position answers the error code badCenter),
// method::center, method::search (a query; the reply's places carry the
// point form of gallery_commands/geo_candidate_keys.h). The view to the
// application: method::thumb (an id; image bytes back), method::select (ids).

#include <QString>
#include <QStringView>

#include "gallery_commands/geo_candidate_keys.h"

namespace orlimar::map_view_channel {

inline constexpr QStringView viewType = u"orlimar/mkmap";

// The channel of the view with the platform view id `viewId`.
inline QString channelName(qint64 viewId) { return viewType.toString() + QLatin1Char('_') + QString::number(viewId); }

namespace method {
inline constexpr QStringView setCenter = u"setCenter";
inline constexpr QStringView center = u"center";
inline constexpr QStringView search = u"search";
inline constexpr QStringView thumb = u"thumb";
inline constexpr QStringView select = u"select";
}  // namespace method

namespace key {
inline constexpr QStringView pins = u"pins";
inline constexpr QStringView center = u"center";
inline constexpr QStringView dark = u"dark";
inline constexpr QStringView pick = u"pick";
inline constexpr QStringView id = u"id";
inline constexpr QStringView lat = geo_candidate::key::lat;
inline constexpr QStringView lon = geo_candidate::key::lon;
}  // namespace key

inline constexpr QStringView badCenter = u"bad_center";

}  // namespace orlimar::map_view_channel
