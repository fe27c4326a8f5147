// The operation log of an open vault: merging the log files in the folder
// into the catalog, committing this device's changes as sealed segments
// (at once for user data, grouped by a background flusher for derived data),
// and folding the log into a snapshot when it has grown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "vault/catalog_state.h"
#include "vault/log_read_ahead.h"
#include "vault/oplog_file.h"
#include "vault/rebuild_watch.h"
#include "vault/vault_files.h"
#include "vault/vault_plans.h"

namespace nla {

// mutex() serialises every change of the catalog and the log (commits,
// flushes, pulls, compaction, close); the ...Locked methods and the members
// below it are for its holders. The catalog itself changes under the
// catalog's exclusive lock taken inside (CatalogState::mu, after mutex()).
class VaultLog {
 public:
  // Largest oplog segment count / total segment bytes before open or close
  // folds them into a snapshot.
  static constexpr std::size_t kCompactSegmentCount = 256;
  static constexpr std::uint64_t kCompactSegmentBytes = 16ull << 20;

  // Files that may go this long without a log naming them before they count
  // as the leftovers of an interrupted write (an import writes its files
  // before it commits them).
  static constexpr std::chrono::hours kWriteWindow{1};

  enum class Durability { Sealed, Grouped };
  // A log file of the current key epoch that fails to authenticate, or a log
  // file this device wrote that is no longer in the folder.
  struct Damage {
    std::string name;
    bool missing = false;
  };
  struct MergeOutcome {
    bool changed = false;
    bool visibilityChanged = false;
  };

  VaultLog(VaultFiles& files, CatalogState& cat, SyncPlans& plans, const std::atomic<bool>& closed,
           std::uint64_t deviceId)
      : files_(files), cat_(cat), plans_(plans), closed_(closed), deviceId_(deviceId) {}
  ~VaultLog() { stopFlusher(); }
  VaultLog(const VaultLog&) = delete;
  VaultLog& operator=(const VaultLog&) = delete;

  std::mutex& mutex() noexcept { return mu_; }

  // The flusher writes grouped changes within kGroupCommitDelay. Start once
  // the vault is open; stop (without flushing: see flushLocked) takes and
  // releases mutex() and waits for the thread.
  void startFlusher();
  void stopFlusher() noexcept;

  // Where this device's clock and segment numbering go on (at open).
  void resumeLocked(std::uint64_t clock, std::uint64_t lastSequence);
  catalog::Hlc& hlcLocked() noexcept { return hlc_; }
  // Log files that authenticate but do not decode: not retried this session.
  const std::set<std::string>& rejectedLocked() const noexcept { return rejected_; }
  // The vault moved to a new key (a rebuild here): nothing of the old log counts any more.
  void startEpochLocked();

  // Snapshots read ahead, for the next merge to take instead of reading them.
  void offerReadAheadLocked(LogReadAhead ahead) { readAhead_ = std::move(ahead); }
  MergeOutcome mergeLogLocked(bool atOpen);
  // At open, after the first merge: notes the log files this device wrote
  // that went missing, and collects the data files it wrote that no log
  // names once they are older than kWriteWindow, but only while every log
  // file of the key epoch authenticates and none of this device's is missing.
  void reviewWrittenFilesLocked();
  // Damage found by the merges so far (the missing files: at open).
  std::vector<Damage> damageLocked() const;
  bool logIntactLocked() const noexcept { return damaged_.empty() && missing_.empty(); }
  void compactIfDueLocked();
  OplogName nextSegmentNameLocked(OplogFileKind kind);
  std::vector<catalog::Op> stampLocked(std::vector<catalog::OpBody> bodies);
  void writeSegmentLocked(const OplogName& name, std::span<const catalog::Op> ops);
  void commitLocked(std::vector<catalog::OpBody> bodies, Durability durability);
  void flushLocked();

 private:
  void flusherMain();
  // Throws RebuiltElsewhereError when the folder shows that another device
  // has rebuilt the vault, so that no write is acknowledged under a key that
  // is no longer the vault's.
  void noticeRebuildElsewhereLocked();
  void noteLogWrittenLocked(const std::string& name) noexcept;

  VaultFiles& files_;
  CatalogState& cat_;
  SyncPlans& plans_;
  const std::atomic<bool>& closed_;
  const std::uint64_t deviceId_;

  std::mutex mu_;
  std::condition_variable flushCv_;
  catalog::Hlc hlc_;
  std::uint64_t nextSequence_ = 1;
  std::size_t segmentCount_ = 0;
  std::uint64_t segmentBytes_ = 0;
  std::set<std::string> rejected_;
  LogReadAhead readAhead_;
  // Log files of the key epoch that failed to authenticate, with their size
  // then (not read again while it stays the same), and this device's log
  // files that are missing.
  std::map<std::string, std::uint64_t> damaged_;
  std::set<std::string> missing_;
  // Group commit: ops already applied in memory, waiting for their segment.
  std::optional<OplogName> pendingName_;
  std::vector<catalog::Op> pendingOps_;
  std::vector<catalog::FileRef> pendingObsolete_;
  std::chrono::steady_clock::time_point pendingSince_{};
  bool flushFailed_ = false;
  bool stopFlusher_ = false;
  std::thread flusher_;
  RebuildWatch rebuildWatch_;
};

}  // namespace nla
