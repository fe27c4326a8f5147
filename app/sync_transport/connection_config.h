#pragma once

// The connection settings of the S3 and WebDAV backends: one immutable
// record each, kept as compact JSON text in the keychain items "sync_s3" and
// "sync_webdav" through a credential store (made at first use, once per run).

#include "sync_transport/credential_store.h"

#include "engine/async/future.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace orlimar {

// A stored field of the wrong JSON type.
class ConnectionConfigTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct S3Config {
  QString endpoint;  // host name or IP address, without scheme
  QString bucket;
  QString accessKey;
  QString secretKey;
  QString region;  // empty: the S3 client finds it
  QString prefix;  // empty: the default prefix
  bool useSSL = true;
  std::optional<int> port;  // none: the scheme's default

  QJsonObject toJson() const;
  // The stored form: toJson as compact text, keys in the order above.
  QByteArray toJsonText() const;
  // Absent or null keys take their defaults; a value of another type
  // throws ConnectionConfigTypeError.
  static S3Config fromJson(const QJsonObject& json);

  // The stored record; nothing when there is none or it is damaged. While
  // the store needs recovery this fails with CredentialRecoveryRequired,
  // unless forEditing, which gives the record that could not be put back.
  static engine::Future<std::optional<S3Config>> load(bool forEditing = false);
  engine::Future<void> save() const;
  static bool needsRecovery();
  static std::shared_ptr<CredentialConfigStore> credentials();

  friend bool operator==(const S3Config&, const S3Config&) = default;
};

struct WebDavConfig {
  QString url;  // scheme, host, optional port and path
  QString user;
  QString password;
  QString path;  // empty: the default base collection

  QJsonObject toJson() const;
  QByteArray toJsonText() const;
  static WebDavConfig fromJson(const QJsonObject& json);

  static engine::Future<std::optional<WebDavConfig>> load(bool forEditing = false);
  engine::Future<void> save() const;
  static bool needsRecovery();
  static std::shared_ptr<CredentialConfigStore> credentials();

  friend bool operator==(const WebDavConfig&, const WebDavConfig&) = default;
};

}  // namespace orlimar
