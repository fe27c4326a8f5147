/*
 * Runs a small HTTP server on its own thread, which takes one connection at a time, reads the
 * request head, sends one answer and closes. The mode is fixed at construction and decides how the
 * answer departs from a correct partial response. The test's thread shares with the server thread
 * the recorded ranges, guarded by a mutex, and two atomic flags for stopping and for dropping
 * connections.
 */
#pragma once

// A stand-in for the media proxy on loopback: serves one buffer by byte
// ranges, correctly or in one of several wrong ways, and records the Range
// header of every request.

#include <QByteArray>
#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace orlimar::video::test {

class FakeProxy {
 public:
  enum class Mode {
    good,
    wholeFile,
    otherTotal,
    otherRange,
    compressed,
    extraBytes,
    shortBody,
    redirect,
    longerLength
  };

  FakeProxy(QByteArray data, Mode mode = Mode::good) : data_(std::move(data)), mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, which getsockname() then reads back. The
    // socket listens before the thread starts, so a client can connect as soon as the constructor
    // returns.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    // Shutting down the listener wakes a waiting accept(), which fails and ends serve(). The join
    // keeps the members alive until the thread is done with them.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  QString url() const {
    return QStringLiteral("http://127.0.0.1:%1/0123456789abcdef0123456789abcdef/fedcba9876543210fedcba9876543210")
        .arg(port_);
  }
  QList<QByteArray> ranges() const {
    std::lock_guard g(lock_);
    return ranges_;
  }
  // From now on every connection is dropped at once.
  void breakDown() { broken_ = true; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      QByteArray head;
      char buf[4096];
      while (!head.contains("\r\n\r\n")) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, n);
      }
      // When broken, the request is read but not answered, and ranges() gains no entry for it.
      if (!broken_) answer(c, head);
      ::close(c);
    }
  }

  void answer(int c, const QByteArray& head) {
    QByteArray range;
    for (const QByteArray& line : head.split('\n'))
      if (line.toLower().startsWith("range:")) range = line.mid(6).trimmed();
    {
      std::lock_guard g(lock_);
      ranges_.append(range);
    }
    // Skips "bytes=": "bytes=100-199" gives 100 and 199, hence a body of 100 bytes. Without a
    // Range header both parts are empty and the whole buffer is sent.
    const QList<QByteArray> bounds = range.mid(6).split('-');
    const qint64 first = bounds.value(0).toLongLong();
    // An open-ended range ("bytes=first-") runs to the end.
    const qint64 last = bounds.value(1).isEmpty() ? data_.size() - 1 : bounds.value(1).toLongLong();
    QByteArray body = data_.mid(first, last - first + 1);
    QByteArray status = "206 Partial Content";
    QByteArray contentRange =
        "bytes " + QByteArray::number(first) + "-" + QByteArray::number(last) + "/" + QByteArray::number(data_.size());
    QByteArray extra;
    qint64 length = body.size();
    switch (mode_) {
      case Mode::good:
        break;
      case Mode::wholeFile:
        status = "200 OK", body = data_, length = body.size();
        break;
      case Mode::otherTotal:
        // Adds a digit to the total: 1000 becomes 10000.
        contentRange += "0";
        break;
      case Mode::otherRange:
        // Differs from a correct answer only when the requested range doesn't start at 0.
        contentRange = "bytes 0-" + QByteArray::number(last) + "/" + QByteArray::number(data_.size());
        break;
      case Mode::compressed:
        // Only the header claims compression; the body stays as it is.
        extra = "Content-Encoding: gzip\r\n";
        break;
      case Mode::extraBytes:
        body += "xx";
        // A negative length leaves Content-Length out, so the body ends where the connection
        // closes and the surplus isn't hidden by a stated length.
        length = -1;
        break;
      case Mode::shortBody:
        body.chop(1);
        length = -1;
        break;
      case Mode::redirect:
        status = "302 Found", extra = "Location: " + url().toLatin1() + "\r\n";
        break;
      case Mode::longerLength:
        // Promises one byte more than is sent before the close.
        length += 1;
        break;
    }
    QByteArray out = "HTTP/1.1 " + status + "\r\nContent-Range: " + contentRange + "\r\n" + extra;
    if (length >= 0) out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    out += "Connection: close\r\n\r\n" + body;
    for (qsizetype sent = 0; sent < out.size();) {
      // May accept only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
      // hung up into an error instead of a signal that would end the test process.
      const ssize_t n = ::send(c, out.constData() + sent, size_t(out.size() - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += n;
    }
  }

  QByteArray data_;
  Mode mode_;
  int listener_ = -1;
  quint16 port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> broken_{false};
  mutable std::mutex lock_;
  QList<QByteArray> ranges_;
};

}  // namespace orlimar::video::test
