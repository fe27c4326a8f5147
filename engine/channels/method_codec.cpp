/*
 * Builds and parses the byte layouts for method calls and their replies, leaving the individual
 * values to the standard message codec. Writers append consecutive values to one buffer, and the
 * decoders read them back in the same order through a single Reader. That shared position matters
 * because the value codec pads relative to the start of the whole message. Decoders reject
 * leftover bytes, so a message has to match its layout exactly.
 */
#include "engine/channels/method_codec.h"

namespace orlimar::engine {

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  QByteArray out;
  StandardMessageCodec::writeValue(out, Value(call.method));
  StandardMessageCodec::writeValue(out, call.arguments);
  return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray& message) {
  StandardMessageCodec::Reader reader(message);
  Value method = reader.readValue();
  if (!method.isString()) throw CodecError("method codec: the method name is not a string");
  Value arguments = reader.readValue();
  // Arguments are always present on the wire, as a null value if there are none, so anything
  // beyond them is malformed.
  if (!reader.atEnd()) throw CodecError("method codec: trailing bytes after the method call");
  return {method.toString(), std::move(arguments)};
}

QByteArray StandardMethodCodec::encodeSuccessEnvelope(const Value& result) {
  QByteArray out;
  // Even a null result gives two bytes, this 0 and the null tag 0, so a success never looks like
  // the empty not-implemented reply.
  out.append('\0');
  StandardMessageCodec::writeValue(out, result);
  return out;
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const ErrorReply& error) {
  QByteArray out;
  out.append('\x01');
  StandardMessageCodec::writeValue(out, Value(error.code));
  // Only a null QString becomes a null value; an empty but non-null message is sent as a string of
  // size 0.
  StandardMessageCodec::writeValue(out, error.message.isNull() ? Value() : Value(error.message));
  StandardMessageCodec::writeValue(out, error.details);
  return out;
}

StandardMethodCodec::Envelope StandardMethodCodec::decodeEnvelope(const QByteArray& reply) {
  if (reply.isEmpty()) throw CodecError("method codec: empty reply envelope");
  StandardMessageCodec::Reader reader(reply);
  const quint8 kind = reader.readByte();
  Envelope envelope;
  if (kind == 0) {
    envelope.value = reader.readValue();
  } else if (kind == 1) {
    const Value code = reader.readValue();
    const Value message = reader.readValue();
    Value details = reader.readValue();
    if (!code.isString() || !(message.isNull() || message.isString()))
      throw CodecError("method codec: malformed error envelope");
    // The three required values may end the reply; one further value is read and type-checked,
    // then dropped.
    if (!reader.atEnd()) {
      // Newer peers append a stack trace (string or null).
      const Value stackTrace = reader.readValue();
      if (!(stackTrace.isNull() || stackTrace.isString())) throw CodecError("method codec: malformed error envelope");
    }
    envelope.error = ErrorReply{code.toString(), message.isNull() ? QString() : message.toString(), std::move(details)};
  } else {
    throw CodecError("method codec: unknown reply envelope kind " + std::to_string(kind));
  }
  if (!reader.atEnd()) throw CodecError("method codec: trailing bytes after the reply envelope");
  return envelope;
}

}  // namespace orlimar::engine
