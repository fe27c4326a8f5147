#include "vault/bridge/port_registry.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <QtDebug>

#include <cstring>

#include "engine/ui/secret_text.h"
#include "vault/bridge/nla_message.h"

namespace orlimar::bridge {

namespace {

// Messages at least this large are wiped off the UI thread.
constexpr qsizetype kWipeApartBytes = qsizetype(1) << 20;

}  // namespace

PortRegistry& PortRegistry::instance() {
  static PortRegistry* registry = new PortRegistry;  // outlives every late post
  return *registry;
}

int64_t PortRegistry::open(Handler handler, bool singleUse) {
  std::lock_guard lock(mutex_);
  const int64_t port = next_++;
  ports_.emplace(port, std::make_pair(std::make_shared<Handler>(std::move(handler)), singleUse));
  return port;
}

void PortRegistry::close(int64_t port) {
  std::shared_ptr<Handler> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  dropped = std::move(it->second.first);
  ports_.erase(it);
}

bool PortRegistry::isOpen(int64_t port) const {
  std::lock_guard lock(mutex_);
  return ports_.count(port) != 0;
}

size_t PortRegistry::openPorts() const {
  std::lock_guard lock(mutex_);
  return ports_.size();
}

bool PortRegistry::post(int64_t port, void* message) {
  const auto* m = static_cast<const NlaPostedMessage*>(message);
  if (!m || m->len < 0 || (m->len > 0 && !m->data)) return false;
  auto& self = instance();
  if (!self.isOpen(port)) return false;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  QByteArray copy(reinterpret_cast<const char*>(m->data), static_cast<qsizetype>(m->len));
  QMetaObject::invokeMethod(
      app, [port, copy = std::move(copy)]() mutable { instance().deliver(port, std::move(copy)); },
      Qt::QueuedConnection);
  return true;
}

void PortRegistry::deliver(int64_t port, QByteArray message) {
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(port);
    if (it != ports_.end()) {
      handler = it->second.first;
      if (it->second.second) ports_.erase(it);
    }
  }
  if (handler) {
    try {
      (*handler)(message);
    } catch (const std::exception& e) {
      qWarning("bridge: a port handler failed: %s", e.what());
    }
  }
  // Replies may carry plaintext: wipe our copy once it has been decoded. A
  // large one (a whole file read) is wiped and let go on a worker, so the
  // UI thread does not spend its frames on it.
  if (message.isEmpty()) return;
  if (message.size() < kWipeApartBytes || !message.isDetached()) {
    engine::wipeBytes(message.data(), static_cast<size_t>(message.size()));
    return;
  }
  QThreadPool::globalInstance()->start(
      [held = std::move(message)]() mutable { engine::wipeBytes(held.data(), static_cast<size_t>(held.size())); });
}

}  // namespace orlimar::bridge
