#pragma once

// The sync backend for S3-compatible object storage. Every object is one key
// "<prefix><relative path>" in the configured bucket (prefix "orlimar/" when
// blank). Control calls (bucket test, listing, small uploads, deletion,
// multipart start and completion) are signed in the Authorization header;
// object bodies and multipart parts go to presigned URLs.
//
// Files up to 8 MiB go up in one request; larger ones as multipart uploads
// that survive an interruption: the upload id, the part size and the ETag of
// every finished part live in the file's upload checkpoint (keychain), and a
// later attempt for the same unchanged file sends only the parts the
// server's part listing does not show with the same ETag and size.
// maintainUploads aborts the multipart uploads nobody will finish (local
// file gone, or 7 days old) and drops their checkpoints, at most once every
// 15 minutes. An upload of a new version of a stored object is not over
// while its session lives: finishing a session drops its checkpoint.
// Before settings replace an account or location, abandonUploads aborts the
// sessions of the old one while its credentials are still at hand.

#include "sync_transport/connection_config.h"
#include "sync_transport/http_deadline.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_remote.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar {
class UploadCheckpoint;
class UploadCheckpointStore;
}  // namespace orlimar

namespace orlimar::sync {

// An S3 error reply: its HTTP status and its code ("NoSuchKey", ...). The
// text is "<call>: HTTP <status>", then the code when the reply named one.
class S3ServiceError : public RemoteStatusError {
 public:
  S3ServiceError(const char* what, int status, QString code)
      : RemoteStatusError(what, status),
        code_(std::move(code)),
        text_(std::string(RemoteStatusError::what()) + (code_.isEmpty() ? "" : " " + code_.toStdString())) {}
  const QString& code() const { return code_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  QString code_;
  std::string text_;
};

// A multipart upload step the server refused or answered wrongly; the
// message is the fixed text ("S3 upload part failed: 500", ...).
class S3UploadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server no longer knows the upload id (its part listing answered 404).
class S3UploadSessionMissing : public std::runtime_error {
 public:
  S3UploadSessionMissing() : std::runtime_error("S3 upload session no longer exists") {}
};

// A part listing that breaks the format or does not advance.
class S3ListingInvalid : public std::runtime_error {
 public:
  S3ListingInvalid() : std::runtime_error("Invalid S3 multipart listing") {}
};

namespace s3 {

inline constexpr std::int64_t kSinglePutLimit = 8'388'608;
inline constexpr std::chrono::milliseconds kUploadMaxAge{604'800'000};  // 7 days
inline constexpr std::chrono::minutes kUpkeepEvery{15};

struct ServerPart {
  QString etag;  // without quotes
  std::int64_t size = 0;
  bool operator==(const ServerPart&) const = default;
};

struct PartsPage {
  QMap<int, ServerPart> parts;
  // The marker of the next page when the listing is truncated.
  std::optional<int> next;
};

// The smallest multiple of 8 MiB that keeps a file within 10,000 parts.
std::int64_t partSize(std::int64_t size);
// "<prefix>/" of a configured prefix; "orlimar/" when blank.
QString keyPrefix(const QString& configured);
// True for the hosts of the one vendor whose endpoints need virtual-hosted
// addressing (cos.<region>.myqcloud.com), in any case.
bool isVirtualHostEndpoint(const QString& endpoint);
// One page of a ListParts answer read after marker; throws S3ListingInvalid.
PartsPage parsePartsPage(const QByteArray& body, int marker);

}  // namespace s3

// Saves next in place of previous; when that changes the account or the
// location, the multipart sessions of previous are aborted first (a failure
// to do so is logged and does not stop the save: those sessions could no
// longer be reached afterwards either way).
QCoro::Task<> replaceS3Config(S3Config previous, S3Config next);

class S3Backend : public SyncBackend {
 public:
  // std::invalid_argument for an endpoint that is no host name or IP
  // address, or a port outside 0..65535. Makes no request.
  explicit S3Backend(S3Config config, SyncLimits limits = {});
  ~S3Backend() override;

  QCoro::Task<> test() override;
  QCoro::Task<QSet<QString>> list() override;
  QCoro::Task<QSet<QString>> listPrefix(QString prefix) override;
  QCoro::Task<> put(QString path, QByteArray bytes) override;
  QCoro::Task<> putFile(QString path, QString localPath) override;
  QCoro::Task<> getToFile(QString path, QString localPath, std::int64_t maxBytes) override;
  QCoro::Task<> remove(QString path) override;
  QCoro::Task<> maintainUploads(QSet<QString> local, QSet<QString> remote) override;
  // Aborts every multipart session this account and location has a
  // checkpoint for, and drops the checkpoints.
  QCoro::Task<> abandonUploads();

  const S3Config& config() const { return config_; }
  QString keyPrefix() const { return s3::keyPrefix(config_.prefix); }
  // The identity of the account and location: scopes the upload
  // checkpoints and the partial download files. The secret takes no part.
  QString uploadIdentity() const;
  // The URL of key (path style, or virtual-hosted for the vendor above).
  QUrl objectUrl(const QString& key, const QList<QPair<QString, QString>>& query = {}) const;

 private:
  struct Call;
  struct Budget;
  QCoro::Task<QString> signingRegion(std::shared_ptr<Budget> budget);
  QString bucketNotFound() const { return QStringLiteral("bucket \"%1\" not found").arg(config_.bucket); }
  // A presigned URL; the signing region must be known (signingRegion).
  QUrl presign(const QByteArray& method, const QString& key, const QList<QPair<QString, QString>>& query,
               std::chrono::seconds expires) const;
  QCoro::Task<CompleteResponse> control(Call call, std::shared_ptr<Budget> budget = {});
  QCoro::Task<> runTest(std::shared_ptr<Budget> budget);
  QCoro::Task<> resume(QString rel, std::shared_ptr<UploadCheckpoint> checkpoint);
  QCoro::Task<> sendParts(QString rel, std::shared_ptr<UploadCheckpoint> checkpoint, bool resumed);
  QCoro::Task<QMap<int, s3::ServerPart>> listUploadParts(QString key, QString uploadId);
  QCoro::Task<> abortSession(QString key, QString uploadId);
  QCoro::Task<> abortStale(QString key, QString rel, QString session);
  // Aborts the session of every checkpoint of this account and location
  // that over(record) picks, and drops the checkpoint.
  QCoro::Task<> abortSessions(std::function<bool(const QJsonObject& record)> over);

  S3Config config_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<UploadCheckpointStore> store_;
  std::optional<QString> region_;
  std::optional<std::chrono::milliseconds> lastUploadMaintenance_;
};

}  // namespace orlimar::sync
