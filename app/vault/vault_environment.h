#pragma once

// Build facts that decide where the vault and its per-device state live.

#include <QString>

#include <functional>
#include <optional>

namespace orlimar {

// Whether this process is the sandboxed store build: vaultHooks().storeBuild
// (vault/vault_hooks.h), which start-up connects to the store-build probe's
// flag. Nothing but the probe turns it on; on Linux the runner answers as a
// build outside the store, so it stays false. Read on the UI thread.
bool vaultStoreBuild();

// The name of an integration run: a build-time name (ORLIMAR_INTEGRATION_RUN)
// that shipped builds never define. With it, vault and state live in their
// own folders below the application-support folder.
std::optional<QString> integrationRunName();

}  // namespace orlimar
