/*
 * Builds the sync section's widgets once and then keeps them in step with shared sync state. State
 * listeners, setAction(), show events and a picker choice all lead to refresh(), which rereads
 * everything and replaces the recovery, status and telemetry children only when what they were
 * built for has changed. Resizing just reruns the picker placement. Clicks leave through the
 * page's callbacks, after a check captured by the latest refresh() confirms that the shown
 * situation still holds. The location row at the end is independent and fills itself from one
 * asynchronous read.
 */
#include "sync/sync_settings_rows.h"

#include "gallery_commands/gallery_sync_port.h"
#include "l10n/texts.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "sync/remote_mirror.h"
#include "sync/sync_controller.h"
#include "sync/sync_glyphs.h"
#include "sync/sync_launch.h"
#include "sync/sync_migration.h"
#include "sync/sync_network.h"
#include "sync/sync_network_tile.h"
#include "sync/sync_preferences.h"
#include "sync/sync_status_views.h"
#include "vault/sync_channels.h"
#include "vault/vault_folder.h"

#include <QBoxLayout>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>

#include <algorithm>

namespace orlimar {
namespace {

// Null when the installed location store is of another type. Callers then take it that no recovery
// is needed and there are no preference changes to listen to.
std::shared_ptr<SyncPreferences> syncPreferences() {
  return std::dynamic_pointer_cast<SyncPreferences>(SyncLocationStore::instance());
}

QWidget* paddedBox(QWidget* child, const QMargins& margins) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(margins);
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
  return box;
}

// Swaps the single child of a box and updates the caller's pointer through the reference, leaving
// it null when next is null. The old widget is hidden at once because deleteLater() runs only
// later from the event loop, and until then it would still take up space beside its replacement.
void replaceChild(QWidget* box, QWidget*& current, QWidget* next) {
  if (current) {
    current->hide();
    current->deleteLater();
  }
  current = next;
  if (next) box->layout()->addWidget(next);
}

// The channels this system can have, and the one in effect even when it
// cannot (a setting carried over from another system), so that it shows.
std::vector<VaultPickerField<QString>::Item> channelItems(const QString& current) {
  // The order follows syncChannels(), not the offered list, so a carried-over channel appears at
  // its usual place.
  const QStringList offered = syncChannelsOffered();
  std::vector<VaultPickerField<QString>::Item> items;
  for (const QString& channel : syncChannels())
    if (channel == current || offered.contains(channel)) items.emplace_back(channel, syncLabel(channel));
  return items;
}

}  // namespace

SyncSettingsRows::SyncSettingsRows(std::shared_ptr<AppVault> vault, SyncSettingsActions actions, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("sync-settings-rows"));
  const AppLocalizations& t = texts();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The channel row: the picker trails it when there is room, else it
  // stands under the title.
  auto* channelBlock = new QWidget;
  auto* channelLayout = new QBoxLayout(QBoxLayout::LeftToRight, channelBlock);
  channelLayout->setContentsMargins(0, 0, 0, 0);
  channelLayout->setSpacing(0);
  channelRow_ = new SettingsListRow({.icon = glyphs::cloud(), .title = t.syncChannel()});
  channelRow_->setObjectName(QStringLiteral("sync-channel-row"));
  picker_ =
      new VaultPickerField<QString>(SyncLocation{}.channel, channelItems(QString()), [this](const QString& channel) {
        // The check runs at the moment of choice, since the session, mirror or controller may have
        // changed since the last refresh. The refresh() that follows sets the picker back to the
        // stored channel if the choice was refused or has not been stored yet.
        if (editSource_ && editSource_() && actions_.onChannel) actions_.onChannel(channel);
        refresh();
      });
  picker_->setObjectName(QStringLiteral("sync-channel-picker"));
  pickerBelow_ = new QWidget;
  auto* pickerLayout = new QHBoxLayout(pickerBelow_);
  pickerLayout->setContentsMargins(16, 0, 16, 12);
  pickerLayout->addWidget(picker_, 0, Qt::AlignVCenter);
  channelLayout->addWidget(channelRow_, 1);
  channelLayout->addWidget(pickerBelow_, 0);
  column->addWidget(channelBlock);

  recoveryBox_ = paddedBox(nullptr, QMargins(16, 0, 16, 12));
  recoveryBox_->hide();
  column->addWidget(recoveryBox_);

  // The status line with its two buttons.
  statusRow_ = new QWidget;
  statusRow_->setObjectName(QStringLiteral("sync-status-actions"));
  auto* statusLayout = new QHBoxLayout(statusRow_);
  statusLayout->setContentsMargins(16, 4, 8, 8);
  statusLayout->setSpacing(4);
  statusSlot_ = paddedBox(nullptr, QMargins());
  statusLayout->addWidget(statusSlot_, 1, Qt::AlignVCenter);
  syncNow_ = new VaultAsyncIconButton(syncGlyphs::syncing(), t.syncNow(), t.syncFailed());
  syncNow_->setObjectName(QStringLiteral("sync-now"));
  syncNow_->setDirect(true);
  syncNow_->setSpinnerSize(18);
  syncNow_->setAction([this](QWidget*) {
    // The returned future is already finished, so it says nothing about the round's duration. The
    // busy state during a round is set by refresh() instead.
    if (controlSource_ && controlSource_() && actions_.onSyncNow) actions_.onSyncNow();
    return engine::makeReadyFuture();
  });
  statusLayout->addWidget(syncNow_, 0, Qt::AlignVCenter);
  edit_ = new VaultAsyncIconButton(glyphs::gear(), t.editConfig(), t.feedbackUpdateFailed());
  edit_->setObjectName(QStringLiteral("sync-edit-config"));
  edit_->setDirect(true);
  edit_->setSpinnerSize(18);
  edit_->setAction([this](QWidget*) {
    if (editSource_ && editSource_() && actions_.onEdit) actions_.onEdit();
    return engine::makeReadyFuture();
  });
  statusLayout->addWidget(edit_, 0, Qt::AlignVCenter);
  column->addWidget(statusRow_);

  telemetryBox_ = paddedBox(nullptr, QMargins(16, 4, 16, 12));
  column->addWidget(telemetryBox_);

  network_ = new SyncNetworkSettingTile(actions_.onFailure);
  column->addWidget(network_);

  // These calls stay last because refresh() dereferences the widgets created above without null
  // checks.
  followSources();
  refresh();
}

