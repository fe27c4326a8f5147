#pragma once

// The runner's end of "orlimar/photo_optimizer" (spelled in
// optimization/photo_optimizer_channel.h): one JPEG or HEIC photo
// re-encoded at a lower quality, handed back only when it is clearly smaller
// and provably the same photo.
//
//   channel.setMethodCallHandler(&handlePhotoOptimizerCall);
//
// "available" answers true. "optimize" {"bytes", "quality" (0 quality, 1
// balanced, 2 compact), "allowCameraExtras"} answers {"reason"} and, for
// "optimized", "bytes" with "sourceHash" and "resultHash" (SHA-256, lower-case
// hex). A malformed "optimize" and any other method are not implemented.
// Requests run one at a time off the UI thread; nothing touches the disk.
//
// A JPEG is encoded again from its own colour planes (no colour conversion,
// no chroma resampling) and keeps the source's APPn segments byte for byte:
// Exif, and with it the orientation; XMP; IPTC; the ICC profile. A HEIC keeps
// its Exif and XMP items, colour profile and turn (its Exif orientation
// becomes the new file's rotation, and both files must match as shown). Both
// must keep their pixel size and come within a PSNR threshold (38, 35, 32 dB
// by quality) of the source, measured in linear light. Photos with a gain map
// (HDR) or auxiliary images this encoder cannot carry answer "unsupported";
// depth and mattes "portrait"; Live Photo HEIC stills "livePhoto"; bit depths
// other than 8 and alpha channels "pixelFormat"; the size, pixel and quality
// limits "limits"; JPEG segments that cannot be carried over
// "unknownResources".

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>

#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"
#include "optimization/photo_optimizer_channel.h"

namespace orlimar {

inline constexpr qsizetype kPhotoOptimizerMinBytes = 131072;
inline constexpr qsizetype kPhotoOptimizerMaxBytes = 25165824;

struct PhotoOptimizerOutcome {
  QString reason;
  std::optional<QByteArray> bytes;  // with "optimized" only
};

// The whole decision on one photo; synchronous, thread-safe.
PhotoOptimizerOutcome optimizePhoto(const QByteArray& bytes, std::int64_t quality, bool allowCameraExtras);

QCoro::Task<engine::Value> handlePhotoOptimizerCall(engine::MethodCall call);

}  // namespace orlimar
