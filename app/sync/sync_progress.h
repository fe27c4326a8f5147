#pragma once

// What a mirror round tells the screens while it works: the stage it is in
// with a count of finished work items, and the throughput in bytes per
// second averaged over roughly the last three seconds.

#include <QString>

#include <cstdint>
#include <deque>
#include <optional>

namespace orlimar {

// The stages of a round in the order a successful round passes them (it
// enters verifying twice: after the uploads and after the downloads).
enum class SyncStage { preparing, uploading, verifying, downloading, complete };

// "SyncStage.<name>".
QString syncStageText(SyncStage stage);

// One immutable step of a round's progress. Every change makes a new value,
// so equality is identity of the instance (sequence), not of the fields.
class SyncWorkProgress {
 public:
  SyncWorkProgress() : SyncWorkProgress(SyncStage::preparing, 0, 0, false) {}
  SyncWorkProgress(SyncStage stage, int total, int done = 0, bool failed = false);

  SyncStage stage() const { return stage_; }
  int total() const { return total_; }
  int done() const { return done_; }
  bool failed() const { return failed_; }

  // done + 1, never above total.
  SyncWorkProgress finishOne() const;
  // A skipped item shrinks the work: total - 1 while above done, else done.
  SyncWorkProgress skipOne() const;
  // The same counts, marked failed.
  SyncWorkProgress failure() const;
  // done / total clamped to 0..1 while uploading or downloading with a total;
  // none in every other case.
  std::optional<double> fraction() const;

  friend bool operator==(const SyncWorkProgress& a, const SyncWorkProgress& b) { return a.serial_ == b.serial_; }

 private:
  SyncStage stage_;
  int total_;
  int done_;
  bool failed_;
  std::uint64_t serial_;
};

// Transfer totals of one round and the rate over its last samples.
struct SyncRate {
  std::int64_t download = 0;
  std::int64_t upload = 0;
  friend bool operator==(const SyncRate&, const SyncRate&) = default;
};

class SyncRateCounter {
 public:
  // Both totals 0 and one sample (0, 0, 0).
  void reset();
  // Adds the positive counts; zero and negative ones change nothing.
  void add(std::int64_t sent, std::int64_t received);
  // The rate since the newest sample at least 3 s older than nowMs (or the
  // oldest one kept), nowMs being the round's monotonic milliseconds; keeps
  // at most 5 samples.
  SyncRate sample(std::int64_t nowMs);

  std::int64_t uploaded() const { return uploaded_; }
  std::int64_t downloaded() const { return downloaded_; }

 private:
  struct Sample {
    std::int64_t ms;
    std::int64_t uploaded;
    std::int64_t downloaded;
  };
  std::int64_t uploaded_ = 0;
  std::int64_t downloaded_ = 0;
  std::deque<Sample> samples_;
};

}  // namespace orlimar
