#pragma once

// One HTTP Digest challenge (RFC 7616) and the Authorization answers to it:
// MD5, MD5-sess, SHA-256 and SHA-256-sess, qop "auth" or none, userhash.
//
//   auto digest = WebDavDigest::parse(wwwAuthenticate);   // nothing when unsupported
//   request.headers.append({"Authorization", digest->authorize("PUT", url, user, password)});

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace orlimar::sync {

class WebDavDigest {
 public:
  // Nothing unless the text is a Digest challenge with a realm, a non-empty
  // nonce, a supported algorithm and (when qop is given) qop "auth".
  static std::optional<WebDavDigest> parse(const QString& header);

  // The next answer; raises the nonce count.
  QString authorize(const QString& method, const QUrl& url, const QString& user, const QString& password);

  const QString& realm() const { return realm_; }
  const QString& nonce() const { return nonce_; }
  int nonceCount() const { return count_; }
  std::optional<QString> parameter(const QString& name) const;

  // Makes each client nonce (32 hex digits from the secure random
  // generator); tests replace it.
  static std::function<QString()>& cnonceSource();

  static QString quote(const QString& text);

 private:
  QString hash(const QString& text) const;

  QString realm_;
  QString nonce_;
  QList<QPair<QString, QString>> parameters_;
  QCryptographicHash::Algorithm algorithm_ = QCryptographicHash::Md5;
  int count_ = 0;
};

}  // namespace orlimar::sync
