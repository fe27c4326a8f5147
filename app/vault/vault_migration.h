#pragma once

// Copying the whole vault folder to a new place before the sync settings
// switch over to it (the vault move of the sync screens).
//
// The copy checks that the two places do not overlap and that the
// destination holds no vault, copies every file through a temporary file,
// fsync and an atomic rename (fsyncing the folders it changes), notices a
// source file that changes while it is copied, can be cancelled between any
// two steps, and writes the marker "vault.pvlt" last, so that the
// destination only looks like a vault once everything else is in place.
// Symbolic links are never followed: a link in the source or where a copy
// must go is a conflict. The source is never modified. An interrupted copy
// leaves a destination without the marker; a later run over it skips the
// temporary folders left behind (".or_migrate_*") and replaces the files it
// copied before.

#include "engine/async/future.h"

#include <QString>

#include <functional>
#include <stdexcept>

namespace orlimar {

enum class VaultMigrationFailure {
  overlap,              // one location lies inside the other
  sourceUnavailable,    // the source has no regular "vault.pvlt"
  destinationConflict,  // the destination holds "vault.pvlt", or an entry of the wrong kind (or a link)
  sourceChanged,        // a source file grew, shrank or was replaced while it was copied
  settingsNotSaved,     // raised by the caller: the new location could not be stored
};

// "VaultMigrationFailure." followed by the value's name.
QString vaultMigrationFailureText(VaultMigrationFailure failure);

class VaultMigrationException : public std::runtime_error {
 public:
  explicit VaultMigrationException(VaultMigrationFailure failure);
  VaultMigrationFailure failure() const noexcept { return failure_; }

 private:
  VaultMigrationFailure failure_;
};

// The caller's continuation test said stop.
class VaultMigrationCancelled : public std::runtime_error {
 public:
  VaultMigrationCancelled() : std::runtime_error("vault migration cancelled") {}
};

// A file-system operation failed (reading, writing, renaming, listing, or no
// existing folder above the destination: "Migration location is unavailable").
class VaultMigrationIoError : public std::runtime_error {
 public:
  VaultMigrationIoError(const QString& message, int errorCode = 0);
  int errorCode() const noexcept { return errorCode_; }

 private:
  int errorCode_;
};

struct VaultMigrationProgress {
  qint64 filesDone = 0;
  qint64 filesTotal = 0;
  qint64 bytesDone = 0;
  qint64 bytesTotal = 0;
  QString currentFile;  // relative to the vault folder
};

// Copies the vault folder `source` to the folder `destination` (created when
// missing) on a worker thread. `canContinue` and `onProgress` run on the UI
// thread: canContinue at the start and whenever progress is reported (the
// copy stops at its next step once it answers false) and right before the
// marker is written. Completes when the copy is complete, at once when both
// name the same folder; fails with VaultMigrationException,
// VaultMigrationCancelled or VaultMigrationIoError. Call on the UI thread.
engine::Future<void> copyVaultForMigration(const QString& source, const QString& destination,
                                           std::function<bool()> canContinue,
                                           std::function<void(const VaultMigrationProgress&)> onProgress = {});

namespace detail {

// The copy itself, blocking, on the calling thread. `stop` is asked at every
// step (answering true throws VaultMigrationCancelled); `progress` is called
// on the calling thread after every chunk and every file (a throw there ends
// the copy with that exception, the temporary file removed).
struct MigrationCopyHooks {
  std::function<bool()> stop;
  std::function<void(const VaultMigrationProgress&)> progress;
};

struct MigrationPlan {
  QString source;       // real path
  QString destination;  // real path of its nearest existing folder plus the missing names
  bool sameFolder = false;
  VaultMigrationProgress progress;  // totals, and what the tree copy did
};

// Resolves and checks both places, creates the destination and copies
// everything but the marker.
MigrationPlan copyVaultTree(const QString& source, const QString& destination, const MigrationCopyHooks& hooks);
// Copies the marker last.
void copyVaultMarker(const MigrationPlan& plan, const MigrationCopyHooks& hooks);

}  // namespace detail
}  // namespace orlimar
