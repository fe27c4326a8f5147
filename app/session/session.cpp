#include "session/session.h"

namespace orlimar {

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

}  // namespace orlimar
