#pragma once

// HTTP sessions of a sync backend on QNetworkAccessManager.
//
//   SyncLifetime lifetime;                       // one per backend
//   auto session = lifetime.client();            // throws SyncConnectionClosed once closed
//   HttpRequestSpec spec{"GET", url};
//   auto reply = co_await session->send(spec);   // the head has arrived
//   while (auto chunk = co_await reply->next()) write(*chunk);
//   lifetime.close();                            // cuts every exchange in flight
//
// Every exchange has its session's idle time-out (SyncLimits): when no byte
// moves in either direction for that long it fails with
// NetworkTimeout. Closing the lifetime (or the session) aborts the exchanges
// in flight; their pending and later reads fail with SyncConnectionClosed.
// Redirects are never followed and no proxy or cookie is used; the caller
// sees every status as it is. Use on the UI thread.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "sync_transport/sync_limits.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <set>

class QFile;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QTcpSocket;

namespace orlimar::sync {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The value of the first header of that name (case-insensitive), if any.
std::optional<QByteArray> headerValue(const HttpHeaders& headers, QByteArrayView name);

struct HttpRequestSpec {
  QByteArray method;
  QUrl url;
  HttpHeaders headers;
  // The body: the bytes, or the file at bodyFile when that is set: its
  // bodyLength bytes from bodyOffset (to its end when bodyLength is negative).
  QByteArray body;
  QString bodyFile;
  qint64 bodyOffset = 0;
  qint64 bodyLength = -1;
  // Called as the request body goes out: (bytes sent so far, total).
  std::function<void(qint64, qint64)> onUploadProgress;
  // When this future finishes the exchange fails with HttpRequestCancelled.
  engine::Future<void> abort;
};

class HttpSession;

// One exchange whose head has arrived; the body is read in chunks.
class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
 public:
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  int status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  std::optional<QByteArray> header(QByteArrayView name) const { return headerValue(headers_, name); }
  // The declared Content-Length, when the response has a valid one.
  std::optional<qint64> contentLength() const { return contentLength_; }

  // The next piece of the body (at most maxBytes), or nothing at its end.
  // Fails with SyncConnectionClosed after a close, NetworkTimeout when idle
  // too long and HttpTransportError when the connection broke, also when it
  // ended before the declared Content-Length had arrived.
  QCoro::Task<std::optional<QByteArray>> next(qint64 maxBytes = 4 << 20);
  // Reads and drops the rest of the body (bounded by limit bytes).
  QCoro::Task<QByteArray> readAll(qint64 limit);
  // Abandons the body: the connection is aborted, later reads end the body.
  void cancel();

 private:
  friend class HttpSession;
  HttpExchange() = default;
  QCoro::Task<> waitForHead();
  QCoro::Task<> wake();
  void fail(std::exception_ptr error);
  void touch();
  void watch(std::function<void(qint64, qint64)> onUploadProgress, engine::Future<void> abort,
             std::chrono::milliseconds idle);
  void readHead();
  bool parseStreamedResponse(bool ended);
  // The connection ended before the declared body length had arrived.
  bool cutShort() const;

  QPointer<QNetworkReply> reply_;
  // A file upload over plain http goes out on a socket of its own, and its
  // (small) answer is read whole into body_.
  std::unique_ptr<QTcpSocket> socket_;
  QByteArray received_;
  QByteArray body_;
  std::unique_ptr<QIODevice> bodyFile_;
  std::weak_ptr<HttpSession> session_;
  engine::Promise<void> signal_;
  engine::TimerHandle idleCheck_;
  std::chrono::milliseconds lastActivity_{};
  std::exception_ptr failure_;
  bool headSeen_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  int status_ = 0;
  HttpHeaders headers_;
  std::optional<qint64> contentLength_;
  bool headRequest_ = false;  // a HEAD answer declares a length but has no body
  qint64 bodyRead_ = 0;       // body bytes handed out by next()
};

// One QNetworkAccessManager and the exchanges in flight on it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // An exchange in which no byte moves for idleTimeout fails with NetworkTimeout.
  explicit HttpSession(std::chrono::milliseconds idleTimeout = SyncLimits{}.idleTimeout);
  ~HttpSession();

  // Sends the request and waits for the response head. Fails with
  // SyncConnectionClosed when the session is (or gets) closed, NetworkTimeout
  // when idle too long, HttpTransportError when no HTTP answer came.
  QCoro::Task<std::shared_ptr<HttpExchange>> send(HttpRequestSpec spec);
  bool isClosed() const { return closed_; }
  // Aborts every exchange in flight; later sends fail.
  void close();
  std::size_t activeCount() const { return active_.size(); }

 private:
  friend class HttpExchange;
  QCoro::Task<std::shared_ptr<HttpExchange>> sendFile(HttpRequestSpec spec);
  std::chrono::milliseconds idleTimeout_;
  std::unique_ptr<QNetworkAccessManager> manager_;
  std::set<HttpExchange*> active_;
  bool closed_ = false;
};

// The owner of a backend's sessions and its cancellation signal.
class SyncLifetime {
 public:
  explicit SyncLifetime(SyncLimits limits = {}) : limits_(limits) {}
  ~SyncLifetime();
  SyncLifetime(const SyncLifetime&) = delete;
  SyncLifetime& operator=(const SyncLifetime&) = delete;

  bool isClosed() const { return closed_; }
  // The limits its sessions and the backend's requests keep to.
  const SyncLimits& limits() const { return limits_; }
  // Finishes (without error) when the lifetime closes; already finished once
  // it is closed.
  engine::Future<void> cancelled() const { return cancelled_.future(); }
  // A new session owned by this lifetime.
  std::shared_ptr<HttpSession> client();
  // Closes every session (cutting their exchanges) and finishes cancelled().
  // Later calls do nothing.
  void close();

 private:
  SyncLimits limits_;
  bool closed_ = false;
  engine::Promise<void> cancelled_;
  std::vector<std::weak_ptr<HttpSession>> sessions_;
};

}  // namespace orlimar::sync
