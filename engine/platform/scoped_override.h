#pragma once

#include <utility>

namespace orlimar::engine {

// Replaces a hook entry (any process-wide slot: an entry of a subsystem's
// hooks struct, a platform port) for the life of the object and puts the old
// value back when it ends. This is how tests replace what production wires:
//
//   engine::ScopedOverride keychain(engine::platformHooks().keychain, fake);
//   engine::ScopedOverride open(securityHooks().unlock.openVault, fakeOpen);
//
// The one-argument form only keeps the value to put back, so the scope may
// change the slot as often as it likes (a fixture that fills a whole struct).
template<typename T>
class [[nodiscard]] ScopedOverride {
 public:
  explicit ScopedOverride(T& slot) : slot_(slot), previous_(slot) {}
  template<typename V>
  ScopedOverride(T& slot, V&& value) : slot_(slot), previous_(std::exchange(slot, T(std::forward<V>(value)))) {}
  ~ScopedOverride() { slot_ = std::move(previous_); }

  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // The value the slot held before, put back at the end.
  const T& previous() const { return previous_; }

 private:
  T& slot_;
  T previous_;
};

}  // namespace orlimar::engine
