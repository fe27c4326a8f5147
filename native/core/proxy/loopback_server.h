// The media proxy's HTTP/1.1 server on 127.0.0.1.
//
// One poller thread owns the listening socket and every connection that waits
// for the client: for its next request head (read without blocking into the
// connection's buffer) or for room to send the rest of a response. A connection
// moves to the worker pool only when a complete head is buffered or the socket
// can take more bytes, so a slow, idle or stalled client never holds a worker.
// Workers parse, look the URL up, read the source and send as it comes;
// when a client stops reading for a moment they park the connection with the
// poller again instead of waiting. At the connection limit a new client takes
// the place of the one that has waited longest for a request (idle, or with
// an unfinished head), so sockets that send nothing cannot lock others out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/media_proxy.h"
#include "storage/fs.h"

namespace nla::proxy_detail {

// One registered URL: its source (opened on first use) and content type.
class ProxyItem {
 public:
  ProxyItem(MediaSourceFactory factory, std::string contentType);

  // The source; null when the factory gave none or the item was released.
  // Rethrows a factory failure (the next call asks the factory again).
  std::shared_ptr<MediaSource> source();
  const std::string& contentType() const noexcept { return contentType_; }

  bool released() const noexcept { return released_.load(std::memory_order_acquire); }
  // Drops the factory and the source; responses in progress stop after the piece being sent.
  void release() noexcept;

 private:
  std::mutex mutex_;
  MediaSourceFactory factory_;
  std::shared_ptr<MediaSource> source_;
  const std::string contentType_;
  std::atomic<bool> released_{false};
};

class LoopbackServer {
 public:
  // Finds the item of a url token; null when there is none.
  using Lookup = std::function<std::shared_ptr<ProxyItem>(std::string_view urlToken)>;

  // Binds 127.0.0.1 on an ephemeral port and starts the threads. Requests must
  // carry `processToken` as their first path segment. Throws std::runtime_error.
  LoopbackServer(std::string processToken, Lookup lookup);
  ~LoopbackServer();  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }

  // True while the listener works: it has reported no failure and a loopback
  // connection to its port succeeds.
  bool probe() const;

  // Asks the poller to look at its parked connections again (after a release).
  void wake() noexcept;

  // Stops every thread and closes every connection; responses in progress are
  // cut. Idempotent.
  void stop() noexcept;

 private:
  struct Conn;
  using ConnPtr = std::unique_ptr<Conn>;
  using Clock = std::chrono::steady_clock;
  enum class Pump { Done, Blocked, Failed };

  void pollerLoop();
  bool readAvailable(Conn& c, Clock::time_point now);  // false: close the connection
  static std::vector<ConnPtr>::iterator longestWaiting(std::vector<ConnPtr>& parked);
  void park(ConnPtr c);      // worker → poller
  void dispatch(ConnPtr c);  // poller → worker
  void workerLoop();
  void serve(ConnPtr c);
  void startResponse(Conn& c);
  Pump pump(Conn& c);
  int sendSome(Conn& c, const std::uint8_t* data, std::size_t length, bool more);
  bool waitWritable(const Conn& c);

  const std::string processToken_;
  const Lookup lookup_;
  std::string expectedHost_;
  std::uint16_t port_ = 0;
  UniqueFd listenFd_;
  UniqueFd stopFd_;  // eventfd, written once on stop and never drained
  UniqueFd wakeFd_;  // eventfd, drained by the poller

  std::atomic<bool> stopping_{false};
  std::atomic<bool> listenerFailed_{false};
  std::atomic<int> connections_{0};

  std::mutex returnMutex_;
  std::vector<ConnPtr> returned_;  // parked by workers, not yet picked up by the poller

  std::mutex queueMutex_;
  std::condition_variable queueCv_;
  std::deque<ConnPtr> queue_;  // ready for a worker

  std::thread poller_;
  std::vector<std::thread> workers_;
  std::once_flag stopOnce_;
};

}  // namespace nla::proxy_detail
