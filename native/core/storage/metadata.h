// vault.pvlt: the vault's only mutable file (and its previous generation,
// vault.pvlt.bak). Fixed size, little-endian:
//   0  "PVLT", format u8 = 3 (never 1 or 2: the App reads those as an older
//      format), flags u8 (bit 0: recovery slot present), reserved u16 = 0
//   8  vault id [16], key epoch u32, generation u64
//   36 password slot params: Argon2id ops u32, mem u64, salt [16]
//   64 recovery slot params (all zero when absent)
//   92 password wrap: nonce [24], sealed vault key [48]
//   164 recovery wrap (all zero when absent)
//   236 BLAKE2b-256 MAC of bytes 0..235 under the metadata MAC sub-key
// Each wrap authenticates (as AAD) the magic, format, slot role, vault id, key
// epoch, its KDF params and salt, so tampering with any of them fails the unwrap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/crypto.h"
#include "storage/secure_memory.h"

namespace nla {

inline constexpr std::string_view kMetadataFileName = "vault.pvlt";
inline constexpr std::string_view kMetadataBackupName = "vault.pvlt.bak";
inline constexpr std::uint8_t kMetadataFormat = 3;
inline constexpr std::size_t kMetadataSize = 268;

// One way into the vault key: Argon2id params, salt, and the wrapped key.
struct KeySlot {
  KdfParams kdf;
  std::array<std::uint8_t, kSaltBytes> salt{};
  WrappedKey wrapped;
  bool operator==(const KeySlot&) const = default;
};

// The parsed contents of vault.pvlt.
struct VaultMetadata {
  Id16 vaultId{};
  std::uint32_t keyEpoch = 0;
  std::uint64_t generation = 0;
  KeySlot password;
  std::optional<KeySlot> recovery;
  bool operator==(const VaultMetadata&) const = default;
};

// ---- format --------------------------------------------------------------------

// Serialises and MACs under the metadata sub-key of vaultKey.
std::vector<std::uint8_t> serializeMetadata(const VaultMetadata& meta, const SecretBytes& vaultKey);
// Structural parse (no MAC check); DamagedError("vault metadata is damaged") when malformed.
VaultMetadata parseMetadata(std::span<const std::uint8_t> bytes);
// True when the file's MAC verifies under the metadata sub-key of vaultKey (false for malformed bytes).
bool metadataMacValid(std::span<const std::uint8_t> bytes, const SecretBytes& vaultKey) noexcept;
// Parse + same vault id and key epoch + valid MAC under vaultKey; DamagedError otherwise.
// This is the check for downloaded metadata (authenticatedMetadataGeneration, adoptMetadata).
VaultMetadata authenticateMetadata(std::span<const std::uint8_t> bytes, const Id16& vaultId, std::uint32_t keyEpoch,
                                   const SecretBytes& vaultKey);

// ---- slots ----------------------------------------------------------------------

// New metadata for a vault key with one password slot (fresh salt and nonce).
VaultMetadata newVaultMetadata(const SecretBytes& vaultKey, const Id16& vaultId, std::uint32_t keyEpoch,
                               std::uint64_t generation, std::string_view password, const KdfParams& params);
// Replaces the password slot (fresh salt and nonce). The generation is not changed.
void setPasswordSlot(VaultMetadata& meta, const SecretBytes& vaultKey, std::string_view newPassword,
                     const KdfParams& params);
// Replaces (or adds) the recovery slot with a new code and returns the code. The
// caller wipes it after handing it on. The previous code no longer opens the vault.
std::string setNewRecoverySlot(VaultMetadata& meta, const SecretBytes& vaultKey, const KdfParams& params);
// Removes the recovery slot.
void dropRecoverySlot(VaultMetadata& meta) noexcept;
// The vault key when `password` opens the password slot, else std::nullopt.
std::optional<SecretBytes> openPasswordSlot(const VaultMetadata& meta, std::string_view password);
// The vault key when the code (any accepted typed form) opens the recovery slot;
// std::nullopt when there is no recovery slot or the code is wrong;
// InvalidArgumentError when the code is not of the recovery code form.
std::optional<SecretBytes> openRecoverySlot(const VaultMetadata& meta, std::string_view typedCode);

// Generation of the next metadata write by this device:
// ((max(local, onDisk, remembered) >> 16) + 1) << 16 | (deviceId & 0xFFFF).
// Monotone, and different for two devices writing from the same state.
std::uint64_t nextGeneration(std::uint64_t local, std::uint64_t onDisk, std::uint64_t remembered,
                             std::uint64_t deviceId) noexcept;

// ---- the files in the vault folder -------------------------------------------------------

// Throws Error("a vault already exists in this folder") when vault.pvlt (or its
// ".icloud" placeholder), vault.pvlt.bak or any entry of oplog/ exists.
void ensureNoVault(int vaultDirFd);
// Creation: ensureNoVault, then writes vault.pvlt once (O_EXCL, no replace).
// Create the data folders before and write oplog files after this call.
// Returns the bytes written.
std::vector<std::uint8_t> createVaultMetadata(int vaultDirFd, const VaultMetadata& meta, const SecretBytes& vaultKey);

// An unlocked vault.pvlt.
struct UnlockedMetadata {
  VaultMetadata meta;
  SecretBytes vaultKey;
  std::vector<std::uint8_t> bytes;  // the file as read (digest it, hand it to the mirror)
  bool fromBackup = false;          // vault.pvlt was damaged; vault.pvlt.bak was used
  bool mainSlotRefused = false;     // with fromBackup: the secret did not open vault.pvlt's own slot
  bool repaired = false;            // vault.pvlt was written again from an authenticated copy at this open
};

// One secret (a password or a recovery code) and the slots it opens. The
// key-encryption key is derived once per salt and cost, so trying the same
// secret on vault.pvlt, its backup and copies of them costs one derivation
// while their slots agree.
class SecretOpener {
 public:
  static SecretOpener password(std::string_view password);
  // InvalidArgumentError when the code is not of the recovery code form.
  static SecretOpener recoveryCode(std::string_view typedCode);

