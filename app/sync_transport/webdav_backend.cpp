/*
 * Stores, lists and fetches sync files on a WebDAV server. Each request passes through send, which
 * takes its authentication from the server's challenges and follows redirects within one origin;
 * expect adds a status check on top. Uploads are written under a temporary name and then moved
 * onto the target. Listings walk the known folders one level at a time and keep each folder's
 * entries in listed_. The sweep for abandoned temporary files uses those up before it asks the
 * server again, so it is cheapest right after a listing but also works without one.
 */
#include "sync_transport/webdav_backend.h"

#include "sync_transport/http_deadline.h"
#include "sync_transport/sync_download.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_transfer.h"
#include "sync_transport/upload_journal.h"

#include "engine/async/clock.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace orlimar::sync {

namespace {

// Counts all rounds in send, so challenges and redirects share it: one challenge and two redirects
// before the answer use up four of the six.
constexpr int kMaxAttempts = 6;
constexpr qint64 kDiscardLimit = 65'536;

// Besides namespaces, these are the only folders that listing and sweeping enter; anything else on
// the server is ignored.
const QStringList& dataCollections() {
  static const QStringList names{QStringLiteral("objects"), QStringLiteral("thumbs"), QStringLiteral("previews"),
                                 QStringLiteral("oplog")};
  return names;
}

bool isControlFile(const QString& name) { return name == u"vault.pvlt" || name == u"vault.pvlt.bak"; }

int defaultPort(const QString& scheme) { return scheme == u"https" ? 443 : 80; }

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().toLower() == b.scheme().toLower() && a.host().toLower() == b.host().toLower() &&
         a.port(defaultPort(a.scheme().toLower())) == b.port(defaultPort(b.scheme().toLower()));
}

// Other 3xx answers, such as 304, are not followed and go back to the caller.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads a small body to keep the connection usable, or drops the connection.
QCoro::Task<> discardBody(std::shared_ptr<HttpExchange> reply) {
  // A missing length counts as 0 and goes on to the read below, whose own limit bounds it. A
  // declared length of 65,537 is dropped unread.
  if (reply->contentLength().value_or(0) > kDiscardLimit) {
    reply->cancel();
    co_return;
  }
  try {
    co_await reply->readAll(kDiscardLimit);
  } catch (const SyncConnectionClosed&) {
    // Passed on so that the running operation ends. Other read errors cost only the connection,
    // since the status is already known.
    throw;
  } catch (...) {  // the connection is dropped instead of reused
    reply->cancel();
  }
}

// The decoded last segment of an href; an encoded "/" stays inside the name.
QString lastSegment(const QString& href) {
  // Split while still encoded: "/dav/a%2Fb/" gives "a%2Fb" and then the name "a/b", not "b".
  // listDataDir and sweepTemporary skip names with a slash.
  QString path = QUrl(href).path(QUrl::FullyEncoded);
  while (path.endsWith(u'/')) path.chop(1);
  return QUrl::fromPercentEncoding(path.mid(path.lastIndexOf(u'/') + 1).toUtf8());
}

QString normalisedPath(const QString& href) {
  QString path = QUrl(href).path(QUrl::FullyDecoded);
  while (path.endsWith(u'/')) path.chop(1);
  return path;
}

QString randomName() {
  QByteArray bytes(16, Qt::Uninitialized);
  // Four 32-bit values fill the 16 bytes completely, giving 32 hex digits. The prefix below is
  // what listings skip and sweepTemporary looks for, so they must change together.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
  return QStringLiteral(".pvtmp-") + QString::fromLatin1(bytes.toHex());
}

}  // namespace

namespace webdav {
// The time budget of a connection test.
struct TestBudget {
  // Shared by the requests of one test; resolving it stops the one in progress, whether the
  // deadline passed or the backend was closed.
  engine::Promise<void> abort;
  // Set before abort is resolved, because test() reads it afterwards to tell a time-out from other
  // failures.
  bool timedOut = false;
};
}  // namespace webdav

