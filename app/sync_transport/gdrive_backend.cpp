/*
 * Turns the sync operations into Google Drive HTTP calls. The shared state is fileIds_: a listing
 * rebuilds it, uploads add to it, and downloads, updates and deletes look names up in it, so a
 * listing should come before them. URLs for the API come from endpoint() and the token from
 * auth(); requests to an upload session URI carry no token and go through validateSession()
 * instead. putFile() chooses by size between putSmallFile() and putResumable(), and the latter
 * records its session in a checkpoint so that a later call can go on with it.
 */
#include "sync_transport/gdrive_backend.h"

#include "sync_transport/http_deadline.h"
#include "sync_transport/sync_download.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_json.h"
#include "sync_transport/sync_transfer.h"
#include "sync_transport/upload_journal.h"

#include "engine/async/clock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace orlimar::sync {

namespace {

// Bounds the body of one listing page (8,388,608 bytes), not the listing as a whole.
constexpr qint64 kDriveListingLimit = 8 << 20;
// Keys inside the stored checkpoint state. Renaming the session key would make checkpoints already
// saved look unresumable.
const QString kDriveSession = QStringLiteral("session");
const QString kDriveExisting = QStringLiteral("existing");
const QByteArray kDriveOctetType = QByteArrayLiteral("application/octet-stream");

[[noreturn]] void driveError(const QString& text) { throw std::runtime_error(text.toStdString()); }

// Gives an empty string when the body is not a JSON object or has no string id, so callers test
// for empty instead of catching a parse error.
QString driveIdOf(const QByteArray& body) {
  return QJsonDocument::fromJson(body).object().value(QStringLiteral("id")).toString();
}

int portOrDefault(const QUrl& url) { return url.port(url.scheme() == u"https" ? 443 : 80); }

}  // namespace

// Hands out a mutable reference. The constructor's default argument copies it into api_, so a
// change affects backends built afterwards and not those that exist.
QUrl& googleDriveApi() {
  static QUrl api(QStringLiteral("https://www.googleapis.com"));
  return api;
}

namespace gdrive {

// Ports are compared after defaults are filled in and hosts without regard to case. The path test
// includes the closing slash, so "/upload/drivex" does not pass.
bool isSessionUri(const QUrl& uri, const QUrl& api) {
  return uri.isValid() && !uri.isRelative() && uri.scheme() == api.scheme() &&
         uri.host().compare(api.host(), Qt::CaseInsensitive) == 0 && portOrDefault(uri) == portOrDefault(api) &&
         uri.userInfo().isEmpty() && !uri.hasFragment() && uri.path().startsWith(QStringLiteral("/upload/drive/"));
}

// The name goes through QJsonObject, which escapes quotes and control characters, while the bytes
// are inserted unchanged. The boundary must be the one given in the request's Content-Type header,
// or the server cannot split the parts.
QByteArray multipartBody(const QString& name, const QByteArray& bytes, const QByteArray& boundary) {
  const QJsonObject metadata{{QStringLiteral("name"), name},
                             {QStringLiteral("parents"), QJsonArray{QStringLiteral("appDataFolder")}}};
  return "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
         QJsonDocument(metadata).toJson(QJsonDocument::Compact) + "\r\n--" + boundary +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--";
}

}  // namespace gdrive

GoogleDriveBackend::GoogleDriveBackend(QUrl api, const OAuthProviders& providers)
    : api_(std::move(api)),
      binding_(OAuth::bind(kGoogleDriveProvider, providers)),
      session_(lifetime_.client()),
      checkpoints_(std::make_shared<SecureUploadCheckpointStore>()) {}

// Closing here runs while the members of this class still exist; they are destroyed after this
// body.
GoogleDriveBackend::~GoogleDriveBackend() { close(); }

// Appends a path, which must begin with a slash, to the configured address. Trailing slashes of
// the base are dropped first so that none is doubled.
QUrl GoogleDriveBackend::endpoint(const QString& path, const QList<QPair<QString, QString>>& query) const {
  QUrl url = api_;
  QString base = url.path();
  while (base.endsWith(u'/')) base.chop(1);
  url.setPath(base + path);
  // The query is encoded by hand so that reserved characters in values survive: "trashed = false"
  // becomes "trashed%20%3D%20false", and a plus sign becomes %2B, where a bare one could be read
  // as a space.
  QByteArray encoded;
  for (const auto& [name, value] : query) {
    if (!encoded.isEmpty()) encoded += '&';
    encoded += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
  }
  if (!encoded.isEmpty()) url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
  return url;
}

