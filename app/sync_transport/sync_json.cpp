/*
 * Writes JSON text without white space and reads whole numbers back out of JSON values. The two
 * compactJson overloads call each other down the tree, and leaves go through scalar.
 */
#include "sync_transport/sync_json.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace orlimar {

namespace {

// QJsonDocument takes only an array or an object at the top, so the value is wrapped and the
// brackets cut off: ["a"] becomes "a".
QByteArray scalar(const QJsonValue& value) {
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return wrapped.mid(1, wrapped.size() - 2);
}

QByteArray key(const QString& name) { return scalar(QJsonValue(name)); }

}  // namespace

QByteArray compactJson(const QJsonValue& value) {
  if (value.isObject()) return compactJson(value.toObject(), {});
  if (value.isArray()) {
    QByteArray out = "[";
    const QJsonArray array = value.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
      if (i > 0) out += ',';
      out += compactJson(array.at(i));
    }
    return out + ']';
  }
  return scalar(value);
}

// With order b, the object {"a":1,"b":2} gives {"b":2,"a":1}. A name must not stand twice in
// order, or it is written twice.
QByteArray compactJson(const QJsonObject& object, const QStringList& order) {
  QByteArray out = "{";
  auto add = [&](const QString& name) {
    if (out.size() > 1) out += ',';
    out += key(name) + ':' + compactJson(object.value(name));
  };
  for (const QString& name : order)
    if (object.contains(name)) add(name);
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!order.contains(it.key())) add(it.key());
  return out + '}';
}

std::optional<qint64> jsonInteger(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  // 9007199254740992 is 2^53, up to which a double holds each whole number exactly; 3.0 passes and
  // 3.5 gives nothing.
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
    return std::nullopt;
  return value.toInteger(static_cast<qint64>(number));
}

}  // namespace orlimar
