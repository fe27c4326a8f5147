// Byte format shared with App: little-endian, no padding, no type tags.
// WireReader checks every count against the bytes left and every String for
// valid UTF-8, so a malformed request can only ever produce a DecodeError.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the bridge format is little-endian");

namespace nla::bridge {

// A request or message that does not follow the byte format. Range: a count
// or value past the end or outside its domain; Format: malformed UTF-8 or
// an unreadable number.
class DecodeError : public std::runtime_error {
 public:
  enum class Kind { Range, Format };
  DecodeError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

bool isValidUtf8(const uint8_t* data, size_t size) noexcept;
// Replaces every malformed sequence by U+FFFD (for error texts).
std::string toValidUtf8(std::string_view text);

// Overwrites memory in a way the compiler may not drop.
void secureZero(void* data, size_t size) noexcept;

// Wipes a decoded argument (password, recovery code, plain content) when the
// call or job is over, however it ends.
template<class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  ~WipeOnExit() { secureZero(buffer_.data(), buffer_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

class WireReader {
 public:
  WireReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t position() const noexcept { return pos_; }
  size_t remaining() const noexcept { return size_ - pos_; }

  uint8_t u8() { return *take(1); }
  uint16_t u16() { return load<uint16_t>(); }
  uint32_t u32() { return load<uint32_t>(); }
  int32_t i32() { return load<int32_t>(); }
  uint64_t u64() { return load<uint64_t>(); }
  float f32() { return load<float>(); }
  double f64() { return load<double>(); }
  bool boolean() { return u8() != 0; }

  // An element count: non-negative, and no more elements than the bytes
  // left can hold at minElementSize bytes each.
  uint32_t count(size_t minElementSize);
  std::string string();
  std::vector<uint8_t> bytes();
  // A String holding a decimal port number (stream sinks).
  int64_t sinkPort();
  // The port the last sinkPort() read, kept when a later value fails.
  std::optional<int64_t> lastSinkPort() const noexcept { return sinkPort_; }
  // Fails when bytes are left over.
  void expectEnd() const;

  const uint8_t* take(size_t n);

 private:
  template<class T>
  T load() {
    T v;
    std::memcpy(&v, take(sizeof(T)), sizeof(T));
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::optional<int64_t> sinkPort_;
};

// The stream sink a request ends with (streaming calls carry it as their last
// value), read from the end so that the values before it need not decode;
// nullopt when the request does not end with a port number.
std::optional<int64_t> trailingSinkPort(const uint8_t* data, size_t size);

// Builds one reply message in native memory; wiped when destroyed because
// replies may carry plaintext.
class WireWriter {
 public:
  WireWriter() { buf_.reserve(64); }
  ~WireWriter() { secureZero(buf_.data(), buf_.capacity()); }
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;

  void u8(uint8_t v) { raw(&v, 1); }
  void u16(uint16_t v) { store(v); }
  void u32(uint32_t v) { store(v); }
  void i32(int32_t v) { store(v); }
  void u64(uint64_t v) { store(v); }
  void f32(float v) { store(v); }
  void f64(double v) { store(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void count(size_t n);
  void string(std::string_view s);
  void bytes(const uint8_t* data, size_t size);
  void raw(const void* data, size_t size);

  const std::vector<uint8_t>& data() const noexcept { return buf_; }

 private:
  template<class T>
  void store(T v) {
    raw(&v, sizeof(T));
  }
  void reserveMore(size_t n);

  std::vector<uint8_t> buf_;
};

// Codec<T>: write, read and the smallest encoding (used to bound counts
// before anything is allocated). Records and enums get theirs from the
// generated code.
template<class T>
struct Codec;

#define NLA_BRIDGE_PRIMITIVE_CODEC(Type, Method, Size)        \
  template<>                                                  \
  struct Codec<Type> {                                        \
    static constexpr size_t kMinSize = Size;                  \
    static void write(WireWriter& w, Type v) { w.Method(v); } \
    static Type read(WireReader& r) { return r.Method(); }    \
  };
NLA_BRIDGE_PRIMITIVE_CODEC(bool, boolean, 1)
NLA_BRIDGE_PRIMITIVE_CODEC(uint8_t, u8, 1)
NLA_BRIDGE_PRIMITIVE_CODEC(uint16_t, u16, 2)
NLA_BRIDGE_PRIMITIVE_CODEC(int32_t, i32, 4)
NLA_BRIDGE_PRIMITIVE_CODEC(uint32_t, u32, 4)
NLA_BRIDGE_PRIMITIVE_CODEC(uint64_t, u64, 8)
NLA_BRIDGE_PRIMITIVE_CODEC(float, f32, 4)
NLA_BRIDGE_PRIMITIVE_CODEC(double, f64, 8)
#undef NLA_BRIDGE_PRIMITIVE_CODEC

template<>
struct Codec<std::string> {
  static constexpr size_t kMinSize = 4;
  static void write(WireWriter& w, const std::string& v) { w.string(v); }
  static std::string read(WireReader& r) { return r.string(); }
};

template<class T>
inline constexpr bool kBlockCopied =
    std::is_same_v<T, uint8_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, float> || std::is_same_v<T, double>;

// Lists; bytes are a list of u8. Lists of numbers move as one block copy.
template<class T>
struct Codec<std::vector<T>> {
  static constexpr size_t kMinSize = 4;
  static void write(WireWriter& w, const std::vector<T>& v) {
    if constexpr (kBlockCopied<T>) {
      w.count(v.size());
      w.raw(v.data(), v.size() * sizeof(T));
    } else {
      w.count(v.size());
      for (const auto& e : v) Codec<T>::write(w, e);
    }
  }
  static std::vector<T> read(WireReader& r) {
    const uint32_t n = r.count(Codec<T>::kMinSize);
    std::vector<T> out;
    if constexpr (kBlockCopied<T>) {
      out.resize(n);
      if (n) std::memcpy(out.data(), r.take(size_t{n} * sizeof(T)), size_t{n} * sizeof(T));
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
  static std::tuple<Ts...> read(WireReader& r) {
    // Braced initialisation keeps the left-to-right order of the reads.
    return std::tuple<Ts...>{Codec<Ts>::read(r)...};
  }
};

}  // namespace nla::bridge