QCoro::Task<HttpHeaders> GoogleDriveBackend::auth() {
  checkOpen();
  const std::optional<QString> token = co_await binding_.accessToken(kGoogleDriveProvider);
  // The backend may have been closed while the token was being fetched, so this is asked again
  // before a request can be built from it.
  checkOpen();
  if (!token || token->isEmpty()) throw std::runtime_error("google drive not connected");
  co_return HttpHeaders{{QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token->toUtf8()}};
}

// Sends with a body held in memory and reports sent bytes to onTransfer_. It adds no credentials
// and does not look at the status; callers pass the headers from auth() and judge the reply
// themselves.
QCoro::Task<std::shared_ptr<HttpExchange>> GoogleDriveBackend::send(QByteArray method, QUrl url, HttpHeaders headers,
                                                                    QByteArray body) {
  HttpRequestSpec spec;
  spec.method = std::move(method);
  spec.url = std::move(url);
  spec.headers = std::move(headers);
  spec.body = std::move(body);
  spec.onUploadProgress = sentBytesRelay([this](qint64 delta, qint64, qint64) {
    if (onTransfer_) onTransfer_(delta, 0);
  });
  co_return co_await session_->send(std::move(spec));
}

QCoro::Task<> GoogleDriveBackend::test() {
  checkOpen();
  const HttpHeaders headers = co_await auth();
  // Drive's about call requires a fields parameter, so the query is not optional.
  const QUrl url = endpoint(QStringLiteral("/drive/v3/about"), {{QStringLiteral("fields"), QStringLiteral("user")}});
  std::optional<CompleteResponse> response;
  try {
    response = co_await boundedHttpRequest(session_, "GET", url, cancelWith(), headers, kControlLimit,
                                           limits().controlDeadline);
  } catch (const HttpRequestCancelled&) {
    // A cancellation caused by closing is reported as checkOpen()'s error; if the backend is still
    // open, the cancellation itself goes on to the caller.
    checkOpen();
    throw;
  }
  if (response->status != 200) throw std::runtime_error("Google Drive HTTP " + std::to_string(response->status));
}

QCoro::Task<QSet<QString>> GoogleDriveBackend::list() {
  checkOpen();
  co_return co_await listFiles(QString());
}

// "x" and "x/" lead to the same server query for "x/". A prefix that is not a sync namespace is
// left to the base class.
QCoro::Task<QSet<QString>> GoogleDriveBackend::listPrefix(QString prefix) {
  checkOpen();
  QString rest = prefix;
  if (rest.endsWith(u'/')) rest.chop(1);
  // A vault's own files are asked for by name on the server.
  if (isSyncNamespace(rest)) co_return co_await listFiles(rest + u'/');
  co_return co_await SyncBackend::listPrefix(prefix);
}

