// Key material of an open vault, for the files that implement Vault.
#pragma once

#include <cstdint>

#include "storage/crypto.h"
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

} // namespace nla
