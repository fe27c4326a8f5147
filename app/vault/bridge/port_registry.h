// Receive ports for native replies. The native core posts from any thread;
// post() copies the message and queues it onto the UI thread, where the
// port's handler runs. A single-use port closes with its first message.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orlimar::bridge {

class PortRegistry {
 public:
  // The message is the handler's to take (a reply's bytes may be moved out
  // of it); what is left of it is wiped after the handler returns.
  using Handler = std::function<void(QByteArray& message)>;

  static PortRegistry& instance();

  // Opens a port whose messages go to `handler` (on the UI thread).
  int64_t open(Handler handler, bool singleUse);
  // Messages that are still queued for the port are dropped.
  void close(int64_t port);
  bool isOpen(int64_t port) const;
  size_t openPorts() const;

  // The post function handed to the native library: copies the message and
  // queues it; false when the port is closed or there is no event loop.
  static bool post(int64_t port, void* message);

 private:
  PortRegistry() = default;
  void deliver(int64_t port, QByteArray message);

  mutable std::mutex mutex_;
  std::unordered_map<int64_t, std::pair<std::shared_ptr<Handler>, bool>> ports_;
  int64_t next_ = 1;
};

}  // namespace orlimar::bridge
