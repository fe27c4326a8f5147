/*
 * Serves bytes at a requested offset from a file descriptor, a memory buffer or an HTTP server on
 * 127.0.0.1. The three read() methods share one contract: a count that may be shorter than asked,
 * 0 at the end and -1 on failure. The proxy variant answers from one cached chunk and calls
 * fetch() on a miss, which opens a new connection for a single range request. Its lock covers the
 * socket number and the closed flag but not the chunk, so reads must come from one thread at a
 * time while close() may come from another.
 */
#include "video/video_source.h"
#include "video/video_mp4.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "video/video_plan.h"

namespace orlimar::video {

// ---- local file ----------------------------------------------------------------------------

std::shared_ptr<FileByteSource> FileByteSource::open(const QString& path) {
  // O_CLOEXEC keeps the descriptor out of programs that this process starts.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Checking the open descriptor rather than the path ensures that the type and size belong to the
  // file that will be read. Folders, pipes and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // The private constructor rules out make_shared. From here the object owns fd, and the size is
  // fixed even if the file grows.
  return std::shared_ptr<FileByteSource>(new FileByteSource(fd, int64_t(st.st_size)));
}

// The descriptor is released here and not in close(), which just sets a flag. A pread running in
// another thread therefore cannot hit a number that the system has already given to another file.
FileByteSource::~FileByteSource() { ::close(fd_); }

int FileByteSource::read(int64_t offset, uint8_t* buffer, int length) {
  if (closed_) return -1;
  if (offset < 0 || length < 0) return -1;
  if (offset >= size_) return 0;
  for (;;) {
    // pread leaves the file position alone. The length is clipped to the recorded size: at offset
    // 900 of 1000 bytes, a request for 512 asks for 100.
    const ssize_t got = ::pread(fd_, buffer, size_t(std::min<int64_t>(length, size_ - offset)), offset);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : int(got);
  }
}

// ---- memory --------------------------------------------------------------------------------

VideoMemoryAsset::VideoMemoryAsset(QByteArray bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {
  // size_ is a separate copy of the length, so size() needs no lock and keeps its value after
  // close() has dropped the bytes.
  if (bytes_.isEmpty() || bytes_.size() > VideoMP4::kMaxBytes) throw VideoMP4::Failure(VideoMP4::Failure::Kind::limits);
}

int VideoMemoryAsset::read(int64_t offset, uint8_t* buffer, int length) {
  // Held through the memcpy, because close() releases the buffer under the same lock.
  std::lock_guard guard(lock_);
  if (closed_) return -1;
  if (offset < 0 || offset > bytes_.size() || length < 0) return -1;
  const int count = int(std::min<int64_t>(length, bytes_.size() - offset));
  if (count > 0) std::memcpy(buffer, bytes_.constData() + offset, size_t(count));
  return count;
}

void VideoMemoryAsset::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  bytes_ = QByteArray();
}

// ---- loopback proxy ------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
// Limits a single wait for the socket, while kRequestTimeout limits the whole fetch across its
// waits.
constexpr auto kIdleTimeout = std::chrono::seconds(20);
constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr qsizetype kMaxHead = 16384;

// Waits until fd is ready for `events`, at most until the idle or the request deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed after an interrupted poll, so repeated signals cannot push the wait past the
    // request deadline.
    const auto left = std::min<Clock::duration>(kIdleTimeout, deadline - Clock::now());
    if (left <= Clock::duration::zero()) return false;
    pollfd p{fd, events, 0};
    // The added millisecond makes up for truncation: with 0.4 ms left, poll would otherwise get 0
    // and the loop would spin.
    const int r = ::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    // Hang-up and error count as ready, so that the caller's next socket call reports what
    // happened.
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }
}

}  // namespace

// Just the port and path are kept, since fetch() connects to the loopback address itself. count is
// the caller's figure, and each response must confirm it as the total in Content-Range.
std::shared_ptr<VideoProxyAsset> VideoProxyAsset::create(const QString& url, int64_t count) {
  const std::optional<QUrl> parsed = loopbackSourceURL(url);
  if (!parsed || count < 1 || count > kMaxCount) return nullptr;
  return std::shared_ptr<VideoProxyAsset>(
      new VideoProxyAsset(quint16(parsed->port()), parsed->path(QUrl::FullyEncoded).toLatin1(), count));
}

void VideoProxyAsset::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  // shutdown wakes a poll waiting in fetch() but leaves the descriptor open. fetch() still owns it
  // and closes it in done().
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

