#pragma once

// Sign-in to the OAuth providers of the sync backends ("gdrive", "dropbox")
// and their tokens: the authorization-code grant with PKCE (S256) through the
// system browser and a one-shot redirect listener on 127.0.0.1 (RFC 8252),
// the code exchange and refresh at the provider's token endpoint, and the
// tokens in three keychain items per provider ("oauth_<provider>_refresh",
// "_access", "_exp") behind one CredentialStore each. Backends hold an
// OAuthAccountBinding: after a new sign-in, a backend bound before fails with
// OAuthAccountChanged instead of using the new account.
//
//   const auto alive = [self] { return !self.isNull(); };
//   const bool signedIn = co_await OAuth::connect("dropbox", alive);
//   auto binding = OAuth::bind("dropbox");
//   std::optional<QString> token = co_await binding.accessToken("dropbox");
//
// UI thread only. No token, code or verifier is ever logged.

#include "sync_transport/credential_store.h"

#include "engine/async/future.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <stdexcept>

namespace orlimar::sync {

// The providers' ids: their keychain items and the backends' bindings are
// named after them.
inline const QString kGoogleDriveProvider = QStringLiteral("gdrive");
inline const QString kDropboxProvider = QStringLiteral("dropbox");

class OAuthAuthorizationFailed : public std::runtime_error {
 public:
  OAuthAuthorizationFailed() : std::runtime_error("OAuth authorization failed") {}
};

class OAuthAccountChanged : public CredentialChanged {
 public:
  const char* what() const noexcept override { return "OAuth token account changed"; }
};

class OAuthCredentialRecoveryRequired : public CredentialRecoveryRequired {
 public:
  const char* what() const noexcept override { return "OAuth token storage restoration required"; }
};

// "refresh", "access" and "exp" (milliseconds since the epoch when the access
// token is due, decimal); empty when signed out.
using OAuthCredentials = QMap<QString, QString>;

// One provider's client and endpoints. The endpoints are full URLs, so tests
// and other builds can point them at any scheme, host and port.
struct OAuthProviderSettings {
  QString clientId;
  QUrl authorizationEndpoint;
  QUrl tokenEndpoint;
  QString scope;
  QList<QPair<QString, QString>> authorizationParameters;  // after the standard ones, in order
};

// The providers' clients and endpoints. The entry points below take them,
// this application's built-in ones by default; tests hand in their own (a
// server of their own, no client).
struct OAuthProviders {
  OAuthProviderSettings gdrive;
  OAuthProviderSettings dropbox;

  static const OAuthProviders& builtIn();
  // Fails with std::invalid_argument "Unsupported OAuth provider" for any
  // provider other than "gdrive" and "dropbox".
  const OAuthProviderSettings& of(const QString& provider) const;
};

// PKCE: 64 characters of [A-Za-z0-9-._~] from a cryptographic source, and
// its S256 challenge (base64url without padding, 43 characters).
QString oauthRandomString();
QString pkceChallenge(const QString& verifier);

// "application/x-www-form-urlencoded" text of the fields, space as "+".
QByteArray oauthFormEncode(const QList<QPair<QString, QString>>& fields);

// The credentials of a token response; refresh is used when the response
// has no refresh token. Fails with std::runtime_error "missing OAuth tokens".
OAuthCredentials oauthTokenCredentials(const QByteArray& json, const std::optional<QString>& refresh = std::nullopt);

class OAuthAccountBinding {
 public:
  OAuthAccountBinding(QString provider, CredentialIdentity identity,
                      OAuthProviders providers = OAuthProviders::builtIn())
      : provider_(std::move(provider)), identity_(std::move(identity)), providers_(std::move(providers)) {}
  const QString& provider() const { return provider_; }
  QCoro::Task<std::optional<QString>> accessToken(QString provider) const;
  QCoro::Task<QString> uploadIdentity() const;

 private:
  void check() const;
  QString provider_;
  CredentialIdentity identity_;
  OAuthProviders providers_;  // refreshes go to their token endpoint
};

// Every call fails with std::invalid_argument "Unsupported OAuth provider"
// for any provider other than "gdrive" and "dropbox".
class OAuth {
 public:
  static bool configured(const QString& provider, const OAuthProviders& providers = OAuthProviders::builtIn());
  // The interactive sign-in. True once new tokens are stored; false when
  // cancel finished before the browser came back (the user cancelled) or the
  // redirect carried no code. Fails with OAuthAccountChanged when
  // canContinue answers false or a newer sign-in started meanwhile.
  static QCoro::Task<bool> connect(QString provider, std::function<bool()> canContinue,
                                   engine::Future<void> cancel = {},
                                   OAuthProviders providers = OAuthProviders::builtIn());
  static QCoro::Task<bool> hasToken(QString provider);
  static bool needsRecovery(const QString& provider);
  static QCoro::Task<std::optional<OAuthCredentials>> exportCredentials(QString provider);
  static OAuthAccountBinding bind(const QString& provider, const OAuthProviders& providers = OAuthProviders::builtIn());
  // The access token, refreshed when due (one refresh in flight per
  // provider); nothing when signed out or the refresh was refused.
  static QCoro::Task<std::optional<QString>> accessToken(QString provider, CredentialIdentity expectedIdentity = {},
                                                         OAuthProviders providers = OAuthProviders::builtIn());
  static QCoro::Task<QString> uploadIdentity(QString provider, CredentialIdentity expectedIdentity = {});

  // The keychain items of a provider, read and written in the order refresh,
  // access, exp; a write first sets exp to "0", so no partial write leaves an
  // access token that is not due beside another account's refresh token. A
  // write deletes the items the map lacks and stops at the first failure;
  // with restore it attempts every item and then raises the first failure.
  static QCoro::Task<OAuthCredentials> readItems(QString provider);
  static QCoro::Task<void> writeItems(QString provider, OAuthCredentials credentials, bool restore = false);
};

}  // namespace orlimar::sync
