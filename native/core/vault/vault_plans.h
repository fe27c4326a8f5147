// Deletion plans for the copies of the vault folder elsewhere, and what this
// device has learnt of a rebuild on another device.
//
// A log file covered by a snapshot this device merged or wrote is obsolete:
// it is deleted here once that snapshot is in the folder, and planned for
// deletion elsewhere. A plan lives through this device's next compaction and
// for at least a grace period (so that an offline mirror still gets to act on
// it); it is kept in the local state across sessions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "storage/local_state.h"
#include "vault/catalog_state.h"
#include "vault/vault_files.h"

namespace nla {

// Files other copies of the folder may delete once anchorPath is there too.
struct SyncGcPlan {
  std::string anchorPath;
  std::vector<std::string> obsoletePaths;
};

// No lock of its own: every member is guarded by the log's mutex
// (VaultLog::mutex()), which the callers of the ...Locked methods hold, since
// the plans change with every merge and compaction of the log.
class SyncPlans {
 public:
  struct GcEntry {
    std::string anchor;         // the log file whose ops made the file obsolete
    std::uint32_t age = 0;      // compactions of this device lived through
    std::uint64_t sinceMs = 0;  // wall time the plan was made
  };

  SyncPlans(CatalogState& cat, VaultFiles& files, std::optional<LocalState>& state)
      : cat_(cat), files_(files), state_(state) {}

  // `snapshot` authenticated (merged, or written and read back) and covers `covered`.
  void noteSnapshotLocked(const std::string& snapshot, const std::vector<std::string>& covered);
  // Removes covered log files here once both copies of their newest
  // covering snapshot are here and authentic.
  void releaseCoveredLocked();
  // Both copies of the snapshot are in the folder and authentic.
  bool twinsIntactLocked(const std::string& snapshot) const;
  void agePlansAtCompactionLocked();
  std::string gcAnchorLocked(std::string name) const;
  void loadGcPlansLocked() noexcept;
  void saveGcPlansLocked() noexcept;
  // Every plan the sync engine may act on (the syncGcPlans call; the log is flushed).
  std::vector<SyncGcPlan> syncGcPlansLocked();
  // A snapshot this device merged or wrote covers the log file.
  bool coversLocked(const std::string& logFile) const { return coveredBy_.contains(logFile); }

  // The log file that told this device of a rebuild elsewhere (a newer key
  // epoch); set once, and from then on nothing is written.
  const std::optional<std::string>& supersededAnchor() const noexcept { return supersededAnchor_; }
  void noteSupersededLocked(const std::string& logFile);
  // The deletion plan of a device that learnt of a rebuild elsewhere: every
  // file of its key, anchored on the log file that announced the rebuild.
  SyncGcPlan supersededPlanLocked();
  // After this device rebuilt the vault: every file of the old key (the
  // given ones, those of the old catalog's plans and every earlier plan)
  // may go once `marker`, the last log file of the old key, is there.
  void planRebuiltLocked(const std::string& marker, const catalog::Catalog& previous,
                         const std::vector<std::string>& oldLogFiles,
                         const std::vector<catalog::FileRef>& oldDataFiles);

 private:
  CatalogState& cat_;
  VaultFiles& files_;
  std::optional<LocalState>& state_;

  std::optional<std::string> supersededAnchor_;
  // oplog name -> the newest snapshot known to cover it.
  std::map<std::string, std::string> coveredBy_;
  // Snapshots this device merged or wrote and found authentic.
  std::set<std::string> authentic_;
  // Covered log files seen in the folder, and data files whose plans were
  // carried over a compaction.
  std::map<std::string, GcEntry> gcOplog_;
  std::map<catalog::FileRef, GcEntry> gcData_;
};

}  // namespace nla
