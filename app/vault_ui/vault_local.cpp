/*
 * Brings a vault item's file onto this machine before it is used, with a dialog that waits for the
 * download. ensureLocal() looks for the object, asks about the network and hands a
 * VaultDownloadDialog to the host, whose answer becomes its own. The dialog begins its first
 * attempt in its constructor: it requests the paths, then polls them until they are there, the
 * attempt fails or the wait is no longer wanted. Each attempt carries a number, and work that
 * comes back with an old one is dropped. Texts and decisions come from effectiveHost(), which
 * fills gaps in the hooks with defaults.
 */
#include "vault_ui/vault_local.h"

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/texts.h"
#include "settings/diag.h"
#include "engine/async/pooled_map.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "shell/kit/kit_glyphs.h"
#include "vault/bridge/native_handles.h"
#include "vault/vault_hooks.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace orlimar {
namespace {

QString defaultPauseLabel(SyncNetworkBlock block) {
  switch (block) {
    case SyncNetworkBlock::offline:
      return texts().syncNetworkOffline();
    case SyncNetworkBlock::restricted:
      return texts().syncNetworkWaiting();
    case SyncNetworkBlock::lowData:
      return texts().syncNetworkLowData();
    case SyncNetworkBlock::unknown:
      break;
  }
  return texts().syncNetworkUnknown();
}

// Takes over `dialog`: it goes to the route, or is deleted when there is no navigator. The empty
// answer then counts as false in ensureLocal().
engine::Future<std::optional<bool>> showOnNavigator(QWidget* context, VaultDownloadDialog* dialog) {
  auto* navigator = context ? engine::Navigator::of(context, true) : nullptr;
  if (!navigator) {
    delete dialog;
    return engine::makeReadyFuture(std::optional<bool>());
  }
  engine::DialogRouteOptions options;
  options.name = QStringLiteral("vaultDownloadDialog");
  options.barrierDismissible = false;
  auto route = engine::makeDialogRoute(dialog, options);
  return navigator->push<bool>(std::move(route));
}

// The host with every empty member filled by its default.
LocalAvailabilityHost effectiveHost() {
  // A copy, so the defaults do not end up in the hooks and a hook set later is seen by the next
  // call.
  LocalAvailabilityHost host = vaultHooks().localAvailability;
  if (!host.sourceIsCurrent) host.sourceIsCurrent = [](QWidget* context) { return context != nullptr; };
  // An empty answer stops ensureLocal(), while false lets it go on without metered use. The
  // default is therefore an engaged false, not an empty one.
  if (!host.confirmSyncNetwork)
    host.confirmSyncNetwork = [](QWidget*, qint64, bool, std::function<bool()>) {
      return engine::makeReadyFuture(std::optional<bool>(false));
    };
  if (!host.networkConnected) host.networkConnected = [] { return std::optional<bool>(); };
  if (!host.requestPull) host.requestPull = [](const std::shared_ptr<AppVault>&) {};
  if (!host.strictICloud) host.strictICloud = [](const std::shared_ptr<AppVault>&) { return false; };
  if (!host.showDialog) host.showDialog = showOnNavigator;
  if (!host.showSnack)
    host.showSnack = [](QWidget*, const QString& message) {
      Diag::log(QStringLiteral("vault item not made local: ") + message, std::nullopt, std::nullopt,
                QStringLiteral("INFO"));
    };
  if (!host.networkPauseLabel) host.networkPauseLabel = defaultPauseLabel;
  // Copies networkPauseLabel, so that member must have its default by now; otherwise a pause could
  // call an empty function.
  if (!host.syncErrorMessage)
    host.syncErrorMessage = [pauseLabel = host.networkPauseLabel](std::exception_ptr error) {
      // A paused network is a pause, never a failure.
      try {
        if (error) std::rethrow_exception(error);
      } catch (const SyncNetworkPaused& paused) {
        return pauseLabel(paused.block());
      } catch (...) {}  // any other failure is a sync failure below
      return texts().syncFailed();
    };
  return host;
}

}  // namespace

QString vaultNetworkPauseLabel(SyncNetworkBlock block) { return effectiveHost().networkPauseLabel(block); }