// send takes this by value and rewrites the URL on redirects, so a caller can repeat its own copy
// unchanged, as publish does with MOVE.
struct WebDavBackend::Request {
  Request(QByteArray method, QUrl url, HttpHeaders headers = {}, engine::Future<void> abort = {})
      : method(std::move(method)), url(std::move(url)), headers(std::move(headers)), abort(std::move(abort)) {}
  QByteArray method;
  QUrl url;
  HttpHeaders headers;
  engine::Future<void> abort;
  QByteArray body;
  QString bodyFile;
  std::function<void(qint64, qint64)> onUploadProgress;
};

// origin_ is read from the endpoint_ member, as the parameter has been moved from; endpoint_ must
// therefore be declared before it in the class.
WebDavBackend::WebDavBackend(WebDavEndpoint endpoint, SyncLimits limits)
    : SyncBackend(limits),
      endpoint_(std::move(endpoint)),
      origin_(QUrl(endpoint_.url.trimmed())),
      session_(lifetime_.client()) {}

WebDavBackend::~WebDavBackend() { close(); }

// An empty setting gives "/orlimar", " dav/x/ " gives "/dav/x", and "/" gives an empty string,
// which stands for the server address itself.
QString WebDavBackend::baseOf(const QString& configuredPath) {
  QString path = configuredPath.trimmed();
  if (path.isEmpty()) path = QStringLiteral("/orlimar");
  if (!path.startsWith(u'/')) path.prepend(u'/');
  if (path.endsWith(u'/')) path.chop(1);
  return path;
}

QString WebDavBackend::base() const { return baseOf(endpoint_.path); }

QString WebDavBackend::resourcePath(const QString& rel) const {
  // remove, publish and getToFile all build their paths here, so a name is checked before a
  // request is made for it.
  validateRemoteName(rel);
  return base() + u'/' + rel;
}

QUrl WebDavBackend::urlOf(const QString& path, bool collection) const {
  QByteArray root = QUrl(endpoint_.url.trimmed()).toEncoded();
  while (root.endsWith('/')) root.chop(1);
  QByteArray encoded;
  for (const QString& segment : path.split(u'/', Qt::SkipEmptyParts)) {
    encoded += '/' + QUrl::toPercentEncoding(segment);
  }
  if (encoded.isEmpty() || collection) encoded += '/';
  return QUrl::fromEncoded(root + encoded, QUrl::StrictMode);
}

