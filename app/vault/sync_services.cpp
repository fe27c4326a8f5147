/*
 * Supplies the default sync location store and iCloud client, and builds the texts of the two sync
 * exceptions. Both instance() functions run under one mutex and look in vaultHooks() first.
 * Without a hook the location comes from the application's preferences, read afresh on each
 * location() call, and iCloud is answered from the local file system. replaceDirectory compares
 * the caller's expected location with the stored one before it writes, so a change based on an
 * outdated view is answered with false.
 */
#include "vault/sync_services.h"

#include "settings/key_value_store.h"
#include "vault/sync_channels.h"
#include "vault/vault_hooks.h"

#include <QFileInfo>

#include <mutex>

namespace orlimar {
namespace {

const QString kChannelKey = QStringLiteral("syncChannel");
const QString kFolderKey = QStringLiteral("syncFolder");
const QString kVaultDirKey = QStringLiteral("vault_dir");

// Only the check trims: " /a " comes back with its blanks, while a value of blanks alone reads as
// none.
std::optional<QString> storedFolder(const KeyValueStore& store, const QString& key) {
  const auto value = store.getString(key);
  if (!value || value->trimmed().isEmpty() || value->contains(QChar(0))) return std::nullopt;
  return value;
}

std::mutex& instanceMutex() {
  static std::mutex mutex;
  return mutex;
}

const char* blockName(SyncNetworkBlock block) {
  switch (block) {
    case SyncNetworkBlock::offline:
      return "offline";
    case SyncNetworkBlock::restricted:
      return "restricted";
    case SyncNetworkBlock::lowData:
      return "lowData";
    case SyncNetworkBlock::unknown:
      break;
  }
  return "unknown";
}

}  // namespace

// ---- Sync location ----------------------------------------------------------

std::shared_ptr<SyncLocationStore> SyncLocationStore::instance() {
  std::lock_guard lock(instanceMutex());
  if (auto& store = vaultHooks().syncLocations) return store;
  static std::shared_ptr<PreferenceSyncLocationStore> fallback;
  static std::shared_ptr<KeyValueStore> fallbackOver;
  auto preferences = PreferenceKeyValueStore::instance();
  // A different preferences object gets a new store over it; callers that hold the previous store
  // stay with the previous preferences. fallbackOver keeps that object alive, so its address
  // cannot be reused and mistaken for the same one.
  if (!fallback || fallbackOver != preferences) {
    fallback = std::make_shared<PreferenceSyncLocationStore>(preferences);
    fallbackOver = preferences;
  }
  return fallback;
}

PreferenceSyncLocationStore::PreferenceSyncLocationStore(std::shared_ptr<KeyValueStore> store)
    : store_(std::move(store)) {}

SyncLocation PreferenceSyncLocationStore::location() const {
  SyncLocation location;
  const auto channel = store_->getString(kChannelKey);
  if (channel && SyncChannels::find(*channel)) location.channel = *channel;
  location.folder = storedFolder(*store_, kFolderKey);
  location.vaultDir = storedFolder(*store_, kVaultDirKey);
  return location;
}

engine::Future<bool> PreferenceSyncLocationStore::replaceDirectory(const SyncLocation& expected, const QString& path,
                                                                   std::function<bool()> isCurrent) {
  // A relative path such as "vault" fails here, before the store is read.
  if (path.trimmed().isEmpty() || path.contains(QChar(0)) || !path.startsWith(QLatin1Char('/')))
    return engine::makeFailedFuture<bool>(
        std::make_exception_ptr(std::invalid_argument("the vault folder must be an absolute folder path")));
  if (location() != expected || (isCurrent && !isCurrent())) return engine::makeReadyFuture(false);
  return store_->setString(kVaultDirKey, path);
}

// ---- Network pause and iCloud failures --------------------------------------

SyncNetworkPaused::SyncNetworkPaused(SyncNetworkBlock block)
    : std::runtime_error(std::string("sync network paused: ") + blockName(block)), block_(block) {}

namespace {

std::string icloudExceptionText(const QString& code, std::optional<qint64> systemCode,
                                const std::optional<QString>& message) {
  const QString number = systemCode ? QString::number(*systemCode) : QStringLiteral("null");
  // The multi-argument arg() fills all places in one pass, so a "%2" inside the code or message
  // stays as it is. Code "unknown" with neither number nor message gives
  // "ICloudSyncException(unknown, null, null)".
  return QStringLiteral("ICloudSyncException(%1, %2, %3)")
      .arg(code, number, message.value_or(QStringLiteral("null")))
      .toStdString();
}

}  // namespace

ICloudSyncException::ICloudSyncException(QString code, const QString& message)
    : ICloudSyncException(std::move(code), std::nullopt,
                          message.isEmpty() ? std::nullopt : std::optional<QString>(message)) {}

// The base class is initialized first, so the text is built from code and message before they are
// moved into the members.
ICloudSyncException::ICloudSyncException(QString code, std::optional<qint64> systemCode, std::optional<QString> message)
    : std::runtime_error(icloudExceptionText(code, systemCode, message)),
      code_(std::move(code)),
      systemCode_(systemCode),
      message_(std::move(message)) {}

// ---- iCloud client ----------------------------------------------------------

std::shared_ptr<ICloudClient> ICloudClient::instance() {
  std::lock_guard lock(instanceMutex());
  auto& client = vaultHooks().icloud;
  // The default is stored in the hook itself, so later calls return the same client until the hook
  // is replaced.
  if (!client) client = std::make_shared<LocalFilesICloud>();
  return client;
}

engine::Future<std::optional<QString>> LocalFilesICloud::containerDir() {
  return engine::makeReadyFuture(std::optional<QString>());
}

// The strict flag is ignored; a folder at the path counts as not downloaded, since isFile() is
// false for it.
engine::Future<bool> LocalFilesICloud::isDownloaded(const QString& path, bool) {
  return engine::makeReadyFuture(QFileInfo(path).isFile());
}

engine::Future<bool> LocalFilesICloud::downloadStatus(const QString& path) {
  return engine::makeReadyFuture(QFileInfo(path).isFile());
}

engine::Future<void> LocalFilesICloud::download(const QString&, bool, bool) { return engine::makeReadyFuture(); }

}  // namespace orlimar
