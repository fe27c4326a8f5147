/*
 * Decides how a gallery level shows its items, switches between the timeline, grid and list
 * bodies, and answers what the list body asks about columns, sorting and row commands. A switch
 * stores the choice, then either rebuilds the body around the same items or starts a fresh load,
 * depending on whether timelineNoCtx() changed. One switch runs at a time, guarded by
 * state_.viewModeSwitching, and load generations tell a current failure from an old one. Settings
 * may be absent, so the readers have fallbacks and the writers return without doing anything.
 */
#include "gallery/gallery_view_modes.h"

#include "engine/async/spawn.h"
#include "gallery/gallery_screen.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/content_guard.h"
#include "settings/settings.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/theme.h"

#include <QScrollBar>

namespace orlimar {

ViewMode browseViewMode(ViewMode stored, bool subFolder) {
  return subFolder && stored == ViewMode::timeline ? ViewMode::grid : stored;
}

QString viewModeName(const AppLocalizations& texts, ViewMode mode) {
  switch (mode) {
    case ViewMode::timeline:
      return texts.timelineView();
    case ViewMode::grid:
      return texts.gridMode();
    case ViewMode::list:
      break;
  }
  return texts.listMode();
}

// ---- Switching -----------------------------------------------------------------------------------------

ViewMode GalleryScreen::browseViewMode() const {
  const SettingsController* controller = settings();
  const bool media = mode_ == GalleryMode::media;
  const ViewMode stored =
      controller ? controller->viewMode(media) : (media ? currentMediaViewMode() : currentFileViewMode());
  return orlimar::browseViewMode(stored, !isRoot());
}

bool GalleryScreen::showsList() const { return browseViewMode() == ViewMode::list; }

QAbstractScrollArea* GalleryScreen::contentView() const {
  if (currentBody() == list_) return list_;
  if (currentBody() == grid_) return grid_;
  return nullptr;
}

// A failure counts as long as no later load has begun. While a switch is running the old failure
// is still reported, even though the generation may have moved on.
bool GalleryScreen::viewModeLoadFailed() const {
  return state_.viewModeFailedGen &&
         (*state_.viewModeFailedGen == state_.loadGen.current() || state_.viewModeSwitching);
}

void GalleryScreen::retryViewModeLoad() {
  if (disposed_ || !isVisible() || state_.viewModeSwitching) return;
  if (state_.viewModeFailedGen != state_.loadGen.current()) return;
  // The mode is the one already shown, so reload must be true or switchViewMode would return at
  // once.
  engine::spawn(this, switchViewMode(browseViewMode(), true), QStringLiteral("gallery.viewModeRetry"));
}

engine::Future<void> GalleryScreen::setViewMode(ViewMode mode, bool reload) {
  return engine::toFuture(switchViewMode(mode, reload));
}

// Picks the item whose place a switch should preserve. The ends win over the centre: at the top it
// is the first item, at the bottom the last, so a user at either end stays there. When the content
// does not scroll both tests hold, and the first item is taken.
std::optional<QString> GalleryScreen::itemToKeep() const {
  QAbstractScrollArea* view = contentView();
  const qint64 count = catalogLength();
  if (!view || count <= 0) return std::nullopt;
  const auto idAt = [this](qint64 index) -> std::optional<QString> {
    auto* self = const_cast<GalleryScreen*>(this);
    if (const auto item = self->gridItemAt(index)) return item->id;
    return std::nullopt;
  };
  const double offset = view->verticalScrollBar()->value();
  const double max = view->verticalScrollBar()->maximum();
  if (offset < 1) return idAt(0);
  if (max - offset < 1) return idAt(count - 1);
  const QPointF centre(view->viewport()->width() / 2.0, view->viewport()->height() / 2.0);
  std::optional<qint64> index = view == list_ ? list_->itemAtViewport(centre) : grid_->itemAtViewport(centre);
  if (!index) {
    // On a header or the padding: the middle of what is visible.
    const auto range = view == list_ ? list_->visibleRange() : grid_->visibleRange();
    // Visible items 10 to 21 give (10 + 21) / 2 = 15, rounded down.
    if (range) index = (range->first + range->second) / 2;
  }
  return index ? idAt(*index) : std::nullopt;
}

void GalleryScreen::centreOnItem(const QString& id) {
  const qint64 index = catalogIndexOf(id);
  // The item may have left the catalogue since itemToKeep chose it; the view then stays where it
  // is.
  if (index < 0) return;
  if (currentBody() == list_) {
    list_->scrollToOffset(list_->offsetFor(index, 0.5));
  } else if (currentBody() == grid_) {
    const auto offset = grid_->layout().focalOffsetFor(index, 0.5, grid_->viewport()->height());
    if (!offset) return;
    QScrollBar* bar = grid_->verticalScrollBar();
    // The ideal offset of an item near either end can lie outside the scroll range, so it is
    // clamped and the item ends up off centre.
    bar->setValue(std::clamp(int(std::lround(*offset)), bar->minimum(), bar->maximum()));
  }
}

QCoro::Task<> GalleryScreen::switchViewMode(ViewMode mode, bool reload) {
  if (disposed_ || state_.viewModeSwitching || pendingSortField_) co_return;
  SettingsController* settings = this->settings();
  if (!settings || !isVisible()) co_return;
  if (!reload && mode == browseViewMode()) co_return;

  // The level this switch belongs to.
  const std::shared_ptr<AppVault> vault = vault_;
  const GalleryMode section = mode_;
  const QString parent = parentId();
  const bool media = mode_ == GalleryMode::media;
  const bool timelineBefore = timelineNoCtx();
  const QPointer<SettingsController> captured(settings);
  const QPointer<GalleryScreen> self(this);
  // The coroutine suspends below, and the screen may meanwhile show another folder, section or
  // vault. This condition lets the later steps tell whether the level they began with is still the
  // one shown.
  VaultSourceAccess access(this, [self, vault, section, parent, captured] {
    return self && !self->disposed_ && self->vault_ == vault && self->mode_ == section && self->parentId() == parent &&
           captured && self->settings() == captured.data();
  });
  // What to keep in view, taken before the body changes.
  const std::optional<QString> keep = reload ? std::nullopt : itemToKeep();
  if (viewModeFeedback_) viewModeFeedback_->clear();
  state_.viewModeSwitching = true;
  rebuild();

  const engine::Guard guard(this);
  // Tells the catch block which step failed: saving the choice or loading the level. A reload
  // saves nothing, so it counts as written from the start.
  bool written = reload;
  qint64 revision = 0;
  std::optional<engine::Gen::Token> reloadGen;
  try {
    if (!reload) {
      engine::Future<void> write = settings->setViewMode(media, mode);
      // Read after the write has started and before waiting for it. If the revision differs later,
      // the choice was changed again, and this switch neither scrolls nor reports a failed save.
      revision = settings->viewModeRevision(media);
      co_await write;
      written = true;
    }
    if (!guard) co_return;
    if (access.isAuthorized()) {
      // timelineNoCtx() was sampled before the write; an equal answer now means that the kind of
      // loading did not change. A level whose last load failed takes the reload branch even then.
      if (!reload && !viewModeLoadFailed() && timelineNoCtx() == timelineBefore) {
        // Same loading: the level keeps its items and the item stays in view.
        rebuild();
        const engine::Gen::Token gen = state_.loadGen.current();
        const quint64 epoch = state_.privacyEpoch;
        if (keep && access.isAuthorized() && captured && captured->viewModeRevision(media) == revision &&
            state_.loadGen.current() == gen && state_.privacyEpoch == epoch)
          centreOnItem(*keep);
      } else {
        // The other source: load it as on first opening (ending at the newest items).
        state_.initialJumpDone = false;
        auto load = refresh(false);
        // Taken between starting the load and waiting for it, so that the catch block can tell
        // this load from a later one and mark just this one as failed.
        reloadGen = state_.loadGen.current();
        co_await load;
      }
    }
  } catch (...) {
    // The screen may have been destroyed during the wait, so the guard comes before any member is
    // touched.
    if (!guard) co_return;
    if (written) {
      if (access.isAuthorized() && reloadGen && state_.loadGen.current() == *reloadGen) {
        state_.loading = false;
        state_.viewModeFailedGen = *reloadGen;
      }
    } else if (access.isCurrent() && captured && captured->viewModeRevision(media) == revision &&
               LocaleScope::instance()) {
      const AppLocalizations& texts = AppLocalizations::current();
      const QString choice = texts.viewGroup() + QStringLiteral(" · ") + viewModeName(texts, mode);
      if (!viewModeFeedback_) viewModeFeedback_ = std::make_unique<VaultActionFeedback>();
      viewModeFeedback_->report(this, texts.settingsChoiceSaveUnconfirmed(choice));
    }
  }
  if (!guard) co_return;
  access.dispose();
  // Reached after success and failure alike. Without it every later switch would be refused.
  state_.viewModeSwitching = false;
  rebuild();
}

// ---- The list's questions ------------------------------------------------------------------------------

QStringList GalleryScreen::listStoredColumns() const {
  const SettingsController* controller = settings();
  return controller ? controller->listColumns() : knownListColumns();
}

SortChoice GalleryScreen::listSort() const {
  const SettingsController* controller = settings();
  if (!controller) return {};
  return {controller->sortField(), controller->sortAsc()};
}

std::pair<bool, bool> GalleryScreen::listTimeOrigin() const {
  const SettingsController* controller = settings();
  if (!controller) return {false, false};
  return {controller->photoTimeUseOrigin(), controller->fileTimeUseOrigin()};
}

void GalleryScreen::listChooseSort(SortField field) {
  engine::spawn(this, saveSort(field), QStringLiteral("gallery.sort"));
}

void GalleryScreen::listReorderColumn(const QString& moved, const QString& target) {
  SettingsController* controller = settings();
  if (!controller) return;
  const auto order = reorderedColumns(controller->listColumns(), moved, target);
  if (!order) return;
  engine::spawn(this, saveColumns(*order), QStringLiteral("gallery.listColumns"));
}

// The columns are taken by value so that they live in the coroutine's own frame and do not depend
// on the caller's list.
QCoro::Task<> GalleryScreen::saveColumns(QStringList columns) {
  const engine::Guard guard(this);
  SettingsController* controller = settings();
  if (!controller) co_return;
  auto write = controller->setListColumns(columns);
  bool failed = false;
  try {
    co_await write;
  } catch (...) {
    failed = true;
  }
  // Success is silent. A failure is reported if the screen still exists, is not disposed and has
  // texts to show it with.
  if (!guard || disposed_ || !failed || !LocaleScope::instance()) co_return;
  showVaultSnack(this, AppLocalizations::current().settingsSaveUnconfirmed(), {.tone = VaultFeedbackTone::error});
}

void GalleryScreen::listShowColumnSettings() {
  SettingsController* controller = settings();
  if (!controller || disposed_) return;
  // The callback below can run after the screen is gone, so it holds the screen weakly and checks
  // its state before showing the message.
  const QPointer<GalleryScreen> self(this);
  auto* content = new GalleryColumnSettings(*controller, [self] {
    if (!self || self->disposed_ || !vaultSourceIsCurrent(self) || !LocaleScope::instance()) return;
    showVaultSnack(self, AppLocalizations::current().settingsSaveUnconfirmed(), {.tone = VaultFeedbackTone::error});
  });
  const QPointer<GalleryColumnSettings> dialog(content);
  auto closed = showVaultDialog(this, vaultCard(P::accent(), content));
  closed.then(this, [dialog] {
    if (dialog) dialog->markClosing();
  });
}

void GalleryScreen::listLaidOut() {
  if (disposed_ || !showsList()) return;
  // Compared before the state is overwritten below. Entering the list or a new row height drops
  // the idle thumbnail viewport, while a mere change of width does not.
  const bool changed = !state_.listLayout || state_.rowExtent != list_->rowExtent();
  state_.listLayout = true;
  state_.columns = 1;
  state_.gridWidth = list_->viewport()->width();
  state_.rowExtent = list_->rowExtent();
  if (changed) thumbs_->dropIdleViewport();
  jumpToEndOnce();
}

// The commands of a row: opening, the item menu, rename, move and delete
// come with the level's command layer.
void GalleryScreen::activateItem(const VaultItem& item) {
  // Without a command layer the row commands here do nothing.
  if (commands_) commands_->activateItem(item);
}
void GalleryScreen::showItemMenu(const VaultItem& item, QPoint globalAnchor) {
  if (commands_) commands_->showItemMenu(item, globalAnchor);
}
void GalleryScreen::showRowMenu(const VaultItem& item, QPoint globalAnchor) {
  if (commands_) commands_->showRowMenu(item, globalAnchor);
}
void GalleryScreen::gridContextMenu(qint64 index, QPoint global) {
  if (const auto item = gridItemAt(index)) showItemMenu(*item, global);
}
void GalleryScreen::renameItem(const VaultItem& item) {
  if (commands_) commands_->renameItem(item);
}
void GalleryScreen::moveItem(const VaultItem& item) {
  if (commands_) commands_->moveItem(item);
}
void GalleryScreen::deleteItem(const VaultItem& item) {
  if (commands_) commands_->deleteItem(item);
}

}  // namespace orlimar
