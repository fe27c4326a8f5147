/*
 * Seals, opens and verifies XChaCha20-Poly1305 messages, choosing between OpenSSL and libsodium by
 * one shared query. On OpenSSL the 24-byte nonce and the key first become a per-message sub-key
 * and a 12-byte nonce for the inner cipher; libsodium's one-call functions do that step
 * themselves. The large in-place open runs MAC and cipher separately, so that pool tasks can
 * decrypt pieces the MAC has already read, and the stream opener carries the same state from call
 * to call. A tag that does not match gives false rather than an exception.
 */
#include "storage/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "storage/compute_pool.h"
#include "storage/errors.h"
#include "storage/secure_memory.h"

namespace nla {
namespace {

#ifdef NLA_TEST_SEAMS
std::atomic<bool> gForceSodium{false};
#endif

// Decides the library: a null result sends callers to libsodium. The function-local static is
// initialised once, so a failed fetch stays null for the life of the process. Where
// OPENSSL_VERSION_MAJOR is not defined, the preprocessor takes it as 0 and the legacy getter is
// compiled in.
const EVP_CIPHER* openSslCipher() noexcept {
#ifdef NLA_TEST_SEAMS
  if (gForceSodium.load(std::memory_order_relaxed)) return nullptr;
#endif
#if !defined(OPENSSL_NO_CHACHA) && OPENSSL_VERSION_MAJOR >= 3
  // Fetched once: a cipher named by its legacy getter is looked up again at every init.
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
#elif !defined(OPENSSL_NO_CHACHA)
  return EVP_chacha20_poly1305();
#else
  return nullptr;
#endif
}

constexpr unsigned char kZeros[16] = {};

// The HChaCha20 sub-key and the IETF nonce of one XChaCha20 message; wiped on exit.
struct MessageKey {
  unsigned char key[32];
  unsigned char nonce[12];
  MessageKey(std::span<const std::uint8_t, kXChaChaNonceBytes> xnonce,
             std::span<const std::uint8_t, kXChaChaKeyBytes> k) {
    // Needed before the HChaCha20 call; xchachaVerify and the stream opener also rely on it for
    // their own libsodium calls.
    initCrypto();
    // HChaCha20 reads nonce bytes 0 to 15. Bytes 16 to 23 go to offsets 4 to 11 of the short nonce
    // below, so all 24 bytes affect the result.
    crypto_core_hchacha20(key, xnonce.data(), k.data(), nullptr);
    std::memset(nonce, 0, 4);
    std::memcpy(nonce + 4, xnonce.data() + 16, 8);
  }
  ~MessageKey() { sodium_memzero(key, sizeof key); }
  MessageKey(const MessageKey&) = delete;
  MessageKey& operator=(const MessageKey&) = delete;
};

// One cipher context per thread, reset (and so cleansed of its key schedule) after every message.
class Context {
 public:
  Context() : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
  }
  ~Context() { EVP_CIPHER_CTX_free(ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  EVP_CIPHER_CTX* get() noexcept { return ctx_; }

  // Two messages on one thread must not overlap in this context. That holds because sealOpenSsl
  // and openOpenSsl both finish and reset it before they return.
  static Context& forThisThread() {
    thread_local Context ctx;
    return ctx;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Resets the context on every path out.
struct ResetOnExit {
  EVP_CIPHER_CTX* ctx;
  ~ResetOnExit() { EVP_CIPHER_CTX_reset(ctx); }
};

// Passes n bytes through EVP in pieces an int can count.
template<class Update>
bool feed(const std::uint8_t* in, std::size_t n, std::uint8_t* out, Update update) {
  // 1 GiB fits in a positive int and is a multiple of the 64-byte block. An input of 2.5 GiB goes
  // in as 1, 1 and 0.5 GiB; an empty one makes no call and counts as success.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  while (n > 0) {
    const std::size_t take = n < kStep ? n : kStep;
    // Not added up: the ciphers used here put out as many bytes as they take in, so out can move
    // by take. For AAD out is null and stays null.
    int written = 0;
    if (update(out, &written, in, static_cast<int>(take)) != 1) return false;
    in += take;
    if (out) out += take;
    n -= take;
  }
  return true;
}

// The order of calls is fixed: key and nonce, all AAD, the text, the final call, and only then can
// the tag be read. The && chain stops at the first failure, and out needs 16 bytes beyond the text
// for the tag.
void sealOpenSsl(const EVP_CIPHER* cipher, std::uint8_t* out, std::span<const std::uint8_t> plain,
                 std::span<const std::uint8_t> aad, const MessageKey& sub) {
  EVP_CIPHER_CTX* ctx = Context::forThisThread().get();
  ResetOnExit reset{ctx};
  int len = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, sub.key, sub.nonce) == 1 &&
                  feed(aad.data(), aad.size(), nullptr,
                       [&](std::uint8_t*, int* n, const std::uint8_t* in, int inl) {
                         return EVP_EncryptUpdate(ctx, nullptr, n, in, inl);
                       }) &&
                  feed(plain.data(), plain.size(), out,
                       [&](std::uint8_t* o, int* n, const std::uint8_t* in, int inl) {
                         return EVP_EncryptUpdate(ctx, o, n, in, inl);
                       }) &&
                  EVP_EncryptFinal_ex(ctx, out + plain.size(), &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kXChaChaTagBytes, out + plain.size()) == 1;
  if (!ok) throw Error("encryption failed");
}

// False means only that the tag did not match; a failing OpenSSL call throws. Text is written to
// out before the tag is judged, so out must not be used until this returns true.
bool openOpenSsl(const EVP_CIPHER* cipher, std::uint8_t* out, std::span<const std::uint8_t> body,
                 const std::uint8_t* tag, std::span<const std::uint8_t> aad, const MessageKey& sub) {
  EVP_CIPHER_CTX* ctx = Context::forThisThread().get();
  ResetOnExit reset{ctx};
  // The tag is copied first: out may overlap it.
  unsigned char expected[kXChaChaTagBytes];
  std::memcpy(expected, tag, sizeof expected);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, cipher, nullptr, sub.key, sub.nonce) != 1 ||
      !feed(aad.data(), aad.size(), nullptr,
            [&](std::uint8_t*, int* n, const std::uint8_t* in, int inl) {
              return EVP_DecryptUpdate(ctx, nullptr, n, in, inl);
            }) ||
      !feed(body.data(), body.size(), out,
            [&](std::uint8_t* o, int* n, const std::uint8_t* in, int inl) {
              return EVP_DecryptUpdate(ctx, o, n, in, inl);
            }) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kXChaChaTagBytes, expected) != 1) {
    throw Error("decryption failed");
  }
  // Compares the tag set above with the computed one. It puts out no bytes for this cipher, so
  // nothing is written behind the text.
  if (EVP_DecryptFinal_ex(ctx, out + body.size(), &len) == 1) return true;
  secureWipe(out, body.size());
  return false;
}

}  // namespace