int VideoProxyAsset::read(int64_t offset, uint8_t* buffer, int length) {
  if (offset < 0 || length < 0 || offset > count_) return -1;
  if (offset == count_ || length == 0) return 0;
  // A chunk starts at the offset asked for and is not aligned. In a large enough source, a miss at
  // 600000 loads up to 1124288, and a read of 1000 bytes at 1124000 then returns the 288 that are
  // left.
  if (chunkStart_ < 0 || offset < chunkStart_ || offset >= chunkStart_ + chunk_.size()) {
    if (!fetch(offset, std::min(offset + kChunk, count_))) return -1;
  }
  const int64_t at = offset - chunkStart_;
  const int n = int(std::min<int64_t>(length, chunk_.size() - at));
  std::memcpy(buffer, chunk_.constData() + at, size_t(n));
  return n;
}

bool VideoProxyAsset::fetch(int64_t from, int64_t to) {
  // The old chunk is dropped first, so a failed fetch leaves nothing that read() could take for
  // valid data.
  chunkStart_ = -1;
  chunk_.clear();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  {
    // Testing closed_ and publishing the socket under one lock leaves no gap: close() either is
    // noticed here or finds a socket to shut down.
    std::lock_guard guard(lock_);
    if (closed_) {
      ::close(fd);
      return false;
    }
    socket_ = fd;
  }
  // Each exit after the socket is published goes through here once. socket_ is cleared under the
  // lock before the descriptor closes, so close() cannot shut down a reused number. A close() that
  // came meanwhile turns success into failure.
  auto done = [&](bool ok) {
    std::lock_guard guard(lock_);
    socket_ = -1;
    ::close(fd);
    return ok && !closed_;
  };
  const auto deadline = Clock::now() + kRequestTimeout;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
    return done(false);
  if (!waitFor(fd, POLLOUT, deadline)) return done(false);
  // Writability just means that the connection attempt has ended; SO_ERROR tells whether it
  // succeeded.
  int error = 0;
  socklen_t errorSize = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0 || error != 0) return done(false);

  // HTTP ranges include their last byte, so [0, 524288) is sent as 0-524287.
  const QByteArray last = QByteArray::number(to - 1);
  const QByteArray request = "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port_) +
                             "\r\nRange: bytes=" + QByteArray::number(from) + "-" + last +
                             "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  for (qsizetype sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that could end the process.
    const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return done(false);
    } else {
      return done(false);
    }
  }

  // The head, then exactly the expected body.
  const int64_t expected = to - from;
  QByteArray received;
  qsizetype headEnd = -1;
  QByteArray body;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLIN, deadline)) return done(false);
      continue;
    }
    if (n < 0) return done(false);
    if (n == 0) break;
    if (headEnd < 0) {
      received.append(buffer, n);
      // The search covers everything received so far, because the blank line can be split between
      // two recv calls.
      headEnd = received.indexOf("\r\n\r\n");
      if (headEnd < 0) {
        if (received.size() > kMaxHead) return done(false);
        continue;
      }
      const QList<QByteArray> lines = received.left(headEnd).split('\n');
      const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
      // A plain 200 would carry the resource from its beginning, so just 206 is accepted.
      if (status.size() < 2 || !status[0].startsWith("HTTP/1.") || status[1] != "206") return done(false);
      // With a count of 1000000 and from at 524288 this is "bytes 524288-999999/1000000". The
      // header must occur once and match exactly.
      const QByteArray range = "bytes " + QByteArray::number(from) + "-" + last + "/" + QByteArray::number(count_);
      bool rangeSeen = false;
      for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return done(false);
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-range") {
          if (rangeSeen || value != range) return done(false);
          rangeSeen = true;
        } else if (name == "content-length") {
          bool ok = false;
          // Content-Length may be absent, but if present it must equal the range length.
          if (value.toLongLong(&ok) != expected || !ok) return done(false);
        } else if (name == "content-encoding" || name == "transfer-encoding") {
          // Either header may mean that the body is not the plain bytes, for example chunk sizes
          // mixed into the data, which would break the counting below.
          return done(false);
        }
      }
      if (!rangeSeen) return done(false);
      // The recv that completes the head may already have brought the first body bytes.
      body = received.mid(headEnd + 4);
      received.clear();
    } else {
      body.append(buffer, n);
    }
    if (body.size() > expected) return done(false);
    if (body.size() == expected) break;
  }
  if (headEnd < 0 || body.size() != expected) return done(false);
  // The chunk is stored after done() has confirmed that no close() came in, so a closed source
  // gains no new data.
  if (!done(true)) return false;
  chunk_ = std::move(body);
  chunkStart_ = from;
  return true;
}

}  // namespace orlimar::video
