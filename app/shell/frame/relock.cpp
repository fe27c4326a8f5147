#include "shell/frame/relock.h"

#include "engine/async/spawn.h"
#include "session/session_flags.h"
#include "session/session.h"
#include "shell/feedback/shell_hooks.h"
#include "vault/bridge/native_handles.h"

#include <QString>

#include <exception>
#include <memory>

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

}  // namespace

engine::Future<void> relockTeardown() {
  guarded(QStringLiteral("derived media"), [] { derivedMediaChanged().setValue(std::nullopt); });
  const RelockResets& resets = shellHooks().relock;
  runReset("revokeLeases", resets.revokeLeases);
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
  runReset("audioSessionReset", resets.audioSessionReset);
  runReset("clearPinyinCache", resets.clearPinyinCache);
  runReset("disposeVisualSearch", resets.disposeVisualSearch);

  if (!vault) return engine::makeReadyFuture();
  try {
    return vault->close();
  } catch (...) {
    return engine::makeFailedFuture<void>(std::current_exception());
  }
}

}  // namespace orlimar
