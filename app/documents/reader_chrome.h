#pragma once

// The pieces the full-window document readers share: the app bar with the
// dismiss button and title, the centred loading spinner and the centred
// error card with its retry.

#include "engine/async/future.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QStackedWidget>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

#include <functional>

class QHBoxLayout;

namespace orlimar {

class AppVault;
class VaultFeedbackCard;

// The whole decrypted item, or none when the vault could not read it; then
// *damaged (when given) tells whether the vault's copy failed its check.
QCoro::Task<std::optional<QByteArray>> readWholeItem(std::shared_ptr<AppVault> vault, QString id,
                                                     bool* damaged = nullptr);

// An app bar of the dismiss button (running onDismiss; none on a route with
// nothing below), the title and, at its end, the actions row (returned
// through actions).
QWidget* readerAppBar(QWidget* context, const QString& title, std::function<void()> onDismiss,
                      QHBoxLayout** actions = nullptr);
// A centred spinner announced as "Loading…".
QWidget* readerSpinner();
// A box centring an error card at most 460 wide; the card through card.
QWidget* readerFailureBox(VaultFeedbackCard** card);
// What a preview shows while its text is worked on off the UI thread
// (the centred spinner), and when that work failed (the failure card, whose
// "Try again" runs retry).
class PreviewProgress : public QStackedWidget {
  Q_OBJECT

 public:
  explicit PreviewProgress(std::function<void()> retry, QWidget* parent = nullptr);
  void showWorking();
  void showFailed();
  bool failedShown() const;

 private:
  QWidget* working_ = nullptr;
  QWidget* failed_ = nullptr;
};

// Asks whether to leave the app for address, shown exactly; true only when
// the user confirmed. The question follows context's source.
engine::Future<std::optional<bool>> confirmLeavingLink(QWidget* context, const QString& address);

}  // namespace orlimar