  // The vault key when the secret opens its slot of meta, else std::nullopt.
  std::optional<SecretBytes> open(const VaultMetadata& meta);
  // "wrong password" or "wrong recovery code".
  const char* wrongSecretText() const noexcept;

 private:
  struct Derived {
    KdfParams kdf;
    std::array<std::uint8_t, kSaltBytes> salt{};
    SecretBytes kek;
  };
  SecretOpener(bool recovery, SecretBytes secret) : recovery_(recovery), secret_(std::move(secret)) {}

  bool recovery_ = false;
  SecretBytes secret_;  // the password, or the canonical recovery code
  std::vector<Derived> derived_;
};

// Whether the opened backup may stand in for a vault.pvlt that claims
// (unauthenticated) `claimed`, judged by what this device authenticated
// before (the newest vault.pvlt it kept): nullopt when it knows nothing.
using BackupVouch = std::function<std::optional<bool>(const UnlockedMetadata& backup, const VaultMetadata& claimed)>;

// Reads vault.pvlt and opens its slot with the secret. Falls back to
// vault.pvlt.bak when vault.pvlt is damaged: it fails to parse, its MAC fails
// under the key its own wrap yields, or the secret does not open its slot but
// opens the backup's while vault.pvlt fails the MAC under the backup's key,
// so that a damaged wrap does not read as a wrong secret. vault.pvlt's vault
// id and key epoch are not authenticated (a flipped bit there makes every
// slot refuse), so they only decide when nothing authenticated does: the
// backup stands in when `vouched` says so, or, when it knows nothing, when
// vault.pvlt claims the backup's vault id and key epoch. A vault.pvlt that authenticates under the
// backup's key is never passed over: a backup does not bring back a
// superseded secret.
// NotLocalError("vault.pvlt") when vault.pvlt is absent; WrongSecretError
// (opener.wrongSecretText()); DamagedError("vault metadata is damaged").
UnlockedMetadata unlockMetadataWith(int vaultDirFd, SecretOpener& opener, const BackupVouch& vouched = {});
// unlockMetadataWith a password.
UnlockedMetadata unlockMetadata(int vaultDirFd, std::string_view password);
// Same with the recovery slot: WrongSecretError("wrong recovery code") also when
// the vault has no recovery code; InvalidArgumentError for a malformed code.
UnlockedMetadata unlockMetadataWithRecovery(int vaultDirFd, std::string_view typedCode);

// Writes new metadata. When its key slots (password and recovery wraps) are those
// of the file in use, first copies the current vault.pvlt to vault.pvlt.bak (only
// when it authenticates under currentVaultKey, so a damaged file never replaces a
// good backup), then replaces vault.pvlt atomically. When a slot changes (new
// password, new or dropped recovery code, new vault key), replaces vault.pvlt and
// then vault.pvlt.bak with the new bytes, so no file keeps a superseded wrap.
// Returns the bytes written.
std::vector<std::uint8_t> writeMetadata(int vaultDirFd, const VaultMetadata& meta, const SecretBytes& vaultKey,
                                        const SecretBytes& currentVaultKey);
// Same with ready bytes written verbatim (adoption of a downloaded file, which the
// caller has checked with authenticateMetadata first); the slots are compared the same way.
void writeMetadataBytes(int vaultDirFd, std::span<const std::uint8_t> bytes, const SecretBytes& currentVaultKey);
// The bytes of vault.pvlt (backup = false) or vault.pvlt.bak; std::nullopt when
// absent; empty bytes (which fail to parse) for a file far larger than ours.
std::optional<std::vector<std::uint8_t>> readMetadataFile(int vaultDirFd, bool backup);

}  // namespace nla
