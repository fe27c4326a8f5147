#include "shell/frame/relock.h"

#include "engine/async/spawn.h"
#include "session/session_flags.h"
#include "session/session.h"
#include "vault/bridge/native_handles.h"

#include <QString>

#include <array>
#include <exception>
#include <memory>

namespace orlimar {

namespace {

constexpr std::size_t kStepCount = static_cast<std::size_t>(RelockStep::disposeVisualSearch) + 1;

std::array<std::function<void()>, kStepCount>& resets() {
  static std::array<std::function<void()>, kStepCount> table;
  return table;
}

QString stepName(RelockStep step) {
  switch (step) {
    case RelockStep::revokeLeases: return QStringLiteral("revokeLeases");
    case RelockStep::integrityReset: return QStringLiteral("integrityReset");
    case RelockStep::dedupeIndexReset: return QStringLiteral("dedupeIndexReset");
    case RelockStep::thumbColorReset: return QStringLiteral("thumbColorReset");
    case RelockStep::stopMirror: return QStringLiteral("stopMirror");
    case RelockStep::audioSessionReset: return QStringLiteral("audioSessionReset");
    case RelockStep::clearPinyinCache: return QStringLiteral("clearPinyinCache");
    case RelockStep::disposeVisualSearch: return QStringLiteral("disposeVisualSearch");
  }
  return {};
}

// Runs one step; a failure is reported and never stops the teardown, so no
// later step can be skipped by an earlier one.
template <typename F>
void guarded(const QString& what, F&& step) {
  try {
    step();
  } catch (...) {
    engine::reportFailure(QStringLiteral("relock teardown: ") + what, std::current_exception());
  }
}

void runReset(RelockStep step) {
  const auto& reset = resets()[static_cast<std::size_t>(step)];
  if (reset) guarded(stepName(step), reset);
}

}  // namespace

void setRelockReset(RelockStep step, std::function<void()> reset) {
  resets()[static_cast<std::size_t>(step)] = std::move(reset);
}

engine::Future<void> relockTeardown() {
  guarded(QStringLiteral("derived media"), [] { derivedMediaChanged().setValue(std::nullopt); });
  runReset(RelockStep::revokeLeases);
  runReset(RelockStep::integrityReset);
  runReset(RelockStep::dedupeIndexReset);
  runReset(RelockStep::thumbColorReset);
  guarded(QStringLiteral("sync controller"), [] {
    // Cleared before dispose runs, so a failing dispose still leaves it cleared.
    if (auto controller = std::exchange(appSyncController(), nullptr)) controller->dispose();
  });
  runReset(RelockStep::stopMirror);
  guarded(QStringLiteral("mirror"), [] {
    auto mirror = appMirror();
    setAppMirror(nullptr);
    if (mirror) mirror->dispose();
  });
  guarded(QStringLiteral("unlocked flag"), [] { appUnlocked().setValue(false); });
  std::shared_ptr<AppVault> vault = std::exchange(appVault(), nullptr);
  runReset(RelockStep::audioSessionReset);
  runReset(RelockStep::clearPinyinCache);
  runReset(RelockStep::disposeVisualSearch);

  if (!vault) return engine::makeReadyFuture();
  try {
    return vault->close();
  } catch (...) {
    return engine::makeFailedFuture<void>(std::current_exception());
  }
}

}  // namespace orlimar
