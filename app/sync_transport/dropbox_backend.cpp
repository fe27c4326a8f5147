/*
 * Keeps sync objects in Dropbox through its HTTP API: it lists, deletes, uploads and downloads
 * them. The entry points check that the backend is open and validate the remote names they are
 * given; requests then take their bearer header from auth(). An upload first makes sure of its
 * parent folders, sharing creations through folders_, and then sends the content in one request
 * or, for a large file, in chunks whose progress is kept in a checkpoint. When Dropbox reports the
 * path as missing, upload() forgets the cached folders and runs once more. Listings also record
 * the object sizes they come across.
 */
#include "sync_transport/dropbox_backend.h"

#include "sync_transport/http_deadline.h"
#include "sync_transport/sync_download.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_json.h"
#include "sync_transport/sync_transfer.h"
#include "sync_transport/upload_journal.h"

#include "engine/async/clock.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace orlimar::sync {

namespace {

// Applied to the reply of one listing page, not to the listing as a whole; 8 << 20 is 8388608
// bytes.
constexpr qint64 kListingLimit = 8 << 20;
const QString kSession = QStringLiteral("session");
const QString kOffset = QStringLiteral("offset");
const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kJsonType = QByteArrayLiteral("application/json");
const QByteArray kOctetType = QByteArrayLiteral("application/octet-stream");

// One JSON value as compact text.
QByteArray jsonText(const QJsonValue& value) {
  // QJsonDocument takes only an object or an array at the top, so the value is wrapped in an array
  // and the brackets are cut off again: ["a"] becomes "a", quotes included.
  const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

// A JSON object with its members in the given order; the values are JSON
// text already.
QByteArray jsonMembers(std::initializer_list<std::pair<const char*, QByteArray>> members) {
  QByteArray out("{");
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    // Names go in without escaping, so they must be plain literals. Members a with 1 and b with
    // true give {"a":1,"b":true}.
    out += '"' + QByteArray(name) + "\":" + value;
  }
  return out + '}';
}

// Remote names carry no leading slash but Dropbox paths do, so a/b is sent as "/a/b".
QByteArray pathArg(const QString& rel) { return jsonText(QStringLiteral("/") + rel); }

// Text that is not a JSON object or array gives Undefined. Its toObject() is empty, so callers can
// look up members without a separate check for malformed replies.
QJsonValue decodeJson(const QByteArray& body) {
  const QJsonDocument document = QJsonDocument::fromJson(body);
  if (document.isObject()) return document.object();
  if (document.isArray()) return document.array();
  return QJsonValue(QJsonValue::Undefined);
}

std::runtime_error failure(const QString& what, int status, const QString& body) {
  return std::runtime_error((what + u' ' + QString::number(status) + u' ' + body).toStdString());
}

// The endpoint path below a configured base URL.
QUrl under(QUrl base, const QString& path) {
  // Trailing slashes go because path brings its own: a base path of /proxy/ and /2/files give
  // /proxy/2/files.
  QString prefix = base.path();
  while (prefix.endsWith(u'/')) prefix.chop(1);
  base.setPath(prefix + path);
  return base;
}

}  // namespace

// Returned by reference to one instance for the whole process, so a change made through it shows
// in later calls.
DropboxEndpoints& dropboxEndpoints() {
  static DropboxEndpoints endpoints;
  return endpoints;
}

namespace dropbox {

// Searches at any depth, since Dropbox nests its error unions: in
// {".tag":"path","path":{".tag":"not_found"}} both "path" and "not_found" are found. Plain values
// never match.
bool errorContainsTag(const QJsonValue& value, const QString& tag) {
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    if (object.value(QStringLiteral(".tag")) == QJsonValue(tag)) return true;
    for (auto it = object.begin(); it != object.end(); ++it)
      if (errorContainsTag(it.value(), tag)) return true;
    return false;
  }
  if (value.isArray()) {
    const QJsonArray array = value.toArray();
    return std::any_of(array.begin(), array.end(),
                       [&tag](const QJsonValue& item) { return errorContainsTag(item, tag); });
  }
  return false;
}