QString vaultSyncErrorMessage(std::exception_ptr error) { return effectiveHost().syncErrorMessage(error); }

engine::Future<std::optional<bool>> vaultConfirmSyncNetwork(QWidget* context, qint64 bytes, bool notifyOffline,
                                                            std::function<bool()> canContinue) {
  return effectiveHost().confirmSyncNetwork(context, bytes, notifyOffline, std::move(canContinue));
}

SyncNetworkBlock vaultCurrentNetworkBlock() {
  const std::optional<bool> connected = effectiveHost().networkConnected();
  if (!connected) return SyncNetworkBlock::unknown;
  // A working connection still answers restricted: the result names the reason for a pause the
  // caller already knows of, not whether there is one.
  return *connected ? SyncNetworkBlock::restricted : SyncNetworkBlock::offline;
}

namespace {

QCoro::Task<bool> objectIsLocal(std::shared_ptr<AppVault> vault, QString id, QString path) {
  if (!co_await vault->hasObject(id)) co_return false;
  const auto client = ICloudClient::instance();
  const auto downloaded = client->isDownloaded(path, false);
  co_return co_await downloaded;
}

QCoro::Task<bool> ensureLocal(QPointer<QWidget> context, std::shared_ptr<AppVault> vault, VaultItem item,
                              std::function<bool()> canContinue, bool reportErrors) {
  // Read once, so the whole run uses the same callbacks even if the hooks change while it waits.
  const LocalAvailabilityHost host = effectiveHost();
  const auto wanted = [canContinue] { return !canContinue || canContinue(); };
  // Asked again after the waits below, because the widget can be destroyed or its source changed
  // while the coroutine is suspended. The QPointer turns null in the first case.
  const auto current = [context, host, wanted] {
    return !context.isNull() && host.sourceIsCurrent(context.data()) && wanted();
  };
  if (context.isNull() || !wanted()) co_return false;

  std::exception_ptr failure;
  try {
    const QString path = co_await vault->objectPath(item.id);
    if (!current()) co_return false;
    const auto local = vaultObjectIsLocal(vault, item.id, path);
    if (co_await local) co_return current();
    if (!current()) co_return false;

    const auto confirmation =
        host.confirmSyncNetwork(context.data(), static_cast<qint64>(item.size), reportErrors, current);
    const std::optional<bool> allow = co_await confirmation;
    if (!allow) {
      // Thrown to the catch below, which passes it on since reportErrors is false. An unknown
      // connection is not taken for offline and ends in a plain false.
      if (!reportErrors && host.networkConnected() == std::optional<bool>(false))
        throw SyncNetworkPaused(SyncNetworkBlock::offline);
      co_return false;
    }
    if (!current()) co_return false;

    host.requestPull(vault);
    VaultDownloadConfig config;
    config.path = path;
    config.allowMetered = *allow;
    config.strict = host.strictICloud(vault);
    // A finished download is not enough: the vault itself has to know the object before the dialog
    // answers true.
    config.verify = [vault, id = item.id] { return vault->hasObject(id); };
    config.canContinue = current;
    // The attempt starts in this constructor, so path, flags and callbacks have to be set before
    // it. showDialog() must take over the bare pointer, as nothing here deletes it.
    auto* dialog = new VaultDownloadDialog(std::move(config));
    const std::optional<bool> answer = co_await host.showDialog(context.data(), dialog);
    co_return answer.value_or(false);
  } catch (...) {
    failure = std::current_exception();
  }

  if (!reportErrors) std::rethrow_exception(failure);
  if (!current()) co_return false;
  try {
    std::rethrow_exception(failure);
  } catch (const SyncNetworkPaused& paused) {
    host.showSnack(context.data(), host.networkPauseLabel(paused.block()));
  } catch (const std::exception& e) {
    Diag::log(QStringLiteral("vault item could not be made local"), e);
    host.showSnack(context.data(), texts().openFailed());
  } catch (...) {
    host.showSnack(context.data(), texts().openFailed());
  }
  co_return false;
}

// A cloud crossed out, in the error colour of the brightness.
class CloudOffIcon final : public QLabel {
 public:
  explicit CloudOffIcon(QWidget* parent) : QLabel(parent) { setFixedSize(32, 32); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = P::brightness() == Brightness::dark ? QColor(0xFF, 0x9B, 0x9B) : QColor(0xA2, 0x28, 0x28);
    glyphs::cloudOff().paint(p, QRectF(rect()), color);
  }
};

}  // namespace

