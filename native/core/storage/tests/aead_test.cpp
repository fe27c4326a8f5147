#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "storage/aead.h"
#include "storage/crypto.h"
#include "storage/errors.h"

namespace nla {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomOf(std::size_t n) {
  Bytes b(n);
  randomBytes(b);
  return b;
}

struct Reference {
  static Bytes seal(const Bytes& plain, const Bytes& aad, const Bytes& nonce, const Bytes& key) {
    Bytes out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), aad.data(), aad.size(),
                                               nullptr, nonce.data(), key.data());
    return out;
  }
  static std::optional<Bytes> open(const Bytes& sealed, const Bytes& aad, const Bytes& nonce, const Bytes& key) {
    Bytes out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                   aad.size(), nonce.data(), key.data()) != 0)
      return std::nullopt;
    return out;
  }
};

std::span<const std::uint8_t, kXChaChaNonceBytes> nonceOf(const Bytes& b) {
  return std::span<const std::uint8_t, kXChaChaNonceBytes>(b.data(), kXChaChaNonceBytes);
}
std::span<const std::uint8_t, kXChaChaKeyBytes> keyOf(const Bytes& b) {
  return std::span<const std::uint8_t, kXChaChaKeyBytes>(b.data(), kXChaChaKeyBytes);
}

Bytes seal(const Bytes& plain, const Bytes& aad, const Bytes& nonce, const Bytes& key) {
  Bytes out(plain.size() + kXChaChaTagBytes);
  xchachaSeal(out, plain, aad, nonceOf(nonce), keyOf(key));
  return out;
}

std::optional<Bytes> open(const Bytes& sealed, const Bytes& aad, const Bytes& nonce, const Bytes& key) {
  Bytes out(sealed.size() - kXChaChaTagBytes);
  const bool opened = xchachaOpen(out, sealed, aad, nonceOf(nonce), keyOf(key));
  // The check that only computes the tag answers as the open does, every time.
  EXPECT_EQ(xchachaVerify(sealed, aad, nonceOf(nonce), keyOf(key)), opened);
  if (!opened) return std::nullopt;
  return out;
}

class Aead : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { testing::forceSodiumAead(GetParam()); }
  void TearDown() override { testing::forceSodiumAead(false); }
};

// Every length around the block and chunk edges, random key, nonce and AAD
// (empty too), both directions against libsodium; any flipped bit in tag,
// ciphertext, AAD or nonce is refused.
TEST_P(Aead, MatchesLibsodiumByteForByteAndRefusesTampering) {
  if (!GetParam()) {
    EXPECT_TRUE(xchachaUsesOpenSsl());
  }
  for (const std::size_t length : {0, 1, 63, 64, 65, 65535, 65536}) {
    for (const std::size_t aadLength : {0, 1, 25, 300}) {
      SCOPED_TRACE("length " + std::to_string(length) + " aad " + std::to_string(aadLength));
      const Bytes key = randomOf(32), nonce = randomOf(24), aad = randomOf(aadLength), plain = randomOf(length);
      const Bytes sealed = seal(plain, aad, nonce, key);
      ASSERT_EQ(sealed, Reference::seal(plain, aad, nonce, key));
      EXPECT_EQ(open(sealed, aad, nonce, key), plain);
      EXPECT_EQ(Reference::open(sealed, aad, nonce, key), plain);

      // In place, as the callers that reuse one buffer do.
      Bytes inPlace = plain;
      inPlace.resize(length + kXChaChaTagBytes);
      xchachaSeal(inPlace, std::span(inPlace).first(length), aad, nonceOf(nonce), keyOf(key));
      EXPECT_EQ(inPlace, sealed);
      ASSERT_TRUE(xchachaOpen(std::span(inPlace).first(length), inPlace, aad, nonceOf(nonce), keyOf(key)));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin()));

      const auto flipped = [](Bytes b, std::size_t at) {
        b[at % b.size()] ^= 0x01;
        return b;
      };
      EXPECT_FALSE(open(flipped(sealed, sealed.size() - 1), aad, nonce, key)) << "tag";
      if (length > 0) {
        EXPECT_FALSE(open(flipped(sealed, length / 2), aad, nonce, key)) << "ciphertext";
      }
      if (aadLength > 0) {
        EXPECT_FALSE(open(sealed, flipped(aad, aadLength - 1), nonce, key)) << "aad";
      }
      EXPECT_FALSE(open(sealed, aad, flipped(nonce, 3), key)) << "nonce, HChaCha20 half";
      EXPECT_FALSE(open(sealed, aad, flipped(nonce, 20), key)) << "nonce, ChaCha20 half";
      EXPECT_FALSE(open(sealed, aad, nonce, flipped(key, 7))) << "key";
      Bytes extraAad = aad;
      extraAad.push_back(0);
      EXPECT_FALSE(open(sealed, extraAad, nonce, key)) << "longer aad";
    }
  }
}

TEST_P(Aead, ShortOrMisSizedInputIsRefused) {
  const Bytes key = randomOf(32), nonce = randomOf(24);
  Bytes out(4);
  EXPECT_FALSE(xchachaOpen({}, Bytes(15), {}, nonceOf(nonce), keyOf(key)));
  EXPECT_FALSE(xchachaOpen(out, Bytes(21), {}, nonceOf(nonce), keyOf(key)));
  EXPECT_FALSE(xchachaVerify(Bytes(15), {}, nonceOf(nonce), keyOf(key)));
  EXPECT_FALSE(xchachaVerify(Bytes(16), {}, nonceOf(nonce), keyOf(key)));
}

