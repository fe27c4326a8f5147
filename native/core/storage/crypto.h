// Primitives of the vault's key hierarchy (libsodium 1.0.18, OpenSSL SHA-256).
//
// Keys: a 32-byte vault key (VK) per key epoch, wrapped with XChaCha20-Poly1305
// under a password (or recovery code) key derived with Argon2id; sub-keys of
// the VK via crypto_kdf_derive_from_key with context "ORVAULT1".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "storage/kdf_tiers.h"
#include "storage/secure_memory.h"

namespace nla {

// 128-bit identifiers (vault ids, file ids) as raw bytes.
using Id16 = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kKeyBytes = 32;        // vault key, KEKs, sub-keys
inline constexpr std::size_t kSaltBytes = 16;       // Argon2id salt
inline constexpr std::size_t kWrapNonceBytes = 24;  // XChaCha20-Poly1305 nonce
inline constexpr std::size_t kAeadTagBytes = 16;    // Poly1305 tag
inline constexpr std::size_t kWrappedKeyBytes = kKeyBytes + kAeadTagBytes;

// ---- randomness and hex ----------------------------------------------------

// Fills `out` with cryptographically secure random bytes.
void randomBytes(std::span<std::uint8_t> out);
// 16 random bytes.
Id16 randomId16();
// 128 random bits as 32 lower-case hex digits (item ids, file names).
std::string randomIdHex();
// Lower-case hex of `bytes`.
std::string toHex(std::span<const std::uint8_t> bytes);
// Parses exactly out.size()*2 hex digits (either case) into out; false when malformed.
bool fromHex(std::string_view hex, std::span<std::uint8_t> out);
// True for exactly 32 lower-case hex digits.
bool isIdHex(std::string_view text) noexcept;
// Parses a 32-lower-hex id; std::nullopt when malformed.
std::optional<Id16> parseIdHex(std::string_view text);

// Constant-time equality of two byte ranges (false when the sizes differ).
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// ---- key derivation from passwords --------------------------------------------

// Costs and tiers: storage/kdf_tiers.h.

// The password as UTF-8 in Unicode NFC (so the same password typed as composed
// or decomposed characters gives the same key). InvalidArgumentError when the
// bytes are not valid UTF-8.
SecretBytes normalizePassword(std::string_view utf8Password);
// Argon2id KEK (32 bytes) from a password: NFC-normalised, then crypto_pwhash.
SecretBytes derivePasswordKek(std::string_view utf8Password, std::span<const std::uint8_t, kSaltBytes> salt,
                              const KdfParams& params);
// Argon2id KEK (32 bytes) from raw secret bytes (a canonical recovery code).
SecretBytes deriveKekFromBytes(std::span<const std::uint8_t> secret, std::span<const std::uint8_t, kSaltBytes> salt,
                               const KdfParams& params);

// ---- key wrapping ---------------------------------------------------------------

// A 32-byte key sealed with XChaCha20-Poly1305-IETF under a KEK.
struct WrappedKey {
  std::array<std::uint8_t, kWrapNonceBytes> nonce{};
  std::array<std::uint8_t, kWrappedKeyBytes> sealed{};
  bool operator==(const WrappedKey&) const = default;
};
// Seals `key` (32 bytes) under `kek` with a fresh random nonce; `aad` is authenticated.
WrappedKey wrapKey(const SecretBytes& kek, const SecretBytes& key, std::span<const std::uint8_t> aad);
// Opens a wrap; std::nullopt when the KEK or the AAD does not match.
std::optional<SecretBytes> unwrapKey(const SecretBytes& kek, const WrappedKey& wrapped,
                                     std::span<const std::uint8_t> aad);

// A new random 32-byte vault key.
SecretBytes generateVaultKey();

// ---- sub-keys -----------------------------------------------------------------------

enum class SubKey : std::uint64_t {
  MetadataMac = 1,  // MAC of vault.pvlt
  Oplog = 2,        // operation log segments and snapshots
  FileMaster = 3,   // master of the per-file keys of PVF files
  LocalCache = 4,   // encrypted caches in the local state folder
};
// crypto_kdf_derive_from_key(VK, id, "ORVAULT1"), 32 bytes.
SecretBytes deriveSubKey(const SecretBytes& vaultKey, SubKey id);

// ---- generic AEAD (XChaCha20-Poly1305-IETF) --------------------------------------------

// ciphertext = plain + 16-byte tag; nonce must be unique per key.
std::vector<std::uint8_t> aeadEncrypt(const SecretBytes& key, std::span<const std::uint8_t, kWrapNonceBytes> nonce,
                                      std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad);
// Decrypts into a fresh buffer; std::nullopt when authentication fails.
std::optional<std::vector<std::uint8_t>> aeadDecrypt(const SecretBytes& key,
                                                     std::span<const std::uint8_t, kWrapNonceBytes> nonce,
                                                     std::span<const std::uint8_t> cipher,
                                                     std::span<const std::uint8_t> aad);

// Decrypts `sealed` (ciphertext + tag) in place: its first sealed.size() - 16
// bytes then hold the plain text. False, with the bytes wiped, when
// authentication fails.
[[nodiscard]] bool aeadDecryptInPlace(const SecretBytes& key, std::span<const std::uint8_t, kWrapNonceBytes> nonce,
                                      std::span<std::uint8_t> sealed, std::span<const std::uint8_t> aad);

// ---- BLAKE2b -------------------------------------------------------------------------------

// BLAKE2b of `in` into `out` (16..64 bytes), keyed when `key` is not empty (16..64 bytes).
void blake2b(std::span<std::uint8_t> out, std::span<const std::uint8_t> in, std::span<const std::uint8_t> key = {});

// Incremental BLAKE2b.
class Blake2b {
 public:
  // outLen 16..64; key empty or 16..64 bytes.
  explicit Blake2b(std::size_t outLen, std::span<const std::uint8_t> key = {});
  ~Blake2b();
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;
  void update(std::span<const std::uint8_t> in);
  // Writes the digest (out.size() must equal outLen); the hasher is then spent.
  void final(std::span<std::uint8_t> out);

 private:
  crypto_generichash_blake2b_state state_;
  std::size_t outLen_;
};

// ---- SHA-256 (content hashes) ---------------------------------------------------------------------

// Incremental SHA-256 over OpenSSL EVP.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  void update(std::span<const std::uint8_t> in);
  // The digest; the hasher is then spent.
  std::array<std::uint8_t, 32> finish();
  // The digest as 64 lower-case hex digits; the hasher is then spent.
  std::string finishHex();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
};

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace nla
