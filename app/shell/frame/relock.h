#pragma once

// Ending an unlocked vault session.
//
//   co_await relockTeardown();          // the app lock, the vault rebuild, the folder migration
//
// relockTeardown drops every piece of app-wide state that belongs to the open
// vault in one synchronous run, then closes the vault and completes when the
// close is done. Subsystems that hold session state fill the reset of
// their step in shellHooks().relock (shell/shell_hooks.h) once, at start-up:
//
//   shellHooks().relock.clearPinyinCache = [] { clearPinyinCache(); };
//
// Steps in order: derived-media notice cleared, revokeLeases,
// integrityReset, dedupeIndexReset, thumbColorReset, the sync controller
// disposed, stopMirror, appUnlocked false, appVault taken and cleared,
// audioSessionReset, clearPinyinCache, disposeVisualSearch, then the close.
// A step without a reset is skipped. A reset that throws is logged
// and the teardown goes on. A failing close fails the returned future, after
// every other step has taken effect. UI thread only.

#include "engine/async/future.h"

#include <functional>

namespace orlimar {

// Runs the teardown; completes when the vault is closed (at once when none
// was open), or fails with the close's failure.
engine::Future<void> relockTeardown();

}  // namespace orlimar
