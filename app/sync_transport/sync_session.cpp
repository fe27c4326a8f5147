/*
 * Sends HTTP requests and turns the callbacks behind them into coroutines that wait for the head
 * and then pull the body. Handlers, timers and abort futures record flags or a failure and finish
 * signal_; the waiting loops wake, test the state again and decide. Requests go through
 * QNetworkAccessManager, except a file over plain http, which is written to a socket and has its
 * answer parsed here. A session tracks its live exchanges by raw pointer, so each one must leave
 * active_ as it dies. Closing runs from lifetime to session to exchange.
 */
#include "sync_transport/sync_session.h"

#include "sync_transport/sync_errors.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>

#include <algorithm>

namespace orlimar::sync {

std::optional<QByteArray> headerValue(const HttpHeaders& headers, QByteArrayView name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

namespace {

constexpr qint64 kControlBodyLimit = 1 << 20;

// A byte range of a file, read as a sequential device.
class FileRange final : public QIODevice {
 public:
  // If opening or seeking fails the device stays closed, which send() tests with isOpen(). A
  // negative length means up to the end: a 100-byte file read from offset 30 leaves 70, and an
  // offset past the end leaves 0.
  FileRange(const QString& path, qint64 offset, qint64 length) : file_(path), left_(length) {
    if (!file_.open(QIODevice::ReadOnly) || !file_.seek(offset)) return;
    if (left_ < 0) left_ = std::max<qint64>(0, file_.size() - offset);
    open(QIODevice::ReadOnly);
  }
  qint64 length() const { return left_ + consumed_; }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return left_ + QIODevice::bytesAvailable(); }
  bool atEnd() const override { return left_ == 0 && QIODevice::bytesAvailable() == 0; }

 protected:
  qint64 readData(char* data, qint64 max) override {
    if (left_ == 0) return -1;
    const qint64 n = file_.read(data, std::min(max, left_));
    if (n <= 0) return -1;
    left_ -= n;
    consumed_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QFile file_;
  qint64 left_;
  qint64 consumed_ = 0;
};

// Errors below HTTP: the connection or the protocol broke, no usable answer.
bool isTransportError(QNetworkReply::NetworkError error) {
  // Qt reports a "400 Bad Request" answer as this protocol error; the
  // answer itself arrived whole.
  if (error == QNetworkReply::ProtocolInvalidOperationError) return false;
  // Qt numbers network-layer errors from 1 to 99 and protocol errors from 301 to 399. Errors that
  // stand for an HTTP status lie outside both, so a 404 (ContentNotFoundError, 203) is false and
  // its body is read like any other, while RemoteHostClosedError (2) is true.
  const int code = int(error);
  return (code >= 1 && code < 100) || (code >= 300 && code < 400) || code == QNetworkReply::UnknownNetworkError;
}

}  // namespace

HttpExchange::~HttpExchange() {
  if (auto session = session_.lock()) session->active_.erase(this);
  if (reply_) {
    // Only the exchange's own handlers go: the abort must still reach the
    // manager, or the connection stays taken by a body nobody reads.
    QObject::disconnect(reply_, nullptr, reply_, nullptr);
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
}

// Hooks the reply up to the waiting loops. The reply's handlers capture a bare this and are cut by
// the destructor, while the abort future may outlive the exchange and so holds a weak pointer.
void HttpExchange::watch(std::function<void(qint64, qint64)> onUploadProgress, engine::Future<void> abort,
                         std::chrono::milliseconds idle) {
  QNetworkReply* reply = reply_;
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this] {
    headSeen_ = true;
    touch();
    signal_.setValue();
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [this] {
    touch();
    signal_.setValue();
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [this] {
    finished_ = true;
    touch();
    signal_.setValue();
  });
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                   [this, progress = std::move(onUploadProgress)](qint64 sent, qint64 total) {
                     touch();
                     if (progress && total > 0) progress(sent, total);
                   });
  if (abort.isValid()) {
    abort.then(reply, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->fail(std::make_exception_ptr(HttpRequestCancelled()));
    });
  }
  touch();
  // A time-out can come about an eighth of the period late: 60 s is tested every 7.5 s. The 5 ms
  // floor keeps a very short limit from a near-zero interval.
  const auto every = std::max<std::chrono::milliseconds>(idle / 8, std::chrono::milliseconds(5));
  idleCheck_ = engine::Clock::instance().periodic(every, [this, idle] {
    if (engine::Clock::instance().now() - lastActivity_ >= idle) fail(std::make_exception_ptr(NetworkTimeout()));
  });
}

void HttpExchange::touch() { lastActivity_ = engine::Clock::instance().now(); }

void HttpExchange::fail(std::exception_ptr error) {
  // The first failure stays, so an abort that follows from it can't replace the cause. It is
  // stored before the aborts because QNetworkReply::abort() emits finished at once, and the loops
  // look at failure_ before finished_.
  if (!failure_) failure_ = std::move(error);
  idleCheck_.cancel();
  if (reply_ && !reply_->isFinished()) reply_->abort();
  if (socket_) socket_->abort();
  signal_.setValue();
}

// A promise finishes once, so every wait gets a new one. Callers must test their condition just
// before this and again after it, since a wake doesn't say what happened. Only one coroutine may
// wait at a time: a second would replace the promise the first one waits on.
QCoro::Task<> HttpExchange::wake() {
  if (failure_) co_return;  // a callback of the caller may have ended the exchange
  signal_ = engine::Promise<void>();
  const engine::Future<void> woken = signal_.future();
  co_await woken;
}

void HttpExchange::readHead() {
  status_ = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  headers_ = reply_->rawHeaderPairs();
  if (const auto length = header("content-length")) {
    bool ok = false;
    const qint64 value = length->trimmed().toLongLong(&ok);
    if (ok && value >= 0) contentLength_ = value;
  }
}

QCoro::Task<> HttpExchange::waitForHead() {
  while (true) {
    if (failure_) std::rethrow_exception(failure_);
    if (!reply_) throw SyncConnectionClosed();
    if (headSeen_ || finished_) break;
    co_await wake();
  }
  if (!reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    throw HttpTransportError(reply_->errorString());
  }
  readHead();
}

QCoro::Task<std::optional<QByteArray>> HttpExchange::next(qint64 maxBytes) {
  while (true) {
    if (failure_) std::rethrow_exception(failure_);
    if (cancelled_) co_return std::nullopt;
    // sendFile() has already read the whole answer, so the first call hands out body_ and the next
    // finds it empty and ends the body.
    if (socket_) {
      if (body_.isEmpty()) co_return std::nullopt;
      co_return std::exchange(body_, QByteArray());
    }
    if (!reply_) throw SyncConnectionClosed();
    // Buffered bytes come before finished_, because the reply can finish with part of the body
    // still unread.
    const qint64 available = reply_->bytesAvailable();
    if (available > 0) {
      touch();
      QByteArray piece = reply_->read(std::min(available, std::max<qint64>(maxBytes, 1)));
      bodyRead_ += piece.size();
      co_return piece;
    }
    if (finished_) {
      idleCheck_.cancel();
      if (isTransportError(reply_->error())) throw HttpTransportError(reply_->errorString());
      if (cutShort()) throw HttpTransportError(QStringLiteral("Connection closed before the whole answer arrived"));
      co_return std::nullopt;
    }
    co_await wake();
  }
}

// Tells a broken-off body from a complete one: 1000 bytes declared and 600 handed out is cut
// short. Without a declared length it can't tell, and for answers that carry no body a length
// proves nothing.
bool HttpExchange::cutShort() const {
  if (!contentLength_ || headRequest_ || status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200))
    return false;
  // A body the client decoded has another length than the one declared.
  if (const auto encoding = header("content-encoding");
      encoding && encoding->trimmed().compare("identity", Qt::CaseInsensitive) != 0)
    return false;
  return bodyRead_ < *contentLength_;
}

