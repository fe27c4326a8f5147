#pragma once

// The private temporary folders (engine/platform/private_temporaries.h), by
// the names this room and its callers use.

#include "engine/platform/private_temporaries.h"

namespace orlimar {

using engine::OwnedTempFolder;
using engine::removeTreeNoFollow;
using engine::sweepUnheldTempFolders;

}  // namespace orlimar
