#pragma once

// Byte messages between App and the runner over named channels.
//
// There are two ends: App's (BinaryMessenger::app()) and the runner's
// (BinaryMessenger::platform()). Each end registers handlers for the channel
// names it serves; send() on one end reaches the handler registered under the
// same name on the other end. Tests link their own pair with link().
//
// - The handler runs by a queued call on the UI thread, never inside send().
// - The reply (the handler's future) reaches the sender asynchronously.
// - send() to a name without a handler on the other end fails with
//   MissingHandlerException; a handler's failure (exception or failed future)
//   fails the send with that exception.
// - Bytes are copied across; neither end keeps a reference into the other's.
// - Use on the UI thread.

#include "engine/async/future.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace orlimar::engine {

class BinaryMessenger {
 public:
  using MessageHandler = std::function<Future<QByteArray>(const QByteArray& message)>;

  BinaryMessenger();
  ~BinaryMessenger();  // unlinks; later sends from the peer fail with MissingHandlerException
  BinaryMessenger(const BinaryMessenger&) = delete;
  BinaryMessenger& operator=(const BinaryMessenger&) = delete;

  // The application's two linked ends.
  static BinaryMessenger& app();
  static BinaryMessenger& platform();

  // Links two ends (unlinking each from an earlier peer).
  static void link(BinaryMessenger& a, BinaryMessenger& b);

  // Registers (or replaces) the handler for `channel` on this end; an empty
  // handler removes it. Returns an id for removeMessageHandler (0 when
  // the handler was removed).
  quint64 setMessageHandler(const QString& channel, MessageHandler handler);
  // Removes the handler of `channel` only if it is still the one that got
  // `registrationId`.
  void removeMessageHandler(const QString& channel, quint64 registrationId);
  bool hasHandler(const QString& channel) const;
  // Channels with a handler on this end, in the order they were registered.
  QStringList registeredChannels() const;

  // Sends `message` to the other end's handler for `channel`.
  Future<QByteArray> send(const QString& channel, const QByteArray& message);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace orlimar::engine