engine::Future<bool> vaultObjectIsLocal(std::shared_ptr<AppVault> vault, const QString& id, const QString& path) {
  return engine::toFuture(objectIsLocal(std::move(vault), id, path));
}

engine::Future<bool> ensureVaultItemLocal(QWidget* context, std::shared_ptr<AppVault> vault, VaultItem item,
                                          std::function<bool()> canContinue, bool reportErrors) {
  return engine::toFuture(
      ensureLocal(QPointer<QWidget>(context), std::move(vault), std::move(item), std::move(canContinue), reportErrors));
}

// ---- VaultDownloadDialog ---------------------------------------------------------

VaultDownloadDialog::VaultDownloadDialog(VaultDownloadConfig config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
  setObjectName(QStringLiteral("vaultDownloadDialog"));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  // `paths` wins over `path` as soon as it is set, even when empty. Duplicates go: a, b, a becomes
  // a, b, so a file is not requested twice in one attempt.
  const QStringList source = config_.paths ? *config_.paths : QStringList{config_.path};
  for (const QString& path : source)
    if (!paths_.contains(path)) paths_.append(path);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(16);
  spinner_ = new CircularSpinner(36, 4, this);
  spinner_->setAccessibleName(texts().syncDownloading());
  icon_ = new CloudOffIcon(this);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("vaultDownloadMessage"));
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignCenter);
  text_->setFont(textStyle(TextRole::bodyMedium).font);
  column->addWidget(spinner_, 0, Qt::AlignHCenter);
  column->addWidget(icon_, 0, Qt::AlignHCenter);
  column->addWidget(text_);
  auto* footer = new QHBoxLayout;
  footer->setSpacing(12);
  footer->addStretch(1);
  retryButton_ = new QPushButton(texts().retry(), this);
  retryButton_->setObjectName(QStringLiteral("vaultDownloadRetry"));
  cancelButton_ = new QPushButton(texts().cancel(), this);
  cancelButton_->setObjectName(QStringLiteral("vaultDownloadCancel"));
  footer->addWidget(retryButton_);
  footer->addWidget(cancelButton_);
  column->addLayout(footer);
  connect(retryButton_, &QPushButton::clicked, this, &VaultDownloadDialog::retry);
  connect(cancelButton_, &QPushButton::clicked, this, &VaultDownloadDialog::cancel);
  setMinimumWidth(320);
  setMaximumWidth(420);

  // Has to follow the widgets: start() calls refresh(), which touches them.
  start();
  refresh();
}

VaultDownloadDialog::~VaultDownloadDialog() {
  // Both timers hold a bare `this` and must not fire after this point. The flag and the new number
  // make isActive() false for work still under way.
  done_ = true;
  ++attempt_;
  pollTimer_.cancel();
  timeoutTimer_.cancel();
}

VaultDownloadDialog::Phase VaultDownloadDialog::phase() const {
  // Checked first because failed_ stays set when a failed dialog is cancelled.
  if (done_) return Phase::done;
  return failed_ ? Phase::failed : Phase::waiting;
}

QString VaultDownloadDialog::message() const { return failed_ ? error_ : texts().syncDownloading(); }

void VaultDownloadDialog::retry() { start(); }

void VaultDownloadDialog::cancel() { finish(false); }

void VaultDownloadDialog::start() {
  if (done_) return;
  // A retry while an attempt still runs changes nothing; it neither restarts the timer nor
  // requests again.
  if (started_ && !failed_) return;
  started_ = true;
  // fail() raises the number as well, so the first retry is not 2 but 3: the start makes 1, the
  // failure 2, the retry 3.
  const int attempt = ++attempt_;
  pollTimer_.cancel();
  timeoutTimer_.cancel();
  failed_ = false;
  error_.clear();
  // One limit for the requests and the polls of this attempt together; a retry gets the full time
  // again.
  timeoutTimer_ = engine::Clock::instance().singleShot(kAttemptTimeout, [this, attempt] {
    fail(attempt, std::make_exception_ptr(engine::TimeoutException(kAttemptTimeout)));
  });
  refresh();
  engine::spawn(this, requestAll(attempt), QStringLiteral("vault.download.request"));
}