// Replaces both maps, even for a prefix listing, so afterwards only names under that prefix have
// known ids. A failure on a later page leaves the entries read up to then.
QCoro::Task<QSet<QString>> GoogleDriveBackend::listFiles(QString prefix) {
  fileIds_.clear();
  objectSizes_.clear();
  QSet<QString> seen;
  const HttpHeaders headers = co_await auth();
  QString q = QStringLiteral("trashed = false");
  // The prefix is placed between single quotes without escaping, so it must contain neither a
  // quote nor a backslash. The server filter merely narrows the result; the startsWith() test
  // below decides.
  if (!prefix.isEmpty()) q += QStringLiteral(" and name contains '") + prefix + u'\'';
  QString pageToken;
  // Follows nextPageToken until it is missing or empty. A page without files but with a token does
  // not end the listing.
  while (true) {
    QList<QPair<QString, QString>> query{
        {QStringLiteral("spaces"), QStringLiteral("appDataFolder")},
        {QStringLiteral("q"), q},
        {QStringLiteral("fields"), QStringLiteral("nextPageToken,files(id,name,size)")},
        {QStringLiteral("pageSize"), QStringLiteral("1000")}};
    if (!pageToken.isEmpty()) query.append({QStringLiteral("pageToken"), pageToken});
    const std::shared_ptr<HttpExchange> reply =
        co_await send("GET", endpoint(QStringLiteral("/drive/v3/files"), query), headers);
    const int status = reply->status();
    // Read before the status is checked, so that the error can carry the server's text.
    const QByteArray body = co_await reply->readAll(kDriveListingLimit);
    if (status != 200) driveError(QStringLiteral("gdrive list: %1 %2").arg(status).arg(QString::fromUtf8(body)));
    const QJsonObject page = QJsonDocument::fromJson(body).object();
    for (const QJsonValue& value : page.value(QStringLiteral("files")).toArray()) {
      const QJsonObject entry = value.toObject();
      const QJsonValue name = entry.value(QStringLiteral("name"));
      const QJsonValue id = entry.value(QStringLiteral("id"));
      // A malformed entry fails the whole listing, since a silently shortened set would look as if
      // files had been removed. Unsuitable names, by contrast, are skipped below.
      if (!name.isString() || !id.isString()) throw std::runtime_error("gdrive list: invalid file entry");
      const QString rel = name.toString();
      if (!prefix.isEmpty() && !rel.startsWith(prefix)) continue;
      // Names that could escape the root or that no peer stores faithfully
      // are never handed on.
      if (!isValidRemoteName(rel) || isTemporaryRemoteName(rel)) continue;
      // An id that turns up again on a later page is ignored; otherwise its size would be added
      // twice.
      if (seen.contains(id.toString())) continue;
      seen.insert(id.toString());
      // Several files of one name: their sizes add up, unknown when one is.
      bool readable = false;
      // Drive sends 64-bit numbers as JSON strings. Going through a variant accepts a string or a
      // number, and a missing size becomes an empty string, which leaves readable false.
      const qint64 size = entry.value(QStringLiteral("size")).toVariant().toString().toLongLong(&readable);
      const auto known = objectSizes_.constFind(rel);
      // Sizes 100 and 50 under one name give 150. An entry without a size then turns the total
      // into nullopt, and the test of the known value keeps it there whatever follows.
      if (!readable || (known != objectSizes_.constEnd() && !known.value()))
        objectSizes_.insert(rel, std::nullopt);
      else
        objectSizes_.insert(rel, (known == objectSizes_.constEnd() ? 0 : known.value().value_or(0)) + size);
      const auto present = fileIds_.constFind(rel);
      // Taking the smallest id makes the choice independent of the order in which the server lists
      // files: "b2" then "a9" gives "a9", and so does the reverse.
      if (present == fileIds_.constEnd() || id.toString() < present.value()) fileIds_.insert(rel, id.toString());
    }
    pageToken = page.value(QStringLiteral("nextPageToken")).toString();
    if (pageToken.isEmpty()) break;
  }
  const QList<QString> names = fileIds_.keys();
  co_return QSet<QString>(names.begin(), names.end());
}

// An unknown name fails before any request. The account identity becomes the download's scope,
// which keeps partial data of different accounts apart.
QCoro::Task<> GoogleDriveBackend::getToFile(QString path, QString localPath, std::int64_t maxBytes) {
  checkOpen();
  validateRemoteName(path);
  const QString id = fileIds_.value(path);
  if (id.isEmpty()) driveError(QStringLiteral("gdrive: unknown ") + path);
  const QString identity = co_await binding_.uploadIdentity();
  checkOpen();
  ResumableDownload download = resumableDownload(path, localPath, maxBytes);
  download.scope = identity;
  // A new file under the same name never continues an old partial download.
  download.path = path + u':' + id;
  // Calls auth() for each request, so a retry gets a current token and stops once the backend is
  // closed. The coroutine reads id from the closure, not from its own frame, so download has to
  // live until run() has finished.
  download.request = [this, id](HttpHeaders extra) -> QCoro::Task<std::shared_ptr<HttpExchange>> {
    HttpRequestSpec spec;
    spec.method = "GET";
    spec.url = endpoint(QStringLiteral("/drive/v3/files/") + id, {{QStringLiteral("alt"), QStringLiteral("media")}});
    spec.headers = co_await auth();
    spec.headers.append(extra);
    co_return co_await session_->send(std::move(spec));
  };
  co_await download.run();
}

