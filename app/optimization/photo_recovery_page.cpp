/*
 * Lists the photo originals that can still be restored, and lets the user put one back or delete
 * it for good. A load reads the records and the item names into fields, and the page redraws its
 * whole list from those fields. Restore and discard take a similar path: a confirmation, the
 * vault's work under withBusy, a notice that the library changed, then a fresh load. The
 * coroutines hold the page as a QPointer and ask alive() again after waiting, since the page can
 * close or the vault lock in the meantime. Two flags keep actions apart: acting_ covers the
 * question, busy_ the work.
 */
#include "optimization/photo_recovery_page.h"

#include "documents/document_glyphs.h"
#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "optimization/optimization_glyphs.h"
#include "optimization/photo_backup_verification.h"
#include "optimization/photo_replacement.h"
#include "security/vault_privacy_changes.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/human_format.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"
#include "shell/kit/spinner.h"
#include "sync/sync_launch.h"
#include "sync/sync_status_views.h"
#include "vault/bridge/native_handles.h"

#include <QCoro/QCoroTask>

#include <QGuiApplication>
#include <QHash>
#include <QPointer>
#include <QVBoxLayout>

#include <optional>
#include <vector>

namespace orlimar {

namespace {

// Item names are fetched in slices of this many ids: 300 records take slices of 128, 128 and 44.
// Between slices an outdated load can stop.
constexpr std::size_t kNameSlice = 128;

class PhotoRecoveryPage final : public QWidget {
 public:
  explicit PhotoRecoveryPage(std::shared_ptr<AppVault> vault) : vault_(std::move(vault)) {
    setObjectName(QStringLiteral("photo-recovery-page"));
    // body_ has to exist before the first rebuild(), which clears and fills it.
    body_ = installPhotoPageScaffold(this, texts().photoRecoveryTitle(), [this] { requestStop(); });
    onPhotoPageRouted(this, [this](engine::Route* route) {
      const Self self(this);
      // Refuses to close the route while vault work is running. If the page is already gone the
      // guard answers yes, so it cannot hold the route.
      route->addPopGuard([self] { return engine::makeReadyFuture(!self || !self->busy_); }, this);
    });
    privacySub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) { onPrivacyChanged(); });
    // Nothing is loaded yet, so this first draw shows the spinner; load() then replaces it.
    rebuild();
    load();
  }
  ~PhotoRecoveryPage() override { stopRequested_ = true; }

 private:
  using Self = QPointer<PhotoRecoveryPage>;

  // Whether the page may still show and change this vault's data: its epoch holds, the vault is
  // still the current one, and the app is neither locked nor under the privacy lock. False does
  // not mean that the widget has been destroyed.
  bool alive() {
    return photoPageEpochHolds(generation_) && syncVault() == vault_ && appUnlocked().value() &&
           !appPrivacyLocked().value();
  }
  // For coroutines and callbacks that may outlive the page: a null pointer counts as not alive.
  static bool alive(const Self& page) { return page && page->alive(); }

  // Only raises the flag; a running verification learns of it through the condition captured in
  // discard(). The redraw disables the cancel button.
  void requestStop() {
    stopRequested_ = true;
    if (verifying_) rebuild();
  }

  void onPrivacyChanged() {
    if (!alive() || !VaultPrivacyChanges::lastVaultIs(vault_.get())) return;
    // Dropped before the reload, so that the name of an item that has just been hidden does not
    // stay on screen while the new names are fetched. Until they arrive the rows show the
    // hidden-items text.
    names_.clear();
    rebuild();
    load();
  }

  void load() {
    // Each load takes a new number, which makes every load still running outdated.
    const int g = ++loadGeneration_;
    engine::spawn(this, loadTask(Self(this), vault_, g), QStringLiteral("optimisation.recovery-load"));
  }

  static QCoro::Task<> loadTask(Self page, std::shared_ptr<AppVault> vault, int g) {
    // If load 1 finishes after load 2 has started, it finds the number 2 and drops its result, so
    // an older answer cannot overwrite a newer one.
    const auto current = [&page, g] { return alive(page) && page->loadGeneration_ == g; };
    try {
      const engine::Future<std::vector<PhotoRecoveryInfo>> listed = vault->photoRecoveries();
      std::vector<PhotoRecoveryInfo> recoveries = co_await listed;
      QHash<QString, QString> names;
      for (std::size_t start = 0; start < recoveries.size(); start += kNameSlice) {
        if (!current()) co_return;
        std::vector<QString> ids;
        for (std::size_t i = start; i < std::min(recoveries.size(), start + kNameSlice); ++i)
          ids.push_back(recoveries[i].itemId);
        const engine::Future<std::vector<VaultItem>> fetched = vault->getMany(ids);
        const std::vector<VaultItem> items = co_await fetched;
        // An item missing from the answer gets no entry here, and its row then shows the
        // hidden-items text.
        for (const VaultItem& item : items) names.insert(item.id, item.name);
      }
      if (!current()) co_return;
      // No await lies between these assignments and the redraw, so records are not shown with the
      // names of another load.
      page->recoveries_ = std::move(recoveries);
      page->names_ = std::move(names);
      page->loadFailed_ = false;
      page->rebuild();
    } catch (...) {
      // The failure of an outdated load is ignored, since the newer one will report its own
      // outcome.
      if (current()) {
        page->loadFailed_ = true;
        page->rebuild();
      }
    }
  }

