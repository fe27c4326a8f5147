#pragma once

// The errors of the sync transport. Each carries a fixed English text that
// callers log or show as it is; none ever carries a credential.

#include <QString>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orlimar::sync {

// The backend (or its lifetime) was closed; every exchange in flight ends
// with this and no new one starts.
class SyncConnectionClosed : public std::runtime_error {
 public:
  SyncConnectionClosed() : std::runtime_error("Sync connection closed") {}
};

// An object over the caller's size cap. The path is the one the backend was
// given (with the namespace when reached through the namespace wrapper).
class SyncObjectTooLarge : public std::runtime_error {
 public:
  SyncObjectTooLarge(QString path, std::int64_t limit);
  const QString& path() const { return path_; }
  std::int64_t limit() const { return limit_; }

 private:
  QString path_;
  std::int64_t limit_;
};

// A data file failed the vault's check: it came down damaged (twice) and was
// not kept, or the local copy is damaged and was not sent.
class SyncDataDamaged : public std::runtime_error {
 public:
  SyncDataDamaged() : std::runtime_error("sync data file failed verification") {}
};

// The transfer was paused by its owner (a stopped mirror, a superseded start).
class UploadInterrupted : public std::runtime_error {
 public:
  UploadInterrupted() : std::runtime_error("upload session paused") {}
};

class DownloadFailure : public std::runtime_error {
 public:
  explicit DownloadFailure(const QString& reason);
  const QString& reason() const { return reason_; }

 private:
  QString reason_;
};

// A transfer or a control exchange passed its time budget, or a transfer saw
// no byte move for the idle time-out.
class NetworkTimeout : public std::runtime_error {
 public:
  NetworkTimeout() : std::runtime_error("Network request timed out") {}
};

// The connection broke below HTTP (refused, reset, aborted by the peer).
class HttpTransportError : public std::runtime_error {
 public:
  explicit HttpTransportError(const QString& detail)
      : std::runtime_error("HTTP transport error: " + detail.toStdString()) {}
};

class HttpResponseTooLarge : public std::runtime_error {
 public:
  explicit HttpResponseTooLarge(std::int64_t limit)
      : std::runtime_error("HTTP control response exceeds " + std::to_string(limit) + " bytes"), limit_(limit) {}
  std::int64_t limit() const { return limit_; }

 private:
  std::int64_t limit_;
};

class HttpRequestCancelled : public std::runtime_error {
 public:
  HttpRequestCancelled() : std::runtime_error("HTTP control request cancelled") {}
};

// A path at the backend boundary that could escape its root or that no
// server stores faithfully.
class InvalidRemoteName : public std::invalid_argument {
 public:
  InvalidRemoteName() : std::invalid_argument("invalid remote name") {}
};

// A remote answered with a status the operation does not accept.
class RemoteStatusError : public std::runtime_error {
 public:
  RemoteStatusError(const char* what, int status)
      : std::runtime_error(std::string(what) + ": HTTP " + std::to_string(status)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace orlimar::sync
