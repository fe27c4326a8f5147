// Our signer against the S3 test server, which recomputes every signature
// with botocore: header-signed and presigned requests, sent by Qt's HTTP
// client over loopback.
#include "sync_transport/sigv4.h"

#include "support/wait_until.h"
#include "testkit/s3_test_server.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <memory>

namespace orlimar {
namespace {

using namespace std::chrono_literals;

// The same key pair and region go to the test server in the fixture, so both sides derive
// signatures from one secret. The secret contains a slash and a plus, which the signer has to take
// as they are.
const SigV4Credentials kServerCredentials{QStringLiteral("AKIDSIGNINGTEST"), QStringLiteral("signing/secret+key"), {}};
const SigV4Scope kServerScope{QStringLiteral("eu-west-3"), QStringLiteral("s3")};

// What the tests check of a finished reply. A status of 0 means that no HTTP status came back, for
// instance when the connection failed, so it can't match an expected code.
struct Reply {
  int status = 0;
  QByteArray body;
  QByteArray etag;
  QByteArray contentRange;
};

// Sends exactly the headers and URL it is given and adds no signature, so a test can pass it a
// request altered after signing. It turns Qt's asynchronous call into a blocking one by waiting
// for the reply to finish.
Reply send(QNetworkAccessManager& http, const QByteArray& method, const QUrl& url,
           const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body = {}) {
  QNetworkRequest request(url);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  // Qt reads the upload from this device while the request runs, so it has to outlive the call
  // that starts it. It is handed to the reply below, which then frees it, also for HEAD, where it
  // goes unused.
  auto* buffer = new QBuffer;
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  // Qt knows a HEAD reply has no body only from its own head().
  QNetworkReply* reply = method == "HEAD" ? http.head(request) : http.sendCustomRequest(request, method, buffer);
  buffer->setParent(reply);
  testsupport::waitUntil([reply] { return reply->isFinished(); });
  // The body is drained and the headers are copied here, before the reply is given up for
  // deletion.
  Reply out{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
            reply->rawHeader("ETag"), reply->rawHeader("Content-Range")};
  reply->deleteLater();
  return out;
}

// A header-signed request as an S3 client sends it: the payload's digest in
// x-amz-content-sha256, signed with the rest.
Reply sendSigned(QNetworkAccessManager& http, const QByteArray& method, const QUrl& url,
                 QList<QPair<QByteArray, QByteArray>> headers, const QByteArray& body = {},
                 const SigV4Credentials& credentials = kServerCredentials) {
  // The digest header has to be in the list before signing to be covered by the signature. The
  // list is a by-value copy, so the caller's stays as it was.
  headers.append({"x-amz-content-sha256", sigv4PayloadHash(body)});
  SigV4Request request{method, url, headers, sigv4PayloadHash(body)};
  sigv4SignHeaders(request, credentials, kServerScope, QDateTime::currentDateTimeUtc());
  // Signing puts its result into request.headers; the local list lacks the signature.
  return send(http, method, url, request.headers, body);
}

// Carries the signature in the URL's query, valid for 300 seconds, so callers send the result with
// no extra headers. The method is signed too: a URL made for PUT doesn't serve for DELETE. The
// body is not passed in.
QUrl presigned(const QByteArray& method, const QUrl& url) {
  return sigv4Presign({method, url, {}, {}}, kServerCredentials, kServerScope, QDateTime::currentDateTimeUtc(), 300s);
}

class S3SigningTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no request goes to port 0.
  void SetUp() override { ASSERT_NE(server_.port(), 0) << "the S3 test server did not start"; }

