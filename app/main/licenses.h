#pragma once

// Licence texts of the components the application ships, for the licence
// page. Collectors are registered once at start-up; their entries are
// produced only when the page reads them.
//
//   for (const auto& collector : LicenseRegistry::collectors()) {
//     auto cursor = collector();
//     while (auto entry = cursor()) show(*entry);     // throws when an asset cannot be read
//   }

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace orlimar {

struct LicenseEntry {
  QStringList packages;
  QString text;
};

// Gives the next entry on each call, none after the last.
using LicenseCursor = std::function<std::optional<LicenseEntry>()>;
// Starts a new pass over a collector's entries.
using LicenseCollector = std::function<LicenseCursor()>;

class LicenseRegistry {
 public:
  LicenseRegistry() = delete;
  static void addCollector(LicenseCollector collector);
  static const std::vector<LicenseCollector>& collectors();
};

// "<assets>/licenses" beside the binaries, as the build ships them.
QString shippedLicenseAssetRoot();

// One pass over the shipped components' licences, the asset texts read from
// assetRoot when reached (the Apache-2.0 text once per pass).
LicenseCursor nativeLicenses(const QString& assetRoot);

// Registers the collector of the shipped components' licences (once), which
// reads the assets from shippedLicenseAssetRoot().
void registerNativeLicenses();

}  // namespace orlimar
