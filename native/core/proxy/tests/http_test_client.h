// A plain blocking HTTP/1.1 client over a loopback socket, for the proxy's
// tests: sends raw request text and parses responses by Content-Length.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nla::proxy_test {

struct UrlParts {
  std::uint16_t port = 0;
  std::string path;  // "/<process token>/<url token>"
};

inline UrlParts splitUrl(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  UrlParts parts;
  if (url.rfind(prefix, 0) != 0) return parts;
  const auto slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return parts;
  parts.port = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  parts.path = url.substr(slash);
  return parts;
}

struct Response {
  int status = 0;                              // 0: no complete head arrived
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool complete = false;  // the whole body announced by Content-Length arrived

  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};  // a test never hangs on a silent server
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TestClient() { close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool sendRaw(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // "<method> <path> HTTP/1.1" with the right Host and any extra header lines.
  bool sendRequest(const std::string& method, const std::string& path, const std::string& extra = {}) {
    return sendRaw(method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n");
  }

  // Reads one response. `bodyLimit` stops after that many body bytes (the
  // rest stays unread).
  Response readResponse(bool headRequest = false, std::size_t bodyLimit = SIZE_MAX) {
    Response r;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    const std::string head = buffer_.substr(0, headEnd);
    buffer_.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12 || statusLine.rfind("HTTP/1.1 ", 0) != 0) return r;
    r.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const auto start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    const std::uint64_t length = headRequest || !r.has("content-length") ? 0 : std::stoull(r.header("content-length"));
    const std::uint64_t want = std::min<std::uint64_t>(length, bodyLimit);
    while (buffer_.size() < want)
      if (!fill()) break;
    const auto take = std::min<std::uint64_t>(want, buffer_.size());
    r.body = buffer_.substr(0, take);
    buffer_.erase(0, take);
    r.complete = r.body.size() == length;
    return r;
  }

  Response request(const std::string& method, const std::string& path, const std::string& extra = {}) {
    if (!sendRequest(method, path, extra)) return {};
    return readResponse(method == "HEAD");
  }

  // Reads whatever arrives within `ms`; false once the peer closed or failed.
  bool drainFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) received_ += static_cast<std::size_t>(n);
    return n > 0;
  }
  std::size_t received() const { return received_; }

  // True when the peer closes before anything more arrives.
  bool peerClosed() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // Reads until the peer closes; returns the byte count.
  std::size_t readToEnd() {
    std::size_t total = buffer_.size();
    buffer_.clear();
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) total += static_cast<std::size_t>(n);
    return total;
  }

 private:
  bool fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  std::size_t received_ = 0;
};

// Connections that never complete a request, as any local process could
// open them: every other one sends the start of a request head and stops.
class Flood {
 public:
  Flood() = default;
  ~Flood() {
    for (const int fd : fds_) ::close(fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Adds `count` connections to `port`; false when one could not be set up
  // within 5 s (a server that stopped accepting).
  bool open(std::uint16_t port, const std::string& path, int count) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const std::string partial =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nRange: by";
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds_.push_back(fd);
      timeval tv{5, 0};  // bounds connect() too
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      tv = {10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
      if (fds_.size() % 2 == 0 &&
          ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(partial.size()))
        return false;
    }
    return true;
  }

  std::size_t size() const { return fds_.size(); }
  // True when the server closed connection `i` (waits up to 10 s).
  bool closedByServer(std::size_t i) const {
    char c;
    return ::recv(fds_.at(i), &c, 1, 0) == 0;
  }

 private:
  std::vector<int> fds_;
};

}  // namespace nla::proxy_test
