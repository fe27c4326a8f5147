#pragma once

// The runner's end of "orlimar/icloud". This machine has no iCloud Drive
// container, so the channel answers as a Mac without an iCloud account would,
// while keeping every argument rule App relies on:
//
//   containerDir            null
//   isUploaded {path}       false
//   isDownloaded {path}     whether the path exists; true without a usable path
//   download {path}         error "downloadFailed" (nothing here can be fetched)
//   downloadAll             null at once; there is nothing to fetch
//   downloadFolderChanges   null at once; no file here is a placeholder
//   downloadState {path}    {"pending", "ready", "bytes"} of the folder's files
//   downloadStatus {path}   {"ready": exists}, or an error report
//   syncError {path, required}
//                           {"code": "accountUnavailable"} when "required" is
//                           true; else null for a folder that can be listed,
//                           {"code": "unavailable"} for one that cannot
//
// A usable "path" is a string under "path" in a string-keyed map; without
// one, isUploaded answers false, isDownloaded true, downloadStatus and
// syncError {"code": "invalidPath"}, and download, downloadState and
// downloadFolderChanges the error "invalidPath" (the last also for a path not
// starting with "/" or holding a NUL character). An error report is
// {"errors": [{"domain", "systemCode"}]}. File-system work runs on the
// thread pool and answers on the UI thread.

#include <QString>

#include <QCoro/QCoroTask>

#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"
#include "sync/icloud_channel.h"

namespace orlimar {

QCoro::Task<engine::Value> handleICloudCall(engine::MethodCall call);

// At most this many entries are visited when counting a folder; a larger
// folder answers incomplete counts.
inline constexpr int kICloudMaxWalkEntries = 200000;

// The download state of a folder: every regular file below it (hidden ones
// and those in sub-folders included, symbolic links not followed) counts as
// ready, with its size in "bytes". {"pending": -1, "ready": 0, "bytes": 0}
// when the folder cannot be listed; "pending" -1 when an entry could not be
// looked at or more than maxEntries entries were met.
engine::Value icloudDownloadState(const QString& path, int maxEntries = kICloudMaxWalkEntries);

}  // namespace orlimar
