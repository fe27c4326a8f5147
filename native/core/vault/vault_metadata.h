// The metadata of an open vault (vault.pvlt): the copy in memory that password
// checks read, and its replacement by a newer generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "storage/local_state.h"
#include "storage/metadata.h"
#include "vault/catalog_state.h"
#include "vault/vault_files.h"
#include "vault/vault_plans.h"

namespace nla {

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
