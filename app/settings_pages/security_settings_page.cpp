/*
 * Puts the security settings on one page: password, recovery, biometrics, lock timings, switches
 * and the vault rebuild. Most rows are ready-made tiles that get the vault or the failure fallback
 * and look after themselves. Only the password row is wired here, opening its dialog on a click.
 */
#include "engine/async/spawn.h"
#include "l10n/texts.h"
#include "security/biometric_setting_tile.h"
#include "security/password_dialogs.h"
#include "settings_actions/recovery_tile.h"
#include "security/security_tiles.h"
#include "security/vault_rebuild.h"
#include "settings_pages/settings_pages.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"

#include <QScrollArea>

namespace orlimar {

namespace {

class SecuritySettingsPage final : public QWidget {
 public:
  explicit SecuritySettingsPage(const SettingsPageContext& context) : vault_(context.vault) {
    setObjectName(QStringLiteral("securitySettingsPage"));
    const SettingsFailureFallback fallback = context.onFailureAfterClose;
    auto* changePassword =
        new SettingsListRow({.icon = glyphs::key(), .title = texts().changePassword(), .chevron = true});
    changePassword->setObjectName(QStringLiteral("settings-changePassword"));
    connect(changePassword, &QAbstractButton::clicked, this, [this, changePassword] {
      // The check is made on the row that was clicked, which also serves as the source of the
      // dialog.
      if (!sourceAcceptsInput(changePassword)) return;
      const engine::Future<void> closed = showChangePassword(changePassword, vault_);
      // The lambda captures nothing and takes the future by value, so the coroutine frame holds
      // its own copy. A capture would dangle, because the lambda object is gone after this
      // statement.
      engine::spawn(
          this, [](engine::Future<void> f) -> QCoro::Task<> { co_await f; }(closed),
          QStringLiteral("settings.changePassword"));
    });
    // Set apart by the group break below, so the rebuild stands alone at the end of the page.
    auto* rebuild = new RebuildSettingTile(vault_);
    rebuild->setObjectName(QStringLiteral("settings-rebuild"));
    installSettingsScaffold(this, texts().security(),
                            settingsGrouped({
                                changePassword,
                                new RecoverySettingTile(vault_),
                                new BiometricSettingTile(vault_),
                                new SecurityTimingSettingTile(SecurityTimingKind::autoLock, fallback),
                                new SecurityTimingSettingTile(SecurityTimingKind::verification, fallback),
                                new SecurityTimingSettingTile(SecurityTimingKind::reveal, fallback),
                                new SecuritySwitchSettingTile(SecuritySwitchKind::hiddenEntry, fallback),
                                new SecuritySwitchSettingTile(SecuritySwitchKind::restrictedWeb, fallback),
                                settingsGroupBreak(),
                                rebuild,
                            }));
  }

 private:
  // Needed after construction, because the password dialog gets the vault at the time of the
  // click.
  std::shared_ptr<AppVault> vault_;
};

}  // namespace

QWidget* makeSecuritySettingsPage(const SettingsPageContext& context) { return new SecuritySettingsPage(context); }

}  // namespace orlimar
