/*
 * Turns a reply that carries no result into an exception pointer, which the header's templates
 * store in a promise or stream controller. The first byte of the reply picks the exception type,
 * and the bytes after it are read as its text or quoted in hex.
 */
#include "vault/bridge/native_call.h"

namespace orlimar::bridge {

std::exception_ptr notInitialisedError() {
  return std::make_exception_ptr(NativeStateError(QStringLiteral(
      "the native bridge has not been initialised: await NativeLib::instance().init() before any native call")));
}

std::exception_ptr replyFailure(const CallSpec& spec, const QByteArray& message) {
  const QString name = QString::fromLatin1(spec.name);
  try {
    // Checked first because the lines below read message[0] and pass size() - 1 as the payload
    // length.
    if (message.isEmpty())
      return std::make_exception_ptr(NativeProtocolError(QStringLiteral("empty reply to %1").arg(name)));
    const uint8_t action = static_cast<uint8_t>(message[0]);
    WireReader payload(message.constData() + 1, message.size() - 1);
    switch (action) {
      case 1:
        // Stream handlers pass a copy of the spec with this flag set to true, so for them action 1
        // is decoded as text.
        if (!spec.hasErrorDecoder)
          return std::make_exception_ptr(
              NativeProtocolError(QStringLiteral("an error message arrived for %1, which has no error decoder: %2")
                                      .arg(name, QString::fromLatin1(message.mid(1).toHex(' ')))));
        return std::make_exception_ptr(NativeCallException(payload.string()));
      case 2:
        return std::make_exception_ptr(
            NativeProtocolError(QStringLiteral("stream close marker on the call port of %1").arg(name)));
      case 3:
        return std::make_exception_ptr(NativePanicError(payload.string()));
      default:
        return std::make_exception_ptr(
            NativeProtocolError(QStringLiteral("Unsupported message (action=%1)").arg(action)));
    }
  } catch (...) {
    return std::current_exception();  // the payload itself was malformed
  }
}

}  // namespace orlimar::bridge
