/*
 * Builds two errors that keep their details both in the message and in fields; SyncObjectTooLarge
 * formats its text before path_ takes the string by move.
 */
#include "sync_transport/sync_errors.h"

namespace orlimar::sync {

SyncObjectTooLarge::SyncObjectTooLarge(QString path, std::int64_t limit)
    : std::runtime_error("sync object exceeds " + std::to_string(limit) + " bytes: " + path.toStdString()),
      path_(std::move(path)),
      limit_(limit) {}

DownloadFailure::DownloadFailure(const QString& reason)
    : std::runtime_error("cloud download: " + reason.toStdString()), reason_(reason) {}

}  // namespace orlimar::sync
