/*
 * Holds the process-wide hook table, built on first use with storeBuild answering false and the
 * other entries empty.
 */
#include "vault/vault_hooks.h"

#include "vault/vault_folder.h"

namespace orlimar {
namespace {

VaultHooks realHooks() {
  VaultHooks hooks;
  hooks.storeBuild = [] { return false; };
  return hooks;
}

}  // namespace

VaultHooks& vaultHooks() {
  static VaultHooks hooks = realHooks();
  return hooks;
}

}  // namespace orlimar
