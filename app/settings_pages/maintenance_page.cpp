/*
 * Runs a rebuild job behind a page that shows its progress. openMaintenance starts openFlow, which
 * confirms and pushes the page; the first show event then queues run(), and run() awaits the
 * preview job or runSearch(). The flags running_, stopped_ and failed_ and the counts are the
 * whole state, and refresh() derives every widget from them, so a change of state is followed by a
 * refresh. Stopping is cooperative: the flag is set, the job polls isStopped(), and the page
 * counts as running until the job has returned.
 */
#include "settings_pages/maintenance_page.h"

#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/app_busy.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"

namespace orlimar {

namespace {

// SettingsScope::of reports a missing scope by throwing std::logic_error. That becomes null here,
// which the callers pass on to the availability check; other exceptions go through.
SettingsController* settingsOf(const QWidget* widget) {
  try {
    return &SettingsScope::of(widget);
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

QString kindTitle(MaintenanceKind kind) {
  return kind == MaintenanceKind::previews ? texts().rebuildPreviews() : texts().rebuildSearchIndex();
}

// A glyph in the accent colour.
class StatusIcon final : public QWidget {
 public:
  explicit StatusIcon(QWidget* parent = nullptr) : QWidget(parent) {
    setFixedSize(36, 36);
    // The colour is read while painting, so a repaint is all that a theme change needs.
    themeSub_ = P::listen([this] { update(); });
  }
  void setGlyph(const VaultGlyph& glyph) {
    glyph_ = glyph;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!glyph_.isNull()) glyph_.paint(painter, QRectF(rect()), P::brass());
  }

 private:
  VaultGlyph glyph_;
  engine::Subscription themeSub_;
};

// A thin linear bar: a share of 0..1, or a moving segment while unknown.
class LinearBar final : public QWidget {
 public:
  explicit LinearBar(QWidget* parent = nullptr) : QWidget(parent) {
    setFixedHeight(4);
    themeSub_ = P::listen([this] { update(); });
  }
  // The timer runs only while the share is unknown. Passing an empty share again leaves a running
  // timer alone, so repeated refreshes do not disturb the animation.
  void setShare(std::optional<double> share) {
    share_ = share;
    if (!share_ && !timer_) timer_ = startTimer(30);
    if (share_ && timer_) {
      killTimer(timer_);
      timer_ = 0;
    }
    update();
  }
  std::optional<double> share() const { return share_; }

 protected:
  void timerEvent(QTimerEvent*) override {
    // Each tick adds 0.02, so a sweep takes 50 ticks of 30 ms, about 1.5 seconds, and fmod then
    // wraps the phase back to the start.
    phase_ = std::fmod(phase_ + 0.02, 1.0);
    update();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF r = QRectF(rect());
    painter.setBrush(P::line());
    painter.drawRoundedRect(r, 2, 2);
    painter.setBrush(P::brass());
    if (share_) {
      painter.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * std::clamp(*share_, 0.0, 1.0), r.height()), 2, 2);
    } else {
      const double w = r.width() * 0.3;
      // The segment starts fully outside the left edge and leaves fully on the right, so the wrap
      // is not seen. At a width of 200 it is 60 wide: its left edge is at -60 for phase 0, at 70
      // for phase 0.5 and close to 200 at the end.
      painter.drawRoundedRect(QRectF(r.left() + (r.width() + w) * phase_ - w, r.top(), w, r.height()), 2, 2);
    }
  }

 private:
  std::optional<double> share_;
  double phase_ = 0;
  int timer_ = 0;
  engine::Subscription themeSub_;
};

}  // namespace

