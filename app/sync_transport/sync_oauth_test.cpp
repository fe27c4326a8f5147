/*
 * Runs the OAuth sign-in end to end without a real provider, browser or system keychain. A fixture
 * points one provider's endpoints at a small HTTP server on loopback and replaces the openUrl hook
 * with a network client that loads the authorization URL and follows its redirect to the sign-in's
 * listener. The server remembers what the authorization request carried and checks the later token
 * request against it, while an in-memory keychain shows what was stored. Tests must install their
 * keychain before they call into OAuth, and they steer the browser through the fixture's two
 * callbacks.
 */
#include "sync_transport/sync_oauth.h"

#include "sync_transport/sync_oauth_dialog.h"

#include "settings/diag.h"
#include "shell/frame/testkit/frame_test_support.h"

#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/routes.h"
#include "testkit/future_outcome.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <memory>

namespace orlimar::sync {
namespace {

using sync_testing::failureOf;
using sync_testing::resultOf;

// The provider's side on loopback: "/authorize" answers the browser with the
// redirect to the redirect URI it was given, "/token" checks the code, the
// redirect URI and the PKCE verifier against what "/authorize" saw, and
// counts refreshes.
class FakeProvider : public QObject {
 public:
  FakeProvider() {
    // Port 0 lets the system pick a free port, so url() gives usable addresses only after this
    // call.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        // A request may arrive in several pieces, so this can run more than once per request;
        // read() gathers the pieces by socket.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
      }
    });
  }

  QUrl url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
  }

  QString code = QStringLiteral("code-4Tq");
  QString refreshToken = QStringLiteral("refresh-1");
  int exchanges = 0;
  int refreshes = 0;
  bool refuseRefresh = false;  // answer refreshes with 400
  bool anyAccount = false;     // refresh any token, answering "access-of-<refresh token>"
  QStringList problems;        // every request that did not check out
  QString redirectUri;         // as the authorization request gave it
  QString state;

 private:
  // Collects bytes until a whole request is there, then answers it. The head ends at the blank
  // line and the body has the announced length: with the head ending at index 200 and a length of
  // 50, nothing happens until 254 bytes have arrived, the 4 being the blank line's own characters.
  void read(QTcpSocket* socket) {
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const QByteArray head = buffer.left(headEnd);
    qsizetype length = 0;
    for (const QByteArray& line : head.split('\n')) {
      // "content-length:" is 15 characters long, and trimmed() also drops the carriage return that
      // splitting at the newline leaves behind. A GET without this header keeps length 0 and is
      // complete at the end of its head.
      if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
    }
    if (buffer.size() < headEnd + 4 + length) return;
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    const QByteArray body = buffer.mid(headEnd + 4, length);
    // buffer refers to this hash entry and must not be touched after the removal; head,
    // requestLine and body are copies and stay valid.
    buffers_.remove(socket);
    const QUrl target(QString::fromLatin1(requestLine.value(1)));
    if (target.path() == QLatin1String("/authorize")) {
      const QUrlQuery query(target);
      // The challenge, redirect URI and state are kept from the latest authorization request, so
      // the token request of a sign-in has to follow its own authorization request.
      challenge_ = query.queryItemValue(QStringLiteral("code_challenge"), QUrl::FullyDecoded);
      redirectUri = query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
      state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
      QUrl back(redirectUri);
      QUrlQuery backQuery;
      backQuery.addQueryItem(QStringLiteral("code"), code);
      backQuery.addQueryItem(QStringLiteral("state"), state);
      back.setQuery(backQuery);
      answer(socket, "302 Found", {}, "Location: " + back.toEncoded() + "\r\n");
      return;
    }
    // QUrlQuery does not read "+" as a space, so the replacement is made here, before
    // percent-decoding. A literal plus arrives as %2B and is therefore left alone.
    const QUrlQuery form(QString::fromUtf8(body).replace(QLatin1Char('+'), QLatin1Char(' ')));
    const auto field = [&form](const char* name) {
      return form.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
    };
    QJsonObject reply;
    if (field("grant_type") == QLatin1String("authorization_code")) {
      ++exchanges;
      if (field("code") != code) problems << QStringLiteral("code");
      if (field("redirect_uri") != redirectUri) problems << QStringLiteral("redirect_uri");
      // The S256 challenge is worked out again from the verifier now presented and must equal the
      // one the browser brought earlier, which shows that both requests come from the same
      // sign-in.
      const QByteArray s256 = QCryptographicHash::hash(field("code_verifier").toUtf8(), QCryptographicHash::Sha256)
                                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
      if (field("code_verifier").size() != 64 || QString::fromLatin1(s256) != challenge_)
        problems << QStringLiteral("verifier");
      reply = {{"access_token", "access-1"}, {"refresh_token", refreshToken}, {"expires_in", 3600}};
    } else if (field("grant_type") == QLatin1String("refresh_token")) {
      // Counted before the refusal is looked at, so refused refreshes count too. The first refresh
      // makes this 1 and is answered with "access-2", which cannot be confused with the exchange's
      // "access-1".
      ++refreshes;
      if (refuseRefresh) {
        answer(socket, "400 Bad Request", "{\"error\":\"invalid_grant\"}");
        return;
      }
      if (anyAccount) {
        // The access token names the refresh token it was issued for, so a test can tell from the
        // token alone which account it belongs to.
        reply = {{"access_token", QStringLiteral("access-of-") + field("refresh_token")}, {"expires_in", 3600}};
      } else {
        if (field("refresh_token") != refreshToken) problems << QStringLiteral("refresh_token");
        // No new refresh token: the stored one must be kept.
        reply = {{"access_token", QStringLiteral("access-%1").arg(refreshes + 1)}};
      }
    } else {
      problems << QStringLiteral("grant_type");
    }
    // Problems are never cleared, so after one bad token request each later one that gets here is
    // refused as well, and the sign-in fails along with the test's own check of the list.
    if (!problems.isEmpty()) {
      answer(socket, "400 Bad Request", "{\"error\":\"invalid_grant\"}");
      return;
    }
    answer(socket, "200 OK", QJsonDocument(reply).toJson(QJsonDocument::Compact));
  }

  static void answer(QTcpSocket* socket, const QByteArray& status, const QByteArray& body,
                     const QByteArray& extra = {}) {
    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra +
                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    // Closes only after the pending bytes are written, so the answer is not cut off. This matches
    // the "Connection: close" header: one request per connection.
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QString challenge_;
};

