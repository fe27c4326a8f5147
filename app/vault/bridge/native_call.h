// How one call and one stream travel: a single-use reply port per call, the
// request written straight into native memory and dispatched, the reply
// decoded on the UI thread. Streams get a second port whose messages feed
// an EventStream that buffers until someone listens.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "engine/async/event_stream.h"
#include "engine/async/future.h"
#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_lib_wire.h"
#include "vault/bridge/port_registry.h"
#include "vault/bridge/wire.h"

namespace orlimar {

namespace bridge {

struct CallSpec {
  int32_t id;
  const char* name;      // for messages, as in the interface file
  bool hasErrorDecoder;  // false: the native side never answers with an error
};

// The error of every call made before NativeLib::init().
std::exception_ptr notInitialisedError();

// The failure a non-success reply stands for: 1 NativeCallException (or a
// NativeProtocolError quoting the bytes when the call has no error decoder),
// 2 the close marker, 3 NativePanicError, anything else
// "Unsupported message (action=N)". Malformed payloads give the decode error.
std::exception_ptr replyFailure(const CallSpec& spec, const QByteArray& message);

template<class R>
void completeCall(engine::Promise<R>& promise, const CallSpec& spec, const std::function<R(WireReader&)>& decode,
                  QByteArray& message) {
  try {
    if (message.isEmpty() || static_cast<uint8_t>(message[0]) != 0) {
      promise.setException(replyFailure(spec, message));
      return;
    }
    WireReader reader(message, 1);
    if constexpr (std::is_void_v<R>)
      promise.setValue();
    else
      promise.setValue(decode(reader));  // bytes after the value are ignored
  } catch (...) {
    promise.setException(std::current_exception());
  }
}

// Feeds one sink message into the stream; true when it ended the stream.
template<class E>
bool deliverStreamMessage(engine::StreamController<E>& controller, const CallSpec& spec, const QByteArray& message) {
  if (!message.isEmpty() && static_cast<uint8_t>(message[0]) == 0) {
    try {
      WireReader reader(message.constData() + 1, message.size() - 1);
      controller.add(Codec<E>::read(reader));
      return false;
    } catch (...) {
      controller.addError(std::current_exception());
      return true;
    }
  }
  if (!message.isEmpty() && static_cast<uint8_t>(message[0]) == 2) {
    controller.close();
    return true;
  }
  controller.addError(replyFailure(CallSpec{spec.id, spec.name, true}, message));
  return true;
}

// A stream that has already failed with `error`. The stream keeps its end
// until it is listened to; a listener gets it on the next turn of the event
// loop, also when it listens to a temporary.
template<class E>
engine::EventStream<E> failedStream(std::exception_ptr error) {
  engine::StreamController<E> controller;
  controller.addError(std::move(error));
  return controller.stream();
}

}  // namespace bridge

// The runtime half of the API object: the generated NativeLibApiImpl calls
// these for every function.
class NativeLibApiImplPlatform {
 public:
  explicit NativeLibApiImplPlatform(std::shared_ptr<const NativeLibWire> wire) : wire_(std::move(wire)) {}
  virtual ~NativeLibApiImplPlatform() = default;
  NativeLibApiImplPlatform(const NativeLibApiImplPlatform&) = delete;
  NativeLibApiImplPlatform& operator=(const NativeLibApiImplPlatform&) = delete;

  const std::shared_ptr<const NativeLibWire>& wire() const noexcept { return wire_; }

  // One call: `encode(WireWriter&)` writes the receiver and the arguments;
  // `decode` reads the result (null for unit results). Never throws: every
  // failure, also while encoding, fails the future.
  template<class R, class Encode>
  engine::Future<R> executeNormal(const bridge::CallSpec& spec, Encode&& encode,
                                  std::function<R(bridge::WireReader&)> decode) {
    engine::Promise<R> promise;
    engine::Future<R> future = promise.future();
    auto& ports = bridge::PortRegistry::instance();
    const int64_t port =
        ports.open([promise, spec, decode = std::move(decode)](
                       QByteArray& message) mutable { bridge::completeCall<R>(promise, spec, decode, message); },
                   true);
    try {
      bridge::WireWriter writer(*wire_);
      encode(writer);
      writer.dispatch(spec.id, port);
    } catch (...) {
      ports.close(port);
      promise.setException(std::current_exception());
    }
    return future;
  }

  // One streaming call: `encode(WireWriter&, int64_t sinkPort)` writes the
  // arguments and the sink last. Returns the stream at once; it buffers
  // until listened to. Cancelling the subscription closes the sink port,
  // which the native job sees as a failed post.
  template<class E, class Encode>
  engine::EventStream<E> executeStream(const bridge::CallSpec& spec, Encode&& encode) {
    auto controller = std::make_shared<engine::StreamController<E>>();
    engine::EventStream<E> stream = controller->stream();
    auto& ports = bridge::PortRegistry::instance();
    auto sinkPort = std::make_shared<int64_t>(0);
    *sinkPort = ports.open(
        [controller, spec, sinkPort](const QByteArray& message) {
          if (bridge::deliverStreamMessage<E>(*controller, spec, message))
            bridge::PortRegistry::instance().close(*sinkPort);
        },
        false);
    const int64_t sink = *sinkPort;
    controller->setOnCancel([sink] { bridge::PortRegistry::instance().close(sink); });
    // The call's own reply is not the stream's outcome, but a request the
    // native side refused before its job started (it never reaches the
    // sink) must still end the stream.
    std::weak_ptr<engine::StreamController<E>> weak = controller;
    const int64_t callPort = ports.open(
        [weak, spec, sink](const QByteArray& message) {
          if (!message.isEmpty() && static_cast<uint8_t>(message[0]) == 0) return;
          if (auto c = weak.lock(); c && !c->isClosed()) {
            c->addError(bridge::replyFailure(bridge::CallSpec{spec.id, spec.name, true}, message));
            bridge::PortRegistry::instance().close(sink);
          }
        },
        true);
    try {
      bridge::WireWriter writer(*wire_);
      encode(writer, sink);
      writer.dispatch(spec.id, callPort);
    } catch (...) {
      ports.close(callPort);
      ports.close(sink);
      controller->addError(std::current_exception());
    }
    return stream;
  }

 private:
  std::shared_ptr<const NativeLibWire> wire_;
};

}  // namespace orlimar
