/*
 * Keeps sync objects in an S3-style bucket and signs every request itself. Control calls and
 * in-memory puts sign their headers, while file, part and download transfers use presigned URLs;
 * both need the region that signingRegion() finds once and keeps in region_. Files above the
 * single-put limit go through an UploadJournal into resume() and sendParts(), whose checkpoint
 * records the upload id and the ETag of each stored part so that a later attempt can continue.
 * Upkeep and a change of settings use the same checkpoints to abort sessions that were left
 * behind.
 */
#include "sync_transport/s3_backend.h"

#include "sync_transport/sigv4.h"
#include "sync_transport/sync_download.h"
#include "sync_transport/sync_json.h"
#include "sync_transport/sync_transfer.h"
#include "sync_transport/upload_journal.h"

#include "engine/async/clock.h"
#include "settings/diag.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>
#include <vector>

namespace orlimar::sync {

using namespace std::chrono_literals;

// Reading the replies: a small element tree, built where the coroutines can
// keep it in their frames.
namespace s3xml {

// A small element tree of a reply; documents with a DTD or an entity
// reference are refused, so no entity is ever expanded or fetched.
struct XmlNode {
  QString name;
  QString text;
  std::vector<XmlNode> children;

  // The pointers lead into children, so they are valid only while this node exists and is not
  // changed.
  std::vector<const XmlNode*> all(QStringView child) const {
    std::vector<const XmlNode*> out;
    for (const XmlNode& node : children)
      if (node.name == child) out.push_back(&node);
    return out;
  }
  // The one child of that name; nothing when it is missing or doubled.
  const XmlNode* one(QStringView child) const {
    const auto found = all(child);
    return found.size() == 1 ? found.front() : nullptr;
  }
  // Missing, doubled and empty children all give an empty string. A caller that has to tell them
  // apart uses one() instead.
  QString childText(QStringView child) const {
    const XmlNode* node = one(child);
    return node ? node->text.trimmed() : QString();
  }
};

// Open elements wait on a stack, and each finished one is moved into its parent; the element that
// leaves the stack empty becomes the root. Invalid UTF-8, malformed XML and a document cut off in
// the middle give no tree at all, never a partial one.
std::optional<XmlNode> parseXml(const QByteArray& body) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(body);
  if (decoder.hasError()) return std::nullopt;
  QXmlStreamReader xml(text);
  std::vector<XmlNode> stack;
  std::optional<XmlNode> root;
  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
        return std::nullopt;
      case QXmlStreamReader::StartElement:
        // A second top-level element is refused, and so is deep nesting: 17 levels are accepted
        // and the 18th is not, which also bounds the recursion when the tree is destroyed.
        if (root || stack.size() > 16) return std::nullopt;
        stack.push_back(XmlNode{xml.name().toString(), {}, {}});
        break;
      case QXmlStreamReader::Characters:
        // The reader may deliver one text in several pieces, so they are joined. Text outside the
        // root is dropped.
        if (!stack.empty()) stack.back().text += xml.text();
        break;
      case QXmlStreamReader::EndElement: {
        XmlNode done = std::move(stack.back());
        stack.pop_back();
        if (stack.empty())
          root = std::move(done);
        else
          stack.back().children.push_back(std::move(done));
        break;
      }
      default:
        break;
    }
  }
  if (xml.hasError() || !root) return std::nullopt;
  return root;
}

}  // namespace s3xml

using s3xml::parseXml;
using s3xml::XmlNode;

namespace {

// A page of up to 1000 keys can outgrow the 262144 bytes allowed for other control replies, so
// listings get 8 MiB.
constexpr qint64 kListingLimit = 8 << 20;
constexpr int kMaxParts = 10'000;
constexpr std::chrono::milliseconds kCompleteDeadline = std::chrono::hours(1);
const QString kDefaultPrefix = QStringLiteral("orlimar/");
const QString kSession = QStringLiteral("session");
const QString kPartSize = QStringLiteral("partSize");
const QString kParts = QStringLiteral("parts");
const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kPut = QByteArrayLiteral("PUT");
const QByteArray kDelete = QByteArrayLiteral("DELETE");
const HttpHeaders noHeaders;
const QByteArray noBody;

// Accepts plain digits only, with no sign. Eighteen digits are the most that fit a 64-bit integer
// whatever their value, so the conversion cannot overflow.
std::optional<qint64> integerOf(const QString& text) {
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
  if (!digits.match(text).hasMatch()) return std::nullopt;
  return text.toLongLong();
}

QString stripQuotes(QString etag) { return etag.remove(u'"'); }

// The error code of an S3 error reply ("" when the body names none).
QString errorCode(const QByteArray& body) {
  const auto root = parseXml(body);
  if (!root || root->name != u"Error") return {};
  return root->childText(u"Code");
}

[[noreturn]] void failWith(const char* what, const CompleteResponse& response) {
  throw S3ServiceError(what, response.status, errorCode(response.body));
}

// A 404 counts as a missing bucket even when its body names no code; only AccessDenied is kept
// apart, so that it is reported as a service error.
bool isMissingBucket(const CompleteResponse& response) {
  return response.status == 404 && errorCode(response.body) != u"AccessDenied";
}

// IP addresses are taken as they are, without brackets; objectUrl() adds those for IPv6. A name
// may have 253 characters in all and 63 in each label (1 + 61 + 1), with no hyphen at either end
// of a label.
bool isValidEndpoint(const QString& endpoint) {
  if (QHostAddress().setAddress(endpoint)) return true;
  static const QRegularExpression host(QStringLiteral(
      "^[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)*$"));
  return endpoint.size() <= 253 && host.match(endpoint).hasMatch();
}

// Slashes stay as they are so that a key keeps its path form; everything else outside the
// unreserved characters is percent-encoded.
QByteArray encodedKey(const QString& key) { return QUrl::toPercentEncoding(key, "/"); }

enum class PartsFailure { clearCheckpoint, interrupted, passOn };

// Decides what becomes of the checkpoint after a failed multipart upload. A session the server no
// longer knows makes it worthless, while a transport error or any other refusal leaves it for the
// next attempt.
PartsFailure sortFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const S3UploadSessionMissing&) {
    return PartsFailure::clearCheckpoint;
  } catch (const S3ServiceError& error) {
    return error.code() == u"NoSuchUpload" ? PartsFailure::clearCheckpoint : PartsFailure::passOn;
  } catch (const HttpTransportError&) {
    return PartsFailure::interrupted;
  } catch (...) {
    return PartsFailure::passOn;
  }
}