QCoro::Task<> VaultDownloadDialog::requestAll(int attempt) {
  // `guard` covers the code here after a wait; `self` goes to the path tasks, which may still run
  // when the dialog is gone.
  const engine::Guard guard(this);
  const QPointer<VaultDownloadDialog> self(this);
  try {
    const auto requests = pooledMap(
        std::vector<QString>(paths_.begin(), paths_.end()),
        [self, attempt](const QString& path) { return requestPath(self, attempt, path); }, kParallelPaths);
    co_await requests;
  } catch (...) {
    if (guard) fail(attempt, std::current_exception());
    co_return;
  }
  if (!guard || !isActive(attempt)) co_return;
  co_await tick(attempt);
}

// Static, with `self` tested after a wait before it is used, because the dialog can be deleted in
// between. requestAll() does not read the answers: the polls in tick() decide, while an exception
// fails the attempt.
QCoro::Task<bool> VaultDownloadDialog::requestPath(QPointer<VaultDownloadDialog> self, int attempt, QString path) {
  const auto client = ICloudClient::instance();
  if (!self || !self->isActive(attempt) || !self->canWait()) co_return false;
  if (attempt > 1 && self->config_.isPathReady) {  // a retry: a path already there needs no new request
    const auto isPathReady = self->config_.isPathReady;
    const bool downloaded = co_await client->downloadStatus(path);
    if (!self || !self->isActive(attempt)) co_return false;
    if (downloaded) {
      const auto asked = isPathReady(path);
      const bool ready = co_await asked;
      if (!self || !self->isActive(attempt)) co_return false;
      if (ready) co_return true;
    }
  }
  const bool allowMetered = self->config_.allowMetered;
  const bool strict = self->config_.strict;
  co_await client->download(path, allowMetered, strict);
  co_return true;
}

QCoro::Task<> VaultDownloadDialog::tick(int attempt) {
  const engine::Guard guard(this);
  if (!isActive(attempt)) co_return;
  if (!canWait()) {
    finish(false);
    co_return;
  }
  auto client = ICloudClient::instance();
  bool ready = false;
  try {
    const auto polled = pooledMap(
        std::vector<QString>(paths_.begin(), paths_.end()),
        [client](const QString& path) { return client->downloadStatus(path); }, kParallelPaths);
    const std::vector<bool> statuses = co_await polled;
    if (!guard || !isActive(attempt)) co_return;
    // True for an empty list too, so with no paths verify alone decides.
    if (std::all_of(statuses.begin(), statuses.end(), [](bool downloaded) { return downloaded; })) {
      ready = true;
      if (config_.verify) {
        const auto verified = config_.verify();
        // False here is no failure: the dialog polls on and verify is asked again until the
        // attempt times out.
        ready = co_await verified;
      }
    }
  } catch (...) {
    if (guard) fail(attempt, std::current_exception());
    co_return;
  }
  if (!guard || !isActive(attempt)) co_return;
  if (!canWait()) {
    finish(false);
    co_return;
  }
  if (ready)
    finish(true);
  else
    scheduleTick(attempt);
}

// One shot, set when the previous poll has answered, so the polls of an attempt do not overlap. At
// 700 ms apart, at most 171 follow the first within 120 s (120000 / 700 = 171.4).
void VaultDownloadDialog::scheduleTick(int attempt) {
  pollTimer_ = engine::Clock::instance().singleShot(
      kPollInterval, [this, attempt] { engine::spawn(this, tick(attempt), QStringLiteral("vault.download.poll")); });
}

bool VaultDownloadDialog::canWait() const {
  if (config_.canContinue && !config_.canContinue()) return false;
  const engine::Route* route = engine::Route::of(this);
  // No route counts as current: the first attempt starts before the dialog is pushed and would
  // otherwise end at once.
  return !route || route->isCurrent();
}

