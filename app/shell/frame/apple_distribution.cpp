/*
 * Asks the host once over a method channel whether it is the store build and keeps the answer as a
 * flag. The first initialize() starts the probe and stores a future that later calls share. A
 * timeout, an error or an unexpected reply leaves the flag false, and the future still completes
 * normally.
 */
#include "shell/frame/apple_distribution.h"

#include "engine/async/combinators.h"
#include "engine/channels/method_channel.h"
#include "shell/frame/host_window_channels.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace orlimar {

namespace {

// True only for a map whose "macAppStore" is the boolean true.
bool answersStoreBuild(const engine::Value& reply) {
  if (reply.type() != engine::Value::Type::Map) return false;
  const engine::Value flag = reply[distribution_channel::key::macAppStore];
  return flag.isBool() && flag.toBool();
}

QCoro::Task<bool> probe(engine::BinaryMessenger& messenger) {
  try {
    const auto channel = std::make_shared<engine::MethodChannel>(distribution_channel::name.toString(), messenger);
    const auto reply = engine::withTimeout(channel->invokeMethod(distribution_channel::method::capabilities.toString()),
                                           std::chrono::milliseconds(AppleDistribution::kReplyTimeout));
    co_return answersStoreBuild(co_await reply);
  } catch (...) {
    // No answer in time: a build outside the store.
    co_return false;
  }
}

}  // namespace

AppleDistribution& AppleDistribution::instance() {
  // Created on first use and never deleted, so the this captured by the probe's callback stays
  // valid until the process ends.
  static auto* distribution = new AppleDistribution(engine::BinaryMessenger::app());
  return *distribution;
}

AppleDistribution::AppleDistribution(engine::BinaryMessenger& messenger) : messenger_(messenger) {}

engine::Future<void> AppleDistribution::initialize() {
  if (probe_) return *probe_;
  engine::Promise<void> done;
  probe_ = done.future();
  engine::toFuture(probe(messenger_)).then(nullptr, [this, done](const engine::Future<bool>& answer) mutable {
    bool store = false;
    try {
      store = answer.result();
    } catch (...) {
      // An unanswered probe counts as a build outside the store.
    }
    // Set before done completes, so a caller resumed by the future already reads the final flag.
    if (store) macAppStore_ = true;
    done.setValue();
  });
  return *probe_;
}

}  // namespace orlimar
