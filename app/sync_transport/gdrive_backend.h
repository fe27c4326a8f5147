#pragma once

// The sync backend for the hidden application-data space ("appDataFolder")
// of the signed-in Google Drive account. Drive has no folders here: every
// object is one file whose name is the whole relative path. Drive addresses
// files by id and allows several files of one name, so the backend keeps a
// name-to-id map, filled by listings (the smallest id stands for a name) and
// by its own uploads; downloads and deletes of names it does not know fail or
// do nothing.
//
// Files up to 8 MiB go up in one request; larger ones in a resumable upload
// session whose URI is kept in the file's upload checkpoint (keychain), so a
// later attempt for the same unchanged file of the same account asks the
// server how much it holds and continues from there, for 6 days. Only
// session URIs on the configured Drive address (scheme, host and port) are
// ever contacted.

#include "sync_transport/sync_oauth.h"
#include "sync_transport/sync_remote.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace orlimar {
class UploadCheckpoint;
class UploadCheckpointStore;
}  // namespace orlimar

namespace orlimar::sync {

// The Drive API address new backends use (scheme, host and port); replaced
// by tests and other builds.
QUrl& googleDriveApi();

namespace gdrive {

inline constexpr std::int64_t kSingleUploadLimit = 8'388'608;
inline constexpr std::int64_t kChunkSize = 8'388'608;
inline constexpr std::chrono::milliseconds kSessionMaxAge{518'400'000};  // 6 days
inline constexpr std::chrono::minutes kUpkeepEvery{15};

// A session URI may be contacted only when it has the scheme, host and port
// of the Drive address, no user information and no fragment, and a path
// under "/upload/drive/".
bool isSessionUri(const QUrl& uri, const QUrl& api);
// The body of a new file's upload: JSON metadata naming it in the
// application-data space, then the bytes, with this boundary.
QByteArray multipartBody(const QString& name, const QByteArray& bytes, const QByteArray& boundary);

}  // namespace gdrive

class GoogleDriveBackend : public SyncBackend {
 public:
  explicit GoogleDriveBackend(QUrl api = googleDriveApi(), const OAuthProviders& providers = OAuthProviders::builtIn());
  ~GoogleDriveBackend() override;

  QCoro::Task<> test() override;
  QCoro::Task<QSet<QString>> list() override;
  QCoro::Task<QSet<QString>> listPrefix(QString prefix) override;
  QCoro::Task<> put(QString path, QByteArray bytes) override;
  QCoro::Task<> putFile(QString path, QString localPath) override;
  QCoro::Task<> getToFile(QString path, QString localPath, std::int64_t maxBytes) override;
  QCoro::Task<> remove(QString path) override;
  QCoro::Task<> maintainUploads(QSet<QString> local, QSet<QString> remote) override;

 private:
  QUrl endpoint(const QString& path, const QList<QPair<QString, QString>>& query = {}) const;
  QCoro::Task<HttpHeaders> auth();
  QCoro::Task<std::shared_ptr<HttpExchange>> send(QByteArray method, QUrl url, HttpHeaders headers,
                                                  QByteArray body = {});
  QCoro::Task<QSet<QString>> listFiles(QString prefix);
  QCoro::Task<> putSmallFile(QString rel, QString file, qint64 length);
  QCoro::Task<> putResumable(QString rel, std::shared_ptr<UploadCheckpoint> checkpoint);
  QCoro::Task<std::shared_ptr<HttpExchange>> querySession(QUrl session, qint64 size);
  void validateSession(const QUrl& uri) const;

  QUrl api_;
  OAuthAccountBinding binding_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<UploadCheckpointStore> checkpoints_;
  QHash<QString, QString> fileIds_;
  std::optional<std::chrono::milliseconds> lastUploadMaintenance_;
};

}  // namespace orlimar::sync
