#pragma once

// The runner's end of "orlimar/video_meta": facts about a video the
// application names by URL, a local file or the native core's media proxy on
// loopback (read by FFmpeg with byte-range requests, never whole).
//
//   channel.setMethodCallHandler(&handleVideoMetaCall);
//
// "rotation" answers the degrees (0, 90, 180 or 270) the first video track's
// transform turns the picture by; "metadata" a map with "rotation", "fps",
// "make", "model" and "camera" (the QuickTime metadata items of the movie,
// then of the track, when present), "codec" and "durationMs" (when the
// duration is known). A video that cannot be read, a file without video and
// an address outside this machine answer null; arguments without a string
// "url" that parses as an absolute URL, and other methods, are not
// implemented. The file is read on a worker thread; no state is kept.

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>

#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"
#include "viewer/video_meta_channel.h"

namespace orlimar {

QCoro::Task<engine::Value> handleVideoMetaCall(engine::MethodCall call);

// The rotation of a track transform whose first row is (a, b): atan2(b, a)
// in whole degrees (halves away from zero), taken into [0, 360); 0 unless
// it is a right angle.
int videoRotationDegrees(double a, double b);

// The codec's name for a sample entry type (a four-character code, first
// character in the most significant byte).
QString videoCodecName(std::uint32_t fourcc);

}  // namespace orlimar
