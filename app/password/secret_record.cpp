/*
 * Turns a password entry into its JSON bytes and back. Writing leaves out members that hold their
 * default, and reading puts the same defaults back, so the two sides must change together. Reading
 * goes from bytes to text, which can fail, and from text to a record, which cannot: text that is
 * no JSON object becomes a password, and members of an unexpected type are turned into text or a
 * default. The kind passes through normalisedSecretKind() on the way in, so later code meets three
 * values.
 */
#include "password/secret_record.h"

#include "password/ordered_json.h"
#include "engine/platform/text_codec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

namespace orlimar {

namespace {

// The kind that is left out when writing and assumed when reading; both sides share this constant
// so that they agree.
const QString kLogin = QStringLiteral("login");

// A member read as text: strings unchanged, missing or null empty, numbers
// and booleans in their JSON spelling, arrays and objects as compact JSON.
QString textOf(const QJsonValue& value) {
  // A key that is absent gives Undefined, so callers can pass value() straight in without asking
  // whether the member exists.
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      return {};
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Double: {
      // A JSON document holds an array or an object at its top, so the number is wrapped in an
      // array and the brackets are cut off: 12 becomes [12], then 12.
      const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
      return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
    }
  }
  return {};
}

// Keeps the text whole, spaces and line breaks included, since any of it may be part of the
// password.
SecretData plainTextSecret(const QString& text) {
  SecretData data;
  data.accounts.push_back(SecretAccount{.secret = text});
  return data;
}

}  // namespace

// The order of the calls below is the order of the members in the bytes. Values are written as
// given, with no trimming and no check of the kind.
QByteArray encodeSecret(const std::vector<SecretAccount>& accounts, bool favorite,
                        const std::vector<SecretField>& fields, const QString& kind, const QString& note,
                        const QStringList& tags, const QString& url) {
  OrderedJsonWriter w;
  w.beginObject();
  w.key(QStringLiteral("v"));
  w.number(5);
  if (kind != kLogin) {
    w.key(QStringLiteral("kind"));
    w.string(kind);
  }
  w.key(QStringLiteral("url"));
  w.string(url);
  w.key(QStringLiteral("accounts"));
  w.beginArray();
  // With no accounts the array is still written, but empty.
  for (const SecretAccount& account : accounts) {
    w.beginObject();
    w.key(QStringLiteral("username"));
    w.string(account.username);
    w.key(QStringLiteral("secret"));
    w.string(account.secret);
    w.key(QStringLiteral("note"));
    w.string(account.note);
    if (!account.totp.isEmpty()) {
      w.key(QStringLiteral("totp"));
      w.string(account.totp);
    }
    w.endObject();
  }
  w.endArray();
  if (!fields.empty()) {
    w.key(QStringLiteral("fields"));
    w.beginArray();
    for (const SecretField& field : fields) {
      w.beginObject();
      w.key(QStringLiteral("label"));
      w.string(field.label);
      w.key(QStringLiteral("value"));
      w.string(field.value);
      // Written only when true; decodeSecret() reads an absent flag as false.
      if (field.secret) {
        w.key(QStringLiteral("secret"));
        w.boolean(true);
      }
      w.endObject();
    }
    w.endArray();
  }
  w.key(QStringLiteral("note"));
  w.string(note);
  if (favorite) {
    w.key(QStringLiteral("favorite"));
    w.boolean(true);
  }
  if (!tags.isEmpty()) {
    w.key(QStringLiteral("tags"));
    w.beginArray();
    for (const QString& tag : tags) w.string(tag);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

QByteArray encodeSecretData(const SecretData& data) {
  return encodeSecret(data.accounts, data.favorite, data.fields, data.kind, data.note, data.tags, data.url);
}

// Compares letter case as well, so "Card" becomes "login".
QString normalisedSecretKind(const QString& kind) {
  if (kind == QLatin1String("note") || kind == QLatin1String("card")) return kind;
  return kLogin;
}

SecretData decodeSecret(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  // A bare password such as hunter2 is a parse error, and [1,2] parses but is no object; both are
  // kept as passwords.
  if (error.error != QJsonParseError::NoError || !document.isObject()) return plainTextSecret(text);
  const QJsonObject root = document.object();

  SecretData data;
  const QJsonValue accounts = root.value(QLatin1String("accounts"));
  // An absent or empty array takes the branch below, so a decoded record has at least one account,
  // whatever its kind.
  if (accounts.isArray() && !accounts.toArray().isEmpty()) {
    for (const QJsonValue& element : accounts.toArray()) {
      SecretAccount account;
      // An element that is no object still adds an empty account, so the others keep their
      // positions; a field of that sort is skipped instead.
      if (element.isObject()) {
        const QJsonObject object = element.toObject();
        account.username = textOf(object.value(QLatin1String("username")));
        account.secret = textOf(object.value(QLatin1String("secret")));
        account.note = textOf(object.value(QLatin1String("note")));
        account.totp = textOf(object.value(QLatin1String("totp")));
      }
      data.accounts.push_back(std::move(account));
    }
  } else {
    data.accounts.push_back(SecretAccount{.username = textOf(root.value(QLatin1String("username"))),
                                          .secret = textOf(root.value(QLatin1String("secret")))});
  }

  const QJsonValue tags = root.value(QLatin1String("tags"));
  if (tags.isArray()) {
    for (const QJsonValue& element : tags.toArray()) {
      // " work " is kept as "work" and a tag of spaces is dropped; repeated tags stay.
      const QString tag = textOf(element).trimmed();
      if (!tag.isEmpty()) data.tags.append(tag);
    }
  }

  const QJsonValue fields = root.value(QLatin1String("fields"));
  if (fields.isArray()) {
    for (const QJsonValue& element : fields.toArray()) {
      if (!element.isObject()) continue;
      const QJsonObject object = element.toObject();
      // Only a real JSON true counts: the text "true" or the number 1 leaves the field unmasked.
      const QJsonValue secret = object.value(QLatin1String("secret"));
      data.fields.push_back(SecretField{.label = textOf(object.value(QLatin1String("label"))),
                                        .value = textOf(object.value(QLatin1String("value"))),
                                        .secret = secret.isBool() && secret.toBool()});
    }
  }

  const QJsonValue kind = root.value(QLatin1String("kind"));
  data.kind = normalisedSecretKind(kind.isNull() || kind.isUndefined() ? kLogin : textOf(kind));
  data.url = textOf(root.value(QLatin1String("url")));
  data.note = textOf(root.value(QLatin1String("note")));
  const QJsonValue favorite = root.value(QLatin1String("favorite"));
  data.favorite = favorite.isBool() && favorite.toBool();
  return data;
}

std::optional<SecretData> decodeSecretBytes(QByteArrayView bytes) {
  const std::optional<QString> text = engine::decodeUtf8(bytes);
  if (!text) return std::nullopt;
  return decodeSecret(*text);
}

SecretData emptySecretFor(const QString& kind) {
  SecretData data;
  data.kind = normalisedSecretKind(kind);
  if (data.kind == kLogin) data.accounts.push_back({});
  return data;
}

QString secretTitleOf(const QString& itemName) {
  const QString suffix = QString::fromUtf16(kSecretSuffix);
  // Cuts one suffix: "Mail.PVSECRET" gives "Mail", and a name that is nothing but the suffix gives
  // an empty title.
  if (itemName.endsWith(suffix, Qt::CaseInsensitive)) return itemName.chopped(suffix.size());
  return itemName;
}

}  // namespace orlimar
