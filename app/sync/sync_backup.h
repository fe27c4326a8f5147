#pragma once

// The copies a change of the sync location leaves behind: the verified
// clean that deletes an old vault folder once every file of it is proven to
// exist unchanged at the new place, and the "Previous backups" page that
// lists the recorded old locations and reviews them.
//
// Nothing is deleted unless every vault file of the old copy has the same
// length and SHA-256 digest at the new place (and, for a remote channel, in
// the remote object), and the comparison is repeated right before each file
// goes. A refused check throws SyncBackupUnsafe and keeps the data.

#include "engine/async/future.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orlimar {

class KeyValueStore;
class RemoteMirror;

// The backup cannot be deleted safely now. Not a fault of the program.
class SyncBackupUnsafe : public std::runtime_error {
 public:
  SyncBackupUnsafe();
};

// The SHA-256 of a file's whole content, streamed, as 64 lower-case hex
// digits. A read error fails the future.
engine::Future<QString> backupDigest(QString file);

// The vault files of a vault folder as (relative path, file path), relative
// paths with "/" ("vault.pvlt", "objects/<name>.pvf", …). Throws
// SyncBackupUnsafe for a link, a cloud placeholder (".icloud"), an
// unexpected entry inside the vault's sub-folders, or a folder without
// "vault.pvlt". Other top-level entries are not vault files and are skipped.
using SyncBackupFiles = std::vector<std::pair<QString, QString>>;
SyncBackupFiles backupFiles(const QString& folder);

// Checks the remote copy of one file: receives the relative path and the
// source file, fails when the other copy differs.
using SyncBackupCopyCheck = std::function<engine::Future<void>(QString relative, QString sourceFile)>;

// Verifies that every vault file of source exists unchanged in target (and
// passes verifyCopy when given), then deletes the vault files of source,
// "vault.pvlt" last, checking each again right before it goes. isCurrent is
// asked before every file and every deletion. Throws SyncBackupUnsafe when a
// check fails; file-system errors propagate. Folders and entries that are not
// vault files stay.
engine::Future<void> cleanVerifiedSyncBackup(std::function<bool()> isCurrent, QString source, QString target,
                                             SyncBackupCopyCheck verifyCopy = {});

// The remote copy of one vault file (relative path) equals sourceFile:
// downloaded through the mirror's gated backend, capped at the local length,
// into a private temporary folder named "check-" + folderPrefix + random
// characters (OwnedTempFolder) that is removed on every way out. Throws SyncBackupUnsafe when the digests differ
// or isCurrent fails; download errors propagate.
engine::Future<void> verifyRemoteBackupCopy(std::shared_ptr<RemoteMirror> mirror, std::function<bool()> isCurrent,
                                            QString relative, QString sourceFile, QString folderPrefix);

// The "Previous backups" page (no arguments), and pushing it above context.
QWidget* makeSyncBackupsPage();
void openSyncBackupsPage(QWidget* context);

}  // namespace orlimar