bool xchachaUsesOpenSsl() noexcept { return openSslCipher() != nullptr; }

void xchachaSeal(std::span<std::uint8_t> out, std::span<const std::uint8_t> plain, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                 std::span<const std::uint8_t, kXChaChaKeyBytes> key) {
  // For 100 plain bytes out must be exactly 116, as the tag is written right behind the
  // ciphertext.
  if (out.size() != plain.size() + kXChaChaTagBytes) throw InvalidArgumentError("wrong output length");
  if (const EVP_CIPHER* cipher = openSslCipher()) {
    const MessageKey sub(nonce, key);
    sealOpenSsl(cipher, out.data(), plain, aad, sub);
    return;
  }
  initCrypto();
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), aad.data(), aad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool xchachaOpen(std::span<std::uint8_t> out, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                 std::span<const std::uint8_t, kXChaChaKeyBytes> key) {
  // The first test keeps the subtraction from wrapping for inputs under 16 bytes. A wrong output
  // length gives false here, not the exception that xchachaSeal throws. A sealed size of 116 needs
  // an out of 100; a size of exactly 16 is an empty message with its tag.
  if (sealed.size() < kXChaChaTagBytes || out.size() != sealed.size() - kXChaChaTagBytes) return false;
  const std::span<const std::uint8_t> body = sealed.first(out.size());
  if (const EVP_CIPHER* cipher = openSslCipher()) {
    const MessageKey sub(nonce, key);
    return openOpenSsl(cipher, out.data(), body, sealed.data() + body.size(), aad, sub);
  }
  initCrypto();
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                    aad.size(), nonce.data(), key.data()) == 0;
}

