/*
 * Stores the flags and marks that the lock and authentication code share. The observable ones are
 * function-local statics returned by reference, so that readers listen to the very notifier that
 * writers set. The lock counter and the quiet mark are plain integers: changing them notifies
 * nobody, and callers have to compare or read them again.
 */
#include "session/session_flags.h"

#include "engine/async/clock.h"

namespace orlimar {

namespace {

constexpr std::int64_t kSheetOpenQuietMs = 120000;
constexpr std::int64_t kSheetClosedQuietMs = 3000;

std::int64_t g_systemLockGen = 0;
std::int64_t g_authSheetQuietUntil = 0;

// Wall-clock milliseconds: the clock's microseconds divided by 1000, rounded
// towards minus infinity (QDateTime already keeps whole milliseconds).
std::int64_t wallNowMs() { return engine::Clock::instance().wallNow().toMSecsSinceEpoch(); }

}  // namespace

engine::ValueNotifier<bool>& appUnlocked() {
  static engine::ValueNotifier<bool> unlocked(false);
  return unlocked;
}

engine::ValueNotifier<bool>& appPrivacyLocked() {
  static engine::ValueNotifier<bool> locked(false);
  return locked;
}

std::int64_t systemLockGen() { return g_systemLockGen; }

std::int64_t advanceSystemLockGen() { return ++g_systemLockGen; }

std::int64_t authSheetQuietUntil() { return g_authSheetQuietUntil; }

std::int64_t authSheetBegin() {
  g_authSheetQuietUntil = wallNowMs() + kSheetOpenQuietMs;
  return g_authSheetQuietUntil;
}

std::int64_t authSheetEnd() {
  // Replaces the mark, even with an earlier one: a sheet opened at 1,000,000 sets 1,120,000, and
  // closing it at 1,010,000 brings the mark down to 1,013,000.
  g_authSheetQuietUntil = wallNowMs() + kSheetClosedQuietMs;
  return g_authSheetQuietUntil;
}

engine::ValueNotifier<std::int64_t>& mediaProxyGen() {
  static engine::ValueNotifier<std::int64_t> generation(0);
  return generation;
}

engine::ValueNotifier<bool>& desktopLockBridgeReady() {
  static engine::ValueNotifier<bool> ready(false);
  return ready;
}

engine::ValueNotifier<std::optional<BiometricKind>>& detectedBioKind() {
  static engine::ValueNotifier<std::optional<BiometricKind>> kind;
  return kind;
}

}  // namespace orlimar
