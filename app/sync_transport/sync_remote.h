#pragma once

// The one contract through which the sync engine reaches a remote object
// store, and the wrappers the engine stacks on it:
//
//   remote backend (WebDAV, ...) or CredentialUnavailableBackend
//     <- NamespacedSyncBackend (the vault's 32-hex sync namespace)
//       <- NetworkSyncBackend (the mirror's network gate)
//
// Paths are relative, "/"-separated. Every operation of a remote backend
// begins with checkOpen() and validates the names it is given; closing is
// final and cuts every exchange in flight (SyncConnectionClosed). Callbacks
// set on a wrapper land on the remote backend at the bottom of the stack.
// Callers keep a backend alive while its operations run. Use on the UI thread.

#include "sync_transport/sync_session.h"

#include "engine/async/future.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar::sync {

struct ResumableDownload;

struct DownloadFileProgress {
  std::int64_t received = 0;
  std::int64_t total = 0;
  bool resumed = false;
  bool operator==(const DownloadFileProgress&) const = default;
};

struct UploadFileProgress {
  std::int64_t sent = 0;
  std::int64_t size = 0;
  bool resumed = false;
  bool operator==(const UploadFileProgress&) const = default;
};

using TransferCallback = std::function<void(std::int64_t sent, std::int64_t received)>;
using UploadProgressCallback = std::function<void(const UploadFileProgress&)>;
using DownloadProgressCallback = std::function<void(const DownloadFileProgress&)>;
// Awaited before every chunk of a transfer; stops it by failing.
using ChunkHook = std::function<engine::Future<void>()>;
using ObjectSizes = QHash<QString, std::optional<std::int64_t>>;

inline constexpr std::int64_t kGetLimit = 4'194'304;

// Throws InvalidRemoteName for an empty path, an absolute one, an empty, "."
// or ".." segment, a backslash, NUL or another control character.
void validateRemoteName(const QString& path);
bool isValidRemoteName(const QString& path);
// True when the last segment is a temporary or partial file of sync (".pvtmp-"
// in front or ".pvtmp" at the end), which is never synced or listed.
bool isTemporaryRemoteName(const QString& path);
// True for 32 lower-case hexadecimal digits.
bool isSyncNamespace(const QString& value);

class SyncBackend {
 public:
  explicit SyncBackend(SyncLimits limits = {});
  virtual ~SyncBackend();
  SyncBackend(const SyncBackend&) = delete;
  SyncBackend& operator=(const SyncBackend&) = delete;

  // Succeeds when the remote answers with the configured settings.
  virtual QCoro::Task<> test() = 0;
  // Every relative path under the root; refills objectSizes().
  virtual QCoro::Task<QSet<QString>> list() = 0;
  // The listed paths that start with prefix.
  virtual QCoro::Task<QSet<QString>> listPrefix(QString prefix);
  virtual QCoro::Task<> put(QString path, QByteArray bytes) = 0;
  virtual QCoro::Task<> putFile(QString path, QString localPath) = 0;
  // Writes the object to localPath; SyncObjectTooLarge (and no local file)
  // when it is larger than maxBytes.
  virtual QCoro::Task<> getToFile(QString path, QString localPath, std::int64_t maxBytes) = 0;
  virtual QCoro::Task<> remove(QString path) = 0;
  // Drops the state of finished, abandoned or stale resumable uploads.
  virtual QCoro::Task<> maintainUploads(QSet<QString> local, QSet<QString> remote);
  // The bytes of an object of at most 4 MiB, through getToFile.
  QCoro::Task<QByteArray> get(QString path);

  // SyncConnectionClosed once the lifetime is closed.
  void checkOpen();
  // The lifetime's cancellation, or the first of it and other.
  engine::Future<void> cancelWith(std::optional<engine::Future<void>> other = std::nullopt);
  // Closes the lifetime and drops the callbacks and the sizes; repeatable.
  virtual void close();

  virtual SyncLifetime& lifetime() { return lifetime_; }
  const SyncLimits& limits() const { return lifetime_.limits(); }
  virtual ObjectSizes objectSizes() const { return objectSizes_; }
  virtual bool reportsObjectSizes() const { return true; }

  virtual void setOnTransfer(TransferCallback callback) { onTransfer_ = std::move(callback); }
  virtual void setOnUploadProgress(UploadProgressCallback callback) { onUploadProgress_ = std::move(callback); }
  virtual void setOnDownloadProgress(DownloadProgressCallback callback) { onDownloadProgress_ = std::move(callback); }
  virtual void setBeforeUploadChunk(ChunkHook hook) { beforeUploadChunk_ = std::move(hook); }
  virtual void setBeforeDownloadChunk(ChunkHook hook) { beforeDownloadChunk_ = std::move(hook); }

 protected:
  void clearCallbacks();
  // A download of path into localPath of at most maxBytes that awaits the
  // download chunk hook and reports to this backend's callbacks; the caller
  // adds the scope and the request.
  ResumableDownload resumableDownload(const QString& path, const QString& localPath, std::int64_t maxBytes);

