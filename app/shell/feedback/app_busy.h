#pragma once

// The app-wide busy state, the progress slot and the helpers of long library
// operations.
//
//   // a long operation: marks the app busy under a label while it runs
//   // (build the future in its own statement: g++ 12 destroys temporaries
//   // made inside a co_await expression twice)
//   auto busy = withBusy([&] { return importFiles(files); }, tr("Import"));
//   co_await busy;
//
//   // a second one refuses with a snack naming the oldest running label
//   if (blockLibraryOpIfBusy(this)) co_return;
//
//   // the gallery's progress line
//   auto token = co_await appProgressEnter(GalleryMode::media);
//   if (!token) co_return;                     // the slot was reset meanwhile
//   appProgress().setValue(0.5);
//   appProgressLeave(*token);
//
// Everything here runs on the UI thread.

#include "engine/async/awaitable.h"
#include "engine/async/frame_scheduler.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace orlimar {

class AppLocalizations;

namespace engine {
class KeepAwake;
}

// The gallery section whose progress is shown.
enum class GalleryMode { media, files };

// A running import, stopped when the busy state is reset.
class ActiveImport {
 public:
  virtual ~ActiveImport() = default;
  virtual void stop() = 0;
};

class AppBusyState;

// A holder inside the busy state: leaves (with its token and label) when
// released or destroyed. Move-only.
class [[nodiscard]] BusyHold {
 public:
  BusyHold() = default;
  BusyHold(BusyHold&& other) noexcept;
  BusyHold& operator=(BusyHold&& other) noexcept;
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold();

  void release();
  bool isHeld() const { return state_ != nullptr; }
  qint64 token() const { return token_; }

 private:
  friend class AppBusyState;
  BusyHold(AppBusyState* state, std::weak_ptr<bool> alive, qint64 token, std::optional<QString> label)
      : state_(state), alive_(std::move(alive)), token_(token), label_(std::move(label)) {}

  AppBusyState* state_ = nullptr;
  std::weak_ptr<bool> alive_;
  qint64 token_ = 0;
  std::optional<QString> label_;
};

class AppBusyState {
 public:
  // Shows the refusal of blockLibraryOpIfBusy on context: a snack in the
  // neutral tone with busyRefusalText of the oldest held label (none: no
  // label is held).
  using RefusalHook = std::function<void(QWidget* context, const std::optional<QString>& oldestLabel)>;

  explicit AppBusyState(engine::FrameScheduler& frames = engine::FrameScheduler::instance());
  ~AppBusyState();
  AppBusyState(const AppBusyState&) = delete;
  AppBusyState& operator=(const AppBusyState&) = delete;

  // The application's busy state.
  static AppBusyState& instance();

  // ---- Busy -------------------------------------------------------------------

  // True while at least one holder is inside (appImporting).
  engine::ValueNotifier<bool>& importing() { return importing_; }
  // Grows by one with every reset (appBusyEpoch). A holder's token is the
  // epoch at its entry; long-running pages keep the epoch of their creation
  // and stop when it has moved.
  engine::ValueNotifier<qint64>& epoch() { return epoch_; }
  int depth() const { return depth_; }
  // The labels held now, oldest first.
  QStringList labels() const;

  qint64 enter(const std::optional<QString>& label = std::nullopt);
  // Does nothing for a token of an earlier epoch; never takes the depth
  // below zero.
  void leave(qint64 token, const std::optional<QString>& label = std::nullopt);
  BusyHold hold(std::optional<QString> label = std::nullopt);

  // Enters with label, awaits action(), and leaves again whether it succeeded
  // or failed; answers its result or passes its failure on unchanged.
  template<typename F>
  QCoro::Task<detail::ActionResult<F>> withBusy(F action, std::optional<QString> label = std::nullopt) {
    BusyHold hold = this->hold(std::move(label));
    co_return co_await action();
  }

  // Ends every hold: a new epoch, depth zero, no labels, the progress slot
  // reset; then publishes idle (stops the active import, clears the busy
  // flag and the progress) unless someone entered meanwhile. During a frame
  // the publication waits for the frame's end.
  void reset();

  // When the app is busy: shows the refusal on context and answers true.
  bool blockLibraryOpIfBusy(QWidget* context);
  void setRefusalHook(RefusalHook hook) { refusalHook_ = std::move(hook); }

  // Tells whether a frame is being drawn right now (the runner installs it);
  // none: never.
  void setFrameInProgressProbe(std::function<bool()> probe) { frameProbe_ = std::move(probe); }

  // The running import that a reset stops.
  engine::ValueNotifier<std::shared_ptr<ActiveImport>>& activeImport() { return activeImport_; }

  // ---- Progress slot --------------------------------------------------------------

  engine::ValueNotifier<double>& progress() { return progress_; }
  engine::ValueNotifier<QString>& progressLabel() { return progressLabel_; }
  engine::ValueNotifier<std::optional<GalleryMode>>& progressMode() { return progressMode_; }

  // Waits until the slot is free and takes it: answers the holder's token,
  // or none when the slot was reset while waiting. Waiters are served in
  // the order they began to wait.
  engine::Future<std::optional<qint64>> progressEnter(GalleryMode mode);
  void progressLeave(qint64 token);
  void progressReset();
  bool progressBusy() const { return holder_.has_value(); }

 private:
  friend class BusyHold;

