#include "proxy/loopback_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "proxy/http_message.h"

namespace nla::proxy_detail {
namespace {

using namespace std::chrono_literals;

constexpr int kWorkers = 4;
constexpr int kMaxConnections = 64;
constexpr int kListenBacklog = 1024;  // absorbs bursts of connections between two polls
constexpr int kAcceptsPerPoll = 16;   // newcomers get a few polls to send their head before being replaced
constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kRecvPiece = 4096;
constexpr auto kIdleTimeout = 60s;       // keep-alive connection without a request
constexpr auto kHeadTimeout = 5s;        // from the first byte of a head to its end
constexpr auto kStallTimeout = 300s;     // parked response without any progress
constexpr auto kAcceptBackoff = 100ms;   // after running out of descriptors
constexpr int kWorkerWriteWaitMs = 200;  // a worker waits this long for room before parking
constexpr int kProbeTimeoutMs = 2000;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("media proxy: ") + what + " failed"); }

void signalEventFd(int fd) noexcept {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {}
}

const char* reasonPhrase(int status) noexcept {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------

ProxyItem::ProxyItem(MediaSourceFactory factory, std::string contentType)
    : factory_(std::move(factory)), contentType_(std::move(contentType)) {}

std::shared_ptr<MediaSource> ProxyItem::source() {
  MediaSourceFactory factory;
  {
    std::lock_guard lock(mutex_);
    if (released()) return nullptr;
    if (source_) return source_;
    factory = factory_;
  }
  // Opened without the lock, so that a release never waits for a slow open.
  std::shared_ptr<MediaSource> opened = factory ? factory() : nullptr;
  std::lock_guard lock(mutex_);
  if (released()) return nullptr;
  if (!source_) source_ = std::move(opened);
  return source_;
}

void ProxyItem::release() noexcept {
  released_.store(true, std::memory_order_release);
  MediaSourceFactory factory;
  std::shared_ptr<MediaSource> source;
  {
    std::lock_guard lock(mutex_);
    factory.swap(factory_);
    source.swap(source_);
  }
}

// ---------------------------------------------------------------------------

struct LoopbackServer::Conn {
  Conn(int socket, std::atomic<int>& counter, int pollerWakeFd) : fd(socket), count(counter), wakeFd(pollerWakeFd) {}
  ~Conn() {
    ::close(fd);
    // At the limit with every place serving a request the poller stops
    // accepting; let it know a place is free.
    if (count.fetch_sub(1, std::memory_order_relaxed) == kMaxConnections) signalEventFd(wakeFd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const int fd;
  std::atomic<int>& count;
  const int wakeFd;
  std::string in;               // received bytes not yet handled
  Clock::time_point headStart;  // first byte of the pending head
  Clock::time_point lastActivity;
  bool eof = false;  // the client sent all it will send

  // The response in progress.
  bool writing = false;
  std::string out;  // bytes to send before more of the body is read
  std::size_t outSent = 0;
  std::shared_ptr<ProxyItem> item;
  std::shared_ptr<MediaSource> source;
  std::uint64_t bodyPos = 0;
  std::uint64_t bodyEnd = 0;
  bool closeAfter = false;
};

LoopbackServer::LoopbackServer(std::string processToken, Lookup lookup)
    : processToken_(std::move(processToken)), lookup_(std::move(lookup)) {
  try {
    listenFd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listenFd_) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(listenFd_.get(), kListenBacklog) != 0) fail("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    port_ = ntohs(addr.sin_port);
    expectedHost_ = "127.0.0.1:" + std::to_string(port_);

    stopFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    wakeFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopFd_ || !wakeFd_) fail("eventfd");

    poller_ = std::thread([this] { pollerLoop(); });
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { workerLoop(); });
  } catch (...) {
    stop();
    throw;
  }
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() noexcept {
  std::call_once(stopOnce_, [this] {
    stopping_.store(true);
    if (stopFd_) signalEventFd(stopFd_.get());
    { std::lock_guard lock(queueMutex_); }
    queueCv_.notify_all();
    if (poller_.joinable()) poller_.join();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    queue_.clear();
    returned_.clear();
    listenFd_.reset();
    stopFd_.reset();
    wakeFd_.reset();
  });
}

void LoopbackServer::wake() noexcept {
  if (!stopping_.load()) signalEventFd(wakeFd_.get());
}

bool LoopbackServer::probe() const {
  if (stopping_.load() || listenerFailed_.load()) return false;
  int accepting = 0;
  socklen_t optLen = sizeof accepting;
  if (::getsockopt(listenFd_.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optLen) != 0 || !accepting) return false;

  const UniqueFd probeSocket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probeSocket) return true;  // cannot tell; the listener itself looked fine
  const int fd = probeSocket.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kProbeTimeoutMs) == 1) {
      int err = 0;
      socklen_t errLen = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
    }
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Poller

