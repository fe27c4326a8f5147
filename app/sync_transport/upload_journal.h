#pragma once

// Upload checkpoints: what a backend needs to continue a resumable upload
// session after the application was interrupted. One record per upload in
// the keychain (item "sync_upload_v1_" + key), the rules that tell whether a
// stored record still describes the same source file, a process-wide lock
// per key that serialises all work on one checkpoint (and on one resumable
// download), and the discarding of checkpoints nobody needs any more.
//
// Checkpoint key: the backend's upload identity (64 hex digits), "_", and
// uploadScope of the remote relative path. UI thread only.

#include "engine/async/future.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orlimar {

// SHA-256 in lower-case hex of the compact JSON text of value.
QString uploadScope(const QJsonValue& value);

// The source file changed between the start of an upload run and a chunk.
class UploadSourceChanged : public std::runtime_error {
 public:
  UploadSourceChanged() : std::runtime_error("upload source changed; retry required") {}
};

// The storage of checkpoint records.
class UploadCheckpointStore {
 public:
  virtual ~UploadCheckpointStore() = default;
  // The record, or nothing when there is none (or it was damaged).
  virtual engine::Future<std::optional<QJsonObject>> read(const QString& key) = 0;
  virtual engine::Future<void> write(const QString& key, const QJsonObject& record) = 0;
  virtual engine::Future<void> remove(const QString& key) = 0;
  // Every stored record whose key begins with scope and "_", by key; with
  // an empty scope every stored record.
  virtual engine::Future<QMap<QString, QJsonObject>> entries(const QString& scope) = 0;
};

// Records as compact JSON in the keychain. A damaged or foreign-version item
// is deleted by read and skipped (left in place) by entries.
class SecureUploadCheckpointStore final : public UploadCheckpointStore {
 public:
  static QString itemName(const QString& key);

  engine::Future<std::optional<QJsonObject>> read(const QString& key) override;
  engine::Future<void> write(const QString& key, const QJsonObject& record) override;
  engine::Future<void> remove(const QString& key) override;
  engine::Future<QMap<QString, QJsonObject>> entries(const QString& scope) override;
};

// A file's status as far as a checkpoint cares.
struct UploadSourceStatus {
  bool regular = false;
  qint64 size = 0;
  qint64 modifiedNs = 0;
  qint64 changedNs = 0;
  friend bool operator==(const UploadSourceStatus&, const UploadSourceStatus&) = default;
};

// The record keys every checkpoint has; backends add theirs after these.
namespace checkpoint_keys {
inline const QString version = QStringLiteral("version");
inline const QString sha256 = QStringLiteral("sha256");
inline const QString size = QStringLiteral("size");
inline const QString created = QStringLiteral("created");
inline const QString rel = QStringLiteral("rel");
inline const QString session = QStringLiteral("session");
}  // namespace checkpoint_keys

// One upload's record in memory, handed by UploadJournal::run to the
// backend's upload action.
class UploadCheckpoint {
 public:
  UploadCheckpoint(std::shared_ptr<UploadCheckpointStore> store, QString key, QString file,
                   UploadSourceStatus sourceStat, QString sha256, std::optional<QJsonObject> state, QString rel);

  const QString& key() const { return key_; }
  const QString& file() const { return file_; }
  const UploadSourceStatus& sourceStat() const { return sourceStat_; }
  const QString& sha256() const { return sha256_; }
  const QString& rel() const { return rel_; }
  // The record as read or as last written; the backend edits its own keys
  // here and then calls save.
  std::optional<QJsonObject>& state() { return state_; }
  const std::optional<QJsonObject>& state() const { return state_; }

  // The record is of this file (same digest and size) and was made less
  // than maxAge ago (and not in the future).
  bool valid(std::chrono::milliseconds maxAge) const;
  // Fails with UploadSourceChanged unless the file is still a regular file
  // of the same size, modification and change time.
  engine::Future<void> checkSource() const;
  // A new record of this file with the entries of extra after the common
  // ones, made the state and saved.
  engine::Future<void> start(const QJsonObject& extra);
  engine::Future<void> save();
  // Deletes the stored record; the state becomes none.
  engine::Future<void> clear();

 private:
  std::shared_ptr<UploadCheckpointStore> store_;
  QString key_;
  QString file_;
  UploadSourceStatus sourceStat_;
  QString sha256_;
  std::optional<QJsonObject> state_;
  QString rel_;
};

class UploadJournal {
 public:
  static constexpr std::chrono::milliseconds kFinishedMaxAge{518'400'000};  // 6 days
  // The longest time any backend continues an upload (S3's 7 days).
  static constexpr std::chrono::milliseconds kLongestResumeAge{604'800'000};

  UploadJournal(std::shared_ptr<UploadCheckpointStore> store, QString scope);

  using Action = std::function<engine::Future<void>(std::shared_ptr<UploadCheckpoint>)>;
  // Under the key's lock: takes the file's status, hashes it whole, reads
  // the stored record, checks the file did not change meanwhile, and runs
  // action with the checkpoint.
  engine::Future<void> run(const QString& file, const QString& rel, Action action);

  // Deletes the checkpoints of this scope whose upload is over: the object
  // is on the remote store, its local file is gone, or it is maxAge old.
  // Checkpoints under folders that neither set mentions (other vaults) stay.
  engine::Future<void> discardFinished(const QSet<QString>& local, const QSet<QString>& remote,
                                       std::chrono::milliseconds maxAge = kFinishedMaxAge);

  // Deletes the checkpoints of other scopes (other accounts, servers or
  // backends, which no upkeep of theirs may ever visit again) once they are
  // older than any backend would continue them. Their sessions are not
  // touched: without matching credentials only the server can expire them.
  engine::Future<void> discardForeign(std::chrono::milliseconds maxAge = kLongestResumeAge);

  // The checkpoint key of rel in this journal's scope.
  QString keyOf(const QString& rel) const;

  // Runs action once every earlier holder of key has finished, in call
  // order; a holder's failure never blocks the next one. Process-wide.
  static engine::Future<void> synchronized(const QString& key, std::function<engine::Future<void>()> action);

 private:
  std::shared_ptr<UploadCheckpointStore> store_;
  QString scope_;
};

// The upkeep's choice for one stored record: true when the upload is over
// (rel on the remote store, no longer local, or maxAge old) and its
// checkpoint goes; false to keep it, also for records without a text "rel"
// and an integer "created" and for paths under a folder that neither set
// mentions.
bool uploadCheckpointFinished(const QJsonObject& record, const QSet<QString>& local, const QSet<QString>& remote,
                              qint64 nowMs, std::chrono::milliseconds maxAge);

// The "correct_offset" a reply names anywhere in its decoded JSON, searched
// depth first; nothing when there is none.
std::optional<qint64> correctOffset(const QJsonValue& value);

}  // namespace orlimar