// A keychain that records its writes and removals and fails the writes of
// one item (once or always).
class RecordingKeychain final : public engine::Keychain {
 public:
  engine::Future<std::optional<QString>> read(const QString& key) override { return memory_.read(key); }
  engine::Future<void> write(const QString& key, const QString& value) override {
    // Logged before the failure is decided, so the log holds attempts, including those that fail.
    log << QStringLiteral("write %1=%2").arg(key, value);
    // With failures at 1 the first write of failKey fails and the next one succeeds. With -1 the
    // count moves further below zero and does not reach 0, so every such write fails.
    if (key == failKey && failures != 0) {
      --failures;
      return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("keychain locked")));
    }
    return memory_.write(key, value);
  }
  engine::Future<void> remove(const QString& key) override {
    log << QStringLiteral("remove %1").arg(key);
    return memory_.remove(key);
  }
  QMap<QString, QString> contents() const { return memory_.contents(); }

  QStringList log;
  QString failKey;
  int failures = 0;  // negative: always

 private:
  engine::MemoryKeychain memory_;
};

// Providers pointing the provider at the fake, and the browser: it loads the
// authorization URL and follows the redirect back to the listener, after
// calling beforeFollow with the authorization URL.
struct SignInFixture {
  // Changes only the fixture's own copy of the built-in settings, and there only the endpoints of
  // the chosen provider; the client id, scope and extra parameters stay as built in.
  explicit SignInFixture(const QString& provider) {
    OAuthProviderSettings& settings = provider == QLatin1String("gdrive") ? providers.gdrive : providers.dropbox;
    settings.authorizationEndpoint = fake.url(QStringLiteral("/authorize"));
    settings.tokenEndpoint = fake.url(QStringLiteral("/token"));
  }

