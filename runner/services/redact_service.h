#pragma once

// The runner's end of "orlimar/redact": shared copies without the metadata
// the user chose to remove.
//
//   channel.setMethodCallHandler(&handleRedactCall);
//
// "image" {"bytes", flags} answers the image in its own format (frames and
// pixels untouched) with, per flag: "gps" the GPS block and IPTC; "time" the
// capture, digitised and change dates with their time zones and fractions
// (the GPS date and time too) and IPTC; "device" the camera and lens makes,
// models and serial numbers; "software" the software; "maker" the maker
// notes. Whenever gps, time or device is removed, all XMP goes too, and a
// JPEG loses its Multi-Picture secondary images (each carries metadata of its
// own). A flag is set unless it is the boolean false; with none set the
// image comes back as it was sent.
//
// "video" {"srcPath", "dstPath"} copies the movie's audio and video streams
// without re-encoding into a new file at dstPath (replacing what is there),
// a QuickTime movie when srcPath ends in ".mov" (any case), else MPEG-4,
// without the movie's metadata, the streams' metadata (their language
// aside), chapters, cover pictures and timed-metadata or other data tracks;
// the display rotation stays. Answers dstPath. The flags are not looked at.
//
// Errors: "args" "bad args" (arguments not a map with string keys), "args"
// "no bytes", "args" "no path", "redact" "image redact failed", "redact" "no
// export session" (nothing that can be copied, or the destination is the
// source), "redact" with FFmpeg's description of a failed copy. Other methods
// with a map are not implemented. The work runs on worker threads.

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"

namespace orlimar {

struct RedactFlags {
  bool gps = true;
  bool device = true;
  bool time = true;
  bool software = true;
  bool maker = true;
};

QCoro::Task<engine::Value> handleRedactCall(engine::MethodCall call);

// The image with the flags' metadata removed; none when exiv2 cannot read or
// write it (unknown or read-only formats included).
std::optional<QByteArray> redactImage(const QByteArray& bytes, RedactFlags flags);

// Copies srcPath to dstPath as above; none on success, else the error message.
std::optional<QString> redactVideo(const QString& srcPath, const QString& dstPath);

}  // namespace orlimar
