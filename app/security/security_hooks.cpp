#include "security/security_hooks.h"

#include "security/local_auth.h"
#include "security/recovery_kit.h"

namespace orlimar {
namespace {

SecurityHooks realHooks() {
  SecurityHooks hooks;
  hooks.localAuth = std::make_shared<UnsupportedLocalAuth>();
  // Start-up installs the share sweep (sharing lives above this room).
  hooks.recoveryKitShareSweep = [] { return engine::makeReadyFuture(); };
  hooks.recoveryKitWiped = [](const QByteArray&) {};
  return hooks;
}

}  // namespace

SecurityHooks& securityHooks() {
  static SecurityHooks hooks = realHooks();
  return hooks;
}

}  // namespace orlimar
