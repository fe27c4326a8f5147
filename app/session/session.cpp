/*
 * Keeps the session's shared state in function-local statics, each built on first use and handed
 * out by reference, so that callers read and replace the same object. Two file-local registries
 * hold callbacks under a rising id: steps to run before a relock, and listeners told of an opened
 * vault. Registering answers a subscription whose callback erases the entry with that id.
 */
#include "session/session.h"

#include <utility>

namespace orlimar {

namespace {

struct PreCloseSteps {
  // The last id handed out. It is raised before use, so the first entry gets 1 and an erased
  // entry's id does not return.
  std::uint64_t nextId = 0;
  std::vector<std::pair<std::uint64_t, RelockPreCloseStep>> steps;
};

// Never destroyed: a subscription may outlive the statics at exit.
PreCloseSteps& preCloseSteps() {
  static auto* steps = new PreCloseSteps;
  return *steps;
}

struct OpenedListeners {
  std::uint64_t nextId = 0;
  std::vector<std::pair<std::uint64_t, VaultOpenedListener>> listeners;
};

OpenedListeners& openedListeners() {
  static auto* listeners = new OpenedListeners;
  return *listeners;
}

}  // namespace

std::shared_ptr<AppVault>& appVault() {
  static std::shared_ptr<AppVault> vault;
  return vault;
}

std::shared_ptr<SessionService>& appSyncController() {
  static std::shared_ptr<SessionService> controller;
  return controller;
}

engine::ValueNotifier<std::shared_ptr<SessionService>>& appMirrorState() {
  static engine::ValueNotifier<std::shared_ptr<SessionService>> mirror;
  return mirror;
}

std::vector<VaultDamage>& appVaultDamage() {
  static std::vector<VaultDamage> damage;
  return damage;
}

engine::ValueNotifier<std::optional<DerivedMediaChange>>& derivedMediaChanged() {
  static engine::ValueNotifier<std::optional<DerivedMediaChange>> notice;
  return notice;
}

engine::Subscription addRelockPreCloseStep(RelockPreCloseStep step) {
  PreCloseSteps& registry = preCloseSteps();
  const std::uint64_t id = ++registry.nextId;
  registry.steps.emplace_back(id, std::move(step));
  // Looks the entry up by id because positions shift as others are erased; an id already gone
  // erases nothing.
  return engine::Subscription([id] {
    auto& steps = preCloseSteps().steps;
    std::erase_if(steps, [id](const auto& entry) { return entry.first == id; });
  });
}

std::vector<RelockPreCloseStep> relockPreCloseSteps() {
  std::vector<RelockPreCloseStep> out;
  // Copies the functions, so the caller can run them while steps are added or cancelled.
  for (const auto& entry : preCloseSteps().steps) out.push_back(entry.second);
  return out;
}

engine::Subscription onVaultOpened(VaultOpenedListener listener) {
  OpenedListeners& registry = openedListeners();
  const std::uint64_t id = ++registry.nextId;
  registry.listeners.emplace_back(id, std::move(listener));
  return engine::Subscription([id] {
    auto& listeners = openedListeners().listeners;
    std::erase_if(listeners, [id](const auto& entry) { return entry.first == id; });
  });
}

std::vector<std::exception_ptr> announceVaultOpened(const VaultOpened& opened) {
  // A copy: a listener may subscribe or cancel while it is told.
  const auto listeners = openedListeners().listeners;
  std::vector<std::exception_ptr> failures;
  // Going through the copy, a listener cancelled during the round is still called, and one added
  // is first told at the next announcement.
  for (const auto& entry : listeners) {
    try {
      entry.second(opened);
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  }
  return failures;
}

}  // namespace orlimar
