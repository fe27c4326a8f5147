#pragma once

// The runner's end of "orlimar/redact" (spelled in import/redact_channel.h):
// shared copies without the metadata the user chose to remove.
//
//   channel.setMethodCallHandler(&handleRedactCall);
//
// "image" {"bytes", flags} answers the image in its own format (frames and
// pixels untouched) without what the flags name, over every family of
// metadata (Exif, XMP, IPTC, PNG text, comments, maker notes): "gps" every
// position and place; "time" every date and time; "device" the camera and
// lens with their serial numbers and unique ids, and the owner and creator
// fields; "software" the programs; "maker" the maker notes (the full table
// is in the source). Free text, XMP and vendor blocks go with any flag but
// maker. JPEG, PNG, WebP, TIFF (DNG and raw files exiv2 writes) go through
// exiv2; HEIF files have their metadata items rewritten or dropped; GIFs
// keep every frame and the loop but lose comments and application blocks. A
// JPEG loses its Multi-Picture secondary images (each carries metadata of
// its own). Every copy is read back and refused when anything the flags
// name is left. A flag is set unless it is the boolean false; with none set
// the image comes back as it was sent.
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

#include "import/redact_channel.h"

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

// The image with the flags' metadata removed; none when it cannot be
// cleaned (unknown or read-only formats included) or the check of the copy
// finds something left.
std::optional<QByteArray> redactImage(const QByteArray& bytes, RedactFlags flags);

// Copies srcPath to dstPath as above; none on success, else the error message.
std::optional<QString> redactVideo(const QString& srcPath, const QString& dstPath);

}  // namespace orlimar
