/*
 * Shows the page that optimises photos already in the vault. An analysis run builds a batch, a
 * confirmed apply run uses that same batch, and the backups of the replaced photos are then
 * verified and discarded, with a retry for those left over. The coroutines hold the page through a
 * QPointer and test it again after waiting, since it may be deleted meanwhile. launching_ covers a
 * run from the click to its end, running_ the working part, and stopRequested_ is the flag the
 * passes poll. The body is redrawn from these fields, so state has to change before publish is
 * called.
 */
#include "optimization/photo_optimization_existing.h"

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "engine/ui/routes.h"
#include "import/dedupe_index.h"
#include "import/import_driver.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "optimization/optimization_glyphs.h"
#include "optimization/optimized_import_index.h"
#include "optimization/photo_backup_verification.h"
#include "optimization/photo_optimization.h"
#include "optimization/photo_optimization_batch.h"
#include "optimization/photo_recovery_page.h"
#include "optimization/photo_replacement.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/kit/human_format.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"
#include "sync/sync_backup.h"
#include "sync/sync_launch.h"
#include "sync/sync_status_views.h"
#include "vault/bridge/native_handles.h"

#include <QCoro/QCoroTask>

#include <QGuiApplication>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <vector>

namespace orlimar {

namespace {

class ExistingPhotoPage final : public QWidget {
 public:
  explicit ExistingPhotoPage(std::shared_ptr<AppVault> vault) : vault_(std::move(vault)) {
    setObjectName(QStringLiteral("photo-existing-page"));
    body_ = installPhotoPageScaffold(this, texts().photoBatchTitle(), [this] { stopRequested_ = true; });
    // While a run lasts the page does not pop; a refused pop asks the run to stop.
    onPhotoPageRouted(this, [this](engine::Route* route) {
      const Self self(this);
      route->addPopGuard(
          [self] {
            if (self && self->running_) self->stopRequested_ = true;
            // True lets the pop go ahead: the page is gone or nothing is running. During a launch
            // that is not yet running the page may go too, and the task then finds its pointer
            // null.
            return engine::makeReadyFuture(!self || !self->running_);
          },
          this);
    });
    rebuild();
  }
  ~ExistingPhotoPage() override { stopRequested_ = true; }

 private:
  using Self = QPointer<ExistingPhotoPage>;

  // Asks more than whether the widget exists: the app must be unlocked, the page's epoch must hold
  // and the vault must still be the current one. When one of these ends, a running pass sees it as
  // a stop and the page is no longer redrawn.
  bool alive() {
    return appUnlocked().value() && !appPrivacyLocked().value() && photoPageEpochHolds(generation_) &&
           syncVault() == vault_;
  }
  static bool alive(const Self& page) { return page && page->alive(); }
  // A page that is gone or no longer alive counts as a stop, so a batch that outlasts its page
  // ends too.
  static bool stopping(const Self& page) { return !alive(page) || page->stopRequested_; }
  void publish() {
    if (alive()) rebuild();
  }

  void run(bool apply) {
    if (launching_ || running_) return;
    // Set before the task starts, so a second click while the confirmation is open cannot start
    // another run.
    launching_ = true;
    engine::spawn(this, runTask(Self(this), apply), QStringLiteral("optimisation.existing-run"));
  }

  // Clears launching_ on success and on failure alike; left set, it would make run and
  // retryReplacement refuse from then on. The page comes in as a QPointer, so the task does not
  // rely on this.
  static QCoro::Task<> runTask(Self page, bool apply) {
    QCoro::Task<> preparing = prepareAndRun(page, apply);
    try {
      co_await std::move(preparing);
    } catch (...) {
      if (page) page->launching_ = false;
      throw;
    }
    if (page) page->launching_ = false;
  }