// Sends the request until an answer is neither a challenge it can meet nor a redirect, and returns
// that answer with its body unread. Authentication that was learned stays in the members, so later
// requests carry it from their first attempt.
QCoro::Task<std::shared_ptr<HttpExchange>> WebDavBackend::send(Request request) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    checkOpen();
    // Checked on each pass, before credentials are added, so a redirect cannot carry them to
    // another host, port or scheme.
    if (!sameOrigin(request.url, origin_))
      throw DownloadFailure(QStringLiteral("WebDAV cross-origin redirect refused"));
    HttpHeaders headers = request.headers;
    // Noted before sending: a 401 means a refusal only if this attempt carried a Digest answer.
    const bool usedDigest = digest_.has_value();
    if (digest_) {
      // Computed anew on each attempt, because the answer covers the method and the current URL,
      // which a redirect changes.
      headers.append(
          {"Authorization",
           digest_->authorize(QString::fromLatin1(request.method), request.url, endpoint_.user, endpoint_.password)
               .toUtf8()});
    } else if (basicChosen_) {
      // Sent only after a server has asked for Basic, so the first request goes out without the
      // password.
      headers.append({"Authorization", "Basic " + (endpoint_.user + u':' + endpoint_.password).toUtf8().toBase64()});
    }
    HttpRequestSpec spec;
    spec.method = request.method;
    spec.url = request.url;
    spec.headers = headers;
    spec.body = request.body;
    spec.bodyFile = request.bodyFile;
    spec.onUploadProgress = request.onUploadProgress;
    spec.abort = request.abort;
    std::shared_ptr<HttpExchange> reply = co_await session_->send(std::move(spec));
    const int status = reply->status();
    if (status == 401) {
      const QString challenge = QString::fromUtf8(reply->header("www-authenticate").value_or(QByteArray()));
      // Finds Digest at the start or after a comma, as in a header that offers Basic first and
      // Digest second. The captured position is where parsing begins. Digest is tried before
      // Basic, so it wins when both are offered.
      static const QRegularExpression digestScheme(QStringLiteral("(?:^|,)\\s*(Digest\\s)"),
                                                   QRegularExpression::CaseInsensitiveOption);
      static const QRegularExpression basicScheme(QStringLiteral("^\\s*Basic(\\s|$)"),
                                                  QRegularExpression::CaseInsensitiveOption);
      const auto digestAt = digestScheme.match(challenge);
      if (digestAt.hasMatch()) {
        digestSeen_ = true;
        auto parsed = WebDavDigest::parse(challenge.mid(digestAt.capturedStart(1)));
        co_await discardBody(reply);
        if (!parsed) {
          digest_.reset();
          throw DownloadFailure(QStringLiteral("Unsupported WebDAV Digest challenge"));
        }
        const bool stale = parsed->parameter(QStringLiteral("stale")).value_or(QString()).toLower() == u"true";
        // A stale answer means that only the nonce has expired, so the loop goes on with the new
        // one. Any other refusal of a Digest answer is final, as repeating it would change
        // nothing.
        if (usedDigest && !stale) throw WebDavAuthRefused("WebDAV credentials rejected");
        // With the same nonce and realm the present object is kept and not started anew.
        if (!digest_ || digest_->nonce() != parsed->nonce() || digest_->realm() != parsed->realm()) {
          digest_ = std::move(parsed);
        }
        continue;
      }
      if (basicScheme.match(challenge).hasMatch()) {
        co_await discardBody(reply);
        // Basic sends the password itself, so a server that has once asked for Digest cannot bring
        // the client down to it later.
        if (digestSeen_) throw WebDavAuthRefused("WebDAV Basic authentication refused after Digest");
        // Over plain HTTP the password would be readable on the way. The refusal comes before
        // basicChosen_ is set, so no later request sends it either.
        if (origin_.scheme().toLower() != u"https") {
          throw WebDavBasicOverHttpRefused();
        }
        if (basicChosen_) throw WebDavAuthRefused("WebDAV credentials rejected");
        basicChosen_ = true;
        continue;
      }
      // A 401 with neither scheme is left to the caller, who sees it as an ordinary status.
      co_return reply;
    }
    if (isRedirect(status)) {
      if (const auto location = reply->header("location")) {
        co_await discardBody(reply);
        // Resolved against the current URL, since the location may be relative. Method and body
        // stay as they are, and the next pass checks the origin. A redirect without a location is
        // returned as it is.
        request.url = request.url.resolved(QUrl::fromEncoded(location->trimmed()));
        continue;
      }
    }
    co_return reply;
  }
  throw DownloadFailure(QStringLiteral("WebDAV retry limit exceeded"));
}

QCoro::Task<> WebDavBackend::expect(Request request, const char* what, int a, int b, int c) {
  // Read now, because the request is moved away on the next line.
  const bool options = request.method == "OPTIONS";
  const std::shared_ptr<HttpExchange> reply = co_await send(std::move(request));
  const int status = reply->status();
  // The body of an OPTIONS answer means nothing. One of declared length is
  // read, so its connection goes back to the pool; some servers announce a
  // chunked body and never end it, and that one is dropped with its connection.
  if (!options)
    co_await reply->readAll(kControlLimit);
  else if (reply->contentLength())
    co_await discardBody(reply);
  else
    reply->cancel();
  // Checked only after the body has been dealt with, so a refused request does not leave an unread
  // answer on its connection.
  if (status != a && status != b && status != c) throw RemoteStatusError(what, status);
}

