// App's half of the bridge byte format: little-endian, no padding, no type
// tags. WireWriter writes a request straight into a buffer of the native
// library's allocator; WireReader reads a reply and fails with
// NativeRangeError (count or index past its range) or NativeFormatError
// (malformed UTF-8) instead of reading past the end.
#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QString>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vault/bridge/native_errors.h"

static_assert(std::endian::native == std::endian::little, "the bridge format is little-endian");

namespace orlimar {
struct NativeLibWire;
class NativeOpaque;
}  // namespace orlimar

namespace orlimar::bridge {

// u64 values are kept unsigned; where App uses one as a signed time, size,
// count or offset, values above 2^63-1 become 2^63-1.
inline int64_t toSigned64(uint64_t v) noexcept { return v > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

class WireWriter {
 public:
  // A new request buffer (8 bytes at first) from the library's allocator.
  explicit WireWriter(const NativeLibWire& wire);
  // When the request was not dispatched: wipes and frees the buffer and
  // gives back the handle references taken for it.
  ~WireWriter();
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;

  void u8(uint8_t v) { raw(&v, 1); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u32(uint32_t v) { raw(&v, 4); }
  void i32(int32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  void f64(double v) { raw(&v, 8); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void count(size_t n);
  void string(const QString& s);
  void bytes(const QByteArray& b);
  void raw(const void* data, size_t size);
  // A borrowed handle: takes one native reference for the call (or throws
  // NativeHandleDisposedException) and writes its pointer.
  void handle(const NativeOpaque& h);
  // A stream sink: the port number as a decimal String.
  void sinkPort(int64_t port);

  size_t size() const noexcept { return used_; }
  const uint8_t* data() const noexcept { return buffer_; }
  // Hands the buffer to the native dispatcher; the writer is spent after it.
  void dispatch(int32_t functionId, int64_t replyPort);

 private:
  // Byte values from this size on are written with kRoomAfterBytes to spare.
  static constexpr qsizetype kRoomyBytesFrom = 64 * 1024;
  static constexpr size_t kRoomAfterBytes = 256;

  void reserve(size_t n);

  const NativeLibWire& wire_;
  uint8_t* buffer_ = nullptr;
  int32_t capacity_ = 0;
  size_t used_ = 0;
  std::vector<std::pair<int, uint64_t>> borrowed_;  // (kind, pointer)
};

class WireReader {
 public:
  WireReader(const char* data, qsizetype size) : data_(data), size_(size) {}
  // Reads message from offset on. A byte array that runs to the end of a
  // message held by nothing else is moved out of it rather than copied (a
  // whole file's bytes are then never copied on the UI thread).
  WireReader(QByteArray& message, qsizetype offset)
      : data_(message.constData() + offset), size_(message.size() - offset), owner_(&message), offset_(offset) {}

  qsizetype remaining() const noexcept { return size_ - pos_; }

  uint8_t u8() { return load<uint8_t>(); }
  uint16_t u16() { return load<uint16_t>(); }
  uint32_t u32() { return load<uint32_t>(); }
  int32_t i32() { return load<int32_t>(); }
  uint64_t u64() { return load<uint64_t>(); }
  float f32() { return load<float>(); }
  double f64() { return load<double>(); }
  bool boolean() { return u8() != 0; }
  uint32_t count(size_t minElementSize);
  QString string();
  QByteArray bytes();
  const char* take(qsizetype n);

 private:
  template<class T>
  T load() {
    T v;
    std::memcpy(&v, take(sizeof(T)), sizeof(T));
    return v;
  }

  const char* data_;
  qsizetype size_;
  qsizetype pos_ = 0;
  QByteArray* owner_ = nullptr;
  qsizetype offset_ = 0;
};

template<class T>
struct Codec;

#define ORLIMAR_BRIDGE_PRIMITIVE_CODEC(Type, Method, Size)    \
  template<>                                                  \
  struct Codec<Type> {                                        \
    static constexpr size_t kMinSize = Size;                  \
    static void write(WireWriter& w, Type v) { w.Method(v); } \
    static Type read(WireReader& r) { return r.Method(); }    \
  };
ORLIMAR_BRIDGE_PRIMITIVE_CODEC(bool, boolean, 1)
ORLIMAR_BRIDGE_PRIMITIVE_CODEC(uint8_t, u8, 1)
ORLIMAR_BRIDGE_PRIMITIVE_CODEC(uint16_t, u16, 2)
ORLIMAR_BRIDGE_PRIMITIVE_CODEC(int32_t, i32, 4)
ORLIMAR_BRIDGE_PRIMITIVE_CODEC(uint32_t, u32, 4)
ORLIMAR_BRIDGE_PRIMITIVE_CODEC(uint64_t, u64, 8)
ORLIMAR_BRIDGE_PRIMITIVE_CODEC(float, f32, 4)
ORLIMAR_BRIDGE_PRIMITIVE_CODEC(double, f64, 8)
#undef ORLIMAR_BRIDGE_PRIMITIVE_CODEC

template<>
struct Codec<QString> {
  static constexpr size_t kMinSize = 4;
  static void write(WireWriter& w, const QString& v) { w.string(v); }
  static QString read(WireReader& r) { return r.string(); }
};

template<>
struct Codec<QByteArray> {
  static constexpr size_t kMinSize = 4;
  static void write(WireWriter& w, const QByteArray& v) { w.bytes(v); }
  static QByteArray read(WireReader& r) { return r.bytes(); }
};

template<class T>
inline constexpr bool kBlockCopied =
    std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double>;

// Lists; lists of numbers move as one block copy.
template<class T>
struct Codec<std::vector<T>> {
  static constexpr size_t kMinSize = 4;
  static void write(WireWriter& w, const std::vector<T>& v) {
    w.count(v.size());
    if constexpr (kBlockCopied<T>) {
      w.raw(v.data(), v.size() * sizeof(T));
    } else {
      for (const auto& e : v) Codec<T>::write(w, e);
    }
  }
  static std::vector<T> read(WireReader& r) {
    const uint32_t n = r.count(Codec<T>::kMinSize);
    std::vector<T> out;
    if constexpr (kBlockCopied<T>) {
      out.resize(n);
      if (n) std::memcpy(out.data(), r.take(qsizetype(n) * qsizetype(sizeof(T))), size_t{n} * sizeof(T));
    } else {
      out.reserve(n);
      for (uint32_t i = 0; i < n; ++i) out.push_back(Codec<T>::read(r));
    }
    return out;
  }
};

template<class T>
struct Codec<std::optional<T>> {
  static constexpr size_t kMinSize = 1;
  static void write(WireWriter& w, const std::optional<T>& v) {
    w.boolean(v.has_value());
    if (v) Codec<T>::write(w, *v);
  }
  static std::optional<T> read(WireReader& r) {
    if (!r.boolean()) return std::nullopt;
    return Codec<T>::read(r);
  }
};

template<class... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr size_t kMinSize = (Codec<Ts>::kMinSize + ... + 0);
  static void write(WireWriter& w, const std::tuple<Ts...>& v) {
    std::apply([&w](const auto&... e) { (Codec<std::decay_t<decltype(e)>>::write(w, e), ...); }, v);
  }
  static std::tuple<Ts...> read(WireReader& r) { return std::tuple<Ts...>{Codec<Ts>::read(r)...}; }
};

// Hash helpers for the records' qHash: lists and options by value.
template<class T>
size_t hashValue(const T& v, size_t seed) noexcept;
template<class T>
size_t hashValue(const std::optional<T>& v, size_t seed) noexcept;
template<class T>
size_t hashValue(const std::vector<T>& v, size_t seed) noexcept;
template<class... Ts>
size_t hashValue(const std::tuple<Ts...>& v, size_t seed) noexcept;

template<class T>
size_t hashValue(const T& v, size_t seed) noexcept {
  return qHash(v, seed);
}
template<class T>
size_t hashValue(const std::optional<T>& v, size_t seed) noexcept {
  return v ? hashValue(*v, seed) ^ 0x9e3779b9u : seed;
}
template<class T>
size_t hashValue(const std::vector<T>& v, size_t seed) noexcept {
  size_t h = seed ^ v.size();
  for (const auto& e : v) h = h * 31 + hashValue(e, seed);
  return h;
}
template<class... Ts>
size_t hashValue(const std::tuple<Ts...>& v, size_t seed) noexcept {
  return std::apply([seed](const auto&... e) { return (size_t{0} ^ ... ^ hashValue(e, seed)); }, v);
}

}  // namespace orlimar::bridge
