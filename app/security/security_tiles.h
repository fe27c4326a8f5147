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

#include "engine/async/subscription.h"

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

// Takes a failure message the tile could not show itself.
using SettingsFailureFallback = std::function<void(const QString& message)>;

// What the capture-location switch reaches of the map subsystem: the status
// card placed under its row, and the request for location access made
// through that card. Empty entries: no card, no request.
struct SecurityTileHooks {
  std::function<QWidget*()> captureLocationCard;
  std::function<void(QWidget* card)> requestLocationAccess;
};
SecurityTileHooks& securityTileHooks();

class SecurityTimingSettingTile final : public QWidget {
  Q_OBJECT

 public:
  SecurityTimingSettingTile(SecurityTimingKind kind, SettingsFailureFallback fallback, QWidget* parent = nullptr);
  ~SecurityTimingSettingTile() override;

  SecurityTimingKind kind() const { return kind_; }
  QAbstractButton* row() const { return row_; }
  VaultFeedbackCard* errorCard() const { return errorCard_; }
  bool isSheetOpen() const { return sheetOpen_; }
  bool isApplying() const { return applying_; }
  std::optional<int> failedValue() const { return failedValue_; }

  // Opens the sheet of values (nothing while one is open, while applying or
  // when the page is covered).
  void open();
  // Writes the held failed value again.
  void retry();
  // Writes value as choosing it in the sheet does.
  void choose(int value);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> openTask();
  QCoro::Task<> applyTask(int value, QString message);
  SettingsController* controller();
  int currentValue();
  qint64 currentRevision();
  QString title() const;
  QString failureMessage(int value) const;
  bool routeIsCurrent() const;
  void refresh();

  SecurityTimingKind kind_;
  SettingsFailureFallback fallback_;
  bool sheetOpen_ = false;
  bool applying_ = false;
  std::optional<int> failedValue_;
  std::optional<qint64> failedRevision_;
  QAbstractButton* row_;
  VaultFeedbackCard* errorCard_;
  QPointer<SettingsController> controller_;
  QMetaObject::Connection changed_;
  engine::Subscription themeSub_;
};

class SecuritySwitchSettingTile final : public QWidget {
  Q_OBJECT

 public:
  SecuritySwitchSettingTile(SecuritySwitchKind kind, SettingsFailureFallback fallback, QWidget* parent = nullptr);
  ~SecuritySwitchSettingTile() override;

  SecuritySwitchKind kind() const { return kind_; }
  QAbstractButton* switchButton() const { return switch_; }
  VaultFeedbackCard* errorCard() const { return errorCard_; }
  QWidget* captureLocationCard() const { return locationCard_; }
  bool isApplying() const { return applying_; }
  std::optional<bool> failedValue() const { return failedValue_; }

  // Writes value (nothing while applying or when the page is covered).
  void apply(bool value);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> applyTask(bool value);
  SettingsController* controller();
  bool currentValue();
  qint64 currentRevision();
  QString title() const;
  QString failureMessage(bool value) const;
  bool routeIsCurrent() const;
  void refresh();

  SecuritySwitchKind kind_;
  SettingsFailureFallback fallback_;
  bool applying_ = false;
  std::optional<bool> failedValue_;
  std::optional<qint64> failedRevision_;
  QWidget* rowWidget_;
  QAbstractButton* switch_;
  VaultFeedbackCard* errorCard_;
  QPointer<QWidget> locationCard_;
  QPointer<SettingsController> controller_;
  QMetaObject::Connection changed_;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
