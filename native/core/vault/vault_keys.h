// Key material of an open vault, and small pieces shared by the files that
// implement Vault.
#pragma once

#include <chrono>
#include <cstdint>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/secure_memory.h"

namespace nla {

// Readers take a reference under the shared lock and keep using it after
// releasing the lock; close() drops the vault's reference and the buffers are
// wiped when the last reader lets go. A rebuild puts a new set in place.
struct VaultKeys {
  Id16 vaultId{};
  std::uint32_t epoch = 0;
  SecretBytes vaultKey;
  SecretBytes oplogKey;
  SecretBytes fileMaster;
};

// Thrown (under the log's mutex) by a write whose files were made under keys that a
// rebuild has replaced meanwhile: the write drops those files and starts again
// under the new keys (see writeUnderStableKey). Never leaves the vault.
struct KeyChangedDuringWrite {};

// Runs attempt() until it commits under the keys it wrote its files with.
// A rebuild runs alone, so a second change right after the first is very
// unlikely; a third attempt that still meets one gives up.
template<class Attempt>
auto writeUnderStableKey(Attempt&& attempt) {
  for (int tries = 1;; ++tries) {
    try {
      return attempt();
    } catch (const KeyChangedDuringWrite&) {
      if (tries == 3) throw Error("the vault key changed while writing; try again");
    }
  }
}

[[noreturn]] inline void throwClosed() { throw Error("vault is closed"); }

// Wall-clock milliseconds since the epoch (creation times, plan ages, log stamps).
inline std::uint64_t wallMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace nla