// The outer tag has to be "path" as well, so that a not_found about something else, such as an
// upload session, does not pass for a missing path.
bool isPathNotFound(const QByteArray& body) {
  const QJsonValue decoded = decodeJson(body);
  const QJsonValue error = decoded.toObject().value(QStringLiteral("error"));
  return error.isObject() && error.toObject().value(QStringLiteral(".tag")) == QJsonValue(QStringLiteral("path")) &&
         errorContainsTag(error.toObject().value(QStringLiteral("path")), QStringLiteral("not_found"));
}

// Outermost folder first, the order in which ensureParent() has to create them: a/b/c.txt gives /a
// and /a/b. A name without a slash has no parents to create.
QStringList parentFolders(const QString& rel) {
  const QStringList segments = rel.split(u'/');
  QStringList folders;
  QString folder;
  for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
    folder += u'/' + segments.at(i);
    folders << folder;
  }
  return folders;
}

QByteArray headerSafe(const QByteArray& json) {
  const QString text = QString::fromUtf8(json);
  QByteArray out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c.unicode() < 0x7f) {
      out += char(c.unicode());
    } else {
      out += "\\u" + QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
    }
  }
  return out;
}

}  // namespace dropbox

using dropbox::errorContainsTag;
using dropbox::isPathNotFound;

DropboxBackend::DropboxBackend(DropboxEndpoints endpoints, const OAuthProviders& providers)
    : endpoints_(std::move(endpoints)),
      binding_(OAuth::bind(kDropboxProvider, providers)),
      session_(lifetime_.client()),
      checkpoints_(std::make_shared<SecureUploadCheckpointStore>()) {}

DropboxBackend::~DropboxBackend() { close(); }

QUrl DropboxBackend::apiUrl(const QString& path) const { return under(endpoints_.api, path); }

QUrl DropboxBackend::contentUrl(const QString& path) const { return under(endpoints_.content, path); }

std::function<void(qint64, qint64)> DropboxBackend::transferRelay() {
  return sentBytesRelay([this](qint64 delta, qint64, qint64) {
    // The handler is looked up at each report, so one set or removed during a transfer takes
    // effect at once. Sent bytes go in the first argument.
    if (onTransfer_) onTransfer_(delta, 0);
  });
}

QCoro::Task<HttpHeaders> DropboxBackend::auth() {
  checkOpen();
  const std::optional<QString> token = co_await binding_.accessToken(kDropboxProvider);
  // Checked again because the backend may have been closed while the token was awaited.
  checkOpen();
  if (!token || token->isEmpty()) throw std::runtime_error("dropbox not connected");
  co_return HttpHeaders{{QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token->toUtf8()}};
}

QCoro::Task<std::shared_ptr<HttpExchange>> DropboxBackend::post(QUrl url, HttpHeaders headers, QByteArray body,
                                                                bool counted) {
  HttpRequestSpec spec;
  spec.method = kPost;
  spec.url = std::move(url);
  spec.headers = std::move(headers);
  spec.body = std::move(body);
  // Only content uploads ask to be counted; control requests such as listings leave their bytes
  // out of the transfer figures.
  if (counted) spec.onUploadProgress = transferRelay();
  co_return co_await session_->send(std::move(spec));
}

QCoro::Task<> DropboxBackend::test() {
  checkOpen();
  const HttpHeaders headers = co_await auth();
  std::optional<CompleteResponse> response;
  try {
    response = co_await boundedHttpRequest(session_, kPost, apiUrl(QStringLiteral("/2/users/get_current_account")),
                                           cancelWith(), headers, kControlLimit, limits().controlDeadline);
  } catch (const HttpRequestCancelled&) {
    // If the backend was closed meanwhile, that is reported in place of the cancellation;
    // otherwise the cancellation passes on.
    checkOpen();
    throw;
  }
  if (response->status != 200) throw std::runtime_error("Dropbox HTTP " + std::to_string(response->status));
}

