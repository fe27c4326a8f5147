#include "vault/vault_metadata.h"

#include <unistd.h>

#include <exception>

#include "storage/atomic_file.h"
#include "storage/errors.h"
#include "storage/fs.h"
#include "vault/vault.h"
#include "vault/oplog_file.h"
#include "vault/vault_keys.h"

namespace nla {
namespace {

// The kept vault.pvlt in the per-vault local-state folder.
constexpr char kKeptMetadataName[] = "newest-metadata";

struct KeptMetadata {
  VaultMetadata meta;
  std::vector<std::uint8_t> bytes;
};

// The kept copy when it names the same vault id and key epoch as `disk`,
// stands above it, and is the newest this device has seen.
std::optional<KeptMetadata> keptAbove(const LocalState& state, const VaultMetadata& disk) {
  try {
    auto bytes = readSmallFile(state.dirFd(), kKeptMetadataName, 4096);
    if (!bytes) return std::nullopt;
    VaultMetadata meta = parseMetadata(*bytes);
    if (meta.vaultId != disk.vaultId || meta.keyEpoch != disk.keyEpoch || meta.generation <= disk.generation ||
        meta.generation < state.highestGeneration()) {
      return std::nullopt;
    }
    return KeptMetadata{std::move(meta), std::move(*bytes)};
  } catch (const Error&) {
    return std::nullopt;  // unreadable or damaged: as if there were none
  }
}

// What vault.pvlt (or, when it does not parse, its backup) says, unchecked.
std::optional<VaultMetadata> parsedOnDisk(int vaultDirFd) {
  for (const bool backup : {false, true}) {
    try {
      if (auto bytes = readMetadataFile(vaultDirFd, backup)) return parseMetadata(*bytes);
    } catch (const Error&) {}
  }
  return std::nullopt;
}

// Whether the oplog holds a file of the key epoch (a rebuild writes its
// catalog under the new key before its vault.pvlt).
bool oplogHasEpoch(int vaultDirFd, std::uint32_t epoch) {
  bool found = false;
  try {
    UniqueFd oplog = openDirAt(vaultDirFd, "oplog");
    forEachEntry(oplog.get(), [&](std::string_view name) {
      const auto parsed = OplogName::parse(name);
      found = parsed && parsed->epoch == epoch;
      return !found;
    });
  } catch (const Error&) {
    return true;  // cannot tell: take it for a rebuild
  }
  return found;
}

// What this device's kept vault.pvlt says of a backup that opened while
// vault.pvlt did not (see BackupVouch). The kept copy vouches for the backup
// when it is of the backup's vault id and key epoch and authenticates under
// its key; one of that vault under another key says the backup is stale.
// The damaged file's own claims count only against the backup: a later key
// epoch of the same vault whose catalog files are there is a rebuild made
// elsewhere that has not reached the backup, not damage.
std::optional<bool> keptVouches(int vaultDirFd, const std::string& localStateDir, const UnlockedMetadata& backup,
                                const VaultMetadata& claimed) {
  VaultMetadata kept;
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    const UniqueFd dir = openDir(localStateDir + "/" + toHex(backup.meta.vaultId));
    bytes = readSmallFile(dir.get(), kKeptMetadataName, 4096);
    if (!bytes) return std::nullopt;
    kept = parseMetadata(*bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (kept.vaultId != backup.meta.vaultId) return std::nullopt;
  if (kept.keyEpoch != backup.meta.keyEpoch || !metadataMacValid(*bytes, backup.vaultKey)) return false;
  if (claimed.vaultId == backup.meta.vaultId && claimed.keyEpoch > backup.meta.keyEpoch &&
      oplogHasEpoch(vaultDirFd, claimed.keyEpoch)) {
    return false;
  }
  return true;
}

}  // namespace

void noteMetadata(LocalState& state, std::uint64_t generation, std::span<const std::uint8_t> bytes) {
  state.noteGeneration(generation);
  if (generation < state.highestGeneration()) return;
  try {
    replaceAtomic(state.dirFd(), kKeptMetadataName, bytes);
  } catch (const Error&) {
    ::unlinkat(state.dirFd(), kKeptMetadataName, 0);
  }
}

GuardedUnlock unlockWithRollbackGuard(int vaultDirFd, const std::string& localStateDir, SecretOpener& opener,
                                      std::uint64_t deviceId) {
  std::optional<UnlockedMetadata> disk;
  std::exception_ptr refused;
  try {
    disk = unlockMetadataWith(vaultDirFd, opener, [&](const UnlockedMetadata& backup, const VaultMetadata& claimed) {
      return keptVouches(vaultDirFd, localStateDir, backup, claimed);
    });
  } catch (const WrongSecretError&) {
    refused = std::current_exception();
  } catch (const DamagedError&) {
    refused = std::current_exception();
  }
  const std::optional<VaultMetadata> onDisk = disk ? std::optional(disk->meta) : parsedOnDisk(vaultDirFd);
  if (!onDisk) std::rethrow_exception(refused);
  LocalState state = LocalState::open(localStateDir, toHex(onDisk->vaultId));

  if (const auto kept = keptAbove(state, *onDisk)) {
    // The kept copy is authentic under the key the files on disk yield, or
    // under the key the secret opens in it.
    std::optional<SecretBytes> key;
    if (disk) {
      if (metadataMacValid(kept->bytes, disk->vaultKey)) key = disk->vaultKey.clone();
    } else if (auto opened = opener.open(kept->meta); opened && metadataMacValid(kept->bytes, *opened)) {
      key = std::move(opened);
    }
    if (key) {
      VaultMetadata meta = kept->meta;
      meta.generation = nextGeneration(meta.generation, onDisk->generation, state.highestGeneration(), deviceId);
      std::vector<std::uint8_t> bytes = writeMetadata(vaultDirFd, meta, *key, *key);
      noteMetadata(state, meta.generation, bytes);
      std::optional<SecretBytes> vaultKey = opener.open(meta);
      if (!vaultKey) throw WrongSecretError(opener.wrongSecretText());
      UnlockedMetadata unlocked{std::move(meta), std::move(*vaultKey), std::move(bytes)};
      unlocked.repaired = true;
      return {std::move(unlocked), std::move(state)};
    }
  }
  if (refused) std::rethrow_exception(refused);

  if (disk->fromBackup) {
    // An older backup may hold a secret that has been replaced since.
    if (disk->meta.generation < state.highestGeneration()) {
      if (disk->mainSlotRefused) throw WrongSecretError(opener.wrongSecretText());
      throw DamagedError("vault metadata is damaged");
    }
    replaceAtomic(vaultDirFd, kMetadataFileName, disk->bytes);
    disk->repaired = true;
  }
  return {std::move(*disk), std::move(state)};
}

void MetadataStore::writeLocked(VaultMetadata meta, const SecretBytes& vaultKey) {
  if (closed_.load() || !state_) throwClosed();
  if (plans_.supersededAnchor()) throw RebuiltElsewhereError();
  std::optional<VaultMetadata> disk;
  if (auto current = readMetadataFile(files_.dirFd(), false)) {
    try {
      disk = parseMetadata(*current);
    } catch (const Error&) {}
  }
  // Written over a rebuild's vault.pvlt, these slots would undo it.
  if (disk && disk->vaultId == cat_.keys->vaultId && disk->keyEpoch > cat_.keys->epoch) throw RebuiltElsewhereError();
  const std::uint64_t onDisk = disk ? disk->generation : 0;
  std::uint64_t local;
  {
    std::lock_guard view(viewMu_);
    local = meta_.generation;
  }
  meta.generation = nextGeneration(local, onDisk, state_->highestGeneration(), deviceId_);
  const std::vector<std::uint8_t> bytes = writeMetadata(files_.dirFd(), meta, vaultKey, vaultKey);
  noteMetadata(*state_, meta.generation, bytes);
  std::lock_guard view(viewMu_);
  meta_ = std::move(meta);
}

VaultMetadata MetadataStore::copy() const {
  std::lock_guard view(viewMu_);
  return meta_;
}

bool MetadataStore::reloadLocked() {
  const auto bytes = readMetadataFile(files_.dirFd(), false);
  if (!bytes) return false;
  VaultMetadata disk;
  try {
    disk = parseMetadata(*bytes);
  } catch (const Error&) {
    return false;  // partly written by a sync tool, or damaged: try again later
  }
  const VaultMetadata current = copy();
  if (disk.vaultId != current.vaultId) return false;
  if (disk.keyEpoch != current.keyEpoch) throw Error("vault key changed on another device; unlock again");
  if (disk.generation == current.generation || !metadataMacValid(*bytes, cat_.keys->vaultKey)) return false;
  if (disk.generation > current.generation) {
    noteMetadata(*state_, disk.generation, *bytes);
    std::lock_guard view(viewMu_);
    meta_ = std::move(disk);
    return true;
  }
  // An older generation replaced ours (a sync rollback or a lost conflict):
  // write ours again above it.
  writeLocked(current, cat_.keys->vaultKey);
  return false;
}

void MetadataStore::set(VaultMetadata meta) {
  std::lock_guard view(viewMu_);
  meta_ = std::move(meta);
}

}  // namespace nla
