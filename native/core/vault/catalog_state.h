// The catalog of an open vault in memory and the keys it was read with.
#pragma once

#include <memory>
#include <shared_mutex>

#include "catalog/catalog.h"

namespace nla {

struct VaultKeys;

// Reads take mu shared and may keep a reference to the keys after releasing
// it. A change takes mu exclusive and is always made under the log's mutex
// too (VaultLog::mutex()), so a holder of the log's mutex may read both
// without taking mu. close() drops the keys: a null keys means "closed".
struct CatalogState {
  mutable std::shared_mutex mu;
  catalog::Catalog catalog;
  std::shared_ptr<const VaultKeys> keys;
};

}  // namespace nla