  static QCoro::Task<> prepareAndRun(Self page, bool apply) {
    if (!page || page->running_ || !alive(page) || blockLibraryOpIfBusy(page)) co_return;
    const AppLocalizations& t = texts();
    // A copy of its own, so the vault stays valid through the waits below even if the page is
    // deleted.
    std::shared_ptr<AppVault> vault = page->vault_;
    if (apply) {
      // Apply works on the plans of an earlier analysis, so without a batch there is nothing to
      // do.
      if (!page->batch_) co_return;
      VaultConfirmOptions options;
      options.cancelLabel = t.cancel();
      options.danger = true;
      // Shows the quality the batch was made with, not the current setting, because the apply pass
      // encodes with the batch's quality.
      options.detail = t.photoQuality() + QStringLiteral(": ") + photoQualityLabel(page->quality_, t) +
                       QStringLiteral("\n\n") + t.photoBatchQualityNotice();
      QCoro::Task<std::optional<bool>> asking = confirmThenWait(page.data(), t.photoBatchApply(), glyphs::photos(),
                                                                t.photoBatchNotice(), t.photoBatchApply(), options);
      const std::optional<bool> confirmed = co_await std::move(asking);
      // An empty answer and a false one both end here. The state is tested again because the app
      // may have locked, or another library operation started, while the question was open.
      if (confirmed != true || !alive(page) || blockLibraryOpIfBusy(page)) co_return;
    } else {
      bool available = false;
      try {
        const auto asking = PhotoOptimization::available();
        available = co_await asking;
      } catch (...) {
        // A probe that fails counts as not available, and the run ends without a message.
        available = false;
      }
      if (!available || !alive(page)) co_return;
      SettingsController* settings = nullptr;
      try {
        settings = &SettingsScope::of(page.data());
      } catch (...) {  // the page is gone: nothing to show
        co_return;
      }
      const quint64 generation = currentImportGeneration();
      page->quality_ = settings->photoQuality();
      // A new analysis drops the earlier batch and its plans. A running pass keeps the batch
      // alive, possibly longer than the page, so the callbacks hold the page weakly and the vault
      // strongly.
      page->batch_ = std::make_shared<PhotoOptimizationBatch>(
          vault, settings->photoQuality(), settings->allowCameraExtras(), [page] { return stopping(page); },
          [page] {
            if (page) page->publish();
          },
          [vault, generation](QString newId, PhotoOptimizationPlan plan, PhotoOptimizationResult result) {
            // Files the analysed source's digest and size under the new id, beside those of the
            // stored result: a photo of 300000 bytes optimised to 150000 gives sourceSize 300000
            // and storedSize 150000.
            return optimizedSources().remember(
                vault, newId,
                OptimizedSourceEntry{.sourceHash = plan.sourceHash,
                                     .sourceSize = plan.size,
                                     .storedHash = result.resultHash.value_or(QString()),
                                     .storedSize = result.bytes ? qint64(result.bytes->size()) : 0},
                generation);
          });
    }
    // The analysis branch has waited for the probe since the last busy check, so the checks are
    // repeated right before the run takes hold.
    if (!page || !alive(page) || blockLibraryOpIfBusy(page)) co_return;
    page->running_ = true;
    // Cleared here and not at the click, so the status of the previous run stays visible if this
    // one is called off earlier.
    page->stopRequested_ = false;
    page->failed_ = false;
    page->applyMode_ = apply;
    page->rebuild();
    std::shared_ptr<PhotoOptimizationBatch> batch = page->batch_;
    try {
      auto working =
          withBusy([page, batch, vault,
                    apply]() -> engine::Future<void> { return engine::toFuture(work(page, batch, vault, apply)); },
                   t.photoBatchTitle());
      co_await std::move(working);
    } catch (...) {
      // Reached when a pass fails as a whole, such as an unreadable catalog. A single photo that
      // fails is counted in the report, and a failed verification goes to error_.
      if (page) page->failed_ = true;
    }
    if (!page) co_return;
    page->running_ = false;
    // Sent after a failed or stopped apply as well, since some photos may already have been
    // replaced.
    if (apply) photoLibraryChanged(vault);
    page->publish();
  }

  // Runs inside withBusy. An apply is followed by saving the source index and verifying the
  // backups; an analysis is followed by neither.
  static QCoro::Task<> work(Self page, std::shared_ptr<PhotoOptimizationBatch> batch, std::shared_ptr<AppVault> vault,
                            bool apply) {
    if (apply) {
      const quint64 generation = currentImportGeneration();
      const auto applying = batch->apply();
      co_await applying;
      if (alive(page)) {
        const auto saving = optimizedSources().save(vault, generation);
        co_await saving;
      }
      // After a stop the backups are left alone. The replaced ids stay pending, and the page
      // offers the retry row for them.
      if (!stopping(page) && !batch->replacedIds().empty()) {
        QCoro::Task<> finishing = finishReplacement(page);
        co_await std::move(finishing);
      }
      // Fewer photos handled than planned means the pass ended early, say 40 of 100. Setting the
      // flag makes the status read stopped instead of done.
      if (page && batch->applied() < int(batch->plans().size())) page->stopRequested_ = true;
    } else {
      const auto analysing = batch->analyze();
      co_await analysing;
      // An analysis that ends without being complete is shown as stopped in the same way.
      if (page && !batch->complete()) page->stopRequested_ = true;
    }
  }

