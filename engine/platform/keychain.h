#pragma once

#include "engine/async/future.h"

#include <QMap>
#include <QMutex>
#include <QString>
#include <QThreadPool>

#include <memory>
#include <optional>
#include <stdexcept>

namespace orlimar::engine {

// Any failure of the system keychain.
class KeychainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// There is no usable keychain: no Secret Service answers, the session bus is
// missing, or the collection stays locked. Secrets are then not stored at
// all; there is never a plaintext fallback.
class KeychainUnavailable : public KeychainError {
 public:
  using KeychainError::KeychainError;
};

// Secure storage of small text secrets under a key. Every call answers
// through a future, which fails with KeychainError (or KeychainUnavailable);
// the calling thread never waits for the keychain.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The stored secret, or nothing when the key holds none.
  virtual Future<std::optional<QString>> read(const QString& key) = 0;
  // Stores the secret, replacing an earlier one under the same key.
  virtual Future<void> write(const QString& key, const QString& value) = 0;
  // Removes the secret; a key that holds none is no error.
  virtual Future<void> remove(const QString& key) = 0;
  // Every secret of the application whose key begins with prefix, by key.
  // Keychains that cannot list their items fail with KeychainError.
  virtual Future<QMap<QString, QString>> readAll(const QString& prefix);

  // The process-wide keychain: platformHooks().keychain, the Secret Service
  // unless a test replaced it.
  static std::shared_ptr<Keychain> instance();
};

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret.
// Items use the schema "org.orlimar.Secret" with the attribute "key" and go
// to the default collection. The blocking libsecret calls run one at a time,
// in the order they were made, on a worker thread of their own.
class SecretServiceKeychain final : public Keychain {
 public:
  SecretServiceKeychain();
  ~SecretServiceKeychain() override;  // waits for the calls still running

  Future<std::optional<QString>> read(const QString& key) override;
  Future<void> write(const QString& key, const QString& value) override;
  Future<void> remove(const QString& key) override;
  Future<QMap<QString, QString>> readAll(const QString& prefix) override;

 private:
  QThreadPool worker_;
};

// A keychain held in memory, for tests. Answers at once. While it is set
// unavailable every call fails with KeychainUnavailable.
class MemoryKeychain final : public Keychain {
 public:
  Future<std::optional<QString>> read(const QString& key) override;
  Future<void> write(const QString& key, const QString& value) override;
  Future<void> remove(const QString& key) override;
  Future<QMap<QString, QString>> readAll(const QString& prefix) override;

  void setUnavailable(bool unavailable);
  QMap<QString, QString> contents() const;

 private:
  mutable QMutex mutex_;
  QMap<QString, QString> items_;
  bool unavailable_ = false;
};

}  // namespace orlimar::engine
