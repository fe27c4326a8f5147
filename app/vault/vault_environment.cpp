#include "vault/vault_environment.h"

#include <utility>

namespace orlimar {
namespace {

std::function<bool()>& storeBuildSource() {
  static std::function<bool()> source;
  return source;
}

}  // namespace

bool vaultStoreBuild() {
  const auto& source = storeBuildSource();
  return source && source();
}

void setVaultStoreBuildSource(std::function<bool()> source) { storeBuildSource() = std::move(source); }

std::optional<QString> integrationRunName() {
#ifdef ORLIMAR_INTEGRATION_RUN
  const QString name = QStringLiteral(ORLIMAR_INTEGRATION_RUN);
  if (!name.isEmpty()) return name;
#endif
  return std::nullopt;
}

}  // namespace orlimar
