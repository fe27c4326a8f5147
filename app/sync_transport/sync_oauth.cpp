/*
 * Signs in to Google Drive and Dropbox with the OAuth authorization code flow and PKCE, and hands
 * out access tokens, refreshing them when due. Each provider has one account for the whole
 * process; its store keeps the credentials in keychain items, and its revision marks the account
 * state a call began with. Coroutines take the revision first and compare it again after waiting,
 * so that overtaken work is dropped. Sign-in runs from the browser through a loopback listener to
 * the token endpoint and then the store. An account binding adds a check that the identity it was
 * made for still holds.
 */
#include "sync_transport/sync_oauth.h"

#include "sync_transport/http_deadline.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_session.h"
#include "sync_transport/sync_limits.h"
#include "sync_transport/upload_journal.h"

#include "settings/diag.h"

#include "engine/async/combinators.h"
#include "engine/platform/keychain.h"
#include "engine/platform/url_opener.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <array>
#include <chrono>
#include <map>
#include <memory>

namespace orlimar::sync {

namespace {

const QString kGoogleClientDomain = QStringLiteral("googleusercontent.com");

// Neither entry has a client secret: the token requests identify the app by clientId, and sign-in
// is proved with the PKCE verifier. The offline parameters ask for a refresh token, without which
// oauthTokenCredentials fails a sign-in; for Google, the consent prompt makes it issue one again
// on a repeated sign-in.
OAuthProviders builtInProviders() {
  OAuthProviders providers;
  providers.gdrive = {
      .clientId = QStringLiteral("418203957761-qk2vhx8tw4lm0pzn6cr1yb9dj3sfe5ga.apps.") + kGoogleClientDomain,
      .authorizationEndpoint = QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")),
      .tokenEndpoint = QUrl(QStringLiteral("https://oauth2.googleapis.com/token")),
      .scope = QStringLiteral("https://www.googleapis.com/auth/drive.appdata"),
      .authorizationParameters = {{QStringLiteral("access_type"), QStringLiteral("offline")},
                                  {QStringLiteral("prompt"), QStringLiteral("consent")}}};
  providers.dropbox = {
      .clientId = QStringLiteral("t8kqz3mw1pxr6ha"),
      .authorizationEndpoint = QUrl(QStringLiteral("https://www.dropbox.com/oauth2/authorize")),
      .tokenEndpoint = QUrl(QStringLiteral("https://api.dropboxapi.com/oauth2/token")),
      .scope = QStringLiteral("account_info.read files.metadata.read files.content.read files.content.write"),
      .authorizationParameters = {{QStringLiteral("token_access_type"), QStringLiteral("offline")}}};
  return providers;
}

// The keychain entries in the order writeItems stores them. The expiry comes last, so the real
// time replaces the "0" written at the start only after both tokens are in place.
constexpr std::array kEntries{"refresh", "access", "exp"};
// The cap is tested only while the blank line that ends the request header has not arrived.
constexpr qsizetype kRedirectRequestLimit = 16 * 1024;
// How long a caller waits for a refresh that another call started; the token request has its own
// deadline.
constexpr auto kRefreshWait = std::chrono::seconds(30);

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Readers and writers must both take their keys from here. Provider p with entry exp gives
// oauth_p_exp.
QString itemName(const QString& provider, const char* entry) {
  return QStringLiteral("oauth_") + provider + QLatin1Char('_') + QLatin1String(entry);
}

using Store = CredentialStore<OAuthCredentials>;

// The shared state of one provider. refreshing and refreshingRevision are set and cleared
// together: the running refresh and the revision whose refresh token it uses.
struct Account {
  std::shared_ptr<Store> store;
  std::optional<engine::Future<std::optional<QString>>> refreshing;
  std::shared_ptr<CredentialRevision> refreshingRevision;
};

// The reference stays good across suspensions, because std::map does not move its elements and
// nothing here erases one. An unknown provider throws before an entry is made for it. The map has
// no lock, so calls must not overlap on different threads.
Account& accountOf(const QString& provider) {
  OAuthProviders::builtIn().of(provider);  // only the known providers have accounts
  static std::map<QString, Account> accounts;
  Account& account = accounts[provider];
  if (!account.store) {
    Store::Options options;
    options.changedError = [] { return std::make_exception_ptr(OAuthAccountChanged()); };
    options.recoveryError = [] { return std::make_exception_ptr(OAuthCredentialRecoveryRequired()); };
    // The closures hold provider by value because the store keeps them after this call returns.
    // This one writes with restore set, so one failed item does not stop the others from being
    // written.
    options.restoreRaw = [provider](const OAuthCredentials& map) {
      return engine::toFuture(OAuth::writeItems(provider, map, true));
    };
    account.store = Store::create(
        [](const OAuthCredentials& map) { return map.isEmpty(); },
        [provider] { return engine::toFuture(OAuth::readItems(provider)); },
        [provider](const OAuthCredentials& map) { return engine::toFuture(OAuth::writeItems(provider, map, false)); },
        std::move(options));
  }
  return account;
}

// Compares the revision objects by pointer, not by content. A result obtained across a co_await
// must pass this before it is used, since the account can change during the wait.
bool isCurrent(const Account& account, const std::shared_ptr<CredentialRevision>& revision) {
  return account.store->revision() == revision;
}

// The one-shot listener the browser is sent back to. A request whose path or
// state does not match is answered 400 and ignored; the first matching one
// ends the wait with its URL.
class RedirectListener : public QObject {
 public:
  explicit RedirectListener(QString state) : state_(std::move(state)) {
    connect(&server_, &QTcpServer::newConnection, this, &RedirectListener::accept);
  }

