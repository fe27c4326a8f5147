/*
 * Tracks overlapping long tasks as one busy flag and lends a single progress display to one task
 * at a time. A BusyHold enters on creation and leaves on release; the flag turns on with the first
 * hold and off with the last. Progress users wait in a coroutine until the current holder leaves.
 * reset() abandons both at once by raising two epochs, so holds and waiters from before it have no
 * further effect. The helpers at the end keep the device awake while busy and show refusals and
 * failures as snacks.
 */
#include "shell/feedback/app_busy.h"

#include "engine/platform/keep_awake.h"
#include "engine/ui/scope.h"
#include "l10n/app_localizations.h"
#include "settings/diag.h"
#include "shell/feedback/feedback_support.h"
#include "shell/feedback/snack_bar.h"

#include <algorithm>

namespace orlimar {

namespace detail {

// The only way to read an exception_ptr is to throw it again. A null pointer and a type not
// derived from std::exception both give the generic text, so callers need no checks.
QString failureText(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("unknown error");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace detail

// ---- BusyHold ------------------------------------------------------------------

BusyHold::BusyHold(BusyHold&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      alive_(std::move(other.alive_)),
      token_(other.token_),
      label_(std::move(other.label_)) {}

BusyHold& BusyHold::operator=(BusyHold&& other) noexcept {
  if (this != &other) {
    // Gives back the hold this object already has; overwriting it would leave the depth one too
    // high and the app busy. The self-check above keeps a self-move from dropping its own hold.
    release();
    state_ = std::exchange(other.state_, nullptr);
    alive_ = std::move(other.alive_);
    token_ = other.token_;
    label_ = std::move(other.label_);
  }
  return *this;
}

BusyHold::~BusyHold() { release(); }

void BusyHold::release() {
  // Taking the pointer out first makes a second release() do nothing, so an explicit release
  // followed by the destructor counts once. The expiry test covers a hold that outlives the state.
  AppBusyState* state = std::exchange(state_, nullptr);
  if (state && !alive_.expired()) state->leave(token_, label_);
}

// ---- Busy ------------------------------------------------------------------------

AppBusyState::AppBusyState(engine::FrameScheduler& frames) : frames_(frames) {
  // The refusal is a neutral snack on the caller's screen.
  refusalHook_ = [](QWidget* context, const std::optional<QString>& oldestLabel) {
    showVaultSnack(context, busyRefusalText(AppLocalizations::current(), oldestLabel));
  };
}

AppBusyState::~AppBusyState() {
  // Must come before the wake-up, and it also tells remaining BusyHold objects not to call leave()
  // on this object.
  alive_.reset();
  // Wake the waiters of the slot; they see that the state is gone.
  if (release_) release_->setValue();
}

AppBusyState& AppBusyState::instance() {
  static AppBusyState state;
  return state;
}

QStringList AppBusyState::labels() const {
  QStringList out;
  for (const auto& [label, count] : labels_) out << label;
  return out;
}

// Equal labels share one entry with a count. Entering A, B, A gives A 2 and B 1 at depth 3, with A
// still in front as the oldest. Holds without a label count in the depth only. The returned epoch
// is the token that leave() compares.
qint64 AppBusyState::enter(const std::optional<QString>& label) {
  if (label) {
    auto it = std::find_if(labels_.begin(), labels_.end(), [&](const auto& e) { return e.first == *label; });
    if (it == labels_.end()) {
      labels_.emplace_back(*label, 1);
    } else {
      ++it->second;
    }
  }
  // Only the step from 0 to 1 publishes busy; nested holds just raise the depth.
  if (depth_++ == 0) importing_.setValue(true);
  return epoch_.value();
}

void AppBusyState::leave(qint64 token, const std::optional<QString>& label) {
  if (token != epoch_.value()) return;  // entered before a reset
  if (label) {
    auto it = std::find_if(labels_.begin(), labels_.end(), [&](const auto& e) { return e.first == *label; });
    if (it != labels_.end() && --it->second <= 0) labels_.erase(it);
  }
  // When the last hold leaves, the label and mode are cleared along with the flag, so no stale
  // progress text remains.
  if (--depth_ <= 0) {
    depth_ = 0;
    labels_.clear();
    importing_.setValue(false);
    progressLabel_.setValue(QString());
    progressMode_.setValue(std::nullopt);
  }
}

BusyHold AppBusyState::hold(std::optional<QString> label) {
  const qint64 token = enter(label);
  return BusyHold(this, alive_, token, std::move(label));
}

void AppBusyState::reset() {
  progressReset();
  // Raising the epoch turns every outstanding hold's token stale. Their later leave() calls return
  // early and cannot lower the depth of work begun after the reset.
  epoch_.setValue(epoch_.value() + 1);
  const qint64 epoch = epoch_.value();
  depth_ = 0;
  labels_.clear();
  // When the probe reports true, the idle values are published after the frame instead of at once.
  // Until then importing_ keeps its value although the depth is already 0. The extra frame request
  // makes sure the callback gets its turn.
  if (frameProbe_ && frameProbe_()) {
    std::weak_ptr<bool> alive = alive_;
    frames_.addPostFrameCallback([this, alive, epoch] {
      if (!alive.expired()) publishIdle(epoch);
    });
    frames_.requestFrame();
    return;
  }
  publishIdle(epoch);
}

void AppBusyState::publishIdle(qint64 epoch) {
  // Work may have started, or another reset may have happened, before a delayed call arrives.
  // Either one makes this call obsolete, and publishing idle would then hide a running task.
  if (epoch_.value() != epoch || depth_ != 0) return;
  if (auto run = activeImport_.value()) run->stop();
  activeImport_.setValue(nullptr);
  importing_.setValue(false);
  progress_.setValue(0.0);
  progressLabel_.setValue(QString());
  progressMode_.setValue(std::nullopt);
}

// True means the caller must not go ahead, and the refusal has already been handed to the hook.
// The label passed on is the oldest one still held, or empty when all holds are unlabelled.
bool AppBusyState::blockLibraryOpIfBusy(QWidget* context) {
  if (!importing_.value()) return false;
  std::optional<QString> oldest;
  if (!labels_.empty()) oldest = labels_.front().first;
  if (refusalHook_) refusalHook_(context, oldest);
  return true;
}

// ---- Progress slot ---------------------------------------------------------------------

engine::Future<std::optional<qint64>> AppBusyState::progressEnter(GalleryMode mode) {
  return engine::toFuture(waitForSlot(alive_, this, mode));
}

QCoro::Task<std::optional<qint64>> AppBusyState::waitForSlot(std::weak_ptr<bool> alive, AppBusyState* self,
                                                             GalleryMode mode) {
  // Remembered before waiting, so a waiter can tell that progressReset() ran in the meantime and
  // give up with an empty result.
  const qint64 epoch = self->progressEpoch_;
  // A loop, because several waiters wake on one release and the first to resume takes the slot.
  // The others find a holder again and wait on its new promise. The alive check comes first after
  // each wait, since self may be gone by then.
  while (self->holder_) {
    const engine::Future<void> released = self->release_->future();
    co_await released;
    if (alive.expired()) co_return std::nullopt;
    if (self->progressEpoch_ != epoch) co_return std::nullopt;
  }
  // Tokens only count up, so a former holder's token never matches a later one. holder_ and
  // release_ are set and cleared together, which lets waiters use release_ whenever there is a
  // holder.
  const qint64 token = ++self->tokenSequence_;
  self->holder_ = token;
  self->release_.emplace();
  self->progress_.setValue(0.0);
  self->progressLabel_.setValue(QString());
  self->progressMode_.setValue(mode);
  co_return token;
}

void AppBusyState::progressLeave(qint64 token) {
  if (holder_ != token) return;
  holder_.reset();
  // The promise is moved out and fulfilled last. A waiter resumed by it may take the slot and
  // store its own promise, label and mode, which later clean-up here would wipe.
  std::optional<engine::Promise<void>> release = std::exchange(release_, std::nullopt);
  progressLabel_.setValue(QString());
  progressMode_.setValue(std::nullopt);
  if (release) release->setValue();
}

void AppBusyState::progressReset() {
  // Raised before the wake-up, so waiters see the change and return empty instead of taking the
  // freed slot.
  ++progressEpoch_;
  holder_.reset();
  std::optional<engine::Promise<void>> release = std::exchange(release_, std::nullopt);
  if (release) release->setValue();
}

// ---- Helpers ------------------------------------------------------------------------------

bool shouldShowAppProgress(bool busy, const QString& progressLabel, GalleryMode askingMode,
                           const std::optional<GalleryMode>& progressMode) {
  // An empty mode equals no asking mode, so nothing shows while the slot is free.
  return busy && progressMode == askingMode && !progressLabel.isEmpty();
}

QString busyRefusalText(const AppLocalizations& texts, const std::optional<QString>& oldestLabel) {
  return oldestLabel ? texts.busyTask(*oldestLabel) : texts.busyImporting();
}

engine::Subscription keepAwakeWhileBusy(engine::ValueNotifier<bool>& busy, engine::KeepAwake& keepAwake) {
  auto token = std::make_shared<engine::KeepAwake::Token>();
  // The listener handles changes; work that is already running needs the token now.
  if (busy.value()) *token = keepAwake.acquire();
  // The notifier and keepAwake are captured by reference and must outlive the returned
  // subscription. The token is shared with that subscription, so ending it can release what the
  // listener acquired.
  auto sub = std::make_shared<engine::Subscription>(busy.listen([token, &keepAwake](const bool& on) {
    if (on && !token->isHeld()) {
      *token = keepAwake.acquire();
    } else if (!on) {
      token->release();
    }
  }));
  return engine::Subscription([token, sub] {
    // Cancelled before the release, so the listener cannot acquire the token again afterwards.
    sub->cancel();
    token->release();
  });
}

void showNeutralSnack(QWidget* context, const QString& message) {
  const NeutralSnackPresenter* presenter = engine::Scope<NeutralSnackPresenter>::of(context);
  // A presenter found in the context's scope takes over the display; without one the standard
  // snack is used.
  if (presenter && presenter->show) {
    presenter->show(context, message);
  } else {
    showVaultSnack(context, message);
  }
}

namespace detail {

void reportRunFailure(const QPointer<QWidget>& context, const std::exception_ptr& error, const QString& failureMessage,
                      const std::function<bool()>& isCurrent) {
  // Logged before the checks below, so a failure leaves a trace even when its screen is gone or no
  // longer current. An empty isCurrent counts as current.
  Diag::log(QStringLiteral("操作失败: ") + failureText(error));
  if (!context) return;
  if (isCurrent && !isCurrent()) return;
  showNeutralSnack(context.data(), failureMessage);
}

}  // namespace detail

}  // namespace orlimar
