#pragma once

// Secrets on a real vault for tests: store one, read it back, find an item's
// name. Both the entry page's tests and its model's use them.

#include "password/secret_record.h"
#include "vault/testkit/vault_test_support.h"

#include <QByteArray>
#include <QString>

#include <climits>
#include <vector>

namespace orlimar::testing {

// Imports `bytes` as an item named `name` at the root; its id.
inline QString storeSecret(RealVault& real, const QString& name, const QByteArray& bytes) {
  return await(real.vault->importBytes(QString(), name, bytes, 0, INT_MIN, INT_MIN, 6));
}

inline SecretData readSecretBack(RealVault& real, const QString& id) {
  return *decodeSecretBytes(await(real.vault->readImage(id)));
}

// The name of item `id` at the root, or an empty text.
inline QString rootItemName(RealVault& real, const QString& id) {
  // A copy: the listing lives in the future that await() was handed.
  const std::vector<VaultItem> items = await(real.vault->list(QString()));
  for (const VaultItem& item : items)
    if (item.id == id) return item.name;
  return {};
}

}  // namespace orlimar::testing
