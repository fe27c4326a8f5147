#pragma once

// Ending an unlocked vault session.
//
//   co_await relockTeardown();          // the app lock, the vault rebuild, the folder migration
//
// relockTeardown first lets the live screens finish what needs the open
// vault: it calls every step registered with addRelockPreCloseStep
// (session/session.h) at once and waits until all of them are done, at most
// kRelockPreCloseTimeout (a step that fails or is still running then is
// logged and left behind). Without registered steps this stage is skipped.
// Then it drops every piece of app-wide state that belongs to the open vault
// in one synchronous run, closes the vault and completes when the close is
// done. Subsystems that hold session state fill the reset of their step in
// shellHooks().relock (shell/shell_hooks.h) once, at start-up:
//
//   shellHooks().relock.clearPinyinCache = [] { clearPinyinCache(); };
//
// Steps of the synchronous run in order: derived-media notice cleared,
// revokeLeases, removePrivateCopies, integrityReset, dedupeIndexReset, thumbColorReset, the sync
// controller disposed, stopMirror, appUnlocked false, appVault taken and
// cleared, the decoded images of engine::ImageCache dropped,
// audioSessionReset, clearPinyinCache, disposeVisualSearch, then the close.
// A step without a reset is skipped. A reset that throws is logged and the
// teardown goes on. A failing close fails the returned future, after every
// other step has taken effect. A teardown started while another one waits
// for the pre-close steps waits for the same steps (they are not called
// again). UI thread only.

#include "engine/async/future.h"

#include <chrono>
#include <functional>

namespace orlimar {

// The longest wait for the pre-close steps: a stuck step never keeps a vault open.
inline constexpr std::chrono::milliseconds kRelockPreCloseTimeout{5000};

// Runs the teardown; completes when the vault is closed (at once when none
// was open), or fails with the close's failure.
engine::Future<void> relockTeardown();

}  // namespace orlimar
