// The metadata of an open vault (vault.pvlt): the copy in memory that password
// checks read, and its replacement by a newer generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/local_state.h"
#include "storage/metadata.h"
#include "vault/catalog_state.h"
#include "vault/vault_files.h"
#include "vault/vault_plans.h"

namespace nla {

// ---- the rollback guard --------------------------------------------------------
//
// This device keeps the newest vault.pvlt it has authenticated in its local
// state (a file of its own beside the state file). A vault.pvlt below that
// generation (an older copy put back over both files, by a sync tool or on
// purpose) is written again from the kept copy at a higher generation, so
// that a superseded password or recovery code cannot come back.

// Raises the highest generation seen to that of an authenticated vault.pvlt
// of this vault, and keeps its bytes when it is the newest this device has
// seen. Failing to keep them drops the kept copy, so that an older one is
// never taken for the newest.
void noteMetadata(LocalState& state, std::uint64_t generation, std::span<const std::uint8_t> bytes);

struct GuardedUnlock {
  UnlockedMetadata unlocked;
  LocalState state;
};
// Unlocks vault.pvlt with the secret and opens this device's local state of
// the vault (taking the vault's lock). A vault.pvlt that does not open while
// its backup does is repaired from the backup when it is damaged, judged by
// what is authenticated: the backup and the copy this device kept (of the
// backup's vault id and key epoch, authentic under its key; without a kept
// copy, vault.pvlt's own vault id and key epoch must be the backup's), unless
// vault.pvlt names a later key epoch whose catalog files are present (a
// rebuild made elsewhere) or the backup's generation is below the highest
// this device has seen. A file
// below the generation of the kept copy (same vault id and key epoch) is
// replaced by that copy at a higher generation, and the secret must then open
// the copy. Without a kept copy the file on disk is used. Throws like
// unlockMetadataWith, and Error("vault is open in another process").
GuardedUnlock unlockWithRollbackGuard(int vaultDirFd, const std::string& localStateDir, SecretOpener& opener,
                                      std::uint64_t deviceId);

// Two locks, so that a password check never waits for a slow key derivation:
// changeMutex() serialises password and recovery changes and every write of
// vault.pvlt (held across the derivation, taken before the log's mutex);
// the copy in memory is read and replaced under an inner lock of its own,
// which is taken last and never held while taking another.
class MetadataStore {
 public:
  MetadataStore(VaultFiles& files, CatalogState& cat, SyncPlans& plans, std::optional<LocalState>& state,
                const std::atomic<bool>& closed, std::uint64_t deviceId)
      : files_(files), cat_(cat), plans_(plans), state_(state), closed_(closed), deviceId_(deviceId) {}

  std::mutex& changeMutex() noexcept { return changeMu_; }

  VaultMetadata copy() const;
  void set(VaultMetadata meta);

  // The caller holds the log's mutex (and changeMutex() where it changes a
  // secret): writes meta as vault.pvlt of the next generation.
  void writeLocked(VaultMetadata meta, const SecretBytes& vaultKey);
  // The caller holds changeMutex() and the log's mutex: takes over a newer
  // vault.pvlt of the same key that another device wrote; true when it did.
  bool reloadLocked();

 private:
  VaultFiles& files_;
  CatalogState& cat_;
  SyncPlans& plans_;
  std::optional<LocalState>& state_;
  const std::atomic<bool>& closed_;
  const std::uint64_t deviceId_;

  std::mutex changeMu_;
  mutable std::mutex viewMu_;
  VaultMetadata meta_;
};

}  // namespace nla