// Only builds the page; the job waits for showEvent. The listeners and the closing refresh() come
// last because refresh() uses the icon, texts, bar and button without null checks.
MaintenancePage::MaintenancePage(std::shared_ptr<AppVault> vault, MaintenanceKind kind, QWidget* parent)
    : QWidget(parent), vault_(std::move(vault)), kind_(kind) {
  setObjectName(QStringLiteral("maintenancePage"));
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(14);
  icon_ = new StatusIcon(body);
  column->addWidget(icon_, 0, Qt::AlignLeft);
  const auto text = [] { return P::text(); };
  const auto mist = [] { return P::mist(); };
  status_ = new kitpaint::ThemedText({}, text, kitpaint::FontSpec{.px = 17, .weight = 600}, 1.3, Qt::AlignLeft, body);
  status_->setObjectName(QStringLiteral("maintenanceStatus"));
  column->addWidget(status_);
  progress_ = new LinearBar(body);
  progress_->setObjectName(QStringLiteral("maintenanceProgress"));
  column->addWidget(progress_);
  position_ = new kitpaint::ThemedText({}, text, kitpaint::FontSpec{.px = 14}, 1.3, Qt::AlignLeft, body);
  position_->setObjectName(QStringLiteral("maintenancePosition"));
  column->addWidget(position_);
  countsText_ = new kitpaint::ThemedText({}, text, kitpaint::FontSpec{.px = 14}, 1.3, Qt::AlignLeft, body);
  countsText_->setObjectName(QStringLiteral("maintenanceCounts"));
  column->addWidget(countsText_);
  auto* safety = new kitpaint::ThemedText(texts().maintenanceSafety(), mist, kitpaint::FontSpec{.px = 13}, 1.45,
                                          Qt::AlignLeft, body);
  column->addWidget(safety);
  column->addStretch(1);

  action_ = new VaultDialogButton(VaultDialogButton::Kind::solid, texts().cancel());
  action_->setObjectName(QStringLiteral("maintenanceAction"));
  action_->setMinimumWidth(240);
  // One button has two roles, and running_ is read at the click: it cancels a running job and
  // closes the page afterwards.
  connect(action_, &QAbstractButton::clicked, this, [this] {
    if (running_) {
      requestStop();
    } else {
      closePage();
    }
  });
  installSettingsScaffold(this, kindTitle(kind), body, {.bottomBar = vaultDocumentActionBar(action_)});

  // Calls stop() and not requestStop(), because the input check is meant for user actions and must
  // not hold back a stop when the application goes to the background.
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>& state) {
    if (state == AppLifecycleState::paused || state == AppLifecycleState::hidden) stop();
  });
  // Nothing has to be set on a lock: alive() reads the lock itself, so the job's next poll of
  // isStopped() already returns true.
  privacySub_ = appPrivacyLocked().listen([this](const bool&) { refresh(); });
  refresh();
}

// Sets the flag directly, as stop() would refresh widgets during teardown. Once the page is gone,
// the job's callbacks find a null QPointer and report a stop that way.
MaintenancePage::~MaintenancePage() { stopped_ = true; }

void MaintenancePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget can be shown many times; the pop guard and the job must be set up once.
  if (started_) return;
  started_ = true;
  if (engine::Route* route = engine::Route::of(this)) {
    // No leaving while the job runs: a blocked pop asks it to stop.
    QPointer<MaintenancePage> self(this);
    route->addPopGuard(
        [self] {
          // Leaving during a job takes two attempts: the first is refused and requests the stop,
          // and a later one passes once run() has cleared running_.
          if (self && self->running_) {
            self->stop();
            return engine::makeReadyFuture(false);
          }
          return engine::makeReadyFuture(true);
        },
        this);
  }
  QPointer<MaintenancePage> self(this);
  // Queued so that the job starts from the event loop and not inside the show event. The page may
  // be destroyed before that, hence the QPointer.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self) engine::spawn(self, self->run(), QStringLiteral("maintenance"));
      },
      Qt::QueuedConnection);
}

// True while the session in which run() started still holds: not privacy-locked, same busy epoch,
// same vault, still unlocked. Before run() has stored the epoch it is false, so isStopped() is
// true until then.
bool MaintenancePage::alive() const {
  if (!generation_) return false;
  return !appPrivacyLocked().value() && *generation_ == appBusyEpoch() && appVault() == vault_ && appUnlocked().value();
}

bool MaintenancePage::acceptsControlInput() const { return sourceAcceptsInput(this); }