// A known id has its content replaced and keeps its id; an unknown name is created. A name that
// Drive holds but no listing has shown therefore gets a second file.
QCoro::Task<> GoogleDriveBackend::put(QString path, QByteArray bytes) {
  checkOpen();
  validateRemoteName(path);
  HttpHeaders headers = co_await auth();
  // Looked up after the await, so an id recorded while the token was being fetched is used.
  const QString id = fileIds_.value(path);
  if (id.isEmpty()) {
    const QByteArray boundary = "pv" + QByteArray::number(QDateTime::currentMSecsSinceEpoch() * 1000);
    headers.append({QByteArrayLiteral("Content-Type"), "multipart/related; boundary=" + boundary});
    const QUrl url = endpoint(QStringLiteral("/upload/drive/v3/files"),
                              {{QStringLiteral("uploadType"), QStringLiteral("multipart")}});
    const std::shared_ptr<HttpExchange> reply =
        co_await send("POST", url, headers, gdrive::multipartBody(path, bytes, boundary));
    const int status = reply->status();
    const QByteArray body = co_await reply->readAll(kControlLimit);
    if (status != 200) driveError(QStringLiteral("gdrive upload: %1").arg(status));
    const QString created = driveIdOf(body);
    if (created.isEmpty()) driveError(QStringLiteral("gdrive upload: response missing id"));
    // Recorded so that the next put of this name updates the file instead of creating another.
    fileIds_.insert(path, created);
    co_return;
  }
  headers.append({QByteArrayLiteral("Content-Type"), kDriveOctetType});
  const QUrl url = endpoint(QStringLiteral("/upload/drive/v3/files/") + id,
                            {{QStringLiteral("uploadType"), QStringLiteral("media")}});
  const std::shared_ptr<HttpExchange> reply = co_await send("PATCH", url, headers, bytes);
  const int status = reply->status();
  // The reply is read to its end but not parsed, because an update does not change the id.
  co_await reply->readAll(kControlLimit);
  if (status != 200) driveError(QStringLiteral("gdrive update: %1").arg(status));
}

// The limit is inclusive: 8,388,608 bytes go up in one request, while 8,388,609 bytes open a
// session and take two chunks, the second of one byte.
QCoro::Task<> GoogleDriveBackend::putFile(QString path, QString localPath) {
  checkOpen();
  validateRemoteName(path);
  const QFileInfo info(localPath);
  if (!info.isFile()) driveError(QStringLiteral("gdrive upload: the local file is missing"));
  if (info.size() <= gdrive::kSingleUploadLimit) {
    co_await putSmallFile(path, localPath, info.size());
    co_return;
  }
  co_await passHook(beforeUploadChunk_);
  const QString identity = co_await binding_.uploadIdentity();
  UploadJournal journal(checkpoints_, identity);
  // The journal is a local of this coroutine and must outlive the run, which the await below
  // ensures. The lambda is not itself a coroutine; putResumable() takes its arguments by value and
  // so owns them while suspended.
  const engine::Future<void> running =
      journal.run(localPath, path, [this, path](std::shared_ptr<UploadCheckpoint> checkpoint) {
        return engine::toFuture(putResumable(path, std::move(checkpoint)));
      });
  co_await running;
}

QCoro::Task<> GoogleDriveBackend::putSmallFile(QString rel, QString file, qint64 length) {
  HttpHeaders headers = co_await auth();
  QString id = fileIds_.value(rel);
  std::shared_ptr<HttpExchange> reply;
  if (id.isEmpty()) {
    // At most 8 MiB: the framing goes around the bytes in memory.
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) driveError(QStringLiteral("gdrive upload: the local file is missing"));
    const QByteArray bytes = in.read(length);
    const QByteArray boundary = "pv" + QByteArray::number(QDateTime::currentMSecsSinceEpoch() * 1000);
    headers.append({QByteArrayLiteral("Content-Type"), "multipart/related; boundary=" + boundary});
    const QUrl url =
        endpoint(QStringLiteral("/upload/drive/v3/files"), {{QStringLiteral("uploadType"), QStringLiteral("multipart")},
                                                            {QStringLiteral("fields"), QStringLiteral("id")}});
    reply = co_await send("POST", url, headers, gdrive::multipartBody(rel, bytes, boundary));
  } else {
    headers.append({QByteArrayLiteral("Content-Type"), kDriveOctetType});
    const QUrl url = endpoint(
        QStringLiteral("/upload/drive/v3/files/") + id,
        {{QStringLiteral("uploadType"), QStringLiteral("media")}, {QStringLiteral("fields"), QStringLiteral("id")}});
    const auto relay = sentBytesRelay([this](qint64 delta, qint64, qint64) {
      if (onTransfer_) onTransfer_(delta, 0);
    });
    // New content for a known file is sent from disk, since this request needs no framing around
    // the bytes.
    reply = co_await sendFileRequest(*session_, "PATCH", url, headers, file, 0, length, relay);
  }
  const int status = reply->status();
  const QString body = co_await streamedBody(reply, kControlLimit);
  if (status != 200 && status != 201) driveError(QStringLiteral("gdrive upload: %1 %2").arg(status).arg(body));
  // An empty reply keeps the id already known, which is enough for an update. A new file has none
  // to fall back on and fails below, as does a reply whose body lacks an id.
  if (!body.isEmpty()) id = driveIdOf(body.toUtf8());
  if (id.isEmpty()) driveError(QStringLiteral("gdrive upload: response missing id"));
  fileIds_.insert(rel, id);
}