SyncSettingsRows::~SyncSettingsRows() = default;

void SyncSettingsRows::followSources() {
  // Merges a burst of notifications into one refresh on the next event loop turn. The flag is
  // cleared before refresh() runs, so a change reported during it queues another pass instead of
  // being lost. With this as the timer's context, nothing fires after the widget is destroyed.
  const auto queue = [this] {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
      refreshQueued_ = false;
      refresh();
    });
  };
  const auto again = [queue](const auto&) { queue(); };
  if (const auto preferences = syncPreferences()) sources_.push_back(preferences->changes().listen(again));
  sources_.push_back(appMirrorState().listen(again));
  sources_.push_back(manualSyncPending().listen(again));
  sources_.push_back(appPrivacyLocked().listen(again));
  sources_.push_back(SyncNetwork::instance().listen(queue));
}

void SyncSettingsRows::setAction(bool busy, bool editing) {
  busy_ = busy;
  editing_ = editing;
  refresh();
}

void SyncSettingsRows::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Catches changes that no listener reported, such as those of a location store that is not a
  // SyncPreferences.
  refresh();
}

void SyncSettingsRows::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placePicker();
}

void SyncSettingsRows::placePicker() {
  const int width = this->width();
  // The threshold grows with the font: at scale 1 it is 420, at scale 1.5 it is 480, so a width of
  // 450 is wide in the first case and narrow in the second.
  const bool narrow = width < std::max(420.0, 320.0 * fontScale());
  auto* layout = static_cast<QBoxLayout*>(channelRow_->parentWidget()->layout());
  layout->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  pickerBelow_->layout()->setContentsMargins(16, 0, 16, narrow ? 12 : 0);
  // Beside the title the picker gets 55% of the width minus its two 16-pixel side margins: at 600
  // that is 330 - 32 = 298. The max() keeps tiny widths from giving a negative limit.
  picker_->setMaximumWidth(narrow ? QWIDGETSIZE_MAX : std::max(0, static_cast<int>(width * 0.55) - 32));
  if (narrow != narrow_) {
    narrow_ = narrow;
    static_cast<QBoxLayout*>(pickerBelow_->layout())->setAlignment(picker_, narrow ? Qt::AlignLeft : Qt::AlignRight);
  }
  channelRow_->setSubtitle(narrow_ ? QString() : syncLabel(channel_));
}