  // Port 0 lets the system choose a free port, and LocalHost keeps the listener off the network.
  // listen must succeed before redirectUri is called, which puts the chosen port into the address.
  bool listen() { return server_.listen(QHostAddress::LocalHost, 0); }
  QString redirectUri() const { return QStringLiteral("http://127.0.0.1:%1/oauth2redirect").arg(server_.serverPort()); }

  // The redirect's URL, or nothing once stop finished first.
  engine::Future<std::optional<QUrl>> wait(const std::vector<engine::Future<void>>& stops) {
    // Futures that are not valid are skipped, so a caller without a cancel signal can pass an
    // empty one.
    for (const auto& stop : stops) {
      if (stop.isValid()) stop.then(this, [this] { finish(std::nullopt); });
    }
    return done_.future();
  }

 private:
  void accept() {
    // One signal can stand for several waiting connections, so the queue is drained. Each socket
    // becomes a child of the listener and is deleted when it disconnects, or with the listener at
    // the latest.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      socket->setParent(this);
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  }

  // A request can arrive in pieces, so the bytes are gathered per socket until the blank line that
  // ends the header. Only the request line is then looked at.
  void read(QTcpSocket* socket) {
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
      if (buffer.size() > kRedirectRequestLimit) answer(socket, 400, "Request too large.");
      return;
    }
    // "GET /oauth2redirect?state=S&code=C HTTP/1.1" splits into exactly three parts, the second
    // being the target.
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    // buffer refers into buffers_ and must not be used after this; requestLine holds its own
    // copies.
    buffers_.remove(socket);
    if (requestLine.size() != 3 || requestLine[0] != "GET") {
      answer(socket, 400, "Bad request.");
      return;
    }
    const QUrl target(QString::fromLatin1(requestLine[1]));
    const QUrlQuery query(target);
    if (target.path() != QLatin1String("/oauth2redirect") ||
        query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != state_) {
      // Not our browser's redirect: never logged with its query, which may
      // hold a code.
      Diag::log(QStringLiteral("OAuth sign-in: a redirect without the expected state was refused"), std::nullopt,
                std::nullopt, QStringLiteral("WARNING"));
      answer(socket, 400, "This sign-in request was not started by Orlimar and was refused.");
      return;
    }
    answer(socket, 200, "Sign-in complete. You can close this window and return to Orlimar.");
    finish(target);
  }

