#pragma once

// The sync backend for the Dropbox app folder of the signed-in account
// (API v2). An object with the relative path rel is the file "/" + rel of the
// app folder; Dropbox has real folders, so an upload first creates the
// parent folders it has not created yet (one creation per folder, shared by
// concurrent uploads).
//
// Calls with a JSON argument go to the API host in the body; transfers go to
// the content host with the argument in the "Dropbox-API-Arg" header. Every
// request carries the access token of the account the backend was made for
// (OAuth::bind("dropbox")); after a new sign-in the backend fails with
// OAuthAccountChanged instead of using the new account.
//
// Files up to 8 MiB go up in one request; larger ones in an upload session of
// 8 MiB chunks whose id and accepted offset are kept in the file's upload
// checkpoint (keychain), so that a later attempt for the same unchanged file
// of the same account continues where the last one stopped, for 6 days.

#include "sync_transport/sync_oauth.h"
#include "sync_transport/sync_remote.h"

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orlimar {
class UploadCheckpoint;
class UploadCheckpointStore;
}  // namespace orlimar

namespace orlimar::sync {

// The two Dropbox hosts as base URLs (scheme, host and port).
struct DropboxEndpoints {
  QUrl api{QStringLiteral("https://api.dropboxapi.com")};
  QUrl content{QStringLiteral("https://content.dropboxapi.com")};
};

// The endpoints new backends use; replaced by tests and other builds.
DropboxEndpoints& dropboxEndpoints();

// An upload request Dropbox refused: "<operation>: <status> <body>".
class DropboxUploadError : public std::runtime_error {
 public:
  DropboxUploadError(const QString& operation, int status, const QString& body)
      : std::runtime_error((operation + QStringLiteral(": ") + QString::number(status) + u' ' + body).toStdString()),
        status_(status),
        body_(body) {}
  int status() const { return status_; }
  const QString& body() const { return body_; }

 private:
  int status_;
  QString body_;
};

namespace dropbox {

inline constexpr std::int64_t kSingleUploadLimit = 8'388'608;
inline constexpr std::int64_t kChunkSize = 8'388'608;
inline constexpr std::chrono::milliseconds kSessionMaxAge{518'400'000};  // 6 days
inline constexpr std::chrono::minutes kUpkeepEvery{15};
inline constexpr int kAttemptsPerChunk = 3;

// True when value (depth first) holds an object whose ".tag" is tag.
bool errorContainsTag(const QJsonValue& value, const QString& tag);
// A 409 body that says the path (or a parent of it) does not exist.
bool isPathNotFound(const QByteArray& body);
// The folders above rel, from the top: "a/b/c" gives "/a", "/a/b".
QStringList parentFolders(const QString& rel);
// Compact JSON as a header value: every character outside ASCII escaped.
QByteArray headerSafe(const QByteArray& json);

}  // namespace dropbox

class DropboxBackend : public SyncBackend {
 public:
  explicit DropboxBackend(DropboxEndpoints endpoints = dropboxEndpoints(),
                          const OAuthProviders& providers = OAuthProviders::builtIn());
  ~DropboxBackend() override;

  QCoro::Task<> test() override;
  QCoro::Task<QSet<QString>> list() override;
  QCoro::Task<QSet<QString>> listPrefix(QString prefix) override;
  QCoro::Task<> put(QString path, QByteArray bytes) override;
  QCoro::Task<> putFile(QString path, QString localPath) override;
  QCoro::Task<> getToFile(QString path, QString localPath, std::int64_t maxBytes) override;
  QCoro::Task<> remove(QString path) override;
  QCoro::Task<> maintainUploads(QSet<QString> local, QSet<QString> remote) override;

 private:
  struct FolderCreation {
    engine::Future<void> done;
    std::uint64_t serial = 0;
  };

  QUrl apiUrl(const QString& path) const;
  QUrl contentUrl(const QString& path) const;
  QCoro::Task<HttpHeaders> auth();
  // A POST of a small body; counted: its bytes are reported to onTransfer.
  QCoro::Task<std::shared_ptr<HttpExchange>> post(QUrl url, HttpHeaders headers, QByteArray body, bool counted = false);
  // An API call that changes the folder tree: passes on 200, and on a 409
  // whose body names the settled outcome (the change was not needed);
  // fails with "<what> <status> <body>" otherwise.
  QCoro::Task<> change(QString endpoint, QByteArray body, QString settled, QString what);
  QCoro::Task<QSet<QString>> listFolder(QString folder, bool missingIsEmpty);
  QCoro::Task<> ensureParent(QString rel);
  QCoro::Task<> createFolder(QString folder);
  void invalidateParentDirectories(const QString& rel);
  // Creates the parents and uploads; once more after the parents vanished.
  QCoro::Task<> upload(QString rel, QByteArray bytes, QString file, qint64 size);
  QCoro::Task<> putBytes(QString rel, QByteArray bytes, QString file, qint64 size);
  QCoro::Task<> putResumable(QString rel, std::shared_ptr<UploadCheckpoint> checkpoint);
  std::function<void(qint64, qint64)> transferRelay();

  DropboxEndpoints endpoints_;
  OAuthAccountBinding binding_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<UploadCheckpointStore> checkpoints_;
  QHash<QString, FolderCreation> folders_;
  std::uint64_t folderSerial_ = 0;
  std::optional<std::chrono::milliseconds> lastUploadMaintenance_;
};

}  // namespace orlimar::sync