void LoopbackServer::pollerLoop() {
  std::vector<ConnPtr> parked;
  std::vector<pollfd> fds;
  Clock::time_point acceptPausedUntil{};

  while (!stopping_.load()) {
    {
      std::lock_guard lock(returnMutex_);
      for (auto& c : returned_) parked.push_back(std::move(c));
      returned_.clear();
    }

    // Drop connections whose time is up or whose URL was released, and find
    // the nearest deadline of the rest.
    auto now = Clock::now();
    Clock::time_point nearest = Clock::time_point::max();
    std::erase_if(parked, [&](const ConnPtr& c) {
      Clock::time_point deadline;
      if (c->writing) {
        if (c->item && c->item->released()) return true;
        deadline = c->lastActivity + kStallTimeout;
      } else {
        deadline = c->in.empty() ? c->lastActivity + kIdleTimeout : c->headStart + kHeadTimeout;
      }
      if (deadline <= now) return true;
      nearest = std::min(nearest, deadline);
      return false;
    });

    // At the limit a newcomer takes the place of the connection that has
    // waited longest for a request, so idle or half-sent heads never lock
    // clients out.
    const bool listening =
        !listenerFailed_.load() && now >= acceptPausedUntil &&
        (connections_.load(std::memory_order_relaxed) < kMaxConnections || longestWaiting(parked) != parked.end());
    if (!listening && !listenerFailed_.load() && acceptPausedUntil > now)
      nearest = std::min(nearest, acceptPausedUntil);

    fds.clear();
    fds.push_back({stopFd_.get(), POLLIN, 0});
    fds.push_back({wakeFd_.get(), POLLIN, 0});
    fds.push_back({listening ? listenFd_.get() : -1, POLLIN, 0});
    for (const auto& c : parked) fds.push_back({c->fd, static_cast<short>(c->writing ? POLLOUT : POLLIN), 0});

    int timeoutMs = -1;
    if (nearest != Clock::time_point::max()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR || errno == ENOMEM) continue;
      listenerFailed_.store(true);
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      while (::read(wakeFd_.get(), &count, sizeof count) > 0) {}
    }

    now = Clock::now();
    std::vector<ConnPtr> waiting;
    waiting.reserve(parked.size());
    for (std::size_t i = 0; i < parked.size(); ++i) {
      ConnPtr& c = parked[i];
      const short re = fds[3 + i].revents;
      if (!re) {
        waiting.push_back(std::move(c));
      } else if (c->writing) {
        if (!(re & POLLNVAL)) dispatch(std::move(c));  // errors surface in the worker's send
      } else if (readAvailable(*c, now)) {
        if (findHeadEnd(c->in) || c->in.size() > kMaxHead)
          dispatch(std::move(c));
        else
          waiting.push_back(std::move(c));
      }
      // Anything else is closed as `c` goes out of scope with `parked`.
    }
    parked = std::move(waiting);

    const short lre = fds[2].revents;
    if (fds[2].fd >= 0 && lre) {
      if (lre & (POLLERR | POLLHUP | POLLNVAL)) {
        listenerFailed_.store(true);
        continue;
      }
      for (int round = 0; round < kAcceptsPerPoll; ++round) {
        const bool full = connections_.load(std::memory_order_relaxed) >= kMaxConnections;
        const auto victim = full ? longestWaiting(parked) : parked.end();
        if (full && victim == parked.end()) break;  // every place serves a request
        const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            acceptPausedUntil = now + kAcceptBackoff;
            break;
          }
          listenerFailed_.store(true);
          break;
        }
        if (full) parked.erase(victim);  // closes it
        connections_.fetch_add(1, std::memory_order_relaxed);
        auto c = std::make_unique<Conn>(fd, connections_, wakeFd_.get());
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        c->lastActivity = now;
        // A client usually sends its request with the connection; taking it
        // at once keeps the newcomer from being pushed out by later ones.
        if (!readAvailable(*c, now)) continue;
        if (findHeadEnd(c->in) || c->in.size() > kMaxHead)
          dispatch(std::move(c));
        else
          parked.push_back(std::move(c));
      }
    }
  }
}