QCoro::Task<QByteArray> HttpExchange::readAll(qint64 limit) {
  QByteArray all;
  while (true) {
    const auto chunk = co_await next();
    if (!chunk) break;
    // Tested before appending, so a body of exactly limit bytes passes: with limit 10 and 8 bytes
    // held, a piece of 3 throws.
    if (all.size() + chunk->size() > limit) throw HttpResponseTooLarge(limit);
    all += *chunk;
  }
  co_return all;
}

// Unlike fail(), this leaves no failure: a waiting next() wakes, sees cancelled_ and ends the body
// normally. The handlers are cut first so that the abort doesn't reach them as a finish.
void HttpExchange::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  idleCheck_.cancel();
  if (reply_ && !reply_->isFinished()) {
    QObject::disconnect(reply_, nullptr, reply_, nullptr);
    reply_->abort();
  }
  signal_.setValue();
}

HttpSession::HttpSession(std::chrono::milliseconds idleTimeout)
    : idleTimeout_(idleTimeout), manager_(std::make_unique<QNetworkAccessManager>()) {
  manager_->setProxy(QNetworkProxy::NoProxy);
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager_->setAutoDeleteReplies(false);
}

HttpSession::~HttpSession() { close(); }

// Parses received_ from the start on each call, so it may run again as bytes come in. False means
// more is needed, true means body_ is set, and a malformed answer throws. Without a length or
// chunks, the end of the connection marks the end of the body.
bool HttpExchange::parseStreamedResponse(bool ended) {
  const qsizetype headEnd = received_.indexOf("\r\n\r\n");
  if (headEnd < 0) return false;
  const QList<QByteArray> lines = received_.left(headEnd).split('\n');
  const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
  bool ok = false;
  status_ = statusLine.value(1).toInt(&ok);
  if (!ok || !statusLine.value(0).startsWith("HTTP/1.")) throw HttpTransportError(QStringLiteral("malformed answer"));
  headers_.clear();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon > 0) headers_.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
  }
  QByteArray body = received_.mid(headEnd + 4);
  if (const auto length = header("content-length")) {
    contentLength_ = length->toLongLong();
    if (body.size() < *contentLength_) return false;
    body_ = body.left(*contentLength_);
    return true;
  }
  if (header("transfer-encoding").value_or("").toLower().contains("chunked")) {
    QByteArray decoded;
    qsizetype at = 0;
    while (true) {
      const qsizetype lineEnd = body.indexOf("\r\n", at);
      if (lineEnd < 0) return false;
      const qint64 size = body.mid(at, lineEnd - at).split(';').value(0).trimmed().toLongLong(&ok, 16);
      if (!ok) throw HttpTransportError(QStringLiteral("malformed chunk"));
      if (size == 0) break;
      // A chunk is taken only with its data and closing CRLF present. In "5;x", CRLF, "hello",
      // CRLF the size line ends at 3, so 3 + 2 + 5 + 2 = 12 bytes are needed and the next size
      // line starts at 12.
      if (body.size() < lineEnd + 2 + size + 2) return false;
      decoded += body.mid(lineEnd + 2, size);
      at = lineEnd + 2 + size + 2;
    }
    body_ = decoded;
    return true;
  }
  if (!ended) return false;
  body_ = body;
  return true;
}