  sync_testing::S3TestServer server_{QStringLiteral(ORLIMAR_SYSTEM_PYTHON), QStringLiteral(ORLIMAR_S3_TEST_SERVER),
                                     kServerCredentials.accessKey, kServerCredentials.secretKey, kServerScope.region};
  QNetworkAccessManager http_;
};

// The steps build on each other: the PUT creates the object that the range, HEAD and listing calls
// read, and the last HEAD shows that the DELETE took effect.
TEST_F(S3SigningTest, HeaderSignedObjectCalls) {
  // A key with characters that S3 encodes differently from a browser.
  const QUrl object = server_.url(QStringLiteral("/vault/orlimar/dir/a b+c ü$&=~.bin"));
  const QByteArray data = QByteArray("0123456789").repeated(100);

  EXPECT_EQ(sendSigned(http_, "PUT", object, {{"Content-Type", "application/octet-stream"}}, data).status, 200);
  // Both ends of an HTTP range are inclusive, so 10-19 is ten bytes, the same as mid(10, 10). The
  // data repeats every ten bytes, so it is Content-Range that proves the offset, out of 10 * 100 =
  // 1000 bytes.
  const Reply range = sendSigned(http_, "GET", object, {{"Range", "bytes=10-19"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, data.mid(10, 10));
  EXPECT_EQ(range.contentRange, "bytes 10-19/1000");
  EXPECT_EQ(sendSigned(http_, "HEAD", object, {}).status, 200);

  QUrl listing = server_.url(QStringLiteral("/vault"));
  // SigV4 sorts the parameters by name, so max-keys is signed ahead of prefix although it comes
  // last here.
  listing.setQuery(QStringLiteral("list-type=2&prefix=orlimar%2Fdir%2F&max-keys=10"));
  const Reply listed = sendSigned(http_, "GET", listing, {});
  EXPECT_EQ(listed.status, 200);
  // The listing is XML, so the key's ampersand comes back as an entity, while the other characters
  // appear as plain UTF-8.
  EXPECT_TRUE(listed.body.contains(QStringLiteral("<Key>orlimar/dir/a b+c ü$&amp;=~.bin</Key>").toUtf8()))
      << listed.body.constData();

  EXPECT_EQ(sendSigned(http_, "DELETE", object, {}).status, 204);
  EXPECT_EQ(sendSigned(http_, "HEAD", object, {}).status, 404);
}

TEST_F(S3SigningTest, TheServerRefusesWhatWasNotSigned) {
  const QUrl object = server_.url(QStringLiteral("/vault/refused.bin"));
  SigV4Credentials wrongSecret = kServerCredentials;
  wrongSecret.secretKey = QStringLiteral("another secret");
  // The access key is still the known one; only the secret differs, so the refusal comes from
  // comparing signatures.
  const Reply wrong = sendSigned(http_, "PUT", object, {}, "x", wrongSecret);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_TRUE(wrong.body.contains("SignatureDoesNotMatch"));

  // A header added after signing, and a body other than the signed one.
  QList<QPair<QByteArray, QByteArray>> headers{{"x-amz-content-sha256", sigv4PayloadHash("x")}};
  SigV4Request request{"PUT", object, headers, sigv4PayloadHash("x")};
  sigv4SignHeaders(request, kServerCredentials, kServerScope, QDateTime::currentDateTimeUtc());
  // The signed headers are intact, but the digest they carry is that of "x", not "y". This
  // mismatch is expected as 400, unlike the 403 for a bad signature.
  EXPECT_EQ(send(http_, "PUT", object, request.headers, "y").status, 400);
  QUrl other = object;
  other.setPath(QStringLiteral("/vault/other.bin"));
  // Here the body fits the digest again and only the path differs from the signed one.
  EXPECT_EQ(send(http_, "PUT", other, request.headers, "x").status, 403);
}

TEST_F(S3SigningTest, PresignedMultipartCalls) {
  const QString path = QStringLiteral("/vault/orlimar/0123abcd/objects/big one.bin");
  const QUrl object = server_.url(path);
  QUrl start = object;
  // A parameter without a value, which the signer has to cover as well.
  start.setQuery(QStringLiteral("uploads"));
  const Reply started = sendSigned(http_, "POST", start, {});
  ASSERT_EQ(started.status, 200);
  const QRegularExpression idPattern(QStringLiteral("<UploadId>([^<]+)</UploadId>"));
  // Without a match captured(1) is empty, and the assertion below ends the test before an empty id
  // gets into the later URLs.
  const QString uploadId = idPattern.match(QString::fromUtf8(started.body)).captured(1);
  ASSERT_FALSE(uploadId.isEmpty());

  QUrl part = object;
  part.setQuery(QStringLiteral("uploadId=%1&partNumber=1").arg(uploadId));
  const Reply sent = send(http_, "PUT", presigned("PUT", part), {}, QByteArray(1000, 'p'));
  EXPECT_EQ(sent.status, 200);
  EXPECT_FALSE(sent.etag.isEmpty());

  QUrl parts = object;
  parts.setQuery(QStringLiteral("uploadId=%1&max-parts=500").arg(uploadId));
  const Reply listed = send(http_, "GET", presigned("GET", parts), {});
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.body.contains("<PartNumber>1</PartNumber>"));
  // An ETag header includes its double quotes, which an XML writer may escape or leave alone:
  // "abc" can be listed as &quot;abc&quot; or unchanged. Either form is accepted.
  QByteArray escapedEtag = sent.etag;
  escapedEtag.replace("\"", "&quot;");
  EXPECT_TRUE(listed.body.contains("<ETag>" + escapedEtag + "</ETag>") ||
              listed.body.contains("<ETag>" + sent.etag + "</ETag>"));

  // The signature covers the query: another part number is refused.
  QUrl tampered = presigned("PUT", part);
  // Reading the query fully encoded and setting it back in strict mode keeps the remaining escapes
  // as signed, so the part number is the only difference.
  tampered.setQuery(
      tampered.query(QUrl::FullyEncoded).replace(QStringLiteral("partNumber=1"), QStringLiteral("partNumber=2")),
      QUrl::StrictMode);
  EXPECT_EQ(send(http_, "PUT", tampered, {}, "x").status, 403);

  QUrl abort = object;
  abort.setQuery(QStringLiteral("uploadId=%1").arg(uploadId));
  EXPECT_EQ(send(http_, "DELETE", presigned("DELETE", abort), {}).status, 204);
  // The second abort is freshly signed and gets past the signature check; 404 shows that the first
  // one removed the upload.
  EXPECT_EQ(send(http_, "DELETE", presigned("DELETE", abort), {}).status, 404);
}

}  // namespace
}  // namespace orlimar
