/*
 * Holds the arithmetic behind a round's progress display. Progress steps are values that carry a
 * serial drawn from one process-wide atomic counter, so two steps with the same fields still
 * compare unequal. The rate counter adds bytes to running totals and derives rates from
 * differences between those totals and an earlier sample. Reading a rate also records a sample, so
 * the calling rhythm shapes the window.
 */
#include "sync/sync_progress.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace orlimar {

namespace {

std::uint64_t nextSerial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

// Rounds half away from zero, as the status views expect.
std::int64_t perSecond(std::int64_t bytes, std::int64_t elapsedMs) {
  // elapsedMs must not be zero; sample() calls this only for a positive span. One byte in 2000 ms
  // gives 0.5, which becomes 1.
  return std::int64_t(std::round(double(bytes) * 1000.0 / double(elapsedMs)));
}

}  // namespace

QString syncStageText(SyncStage stage) {
  switch (stage) {
    case SyncStage::preparing:
      return QStringLiteral("SyncStage.preparing");
    case SyncStage::uploading:
      return QStringLiteral("SyncStage.uploading");
    case SyncStage::verifying:
      return QStringLiteral("SyncStage.verifying");
    case SyncStage::downloading:
      return QStringLiteral("SyncStage.downloading");
    case SyncStage::complete:
      return QStringLiteral("SyncStage.complete");
  }
  return {};
}

SyncWorkProgress::SyncWorkProgress(SyncStage stage, int total, int done, bool failed)
    : stage_(stage), total_(total), done_(done), failed_(failed), serial_(nextSerial()) {}

SyncWorkProgress SyncWorkProgress::finishOne() const {
  return SyncWorkProgress(stage_, total_, done_ >= total_ ? done_ : done_ + 1, failed_);
}

SyncWorkProgress SyncWorkProgress::skipOne() const {
  return SyncWorkProgress(stage_, total_ > done_ ? total_ - 1 : done_, done_, failed_);
}

SyncWorkProgress SyncWorkProgress::failure() const { return SyncWorkProgress(stage_, total_, done_, true); }

std::optional<double> SyncWorkProgress::fraction() const {
  if (total_ <= 0) return std::nullopt;
  if (stage_ != SyncStage::uploading && stage_ != SyncStage::downloading) return std::nullopt;
  return std::clamp(double(done_) / double(total_), 0.0, 1.0);
}

void SyncRateCounter::reset() {
  uploaded_ = 0;
  downloaded_ = 0;
  samples_.clear();
  // The zero sample anchors the first rate at the round's start, so bytes added before the first
  // sample() call count.
  samples_.push_back({0, 0, 0});
}

void SyncRateCounter::add(std::int64_t sent, std::int64_t received) {
  if (sent > 0) uploaded_ += sent;
  if (received > 0) downloaded_ += received;
}

SyncRate SyncRateCounter::sample(std::int64_t nowMs) {
  if (samples_.empty()) samples_.push_back({0, 0, 0});
  while (samples_.size() >= 2 && samples_[1].ms <= nowMs - 3000) samples_.pop_front();
  // The base must be read before the trimming below, which can remove the element it refers to. A
  // zero or negative span leaves both rates 0.
  const Sample& base = samples_.front();
  const std::int64_t elapsed = nowMs - base.ms;
  SyncRate rate;
  if (elapsed > 0) {
    rate.upload = perSecond(uploaded_ - base.uploaded, elapsed);
    rate.download = perSecond(downloaded_ - base.downloaded, elapsed);
  }
  // The cap can shorten the window: when sampled every 200 ms, the oldest sample kept is 1000 ms
  // back, not 3000.
  samples_.push_back({nowMs, uploaded_, downloaded_});
  while (samples_.size() > 5) samples_.pop_front();
  return rate;
}

}  // namespace orlimar
