#pragma once

// engine::Value: one value of the standard message codec.
//
//   Value args = Value::map({{"path", path}, {"strict", true}, {"size", qint64(12)}});
//   QString p = args["path"].toString();          // throws ValueTypeError on a wrong type
//   if (args["ready"].isNull()) ...               // a missing key reads as null
//   Value list = Value::list({1, "two", 3.0});
//
// Integers are one kind (64-bit); the codec writes them as int32 when they
// fit. Maps keep their insertion order; keys may be any value.

#include <QAnyStringView>
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orlimar::engine {

// A typed accessor met a value of another type.
class ValueTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Value {
 public:
  enum class Type {
    Null,
    Bool,
    Int,
    Double,
    String,
    Bytes,
    Int32List,
    Int64List,
    Float32List,
    Float64List,
    List,
    Map,
  };
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;
  using Int32List = std::vector<std::int32_t>;
  using Int64List = std::vector<std::int64_t>;
  using Float32List = std::vector<float>;
  using Float64List = std::vector<double>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : data_(v) {}
  template<std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I v) : data_(toInt64(v)) {}
  template<std::floating_point F>
  Value(F v) : data_(static_cast<double>(v)) {}
  Value(QString v) : data_(std::move(v)) {}
  Value(QStringView v) : data_(v.toString()) {}
  Value(const char* utf8) : data_(QString::fromUtf8(utf8)) {}
  Value(const std::string& utf8) : data_(QString::fromStdString(utf8)) {}
  Value(QByteArray bytes) : data_(std::move(bytes)) {}
  Value(Int32List v) : data_(std::move(v)) {}
  Value(Int64List v) : data_(std::move(v)) {}
  Value(Float32List v) : data_(std::move(v)) {}
  Value(Float64List v) : data_(std::move(v)) {}
  Value(List v) : data_(std::move(v)) {}
  Value(Map v) : data_(std::move(v)) {}
  Value(const QStringList& strings);
  // No other pointer turns into a bool by accident.
  template<typename P>
  requires(!std::same_as<std::remove_cv_t<P>, char>) Value(P*)
  = delete;

  static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
  static Value map(std::initializer_list<std::pair<Value, Value>> entries) { return Value(Map(entries)); }

  Type type() const noexcept { return static_cast<Type>(data_.index()); }
  static const char* typeName(Type type) noexcept;

  bool isNull() const noexcept { return type() == Type::Null; }
  bool isBool() const noexcept { return type() == Type::Bool; }
  bool isInt() const noexcept { return type() == Type::Int; }
  bool isDouble() const noexcept { return type() == Type::Double; }
  bool isString() const noexcept { return type() == Type::String; }
  bool isBytes() const noexcept { return type() == Type::Bytes; }
  bool isList() const noexcept { return type() == Type::List; }
  bool isMap() const noexcept { return type() == Type::Map; }

  // Typed access; ValueTypeError ("expected string, got int") on a wrong type.
  bool toBool() const;
  std::int64_t toInt() const;
  // ValueTypeError also when the integer does not fit in 32 bits.
  std::int32_t toInt32() const;
  // Accepts integers too.
  double toDouble() const;
  const QString& toString() const;
  const QByteArray& toBytes() const;
  const Int32List& toInt32List() const;
  const Int64List& toInt64List() const;
  const Float32List& toFloat32List() const;
  const Float64List& toFloat64List() const;
  const List& toList() const;
  List& toList();
  const Map& toMap() const;
  Map& toMap();

  // Map lookup by string key. ValueTypeError when this is not a map.
  // find: nullptr when absent; operator[]: a null value when absent.
  const Value* find(QAnyStringView key) const;
  const Value& operator[](QAnyStringView key) const;
  bool contains(QAnyStringView key) const { return find(key) != nullptr; }
  // Replaces the entry with this key or appends one. Turns a null value
  // into an empty map first; ValueTypeError on any other type.
  Value& insert(Value key, Value value);

  friend bool operator==(const Value& a, const Value& b);

  // A short, human-readable rendering for logs and test failures.
  QString debugString() const;

 private:
  template<typename I>
  static std::int64_t toInt64(I v) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (v > static_cast<I>(INT64_MAX))
        throw std::out_of_range("integer does not fit the message codec's 64-bit integers");
    }
    return static_cast<std::int64_t>(v);
  }
  [[noreturn]] void typeError(Type expected) const;
  template<typename Alt>
  const Alt& get(Type expected) const {
    if (auto p = std::get_if<Alt>(&data_)) return *p;
    typeError(expected);
  }

  std::variant<std::monostate, bool, std::int64_t, double, QString, QByteArray, Int32List, Int64List, Float32List,
               Float64List, List, Map>
      data_;
};

}  // namespace orlimar::engine