// Opened piece by piece, the message gives the same plain bytes as opened
// whole, for pieces that end on, before and after the cipher's blocks; a bit
// flipped in a piece's middle, at a boundary between pieces or in the tag, a
// changed AAD or a cut-short message is refused at the end.
TEST_P(Aead, StreamedOpenMatchesWholeOpenAndRefusesTampering) {
  const auto streamOpen = [](const Bytes& sealed, const Bytes& aad, const Bytes& nonce, const Bytes& key,
                             std::size_t piece) -> std::optional<Bytes> {
    const std::size_t length = sealed.size() - kXChaChaTagBytes;
    Bytes out(length);
    XChaChaStreamOpener opener(aad, nonceOf(nonce), keyOf(key));
    for (std::size_t at = 0; at < length; at += piece) {
      const std::size_t n = std::min(piece, length - at);
      opener.update(std::span(out).subspan(at, n), std::span(sealed).subspan(at, n));
    }
    if (!opener.finish(std::span<const std::uint8_t, kXChaChaTagBytes>(sealed.data() + length, kXChaChaTagBytes)))
      return std::nullopt;
    return out;
  };
  for (const std::size_t length : {0, 1, 63, 64, 65, 4096, 65536, 200001}) {
    for (const std::size_t piece : {64, 4096, 65536}) {
      SCOPED_TRACE("length " + std::to_string(length) + " piece " + std::to_string(piece));
      const Bytes key = randomOf(32), nonce = randomOf(24), aad = randomOf(80), plain = randomOf(length);
      const Bytes sealed = Reference::seal(plain, aad, nonce, key);
      EXPECT_EQ(streamOpen(sealed, aad, nonce, key, piece), plain);
      const auto flipped = [&](std::size_t at) {
        Bytes b = sealed;
        b[at] ^= 0x80;
        return b;
      };
      EXPECT_FALSE(streamOpen(flipped(sealed.size() - 1), aad, nonce, key, piece)) << "tag";
      if (length > 0) {
        EXPECT_FALSE(streamOpen(flipped(length / 2), aad, nonce, key, piece)) << "middle";
        EXPECT_FALSE(streamOpen(flipped(std::min(piece, length) - 1), aad, nonce, key, piece)) << "end of a piece";
        EXPECT_FALSE(streamOpen(flipped(std::min(piece, length - 1)), aad, nonce, key, piece)) << "start of a piece";
        Bytes shorter(sealed.begin() + 1, sealed.end());
        EXPECT_FALSE(streamOpen(shorter, aad, nonce, key, piece)) << "cut short";
      }
      Bytes otherAad = aad;
      otherAad[0] ^= 1;
      EXPECT_FALSE(streamOpen(sealed, otherAad, nonce, key, piece)) << "aad";
    }
  }
  // A piece after one that did not end on a block is refused, not misread.
  const Bytes key = randomOf(32), nonce = randomOf(24), sealed = Reference::seal(randomOf(200), {}, nonce, key);
  Bytes out(200);
  XChaChaStreamOpener opener({}, nonceOf(nonce), keyOf(key));
  opener.update(std::span(out).first(100), std::span(sealed).first(100));
  EXPECT_THROW(opener.update(std::span(out).subspan(100, 100), std::span(sealed).subspan(100, 100)), Error);
}

// A large message opened in place (the tag checked while the pieces it has
// covered decrypt on the pool) gives libsodium's plain bytes, for lengths on
// and off the piece and block edges; a flipped bit in the last piece, the
// tag or the AAD is refused.
TEST_P(Aead, LargeInPlaceOpenMatchesLibsodiumAndRefusesTampering) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const std::size_t length : {std::size_t{100}, 8 * kMiB, 8 * kMiB + 65, 13 * kMiB - 1}) {
    SCOPED_TRACE("length " + std::to_string(length));
    const Bytes key = randomOf(32), nonce = randomOf(24), aad = randomOf(72), plain = randomOf(length);
    const Bytes sealed = Reference::seal(plain, aad, nonce, key);
    const auto openInPlace = [&](Bytes b, const Bytes& a) -> std::optional<Bytes> {
      if (!xchachaOpenLargeInPlace(b, a, nonceOf(nonce), keyOf(key))) return std::nullopt;
      b.resize(b.size() - kXChaChaTagBytes);
      return b;
    };
    const std::optional<Bytes> opened = openInPlace(sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*opened == plain);
    for (const std::size_t at : {length - 1, sealed.size() - 1}) {
      Bytes flipped = sealed;
      flipped[at] ^= 0x04;
      EXPECT_FALSE(openInPlace(flipped, aad)) << "bit at " << at;
    }
    Bytes otherAad = aad;
    otherAad.back() ^= 1;
    EXPECT_FALSE(openInPlace(sealed, otherAad));
  }
  EXPECT_FALSE(xchachaOpenLargeInPlace(std::span<std::uint8_t>(), {}, nonceOf(randomOf(24)), keyOf(randomOf(32))));
}

INSTANTIATE_TEST_SUITE_P(Paths, Aead, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Libsodium" : "OpenSsl"; });

}  // namespace
}  // namespace nla
