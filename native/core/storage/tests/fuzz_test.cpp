/*
 * Feeds random damage to the metadata, PVF and recovery code parsers. Each test builds one valid
 * input, checks or uses it as the seed, and runs a few hundred mutated copies through the fuzz
 * entry points, where an escaping exception or a crash fails the run. The generators have fixed
 * seeds, so the kinds of mutation repeat, though random ids and salts make the seed files differ
 * between runs.
 */
#include <gtest/gtest.h>

#include <random>

#include "storage/errors.h"
#include "storage/fuzz_entry.h"
#include "storage/metadata.h"
#include "storage/pvf.h"
#include "test_util.h"

namespace nla {
namespace {

// Random buffers and mutations of valid files go through the parsers: no crash,
// and the only failures are the core's own errors.
std::vector<std::vector<std::uint8_t>> mutations(const std::vector<std::uint8_t>& seed, std::mt19937& rng, int n) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    auto b = seed;
    switch (rng() % 4) {
      case 0:  // flip a few bytes
        // XOR with 1 to 255 changes the byte each time, but two flips may hit the same position
        // and cancel out.
        for (int k = 0, m = 1 + static_cast<int>(rng() % 4); k < m && !b.empty(); ++k)
          b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        break;
      case 1:
        // The new length runs from 0 to the full size, so the copy can come out unchanged. The
        // added 1 also avoids a modulo by zero for an empty seed.
        b.resize(rng() % (b.size() + 1));
        break;
      case 2:
        for (int k = 0, m = 1 + static_cast<int>(rng() % 64); k < m; ++k) b.push_back(static_cast<std::uint8_t>(rng()));
        break;
      default:  // random bytes of a similar length
        b.resize(rng() % (seed.size() + 32));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    }
    out.push_back(std::move(b));
  }
  return out;
}

SecretBytes fuzzKey() {
  SecretBytes k(kKeyBytes);
  for (auto& b : k.span()) b = 0x42;
  return k;
}

TEST(Fuzz, MetadataParserSurvivesGarbage) {
  // The cheap tier is needed only to build the seed, and is off again before any damaged input is
  // parsed.
  testing::allowTestKdfTier(true);
  const SecretBytes key = fuzzKey();
  VaultMetadata meta = newVaultMetadata(key, randomId16(), 1, 5, "pw", kdfParamsForTier(0));
  setNewRecoverySlot(meta, key, kdfParamsForTier(0));
  testing::allowTestKdfTier(false);
  const auto seed = serializeMetadata(meta, key);
  EXPECT_EQ(parseMetadata(seed), meta);
  fuzzParseMetadata(seed.data(), seed.size());

  std::mt19937 rng(1234);
  for (const auto& b : mutations(seed, rng, 400)) {
    fuzzParseMetadata(b.data(), b.size());
    try {
      // Only DamagedError is accepted; another exception type escapes and fails the test.
      parseMetadata(b);
    } catch (const DamagedError&) {}
    // Any change to a file of the right size breaks its MAC.
    if (b.size() == seed.size() && b != seed) {
      EXPECT_FALSE(metadataMacValid(b, key));
    }
  }
}

TEST(Fuzz, PvfReaderSurvivesGarbage) {
  test::TempDir dir;
  const SecretBytes key = fuzzKey();
  writePvf(dir.fd(), "seed.pvf", key, PvfKind::Blob, randomId16(), 1, test::patternBytes(70000));
  const auto seed = test::readBytes(dir / "seed.pvf");
  fuzzParsePvf(seed.data(), seed.size());
  std::mt19937 rng(99);
  for (const auto& b : mutations(seed, rng, 300)) fuzzParsePvf(b.data(), b.size());
  // Mutating just the first 72 bytes concentrates the changes at the start of the file, where few
  // would land among 70000 bytes of content.
  for (const auto& b : mutations(std::vector<std::uint8_t>(seed.begin(), seed.begin() + 72), rng, 200))
    fuzzParsePvf(b.data(), b.size());
}

TEST(Fuzz, RecoveryCodeSurvivesGarbage) {
  std::mt19937 rng(7);
  const std::string code = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";
  const std::vector<std::uint8_t> seed(code.begin(), code.end());
  for (const auto& b : mutations(seed, rng, 400)) fuzzRecoveryCode(b.data(), b.size());
}

}  // namespace
}  // namespace nla
