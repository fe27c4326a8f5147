#pragma once

// One persisted setting whose changes are acknowledged writes.
//
//   ConfirmedSetting<bool> frosted(true);
//   auto done = frosted.save(false, [store] { return store->setBool("frostedMenus", false); },
//                            [this] { emit changed(); });
//   const qint64 mine = frosted.revision();   // report a failure only while unchanged
//
// A change becomes the adopted value() only after every write step answered
// true within 5 seconds, counted from the moment the change starts running
// (not from the call). Changes of one setting run strictly one after another
// in the order they were queued; a failed or timed-out change never holds
// back the next one.
//
// A step that is still running when the 5 s pass is not cancelled: its late
// answer is ignored and the steps after it are never started. Because the
// next change starts its own steps only after that, a store that applies
// writes in call order (as the preference store does) always ends up with the
// newer value; a late answer never touches value().
//
// UI thread only.

#include "engine/async/clock.h"
#include "engine/async/combinators.h"
#include "engine/async/future.h"

#include <QCoro/QCoroTask>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orlimar {

// A settings operation met a state that does not allow it, for example a
// write the store did not acknowledge.
class SettingStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A setter was given a value outside the setting's valid values.
class SettingArgumentError : public std::invalid_argument {
 public:
  SettingArgumentError(const QString& what, QVariant value)
      : std::invalid_argument(what.toStdString()), value_(std::move(value)) {}
  // The rejected value.
  const QVariant& value() const { return value_; }

 private:
  QVariant value_;
};

inline constexpr char kSettingWriteNotAcknowledged[] = "Setting write not acknowledged";

template<typename T>
class ConfirmedSetting {
 public:
  // One write step: answers true when the store kept the change.
  using Ack = engine::Future<bool>;
  using Write = std::function<Ack()>;
  using Step = std::function<Ack(const T& candidate)>;
  using Transform = std::function<T(const T& adopted)>;
  using Committed = std::function<void()>;

  static constexpr std::chrono::milliseconds kTimeout{5000};

  explicit ConfirmedSetting(T initial) : core_(std::make_shared<Core>(std::move(initial))) {}
  // Pending changes still finish, but their `committed` callbacks no longer
  // run: they normally belong to the owner that is going away.
  ~ConfirmedSetting() { core_->ownerGone = true; }
  ConfirmedSetting(const ConfirmedSetting&) = delete;
  ConfirmedSetting& operator=(const ConfirmedSetting&) = delete;

  // The adopted value.
  const T& value() const { return core_->value; }
  // Number of changes ever queued; rises at the call, never falls.
  qint64 revision() const { return core_->revision; }

  // Queues a change to value with one write step. The future finishes once
  // the value is adopted and `committed` ran; it fails with
  // SettingStateError (a step answered anything but true), TimeoutException
  // or the step's own error.
  engine::Future<void> save(T value, Write write, Committed committed = {}) {
    std::vector<Write> steps;
    steps.push_back(std::move(write));
    return saveSteps(std::move(value), std::move(steps), std::move(committed));
  }

  // The same with several steps, run in list order.
  engine::Future<void> saveSteps(T value, std::vector<Write> steps, Committed committed = {}) {
    std::vector<Step> adapted;
    adapted.reserve(steps.size());
    for (Write& write : steps) adapted.push_back([write = std::move(write)](const T&) { return write(); });
    return enqueue([value = std::move(value)](const T&) { return value; }, std::move(adapted), std::move(committed));
  }

  // Queues a change whose candidate is transform applied to the value adopted
  // when the change starts running (after every earlier change finished); the
  // write receives that candidate.
  engine::Future<void> update(Transform transform, Step write, Committed committed = {}) {
    std::vector<Step> steps;
    steps.push_back(std::move(write));
    return enqueue(std::move(transform), std::move(steps), std::move(committed));
  }

 private:
  struct Core {
    explicit Core(T initial) : value(std::move(initial)) {}
    T value;
    qint64 revision = 0;
    engine::Future<void> tail;  // the last queued change while it runs
    std::uint64_t tailId = 0;
    std::uint64_t nextId = 0;
    bool ownerGone = false;
  };

  struct Change {
    Transform transform;
    std::vector<Step> steps;
    Committed committed;
  };

  engine::Future<void> enqueue(Transform transform, std::vector<Step> steps, Committed committed) {
    ++core_->revision;
    engine::Promise<void> promise;
    engine::Future<void> done = promise.future();
    engine::Future<void> previous = core_->tail;
    const std::uint64_t id = ++core_->nextId;
    core_->tail = done;
    core_->tailId = id;
    // Runs up to its first wait before returning: with nothing pending, the
    // first step has been called when enqueue returns. The frame frees
    // itself when it ends.
    run(core_, id, std::move(previous), Change{std::move(transform), std::move(steps), std::move(committed)},
        std::move(promise));
    return done;
  }

  static QCoro::Task<> run(std::shared_ptr<Core> core, std::uint64_t id, engine::Future<void> previous, Change change,
                           engine::Promise<void> promise) {
    std::exception_ptr error;
    try {
      if (previous.isValid()) {
        try {
          co_await previous;
        } catch (...) {
          // An earlier failure never blocks this change.
        }
      }
      T candidate = change.transform(core->value);
      engine::Clock& clock = engine::Clock::instance();
      const auto deadline = clock.now() + kTimeout;
      for (const Step& step : change.steps) {
        const auto left = deadline - clock.now();
        if (left <= std::chrono::milliseconds::zero()) throw engine::TimeoutException(kTimeout);
        // The time-out decides the race at the moment one side finishes, so a
        // late answer can neither be taken nor start the next step.
        const bool stored = co_await engine::withTimeout(step(candidate), left, clock);
        if (!stored) throw SettingStateError(kSettingWriteNotAcknowledged);
      }
      // Adopt in a later turn even when every answer was at hand, so that
      // listeners never run inside the setter's call.
      co_await engine::makeReadyFuture().then(nullptr, [] {});
      core->value = std::move(candidate);
      if (change.committed && !core->ownerGone) change.committed();
    } catch (...) {
      error = std::current_exception();
    }
    if (core->tailId == id) {
      core->tail = {};
      core->tailId = 0;
    }
    if (error)
      promise.setException(error);
    else
      promise.setValue();
  }

  std::shared_ptr<Core> core_;
};

}  // namespace orlimar
