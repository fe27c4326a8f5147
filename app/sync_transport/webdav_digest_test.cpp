/*
 * Checks challenge parsing and answer building by comparing whole answers or single items cut out
 * of them. The tests parse a challenge text and, where an answer is wanted, call authorize() on
 * the result and look items up with item(). Client nonces come from one replaceable function, so
 * the tests that need known or countable ones override it before the first authorize(). Every
 * authorize() raises the count kept in the digest, so the order of calls on one object matters.
 */
#include "sync_transport/webdav_digest.h"

#include "engine/platform/scoped_override.h"

#include <gtest/gtest.h>

namespace orlimar::sync {
namespace {

// %1 takes the algorithm name. The challenge offers both auth and auth-int, so an answer also
// shows that auth was picked from the list.
const QString kRfcChallenge = QStringLiteral(
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=%1, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");

// Cuts off the 7 characters of "Digest " and splits at ", ", so it suits only values without that
// separator. Quotes stay in the result: for cnonce="c1" it returns "c1" with its quotes. Matching
// from the start of a part keeps nonce from finding cnonce.
QString item(const QString& answer, const QString& name) {
  for (const QString& part : answer.mid(7).split(QStringLiteral(", "))) {
    if (part.startsWith(name + u'=')) return part.mid(name.size() + 1);
  }
  return QStringLiteral("<absent>");
}

// The worked examples of RFC 7616 (section 3.9.1), answered for GET /dir/index.html.
TEST(WebDavDigestTest, AnswersTheRfcExamplesForMd5AndSha256) {
  // The response hash covers the cnonce, so the expected digests hold only while this exact value
  // is returned.
  engine::ScopedOverride cnonce(WebDavDigest::cnonceSource(),
                                [] { return QStringLiteral("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"); });
  const struct {
    const char* algorithm;
    const char* response;
  } cases[] = {{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
               {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}};
  for (const auto& c : cases) {
    // A new digest for each algorithm starts its count at 0, which is why both answers carry
    // nc=00000001.
    auto digest = WebDavDigest::parse(kRfcChallenge.arg(QLatin1String(c.algorithm)));
    ASSERT_TRUE(digest) << c.algorithm;
    const QString answer =
        digest->authorize(QStringLiteral("GET"), QUrl(QStringLiteral("http://www.example.org/dir/index.html")),
                          QStringLiteral("Mufasa"), QStringLiteral("Circle of Life"));
    // Comparing the whole text also fixes the order of the items and their quoting: algorithm, qop
    // and nc stand without quotes.
    EXPECT_EQ(answer, QStringLiteral("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                                     "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
                                     "response=\"%1\", algorithm=%2, qop=auth, nc=00000001, "
                                     "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
                                     "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"")
                          .arg(QLatin1String(c.response), QLatin1String(c.algorithm)));
  }
}

TEST(WebDavDigestTest, ParsesOnlySupportedChallenges) {
  // The scheme and the algorithm are matched without regard to case, the qop value is not:
  // "digest" and "sha-256-sess" pass, "AUTH" fails. An empty realm is allowed, an empty nonce is
  // not.
  const struct {
    const char* header;
    bool supported;
  } cases[] = {
      {"digest realm=\"r\", nonce=\"n\"", true},
      {"  Digest realm=\"r\", nonce=\"n\", algorithm=sha-256-sess", true},
      {"Digest realm=\"\", nonce=\"n\"", true},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", true},
      {"Digest,realm=\"r\", nonce=\"n\"", false},
      {"Digest", false},
      {"Basic realm=\"r\"", false},
      {"Digest realm=\"r\", nonce=\"\"", false},
      {"Digest realm=\"r\"", false},
      {"Digest nonce=\"n\"", false},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"AUTH\"", false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebDavDigest::parse(QString::fromLatin1(c.header)).has_value(), c.supported) << c.header;
  }
}

TEST(WebDavDigestTest, AnswerItemsFollowTheChallenge) {
  int draws = 0;
  // Each draw gives a new value, c1, then c2, so a reused cnonce would show up as two equal items.
  engine::ScopedOverride cnonce(WebDavDigest::cnonceSource(), [&draws] { return QStringLiteral("c%1").arg(++draws); });
  const QUrl url = QUrl::fromEncoded("http://h/a%20b/c?x=1%202");

  // No algorithm: MD5 and no algorithm item; no qop: no nc, no cnonce.
  auto plain = WebDavDigest::parse(QStringLiteral("Digest realm=\"r\", nonce=\"n\""));
  const QString first = plain->authorize(QStringLiteral("GET"), url, QStringLiteral("u"), QStringLiteral("p"));
  EXPECT_EQ(item(first, QStringLiteral("algorithm")), QStringLiteral("<absent>"));
  EXPECT_EQ(item(first, QStringLiteral("cnonce")), QStringLiteral("<absent>"));
  // The uri item is the encoded path with its query and without the host. Decoding %20 would make
  // it differ from the request line.
  EXPECT_EQ(item(first, QStringLiteral("uri")), QStringLiteral("\"/a%20b/c?x=1%202\""));
  // An MD5 response is 32 hex digits, and the two quotes make 34.
  EXPECT_EQ(item(first, QStringLiteral("response")).size(), 34);

  // A session variant without qop still sends a cnonce and repeats the
  // algorithm as received.
  auto session = WebDavDigest::parse(QStringLiteral("Digest realm=\"r\", nonce=\"n\", algorithm=sha-256-sess"));
  const QString sess = session->authorize(QStringLiteral("GET"), url, QStringLiteral("u"), QStringLiteral("p"));
  EXPECT_EQ(item(sess, QStringLiteral("algorithm")), QStringLiteral("sha-256-sess"));
  // The session key is hashed from the cnonce too, so the server could not check the response
  // without receiving it.
  EXPECT_NE(item(sess, QStringLiteral("cnonce")), QStringLiteral("<absent>"));
  // SHA-256 gives 64 hex digits, plus two quotes.
  EXPECT_EQ(item(sess, QStringLiteral("response")).size(), 66);

  // Counts go on per challenge, with a fresh cnonce each time.
  auto counted = WebDavDigest::parse(QStringLiteral("Digest realm=\"r\", nonce=\"n\", qop=auth"));
  const QString one = counted->authorize(QStringLiteral("PUT"), url, QStringLiteral("u"), QStringLiteral("p"));
  const QString two = counted->authorize(QStringLiteral("PUT"), url, QStringLiteral("u"), QStringLiteral("p"));
  EXPECT_EQ(item(one, QStringLiteral("nc")), QStringLiteral("00000001"));
  EXPECT_EQ(item(two, QStringLiteral("nc")), QStringLiteral("00000002"));
  EXPECT_NE(item(one, QStringLiteral("cnonce")), item(two, QStringLiteral("cnonce")));
}

TEST(WebDavDigestTest, HashesTheUserOnlyForExactlyTrue) {
  // SHA-256("Jäsøn Doe:api@example.org"), computed independently.
  const QString hashed = QStringLiteral("\"5a1a8a47df5c298551b9b42ba9b05835174a5bd7d511ff7fe9191d8e946fc4e7\"");
  const QUrl url(QStringLiteral("http://h/"));
  // Letters outside ASCII make the expected hash depend on how the name is encoded before hashing.
  const QString user = QStringLiteral("J\u00e4s\u00f8n Doe");
  auto yes = WebDavDigest::parse(
      QStringLiteral("Digest realm=\"api@example.org\", nonce=\"n\", algorithm=SHA-256, userhash=true"));
  const QString hashedAnswer = yes->authorize(QStringLiteral("GET"), url, user, QStringLiteral("p"));
  EXPECT_EQ(item(hashedAnswer, QStringLiteral("username")), hashed);
  EXPECT_TRUE(hashedAnswer.endsWith(QStringLiteral(", userhash=true")));

  auto capitals = WebDavDigest::parse(
      QStringLiteral("Digest realm=\"api@example.org\", nonce=\"n\", algorithm=SHA-256, userhash=TRUE"));
  const QString plainAnswer = capitals->authorize(QStringLiteral("GET"), url, user, QStringLiteral("p"));
  // With any spelling other than "true" the name goes out in clear, in its quoted form, and the
  // userhash item is left out altogether.
  EXPECT_EQ(item(plainAnswer, QStringLiteral("username")), WebDavDigest::quote(user));
  EXPECT_FALSE(plainAnswer.contains(QStringLiteral("userhash")));
}

TEST(WebDavDigestTest, QuotedValuesRoundTripTheirEscapes) {
  auto digest = WebDavDigest::parse(QStringLiteral(R"(Digest realm="a\"b\\c", nonce="n")"));
  ASSERT_TRUE(digest);
  // Parsing drops the outer quotes and one backslash of each escape, and quote() puts them back,
  // so the received spelling is reproduced exactly.
  EXPECT_EQ(digest->realm(), QStringLiteral(R"(a"b\c)"));
  EXPECT_EQ(WebDavDigest::quote(digest->realm()), QStringLiteral(R"("a\"b\\c")"));
}

}  // namespace
}  // namespace orlimar::sync
