/*
 * Fills in the application's name and its build-time version, and formats that version for
 * display.
 */
#include "engine/platform/package_info.h"

#ifndef ORLIMAR_VERSION
#error "ORLIMAR_VERSION must be defined by the build"
#endif

namespace orlimar::engine {

QString PackageInfo::versionLabel() const {
  if (version.isEmpty()) return {};
  if (buildNumber.isEmpty()) return version;
  return version + QStringLiteral(" (") + buildNumber + QLatin1Char(')');
}

PackageInfo PackageInfo::current() {
  PackageInfo info;
  info.appName = QStringLiteral("Orlimar");
  info.version = QStringLiteral(ORLIMAR_VERSION);
#ifdef ORLIMAR_BUILD_NUMBER
  // Without the macro buildNumber stays empty, and versionLabel() gives "1.2" rather than "1.2
  // (345)".
  info.buildNumber = QStringLiteral(ORLIMAR_BUILD_NUMBER);
#endif
  return info;
}

}  // namespace orlimar::engine
