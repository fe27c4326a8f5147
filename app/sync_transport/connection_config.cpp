/*
 * Turns the S3 and WebDAV connection settings into JSON text and back, and moves that text in and
 * out of a credential store. Saving goes from toJson through compactJson to the store's replace;
 * loading takes a snapshot of the stored text, or the recovery value when a form asks for it, and
 * passes it through decode to fromJson. A field of the wrong type throws in fromJson, and decode
 * turns that into an empty result, so a direct caller hears of a bad field while load gives no
 * record.
 */
#include "sync_transport/connection_config.h"

#include "sync_transport/sync_json.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <limits>

namespace orlimar {

namespace {

// QJsonObject sorts its keys, so the order of the written text has to come from this list, which
// names the same eight keys as toJson.
const QStringList kS3Keys = {QStringLiteral("endpoint"),  QStringLiteral("bucket"), QStringLiteral("accessKey"),
                             QStringLiteral("secretKey"), QStringLiteral("region"), QStringLiteral("prefix"),
                             QStringLiteral("useSSL"),    QStringLiteral("port")};
const QStringList kWebDavKeys = {QStringLiteral("url"), QStringLiteral("user"), QStringLiteral("password"),
                                 QStringLiteral("path")};

// A missing key reads as undefined and a written null as null; both mean not set, so the null that
// toJson writes for a port of none reads back as none.
bool absent(const QJsonValue& value) { return value.isUndefined() || value.isNull(); }

// The message names the key and the expected type but not the value, which may be a secret: "port"
// is not an integer.
[[noreturn]] void wrongType(const QString& key, const char* expected) {
  throw ConnectionConfigTypeError(QStringLiteral("\"%1\" is not %2").arg(key, QLatin1String(expected)).toStdString());
}

QString text(const QJsonObject& json, const QString& key) {
  const QJsonValue value = json.value(key);
  if (absent(value)) return {};
  if (!value.isString()) wrongType(key, "text");
  return value.toString();
}

// The record decoded from raw text; nothing for text that is not a JSON
// object of the right field types.
template<typename Config>
std::optional<Config> decode(const std::optional<QString>& raw) {
  if (!raw) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(raw->toUtf8(), &error);
  // Empty text fails in the parser; text such as [] parses but has no object at its root.
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  try {
    return Config::fromJson(document.object());
  } catch (const ConnectionConfigTypeError&) {
    return std::nullopt;
  }
}

template<typename Config>
QCoro::Task<std::optional<Config>> loadTask(std::shared_ptr<CredentialConfigStore> store, bool forEditing) {
  // recoveryValue is dereferenced unchecked, which relies on needsRecovery having just returned
  // true; no co_await lies between the two.
  if (forEditing && store->needsRecovery()) co_return decode<Config>(*store->recoveryValue());
  engine::Future<std::optional<std::optional<QString>>> reading = store->snapshot(store->revision(), true);
  const std::optional<std::optional<QString>> raw = co_await reading;
  // An empty outer optional ends the load here, an empty inner one is left to decode; both give no
  // record.
  if (!raw) co_return std::nullopt;
  co_return decode<Config>(*raw);
}

}  // namespace

QJsonObject S3Config::toJson() const {
  return {{QStringLiteral("endpoint"), endpoint},
          {QStringLiteral("bucket"), bucket},
          {QStringLiteral("accessKey"), accessKey},
          {QStringLiteral("secretKey"), secretKey},
          {QStringLiteral("region"), region},
          {QStringLiteral("prefix"), prefix},
          {QStringLiteral("useSSL"), useSSL},
          {QStringLiteral("port"), port ? QJsonValue(*port) : QJsonValue(QJsonValue::Null)}};
}

QByteArray S3Config::toJsonText() const { return compactJson(toJson(), kS3Keys); }

S3Config S3Config::fromJson(const QJsonObject& json) {
  S3Config out;
  out.endpoint = text(json, QStringLiteral("endpoint"));
  out.bucket = text(json, QStringLiteral("bucket"));
  out.accessKey = text(json, QStringLiteral("accessKey"));
  out.secretKey = text(json, QStringLiteral("secretKey"));
  out.region = text(json, QStringLiteral("region"));
  out.prefix = text(json, QStringLiteral("prefix"));
  const QJsonValue useSSL = json.value(QStringLiteral("useSSL"));
  if (!absent(useSSL)) {
    if (!useSSL.isBool()) wrongType(QStringLiteral("useSSL"), "a boolean");
    out.useSSL = useSSL.toBool();
  }
  const QJsonValue port = json.value(QStringLiteral("port"));
  if (!absent(port)) {
    // The bounds are those of int, so the cast below keeps the value: 9000 passes, while 90.5 and
    // the text "9000" throw.
    const std::optional<qint64> number = jsonInteger(port);
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
      wrongType(QStringLiteral("port"), "an integer");
    out.port = static_cast<int>(*number);
  }
  return out;
}

std::shared_ptr<CredentialConfigStore> S3Config::credentials() {
  // One store for load, save and needsRecovery, so a recovery left by a failed save is seen by the
  // later calls.
  static const std::shared_ptr<CredentialConfigStore> store = credentialConfig(QStringLiteral("sync_s3"));
  return store;
}

engine::Future<std::optional<S3Config>> S3Config::load(bool forEditing) {
  return engine::toFuture(loadTask<S3Config>(credentials(), forEditing));
}

engine::Future<void> S3Config::save() const { return credentials()->replace(QString::fromUtf8(toJsonText())); }

bool S3Config::needsRecovery() { return credentials()->needsRecovery(); }

QJsonObject WebDavConfig::toJson() const {
  return {{QStringLiteral("url"), url},
          {QStringLiteral("user"), user},
          {QStringLiteral("password"), password},
          {QStringLiteral("path"), path}};
}

QByteArray WebDavConfig::toJsonText() const { return compactJson(toJson(), kWebDavKeys); }

WebDavConfig WebDavConfig::fromJson(const QJsonObject& json) {
  WebDavConfig out;
  out.url = text(json, QStringLiteral("url"));
  out.user = text(json, QStringLiteral("user"));
  out.password = text(json, QStringLiteral("password"));
  out.path = text(json, QStringLiteral("path"));
  return out;
}

std::shared_ptr<CredentialConfigStore> WebDavConfig::credentials() {
  static const std::shared_ptr<CredentialConfigStore> store = credentialConfig(QStringLiteral("sync_webdav"));
  return store;
}

engine::Future<std::optional<WebDavConfig>> WebDavConfig::load(bool forEditing) {
  return engine::toFuture(loadTask<WebDavConfig>(credentials(), forEditing));
}

engine::Future<void> WebDavConfig::save() const { return credentials()->replace(QString::fromUtf8(toJsonText())); }

bool WebDavConfig::needsRecovery() { return WebDavConfig::credentials()->needsRecovery(); }

}  // namespace orlimar
