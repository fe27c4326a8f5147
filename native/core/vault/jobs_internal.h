// Pieces shared by the bulk jobs (vault_jobs.cpp, vault_rebuild.cpp). Not a
// public header: Vault::Jobs is a member of Vault and reaches its state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/pvf.h"
#include "vault/job_steps.h"
#include "vault/vault.h"
#include "vault/vault_keys.h"

namespace nla {

// Refuses a name no item may be given (catalog::itemNameProblem) with
// InvalidArgumentError.
void checkItemName(std::string_view name);

class Vault::Jobs {
 public:
  class Progress;
  class Rebuild;

  class Group;
  struct Unit;

  // Registration of a running job for as long as it lives: any number of
  // imports, copies, exports and integrity checks, or one rebuild. Neither
  // waits: a conflict fails the new job.
  class Running {
   public:
    Running(Vault& v, bool rebuild);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    Vault& v_;
    const bool rebuild_;
  };

  // The fault-injection point (see job_steps.h).
  static void step(testing::JobStep s, std::uint64_t index = 0);

  [[noreturn]] static void throwClosed();
  static std::string pvfName(std::string_view fileId);
  static std::string_view folderName(catalog::FileKind kind);

  // Writes the content `reader` yields as a new PVF file dstName in dstDir
  // (kind, id and epoch of the new file given), reporting bytes to progress.
  static PvfWriter::Result copyPvf(const PvfReader& reader, int dstDir, const std::string& dstName,
                                   const SecretBytes& dstMaster, PvfKind kind, const Id16& dstId,
                                   std::uint32_t dstEpoch, Progress* progress);
  // The kind a kept original's file was written as: the optimised item's
  // former content file (Object) or a file of its own (KeptOriginal).
  static PvfKind keptOriginalKind(int objectsFd, std::string_view fileId);
};

// Throttled progress of one job: reports at the start and then about every
// 1/200 of the total, and remembers when the listener has gone.
class Vault::Jobs::Progress {
 public:
  Progress(JobListener& listener, std::uint64_t total) : listener_(listener), total_(total) { report(); }

  void advance(std::uint64_t n) {
    done_ += n;
    if (done_ > total_) total_ = done_;
    const std::uint64_t stride = total_ / kReports > 0 ? total_ / kReports : 1;
    if (done_ - reported_ >= stride) report();
  }
  void addTotal(std::uint64_t n) { total_ += n; }
  // The job is over: done = total (the final event carries them).
  void finish() { done_ = total_; }
  bool listening() const { return listening_; }
  std::uint64_t done() const { return done_; }
  std::uint64_t total() const { return total_; }

 private:
  static constexpr std::uint64_t kReports = 200;

  void report() {
    reported_ = done_;
    if (listening_ && !listener_.progress(done_, total_)) listening_ = false;
  }

  JobListener& listener_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t reported_ = 0;
  bool listening_ = true;
};

}  // namespace nla
