/*
 * Deletes the kept originals of optimised photos one after another and gives the photo pages their
 * shared layout, route and confirmation helpers. A cleanup run lists the kept originals, walks a
 * copy of the pending ids and drops an id only after its discard succeeded, so whatever fails or
 * is not reached waits for a later run. Totals grow across runs, while failures belong to the
 * latest one. On the page side, the scaffold creates the body column whose content is later
 * swapped, and the discard confirmation builds on the one that waits for its dialog to leave.
 */
#include "optimization/photo_replacement.h"

#include "engine/ui/route.h"
#include "security/vault_privacy_changes.h"
#include "l10n/texts.h"
#include "session/session_flags.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/app_busy.h"
#include "shell/kit/kit_glyphs.h"
#include "sync/sync_backup.h"
#include "sync/sync_controller.h"
#include "sync/sync_launch.h"
#include "vault/bridge/native_handles.h"

#include <QCoro/QCoroTask>

#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace orlimar {

// The coroutine owns a shared pointer to its cleanup, so the object outlives the waits even when
// the caller lets go of it.
struct PhotoReplacementCleanup::Run {
  static QCoro::Task<> task(std::shared_ptr<PhotoReplacementCleanup> self) {
    self->running_ = true;
    // Only the errors start afresh; completed and freedBytes keep adding up.
    self->failures_.clear();
    std::vector<PhotoRecoveryInfo> recoveries;
    try {
      const engine::Future<std::vector<PhotoRecoveryInfo>> listed = self->vault_->photoRecoveries();
      recoveries = co_await listed;
    } catch (...) {
      // Cleared before the error goes on, or run() would refuse each later attempt.
      self->running_ = false;
      throw;
    }
    QHash<QString, PhotoRecoveryInfo> byItem;
    // Keyed by item: if two records name the same item, the later one wins.
    for (PhotoRecoveryInfo& info : recoveries) byItem.insert(info.itemId, std::move(info));

    // A copy, because a successful discard erases from pending_ while this loop is still going.
    const std::vector<QString> ids = self->pending_;
    for (const QString& id : ids) {
      // Asked again before each photo, since the page may have gone inactive during the last wait.
      // Discards already done stay counted.
      if (!self->isActive_()) {
        self->running_ = false;
        co_return;
      }
      const auto found = byItem.constFind(id);
      // An item without a record, or with one not marked discardSafe, is noted as a failure and
      // the discard step is not called for it.
      if (found == byItem.cend() || !found->discardSafe) {
        self->failures_.emplace_back(id, std::make_exception_ptr(SyncBackupUnsafe()));
      } else {
        const PhotoRecoveryInfo info = *found;
        std::exception_ptr failure;
        try {
          const engine::Future<void> discarded = self->onDiscard_(info);
          co_await discarded;
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          self->failures_.emplace_back(id, failure);
        } else {
          // The id and the totals are updated before onChanged_ runs, so the callback sees the new
          // state.
          std::erase(self->pending_, id);
          self->completed += 1;
          self->freedBytes = addFreedBytes(self->freedBytes, photoFreedBytes(info));
        }
      }
      if (self->onChanged_) self->onChanged_();
    }
    self->running_ = false;
  }
};

PhotoReplacementCleanup::PhotoReplacementCleanup(std::function<bool()> isActive, std::function<void()> onChanged,
                                                 Discard onDiscard, std::vector<QString> pending,
                                                 std::shared_ptr<AppVault> vault)
    : isActive_(std::move(isActive)),
      onChanged_(std::move(onChanged)),
      onDiscard_(std::move(onDiscard)),
      pending_(std::move(pending)),
      vault_(std::move(vault)) {}

// An empty isActive counts as inactive. The object must already be owned by a shared_ptr,
// otherwise shared_from_this throws.
engine::Future<void> PhotoReplacementCleanup::run() {
  if (running_ || !isActive_ || !isActive_()) return engine::makeReadyFuture();
  return engine::toFuture(Run::task(shared_from_this()));
}

void photoLibraryChanged(const std::shared_ptr<AppVault>& vault) {
  if (!vault || syncVault() != vault || !appUnlocked().value()) return;
  VaultPrivacyChanges::changed(vault);
  if (const std::shared_ptr<SyncController> controller = runningSyncController()) {
    // Raised by one so that the value differs from the last and its listeners are told.
    controller->changeRevision().setValue(controller->changeRevision().value() + 1);
  }
}

