#pragma once

// Start-up: fills what the import and the settings reach of the media
// optimisation (import_optimization.h, import_options_dialog.h and the
// photo optimisation settings page's hooks) with this room's classes.

namespace orlimar {

void installImportOptimization();

}  // namespace orlimar