  // Verifies the backups of the replaced photos and discards the proven ones.
  static QCoro::Task<> finishReplacement(Self page) {
    if (!page) co_return;
    std::shared_ptr<AppVault> vault = page->vault_;
    // The scope goes inactive on a stop as well as on a lock or a change of vault, and the cleanup
    // and the discards both receive it.
    PhotoBackupScope scope = capturePhotoBackupScope([page] { return alive(page) && !page->stopRequested_; });
    page->verifying_ = true;
    page->verifyDone_ = 0;
    // A total of zero makes rebuild draw the bar without a value until the first progress call
    // arrives.
    page->verifyTotal_ = 0;
    page->error_.reset();
    page->publish();
    std::vector<QString> pending;
    // A retry takes up what the previous cleanup left pending; the first verification starts from
    // all replaced ids. Originals already discarded are not gone through again.
    if (page->cleanup_) {
      for (const QString& id : page->cleanup_->pending()) pending.push_back(id);
    } else if (page->batch_) {
      for (const QString& id : page->batch_->replacedIds()) pending.push_back(id);
    }
    const PhotoVerifyProgress progress = [page](int done, int total) {
      if (!alive(page)) return;
      page->verifyDone_ = done;
      page->verifyTotal_ = total;
      page->publish();
    };
    auto cleanup = std::make_shared<PhotoReplacementCleanup>(
        scope.isActive,
        [page] {
          if (page) page->publish();
        },
        [vault, scope, progress](PhotoRecoveryInfo info) {
          return discardVerifiedPhotoOriginal(vault, info, scope, true, progress);
        },
        pending, vault);
    // The new cleanup starts from the earlier totals. If 7 of 10 were finished before, a retry of
    // the other 3 starts at 7, not at 0.
    if (page->cleanup_) {
      cleanup->completed = page->cleanup_->completed;
      cleanup->freedBytes = page->cleanup_->freedBytes;
    }
    // Stored before the run, so that redraws during it show the counts and pending ids of this
    // cleanup.
    page->cleanup_ = cleanup;
    std::exception_ptr failure;
    try {
      const auto running = cleanup->run();
      co_await running;
      // A run that returns has not necessarily proven every photo; the first recorded failure is
      // raised here so that it reaches the page.
      if (const std::exception_ptr first = cleanup->firstFailure()) std::rethrow_exception(first);
      // Ids left pending without a recorded failure are an error too, unless the user asked for
      // the stop. Otherwise the page would report done with originals still kept.
      if (!cleanup->pending().empty() && page && !page->stopRequested_) throw SyncBackupUnsafe();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && alive(page)) page->error_ = photoBackupFailureText(failure);
    if (page) {
      // Cleared even when the page is no longer alive; publish then skips the redraw but the flag
      // is right for the next one.
      page->verifying_ = false;
      page->publish();
    }
  }

  void retryReplacement() {
    // The same gate as run, so a retry and a run cannot overlap.
    if (launching_ || running_ || !alive() || blockLibraryOpIfBusy(this)) return;
    launching_ = true;
    engine::spawn(this, retryTask(Self(this)), QStringLiteral("optimisation.existing-retry"));
  }

  static QCoro::Task<> retryTask(Self page) {
    const AppLocalizations& t = texts();
    QCoro::Task<std::optional<bool>> asking = confirmOriginalsDiscard(page.data(), t.photoReplacementRetry());
    const std::optional<bool> confirmed = co_await std::move(asking);
    // Taken after the question has closed; it is null if the page went away in the meantime.
    std::shared_ptr<AppVault> vault = page ? page->vault_ : nullptr;
    if (confirmed == true && alive(page) && !blockLibraryOpIfBusy(page)) {
      // A stop left over from the previous run would make the new scope inactive from the start,
      // and the retry would do nothing.
      page->stopRequested_ = false;
      page->running_ = true;
      page->rebuild();
      try {
        auto verifying =
            withBusy([page] { return engine::toFuture(finishReplacement(page)); }, t.syncBackupVerifying());
        co_await std::move(verifying);
      } catch (...) {}  // finishReplacement shows its failure on the page
    }
    // Both flags go down before the redraw, since the retry and recovery rows are drawn only while
    // nothing is running.
    if (page) {
      page->launching_ = false;
      page->running_ = false;
    }
    if (vault) photoLibraryChanged(vault);
    if (page) page->publish();
  }