// An unknown name is a successful no-op, and 404 counts as success because the file is already
// gone. The map entry stays if the request fails, so the call can be repeated.
QCoro::Task<> GoogleDriveBackend::remove(QString path) {
  checkOpen();
  validateRemoteName(path);
  const QString id = fileIds_.value(path);
  if (id.isEmpty()) co_return;
  const HttpHeaders headers = co_await auth();
  const std::shared_ptr<HttpExchange> reply =
      co_await send("DELETE", endpoint(QStringLiteral("/drive/v3/files/") + id), headers);
  const int status = reply->status();
  const QString body = co_await streamedBody(reply, kControlLimit);
  if (status != 204 && status != 404) driveError(QStringLiteral("gdrive delete: %1 %2").arg(status).arg(body));
  fileIds_.remove(path);
}

// Used on URIs from replies and from stored checkpoints alike, before a request goes to them.
void GoogleDriveBackend::validateSession(const QUrl& uri) const {
  if (!gdrive::isSessionUri(uri, api_)) throw std::invalid_argument("invalid Google Drive upload endpoint");
}

QCoro::Task<std::shared_ptr<HttpExchange>> GoogleDriveBackend::querySession(QUrl session, qint64 size) {
  co_await passHook(beforeUploadChunk_);
  validateSession(session);
  HttpRequestSpec spec;
  spec.method = "PUT";
  spec.url = session;
  spec.headers = {{QByteArrayLiteral("Content-Range"), "bytes */" + QByteArray::number(size)}};
  std::shared_ptr<HttpExchange> reply;
  try {
    reply = co_await session_->send(std::move(spec));
  } catch (const HttpTransportError&) {
    throw std::runtime_error("Google Drive upload connection interrupted");
  }
  co_return reply;
}

