// The core's own compute threads for chunk encryption and decryption.
//
// One thread per usable CPU core and a bounded queue. Work handed here is pure
// computation over memory (and preads of open files): a task never waits for
// another task. Whoever waits for a task that no thread has picked up yet runs
// it itself, so a caller can never be starved by its own queued work, and a
// full queue turns into work on the caller rather than a wait. The bridge's call
// workers never run pool tasks except their own in that way.
//
// A burst of submits wakes one sleeping thread; each thread that takes a task
// while more wait than threads are being woken wakes another before it runs
// its own. So the submitter pays for one wake-up (a system call, and on a busy
// or virtual machine a long one), and the others are spread over the pool's
// threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/cores.h"

namespace nla {

class ComputePool {
 public:
  struct TaskState;

  // A task handed to the pool. wait() (or destruction) returns once it ran.
  class Task {
   public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    // Waits (an exception of the task is dropped).
    ~Task();

    bool valid() const noexcept { return state_ != nullptr; }
    // True once the task ran to its end (always for an empty Task).
    bool ready() const noexcept;
    // Runs the task here when no thread took it yet; true when it has run
    // (here or elsewhere). Never waits.
    bool runIfQueued() noexcept;
    // Returns once the task ran, running it here when no thread took it yet;
    // rethrows its exception. The task is then spent (valid() false).
    void wait();

   private:
    friend class ComputePool;
    explicit Task(std::shared_ptr<TaskState> s) : state_(std::move(s)) {}
    std::shared_ptr<TaskState> state_;
  };

  // The process's pool, started on first use with one thread per usable core.
  static ComputePool& shared();

  // A pool of `threads` threads (at least 1) whose queue holds at most queueLimit tasks.
  ComputePool(std::size_t threads, std::size_t queueLimit);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // Queues fn; when the queue is full it runs right here instead.
  Task submit(std::function<void()> fn);

  std::size_t threadCount() const noexcept { return threads_.size(); }

 private:
  void run();
  // True when a sleeping thread is to be woken, by a submitter or by a pool
  // thread that just took a task; under mutex_.
  bool claimWakeLocked(bool byPoolThread) noexcept;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<TaskState>> queue_;
  std::size_t queueLimit_;
  std::size_t sleeping_ = 0;  // threads waiting on wake_
  std::size_t waking_ = 0;    // threads woken that have not looked at the queue yet
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nla
