#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "storage/compute_pool.h"

namespace nla {
namespace {

// Holds a pool's only thread until released.
struct Blocker {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  ComputePool::Task hold(ComputePool& pool) {
    auto task = pool.submit([this] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
    return task;
  }
};

TEST(ComputePool, TasksRunOnThePoolAndReportTheirErrors) {
  ComputePool pool(3, 64);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  std::vector<ComputePool::Task> tasks;
  for (int i = 0; i < 40; ++i)
    tasks.push_back(pool.submit([&] {
      if (std::this_thread::get_id() != caller) ++elsewhere;
    }));
  ComputePool::Task failing = pool.submit([] { throw std::runtime_error("bad chunk"); });
  // Nobody waits: the pool's threads run all of them.
  while (!std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.ready(); }))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& t : tasks) t.wait();
  EXPECT_EQ(elsewhere.load(), 40);
  EXPECT_THROW(failing.wait(), std::runtime_error);
  EXPECT_FALSE(failing.valid());
}

// The submitter wakes one sleeping thread per burst and the threads wake the
// rest: every burst still gets all of them running at once. Each task holds
// its thread until all have started (given up after a long while, so a lost
// wake-up fails rather than hangs), and nobody waits for the tasks.
TEST(ComputePool, EveryThreadWakesForABurst) {
  constexpr int kThreads = 4;
  ComputePool pool(kThreads, 64);
  for (int burst = 0; burst < 20; ++burst) {
    SCOPED_TRACE(burst);
    std::atomic<int> started{0}, together{0};
    std::vector<ComputePool::Task> tasks;
    for (int i = 0; i < kThreads; ++i)
      tasks.push_back(pool.submit([&] {
        ++started;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (started.load() < kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (started.load() == kThreads) ++together;
      }));
    while (!std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.ready(); }))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(together.load(), kThreads);
    for (auto& t : tasks) t.wait();
    // The threads go back to sleep before the next burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A waiter whose task no thread has taken runs it itself, and a full queue
// runs new work on the caller: neither ever waits for busy pool threads.
TEST(ComputePool, BusyThreadsNeverStallACaller) {
  ComputePool pool(1, 2);
  Blocker blocker;
  ComputePool::Task held = blocker.hold(pool);
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  ComputePool::Task queued = pool.submit([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_FALSE(queued.ready());
  queued.wait();
  EXPECT_EQ(ranOn, caller);

  ComputePool::Task a = pool.submit([] {});
  ComputePool::Task b = pool.submit([] {});
  ComputePool::Task overflow = pool.submit([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_TRUE(overflow.ready());  // ran inside submit
  EXPECT_EQ(ranOn, caller);
  blocker.release.set_value();
  held.wait();
  a.wait();
  b.wait();
}

}  // namespace
}  // namespace nla
