#pragma once

#include <QString>

namespace orlimar::engine {

// What the build knows about the installed application: its name and the
// version it was built as.
struct PackageInfo {
  QString appName;
  QString version;
  QString buildNumber;  // empty when the build carries none

  // The version, then " (", the build number and ")" when there is one.
  // Empty when the build has no version.
  QString versionLabel() const;

  static PackageInfo current();
};

}  // namespace orlimar::engine