QCoro::Task<QSet<QString>> DropboxBackend::list() {
  checkOpen();
  // The empty path is Dropbox's root. A path-not-found reply is an error here, not an empty
  // listing.
  co_return co_await listFolder(QString(), false);
}

QCoro::Task<QSet<QString>> DropboxBackend::listPrefix(QString prefix) {
  checkOpen();
  // The trailing slash is dropped only for the namespace test; any other prefix goes to
  // SyncBackend as it was given.
  QString rest = prefix;
  if (rest.endsWith(u'/')) rest.chop(1);
  // A vault's own folder is listed alone; one never uploaded lists as empty.
  if (isSyncNamespace(rest)) co_return co_await listFolder(QStringLiteral("/") + rest, true);
  co_return co_await SyncBackend::listPrefix(prefix);
}

QCoro::Task<QSet<QString>> DropboxBackend::listFolder(QString folder, bool missingIsEmpty) {
  // The sizes belong to the latest listing alone. They are cleared before the first request, so
  // nothing from an earlier listing survives if this one fails.
  objectSizes_.clear();
  QSet<QString> result;
  HttpHeaders headers = co_await auth();
  headers.append({QByteArrayLiteral("Content-Type"), kJsonType});
  const QByteArray first = jsonMembers({{"path", jsonText(folder)}, {"recursive", "true"}});
  std::shared_ptr<HttpExchange> reply = co_await post(apiUrl(QStringLiteral("/2/files/list_folder")), headers, first);
  while (true) {
    const int status = reply->status();
    const QByteArray body = co_await reply->readAll(kListingLimit);
    if (status != 200) {
      // On the first page result is still empty, so a folder that does not exist reads as an empty
      // one.
      if (missingIsEmpty && status == 409 && isPathNotFound(body)) co_return result;
      throw failure(QStringLiteral("dropbox list:"), status, QString::fromUtf8(body));
    }
    const QJsonObject page = decodeJson(body).toObject();
    // A reply without entries must fail: taken as an empty page, it would make existing objects
    // look absent.
    if (!page.value(QStringLiteral("entries")).isArray()) throw std::runtime_error("dropbox list: invalid reply");
    for (const QJsonValue& value : page.value(QStringLiteral("entries")).toArray()) {
      const QJsonObject entry = value.toObject();
      if (entry.value(QStringLiteral(".tag")) != QJsonValue(QStringLiteral("file"))) continue;
      // path_display is preferred because path_lower has lost the case of the name.
      QString name = entry.value(QStringLiteral("path_display")).toString();
      if (name.isEmpty()) name = entry.value(QStringLiteral("path_lower")).toString();
      if (name.startsWith(u'/')) name.remove(0, 1);
      // Names that could escape the root or that no peer stores faithfully
      // are never handed on.
      if (!isValidRemoteName(name) || isTemporaryRemoteName(name)) continue;
      result.insert(name);
      const QJsonValue size = entry.value(QStringLiteral("size"));
      // An object without a numeric size still gets an entry, with no value, which keeps "size
      // unknown" apart from "not listed".
      objectSizes_.insert(name, size.isDouble() ? std::optional<std::int64_t>(qint64(size.toDouble())) : std::nullopt);
    }
    if (!page.value(QStringLiteral("has_more")).toBool()) co_return result;
    const QString cursor = page.value(QStringLiteral("cursor")).toString();
    // More pages are announced but cannot be asked for; returning now would pass a partial listing
    // off as complete.
    if (cursor.isEmpty()) throw std::runtime_error("dropbox list: invalid reply");
    const QByteArray next = jsonMembers({{"cursor", jsonText(cursor)}});
    reply = co_await post(apiUrl(QStringLiteral("/2/files/list_folder/continue")), headers, next);
  }
}

