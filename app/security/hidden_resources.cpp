/*
 * Writes the hidden flag of a list of vault items, after a confirmation when the flag is being
 * set, and reports the outcome. hideResources turns unusable input away at once and hands the rest
 * to runHide, a coroutine that holds its own ids and vault across its waits. startAutofillClear
 * turns a throw from the hook into a failed future, so the change is still announced before that
 * failure is read.
 */
#include "security/hidden_resources.h"

#include <QPointer>

#include <QCoro/QCoroTask>

#include "l10n/app_localizations.h"
#include "security/security_hooks.h"
#include "security/vault_privacy_changes.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "vault/bridge/native_handles.h"

namespace orlimar {

namespace {

engine::Future<void> startAutofillClear() {
  const auto& clear = securityHooks().hiddenAutofillClear;
  if (!clear) return engine::makeReadyFuture();
  try {
    return clear();
  } catch (...) {
    return engine::makeFailedFuture<void>(std::current_exception());
  }
}

QCoro::Task<bool> runHide(QPointer<QWidget> context, std::shared_ptr<AppVault> vault, const std::vector<QString> ids,
                          bool hidden) {
  const AppLocalizations& t = AppLocalizations::current();
  if (hidden) {
    VaultConfirmOptions options;
    options.cancelLabel = t.cancel();
    options.summary = t.itemsCount(qint64(ids.size()));
    options.followsSource = true;
    const std::optional<bool> confirmed =
        co_await showVaultConfirm(context, t.hideItems(), glyphs::eyeOff(), t.hideConfirm(), t.hideItems(), options);
    // A dismissed question gives an empty answer, which counts as a no.
    if (!context || confirmed != std::optional<bool>(true)) co_return false;
  }

  bool ok = true;
  try {
    co_await vault->setHidden(ids, hidden);
    // Started here but awaited after the announcement, so a slow or failing clear does not keep
    // open views from checking again. A failure still makes the result false, although the vault
    // already holds the new flags.
    const engine::Future<void> clear = startAutofillClear();
    VaultPrivacyChanges::changed(vault);
    co_await clear;
  } catch (...) {
    ok = false;
  }
  if (context) {
    const AppLocalizations& texts = AppLocalizations::current();
    if (ok)
      showVaultSnack(context, texts.hiddenSaved(), {.tone = VaultFeedbackTone::success});
    else
      showVaultSnack(context, texts.hiddenUpdateFailed(), {.tone = VaultFeedbackTone::error});
  }
  co_return ok;
}

}  // namespace

engine::Future<bool> hideResources(QWidget* context, const std::shared_ptr<AppVault>& vault, std::vector<QString> ids,
                                   bool hidden) {
  if (ids.empty() || !vault || !vaultSourceIsCurrent(context)) return engine::makeReadyFuture(false);
  return engine::toFuture(runHide(QPointer<QWidget>(context), vault, std::move(ids), hidden));
}

}  // namespace orlimar
