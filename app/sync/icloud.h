#pragma once

// The application's side of "orlimar/icloud": the iCloud Drive container,
// whether files are downloaded or uploaded, download requests and progress,
// and the sync errors of a folder.
//
//   if (!co_await ICloud::prepareUnlock(path, isCurrent, showWaiting)) return;
//   co_await ICloud::throwIfSyncFailed(root, true);   // ICloudSyncException
//
// Every operation bounds its call with its own time-out and turns channel
// failures into what its callers rely on: a neutral answer, an
// ICloudSyncException with a stable code, or the failure as it came. A
// runner without the channel's handler is a system without iCloud and gets
// the neutral answer. UI thread only.

#include "engine/async/future.h"
#include "engine/channels/value.h"
#include "vault/sync_services.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

// The download progress of a folder's files.
struct ICloudDownloadState {
  qint64 bytes = 0;    // sizes of the downloaded files
  qint64 pending = 0;  // files not downloaded yet
  qint64 ready = 0;    // files downloaded
  friend bool operator==(const ICloudDownloadState&, const ICloudDownloadState&) = default;
};

class ICloud {
 public:
  ICloud() = delete;

  static constexpr std::chrono::milliseconds kContainerTimeout{8000};
  static constexpr std::chrono::milliseconds kIsDownloadedTimeout{2000};
  static constexpr std::chrono::milliseconds kIsUploadedTimeout{5000};
  static constexpr std::chrono::milliseconds kDownloadTimeout{8000};
  static constexpr std::chrono::milliseconds kDownloadStateTimeout{5000};
  static constexpr std::chrono::milliseconds kDownloadStatusTimeout{2000};
  static constexpr std::chrono::milliseconds kSyncErrorTimeout{8000};
  static constexpr std::chrono::milliseconds kPrepareRequestTimeout{3000};
  static constexpr std::chrono::milliseconds kPreparePolling{8000};
  static constexpr std::chrono::milliseconds kPreparePollStep{250};

  // The documents folder of the app's container; none on any failure.
  static engine::Future<std::optional<QString>> containerDir();
  // Whether the file's data is on disk; true without iCloud support. Other
  // failures: rethrown when `strict`, else true.
  static engine::Future<bool> isDownloaded(const QString& path, bool strict = false);
  // True only when iCloud says the file is uploaded; false on any failure.
  static engine::Future<bool> isUploaded(const QString& path);
  // Asks for the file to be downloaded, once the network policy allows it
  // (allowMetered: allowed once; SyncNetworkPaused reaches the caller).
  // With `strict` a failed request fails with ICloudSyncException; without,
  // it is ignored.
  static engine::Future<void> download(const QString& path, bool allowMetered = false, bool strict = false);
  // Asks for the whole container (or, with vaultDir, the vault folder and its
  // change log) to be downloaded, under the network policy with allowOnce.
  // canContinue is asked before and after the policy. Never fails.
  static engine::Future<void> downloadAll(bool allowOnce, std::function<bool()> canContinue = {},
                                          std::optional<QString> vaultDir = std::nullopt);
  // The folder's download state; none without iCloud support or for a null
  // answer; ICloudSyncException "unavailable" when the runner could not
  // count; other failures (a time-out too) as they came.
  static engine::Future<std::optional<ICloudDownloadState>> downloadState(const QString& path);
  // Whether one file is downloaded; fails with ICloudSyncException.
  static engine::Future<bool> downloadStatus(const QString& path);
  // Fails with the folder's iCloud sync error (ICloudSyncException); `required`:
  // the folder must be in the app's iCloud container.
  static engine::Future<void> throwIfSyncFailed(const QString& path, bool required);
  // Before a vault file is opened: true when the file is local and the
  // caller still current. Otherwise calls onWaiting, requests the download
  // and polls for up to 8 s; false when the network is paused, the caller is
  // no longer current or the file stays in the cloud.
  static engine::Future<bool> prepareUnlock(const QString& path, std::function<bool()> isCurrent,
                                            std::function<void()> onWaiting = {});

  // The exception of an error payload: the most telling of its errors
  // (quota over device storage over anything named over unknown).
  static ICloudSyncException fromPayload(const engine::Value& payload);
};

// The ICloudClient of vault access (vaultHooks().icloud), over the channel.
std::shared_ptr<ICloudClient> makeChannelICloudClient();

}  // namespace orlimar
