#pragma once

// The rows of the security settings that write one access-control setting
// each with an acknowledged write: SecurityTimingSettingTile picks a duration
// from a sheet (auto-lock, verification, reveal); SecuritySwitchSettingTile
// turns a privacy switch on or off. A write that was not confirmed shows an
// error card with a retry under the row while the page is on screen, and
// goes to the page's fallback otherwise; a newer write of the same setting,
// from anywhere, hides it.
//
//   auto fallback = [page](const QString& message) { showVaultSnack(page, message, {...}); };
//   layout->addWidget(new SecurityTimingSettingTile(SecurityTimingKind::autoLock, fallback));
//   layout->addWidget(new SecuritySwitchSettingTile(SecuritySwitchKind::restrictedWeb, fallback));
//
// The tiles read and write through the SettingsController of their
// SettingsScope and show only its confirmed values. UI thread only.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "shell/dialogs/settings_feedback.h"

class QAbstractButton;

namespace orlimar {

class SettingsController;
class VaultFeedbackCard;

enum class SecurityTimingKind { autoLock, verification, reveal };
enum class SecuritySwitchKind { hiddenEntry, restrictedWeb, geoIndex, captureGeo };

// "autoLock", "verification", "reveal".
QString securityTimingKindName(SecurityTimingKind kind);
// "hiddenEntry", "restrictedWeb", "geoIndex", "captureGeo".
QString securitySwitchKindName(SecuritySwitchKind kind);

// The values a timing tile offers, in order (seconds; -1: never).
std::vector<int> securityTimingValues(SecurityTimingKind kind);
// The label of a value of the kind ("Immediately", "After 5 min", "30s", …).
QString securityTimingLabel(SecurityTimingKind kind, int seconds);

// SettingsFailureFallback (shell/dialogs/settings_feedback.h) takes a failure
// message the tile could not show itself.

// What the capture-location switch reaches of the map subsystem:
// securityHooks().tiles (security/security_hooks.h).

// What both tiles share (not used on its own): the SettingsController of
// the tile's scope, followed for changes; the row and the error card under
// it; and the acknowledged write of a Value, whose unconfirmed failure is
// held for a retry while it is the latest write of the setting.
template<typename Value>
class SecuritySettingTileBase : public QWidget {
 public:
  ~SecuritySettingTileBase() override;

  VaultFeedbackCard* errorCard() const { return errorCard_; }
  bool isApplying() const { return applying_; }
  std::optional<Value> failedValue() const { return failedValue_; }

 protected:
  // The revision of the tile's setting in a controller.
  using RevisionOf = std::function<qint64(const SettingsController&)>;
  using Write = std::function<engine::Future<void>(SettingsController&)>;
  // After a confirmed write, while the tile lives: the controller written
  // (null when it is gone) and the revision the write made.
  using Confirmed = std::function<void(SettingsController* settings, qint64 revision)>;

  SecuritySettingTileBase(SettingsFailureFallback fallback, RevisionOf revisionOf, QWidget* parent);

  void showEvent(QShowEvent* event) override;
  // Shows the confirmed value and the held failure.
  virtual void refresh() = 0;

  // Adds the row (repainted when the theme changes) to the tile's column.
  void addRow(QAbstractButton* row);
  // Adds the hidden error card, named objectName, to the tile's column.
  void addErrorCard(const QString& objectName);

  SettingsController* controller();
  qint64 currentRevision();
  bool routeIsCurrent() const;
  // A failed value is held and its setting was not written since.
  bool holdsCurrentFailure();
  // Shows the error card with message and a retry (offered while no write runs).
  void showErrorCard(const QString& message, std::function<void()> retry);
  void hideErrorCard();

  // Writes value through write, the tile applying meanwhile. An unconfirmed
  // write that still is the latest of its setting is held with the error
  // card while the page is on screen, and goes to the fallback with message
  // otherwise.
  QCoro::Task<> writeValue(Value value, QString message, Write write, Confirmed confirmed = {});

  QAbstractButton* row_ = nullptr;

 private:
  SettingsFailureFallback fallback_;
  RevisionOf revisionOf_;
  bool applying_ = false;
  std::optional<Value> failedValue_;
  std::optional<qint64> failedRevision_;
  VaultFeedbackCard* errorCard_ = nullptr;
  QPointer<SettingsController> controller_;
  QMetaObject::Connection changed_;
  engine::Subscription themeSub_;
};

class SecurityTimingSettingTile final : public SecuritySettingTileBase<int> {
  Q_OBJECT

 public:
  SecurityTimingSettingTile(SecurityTimingKind kind, SettingsFailureFallback fallback, QWidget* parent = nullptr);
  ~SecurityTimingSettingTile() override;

  SecurityTimingKind kind() const { return kind_; }
  QAbstractButton* row() const { return row_; }
  bool isSheetOpen() const { return sheetOpen_; }

  // Opens the sheet of values (nothing while one is open, while applying or
  // when the page is covered).
  void open();
  // Writes the held failed value again.
  void retry();
  // Writes value as choosing it in the sheet does.
  void choose(int value);

 private:
  QCoro::Task<> openTask();
  QCoro::Task<> applyTask(int value, QString message);
  int currentValue();
  QString title() const;
  QString failureMessage(int value) const;
  void refresh() override;

  SecurityTimingKind kind_;
  bool sheetOpen_ = false;
};

class SecuritySwitchSettingTile final : public SecuritySettingTileBase<bool> {
  Q_OBJECT

 public:
  SecuritySwitchSettingTile(SecuritySwitchKind kind, SettingsFailureFallback fallback, QWidget* parent = nullptr);
  ~SecuritySwitchSettingTile() override;

  SecuritySwitchKind kind() const { return kind_; }
  QAbstractButton* switchButton() const { return switch_; }
  QWidget* captureLocationCard() const { return locationCard_; }

  // Writes value (nothing while applying or when the page is covered).
  void apply(bool value);

 private:
  QCoro::Task<> applyTask(bool value);
  bool currentValue();
  QString title() const;
  QString failureMessage(bool value) const;
  void refresh() override;

  SecuritySwitchKind kind_;
  QAbstractButton* switch_;
  QPointer<QWidget> locationCard_;
};

}  // namespace orlimar
