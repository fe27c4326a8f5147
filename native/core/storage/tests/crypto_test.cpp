/*
 * Exercises the storage core's cryptographic helpers, from hex ids and hashing through key
 * derivation and wrapping to recovery codes. Fixed inputs are compared with known results, while
 * random keys are checked by a round trip followed by small changes that must be refused. The
 * cheap KDF tier is a switch shared by the tests of this process: it has to be off when the tier
 * table test begins, so whoever turns it on must turn it off again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/recovery_code.h"
#include "storage/secure_memory.h"
#include "test_util.h"

namespace nla {
namespace {

// Borrows the characters without copying, so the text must outlive the span; the callers here pass
// string literals, which last for the whole program.
std::span<const std::uint8_t> viewOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Kept fixed so that two derivations differ only in what a test varies on purpose.
constexpr std::array<std::uint8_t, kSaltBytes> kSalt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Turns the cheap tier on around each test that uses it. GoogleTest runs TearDown after a failed
// assertion too, so a failure here does not leave the tier enabled for KdfTierTable.
class TestTier : public ::testing::Test {
 protected:
  void SetUp() override { testing::allowTestKdfTier(true); }
  void TearDown() override { testing::allowTestKdfTier(false); }
  // Equal to what tier 0 yields, but written out so these tests don't depend on the tier lookup.
  KdfParams tiny = KdfParams{1, 8 * 1024 * 1024};
};

TEST(Crypto, HexAndIds) {
  const std::string id = randomIdHex();
  EXPECT_TRUE(isIdHex(id));
  EXPECT_NE(id, randomIdHex());
  const auto parsed = parseIdHex(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(toHex(*parsed), id);
  // In turn: empty, 31 digits, upper case, a last character that is not hex, and 33 digits.
  for (const char* bad : {"", "0123456789abcdef0123456789abcde", "0123456789ABCDEF0123456789abcdef",
                          "0123456789abcdef0123456789abcdeg", "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_FALSE(isIdHex(bad)) << bad;
    EXPECT_FALSE(parseIdHex(bad)) << bad;
  }
  std::array<std::uint8_t, 2> two{};
  // Plain hex decoding is laxer than id parsing: mixed case is fine, but the text must fill the
  // output exactly, so the three digits below fail for two bytes.
  EXPECT_TRUE(fromHex("A0ff", two));
  EXPECT_EQ(two[0], 0xA0);
  EXPECT_FALSE(fromHex("a0f", two));
}

TEST(Crypto, Sha256MatchesKnownDigestsAndStreams) {
  EXPECT_EQ(sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(viewOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto data = test::patternBytes(200001);
  Sha256 h;
  // Pieces of 7, 70000 and 129994 bytes make up the 200001. The cuts at 7 and 70007 fall inside
  // SHA-256's 64-byte blocks, so partial blocks must be carried from one call to the next.
  h.update(std::span(data).first(7));
  h.update(std::span(data).subspan(7, 70000));
  h.update(std::span(data).subspan(70007));
  EXPECT_EQ(h.finishHex(), sha256Hex(data));
  // A finished hash takes no more data: it throws instead of quietly starting over.
  EXPECT_THROW(h.update(data), Error);
}

TEST(Crypto, KdfTierTable) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  EXPECT_EQ(kdfParamsForTier(1), (KdfParams{3, 64 * MiB}));
  EXPECT_EQ(kdfParamsForTier(2), (KdfParams{3, 256 * MiB}));
  EXPECT_EQ(kdfParamsForTier(3), (KdfParams{4, 1024 * MiB}));
  EXPECT_THROW(kdfParamsForTier(4), InvalidArgumentError);
  // The test tier exists only when a test asks for it.
  EXPECT_THROW(kdfParamsForTier(0), InvalidArgumentError);
  testing::allowTestKdfTier(true);
  EXPECT_EQ(kdfParamsForTier(0), (KdfParams{1, 8 * MiB}));
  testing::allowTestKdfTier(false);

  // Each case spoils one field of the tier 1 pair {3, 64 MiB}: the first field is 0 or 1000, or
  // the memory is 1 MiB or 1 TiB. Stored parameters are thus bounded from both sides.
  EXPECT_FALSE(kdfParamsAcceptable({0, 64 * MiB}));
  EXPECT_FALSE(kdfParamsAcceptable({3, 1 * MiB}));
  EXPECT_FALSE(kdfParamsAcceptable({3, 1ull << 40}));
  EXPECT_FALSE(kdfParamsAcceptable({1000, 64 * MiB}));
}

TEST_F(TestTier, PasswordKeyIsNormalisedAndSaltBound) {
  // The same visible word typed in two ways must give one key, or a vault made on one keyboard
  // would not open from another. Both spellings normalise to the bytes C3 A9 for the last letter.
  const SecretBytes composed = derivePasswordKek("caf\xC3\xA9", kSalt, tiny);     // U+00E9
  const SecretBytes decomposed = derivePasswordKek("cafe\xCC\x81", kSalt, tiny);  // e + U+0301
  EXPECT_TRUE(composed.equals(decomposed.span()));
  EXPECT_EQ(normalizePassword("cafe\xCC\x81").view(), "caf\xC3\xA9");

  auto otherSalt = kSalt;
  // One flipped bit, 1 becoming 0 in the first byte, is enough to give another key.
  otherSalt[0] ^= 1;
  EXPECT_FALSE(composed.equals(derivePasswordKek("caf\xC3\xA9", otherSalt, tiny).span()));
  EXPECT_FALSE(composed.equals(derivePasswordKek("cafe", kSalt, tiny).span()));
  EXPECT_EQ(derivePasswordKek("", kSalt, tiny).size(), kKeyBytes);  // an empty password is a password

  // FF never occurs in UTF-8, C3 starts a two-byte sequence that is cut short, and ED A0 80 would
  // encode the surrogate U+D800, which UTF-8 forbids.
  for (const char* bad : {"\xFF", "ab\xC3", "\xED\xA0\x80"}) {
    try {
      derivePasswordKek(bad, kSalt, tiny);
      FAIL() << "invalid UTF-8 accepted";
    } catch (const InvalidArgumentError& e) {
      // Comparing the whole message also proves that it doesn't quote the password.
      EXPECT_EQ(std::string(e.what()), "password is not valid UTF-8");
    }
  }
}

TEST(Crypto, WrapOpensOnlyWithSameKekAndAad) {
  const SecretBytes kek = generateVaultKey();
  const SecretBytes vk = generateVaultKey();
  const WrappedKey w = wrapKey(kek, vk, viewOf("header"));
  // A failed unwrap is an empty result, not an exception, hence the plain boolean checks below for
  // another key, other associated data and a changed sealed byte.
  const auto opened = unwrapKey(kek, w, viewOf("header"));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->equals(vk.span()));
  EXPECT_FALSE(unwrapKey(generateVaultKey(), w, viewOf("header")));
  EXPECT_FALSE(unwrapKey(kek, w, viewOf("headeR")));
  WrappedKey flipped = w;
  flipped.sealed[5] ^= 1;
  EXPECT_FALSE(unwrapKey(kek, flipped, viewOf("header")));
  // Wrapping the same key again must draw a new nonce, since reusing one under the same key breaks
  // the cipher's guarantees.
  EXPECT_NE(wrapKey(kek, vk, viewOf("header")).nonce, w.nonce);
}

TEST(Crypto, SubKeysAreDistinctAndDeterministic) {
  const SecretBytes vk = generateVaultKey();
  std::set<std::string> seen;
  for (SubKey id : {SubKey::MetadataMac, SubKey::Oplog, SubKey::FileMaster, SubKey::LocalCache}) {
    const SecretBytes a = deriveSubKey(vk, id);
    EXPECT_TRUE(a.equals(deriveSubKey(vk, id).span()));
    // The set drops duplicates, so two ids sharing a key would leave fewer than four entries.
    seen.insert(toHex(a.span()));
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Crypto, AeadRoundTripAndTamper) {
  const SecretBytes key = generateVaultKey();
  std::array<std::uint8_t, kWrapNonceBytes> nonce{};
  randomBytes(nonce);
  const auto plain = test::patternBytes(1000);
  auto sealed = aeadEncrypt(key, nonce, plain, viewOf("aad"));
  EXPECT_EQ(*aeadDecrypt(key, nonce, sealed, viewOf("aad")), plain);
  EXPECT_FALSE(aeadDecrypt(key, nonce, sealed, viewOf("aaD")));
  sealed.back() ^= 1;
  EXPECT_FALSE(aeadDecrypt(key, nonce, sealed, viewOf("aad")));
  // Five bytes are far too few for what was sealed; the call must refuse them rather than read
  // past their end.
  EXPECT_FALSE(aeadDecrypt(key, nonce, std::span(sealed).first(5), viewOf("aad")));
}

TEST(SecretBytes, HoldsCopiesAndMoves) {
  SecretBytes a = SecretBytes::copyOf(std::string_view("secret"));
  EXPECT_EQ(a.view(), "secret");
  SecretBytes b = std::move(a);
  // The moved-from object is read on purpose: a move must leave no second copy of the secret
  // behind.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "secret");
  EXPECT_TRUE(b.clone().equals(b.span()));
  EXPECT_FALSE(b.equals(viewOf("secreT")));
  std::string s = "password";
  secureWipe(s);
  EXPECT_TRUE(s.empty());
}

TEST(RecoveryCode, GeneratedCodesHaveTheBase32Form) {
  const auto hasForm = [](const std::string& code) {
    return code.size() == 32 && std::all_of(code.begin(), code.end(),
                                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
  };
  std::set<std::string> codes;
  for (int i = 0; i < 50; ++i) {
    const std::string code = generateRecoveryCode();
    EXPECT_TRUE(hasForm(code)) << code;
    // A generated code is already in canonical form, so what is shown to the user equals what is
    // later derived from.
    EXPECT_EQ(canonicalRecoveryCode(code).view(), code);
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), 50u);
}

TEST(RecoveryCode, CanonicalFormAcceptsTypedVariants) {
  const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // Dashes, lower case, mixed white space and a UTF-8 no-break space are all ignored or folded.
  // The last literal is split because the hex escape would otherwise swallow the letters E and F
  // that follow.
  for (const char* typed : {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", "abcdefghijklmnopqrstuvwxyz234567",
                            "  abcd efgh\tijkl\nmnop-QRST UVWX YZ23 4567 ",
                            "ABCD\xC2\xA0"
                            "EFGHIJKLMNOPQRSTUVWXYZ234567"}) {
    EXPECT_EQ(canonicalRecoveryCode(typed).view(), code) << typed;
  }
}

TEST(RecoveryCode, RefusesOtherFormsWithoutQuotingThem) {
  // In turn: empty, 31 and 33 characters, the digit 1 (outside the alphabet), an accented letter,
  // an underscore, and a byte that is not UTF-8.
  for (const char* typed : {"", "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345678",
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ234561", "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456\xC3\x89",
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345_7", "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456\xFF"}) {
    try {
      canonicalRecoveryCode(typed);
      FAIL() << "accepted " << typed;
    } catch (const InvalidArgumentError& e) {
      const std::string text = e.what();
      // All the non-empty inputs begin with ABCDEF, so finding it would mean that the message
      // leaks part of a typed code.
      EXPECT_EQ(text.find("ABCDEF"), std::string::npos);
      EXPECT_NE(text.find("32 characters"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace nla
