#pragma once

// The proof that lets a kept original photo go. When a photo is optimised in
// place the vault core keeps its original as an encrypted backup; that
// backup is discarded only once the new state of the vault is proven: the
// optimised object file, "vault.pvlt" and every operation-log file are
// digested, checked against their copy in the sync destination (the iCloud
// upload state, or the remote object downloaded through the running
// mirror's backend), listed again and digested a second time. Anything
// unproven throws SyncBackupUnsafe and keeps the original.
//
//   PhotoBackupScope scope = capturePhotoBackupScope([page] { return page && page->alive(); });
//   co_await discardVerifiedPhotoOriginal(vault, info, scope, false, progress);
//
// UI thread only.

#include "engine/async/future.h"
#include "sync/sync_backup.h"
#include "vault/bridge/bridge_records.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace orlimar {

class AppVault;
class RemoteMirror;

// Told (files done, files in the snapshot).
using PhotoVerifyProgress = std::function<void(int done, int total)>;

// The object file at objectPath, proven unchanged together with the vault
// file and the operation log: its backupDigest. isCurrent is asked before
// and after every wait; verifyCopy checks the copy of each snapshot file in
// the sync destination. Throws SyncBackupUnsafe for any failed check;
// file-system errors propagate.
engine::Future<QString> verifyPhotoBackupReplacement(std::function<bool()> isCurrent, QString objectPath,
                                                     PhotoVerifyProgress onProgress, SyncBackupCopyCheck verifyCopy);

// What a page captures when a discard starts: the sync channel, the running
// mirror (none for other channels) and the active test, which holds while
// the page is alive, the channel is unchanged and, for a remote channel, the
// same mirror still runs.
struct PhotoBackupScope {
  QString channel;
  std::shared_ptr<RemoteMirror> mirror;
  std::function<bool()> isActive;
};
PhotoBackupScope capturePhotoBackupScope(std::function<bool()> pageAlive);

// The proof for one kept original under scope: the optimised object's
// digest, by the channel's place (vault/sync_channels.h): no sync checks the
// local files only, the system cloud asks whether each file is uploaded, a
// remote channel downloads each file through the captured mirror; a picked
// folder, an unknown channel and a remote channel without a mirror are
// refused.
engine::Future<QString> verifyPhotoReplacement(std::shared_ptr<AppVault> vault, PhotoRecoveryInfo info,
                                               PhotoBackupScope scope, PhotoVerifyProgress progress = {});

// The discard step for one kept original: with withMirrorRound, one mirror
// round first (a remote channel with a mirror; its error is thrown), then the
// proof, then discardPhotoOriginal with the proven digest (onDiscarding is
// told right before that call).
engine::Future<void> discardVerifiedPhotoOriginal(std::shared_ptr<AppVault> vault, PhotoRecoveryInfo info,
                                                  PhotoBackupScope scope, bool withMirrorRound,
                                                  PhotoVerifyProgress progress = {},
                                                  std::function<void()> onDiscarding = {});

// The text a page shows for a failed discard: photoBackupNotReady for
// SyncBackupUnsafe, else the sync error message.
QString photoBackupFailureText(std::exception_ptr error);

}  // namespace orlimar
