#pragma once

// Whether this is the sandboxed store build, as the runner answers on
// orlimar/distribution. The probe runs once; macAppStore() stays false until
// it answers true, and never returns to false.
//
//   co_await AppleDistribution::instance().initialize();
//   if (AppleDistribution::instance().macAppStore()) ...

#include "engine/async/future.h"

#include <QString>

#include <chrono>
#include <optional>

namespace orlimar {

namespace engine {
class BinaryMessenger;
}

class AppleDistribution {
 public:
  static constexpr std::chrono::seconds kReplyTimeout{2};

  // The application's instance, on the application's end of the channels.
  static AppleDistribution& instance();
  explicit AppleDistribution(engine::BinaryMessenger& messenger);

  // Starts the probe on the first call; every call answers the same future,
  // which completes once the probe has ended (it never fails).
  engine::Future<void> initialize();
  bool macAppStore() const { return macAppStore_; }

 private:
  engine::BinaryMessenger& messenger_;
  std::optional<engine::Future<void>> probe_;
  bool macAppStore_ = false;
};

}  // namespace orlimar
