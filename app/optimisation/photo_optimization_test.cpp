// Photo optimisation: reason names and the savings rule.
#include <gtest/gtest.h>

#include "optimisation/photo_optimization.h"

namespace orlimar {
namespace {

// The loop covers the whole reason list, so a reason whose name does not map back to it fails
// here. Matching is exact: "Optimized" with a capital is refused.
TEST(PhotoOptimizationRules, ReasonNamesRoundTripAndUnknownNamesAreRefused) {
  for (PhotoOptimizationReason reason : kPhotoOptimizationReasons) {
    EXPECT_EQ(photoOptimizationReasonFromName(photoOptimizationReasonName(reason)), reason);
  }
  EXPECT_EQ(photoOptimizationReasonName(PhotoOptimizationReason::protectedItem), "protected");
  EXPECT_EQ(photoOptimizationReasonFromName("cancelled"), std::nullopt);
  EXPECT_EQ(photoOptimizationReasonFromName("Optimized"), std::nullopt);
}

// The saving must reach the limit exactly. For 131072 bytes five percent is 6553.6, rounded down:
// saving 6553 passes and 6552 does not. For 5000 bytes the floor decides: 4096 passes, 4095 fails.
// An empty result is refused although it would save everything.
TEST(PhotoOptimizationRules, SavingsRuleUsesTheLargerOfFivePercentAndTheFloor) {
  struct Case {
    std::int64_t source, result;
    bool enough;
  } cases[] = {
      {131072, 124519, true}, {131072, 124520, false}, {1000000, 950000, true}, {1000000, 950001, false},
      {1000000, 0, false},    {1000, 1, false},        {5000, 904, true},       {5000, 905, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(savesEnough(c.source, c.result, kPhotoSavingsFloor), c.enough) << c.source << " " << c.result;
  }
}

TEST(PhotoOptimizationRules, DigestFormIsLowerCaseHexOfSixtyFourDigits) {
  const QString digest = photoDigest("abc");
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(isPhotoDigest(digest));
  // Upper case, 63 digits and 65 digits break one rule apiece.
  EXPECT_FALSE(isPhotoDigest(digest.toUpper()));
  EXPECT_FALSE(isPhotoDigest(digest.left(63)));
  EXPECT_FALSE(isPhotoDigest(digest + "0"));
}

}  // namespace
}  // namespace orlimar
