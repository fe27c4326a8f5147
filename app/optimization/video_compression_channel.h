#pragma once

// What the application and the runner agree on over
// "orlimar/video_compression": one video made smaller at a time. The
// application's client (ChannelVideoCompressionBackend in
// video_compression) and the runner's service (video/video_channel, which
// documents the behaviour) spell it here.
//
// method::available answers a boolean. method::optimize (a loopback URL)
// and method::optimizeLocalFile (a file URL) take key::id, key::url,
// key::sourceBytes and key::quality and answer key::reason with, for a
// finished job, key::width, key::height, key::seconds, key::hasAudio and
// key::bytes. method::cancel takes key::id. The runner calls
// method::progress with key::id, key::stage and key::fraction.

#include <QStringView>

namespace orlimar::video_compression_channel {

inline constexpr QStringView name = u"orlimar/video_compression";

namespace method {
inline constexpr QStringView available = u"available";
inline constexpr QStringView optimize = u"optimize";
inline constexpr QStringView optimizeLocalFile = u"optimizeLocalFile";
inline constexpr QStringView cancel = u"cancel";
inline constexpr QStringView progress = u"progress";
}  // namespace method

namespace key {
inline constexpr QStringView id = u"id";
inline constexpr QStringView url = u"url";
inline constexpr QStringView sourceBytes = u"sourceBytes";
inline constexpr QStringView quality = u"quality";
inline constexpr QStringView reason = u"reason";
inline constexpr QStringView width = u"width";
inline constexpr QStringView height = u"height";
inline constexpr QStringView seconds = u"seconds";
inline constexpr QStringView hasAudio = u"hasAudio";
inline constexpr QStringView bytes = u"bytes";
inline constexpr QStringView check = u"check";
inline constexpr QStringView stage = u"stage";
inline constexpr QStringView fraction = u"fraction";
}  // namespace key

// The key::stage of method::progress: making the copy, then checking it.
namespace stage {
inline constexpr QStringView encoding = u"encoding";
inline constexpr QStringView verification = u"verification";
}  // namespace stage

}  // namespace orlimar::video_compression_channel