  // The page's own flags come first, so blockLibraryOpIfBusy() is asked only when the page itself
  // would allow the action.
  bool mayAct() { return !acting_ && !busy_ && alive() && !blockLibraryOpIfBusy(this); }

  void restore(const PhotoRecoveryInfo& info) {
    if (!mayAct()) return;
    // Set before the task starts, so a second click while the question is open is turned away by
    // mayAct().
    acting_ = true;
    engine::spawn(this, restoreTask(Self(this), vault_, info), QStringLiteral("optimisation.recovery-restore"));
  }

  static QCoro::Task<> restoreTask(Self page, std::shared_ptr<AppVault> vault, PhotoRecoveryInfo info) {
    const AppLocalizations& t = texts();
    VaultConfirmOptions options;
    options.cancelLabel = t.cancel();
    QCoro::Task<std::optional<bool>> asking =
        confirmThenWait(page.data(), t.photoRecoveryRestore(), document_glyphs::undo(), t.photoRecoveryNotice(),
                        t.photoRecoveryRestore(), options);
    const std::optional<bool> confirmed = co_await std::move(asking);
    // The question is over. No await comes between this and setting busy_, so no other click can
    // slip in.
    if (page) page->acting_ = false;
    // An empty answer stops here just like a no. The state is checked again because it may have
    // changed while the dialog was open.
    if (confirmed != true || !alive(page) || blockLibraryOpIfBusy(page)) co_return;
    page->busy_ = true;
    page->rebuild();
    try {
      const QString recoveryId = info.recoveryId;
      auto restoring =
          withBusy([vault, recoveryId] { return vault->restorePhotoOriginal(recoveryId); }, t.photoRecoveryRestore());
      co_await std::move(restoring);
      // Announced even if the page has gone, as the library has changed for other views too.
      photoLibraryChanged(vault);
      if (page) {
        // Awaited while busy_ is still set, so the rows stay disabled until the new list is there.
        QCoro::Task<> reloading = loadAndWait(page);
        co_await std::move(reloading);
      }
    } catch (...) {
      // The restore, not an optimisation, failed: the snack says so.
      if (alive(page)) showVaultSnack(page, t.feedbackUpdateFailed(), {.tone = VaultFeedbackTone::error});
    }
    if (alive(page)) {
      page->busy_ = false;
      page->rebuild();
    }
  }

  // A load the caller can wait for; it outdates any load in progress. The page must not be null on
  // entry. loadTask() catches its own errors, so a failed reload shows as the failure row and is
  // not mistaken for a failed restore or discard.
  static QCoro::Task<> loadAndWait(Self page) {
    const int g = ++page->loadGeneration_;
    QCoro::Task<> loading = loadTask(page, page->vault_, g);
    co_await std::move(loading);
  }

  void discard(const PhotoRecoveryInfo& info) {
    if (!mayAct()) return;
    acting_ = true;
    const Self self(this);
    // The scope is captured before the question is asked. Its condition turns false once the page
    // is no longer alive or a stop is requested.
    PhotoBackupScope scope = capturePhotoBackupScope([self] { return alive(self) && !self->stopRequested_; });
    engine::spawn(this, discardTask(self, vault_, info, std::move(scope)),
                  QStringLiteral("optimisation.recovery-discard"));
  }

