#pragma once

// Compact JSON text with a chosen key order, as the keychain items and the
// upload scopes of sync keep it (QJsonDocument always sorts object keys).

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <optional>

namespace orlimar {

// No white space; the keys of object listed in order come first, in that
// order, then the others in QJsonObject's order. Nested objects keep
// QJsonObject's order.
QByteArray compactJson(const QJsonObject& object, const QStringList& order);
QByteArray compactJson(const QJsonValue& value);

// The value as an integer, or nothing when it is not a whole number.
std::optional<qint64> jsonInteger(const QJsonValue& value);

}  // namespace orlimar
