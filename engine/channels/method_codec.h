#pragma once

// Method-call and reply envelopes over the standard message codec.
//
//   call:            method name (string value), then the argument value
//   success reply:   byte 0, then the result value
//   error reply:     byte 1, then code (string), message (string or null),
//                    details (any value) [, stack trace (string or null)]
//   not implemented: an empty reply

#include "engine/channels/standard_codec.h"
#include "engine/channels/value.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace orlimar::engine {

struct MethodCall {
  QString method;
  Value arguments;
};

struct ErrorReply {
  QString code;
  QString message;  // empty when the reply carried null
  Value details;
};

class StandardMethodCodec {
 public:
  static QByteArray encodeMethodCall(const MethodCall& call);
  // CodecError when the bytes are not a method call.
  static MethodCall decodeMethodCall(const QByteArray& message);

  static QByteArray encodeSuccessEnvelope(const Value& result);
  static QByteArray encodeErrorEnvelope(const ErrorReply& error);

  // The decoded reply: exactly one of a value or an error. Use
  // isNotImplemented() first: an empty reply is neither.
  struct Envelope {
    std::optional<Value> value;
    std::optional<ErrorReply> error;
  };
  static bool isNotImplemented(const QByteArray& reply) { return reply.isEmpty(); }
  // CodecError on a malformed (non-empty) reply.
  static Envelope decodeEnvelope(const QByteArray& reply);
};

}  // namespace orlimar::engine
