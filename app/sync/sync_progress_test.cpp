// The progress steps and the rate counter of a mirror round.
#include <gtest/gtest.h>

#include "sync/sync_progress.h"

namespace orlimar {
namespace {

TEST(SyncWorkProgress, CountsFinishedAndSkippedItems) {
  const struct {
    SyncWorkProgress from;
    bool finish;
    int total;
    int done;
  } cases[] = {
      {SyncWorkProgress(SyncStage::uploading, 3, 1), true, 3, 2},
      {SyncWorkProgress(SyncStage::uploading, 3, 3), true, 3, 3},  // never above total
      {SyncWorkProgress(SyncStage::downloading, 3, 1), false, 2, 1},
      {SyncWorkProgress(SyncStage::downloading, 2, 2), false, 2, 2},  // total falls to done
      {SyncWorkProgress(SyncStage::downloading, 1, 3), false, 3, 3},
  };
  for (const auto& c : cases) {
    const SyncWorkProgress next = c.finish ? c.from.finishOne() : c.from.skipOne();
    EXPECT_EQ(next.total(), c.total);
    EXPECT_EQ(next.done(), c.done);
    EXPECT_EQ(next.stage(), c.from.stage());
    EXPECT_FALSE(next == c.from);  // every change is a new value
  }
  const SyncWorkProgress failed = SyncWorkProgress(SyncStage::uploading, 4, 3).failure();
  EXPECT_TRUE(failed.failed());
  EXPECT_EQ(failed.done(), 3);
  EXPECT_EQ(failed.total(), 4);
}

TEST(SyncWorkProgress, FractionOnlyWhileTransferring) {
  EXPECT_EQ(SyncWorkProgress(SyncStage::uploading, 4, 3).fraction(), 0.75);
  EXPECT_EQ(SyncWorkProgress(SyncStage::downloading, 2, 5).fraction(), 1.0);
  EXPECT_EQ(SyncWorkProgress(SyncStage::uploading, 0, 0).fraction(), std::nullopt);
  for (SyncStage stage : {SyncStage::preparing, SyncStage::verifying, SyncStage::complete})
    EXPECT_EQ(SyncWorkProgress(stage, 4, 3).fraction(), std::nullopt);
  EXPECT_EQ(syncStageText(SyncStage::downloading), "SyncStage.downloading");
}

TEST(SyncRateCounter, AveragesOverTheLastThreeSeconds) {
  SyncRateCounter counter;
  counter.reset();
  EXPECT_EQ(counter.sample(0), (SyncRate{0, 0}));
  for (int second = 1; second <= 8; ++second) {
    counter.add(0, 500'000);
    EXPECT_EQ(counter.sample(second * 1000), (SyncRate{500'000, 0})) << second;
  }
  counter.add(-5, -7);  // a confused backend changes nothing
  EXPECT_EQ(counter.downloaded(), 4'000'000);
  EXPECT_EQ(counter.uploaded(), 0);

  // A burst a second ago counts over the samples' window, rounded half away
  // from zero.
  counter.reset();
  counter.add(1, 0);
  EXPECT_EQ(counter.sample(2000), (SyncRate{0, 1}));  // 0.5 per second rounds up
  counter.add(3000, 0);
  EXPECT_EQ(counter.sample(3000), (SyncRate{0, 1000}));
  EXPECT_EQ(counter.sample(7000), (SyncRate{0, 0}));
}

}  // namespace
}  // namespace orlimar