QCoro::Task<> WebDavBackend::makeCollection(QString path, engine::Future<void> abort) {
  // An empty path is the server address itself, where there is nothing to create.
  if (path.isEmpty()) co_return;
  Request first("MKCOL", urlOf(path, true), {}, abort);
  std::shared_ptr<HttpExchange> reply = co_await send(first);
  int status = reply->status();
  co_await reply->readAll(kControlLimit);
  // 405 is the answer for a collection that already exists, so this can be called again without
  // harm.
  if (status == 201 || status == 405) co_return;
  // 409 means that a parent is missing. Trying the whole path first keeps the common case to a
  // single request.
  if (status != 409) throw RemoteStatusError("WebDAV MKCOL", status);
  const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
  QString prefix;
  for (const QString& segment : segments) {
    // Creates the parents from the top down: "/a/b/c" asks for "/a/", "/a/b/" and "/a/b/c/", each
    // of which may exist already.
    prefix += u'/' + segment;
    Request step("MKCOL", urlOf(prefix, true), {}, abort);
    co_await expect(step, "WebDAV MKCOL", 201, 405);
  }
}

QCoro::Task<std::optional<QList<DavEntry>>> WebDavBackend::readCollection(QString path) {
  // Only what the entries keep: every further property makes the server
  // compute and send it, and the listing longer to read, for each file.
  static const QByteArray body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getcontentlength/>"
      "<d:getlastmodified/></d:prop></d:propfind>";
  const QUrl url = urlOf(path, true);
  // Depth 1 asks for the collection and its direct children only; deeper levels need a call of
  // their own.
  Request request("PROPFIND", url, {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}});
  request.body = body;
  const std::shared_ptr<HttpExchange> reply = co_await send(request);
  // A missing collection gives nullopt, an existing but empty one an empty list; callers treat the
  // two differently.
  if (reply->status() == 404) {
    co_await discardBody(reply);
    co_return std::nullopt;
  }
  if (reply->status() != 207) {
    const int status = reply->status();
    co_await discardBody(reply);
    throw RemoteStatusError("WebDAV PROPFIND", status);
  }
  // Only the idle time-out would end an endless listing: its size and its
  // entries are capped as well.
  const qint64 bodyLimit = limits().listingBodyLimit;
  const qsizetype entryLimit = limits().listingEntryLimit;
  // Refuses a declared length at once. Without one the running count in the loop below does the
  // same, before the chunk reaches the parser.
  if (reply->contentLength().value_or(0) > bodyLimit) {
    reply->cancel();
    throw HttpResponseTooLarge(bodyLimit);
  }
  MultistatusReader reader;
  qint64 received = 0;
  while (true) {
    const auto chunk = co_await reply->next();
    if (!chunk) break;
    received += chunk->size();
    if (received > bodyLimit) {
      reply->cancel();
      throw HttpResponseTooLarge(bodyLimit);
    }
    reader.add(*chunk);
    if (reader.entries().size() > entryLimit) {
      reply->cancel();
      throw std::runtime_error("WebDAV listing has too many entries");
    }
  }
  reader.finish();
  const QString self = normalisedPath(url.toString());
  QList<DavEntry> out;
  for (const DavEntry& entry : reader.entries()) {
    // A Depth 1 answer also describes the collection itself. Left in, it would look like a child
    // of its own.
    if (normalisedPath(entry.href) == self) continue;
    out.append(entry);
  }
  co_return out;
}

QCoro::Task<std::optional<QList<DavEntry>>> WebDavBackend::listCollection(QString path) {
  std::optional<QList<DavEntry>> entries = co_await readCollection(path);
  // Stored under the path that sweepTemporary will look up. A missing collection is not recorded.
  if (entries) listed_.insert(path, *entries);
  co_return entries;
}

