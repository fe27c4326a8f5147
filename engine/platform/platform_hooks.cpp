/*
 * Keeps one process-wide hooks object, built with empty slots on first use.
 */
#include "engine/platform/platform_hooks.h"

#include "engine/platform/keychain.h"
#include "engine/platform/preference_store.h"

namespace orlimar::engine {

PlatformHooks& platformHooks() {
  static PlatformHooks hooks;
  return hooks;
}

}  // namespace orlimar::engine
