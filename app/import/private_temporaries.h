#pragma once

// The private temporary folders (engine/platform/private_temporaries.h), by
// the names this room and its callers use.

#include "engine/platform/private_temporaries.h"

#include <memory>

namespace orlimar {

using engine::OwnedTempFolder;
using engine::removeTreeNoFollow;
using engine::sweepUnheldTempFolders;

// The private copies this process has on disk now: share folders, drag-out copies, pasted
// pictures. Each goes its own way (dismissed, handed on and swept, its owner gone), and all of
// them go at once when the window quits or the vault locks (removePrivateCopies), so no copy
// outlives the window; only a killed process leaves some, for the next start's sweep.
//
//   trackPrivateCopy(folder);      // an OwnedTempFolder: followed, not kept alive
//   trackPrivateCopy(path);        // a plain folder, until untrackPrivateCopy(path)
//
// Safe from any thread.
void trackPrivateCopy(const std::shared_ptr<OwnedTempFolder>& folder);
void trackPrivateCopy(const QString& folder);
void untrackPrivateCopy(const QString& folder);
// Removes every tracked copy now, never through a link, and forgets it; answers how many
// folders were still there.
int removePrivateCopies();
// Removes them when the application quits and when the vault locks (at start-up, once).
void installPrivateCopyRemoval();

}  // namespace orlimar
