#include "vault/vault_metadata.h"

#include "storage/errors.h"
#include "vault/vault.h"
#include "vault/vault_keys.h"

namespace nla {

void MetadataStore::writeLocked(VaultMetadata meta, const SecretBytes& vaultKey) {
  if (closed_.load() || !state_) throwClosed();
  if (plans_.supersededAnchor()) throw RebuiltElsewhereError();
  std::uint64_t onDisk = 0;
  if (auto current = readMetadataFile(files_.dirFd(), false)) {
    try {
      onDisk = parseMetadata(*current).generation;
    } catch (const Error&) {}
  }
  std::uint64_t local;
  {
    std::lock_guard view(viewMu_);
    local = meta_.generation;
  }
  meta.generation = nextGeneration(local, onDisk, state_->highestGeneration(), deviceId_);
  writeMetadata(files_.dirFd(), meta, vaultKey, vaultKey);
  state_->noteGeneration(meta.generation);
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
    state_->noteGeneration(disk.generation);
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
