/*
 * Supplies the side pieces of a list load: the record of the running refresh, a hidden progress
 * line, and a callback for silent reloads. track() stores a refresh with its load generation so
 * later callers can wait on the same result, and a continuation clears that record once the
 * refresh settles. The callback looks up settings and vault each time it runs.
 */
#include "password/password_list_loading.h"

#include "gallery/gallery_small_views.h"
#include "l10n/app_localizations.h"
#include "password/autofill_export.h"
#include "security/unawaited.h"
#include "engine/ui/scope.h"
#include "settings/settings.h"

namespace orlimar {

void PasswordRefreshJoin::track(QObject* owner, engine::Future<void> result, quint64 gen,
                                std::function<void()> onSettled) {
  auto pending = std::make_shared<Pending>(Pending{result, gen});
  pending_ = pending;
  // A newer track() replaces the record, so the older continuation finds its weak reference
  // expired or different and skips onSettled.
  std::weak_ptr<Pending> weak = pending;
  result.then(owner, [this, weak, onSettled = std::move(onSettled)](const engine::Future<void>&) {
    const auto settled = weak.lock();
    if (!settled || settled != pending_) return;
    // Cleared before onSettled, so a callback that asks joins() finds no refresh running.
    pending_.reset();
    if (onSettled) onSettled();
  });
}

TopProgressLine* makePasswordProgressLine(QWidget* parent) {
  auto* line = new TopProgressLine(parent);
  line->setObjectName(QStringLiteral("passwordProgress"));
  line->setAccessibleName(AppLocalizations::current().feedbackWorking());
  line->hide();
  return line;
}

std::function<void()> autofillRefreshOnEntriesChanged(QWidget* context, std::shared_ptr<AppVault> vault) {
  // Held weakly so the stored callback does not keep the vault alive; once it is gone the call
  // does nothing.
  std::weak_ptr<AppVault> weak = vault;
  return [context = QPointer<QWidget>(context), weak] {
    const SettingsController* settings = context ? engine::Scope<SettingsController>::of(context) : nullptr;
    const std::shared_ptr<AppVault> vault = weak.lock();
    if (!settings || !vault || !settings->autofillEnabled()) return;
    unawaited(AutofillSync::refresh(vault), QStringLiteral("password.autofill"));
  };
}

}  // namespace orlimar
