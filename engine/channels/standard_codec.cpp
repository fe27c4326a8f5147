/*
 * Serialises Value trees to a tagged binary format and parses them back. Each value is a tag byte
 * followed by its payload, and lists and maps recurse into the same routine for their elements.
 * Writer and Reader must agree on three things: little-endian scalars, the variable-length size
 * prefix, and padding counted from the start of the message. The Reader moves one position forward
 * through take(), which does the bounds check for reads and skips, and malformed input ends in a
 * CodecError.
 */
#include "engine/channels/standard_codec.h"

#include "engine/platform/text_codec.h"

#include <QtEndian>

#include <cstring>
#include <limits>

namespace orlimar::engine {

namespace {

// These numbers are the wire format, so changing one breaks exchange with existing peers. 5 has no
// entry here and is rejected on reading as an unknown tag.
enum Tag : quint8 {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

void writeByte(QByteArray& out, quint8 b) { out.append(static_cast<char>(b)); }

// Appends the value in little-endian order whatever the host's order. Floating-point values are
// first copied into an integer of the same width, so that their bits are reordered without any
// numeric conversion.
template<typename T>
void writeScalar(QByteArray& out, T value) {
  char bytes[sizeof(T)];
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 8, quint64, quint32>;
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    qToLittleEndian(bits, bytes);
  } else {
    qToLittleEndian(value, bytes);
  }
  out.append(bytes, sizeof bytes);
}

// Sizes below 254 take one byte; 254 and 255 are markers for a 16-bit or 32-bit size that follows.
// For example, 253 is written as 253, 300 as 254, 44, 1, and 70000 as 255, 112, 17, 1, 0.
void writeSize(QByteArray& out, qsizetype size) {
  if (size < 0 || static_cast<quint64>(size) > std::numeric_limits<quint32>::max())
    throw CodecError("value too large for the message codec");
  if (size < 254) {
    writeByte(out, static_cast<quint8>(size));
  } else if (size <= 0xffff) {
    writeByte(out, 254);
    writeScalar(out, static_cast<quint16>(size));
  } else {
    writeByte(out, 255);
    writeScalar(out, static_cast<quint32>(size));
  }
}

// Pads with zeros up to a multiple of `alignment`, counted from the start of `out`. At size 10
// with alignment 8 it adds 6 bytes. `out` must therefore hold the message from its first byte, or
// Reader::align() will skip a different amount.
void writeAlignment(QByteArray& out, int alignment) {
  const qsizetype mod = out.size() % alignment;
  if (mod != 0) out.append(alignment - mod, '\0');
}

template<typename T>
void writeTypedList(QByteArray& out, quint8 tag, const std::vector<T>& list) {
  writeByte(out, tag);
  writeSize(out, static_cast<qsizetype>(list.size()));
  // Padding follows the size and is written even for an empty list, because the Reader aligns
  // before it looks at the count.
  writeAlignment(out, sizeof(T));
  out.reserve(out.size() + static_cast<qsizetype>(list.size() * sizeof(T)));
  for (T v : list) writeScalar(out, v);
}

}  // namespace

QByteArray StandardMessageCodec::encode(const Value& value) {
  QByteArray out;
  writeValue(out, value);
  return out;
}

Value StandardMessageCodec::decode(const QByteArray& message) {
  // An empty message decodes to null, although encode() writes null as one tag byte.
  if (message.isEmpty()) return {};
  Reader reader(message);
  Value value = reader.readValue();
  if (!reader.atEnd()) throw CodecError("message codec: trailing bytes after the value");
  return value;
}

// Appends to `out` without clearing it, which lets the method codec place several values after one
// another.
void StandardMessageCodec::writeValue(QByteArray& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      writeByte(out, kNull);
      break;
    case Value::Type::Bool:
      writeByte(out, value.toBool() ? kTrue : kFalse);
      break;
    case Value::Type::Int: {
      const std::int64_t v = value.toInt();
      // The smallest fitting width is chosen: 2147483647 takes a tag and 4 bytes, 2147483648 a tag
      // and 8. Both read back as the same kind of integer Value.
      if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
        writeByte(out, kInt32);
        writeScalar(out, static_cast<qint32>(v));
      } else {
        writeByte(out, kInt64);
        writeScalar(out, static_cast<qint64>(v));
      }
      break;
    }
    case Value::Type::Double:
      writeByte(out, kFloat64);
      // In a message holding just a double, the tag sits at 0, seven zeros follow and the number
      // starts at 8, giving 16 bytes.
      writeAlignment(out, 8);
      writeScalar(out, value.toDouble());
      break;
    case Value::Type::String: {
      // The size prefix counts UTF-8 bytes, not QString units, so the conversion has to come
      // first: "é" has length 1 but is written with size 2.
      const QByteArray utf8 = value.toString().toUtf8();
      writeByte(out, kString);
      writeSize(out, utf8.size());
      out.append(utf8);
      break;
    }
    case Value::Type::Bytes: {
      const QByteArray& bytes = value.toBytes();
      writeByte(out, kUint8List);
      writeSize(out, bytes.size());
      out.append(bytes);
      break;
    }
    case Value::Type::Int32List:
      writeTypedList(out, kInt32List, value.toInt32List());
      break;
    case Value::Type::Int64List:
      writeTypedList(out, kInt64List, value.toInt64List());
      break;
    case Value::Type::Float32List:
      writeTypedList(out, kFloat32List, value.toFloat32List());
      break;
    case Value::Type::Float64List:
      writeTypedList(out, kFloat64List, value.toFloat64List());
      break;
    case Value::Type::List: {
      const auto& list = value.toList();
      writeByte(out, kList);
      writeSize(out, static_cast<qsizetype>(list.size()));
      for (const Value& item : list) writeValue(out, item);
      break;
    }
    case Value::Type::Map: {
      const auto& map = value.toMap();
      writeByte(out, kMap);
      writeSize(out, static_cast<qsizetype>(map.size()));
      // Entries keep the map's own iteration order, and keys may be any value the codec can write.
      for (const auto& [k, v] : map) {
        writeValue(out, k);
        writeValue(out, v);
      }
      break;
    }
  }
}

