#include "install_handlers.h"

#include "free_functions.h"
#include "object_handlers.h"
#include "stream_handlers.h"
#include "sync_handlers.h"
#include "vault_handlers.h"

namespace nla {

// Each part of the core fills the slots it serves; a slot left empty is
// answered "not implemented". Add one line per part.
void installHandlers(bridge::Handlers& handlers) {
  bridge::installFreeFunctions(handlers);
  bridge::installVaultHandlers(handlers);
  bridge::installStreamHandlers(handlers);
  bridge::installSyncHandlers(handlers);
  bridge::installObjectHandlers(handlers);
}

}  // namespace nla