// The parked connection that has waited longest for its next request head:
// idle since its last response, or since the first byte of an unfinished
// head. Connections with a response in progress are never chosen.
auto LoopbackServer::longestWaiting(std::vector<ConnPtr>& parked) -> std::vector<ConnPtr>::iterator {
  const auto waitingSince = [](const Conn& c) { return c.in.empty() ? c.lastActivity : c.headStart; };
  auto best = parked.end();
  for (auto it = parked.begin(); it != parked.end(); ++it) {
    if ((*it)->writing) continue;
    if (best == parked.end() || waitingSince(**it) < waitingSince(**best)) best = it;
  }
  return best;
}

bool LoopbackServer::readAvailable(Conn& c, Clock::time_point now) {
  char buf[kRecvPiece];
  while (c.in.size() <= kMaxHead) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (c.in.empty()) c.headStart = now;
      c.in.append(buf, static_cast<std::size_t>(n));
      c.lastActivity = now;
      dropLeadingEmptyLines(c.in);
      continue;
    }
    if (n == 0) {  // the client closed its side; answer what it asked for
      c.eof = true;
      return findHeadEnd(c.in) != 0;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

void LoopbackServer::dispatch(ConnPtr c) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(c));
  }
  queueCv_.notify_one();
}

void LoopbackServer::park(ConnPtr c) {
  if (stopping_.load()) return;
  c->lastActivity = Clock::now();
  {
    std::lock_guard lock(returnMutex_);
    returned_.push_back(std::move(c));
  }
  signalEventFd(wakeFd_.get());
}

// ---------------------------------------------------------------------------
// Workers

void LoopbackServer::workerLoop() {
  for (;;) {
    ConnPtr c;
    {
      std::unique_lock lock(queueMutex_);
      queueCv_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
      if (stopping_.load()) return;
      c = std::move(queue_.front());
      queue_.pop_front();
    }
    serve(std::move(c));
  }
}

void LoopbackServer::serve(ConnPtr c) {
  for (;;) {
    if (c->writing) {
      switch (pump(*c)) {
        case Pump::Failed:
          return;  // closes the connection
        case Pump::Blocked:
          park(std::move(c));
          return;
        case Pump::Done:
          break;
      }
      c->writing = false;
      c->out.clear();
      c->outSent = 0;
      c->item.reset();
      c->source.reset();
      if (c->closeAfter) return;
    }
    dropLeadingEmptyLines(c->in);
    if (!findHeadEnd(c->in) && c->in.size() <= kMaxHead) {
      if (c->eof) return;
      if (!c->in.empty()) c->headStart = Clock::now();
      park(std::move(c));
      return;
    }
    startResponse(*c);
  }
}

void LoopbackServer::startResponse(Conn& c) {
  const auto simple = [&c](int status, std::string_view extra, bool close) {
    c.out = statusLine(status);
    c.out += extra;
    c.out += "Content-Length: 0\r\n";
    c.out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    c.outSent = 0;
    c.bodyPos = c.bodyEnd = 0;
    c.closeAfter = close;
    c.writing = true;
  };

  const std::size_t headLength = findHeadEnd(c.in);
  if (headLength == 0 || headLength > kMaxHead) return simple(431, {}, true);
  const std::string head = c.in.substr(0, headLength);
  c.in.erase(0, headLength);

  RequestHead req;
  switch (parseRequestHead(head, req)) {
    case HeadStatus::BadRequest:
      return simple(400, {}, true);
    case HeadStatus::VersionNotSupported:
      return simple(505, {}, true);
    case HeadStatus::Ok:
      break;
  }
  // Bodies are never expected; refusing them keeps request framing simple.
  if (req.hasBody || req.hostCount > 1) return simple(400, {}, true);
  if (!req.host || *req.host != expectedHost_) return simple(403, {}, true);
  // A page in any browser on this machine that learnt a URL cannot use it.
  if (fromOtherPage(req, "http://" + expectedHost_)) return simple(403, {}, true);
  const bool isHead = req.method == "HEAD";
  if (req.method != "GET" && !isHead) return simple(405, "Allow: GET, HEAD\r\n", true);
  const bool keepAlive = req.keepAlive();

  // "/<process token>/<url token>" and nothing else.
  const std::string_view target = req.target;
  if (target.size() != 66 || target[0] != '/' || target[33] != '/') return simple(404, {}, !keepAlive);
  const std::string_view processToken = target.substr(1, 32);
  const std::string_view urlToken = target.substr(34, 32);
  if (!isLowerHex32(processToken) || !isLowerHex32(urlToken) ||
      sodium_memcmp(processToken.data(), processToken_.data(), 32) != 0)
    return simple(404, {}, !keepAlive);

  std::shared_ptr<ProxyItem> item = lookup_(urlToken);
  if (!item) return simple(404, {}, !keepAlive);
  std::shared_ptr<MediaSource> source;
  std::uint64_t size = 0;
  try {
    source = item->source();
    if (source) size = source->size();
  } catch (...) {
    return simple(500, {}, true);
  }
  if (!source) return simple(404, {}, !keepAlive);

  // Range handling is defined for GET only; a HEAD describes the whole item.
  const ByteRange range = resolveRange(isHead ? std::nullopt : req.range, size);
  const std::string total = std::to_string(size);
  if (range.kind == ByteRange::Unsatisfiable)
    return simple(416, "Content-Range: bytes */" + total + "\r\nAccept-Ranges: bytes\r\n", !keepAlive);

  const bool partial = range.kind == ByteRange::Partial;
  const std::uint64_t first = partial ? range.first : 0;
  const std::uint64_t end = partial ? range.last + 1 : size;
  c.out = statusLine(partial ? 206 : 200);
  c.out += "Content-Type: " + item->contentType() + "\r\n";
  c.out += "Content-Length: " + std::to_string(end - first) + "\r\n";
  if (partial)
    c.out += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(range.last) + "/" + total + "\r\n";
  c.out += "Accept-Ranges: bytes\r\n";
  c.out += "Cache-Control: no-store\r\n";
  c.out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  c.outSent = 0;
  c.item = std::move(item);
  c.source = std::move(source);
  c.bodyPos = isHead ? end : first;
  c.bodyEnd = end;
  c.closeAfter = !keepAlive;
  c.writing = true;
}