  static QCoro::Task<> discardTask(Self page, std::shared_ptr<AppVault> vault, PhotoRecoveryInfo info,
                                   PhotoBackupScope scope) {
    const AppLocalizations& t = texts();
    QCoro::Task<std::optional<bool>> asking = confirmOriginalsDiscard(page.data(), t.photoBackupDelete());
    const std::optional<bool> confirmed = co_await std::move(asking);
    if (confirmed != true || !alive(page) || blockLibraryOpIfBusy(page)) {
      // Unlike in restoreTask(), acting_ is held beyond the question, so each way out has to clear
      // it.
      if (page) page->acting_ = false;
      co_return;
    }
    page->busy_ = true;
    page->verifying_ = true;
    // Must be cleared before the verification starts: a stop left from earlier would make the
    // scope's condition false at once.
    page->stopRequested_ = false;
    page->verifyDone_ = 0;
    page->verifyTotal_ = 0;
    page->rebuild();
    // Each report redraws the page, which is how the counter and the bar move; reports that arrive
    // after the page has gone or locked are dropped.
    const PhotoVerifyProgress progress = [page](int done, int total) {
      if (!alive(page)) return;
      page->verifyDone_ = done;
      page->verifyTotal_ = total;
      page->rebuild();
    };
    // Whether discardPhotoOriginal was called: a failure after it may still
    // have removed the original.
    auto reached = std::make_shared<bool>(false);
    // Kept for later because C++ does not allow co_await inside a catch handler, and the failure
    // path has to reload and show a notice.
    std::exception_ptr failure;
    try {
      auto verifying = withBusy(
          [vault, info, scope, progress, reached] {
            // The callback shares the flag through its own shared_ptr, so the value it sets is the
            // one read after the failure.
            return discardVerifiedPhotoOriginal(vault, info, scope, false, progress, [reached] { *reached = true; });
          },
          t.syncBackupVerifying());
      co_await std::move(verifying);
      photoLibraryChanged(vault);
      if (page) {
        QCoro::Task<> reloading = loadAndWait(page);
        co_await std::move(reloading);
      }
      if (alive(page)) showVaultSnack(page, t.photoBackupDeleted(), {.tone = VaultFeedbackTone::success});
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Before that point the original was not touched and the list still holds; after it the list
      // may be out of date, so it is read again in spite of the error.
      if (*reached) {
        photoLibraryChanged(vault);
        if (page) {
          QCoro::Task<> reloading = loadAndWait(page);
          co_await std::move(reloading);
        }
      }
      // A stop the user asked for is not reported as a failure.
      if (alive(page) && !page->stopRequested_) {
        // Released before the notice, so the pop guard no longer holds the route while it is open.
        // acting_ stays set and still bars a new restore or discard.
        page->busy_ = false;
        page->verifying_ = false;
        page->rebuild();
        VaultConfirmOptions notice;
        QCoro::Task<std::optional<bool>> told =
            confirmThenWait(page.data(), t.gotIt(), optimization_glyphs::shieldAlert(), photoBackupFailureText(failure),
                            t.photoBackupDelete(), notice);
        co_await std::move(told);
      }
    }
    if (page) page->acting_ = false;
    if (alive(page)) {
      page->busy_ = false;
      page->verifying_ = false;
      page->rebuild();
    }
  }

  // Adds the progress bar and, below it, the row with the counter and the cancel button to
  // children.
  QWidget* verificationRows(std::vector<QWidget*>& children) {
    const AppLocalizations& t = texts();
    auto* row = new SettingsListRow(
        {.icon = glyphs::refresh(),
         .title = t.syncBackupVerifying(),
         .subtitle = verifyTotal_ > 0 ? QStringLiteral("%1 / %2").arg(verifyDone_).arg(verifyTotal_) : QString()});
    row->setObjectName(QStringLiteral("photo-recovery-verifying"));
    row->setWorking(true, t.syncBackupVerifying());
    auto* cancel = new FeedbackTextButton(t.cancel());
    cancel->setObjectName(QStringLiteral("photo-recovery-cancel"));
    // Disabled once a stop is requested, as the work may take a moment to notice it.
    cancel->setEnabled(!stopRequested_);
    const Self self(this);
    connect(cancel, &QAbstractButton::clicked, this, [self] {
      if (self) self->requestStop();
    });
    row->setTrailing(cancel);
    // 3 of 12 gives 0.25. While the total is still 0 there is no value, which also avoids dividing
    // by zero; the clamp covers a count beyond the total.
    const std::optional<double> value =
        verifyTotal_ > 0 ? std::optional<double>(std::clamp(double(verifyDone_) / verifyTotal_, 0.0, 1.0))
                         : std::nullopt;
    auto* bar = new SyncProgressBar(value, P::accent());
    bar->setObjectName(QStringLiteral("photo-recovery-progress"));
    children.push_back(bar);
    children.push_back(row);
    return row;
  }