namespace {

#if !defined(OPENSSL_NO_CHACHA) && !defined(OPENSSL_NO_POLY1305) && OPENSSL_VERSION_MAJOR >= 3
constexpr bool kSplitOpen = true;

// The raw ChaCha20 stream and the Poly1305 MAC, fetched once.
const EVP_CIPHER* chachaStream() noexcept {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}
EVP_MAC* poly1305() noexcept {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// XORs the ChaCha20 keystream of `sub` from block `counter` on into data.
bool chachaXor(const MessageKey& sub, std::uint32_t counter, std::span<std::uint8_t> data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  unsigned char iv[16];
  // The 16-byte IV is the block counter as a little-endian 32-bit number, then the 12-byte nonce.
  // Counter 32769, or 0x8001, becomes 01 80 00 00.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<unsigned char>(counter >> (8 * i));
  std::memcpy(iv + 4, sub.nonce, 12);
  const bool ok =
      EVP_EncryptInit_ex(ctx, chachaStream(), nullptr, sub.key, iv) == 1 &&
      feed(data.data(), data.size(), data.data(), [&](std::uint8_t* o, int* n, const std::uint8_t* in, int inl) {
        return EVP_EncryptUpdate(ctx, o, n, in, inl);
      });
  EVP_CIPHER_CTX_free(ctx);  // also cleanses the key schedule
  return ok;
}

// The MAC over ChaCha20-Poly1305's layout: AAD, padding, ciphertext, padding, both lengths.
class PolyTag {
 public:
  // The Poly1305 key is the first 32 bytes of keystream block 0, obtained by XORing the keystream
  // into zeros. If any step fails, ok_ stays false and the later calls skip their work, so callers
  // can feed several parts before they test ok().
  explicit PolyTag(const MessageKey& sub) : ctx_(poly1305() ? EVP_MAC_CTX_new(poly1305()) : nullptr) {
    unsigned char block0[32] = {};
    ok_ = ctx_ && chachaXor(sub, 0, block0) && EVP_MAC_init(ctx_, block0, sizeof block0, nullptr) == 1;
    OPENSSL_cleanse(block0, sizeof block0);
  }
  ~PolyTag() { EVP_MAC_CTX_free(ctx_); }
  PolyTag(const PolyTag&) = delete;
  PolyTag& operator=(const PolyTag&) = delete;

  void update(std::span<const std::uint8_t> in) {
    ok_ = ok_ && (in.empty() || EVP_MAC_update(ctx_, in.data(), in.size()) == 1);
  }
  // Fills up to the next 16-byte boundary: a length of 20 gives 16 - 4 = 12 zeros, and a length of
  // 32 gives 16, which the mask turns into 0.
  void pad(std::uint64_t length) { update(std::span(kZeros).first((0x10 - length % 16) & 0xf)); }
  // Finalises the MAC, so it is called once, after the last pad(). It gives false both for a wrong
  // tag and for an OpenSSL failure; ok() tells the two apart.
  bool matches(std::uint64_t aadLength, std::uint64_t length, const std::uint8_t* tag) {
    unsigned char lengths[16];
    for (int i = 0; i < 8; ++i) {
      // Both lengths are 64-bit little-endian: 300 AAD bytes, 0x12c, become 2c 01 and six zeros.
      lengths[i] = static_cast<unsigned char>(aadLength >> (8 * i));
      lengths[8 + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    update(lengths);
    unsigned char computed[kXChaChaTagBytes];
    std::size_t written = 0;
    ok_ = ok_ && EVP_MAC_final(ctx_, computed, &written, sizeof computed) == 1 && written == sizeof computed;
    // The comparison takes the same time wherever the bytes differ, so timing does not show how
    // much of a tag was right.
    const bool same = ok_ && CRYPTO_memcmp(computed, tag, sizeof computed) == 0;
    OPENSSL_cleanse(computed, sizeof computed);
    return same;
  }
  bool ok() const noexcept { return ok_; }

 private:
  EVP_MAC_CTX* ctx_;
  bool ok_ = false;
};
#else
constexpr bool kSplitOpen = false;
#endif

// Below this the message opens in one piece; above it the tag's one pass
// sets the pace and the decryption follows it on the pool.
constexpr std::size_t kSplitOpenMinimum = std::size_t{8} << 20;
constexpr std::size_t kSplitOpenPiece = std::size_t{2} << 20;  // a multiple of the 64-byte block

}  // namespace

namespace {

// ChaCha20-Poly1305's MAC input after the key: AAD, padding, ciphertext,
// padding, both lengths; fed to `update` in that order.
template<class Update>
bool feedTagInput(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> body, Update update) {
  // Stops at the first update that returns false. Padding may be an empty span, which update must
  // accept. With 20 AAD bytes and 100 text bytes the MAC reads 20 + 12 + 100 + 12 + 16 = 160
  // bytes.
  unsigned char lengths[16];
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<unsigned char>(std::uint64_t{aad.size()} >> (8 * i));
    lengths[8 + i] = static_cast<unsigned char>(std::uint64_t{body.size()} >> (8 * i));
  }
  const auto pad = [](std::size_t n) { return std::span(kZeros).first((0x10 - n % 16) & 0xf); };
  return update(aad) && update(pad(aad.size())) && update(body) && update(pad(body.size())) &&
         update(std::span<const unsigned char>(lengths));
}

#if !defined(OPENSSL_NO_CHACHA) && !defined(OPENSSL_NO_POLY1305) && OPENSSL_VERSION_MAJOR >= 3
// One Poly1305 context per thread; its key is overwritten after every message.
class MacContext {
 public:
  // Does not throw when allocation fails, unlike Context: ctx_ stays null and polyTagOpenSsl turns
  // that into false.
  MacContext() : ctx_(poly1305() ? EVP_MAC_CTX_new(poly1305()) : nullptr) {}
  ~MacContext() { EVP_MAC_CTX_free(ctx_); }
  MacContext(const MacContext&) = delete;
  MacContext& operator=(const MacContext&) = delete;

  EVP_MAC_CTX* get() noexcept { return ctx_; }

  static MacContext& forThisThread() {
    thread_local MacContext ctx;
    return ctx;
  }

 private:
  EVP_MAC_CTX* ctx_;
};

// The tag of body under the one-time key on OpenSSL; false when OpenSSL failed.
bool polyTagOpenSsl(const unsigned char* oneTimeKey, std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> body, unsigned char (&tag)[kXChaChaTagBytes]) {
  EVP_MAC_CTX* ctx = MacContext::forThisThread().get();
  if (!ctx) return false;
  std::size_t written = 0;
  // Initialising with a key also restarts the MAC, so input left over from an earlier message does
  // not count.
  const bool ok = EVP_MAC_init(ctx, oneTimeKey, 32, nullptr) == 1 &&
                  feedTagInput(aad, body,
                               [&](std::span<const std::uint8_t> in) {
                                 return in.empty() || EVP_MAC_update(ctx, in.data(), in.size()) == 1;
                               }) &&
                  EVP_MAC_final(ctx, tag, &written, sizeof tag) == 1 && written == sizeof tag;
  // Leaves no key of this message in the context.
  static constexpr unsigned char kNoKey[32] = {};
  EVP_MAC_init(ctx, kNoKey, sizeof kNoKey, nullptr);
  return ok;
}
#endif

}  // namespace

bool xchachaVerify(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                   std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                   std::span<const std::uint8_t, kXChaChaKeyBytes> key) {
  if (sealed.size() < kXChaChaTagBytes) return false;
  const std::span<const std::uint8_t> body = sealed.first(sealed.size() - kXChaChaTagBytes);
  const MessageKey sub(nonce, key);
  // The one-time Poly1305 key is the first half of keystream block 0.
  unsigned char block0[64];
  crypto_stream_chacha20_ietf(block0, sizeof block0, sub.nonce, sub.key);
  unsigned char computed[kXChaChaTagBytes];
  bool computedOnOpenSsl = false;
#if !defined(OPENSSL_NO_CHACHA) && !defined(OPENSSL_NO_POLY1305) && OPENSSL_VERSION_MAJOR >= 3
  // Only the MAC is needed here, but asking openSslCipher() too keeps the forced-libsodium switch
  // in force.
  if (openSslCipher() && poly1305()) {
    if (!polyTagOpenSsl(block0, aad, body, computed)) {
      sodium_memzero(block0, sizeof block0);
      throw Error("decryption failed");
    }
    computedOnOpenSsl = true;
  }
#endif
  if (!computedOnOpenSsl) {
    crypto_onetimeauth_poly1305_state poly;
    crypto_onetimeauth_poly1305_init(&poly, block0);
    feedTagInput(aad, body, [&](std::span<const std::uint8_t> in) {
      crypto_onetimeauth_poly1305_update(&poly, in.data(), in.size());
      return true;
    });
    crypto_onetimeauth_poly1305_final(&poly, computed);
    sodium_memzero(&poly, sizeof poly);
  }
  sodium_memzero(block0, sizeof block0);
  // body ends where the tag starts, so its end pointer is the tag. This comparison is
  // constant-time too.
  const bool same = crypto_verify_16(computed, body.data() + body.size()) == 0;
  sodium_memzero(computed, sizeof computed);
  return same;
}

bool xchachaOpenLargeInPlace(std::span<std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                             std::span<const std::uint8_t, kXChaChaKeyBytes> key) {
  if (sealed.size() < kXChaChaTagBytes) return false;
  const std::size_t length = sealed.size() - kXChaChaTagBytes;
  const std::span<std::uint8_t> body = sealed.first(length);
  if constexpr (kSplitOpen) {
    // The 32-bit block counter bounds one message to 256 GiB.
    if (length >= kSplitOpenMinimum && length / 64 < UINT32_MAX && openSslCipher() && chachaStream() && poly1305()) {
      const MessageKey sub(nonce, key);
      PolyTag tag(sub);
      tag.update(aad);
      tag.pad(aad.size());
      // A piece is decrypted only after the tag took its ciphertext in.
      ComputePool& pool = ComputePool::shared();
      std::atomic<bool> decrypted{true};
      std::vector<ComputePool::Task> pieces;  // destroyed first: waits for every piece
      // An upper bound: 9 MiB gives 4 + 1 = 5 pieces, the last of 1 MiB, while exactly 8 MiB uses
      // 4 of the 5 places.
      pieces.reserve(length / kSplitOpenPiece + 1);
      for (std::size_t at = 0; at < length && tag.ok(); at += kSplitOpenPiece) {
        const std::span<std::uint8_t> piece = body.subspan(at, std::min(kSplitOpenPiece, length - at));
        // Must precede the submit: decryption is in place, so from then on this ciphertext may be
        // overwritten at any moment.
        tag.update(piece);
        // Block 0 went to the MAC key, hence the 1. The second piece starts at 2 MiB, 2097152 / 64
        // = 32768 blocks in, so its counter is 32769.
        pieces.push_back(pool.submit([&sub, &decrypted, piece, counter = static_cast<std::uint32_t>(1 + at / 64)] {
          if (!chachaXor(sub, counter, piece)) decrypted.store(false);
        }));
      }
      tag.pad(length);
      // The tag lies behind body, outside the pieces, so it can be read while tasks still run.
      const bool authentic = tag.matches(aad.size(), length, sealed.data() + length);
      // Only after these waits is decrypted final, and only then may the caller have its buffer
      // back, since the tasks write to it.
      for (ComputePool::Task& t : pieces) t.wait();
      if (!tag.ok() || !decrypted.load()) throw Error("decryption failed");
      return authentic;
    }
  }
  return xchachaOpen(body, sealed, aad, nonce, key);
}

// What one opener keeps between calls. The library is chosen once, in the constructor, and a
// non-null ctx records it, so flipping the test switch does not affect a message under way. With
// ctx set, OpenSSL does the MAC and poly stays unused; without it, both lengths go into the last
// MAC block.
struct XChaChaStreamOpener::State {
  MessageKey sub;
  EVP_CIPHER_CTX* ctx = nullptr;  // null: libsodium
  crypto_onetimeauth_poly1305_state poly{};
  std::uint64_t aadLength = 0;
  std::uint64_t length = 0;  // ciphertext passed through so far
  bool spent = false;

  State(std::span<const std::uint8_t, kXChaChaNonceBytes> nonce, std::span<const std::uint8_t, kXChaChaKeyBytes> key)
      : sub(nonce, key) {}
  ~State() {
    if (ctx) EVP_CIPHER_CTX_free(ctx);  // also cleanses the key schedule
    sodium_memzero(&poly, sizeof poly);
  }
};

XChaChaStreamOpener::XChaChaStreamOpener(std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                                         std::span<const std::uint8_t, kXChaChaKeyBytes> key)
    : state_(new State(nonce, key)) {
  State& s = *state_;
  s.aadLength = aad.size();
  bool ok = true;
  if (const EVP_CIPHER* cipher = openSslCipher()) {
    s.ctx = EVP_CIPHER_CTX_new();
    ok = s.ctx && EVP_DecryptInit_ex(s.ctx, cipher, nullptr, s.sub.key, s.sub.nonce) == 1 &&
         feed(aad.data(), aad.size(), nullptr, [&](std::uint8_t*, int* n, const std::uint8_t* in, int inl) {
           return EVP_DecryptUpdate(s.ctx, nullptr, n, in, inl);
         });
  } else {
    // ChaCha20-Poly1305-IETF as libsodium composes it: the Poly1305 key is
    // the first keystream block; the text starts at block 1.
    unsigned char block0[64];
    crypto_stream_chacha20_ietf(block0, sizeof block0, s.sub.nonce, s.sub.key);
    crypto_onetimeauth_poly1305_init(&s.poly, block0);
    sodium_memzero(block0, sizeof block0);
    crypto_onetimeauth_poly1305_update(&s.poly, aad.data(), aad.size());
    // The subtraction may wrap, which does no harm as only the low four bits count: for 20 bytes
    // of AAD, 16 - 20 masked with 15 is 12, and 20 + 12 = 32.
    crypto_onetimeauth_poly1305_update(&s.poly, kZeros, (0x10 - aad.size()) & 0xf);
  }
  if (!ok) {
    // A constructor that throws gets no destructor call, so the state, with its context and keys,
    // must be released here.
    delete state_;
    throw Error("decryption failed");
  }
}

XChaChaStreamOpener::~XChaChaStreamOpener() { delete state_; }

void XChaChaStreamOpener::update(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) {
  State& s = *state_;
  if (out.size() != in.size()) throw InvalidArgumentError("wrong output length");
  // A piece that is no multiple of 64 bytes closes the message: after one of 100 bytes, length %
  // 64 is 36 and further calls throw, even with an empty piece.
  if (s.spent || s.length % 64 != 0) throw InvalidArgumentError("a piece after a last one");
  if (in.empty()) return;
  if (s.ctx) {
    if (!feed(in.data(), in.size(), out.data(), [&](std::uint8_t* o, int* n, const std::uint8_t* i, int inl) {
          return EVP_DecryptUpdate(s.ctx, o, n, i, inl);
        }))
      throw Error("decryption failed");
  } else {
    // The tag covers the ciphertext, so it goes in before out overwrites it.
    crypto_onetimeauth_poly1305_update(&s.poly, in.data(), in.size());
    // Continues the keystream where the last piece ended: after 128 bytes the counter is 1 + 128 /
    // 64 = 3.
    crypto_stream_chacha20_ietf_xor_ic(out.data(), in.data(), in.size(), s.sub.nonce,
                                       static_cast<std::uint32_t>(1 + s.length / 64), s.sub.key);
  }
  s.length += in.size();
}

bool XChaChaStreamOpener::finish(std::span<const std::uint8_t, kXChaChaTagBytes> tag) {
  State& s = *state_;
  if (s.spent) throw InvalidArgumentError("opener already finished");
  // Set before the check, so a failed finish() ends the opener too and no second tag can be tried
  // on it.
  s.spent = true;
  if (s.ctx) {
    unsigned char expected[kXChaChaTagBytes];
    std::memcpy(expected, tag.data(), sizeof expected);
    unsigned char last[16];
    int len = 0;
    // A failing OpenSSL call and a wrong tag both come out as false here.
    return EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_AEAD_SET_TAG, kXChaChaTagBytes, expected) == 1 &&
           EVP_DecryptFinal_ex(s.ctx, last, &len) == 1;
  }
  // The total length is known only now. For 100 bytes of ciphertext the mask leaves 12 zeros, up
  // to 112.
  crypto_onetimeauth_poly1305_update(&s.poly, kZeros, (0x10 - s.length) & 0xf);
  unsigned char lengths[16];
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<unsigned char>(s.aadLength >> (8 * i));
    lengths[8 + i] = static_cast<unsigned char>(s.length >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&s.poly, lengths, sizeof lengths);
  unsigned char computed[kXChaChaTagBytes];
  crypto_onetimeauth_poly1305_final(&s.poly, computed);
  const bool ok = crypto_verify_16(computed, tag.data()) == 0;
  sodium_memzero(computed, sizeof computed);
  return ok;
}

#ifdef NLA_TEST_SEAMS
namespace testing {
void forceSodiumAead(bool on) { gForceSodium.store(on, std::memory_order_relaxed); }
}  // namespace testing
#endif

}  // namespace nla
