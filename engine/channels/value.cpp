/*
 * Implements the checked access, map operations, equality and debug rendering of a dynamically
 * typed value held in one variant. The accessors test which alternative is held and hand back its
 * content, or end in the shared error path that names both types. Map lookup and insertion go
 * through the same accessors, so using them on a non-map throws too. Type names and rendering
 * depend on the type enum following the order of the variant's alternatives, because the type is
 * the variant's index.
 */
#include "engine/channels/value.h"

#include <cmath>
#include <limits>

namespace orlimar::engine {

// Gives a general list of string values; an empty input gives an empty list, not null.
Value::Value(const QStringList& strings) {
  List list;
  list.reserve(strings.size());
  for (const QString& s : strings) list.emplace_back(s);
  data_ = std::move(list);
}

const char* Value::typeName(Type type) noexcept {
  switch (type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Int:
      return "int";
    case Type::Double:
      return "double";
    case Type::String:
      return "string";
    case Type::Bytes:
      return "bytes";
    case Type::Int32List:
      return "int32 list";
    case Type::Int64List:
      return "int64 list";
    case Type::Float32List:
      return "float32 list";
    case Type::Float64List:
      return "float64 list";
    case Type::List:
      return "list";
    case Type::Map:
      return "map";
  }
  return "?";
}

// Never returns, so the accessors need no return after calling it. Reading the integer 5 as a
// string reports "expected string, got int".
void Value::typeError(Type expected) const {
  throw ValueTypeError(std::string("expected ") + typeName(expected) + ", got " + typeName(type()));
}

bool Value::toBool() const {
  if (auto p = std::get_if<bool>(&data_)) return *p;
  typeError(Type::Bool);
}

std::int64_t Value::toInt() const {
  if (auto p = std::get_if<std::int64_t>(&data_)) return *p;
  typeError(Type::Int);
}

std::int32_t Value::toInt32() const {
  const std::int64_t v = toInt();
  // The check runs in 64 bits, before the cast can lose anything: 2147483647 passes, 2147483648
  // throws.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw ValueTypeError("integer " + std::to_string(v) + " does not fit in 32 bits");
  return static_cast<std::int32_t>(v);
}

double Value::toDouble() const {
  if (auto p = std::get_if<double>(&data_)) return *p;
  // Integers beyond 2^53 in magnitude may be rounded here. The reverse does not hold: toInt()
  // rejects a double, even 3.0.
  if (auto p = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*p);
  typeError(Type::Double);
}

const QString& Value::toString() const { return get<QString>(Type::String); }

const QByteArray& Value::toBytes() const { return get<QByteArray>(Type::Bytes); }

const Value::Int32List& Value::toInt32List() const { return get<Int32List>(Type::Int32List); }

const Value::Int64List& Value::toInt64List() const { return get<Int64List>(Type::Int64List); }

const Value::Float32List& Value::toFloat32List() const { return get<Float32List>(Type::Float32List); }

const Value::Float64List& Value::toFloat64List() const { return get<Float64List>(Type::Float64List); }

const Value::List& Value::toList() const { return get<List>(Type::List); }

const Value::Map& Value::toMap() const { return get<Map>(Type::Map); }

// Casting const away is sound because this overload runs only on a non-const value.
Value::List& Value::toList() { return const_cast<List&>(get<List>(Type::List)); }

Value::Map& Value::toMap() { return const_cast<Map&>(get<Map>(Type::Map)); }

const Value* Value::find(QAnyStringView key) const {
  // A linear scan that skips keys of other types. If a map was built with duplicate keys, the
  // first one wins.
  for (const auto& [k, v] : toMap()) {
    if (k.isString() && QAnyStringView::equal(k.toString(), key)) return &v;
  }
  return nullptr;
}

const Value& Value::operator[](QAnyStringView key) const {
  // One null shared by all misses, so the returned reference outlives the call.
  static const Value null;
  const Value* v = find(key);
  return v ? *v : null;
}

Value& Value::insert(Value key, Value value) {
  if (isNull()) data_ = Map();
  Map& map = toMap();
  for (auto& [k, v] : map) {
    // Compares type as well as content: integer 1 and double 1.0 are separate keys, and a NaN key
    // never matches, so it is appended each time.
    if (k == key) {
      v = std::move(value);
      return v;
    }
  }
  map.emplace_back(std::move(key), std::move(value));
  // A later append may reallocate the map and invalidate this reference.
  return map.back().second;
}

// Maps compare entry by entry in order, so the same entries inserted in another order are unequal.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

QString Value::debugString() const {
  switch (type()) {
    case Type::Null:
      return QStringLiteral("null");
    case Type::Bool:
      return toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Type::Int:
      return QString::number(toInt());
    case Type::Double:
      // 17 significant digits tell any two doubles apart, so 0.1 shows as 0.10000000000000001.
      return QString::number(toDouble(), 'g', 17);
    case Type::String:
      return QLatin1Char('"') + toString() + QLatin1Char('"');
    case Type::Bytes:
      return QStringLiteral("bytes[%1]").arg(toBytes().size());
    case Type::Int32List:
      return QStringLiteral("int32[%1]").arg(toInt32List().size());
    case Type::Int64List:
      return QStringLiteral("int64[%1]").arg(toInt64List().size());
    case Type::Float32List:
      return QStringLiteral("float32[%1]").arg(toFloat32List().size());
    case Type::Float64List:
      return QStringLiteral("float64[%1]").arg(toFloat64List().size());
    case Type::List: {
      QStringList parts;
      for (const Value& v : toList()) parts << v.debugString();
      return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Type::Map: {
      QStringList parts;
      for (const auto& [k, v] : toMap()) parts << k.debugString() + QStringLiteral(": ") + v.debugString();
      return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
  }
  return {};
}

}  // namespace orlimar::engine
