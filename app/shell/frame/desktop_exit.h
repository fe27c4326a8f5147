#pragma once

// The desktop exit guard: before the application quits, editors with unsaved
// work are saved in the background where they can be, and the user is asked
// once about the rest.
//
// An editor takes part while it is open:
//
//   participant_ = DesktopExitParticipant::create({
//       .isDirty = [this] { return dirty_; },
//       .isNew = [this] { return itemId_.isEmpty(); },
//       .saveSilently = [this] { return save(); },
//       .snapshot = [this] { return std::any(text()); },
//       .matches = [this](const std::any& s) { return std::any_cast<QString>(s) == text(); },
//   });
//   participant_->registerParticipant();
//   participant_->track(saveFuture);       // every save the editor starts
//   ...
//   participant_->dispose();               // when the editor closes
//
// Every exit request (window close, Ctrl+Q, the end of the desktop session)
// goes through requestApplicationExit(), which asks the guard of the root
// view and quits only when it agrees. UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/ui/route.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSessionManager;

namespace orlimar {

class CircularSpinner;

class DesktopExitParticipant : public std::enable_shared_from_this<DesktopExitParticipant> {
 public:
  using Snapshot = std::any;
  struct Editor {
    std::function<bool()> isDirty;                       // holds unsaved changes
    std::function<bool()> isNew;                         // has no vault id yet: cannot be saved without asking
    std::function<engine::Future<bool>()> saveSilently;  // true when saved
    std::function<Snapshot()> snapshot;                  // the current content
    std::function<bool(const Snapshot&)> matches;        // the content still equals the snapshot
  };

  static std::shared_ptr<DesktopExitParticipant> create(Editor editor);

  // Adds the participant to the application's set (once).
  void registerParticipant();
  // Records save as the pending save (a failure counts as false); once it
  // settles the record is cleared, and a disposed participant leaves the set.
  void track(engine::Future<bool> save);
  // The editor closed: leaves the set now, or once its pending save settles.
  void dispose();

  bool isActive() const { return active_; }
  const std::optional<engine::Future<bool>>& pendingSave() const { return pendingSave_; }
  // Active and holding unsaved changes.
  bool isDirty() const;
  bool isNew() const;
  // A save is pending, or it is dirty and not new.
  bool needsSaving() const;

  // The registered participants in registration order.
  static std::vector<std::shared_ptr<DesktopExitParticipant>> participants();

  engine::Future<bool> saveSilently() const { return editor_.saveSilently(); }
  Snapshot snapshot() const { return editor_.snapshot ? editor_.snapshot() : Snapshot{}; }
  bool matches(const Snapshot& snapshot) const { return editor_.matches && editor_.matches(snapshot); }

 private:
  explicit DesktopExitParticipant(Editor editor) : editor_(std::move(editor)) {}
  void leaveIfDone();

  Editor editor_;
  bool active_ = true;
  std::optional<engine::Future<bool>> pendingSave_;
};

// Besides its progress dialog the guard shows a plain question card and, when
// the background saving failed, a neutral snack (showNeutralSnack).

// A card with a spinner, a message and an optional cancel button; Escape and
// Ctrl+Period press the cancel button.
class VaultProgressDialog : public QWidget {
 public:
  VaultProgressDialog(const QString& message, std::optional<QString> cancelLabel = std::nullopt,
                      std::function<void()> onCancel = {}, QWidget* parent = nullptr);

  QString message() const { return message_; }
  QSize sizeHint() const override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString message_;
  std::function<void()> onCancel_;
};

// Wraps the root view's route chain; answers the application's exit requests
// while it lives. The navigator is the application's (appNavigator()).
class DesktopExitGuard : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kSaveTimeout{15};
  static constexpr std::chrono::seconds kChannelTimeout{2};

  explicit DesktopExitGuard(QWidget* child, QWidget* parent = nullptr);
  ~DesktopExitGuard() override;

  // The guard that answers exit requests now, if any.
  static DesktopExitGuard* current();

  // True: the application may exit. A request while a decision runs joins it.
  engine::Future<bool> requestExit();
  bool isDeciding() const { return pending_.has_value(); }
  // The dialog the guard has open now (progress or question).
  engine::Route* guardRoute() const { return guardRoute_.data(); }

 private:
  struct Decision;
  QCoro::Task<bool> prepare();
  void sendMenuLabels();

  std::optional<engine::Future<bool>> pending_;
  std::shared_ptr<Decision> decision_;
  QPointer<engine::Route> guardRoute_;
};

// Asks the current guard; true at once when there is none.
engine::Future<bool> applicationMayExit();
// Asks the guard and quits the application when it agrees.
void requestApplicationExit();
// True once the guard has agreed to an exit: the quit closes every window,
// and windows that hold back closes let it.
bool applicationExitAgreed();

}  // namespace orlimar
