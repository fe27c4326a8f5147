#pragma once

// The recovery kit: the dialog that shows a new recovery code once (large,
// with its QR preview, advice and a copy button) and stores it outside the
// application as a PDF, saved to a file, handed to the desktop or printed.
// The runner draws the PDF from the texts and QR modules sent over
// "orlimar/recovery_kit"; RecoveryKitExport runs one such export.
//
//   RecoveryKitExport job;
//   RecoveryKitOutcome outcome = co_await job.run(RecoveryKitAction::save, documentMap,
//                                                 allowed, current, onDocument);
//
// The PDF's bytes live in an array of our own only for one action and are
// overwritten with zeros before it ends, whatever the outcome. UI thread only.

#include <QAbstractButton>
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/channels/value.h"

namespace orlimar {

namespace engine {
class MethodChannel;
}

class AppLocalizations;
class CircularSpinner;
class RecoveryQrPreview;
class RouteLease;
class VaultDialogButton;
class VaultFeedbackCard;

enum class RecoveryKitAction { save, share, print };
// "save", "share" or "print": the channel method of the action.
QString recoveryKitActionName(RecoveryKitAction action);

enum class RecoveryKitOutcome { saved, handedOff, submitted, printIncomplete, cancelled, failed, revoked };

// "Orlimar-Recovery-Kit-" + the kit identifier of code + ".pdf".
QString recoveryKitFileName(const QString& code);
// The 20 wishes of the kit's closing line, in order.
QStringList recoveryKitWishes(const AppLocalizations& texts);
// The brand image sent as the kit's logo (a square PNG), made once.
QByteArray recoveryKitBrandMark();

// The texts of one kit (the document map without the QR entries and logo);
// the code in groups of four, as the dialog shows it.
engine::Value recoveryKitDocument(const AppLocalizations& texts, const QString& code, const QString& createdAt,
                                  const QString& blessing);

// Who hears of the kit's PDF copy right after it was overwritten (the tests).
// The kit dialogs below a widget that provides one (engine::Scope) hand it to
// their exports.
struct RecoveryKitWipeWatch {
  std::function<void(const QByteArray& wiped)> wiped;
};

// One export of the kit; make a new one for every action.
class RecoveryKitExport {
 public:
  // channel: where "orlimar/recovery_kit" is reached (default: the runner).
  explicit RecoveryKitExport(engine::MethodChannel* channel = nullptr, RecoveryKitWipeWatch watch = {});

  // 32 lower-case hexadecimal digits from 16 secure random bytes.
  const QString& id() const { return state_->id; }
  static QString newId();

  // Renders the kit, then runs the action; see the outcome values.
  QCoro::Task<RecoveryKitOutcome> run(RecoveryKitAction action, engine::Value document, std::function<bool()> allowed,
                                      std::function<bool()> current, std::function<void()> onDocument);
  // Tells the runner to end the action; safe to call twice and after the end.
  void cancel();

  bool isCancelled() const { return state_->cancelled; }
  bool inFlight() const { return state_->inFlight; }

  // Accepted document replies: 8 bytes or more starting "%PDF-", and fewer
  // than kRecoveryKitPdfLimit, which the runner's actions take.
  static bool acceptsDocument(const engine::Value& reply);

 private:
  struct State {
    QString id;
    bool cancelled = false;
    bool inFlight = false;
    engine::MethodChannel* channel = nullptr;
    RecoveryKitWipeWatch watch;
  };
  std::shared_ptr<State> state_;
};

// Removes share copies left by earlier hand-offs: runs
// securityHooks().recoveryKitShareSweep, which start-up points at the share
// sweep of the import room; completes when done.
engine::Future<void> sweepRecoveryKitShareTemp();

// The copy button of the kit dialog: copies the code through the sensitive
// clipboard; "Copied" until the next press. Its label box takes the larger
// of both labels, so it never changes size.
class RecoveryCopyButton : public QAbstractButton {
  Q_OBJECT

 public:
  RecoveryCopyButton(QString code, std::function<bool()> allowed, std::function<void(bool)> onFailure,
                     QWidget* parent = nullptr);

  void setButtonEnabled(bool enabled);
  bool isBusy() const { return busy_; }
  bool copied() const { return copied_; }
  QString label() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QCoro::Task<> press();

  QString code_;
  std::function<bool()> allowed_;
  std::function<void(bool)> onFailure_;
  bool enabled_ = true;
  bool busy_ = false;
  bool copied_ = false;
  CircularSpinner* spinner_ = nullptr;
  engine::Subscription themeSub_;
};

// The dialog's content: title, code, QR preview, advice, the actions and
// their feedback. sourceAllowed tells whether the dialog's source is current.
class RecoveryKitDialog : public QWidget {
  Q_OBJECT

 public:
  RecoveryKitDialog(QString code, RouteLease* lease, std::function<bool()> sourceAllowed, QWidget* parent = nullptr);
  ~RecoveryKitDialog() override;

  // Starts an action (the buttons call it).
  void runAction(RecoveryKitAction action);

  // State, for tests.
  const QString& createdAt() const { return createdAt_; }
  std::optional<RecoveryKitAction> action() const { return action_; }
  std::optional<RecoveryKitOutcome> outcome() const { return outcome_; }
  std::optional<RecoveryKitAction> retryAction() const { return retryAction_; }
  bool working() const { return working_; }
  bool copyFailed() const { return copyFailed_; }
  bool warningAccepted() const { return warningAccepted_; }
  bool hasQr() const { return hasQr_; }
  QString blessing() const;
  VaultFeedbackCard* feedbackCard() const { return card_; }
  // The document map of this dialog (texts only).
  engine::Value document() const;

  // The channel actions use (tests); default: the runner's.
  void setChannel(engine::MethodChannel* channel) { channel_ = channel; }

 signals:
  // "I've saved it" was pressed.
  void closeRequested();

 private:
  QCoro::Task<> run(RecoveryKitAction action);
  bool isAllowed() const;
  bool canStart() const;
  void refresh();
  void sourceChanged();

  QString code_;
  QPointer<RouteLease> lease_;
  std::function<bool()> sourceAllowed_;
  QString createdAt_;
  int blessingIndex_ = 0;
  std::shared_ptr<RecoveryKitExport> export_;
  std::optional<RecoveryKitAction> action_;
  std::optional<RecoveryKitAction> retryAction_;
  std::optional<RecoveryKitOutcome> outcome_;
  bool warningAccepted_ = false;
  bool copyFailed_ = false;
  bool working_ = false;
  bool hasQr_ = false;
  engine::MethodChannel* channel_ = nullptr;

  VaultDialogButton* print_ = nullptr;
  VaultDialogButton* share_ = nullptr;
  VaultDialogButton* save_ = nullptr;
  VaultDialogButton* stored_ = nullptr;
  RecoveryCopyButton* copy_ = nullptr;
  VaultFeedbackCard* card_ = nullptr;
  engine::Subscription lifecycleSub_;
};

}  // namespace orlimar