// Adds one folder's files to the result under their relative names and their sizes to
// objectSizes_. A folder that does not exist adds nothing.
QCoro::Task<> WebDavBackend::listDataDir(QString path, QString prefix, QSet<QString>& result) {
  const auto entries = co_await listCollection(path);
  if (!entries) co_return;
  result.reserve(result.size() + entries->size());
  objectSizes_.reserve(objectSizes_.size() + entries->size());
  for (const DavEntry& entry : *entries) {
    const QString name = lastSegment(entry.href);
    // Leaves out subfolders, unfinished uploads by prefix or suffix, and names that resourcePath
    // could not later turn back into the same file.
    if (entry.collection || name.isEmpty() || name.startsWith(QStringLiteral(".pvtmp-")) ||
        name.endsWith(QStringLiteral(".pvtmp")) || name.contains(u'/') || !isValidRemoteName(name)) {
      continue;
    }
    const QString rel = prefix + u'/' + name;
    result.insert(rel);
    objectSizes_.insert(rel, entry.length);
  }
}

// Covers the level below a namespace: data folders and the two control files, with names such as
// "ns/objects/x". Other folders are not entered, so namespaces do not nest here.
QCoro::Task<> WebDavBackend::listProtocolRoot(QString path, QString prefix, QSet<QString>& result) {
  const auto entries = co_await listCollection(path);
  if (!entries) co_return;
  for (const DavEntry& entry : *entries) {
    const QString name = lastSegment(entry.href);
    if (name.isEmpty() || name.startsWith(QStringLiteral(".pvtmp-"))) continue;
    if (entry.collection) {
      if (dataCollections().contains(name)) co_await listDataDir(path + u'/' + name, prefix + u'/' + name, result);
    } else if (isControlFile(name)) {
      result.insert(prefix + u'/' + name);
      objectSizes_.insert(prefix + u'/' + name, entry.length);
    }
  }
}

QCoro::Task<QSet<QString>> WebDavBackend::list() {
  checkOpen();
  // Both caches describe one listing only; entries of an earlier one must not mix with it.
  objectSizes_.clear();
  listed_.clear();
  QSet<QString> result;
  const QString root = base();
  const auto entries = co_await listCollection(root);
  // A missing root is an error here, so that it is not mistaken for a vault without files.
  // listPrefix returns an empty set in the same case.
  if (!entries) throw RemoteStatusError("WebDAV PROPFIND", 404);
  for (const DavEntry& entry : *entries) {
    const QString name = lastSegment(entry.href);
    if (name.isEmpty() || name.startsWith(QStringLiteral(".pvtmp-"))) continue;
    if (entry.collection) {
      if (dataCollections().contains(name)) {
        co_await listDataDir(root + u'/' + name, name, result);
      } else if (isSyncNamespace(name)) {
        co_await listProtocolRoot(root + u'/' + name, name, result);
      }
    } else if (isControlFile(name)) {
      result.insert(name);
      objectSizes_.insert(name, entry.length);
    }
  }
  co_return result;
}

QCoro::Task<QSet<QString>> WebDavBackend::listPrefix(QString prefix) {
  checkOpen();
  objectSizes_.clear();
  listed_.clear();
  QString ns = prefix;
  if (ns.endsWith(u'/')) ns.chop(1);
  // Only a whole namespace has a short cut; any other prefix is left to the base class.
  if (!isSyncNamespace(ns)) co_return co_await SyncBackend::listPrefix(prefix);
  // The root listing shows whether the namespace exists, so one that does not is never asked for.
  const auto entries = co_await listCollection(base());
  QSet<QString> result;
  if (!entries) co_return result;
  for (const DavEntry& entry : *entries) {
    if (entry.collection && lastSegment(entry.href) == ns) {
      co_await listProtocolRoot(base() + u'/' + ns, ns, result);
      break;
    }
  }
  co_return result;
}

QCoro::Task<> WebDavBackend::remove(QString path) {
  checkOpen();
  Request request("DELETE", urlOf(resourcePath(path)));
  // 404 counts as success: the file is gone either way, and a removal can be repeated.
  co_await expect(request, "WebDAV DELETE", 200, 204, 404);
}