  void rebuild();

  std::shared_ptr<AppVault> vault_;
  // Null until the first analysis. It is kept afterwards because apply needs its plans and the
  // page reads its counts and reports.
  std::shared_ptr<PhotoOptimizationBatch> batch_;
  // Null until a first verification starts, and replaced by a new one at each retry.
  std::shared_ptr<PhotoReplacementCleanup> cleanup_;
  // The quality given to the current batch; a later change in the settings does not alter it.
  PhotoQuality quality_ = PhotoQuality::balanced;
  bool running_ = false;
  // Set by the cancel button, by a refused pop and by a pass that ended early, so it both asks for
  // a stop and records one.
  bool stopRequested_ = false;
  bool failed_ = false;
  bool applyMode_ = false;
  bool launching_ = false;
  bool verifying_ = false;
  // The text of the last failed verification. Empty means no failure to show; it is cleared when
  // the next verification starts.
  std::optional<QString> error_;
  int verifyDone_ = 0;
  int verifyTotal_ = 0;
  std::optional<qint64> generation_;
  QWidget* body_ = nullptr;
  QWidget* list_ = nullptr;
};

void ExistingPhotoPage::rebuild() {
  const AppLocalizations& t = texts();
  QVBoxLayout* layout = clearPhotoPageBody(body_, list_);
  std::vector<QWidget*> children;
  auto* note = new SettingsListRow({.icon = glyphs::photoLibrary(), .title = t.photoBatchShort(), .accentIcon = true});
  note->setObjectName(QStringLiteral("photo-existing-note"));
  children.push_back(note);
  children.push_back(new SettingsDetails(t.photoBatchNotice()));
  children.push_back(settingsGroupBreak());

  if (batch_) {
    // Status: the first that holds.
    QString status;
    VaultGlyph icon = glyphs::checkCircle();
    bool warn = false;
    // The order matters: a failure hides a stop, and a stop hides the working text, so pressing
    // cancel changes the status at once while the pass is still winding down.
    if (failed_) {
      status = t.maintenanceFailed();
    } else if (stopRequested_) {
      status = t.maintenanceStopped();
    } else if (running_ && verifying_) {
      status = t.syncBackupVerifying();
    } else if (running_) {
      status = t.photoBatchWorking();
    } else if (!error_) {
      status = t.done();
    } else {
      status = t.maintenancePartial();
    }
    if (failed_ || error_) {
      icon = glyphs::error();
      warn = true;
    } else if (running_) {
      icon = glyphs::refresh();
    }
    int done = 0;
    int total = 0;
    // Verification comes first because it happens inside an apply run, when applyMode_ is set as
    // well.
    if (verifying_) {
      done = verifyDone_;
      total = verifyTotal_;
    } else if (applyMode_) {
      done = batch_->applied();
      total = int(batch_->plans().size());
    } else {
      done = batch_->analyzed();
      total = batch_->total();
    }
    auto* statusRow = new SettingsListRow({.icon = icon,
                                           .title = status,
                                           .subtitle = QStringLiteral("%1 / %2").arg(done).arg(total),
                                           .accentIcon = !warn && !running_,
                                           .warningIcon = warn});
    statusRow->setObjectName(QStringLiteral("photo-existing-status"));
    children.push_back(statusRow);
    if (running_) {
      // Without a total there is no value, which also avoids dividing by zero. 3 of 12 gives 0.25,
      // and the clamp keeps the bar within its range if done runs past total.
      const std::optional<double> value =
          total > 0 ? std::optional<double>(std::clamp(double(done) / total, 0.0, 1.0)) : std::nullopt;
      auto* bar = new SyncProgressBar(value, P::accent());
      bar->setObjectName(QStringLiteral("photo-existing-progress"));
      children.push_back(bar);
    }
    if (!applyMode_) {
      auto* ready = new SettingsListRow({.icon = glyphs::photos(),
                                         .title = t.photoBatchReady(int(batch_->plans().size())),
                                         .subtitle = t.photoBatchPotential(humanSize(batch_->potentialSaving()))});
      ready->setObjectName(QStringLiteral("photo-existing-ready"));
      children.push_back(ready);
    } else {
      const QString sizes =
          batch_->applyReport().sizesConsistent() ? photoOptimizationSizes(batch_->applyReport(), t) : QString();
      // Until a cleanup exists, all replaced photos count as pending, so the retry row also
      // appears when the run stopped before verification began.
      const qint64 pending = qint64(cleanup_ ? cleanup_->pending().size() : batch_->replacedIds().size());
      auto* result = new SettingsListRow(
          {.icon = glyphs::photos(),
           .title = t.photoReplacementResult(cleanup_ ? cleanup_->completed : 0,
                                             humanSize(cleanup_ ? cleanup_->freedBytes : 0), pending),
           .subtitle = sizes});
      result->setObjectName(QStringLiteral("photo-existing-result"));
      children.push_back(result);
      if (error_) {
        auto* card = new VaultFeedbackCard({.message = *error_, .tone = VaultFeedbackTone::error});
        card->setObjectName(QStringLiteral("photo-existing-error"));
        children.push_back(card);
      }
      if (!running_ && pending > 0) {
        auto* retry = new SettingsListRow({.icon = glyphs::refresh(), .title = t.photoReplacementRetry()});
        retry->setObjectName(QStringLiteral("photo-existing-retry"));
        retry->setActivatable(true);
        connect(retry, &QAbstractButton::clicked, this, [this] { retryReplacement(); });
        children.push_back(retry);
      }
    }
    const auto& kept = (applyMode_ ? batch_->applyReport() : batch_->analysisReport()).kept;
    if (!kept.empty()) {
      children.push_back(settingsHeader(t.photoOriginalsKept()));
      for (const auto& [reason, count] : kept) {
        auto* row =
            new SettingsListRow({.icon = glyphs::info(), .title = photoKeepReason(reason, t), .trailingBeside = true});
        row->setTrailing(new KitText(QString::number(count)));
        children.push_back(row);
      }
    }
    children.push_back(settingsGroupBreak());
  }

  // The main button.
  if (running_ || !applyMode_ || !batch_) {
    QString label;
    std::function<void()> action;
    bool enabled = true;
    if (running_) {
      label = t.cancel();
      // One stop request is enough, so the button is disabled until the run ends.
      enabled = !stopRequested_;
      action = [this] {
        stopRequested_ = true;
        publish();
      };
    } else if (batch_ && batch_->complete() && !batch_->plans().empty()) {
      label = t.photoBatchApply();
      action = [this] { run(true); };
    } else {
      label = t.photoBatchAnalyze();
      action = [this] { run(false); };
    }
    auto* main = new SettingsListRow(
        {.icon = running_ ? glyphs::close() : glyphs::photos(), .title = label, .accentIcon = true});
    main->setObjectName(QStringLiteral("photo-existing-main"));
    main->setActivatable(true);
    main->setEnabled(enabled);
    connect(main, &QAbstractButton::clicked, this, action);
    children.push_back(main);
  }
  if (!running_) {
    auto* recovery =
        new SettingsListRow({.icon = optimization_glyphs::archive(), .title = t.photoRecoveryTitle(), .chevron = true});
    recovery->setObjectName(QStringLiteral("photo-existing-recovery"));
    recovery->setActivatable(true);
    connect(recovery, &QAbstractButton::clicked, this, [this] {
      // Tested at the click, since the app may have locked or changed vault after the row was
      // drawn.
      if (alive()) openPhotoRecoveryPage(this, vault_);
    });
    children.push_back(settingsGroupBreak());
    children.push_back(recovery);
  }
  // Remembered so that the next rebuild can hand it to clearPhotoPageBody.
  list_ = settingsGrouped(children);
  layout->addWidget(list_);
}

}  // namespace

QWidget* makeExistingPhotoOptimizationPage(std::shared_ptr<AppVault> vault) {
  // Created without a parent, so the caller has to take ownership.
  return new ExistingPhotoPage(std::move(vault));
}

void openExistingPhotoOptimization(QWidget* context, std::shared_ptr<AppVault> vault) {
  // Without a navigator for this context nothing happens, and the page is not even created.
  if (engine::Navigator* navigator = engine::Navigator::of(context))
    navigator->push(engine::fadeThrough(makeExistingPhotoOptimizationPage(std::move(vault))));
}

}  // namespace orlimar