// QNetworkAccessManager moves a request body from the owning thread to its
// HTTP thread in 16 KiB pieces, one round trip each, which caps uploads far
// below the link; a file over plain http is written to a socket directly.
QCoro::Task<std::shared_ptr<HttpExchange>> HttpSession::sendFile(HttpRequestSpec spec) {
  auto file = std::make_unique<QFile>(spec.bodyFile);
  if (!file->open(QIODevice::ReadOnly) || !file->seek(spec.bodyOffset))
    throw std::runtime_error("cannot read the file to upload");
  const qint64 size = spec.bodyLength >= 0 ? spec.bodyLength : std::max<qint64>(0, file->size() - spec.bodyOffset);
  std::shared_ptr<HttpExchange> exchange(new HttpExchange());
  exchange->session_ = weak_from_this();
  active_.insert(exchange.get());
  exchange->socket_ = std::make_unique<QTcpSocket>();
  QTcpSocket* socket = exchange->socket_.get();
  HttpExchange* raw = exchange.get();
  const auto poke = [raw] {
    raw->touch();
    raw->signal_.setValue();
  };
  QObject::connect(socket, &QTcpSocket::connected, socket, poke);
  QObject::connect(socket, &QTcpSocket::readyRead, socket, poke);
  QObject::connect(socket, &QTcpSocket::bytesWritten, socket, poke);
  QObject::connect(socket, &QTcpSocket::disconnected, socket, poke);
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket, poke);
  if (spec.abort.isValid()) {
    spec.abort.then(socket, [weak = exchange->weak_from_this()] {
      if (auto self = weak.lock()) self->fail(std::make_exception_ptr(HttpRequestCancelled()));
    });
  }
  exchange->touch();
  const auto idle = idleTimeout_;
  exchange->idleCheck_ = engine::Clock::instance().periodic(
      std::max<std::chrono::milliseconds>(idle / 8, std::chrono::milliseconds(5)), [raw, idle] {
        if (engine::Clock::instance().now() - raw->lastActivity_ >= idle) {
          raw->fail(std::make_exception_ptr(NetworkTimeout()));
        }
      });
  socket->setProxy(QNetworkProxy::NoProxy);
  socket->connectToHost(spec.url.host(), quint16(spec.url.port(80)));
  // UnknownSocketError is the value a socket holds before any error. The state test is why
  // connectToHost() has to come first: an untouched socket counts as broken.
  const auto broken = [socket] {
    return socket->state() == QAbstractSocket::UnconnectedState ||
           socket->error() != QAbstractSocket::UnknownSocketError;
  };
  while (socket->state() != QAbstractSocket::ConnectedState) {
    if (exchange->failure_) std::rethrow_exception(exchange->failure_);
    if (broken()) throw HttpTransportError(socket->errorString());
    co_await exchange->wake();
  }

  QByteArray head =
      spec.method + ' ' + spec.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + " HTTP/1.1\r\n";
  // A URL without a path leaves two spaces between "PUT" and "HTTP/1.1"; the replacement makes it
  // "PUT / HTTP/1.1".
  if (!head.contains(" /")) head.replace(spec.method + ' ', spec.method + " /");
  head += "Host: " + spec.url.host(QUrl::FullyEncoded).toUtf8();
  if (spec.url.port(80) != 80) head += ':' + QByteArray::number(spec.url.port(80));
  head += "\r\n";
  // "Connection: close" asks the server to end the connection after its answer, which is what an
  // answer without a length relies on.
  head += "Content-Length: " + QByteArray::number(size) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : spec.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  socket->write(head);

  constexpr qint64 kPiece = 1 << 20;
  constexpr qint64 kQueued = 4 << 20;
  qint64 handed = 0;
  qint64 reported = -1;
  while (true) {
    if (exchange->failure_) std::rethrow_exception(exchange->failure_);
    // Tested before broken(), since a server that refuses may answer and close at once, and its
    // status says more than a socket error.
    if (socket->bytesAvailable() > 0) break;  // answered early (a refusal)
    if (broken()) throw HttpTransportError(socket->errorString());
    // Space is tested before each piece, so the queue stays below 4 + 1 MiB however large the file
    // is; bytesWritten wakes the loop to refill it.
    while (handed < size && socket->bytesToWrite() < kQueued) {
      const QByteArray piece = file->read(std::min(kPiece, size - handed));
      if (piece.isEmpty()) throw std::runtime_error("cannot read the file to upload");
      socket->write(piece);
      handed += piece.size();
    }
    // bytesToWrite() also counts the head, so the difference can fall below zero: with all of a
    // 300-byte head still queued it is -300, reported as 0.
    const qint64 sent = std::max<qint64>(0, handed - socket->bytesToWrite());
    if (sent != reported && spec.onUploadProgress) spec.onUploadProgress(sent, size);
    reported = sent;
    if (handed == size && socket->bytesToWrite() == 0) break;
    co_await exchange->wake();
  }
  while (true) {
    if (exchange->failure_) std::rethrow_exception(exchange->failure_);
    exchange->received_ += socket->readAll();
    if (exchange->received_.size() > kControlBodyLimit) throw HttpTransportError(QStringLiteral("answer too long"));
    const bool ended = socket->state() == QAbstractSocket::UnconnectedState;
    if (exchange->parseStreamedResponse(ended)) break;
    // Comes after the parse, because the last bytes and the close can arrive together. A
    // connection that is gone with the answer still incomplete is an error.
    if (ended || broken()) throw HttpTransportError(socket->errorString());
    co_await exchange->wake();
  }
  // The answer is in memory now; left running, the idle check would later fail a complete
  // exchange.
  exchange->idleCheck_.cancel();
  exchange->finished_ = true;
  socket->abort();
  co_return exchange;
}

