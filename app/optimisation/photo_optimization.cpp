/*
 * Maps optimisation outcomes to their text names and back, decides whether a smaller copy is worth
 * keeping, and makes and checks SHA-256 digests. The functions hold no state, and the reverse
 * lookup uses the forward one, so each name is spelled once.
 */
#include "optimisation/photo_optimization.h"

#include <QCryptographicHash>

#include <algorithm>

namespace orlimar {

QString photoOptimizationReasonName(PhotoOptimizationReason reason) {
  switch (reason) {
    case PhotoOptimizationReason::optimized:
      return QStringLiteral("optimized");
    case PhotoOptimizationReason::unsupported:
      return QStringLiteral("unsupported");
    case PhotoOptimizationReason::limits:
      return QStringLiteral("limits");
    case PhotoOptimizationReason::protectedItem:
      return QStringLiteral("protected");
    case PhotoOptimizationReason::livePhoto:
      return QStringLiteral("livePhoto");
    case PhotoOptimizationReason::pixelFormat:
      return QStringLiteral("pixelFormat");
    case PhotoOptimizationReason::portrait:
      return QStringLiteral("portrait");
    case PhotoOptimizationReason::unknownResources:
      return QStringLiteral("unknownResources");
    case PhotoOptimizationReason::hdr:
      return QStringLiteral("hdr");
    case PhotoOptimizationReason::alreadyOptimized:
      return QStringLiteral("alreadyOptimized");
    case PhotoOptimizationReason::unavailable:
      return QStringLiteral("unavailable");
    case PhotoOptimizationReason::sourceChanged:
      return QStringLiteral("sourceChanged");
    case PhotoOptimizationReason::noSavings:
      return QStringLiteral("noSavings");
    case PhotoOptimizationReason::metadata:
      return QStringLiteral("metadata");
    case PhotoOptimizationReason::quality:
      return QStringLiteral("quality");
    case PhotoOptimizationReason::failed:
      return QStringLiteral("failed");
  }
  // Reached only by a value outside the enumerators, as every one of them returns above.
  return QStringLiteral("failed");
}

std::optional<PhotoOptimizationReason> photoOptimizationReasonFromName(const QString& name) {
  // A reason missing from this list could not be read back from its name. The comparison is
  // case-sensitive.
  for (PhotoOptimizationReason reason : kPhotoOptimizationReasons) {
    if (photoOptimizationReasonName(reason) == name) return reason;
  }
  return std::nullopt;
}

bool savesEnough(std::int64_t sourceSize, std::int64_t resultSize, std::int64_t floor) {
  if (resultSize < 1 || sourceSize < 1) return false;
  // With a floor of 4096, a source of 1,000,000 must lose 50,000, so 950,000 passes; a source of
  // 50,000 must lose 4096 rather than 2500, so 45,904 is the limit. A source no larger than the
  // floor never passes.
  return resultSize <= sourceSize - std::max(sourceSize / 20, floor);
}

QString photoDigest(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

bool isPhotoDigest(const QString& text) {
  if (text.size() != 64) return false;
  // Upper-case digits are refused, in line with the lower-case output of toHex().
  return std::all_of(text.begin(), text.end(), [](QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
  });
}

}  // namespace orlimar