// The bytes from `start` to the end of the message, sharing its buffer
// (copy on write keeps either side from seeing the other's changes; the
// message's own terminating zero ends them too). A message over bytes it
// does not own is copied from.
QByteArray StandardMessageCodec::Reader::sharedTail(const QByteArray& message, qsizetype start) {
  QByteArray out = message;
  QByteArray::DataPointer& d = out.data_ptr();
  if (!d.d_ptr()) return QByteArray(message.constData() + start, message.size() - start);
  // Only the view moves; the reference still covers the whole buffer, so the full message stays in
  // memory as long as the tail does. `start` is not checked here and must lie within the message.
  d.ptr += start;
  d.size -= start;
  return out;
}

Value StandardMessageCodec::Reader::readValue() { return readValue(0); }

const char* StandardMessageCodec::Reader::take(qsizetype n) {
  // Compares with the bytes left instead of computing pos_ + n, which could overflow for a huge n.
  // On failure the position does not move.
  if (n < 0 || n > data_.size() - pos_) throw CodecError("message codec: message truncated");
  const char* p = data_.constData() + pos_;
  pos_ += n;
  return p;
}

quint8 StandardMessageCodec::Reader::readByte() { return static_cast<quint8>(*take(1)); }

template<typename T>
T StandardMessageCodec::Reader::readScalar() {
  const char* p = take(sizeof(T));
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 8, quint64, quint32>;
    const Bits bits = qFromLittleEndian<Bits>(p);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  } else {
    return qFromLittleEndian<T>(p);
  }
}

// Mirrors writeSize(), but also accepts longer forms than needed: 254, 5, 0 reads as 5.
quint32 StandardMessageCodec::Reader::readSize() {
  const quint8 b = readByte();
  if (b < 254) return b;
  if (b == 254) return readScalar<quint16>();
  return readScalar<quint32>();
}

// Skips the padding without checking that it is zero. At position 10 with alignment 8 it moves on
// to 16.
void StandardMessageCodec::Reader::align(int alignment) {
  const qsizetype mod = pos_ % alignment;
  if (mod != 0) take(alignment - mod);
}