// Posts a JSON command that may be repeated. settled is the text in a 409 reply which shows that
// the wanted state already holds, so deleting a missing object or creating an existing folder
// counts as success. Any other answer raises an error that starts with what.
QCoro::Task<> DropboxBackend::change(QString endpoint, QByteArray body, QString settled, QString what) {
  HttpHeaders headers = co_await auth();
  headers.append({QByteArrayLiteral("Content-Type"), kJsonType});
  const std::shared_ptr<HttpExchange> reply = co_await post(apiUrl(endpoint), headers, body);
  const int status = reply->status();
  const QString text = co_await streamedBody(reply, kControlLimit);
  if (status == 200) co_return;
  if (status == 409 && text.contains(settled)) co_return;
  throw failure(what, status, text);
}

QCoro::Task<> DropboxBackend::remove(QString path) {
  checkOpen();
  validateRemoteName(path);
  const QByteArray body = jsonMembers({{"path", pathArg(path)}});
  // Passes when the object is gone already.
  co_await change(QStringLiteral("/2/files/delete_v2"), body, QStringLiteral("path_lookup/not_found"),
                  QStringLiteral("dropbox delete:"));
}

QCoro::Task<> DropboxBackend::createFolder(QString folder) {
  // With autorename off an existing folder is answered with a conflict and no renamed copy
  // appears. Only a conflict with a folder is accepted; a file of that name makes the call fail.
  const QByteArray body = jsonMembers({{"path", jsonText(folder)}, {"autorename", "false"}});
  // Passes when the folder exists already.
  co_await change(QStringLiteral("/2/files/create_folder_v2"), body, QStringLiteral("path/conflict/folder"),
                  QStringLiteral("dropbox mkdir:"));
}

QCoro::Task<> DropboxBackend::ensureParent(QString rel) {
  // Each folder is awaited before the next is requested, so /a exists by the time /a/b is created.
  // Finished creations stay in folders_, so later uploads to the same place need no request.
  for (const QString& folder : dropbox::parentFolders(rel)) {
    FolderCreation creation;
    if (const auto known = folders_.constFind(folder); known != folders_.constEnd()) {
      creation = known.value();
    } else {
      // Concurrent uploads wait for this same creation.
      creation = FolderCreation{engine::toFuture(createFolder(folder)), ++folderSerial_};
      folders_.insert(folder, creation);
    }
    std::exception_ptr failed;
    try {
      co_await creation.done;
    } catch (...) {
      failed = std::current_exception();
    }
    // Several uploads can be waiting for one failed creation. Suppose it has serial 4: the first
    // to resume erases it, and a new try may insert serial 5 before the second resumes. Comparing
    // serials keeps the second from erasing that newer creation.
    if (failed) {
      // A failed creation is tried again by the next upload.
      if (const auto now = folders_.constFind(folder); now != folders_.constEnd() && now->serial == creation.serial)
        folders_.erase(now);
      std::rethrow_exception(failed);
    }
  }
}

void DropboxBackend::invalidateParentDirectories(const QString& rel) {
  // All parents are dropped because the error does not say which one is missing. Those that still
  // exist are settled by the folder conflict when they are created again.
  for (const QString& folder : dropbox::parentFolders(rel)) folders_.remove(folder);
}

QCoro::Task<> DropboxBackend::put(QString path, QByteArray bytes) {
  checkOpen();
  validateRemoteName(path);
  // An empty file name tells upload() that the content is in bytes; the size is then not used.
  co_await upload(path, std::move(bytes), QString(), 0);
}

QCoro::Task<> DropboxBackend::putFile(QString path, QString localPath) {
  checkOpen();
  validateRemoteName(path);
  const QFileInfo info(localPath);
  if (!info.isFile()) throw std::runtime_error("dropbox upload: the local file is missing");
  // This size decides between one request and chunks, and is the length putBytes() sends.
  co_await upload(path, QByteArray(), localPath, info.size());
}

