#pragma once

// The cleanup after photos were optimised in place: for every replaced photo
// whose original still waits, the caller's discard step (the backup proof,
// then discardPhotoOriginal) runs once, one photo after another. A photo
// whose proof fails stays pending with its error and can be tried again by
// a later run; its original is kept.
//
//   auto cleanup = std::make_shared<PhotoReplacementCleanup>(isActive, onChanged, onDiscard, replacedIds, vault);
//   co_await cleanup->run();
//
// UI thread only. Make it with std::make_shared.

#include "engine/async/future.h"
#include "shell/dialogs/dialogs.h"
#include "vault/bridge/bridge_records.h"

#include <QCoro/QCoroTask>

#include <QPointer>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

namespace engine {
class Route;
}

class AppVault;

class PhotoReplacementCleanup final : public std::enable_shared_from_this<PhotoReplacementCleanup> {
 public:
  using Discard = std::function<engine::Future<void>(PhotoRecoveryInfo)>;

  PhotoReplacementCleanup(std::function<bool()> isActive, std::function<void()> onChanged, Discard onDiscard,
                          std::vector<QString> pending, std::shared_ptr<AppVault> vault);

  // Tries every pending id once, in order; ends early (the rest stay
  // pending) once isActive answers false. Does nothing while a run is under
  // way. Fails only when the kept originals cannot be listed.
  engine::Future<void> run();

  // Item ids whose original still waits, in the order given.
  const std::vector<QString>& pending() const { return pending_; }
  // The errors of the current run by item id, in the order they happened.
  const std::vector<std::pair<QString, std::exception_ptr>>& failures() const { return failures_; }
  std::exception_ptr firstFailure() const { return failures_.empty() ? nullptr : failures_.front().second; }
  bool running() const { return running_; }

  // Originals discarded and bytes freed (original minus optimised size, never
  // below 0). A caller may set both to carry an earlier cleanup's totals over.
  qint64 completed = 0;
  qint64 freedBytes = 0;

 private:
  struct Run;

  std::function<bool()> isActive_;
  std::function<void()> onChanged_;
  Discard onDiscard_;
  std::vector<QString> pending_;
  std::shared_ptr<AppVault> vault_;
  std::vector<std::pair<QString, std::exception_ptr>> failures_;
  bool running_ = false;
};

// Photos of vault were replaced or restored: when it is the vault whose sync
// runs and the app is unlocked, the library views reload (a privacy notice
// for the vault and a new change revision of the sync controller).
void photoLibraryChanged(const std::shared_ptr<AppVault>& vault);

// The bytes an optimised replacement frees: original minus optimised size,
// 0 when the optimised copy is not smaller.
qint64 photoFreedBytes(const PhotoRecoveryInfo& info);
// a + b for byte counts that are never negative, held at the largest qint64.
qint64 addFreedBytes(qint64 a, qint64 b);

// What the pages over kept originals (the existing-photo batch, the recovery
// page) share.
//
// Lays page out as a settings page titled title and returns its body, an
// empty column; onLeaving runs whenever the app is hidden or suspended.
QWidget* installPhotoPageScaffold(QWidget* page, const QString& title, std::function<void()> onLeaving);
// Takes list, the page's content if any, out of body's column (deleted
// later, list cleared) and returns that column for the next content.
QVBoxLayout* clearPhotoPageBody(QWidget* body, QWidget*& list);
// Calls install once with page's route, as soon as page has one (looked for
// whenever page is shown or re-parented); install adds the page's pop guard.
void onPhotoPageRouted(QWidget* page, std::function<void(engine::Route*)> install);
// Whether the app busy epoch a page's work belongs to (taken into epoch at
// the first call) is still the current one.
bool photoPageEpochHolds(std::optional<qint64>& epoch);
// A confirmation whose answer comes once its dialog has left, so that what
// follows never opens above a closing dialog.
QCoro::Task<std::optional<bool>> confirmThenWait(QPointer<QWidget> context, QString confirmLabel, VaultGlyph icon,
                                                 QString message, QString title, VaultConfirmOptions options);
// The same for letting kept originals go: label names the confirm button
// and titles the dialog.
QCoro::Task<std::optional<bool>> confirmOriginalsDiscard(QPointer<QWidget> context, QString label);

}  // namespace orlimar