namespace {

template<typename T, typename Read>
std::vector<T> readTypedList(quint32 count, qsizetype remaining, Read&& read) {
  // Checked before reserve(), so a false count cannot trigger a huge allocation. With 20 bytes
  // left, doubles allow 20 / 8 = 2 elements and a count of 3 is rejected.
  if (count > static_cast<quint64>(remaining) / sizeof(T))
    throw CodecError("message codec: list size past the end of the message");
  std::vector<T> list;
  list.reserve(count);
  for (quint32 i = 0; i < count; ++i) list.push_back(read());
  return list;
}

}  // namespace

// `depth` counts the lists and maps around this value, starting at 0 for the outermost one.
Value StandardMessageCodec::Reader::readValue(int depth) {
  const quint8 tag = readByte();
  switch (tag) {
    case kNull:
      return {};
    case kTrue:
      return true;
    case kFalse:
      return false;
    case kInt32:
      return readScalar<qint32>();
    case kInt64:
      return readScalar<qint64>();
    case kFloat64:
      align(8);
      return readScalar<double>();
    case kString: {
      const quint32 size = readSize();
      const char* p = take(size);
      std::optional<QString> s = decodeUtf8(QByteArrayView(p, size));
      if (!s) throw CodecError("message codec: string is not valid UTF-8");
      return *std::move(s);
    }
    case kUint8List: {
      const quint32 size = readSize();
      // Saved before take() moves the position past the bytes, since sharedTail() needs the offset
      // where they begin.
      const qsizetype start = pos_;
      const char* p = take(size);
      // Sharing requires the bytes to run to the end of the message, because sharedTail() keeps
      // everything from `start` onwards. Smaller or inner blocks are copied and do not hold on to
      // the message buffer.
      if (size >= kSharedBytesFrom && atEnd()) return sharedTail(data_, start);
      return QByteArray(p, size);
    }
    case kInt32List: {
      const quint32 n = readSize();
      align(4);
      return readTypedList<std::int32_t>(n, data_.size() - pos_, [this] { return readScalar<qint32>(); });
    }
    case kInt64List: {
      const quint32 n = readSize();
      align(8);
      return readTypedList<std::int64_t>(n, data_.size() - pos_, [this] { return readScalar<qint64>(); });
    }
    case kFloat32List: {
      const quint32 n = readSize();
      align(4);
      return readTypedList<float>(n, data_.size() - pos_, [this] { return readScalar<float>(); });
    }
    case kFloat64List: {
      const quint32 n = readSize();
      align(8);
      return readTypedList<double>(n, data_.size() - pos_, [this] { return readScalar<double>(); });
    }
    case kList:
    case kMap: {
      // Bounds the recursion, so deeply nested input ends in an exception before it can exhaust
      // the stack. Plain values are still accepted at the limit.
      if (depth >= kMaxDepth) throw CodecError("message codec: nesting too deep");
      const quint32 n = readSize();
      // Every element takes at least one byte: reject impossible sizes
      // before reserving memory for them.
      const quint64 minBytes = tag == kMap ? 2ull * n : n;
      // The doubled map count is computed in 64 bits: 3000000000 entries need at least 6000000000
      // bytes, which would wrap in 32 bits and might pass this check.
      if (minBytes > static_cast<quint64>(data_.size() - pos_))
        throw CodecError("message codec: list size past the end of the message");
      if (tag == kList) {
        Value::List list;
        list.reserve(n);
        for (quint32 i = 0; i < n; ++i) list.push_back(readValue(depth + 1));
        return list;
      }
      Value::Map map;
      map.reserve(n);
      for (quint32 i = 0; i < n; ++i) {
        // Key and value are read in separate statements because the order in which function
        // arguments are evaluated is not fixed, and the key comes first on the wire. Repeated keys
        // are not merged.
        Value key = readValue(depth + 1);
        Value value = readValue(depth + 1);
        map.emplace_back(std::move(key), std::move(value));
      }
      return map;
    }
    default:
      throw CodecError("message codec: unknown type tag " + std::to_string(tag));
  }
}

}  // namespace orlimar::engine
