// Per-device state of one vault, kept outside the vault folder in
// <localStateDir>/<vaultIdHex>/: an exclusive lock, the device's segment
// sequence counter, the highest metadata generation seen (rollback guard) and
// the last hybrid-clock stamp. The folder may be lost; nothing in it is needed
// to open the vault.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "storage/atomic_file.h"

namespace nla {

class LocalState {
 public:
  // Opens (creating with mode 0700) <localStateDir>/<vaultIdHex>/ and takes an
  // exclusive flock on its "lock" file. A second holder, in this or another
  // process, gets Error("vault is open in another process"). localStateDir must
  // exist; vaultIdHex must be 32 lower-case hex digits. A damaged state file is
  // treated as absent.
  static LocalState open(const std::string& localStateDir, std::string_view vaultIdHex);

  LocalState(LocalState&&) noexcept;
  LocalState& operator=(LocalState&&) = delete;
  ~LocalState();  // releases the lock

  // Next device sequence number (1, 2, ...), persisted before it is returned.
  std::uint64_t reserveSequence();
  // The last sequence number handed out (0 when none).
  std::uint64_t sequence() const;
  // Highest metadata generation this device has seen for the vault.
  std::uint64_t highestGeneration() const;
  // Raises (and persists) the highest generation seen; lower values are ignored.
  void noteGeneration(std::uint64_t generation);
  // Last hybrid-clock stamp stored.
  std::uint64_t clock() const;
  // Raises (and persists) the stored clock stamp; lower values are ignored.
  void noteClock(std::uint64_t stamp);

  // The open per-vault folder (for caches written with writeOnce/replaceAtomic).
  int dirFd() const noexcept { return dir_.get(); }

 private:
  LocalState() = default;
  void persistLocked();

  UniqueFd dir_;
  UniqueFd lock_;
  mutable std::mutex mutex_;
  std::uint64_t sequence_ = 0;
  std::uint64_t highestGeneration_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace nla
