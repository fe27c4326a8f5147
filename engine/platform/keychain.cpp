#include "engine/platform/keychain.h"

#include "engine/async/run_on.h"
#include "engine/platform/platform_hooks.h"

#include <QMutexLocker>

// glib's headers use "signals" as a member name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
// The object-path calls (search, open one item) have been unchanged for years;
// libsecret still files them under its unstable API.
#define SECRET_API_SUBJECT_TO_CHANGE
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

// The item a call named no longer exists. gnome-keyring answers a call on a
// removed item's path with UnknownMethod ("No such secret item at path").
bool itemVanished(const GError* error) {
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
    return true;
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool vanished = remote && g_str_equal(remote, "org.freedesktop.Secret.Error.NoSuchObject");
  g_free(remote);
  return vanished;
}

// Reads every item of our schema whose key starts with prefix into out. The
// search answers object paths only, and each item is then opened on its own,
// so an item removed meanwhile (by another part of the program, or another
// program) is left out instead of failing the whole listing. Only the listed
// items' secrets are loaded. False with error set when the listing failed.
bool listItems(const QString& prefix, QMap<QString, QString>& out, GError** error) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error);
  if (!service) return false;
  // Without attributes the search matches every item of our schema.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  bool listed = secret_service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, &unlocked, &locked,
                                                          error) != FALSE;
  g_hash_table_unref(attributes);
  gchar** opened = nullptr;
  if (listed && locked && locked[0] &&
      secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(locked), nullptr, &opened, error) < 0)
    listed = false;
  for (gchar** paths : {unlocked, opened}) {
    for (gchar** path = paths; listed && path && *path; ++path) {
      GError* itemError = nullptr;
      SecretItem* item = secret_item_new_for_dbus_path_sync(service, *path, SECRET_ITEM_NONE, nullptr, &itemError);
      if (item) {
        GHashTable* itemAttributes = secret_item_get_attributes(item);
        const auto* key = static_cast<const gchar*>(g_hash_table_lookup(itemAttributes, "key"));
        const QString name = key ? QString::fromUtf8(key) : QString();
        g_hash_table_unref(itemAttributes);
        if (!name.isEmpty() && name.startsWith(prefix) && secret_item_load_secret_sync(item, nullptr, &itemError)) {
          if (SecretValue* value = secret_item_get_secret(item)) {
            out.insert(name, QString::fromUtf8(secret_value_get_text(value)));
            secret_value_unref(value);
          }
        }
        g_object_unref(item);
      }
      if (!itemError) continue;
      if (itemVanished(itemError)) {
        g_error_free(itemError);
        continue;
      }
      g_propagate_error(error, itemError);
      listed = false;
    }
  }
  g_strfreev(unlocked);
  g_strfreev(locked);
  g_strfreev(opened);
  g_object_unref(service);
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
    // An item that vanishes while it is listed is skipped; a search that
    // trips over one is taken again.
    constexpr int kAttempts = 8;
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
