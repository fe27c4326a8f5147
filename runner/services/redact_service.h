#pragma once

// The runner's end of "orlimar/redact" (spelled in import/redact_channel.h):
// shared copies without the metadata the user chose to remove.
//
//   channel.setMethodCallHandler(&handleRedactCall);
//
// "image" {"bytes", flags} answers the image in its own format (frames and
// pixels untouched) without what the flags name, decided by what each field
// says, over every family of metadata (Exif with its thumbnail, maker notes,
// XMP, IPTC and Photoshop's resources, PNG text and eXIf, WebP chunks, GIF
// comments and application blocks, HEIF items): "gps" every position and
// place; "time" every date and time; "device" the camera and lens with
// their serial numbers and unique ids, and the owner, artist and copyright
// holder; "software" the programs; "maker" the maker notes. Free text
// (descriptions, titles, keywords, comments) and embedded previews go with
// any flag but maker alone; XMP, IPTC, vendor blocks and every field this
// does not know go with any flag. The picture's own facts stay (sizes,
// colour profile, orientation, exposure). JPEG, TIFF and PNG go through
// exiv2, WebP and GIF chunks and blocks are rewritten here, HEIF files have
// their metadata items rewritten or dropped. A JPEG loses its Multi-Picture
// secondary images (each carries metadata of its own). Every copy is read
// back afresh (exiv2, libheif, its chunk structure) and refused when
// anything the flags name or anything unplaced is left, or the text of a
// removed field is still found in its bytes. A flag is set unless it is the
// boolean false; with none set the image comes back as it was sent.
//
// "video" {"srcPath", "dstPath"} copies the movie's audio and video streams
// without re-encoding into a new file at dstPath (replacing what is there),
// a QuickTime movie when srcPath ends in ".mov" (any case), else MPEG-4,
// without the movie's metadata, the streams' metadata (their language
// aside), chapters, cover pictures and timed-metadata or other data tracks;
// the display rotation stays. The copy is read back (FFmpeg and its boxes)
// and refused when any metadata is left. Answers dstPath. The flags are
// not looked at.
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
