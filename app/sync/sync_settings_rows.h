#pragma once

// The sync section of the "Sync & storage" settings page: the channel
// picker, the location-recovery card, the status line with "sync now" and
// "edit config", the mirror's telemetry and the network setting; and the
// storage-location row shown below them.
//
// The rows start nothing themselves: a chosen channel, an edit request and
// "sync now" go back to the page through its actions, and only while the
// situation the rows last showed (the vault session, the running mirror and
// controller) still holds. The page runs them under its settings lease and
// tells the rows through setAction while one runs.

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "shell/dialogs/async_controls.h"
#include "shell/dialogs/settings_feedback.h"

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace orlimar {

class AppVault;
class SettingsActionLease;
class SettingsListRow;
class SyncController;
class SyncNetworkSettingTile;
class RemoteMirror;

struct SyncSettingsActions {
  std::function<void(const QString& channel)> onChannel;
  std::function<void()> onEdit;
  std::function<void()> onSyncNow;
  // The page's fallback for failures its rows can no longer show.
  SettingsFailureFallback onFailure;
};

class SyncSettingsRows final : public QWidget {
 public:
  // vault: the vault the page was opened for (none: the vault sync runs for).
  SyncSettingsRows(std::shared_ptr<AppVault> vault, SyncSettingsActions actions, QWidget* parent = nullptr);
  ~SyncSettingsRows() override;

  // A sync settings action of the page runs (editing: an edit rather than a
  // channel switch).
  void setAction(bool busy, bool editing);
  // Reads the shared sync state again and shows it.
  void refresh();

  QString channel() const { return channel_; }
  bool isAvailable() const { return available_; }
  VaultPickerField<QString>* channelPicker() const { return picker_; }
  VaultAsyncIconButton* syncNowButton() const { return syncNow_; }
  VaultAsyncIconButton* editButton() const { return edit_; }
  SyncNetworkSettingTile* networkTile() const { return network_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void placePicker();
  void followSources();

  std::shared_ptr<AppVault> vault_;
  SyncSettingsActions actions_;
  bool busy_ = false;
  bool editing_ = false;
  QString channel_;
  bool available_ = false;
  std::function<bool()> controlSource_;
  std::function<bool()> editSource_;

  SettingsListRow* channelRow_ = nullptr;
  VaultPickerField<QString>* picker_ = nullptr;
  QWidget* pickerBelow_ = nullptr;
  bool narrow_ = false;
  QWidget* recoveryBox_ = nullptr;
  QWidget* recovery_ = nullptr;
  QWidget* statusRow_ = nullptr;
  QWidget* statusSlot_ = nullptr;
  QWidget* status_ = nullptr;
  VaultAsyncIconButton* syncNow_ = nullptr;
  VaultAsyncIconButton* edit_ = nullptr;
  QWidget* telemetryBox_ = nullptr;
  QWidget* telemetry_ = nullptr;
  SyncNetworkSettingTile* network_ = nullptr;

  // What the status and telemetry views were built for.
  std::shared_ptr<SyncController> shownController_;
  std::shared_ptr<RemoteMirror> shownMirror_;
  std::optional<bool> shownAvailable_;

  std::vector<engine::Subscription> sources_;
  std::vector<engine::Subscription> running_;
  bool refreshQueued_ = false;
};

// The storage-location row: the vault folder, "—" while it is read or when
// there is none.
class SyncSettingTile final : public QWidget {
 public:
  explicit SyncSettingTile(QWidget* parent = nullptr);
  ~SyncSettingTile() override;

  SettingsListRow* row() const { return row_; }

 private:
  SettingsListRow* row_;
};

}  // namespace orlimar
