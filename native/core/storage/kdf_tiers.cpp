#include "storage/kdf_tiers.h"

#include <string>

#include "storage/errors.h"

#ifdef NLA_TEST_SEAMS
#include <atomic>
#endif

namespace nla {

#ifdef NLA_TEST_SEAMS
namespace {
std::atomic<bool> gTestTierAllowed{false};
}  // namespace

namespace testing {
void allowTestKdfTier(bool allow) { gTestTierAllowed.store(allow); }
}  // namespace testing
#endif

KdfParams kdfParamsForTier(std::uint32_t tier) {
#ifdef NLA_TEST_SEAMS
  // The tests' cheap tier; a vault App creates never gets less than the default tier.
  if (tier == 0 && gTestTierAllowed.load()) return {1, 8 * kKdfMiB};
#endif
  if (const auto t = kdfTier(tier)) return t->params;
  throw InvalidArgumentError("unknown key derivation tier " + std::to_string(tier));
}

bool kdfParamsAcceptable(const KdfParams& params) noexcept {
  return params.ops >= 1 && params.ops <= 32 && params.memBytes >= 8 * kKdfMiB && params.memBytes <= 4096 * kKdfMiB &&
         params.memBytes % 1024 == 0;
}

}  // namespace nla