  SyncLifetime lifetime_;
  ObjectSizes objectSizes_;
  TransferCallback onTransfer_;
  UploadProgressCallback onUploadProgress_;
  DownloadProgressCallback onDownloadProgress_;
  ChunkHook beforeUploadChunk_;
  ChunkHook beforeDownloadChunk_;
};

// Keeps one vault's objects under "<namespace>/" of the inner backend.
class NamespacedSyncBackend : public SyncBackend {
 public:
  // std::invalid_argument ("invalid sync namespace") unless ns is 32
  // lower-case hexadecimal digits.
  NamespacedSyncBackend(std::shared_ptr<SyncBackend> inner, QString ns);

  QCoro::Task<> test() override;
  QCoro::Task<QSet<QString>> list() override;
  QCoro::Task<> put(QString path, QByteArray bytes) override;
  QCoro::Task<> putFile(QString path, QString localPath) override;
  QCoro::Task<> getToFile(QString path, QString localPath, std::int64_t maxBytes) override;
  QCoro::Task<> remove(QString path) override;
  QCoro::Task<> maintainUploads(QSet<QString> local, QSet<QString> remote) override;
  void close() override;

  SyncLifetime& lifetime() override { return inner_->lifetime(); }
  ObjectSizes objectSizes() const override;
  bool reportsObjectSizes() const override { return inner_->reportsObjectSizes(); }
  void setOnTransfer(TransferCallback callback) override { inner_->setOnTransfer(std::move(callback)); }
  void setOnUploadProgress(UploadProgressCallback callback) override {
    inner_->setOnUploadProgress(std::move(callback));
  }
  void setOnDownloadProgress(DownloadProgressCallback callback) override {
    inner_->setOnDownloadProgress(std::move(callback));
  }
  void setBeforeUploadChunk(ChunkHook hook) override { inner_->setBeforeUploadChunk(std::move(hook)); }
  void setBeforeDownloadChunk(ChunkHook hook) override { inner_->setBeforeDownloadChunk(std::move(hook)); }

  const QString& syncNamespace() const { return namespace_; }

 private:
  QString remote(const QString& path) const;
  std::shared_ptr<SyncBackend> inner_;
  QString namespace_;
};

// Awaits the gate before every operation and, through the chunk hooks of
// the inner backend, before every chunk of every transfer.
class NetworkSyncBackend : public SyncBackend {
 public:
  NetworkSyncBackend(std::shared_ptr<NamespacedSyncBackend> inner, ChunkHook gate);

  QCoro::Task<> test() override;
  QCoro::Task<QSet<QString>> list() override;
  QCoro::Task<QSet<QString>> listPrefix(QString prefix) override;
  QCoro::Task<> put(QString path, QByteArray bytes) override;
  QCoro::Task<> putFile(QString path, QString localPath) override;
  QCoro::Task<> getToFile(QString path, QString localPath, std::int64_t maxBytes) override;
  QCoro::Task<> remove(QString path) override;
  QCoro::Task<> maintainUploads(QSet<QString> local, QSet<QString> remote) override;
  void close() override;

  SyncLifetime& lifetime() override { return inner_->lifetime(); }
  ObjectSizes objectSizes() const override { return inner_->objectSizes(); }
  bool reportsObjectSizes() const override { return inner_->reportsObjectSizes(); }
  void setOnTransfer(TransferCallback callback) override { inner_->setOnTransfer(std::move(callback)); }
  void setOnUploadProgress(UploadProgressCallback callback) override {
    inner_->setOnUploadProgress(std::move(callback));
  }
  void setOnDownloadProgress(DownloadProgressCallback callback) override {
    inner_->setOnDownloadProgress(std::move(callback));
  }
  // The chunk hooks stay the gate.
  void setBeforeUploadChunk(ChunkHook) override {}
  void setBeforeDownloadChunk(ChunkHook) override {}

 private:
  QCoro::Task<> pass();
  std::shared_ptr<NamespacedSyncBackend> inner_;
  ChunkHook gate_;
};

// Stands in for a backend whose stored credentials must first be restored:
// every operation fails with the stored error.
class CredentialUnavailableBackend : public SyncBackend {
 public:
  explicit CredentialUnavailableBackend(std::exception_ptr error) : error_(std::move(error)) {}

  QCoro::Task<> test() override;
  QCoro::Task<QSet<QString>> list() override;
  QCoro::Task<> put(QString path, QByteArray bytes) override;
  QCoro::Task<> putFile(QString path, QString localPath) override;
  QCoro::Task<> getToFile(QString path, QString localPath, std::int64_t maxBytes) override;
  QCoro::Task<> remove(QString path) override;
  QCoro::Task<> maintainUploads(QSet<QString> local, QSet<QString> remote) override;

 private:
  std::exception_ptr error_;
};

// The bytes the paths take by the last listing's sizes, or nothing when a
// size is missing or negative, the sum overflows or sizes are not reported.
std::optional<std::int64_t> cloudFileBytes(const QSet<QString>& paths, const ObjectSizes& sizes,
                                           bool reportsObjectSizes);

}  // namespace orlimar::sync
