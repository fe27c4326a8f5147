/*
 * Carries byte messages from one end to the handler registered on the linked end. send() posts a
 * call to the UI thread, which looks up the handler there and passes its outcome on to the
 * sender's promise. The two ends refer to each other weakly, so neither keeps the other alive, and
 * each guards its own state with its own mutex.
 */
#include "engine/channels/binary_messenger.h"

#include "engine/channels/channel_errors.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace orlimar::engine {

struct BinaryMessenger::Core {
  struct Registration {
    QString channel;
    quint64 id;
    MessageHandler handler;
  };

  mutable std::mutex mutex;
  std::vector<Registration> handlers;  // in registration order
  quint64 nextId = 0;
  std::weak_ptr<Core> peer;

  // Returns a copy, so the caller runs the handler without holding the mutex and the handler may
  // itself register or remove handlers.
  MessageHandler handlerFor(const QString& channel) const {
    std::lock_guard lock(mutex);
    for (const auto& r : handlers) {
      if (r.channel == channel) return r.handler;
    }
    return {};
  }

  std::shared_ptr<Core> lockedPeer() const {
    std::lock_guard lock(mutex);
    return peer.lock();
  }

  void setPeer(std::weak_ptr<Core> p) {
    std::lock_guard lock(mutex);
    peer = std::move(p);
  }
};

namespace {

struct ApplicationPair {
  BinaryMessenger app;
  BinaryMessenger platform;
  ApplicationPair() { BinaryMessenger::link(app, platform); }
};

ApplicationPair& applicationPair() {
  static ApplicationPair pair;
  return pair;
}

}  // namespace

BinaryMessenger::BinaryMessenger() : core_(std::make_shared<Core>()) {}

BinaryMessenger::~BinaryMessenger() {
  if (auto peer = core_->lockedPeer()) {
    std::lock_guard lock(peer->mutex);
    // Clears the back link only if it still points here; a peer that was linked elsewhere keeps
    // its new partner. lockedPeer() has released this end's mutex by now, so the two mutexes are
    // never held together.
    if (peer->peer.lock() == core_) peer->peer.reset();
  }
}

BinaryMessenger& BinaryMessenger::app() { return applicationPair().app; }

BinaryMessenger& BinaryMessenger::platform() { return applicationPair().platform; }

// Earlier partners are detached first. If a was linked to c, c loses its link and its later sends
// fail for want of a handler.
void BinaryMessenger::link(BinaryMessenger& a, BinaryMessenger& b) {
  for (BinaryMessenger* m : {&a, &b}) {
    if (auto old = m->core_->lockedPeer()) {
      std::lock_guard lock(old->mutex);
      if (old->peer.lock() == m->core_) old->peer.reset();
    }
  }
  a.core_->setPeer(b.core_);
  b.core_->setPeer(a.core_);
}

quint64 BinaryMessenger::setMessageHandler(const QString& channel, MessageHandler handler) {
  std::lock_guard lock(core_->mutex);
  auto& handlers = core_->handlers;
  auto it = std::find_if(handlers.begin(), handlers.end(), [&](const auto& r) { return r.channel == channel; });
  if (!handler) {
    if (it != handlers.end()) handlers.erase(it);
    return 0;
  }
  // Ids start at 1, which leaves 0 to mean "removed". A replacement gets a new id but keeps its
  // place in the list.
  const quint64 id = ++core_->nextId;
  if (it != handlers.end()) {
    it->id = id;
    it->handler = std::move(handler);
  } else {
    handlers.push_back({channel, id, std::move(handler)});
  }
  return id;
}

// With id 1 replaced by id 2, a late removal with 1 matches nothing and the newer handler stays.
void BinaryMessenger::removeMessageHandler(const QString& channel, quint64 registrationId) {
  std::lock_guard lock(core_->mutex);
  std::erase_if(core_->handlers, [&](const auto& r) { return r.channel == channel && r.id == registrationId; });
}

bool BinaryMessenger::hasHandler(const QString& channel) const { return static_cast<bool>(core_->handlerFor(channel)); }

QStringList BinaryMessenger::registeredChannels() const {
  std::lock_guard lock(core_->mutex);
  QStringList names;
  for (const auto& r : core_->handlers) names << r.channel;
  return names;
}

Future<QByteArray> BinaryMessenger::send(const QString& channel, const QByteArray& message) {
  Promise<QByteArray> promise;
  Future<QByteArray> reply = promise.future();
  // The target is fixed now, but its handler is looked up on delivery: one registered between the
  // two still gets the message, and a peer destroyed meanwhile counts as having none.
  std::weak_ptr<Core> peer = core_->lockedPeer();
  // QByteArray has value semantics (copy on write): neither side can see
  // the other's later changes.
  QByteArray bytes = message;
  detail::postToUiThread([peer, channel, bytes, promise]() mutable {
    auto target = peer.lock();
    MessageHandler handler = target ? target->handlerFor(channel) : MessageHandler();
    if (!handler) {
      promise.setException(MissingHandlerException(channel));
      return;
    }
    try {
      Future<QByteArray> answer = handler(bytes);
      auto state = detail::FutureAccess::state(answer);
      // Caught below, so the sender's future fails instead of staying unfinished.
      if (!state) throw std::logic_error("message handler returned an invalid future");
      state->onFinished([state, promise]() mutable {
        if (state->error())
          promise.setException(state->error());
        else
          promise.setValue(*state->value());
      });
    } catch (...) {
      promise.setException(std::current_exception());
    }
  });
  return reply;
}

}  // namespace orlimar::engine