  // The returned function holds a pointer to this fixture and reads standIn and beforeFollow when
  // it is called, so tests can set or change them after construction. It returns before the page
  // has loaded: the request proceeds in the event loop, and landingStatus stays 0 until the final
  // response, after the redirect, is in.
  std::function<bool(const QUrl&)> browser() {
    return [this](const QUrl& url) {
      authorization = url;
      if (standIn) {
        standIn(url);
        return true;
      }
      if (beforeFollow) beforeFollow(url);
      QNetworkReply* reply = network.get(QNetworkRequest(url));
      QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
        landingStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
      });
      return true;
    };
  }

  FakeProvider fake;
  QNetworkAccessManager network;
  OAuthProviders providers = OAuthProviders::builtIn();
  // browser() runs here before the two callbacks below are constructed, which is fine because it
  // only captures the fixture. Being declared after fake and network, the override is also
  // destroyed before them.
  engine::ScopedOverride<std::function<bool(const QUrl&)>> browserOverride{engine::platformHooks().openUrl, browser()};
  std::function<void(const QUrl&)> beforeFollow;
  std::function<void(const QUrl&)> standIn;  // set: the browser does only this
  QUrl authorization;
  int landingStatus = 0;
};

// The override is placed in the caller's optional so that it lasts as long as the test's scope and
// not just this call. The returned pointer is the same keychain the hook now holds, for seeding
// and inspecting items.
std::shared_ptr<engine::MemoryKeychain> useMemoryKeychain(
    std::optional<engine::ScopedOverride<std::shared_ptr<engine::Keychain>>>& hook) {
  auto keychain = std::make_shared<engine::MemoryKeychain>();
  hook.emplace(engine::platformHooks().keychain, std::shared_ptr<engine::Keychain>(keychain));
  return keychain;
}

TEST(OAuthPkce, VerifierAndChallengeHaveTheirShape) {
  const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
  const QString verifier = oauthRandomString();
  ASSERT_EQ(verifier.size(), 64);
  for (const QChar c : verifier) EXPECT_TRUE(alphabet.contains(c)) << c.toLatin1();
  // Two calls must differ; a fixed string would pass the length and alphabet checks above.
  EXPECT_NE(oauthRandomString(), verifier);
  // Worked out with Python's hashlib and base64.urlsafe_b64encode.
  EXPECT_EQ(pkceChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWjONbFk")),
            QStringLiteral("ZSzOasM0OA9O-dv7gDY-JnSJccsDHx0Syy8_JpyVqTg"));
  // A space becomes "+", while "/" is escaped and "~" is not. The "&" and "=" inside a value must
  // be escaped, or they would read as field separators.
  EXPECT_EQ(oauthFormEncode({{"scope", "a b/c"}, {"x", "~&="}}), QByteArray("scope=a+b%2Fc&x=~%26%3D"));
}