qint64 epochMs() { return engine::Clock::instance().wallNow().toMSecsSinceEpoch(); }

}  // namespace

namespace s3 {

// Rounds up to the smallest multiple of 8 MiB that keeps an upload within 10,000 parts, as
// 83,886,080,000 is 10,000 times 8,388,608. A file of 100,000,000 bytes gets 8 MiB parts and needs
// 12 of them; one of 83,886,080,001 bytes gets 16 MiB parts. The result depends on the size alone,
// so resume() can compare it with the stored part size.
std::int64_t partSize(std::int64_t size) { return ((size + 83'886'079'999) / 83'886'080'000) * 8'388'608; }

// Always ends in a slash, so "backup" and "backup/" mean the same place and a listing cannot take
// in keys such as "backup2/x". Blank settings use the default prefix.
QString keyPrefix(const QString& configured) {
  const QString trimmed = configured.trimmed();
  if (trimmed.isEmpty()) return kDefaultPrefix;
  return trimmed.endsWith(u'/') ? trimmed : trimmed + u'/';
}

// Endpoints of this form get the bucket in the host name, all others in the path. The pattern is
// anchored at both ends, so a longer name that merely contains it does not match.
bool isVirtualHostEndpoint(const QString& endpoint) {
  static const QRegularExpression vendor(QStringLiteral("^cos\\.[a-z0-9-]+\\.myqcloud\\.com$"));
  return vendor.match(endpoint.toLower()).hasMatch();
}

// Reads one page of stored parts and is strict on purpose: these entries decide which parts are
// not sent again, so a doubtful reply fails as a whole instead of yielding fewer parts. marker is
// the last part number already seen, or 0 for the first page.
PartsPage parsePartsPage(const QByteArray& body, int marker) {
  const auto root = parseXml(body);
  if (!root || root->name != u"ListPartsResult") throw S3ListingInvalid();
  const XmlNode* truncated = root->one(u"IsTruncated");
  if (!truncated) throw S3ListingInvalid();
  const QString flag = truncated->text.trimmed().toLower();
  if (flag != u"true" && flag != u"false") throw S3ListingInvalid();
  PartsPage page;
  int last = marker;
  for (const XmlNode* part : root->all(u"Part")) {
    const XmlNode* number = part->one(u"PartNumber");
    const XmlNode* size = part->one(u"Size");
    const XmlNode* etag = part->one(u"ETag");
    if (!number || !size || !etag) throw S3ListingInvalid();
    const auto n = integerOf(number->text.trimmed());
    const auto bytes = integerOf(size->text.trimmed());
    QString tag = etag->text.trimmed();
    // Removes just one surrounding pair of quotes, so that the tag can be compared with the
    // unquoted one kept in the checkpoint.
    if (tag.size() > 1 && tag.startsWith(u'"') && tag.endsWith(u'"')) tag = tag.mid(1, tag.size() - 2);
    // Part numbers must rise and lie above the marker. After marker 500 a part 500 is refused, so
    // pages cannot overlap or repeat.
    if (!n || !bytes || *n <= last || *n > kMaxParts || tag.isEmpty()) throw S3ListingInvalid();
    last = int(*n);
    page.parts.insert(last, ServerPart{tag, *bytes});
  }
  if (flag == u"true") {
    const XmlNode* next = root->one(u"NextPartNumberMarker");
    // The next marker has to be the last part of this page: if the page ends with 500, a marker of
    // 600 would silently skip parts. A truncated page without parts is refused because the listing
    // would not advance.
    if (page.parts.isEmpty() || !next || integerOf(next->text.trimmed()) != last) throw S3ListingInvalid();
    page.next = last;
  }
  return page;
}

}  // namespace s3

// Describes one signed control request; control() adds the address, the signature and the
// deadline. what begins the error message if the reply is refused.
struct S3Backend::Call {
  const char* what = "S3 request";
  QByteArray method;
  QString key;  // empty: the bucket
  QList<QPair<QString, QString>> query;
  QByteArray body;
  qint64 limit = kControlLimit;
  std::optional<std::chrono::milliseconds> deadline;  // none: the backend's control deadline
};

// The time left of one control operation over all of its requests.
struct S3Backend::Budget {
  explicit Budget(std::chrono::milliseconds total) : total(total), start(engine::Clock::instance().now()) {}
  std::chrono::milliseconds remaining() const {
    const auto left = total - (engine::Clock::instance().now() - start);
    // Throws instead of returning zero, since boundedHttpResponse() rejects a deadline under 1 ms
    // as an invalid argument, which would hide that the time has run out.
    if (left <= 0ms) throw NetworkTimeout();
    return left;
  }
  std::chrono::milliseconds total;
  std::chrono::milliseconds start;
};

// Settings that cannot form an address fail here with std::invalid_argument, before anything is
// sent; replaceS3Config() relies on that type to recognise unusable settings.
S3Backend::S3Backend(S3Config config, SyncLimits limits) : SyncBackend(limits), config_(std::move(config)) {
  if (!isValidEndpoint(config_.endpoint)) {
    throw std::invalid_argument(
        ("End point " + config_.endpoint + " is not a valid domain or ip address").toStdString());
  }
  if (config_.port && (*config_.port < 0 || *config_.port > 65535)) {
    throw std::invalid_argument("Invalid port number " + std::to_string(*config_.port));
  }
  // An empty setting leaves region_ unset, and that is what makes signingRegion() ask the server.
  if (!config_.region.isEmpty()) region_ = config_.region;
  session_ = lifetime_.client();
  store_ = std::make_shared<SecureUploadCheckpointStore>();
}

S3Backend::~S3Backend() { close(); }

// Names the place and the account that a checkpoint belongs to. The secret key is not part of it,
// so a new secret for the same access key still finds its open sessions, while another bucket,
// prefix or region does not.
QString S3Backend::uploadIdentity() const {
  return uploadScope(QJsonArray{QStringLiteral("s3"), config_.endpoint,
                                config_.port ? QJsonValue(*config_.port) : QJsonValue(QJsonValue::Null), config_.useSSL,
                                config_.region, config_.bucket, keyPrefix(), config_.accessKey});
}

// Builds the address already encoded and parses it strictly, so that the URL that is signed is the
// one that is sent. With path addressing, key a/b in bucket box becomes /box/a/b; with the bucket
// in the host name it is just /a/b.
QUrl S3Backend::objectUrl(const QString& key, const QList<QPair<QString, QString>>& query) const {
  const bool virtualHost = s3::isVirtualHostEndpoint(config_.endpoint);
  const QByteArray host = (virtualHost ? config_.bucket + u'.' + config_.endpoint : config_.endpoint).toUtf8();
  QByteArray url = config_.useSSL ? "https://" : "http://";
  // An IPv6 address needs brackets, or its colons would be read as the start of a port.
  url += host.contains(':') ? '[' + host + ']' : host;
  if (config_.port) url += ':' + QByteArray::number(*config_.port);
  url += '/';
  if (!virtualHost) url += QUrl::toPercentEncoding(config_.bucket) + (key.isEmpty() ? "" : "/");
  url += encodedKey(key);
  QByteArray encodedQuery;
  for (const auto& [name, value] : query) {
    if (!encodedQuery.isEmpty()) encodedQuery += '&';
    // The equals sign is written even for an empty value, so a bare parameter goes out as
    // "location=".
    encodedQuery += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
  }
  if (!encodedQuery.isEmpty()) url += '?' + encodedQuery;
  return QUrl::fromEncoded(url, QUrl::StrictMode);
}

// The region to sign with: the configured one, else the bucket's own,
// asked once with a request signed for us-east-1 (which S3 answers for
// any bucket).
QCoro::Task<QString> S3Backend::signingRegion(std::shared_ptr<Budget> budget) {
  if (region_) {
    // co_return moves from what it is given: hand it a copy.
    QString known = *region_;
    co_return known;
  }
  const QUrl url = objectUrl({}, {{QStringLiteral("location"), {}}});
  HttpHeaders headers{{"x-amz-content-sha256", sigv4PayloadHash()}};
  SigV4Request request{"GET", url, headers, sigv4PayloadHash()};
  sigv4SignHeaders(request, {config_.accessKey, config_.secretKey, {}}, SigV4Scope{QStringLiteral("us-east-1")},
                   QDateTime::currentDateTimeUtc());
  const auto deadline = budget ? budget->remaining() : limits().controlDeadline;
  const CompleteResponse response =
      co_await boundedHttpRequest(session_, kGet, url, cancelWith(), request.headers, kControlLimit, deadline);
  // The header is read before the status is judged: a refused request may still name the bucket's
  // region, and that is all this call needs.
  QString region = QString::fromLatin1(headerValue(response.headers, "x-amz-bucket-region").value_or("").trimmed());
  if (region.isEmpty()) {
    if (isMissingBucket(response)) throw std::runtime_error(bucketNotFound().toStdString());
    if (response.status != 200) failWith("S3 bucket location", response);
    const auto root = parseXml(response.body);
    if (!root || root->name != u"LocationConstraint") throw std::runtime_error("Invalid S3 bucket location");
    region = root->text.trimmed();
    // S3 reports an empty constraint for its default region and the old name EU for eu-west-1; a
    // signature needs the real names.
    if (region.isEmpty()) region = QStringLiteral("us-east-1");
    if (region == u"EU") region = QStringLiteral("eu-west-1");
  }
  // Kept only once it is known, so a failed lookup leaves region_ empty and the next operation
  // asks again.
  region_ = region;
  co_return region;
}

// Cannot wait for the region, so signingRegion() has to be awaited before each call. Without that,
// an unset region would be signed as an empty string.
QUrl S3Backend::presign(const QByteArray& method, const QString& key, const QList<QPair<QString, QString>>& query,
                        std::chrono::seconds expires) const {
  return sigv4Presign({method, objectUrl(key, query), {}, {}}, {config_.accessKey, config_.secretKey, {}},
                      SigV4Scope{region_.value_or(QString())}, QDateTime::currentDateTimeUtc(), expires);
}

// Returns the reply whatever its status; each caller decides which statuses it accepts.
QCoro::Task<CompleteResponse> S3Backend::control(Call call, std::shared_ptr<Budget> budget) {
  checkOpen();
  const QString region = co_await signingRegion(budget);
  const QUrl url = objectUrl(call.key, call.query);
  const QByteArray hash = sigv4PayloadHash(call.body);
  SigV4Request request{call.method, url, {{"x-amz-content-sha256", hash}}, hash};
  sigv4SignHeaders(request, {config_.accessKey, config_.secretKey, {}}, SigV4Scope{region},
                   QDateTime::currentDateTimeUtc());
  const auto callDeadline = call.deadline.value_or(limits().controlDeadline);
  // Read after the region lookup, so that its time counts: if the lookup takes 10 s of a 30 s
  // budget, this request gets at most 20 s. Without a budget the lookup and the request have a
  // deadline each.
  const auto deadline = budget ? std::min(budget->remaining(), callDeadline) : callDeadline;
  std::optional<CompleteResponse> response;
  try {
    response = co_await boundedHttpRequest(session_, call.method, url, cancelWith(), request.headers, call.limit,
                                           deadline, call.body);
  } catch (const HttpRequestCancelled&) {
    // checkOpen() gets the first say, and the cancellation itself goes on only if it raises
    // nothing.
    checkOpen();
    throw;
  }
  co_return *response;
}

// The location is asked for again with the region that was found. The lookup may have taken that
// region from the header of a refused reply, so only this answer shows that the credentials work.
QCoro::Task<> S3Backend::runTest(std::shared_ptr<Budget> budget) {
  Call call;
  call.what = "S3 bucket test";
  call.method = "GET";
  call.query = {{QStringLiteral("location"), {}}};
  const CompleteResponse response = co_await control(call, budget);
  if (response.status == 200) co_return;
  if (isMissingBucket(response)) throw std::runtime_error(bucketNotFound().toStdString());
  failWith(call.what, response);
}

QCoro::Task<> S3Backend::test() {
  checkOpen();
  // One budget covers the region lookup and the test request together.
  auto budget = std::make_shared<Budget>(limits().controlDeadline);
  co_await runTest(budget);
}

QCoro::Task<QSet<QString>> S3Backend::list() { co_return co_await listPrefix(QString()); }

QCoro::Task<QSet<QString>> S3Backend::listPrefix(QString prefix) {
  checkOpen();
  // Emptied before the first page, so a listing that fails halfway leaves only the sizes of the
  // pages read until then.
  objectSizes_.clear();
  const QString root = keyPrefix();
  QSet<QString> result;
  QString token;
  // A server that hands back any earlier token would keep the listing going
  // round for ever.
  QSet<QString> seenTokens;
  while (true) {
    Call call;
    call.what = "S3 list objects";
    call.method = "GET";
    call.query = {{QStringLiteral("list-type"), QStringLiteral("2")},
                  {QStringLiteral("prefix"), root + prefix},
                  {QStringLiteral("encoding-type"), QStringLiteral("url")},
                  {QStringLiteral("max-keys"), QStringLiteral("1000")}};
    if (!token.isEmpty()) call.query.append({QStringLiteral("continuation-token"), token});
    call.limit = kListingLimit;
    const CompleteResponse response = co_await control(call);
    if (response.status != 200) failWith(call.what, response);
    const auto page = parseXml(response.body);
    if (!page || page->name != u"ListBucketResult") throw std::runtime_error("Invalid S3 object listing");
    // Keys are decoded only when the reply says they are encoded. Otherwise a key that really
    // contains "%41" would turn into one with "A".
    const bool encoded = page->childText(u"EncodingType") == u"url";
    for (const XmlNode* entry : page->all(u"Contents")) {
      QString key = entry->childText(u"Key");
      if (encoded) key = QUrl::fromPercentEncoding(key.toUtf8());
      // What is handed on is relative to the root, so a key outside it has no meaning here and is
      // skipped.
      if (!key.startsWith(root)) continue;
      const QString rel = key.mid(root.size());
      // Names that could escape the root or that no peer stores faithfully
      // are never handed on.
      if (!isValidRemoteName(rel) || isTemporaryRemoteName(rel)) continue;
      result.insert(rel);
      // A missing or malformed size is stored as unknown and does not fail the listing.
      objectSizes_.insert(rel, integerOf(entry->childText(u"Size")));
    }
    // Anything other than "true", including a missing element, ends the listing.
    if (page->childText(u"IsTruncated").toLower() != u"true") break;
    const QString next = page->childText(u"NextContinuationToken");
    if (next.isEmpty() || seenTokens.contains(next)) throw std::runtime_error("Invalid S3 object listing");
    seenTokens.insert(next);
    token = next;
  }
  co_return result;
}

QCoro::Task<> S3Backend::remove(QString path) {
  checkOpen();
  validateRemoteName(path);
  Call call;
  call.what = "S3 DELETE";
  call.method = "DELETE";
  call.key = keyPrefix() + path;
  const CompleteResponse response = co_await control(call);
  if (response.status != 204 && response.status != 200) failWith(call.what, response);
}

// Sends through the session instead of control() so that it can report the bytes sent, and it sets
// no deadline of its own. The payload hash is part of the signature, which is why the whole
// content has to be in memory.
QCoro::Task<> S3Backend::put(QString path, QByteArray bytes) {
  checkOpen();
  validateRemoteName(path);
  const QString key = keyPrefix() + path;
  const QString region = co_await signingRegion(nullptr);
  const QUrl url = objectUrl(key);
  const QByteArray hash = sigv4PayloadHash(bytes);
  SigV4Request request{"PUT", url, {{"x-amz-content-sha256", hash}}, hash};
  sigv4SignHeaders(request, {config_.accessKey, config_.secretKey, {}}, SigV4Scope{region},
                   QDateTime::currentDateTimeUtc());
  HttpRequestSpec spec;
  spec.method = "PUT";
  spec.url = url;
  spec.headers = request.headers;
  spec.body = bytes;
  spec.onUploadProgress = sentBytesRelay([this](qint64 delta, qint64, qint64) {
    if (onTransfer_) onTransfer_(delta, 0);
  });
  const std::shared_ptr<HttpExchange> reply = co_await session_->send(std::move(spec));
  const int status = reply->status();
  const QByteArray body = co_await reply->readAll(kControlLimit);
  if (status != 200) failWith("S3 PUT", CompleteResponse{status, reply->headers(), body});
}

QCoro::Task<> S3Backend::putFile(QString path, QString localPath) {
  checkOpen();
  validateRemoteName(path);
  const QFileInfo info(localPath);
  if (!info.isFile()) throw std::runtime_error("S3 upload: the local file is missing");
  const qint64 length = info.size();
  // A file of exactly the limit still goes up in one request; only a larger one opens a multipart
  // session. The journal stays in this frame until its run has finished.
  if (length > s3::kSinglePutLimit) {
    co_await passHook(beforeUploadChunk_);
    UploadJournal journal(store_, uploadIdentity());
    const engine::Future<void> running =
        journal.run(localPath, path, [this, path](std::shared_ptr<UploadCheckpoint> checkpoint) {
          return engine::toFuture(resume(path, std::move(checkpoint)));
        });
    co_await running;
    co_return;
  }
  // The result is not used here: the call fills region_, from which presign() reads.
  co_await signingRegion(nullptr);
  const QUrl url = presign(kPut, keyPrefix() + path, {}, 3600s);
  const auto relay = sentBytesRelay([this](qint64 delta, qint64, qint64) {
    if (onTransfer_) onTransfer_(delta, 0);
  });
  const std::shared_ptr<HttpExchange> reply =
      co_await sendFileRequest(*session_, kPut, url, noHeaders, localPath, 0, length, relay);
  const int status = reply->status();
  const QByteArray body = co_await reply->readAll(kControlLimit);
  if (status != 200) failWith("S3 PUT", CompleteResponse{status, reply->headers(), body});
}

QCoro::Task<> S3Backend::getToFile(QString path, QString localPath, std::int64_t maxBytes) {
  checkOpen();
  validateRemoteName(path);
  const QString key = keyPrefix() + path;
  ResumableDownload download = resumableDownload(path, localPath, maxBytes);
  download.scope = uploadIdentity();
  // Every request signs its own URL, so a download that continues after an interruption does not
  // depend on one that has expired.
  download.request = [this, key](HttpHeaders extra) -> QCoro::Task<std::shared_ptr<HttpExchange>> {
    co_await signingRegion(nullptr);
    const QUrl url = presign(kGet, key, {}, 3600s);
    HttpRequestSpec spec;
    spec.method = "GET";
    spec.url = url;
    spec.headers = std::move(extra);
    co_return co_await session_->send(std::move(spec));
  };
  co_await download.run();
}

// Continues the session in the checkpoint or opens a new one, lets sendParts() do the transfer and
// then settles what a failure means for the checkpoint.
QCoro::Task<> S3Backend::resume(QString rel, std::shared_ptr<UploadCheckpoint> checkpoint) {
  co_await passHook(beforeUploadChunk_);
  const QString key = keyPrefix() + rel;
  const qint64 size = checkpoint->sourceStat().size;
  const qint64 partBytes = s3::partSize(size);
  const auto& stored = checkpoint->state();
  // All four conditions must hold. The part size matters because a stored part number stands for
  // an offset: part 3 begins at 16 MiB with 8 MiB parts but at 32 MiB with 16 MiB parts.
  const bool resumed = checkpoint->valid(s3::kUploadMaxAge) && stored->value(kSession).isString() &&
                       jsonInteger(stored->value(kPartSize)) == partBytes && stored->value(kParts).isObject();
  if (!resumed) {
    // The old session is aborted before its checkpoint is cleared. If the abort fails, the upload
    // stops here and the id is still stored for another try; clearing first would leave parts on
    // the server that nothing points to.
    if (stored && stored->value(kSession).isString()) co_await abortSession(key, stored->value(kSession).toString());
    engine::Future<void> clearing = checkpoint->clear();
    co_await clearing;
    Call call;
    call.what = "S3 start multipart upload";
    call.method = "POST";
    call.key = key;
    call.query = {{QStringLiteral("uploads"), {}}};
    const CompleteResponse response = co_await control(call);
    if (response.status != 200) failWith(call.what, response);
    const auto root = parseXml(response.body);
    const QString uploadId =
        root && root->name == u"InitiateMultipartUploadResult" ? root->childText(u"UploadId") : QString();
    if (uploadId.isEmpty()) throw S3UploadError("S3 start multipart upload: no upload id");
    // Saved with an empty part list before the first part goes out, so a session is on record as
    // soon as it can hold data.
    const QJsonObject extra{{kSession, uploadId}, {kPartSize, partBytes}, {kParts, QJsonObject()}};
    engine::Future<void> starting = checkpoint->start(extra);
    co_await starting;
  }

  // The failure is carried out of the handler because co_await is not allowed inside a catch
  // block, and clearing the checkpoint has to be awaited.
  std::exception_ptr failure;
  try {
    co_await sendParts(rel, checkpoint, resumed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  switch (sortFailure(failure)) {
    case PartsFailure::clearCheckpoint: {
      // The attempt still fails with the original error; clearing only makes the next one start
      // from scratch instead of meeting the same missing session again.
      engine::Future<void> clearing = checkpoint->clear();
      co_await clearing;
      break;
    }
    case PartsFailure::interrupted:
      // The checkpoint is left alone, so the next attempt continues with the parts already stored.
      throw S3UploadError("S3 upload connection interrupted");
    case PartsFailure::passOn:
      break;
  }
  std::rethrow_exception(failure);
}

// Goes through all parts in order, sends those that are not proven to be stored, and then asks the
// server to join them. The completion list is built on the way, so skipped and sent parts both
// appear in it in rising order.
QCoro::Task<> S3Backend::sendParts(QString rel, std::shared_ptr<UploadCheckpoint> checkpoint, bool resumed) {
  const QString key = keyPrefix() + rel;
  const qint64 size = checkpoint->sourceStat().size;
  const qint64 partBytes = s3::partSize(size);
  const QString uploadId = checkpoint->state()->value(kSession).toString();
  QJsonObject parts = checkpoint->state()->value(kParts).toObject();
  QMap<int, s3::ServerPart> server;
  // A new session cannot hold any parts yet, so the listing is asked for only when resuming.
  if (resumed) server = co_await listUploadParts(key, uploadId);

  QByteArray completion(
      QByteArrayLiteral("<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"));
  qint64 sent = 0;
  int number = 1;
  // Offset and number advance together: with 8 MiB parts, number 3 covers the bytes from
  // 16,777,216. The last part takes whatever is left.
  for (qint64 offset = 0; offset < size; offset += partBytes, ++number) {
    co_await passHook(beforeUploadChunk_);
    // Checked again before each part, since a source that changes during the upload would leave an
    // object made of two versions.
    engine::Future<void> checking = checkpoint->checkSource();
    co_await checking;
    const qint64 length = std::min(partBytes, size - offset);
    const QString name = QString::number(number);
    const QJsonValue mine = parts.value(name);
    QString etag;
    // A part is skipped only if the checkpoint and the server agree on its ETag and the server
    // holds the expected length. If either side lacks it, the part is sent again under the same
    // number, which replaces the earlier one.
    if (mine.isString() && server.contains(number) && server.value(number).etag == mine.toString() &&
        server.value(number).size == length) {
      etag = mine.toString();
    } else {
      co_await signingRegion(nullptr);
      const QUrl url =
          presign(kPut, key, {{QStringLiteral("partNumber"), name}, {QStringLiteral("uploadId"), uploadId}}, 900s);
      const auto relay = sentBytesRelay([this](qint64 delta, qint64, qint64) {
        if (onTransfer_) onTransfer_(delta, 0);
      });
      const std::shared_ptr<HttpExchange> reply =
          co_await sendFileRequest(*session_, kPut, url, noHeaders, checkpoint->file(), offset, length, relay);
      const int status = reply->status();
      co_await reply->readAll(kControlLimit);
      // Cleared here, where the status is known: the error thrown below carries it only as text,
      // from which sortFailure() would not recognise a lost session.
      if (status == 404) {
        engine::Future<void> clearing = checkpoint->clear();
        co_await clearing;
      }
      if (status != 200) throw S3UploadError("S3 upload part failed: " + std::to_string(status));
      etag = stripQuotes(QString::fromLatin1(reply->header("etag").value_or(QByteArray())));
      if (etag.isEmpty()) throw S3UploadError("S3 upload part missing ETag");
      parts.insert(name, etag);
      // Saved after every part, so an interruption costs at most the part that was under way.
      checkpoint->state()->insert(kParts, parts);
      engine::Future<void> saving = checkpoint->save();
      co_await saving;
    }
    // stripQuotes() removed the quotes for storage, and the completion list gets them back. The
    // tag comes from the server, so it is escaped before it goes into the XML.
    completion += "<Part><PartNumber>" + name.toLatin1() + "</PartNumber><ETag>\"" + etag.toHtmlEscaped().toUtf8() +
                  "\"</ETag></Part>";
    // Skipped parts count as well, so the progress of a resumed upload runs quickly through what
    // is already stored.
    sent += length;
    if (onUploadProgress_) onUploadProgress_(UploadFileProgress{sent, size, resumed});
  }
  completion += "</CompleteMultipartUpload>";

  co_await passHook(beforeUploadChunk_);
  engine::Future<void> checking = checkpoint->checkSource();
  co_await checking;
  Call call;
  call.what = "S3 complete multipart upload";
  call.method = "POST";
  call.key = key;
  call.query = {{QStringLiteral("uploadId"), uploadId}};
  call.body = completion;
  // Joining up to 10,000 parts can take the server far longer than an ordinary control request, so
  // this call has its own deadline of one hour.
  call.deadline = kCompleteDeadline;
  const CompleteResponse response = co_await control(call);
  // S3 may report a failed completion inside a 200 answer.
  const auto root = parseXml(response.body);
  // The root element has to confirm success. For an error inside a 200 reply, failWith() takes the
  // code from the body, so that a NoSuchUpload still reaches sortFailure() and clears the
  // checkpoint.
  if (response.status != 200 || !root || root->name != u"CompleteMultipartUploadResult") failWith(call.what, response);
  engine::Future<void> clearing = checkpoint->clear();
  co_await clearing;
}

// Collects the stored parts of a session over all pages, with one budget for the whole listing.
// Pages hold up to 500 parts, so the maximum of 10,000 takes 20 requests.
QCoro::Task<QMap<int, s3::ServerPart>> S3Backend::listUploadParts(QString key, QString uploadId) {
  const Budget budget(limits().controlDeadline);
  QMap<int, s3::ServerPart> result;
  int marker = 0;
  while (true) {
    const auto remaining = budget.remaining();
    QList<QPair<QString, QString>> query{{QStringLiteral("uploadId"), uploadId},
                                         {QStringLiteral("max-parts"), QStringLiteral("500")}};
    if (marker != 0) query.append({QStringLiteral("part-number-marker"), QString::number(marker)});
    co_await signingRegion(nullptr);
    const QUrl url = presign(kGet, key, query, 300s);
    const ChunkHook hook = beforeUploadChunk_;
    BoundedCheck check;
    // The hook is also awaited between the steps of the exchange, so it can stop a listing that is
    // already running. The lambda holds its own copy, which a later change of beforeUploadChunk_
    // does not affect.
    if (hook) check = [hook]() -> QCoro::Task<> { co_await passHook(hook); };
    const CompleteResponse response = co_await boundedHttpRequest(session_, kGet, url, cancelWith(), noHeaders,
                                                                  kControlLimit, remaining, noBody, check);
    // Has its own type so that sortFailure() drops the checkpoint; other statuses say nothing
    // about whether the session still exists, and they keep it.
    if (response.status == 404) throw S3UploadSessionMissing();
    if (response.status != 200) throw S3UploadError("S3 list upload parts failed: " + std::to_string(response.status));
    const s3::PartsPage page = s3::parsePartsPage(response.body, marker);
    for (auto it = page.parts.begin(); it != page.parts.end(); ++it) result.insert(it.key(), it.value());
    if (!page.next) break;
    // parsePartsPage() accepts a next marker only above the one sent, so each round moves forward
    // and the loop ends.
    marker = *page.next;
  }
  co_return result;
}

QCoro::Task<> S3Backend::abortSession(QString key, QString uploadId) {
  co_await signingRegion(nullptr);
  const QUrl url = presign(kDelete, key, {{QStringLiteral("uploadId"), uploadId}}, 300s);
  std::optional<CompleteResponse> response;
  try {
    const auto deadline = limits().controlDeadline;
    response = co_await boundedHttpRequest(session_, kDelete, url, cancelWith(), noHeaders, kControlLimit, deadline);
  } catch (const HttpTransportError&) {
    throw S3UploadError("S3 upload cleanup connection interrupted");
  }
  // A 404 means the session is already gone, which is the state wanted here, so it counts as
  // success.
  if (response->status != 204 && response->status != 404)
    throw S3UploadError("S3 abandoned upload cleanup failed: " + std::to_string(response->status));
}

// Runs under the lock of its key and reads the checkpoint afresh, because the caller's record may
// be out of date by then: an upload may have finished or opened another session under the same
// key. Only the very session the caller saw is aborted.
QCoro::Task<> S3Backend::abortStale(QString key, QString rel, QString session) {
  engine::Future<std::optional<QJsonObject>> reading = store_->read(key);
  const std::optional<QJsonObject> current = co_await reading;
  if (!current || current->value(kSession) != QJsonValue(session)) co_return;
  co_await passHook(beforeUploadChunk_);
  co_await abortSession(keyPrefix() + rel, session);
  // Removed only after the abort succeeded; a failed abort leaves the record for a later round.
  engine::Future<void> removing = store_->remove(key);
  co_await removing;
}

QCoro::Task<> S3Backend::maintainUploads(QSet<QString> local, QSet<QString> remote) {
  checkOpen();
  // The pause between rounds is measured on the engine clock, while the age of a stored record is
  // judged by wall time, which still means something after a restart.
  const auto now = engine::Clock::instance().now();
  if (lastUploadMaintenance_ && now - *lastUploadMaintenance_ < s3::kUpkeepEvery) co_return;
  const qint64 nowMs = epochMs();
  // A stored object of the same name is an older version: a session is over
  // only when it is gone (completing it drops its checkpoint), so the path's
  // own presence does not count.
  QCoro::Task<> aborting = abortSessions([&local, &remote, nowMs](const QJsonObject& record) {
    QSet<QString> otherRemote = remote;
    // Only this record's own path is taken out of the set. If remote holds a and b, the record for
    // a is judged against b alone, so an upload that is to replace a is not taken for finished.
    otherRemote.remove(record.value(checkpoint_keys::rel).toString());
    return uploadCheckpointFinished(record, local, otherRemote, nowMs, s3::kUploadMaxAge);
  });
  co_await std::move(aborting);
  // Checkpoints of other accounts, servers or backends that no upkeep of
  // theirs will visit again go once no backend would continue them; their
  // sessions can only be aborted with their own credentials.
  UploadJournal journal(store_, uploadIdentity());
  engine::Future<void> foreign = journal.discardForeign(UploadJournal::kLongestResumeAge);
  co_await foreign;
  // Set only at the end, so a round that failed is tried again at the next call instead of after
  // the full pause.
  lastUploadMaintenance_ = now;
}

// Aborts every session recorded for this identity, whatever its age, including one that could
// still be resumed.
QCoro::Task<> S3Backend::abandonUploads() {
  checkOpen();
  QCoro::Task<> aborting = abortSessions([](const QJsonObject&) { return true; });
  co_await std::move(aborting);
}

// Works through a snapshot of this identity's checkpoints and aborts those for which over returns
// true. The first failure ends the round, and the remaining records stay as they are.
QCoro::Task<> S3Backend::abortSessions(std::function<bool(const QJsonObject& record)> over) {
  engine::Future<QMap<QString, QJsonObject>> listing = store_->entries(uploadIdentity());
  const QMap<QString, QJsonObject> entries = co_await listing;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const QJsonObject& record = it.value();
    // Records without an upload id or a path have nothing on the server that could be aborted, so
    // they are passed over and not removed.
    if (!record.value(kSession).isString() || !record.value(checkpoint_keys::rel).isString()) continue;
    if (!over(record)) continue;
    const QString key = it.key();
    const QString rel = record.value(checkpoint_keys::rel).toString();
    const QString session = record.value(kSession).toString();
    // Taking the lock of the key keeps this from running alongside other journal work on the same
    // checkpoint, such as an upload in progress.
    engine::Future<void> aborting = UploadJournal::synchronized(
        key, [this, key, rel, session] { return engine::toFuture(abortStale(key, rel, session)); });
    co_await aborting;
  }
}

// The old sessions are dealt with before the new settings are saved, as only the previous
// credentials can abort them. Without a previous bucket or access key there is nothing to clean
// up.
QCoro::Task<> replaceS3Config(S3Config previous, S3Config next) {
  if (!previous.bucket.isEmpty() && !previous.accessKey.isEmpty()) {
    std::shared_ptr<S3Backend> old;
    try {
      old = std::make_shared<S3Backend>(previous);
    } catch (const std::invalid_argument&) {
      // Settings no backend could use have no sessions either.
    }
    std::optional<QString> nextIdentity;
    try {
      nextIdentity = S3Backend(next).uploadIdentity();
    } catch (const std::invalid_argument&) {
      // Settings no backend can use: another place in any case.
    }
    // Sessions are aborted only if the place or the account changes. With the same identity, for
    // example after a new secret key, they stay and can be resumed; unusable new settings leave
    // nextIdentity empty, which never equals the old one.
    if (old && old->uploadIdentity() != nextIdentity) {
      try {
        co_await old->abandonUploads();
      } catch (const std::exception& error) {
        // A failed clean-up is only logged: an old server that cannot be reached must not keep the
        // user from saving new settings.
        Diag::log(QStringLiteral("S3 uploads of the previous settings were not aborted"), error);
      }
    }
    if (old) old->close();
  }
  engine::Future<void> saving = next.save();
  co_await saving;
}

}  // namespace orlimar::sync
