/*
 * Keeps a password screen in step with the hidden-view session around it and supplies the bar and
 * menu choices for switching. Choices go to the session as requests; when it signals a change, its
 * visibility is passed to the adopt callback. The bar follows only when showVisibility() is
 * called. Without a live session the visibility counts as exclude.
 */
#include "password/password_list_hidden.h"

#include "engine/async/spawn.h"
#include "engine/ui/scope.h"
#include "l10n/app_localizations.h"
#include "password/password_glyphs.h"
#include "security/hidden_bar.h"
#include "settings/settings.h"
#include "shell/kit/kit_glyphs.h"

#include <QPainter>

namespace orlimar {

PasswordHiddenView::PasswordHiddenView(QWidget* screen, std::function<void(HiddenVisibility)> adopt)
    : QObject(screen), screen_(screen), adopt_(std::move(adopt)) {
  // The answer to the request is dropped, because the change itself comes back through the
  // session's signal.
  bar_ = new HiddenVisibilityBar(
      HiddenVisibility::exclude,
      [this] {
        engine::spawn(
            screen_.data(),
            [](engine::Future<bool> asked) -> QCoro::Task<> { co_await asked; }(request(HiddenVisibility::exclude)),
            QStringLiteral("password.endHiddenViewing"));
      },
      screen);
  bar_->hide();
  // The creator places the scope after constructing the screen.
  QMetaObject::invokeMethod(this, &PasswordHiddenView::connectSession, Qt::QueuedConnection);
}

PasswordHiddenView::~PasswordHiddenView() { disconnect(sessionConnection_); }

void PasswordHiddenView::connectSession() {
  HiddenViewSession* found = session();
  // Returning for the session already connected keeps its signal from being connected twice.
  if (!found || found == session_) return;
  disconnect(sessionConnection_);
  session_ = found;
  sessionConnection_ = connect(found, &HiddenViewSession::changed, this, [this] {
    if (adopt_) adopt_(sessionVisibility());
  });
  // A session that was switched earlier sends no signal now, so its state is adopted here.
  if (adopt_ && sessionVisibility() != HiddenVisibility::exclude) adopt_(sessionVisibility());
}

HiddenViewSession* PasswordHiddenView::session() const {
  // The connected session is preferred until it is disposed; then the scope is asked again.
  if (session_ && !session_->isDisposed()) return session_;
  const std::shared_ptr<HiddenScope> scope = screen_ ? HiddenScope::of(screen_) : nullptr;
  HiddenViewSession* found = scope ? scope->session() : nullptr;
  return found && !found->isDisposed() ? found : nullptr;
}

HiddenVisibility PasswordHiddenView::sessionVisibility() const {
  const HiddenViewSession* current = session();
  return current ? current->visibility() : HiddenVisibility::exclude;
}

engine::Future<bool> PasswordHiddenView::request(HiddenVisibility visibility) {
  HiddenViewSession* current = session();
  // Without a session nothing hidden is shown, so a request for exclude is already met and any
  // other is refused.
  if (!current || !screen_) return engine::makeReadyFuture(visibility == HiddenVisibility::exclude);
  // Connecting first lets the change caused by this request reach adopt_.
  if (current != session_) connectSession();
  return current->request(screen_, visibility);
}

std::vector<VaultSheetAction> PasswordHiddenView::menuChoices(HiddenVisibility current,
                                                              std::function<void(HiddenVisibility)> choose) const {
  if (!session() || !screen_) return {};
  const SettingsController* settings = engine::Scope<SettingsController>::of(screen_);
  // Without a settings controller the choices are still offered.
  if (settings && !settings->showHiddenEntry()) return {};
  const auto& texts = AppLocalizations::current();
  std::vector<VaultSheetAction> entries;
  entries.push_back(VaultSheetAction::header(texts.hiddenItems()));
  const auto choice = [&](HiddenVisibility visibility, const VaultGlyph& icon, const QString& label) {
    const bool chosen = current == visibility;
    entries.push_back(
        {.icon = chosen ? glyphs::check() : icon, .label = label, .selected = chosen, .onTap = [choose, visibility] {
           if (choose) choose(visibility);
         }});
  };
  choice(HiddenVisibility::include, glyphs::eye(), texts.showHiddenFiles());
  choice(HiddenVisibility::only, password_glyphs::filter(), texts.showOnlyHiddenFiles());
  return entries;
}

void PasswordHiddenView::showVisibility(HiddenVisibility visibility) {
  bar_->setVisibility(visibility);
  bar_->setVisible(visibility != HiddenVisibility::exclude);
}

}  // namespace orlimar
