/*
 * Turns a server's Digest challenge into an Authorization header value. parse reads the challenge
 * into a parameter list with unique lower-case names and gives nothing for a challenge that cannot
 * be answered; authorize then computes the response from that list, the realm and the nonce. The
 * object must be kept between requests, because its counter has to rise with each use of the same
 * nonce.
 */
#include "sync_transport/webdav_digest.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace orlimar::sync {

// Returns a reference to one source shared by all instances, so assigning to it replaces the
// client nonce everywhere, for example with a fixed value. The initial source fills 16 bytes as
// four 32-bit words and gives 32 hex digits.
std::function<QString()>& WebDavDigest::cnonceSource() {
  static std::function<QString()> source = [] {
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
    return QString::fromLatin1(bytes.toHex());
  };
  return source;
}

std::optional<QString> WebDavDigest::parameter(const QString& name) const {
  for (const auto& [key, value] : parameters_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<WebDavDigest> WebDavDigest::parse(const QString& header) {
  static const QRegularExpression scheme(QStringLiteral("^Digest\\s+"), QRegularExpression::CaseInsensitiveOption);
  // Group 2 is a quoted value, which may contain commas as in qop="auth,auth-int"; group 3 is a
  // bare token.
  static const QRegularExpression parameter(
      QStringLiteral("(?:^|,)\\s*([\\w-]+)\\s*=\\s*(?:\"((?:\\\\.|[^\"\\\\])*)\"|([^,\\s]+))"));
  static const QRegularExpression escaped(QStringLiteral("\\\\(.)"));
  qsizetype start = 0;
  while (start < header.size() && header[start].isSpace()) ++start;
  const QString text = header.mid(start);
  const auto head = scheme.match(text);
  if (!head.hasMatch()) return std::nullopt;
  const QString rest = text.mid(head.capturedLength());

  WebDavDigest digest;
  auto matches = parameter.globalMatch(rest);
  while (matches.hasNext()) {
    const auto match = matches.next();
    const QString name = match.captured(1).toLower();
    QString value;
    // Tests the position and not the text, since realm="" and an unmatched group both read as
    // empty.
    if (match.capturedStart(2) >= 0) {
      value = match.captured(2);
      value.replace(escaped, QStringLiteral("\\1"));
    } else {
      value = match.captured(3);
    }
    const auto existing = std::find_if(digest.parameters_.begin(), digest.parameters_.end(),
                                       [&](const auto& entry) { return entry.first == name; });
    // For a repeated parameter the last value wins.
    if (existing != digest.parameters_.end())
      existing->second = value;
    else
      digest.parameters_.append({name, value});
  }
  const auto realm = digest.parameter(QStringLiteral("realm"));
  const auto nonce = digest.parameter(QStringLiteral("nonce"));
  // A challenge without an algorithm means MD5.
  const QString algorithm = digest.parameter(QStringLiteral("algorithm")).value_or(QStringLiteral("MD5")).toUpper();
  if (algorithm == u"MD5" || algorithm == u"MD5-SESS") {
    digest.algorithm_ = QCryptographicHash::Md5;
  } else if (algorithm == u"SHA-256" || algorithm == u"SHA-256-SESS") {
    digest.algorithm_ = QCryptographicHash::Sha256;
  } else {
    return std::nullopt;
  }
  if (!realm || !nonce || nonce->isEmpty()) return std::nullopt;
  if (const auto qop = digest.parameter(QStringLiteral("qop"))) {
    bool auth = false;
    // "auth,auth-int" is accepted, "auth-int" alone is not.
    for (const QString& part : qop->split(u',')) auth = auth || part.trimmed() == u"auth";
    if (!auth) return std::nullopt;
  }
  digest.realm_ = *realm;
  digest.nonce_ = *nonce;
  return digest;
}

QString WebDavDigest::hash(const QString& text) const {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), algorithm_).toHex());
}

QString WebDavDigest::quote(const QString& text) {
  QString out = text;
  // Backslashes go first; otherwise those added before quotes would be doubled.
  out.replace(u'\\', QStringLiteral("\\\\"));
  out.replace(u'"', QStringLiteral("\\\""));
  return u'"' + out + u'"';
}

QString WebDavDigest::authorize(const QString& method, const QUrl& url, const QString& user, const QString& password) {
  // The hash covers this encoded path and query, so they must match the request as sent.
  QString uri = url.path(QUrl::FullyEncoded);
  if (uri.isEmpty()) uri = QStringLiteral("/");
  if (url.hasQuery()) uri += u'?' + url.query(QUrl::FullyEncoded);
  const auto algorithm = parameter(QStringLiteral("algorithm"));
  const bool session = algorithm && algorithm->toLower().endsWith(QStringLiteral("-sess"));
  const bool qop = parameter(QStringLiteral("qop")).has_value();
  const QString cnonce = cnonceSource()();
  ++count_;
  // Eight hex digits: a count of 10 gives "0000000a".
  const QString nc = QStringLiteral("%1").arg(count_, 8, 16, QLatin1Char('0'));

  QString ha1 = hash(user + u':' + realm_ + u':' + password);
  // The -sess key depends on the client nonce, which is why cnonce is sent below even without qop.
  if (session) ha1 = hash(ha1 + u':' + nonce_ + u':' + cnonce);
  const QString ha2 = hash(method + u':' + uri);
  const QString response = qop ? hash(ha1 + u':' + nonce_ + u':' + nc + u':' + cnonce + QStringLiteral(":auth:") + ha2)
                               : hash(ha1 + u':' + nonce_ + u':' + ha2);
  const bool userhash = parameter(QStringLiteral("userhash")) == QStringLiteral("true");
  // Only the username field is hashed; ha1 uses the plain name.
  const QString sentUser = userhash ? hash(user + u':' + realm_) : user;

  QStringList items{QStringLiteral("username=") + quote(sentUser), QStringLiteral("realm=") + quote(realm_),
                    QStringLiteral("nonce=") + quote(nonce_), QStringLiteral("uri=") + quote(uri),
                    QStringLiteral("response=") + quote(response)};
  if (algorithm) items << QStringLiteral("algorithm=") + *algorithm;
  if (qop) items << QStringLiteral("qop=auth") << QStringLiteral("nc=") + nc;
  if (qop || session) items << QStringLiteral("cnonce=") + quote(cnonce);
  if (const auto opaque = parameter(QStringLiteral("opaque"))) items << QStringLiteral("opaque=") + quote(*opaque);
  if (userhash) items << QStringLiteral("userhash=true");
  return QStringLiteral("Digest ") + items.join(QStringLiteral(", "));
}

}  // namespace orlimar::sync