QCoro::Task<std::shared_ptr<HttpExchange>> HttpSession::send(HttpRequestSpec spec) {
  if (closed_) throw SyncConnectionClosed();
  if (!spec.bodyFile.isEmpty() && spec.url.scheme() == u"http") co_return co_await sendFile(std::move(spec));
  QNetworkRequest request(spec.url);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(0);
  for (const auto& [name, value] : spec.headers) request.setRawHeader(name, value);

  std::shared_ptr<HttpExchange> exchange(new HttpExchange());
  exchange->session_ = weak_from_this();
  exchange->headRequest_ = spec.method == "HEAD";
  QNetworkReply* reply = nullptr;
  if (!spec.bodyFile.isEmpty()) {
    auto range = std::make_unique<FileRange>(spec.bodyFile, spec.bodyOffset, spec.bodyLength);
    if (!range->isOpen()) throw std::runtime_error("cannot read the file to upload");
    request.setHeader(QNetworkRequest::ContentLengthHeader, range->length());
    // The manager reads the device while the request goes out and doesn't own it, so the exchange
    // keeps it alive.
    exchange->bodyFile_ = std::move(range);
    reply = manager_->sendCustomRequest(request, spec.method, exchange->bodyFile_.get());
  } else if (!spec.body.isEmpty() || spec.method == "PUT" || spec.method == "POST") {
    request.setHeader(QNetworkRequest::ContentLengthHeader, spec.body.size());
    reply = manager_->sendCustomRequest(request, spec.method, spec.body);
  } else {
    reply = manager_->sendCustomRequest(request, spec.method);
  }
  exchange->reply_ = reply;
  active_.insert(exchange.get());
  // Caps what Qt holds at 8 MiB: a slow reader makes the connection wait instead of filling
  // memory.
  reply->setReadBufferSize(8 << 20);

  exchange->watch(std::move(spec.onUploadProgress), spec.abort, idleTimeout_);

  co_await exchange->waitForHead();
  co_return exchange;
}

void HttpSession::close() {
  if (closed_) return;
  closed_ = true;
  const auto snapshot = active_;
  for (HttpExchange* exchange : snapshot) exchange->fail(std::make_exception_ptr(SyncConnectionClosed()));
  if (manager_) manager_.release()->deleteLater();
}

SyncLifetime::~SyncLifetime() { close(); }

std::shared_ptr<HttpSession> SyncLifetime::client() {
  if (closed_) throw SyncConnectionClosed();
  auto session = std::make_shared<HttpSession>(limits_.idleTimeout);
  // Only weak pointers are kept: the caller's pointer keeps the session alive, and dropping it
  // closes the session and fails its exchanges. Dead entries are cleared here so the list doesn't
  // grow.
  std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  sessions_.push_back(session);
  return session;
}

void SyncLifetime::close() {
  if (closed_) return;
  closed_ = true;
  cancelled_.setValue();
  const auto snapshot = std::exchange(sessions_, {});
  for (const auto& weak : snapshot) {
    if (auto session = weak.lock()) session->close();
  }
}

}  // namespace orlimar::sync
