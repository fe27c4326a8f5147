/*
 * Encodes, authenticates and unlocks the fixed-size file that holds the vault key, wrapped under a
 * password and optionally under a recovery code. Unlocking parses the bytes, derives a slot's KEK
 * and unwraps the vault key; only then can it check the MAC, whose key is derived from the vault
 * key. Each wrap is bound to its vault id, epoch, role and costs, and the MAC covers all bytes
 * before it. Writing also maintains a backup copy, which unlocking tries when the main file does
 * not open.
 */
#include "storage/metadata.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "storage/atomic_file.h"
#include "storage/errors.h"
#include "storage/le_bytes.h"
#include "storage/recovery_code.h"

namespace nla {
namespace {

constexpr std::size_t kFlagsOffset = 5;
constexpr std::size_t kVaultIdOffset = 8;
constexpr std::size_t kEpochOffset = 24;
constexpr std::size_t kGenerationOffset = 28;
constexpr std::size_t kPasswordParamsOffset = 36;
constexpr std::size_t kRecoveryParamsOffset = 64;
// Passes, memory and salt take 4 + 8 + 16 = 28 bytes, so the password block at 36 ends where the
// recovery block starts, at 64.
constexpr std::size_t kParamsSize = 4 + 8 + kSaltBytes;
constexpr std::size_t kPasswordWrapOffset = 92;
constexpr std::size_t kRecoveryWrapOffset = 164;
// A 24-byte nonce and 48 sealed bytes make 72, which puts the second wrap at 92 + 72 = 164 and the
// MAC at 236.
constexpr std::size_t kWrapSize = kWrapNonceBytes + kWrappedKeyBytes;
constexpr std::size_t kMacOffset = 236;
constexpr std::size_t kMacSize = 32;
// These checks tie the hand-written offsets to the field sizes, so a changed size stops the build
// instead of shifting the file format.
static_assert(kMacOffset + kMacSize == kMetadataSize);
static_assert(kRecoveryParamsOffset == kPasswordParamsOffset + kParamsSize);
static_assert(kPasswordWrapOffset == kRecoveryParamsOffset + kParamsSize);
static_assert(kRecoveryWrapOffset == kPasswordWrapOffset + kWrapSize);
static_assert(kMacOffset == kRecoveryWrapOffset + kWrapSize);

constexpr std::uint8_t kFlagRecovery = 0x01;
// Far more than the 268 bytes of a valid file, so that a file of the wrong size is still read and
// then refused by parseMetadata.
constexpr std::size_t kMaxMetadataRead = 64 * 1024;
constexpr char kDamaged[] = "vault metadata is damaged";

// The role is one byte of the wrap's additional data, so a password wrap cannot be opened as a
// recovery wrap. Changing a value would make existing wraps unopenable.
enum class SlotRole : std::uint8_t { Password = 'P', Recovery = 'R' };

// Additional data of a wrap: what the slot belongs to and how its KEK is made.
std::vector<std::uint8_t> slotAad(const Id16& vaultId, std::uint32_t epoch, SlotRole role, const KdfParams& kdf,
                                  const std::array<std::uint8_t, kSaltBytes>& salt) {
  // 4 + 1 + 1 + 16 + 4 + 28 = 54 bytes; the salt at 38 fills the last 16. Wraps on disk depend on
  // this exact layout.
  std::vector<std::uint8_t> aad(4 + 1 + 1 + 16 + 4 + kParamsSize);
  std::uint8_t* p = aad.data();
  std::memcpy(p, "PVLT", 4);
  p[4] = kMetadataFormat;
  p[5] = static_cast<std::uint8_t>(role);
  std::memcpy(p + 6, vaultId.data(), 16);
  putLe32(p + 22, epoch);
  putLe32(p + 26, kdf.ops);
  putLe64(p + 30, kdf.memBytes);
  std::memcpy(p + 38, salt.data(), kSaltBytes);
  return aad;
}

void encodeParams(const KeySlot& slot, std::uint8_t* p) {
  putLe32(p, slot.kdf.ops);
  putLe64(p + 4, slot.kdf.memBytes);
  std::memcpy(p + 12, slot.salt.data(), kSaltBytes);
}

void encodeWrap(const KeySlot& slot, std::uint8_t* p) {
  std::memcpy(p, slot.wrapped.nonce.data(), kWrapNonceBytes);
  std::memcpy(p + kWrapNonceBytes, slot.wrapped.sealed.data(), kWrappedKeyBytes);
}

// Takes two pointers because a slot's parameters and its wrap are not adjacent in the file. It
// checks nothing; parseMetadata tests the costs afterwards.
KeySlot decodeSlot(const std::uint8_t* params, const std::uint8_t* wrap) {
  KeySlot slot;
  slot.kdf.ops = getLe32(params);
  slot.kdf.memBytes = getLe64(params + 4);
  std::memcpy(slot.salt.data(), params + 12, kSaltBytes);
  std::memcpy(slot.wrapped.nonce.data(), wrap, kWrapNonceBytes);
  std::memcpy(slot.wrapped.sealed.data(), wrap + kWrapNonceBytes, kWrappedKeyBytes);
  return slot;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// The body is the file without its MAC, that is, the first kMacOffset bytes.
std::array<std::uint8_t, kMacSize> computeMac(std::span<const std::uint8_t> body, const SecretBytes& vaultKey) {
  const SecretBytes macKey = deriveSubKey(vaultKey, SubKey::MetadataMac);
  std::array<std::uint8_t, kMacSize> mac;
  blake2b(mac, body, macKey.span());
  return mac;
}

KeySlot makeSlot(const SecretBytes& kek, const SecretBytes& vaultKey, const Id16& vaultId, std::uint32_t epoch,
                 SlotRole role, const KdfParams& params, const std::array<std::uint8_t, kSaltBytes>& salt) {
  KeySlot slot;
  slot.kdf = params;
  slot.salt = salt;
  // openSlot must rebuild the same additional data, so the id, epoch, costs and salt have to be
  // final here; changing one later makes the wrap unopenable.
  slot.wrapped = wrapKey(kek, vaultKey, slotAad(vaultId, epoch, role, params, salt));
  return slot;
}

KeySlot makePasswordSlot(const SecretBytes& vaultKey, const Id16& vaultId, std::uint32_t epoch,
                         std::string_view password, const KdfParams& params) {
  std::array<std::uint8_t, kSaltBytes> salt;
  // A fresh salt for each slot: setting the same password again still gives a different KEK.
  randomBytes(salt);
  const SecretBytes kek = derivePasswordKek(password, salt, params);
  return makeSlot(kek, vaultKey, vaultId, epoch, SlotRole::Password, params, salt);
}

// An altered id, epoch, cost or salt fails authentication just as a wrong KEK does, so
// std::nullopt does not tell the two apart.
std::optional<SecretBytes> openSlot(const VaultMetadata& meta, const KeySlot& slot, SlotRole role,
                                    const SecretBytes& kek) {
  return unwrapKey(kek, slot.wrapped, slotAad(meta.vaultId, meta.keyEpoch, role, slot.kdf, slot.salt));
}

// How one candidate file fared when opened with a secret.
enum class Attempt { Opened, Unparsable, WrongSecret, BadMac };

struct Candidate {
  Attempt result = Attempt::Unparsable;
  UnlockedMetadata unlocked;  // meta is set unless Unparsable; key and bytes only when Opened
};

// Takes the bytes by value because a successful attempt moves them into the result. Only
// DamagedError from parsing becomes a result; other exceptions, such as a failed key derivation,
// propagate.
Candidate tryOpen(std::vector<std::uint8_t> bytes, SecretOpener& opener) {
  Candidate c;
  try {
    c.unlocked.meta = parseMetadata(bytes);
  } catch (const DamagedError&) {
    c.result = Attempt::Unparsable;
    return c;
  }
  std::optional<SecretBytes> key = opener.open(c.unlocked.meta);
  if (!key) {
    c.result = Attempt::WrongSecret;
    return c;
  }
  // The unwrapped key proves only the slot. Fields outside it, such as the generation and the
  // flags, are vouched for by this MAC.
  if (!metadataMacValid(bytes, *key)) {
    c.result = Attempt::BadMac;
    return c;
  }
  c.result = Attempt::Opened;
  c.unlocked.vaultKey = std::move(*key);
  c.unlocked.bytes = std::move(bytes);
  return c;
}

// The backup may stand in for a main file that did not open only when the
// main file is damaged: unparsable, or failing the MAC under the backup's key
// while the backup is vouched for (or, with no record either way, while the
// main file claims the backup's vault id and key epoch). A main file that
// authenticates under that key holds other (newer) slots.
bool backupMayStandIn(const Candidate& main, std::span<const std::uint8_t> mainBytes, const UnlockedMetadata& backup,
                      const BackupVouch& vouched) {
  if (main.result == Attempt::Unparsable) return true;
  // For example, if a password change reached only the main file, the old password still opens the
  // backup. The main file's MAC holds under that same vault key, so the backup is refused.
  if (metadataMacValid(mainBytes, backup.vaultKey)) return false;
  if (vouched)
    if (const std::optional<bool> known = vouched(backup, main.unlocked.meta)) return *known;
  return main.unlocked.meta.vaultId == backup.meta.vaultId && main.unlocked.meta.keyEpoch == backup.meta.keyEpoch;
}

}  // namespace

// ---- secrets -----------------------------------------------------------------------------

SecretOpener SecretOpener::password(std::string_view password) {
  // Kept as typed; derivePasswordKek normalises it at each derivation.
  return SecretOpener(false, SecretBytes::copyOf(password));
}

SecretOpener SecretOpener::recoveryCode(std::string_view typedCode) {
  return SecretOpener(true, canonicalRecoveryCode(typedCode));
}

std::optional<SecretBytes> SecretOpener::open(const VaultMetadata& meta) {
  // The recovery slot is optional. Without one a code opens nothing, and no time is spent on a
  // derivation.
  const KeySlot* slot = recovery_ ? (meta.recovery ? &*meta.recovery : nullptr) : &meta.password;
  if (slot == nullptr) return std::nullopt;
  // A KEK depends only on the secret, the costs and the salt. When the main file and the backup
  // carry the same slot, the slow Argon2id run therefore happens once.
  auto known = std::find_if(derived_.begin(), derived_.end(),
                            [&](const Derived& d) { return d.kdf == slot->kdf && d.salt == slot->salt; });
  if (known == derived_.end()) {
    Derived d{slot->kdf, slot->salt,
              recovery_ ? deriveKekFromBytes(secret_.span(), slot->salt, slot->kdf)
                        : derivePasswordKek(secret_.view(), slot->salt, slot->kdf)};
    derived_.push_back(std::move(d));
    // push_back may have reallocated the vector, so the old iterator cannot be used.
    known = std::prev(derived_.end());
  }
  return openSlot(meta, *slot, recovery_ ? SlotRole::Recovery : SlotRole::Password, known->kek);
}

const char* SecretOpener::wrongSecretText() const noexcept {
  return recovery_ ? "wrong recovery code" : "wrong password";
}

UnlockedMetadata unlockMetadataWith(int vaultDirFd, SecretOpener& opener, const BackupVouch& vouched) {
  // An ".icloud"-style placeholder or a missing file: the file is not here yet.
  auto mainBytes = readMetadataFile(vaultDirFd, false);
  if (!mainBytes) throw NotLocalError(kMetadataFileName);

  // Passes a copy, since backupMayStandIn still needs the main file's bytes.
  Candidate main = tryOpen(*mainBytes, opener);
  if (main.result == Attempt::Opened) return std::move(main.unlocked);

  if (auto backupBytes = readMetadataFile(vaultDirFd, true)) {
    Candidate backup = tryOpen(std::move(*backupBytes), opener);
    if (backup.result == Attempt::Opened && backupMayStandIn(main, *mainBytes, backup.unlocked, vouched)) {
      backup.unlocked.fromBackup = true;
      // Tells the caller that the main file parsed but its slot did not accept this secret, as
      // opposed to an unparsable file or a bad MAC.
      backup.unlocked.mainSlotRefused = main.result == Attempt::WrongSecret;
      return std::move(backup.unlocked);
    }
  }
  // No backup was accepted, so the main file's own outcome decides the error: a refused secret is
  // reported as wrong, the other failures as damage.
  if (main.result == Attempt::WrongSecret) throw WrongSecretError(opener.wrongSecretText());
  throw DamagedError(kDamaged);
}

// ---- format ------------------------------------------------------------------------------

std::vector<std::uint8_t> serializeMetadata(const VaultMetadata& meta, const SecretBytes& vaultKey) {
  // The zero fill matters: parseMetadata demands zeros in bytes 6 and 7 and, without a recovery
  // slot, in both of its areas.
  std::vector<std::uint8_t> out(kMetadataSize, 0);
  std::uint8_t* p = out.data();
  std::memcpy(p, "PVLT", 4);
  p[4] = kMetadataFormat;
  p[kFlagsOffset] = meta.recovery ? kFlagRecovery : 0;
  std::memcpy(p + kVaultIdOffset, meta.vaultId.data(), 16);
  putLe32(p + kEpochOffset, meta.keyEpoch);
  putLe64(p + kGenerationOffset, meta.generation);
  encodeParams(meta.password, p + kPasswordParamsOffset);
  encodeWrap(meta.password, p + kPasswordWrapOffset);
  if (meta.recovery) {
    encodeParams(*meta.recovery, p + kRecoveryParamsOffset);
    encodeWrap(*meta.recovery, p + kRecoveryWrapOffset);
  }
  // Must come last, because the MAC covers everything written above, the flags included.
  const auto mac = computeMac({p, kMacOffset}, vaultKey);
  std::memcpy(p + kMacOffset, mac.data(), kMacSize);
  return out;
}

VaultMetadata parseMetadata(std::span<const std::uint8_t> bytes) {
  // The exact size is tested first because all the fixed offsets below rely on it.
  if (bytes.size() != kMetadataSize) throw DamagedError(kDamaged);
  const std::uint8_t* p = bytes.data();
  // Unknown flag bits are refused, not ignored: flags 0x03 leave 0x02 after masking, and the file
  // counts as damaged.
  if (std::memcmp(p, "PVLT", 4) != 0 || p[4] != kMetadataFormat || (p[kFlagsOffset] & ~kFlagRecovery) != 0 ||
      p[6] != 0 || p[7] != 0) {
    throw DamagedError(kDamaged);
  }
  VaultMetadata meta;
  std::memcpy(meta.vaultId.data(), p + kVaultIdOffset, 16);
  meta.keyEpoch = getLe32(p + kEpochOffset);
  meta.generation = getLe64(p + kGenerationOffset);
  meta.password = decodeSlot(p + kPasswordParamsOffset, p + kPasswordWrapOffset);
  // Bounds the costs before a caller hands them to Argon2id, where they decide the time and memory
  // spent.
  if (!kdfParamsAcceptable(meta.password.kdf)) throw DamagedError(kDamaged);
  if (p[kFlagsOffset] & kFlagRecovery) {
    meta.recovery = decodeSlot(p + kRecoveryParamsOffset, p + kRecoveryWrapOffset);
    if (!kdfParamsAcceptable(meta.recovery->kdf)) throw DamagedError(kDamaged);
  } else if (!allZero(p + kRecoveryParamsOffset, kParamsSize) || !allZero(p + kRecoveryWrapOffset, kWrapSize)) {
    // Leftover slot bytes without the flag count as damage, so a file has one valid form for "no
    // recovery code".
    throw DamagedError(kDamaged);
  }
  return meta;
}

bool metadataMacValid(std::span<const std::uint8_t> bytes, const SecretBytes& vaultKey) noexcept {
  // std::span does not check the ranges taken below, so both sizes are tested first; a wrong size
  // simply means not valid.
  if (bytes.size() != kMetadataSize || vaultKey.size() != kKeyBytes) return false;
  try {
    const auto mac = computeMac(bytes.first(kMacOffset), vaultKey);
    return constantTimeEqual(mac, bytes.subspan(kMacOffset, kMacSize));
  } catch (...) {
    // A MAC that cannot be computed cannot vouch for the file: callers treat it as unauthenticated.
    return false;
  }
}

VaultMetadata authenticateMetadata(std::span<const std::uint8_t> bytes, const Id16& vaultId, std::uint32_t keyEpoch,
                                   const SecretBytes& vaultKey) {
  VaultMetadata meta = parseMetadata(bytes);
  // The id and epoch are compared before the MAC. A file of another vault or key would normally
  // fail the MAC too, and would then be reported merely as damaged.
  if (meta.vaultId != vaultId) throw DamagedError("vault metadata belongs to another vault");
  if (meta.keyEpoch != keyEpoch) throw DamagedError("vault metadata belongs to another vault key");
  if (!metadataMacValid(bytes, vaultKey)) throw DamagedError(kDamaged);
  return meta;
}

// ---- slots -------------------------------------------------------------------------------------

VaultMetadata newVaultMetadata(const SecretBytes& vaultKey, const Id16& vaultId, std::uint32_t keyEpoch,
                               std::uint64_t generation, std::string_view password, const KdfParams& params) {
  // Starts without a recovery slot; setNewRecoverySlot adds one.
  VaultMetadata meta;
  meta.vaultId = vaultId;
  meta.keyEpoch = keyEpoch;
  meta.generation = generation;
  meta.password = makePasswordSlot(vaultKey, vaultId, keyEpoch, password, params);
  return meta;
}

void setPasswordSlot(VaultMetadata& meta, const SecretBytes& vaultKey, std::string_view newPassword,
                     const KdfParams& params) {
  // Changes meta in memory only, and uses its current id and epoch, so these must be set before.
  // If the derivation throws, the old slot stays.
  meta.password = makePasswordSlot(vaultKey, meta.vaultId, meta.keyEpoch, newPassword, params);
}

std::string setNewRecoverySlot(VaultMetadata& meta, const SecretBytes& vaultKey, const KdfParams& params) {
  std::string code = generateRecoveryCode();
  try {
    std::array<std::uint8_t, kSaltBytes> salt;
    randomBytes(salt);
    // The KEK comes from the canonical form, not from the code as displayed, because opening
    // derives it from the canonical form of what the user types.
    const SecretBytes canonical = canonicalRecoveryCode(code);
    const SecretBytes kek = deriveKekFromBytes(canonical.span(), salt, params);
    meta.recovery = makeSlot(kek, vaultKey, meta.vaultId, meta.keyEpoch, SlotRole::Recovery, params, salt);
  } catch (...) {
    // The caller does not receive the code on this path, so it is erased before the exception goes
    // on.
    secureWipe(code);
    throw;
  }
  return code;
}

void dropRecoverySlot(VaultMetadata& meta) noexcept { meta.recovery.reset(); }

// Runs Argon2id at each call, without SecretOpener's reuse of earlier KEKs. A returned key shows
// that the slot opened; the MAC of the file is not checked here.
std::optional<SecretBytes> openPasswordSlot(const VaultMetadata& meta, std::string_view password) {
  const SecretBytes kek = derivePasswordKek(password, meta.password.salt, meta.password.kdf);
  return openSlot(meta, meta.password, SlotRole::Password, kek);
}

std::optional<SecretBytes> openRecoverySlot(const VaultMetadata& meta, std::string_view typedCode) {
  // Comes before the slot test, so a malformed code is an error even when the vault has no
  // recovery slot.
  const SecretBytes canonical = canonicalRecoveryCode(typedCode);
  if (!meta.recovery) return std::nullopt;
  const SecretBytes kek = deriveKekFromBytes(canonical.span(), meta.recovery->salt, meta.recovery->kdf);
  return openSlot(meta, *meta.recovery, SlotRole::Recovery, kek);
}

std::uint64_t nextGeneration(std::uint64_t local, std::uint64_t onDisk, std::uint64_t remembered,
                             std::uint64_t deviceId) noexcept {
  const std::uint64_t highest = std::max({local, onDisk, remembered});
  // The upper 48 bits count and the lower 16 name the device. With highest 0x50007 and deviceId
  // 0x12, the count goes from 5 to 6 and the result is 0x60012. It exceeds all three inputs until
  // the count overflows, and devices stepping from the same count get different values if their
  // low 16 id bits differ.
  return (((highest >> 16) + 1) << 16) | (deviceId & 0xFFFF);
}

// ---- files ---------------------------------------------------------------------------------------

void ensureNoVault(int vaultDirFd) {
  // A placeholder means that a vault is there but not downloaded, so it blocks creation as well.
  const std::string placeholder = "." + std::string(kMetadataFileName) + ".icloud";
  bool exists = entryExists(vaultDirFd, kMetadataFileName) || entryExists(vaultDirFd, placeholder) ||
                entryExists(vaultDirFd, kMetadataBackupName);
  // An empty oplog folder does not count as a vault, but one with entries does, even when both
  // metadata files are gone.
  if (!exists && entryExists(vaultDirFd, "oplog")) {
    try {
      UniqueFd oplog = openDirAt(vaultDirFd, "oplog");
      exists = dirHasEntries(oplog.get());
    } catch (const IoError&) {
      exists = true;  // something that is not a plain folder: leave it alone
    }
  }
  if (exists) throw Error("a vault already exists in this folder");
}

std::vector<std::uint8_t> createVaultMetadata(int vaultDirFd, const VaultMetadata& meta, const SecretBytes& vaultKey) {
  ensureNoVault(vaultDirFd);
  std::vector<std::uint8_t> bytes = serializeMetadata(meta, vaultKey);
  try {
    writeOnce(vaultDirFd, kMetadataFileName, bytes);
  } catch (const IoError& e) {
    // The file can still appear after ensureNoVault has looked. writeOnce then fails with EEXIST,
    // and the caller gets the same message as from the earlier check.
    if (e.errorCode() == EEXIST) throw Error("a vault already exists in this folder");
    throw;
  }
  return bytes;
}

UnlockedMetadata unlockMetadata(int vaultDirFd, std::string_view password) {
  SecretOpener opener = SecretOpener::password(password);
  return unlockMetadataWith(vaultDirFd, opener);
}

UnlockedMetadata unlockMetadataWithRecovery(int vaultDirFd, std::string_view typedCode) {
  // A malformed code fails before any file is read.
  SecretOpener opener = SecretOpener::recoveryCode(typedCode);
  return unlockMetadataWith(vaultDirFd, opener);
}

std::vector<std::uint8_t> writeMetadata(int vaultDirFd, const VaultMetadata& meta, const SecretBytes& vaultKey,
                                        const SecretBytes& currentVaultKey) {
  // vaultKey authenticates the new bytes, while currentVaultKey only judges the files already on
  // disk; the two can differ when the vault key changes.
  std::vector<std::uint8_t> bytes = serializeMetadata(meta, vaultKey);
  writeMetadataBytes(vaultDirFd, bytes, currentVaultKey);
  return bytes;
}

void writeMetadataBytes(int vaultDirFd, std::span<const std::uint8_t> bytes, const SecretBytes& currentVaultKey) {
  auto current = readMetadataFile(vaultDirFd, false);
  const bool currentGood = current && metadataMacValid(*current, currentVaultKey);

  // The key slots this write supersedes: those of the file in use (the main
  // file, or the backup when the main file is damaged).
  const auto parsed = [](std::span<const std::uint8_t> b) -> std::optional<VaultMetadata> {
    try {
      return parseMetadata(b);
    } catch (const DamagedError&) {
      return std::nullopt;
    }
  };
  std::optional<VaultMetadata> superseded;
  if (currentGood) {
    superseded = parsed(*current);
  } else if (auto backup = readMetadataFile(vaultDirFd, true); backup && metadataMacValid(*backup, currentVaultKey)) {
    superseded = parsed(*backup);
  }
  const std::optional<VaultMetadata> written = parsed(bytes);
  // With no authenticated predecessor, readable new slots count as changed, so the backup is
  // overwritten too. If only the generation differs, both slots compare equal and the old main
  // file may become the backup.
  const bool slotsChange = written && (!superseded || superseded->password != written->password ||
                                       superseded->recovery != written->recovery);

  if (!slotsChange) {
    // The backup is replaced first, and only by a main file whose MAC held, so a damaged main file
    // never displaces a good backup.
    if (currentGood) replaceAtomic(vaultDirFd, kMetadataBackupName, *current);
    replaceAtomic(vaultDirFd, kMetadataFileName, bytes);
    return;
  }
  // A new password or recovery code: a backup of the previous file would let
  // the old secret in again (by damaging the main file so that open falls
  // back to the backup). Once the new main file is durable, the backup gets
  // the same content; a crash in between still leaves a good main file.
  replaceAtomic(vaultDirFd, kMetadataFileName, bytes);
  replaceAtomic(vaultDirFd, kMetadataBackupName, bytes);
}

// Empty bytes still stand for a file that is present, unlike std::nullopt; parsing then refuses
// them by their size, and an unlock can go on to the backup.
std::optional<std::vector<std::uint8_t>> readMetadataFile(int vaultDirFd, bool backup) {
  try {
    return readSmallFile(vaultDirFd, backup ? kMetadataBackupName : kMetadataFileName, kMaxMetadataRead);
  } catch (const IoError& e) {
    // Far too large to be ours: read it as damaged bytes rather than fail the open.
    if (e.errorCode() == EFBIG) return std::vector<std::uint8_t>{};
    throw;
  }
}

}  // namespace nla
