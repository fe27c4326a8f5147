/*
 * Holds the one hook set shared by callers, empty at first.
 */
#include "import/import_optimization.h"

namespace orlimar {

ImportOptimizationHooks& importOptimizationHooks() {
  static ImportOptimizationHooks hooks;
  return hooks;
}

}  // namespace orlimar
