#pragma once

// What the application and the runner agree on over "orlimar/redact":
// shared copies without the metadata the user chose to remove. The
// application's client (share_redaction) and the runner's service
// (redact_service, which documents the behaviour) spell the channel through
// this file.
//
// Both methods take the five scope flags, each set unless it is the boolean
// false. method::image also takes key::bytes and answers the cleaned bytes;
// method::video takes key::srcPath and key::dstPath and answers dstPath.

#include <QStringView>

namespace orlimar::redact_channel {

inline constexpr QStringView name = u"orlimar/redact";

namespace method {
inline constexpr QStringView image = u"image";
inline constexpr QStringView video = u"video";
}  // namespace method

namespace key {
inline constexpr QStringView gps = u"gps";
inline constexpr QStringView device = u"device";
inline constexpr QStringView time = u"time";
inline constexpr QStringView software = u"software";
inline constexpr QStringView maker = u"maker";
inline constexpr QStringView bytes = u"bytes";
inline constexpr QStringView srcPath = u"srcPath";
inline constexpr QStringView dstPath = u"dstPath";
}  // namespace key

}  // namespace orlimar::redact_channel
