#pragma once

// The undo bar of reversible actions, the status line written into it, and
// the deferred placement that publishes a status or a failure one frame
// later, only while its requester may still speak.
//
//   auto bar = showVaultUndoBar(SnackMessenger::of(this), texts.undo(), [this] { restore(); },
//                               texts.itemsDeleted(n));
//   closeTimer_ = Clock::instance().singleShot(5s, [bar] { bar.close(); });   // the caller's undo window
//   bar.closed().then(this, [this](SnackClosedReason r) { if (r != SnackClosedReason::action) commit(); });
//
//   showVaultStatus(this, texts.saved());   // a line in the visible undo bar, else a neutral bar
//
// UI thread only.

#include "engine/async/clock.h"
#include "engine/async/value_notifier.h"
#include "shell/feedback/vault_source.h"
#include "shell/feedback/snack_bar.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

// A status line to show inside an undo bar. Compared by identity.
struct VaultStatus {
  QString message{};
  VaultFeedbackTone tone = VaultFeedbackTone::neutral;
};
using VaultStatusPtr = std::shared_ptr<const VaultStatus>;

// The state of one undo bar.
class VaultUndoStatus {
 public:
  // The status line now shown in the bar (none at first).
  engine::ValueNotifier<VaultStatusPtr> value;
  bool closed = false;    // no further finish is accepted
  bool finished = false;  // the bar's closing future completed
  int presentation = 0;   // how often the bar's content is mounted now
  SnackBarHandle bar;     // learned when the content builds
  engine::TimerHandle finishTimer;

  // The bar's animation runs in reverse or rests dismissed.
  bool closing() const;
  void attach() { ++presentation; }
  void detach();
  void markClosed();
};
using VaultUndoStatusPtr = std::shared_ptr<VaultUndoStatus>;

class FeedbackPlacement;

// The undo and status state of one messenger.
struct UndoTables {
  std::vector<VaultUndoStatusPtr> queue{};  // in request order
  VaultUndoStatusPtr registered{};          // the current one
  std::shared_ptr<FeedbackPlacement> statusPlacement{};
};

// Publishes something for a view one frame later: only when the view, its
// messenger and its hidden-items access are still there and its source is
// still current. Whatever happens, the access is disposed and `done` runs
// once; cancel() before the frame drops the publication.
class FeedbackPlacement : public std::enable_shared_from_this<FeedbackPlacement> {
 public:
  using Publish = std::function<void(SnackMessenger& messenger)>;
  using Done = std::function<void(FeedbackPlacement& placement)>;

  static std::shared_ptr<FeedbackPlacement> create(QWidget* context, Publish publish, Done done);
  void cancel();
  bool isPending() const { return pending_; }

 private:
  FeedbackPlacement() = default;
  void check();

  bool pending_ = true;
  std::shared_ptr<SourceAccess> access_;
  QPointer<QWidget> context_;
  QPointer<SnackMessenger> messenger_;
  Publish publish_;
  Done done_;
};

// Shows an undo bar on messenger: the message, an undo button and a close
// button; it stays until its handle closes it, undo or close is pressed, or
// the bars are cleared. Its closing future completes with action (undo),
// dismiss (close) or another reason. The undo callback runs at most once,
// after the bar was told to hide.
SnackBarHandle showVaultUndoBar(SnackMessenger* messenger, const QString& undoLabel, std::function<void()> onUndo,
                                const QString& message);

// A status line in the visible undo bar of context's messenger (a newer one
// replaces a pending one), else a neutral bar.
void showVaultStatus(QWidget* context, const QString& message);

// The undo status that a status line may go into now: the registered one
// while its content is on screen and it is neither closed nor closing.
VaultUndoStatusPtr visibleUndoStatus(SnackMessenger& messenger);
// Writes message as a neutral status line into the visible undo bar, else
// shows it as a neutral bar.
void publishVaultStatus(SnackMessenger& messenger, const QString& message);

}  // namespace orlimar
