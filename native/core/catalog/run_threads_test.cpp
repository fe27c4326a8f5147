#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/run_threads.h"

namespace nla::catalog {
namespace {

// Every run is called once, the first on the caller's thread, for batches
// smaller and larger than the kept threads.
TEST(KeptThreads, EveryRunIsCalledOnceAndTheFirstHere) {
  for (const size_t runs : {0, 1, 2, 8, 40}) {
    std::vector<std::atomic<int>> calls(runs);
    std::thread::id first;
    runOnKeptThreads(runs, [&](size_t k) {
      if (k == 0) first = std::this_thread::get_id();
      ++calls[k];
    });
    for (size_t k = 0; k < runs; ++k) EXPECT_EQ(calls[k].load(), 1) << "run " << k << " of " << runs;
    if (runs > 0) EXPECT_EQ(first, std::this_thread::get_id()) << runs;
  }
}

// Batch after batch runs on the same few threads: none is started for a run.
TEST(KeptThreads, BatchAfterBatchRunsOnTheSameThreads) {
  std::atomic<int> threadsSeen{0};
  for (int batch = 0; batch < 50; ++batch)
    runOnKeptThreads(8, [&](size_t) {
      thread_local bool seen = false;  // false on every thread new to this test
      if (!std::exchange(seen, true)) ++threadsSeen;
    });
  EXPECT_LE(threadsSeen.load(), 8);
}

// Batches started from inside runs, and batches from several threads at
// once, all end: a waiting thread runs what no kept thread has taken.
TEST(KeptThreads, BatchesInsideRunsAndFromSeveralThreadsEnd) {
  std::atomic<long> total{0};
  const auto nested = [&] {
    runOnKeptThreads(8, [&](size_t) { runOnKeptThreads(8, [&](size_t k) { total += long(k) + 1; }); });
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) nested();
    });
  for (auto& t : callers) t.join();
  // 4 callers × 20 batches × 8 outer runs × (1 + … + 8).
  EXPECT_EQ(total.load(), 4L * 20 * 8 * 36);
}

// A run's exception comes back to the caller once every run returned, that
// of the lowest run when several threw, the first run's included.
TEST(KeptThreads, TheLowestRunsExceptionComesBackAfterEveryRun) {
  struct Case {
    std::vector<size_t> throwing;
    const char* expected;
  };
  for (const Case& c : {Case{{3, 5}, "run 3"}, Case{{0, 6}, "run 0"}, Case{{7}, "run 7"}}) {
    std::atomic<int> calls{0};
    try {
      runOnKeptThreads(8, [&](size_t k) {
        ++calls;
        for (const size_t t : c.throwing)
          if (t == k) throw std::runtime_error("run " + std::to_string(k));
      });
      ADD_FAILURE() << "nothing thrown for " << c.expected;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
    EXPECT_EQ(calls.load(), 8) << c.expected;
  }
  // The threads still serve.
  std::atomic<int> after{0};
  runOnKeptThreads(8, [&](size_t) { ++after; });
  EXPECT_EQ(after.load(), 8);
}

}  // namespace
}  // namespace nla::catalog
