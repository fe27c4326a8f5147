/*
 * Each accepted socket has its own growing buffer, and every arrival of bytes parses that buffer
 * again from the start until the head and the announced body are complete. The handler then runs
 * synchronously in the thread that delivers the socket's signals, so that thread's event loop has
 * to be running for a client to get an answer. What the handler returns decides between a written
 * response and an aborted connection.
 */
#pragma once

// A scriptable HTTP/1.1 server on a loopback port for the transport's tests:
// it reads each request whole (head and Content-Length body), hands it to a
// handler and writes the handler's reply, one request per connection.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

namespace orlimar::sync_testing {

struct LoopbackRequest {
  QByteArray method;
  QUrl target;                            // path and query as sent
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
};

struct LoopbackReply {
  // Not explicit, so a handler can return a bare status such as 404.
  LoopbackReply(int status = 200, QByteArray body = {}, QList<QPair<QByteArray, QByteArray>> headers = {},
                bool drop = false)
      : status(status), body(std::move(body)), headers(std::move(headers)), drop(drop) {}
  int status;
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
  bool drop;  // close the connection without an answer
};

class LoopbackHttpServer : public QObject {
 public:
  using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    // Port 0 lets the system pick a free port, which port() then reports.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
      }
    });
  }

  quint16 port() const { return server_.serverPort(); }
  QUrl url(const QString& path = QString()) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
  }

 private:
  void read(QTcpSocket* socket) {
    // This reference ends with the remove below, so the request takes its parts out of the buffer
    // before that.
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    LoopbackRequest request;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // A request without the header counts as having no body. With headEnd 40 and a length of 10,
    // parsing waits for 54 bytes, 4 of them the blank line's.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < headEnd + 4 + length) return;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = QUrl::fromEncoded(requestLine.value(1));
    request.body = buffer.mid(headEnd + 4, length);
    buffers_.remove(socket);
    const LoopbackReply reply = handler_(request);
    if (reply.drop) {
      socket->abort();
      return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    socket->write(head + "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body);
    // Closes once the written bytes have gone out, whereas abort above discards what is pending.
    socket->disconnectFromHost();
  }

  Handler handler_;
  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
};

}  // namespace orlimar::sync_testing
