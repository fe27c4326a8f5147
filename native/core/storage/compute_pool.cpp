#include "storage/compute_pool.h"

#include <pthread.h>

#include <atomic>
#include <utility>

namespace nla {

struct ComputePool::TaskState {
  enum : int { Queued, Running, Done };
  explicit TaskState(std::function<void()> f) : fn(std::move(f)) {}

  std::function<void()> fn;
  std::atomic<int> phase{Queued};
  std::mutex mutex;
  std::condition_variable doneCv;
  std::exception_ptr error;

  // Runs the task when nobody has yet; true when this call ran it.
  bool claimAndRun() noexcept {
    int expected = Queued;
    if (!phase.compare_exchange_strong(expected, Running, std::memory_order_acq_rel)) return false;
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    fn = nullptr;
    {
      std::lock_guard lock(mutex);
      phase.store(Done, std::memory_order_release);
    }
    doneCv.notify_all();
    return true;
  }
};

namespace {

std::mutex gSharedMutex;
ComputePool* gShared = nullptr;

// A forked child has none of the parent's threads: it starts a pool of its
// own on first use (the parent's object is left as it was).
void forgetSharedAfterFork() { gShared = nullptr; }

}  // namespace

ComputePool& ComputePool::shared() {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) {
    static std::once_flag atFork;
    std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, &forgetSharedAfterFork); });
    const std::size_t threads = usableCores();
    // Lives as long as the process: tasks may still be waited for during exit.
    gShared = new ComputePool(threads, threads * 16);
  }
  return *gShared;
}

ComputePool::ComputePool(std::size_t threads, std::size_t queueLimit) : queueLimit_(queueLimit ? queueLimit : 1) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ComputePool::~ComputePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Tasks still queued run on whoever waits for them.
}

ComputePool::Task ComputePool::submit(std::function<void()> fn) {
  auto state = std::make_shared<TaskState>(std::move(fn));
  {
    std::unique_lock lock(mutex_);
    if (!stopping_ && queue_.size() < queueLimit_) {
      queue_.push_back(state);
      const bool wake = claimWakeLocked(false);
      lock.unlock();
      if (wake) wake_.notify_one();
      return Task(std::move(state));
    }
  }
  state->claimAndRun();
  return Task(std::move(state));
}

bool ComputePool::claimWakeLocked(bool byPoolThread) noexcept {
  // Not more wake-ups under way than threads asleep or tasks queued; a
  // submitter starts them only when none is under way.
  if (sleeping_ <= waking_ || queue_.size() <= waking_ || (!byPoolThread && waking_ > 0)) return false;
  ++waking_;
  return true;
}

void ComputePool::run() {
  for (;;) {
    std::shared_ptr<TaskState> task;
    bool wakeNext = false;
    {
      std::unique_lock lock(mutex_);
      while (!stopping_ && queue_.empty()) {
        ++sleeping_;
        wake_.wait(lock);
        --sleeping_;
        // Whichever thread wakes looks at the queue now, so a later submit may wake another.
        if (waking_ > 0) --waking_;
      }
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      wakeNext = claimWakeLocked(true);
    }
    if (wakeNext) wake_.notify_one();
    task->claimAndRun();
  }
}

ComputePool::Task& ComputePool::Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    if (state_) {
      try {
        wait();
      } catch (...) {}  // noexcept: a result nobody took is dropped
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

ComputePool::Task::~Task() {
  if (!state_) return;
  try {
    wait();
  } catch (...) {}  // noexcept: a result nobody took is dropped
}

bool ComputePool::Task::ready() const noexcept {
  return !state_ || state_->phase.load(std::memory_order_acquire) == TaskState::Done;
}

bool ComputePool::Task::runIfQueued() noexcept {
  if (!state_) return true;
  state_->claimAndRun();
  return state_->phase.load(std::memory_order_acquire) == TaskState::Done;
}

void ComputePool::Task::wait() {
  if (!state_) return;
  const std::shared_ptr<TaskState> s = std::move(state_);
  if (!s->claimAndRun()) {
    std::unique_lock lock(s->mutex);
    s->doneCv.wait(lock, [&] { return s->phase.load(std::memory_order_acquire) == TaskState::Done; });
  }
  if (s->error) std::rethrow_exception(s->error);
}

}  // namespace nla