// Deletes temporary files more than a day old. From the root, descend is true and both data
// folders and namespaces are entered; a namespace passes true on, a data folder false, so the walk
// ends there.
QCoro::Task<> WebDavBackend::sweepTemporary(QString path, bool descend) {
  std::optional<QList<DavEntry>> entries;
  if (const auto listed = listed_.constFind(path); listed != listed_.cend()) {
    entries = listed.value();
    // The entries are copied out first, as erasing invalidates the iterator. Each remembered
    // listing serves once.
    listed_.erase(listed);
  } else {
    entries = co_await readCollection(path);
  }
  if (!entries) co_return;
  // The margin of a day spares uploads that may still be running, also those of other devices. A
  // file without a readable modification time is kept.
  const QDateTime dayAgo = engine::Clock::instance().wallNow().addDays(-1);
  for (const DavEntry& entry : *entries) {
    const QString name = lastSegment(entry.href);
    if (name.isEmpty() || name.contains(u'/') || !isValidRemoteName(name)) continue;
    if (entry.collection) {
      if (descend && (dataCollections().contains(name) || isSyncNamespace(name))) {
        co_await sweepTemporary(path + u'/' + name, isSyncNamespace(name));
      }
    } else if (name.startsWith(QStringLiteral(".pvtmp-")) && entry.modified.isValid() && entry.modified < dayAgo) {
      Request request("DELETE", urlOf(path + u'/' + name));
      co_await expect(request, "WebDAV DELETE", 200, 204, 404);
    }
  }
}

// The two sets are not used: what to delete follows from name and age alone.
QCoro::Task<> WebDavBackend::maintainUploads(QSet<QString>, QSet<QString>) {
  checkOpen();
  co_await passHook(beforeUploadChunk_);
  try {
    co_await sweepTemporary(base(), true);
  } catch (...) {
    // Cleared on both ways out, so a later sweep does not act on what is left of an old listing.
    listed_.clear();
    throw;
  }
  listed_.clear();
}

