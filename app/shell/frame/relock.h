#pragma once

// Ending an unlocked vault session.
//
//   co_await relockTeardown();          // the app lock, the vault rebuild, the folder migration
//
// relockTeardown drops every piece of app-wide state that belongs to the open
// vault in one synchronous run, then closes the vault and completes when the
// close is done. Subsystems that hold session state register a reset for
// their step once, at start-up:
//
//   setRelockReset(RelockStep::clearPinyinCache, [] { clearPinyinCache(); });
//
// Steps in order: derived-media notice cleared, revokeLeases,
// integrityReset, dedupeIndexReset, thumbColorReset, the sync controller
// disposed, stopMirror, appUnlocked false, appVault taken and cleared,
// audioSessionReset, clearPinyinCache, disposeVisualSearch, then the close.
// A step without a registered reset is skipped. A reset that throws is logged
// and the teardown goes on. A failing close fails the returned future, after
// every other step has taken effect. UI thread only.

#include "engine/async/future.h"

#include <functional>

namespace orlimar {

enum class RelockStep {
  revokeLeases,         // every sensitive lease ends; the lease revision moves on
  integrityReset,       // integrity-check results
  dedupeIndexReset,     // the imports' de-duplication index
  thumbColorReset,      // thumbnail colours
  stopMirror,           // the remote mirror's backend closed (the mirror itself is disposed and cleared here)
  audioSessionReset,    // the audio session; its runner call is started, not awaited
  clearPinyinCache,     // the pinyin caches of name search
  disposeVisualSearch,  // visual search session, tokenizer and status
};

// Registers (or, with an empty function, removes) the reset of a step.
void setRelockReset(RelockStep step, std::function<void()> reset);

// Runs the teardown; completes when the vault is closed (at once when none
// was open), or fails with the close's failure.
engine::Future<void> relockTeardown();

}  // namespace orlimar
