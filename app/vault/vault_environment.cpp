/*
 * Answers whether this is a store build through the hook, and names an integration run from a
 * compile-time definition.
 */
#include "vault/vault_environment.h"

#include "vault/vault_hooks.h"

namespace orlimar {

bool vaultStoreBuild() { return vaultHooks().storeBuild(); }

std::optional<QString> integrationRunName() {
#ifdef ORLIMAR_INTEGRATION_RUN
  const QString name = QStringLiteral(ORLIMAR_INTEGRATION_RUN);
  // An empty definition counts as no integration run.
  if (!name.isEmpty()) return name;
#endif
  return std::nullopt;
}

}  // namespace orlimar
