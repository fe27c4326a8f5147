#include "engine/platform/keychain.h"

#include "engine/async/run_on.h"
#include "engine/platform/platform_hooks.h"

#include <QMutexLocker>

// glib's headers use "signals" as a member name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <mutex>

namespace orlimar::engine {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};  // zeroed: the attribute list ends at the first empty name
    out.name = "org.orlimar.Secret";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Turns a libsecret failure into our error and frees it. Failures to reach
// the service (no bus, no Secret Service, a collection that stays locked)
// mean the keychain is unavailable.
[[noreturn]] void raise(const char* what, GError* error) {
  const QString text =
      QStringLiteral("keychain %1 failed: %2").arg(QLatin1String(what), QString::fromUtf8(error->message));
  const bool unavailable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                           (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  g_error_free(error);
  if (unavailable) throw KeychainUnavailable(text.toStdString());
  throw KeychainError(text.toStdString());
}

template<typename T>
Future<T> failed(const char* what) {
  return makeFailedFuture<T>(std::make_exception_ptr(KeychainUnavailable(
      QStringLiteral("keychain %1 failed: keychain unavailable").arg(QLatin1String(what)).toStdString())));
}

std::mutex& instanceMutex() {
  static std::mutex mutex;
  return mutex;
}

// The item a call named no longer exists.
bool itemVanished(const GError* error) {
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
    return true;
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool vanished = remote && g_str_equal(remote, "org.freedesktop.Secret.Error.NoSuchObject");
  g_free(remote);
  return vanished;
}

// Reads every item of our schema whose key starts with prefix into out. Only
// those items' secrets are loaded; one that vanishes before its secret is
// read is left out. False with error set when the listing failed.
bool listItems(const QString& prefix, QMap<QString, QString>& out, GError** error) {
  // Without attributes the search matches every item of our schema.
  GList* items = secret_password_search_sync(
      schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, error, nullptr);
  if (*error) return false;
  bool listed = true;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretRetrievable*>(l->data);
    GHashTable* attributes = secret_retrievable_get_attributes(item);
    const auto* key = static_cast<const gchar*>(g_hash_table_lookup(attributes, "key"));
    const QString name = key ? QString::fromUtf8(key) : QString();
    g_hash_table_unref(attributes);
    if (name.isEmpty() || !name.startsWith(prefix)) continue;
    GError* readError = nullptr;
    SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &readError);
    if (readError) {
      if (itemVanished(readError)) {
        g_error_free(readError);
        continue;
      }
      g_propagate_error(error, readError);
      listed = false;
      break;
    }
    if (!value) continue;
    out.insert(name, QString::fromUtf8(secret_value_get_text(value)));
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return listed;
}

}  // namespace

std::shared_ptr<Keychain> Keychain::instance() {
  std::lock_guard lock(instanceMutex());
  auto& slot = platformHooks().keychain;
  if (!slot) slot = std::make_shared<SecretServiceKeychain>();
  return slot;
}

Future<QMap<QString, QString>> Keychain::readAll(const QString&) {
  return makeFailedFuture<QMap<QString, QString>>(
      std::make_exception_ptr(KeychainError("keychain listing is not supported")));
}

SecretServiceKeychain::SecretServiceKeychain() {
  worker_.setMaxThreadCount(1);
  worker_.setObjectName(QStringLiteral("orlimar.keychain"));
}

SecretServiceKeychain::~SecretServiceKeychain() { worker_.waitForDone(); }

Future<std::optional<QString>> SecretServiceKeychain::read(const QString& key) {
  return runOn(worker_, [key = key.toUtf8()]() -> std::optional<QString> {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "key", key.constData(), nullptr);
    if (error) raise("read", error);
    if (!secret) return std::nullopt;
    QString value = QString::fromUtf8(secret);
    secret_password_free(secret);
    return value;
  });
}

Future<void> SecretServiceKeychain::write(const QString& key, const QString& value) {
  return runOn(worker_, [key = key.toUtf8(), value = value.toUtf8()] {
    const QByteArray label = "Orlimar: " + key;
    GError* error = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.constData(), nullptr,
                               &error, "key", key.constData(), nullptr);
    if (error) raise("write", error);
  });
}

Future<void> SecretServiceKeychain::remove(const QString& key) {
  return runOn(worker_, [key = key.toUtf8()] {
    GError* error = nullptr;
    // False without an error only means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, "key", key.constData(), nullptr);
    if (error) raise("remove", error);
  });
}

Future<QMap<QString, QString>> SecretServiceKeychain::readAll(const QString& prefix) {
  return runOn(worker_, [prefix] {
    // Items may vanish while they are listed (another part of the program,
    // or another program, removes one): such an item is skipped, and a
    // listing that trips over one is taken again.
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
      GError* error = nullptr;
      QMap<QString, QString> out;
      if (listItems(prefix, out, &error)) return out;
      if (attempt == kAttempts || !itemVanished(error)) raise("list", error);
      g_error_free(error);
    }
  });
}

Future<std::optional<QString>> MemoryKeychain::read(const QString& key) {
  QMutexLocker lock(&mutex_);
  if (unavailable_) return failed<std::optional<QString>>("read");
  const auto it = items_.constFind(key);
  return makeReadyFuture(it == items_.constEnd() ? std::optional<QString>() : std::optional(*it));
}

Future<void> MemoryKeychain::write(const QString& key, const QString& value) {
  QMutexLocker lock(&mutex_);
  if (unavailable_) return failed<void>("write");
  items_.insert(key, value);
  return makeReadyFuture();
}

Future<void> MemoryKeychain::remove(const QString& key) {
  QMutexLocker lock(&mutex_);
  if (unavailable_) return failed<void>("remove");
  items_.remove(key);
  return makeReadyFuture();
}

Future<QMap<QString, QString>> MemoryKeychain::readAll(const QString& prefix) {
  QMutexLocker lock(&mutex_);
  if (unavailable_) return failed<QMap<QString, QString>>("list");
  QMap<QString, QString> out;
  for (auto it = items_.constBegin(); it != items_.constEnd(); ++it)
    if (it.key().startsWith(prefix)) out.insert(it.key(), it.value());
  return makeReadyFuture(std::move(out));
}

void MemoryKeychain::setUnavailable(bool unavailable) {
  QMutexLocker lock(&mutex_);
  unavailable_ = unavailable;
}

QMap<QString, QString> MemoryKeychain::contents() const {
  QMutexLocker lock(&mutex_);
  return items_;
}

}  // namespace orlimar::engine
