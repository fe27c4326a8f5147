#include "security/security_hooks.h"

#include "security/local_auth.h"
#include "security/recovery_kit.h"
#include "vault/bridge/native_handles.h"
#include "vault/device_identity.h"
#include "vault/vault_folder.h"

namespace orlimar {
namespace {

SecurityHooks realHooks() {
  SecurityHooks hooks;
  UnlockHooks& unlock = hooks.unlock;
  unlock.currentVaultDir = [] { return currentVaultDir(); };
  unlock.pickVaultDir = [](const QString& title, std::function<bool()> isCurrent) {
    return pickVaultDir(title, std::move(isCurrent));
  };
  unlock.vaultFolderAccessLost = [] { return VaultFolderAccess::accessRequired().value(); };
  unlock.deviceId = [] { return deviceId(); };
  unlock.localStateDir = [] { return localStateDir(); };
  unlock.openVault = [](const QString& vaultDir, const QString& password, std::uint64_t deviceId,
                        const QString& localStateDir, std::optional<std::uint32_t> createKdfTier) {
    return AppVault::open(vaultDir, password, deviceId, localStateDir, createKdfTier);
  };
  unlock.kdfRecommend = [] { return kdfRecommend(); };
  hooks.rebuild.savedVaultDir = [] { return savedVaultDir(); };
  hooks.localAuth = std::make_shared<UnsupportedLocalAuth>();
  // Start-up installs the share sweep (sharing lives above this room).
  hooks.recoveryKitShareSweep = [] { return engine::makeReadyFuture(); };
  hooks.recoveryKitWiped = [](const QByteArray&) {};
  return hooks;
}

}  // namespace

SecurityHooks& securityHooks() {
  static SecurityHooks hooks = realHooks();
  return hooks;
}

}  // namespace orlimar
