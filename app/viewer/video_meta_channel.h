#pragma once

// What the application and the runner agree on over "orlimar/video_meta":
// facts about a video the viewer plays. The viewer's callers (video page,
// live photo, videoDetailsFromReply) and the runner's service
// (video_meta_service, which documents the behaviour) spell it here.
//
// Both methods take key::url. method::rotation answers the display rotation
// in degrees; method::metadata answers a map of the keys below (a key is
// left out when the file does not say).

#include <QStringView>

namespace orlimar::video_meta_channel {

inline constexpr QStringView name = u"orlimar/video_meta";

namespace method {
inline constexpr QStringView rotation = u"rotation";
inline constexpr QStringView metadata = u"metadata";
}  // namespace method

namespace key {
inline constexpr QStringView url = u"url";
inline constexpr QStringView rotation = u"rotation";
inline constexpr QStringView fps = u"fps";
inline constexpr QStringView make = u"make";
inline constexpr QStringView model = u"model";
inline constexpr QStringView camera = u"camera";
inline constexpr QStringView codec = u"codec";
inline constexpr QStringView durationMs = u"durationMs";
}  // namespace key

}  // namespace orlimar::video_meta_channel
