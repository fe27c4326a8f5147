#pragma once

// The standard message codec: a self-describing, tag-based binary encoding of
// engine::Value, byte-compatible with the well-known standard codec.
//
//   tag 0 null, 1 true, 2 false, 3 int32, 4 int64, 6 float64 (8-aligned),
//   7 string (size + UTF-8), 8 uint8 list, 9 int32 list (4-aligned),
//   10 int64 list (8-aligned), 11 float64 list (8-aligned), 12 list,
//   13 map, 14 float32 list (4-aligned).
//   Sizes: < 254 in one byte; 254 + uint16; 255 + uint32. Little-endian.
//   Alignment pads with zero bytes up to a multiple of the element size,
//   counted from the start of the message.
//
// Decoding checks every bound and limits nesting; malformed input throws
// CodecError and never reads past the data.

#include "engine/channels/value.h"

#include <QByteArray>

#include <stdexcept>

namespace orlimar::engine {

class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StandardMessageCodec {
 public:
  // Lists and maps nested deeper than this are rejected when decoding.
  static constexpr int kMaxDepth = 128;

  static QByteArray encode(const Value& value);
  // An empty message decodes as null. Trailing bytes are an error.
  static Value decode(const QByteArray& message);

  // Appends one value to `out` (alignment counted from out's start).
  static void writeValue(QByteArray& out, const Value& value);

  // A byte value of at least this many bytes that runs to the end of the
  // message it is read from shares that message's buffer instead of a copy
  // (a bitmap in a reply reaches its caller without being copied again).
  static constexpr qsizetype kSharedBytesFrom = 64 * 1024;

  // Reads values one after the other from a message.
  class Reader {
   public:
    explicit Reader(const QByteArray& data) : data_(data) {}
    Value readValue();
    // One raw byte (e.g. an envelope's kind), not a tagged value.
    quint8 readByte();
    bool atEnd() const { return pos_ == data_.size(); }
    qsizetype position() const { return pos_; }

   private:
    Value readValue(int depth);
    quint32 readSize();
    const char* take(qsizetype n);
    void align(int alignment);
    template<typename T>
    T readScalar();
    static QByteArray sharedTail(const QByteArray& message, qsizetype start);

    const QByteArray& data_;
    qsizetype pos_ = 0;
  };
};

}  // namespace orlimar::engine