  void publishIdle(qint64 epoch);
  static QCoro::Task<std::optional<qint64>> waitForSlot(std::weak_ptr<bool> alive, AppBusyState* self,
                                                        GalleryMode mode);

  engine::FrameScheduler& frames_;
  engine::ValueNotifier<bool> importing_{false};
  engine::ValueNotifier<qint64> epoch_{0};
  int depth_ = 0;
  std::vector<std::pair<QString, int>> labels_;  // insertion order
  RefusalHook refusalHook_;
  std::function<bool()> frameProbe_;
  engine::ValueNotifier<std::shared_ptr<ActiveImport>> activeImport_;

  engine::ValueNotifier<double> progress_{0.0};
  engine::ValueNotifier<QString> progressLabel_;
  engine::ValueNotifier<std::optional<GalleryMode>> progressMode_;
  std::optional<qint64> holder_;
  qint64 tokenSequence_ = 0;
  qint64 progressEpoch_ = 0;
  std::optional<engine::Promise<void>> release_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- The application's state, by the names the screens use ----------------------------

inline engine::ValueNotifier<bool>& appImporting() { return AppBusyState::instance().importing(); }
inline qint64 appBusyEpoch() { return AppBusyState::instance().epoch().value(); }
inline qint64 appBusyEnter(const std::optional<QString>& label = std::nullopt) {
  return AppBusyState::instance().enter(label);
}
inline void appBusyLeave(qint64 token, const std::optional<QString>& label = std::nullopt) {
  AppBusyState::instance().leave(token, label);
}
inline void appBusyReset() { AppBusyState::instance().reset(); }
inline bool blockLibraryOpIfBusy(QWidget* context) { return AppBusyState::instance().blockLibraryOpIfBusy(context); }

template<typename F>
QCoro::Task<detail::ActionResult<F>> withBusy(F action, std::optional<QString> label = std::nullopt) {
  return AppBusyState::instance().withBusy(std::move(action), std::move(label));
}

inline engine::ValueNotifier<double>& appProgress() { return AppBusyState::instance().progress(); }
inline engine::ValueNotifier<QString>& appProgressLabel() { return AppBusyState::instance().progressLabel(); }
inline engine::ValueNotifier<std::optional<GalleryMode>>& appProgressMode() {
  return AppBusyState::instance().progressMode();
}
inline engine::Future<std::optional<qint64>> appProgressEnter(GalleryMode mode) {
  return AppBusyState::instance().progressEnter(mode);
}
inline void appProgressLeave(qint64 token) { AppBusyState::instance().progressLeave(token); }
inline void appProgressReset() { AppBusyState::instance().progressReset(); }
inline bool appProgressBusy() { return AppBusyState::instance().progressBusy(); }

// Whether a gallery of askingMode shows the progress line.
bool shouldShowAppProgress(bool busy, const QString& progressLabel, GalleryMode askingMode,
                           const std::optional<GalleryMode>& progressMode);

// The refusal text of blockLibraryOpIfBusy for the oldest held label.
QString busyRefusalText(const AppLocalizations& texts, const std::optional<QString>& oldestLabel);

// Keeps the display awake while `busy` is true (also when it is true now);
// cancelling the subscription lets go.
engine::Subscription keepAwakeWhileBusy(engine::ValueNotifier<bool>& busy, engine::KeepAwake& keepAwake);

// ---- runOrSnack ---------------------------------------------------------------------------

// Shows the neutral messages of the screens below the widget that provides it
// (engine::Scope): tests record them there.
struct NeutralSnackPresenter {
  std::function<void(QWidget* context, const QString& message)> show;
};

// Shows a short message in the neutral tone on context's screen: through the
// NeutralSnackPresenter above context, else showVaultSnack.
void showNeutralSnack(QWidget* context, const QString& message);

namespace detail {
// Logs the failure and, while context lives and isCurrent holds, shows
// failureMessage as a neutral snack.
void reportRunFailure(const QPointer<QWidget>& context, const std::exception_ptr& error, const QString& failureMessage,
                      const std::function<bool()>& isCurrent);

template<typename T>
struct RunOrSnackResultOf {
  using type = std::optional<T>;
};
template<>
struct RunOrSnackResultOf<void> {
  using type = bool;
};
}  // namespace detail

// The result of runOrSnack: the action's value, or none when it did not run
// or failed (true / false for an action without a value).
template<typename T>
using RunOrSnackResult = typename detail::RunOrSnackResultOf<T>::type;

// Runs action while isCurrent holds (none: always). A failure is logged and,
// while context lives and isCurrent still holds, shown as failureMessage in a
// neutral snack; the caller gets none and never the failure.
template<typename F>
QCoro::Task<RunOrSnackResult<detail::ActionResult<F>>> runOrSnack(QWidget* context, F action, QString failureMessage,
                                                                  std::function<bool()> isCurrent = {}) {
  using T = detail::ActionResult<F>;
  if (isCurrent && !isCurrent()) co_return RunOrSnackResult<T>{};
  const QPointer<QWidget> ctx(context);
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await action();
      co_return true;
    } else {
      co_return co_await action();
    }
  } catch (...) {
    error = std::current_exception();
  }
  detail::reportRunFailure(ctx, error, failureMessage, isCurrent);
  co_return RunOrSnackResult<T>{};
}

}  // namespace orlimar
