#pragma once

// Failures that belong to an owner, and the inline feedback card.
//
// A VaultActionFeedback shows one failure at a time for its owner (a button,
// a route, a settings row): a failure bar, or an error line in the visible
// undo bar. A new report replaces the previous one; clear() takes it back
// without touching what others showed.
//
//   feedback_.report(this, texts.feedbackSaveFailed());
//   ...
//   feedback_.clear();                       // the next attempt starts
//
//   shareFailureFeedback(this).report(this, texts.feedbackShareFailed());
//
// UI thread only.

#include "engine/async/clock.h"
#include "engine/async/value_notifier.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/undo_bar.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace orlimar {

class FeedbackTextButton;
class KitText;
class VaultRevealFeedback;

// One failure bar of a reporter.
class VaultOwnedFailure {
 public:
  explicit VaultOwnedFailure(SnackMessenger* messenger) : messenger(messenger) {}

  QPointer<SnackMessenger> messenger;
  SnackBarHandle controller;
  engine::ValueNotifier<bool> shown{true};
  bool retired = false;    // its owner took it back
  bool closed = false;     // the bar's closing future completed
  bool dismissed = false;  // the user pressed the bar's close button
  engine::TimerHandle removalTimer;
  int presentation = 0;

  void attach();
  void detach();
  void markClosed();
  void dismiss();
  void retire();

 private:
  void removeWhenPresented();
};

class VaultActionFeedback {
 public:
  VaultActionFeedback();
  ~VaultActionFeedback();
  VaultActionFeedback(const VaultActionFeedback&) = delete;
  VaultActionFeedback& operator=(const VaultActionFeedback&) = delete;

  // Shows message as this reporter's failure (clearing the previous one).
  void report(QWidget* context, const QString& message);
  // Takes back what this reporter shows or is about to show. Safe at any
  // time, also for a reporter that never reported.
  void clear();

  // What the reporter holds now (tests and owners that show state).
  bool hasPendingPlacement() const;
  bool hasPublishedStatus() const;
  std::shared_ptr<VaultOwnedFailure> ownedFailure() const;

 public:
  struct State;  // internal

 private:
  void showFailure(SnackMessenger& messenger, const QString& message);
  std::shared_ptr<State> state_;
};

// The reporter of sharing failures for context's route (or messenger) and
// shell section; created on first use, gone with the route or the section.
VaultActionFeedback& shareFailureFeedback(QWidget* context);

// The inline form of feedback: a tinted card with an icon, the message and
// an optional action button (a spinner replaces its label while busy).
class VaultFeedbackCard : public QWidget {
 public:
  struct Fields {
    QString message{};
    QString actionLabel{};             // empty: no button
    std::function<void()> onAction{};  // none and not busy: no button
    bool busy = false;
    VaultFeedbackTone tone = VaultFeedbackTone::error;
    bool reveal = false;  // scroll a new or changed card into view
  };

  explicit VaultFeedbackCard(Fields fields, QWidget* parent = nullptr);
  void setFields(Fields fields);
  const Fields& fields() const { return fields_; }
  // The action button while one shows, else nullptr.
  FeedbackTextButton* actionButton() const { return button_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void apply();
  QColor toneColor() const;

  Fields fields_;
  KitText* text_ = nullptr;
  FeedbackTextButton* button_ = nullptr;
  VaultRevealFeedback* reveal_ = nullptr;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
