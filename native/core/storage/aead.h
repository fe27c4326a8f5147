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

// True when the ChaCha20-Poly1305 step runs on OpenSSL (false: libsodium only).
bool xchachaUsesOpenSsl() noexcept;

namespace testing {
#ifdef NLA_TEST_SEAMS
// Runs every seal and open on libsodium alone while `on` (the fallback path).
void forceSodiumAead(bool on);
#endif
}  // namespace testing

}  // namespace nla