// Only raises the flag. running_ stays true, which makes the status read as stopping until the job
// returns. A second call, or one after the end, does nothing.
void MaintenancePage::stop() {
  if (!running_ || stopped_) return;
  stopped_ = true;
  refresh();
}

void MaintenancePage::requestStop() {
  if (acceptsControlInput()) stop();
}

void MaintenancePage::closePage() {
  if (running_ || !acceptsControlInput()) return;
  // The pop is asked of the navigator, not of this route, so the page must be the current one or
  // another page could be closed in its place.
  if (auto* route = engine::Route::of(this); route && route->navigator() && route->isCurrent())
    route->navigator()->maybePop();
}

// Progress that arrives after the session was lost is not shown; run() does the final refresh
// regardless.
void MaintenancePage::publish() {
  if (alive()) refresh();
}

QCoro::Task<> MaintenancePage::run() {
  const QPointer<MaintenancePage> self(this);
  // Must come before the first alive() call, which returns false without a stored epoch.
  generation_ = appBusyEpoch();
  // stopped_ can already be set here, since running_ is true from construction and the application
  // may have left the foreground before the queued call ran.
  if (!alive() || stopped_) {
    stopped_ = true;
    running_ = false;
    refresh();
    co_return;
  }
  // openFlow checked this too, but another operation may have begun in the meantime. The page then
  // shows a failure.
  if (blockLibraryOpIfBusy(this)) {
    failed_ = true;
    running_ = false;
    refresh();
    co_return;
  }
  try {
    if (kind_ == MaintenanceKind::previews) {
      job_ = std::make_shared<PreviewRebuild>(
          vault_, [self] { return !self || self->isStopped(); },
          [self] {
            if (self) self->publish();
          });
      // The local copy and the one in the lambda keep the job alive if the page, and job_ with it,
      // is destroyed during the await.
      auto job = job_;
      auto done = engine::toFuture(withBusy([job] { return job->run(); }, kindTitle(kind_)));
      co_await done;
    } else {
      auto done = engine::toFuture(runSearch());
      co_await done;
    }
  } catch (...) {
    // An exception after a stop or a lost session is taken as part of stopping, so the page reads
    // as stopped and not as failed.
    if (self && !isStopped()) failed_ = true;
  }
  // The page may have been deleted during the await, so no member may be touched before this
  // check.
  if (!self) co_return;
  if (job_) counts_ = job_->counts();
  // Ended because the page lost its session (privacy lock, relock): it did
  // not finish, so it reads as stopped once it can be seen again.
  if (!alive()) stopped_ = true;
  running_ = false;
  dropSettingsSizeCaches();
  refresh();
}

QCoro::Task<> MaintenancePage::runSearch() {
  const QPointer<MaintenancePage> self(this);
  // The exception ends up in the catch block of run(), which turns it into the failed state.
  if (!visualIndexRebuildAvailable(settingsOf(this))) throw std::runtime_error("Search unavailable");
  auto& port = visualIndexRebuildPort();
  // The vault is captured by value and the page through a QPointer, so the rebuild can outlive the
  // page. It then sees a stop request and its progress is ignored.
  auto busy = engine::toFuture(withBusy(
      [&port, self, vault = vault_] {
        return port.rebuild(
            vault,
            [self](MaintenanceCounts counts) {
              if (!self) return;
              self->counts_ = counts;
              self->publish();
            },
            [self] { return !self || self->isStopped(); });
      },
      kindTitle(kind_)));
  const MaintenanceCounts final = co_await busy;
  if (!self) co_return;
  counts_ = final;
  // Fewer items handled than counted: the job ended early.
  if (counts_.updated + counts_.failed < counts_.total || visualIndexMemoryBreakerSet()) stopped_ = true;
}

// The order of the tests sets the priority: a failure hides a stop, and a stop hides failed items.
// A run that reached its end with 3 failed items reads as partial, with none as done.
QString MaintenancePage::statusText() const {
  if (running_ && stopped_) return texts().maintenanceStopping();
  if (running_) return texts().maintenanceRunning();
  if (failed_) return texts().maintenanceFailed();
  if (stopped_) return texts().maintenanceStopped();
  if (counts_.failed < 1) return texts().done();
  return texts().maintenancePartial();
}

