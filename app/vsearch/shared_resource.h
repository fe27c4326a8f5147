#pragma once

// A lazily created, shared asynchronous resource with an explicit dispose.
//
//   SharedResource<std::shared_ptr<Model>> model;
//   auto m = co_await model.obtain([] { return loadModel(); });   // concurrent callers share one load
//   co_await model.dispose([](auto m) { m->close(); });
//
// A failed creation is forgotten, so the next obtain() tries again; a successful one is kept until
// dispose(). UI thread only.

#include "engine/async/future.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

template<typename T>
class SharedResource {
 public:
  // The pending or finished resource; starts creator only when there is none.
  engine::Future<T> obtain(const std::function<engine::Future<T>()>& creator) {
    if (slot_->pending) return *slot_->pending;
    std::optional<engine::Future<T>> created;
    try {
      created = creator();
    } catch (...) {
      created = engine::makeFailedFuture<T>(std::current_exception());
    }
    slot_->pending = *created;
    engine::toFuture(forgetOnFailure(slot_, *created));
    return *created;
  }

  // Forgets the resource at once and releases it once it exists. Never fails.
  engine::Future<void> dispose(std::function<engine::Future<void>(T)> release) {
    std::optional<engine::Future<T>> taken = std::move(slot_->pending);
    slot_->pending.reset();
    if (!taken) return engine::makeReadyFuture();
    return engine::toFuture(releaseWhenReady(*taken, std::move(release)));
  }

  bool hasResource() const { return slot_->pending.has_value(); }

 private:
  struct Slot {
    std::optional<engine::Future<T>> pending;
  };

  static QCoro::Task<> forgetOnFailure(std::weak_ptr<Slot> weak, engine::Future<T> created) {
    try {
      co_await created;
    } catch (...) {
      if (auto slot = weak.lock(); slot && slot->pending && *slot->pending == created) slot->pending.reset();
    }
  }

  static QCoro::Task<> releaseWhenReady(engine::Future<T> taken, std::function<engine::Future<void>(T)> release) {
    try {
      T value = co_await taken;
      co_await release(std::move(value));
    } catch (...) {}  // best effort: nothing waits on the release
  }

  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace orlimar
