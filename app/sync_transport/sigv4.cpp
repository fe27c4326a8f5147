#include "sync_transport/sigv4.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orlimar {

namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// RFC 3986 encoding of every byte but the unreserved ones (and "/" when
// keepSlash), with upper-case hex digits.
QByteArray encode(const QByteArray& bytes, bool keepSlash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  QByteArray out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    }
  }
  return out;
}

QByteArray hmac(const QByteArray& key, const QByteArray& message) {
  return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray canonicalUri(const QUrl& url) {
  const QByteArray path = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
  return path.isEmpty() ? QByteArrayLiteral("/") : encode(path, true);
}

using Params = std::vector<std::pair<QByteArray, QByteArray>>;

// The query's parameters decoded; a "+" stays a plus, as S3 reads it.
Params queryParams(const QUrl& url) {
  Params out;
  const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
  for (const QByteArray& field : query.split('&')) {
    if (field.isEmpty()) continue;
    const qsizetype eq = field.indexOf('=');
    const QByteArray name = eq < 0 ? field : field.left(eq);
    const QByteArray value = eq < 0 ? QByteArray() : field.mid(eq + 1);
    out.emplace_back(QByteArray::fromPercentEncoding(name), QByteArray::fromPercentEncoding(value));
  }
  return out;
}

QByteArray canonicalQuery(Params params) {
  for (auto& [name, value] : params) {
    name = encode(name, false);
    value = encode(value, false);
  }
  std::sort(params.begin(), params.end());
  QByteArray out;
  for (const auto& [name, value] : params) {
    if (!out.isEmpty()) out += '&';
    out += name + '=' + value;
  }
  return out;
}

QByteArray hostHeader(const QUrl& url) {
  QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
  if (host.contains(':')) host = '[' + host + ']';  // an IPv6 address
  const int port = url.port();
  const int standard = url.scheme() == QLatin1String("https") ? 443 : 80;
  if (port >= 0 && port != standard) host += ':' + QByteArray::number(port);
  return host;
}

struct CanonicalHeaders {
  QByteArray text;     // "name:value\n" per header
  QByteArray signed_;  // "name;name"
};

CanonicalHeaders canonicalHeaders(const SigV4Request& request) {
  std::map<QByteArray, QByteArrayList> merged;  // sorted by lower-case name
  for (const auto& [name, value] : request.headers) merged[name.trimmed().toLower()].append(value.simplified());
  if (!merged.count(QByteArrayLiteral("host"))) merged[QByteArrayLiteral("host")].append(hostHeader(request.url));
  CanonicalHeaders out;
  for (const auto& [name, value] : merged) {
    out.text += name + ':' + value.join(',') + '\n';
    if (!out.signed_.isEmpty()) out.signed_ += ';';
    out.signed_ += name;
  }
  return out;
}

QByteArray canonicalRequest(const SigV4Request& request, const Params& params, const CanonicalHeaders& headers) {
  return request.method.toUpper() + '\n' + canonicalUri(request.url) + '\n' + canonicalQuery(params) + '\n' +
         headers.text + '\n' + headers.signed_ + '\n' + request.payloadHash;
}

QByteArray amzDate(const QDateTime& time) {
  return time.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QByteArray credentialScope(const QByteArray& date, const SigV4Scope& scope) {
  return date.left(8) + '/' + scope.region.toUtf8() + '/' + scope.service.toUtf8() + "/aws4_request";
}

QByteArray signature(const QByteArray& canonical, const QByteArray& date, const SigV4Credentials& credentials,
                     const SigV4Scope& scope) {
  const QByteArray stringToSign = QByteArray(kAlgorithm) + '\n' + date + '\n' + credentialScope(date, scope) + '\n' +
                                  QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).toHex();
  QByteArray key = hmac("AWS4" + credentials.secretKey.toUtf8(), date.left(8));
  key = hmac(key, scope.region.toUtf8());
  key = hmac(key, scope.service.toUtf8());
  key = hmac(key, "aws4_request");
  return hmac(key, stringToSign).toHex();
}

}  // namespace

QByteArray sigv4PayloadHash(const QByteArray& body) {
  return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

QByteArray sigv4CanonicalRequest(const SigV4Request& request) {
  return canonicalRequest(request, queryParams(request.url), canonicalHeaders(request));
}

void sigv4SignHeaders(SigV4Request& request, const SigV4Credentials& credentials, const SigV4Scope& scope,
                      const QDateTime& time) {
  const QByteArray date = amzDate(time);
  request.headers.append({QByteArrayLiteral("X-Amz-Date"), date});
  if (!credentials.sessionToken.isEmpty())
    request.headers.append({QByteArrayLiteral("X-Amz-Security-Token"), credentials.sessionToken.toUtf8()});
  const CanonicalHeaders headers = canonicalHeaders(request);
  const QByteArray sig =
      signature(canonicalRequest(request, queryParams(request.url), headers), date, credentials, scope);
  request.headers.append(
      {QByteArrayLiteral("Authorization"), QByteArray(kAlgorithm) + " Credential=" + credentials.accessKey.toUtf8() +
                                               '/' + credentialScope(date, scope) +
                                               ", SignedHeaders=" + headers.signed_ + ", Signature=" + sig});
}

QUrl sigv4Presign(const SigV4Request& request, const SigV4Credentials& credentials, const SigV4Scope& scope,
                  const QDateTime& time, std::chrono::seconds expires) {
  if (expires.count() < 1 || expires.count() > 604800)
    throw std::invalid_argument("presigned URL lifetime out of range");
  const QByteArray date = amzDate(time);
  SigV4Request unsignedRequest = request;
  unsignedRequest.payloadHash = sigv4UnsignedPayload;
  const CanonicalHeaders headers = canonicalHeaders(unsignedRequest);

  Params added{{"X-Amz-Algorithm", kAlgorithm},
               {"X-Amz-Credential", credentials.accessKey.toUtf8() + '/' + credentialScope(date, scope)},
               {"X-Amz-Date", date},
               {"X-Amz-Expires", QByteArray::number(static_cast<qint64>(expires.count()))},
               {"X-Amz-SignedHeaders", headers.signed_}};
  if (!credentials.sessionToken.isEmpty())
    added.emplace_back("X-Amz-Security-Token", credentials.sessionToken.toUtf8());
  Params all = queryParams(request.url);
  all.insert(all.end(), added.begin(), added.end());
  const QByteArray sig = signature(canonicalRequest(unsignedRequest, all, headers), date, credentials, scope);

  all.emplace_back("X-Amz-Signature", sig);
  QByteArray query;
  for (const auto& [name, value] : all) {
    if (!query.isEmpty()) query += '&';
    query += encode(name, false) + '=' + encode(value, false);
  }
  QUrl out = request.url;
  out.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
  return out;
}

}  // namespace orlimar
