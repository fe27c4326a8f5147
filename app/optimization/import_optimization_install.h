#pragma once

// Start-up: fills what the import and the settings reach of the media
// optimisation (import_optimization.h and the photo optimisation settings
// page's hooks) with this room's classes, and serves the probe of
// import_options_dialog.h.

#include "import/import_options_dialog.h"

namespace orlimar {

void installImportOptimization();

// Whether this machine's photo optimisation is installed.
PhotoOptimizationProbe photoOptimizationProbe();

}  // namespace orlimar
