// XChaCha20-Poly1305-IETF for bulk data (file chunks, log segments).
//
// The output is byte for byte that of libsodium's
// crypto_aead_xchacha20poly1305_ietf_*: the sub-key is HChaCha20(key, first 16
// nonce bytes) and the data is sealed with ChaCha20-Poly1305-IETF under the
// nonce 0x00000000 || last 8 nonce bytes. The ChaCha20-Poly1305 step runs on
// OpenSSL, whose vectorised code is several times faster than libsodium's on
// current CPUs; where OpenSSL lacks the cipher, libsodium does all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nla {

inline constexpr std::size_t kXChaChaKeyBytes = 32;
inline constexpr std::size_t kXChaChaNonceBytes = 24;
inline constexpr std::size_t kXChaChaTagBytes = 16;

// Seals `plain` into out (plain.size() + 16 bytes: ciphertext, then tag).
// out may start at plain.data() (in place). Thread-safe.
void xchachaSeal(std::span<std::uint8_t> out, std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                 std::span<const std::uint8_t, kXChaChaKeyBytes> key);

// Opens `sealed` (ciphertext + 16-byte tag) into out (sealed.size() - 16
// bytes); false when the tag does not authenticate key, nonce, AAD and
// ciphertext, in which case out holds no plain bytes. out may start at
// sealed.data(). Thread-safe.
[[nodiscard]] bool xchachaOpen(std::span<std::uint8_t> out, std::span<const std::uint8_t> sealed,
                               std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                               std::span<const std::uint8_t, kXChaChaKeyBytes> key);

// True when `sealed` (ciphertext + 16-byte tag) authenticates key, nonce and
// AAD: the answer xchachaOpen gives, without the decryption. The tag covers
// the ciphertext, so only its MAC is computed, for a check that keeps no
// plain bytes. Thread-safe.
[[nodiscard]] bool xchachaVerify(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                                 std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                                 std::span<const std::uint8_t, kXChaChaKeyBytes> key);

// Opens a large sealed message (ciphertext + 16-byte tag) in place: the tag
// is checked on this thread while the pieces already covered by it are
// decrypted on the compute pool. On true the first sealed.size() - 16 bytes
// hold the plain bytes; on false the message did not authenticate and those
// bytes hold no usable plain text (the caller wipes them). A message under a
// few MiB is opened in one piece as xchachaOpen does. Thread-safe.
[[nodiscard]] bool xchachaOpenLargeInPlace(std::span<std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                                           std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                                           std::span<const std::uint8_t, kXChaChaKeyBytes> key);

// Opens one sealed message piece by piece, for a message too large to hold
// twice: the ciphertext is passed through update() in order, then the tag to
// finish(). Every piece but the last must be a multiple of 64 bytes long. The
// plain bytes handed out are not authentic until finish() returns true. Not
// thread-safe; one opener per message.
class XChaChaStreamOpener {
 public:
  XChaChaStreamOpener(std::span<const std::uint8_t> aad, std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                      std::span<const std::uint8_t, kXChaChaKeyBytes> key);
  ~XChaChaStreamOpener();
  XChaChaStreamOpener(const XChaChaStreamOpener&) = delete;
  XChaChaStreamOpener& operator=(const XChaChaStreamOpener&) = delete;

  // Decrypts the next piece of ciphertext into out (in.size() bytes; out may
  // start at in.data()).
  void update(std::span<std::uint8_t> out, std::span<const std::uint8_t> in);
  // True when the tag authenticates key, nonce, AAD and every piece passed
  // through update(). The opener is then spent.
  [[nodiscard]] bool finish(std::span<const std::uint8_t, kXChaChaTagBytes> tag);

 private:
  struct State;
  State* state_;
};

// True when the ChaCha20-Poly1305 step runs on OpenSSL (false: libsodium only).
bool xchachaUsesOpenSsl() noexcept;

namespace testing {
#ifdef NLA_TEST_SEAMS
// Runs every seal and open on libsodium alone while `on` (the fallback path).
void forceSodiumAead(bool on);
#endif
}  // namespace testing

}  // namespace nla
