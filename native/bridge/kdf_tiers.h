// Argon2id cost tiers for the password key of a vault. The tier number is
// what App passes when it creates a vault (kdfRecommend's answer, or 1);
// the vault stores the actual parameters, so this table may only ever gain
// tiers, never change one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nla {

struct KdfTier {
  uint32_t tier;
  uint64_t opsLimit;   // Argon2id passes
  size_t memLimit;     // bytes
};

inline constexpr size_t kKdfMiB = size_t{1} << 20;

// Ascending cost. Tier 0 is libsodium's "interactive" setting and is never
// recommended; tier 1 is the default for a new vault (also for a recovery
// code's key); 3 is libsodium's "sensitive" setting.
inline constexpr KdfTier kKdfTiers[] = {
    {0, 2, 64 * kKdfMiB},
    {1, 3, 64 * kKdfMiB},
    {2, 3, 256 * kKdfMiB},
    {3, 4, 1024 * kKdfMiB},
};

inline constexpr uint32_t kKdfDefaultTier = 1;
inline constexpr uint32_t kKdfHighestTier = 3;

inline std::optional<KdfTier> kdfTier(uint32_t tier) {
  for (const auto& t : kKdfTiers)
    if (t.tier == tier) return t;
  return std::nullopt;
}

}  // namespace nla
