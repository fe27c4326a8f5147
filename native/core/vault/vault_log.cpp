#include "vault/vault_log.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/secure_memory.h"
#include "vault/vault.h"
#include "vault/vault_keys.h"

namespace nla {

using catalog::FileRef;
using catalog::Op;
using catalog::OpBody;

namespace {

// Derived data waits at most this long for its segment (plus the write itself).
constexpr std::chrono::milliseconds kGroupCommitDelay{500};
constexpr std::chrono::milliseconds kFlushRetryDelay{1000};
constexpr std::string_view kPlaceholderEnding = ".icloud";

void append(std::vector<FileRef>& to, const std::vector<FileRef>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

void VaultLog::startFlusher() {
  flusher_ = std::thread([this] { flusherMain(); });
}

void VaultLog::stopFlusher() noexcept {
  {
    std::lock_guard lock(mu_);
    stopFlusher_ = true;
  }
  flushCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void VaultLog::resumeLocked(std::uint64_t clock, std::uint64_t lastSequence) {
  hlc_ = catalog::Hlc(clock);
  nextSequence_ = lastSequence + 1;
}

void VaultLog::startEpochLocked() {
  rejected_.clear();
  segmentCount_ = 0;
  segmentBytes_ = 0;
}

OplogName VaultLog::nextSegmentNameLocked(OplogFileKind kind) {
  OplogName name;
  name.kind = kind;
  name.epoch = cat_.keys->epoch;
  name.deviceId = deviceId_;
  name.sequence = nextSequence_++;
  std::array<std::uint8_t, 4> r{};
  randomBytes(r);
  name.random = static_cast<std::uint32_t>(r[0]) | static_cast<std::uint32_t>(r[1]) << 8 |
                static_cast<std::uint32_t>(r[2]) << 16 | static_cast<std::uint32_t>(r[3]) << 24;
  return name;
}

VaultLog::MergeOutcome VaultLog::mergeLogLocked(bool atOpen) {
  const std::shared_ptr<const VaultKeys> keys = cat_.keys;
  const std::vector<FolderEntry> entries = listRegularFiles(files_.oplogFd());

  struct Candidate {
    OplogName name;
    std::string text;
    std::uint64_t size;
  };
  std::vector<Candidate> snapshots;
  std::vector<Candidate> segments;
  std::size_t segmentCount = 0;
  std::uint64_t segmentBytes = 0;
  for (const FolderEntry& e : entries) {
    const std::string_view n = e.name;
    if (n.size() > 1 + kPlaceholderEnding.size() && n.front() == '.' && n.ends_with(kPlaceholderEnding)) {
      // A sync tool's stand-in for a file it has not downloaded yet.
      const std::string_view real = n.substr(1, n.size() - 1 - kPlaceholderEnding.size());
      if (atOpen && OplogName::parse(real) && !cat_.catalog.isApplied(real))
        throw NotLocalError("oplog/" + std::string(real));
      continue;
    }
    const auto name = OplogName::parse(n);
    if (!name) continue;
    if (name->deviceId == deviceId_ && name->sequence >= nextSequence_) nextSequence_ = name->sequence + 1;
    if (name->epoch != keys->epoch) continue;
    if (name->kind == OplogFileKind::Segment) {
      ++segmentCount;
      segmentBytes += e.size;
    }
    if (cat_.catalog.isApplied(n) || rejected_.count(e.name)) continue;
    (name->kind == OplogFileKind::Snapshot ? snapshots : segments).push_back({*name, e.name, e.size});
  }
  segmentCount_ = segmentCount;
  segmentBytes_ = segmentBytes;

  // The largest snapshot first: it usually covers the others and most segments.
  std::sort(snapshots.begin(), snapshots.end(), [](const Candidate& a, const Candidate& b) { return a.size > b.size; });
  std::sort(segments.begin(), segments.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.name.deviceId, a.name.sequence, a.text) < std::tie(b.name.deviceId, b.name.sequence, b.text);
  });

  MergeOutcome outcome;
  std::vector<FileRef> obsolete;
  auto readBody = [&](const Candidate& c) -> std::optional<std::vector<std::uint8_t>> {
    try {
      auto bytes = readSmallFile(files_.oplogFd(), c.text, kOplogMaxFileSize);
      if (!bytes) return std::nullopt;
      return openOplogFile(*bytes, c.name, keys->vaultId, keys->oplogKey);
    } catch (const Error&) {
      // Not readable yet (a sync tool is still writing it) or damaged:
      // left alone and tried again at the next pull.
      return std::nullopt;
    }
  };
  auto take = [&](const catalog::ApplyResult& r) {
    outcome.changed = outcome.changed || r.changed;
    outcome.visibilityChanged = outcome.visibilityChanged || r.visibilityChanged;
    append(obsolete, r.obsolete);
  };

  for (const Candidate& c : snapshots) {
    if (cat_.catalog.isApplied(c.text)) continue;  // covered by a snapshot merged just before
    auto body = readBody(c);
    if (!body) continue;
    try {
      std::unique_lock lock(cat_.mu);
      const catalog::ApplyResult r = cat_.catalog.applySnapshot(*body, c.text);
      take(r);
      plans_.noteSnapshotLocked(c.text, r.covered);
    } catch (const catalog::CatalogError&) {
      rejected_.insert(c.text);  // authentic but unusable: never retried this session
    }
    secureWipe(*body);
    plans_.noteSupersededLocked(c.text);
  }
  for (const Candidate& c : segments) {
    if (cat_.catalog.isApplied(c.text)) continue;
    auto body = readBody(c);
    if (!body) continue;
    try {
      const std::vector<Op> ops = catalog::decodeOps(*body);
      std::unique_lock lock(cat_.mu);
      take(cat_.catalog.apply(ops, c.text));
    } catch (const catalog::CatalogError&) {
      rejected_.insert(c.text);
    }
    secureWipe(*body);
    plans_.noteSupersededLocked(c.text);
  }
  files_.removeObsoleteFiles(obsolete);
  plans_.releaseCoveredLocked();
  return outcome;
}

std::vector<Op> VaultLog::stampLocked(std::vector<OpBody> bodies) {
  std::vector<Op> ops;
  ops.reserve(bodies.size());
  const std::uint64_t now = wallMs();
  for (OpBody& body : bodies) ops.push_back(Op{catalog::Stamp{hlc_.now(now), deviceId_}, std::move(body)});
  return ops;
}

void VaultLog::writeSegmentLocked(const OplogName& name, std::span<const Op> ops) {
  const std::string text = name.toString();
  std::vector<std::uint8_t> plain = catalog::encodeOps(ops);
  const std::vector<std::uint8_t> bytes = sealOplogFile(name, cat_.keys->vaultId, cat_.keys->oplogKey, plain);
  secureWipe(plain);
  const bool onlyOurs = rebuildWatch_.oplogUnchanged(files_.oplogFd());
  try {
    writeOnce(files_.oplogFd(), text, bytes);
  } catch (const Error&) {
    // The rename may have happened before a later step failed: then the
    // segment is there and counts as written.
    if (!entryExists(files_.oplogFd(), text)) throw;
  }
  if (onlyOurs) rebuildWatch_.restampOplog(files_.oplogFd());
  ++segmentCount_;
  segmentBytes_ += bytes.size();
}

void VaultLog::commitLocked(std::vector<OpBody> bodies, Durability durability) {
  if (closed_.load() || !cat_.keys) throwClosed();
  if (plans_.supersededAnchor()) throw RebuiltElsewhereError();
  if (bodies.empty()) return;
  noticeRebuildElsewhereLocked();
  std::vector<Op> ops = stampLocked(std::move(bodies));
  for (const Op& op : ops) {
    if (auto why = catalog::validateOp(op)) throw InvalidArgumentError(*why);
  }

  if (durability == Durability::Grouped) {
    // After a failed flush, new derived data waits until the disk takes the old.
    if (flushFailed_) flushLocked();
    if (!pendingName_) {
      pendingName_ = nextSegmentNameLocked(OplogFileKind::Segment);
      pendingSince_ = std::chrono::steady_clock::now();
    }
    catalog::ApplyResult r;
    {
      std::unique_lock lock(cat_.mu);
      r = cat_.catalog.apply(ops, pendingName_->toString());
    }
    pendingOps_.insert(pendingOps_.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
    append(pendingObsolete_, r.obsolete);
    flushCv_.notify_all();
    return;
  }

  // Sealed before returning; pending derived data rides along in the same segment.
  const OplogName name = pendingName_ ? *pendingName_ : nextSegmentNameLocked(OplogFileKind::Segment);
  std::vector<Op> all;
  all.reserve(pendingOps_.size() + ops.size());
  all.insert(all.end(), pendingOps_.begin(), pendingOps_.end());
  all.insert(all.end(), ops.begin(), ops.end());
  writeSegmentLocked(name, all);

  std::vector<FileRef> obsolete = std::move(pendingObsolete_);
  pendingObsolete_.clear();
  pendingOps_.clear();
  pendingName_.reset();
  flushFailed_ = false;
  try {
    std::unique_lock lock(cat_.mu);
    append(obsolete, cat_.catalog.apply(ops, name.toString()).obsolete);
  } catch (const catalog::CatalogError&) {
    // Unreachable after validateOp; the sealed segment is merged again by
    // the next open, which reports it there.
  }
  files_.removeObsoleteFiles(obsolete);
}

void VaultLog::noticeRebuildElsewhereLocked() {
  const RebuildWatch::Sign sign =
      rebuildWatch_.look(files_.dirFd(), files_.oplogFd(), cat_.keys->vaultId, cat_.keys->epoch);
  if (sign == RebuildWatch::Sign::None) return;
  try {
    // The announcement in the old log, which the sync calls need as well.
    mergeLogLocked(false);
  } catch (const Error&) {
    // Read again by the next pull.
  }
  if (sign == RebuildWatch::Sign::NewerMetadata || plans_.supersededAnchor()) throw RebuiltElsewhereError();
}

void VaultLog::flushLocked() {
  if (!pendingName_) return;
  try {
    writeSegmentLocked(*pendingName_, pendingOps_);
  } catch (...) {
    flushFailed_ = true;
    throw;
  }
  std::vector<FileRef> obsolete = std::move(pendingObsolete_);
  pendingObsolete_.clear();
  pendingOps_.clear();
  pendingName_.reset();
  flushFailed_ = false;
  files_.removeObsoleteFiles(obsolete);
}

void VaultLog::flusherMain() {
  std::unique_lock lock(mu_);
  while (!stopFlusher_) {
    if (!pendingName_) {
      flushCv_.wait(lock);
      continue;
    }
    const auto due = pendingSince_ + (flushFailed_ ? kFlushRetryDelay : kGroupCommitDelay);
    if (std::chrono::steady_clock::now() < due) {
      flushCv_.wait_until(lock, due);
      continue;
    }
    try {
      flushLocked();
    } catch (...) {
      pendingSince_ = std::chrono::steady_clock::now();  // retried after kFlushRetryDelay
    }
  }
}

void VaultLog::compactIfDueLocked() {
  if (plans_.supersededAnchor()) return;  // the log of this key is finished
  if (segmentCount_ <= kCompactSegmentCount && segmentBytes_ <= kCompactSegmentBytes) return;
  flushLocked();
  const OplogName name = nextSegmentNameLocked(OplogFileKind::Snapshot);
  const std::string text = name.toString();
  std::vector<std::uint8_t> body = cat_.catalog.snapshot();
  const std::vector<std::uint8_t> bytes = sealOplogFile(name, cat_.keys->vaultId, cat_.keys->oplogKey, body);
  secureWipe(body);
  writeOnce(files_.oplogFd(), text, bytes);
  {
    std::unique_lock lock(cat_.mu);
    cat_.catalog.apply({}, text);  // our own snapshot counts as merged
  }
  // Only now that the snapshot is durable may the files it covers go. Their
  // names stay in the applied set (and so in every later snapshot): a copy
  // that a sync tool brings back is then known as merged, and the sync
  // engine can keep planning its removal.
  plans_.noteSnapshotLocked(text, cat_.catalog.appliedNames());
  plans_.agePlansAtCompactionLocked();
  plans_.releaseCoveredLocked();
  segmentCount_ = 0;
  segmentBytes_ = 0;
}

}  // namespace nla
