// Argon2id cost of a vault's password (and recovery code) key.
//
// The tier number is what App passes when it creates a vault (kdfRecommend's
// answer, or the default). A vault stores the actual parameters in vault.pvlt
// and is always opened with those, so this table may only ever gain tiers,
// never change one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nla {

// Argon2id13 cost: passes and memory in bytes. Stored verbatim in vault.pvlt.
struct KdfParams {
  std::uint32_t ops = 0;
  std::uint64_t memBytes = 0;
  bool operator==(const KdfParams&) const = default;
};

struct KdfTier {
  std::uint32_t tier;
  KdfParams params;
};

inline constexpr std::uint64_t kKdfMiB = std::uint64_t{1} << 20;

// Ascending cost: 1 is the default for a new vault (also for a recovery
// code's key); 3 is libsodium's "sensitive" setting.
inline constexpr KdfTier kKdfTiers[] = {
    {1, {3, 64 * kKdfMiB}},
    {2, {3, 256 * kKdfMiB}},
    {3, {4, 1024 * kKdfMiB}},
};

inline constexpr std::uint32_t kKdfDefaultTier = 1;
inline constexpr std::uint32_t kKdfHighestTier = 3;

// The tier of the table, or std::nullopt.
constexpr std::optional<KdfTier> kdfTier(std::uint32_t tier) {
  for (const auto& t : kKdfTiers)
    if (t.tier == tier) return t;
  return std::nullopt;
}

// Params of a tier for a new vault; InvalidArgumentError for an unknown tier.
// Tier 0 (ops 1 / 8 MiB) exists only in test builds, where it must also be
// enabled with testing::allowTestKdfTier(true); App never sends it.
KdfParams kdfParamsForTier(std::uint32_t tier);

// Whether stored params are within the bounds this core accepts when reading a
// vault (guards against a file that asks for absurd time or memory).
bool kdfParamsAcceptable(const KdfParams& params) noexcept;

#ifdef NLA_TEST_SEAMS
namespace testing {
// Enables KDF tier 0 for fast tests.
void allowTestKdfTier(bool allow);
}  // namespace testing
#endif

}  // namespace nla
