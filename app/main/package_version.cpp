#include "main/package_version.h"

namespace orlimar {

engine::Future<std::optional<engine::PackageInfo>> readAppPackageInfo() {
  // The build carries its own description; reading it cannot block or hang.
  try {
    return engine::makeReadyFuture(std::optional<engine::PackageInfo>(engine::PackageInfo::current()));
  } catch (...) {
    // No description: the version is simply not shown.
    return engine::makeReadyFuture(std::optional<engine::PackageInfo>());
  }
}

std::optional<QString> appVersionLabel(const std::optional<engine::PackageInfo>& info) {
  if (!info) return std::nullopt;
  const QString version = info->version.trimmed();
  if (version.isEmpty()) return std::nullopt;
  const QString build = info->buildNumber.trimmed();
  if (build.isEmpty()) return version;
  return version + QStringLiteral(" (") + build + QLatin1Char(')');
}

}  // namespace orlimar
