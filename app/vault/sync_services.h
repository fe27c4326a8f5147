#pragma once

// What vault access takes from the sync subsystem: the stored sync location,
// the iCloud client and the network-pause failure. The sync subsystem installs
// its own implementations in vaultHooks() (vault/vault_hooks.h); until then
// the defaults below serve (a machine without iCloud Drive).

#include "engine/async/future.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orlimar {

class KeyValueStore;

// Where the vault lives: the id of its sync channel (vault/sync_channels.h;
// "none", the local channel, by default), the picked sync folder (the folder
// channel's) and the vault folder.
struct SyncLocation {
  QString channel = QStringLiteral("none");
  std::optional<QString> folder;
  std::optional<QString> vaultDir;
  friend bool operator==(const SyncLocation&, const SyncLocation&) = default;
};

// The stored sync location.
class SyncLocationStore {
 public:
  virtual ~SyncLocationStore() = default;

  virtual SyncLocation location() const = 0;

  // Stores `path` as the vault folder when the stored location still equals
  // `expected` and `isCurrent` (when given) does not answer false; answers
  // whether it was stored. Fails with std::invalid_argument for a path that
  // is not an absolute folder path, and with the store's error.
  virtual engine::Future<bool> replaceDirectory(const SyncLocation& expected, const QString& path,
                                                std::function<bool()> isCurrent = {}) = 0;

  // The process-wide store: vaultHooks().syncLocations once the sync
  // subsystem filled it, else a PreferenceSyncLocationStore over the
  // application's preferences.
  static std::shared_ptr<SyncLocationStore> instance();
};

// The sync location in the key-value store under "syncChannel", "syncFolder"
// and "vault_dir". A channel not in SyncChannels reads as "none"; a
// folder that is blank or holds a NUL character reads as none.
class PreferenceSyncLocationStore final : public SyncLocationStore {
 public:
  explicit PreferenceSyncLocationStore(std::shared_ptr<KeyValueStore> store);

  SyncLocation location() const override;
  engine::Future<bool> replaceDirectory(const SyncLocation& expected, const QString& path,
                                        std::function<bool()> isCurrent = {}) override;

 private:
  std::shared_ptr<KeyValueStore> store_;
};

// Why the network may not be used now.
enum class SyncNetworkBlock { offline, restricted, lowData, unknown };

// A transfer was refused by the network policy.
class SyncNetworkPaused : public std::runtime_error {
 public:
  explicit SyncNetworkPaused(SyncNetworkBlock block);
  SyncNetworkBlock block() const noexcept { return block_; }

 private:
  SyncNetworkBlock block_;
};

// An iCloud request failed (reported only by strict requests): a stable
// code ("quotaExceeded", "deviceStorageFull", "accountUnavailable",
// "serverUnavailable", "fileUnavailable", "permissionDenied", "unavailable",
// "unknown", or one the runner sent), the system error number of the error
// it was chosen from, and the message of a channel error. Its text is
// "ICloudSyncException(<code>, <systemCode>, <message>)", "null" for
// absent values.
class ICloudSyncException : public std::runtime_error {
 public:
  explicit ICloudSyncException(QString code, const QString& message = {});
  ICloudSyncException(QString code, std::optional<qint64> systemCode, std::optional<QString> message);
  const QString& code() const noexcept { return code_; }
  std::optional<qint64> systemCode() const noexcept { return systemCode_; }
  const std::optional<QString>& message() const noexcept { return message_; }

 private:
  QString code_;
  std::optional<qint64> systemCode_;
  std::optional<QString> message_;
};

// The iCloud Drive client.
class ICloudClient {
 public:
  virtual ~ICloudClient() = default;

  // The application's iCloud container folder, or none.
  virtual engine::Future<std::optional<QString>> containerDir() = 0;
  // Whether the file at `path` is on this machine. Not strict: an unanswered
  // or failed check counts as downloaded; strict: failures are passed on.
  virtual engine::Future<bool> isDownloaded(const QString& path, bool strict = false) = 0;
  // Whether the file is ready to read; fails with ICloudSyncException.
  virtual engine::Future<bool> downloadStatus(const QString& path) = 0;
  // Asks for the file to be downloaded; fails with SyncNetworkPaused when the
  // network policy refuses, and (strict only) with ICloudSyncException.
  virtual engine::Future<void> download(const QString& path, bool allowMetered = false, bool strict = false) = 0;

  // The process-wide client: vaultHooks().icloud once the sync subsystem
  // filled it, else a LocalFilesICloud.
  static std::shared_ptr<ICloudClient> instance();
};

// A machine without iCloud Drive: there is no container, a file is
// downloaded exactly when it exists, and a download has nothing to fetch.
class LocalFilesICloud final : public ICloudClient {
 public:
  engine::Future<std::optional<QString>> containerDir() override;
  engine::Future<bool> isDownloaded(const QString& path, bool strict = false) override;
  engine::Future<bool> downloadStatus(const QString& path) override;
  engine::Future<void> download(const QString& path, bool allowMetered = false, bool strict = false) override;
};

}  // namespace orlimar
