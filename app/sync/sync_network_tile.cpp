/*
 * Builds the settings row that chooses between unmetered and all networks, and turns a choice into
 * a write the settings must acknowledge. The picker and the retry on the error card both go
 * through apply(), which starts applyTask() as a coroutine; that asks the user when needed and
 * then hands the write to the base class. refresh() redraws the widgets from the controller and
 * from whether a question or a write is open, so no widget holds state of its own that counts. One
 * choice is handled at a time.
 */
#include "sync/sync_network_tile.h"

#include "engine/async/spawn.h"
#include "l10n/texts.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"
#include "sync/sync_glyphs.h"
#include "sync/sync_preferences.h"
#include "sync/sync_status_views.h"

#include <QVBoxLayout>

namespace orlimar {
namespace {

QString networkChoice(bool value) { return value ? texts().syncNetworkAll() : texts().syncNetworkUnmetered(); }

}  // namespace

SyncNetworkSettingTile::SyncNetworkSettingTile(SettingsFailureFallback fallback, QWidget* parent)
    : SecuritySettingTileBase<bool>(
          std::move(fallback), [](const SettingsController& c) { return c.syncAllowMeteredRevision(); }, parent) {
  setObjectName(QStringLiteral("sync-network-setting"));
  const AppLocalizations& t = texts();
  auto* row = new SettingsListRow({.icon = syncGlyphs::wifi(), .title = t.syncNetworkTitle()});
  row->setObjectName(QStringLiteral("sync-network-row"));
  addRow(row);
  // Starts at false as a placeholder; refresh() puts in the stored value. A pick calls apply()
  // without authorization, so choosing true leads to the question.
  picker_ = new VaultPickerField<bool>(false, {{false, t.syncNetworkUnmetered()}, {true, t.syncNetworkAll()}},
                                       [this](const bool& value) { apply(value); });
  picker_->setObjectName(QStringLiteral("sync-network-picker"));
  auto* pickerBox = new QWidget;
  auto* boxLayout = new QHBoxLayout(pickerBox);
  boxLayout->setContentsMargins(16, 0, 16, 0);
  boxLayout->addWidget(picker_, 0, Qt::AlignLeft);
  boxLayout->addStretch(1);
  layout()->addWidget(pickerBox);
  addErrorCard(QStringLiteral("sync-network-save-error"));
  // The card leaves the layout that addErrorCard() put it in before it gets a box with the same 16
  // pixel side margins as the picker.
  if (QWidget* card = errorCard()) {
    // The card lines up with the row's text.
    layout()->removeWidget(card);
    auto* cardBox = new QWidget;
    auto* cardLayout = new QVBoxLayout(cardBox);
    cardLayout->setContentsMargins(16, 0, 16, 0);
    cardLayout->addWidget(card);
    layout()->addWidget(cardBox);
  }
  note_ = new SyncWrapText(t.syncNetworkPolicyNote());
  note_->setObjectName(QStringLiteral("sync-network-note"));
  note_->setTextFont(baseFont(12));
  systemNote_ = new SyncWrapText(t.syncNetworkSystemNote());
  systemNote_->setObjectName(QStringLiteral("sync-network-system-note"));
  systemNote_->setTextFont(baseFont(12));
  auto* noteBox = new QWidget;
  auto* noteLayout = new QVBoxLayout(noteBox);
  noteLayout->setContentsMargins(16, 0, 16, 12);
  noteLayout->setSpacing(2);
  noteLayout->addWidget(note_);
  noteLayout->addWidget(systemNote_);
  layout()->addWidget(noteBox);
  // Must come after systemNote_ is made, because setChannel() dereferences it.
  setChannel(QString());
}

SyncNetworkSettingTile::~SyncNetworkSettingTile() = default;

// The cast holds because the constructor passes a SettingsListRow to addRow().
SettingsListRow* SyncNetworkSettingTile::row() const { return static_cast<SettingsListRow*>(row_); }

QString SyncNetworkSettingTile::failureMessage(bool value) {
  const AppLocalizations& t = texts();
  return t.settingsChoiceSaveUnconfirmed(t.syncNetworkTitle() + QStringLiteral(" \u00B7 ") + networkChoice(value));
}

void SyncNetworkSettingTile::setChannel(const QString& channel) {
  channel_ = channel;
  // For example, "icloud" and "folder" show the system note and "webdav" hides it.
  systemNote_->setVisible(!syncChannelIsRemote(channel));
}

void SyncNetworkSettingTile::refresh() {
  // Without a picker the row is not built yet and there is nothing to redraw.
  if (!picker_) return;
  SettingsController* settings = controller();
  // The controller's value is shown, not the last pick, so a declined question puts the picker
  // back.
  picker_->setValue(settings->syncAllowMetered());
  picker_->setFieldEnabled(!isApplying() && !confirming_);
  row()->setWorking(isApplying(), texts().feedbackSaving());
  note_->setColor(P::mist());
  systemNote_->setColor(P::mist());
  if (holdsCurrentFailure()) {
    const bool failed = *failedValue();
    // The retry is authorized because the user has already agreed to this value; otherwise
    // retrying true would ask again.
    showErrorCard(failureMessage(failed), [this, failed] { apply(failed, true); });
  } else {
    hideErrorCard();
  }
}

void SyncNetworkSettingTile::apply(bool value, bool authorized) {
  // A choice made while another is being asked about or written is dropped, not queued.
  if (isApplying() || confirming_ || !routeIsCurrent()) return;
  engine::spawn(this, applyTask(value, authorized), QStringLiteral("settings.syncNetwork"));
}

QCoro::Task<> SyncNetworkSettingTile::applyTask(bool value, bool authorized) {
  // Made before the first suspension, so that after the dialog the coroutine can tell whether the
  // tile still exists before it touches a member.
  const engine::Guard guard(this);
  if (value && !authorized) {
    confirming_ = true;
    // Redraws at once so that the picker is disabled while the question is open.
    refresh();
    const AppLocalizations& t = texts();
    VaultConfirmOptions options;
    options.cancelLabel = t.cancel();
    const engine::Future<std::optional<bool>> asked = showVaultConfirm(
        this, t.done(), syncGlyphs::wifi(), t.syncNetworkEnableBody(), t.syncNetworkEnableTitle(), options);
    const std::optional<bool> answer = co_await asked;
    if (!guard) co_return;
    confirming_ = false;
    // A dialog closed without an answer gives an empty optional, which counts as a refusal just
    // like false.
    if (answer != true) {
      refresh();
      co_return;
    }
  }
  co_await writeValue(value, failureMessage(value),
                      [value](SettingsController& c) { return c.setSyncAllowMetered(value); });
}

}  // namespace orlimar