void MaintenancePage::refresh() {
  if (job_) counts_ = job_->counts();
  const bool problem = failed_ || counts_.failed > 0 || stopped_;
  static_cast<StatusIcon*>(icon_)->setGlyph(running_ ? glyphs::refresh()
                                                     : (problem ? glyphs::error() : glyphs::checkCircle()));
  status_->setText(statusText());
  auto* bar = static_cast<LinearBar*>(progress_);
  bar->setVisible(running_ || counts_.total > 0);
  if (counts_.total > 0) {
    // The casts keep the fraction: 25 of 200 gives 0.125. The branch also rules out a division by
    // zero.
    bar->setShare(static_cast<double>(counts_.processed()) / static_cast<double>(counts_.total));
  } else {
    bar->setShare(std::nullopt);
  }
  // A running job without a total is still calculating; one that ended without a total shows its
  // plain numbers.
  if (counts_.total > 0 || !running_) {
    position_->setText(QStringLiteral("%1 / %2").arg(counts_.processed()).arg(counts_.total));
  } else {
    position_->setText(texts().calculating());
  }
  countsText_->setText(texts().maintenanceCounts(counts_.updated, counts_.failed, counts_.skipped));
  action_->setLabel(running_ ? texts().cancel() : texts().gotIt());
  // Disabled only between the stop request and the end of the job, when a further click could do
  // nothing.
  action_->setEnabled(!running_ || !stopped_);
  // The back button is found by its object name, so renaming it elsewhere would silently leave it
  // out here.
  if (auto* dismiss = findChild<QWidget*>(QStringLiteral("settingsBack"))) {
    dismiss->setToolTip(running_ ? (stopped_ ? texts().maintenanceStopping() : texts().cancel()) : QString());
    dismiss->setEnabled(!running_ || !stopped_);
  }
}

// ---- Opening -------------------------------------------------------------------------------------

namespace {

// The element is held by QPointer because its page can go away while the question is open.
QCoro::Task<> openFlow(QPointer<QWidget> element, std::shared_ptr<AppVault> vault, MaintenanceKind kind) {
  if (!element || blockLibraryOpIfBusy(element)) co_return;
  if (kind == MaintenanceKind::search && !visualIndexRebuildAvailable(settingsOf(element))) {
    showVaultSnack(element, texts().maintenanceSearchUnavailable());
    co_return;
  }
  VaultConfirmOptions options;
  options.detail = texts().maintenanceSafety();
  options.cancelLabel = texts().cancel();
  options.followsSource = true;
  const QString title = kindTitle(kind);
  const QString message =
      kind == MaintenanceKind::previews ? texts().rebuildPreviewsHint() : texts().rebuildSearchIndexHint();
  auto asked = showVaultConfirm(element, texts().rebuildStart(), glyphs::refresh(), message, title, options);
  const std::optional<bool> answer = co_await asked;
  // Everything is checked again, as the state may have changed while the dialog was open. A dialog
  // that closes without an answer counts as a no.
  if (!answer.value_or(false) || !element || appPrivacyLocked().value() || blockLibraryOpIfBusy(element)) co_return;
  auto* navigator = engine::Navigator::of(element);
  if (!navigator) co_return;
  auto route = engine::fadeThrough(new MaintenancePage(std::move(vault), kind));
  // Its dismiss button is a close button: while the job runs it stops it.
  setFullscreenDialog(route.get());
  auto pushed = navigator->push(std::move(route));
  try {
    co_await pushed;
  } catch (...) {
    // Only the page's end is awaited.
  }
}

}  // namespace

engine::Future<void> openMaintenance(QWidget* element, std::shared_ptr<AppVault> vault, MaintenanceKind kind) {
  return engine::toFuture(openFlow(QPointer<QWidget>(element), std::move(vault), kind));
}

}  // namespace orlimar
