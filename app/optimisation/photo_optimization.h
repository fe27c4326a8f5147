#pragma once

// Photo optimisation: the outcome of turning a photo's encoded bytes into a
// smaller re-encoded copy, and the savings rule that decides whether a copy
// is worth keeping (shared with video and PDF compression).

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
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

}  // namespace orlimar
