#pragma once

// The sync section's network row: whether sync may use metered networks
// ("Unmetered networks only" or "All networks"). Allowing metered networks
// asks first; a write the settings do not acknowledge stays under the row
// with a retry until the setting is written again.

#include "security/security_tiles.h"
#include "shell/dialogs/async_controls.h"
#include "shell/dialogs/settings_feedback.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace orlimar {

class KitText;
class SettingsListRow;

class SyncNetworkSettingTile final : public SecuritySettingTileBase<bool> {
 public:
  // fallback: takes a failure the row can no longer show itself.
  explicit SyncNetworkSettingTile(SettingsFailureFallback fallback, QWidget* parent = nullptr);
  ~SyncNetworkSettingTile() override;

  // The note under the row depends on whether the channel is remote.
  void setChannel(const QString& channel);

  // Chooses value as the picker does; authorized skips the question (retry).
  void apply(bool value, bool authorized = false);

  VaultPickerField<bool>* picker() const { return picker_; }
  KitText* note() const { return note_; }
  // The second paragraph of the note, shown for the channels the system syncs.
  KitText* systemNote() const { return systemNote_; }
  bool isConfirming() const { return confirming_; }

  // "Couldn't confirm “Sync network · <choice>” was saved. Try again."
  static QString failureMessage(bool value);

 protected:
  void refresh() override;

 private:
  QCoro::Task<> applyTask(bool value, bool authorized);

  SettingsListRow* row() const;

  VaultPickerField<bool>* picker_ = nullptr;
  KitText* note_ = nullptr;
  KitText* systemNote_ = nullptr;
  QString channel_;
  bool confirming_ = false;
};

}  // namespace orlimar
