#pragma once

// The maintenance jobs of the Advanced settings page: rebuilding the stored
// thumbnails and browsing previews of every item, and rebuilding the visual
// search index. Both only touch derived data, stop at their next test once
// asked to, and keep what they completed.
//
//   PreviewRebuild job(vault, [this] { return stopped(); }, [this] { publish(); });
//   co_await job.run();          // counts in job.counts()
//
// UI thread only.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include "engine/async/future.h"
#include "engine/async/value_notifier.h"
#include "vault/bridge/bridge_records.h"

namespace orlimar {

class AppVault;
class SettingsController;

enum class MaintenanceKind { previews, search };

struct MaintenanceCounts {
  qint64 total = 0;
  qint64 updated = 0;
  qint64 failed = 0;
  qint64 skipped = 0;
  qint64 processed() const { return updated + failed + skipped; }
  friend bool operator==(const MaintenanceCounts&, const MaintenanceCounts&) = default;
};

// Rebuilds the derivatives of one item. True when a thumbnail or a preview
// was stored; false for items that need none, and when stopped answers true
// at one of its tests. Fails when a derivative could not be made.
engine::Future<bool> rebuildItemDerivatives(std::shared_ptr<AppVault> vault, VaultItem item,
                                            std::function<bool()> stopped);

// Every item of the photo and video library, then of the file library,
// hidden ones included, in pages of 128 with a pause after each item. A
// failing item is counted and the job goes on; a failing query or page read
// fails the job. Queries are always closed.
class PreviewRebuild {
 public:
  PreviewRebuild(std::shared_ptr<AppVault> vault, std::function<bool()> stopped, std::function<void()> publish,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(24));

  engine::Future<void> run();
  const MaintenanceCounts& counts() const { return *counts_; }

 private:
  std::shared_ptr<AppVault> vault_;
  std::function<bool()> stopped_;
  std::function<void()> publish_;
  std::chrono::milliseconds pause_;
  std::shared_ptr<MaintenanceCounts> counts_ = std::make_shared<MaintenanceCounts>();
};

// The visual search index rebuild, which visual search installs: progress
// receives its counts (total, done as updated, failed); stopped is its stop
// test. Answers the final counts. None installed: the rebuild is unavailable.
struct VisualIndexRebuildPort {
  std::function<bool()> memoryBreakerSet;  // the visual index's memory breaker tripped
  std::function<engine::Future<MaintenanceCounts>(std::shared_ptr<AppVault>, std::function<void(MaintenanceCounts)>,
                                                  std::function<bool()>)>
      rebuild;
};
VisualIndexRebuildPort& visualIndexRebuildPort();
// Whether the search rebuild may start now: visual search is on and its
// indexing not paused (settings), the memory breaker is not set and visual
// search installed its rebuild.
bool visualIndexRebuildAvailable(const SettingsController* settings);
bool visualIndexMemoryBreakerSet();

// Raised after maintenance (and every other action that changes stored
// sizes): the Data & Storage page's size figures are measured again.
engine::ValueNotifier<qint64>& settingsSizeCachesEpoch();
void dropSettingsSizeCaches();

}  // namespace orlimar
