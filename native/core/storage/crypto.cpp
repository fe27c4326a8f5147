/*
 * Turns passwords or raw secrets into keys, wraps and derives keys, seals and opens data, and
 * hashes it. A password is brought to NFC and run through Argon2id with a salt, giving a key that
 * wrapKey and unwrapKey use to seal and recover another 32-byte-style key of fixed length
 * kKeyBytes; deriveSubKey then splits a vault key into separate keys by number. The AEAD calls
 * encrypt under a nonce chosen by the caller. Failed authentication comes back as an empty
 * optional or false, while wrong key lengths and failing libraries throw. The two hash classes
 * take any number of updates and then one final call.
 */
#include "storage/crypto.h"

#include <openssl/evp.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstring>
#include <new>
#include <utility>

#include "storage/aead.h"
#include "storage/errors.h"
#include "storage/large_buffer.h"

namespace nla {
namespace {

// An input to every key deriveSubKey makes: changing a character changes all of them, so anything
// encrypted under the old ones stops opening. The extra byte holds the string's terminator, which
// the derivation does not read.
constexpr char kSubKeyContext[crypto_kdf_CONTEXTBYTES + 1] = "ORVAULT1";
constexpr char kHexDigits[] = "0123456789abcdef";

// Accepts both cases and returns -1 for anything else, so callers test for a negative value before
// combining digits.
int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shared by both KEK derivations. The same secret, salt and parameters give the same key, so the
// salt and parameters must be kept for as long as the key is needed again. Unacceptable parameters
// are refused before any memory or time is spent on them.
SecretBytes argon2id(const void* secret, std::size_t secretLen, std::span<const std::uint8_t, kSaltBytes> salt,
                     const KdfParams& params) {
  if (!kdfParamsAcceptable(params)) throw InvalidArgumentError("unsupported key derivation parameters");
  initCrypto();
  static const unsigned char empty = 0;
  SecretBytes key(kKeyBytes);
  // An empty secret may come with a null pointer, so a static byte stands in for it; with length 0
  // that byte is never read. The algorithm is named explicitly instead of using libsodium's
  // default, which may differ between releases and would then yield different keys.
  if (crypto_pwhash(key.data(), key.size(), static_cast<const char*>(secretLen ? secret : &empty), secretLen,
                    salt.data(), params.ops, static_cast<std::size_t>(params.memBytes),
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw Error("key derivation ran out of memory");
  }
  return key;
}

}  // namespace

// ---- randomness and hex ----------------------------------------------------------

void randomBytes(std::span<std::uint8_t> out) {
  initCrypto();
  if (out.empty()) return;  // an empty span may carry no pointer at all
  randombytes_buf(out.data(), out.size());
}

Id16 randomId16() {
  Id16 id;
  randomBytes(id);
  return id;
}

std::string randomIdHex() { return toHex(randomId16()); }

std::string toHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: byte 0xA7 becomes 'a' then '7'.
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Needs exactly two digits per output byte, in either case. Digits are decoded as they are
// checked, so after a false result the front of `out` may already be overwritten.
bool fromHex(std::string_view hex, std::span<std::uint8_t> out) {
  if (hex.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "7f", hi is 7 and lo is 15, giving 7 << 4 | 15 = 127.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Stricter than fromHex: uppercase digits are refused, so one id has exactly one accepted spelling
// and ids can be compared as text.
bool isIdHex(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<Id16> parseIdHex(std::string_view text) {
  if (!isIdHex(text)) return std::nullopt;
  Id16 id;
  // The result can be ignored because isIdHex has already checked both the length and each digit.
  fromHex(text, id);
  return id;
}

// The comparison time does not depend on where the contents differ, but a length mismatch returns
// at once, so lengths must not be secret. Two empty spans are equal without their pointers being
// touched.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- key derivation --------------------------------------------------------------------

SecretBytes normalizePassword(std::string_view utf8Password) {
  if (utf8Password.empty()) return {};
  if (utf8Password.size() > 1024 * 1024) throw InvalidArgumentError("password is too long");
  // The 1 MiB limit above keeps this cast and the later int32_t lengths in range, as UTF-16 never
  // needs more units than UTF-8 has bytes.
  const auto srcLen = static_cast<int32_t>(utf8Password.size());

  // UTF-8 -> UTF-16 (ICU's normaliser works on UTF-16); invalid UTF-8 is refused.
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16Len = 0;
  // With no destination, ICU only measures and reports U_BUFFER_OVERFLOW_ERROR, which is the
  // expected outcome here. The status must be reset before each following call, since ICU
  // functions do nothing when handed a failed one. The same measure-then-fill pair repeats for
  // normalising and for converting back.
  u_strFromUTF8(nullptr, 0, &utf16Len, utf8Password.data(), srcLen, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw InvalidArgumentError("password is not valid UTF-8");
  // One unit more than measured leaves room for the terminator. The buffer is a SecretBytes
  // because it is the password in another encoding.
  SecretBytes utf16(static_cast<std::size_t>(utf16Len + 1) * sizeof(UChar));
  auto* u = reinterpret_cast<UChar*>(utf16.data());
  status = U_ZERO_ERROR;
  u_strFromUTF8(u, utf16Len + 1, nullptr, utf8Password.data(), srcLen, &status);
  if (U_FAILURE(status)) throw InvalidArgumentError("password is not valid UTF-8");

  status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) throw Error("Unicode normalisation is not available");
  // Text already in NFC, which includes all plain ASCII, is returned byte for byte. If the check
  // itself fails, the full normalisation below decides instead.
  if (unorm2_isNormalized(nfc, u, utf16Len, &status) && U_SUCCESS(status)) return SecretBytes::copyOf(utf8Password);

  status = U_ZERO_ERROR;
  // Makes different typings of one character agree: "e" plus U+0301 is 3 UTF-8 bytes and 2 UTF-16
  // units, becomes the single unit U+00E9, and ends as the 2 bytes C3 A9, the same as the
  // precomposed form.
  const int32_t nfcLen = unorm2_normalize(nfc, u, utf16Len, nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw Error("Unicode normalisation failed");
  SecretBytes normalized(static_cast<std::size_t>(nfcLen + 1) * sizeof(UChar));
  auto* n = reinterpret_cast<UChar*>(normalized.data());
  status = U_ZERO_ERROR;
  unorm2_normalize(nfc, u, utf16Len, n, nfcLen + 1, &status);
  if (U_FAILURE(status)) throw Error("Unicode normalisation failed");

  status = U_ZERO_ERROR;
  int32_t outLen = 0;
  u_strToUTF8(nullptr, 0, &outLen, n, nfcLen, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw Error("Unicode normalisation failed");
  SecretBytes out(static_cast<std::size_t>(outLen + 1));
  status = U_ZERO_ERROR;
  u_strToUTF8(reinterpret_cast<char*>(out.data()), outLen + 1, nullptr, n, nfcLen, &status);
  if (U_FAILURE(status)) throw Error("Unicode normalisation failed");
  // Drop the terminator.
  return SecretBytes(out.data(), static_cast<std::size_t>(outLen));
}

// Normalising first lets the same password open the vault whichever way a keyboard or system
// composes its accents. Removing or changing that step would change the key for passwords not
// typed in NFC.
SecretBytes derivePasswordKek(std::string_view utf8Password, std::span<const std::uint8_t, kSaltBytes> salt,
                              const KdfParams& params) {
  const SecretBytes normalized = normalizePassword(utf8Password);
  return argon2id(normalized.data(), normalized.size(), salt, params);
}

// Takes the secret as it is, with no text handling, so it need not be valid UTF-8.
SecretBytes deriveKekFromBytes(std::span<const std::uint8_t> secret, std::span<const std::uint8_t, kSaltBytes> salt,
                               const KdfParams& params) {
  return argon2id(secret.data(), secret.size(), salt, params);
}

// ---- key wrapping --------------------------------------------------------------------------

WrappedKey wrapKey(const SecretBytes& kek, const SecretBytes& key, std::span<const std::uint8_t> aad) {
  if (kek.size() != kKeyBytes || key.size() != kKeyBytes) throw InvalidArgumentError("wrong key length");
  WrappedKey out;
  // A fresh random nonce per wrap lets one KEK wrap many keys: XChaCha20's 24-byte nonces are long
  // enough that random ones practically never repeat.
  randomBytes(out.nonce);
  unsigned long long sealedLen = 0;
  // The `aad` is authenticated but not stored in the result, so unwrapKey must be given the same
  // bytes again.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.sealed.data(), &sealedLen, key.data(), key.size(), aad.data(),
                                             aad.size(), nullptr, out.nonce.data(), kek.data());
  return out;
}

std::optional<SecretBytes> unwrapKey(const SecretBytes& kek, const WrappedKey& wrapped,
                                     std::span<const std::uint8_t> aad) {
  if (kek.size() != kKeyBytes) throw InvalidArgumentError("wrong key length");
  SecretBytes key(kKeyBytes);
  unsigned long long keyLen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(key.data(), &keyLen, nullptr, wrapped.sealed.data(),
                                                 wrapped.sealed.size(), aad.data(), aad.size(), wrapped.nonce.data(),
                                                 kek.data()) != 0) {
    // Reached for a wrong KEK, altered sealed bytes or a different `aad` alike; the tag check
    // cannot tell them apart. A mistyped password therefore shows up here and not as an exception.
    return std::nullopt;
  }
  return key;
}

SecretBytes generateVaultKey() {
  SecretBytes key(kKeyBytes);
  randomBytes(key.span());
  return key;
}

// Deterministic: the same vault key and id give the same sub-key, so it need not be stored. The
// numeric values of SubKey are part of the derivation and must not be renumbered.
SecretBytes deriveSubKey(const SecretBytes& vaultKey, SubKey id) {
  if (vaultKey.size() != kKeyBytes) throw InvalidArgumentError("wrong key length");
  SecretBytes out(kKeyBytes);
  crypto_kdf_derive_from_key(out.data(), out.size(), static_cast<std::uint64_t>(id), kSubKeyContext, vaultKey.data());
  return out;
}

// ---- AEAD ---------------------------------------------------------------------------------------

std::vector<std::uint8_t> aeadEncrypt(const SecretBytes& key, std::span<const std::uint8_t, kWrapNonceBytes> nonce,
                                      std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad) {
  if (key.size() != kKeyBytes) throw InvalidArgumentError("wrong key length");
  initCrypto();
  std::vector<std::uint8_t> out = makeLargeByteBuffer(plain.size() + kAeadTagBytes);
  xchachaSeal(out, plain, aad, nonce, std::span<const std::uint8_t, kKeyBytes>(key.data(), kKeyBytes));
  return out;
}

std::optional<std::vector<std::uint8_t>> aeadDecrypt(const SecretBytes& key,
                                                     std::span<const std::uint8_t, kWrapNonceBytes> nonce,
                                                     std::span<const std::uint8_t> cipher,
                                                     std::span<const std::uint8_t> aad) {
  if (key.size() != kKeyBytes) throw InvalidArgumentError("wrong key length");
  // Also keeps the subtraction below from wrapping round to a huge size.
  if (cipher.size() < kAeadTagBytes) return std::nullopt;
  initCrypto();
  std::vector<std::uint8_t> out = makeLargeByteBuffer(cipher.size() - kAeadTagBytes);
  if (!xchachaOpen(out, cipher, aad, nonce, std::span<const std::uint8_t, kKeyBytes>(key.data(), kKeyBytes))) {
    // Bytes may have been decrypted before the tag turned out wrong; they are wiped so that
    // unauthenticated plaintext is not left in freed memory.
    secureWipe(out);
    return std::nullopt;
  }
  return out;
}

bool aeadDecryptInPlace(const SecretBytes& key, std::span<const std::uint8_t, kWrapNonceBytes> nonce,
                        std::span<std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
  if (key.size() != kKeyBytes) throw InvalidArgumentError("wrong key length");
  if (sealed.size() < kAeadTagBytes) return false;
  initCrypto();
  if (xchachaOpenLargeInPlace(sealed, aad, nonce, std::span<const std::uint8_t, kKeyBytes>(key.data(), kKeyBytes)))
    return true;
  // The buffer held the only input, so a failed open destroys the ciphertext as well; a caller
  // wanting to retry needs another copy. Input shorter than a tag is returned untouched instead.
  secureWipe(sealed.data(), sealed.size());
  return false;
}

// ---- BLAKE2b -------------------------------------------------------------------------------------

void blake2b(std::span<std::uint8_t> out, std::span<const std::uint8_t> in, std::span<const std::uint8_t> key) {
  Blake2b h(out.size(), key);
  h.update(in);
  h.final(out);
}

// The output length is mixed into the hash itself, so a 16-byte result is not the start of a
// 32-byte one; it is kept so that final() can insist on the same length. An empty key selects
// plain, unkeyed hashing.
Blake2b::Blake2b(std::size_t outLen, std::span<const std::uint8_t> key) : outLen_(outLen) {
  if (outLen < crypto_generichash_blake2b_BYTES_MIN || outLen > crypto_generichash_blake2b_BYTES_MAX)
    throw InvalidArgumentError("bad BLAKE2b length");
  if (!key.empty() &&
      (key.size() < crypto_generichash_blake2b_KEYBYTES_MIN || key.size() > crypto_generichash_blake2b_KEYBYTES_MAX))
    throw InvalidArgumentError("bad BLAKE2b key length");
  initCrypto();
  crypto_generichash_blake2b_init(&state_, key.empty() ? nullptr : key.data(), key.size(), outLen);
}

// The state of a keyed hash depends on the key, so it is cleared rather than just released.
Blake2b::~Blake2b() { sodium_memzero(&state_, sizeof state_); }

void Blake2b::update(std::span<const std::uint8_t> in) {
  crypto_generichash_blake2b_update(&state_, in.data(), in.size());
}

// Ends the computation: the state cannot take further updates afterwards.
void Blake2b::final(std::span<std::uint8_t> out) {
  if (out.size() != outLen_) throw InvalidArgumentError("bad BLAKE2b length");
  crypto_generichash_blake2b_final(&state_, out.data(), out.size());
}

// ---- SHA-256 ---------------------------------------------------------------------------------------

Sha256::Sha256() {
  auto* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw Error("SHA-256 is not available");
  }
  ctx_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// The source is left with a null context, which its destructor accepts and which makes its
// update() and finish() throw.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check, self-assignment would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> in) {
  if (!ctx_) throw Error("SHA-256 hasher already finished");
  if (!in.empty() && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), in.data(), in.size()) != 1)
    throw Error("SHA-256 failed");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  if (!ctx_) throw Error("SHA-256 hasher already finished");
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  const int ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &len);
  // Freed and cleared before the result is checked, so the hasher counts as finished even when
  // this throws, and the destructor does not free it again.
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
  ctx_ = nullptr;
  if (ok != 1 || len != digest.size()) throw Error("SHA-256 failed");
  return digest;
}

std::string Sha256::finishHex() { return toHex(finish()); }

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finishHex();
}

}  // namespace nla