QCoro::Task<> DropboxBackend::upload(QString rel, QByteArray bytes, QString file, qint64 size) {
  for (int attempt = 0;; ++attempt) {
    try {
      co_await ensureParent(rel);
      // A file of exactly the limit still goes in one request. Content given as bytes is never
      // split, whatever its size.
      if (!file.isEmpty() && size > dropbox::kSingleUploadLimit) {
        co_await passHook(beforeUploadChunk_);
        const QString identity = co_await binding_.uploadIdentity();
        // The journal is tied to the account's identity, and it has to live until the run has been
        // awaited.
        UploadJournal journal(checkpoints_, identity);
        const engine::Future<void> running =
            journal.run(file, rel, [this, rel](std::shared_ptr<UploadCheckpoint> checkpoint) {
              return engine::toFuture(putResumable(rel, std::move(checkpoint)));
            });
        co_await running;
      } else {
        // bytes is copied and not moved, since a second attempt needs the content again.
        co_await putBytes(rel, bytes, file, size);
      }
      co_return;
    } catch (const DropboxUploadError& error) {
      // A parent folder was removed after it was created here: create the
      // parents again and try once more.
      if (attempt > 0 || error.status() != 409 || !isPathNotFound(error.body().toUtf8())) throw;
    }
    // Reached only after a first attempt failed for a missing path, so there are at most two
    // attempts.
    invalidateParentDirectories(rel);
  }
}

QCoro::Task<> DropboxBackend::putBytes(QString rel, QByteArray bytes, QString file, qint64 size) {
  HttpHeaders headers = co_await auth();
  const QByteArray arg = jsonMembers({{"path", pathArg(rel)}, {"mode", "\"overwrite\""}, {"mute", "true"}});
  headers.append({QByteArrayLiteral("Content-Type"), kOctetType});
  // The request body is the content itself, so the arguments travel in a header, where a name with
  // non-ASCII characters has to be escaped.
  headers.append({QByteArrayLiteral("Dropbox-API-Arg"), dropbox::headerSafe(arg)});
  const QUrl url = contentUrl(QStringLiteral("/2/files/upload"));
  std::shared_ptr<HttpExchange> reply;
  if (file.isEmpty())
    reply = co_await post(url, headers, std::move(bytes), true);
  else
    reply = co_await sendFileRequest(*session_, kPost, url, headers, file, 0, size, transferRelay());
  const int status = reply->status();
  const QString text = co_await streamedBody(reply, kControlLimit);
  // This type carries status and body, which upload() needs to recognize a missing parent; a plain
  // runtime_error would end the upload there.
  if (status != 200) throw DropboxUploadError(QStringLiteral("dropbox upload"), status, text);
}

