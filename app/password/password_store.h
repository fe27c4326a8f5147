#pragma once

// Password entries kept as ordinary items of the open vault: each entry is a
// file item "<title>.pvsecret" holding the record of secret_record.h. New
// entries go into the folder ".passwords" at the vault root, created on first
// use; listing finds entries anywhere in the vault.
//
// The store holds only the vault handle and the cached folder id; copies
// share them. Every operation runs on the UI thread and may outlive the
// object that started it.

#include "engine/async/future.h"
#include "password/autofill_export.h"
#include "password/secret_record.h"
#include "vault/bridge/bridge_records.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orlimar {

class AppVault;

// An entry's bytes are not well-formed UTF-8.
class SecretReadError : public std::runtime_error {
 public:
  explicit SecretReadError(const QString& id);
};

class PasswordStore {
 public:
  // Answers true when the caller no longer wants the result; a stopped
  // operation gives an empty result, never a partial one.
  using StopTest = std::function<bool()>;

  explicit PasswordStore(std::shared_ptr<AppVault> vault);

  // The entries of the vault in depth-first walk order. Without a hidden
  // mode, dot-named items are left out (apart from the ".passwords" folder);
  // with one, the vault's hidden mode 0 (exclude), 1 (include) or 2 (only
  // hidden entries; folders are still walked).
  engine::Future<std::vector<VaultItem>> listAll(StopTest stop, std::optional<int> hiddenMode = std::nullopt) const;
  // Fails when the item cannot be read or is not well-formed UTF-8
  // (SecretReadError); a record that is not JSON still reads.
  engine::Future<SecretData> read(const QString& id) const;
  // Stores a new entry "<trimmed title>.pvsecret" in ".passwords" and returns
  // its item id.
  engine::Future<QString> create(const SecretData& data, const QString& title) const;
  // Replaces the entry's content; returns the item's new id (the old one is
  // gone).
  engine::Future<QString> save(const QString& id, const SecretData& data) const;
  engine::Future<void> delete_(const QString& id) const;
  // The id of ".passwords", found by listing the root or created there.
  engine::Future<QString> ensureDir() const;
  // The AutoFill credentials of every login entry the unfiltered listing
  // reaches; unreadable entries are left out.
  engine::Future<std::vector<AutofillCredential>> exportCredentials(StopTest stop) const;

  // The shared vault handle and folder id (defined in the .cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orlimar
