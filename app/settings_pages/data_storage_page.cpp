#include "settings_pages/data_storage_page.h"

#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "import/share_pipeline.h"
#include "optimization/photo_optimization_settings.h"
#include "settings/diag.h"
#include "settings_actions/maintenance.h"
#include "settings_actions/owned_settings_route.h"
#include "settings_actions/settings_action_lease.h"
#include "settings_pages/diagnostic_export.h"
#include "l10n/texts.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/human_format.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/feedback/snack_bar.h"
#include "sync/sync_backup.h"
#include "sync/sync_connection_forms.h"
#include "sync/sync_launch.h"
#include "sync/sync_migration.h"
#include "sync/sync_network_ui.h"
#include "sync/sync_preferences.h"
#include "sync/sync_settings_rows.h"
#include "vault/vault_usage.h"
#include "vsearch/service.h"
#include "vsearch/text_model_download.h"
#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "engine/async/subscription.h"

#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>

namespace orlimar {

namespace {

struct SizeCaches {
  std::optional<engine::Future<qint64>> cacheTotal;
  std::optional<engine::Future<qint64>> models;
  qint64 epoch = 0;
};

// The cached sizes, dropped whenever the settings' size epoch moved on.
SizeCaches& sizeCaches() {
  static SizeCaches caches;
  const qint64 epoch = settingsSizeCachesEpoch().value();
  if (caches.epoch != epoch) {
    caches.epoch = epoch;
    caches.cacheTotal.reset();
    caches.models.reset();
  }
  return caches;
}

QCoro::Task<qint64> measureCacheTotal() {
  try {
    const qint64 cacheBytes = vsearchCacheBytes();
    const engine::Future<qint64> log = diagBytes();
    co_return cacheBytes + co_await log;
  } catch (...) {
    co_return 0;
  }
}

QCoro::Task<qint64> measureModels() {
  try {
    co_return downloadedModelBytes();
  } catch (...) {
    co_return 0;
  }
}

QCoro::Task<> clearSteps() {
  std::exception_ptr failure;
  try {
    const engine::Future<void> cache = clearVsearchCache();
    co_await cache;
    const engine::Future<void> log = Diag::clear();
    co_await log;
    const engine::Future<void> temporaries = sweepShareTemp();
    co_await temporaries;
  } catch (...) {
    failure = std::current_exception();
  }
  dropSizeCaches();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

engine::Future<qint64> cacheTotalBytes() {
  SizeCaches& caches = sizeCaches();
  if (!caches.cacheTotal) caches.cacheTotal = engine::toFuture(measureCacheTotal());
  return *caches.cacheTotal;
}

engine::Future<qint64> modelBytes() {
  SizeCaches& caches = sizeCaches();
  if (!caches.models) caches.models = engine::toFuture(measureModels());
  return *caches.models;
}

void dropSizeCaches() { dropSettingsSizeCaches(); }

engine::Future<void> clearLocalCaches() { return engine::toFuture(clearSteps()); }

namespace {

// A row whose value stands at its end, or under its title where the row is
// too narrow for both.
class ValueRow final : public SettingsListRow {
 public:
  ValueRow(const VaultGlyph& icon, const QString& title) : SettingsListRow({.icon = icon, .title = title}) {
    value_ = new KitText();
    value_->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTrailing(value_);
  }

  void setValue(const QString& value) {
    text_ = value;
    place();
  }
  QString value() const { return text_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    SettingsListRow::resizeEvent(event);
    place();
  }

 private:
  void place() {
    const bool stacked = settingsStackValue(this, width());
    value_->setText(stacked ? QString() : text_);
    value_->setVisible(!stacked);
    const QString subtitle = stacked ? text_ : QString();
    if (subtitle != shownSubtitle_) {
      shownSubtitle_ = subtitle;
      setSubtitle(subtitle);
    }
  }

  KitText* value_ = nullptr;
  QString text_;
  QString shownSubtitle_;
};

QString sizeText(const engine::Future<qint64>& future) {
  return future.isFinished() && !future.hasError() ? humanSize(static_cast<quint64>(future.result()))
                                                   : texts().calculating();
}

// The vault's use of the disk, measured on creation and on each retry.
class StorageUsageTile final : public QWidget {
 public:
  StorageUsageTile() {
    setObjectName(QStringLiteral("storage-usage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    error_ = new VaultFeedbackCard(
        {.message = texts().storageUsageFailed(), .actionLabel = texts().retry(), .onAction = [this] { load(); }});
    error_->setObjectName(QStringLiteral("storage-usage-error"));
    errorBox_ = new QWidget();
    auto* box = new QVBoxLayout(errorBox_);
    box->setContentsMargins(16, 12, 16, 4);
    box->addWidget(error_);
    errorBox_->hide();
    column->addWidget(errorBox_);
    const AppLocalizations& t = texts();
    rows_[0] = new ValueRow(glyphs::photoLibrary(), t.storageDataFiles());
    rows_[1] = new ValueRow(glyphs::layers(), t.storageIndex());
    rows_[2] = new ValueRow(glyphs::photos(), t.storageThumbs());
    rows_[3] = new ValueRow(glyphs::folder(), t.storageTotal());
    for (ValueRow* row : rows_) column->addWidget(row);
    show();
    load();
  }

 private:
  void load() {
    if (loading_) return;
    loading_ = true;
    refresh();
    engine::spawn(this, run(QPointer<StorageUsageTile>(this)), QStringLiteral("settings.storageUsage"));
  }

  static QCoro::Task<> run(QPointer<StorageUsageTile> self) {
    std::optional<VaultUsage> usage;
    try {
      const engine::Future<VaultUsage> measuring = engine::withTimeout(vaultUsageBytes(), std::chrono::seconds(15));
      usage = co_await measuring;
    } catch (...) {
      // Shown as the error card below.
    }
    if (!self) co_return;
    if (usage) self->usage_ = usage;
    self->failed_ = !usage;
    self->loading_ = false;
    self->refresh();
  }

  void refresh() {
    errorBox_->setVisible(failed_);
    error_->setFields({.message = texts().storageUsageFailed(),
                       .actionLabel = texts().retry(),
                       .onAction = [this] { load(); },
                       .busy = loading_});
    const auto text = [this](qint64 VaultUsage::*part) -> QString {
      if (!usage_) return failed_ ? QStringLiteral("\u2014") : texts().calculating();
      return humanSize(static_cast<quint64>((*usage_).*part));
    };
    rows_[0]->setValue(text(&VaultUsage::data));
    rows_[1]->setValue(text(&VaultUsage::index));
    rows_[2]->setValue(text(&VaultUsage::thumbs));
    rows_[3]->setValue(usage_ ? humanSize(static_cast<quint64>(usage_->data + usage_->index + usage_->thumbs))
                              : (failed_ ? QStringLiteral("\u2014") : texts().calculating()));
  }

  QWidget* errorBox_ = nullptr;
  VaultFeedbackCard* error_ = nullptr;
  ValueRow* rows_[4]{};
  std::optional<VaultUsage> usage_;
  bool loading_ = false;
  bool failed_ = false;
};

class DataStoragePage final : public QWidget {
 public:
  explicit DataStoragePage(const SettingsPageContext& context) : vault_(context.vault) {
    setObjectName(QStringLiteral("dataStorageSettingsPage"));
    const AppLocalizations& t = texts();
    models_ = new ValueRow(glyphs::sparkles(), t.storageModels());
    models_->setObjectName(QStringLiteral("storage-models"));
    clear_ = new SettingsListRow({.icon = glyphs::trash(), .title = t.clearCache()});
    clear_->setObjectName(QStringLiteral("clear-cache"));
    clear_->setActivatable(true);
    connect(clear_, &QAbstractButton::clicked, this, [this] { clearCache(); });
    result_ = new VaultFeedbackCard({});
    result_->setObjectName(QStringLiteral("cache-cleanup-feedback"));
    resultBox_ = new QWidget();
    auto* box = new QVBoxLayout(resultBox_);
    box->setContentsMargins(16, 4, 16, 12);
    box->addWidget(result_);
    auto* clearBlock = new QWidget();
    auto* column = new QVBoxLayout(clearBlock);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(clear_);
    column->addWidget(resultBox_);
    epochSub_ = settingsSizeCachesEpoch().listen([this](const qint64&) { refresh(); });
    syncRows_ = new SyncSettingsRows(vault_, {.onChannel = [this](const QString& channel) { configureSync(channel); },
                                              .onEdit = [this] { configureSync(std::nullopt); },
                                              .onSyncNow = [this] { syncNow(); },
                                              .onFailure = context.onFailureAfterClose});
    auto* backups = new SettingsListRow({.icon = glyphs::folderOpen(), .title = t.syncBackups(), .chevron = true});
    backups->setObjectName(QStringLiteral("sync-backups"));
    backups->setActivatable(true);
    connect(backups, &QAbstractButton::clicked, this, [this] {
      if (sourceAcceptsInput(this)) openSyncBackupsPage(this);
    });
    auto* optimization = new SettingsListRow(
        {.icon = glyphs::photos(), .title = t.photoOptimization(), .subtitle = t.smartStorageHint(), .chevron = true});
    optimization->setObjectName(QStringLiteral("photo-optimization"));
    optimization->setActivatable(true);
    connect(optimization, &QAbstractButton::clicked, this, [this] {
      if (!sourceAcceptsInput(this)) return;
      engine::Navigator* navigator = engine::Navigator::of(this);
      if (!navigator) return;
      // A write that fails after the page closed shows here while this page is on top.
      const QPointer<QWidget> self(this);
      navigator->push(engine::fadeThrough(new PhotoOptimizationPage([self](const QString& message) {
        if (self && vaultSourceIsCurrent(self.data()))
          showVaultSnack(self.data(), message, {.tone = VaultFeedbackTone::error});
      })));
    });
    installSettingsScaffold(this, t.dataStorage(),
                            settingsGrouped({syncRows_, new SyncSettingTile(), backups, settingsGroupBreak(),
                                             settingsHeader(t.storageUsage()), new StorageUsageTile(), optimization,
                                             settingsGroupBreak(), models_, clearBlock}));
    refresh();
  }

 private:
  void refresh() {
    const engine::Future<qint64> models = modelBytes();
    const engine::Future<qint64> total = cacheTotalBytes();
    models_->setValue(sizeText(models));
    clear_->setSubtitle(sizeText(total));
    clear_->setWorking(clearBusy_, texts().feedbackWorking());
    resultBox_->setVisible(clearResult_.has_value());
    if (clearResult_)
      result_->setFields({.message = *clearResult_ ? texts().clearCacheDone() : texts().feedbackUpdateFailed(),
                          .tone = *clearResult_ ? VaultFeedbackTone::success : VaultFeedbackTone::error});
    // Sizes still being measured show once they are known.
    for (const engine::Future<qint64>& pending : {models, total})
      if (!pending.isFinished()) pending.then(this, [this](const engine::Future<qint64>&) { refresh(); });
  }

  void clearCache() {
    if (clearBusy_ || !sourceAcceptsInput(this)) return;
    engine::spawn(this, runClear(QPointer<DataStoragePage>(this)), QStringLiteral("settings.clearCache"));
  }

  static QCoro::Task<> runClear(QPointer<DataStoragePage> self) {
    const SettingsTaskSource source(self);
    if (!source.current()) co_return;
    self->clearBusy_ = true;
    self->clearResult_.reset();
    self->refresh();
    std::optional<bool> result;
    try {
      const qint64 cache = vsearchCacheBytes();
      if (self && source.current()) {
        const AppLocalizations& t = texts();
        const QString message =
            cache < 1 ? t.clearCachePrompt() : t.clearCachePromptModel(humanSize(static_cast<quint64>(cache)));
        const engine::Future<std::optional<bool>> asking = showSettingsTaskConfirm(
            source, t.clearCache(), glyphs::trash(), message, t.clearCache(), {.cancelLabel = t.cancel()});
        const std::optional<bool> answer = co_await asking;
        if (answer == true && self && source.current()) {
          const engine::Future<void> clearing = clearLocalCaches();
          co_await clearing;
          if (self && source.current()) result = true;
        }
      }
    } catch (...) {
      dropSizeCaches();
      if (self && source.current()) result = false;
    }
    if (!self) co_return;
    self->clearBusy_ = false;
    self->clearResult_ = result;
    self->refresh();
  }

  // The channel switch (with a channel) or the edit of the current
  // channel's settings, under a settings lease; the focus returns to the
  // control that started it.
  void configureSync(std::optional<QString> channel) {
    if (syncBusy_ || !sourceAcceptsInput(this)) return;
    engine::spawn(this, runConfigureSync(QPointer<DataStoragePage>(this), std::move(channel)),
                  QStringLiteral("settings.configureSync"));
  }

  static QCoro::Task<> runConfigureSync(QPointer<DataStoragePage> self, std::optional<QString> channel) {
    const auto preferences = std::dynamic_pointer_cast<SyncPreferences>(SyncLocationStore::instance());
    if (!preferences) co_return;
    const QPointer<SettingsActionLease> lease(new SettingsActionLease(self));
    if (!lease->current()) {
      co_await lease->finish();
      co_return;
    }
    const QPointer<QWidget> focus = channel ? static_cast<QWidget*>(self->syncRows_->channelPicker())
                                            : static_cast<QWidget*>(self->syncRows_->editButton());
    self->syncBusy_ = true;
    self->syncRows_->setAction(true, !channel);
    std::exception_ptr failure;
    try {
      const engine::Future<void> running = channel ? switchSyncChannel(self, preferences, *channel, lease)
                                                   : editSyncConfig(self, preferences, preferences->channel(), lease);
      co_await running;
    } catch (...) {
      failure = std::current_exception();
    }
    if (self) {
      self->syncBusy_ = false;
      self->syncRows_->setAction(false, false);
      if (lease && lease->allowed()) {
        if (failure) showSyncFailure(self, failure);
        if (focus && focus->isVisible()) focus->setFocus(Qt::OtherFocusReason);
      }
    }
    if (lease) co_await lease->finish();
  }

  void syncNow() {
    engine::spawn(
        this,
        [](engine::Future<void> round) -> QCoro::Task<> {
          co_await round;
        }(syncNowWithNetwork(this, syncRows_->syncNowButton(), syncRows_->channelPicker())),
        QStringLiteral("settings.syncNow"));
  }

  std::shared_ptr<AppVault> vault_;
  SyncSettingsRows* syncRows_ = nullptr;
  bool syncBusy_ = false;
  engine::Subscription epochSub_;
  ValueRow* models_ = nullptr;
  SettingsListRow* clear_ = nullptr;
  QWidget* resultBox_ = nullptr;
  VaultFeedbackCard* result_ = nullptr;
  bool clearBusy_ = false;
  std::optional<bool> clearResult_;
};

}  // namespace

QWidget* makeDataStorageSettingsPage(const SettingsPageContext& context) { return new DataStoragePage(context); }

}  // namespace orlimar