QCoro::Task<> WebDavBackend::publish(QString rel, QByteArray bytes, QString localPath) {
  checkOpen();
  const QString target = resourcePath(rel);
  const qsizetype slash = rel.lastIndexOf(u'/');
  // "ns/objects/x" gives the folder base/ns/objects, while "vault.pvlt" has no slash and goes
  // straight into the base, which is not created here.
  const QString folder = slash < 1 ? base() : base() + u'/' + rel.left(slash);
  const engine::Future<void> noAbort;
  if (slash > 0) co_await makeCollection(folder, noAbort);
  // In the same folder as the target, so the move is a mere rename within one collection.
  const QString temporary = folder + u'/' + randomName();

  // Held until after the try block, because the cleanup has to be awaited and co_await is not
  // allowed in a catch handler.
  std::exception_ptr failure;
  try {
    // The probe asks about the collection, which exists by now: lighttpd
    // never ends its answer about a missing resource, and each such answer
    // holds one of its connections open long after the client has left.
    Request options("OPTIONS", urlOf(folder, true));
    co_await expect(options, "WebDAV OPTIONS", 200);
    Request write("PUT", urlOf(temporary));
    write.body = bytes;
    write.bodyFile = localPath;
    // Reports sent bytes to onTransfer_ in either case, but to onUploadProgress_ only when the
    // source is a local file.
    write.onUploadProgress =
        sentBytesRelay([this, upload = !localPath.isEmpty()](qint64 delta, qint64 sent, qint64 total) {
          if (onTransfer_) onTransfer_(delta, 0);
          if (upload && onUploadProgress_) onUploadProgress_(UploadFileProgress{sent, total, false});
        });
    co_await expect(write, "WebDAV PUT", 200, 201, 204);
    Request move("MOVE", urlOf(temporary), {{"Destination", urlOf(target).toEncoded()}, {"Overwrite", "T"}});
    const std::shared_ptr<HttpExchange> moved = co_await send(move);
    const int status = moved->status();
    co_await moved->readAll(kControlLimit);
    // The folder may have vanished since it was created above. It is made again and the move
    // repeated once, without sending the content a second time.
    if (status == 409) {
      co_await makeCollection(folder, noAbort);
      co_await expect(move, "WebDAV MOVE", 201, 204, 207);
    } else if (status != 201 && status != 204 && status != 207) {
      throw RemoteStatusError("WebDAV MOVE", status);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A closed backend can send nothing more; the temporary file then waits for sweepTemporary.
  if (!lifetime().isClosed()) {
    try {
      Request cleanup("DELETE", urlOf(temporary));
      // 404 is accepted because the failure may have come before the PUT created anything.
      co_await expect(cleanup, "WebDAV DELETE", 200, 204, 404);
    } catch (...) {}  // best effort: the upload failure is rethrown below
  }
  std::rethrow_exception(failure);
}

QCoro::Task<> WebDavBackend::put(QString path, QByteArray bytes) {
  const QString noLocalFile;
  co_await publish(path, std::move(bytes), noLocalFile);
}

QCoro::Task<> WebDavBackend::putFile(QString path, QString localPath) {
  // Checked before the first request, so a missing source leaves nothing behind on the server.
  if (!QFileInfo(localPath).isFile()) throw std::runtime_error("WebDAV upload: the local file is missing");
  const QByteArray noBytes;
  co_await publish(path, noBytes, localPath);
}

QCoro::Task<> WebDavBackend::getToFile(QString path, QString localPath, std::int64_t maxBytes) {
  checkOpen();
  const QString resource = resourcePath(path);
  ResumableDownload download = resumableDownload(path, localPath, maxBytes);
  // Ties a partial download to address, user and base path; a change in any of them gives another
  // scope.
  download.scope = uploadScope(QJsonArray{QStringLiteral("webdav"), endpoint_.url, endpoint_.user, base()});
  // Runs each request of the download through send, with its authentication and redirects. The
  // coroutine reads its captures from the lambda object, so download must outlive each call, which
  // the await below ensures.
  download.request = [this, resource](HttpHeaders extra) -> QCoro::Task<std::shared_ptr<HttpExchange>> {
    Request request("GET", urlOf(resource), std::move(extra));
    co_return co_await send(std::move(request));
  };
  download.interrupted = QStringLiteral("WebDAV connection interrupted");
  co_await download.run();
}

QCoro::Task<> WebDavBackend::runTest(engine::Future<void> abort) {
  // Asks the server address and not the base path, which may not exist until the next step creates
  // it.
  Request ping("OPTIONS", QUrl(endpoint_.url.trimmed()), {}, abort);
  co_await expect(ping, "WebDAV OPTIONS", 200);
  co_await makeCollection(base(), abort);
}

QCoro::Task<> WebDavBackend::test() {
  checkOpen();
  auto budget = std::make_shared<webdav::TestBudget>();
  // The callbacks hold only weak references, so one that fires after the test has ended finds
  // nothing and does nothing.
  std::weak_ptr<webdav::TestBudget> weak = budget;
  engine::TimerHandle timer = engine::Clock::instance().singleShot(limits().controlDeadline, [weak] {
    if (auto b = weak.lock()) {
      b->timedOut = true;
      b->abort.setValue();
    }
  });
  // Only the failure handler is given, and it sets no timedOut, so closing the backend surfaces as
  // the request's own error. Unlike the timer, this callback is not cancelled afterwards.
  lifetime().cancelled().then(nullptr, [weak] {
    if (auto b = weak.lock()) b->abort.setValue();
  });
  std::exception_ptr failure;
  try {
    co_await runTest(budget->abort.future());
  } catch (...) {
    failure = std::current_exception();
  }
  timer.cancel();
  // Comes before the stored failure, which after a time-out would only report the abort it caused.
  if (budget->timedOut) throw NetworkTimeout();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orlimar::sync
