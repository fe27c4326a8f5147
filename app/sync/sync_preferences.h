#pragma once

// The sync location: the sync channel, the folder picked for the "folder"
// channel and the vault folder the application opens, kept as one unit in
// the preference store under "syncChannel", "syncFolder" and "vault_dir".
//
//   auto prefs = SyncPreferences::of(PreferenceKeyValueStore::instance());
//   const std::function<void()> beforeCommit;   // nothing to do before the commit
//   co_await prefs->commitLocation(next, beforeCommit, isCurrent);   // all three keys, or none
//
// A change writes the folder, the vault folder and the channel in that order,
// each write acknowledged by the store within 5 s, and undoes what it wrote
// when a later step fails or the caller's task ends (isCurrent answers
// false). Before the first of the three writes the previous location is
// stored under "sync_location_journal_v1"; the journal is removed only as
// the change commits or after its undo is confirmed. When the undo itself is
// not confirmed, the previous location is held as the location to recover:
// readers see it, and every further location change fails with
// SyncLocationRecoveryRequired until recoverLocation() succeeds. After a
// restart the journal brings the same state back, and the previous location
// is restored on its own. While a change runs, readers see the previous
// location. Location operations run strictly one after another.
// UI thread only.

#include "engine/async/future.h"
#include "engine/async/value_notifier.h"
#include "settings/confirmed_setting.h"
#include "vault/sync_services.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orlimar {

class KeyValueStore;

// A location change was interrupted and not undone; the previous location
// must be restored before any other change.
class SyncLocationRecoveryRequired : public std::runtime_error {
 public:
  SyncLocationRecoveryRequired() : std::runtime_error("sync location recovery required") {}
};

// A location or vault folder that may not be stored.
class SyncLocationArgumentError : public std::invalid_argument {
 public:
  SyncLocationArgumentError(const char* what, SyncLocation location)
      : std::invalid_argument(what), location_(std::move(location)) {}
  const SyncLocation& location() const { return location_; }

 private:
  SyncLocation location_;
};

// The channel ids of SyncChannels (vault/sync_channels.h), in their order.
QStringList syncChannels();
// The channels this system can have, in the same order (iCloud Drive has no
// client here, so it is never offered).
QStringList syncChannelsOffered();
// A remote channel: the vault is copied to a remote store.
bool syncChannelIsRemote(const QString& channel);

// For the unlock screen's choice of mode: whether the stored channel keeps
// the vault in the system's cloud drive, and the vault folder there (none without a container).
engine::Future<bool> syncChannelIsICloud();
engine::Future<std::optional<QString>> icloudVaultDir();

class SyncPreferences final : public SyncLocationStore, public std::enable_shared_from_this<SyncPreferences> {
  struct Private {};

 public:
  // The instance of `store`, made on first use (one per store while it lives).
  static std::shared_ptr<SyncPreferences> of(const std::shared_ptr<KeyValueStore>& store);

  SyncPreferences(Private, std::shared_ptr<KeyValueStore> store);
  ~SyncPreferences() override;

  // The location to recover, else the previous one while a change runs,
  // else the stored one.
  SyncLocation location() const override;
  QString channel() const { return location().channel; }
  std::optional<QString> folder() const { return location().folder; }
  std::optional<QString> directory() const { return location().vaultDir; }
  // Location operations queued so far (counted when queued).
  qint64 revision() const { return revision_; }
  bool recoveryRequired() const { return recovery_.has_value(); }
  // Counts the ends of location operations that changed the location or
  // the recovery state (succeeded or not); screens listen to it.
  engine::ValueNotifier<qint64>& changes() { return changes_; }

  // Stores `location` as one unit. `beforeCommit` runs once all three keys
  // are written and the caller is still current; a throw from it undoes the
  // change. Fails at once (nothing queued) with SyncLocationArgumentError for
  // an unknown channel, "folder" without a folder, or a folder or vault
  // folder that is not an absolute path without NUL characters; else with
  // the step's error after a confirmed undo, or SyncLocationRecoveryRequired.
  engine::Future<void> commitLocation(SyncLocation location, std::function<void()> beforeCommit = {},
                                      std::function<bool()> isCurrent = {});

  // Writes the location to recover back; fails with
  // SyncLocationRecoveryRequired (and keeps it) when that is not confirmed.
  engine::Future<void> recoverLocation();

  engine::Future<bool> replaceDirectory(const SyncLocation& expected, const QString& path,
                                        std::function<bool()> isCurrent = {}) override;

 private:
  class Transaction;
  template<typename T>
  engine::Future<T> enqueue(bool isRecovery, std::function<QCoro::Task<T>()> operation);
  template<typename T>
  static QCoro::Task<> runQueued(std::shared_ptr<SyncPreferences> self, engine::Future<void> previous, bool isRecovery,
                                 std::function<QCoro::Task<T>()> operation, engine::Promise<T> promise);

  QCoro::Task<> commitNow(SyncLocation location, std::function<void()> beforeCommit, std::function<bool()> isCurrent);
  QCoro::Task<> recoverNow();
  QCoro::Task<> restoreAfterRestart();
  // The three keys written to `location`, in the fixed order.
  engine::Future<void> saveFolder(const std::optional<QString>& value);
  engine::Future<void> saveDirectory(const std::optional<QString>& value);
  engine::Future<void> saveChannel(const QString& value);
  engine::Future<void> writeJournal(const SyncLocation& previous);
  engine::Future<void> removeJournal();

  std::shared_ptr<KeyValueStore> store_;
  ConfirmedSetting<QString> channelSetting_;
  ConfirmedSetting<std::optional<QString>> folderSetting_;
  ConfirmedSetting<std::optional<QString>> directorySetting_;
  engine::Future<void> queueTail_;
  int queued_ = 0;
  qint64 revision_ = 0;
  std::optional<SyncLocation> staged_;
  std::optional<SyncLocation> recovery_;
  engine::ValueNotifier<qint64> changes_{0};
};

}  // namespace orlimar
