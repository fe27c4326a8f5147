/*
 * Keeps the one shared set of unlock hooks, empty until filled.
 */
#include "security/unlock_hooks.h"

namespace orlimar {

UnlockHooks& unlockHooks() {
  static UnlockHooks hooks;
  return hooks;
}

}  // namespace orlimar