QCoro::Task<> DropboxBackend::putResumable(QString rel, std::shared_ptr<UploadCheckpoint> checkpoint) {
  const QString file = checkpoint->file();
  const qint64 size = checkpoint->sourceStat().size;
  co_await passHook(beforeUploadChunk_);
  // A reference to the checkpoint's own state, so what clear() and start() do to it shows here,
  // and the offsets inserted below are what save() stores.
  std::optional<QJsonObject>& state = checkpoint->state();
  const std::optional<qint64> savedOffset = state ? jsonInteger(state->value(kOffset)) : std::nullopt;
  // A saved session is continued only if it is young enough and its offset lies within the file.
  // An offset equal to size is valid: only the finish is then outstanding.
  const bool resumed = state && checkpoint->valid(dropbox::kSessionMaxAge) && state->value(kSession).isString() &&
                       savedOffset && *savedOffset >= 0 && *savedOffset <= size;
  if (!resumed) {
    engine::Future<void> clearing = checkpoint->clear();
    co_await clearing;
    HttpHeaders headers = co_await auth();
    headers.append({QByteArrayLiteral("Content-Type"), kOctetType});
    headers.append({QByteArrayLiteral("Dropbox-API-Arg"), jsonMembers({{"close", "false"}})});
    const std::shared_ptr<HttpExchange> reply =
        co_await post(contentUrl(QStringLiteral("/2/files/upload_session/start")), headers, QByteArray());
    const int status = reply->status();
    const QString text = co_await streamedBody(reply, kControlLimit);
    if (status != 200) throw failure(QStringLiteral("dropbox upload start:"), status, text);
    const QString id = decodeJson(text.toUtf8()).toObject().value(QStringLiteral("session_id")).toString();
    if (id.isEmpty()) throw std::runtime_error("dropbox upload start: no session id");
    // The session is recorded as soon as its id is known. The start request carries no content, so
    // the offset begins at 0.
    const QJsonObject extra{{kSession, id}, {kOffset, 0}};
    engine::Future<void> starting = checkpoint->start(extra);
    co_await starting;
  }

  const QString session = state->value(kSession).toString();
  qint64 offset = jsonInteger(state->value(kOffset)).value_or(0);
  // Counts tries without progress at one offset and returns to 0 whenever the offset moves, so a
  // long upload is not ended by scattered failures.
  int attempts = 0;
  while (true) {
    co_await passHook(beforeUploadChunk_);
    // Asked before every send, retries included, because the session already holds earlier chunks,
    // and chunks of two states of a file must not end up in one object.
    engine::Future<void> checking = checkpoint->checkSource();
    co_await checking;
    if (onUploadProgress_) onUploadProgress_(UploadFileProgress{offset, size, resumed});
    const qint64 length = std::min<qint64>(size - offset, dropbox::kChunkSize);
    if (length > 0 && QFile(file).size() <= offset)
      throw std::runtime_error("dropbox upload: unexpected EOF at " + std::to_string(offset));
    // If chunks were 4 bytes, a size of 10 would go out as 4, 4 and 2, the third with finish. At
    // an offset equal to size the length is 0 and finish is sent without content.
    const bool last = offset + length == size;
    const QString operation =
        last ? QStringLiteral("upload_session/finish") : QStringLiteral("upload_session/append_v2");
    const QByteArray cursor = jsonMembers({{"session_id", jsonText(session)}, {"offset", QByteArray::number(offset)}});
    const QByteArray commit =
        jsonMembers({{"path", pathArg(rel)}, {"mode", "\"overwrite\""}, {"autorename", "false"}, {"mute", "true"}});
    const QByteArray arg = last ? jsonMembers({{"cursor", cursor}, {"commit", commit}})
                                : jsonMembers({{"cursor", cursor}, {"close", "false"}});
    const QUrl url = contentUrl(QStringLiteral("/2/files/") + operation);

    std::shared_ptr<HttpExchange> reply;
    std::exception_ptr sendFailure;
    try {
      // Built anew for each try, so a retry uses the token valid by then. Failing to get one
      // counts as an attempt too.
      HttpHeaders headers = co_await auth();
      headers.append({QByteArrayLiteral("Content-Type"), kOctetType});
      headers.append({QByteArrayLiteral("Dropbox-API-Arg"), dropbox::headerSafe(arg)});
      reply = co_await sendFileRequest(*session_, kPost, url, headers, file, offset, length, transferRelay());
    } catch (...) {
      sendFailure = std::current_exception();
    }
    if (sendFailure) {
      // A closed backend ends the upload at once; other failures of the
      // exchange are tried again, a few times for one chunk.
      if (lifetime_.isClosed() || ++attempts >= dropbox::kAttemptsPerChunk) std::rethrow_exception(sendFailure);
      // Sends the same range again. If Dropbox had taken the chunk and only the reply was lost,
      // its 409 answer names the later offset and the loop moves on from there.
      continue;
    }

    const int status = reply->status();
    if (status == 200) {
      co_await reply->readAll(kControlLimit);
      if (last) break;
      offset += length;
      // Saved only after Dropbox has accepted the chunk, so a resumed upload never skips bytes
      // that did not arrive.
      state->insert(kOffset, offset);
      engine::Future<void> saving = checkpoint->save();
      co_await saving;
      attempts = 0;
      continue;
    }
    const QString body = co_await streamedBody(reply, kControlLimit);
    const QJsonValue decoded = decodeJson(body.toUtf8());
    if (status == 409) {
      // The session names the offset it expects.
      const std::optional<qint64> corrected = correctOffset(decoded);
      // Only a step forward is followed. At offset 8 an answer of 12 continues from 12, and an
      // answer of 8 counts as a try without progress. An answer of 4, or one past the end, falls
      // through to the error below.
      if (corrected && *corrected >= offset && *corrected <= size) {
        if (*corrected != offset) {
          offset = *corrected;
          state->insert(kOffset, offset);
          engine::Future<void> saving = checkpoint->save();
          co_await saving;
          attempts = 0;
          continue;
        }
        if (++attempts >= dropbox::kAttemptsPerChunk) {
          throw std::runtime_error(
              ("dropbox upload " + operation + ": no progress at " + QString::number(offset)).toStdString());
        }
        continue;
      }
    }
    // A session Dropbox no longer knows or has closed cannot go on.
    if (errorContainsTag(decoded, QStringLiteral("not_found")) || errorContainsTag(decoded, QStringLiteral("closed"))) {
      // The next upload then starts a fresh session. After other errors the checkpoint stays and
      // can be resumed. A missing path matches not_found as well, so the second attempt in
      // upload() also begins anew.
      engine::Future<void> clearing = checkpoint->clear();
      co_await clearing;
    }
    throw DropboxUploadError(QStringLiteral("dropbox upload ") + operation, status, body);
  }
  if (onUploadProgress_) onUploadProgress_(UploadFileProgress{size, size, resumed});
  // Cleared only after the finish has succeeded; until then an interruption leaves a session to
  // continue.
  engine::Future<void> clearing = checkpoint->clear();
  co_await clearing;
}