// Works in one pass against the shown* fields, which still describe the previous pass until the
// last lines. Channel, availability and both source checks are set first, because the widgets
// below and later clicks depend on them.
void SyncSettingsRows::refresh() {
  const AppLocalizations& t = texts();
  const std::shared_ptr<SyncPreferences> preferences = syncPreferences();
  const bool recovering = preferences && preferences->recoveryRequired();
  channel_ = SyncLocationStore::instance()->location().channel;
  available_ = !recovering && manualSyncAvailable(channel_);
  const std::shared_ptr<SyncController> controller = runningSyncController();
  const std::shared_ptr<RemoteMirror> mirror = runningMirror();
  const std::shared_ptr<AppVault> vault = vault_ ? vault_ : syncVault();
  // Both checks are captured anew on each pass from the same objects and differ only in the last
  // flag. A click is thus tested against the situation now on display.
  controlSource_ = captureSyncControlSource(this, mirror, controller, vault, true);
  editSource_ = captureSyncControlSource(this, mirror, controller, vault, false);
  const bool locked = busy_ || manualSyncPending().value() || recovering;
  const bool synced = SyncChannels::placeOf(channel_) != SyncChannelPlace::local;
  const bool remote = syncChannelIsRemote(channel_);
  // Channels that are not remote get no mirror in their views, so a change of the running mirror
  // does not rebuild those views.
  const std::shared_ptr<RemoteMirror> shownMirror = remote ? mirror : nullptr;

  // The list is rebuilt for the current channel before that channel is selected, so a known
  // channel this system does not offer is still there to select.
  picker_->setItems(channelItems(channel_));
  picker_->setValue(channel_);
  picker_->setFieldEnabled(!locked);
  // busy_ alone spins the picker, for a channel switch; busy_ with editing_ spins the edit button
  // further down. Both lock the two controls.
  picker_->setLoading(busy_ && !editing_);
  placePicker();

  if (recovering && !recovery_) {
    // Made once when recovery begins and kept until it ends, so repeated refreshes do not discard
    // the tile while it is in use.
    replaceChild(recoveryBox_, recovery_, makeSyncLocationRecoveryTile(preferences, actions_.onFailure));
  } else if (!recovering && recovery_) {
    replaceChild(recoveryBox_, recovery_, nullptr);
  }
  recoveryBox_->setVisible(recovering);

  // The notifiers of the running controller and mirror redraw the buttons.
  if (controller != shownController_ || shownMirror != shownMirror_ || running_.empty()) {
    // Dropping the old subscriptions first ends notifications from a controller or mirror that is
    // no longer shown. The new ones call refresh() directly rather than through the queue.
    running_.clear();
    const auto again = [this](const auto&) { refresh(); };
    if (controller) running_.push_back(controller->syncing().listen(again));
    if (shownMirror) running_.push_back(shownMirror->busy().listen(again));
    running_.emplace_back();  // marks the set as made, also when empty
  }

  statusRow_->setVisible(synced);
  if (synced &&
      (!status_ || controller != shownController_ || shownMirror != shownMirror_ || shownAvailable_ != available_)) {
    QWidget* status = nullptr;
    if (available_) {
      status = new SyncStatusText(controller, shownMirror);
    } else {
      // A missing sync vault or a privacy lock calls for unlocking; otherwise the text says that
      // sync is not ready.
      const bool unlockFirst = !syncVault() || appPrivacyLocked().value();
      auto* text = new SyncWrapText(unlockFirst ? t.syncUnlockToStart() : t.syncNotReady());
      text->setTextFont(baseFont(12.5));
      text->setColor(P::mist());
      text->setObjectName(QStringLiteral("sync-session-unavailable"));
      status = text;
    }
    replaceChild(statusSlot_, status_, status);
  }
  const bool roundBusy = manualSyncPending().value() || manualSyncRoundBusy(channel_);
  // A running round does not disable this button; it only marks it busy. A page action or an
  // unavailable sync does disable it.
  syncNow_->setEnabled(!busy_ && available_);
  syncNow_->setBusy(roundBusy && available_);
  syncNow_->setSemanticsLabel(roundBusy && available_ ? std::optional<QString>(t.loading()) : std::nullopt);
  edit_->setVisible(syncChannelHasConfig(channel_));
  edit_->setEnabled(!locked);
  edit_->setBusy(busy_ && editing_);

  // Unlike the status child, which stays in its hidden row, the telemetry child is removed once it
  // should not show.
  const bool showTelemetry = synced && available_;
  telemetryBox_->setVisible(showTelemetry);
  if (showTelemetry &&
      (!telemetry_ || shownMirror != shownMirror_ || controller != shownController_ || shownAvailable_ != available_))
    replaceChild(telemetryBox_, telemetry_, new SyncTelemetry(shownMirror, !remote));
  else if (!showTelemetry && telemetry_)
    replaceChild(telemetryBox_, telemetry_, nullptr);

  network_->setVisible(synced);
  network_->setChannel(channel_);

  // Must come after all the comparisons above: updated earlier, they would find no difference and
  // leave views built for the old controller or mirror.
  shownController_ = controller;
  shownMirror_ = shownMirror;
  shownAvailable_ = available_;
}

// ---- Storage location ---------------------------------------------------------------------------

SyncSettingTile::SyncSettingTile(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("sync-location"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  row_ = new SettingsListRow(
      {.icon = glyphs::folder(), .title = texts().syncLocation(), .subtitle = QStringLiteral("\u2014")});
  column->addWidget(row_);
  // The read can finish after the tile is gone, so the callback goes through a guarded pointer. A
  // failed read, no saved folder or an empty path leaves the dash in place.
  const QPointer<SyncSettingTile> self(this);
  savedVaultDir().then(this, [self](const engine::Future<std::optional<QString>>& read) {
    if (!self || !read.isFinished() || read.hasError()) return;
    const std::optional<QString> dir = read.result();
    if (dir && !dir->isEmpty()) self->row_->setSubtitle(*dir);
  });
}

SyncSettingTile::~SyncSettingTile() = default;

}  // namespace orlimar