// Opens a session or takes up the stored one, then sends chunks until the server answers 200 or
// 201. The server's acknowledged range, not the count of bytes sent, decides where the next chunk
// begins.
QCoro::Task<> GoogleDriveBackend::putResumable(QString rel, std::shared_ptr<UploadCheckpoint> checkpoint) {
  const QString file = checkpoint->file();
  const qint64 size = checkpoint->sourceStat().size;
  co_await passHook(beforeUploadChunk_);
  // A reference, not a copy: the session written by start() is read back through it below.
  std::optional<QJsonObject>& state = checkpoint->state();
  const bool resumed = state && checkpoint->valid(gdrive::kSessionMaxAge) && state->value(kDriveSession).isString();
  QString existing = fileIds_.value(rel);
  // The listing's id wins over the stored one. On a resumed upload this value serves as a fallback
  // for a final reply without a body.
  if (existing.isEmpty() && resumed) existing = state->value(kDriveExisting).toString();
  if (!resumed) {
    // The old checkpoint goes first, so a failure while opening the new session cannot leave an
    // outdated one behind.
    engine::Future<void> clearing = checkpoint->clear();
    co_await clearing;
    HttpHeaders headers = co_await auth();
    headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json; charset=UTF-8")});
    headers.append({QByteArrayLiteral("X-Upload-Content-Type"), kDriveOctetType});
    headers.append({QByteArrayLiteral("X-Upload-Content-Length"), QByteArray::number(size)});
    const QList<QPair<QString, QString>> query{{QStringLiteral("uploadType"), QStringLiteral("resumable")},
                                               {QStringLiteral("fields"), QStringLiteral("id")}};
    const QJsonObject metadata{{QStringLiteral("name"), rel},
                               {QStringLiteral("parents"), QJsonArray{QStringLiteral("appDataFolder")}}};
    const bool fresh = existing.isEmpty();
    const QUrl url = endpoint(QStringLiteral("/upload/drive/v3/files") + (fresh ? QString() : u'/' + existing), query);
    // An existing file gets an empty metadata object, which leaves its name and parent as they
    // are; a new one needs both.
    const QByteArray body = fresh ? QJsonDocument(metadata).toJson(QJsonDocument::Compact) : QByteArray("{}");
    const QByteArray method = fresh ? QByteArrayLiteral("POST") : QByteArrayLiteral("PATCH");
    const std::shared_ptr<HttpExchange> reply = co_await send(method, url, headers, body);
    const int status = reply->status();
    const QString text = co_await streamedBody(reply, kControlLimit);
    if (status != 200) driveError(QStringLiteral("gdrive upload start: %1 %2").arg(status).arg(text));
    const QString location = QString::fromLatin1(reply->header("location").value_or(QByteArray()));
    if (location.isEmpty()) driveError(QStringLiteral("gdrive upload start: missing Location"));
    validateSession(QUrl(location));
    // A new file stores null here, which toString() later reads as an empty id.
    const QJsonObject extra{{kDriveSession, location}, {kDriveExisting, fresh ? QJsonValue() : QJsonValue(existing)}};
    // Stored before the first chunk, so an interruption at any later point finds a session to
    // resume.
    engine::Future<void> starting = checkpoint->start(extra);
    co_await starting;
  }

  QUrl session(state->value(kDriveSession).toString());
  validateSession(session);
  std::shared_ptr<HttpExchange> pending;
  // A resumed session's progress is unknown here. The answer is handed to the loop, whose first
  // round treats it like a chunk's reply and sends nothing.
  if (resumed) pending = co_await querySession(session, size);
  qint64 offset = 0;
  int stalls = 0;
  std::shared_ptr<HttpExchange> reply;
  while (pending || offset < size) {
    co_await passHook(beforeUploadChunk_);
    engine::Future<void> checking = checkpoint->checkSource();
    co_await checking;
    const bool query = bool(pending);
    // A file of 20,000,000 bytes goes up as 8,388,608, 8,388,608 and 3,222,784 bytes.
    const qint64 length = query ? 0 : std::min<qint64>(size - offset, gdrive::kChunkSize);
    if (!query && QFile(file).size() <= offset)
      driveError(QStringLiteral("gdrive upload: unexpected EOF at %1").arg(offset));
    if (query) {
      // Moving empties pending, so the following round sends a chunk.
      reply = std::move(pending);
    } else {
      // The end of the range is inclusive, hence the minus one: the second chunk of 20,000,000
      // bytes is "bytes 8388608-16777215/20000000".
      const HttpHeaders headers{{QByteArrayLiteral("Content-Type"), kDriveOctetType},
                                {QByteArrayLiteral("Content-Range"), "bytes " + QByteArray::number(offset) + '-' +
                                                                         QByteArray::number(offset + length - 1) + '/' +
                                                                         QByteArray::number(size)}};
      const auto relay = sentBytesRelay([this](qint64 delta, qint64, qint64) {
        if (onTransfer_) onTransfer_(delta, 0);
      });
      // C++ does not allow co_await inside a catch handler, so the failure is noted here and the
      // query is made after the block. SyncConnectionClosed passes through and ends the upload.
      bool sent = true;
      try {
        reply = co_await sendFileRequest(*session_, "PUT", session, headers, file, offset, length, relay);
      } catch (const SyncConnectionClosed&) {
        throw;
      } catch (...) {
        sent = false;
      }
      // A chunk that did not arrive is followed by asking where the session stands.
      if (!sent) reply = co_await querySession(session, size);
    }
    // A reply may move the session to a new URI, which must pass the same check; without a
    // Location header the current one stays in use.
    QUrl location = reply->header("location") ? QUrl(QString::fromLatin1(*reply->header("location"))) : session;
    validateSession(location);
    // A server error says nothing about how much of the chunk was kept, so the session is asked
    // once. If that answer is also 5xx, the upload fails below with its checkpoint kept.
    if (reply->status() >= 500) {
      co_await reply->readAll(kControlLimit);
      reply = co_await querySession(location, size);
      if (const auto moved = reply->header("location")) location = QUrl(QString::fromLatin1(*moved));
      validateSession(location);
    }
    const int status = reply->status();
    // The loop ends with reply still set, as its body carries the file id. This also covers a
    // resumed session that turns out to be complete.
    if (status == 200 || status == 201) break;
    if (status == 308) {
      co_await reply->readAll(kControlLimit);
      const std::optional<QByteArray> range = reply->header("range");
      const QString shown = range ? QString::fromLatin1(*range) : QStringLiteral("null");
      qint64 next = 0;
      if (range) {
        static const QRegularExpression acknowledged(QStringLiteral("^bytes=0-(\\d+)$"));
        const auto match = acknowledged.match(QString::fromLatin1(range->trimmed()));
        if (!match.hasMatch()) driveError(QStringLiteral("gdrive upload: invalid acknowledged range ") + shown);
        // The acknowledged end is inclusive: "bytes=0-8388607" makes the next offset 8,388,608.
        // Without a Range header nothing is held and the offset is 0.
        next = match.captured(1).toLongLong() + 1;
      }
      // After a chunk at 8,388,608 of the same length, an offset from 8,388,608 to 16,777,216 is
      // accepted. A resumed query may report anything up to the file size, since nothing has been
      // sent in this run.
      const qint64 limit = query ? size : offset + length;
      if (next < offset || next > limit)
        driveError(QStringLiteral("gdrive upload: invalid acknowledged range ") + shown);
      if (next == offset) {
        // The third answer in a row without progress gives up; even a partly accepted chunk resets
        // the count.
        if (++stalls >= 3) driveError(QStringLiteral("gdrive upload: server made no progress"));
      } else {
        stalls = 0;
      }
      // The checkpoint keeps the session URI but no offset, because a resume asks the server for
      // that.
      state->insert(kDriveSession, location.toString());
      engine::Future<void> saving = checkpoint->save();
      co_await saving;
      if (onUploadProgress_) onUploadProgress_(UploadFileProgress{next, size, resumed});
      offset = next;
      session = location;
      // Leaves reply empty for the check after the loop: if the server acknowledges all bytes with
      // 308 but sends no final reply, the upload is reported as incomplete.
      reply.reset();
      continue;
    }
    const QString body = co_await streamedBody(reply, kControlLimit);
    if (status == 404 || status == 410) {
      // The session is gone; the next attempt opens a new one.
      engine::Future<void> clearing = checkpoint->clear();
      co_await clearing;
    }
    // For statuses other than 404 and 410 the checkpoint is kept, so a later attempt can ask the
    // same session again.
    driveError(QStringLiteral("gdrive upload: %1 %2").arg(status).arg(body));
  }
  if (!reply) driveError(QStringLiteral("gdrive upload: incomplete session"));
  const QString body = co_await streamedBody(reply, kControlLimit);
  if (!body.isEmpty()) existing = driveIdOf(body.toUtf8());
  if (existing.isEmpty()) driveError(QStringLiteral("gdrive upload: response missing id"));
  fileIds_.insert(rel, existing);
  if (onUploadProgress_) onUploadProgress_(UploadFileProgress{size, size, resumed});
  // Cleared last, once the id is recorded; the failures just above leave the checkpoint in place.
  engine::Future<void> clearing = checkpoint->clear();
  co_await clearing;
}

// Does nothing if the last completed run began less than 15 minutes ago; at exactly 15 it runs.
// The time is held in memory, so a new backend runs on its first call.
QCoro::Task<> GoogleDriveBackend::maintainUploads(QSet<QString> local, QSet<QString> remote) {
  checkOpen();
  const auto now = engine::Clock::instance().now();
  if (lastUploadMaintenance_ && now - *lastUploadMaintenance_ < gdrive::kUpkeepEvery) co_return;
  co_await passHook(beforeUploadChunk_);
  const QString identity = co_await binding_.uploadIdentity();
  checkOpen();
  UploadJournal journal(checkpoints_, identity);
  engine::Future<void> discarding = journal.discardFinished(local, remote, gdrive::kSessionMaxAge);
  co_await discarding;
  // Uses the journal's own age limit, not Drive's 6 days, which applies to the call above.
  engine::Future<void> foreign = journal.discardForeign(UploadJournal::kLongestResumeAge);
  co_await foreign;
  // Set after both steps succeed, so a failed run is tried again on the next call without waiting.
  lastUploadMaintenance_ = now;
}

}  // namespace orlimar::sync
