/*
 * Carries method calls over a named messenger channel, turning values into bytes on the way out
 * and reply bytes back into values or exceptions. An outgoing call is encoded and sent, and a
 * callback on the byte future settles the caller's Value future. An incoming message starts the
 * answer() coroutine, which decodes the call, awaits the handler and encodes the outcome, so
 * handler failures cross the channel as reply bytes. The registration id links installing a
 * handler to removing it again.
 */
#include "engine/channels/method_channel.h"

namespace orlimar::engine {

namespace {

QByteArray errorReply(const QString& code, const QString& message, const Value& details = {}) {
  return StandardMethodCodec::encodeErrorEnvelope(ErrorReply{code, message, details});
}

// Both parameters are taken by value so the coroutine frame owns them: a reference to the
// messenger's bytes could dangle once the handler suspends.
QCoro::Task<QByteArray> answer(std::shared_ptr<MethodChannel::Handler> handler, QByteArray message) {
  MethodCall call;
  try {
    call = StandardMethodCodec::decodeMethodCall(message);
  } catch (const std::exception& e) {
    co_return errorReply(QStringLiteral("error"), QString::fromUtf8(e.what()));
  }
  // The first matching clause wins, so the specific types must precede std::exception to keep the
  // empty reply and the error's own code and details.
  try {
    // `handler` (a parameter, so part of this frame) keeps the handler's
    // captures alive while its coroutine runs.
    const Value result = co_await (*handler)(std::move(call));
    co_return StandardMethodCodec::encodeSuccessEnvelope(result);
  } catch (const NotImplementedException&) {
    co_return QByteArray();
  } catch (const PlatformException& e) {
    co_return errorReply(e.code(), e.message(), e.details());
  } catch (const std::exception& e) {
    co_return errorReply(QStringLiteral("error"), QString::fromUtf8(e.what()));
  } catch (...) {
    co_return errorReply(QStringLiteral("error"), QStringLiteral("unknown exception"));
  }
}

}  // namespace

MethodChannel::MethodChannel(QString name, BinaryMessenger& messenger)
    : name_(std::move(name)), messenger_(messenger) {}

MethodChannel::~MethodChannel() {
  if (registration_) messenger_.removeMessageHandler(name_, registration_);
}

Future<Value> MethodChannel::invokeMethod(const QString& method, Value arguments) const {
  QByteArray message;
  try {
    message = StandardMethodCodec::encodeMethodCall(MethodCall{method, std::move(arguments)});
  } catch (...) {
    // Encoding failures arrive through the future, so callers handle them in the same place as
    // failed replies.
    return makeFailedFuture<Value>(std::current_exception());
  }
  Future<QByteArray> reply = messenger_.send(name_, message);
  Promise<Value> promise;
  Future<Value> result = promise.future();
  auto state = detail::FutureAccess::state(reply);
  // Copies the name and method instead of capturing `this`, so a reply may arrive after the
  // channel is destroyed.
  state->onFinished([state, promise, channel = name_, method]() mutable {
    if (state->error()) {
      promise.setException(state->error());
      return;
    }
    const QByteArray& bytes = *state->value();
    // Must come before decodeEnvelope(), which throws CodecError for an empty reply.
    if (StandardMethodCodec::isNotImplemented(bytes)) {
      promise.setException(NotImplementedException(channel, method));
      return;
    }
    try {
      auto envelope = StandardMethodCodec::decodeEnvelope(bytes);
      if (envelope.error) {
        promise.setException(PlatformException(channel, envelope.error->code, envelope.error->message,
                                               std::move(envelope.error->details)));
      } else {
        promise.setValue(std::move(*envelope.value));
      }
    } catch (...) {
      promise.setException(std::current_exception());
    }
  });
  return result;
}

void MethodChannel::setMethodCallHandler(Handler handler) {
  if (!handler) {
    if (registration_) messenger_.removeMessageHandler(name_, registration_);
    // Zero means nothing is registered, so the destructor does not remove the handler a second
    // time.
    registration_ = 0;
    return;
  }
  auto shared = std::make_shared<Handler>(std::move(handler));
  registration_ = messenger_.setMessageHandler(
      name_, [shared](const QByteArray& message) { return toFuture(answer(shared, message)); });
}

}  // namespace orlimar::engine
