#pragma once

// Named method channels over a BinaryMessenger end.
//
// Caller:
//   MethodChannel channel("orlimar/distribution");                // App's end
//   Value caps = co_await channel.invokeMethod("capabilities");
//   // failures: PlatformException (error reply), NotImplementedException,
//   //           MissingHandlerException (no handler on the other end), CodecError
//
// Handler (a QCoro coroutine; it may co_await):
//   MethodChannel menu("orlimar/window_menu", BinaryMessenger::platform());
//   menu.setMethodCallHandler([this](MethodCall call) -> QCoro::Task<Value> {
//       if (call.method == "show") { show(); co_return Value(); }
//       throw NotImplementedException();
//   });
//
// The handler's answer becomes the reply: its value a success reply; a thrown
// PlatformException an error reply with its code, message and details;
// NotImplementedException the "not implemented" (empty) reply; any other
// exception an error reply with code "error" and the exception's text.
// The channel owns its registration: destroying the channel (or setting an
// empty handler) removes the handler it set. The messenger must outlive the
// channel. The handler is kept alive while
// a call runs.

#include "engine/async/future.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace orlimar::engine {

class MethodChannel {
 public:
  using Handler = std::function<QCoro::Task<Value>(MethodCall call)>;

  explicit MethodChannel(QString name, BinaryMessenger& messenger = BinaryMessenger::app());
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const QString& name() const noexcept { return name_; }
  BinaryMessenger& messenger() const noexcept { return messenger_; }

  Future<Value> invokeMethod(const QString& method, Value arguments = {}) const;

  void setMethodCallHandler(Handler handler);

 private:
  QString name_;
  BinaryMessenger& messenger_;
  quint64 registration_ = 0;  // the handler this channel set, if any
};

}  // namespace orlimar::engine
