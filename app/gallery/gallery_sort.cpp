#include "gallery/gallery_sort.h"

#include "engine/async/spawn.h"
#include "gallery/gallery_screen.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/content_guard.h"
#include "settings/settings.h"
#include "shell/feedback/action_feedback.h"

namespace orlimar {

SortChoice nextSortChoice(SortChoice stored, SortField chosen) {
  if (chosen != stored.field || !stored.ascending) return {chosen, true};
  return {chosen, false};
}

QString sortLabel(const AppLocalizations& texts, SortField field) {
  switch (field) {
    case SortField::size:
      return texts.sortSize();
    case SortField::type:
      return texts.sortType();
    case SortField::time:
      return texts.sortTime();
    case SortField::name:
      break;
  }
  return texts.nameHint();
}

engine::Future<void> GalleryScreen::chooseSort(SortField field) { return engine::toFuture(saveSort(field)); }

QCoro::Task<> GalleryScreen::saveSort(SortField field) {
  if (pendingSortField_ || state_.viewModeSwitching || disposed_) co_return;
  SettingsController* settings = this->settings();
  if (!settings || !isVisible() || state_.searching || timelineNoCtx()) co_return;

  // The level this choice belongs to: a failure is reported only while it is current.
  const std::shared_ptr<AppVault> vault = vault_;
  const QString parent = parentId();
  const quint64 epoch = state_.privacyEpoch;
  const QPointer<SettingsController> captured(settings);
  const QPointer<GalleryScreen> self(this);
  const auto ownsGallery = [self, vault, parent, epoch, captured] {
    return self && !self->disposed_ && self->vault_ == vault && self->parentId() == parent &&
           self->state_.privacyEpoch == epoch && captured && self->settings() == captured.data();
  };
  VaultSourceAccess access(this, ownsGallery);
  if (sortFeedback_) sortFeedback_->clear();
  pendingSortField_ = field;
  rebuild();

  SortChoice stored;
  stored.field = settings->sortField();
  stored.ascending = settings->sortAsc();
  const SortChoice next = nextSortChoice(stored, field);
  engine::Future<void> write = settings->setSort(next.field, next.ascending);
  const qint64 revision = settings->sortRevision();

  const engine::Guard guard(this);
  bool failed = false;
  try {
    co_await write;
  } catch (...) {
    failed = true;
  }
  if (!guard) co_return;
  if (failed && access.isCurrent() && captured && captured->sortRevision() == revision && LocaleScope::instance()) {
    const AppLocalizations& texts = AppLocalizations::current();
    const QString choice = texts.sortBy() + QStringLiteral(" · ") + sortLabel(texts, field);
    if (!sortFeedback_) sortFeedback_ = std::make_unique<VaultActionFeedback>();
    sortFeedback_->report(this, texts.settingsChoiceSaveUnconfirmed(choice));
  }
  access.dispose();
  pendingSortField_.reset();
  rebuild();
}

}  // namespace orlimar