qint64 photoFreedBytes(const PhotoRecoveryInfo& info) {
  // Compared before subtracting, so the difference cannot fall below zero: 300000 and 120000 give
  // 180000, the reverse gives 0.
  if (info.optimizedSize >= info.originalSize) return 0;
  const std::uint64_t freed = info.originalSize - info.optimizedSize;
  return freed > std::uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(freed);
}

qint64 addFreedBytes(qint64 a, qint64 b) {
  a = std::max<qint64>(a, 0);
  b = std::max<qint64>(b, 0);
  // The room left is compared instead of the sum, because a + b itself could overflow. Negative
  // inputs already count as 0.
  return b > std::numeric_limits<qint64>::max() - a ? std::numeric_limits<qint64>::max() : a + b;
}

namespace {

// Watches its page for the moment it has a route, then hands it over once.
class RouteWatch final : public QObject {
 public:
  // A child of the page, so it is deleted together with it.
  RouteWatch(QWidget* page, std::function<void(engine::Route*)> install)
      : QObject(page), page_(page), install_(std::move(install)) {
    page->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == page_ && install_ && (event->type() == QEvent::Show || event->type() == QEvent::ParentChange)) {
      // install_ is emptied before the call, so a show event raised inside it cannot run it twice.
      // Without a route yet, it stays for the next event.
      if (engine::Route* route = engine::Route::of(page_)) std::exchange(install_, nullptr)(route);
    }
    return false;
  }

 private:
  QWidget* page_;
  std::function<void(engine::Route*)> install_;
};

}  // namespace

QWidget* installPhotoPageScaffold(QWidget* page, const QString& title, std::function<void()> onLeaving) {
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  installSettingsScaffold(page, title, body);
  // The page is the connection's context, so the callback ends with the page. onLeaving must not
  // be empty; merely becoming inactive does not trigger it.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, page,
                   [onLeaving = std::move(onLeaving)](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended) onLeaving();
                   });
  return body;
}

// The cast relies on body coming from installPhotoPageScaffold, which gives it a QVBoxLayout.
// Deleting later lets a widget inside the list trigger its own replacement.
QVBoxLayout* clearPhotoPageBody(QWidget* body, QWidget*& list) {
  auto* layout = static_cast<QVBoxLayout*>(body->layout());
  if (list) {
    layout->removeWidget(list);
    list->deleteLater();
    list = nullptr;
  }
  return layout;
}

void onPhotoPageRouted(QWidget* page, std::function<void(engine::Route*)> install) {
  new RouteWatch(page, std::move(install));
}

bool photoPageEpochHolds(std::optional<qint64>& epoch) {
  // The first call therefore holds by definition; a later call fails once the epoch has moved on.
  if (!epoch) epoch = appBusyEpoch();
  return *epoch == appBusyEpoch();
}

QCoro::Task<std::optional<bool>> confirmThenWait(QPointer<QWidget> context, QString confirmLabel, VaultGlyph icon,
                                                 QString message, QString title, VaultConfirmOptions options) {
  auto shown = std::make_shared<QPointer<engine::Route>>();
  // This and onRoute replace whatever the caller set in options.
  options.followsSource = true;
  // Shared between the callback and this coroutine. The QPointer turns null if the route is
  // destroyed, and then there is nothing left to wait for.
  options.onRoute = [shown](engine::Route* route) { *shown = route; };
  const engine::Future<std::optional<bool>> asked =
      showVaultConfirm(context.data(), confirmLabel, icon, message, title, std::move(options));
  const std::optional<bool> answer = co_await asked;
  if (*shown) {
    const auto gone = (*shown)->completed();
    co_await gone;
  }
  co_return answer;
}

// Not a coroutine itself: confirmThenWait takes its arguments by value, so the locals here may end
// while the dialog is open.
QCoro::Task<std::optional<bool>> confirmOriginalsDiscard(QPointer<QWidget> context, QString label) {
  const AppLocalizations& t = texts();
  VaultConfirmOptions options;
  options.cancelLabel = t.cancel();
  options.danger = true;
  return confirmThenWait(std::move(context), label, glyphs::trash(), t.photoBackupDeleteNotice(), label,
                         std::move(options));
}

}  // namespace orlimar
