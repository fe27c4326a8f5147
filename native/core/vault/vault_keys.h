// Key material of an open vault, for the files that implement Vault.
#pragma once

#include <cstdint>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/secure_memory.h"
#include "vault/vault.h"

namespace nla {

// Readers take a reference under the shared lock and keep using it after
// releasing the lock; close() drops the vault's reference and the buffers are
// wiped when the last reader lets go. A rebuild puts a new set in place.
struct Vault::Keys {
    Id16 vaultId{};
    std::uint32_t epoch = 0;
    SecretBytes vaultKey;
    SecretBytes oplogKey;
    SecretBytes fileMaster;
};

// Thrown (under commitMu_) by a write whose files were made under keys that a
// rebuild has replaced meanwhile: the write drops those files and starts again
// under the new keys (see writeUnderStableKey). Never leaves the vault.
struct KeyChangedDuringWrite {};

// Runs attempt() until it commits under the keys it wrote its files with.
// A rebuild runs alone, so a second change right after the first is very
// unlikely; a third attempt that still meets one gives up.
template <class Attempt>
auto writeUnderStableKey(Attempt&& attempt) {
    for (int tries = 1;; ++tries) {
        try {
            return attempt();
        } catch (const KeyChangedDuringWrite&) {
            if (tries == 3) throw Error("the vault key changed while writing; try again");
        }
    }
}

} // namespace nla
