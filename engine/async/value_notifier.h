#pragma once

// A value with listeners that hear about real changes only.
//
//   ValueNotifier<bool> visible(false);
//   auto sub = visible.listen([](const bool& v) { ... });   // keep `sub`
//   visible.setValue(true);    // notifies
//   visible.setValue(true);    // same value: silent
//
// Listeners run synchronously in subscription order on the thread that sets
// the value (the UI thread). A listener may cancel any subscription, add new
// ones (they hear the next change) or set the value again (a nested
// notification); listeners removed during a notification are not called.

#include "engine/async/subscription.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orlimar::engine {

template<typename T>
class ValueNotifier {
 public:
  using Listener = std::function<void(const T&)>;

  explicit ValueNotifier(T initial = T{}) : core_(std::make_shared<Core>(std::move(initial))) {}
  ValueNotifier(const ValueNotifier&) = delete;
  ValueNotifier& operator=(const ValueNotifier&) = delete;
  ValueNotifier(ValueNotifier&&) noexcept = default;
  ValueNotifier& operator=(ValueNotifier&&) noexcept = default;

  const T& value() const { return core_->value; }

  // Stores value and notifies when it differs from the current one.
  // Returns whether it changed.
  bool setValue(T value) {
    if (core_->value == value) return false;
    core_->value = std::move(value);
    notify();
    return true;
  }

  // The subscription removes the listener when cancelled or destroyed;
  // it is safe to outlive the notifier.
  Subscription listen(Listener listener) {
    const auto id = ++core_->nextId;
    core_->listeners.push_back({id, std::make_shared<Listener>(std::move(listener))});
    std::weak_ptr<Core> weak = core_;
    return Subscription([weak, id] {
      if (auto core = weak.lock()) std::erase_if(core->listeners, [id](const Entry& e) { return e.id == id; });
    });
  }

  std::size_t listenerCount() const { return core_->listeners.size(); }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<Listener> listener;
  };
  struct Core {
    explicit Core(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t nextId = 0;
    std::vector<Entry> listeners;
  };

  void notify() {
    auto core = core_;  // listeners may move or destroy the notifier
    const T current = core->value;
    const auto snapshot = core->listeners;
    for (const auto& entry : snapshot) {
      const bool stillListening =
          std::any_of(core->listeners.begin(), core->listeners.end(), [&](const Entry& e) { return e.id == entry.id; });
      if (stillListening) (*entry.listener)(current);
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace orlimar::engine
