#include "sync_transport/sync_session.h"

#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_transport_hooks.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace orlimar::sync {

SyncTransportHooks& syncTransportHooks() {
  static SyncTransportHooks hooks;
  return hooks;
}

std::optional<QByteArray> headerValue(const HttpHeaders& headers, QByteArrayView name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

namespace {

// Errors below HTTP: the connection or the protocol broke, no usable answer.
bool isTransportError(QNetworkReply::NetworkError error) {
  const int code = int(error);
  return (code >= 1 && code < 100) || (code >= 300 && code < 400) || code == QNetworkReply::UnknownNetworkError;
}

}  // namespace

HttpExchange::~HttpExchange() {
  if (auto session = session_.lock()) session->active_.erase(this);
  if (reply_) {
    reply_->disconnect();
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
}

void HttpExchange::watch(std::function<void(qint64, qint64)> onUploadProgress, engine::Future<void> abort) {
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
  const auto idle = syncTransportHooks().idleTimeout;
  const auto every = std::max<std::chrono::milliseconds>(idle / 8, std::chrono::milliseconds(5));
  idleCheck_ = engine::Clock::instance().periodic(every, [this, idle] {
    if (engine::Clock::instance().now() - lastActivity_ >= idle) fail(std::make_exception_ptr(NetworkTimeout()));
  });
}

void HttpExchange::touch() { lastActivity_ = engine::Clock::instance().now(); }

void HttpExchange::fail(std::exception_ptr error) {
  if (!failure_) failure_ = std::move(error);
  idleCheck_.cancel();
  if (reply_ && !reply_->isFinished()) reply_->abort();
  signal_.setValue();
}

QCoro::Task<> HttpExchange::wake() {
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
    if (!reply_) throw SyncConnectionClosed();
    const qint64 available = reply_->bytesAvailable();
    if (available > 0) {
      touch();
      co_return reply_->read(std::min(available, std::max<qint64>(maxBytes, 1)));
    }
    if (finished_) {
      idleCheck_.cancel();
      if (isTransportError(reply_->error())) throw HttpTransportError(reply_->errorString());
      co_return std::nullopt;
    }
    co_await wake();
  }
}

QCoro::Task<QByteArray> HttpExchange::readAll(qint64 limit) {
  QByteArray all;
  while (true) {
    const auto chunk = co_await next();
    if (!chunk) break;
    if (all.size() + chunk->size() > limit) throw HttpResponseTooLarge(limit);
    all += *chunk;
  }
  co_return all;
}

void HttpExchange::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  idleCheck_.cancel();
  if (reply_ && !reply_->isFinished()) {
    reply_->disconnect();
    reply_->abort();
  }
  signal_.setValue();
}

HttpSession::HttpSession() : manager_(std::make_unique<QNetworkAccessManager>()) {
  manager_->setProxy(QNetworkProxy::NoProxy);
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager_->setAutoDeleteReplies(false);
}

HttpSession::~HttpSession() { close(); }

QCoro::Task<std::shared_ptr<HttpExchange>> HttpSession::send(HttpRequestSpec spec) {
  if (closed_) throw SyncConnectionClosed();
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
  QNetworkReply* reply = nullptr;
  if (!spec.bodyFile.isEmpty()) {
    exchange->bodyFile_ = std::make_unique<QFile>(spec.bodyFile);
    if (!exchange->bodyFile_->open(QIODevice::ReadOnly)) {
      throw std::runtime_error("cannot read the file to upload");
    }
    request.setHeader(QNetworkRequest::ContentLengthHeader, exchange->bodyFile_->size());
    reply = manager_->sendCustomRequest(request, spec.method, exchange->bodyFile_.get());
  } else if (!spec.body.isEmpty() || spec.method == "PUT" || spec.method == "POST") {
    request.setHeader(QNetworkRequest::ContentLengthHeader, spec.body.size());
    reply = manager_->sendCustomRequest(request, spec.method, spec.body);
  } else {
    reply = manager_->sendCustomRequest(request, spec.method);
  }
  exchange->reply_ = reply;
  active_.insert(exchange.get());
  reply->setReadBufferSize(8 << 20);

  exchange->watch(std::move(spec.onUploadProgress), spec.abort);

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
  auto session = std::make_shared<HttpSession>();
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