// Follows one account through its life: sign-in, use of the stored token, a shared refresh, and a
// refused refresh. The steps build on one another, as the fake's counters and the keychain carry
// over.
TEST(OAuthSignIn, BrowserRoundTripStoresTokensAndRefreshesOnceWhenDue) {
  std::optional<engine::ScopedOverride<std::shared_ptr<engine::Keychain>>> hook;
  auto keychain = useMemoryKeychain(hook);
  SignInFixture f(QStringLiteral("dropbox"));
  // Taken while signed out, so that the sign-in below changes the account under an existing
  // binding.
  const OAuthAccountBinding before = OAuth::bind(QStringLiteral("dropbox"), f.providers);

  ASSERT_TRUE(resultOf(engine::toFuture(OAuth::connect(
      QStringLiteral("dropbox"), [] { return true; }, {}, f.providers))));
  EXPECT_EQ(f.fake.exchanges, 1);
  EXPECT_TRUE(f.fake.problems.isEmpty()) << f.fake.problems.join(',').toStdString();
  QStringList names;
  // Compares the names in order: the provider's own token_access_type comes after the scope and
  // before the state.
  for (const auto& item : QUrlQuery(f.authorization).queryItems()) names << item.first;
  EXPECT_EQ(names, QStringList({"client_id", "redirect_uri", "response_type", "code_challenge", "code_challenge_method",
                                "scope", "token_access_type", "state"}));
  EXPECT_TRUE(f.fake.redirectUri.startsWith(QLatin1String("http://127.0.0.1:"))) << f.fake.redirectUri.toStdString();
  // connect() can finish before the browser's reply handler has run, so the landing page's status
  // has to be waited for.
  testsupport::waitUntil([&] { return f.landingStatus != 0; });
  EXPECT_EQ(f.landingStatus, 200);
  const auto stored = keychain->contents();
  EXPECT_EQ(stored.value("oauth_dropbox_refresh"), "refresh-1");
  EXPECT_EQ(stored.value("oauth_dropbox_access"), "access-1");
  // The fake grants 3600 seconds, which is 3,600,000 ms. Asking for more than 3,500,000 ms leaves
  // 100 seconds for the time the test takes and for an expiry stored a little early.
  EXPECT_GT(stored.value("oauth_dropbox_exp").toLongLong(), QDateTime::currentMSecsSinceEpoch() + 3'500'000);

  // A binding made before the sign-in belongs to the old account.
  EXPECT_EQ(failureOf(engine::toFuture(before.accessToken(QStringLiteral("dropbox")))), "OAuth token account changed");
  const OAuthAccountBinding binding = OAuth::bind(QStringLiteral("dropbox"), f.providers);
  EXPECT_EQ(resultOf(engine::toFuture(binding.accessToken(QStringLiteral("dropbox")))), QString("access-1"));
  EXPECT_EQ(f.fake.refreshes, 0);

  // Due ("exp" not a number): two callers share one refresh, which keeps the
  // refresh token and the binding.
  resultOf(keychain->write(QStringLiteral("oauth_dropbox_exp"), QStringLiteral("soon")));
  // Both calls start before either result is waited for, so they overlap. One goes through the
  // binding and the other directly without an expected identity, and both must join the same
  // refresh.
  auto first = engine::toFuture(binding.accessToken(QStringLiteral("dropbox")));
  auto second = engine::toFuture(OAuth::accessToken(QStringLiteral("dropbox"), {}, f.providers));
  EXPECT_EQ(resultOf(first), QString("access-2"));
  EXPECT_EQ(resultOf(second), QString("access-2"));
  EXPECT_EQ(f.fake.refreshes, 1);
  EXPECT_EQ(keychain->contents().value("oauth_dropbox_refresh"), "refresh-1");
  EXPECT_TRUE(f.fake.problems.isEmpty()) << f.fake.problems.join(',').toStdString();
  EXPECT_EQ(resultOf(engine::toFuture(binding.uploadIdentity())).size(), 64);

  // A refused refresh gives no token and leaves the stored items alone.
  f.fake.refuseRefresh = true;
  resultOf(keychain->write(QStringLiteral("oauth_dropbox_exp"), QStringLiteral("0")));
  // Taken after exp was set to "0", so the comparison below covers only what the refused refresh
  // does.
  const auto beforeRefusal = keychain->contents();
  EXPECT_EQ(resultOf(engine::toFuture(binding.accessToken(QStringLiteral("dropbox")))), std::nullopt);
  EXPECT_EQ(f.fake.refreshes, 2);
  EXPECT_EQ(keychain->contents(), beforeRefusal);
}