LoopbackServer::Pump LoopbackServer::pump(Conn& c) {
  for (;;) {
    if (stopping_.load()) return Pump::Failed;
    if (c.outSent < c.out.size()) {
      const auto n = sendSome(c, reinterpret_cast<const std::uint8_t*>(c.out.data()) + c.outSent,
                              c.out.size() - c.outSent, c.bodyPos < c.bodyEnd);
      if (n < 0) return Pump::Failed;
      if (n == 0) return Pump::Blocked;
      c.outSent += static_cast<std::size_t>(n);
      continue;
    }
    c.out.clear();
    c.outSent = 0;
    if (c.bodyPos >= c.bodyEnd) return Pump::Done;
    if (c.item->released()) return Pump::Failed;

    // The rest of the body in one read of the source, so its read-ahead runs
    // on for the whole response; the source bounds what it holds in memory.
    // Pieces are sent straight from the source. When the client stops
    // reading, the unsent rest of a piece is kept in `out` and the read ends
    // there (the next pump reads on from where it stopped).
    const std::uint64_t readEnd = c.bodyEnd;
    std::uint64_t pos = c.bodyPos;
    bool failed = false;
    bool blocked = false;
    try {
      c.source->read(pos, readEnd, [&](const std::uint8_t* data, std::size_t length) {
        if (failed || blocked) return false;
        if (length > readEnd - pos) {  // more than asked for: the length sent would be wrong
          failed = true;
          return false;
        }
        std::size_t sent = 0;
        while (sent < length) {
          const auto n = sendSome(c, data + sent, length - sent, false);
          if (n < 0) {
            failed = true;
            return false;
          }
          if (n == 0) {
            c.out.assign(reinterpret_cast<const char*>(data + sent), length - sent);
            blocked = true;
            break;
          }
          sent += static_cast<std::size_t>(n);
        }
        pos += length;
        return !blocked && !stopping_.load() && !c.item->released();
      });
    } catch (...) {
      return Pump::Failed;
    }
    c.bodyPos = pos;
    if (failed) return Pump::Failed;
    if (blocked) return Pump::Blocked;
    // A source that ended early cannot fill the promised length.
    if (pos != readEnd && !stopping_.load() && !c.item->released()) return Pump::Failed;
  }
}

// Bytes sent (> 0), 0 when the socket stayed full for the worker's short wait,
// -1 when the connection failed.
int LoopbackServer::sendSome(Conn& c, const std::uint8_t* data, std::size_t length, bool more) {
  const std::size_t piece = std::min<std::size_t>(length, 1u << 30);
  for (;;) {
    const ssize_t n = ::send(c.fd, data, piece, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitWritable(c)) return 0;
      continue;
    }
    return -1;
  }
}

bool LoopbackServer::waitWritable(const Conn& c) {
  pollfd p[2] = {{c.fd, POLLOUT, 0}, {stopFd_.get(), POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, kWorkerWriteWaitMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && p[1].revents == 0 && p[0].revents != 0;
  }
}

}  // namespace nla::proxy_detail