void VaultDownloadDialog::finish(bool result) {
  if (done_) return;
  // Set before the signal and the pop, so a slot that calls cancel() or a route change that leads
  // back here stops at the check above.
  done_ = true;
  ++attempt_;
  pollTimer_.cancel();
  timeoutTimer_.cancel();
  refresh();
  emit finished(result);
  engine::Route* route = engine::Route::of(this);
  if (!route || !route->isActive()) return;
  engine::Navigator* navigator = route->navigator();
  // pop() takes the route on top, so a covered dialog removes its own route instead of closing
  // what covers it.
  if (route->isCurrent())
    navigator->pop(result);
  else
    navigator->removeRoute(route);
}

void VaultDownloadDialog::fail(int attempt, std::exception_ptr error) {
  // The first failure wins: the number moves on here, so a timeout and a late request error of one
  // attempt do not both show.
  if (!isActive(attempt)) return;
  ++attempt_;
  pollTimer_.cancel();
  timeoutTimer_.cancel();
  failed_ = true;
  const LocalAvailabilityHost host = effectiveHost();
  try {
    std::rethrow_exception(error);
  } catch (const engine::TimeoutException&) {
    error_ = texts().downloadTimedOut();
  } catch (const SyncNetworkPaused& paused) {
    error_ = host.networkPauseLabel(paused.block());
  } catch (...) {
    error_ = host.syncErrorMessage(error);
  }
  refresh();
}

void VaultDownloadDialog::watchRoute() {
  engine::Route* route = engine::Route::of(this);
  // Called from showEvent(), since the constructor runs before the dialog is on a route. Showing
  // it again on the same route must not connect twice.
  if (!route || route_ == route) return;
  route_ = route;
  connect(route, &engine::Route::currentChanged, this, [this](bool current) {
    if (current || done_ || closeQueued_) return;
    // Something was pushed over the dialog: it closes with false.
    closeQueued_ = true;
    // The route is not closed from inside its own signal; the close waits for the frame to end,
    // and the dialog may be gone by then.
    engine::FrameScheduler::instance().addPostFrameCallback([self = QPointer<VaultDownloadDialog>(this)] {
      if (!self) return;
      self->closeQueued_ = false;
      if (!self->done_) self->finish(false);
    });
  });
}

void VaultDownloadDialog::refresh() {
  const bool failed = failed_ && !done_;
  spinner_->setVisible(!failed);
  spinner_->setColor(P::brass());
  icon_->setVisible(failed);
  text_->setText(message());
  QPalette palette = text_->palette();
  palette.setColor(QPalette::WindowText, P::text());
  text_->setPalette(palette);
  retryButton_->setVisible(failed);
  // Text buttons in the accent, like the actions of every dialog.
  const QString buttonStyle =
      QStringLiteral(
          "QPushButton { background: transparent; border: none; border-radius: 8px; padding: 8px 12px;"
          " color: %1; } QPushButton:hover { background: %2; } QPushButton:focus { background: %2; }")
          .arg(P::brass().name(QColor::HexArgb), P::selection().name(QColor::HexArgb));
  for (QPushButton* button : {retryButton_, cancelButton_}) {
    button->setStyleSheet(buttonStyle);
    button->setFont(textStyle(TextRole::labelLarge).font);
    button->setCursor(Qt::PointingHandCursor);
  }
  update();
}

void VaultDownloadDialog::keyPressEvent(QKeyEvent* event) {
  // A held key repeats: an Escape that was pressed for something else must not cancel this dialog
  // as well.
  if (event->key() == Qt::Key_Escape && !event->isAutoRepeat()) {
    cancel();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void VaultDownloadDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  watchRoute();
}

void VaultDownloadDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(P::surfaceEdge(), 1));
  p.setBrush(P::dialogSurface());
  // The 1 px pen is centred on the outline, so half a pixel inwards keeps it inside the widget. At
  // a width of 320 the outline runs from 0.5 to 319.5.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
}

}  // namespace orlimar