// A redirect with a foreign state must be answered with an error and must not end the wait: the
// real redirect that follows still completes the sign-in. The log may name the refusal but none of
// the values involved.
TEST(OAuthSignIn, RedirectWithWrongStateIsRefusedAndLogsNoSecret) {
  QTemporaryDir logDir;
  Diag::init(logDir.path());
  std::optional<engine::ScopedOverride<std::shared_ptr<engine::Keychain>>> hook;
  auto keychain = useMemoryKeychain(hook);
  SignInFixture f(QStringLiteral("gdrive"));
  int forgedStatus = 0;
  QNetworkAccessManager forger;
  // Another page sends the browser to the listener first, with its own code
  // and state; only then does the real authorization go on.
  f.beforeFollow = [&](const QUrl& url) {
    QUrl forged(QUrlQuery(url).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    forged.setQuery(QStringLiteral("code=forged-SECRETCODE&state=forged-state"));
    QNetworkReply* reply = forger.get(QNetworkRequest(forged));
    // Waits inside the browser hook until the forged request has its answer, which guarantees that
    // it reaches the listener before the real authorization page is even requested.
    testsupport::waitUntil([&] { return reply->isFinished(); });
    forgedStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
  };

  ASSERT_TRUE(resultOf(engine::toFuture(OAuth::connect(
      QStringLiteral("gdrive"), [] { return true; }, {}, f.providers))));
  EXPECT_EQ(forgedStatus, 400);
  // One exchange means the forged code was not sent to the token endpoint; the fake would also
  // have listed it as a problem.
  EXPECT_EQ(f.fake.exchanges, 1);
  EXPECT_TRUE(f.fake.problems.isEmpty()) << f.fake.problems.join(',').toStdString();

  QFile log(Diag::folder() + QStringLiteral("/diagnostic.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  EXPECT_TRUE(text.contains("redirect without the expected state was refused")) << text.toStdString();
  // Covers the forged values as well as the real code, state and tokens. The real state is known
  // only at run time, so it is taken from what the fake received.
  for (const QByteArray secret : {QByteArray("SECRETCODE"), QByteArray("forged-state"), f.fake.code.toUtf8(),
                                  f.fake.state.toUtf8(), QByteArray("access-1"), QByteArray("refresh-1")})
    EXPECT_FALSE(text.contains(secret)) << secret.toStdString();
}

TEST(OAuthSignIn, CancelledWaitGivesFalseAndKeepsTokens) {
  std::optional<engine::ScopedOverride<std::shared_ptr<engine::Keychain>>> hook;
  auto keychain = useMemoryKeychain(hook);
  resultOf(keychain->write(QStringLiteral("oauth_dropbox_refresh"), QStringLiteral("kept")));
  SignInFixture f(QStringLiteral("dropbox"));
  engine::Promise<void> cancel;
  // The wait is cancelled from within the openUrl call itself, and standIn keeps the browser from
  // loading anything, so no redirect can get in first.
  f.standIn = [&cancel](const QUrl&) { cancel.setValue(); };
  EXPECT_FALSE(resultOf(engine::toFuture(OAuth::connect(QStringLiteral("dropbox"), {}, cancel.future(), f.providers))));
  EXPECT_EQ(f.fake.exchanges, 0);
  EXPECT_EQ(keychain->contents().value("oauth_dropbox_refresh"), "kept");
}

// The three items are written refresh, access, exp after exp is marked due;
// a failed write puts the previous items back, attempting every one of them.
TEST(OAuthTokenStorage, WritesInOrderAndRestoresAfterAFailedWrite) {
  struct Case {
    const char* name;
    int failures;
    bool recovers;
  };
  // With one failure the new access token cannot be written but the old one can be put back. With
  // endless failures the restore fails on the same item, and the provider is left needing
  // recovery.
  for (const Case& c : {Case{"restored", 1, true}, Case{"restore fails too", -1, false}}) {
    SCOPED_TRACE(c.name);
    auto keychain = std::make_shared<RecordingKeychain>();
    engine::ScopedOverride hook(engine::platformHooks().keychain, std::shared_ptr<engine::Keychain>(keychain));
    resultOf(keychain->write("oauth_gdrive_refresh", "old-r"));
    resultOf(keychain->write("oauth_gdrive_access", "old-a"));
    resultOf(keychain->write("oauth_gdrive_exp", "1"));
    // The seeding writes must not show in the log, and the failure is armed only after them, since
    // it would hit the seeding of the access item too.
    keychain->log.clear();
    keychain->failKey = QStringLiteral("oauth_gdrive_access");
    keychain->failures = c.failures;
    SignInFixture f(QStringLiteral("gdrive"));

    EXPECT_EQ(failureOf(engine::toFuture(OAuth::connect(QStringLiteral("gdrive"), {}, {}, f.providers))),
              c.recovers ? "keychain locked" : "OAuth token storage restoration required");
    // The first three entries are the new write, which stops at the failing access item before its
    // final exp. The other four are the restore. The list is the same in both cases, because
    // failed attempts are logged and the restore goes on to exp=1 even when old-a cannot be
    // written.
    EXPECT_EQ(keychain->log, QStringList({"write oauth_gdrive_exp=0", "write oauth_gdrive_refresh=refresh-1",
                                          "write oauth_gdrive_access=access-1", "write oauth_gdrive_exp=0",
                                          "write oauth_gdrive_refresh=old-r", "write oauth_gdrive_access=old-a",
                                          "write oauth_gdrive_exp=1"}));
    EXPECT_EQ(OAuth::needsRecovery(QStringLiteral("gdrive")), !c.recovers);
    if (c.recovers) {
      EXPECT_EQ(keychain->contents(),
                (QMap<QString, QString>{
                    {"oauth_gdrive_refresh", "old-r"}, {"oauth_gdrive_access", "old-a"}, {"oauth_gdrive_exp", "1"}}));
    } else {
      // While recovery is needed no token is handed out and hasToken answers false, although the
      // keychain still holds a refresh token.
      EXPECT_EQ(failureOf(engine::toFuture(OAuth::accessToken(QStringLiteral("gdrive"), {}, f.providers))),
                "OAuth token storage restoration required");
      EXPECT_FALSE(resultOf(engine::toFuture(OAuth::hasToken(QStringLiteral("gdrive")))));
    }
  }
}

// A write of another account's tokens that ends after any of its steps (the
// program crashed) never hands out one account's access token with the
// other's refresh token: the keychain is put in the state each prefix of the
// write leaves, and the token given out belongs to the stored refresh token.
TEST(OAuthTokenStorage, NoPartialWriteMixesTwoAccounts) {
  // An hour ahead, so the stored access token is not due. Without the early exp=0 step, a
  // half-finished write would therefore hand out old-a beside new-r with no refresh to correct it.
  const QString future = QString::number(QDateTime::currentMSecsSinceEpoch() + 3'600'000);
  const QMap<QString, QString> oldItems{
      {"oauth_dropbox_refresh", "old-r"}, {"oauth_dropbox_access", "old-a"}, {"oauth_dropbox_exp", future}};
  // Seeds a fresh keychain and clears the log, so that only the steps of the write under test are
  // recorded.
  const auto keychainWith = [](const QMap<QString, QString>& items) {
    auto keychain = std::make_shared<RecordingKeychain>();
    for (auto it = items.begin(); it != items.end(); ++it) resultOf(keychain->write(it.key(), it.value()));
    keychain->log.clear();
    return keychain;
  };

  // The steps of a whole write, as the keychain sees them.
  QStringList steps;
  {
    auto keychain = keychainWith(oldItems);
    engine::ScopedOverride hook(engine::platformHooks().keychain, std::shared_ptr<engine::Keychain>(keychain));
    resultOf(engine::toFuture(
        OAuth::writeItems(QStringLiteral("dropbox"), {{"refresh", "new-r"}, {"access", "new-a"}, {"exp", future}})));
    // Recorded from the real write instead of being listed by hand, so the replay below follows
    // whatever order writeItems uses.
    steps = keychain->log;
  }
  // Guards against an empty or shortened recording, with which the loop below would prove little.
  ASSERT_GE(steps.size(), 3);

  SignInFixture f(QStringLiteral("dropbox"));
  // The replay leaves either old-r or new-r behind, so the fake has to accept both.
  f.fake.anyAccount = true;
  // Both ends are included: 0 steps is the untouched old account and steps.size() the finished
  // write. For example, after exp=0 and refresh=new-r the access item is still old-a, but it is
  // due, so the call refreshes and gets "access-of-new-r".
  for (qsizetype done = 0; done <= steps.size(); ++done) {
    auto keychain = keychainWith(oldItems);
    for (const QString& step : steps.first(done)) {
      if (step.startsWith(QLatin1String("remove "))) {
        resultOf(keychain->remove(step.mid(7)));
        continue;
      }
      // An entry reads "write key=value": the key starts after the 6 characters of "write " and
      // ends at the first "=", and the rest is the value.
      const qsizetype equals = step.indexOf(QLatin1Char('='));
      resultOf(keychain->write(step.mid(6, equals - 6), step.mid(equals + 1)));
    }
    engine::ScopedOverride hook(engine::platformHooks().keychain, std::shared_ptr<engine::Keychain>(keychain));
    const QString refresh = keychain->contents().value("oauth_dropbox_refresh");
    SCOPED_TRACE(QStringLiteral("after %1 steps, refresh %2").arg(done).arg(refresh).toStdString());
    const std::optional<QString> token =
        resultOf(engine::toFuture(OAuth::accessToken(QStringLiteral("dropbox"), {}, f.providers)));
    ASSERT_TRUE(token);
    // Two answers are right for a stored refresh token: the access token written with it, or one
    // freshly issued for it. The other account's access token matches neither.
    const QString own = refresh == QLatin1String("old-r") ? QStringLiteral("old-a") : QStringLiteral("new-a");
    EXPECT_TRUE(*token == own || *token == QStringLiteral("access-of-") + refresh) << token->toStdString();
  }
  EXPECT_TRUE(f.fake.problems.isEmpty()) << f.fake.problems.join(',').toStdString();
}

// The waiting dialog lies over the screen that started the sign-in for as
// long as the browser is out, and its Cancel ends the sign-in.
TEST(OAuthWaitingDialog, ClosesWithTheSignInAndItsCancelEndsIt) {
  // Answers that the application is in the foreground, so the test does not depend on the window
  // state of the machine it runs on.
  engine::ScopedOverride<std::function<bool()>> foreground(engine::platformHooks().foreground, [] { return true; });
  std::optional<engine::ScopedOverride<std::shared_ptr<engine::Keychain>>> hook;
  auto keychain = useMemoryKeychain(hook);
  SignInFixture f(QStringLiteral("dropbox"));
  testing::NavigatorWindow w;
  auto* page = new QWidget;
  auto* context = new QWidget(page);
  (void)w.navigator->push(engine::makePageRoute(page));
  w.settle();
  // Looked up anew on each call, since every sign-in builds its own dialog and a kept pointer
  // would dangle after the first.
  const auto cancelButton = [&w] { return w.window->findChild<QPushButton*>(QStringLiteral("oauth-waiting-cancel")); };

  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "signed in");
    QUrl pending;
    // The browser only notes the URL and goes no further, which holds the sign-in open while the
    // dialog is examined.
    f.standIn = [&pending](const QUrl& url) { pending = url; };
    auto signIn = engine::toFuture(connectOAuthWithDialog(
        context, QStringLiteral("dropbox"), [] { return true; }, f.providers));
    ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !pending.isEmpty() && cancelButton(); }));
    w.settle();
    // The page and the dialog above it; after the sign-in only the page may remain.
    EXPECT_EQ(w.navigator->routes().size(), 2u);
    if (cancelled) {
      cancelButton()->click();
    } else {
      // standIn has to be cleared first, or browser() would merely note the URL again. With it
      // empty, the call loads the saved URL and completes the sign-in that is still waiting.
      f.standIn = {};
      f.browser()(pending);
    }
    EXPECT_EQ(resultOf(signIn), !cancelled);
    w.settle();
    EXPECT_EQ(w.navigator->routes().size(), 1u);
  }
  // The single exchange belongs to the second round, so the cancelled one did not reach the token
  // endpoint and did not block the sign-in after it.
  EXPECT_EQ(f.fake.exchanges, 1);
  EXPECT_EQ(keychain->contents().value("oauth_dropbox_access"), "access-1");
}

}  // namespace
}  // namespace orlimar::sync
