/*
 * Fills a set of replaceable service functions with defaults, so callers can use each one without
 * testing whether it is set. Lookup starts at a widget: unlockServicesFor takes the services a
 * surrounding Scope provides, or an empty set, and completeUnlockServices fills the gaps. What a
 * Scope already supplied is kept, so a single function can be replaced on its own.
 */
#include "security/unlock_hooks.h"

#include <QPointer>
#include <QWidget>

#include "engine/ui/scope.h"
#include "shell/dialogs/dialogs.h"
#include "shell/frame/root_view.h"
#include "shell/frame/shell.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/bridge/native_handles.h"
#include "vault/device_identity.h"
#include "vault/vault_folder.h"

namespace orlimar {

// Takes the struct by value, so the caller's copy is left as it was and the completed one is
// returned.
UnlockServices completeUnlockServices(UnlockServices services, const QWidget* asking) {
  if (!services.currentVaultDir) services.currentVaultDir = [] { return currentVaultDir(); };
  if (!services.pickVaultDir) {
    // The stored function may outlive the widget that asked. QPointer then yields null instead of
    // a dangling pointer.
    services.pickVaultDir = [asking = QPointer<const QWidget>(asking)](const QString& title,
                                                                       std::function<bool()> isCurrent) {
      return pickVaultDir(title, std::move(isCurrent), asking.data());
    };
  }
  if (!services.deviceId) services.deviceId = [] { return deviceId(); };
  if (!services.localStateDir) services.localStateDir = [] { return localStateDir(); };
  if (!services.openVault) {
    services.openVault = [](const QString& vaultDir, const QString& password, std::uint64_t deviceId,
                            const QString& localStateDir, std::optional<std::uint32_t> createKdfTier) {
      return AppVault::open(vaultDir, password, deviceId, localStateDir, createKdfTier);
    };
  }
  if (!services.kdfRecommend) services.kdfRecommend = [] { return kdfRecommend(); };
  if (!services.vaultShell) {
    services.vaultShell = [](const std::shared_ptr<AppVault>& vault) -> QWidget* { return new VaultShell(vault); };
  }
  if (!services.confirm) {
    services.confirm = [](QWidget* context, const UnlockConfirm& question) {
      VaultConfirmOptions options;
      options.cancelLabel = question.cancelLabel;
      options.followsSource = true;
      // Any icon value other than lockOff gets the swap arrows.
      const VaultGlyph icon = question.icon == UnlockConfirm::Icon::lockOff ? glyphs::lockOff() : glyphs::swapArrows();
      return showVaultConfirm(context, question.confirmLabel, icon, question.message, question.title,
                              std::move(options));
    };
  }
  if (!services.pendingAccentColor) services.pendingAccentColor = [] { return appRunAccent(); };
  if (!services.clearPendingAccentColor) services.clearPendingAccentColor = [] { appRunAccent().reset(); };
  return services;
}

UnlockServices unlockServicesFor(const QWidget* context) {
  // A null result means no Scope provides services, and every default applies.
  const UnlockServices* provided = engine::Scope<UnlockServices>::of(context);
  return completeUnlockServices(provided ? *provided : UnlockServices{}, context);
}

}  // namespace orlimar
