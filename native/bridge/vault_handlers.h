// The AppVault calls of the bridge: the handle App holds for one open vault,
// its methods on top of nla::Vault, and the media proxy calls on top of
// nla::MediaProxy.
#pragma once

#include "nla_bridge_gen.h"

namespace nla {
class Vault;
}

namespace nla::bridge {

// Fills the slots of the AppVault calls served by the vault and the media
// proxy. The streaming jobs, kept originals and sync-support calls are not
// among them.
void installVaultHandlers(Handlers& handlers);

// The open vault behind an AppVault handle (for the handlers of other parts
// of the core). Throws when the handle is stale.
Vault& vaultOf(const AppVaultHandle& self);

}  // namespace nla::bridge
