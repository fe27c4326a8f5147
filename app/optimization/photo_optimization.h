#pragma once

// Photo optimisation: the one entry point that turns a photo's encoded bytes
// into a smaller re-encoded copy, or says why the photo stays as it is; and
// the savings rule that decides whether a copy is worth keeping (shared with
// video and PDF compression).
//
//   if (co_await PhotoOptimization::available() && PhotoOptimization::supportsName(name)) {
//     PhotoOptimizationResult r = co_await PhotoOptimization::optimize(bytes, PhotoQuality::balanced, false);
//     if (r.optimized()) store(*r.bytes);   // otherwise keep the original
//   }
//
// On Linux (portable) the work runs in a worker thread with libjpeg-turbo
// (jpeg_optimization.h); elsewhere the runner's "orlimar/photo_optimizer"
// answers. One photo is optimised at a time in the whole application, in call
// order. Every answer is re-checked before it is accepted: the reason, the
// form of both digests and the savings rule.

#include "engine/async/future.h"
#include "engine/channels/value.h"
#include "settings/settings_values.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace orlimar {

// Why a photo was (or was not) optimised. The order is part of the stored
// report's decoding: keep it.
enum class PhotoOptimizationReason {
  optimized,
  unsupported,
  limits,
  protectedItem,  // "protected"
  livePhoto,
  pixelFormat,
  portrait,
  unknownResources,
  hdr,
  alreadyOptimized,
  unavailable,
  sourceChanged,
  noSavings,
  metadata,
  quality,
  failed,
};

inline constexpr std::array<PhotoOptimizationReason, 16> kPhotoOptimizationReasons = {
    PhotoOptimizationReason::optimized,   PhotoOptimizationReason::unsupported,
    PhotoOptimizationReason::limits,      PhotoOptimizationReason::protectedItem,
    PhotoOptimizationReason::livePhoto,   PhotoOptimizationReason::pixelFormat,
    PhotoOptimizationReason::portrait,    PhotoOptimizationReason::unknownResources,
    PhotoOptimizationReason::hdr,         PhotoOptimizationReason::alreadyOptimized,
    PhotoOptimizationReason::unavailable, PhotoOptimizationReason::sourceChanged,
    PhotoOptimizationReason::noSavings,   PhotoOptimizationReason::metadata,
    PhotoOptimizationReason::quality,     PhotoOptimizationReason::failed};

// The value name that travels on the channel and in the report:
// "optimized", "unsupported", ..., "protected", ..., "failed".
QString photoOptimizationReasonName(PhotoOptimizationReason reason);
// The reason with exactly that name, or nothing.
std::optional<PhotoOptimizationReason> photoOptimizationReasonFromName(const QString& name);

// The outcome of optimising one photo. Only an `optimized` result carries
// bytes and the two digests (64 lower-case hexadecimal digits each).
struct PhotoOptimizationResult {
  PhotoOptimizationReason reason = PhotoOptimizationReason::failed;
  std::optional<QByteArray> bytes;
  std::optional<QString> sourceHash;
  std::optional<QString> resultHash;

  bool optimized() const { return reason == PhotoOptimizationReason::optimized; }

  static PhotoOptimizationResult of(PhotoOptimizationReason reason) { return {reason, {}, {}, {}}; }
};

// The smallest saving a photo (or PDF) copy must make.
inline constexpr std::int64_t kPhotoSavingsFloor = 4096;

// True when a copy of resultSize bytes made from a source of sourceSize bytes
// saves enough: 1 <= result <= source - max(source / 20, floor).
bool savesEnough(std::int64_t sourceSize, std::int64_t resultSize, std::int64_t floor);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
QString photoDigest(const QByteArray& bytes);
// True when text is exactly 64 lower-case hexadecimal digits.
bool isPhotoDigest(const QString& text);

class AppLocalizations;

class PhotoOptimization {
 public:
  PhotoOptimization() = delete;

  // Does one job: takes the request map, answers the reply map.
  using Optimizer = std::function<engine::Future<engine::Value>(engine::Value request)>;

  // Sources outside [kMinBytes, kMaxBytes] are not sent anywhere.
  static constexpr qsizetype kMinBytes = 131072;
  static constexpr qsizetype kMaxBytes = 25165824;
  // The pixel budget sent to the portable optimiser.
  static constexpr std::int64_t kMaxPixels = 12600000;

  // True on Android, Windows and Linux: the portable optimiser does the work.
  static bool portable();
  // True when the text after the last dot, lower-cased, is jpg, jpeg or heic.
  static bool supportsName(const QString& name);
  // Whether this device can optimise photos; never fails.
  static engine::Future<bool> available();
  // The re-encoded photo or why not. Never fails: every error is `failed`.
  static engine::Future<PhotoOptimizationResult> optimize(QByteArray bytes, PhotoQuality quality,
                                                          bool allowCameraExtras);

  // A reply re-checked against a source of sourceSize bytes: the reason when
  // it is not `optimized`; `optimized` only with well-formed digests and
  // bytes that pass the savings rule; `failed` otherwise.
  static PhotoOptimizationResult accept(const engine::Value& reply, qsizetype sourceSize);

  // Replaces the optimiser (tests); an empty one restores the platform's.
  // Returns the one it replaced.
  static Optimizer setOptimizer(Optimizer optimizer);
};

// "Quality first", "Balanced" or "Smaller files".
QString photoQualityLabel(PhotoQuality quality, const AppLocalizations& texts);

}  // namespace orlimar
