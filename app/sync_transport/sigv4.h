#pragma once

// AWS Signature Version 4 for S3-compatible storage, as a pure function of
// the request, the credentials and the time: the Authorization header form
// and the presigned URL form. Paths are encoded once (S3's rule: no dot
// segment removal, no double encoding), so the signer is meant for S3.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>

namespace orlimar {

struct SigV4Credentials {
  QString accessKey;
  QString secretKey;
  QString sessionToken;  // empty: none
};

struct SigV4Scope {
  QString region;
  QString service = QStringLiteral("s3");
};

// One HTTP request to sign. headers are the headers to sign, in any case and
// order; a repeated name is signed as one header with its values joined by
// commas in their order. A request without a Host header is signed with the
// host (and a non-default port) of url, which is what an HTTP client sends.
struct SigV4Request {
  QByteArray method;
  QUrl url;
  QList<QPair<QByteArray, QByteArray>> headers;
  // Lower-case hex SHA-256 of the body, or sigv4UnsignedPayload.
  QByteArray payloadHash;
};

inline constexpr char sigv4UnsignedPayload[] = "UNSIGNED-PAYLOAD";

// Lower-case hex SHA-256 of bytes (of an empty body when called without).
QByteArray sigv4PayloadHash(const QByteArray& body = {});

// The canonical request of request as signed at time (header form), for
// diagnosing a mismatch with a server.
QByteArray sigv4CanonicalRequest(const SigV4Request& request);

// Signs request in the header form: adds "X-Amz-Date" (and
// "X-Amz-Security-Token" with a session token) to its headers, then the
// "Authorization" header. The caller adds "x-amz-content-sha256" itself
// where the service asks for it (S3 does).
void sigv4SignHeaders(SigV4Request& request, const SigV4Credentials& credentials, const SigV4Scope& scope,
                      const QDateTime& time);

// The presigned URL of request: its url with the signing parameters and
// "X-Amz-Signature" in the query, valid for expires (1 s to 7 days) from
// time. Only request's headers are signed (usually none: Host alone); the
// payload is unsigned.
QUrl sigv4Presign(const SigV4Request& request, const SigV4Credentials& credentials, const SigV4Scope& scope,
                  const QDateTime& time, std::chrono::seconds expires);

}  // namespace orlimar
