#pragma once

// The download engine behind every backend's getToFile. The object goes to
// hidden partial files beside the destination:
//
//   .pvtmp-download-<id>.data.pvtmp       the bytes received so far
//   .pvtmp-download-<id>.meta.pvtmp       {"v":1,"etag":…,"total":…,"created":…,"segments":[…]}
//   .pvtmp-download-<id>.meta-next.pvtmp  the record being written (renamed over meta)
//
// where <id> is the SHA-256 (hex) of the compact JSON ["<scope>","<path>"].
// The record lists the SHA-256 of every closed segment (8 MiB at most) of the
// data file. A later attempt re-checks those digests and asks only for the
// rest, guarded by the object's strong entity tag (Range, If-Range, If-Match);
// anything that does not prove the object unchanged starts from byte 0. The
// destination appears only once the whole object is there. Partial files
// older than 7 days are swept (once an hour per folder).

#include "sync_transport/sync_remote.h"
#include "sync_transport/sync_session.h"

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace orlimar::sync {

inline constexpr std::int64_t kDownloadSegment = 8'388'608;

struct ResumableDownload {
  QString scope;
  QString path;
  QString destination;
  // Sends the GET of the object with these extra headers; answers its head.
  std::function<QCoro::Task<std::shared_ptr<HttpExchange>>(HttpHeaders extra)> request;
  ChunkHook beforeChunk;
  std::function<void(std::int64_t)> onBytes;
  DownloadProgressCallback onProgress;
  std::int64_t maxBytes = 0;
  std::function<std::exception_ptr()> tooLarge;
  // The failure reason when the connection breaks.
  QString interrupted = QStringLiteral("connection interrupted");

  QCoro::Task<> run();
  // One attempt; run holds the object's lock around it.
  QCoro::Task<> runAttempt(QString base);
};

// The partial-file base of a download (folder + "/.pvtmp-download-" + id).
QString downloadBase(const QString& folder, const QString& scope, const QString& path);

}  // namespace orlimar::sync
