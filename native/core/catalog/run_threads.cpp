#include "catalog/run_threads.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "storage/cores.h"

namespace nla::catalog {

namespace {

struct Batch {
  size_t left = 0;  // calls not yet returned
  std::vector<std::exception_ptr> errors;
  std::condition_variable ended;
};

struct Call {
  const std::function<void(size_t)>* fn;
  size_t k;
  Batch* batch;
};

class KeptThreads {
 public:
  explicit KeptThreads(size_t threads) : wanted_(threads) {}

  void run(size_t runs, const std::function<void(size_t)>& fn) {
    Batch batch;
    batch.left = runs - 1;
    batch.errors.resize(runs);
    size_t threads = 0;
    {
      std::lock_guard lock(mutex_);
      // Where the system gives no more threads, those there are (at worst
      // only this one) do the work.
      try {
        while (threads_.size() < wanted_) threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
      }
      const size_t queued = queue_.size();
      try {
        for (size_t k = 1; k < runs; ++k) queue_.push_back({&fn, k, &batch});
      } catch (...) {
        // None of them can have started (the lock is held): they go with the batch.
        queue_.resize(queued);
        throw;
      }
      threads = threads_.size();
    }
    for (size_t k = 1; k < runs && k <= threads; ++k) work_.notify_one();
    try {
      fn(0);
    } catch (...) {
      batch.errors[0] = std::current_exception();
    }
    {
      std::unique_lock lock(mutex_);
      while (batch.left > 0) {
        if (!queue_.empty())
          runFirstLocked(lock);
        else
          batch.ended.wait(lock);
      }
    }
    for (const std::exception_ptr& e : batch.errors)
      if (e) std::rethrow_exception(e);
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty(); });
      runFirstLocked(lock);
    }
  }

  // Takes the first queued call and runs it with the lock let go.
  void runFirstLocked(std::unique_lock<std::mutex>& lock) {
    const Call call = queue_.front();
    queue_.pop_front();
    lock.unlock();
    std::exception_ptr error;
    try {
      (*call.fn)(call.k);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    // The batch lives until its caller, under this lock, sees left reach 0.
    if (error) call.batch->errors[call.k] = error;
    if (--call.batch->left == 0) call.batch->ended.notify_all();
  }

  const size_t wanted_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Call> queue_;
  std::vector<std::thread> threads_;  // never joined: they serve until the process ends
};

std::mutex sharedMutex;
KeptThreads* shared = nullptr;  // left to the process's end, as its threads are

// A forked child has none of the parent's threads (and a lock one of them
// held stays held): it starts anew on first use.
void forgetAfterFork() { shared = nullptr; }

KeptThreads& keptThreads() {
  std::lock_guard lock(sharedMutex);
  if (!shared) {
    static std::once_flag atFork;
    std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, &forgetAfterFork); });
    // One fewer than the runs of a batch: its first run is the caller's.
    shared = new KeptThreads(std::min<size_t>(8, usableCores()) - 1);
  }
  return *shared;
}

}  // namespace

void runOnKeptThreads(size_t runs, const std::function<void(size_t)>& fn) {
  if (runs == 0) return;
  if (runs == 1) {
    fn(0);
    return;
  }
  keptThreads().run(runs, fn);
}

}  // namespace nla::catalog
