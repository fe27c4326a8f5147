#include "security/security_hooks.h"

#include "security/recovery_kit.h"

namespace orlimar {
namespace {

SecurityHooks realHooks() {
  SecurityHooks hooks;
  // Start-up installs the share sweep (sharing lives above this room).
  hooks.recoveryKitShareSweep = [] { return engine::makeReadyFuture(); };
  return hooks;
}

}  // namespace

SecurityHooks& securityHooks() {
  static SecurityHooks hooks = realHooks();
  return hooks;
}

}  // namespace orlimar
