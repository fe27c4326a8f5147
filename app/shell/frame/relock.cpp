#include "shell/frame/relock.h"

#include "engine/async/combinators.h"
#include "engine/async/spawn.h"
#include "engine/ui/image_cache.h"
#include "session/session_flags.h"
#include "session/session.h"
#include "shell/feedback/shell_hooks.h"
#include "vault/bridge/native_handles.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <vector>

namespace orlimar {

namespace {

// Runs one step; a failure is reported and never stops the teardown, so no
// later step can be skipped by an earlier one.
template<typename F>
void guarded(const QString& what, F&& step) {
  try {
    step();
  } catch (...) {
    engine::reportFailure(QStringLiteral("relock teardown: ") + what, std::current_exception());
  }
}

void runReset(const char* name, const std::function<void()>& reset) {
  if (reset) guarded(QLatin1String(name), reset);
}

// One pre-close step, awaited; its failure is logged, never passed on.
QCoro::Task<> settleStep(RelockPreCloseStep step) {
  try {
    co_await step();
  } catch (...) {
    engine::reportFailure(QStringLiteral("relock teardown: pre-close step"), std::current_exception());
  }
}

QCoro::Task<> awaitSteps(engine::Future<void> all) {
  try {
    co_await engine::withTimeout(all, kRelockPreCloseTimeout);
  } catch (...) {
    // Only the timeout can fail here: the steps themselves never fail.
    engine::reportFailure(QStringLiteral("relock teardown: pre-close steps"), std::current_exception());
  }
}

engine::Future<void>& preCloseInFlight() {
  static engine::Future<void> stage;
  return stage;
}

// Calls every registered step and answers a future that completes when all
// of them did or the timeout passed; invalid when none is registered. Joins
// a stage that is still running.
engine::Future<void> preCloseStage() {
  engine::Future<void>& inFlight = preCloseInFlight();
  if (inFlight.isValid() && !inFlight.isFinished()) return inFlight;
  std::vector<RelockPreCloseStep> steps = relockPreCloseSteps();
  if (steps.empty()) return {};
  std::vector<engine::Future<void>> settled;
  settled.reserve(steps.size());
  for (RelockPreCloseStep& step : steps) settled.push_back(engine::toFuture(settleStep(std::move(step))));
  inFlight = engine::toFuture(awaitSteps(engine::whenAll(std::move(settled))));
  return inFlight;
}

engine::Future<void> closeSession() {
  guarded(QStringLiteral("derived media"), [] { derivedMediaChanged().setValue(std::nullopt); });
  const RelockResets& resets = shellHooks().relock;
  runReset("revokeLeases", resets.revokeLeases);
  runReset("removePrivateCopies", resets.removePrivateCopies);
  runReset("integrityReset", resets.integrityReset);
  runReset("dedupeIndexReset", resets.dedupeIndexReset);
  runReset("thumbColorReset", resets.thumbColorReset);
  guarded(QStringLiteral("sync controller"), [] {
    // Cleared before dispose runs, so a failing dispose still leaves it cleared.
    if (auto controller = std::exchange(appSyncController(), nullptr)) controller->dispose();
  });
  runReset("stopMirror", resets.stopMirror);
  guarded(QStringLiteral("mirror"), [] {
    auto mirror = appMirror();
    setAppMirror(nullptr);
    if (mirror) mirror->dispose();
  });
  guarded(QStringLiteral("unlocked flag"), [] { appUnlocked().setValue(false); });
  std::shared_ptr<AppVault> vault = std::exchange(appVault(), nullptr);
  appVaultDamage().clear();
  guarded(QStringLiteral("image cache"), [] { engine::ImageCache::instance().clear(); });
  runReset("audioSessionReset", resets.audioSessionReset);
  runReset("clearPinyinCache", resets.clearPinyinCache);
  runReset("disposeVisualSearch", resets.disposeVisualSearch);
  runReset("clearMapCaches", resets.clearMapCaches);

  if (!vault) return engine::makeReadyFuture();
  try {
    return vault->close();
  } catch (...) {
    return engine::makeFailedFuture<void>(std::current_exception());
  }
}

QCoro::Task<> closeSessionAfter(engine::Future<void> stage) {
  co_await stage;
  co_await closeSession();
}

}  // namespace

engine::Future<void> relockTeardown() {
  const engine::Future<void> stage = preCloseStage();
  if (!stage.isValid() || stage.isFinished()) return closeSession();
  return engine::toFuture(closeSessionAfter(stage));
}

}  // namespace orlimar