QCoro::Task<> DropboxBackend::getToFile(QString path, QString localPath, std::int64_t maxBytes) {
  checkOpen();
  validateRemoteName(path);
  const QString identity = co_await binding_.uploadIdentity();
  checkOpen();
  ResumableDownload download = resumableDownload(path, localPath, maxBytes);
  // Ties the download's resumable state to the account, so that a partial file is not continued
  // under another one.
  download.scope = identity;
  // A coroutine that uses its captures after suspending, so the closure must outlive each
  // exchange; download stays in this frame until run() has finished. Each request asks auth() for
  // a token again.
  download.request = [this, path](HttpHeaders extra) -> QCoro::Task<std::shared_ptr<HttpExchange>> {
    HttpRequestSpec spec;
    spec.method = "GET";
    spec.url = contentUrl(QStringLiteral("/2/files/download"));
    spec.headers = co_await auth();
    spec.headers.append(
        {QByteArrayLiteral("Dropbox-API-Arg"), dropbox::headerSafe(jsonMembers({{"path", pathArg(path)}}))});
    // The download's own headers win.
    for (const auto& header : extra) {
      // HTTP header names ignore case, so an exact comparison could leave two headers of the same
      // name in the request.
      spec.headers.removeIf(
          [&header](const auto& mine) { return mine.first.compare(header.first, Qt::CaseInsensitive) == 0; });
      spec.headers.append(header);
    }
    co_return co_await session_->send(std::move(spec));
  };
  co_await download.run();
}

QCoro::Task<> DropboxBackend::maintainUploads(QSet<QString> local, QSet<QString> remote) {
  checkOpen();
  const auto now = engine::Clock::instance().now();
  // The first call does the work, since no time is recorded yet; later ones return early until the
  // interval has passed.
  if (lastUploadMaintenance_ && now - *lastUploadMaintenance_ < dropbox::kUpkeepEvery) co_return;
  co_await passHook(beforeUploadChunk_);
  const QString identity = co_await binding_.uploadIdentity();
  checkOpen();
  UploadJournal journal(checkpoints_, identity);
  engine::Future<void> discarding = journal.discardFinished(local, remote, dropbox::kSessionMaxAge);
  co_await discarding;
  // Checkpoints of accounts signed out since then go once no backend would
  // continue them.
  engine::Future<void> foreign = journal.discardForeign(UploadJournal::kLongestResumeAge);
  co_await foreign;
  // Recorded only at the end, so a run that failed is tried again at the next call. The time is
  // that of the start, so the interval includes the run itself.
  lastUploadMaintenance_ = now;
}

}  // namespace orlimar::sync
