// The AppVault calls for kept originals of optimised photos and for the sync
// engine's questions about the vault folder, on top of nla::Vault.
#pragma once

#include "nla_bridge_gen.h"

namespace nla::bridge {

void installSyncHandlers(Handlers& handlers);

}  // namespace nla::bridge
