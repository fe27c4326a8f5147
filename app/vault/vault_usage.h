#pragma once

// How much disk space the current vault folder takes, split into item data,
// thumbnails and previews, and everything else (the catalog and metadata).

#include "engine/async/future.h"

#include <QString>
#include <QStringList>

namespace orlimar {

struct VaultUsage {
  qint64 data = 0;    // the first folder of the vault layout (item objects)
  qint64 index = 0;   // everything else, "vault.pvlt" included
  qint64 thumbs = 0;  // the second and third folders (thumbnails and previews)
  friend bool operator==(const VaultUsage&, const VaultUsage&) = default;
};

// The usage of currentVaultDir(). A measurement is reused for 60 seconds from
// its start (also while it runs) as long as the folder is the same; a failed
// one is forgotten. Fails with VaultStateError "Vault storage unavailable"
// when there is no vault folder. UI thread.
engine::Future<VaultUsage> vaultUsageBytes();

// One measurement of `folder` (off the UI thread): regular files only, links
// not followed; files still being written (".pvtmp") and iCloud placeholders
// (".icloud") left out; a file that vanished before its size was read counts
// 0 bytes. Fails with VaultStateError "Vault storage unavailable" when the
// folder does not exist, and with std::runtime_error on any other listing or
// size error.
engine::Future<VaultUsage> scanVaultUsage(const QString& folder);

namespace detail {
// The regular files below `folder`, relative to it, without the left-out names.
QStringList listVaultFiles(const QString& folder);
// Sums the sizes of `files` (relative to `folder`) by their first folder.
VaultUsage measureVaultFiles(const QString& folder, const QStringList& files, const QString& dataDir,
                             const QString& thumbsDir, const QString& previewsDir);
}  // namespace detail

}  // namespace orlimar