  // text goes into the page as HTML without escaping, so pass only fixed literals, never anything
  // taken from the request.
  void answer(QTcpSocket* socket, int status, const char* text) {
    const QByteArray body = QByteArray(
                                "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orlimar</title>"
                                "</head><body><p>") +
                            text + "</p></body></html>";
    socket->write(QByteArray("HTTP/1.1 ") + QByteArray::number(status) + (status == 200 ? " OK" : " Bad Request") +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                  "Content-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
    // Qt sends the bytes still waiting before it closes the connection, so the page is not cut
    // short.
    socket->disconnectFromHost();
  }

  // The redirect and the stops can each end the wait, and the first one wins. Later calls return
  // early, because the promise is to be settled once. Closing the server stops new connections,
  // while an answer already being written goes on.
  void finish(std::optional<QUrl> url) {
    if (done_.isFinished()) return;
    server_.close();
    done_.setValue(std::move(url));
  }

  QString state_;
  QTcpServer server_;
  // Bytes of requests whose header is not complete yet, by socket.
  QHash<QTcpSocket*, QByteArray> buffers_;
  engine::Promise<std::optional<QUrl>> done_;
};

// Uses a session of its own for one exchange and closes it on success and failure alike, which is
// why an exception is held back until after the close. The HTTP status is not judged here; both
// callers compare it with 200 themselves.
QCoro::Task<CompleteResponse> tokenRequest(QUrl uri, QList<QPair<QString, QString>> fields,
                                           engine::Future<void> cancel) {
  auto session = std::make_shared<HttpSession>();
  const HttpHeaders headers{{"Content-Type", "application/x-www-form-urlencoded"}};
  std::exception_ptr failure;
  CompleteResponse response;
  const auto deadline = SyncLimits{}.controlDeadline;
  try {
    response = co_await boundedHttpRequest(session, "POST", uri, cancel, headers, kControlLimit, deadline,
                                           oauthFormEncode(fields));
  } catch (...) {
    failure = std::current_exception();
  }
  session->close();
  if (failure) std::rethrow_exception(failure);
  co_return response;
}

// Gives the new access token, or nothing when the account changed meanwhile or the server did not
// answer 200. Other errors reach the caller, including a cancellation while the revision is still
// current, since then no account change explains it.
QCoro::Task<std::optional<QString>> refresh(QString provider, std::shared_ptr<CredentialRevision> revision,
                                            QString refreshToken, OAuthProviderSettings settings) {
  Account& account = accountOf(provider);
  CompleteResponse response;
  bool cancelled = false;
  try {
    const QList<QPair<QString, QString>> fields{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                                {QStringLiteral("refresh_token"), refreshToken},
                                                {QStringLiteral("client_id"), settings.clientId}};
    response = co_await tokenRequest(settings.tokenEndpoint, fields, revision->cancelled());
  } catch (const HttpRequestCancelled&) {
    if (isCurrent(account, revision)) throw;
    cancelled = true;
  }
  // Nothing has been written up to here, so a refused refresh leaves the stored credentials as
  // they were.
  if (cancelled || !isCurrent(account, revision) || response.status != 200) co_return std::nullopt;
  // The old refresh token is passed along because a refresh answer may leave it out when it stays
  // valid.
  const OAuthCredentials credentials = oauthTokenCredentials(response.body, refreshToken);
  bool changed = false;
  try {
    // A refresh stays with the same account, so the store is asked to keep the identity that
    // existing bindings compare against. The expected revision ties the write to the account the
    // refresh began with.
    Store::ReplaceOptions options{.expected = revision, .canContinue = {}, .preserveIdentity = true};
    co_await account.store->replace(credentials, options);
  } catch (const OAuthAccountChanged&) {
    changed = true;
  }
  if (changed || !isCurrent(account, revision)) co_return std::nullopt;
  co_return credentials.value(QStringLiteral("access"));
}

// Credentials together with the revision noted before they were read. Whoever receives one still
// has to test isCurrent.
struct Snapshot {
  Account* account;
  std::shared_ptr<CredentialRevision> revision;
  std::optional<OAuthCredentials> credentials;
};

QCoro::Task<Snapshot> usableSnapshot(QString provider, CredentialIdentity expectedIdentity) {
  Account& account = accountOf(provider);
  // Noted before the read starts, so that a change during the read shows up when the caller
  // compares revisions.
  auto revision = account.store->revision();
  engine::Future<std::optional<OAuthCredentials>> reading =
      account.store->snapshot(revision, true, std::move(expectedIdentity));
  std::optional<OAuthCredentials> credentials = co_await reading;
  co_return Snapshot{&account, revision, std::move(credentials)};
}

}  // namespace

const OAuthProviders& OAuthProviders::builtIn() {
  static const OAuthProviders providers = builtInProviders();
  return providers;
}

// Throws for any other name, and accountOf relies on that to reject unknown providers. The
// reference is into this object and lives no longer than it.
const OAuthProviderSettings& OAuthProviders::of(const QString& provider) const {
  if (provider == kGoogleDriveProvider) return gdrive;
  if (provider == kDropboxProvider) return dropbox;
  throw std::invalid_argument("Unsupported OAuth provider");
}

// Serves for both the PKCE verifier and the state. The alphabet has 66 characters (26 + 26 + 10 +
// 4), none of which needs percent-encoding in a URL, and bounded(66) picks an index from 0 to 65.
// A length of 64 lies within the 43 to 128 that PKCE allows a verifier.
QString oauthRandomString() {
  static const QLatin1StringView alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
  QString out;
  out.reserve(64);
  QRandomGenerator* source = QRandomGenerator::system();  // the system's cryptographic source
  for (int i = 0; i < 64; ++i) out += alphabet.at(source->bounded(int(alphabet.size())));
  return out;
}

// The digest is 32 bytes, which is 44 characters in Base64 with one padding sign and 43 without
// it. PKCE wants the URL-safe alphabet and no padding, so both options are needed.
QString pkceChallenge(const QString& verifier) {
  const QByteArray digest = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Encodes both the authorization query and the token request bodies. A space becomes a plus sign,
// while a plus in the text has already become %2B, so the two stay distinct: "a b+c" gives
// a+b%2Bc.
QByteArray oauthFormEncode(const QList<QPair<QString, QString>>& fields) {
  QByteArray out;
  for (const auto& [name, value] : fields) {
    if (!out.isEmpty()) out += '&';
    out += QUrl::toPercentEncoding(name).replace("%20", "+") + '=' + QUrl::toPercentEncoding(value).replace("%20", "+");
  }
  return out;
}

// The refresh argument stands in only when the answer lacks a refresh token or has null there; one
// of another type counts as missing. Malformed JSON reads as an empty object and so ends in the
// same exception as absent tokens.
OAuthCredentials oauthTokenCredentials(const QByteArray& json, const std::optional<QString>& refresh) {
  const QJsonObject object = QJsonDocument::fromJson(json).object();
  const QJsonValue refreshValue = object.value(QStringLiteral("refresh_token"));
  const QJsonValue accessValue = object.value(QStringLiteral("access_token"));
  QString refreshToken;
  if (refreshValue.isString()) {
    refreshToken = refreshValue.toString();
  } else if ((refreshValue.isUndefined() || refreshValue.isNull()) && refresh) {
    refreshToken = *refresh;
  }
  const QString accessToken = accessValue.isString() ? accessValue.toString() : QString();
  if (refreshToken.isEmpty() || accessToken.isEmpty()) throw std::runtime_error("missing OAuth tokens");
  const QJsonValue expires = object.value(QStringLiteral("expires_in"));
  // Without a numeric expires_in, one hour is assumed. The stored time is 60 seconds early so that
  // a token is renewed before it runs out: 3600 gives now plus 3,540,000 ms.
  const qint64 lifetime = expires.isDouble() ? qint64(expires.toDouble()) : 3600;
  return {{QStringLiteral("refresh"), refreshToken},
          {QStringLiteral("access"), accessToken},
          {QStringLiteral("exp"), QString::number(nowMs() + (lifetime - 60) * 1000)}};
}

bool OAuth::configured(const QString& provider, const OAuthProviders& providers) {
  return !providers.of(provider).clientId.isEmpty();
}

// Returns true once the new credentials are stored, and false when the wait was cancelled or the
// redirect brought no code. If the account changes or canContinue says no along the way, it throws
// OAuthAccountChanged.
QCoro::Task<bool> OAuth::connect(QString provider, std::function<bool()> canContinue, engine::Future<void> cancel,
                                 OAuthProviders providers) {
  const auto goOn = [&canContinue] { return !canContinue || canContinue(); };
  if (!goOn()) throw OAuthAccountChanged();
  Account& account = accountOf(provider);
  const OAuthProviderSettings settings = providers.of(provider);
  if (settings.clientId.isEmpty()) throw std::runtime_error("client id not configured");
  // Each later stage checks that this revision is still the store's, so a sign-in overtaken by
  // another one ends before it stores its tokens.
  const auto revision = account.store->change();
  // The state travels through the browser and must come back in the redirect. The verifier stays
  // here until the token request; the browser sees only its digest.
  const QString verifier = oauthRandomString();
  const QString state = oauthRandomString();

  RedirectListener listener(state);
  if (!listener.listen()) throw OAuthAuthorizationFailed();
  // The token request must repeat exactly the address used for authorization, so the string is
  // built once and used for both.
  const QString redirectUri = listener.redirectUri();
  QList<QPair<QString, QString>> parameters{{QStringLiteral("client_id"), settings.clientId},
                                            {QStringLiteral("redirect_uri"), redirectUri},
                                            {QStringLiteral("response_type"), QStringLiteral("code")},
                                            {QStringLiteral("code_challenge"), pkceChallenge(verifier)},
                                            {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                                            {QStringLiteral("scope"), settings.scope}};
  parameters += settings.authorizationParameters;
  parameters += {QStringLiteral("state"), state};
  QUrl authorization = settings.authorizationEndpoint;
  // The query is already encoded, and StrictMode keeps Qt from trying to correct it.
  authorization.setQuery(QString::fromLatin1(oauthFormEncode(parameters)), QUrl::StrictMode);

  bool opened = true;
  try {
    engine::UrlOpener::open(authorization);
  } catch (const engine::UrlOpenError&) {
    opened = false;
  }
  if (!opened) throw OAuthAuthorizationFailed();

  const std::vector<engine::Future<void>> stops{cancel, revision->cancelled()};
  engine::Future<std::optional<QUrl>> waiting = listener.wait(stops);
  const std::optional<QUrl> callback = co_await waiting;
  // Tested before callback, because a cancelled revision also ends the wait without a URL. In this
  // order an account change throws, and only the caller's own cancel returns false.
  if (!isCurrent(account, revision) || !goOn()) throw OAuthAccountChanged();
  if (!callback) co_return false;
  const QString code = QUrlQuery(*callback).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
  // A redirect with the right state but no code, such as one reporting that access was denied,
  // ends here.
  if (code.isEmpty()) co_return false;

  CompleteResponse response;
  bool superseded = false;
  try {
    const QList<QPair<QString, QString>> fields{{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                                {QStringLiteral("code"), code},
                                                {QStringLiteral("redirect_uri"), redirectUri},
                                                {QStringLiteral("client_id"), settings.clientId},
                                                {QStringLiteral("code_verifier"), verifier}};
    response = co_await tokenRequest(settings.tokenEndpoint, fields, revision->cancelled());
  } catch (const HttpRequestCancelled&) {
    if (isCurrent(account, revision)) throw;
    superseded = true;
  }
  if (superseded || !isCurrent(account, revision) || !goOn()) throw OAuthAccountChanged();
  if (response.status != 200)
    throw std::logic_error(QStringLiteral("OAuth token exchange failed (%1)").arg(response.status).toStdString());
  // No fallback is given: a sign-in must bring its own refresh token, as the stored one may belong
  // to another account.
  const OAuthCredentials credentials = oauthTokenCredentials(response.body);
  // A sign-in may lead to a different account, so the identity is not preserved; check refuses
  // bindings whose identity no longer matches. canContinue goes along so the store can consult it
  // too.
  Store::ReplaceOptions options{
      .expected = account.store->change(), .canContinue = canContinue, .preserveIdentity = false};
  co_await account.store->replace(credentials, options);
  co_return true;
}

// Gives the entries as stored, without refreshing, so the access token may already be past its
// time. Without a refresh token the result is nothing, since the rest could not be renewed.
QCoro::Task<std::optional<OAuthCredentials>> OAuth::exportCredentials(QString provider) {
  Account& account = accountOf(provider);
  const auto revision = account.store->revision();
  engine::Future<std::optional<OAuthCredentials>> reading = account.store->snapshot(revision, false);
  const std::optional<OAuthCredentials> snapshot = co_await reading;
  if (!snapshot || !isCurrent(account, revision) || snapshot->value(QStringLiteral("refresh")).isEmpty())
    co_return std::nullopt;
  OAuthCredentials out;
  for (const char* entry : kEntries) {
    const QString value = snapshot->value(QLatin1String(entry));
    if (!value.isEmpty()) out.insert(QLatin1String(entry), value);
  }
  co_return out;
}

// True means that a refresh token is stored; the server is not asked whether it still accepts it.
QCoro::Task<bool> OAuth::hasToken(QString provider) {
  const std::optional<OAuthCredentials> credentials = co_await exportCredentials(provider);
  co_return credentials.has_value();
}

bool OAuth::needsRecovery(const QString& provider) { return accountOf(provider).store->needsRecovery(); }

// Fixes the identity as it is now; the binding's later calls are held to it.
OAuthAccountBinding OAuth::bind(const QString& provider, const OAuthProviders& providers) {
  return OAuthAccountBinding(provider, accountOf(provider).store->identity(), providers);
}

// Answers from the stored token while it is fresh, else joins a refresh already running for the
// same revision, else starts one. Nothing comes back when no refresh token is stored or the
// account changed during the read.
QCoro::Task<std::optional<QString>> OAuth::accessToken(QString provider, CredentialIdentity expectedIdentity,
                                                       OAuthProviders providers) {
  const Snapshot snapshot = co_await usableSnapshot(provider, std::move(expectedIdentity));
  Account& account = *snapshot.account;
  if (!snapshot.credentials || !isCurrent(account, snapshot.revision)) co_return std::nullopt;
  const QString refreshToken = snapshot.credentials->value(QStringLiteral("refresh"));
  if (refreshToken.isEmpty()) co_return std::nullopt;
  bool numeric = false;
  qint64 due = snapshot.credentials->value(QStringLiteral("exp")).toLongLong(&numeric);
  // A missing or unreadable expiry counts as long past and leads to a refresh, as does the "0"
  // that writeItems puts there first.
  if (!numeric) due = 0;
  if (snapshot.credentials->contains(QStringLiteral("access")) && nowMs() < due)
    co_return snapshot.credentials->value(QStringLiteral("access"));

  // A refresh begun under another revision is not joined, as its token could belong to another
  // account. There is no suspension between this test and the assignment below, so a second caller
  // on the same thread finds the running refresh.
  if (account.refreshing && account.refreshingRevision == snapshot.revision) {
    engine::Future<std::optional<QString>> shared = engine::withTimeout(*account.refreshing, kRefreshWait);
    co_return co_await shared;
  }
  engine::Future<std::optional<QString>> running =
      engine::toFuture(refresh(provider, snapshot.revision, refreshToken, providers.of(provider)));
  account.refreshing = running;
  account.refreshingRevision = snapshot.revision;
  running.then(nullptr, [&account, running] {
    // By now a refresh for a newer revision may have taken the slot, and that one must not be
    // cleared.
    if (account.refreshing && *account.refreshing == running) {
      account.refreshing.reset();
      account.refreshingRevision.reset();
    }
  });
  co_return co_await running;
}

// The scope is derived from the refresh token as well as the provider, so it changes when that
// token is replaced.
QCoro::Task<QString> OAuth::uploadIdentity(QString provider, CredentialIdentity expectedIdentity) {
  const Snapshot snapshot = co_await usableSnapshot(provider, std::move(expectedIdentity));
  if (!isCurrent(*snapshot.account, snapshot.revision)) throw OAuthAccountChanged();
  const QString refreshToken =
      snapshot.credentials ? snapshot.credentials->value(QStringLiteral("refresh")) : QString();
  if (refreshToken.isEmpty()) throw std::logic_error("cloud account disconnected");
  co_return uploadScope(QJsonArray{provider, refreshToken});
}

// An item that is not in the keychain is left out of the map, so with none stored the map is
// empty, which the store's emptiness test in accountOf recognises.
QCoro::Task<OAuthCredentials> OAuth::readItems(QString provider) {
  const auto keychain = engine::Keychain::instance();
  OAuthCredentials out;
  for (const char* entry : kEntries) {
    engine::Future<std::optional<QString>> reading = keychain->read(itemName(provider, entry));
    const std::optional<QString> value = co_await reading;
    if (value) out.insert(QLatin1String(entry), *value);
  }
  co_return out;
}

// Brings all the items in line with the map: entries it lacks are removed, so an empty map clears
// the account. A normal write stops at the first failure. With restore set, it tries each item
// regardless and throws the first error at the end.
QCoro::Task<void> OAuth::writeItems(QString provider, OAuthCredentials credentials, bool restore) {
  const auto keychain = engine::Keychain::instance();
  std::exception_ptr first;
  // The access token is marked due before anything else changes, so that an
  // end between the writes (a crash, a failed write) can never pair one
  // account's access token with another's refresh token: whatever is left,
  // the next use refreshes with the refresh token that is stored.
  {
    engine::Future<void> due = keychain->write(itemName(provider, "exp"), QStringLiteral("0"));
    try {
      co_await due;
    } catch (...) {
      if (!restore) throw;
      first = std::current_exception();
    }
  }
  for (const char* entry : kEntries) {
    const QString key = itemName(provider, entry);
    const auto found = credentials.constFind(QLatin1String(entry));
    engine::Future<void> step = found == credentials.constEnd() ? keychain->remove(key) : keychain->write(key, *found);
    try {
      co_await step;
    } catch (...) {
      if (!restore) throw;
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// The check after the wait keeps a token from being handed out once the account is no longer the
// bound one.
QCoro::Task<std::optional<QString>> OAuthAccountBinding::accessToken(QString provider) const {
  if (provider != provider_) throw OAuthAccountChanged();
  const std::optional<QString> token = co_await OAuth::accessToken(provider_, identity_, providers_);
  check();
  co_return token;
}

QCoro::Task<QString> OAuthAccountBinding::uploadIdentity() const {
  const QString identity = co_await OAuth::uploadIdentity(provider_, identity_);
  check();
  co_return identity;
}

// Recovery is tested first, so its own error is reported even when the identity differs as well.
void OAuthAccountBinding::check() const {
  const auto& store = *accountOf(provider_).store;
  if (store.needsRecovery()) throw OAuthCredentialRecoveryRequired();
  if (store.identity() != identity_) throw OAuthAccountChanged();
}

}  // namespace orlimar::sync
