#pragma once

// The application's version as the platform describes it.

#include "engine/async/future.h"
#include "engine/platform/package_info.h"

#include <QString>

#include <optional>

namespace orlimar {

// The package information, or none when it cannot be read.
engine::Future<std::optional<engine::PackageInfo>> readAppPackageInfo();

// "2.4 (37)": the trimmed version, then the trimmed build number in
// parentheses when there is one; none without information or with a blank
// version.
std::optional<QString> appVersionLabel(const std::optional<engine::PackageInfo>& info);

}  // namespace orlimar