  SettingsListRow* recoveryRow(const PhotoRecoveryInfo& info) {
    const AppLocalizations& t = texts();
    const auto name = names_.constFind(info.itemId);
    const QString title = name != names_.cend() ? *name : t.hiddenItems();
    // When the record is not safe to discard, the sizes give way to a text saying so, and both
    // restoring and deleting are disabled below.
    const QString subtitle = info.discardSafe ? humanSize(info.originalSize) + QStringLiteral(" → ") +
                                                    humanSize(info.optimizedSize) + u'\n' + t.photoRecoveryRestore()
                                              : t.photoRecoveryChanged();
    auto* row = new SettingsListRow({.icon = document_glyphs::undo(), .title = title, .subtitle = subtitle});
    row->setObjectName(QStringLiteral("photo-recovery-row"));
    const bool enabled = info.discardSafe && !busy_;
    auto* remove = new FeedbackIconButton(glyphs::trash(), 20);
    remove->setObjectName(QStringLiteral("photo-recovery-delete"));
    remove->setToolTip(t.photoBackupDelete());
    remove->setAccessibleName(t.photoBackupDelete());
    remove->setEnabled(enabled);
    if (!enabled) remove->setIconColor(P::mist());
    row->setTrailing(remove);
    row->setActivatable(enabled);
    row->setEnabled(enabled);
    // The record is copied into the handlers, because a reload replaces recoveries_ and a
    // reference into it would dangle.
    connect(row, &QAbstractButton::clicked, this, [this, info] { restore(info); });
    connect(remove, &QAbstractButton::clicked, this, [this, info] { discard(info); });
    return row;
  }

  // Builds the list anew from the fields, so a change to a field shows only after a call to this.
  // Widgets from the previous list must not be kept across it.
  void rebuild() {
    const AppLocalizations& t = texts();
    QVBoxLayout* layout = clearPhotoPageBody(body_, list_);
    std::vector<QWidget*> children;
    auto* note = new SettingsListRow(
        {.icon = optimization_glyphs::archive(), .title = t.photoRecoveryNotice(), .accentIcon = true});
    note->setObjectName(QStringLiteral("photo-recovery-notice"));
    children.push_back(note);
    children.push_back(settingsGroupBreak());
    if (busy_ && verifying_) {
      verificationRows(children);
      children.push_back(settingsGroupBreak());
    }
    // Tested before the missing list: after a failed first load recoveries_ is still empty, and
    // the spinner would otherwise turn forever. A click on the row loads again.
    if (loadFailed_) {
      auto* row = new SettingsListRow({.icon = glyphs::warning(), .title = t.maintenanceFailed()});
      row->setObjectName(QStringLiteral("photo-recovery-failed"));
      row->setActivatable(true);
      connect(row, &QAbstractButton::clicked, this, [this] { load(); });
      children.push_back(row);
    } else if (!recoveries_) {
      auto* spinner = new CircularSpinner(28, 3);
      spinner->setObjectName(QStringLiteral("photo-recovery-loading"));
      spinner->setAccessibleName(t.loading());
      auto* holder = new QWidget;
      auto* box = new QVBoxLayout(holder);
      box->addWidget(spinner, 0, Qt::AlignCenter);
      children.push_back(holder);
    } else if (recoveries_->empty()) {
      auto* row = new SettingsListRow({.icon = optimization_glyphs::archive(), .title = t.photoRecoveryEmpty()});
      row->setObjectName(QStringLiteral("photo-recovery-empty"));
      children.push_back(row);
    } else {
      for (const PhotoRecoveryInfo& info : *recoveries_) children.push_back(recoveryRow(info));
    }
    // Remembered so that the next rebuild can hand it to clearPhotoPageBody().
    list_ = settingsGrouped(children);
    layout->addWidget(list_);
  }

  std::shared_ptr<AppVault> vault_;
  // Without a value the list has not been loaded yet and the spinner shows; an empty vector means
  // it was loaded and holds nothing.
  std::optional<std::vector<PhotoRecoveryInfo>> recoveries_;
  QHash<QString, QString> names_;
  int loadGeneration_ = 0;
  bool loadFailed_ = false;
  bool busy_ = false;
  // restoreTask() clears this right after the question, discardTask() only at its end.
  bool acting_ = false;
  bool verifying_ = false;
  bool stopRequested_ = false;
  int verifyDone_ = 0;
  int verifyTotal_ = 0;
  std::optional<qint64> generation_;
  QWidget* body_ = nullptr;
  QWidget* list_ = nullptr;
  // Held as a member so that the listener, which captures this, ends together with the page.
  engine::Subscription privacySub_;
};

}  // namespace

QWidget* makePhotoRecoveryPage(std::shared_ptr<AppVault> vault) { return new PhotoRecoveryPage(std::move(vault)); }

// Without a navigator above the context nothing happens, and no page is created.
void openPhotoRecoveryPage(QWidget* context, std::shared_ptr<AppVault> vault) {
  if (engine::Navigator* navigator = engine::Navigator::of(context))
    navigator->push(engine::fadeThrough(makePhotoRecoveryPage(std::move(vault))));
}

}  // namespace orlimar
