/*
 * Finds or creates this installation's device identifier and prepares the local state folder. A
 * load asks the keychain first, then the preferences, and mints a number only when neither gives a
 * usable one; an identifier found in one store is copied to the other where that is allowed.
 * shared() puts one future in a static memo and starts the load, and settleShared fulfils that
 * future or, on failure, empties the memo first. The memo has no lock, so calls that touch it must
 * not overlap.
 */
#include "vault/device_identity.h"

#include "engine/platform/keychain.h"
#include "engine/platform/paths.h"
#include "settings/diag.h"
#include "settings/key_value_store.h"
#include "vault/vault_environment.h"
#include "vault/vault_errors.h"

#include <QRandomGenerator>

namespace orlimar {
namespace {

// Accepts decimal text from 1 to 2^63 − 1. "abc", "0", "-5" and "9223372036854775808", which
// overflows, all give nullopt.
std::optional<std::int64_t> usableId(const QString& text) {
  bool ok = false;
  const qint64 value = text.toLongLong(&ok, 10);
  if (!ok || value < 1) return std::nullopt;
  return value;
}

// A new identifier: 31 random high bits and 32 random low bits from the
// system's secure generator; never 0.
std::int64_t mintId() {
  auto* random = QRandomGenerator::system();
  // The bound is exclusive, so high is at most 2^31 − 1 and bit 63 of the joined number stays
  // clear: the identifier cannot be negative.
  const quint64 high = random->bounded(quint32(1) << 31);
  const quint64 low = random->generate();
  const auto id = static_cast<std::int64_t>((high << 32) | low);
  // 0 would be refused by usableId on the next load.
  return id == 0 ? 1 : id;
}

// Takes its stores and key by value: the coroutine may still be suspended after the DeviceIdentity
// that started it is gone, as happens in shared().
QCoro::Task<std::int64_t> loadOrCreateTask(std::shared_ptr<engine::Keychain> keychain,
                                           std::shared_ptr<KeyValueStore> preferences, QString key) {
  // The keychain's copy is the primary one.
  bool keychainAnswered = false;
  // Stays empty both when the key is absent and when the read failed; keychainAnswered tells the
  // two apart.
  std::optional<QString> keychainText;
  try {
    keychainText = co_await keychain->read(key);
    keychainAnswered = true;
  } catch (const std::exception& e) {
    Diag::log(QStringLiteral("device id: keychain read failed"), e, std::nullopt, QStringLiteral("WARN"));
  }
  if (keychainText) {
    // Unusable text falls through to the preferences, and may be overwritten below since the
    // keychain did answer.
    if (const auto id = usableId(*keychainText)) {
      try {
        if (!co_await preferences->setInt(key, *id))
          Diag::log(QStringLiteral("device id: preference copy not stored"), std::nullopt, std::nullopt,
                    QStringLiteral("WARN"));
      } catch (const std::exception& e) {
        Diag::log(QStringLiteral("device id: preference copy not stored"), e, std::nullopt, QStringLiteral("WARN"));
      }
      co_return *id;
    }
  }

  const auto stored = preferences->getInt(key);
  if (stored && *stored >= 1) {
    // Only a keychain that answered is written: one that could not be read may
    // still hold the primary copy.
    if (keychainAnswered) {
      try {
        const auto written = keychain->write(key, QString::number(*stored));
        co_await written;
      } catch (const std::exception& e) {
        Diag::log(QStringLiteral("device id: keychain copy not stored"), e, std::nullopt, QStringLiteral("WARN"));
      }
    }
    // Returned even if the keychain copy could not be written; the preferences still hold it.
    co_return *stored;
  }

  const std::int64_t id = mintId();
  bool keptInKeychain = false;
  // After a failed read the preferences are the only place left to keep the new identifier.
  if (keychainAnswered) {
    try {
      const auto written = keychain->write(key, QString::number(id));
      co_await written;
      keptInKeychain = true;
    } catch (const std::exception& e) {
      Diag::log(QStringLiteral("device id: keychain copy not stored"), e, std::nullopt, QStringLiteral("WARN"));
    }
  }
  bool keptInPreferences = false;
  try {
    keptInPreferences = co_await preferences->setInt(key, id);
  } catch (const std::exception& e) {
    Diag::log(QStringLiteral("device id: preference copy not stored"), e, std::nullopt, QStringLiteral("WARN"));
  }
  // One stored copy is enough. With none, the next start would mint a different number, so the
  // caller gets a failure instead.
  if (!keptInKeychain && !keptInPreferences) throw VaultStateError(QStringLiteral("device id persistence failed"));
  co_return id;
}

// An invalid future in the memo means that no load is under way or done.
engine::Future<std::int64_t>& sharedMemo() {
  static engine::Future<std::int64_t> memo;
  return memo;
}

// Settles the promise behind the memo. The memo is emptied only if it still holds this attempt's
// future, so a late failure cannot wipe out an attempt begun after resetShared().
QCoro::Task<> settleShared(engine::Future<std::int64_t> attempt, engine::Promise<std::int64_t> promise) {
  try {
    promise.setValue(co_await attempt);
  } catch (...) {
    // Forget the failed attempt before anyone hears of it, so the next call
    // tries again.
    if (sharedMemo() == promise.future()) sharedMemo() = {};
    promise.setException(std::current_exception());
  }
}

}  // namespace

DeviceIdentity::DeviceIdentity(std::shared_ptr<engine::Keychain> keychain, std::shared_ptr<KeyValueStore> preferences,
                               bool storeBuild)
    : keychain_(std::move(keychain)), preferences_(std::move(preferences)), key_(keyFor(storeBuild)) {}

QString DeviceIdentity::keyFor(bool storeBuild) {
  return storeBuild ? QStringLiteral("device_id_mac_store_v1") : QStringLiteral("device_id");
}

engine::Future<std::int64_t> DeviceIdentity::loadOrCreate() {
  return engine::toFuture(loadOrCreateTask(keychain_, preferences_, key_));
}

engine::Future<std::int64_t> DeviceIdentity::shared() {
  auto& memo = sharedMemo();
  if (memo.isValid()) return memo;
  engine::Promise<std::int64_t> promise;
  // Set before the load starts: a load that fails at once must find its own future here to be able
  // to clear it.
  memo = promise.future();
  // A copy, because memo refers to the static, which may already be empty again by the time of the
  // return.
  const auto result = memo;
  DeviceIdentity identity(engine::Keychain::instance(), PreferenceKeyValueStore::instance(), vaultStoreBuild());
  settleShared(identity.loadOrCreate(), promise);
  return result;
}

// A load under way still settles the future its callers hold.
void DeviceIdentity::resetShared() { sharedMemo() = {}; }

engine::Future<std::int64_t> deviceId() { return DeviceIdentity::shared(); }

engine::Future<QString> localStateDir() {
  const QString support = engine::Paths::current().applicationSupportDir();
  const auto run = integrationRunName();
  const QString path = run ? support + QStringLiteral("/orlimar_integration/") + *run + QStringLiteral("/state")
                           : support + QStringLiteral("/orlimar_state");
  // The support folder goes through makePrivateFolder as well, not only the state folder below it.
  if (!engine::makePrivateFolder(support) || !engine::makePrivateFolder(path))
    return engine::makeFailedFuture<QString>(
        std::make_exception_ptr(VaultStateError(QStringLiteral("local state folder could not be created"))));
  return engine::makeReadyFuture(path);
}

}  // namespace orlimar
