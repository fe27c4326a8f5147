#include "sync_transport/sigv4.h"

#include <gtest/gtest.h>

#include <QUrlQuery>

namespace orlimar {
namespace {

using namespace std::chrono_literals;

// AWS's published signing examples: the generic SigV4 test suite (service
// "service", 2015-08-30) and the S3 examples of the S3 API reference
// (bucket "examplebucket", 2013-05-24).
const SigV4Credentials kSuite{
    QStringLiteral("AKIDEXAMPLE"), QStringLiteral("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), {}};
const SigV4Credentials kS3{
    QStringLiteral("AKIAIOSFODNN7EXAMPLE"), QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"), {}};
const QDateTime kSuiteTime = QDateTime::fromString(QStringLiteral("2015-08-30T12:36:00Z"), Qt::ISODate);
const QDateTime kS3Time = QDateTime::fromString(QStringLiteral("2013-05-24T00:00:00Z"), Qt::ISODate);
const QByteArray kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  const char* name;
  bool s3;
  QByteArray method;
  QString url;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  QByteArray signedHeaders;
  QByteArray signature;
};

QByteArray authorizationPart(const QByteArray& authorization, const QByteArray& name) {
  const qsizetype at = authorization.indexOf(name + '=');
  if (at < 0) return {};
  const qsizetype from = at + name.size() + 1;
  const qsizetype end = authorization.indexOf(',', from);
  return authorization.mid(from, end < 0 ? -1 : end - from);
}

QByteArray header(const SigV4Request& request, const QByteArray& name) {
  for (const auto& [n, v] : request.headers)
    if (n.toLower() == name.toLower()) return v;
  return {};
}

TEST(SigV4Test, PublishedHeaderVectors) {
  const QString suiteHost = QStringLiteral("https://example.amazonaws.com");
  const QString s3Host = QStringLiteral("https://examplebucket.s3.amazonaws.com");
  const std::vector<Vector> vectors = {
      {"get-vanilla",
       false,
       "GET",
       suiteHost + "/",
       {},
       {},
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-empty-query-key",
       false,
       "GET",
       suiteHost + "/?Param1=value1",
       {},
       {},
       "host;x-amz-date",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-vanilla-query-order-key-case",
       false,
       "GET",
       suiteHost + "/?Param2=value2&Param1=value1",
       {},
       {},
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       false,
       "GET",
       suiteHost + "/?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
                   "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       {},
       {},
       "host;x-amz-date",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query",
       false,
       "GET",
       suiteHost + QString::fromUtf8("/?\u1234=bar"),
       {},
       {},
       "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-utf8",
       false,
       "GET",
       suiteHost + QString::fromUtf8("/\u1234"),
       {},
       {},
       "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-header-key-duplicate",
       false,
       "GET",
       suiteHost + "/",
       {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
       {},
       "host;my-header1;x-amz-date",
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-header-value-order",
       false,
       "GET",
       suiteHost + "/",
       {{"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"}, {"My-Header1", "value2"}},
       {},
       "host;my-header1;x-amz-date",
       "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
      {"get-header-value-trim",
       false,
       "GET",
       suiteHost + "/",
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       {},
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-vanilla",
       false,
       "POST",
       suiteHost + "/",
       {},
       {},
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-header-key-case",
       false,
       "POST",
       suiteHost + "/",
       {{"HOST", "example.amazonaws.com"}},
       {},
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-vanilla-query",
       false,
       "POST",
       suiteHost + "/?Param1=value1",
       {},
       {},
       "host;x-amz-date",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-header-key-sort",
       false,
       "POST",
       suiteHost + "/",
       {{"My-Header1", "value1"}},
       {},
       "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case",
       false,
       "POST",
       suiteHost + "/",
       {{"My-Header1", "VALUE1"}},
       {},
       "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-x-www-form-urlencoded",
       false,
       "POST",
       suiteHost + "/",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"s3 get object range",
       true,
       "GET",
       s3Host + "/test.txt",
       {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}},
       {},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 put object",
       true,
       "PUT",
       s3Host + "/test$file.text",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
       "Welcome to Amazon S3.",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 get bucket lifecycle",
       true,
       "GET",
       s3Host + "/?lifecycle",
       {{"x-amz-content-sha256", kEmptyHash}},
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 list objects",
       true,
       "GET",
       s3Host + "/?max-keys=2&prefix=J",
       {{"x-amz-content-sha256", kEmptyHash}},
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    SigV4Request request{v.method, QUrl(v.url), v.headers, sigv4PayloadHash(v.body)};
    const SigV4Scope scope{QStringLiteral("us-east-1"), v.s3 ? QStringLiteral("s3") : QStringLiteral("service")};
    sigv4SignHeaders(request, v.s3 ? kS3 : kSuite, scope, v.s3 ? kS3Time : kSuiteTime);
    const QByteArray authorization = header(request, "authorization");
    EXPECT_TRUE(authorization.startsWith("AWS4-HMAC-SHA256 Credential=")) << authorization.constData();
    EXPECT_EQ(authorizationPart(authorization, "SignedHeaders"), v.signedHeaders);
    EXPECT_EQ(authorizationPart(authorization, "Signature"), v.signature);
    EXPECT_EQ(header(request, "x-amz-date"), v.s3 ? "20130524T000000Z" : "20150830T123600Z");
  }
}

TEST(SigV4Test, AuthorizationHeaderHasTheCredentialScope) {
  SigV4Request request{"GET", QUrl(QStringLiteral("https://example.amazonaws.com/")), {}, sigv4PayloadHash()};
  sigv4SignHeaders(request, kSuite, {QStringLiteral("us-east-1"), QStringLiteral("service")}, kSuiteTime);
  EXPECT_EQ(header(request, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4Test, PublishedPresignedUrl) {
  const SigV4Request request{"GET", QUrl(QStringLiteral("https://examplebucket.s3.amazonaws.com/test.txt")), {}, {}};
  const QUrl url = sigv4Presign(request, kS3, {QStringLiteral("us-east-1"), QStringLiteral("s3")}, kS3Time, 86400s);
  EXPECT_EQ(url.toString(QUrl::FullyEncoded),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4Test, PresignKeepsTheQueryAndSignsTheSessionToken) {
  SigV4Credentials withToken = kS3;
  withToken.sessionToken = QStringLiteral("token/+=");
  const SigV4Request request{
      "PUT", QUrl(QStringLiteral("http://127.0.0.1:9000/bucket/a%20b+c?partNumber=3&uploadId=x%2By")), {}, {}};
  const QUrl url = sigv4Presign(request, withToken, {QStringLiteral("eu-west-1")}, kS3Time, 900s);
  const QUrlQuery query(url);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("partNumber")), QStringLiteral("3"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("uploadId"), QUrl::FullyDecoded), QStringLiteral("x+y"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("X-Amz-Security-Token"), QUrl::FullyDecoded),
            QStringLiteral("token/+="));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("X-Amz-Expires")), QStringLiteral("900"));
  EXPECT_EQ(url.path(QUrl::FullyDecoded), QStringLiteral("/bucket/a b+c"));
  EXPECT_THROW(sigv4Presign(request, kS3, {}, kS3Time, 604801s), std::invalid_argument);
  EXPECT_THROW(sigv4Presign(request, kS3, {}, kS3Time, 0s), std::invalid_argument);
}

TEST(SigV4Test, CanonicalRequestEncodesPathOnceAndSignsTheHostWithItsPort) {
  const SigV4Request request{
      "get", QUrl(QStringLiteral("http://127.0.0.1:9000/bucket/x/../a b$%25.txt?b=2&a&a=1")), {}, "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(sigv4CanonicalRequest(request),
            "GET\n/bucket/x/../a%20b%24%25.txt\na=&a=1&b=2\nhost:127.0.0.1:9000\n\nhost\nUNSIGNED-PAYLOAD");
  const SigV4Request standardPort{"GET", QUrl(QStringLiteral("https://host.example:443/")), {}, "UNSIGNED-PAYLOAD"};
  EXPECT_TRUE(sigv4CanonicalRequest(standardPort).contains("\nhost:host.example\n"));
}

}  // namespace
}  // namespace orlimar
