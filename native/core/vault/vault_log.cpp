#include "vault/vault_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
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
  damaged_.clear();
  missing_.clear();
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
  // Whatever this merge does not take is dropped when it returns.
  LogReadAhead ahead = std::move(readAhead_);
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
  std::set<std::string> present;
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
    present.insert(e.name);
    if (name->kind == OplogFileKind::Segment) {
      ++segmentCount;
      segmentBytes += e.size;
    }
    if (cat_.catalog.isApplied(n) || rejected_.count(e.name)) continue;
    if (const auto d = damaged_.find(e.name); d != damaged_.end() && d->second == e.size) continue;
    (name->kind == OplogFileKind::Snapshot ? snapshots : segments).push_back({*name, e.name, e.size});
  }
  segmentCount_ = segmentCount;
  segmentBytes_ = segmentBytes;
  std::erase_if(damaged_, [&](const auto& d) { return !present.contains(d.first); });

  // The largest snapshot first: it usually covers the others and most segments.
  std::sort(snapshots.begin(), snapshots.end(),
            [](const Candidate& a, const Candidate& b) { return snapshotTakenBefore(a.size, a.text, b.size, b.text); });
  std::sort(segments.begin(), segments.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.name.deviceId, a.name.sequence, a.text) < std::tie(b.name.deviceId, b.name.sequence, b.text);
  });

  MergeOutcome outcome;
  std::vector<FileRef> obsolete;
  // Reading and authenticating a file touches no member, so that the next
  // snapshot can be read while one is merged; what it found is noted after.
  struct Read {
    std::optional<std::vector<std::uint8_t>> body;
    std::optional<std::uint64_t> damagedSize;  // remember as damaged at this size
  };
  const auto read = [&](const Candidate& c) -> Read {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      bytes = ahead.take(files_.oplogFd(), c.text);
      if (!bytes) bytes = readSmallFile(files_.oplogFd(), c.text, kOplogMaxFileSize);
    } catch (const IoError& e) {
      if (e.errorCode() == EFBIG) return {std::nullopt, c.size};  // larger than any log file
      return {};                                                  // not readable now: tried again at the next pull
    } catch (const Error&) {
      return {};
    }
    if (!bytes) return {};  // gone meanwhile
    const std::uint64_t size = bytes->size();
    try {
      return {openOplogFile(std::move(*bytes), c.name, keys->vaultId, keys->oplogKey), std::nullopt};
    } catch (const Error&) {
      // Damaged (or cut short): remembered, reported, and read again once
      // its size changes (a sync tool may still bring the whole file).
      return {std::nullopt, size};
    }
  };
  const auto settle = [&](const Candidate& c, Read r) -> std::optional<std::vector<std::uint8_t>> {
    if (r.damagedSize) damaged_[c.text] = *r.damagedSize;
    if (r.body) damaged_.erase(c.text);
    return std::move(r.body);
  };
  const auto readBody = [&](const Candidate& c) { return settle(c, read(c)); };
  auto take = [&](const catalog::ApplyResult& r) {
    outcome.changed = outcome.changed || r.changed;
    outcome.visibilityChanged = outcome.visibilityChanged || r.visibilityChanged;
    append(obsolete, r.obsolete);
  };

  // Snapshots merged here: the body and what it covers, so that the second
  // copy of a snapshot is only authenticated and compared, not merged again.
  // The bodies are wiped when the snapshots are done, also on a throw.
  struct Merged {
    std::vector<std::uint8_t> body;
    std::vector<std::string> covered;
  };
  std::map<std::string, Merged> merged;
  struct WipeBodies {
    std::map<std::string, Merged>& merged;
    ~WipeBodies() {
      for (auto& [name, m] : merged) secureWipe(m.body);
    }
  } wipeBodies{merged};
  // The next snapshot is read while one is merged. When it is the second
  // copy of the one merged, it is instead compared with it piece by piece
  // straight from the file, so that it never takes a buffer of its own; only
  // when that finds it damaged or different is it read whole, as any other.
  std::future<Read> next;
  std::string verifiedTwin;  // the second copy found to hold the snapshot merged just before
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const Candidate& c = snapshots[i];
    std::future<Read> current = std::move(next);
    const Candidate* following = i + 1 < snapshots.size() ? &snapshots[i + 1] : nullptr;
    const bool followingIsTwin =
        following && following->size == c.size && following->name == snapshotTwinCandidates(c.name).second;
    if (following && !followingIsTwin)
      next = std::async(std::launch::async, [&read, following] { return read(*following); });
    if (cat_.catalog.isApplied(c.text)) {  // covered by a snapshot merged just before
      if (current.valid())
        if (Read r = current.get(); r.body) secureWipe(*r.body);
      continue;
    }
    if (c.text == verifiedTwin) {
      const Merged& first = merged.at(snapshotTwinCandidates(c.name).first.toString());
      damaged_.erase(c.text);
      try {
        std::unique_lock lock(cat_.mu);
        cat_.catalog.apply({}, c.text);
        plans_.noteSnapshotLocked(c.text, first.covered);
      } catch (const catalog::CatalogError&) {
        rejected_.insert(c.text);
      }
      plans_.noteSupersededLocked(c.text);
      continue;
    }
    auto body = settle(c, current.valid() ? current.get() : read(c));
    if (!body) continue;
    // Joined before the body can go, also on a throw.
    std::future<bool> twinHolds;
    if (followingIsTwin)
      twinHolds = std::async(std::launch::async, [&, plain = std::span<const std::uint8_t>(*body)] {
        return oplogFileHolds(files_.oplogFd(), following->text, following->name, keys->vaultId, keys->oplogKey, plain);
      });
    const auto [before, after] = snapshotTwinCandidates(c.name);
    const auto twin = [&]() -> const std::vector<std::string>* {
      for (const OplogName& name : {before, after}) {
        const auto it = merged.find(name.toString());
        if (it != merged.end() && it->second.body == *body) return &it->second.covered;
      }
      return nullptr;
    }();
    // Once decoded, the body is wiped and let go before the catalog's tables
    // are made, so that they take its pages instead of fresh ones, unless a
    // copy of this snapshot still to come may have to be compared with it.
    bool holds = false;
    const auto release = [&] {
      if (twinHolds.valid()) holds = twinHolds.get();
      const std::string first = before.toString(), second = after.toString();
      const Candidate* checked = holds ? following : nullptr;
      if (std::any_of(snapshots.begin() + static_cast<std::ptrdiff_t>(i) + 1, snapshots.end(),
                      [&](const Candidate& o) { return &o != checked && (o.text == first || o.text == second); }))
        return;
      secureWipe(*body);
      catalog::Catalog::reuseWipedPages(body->data(), body->capacity());
      std::vector<std::uint8_t>().swap(*body);
    };
    try {
      std::unique_lock lock(cat_.mu);
      if (twin) {
        cat_.catalog.apply({}, c.text);
        plans_.noteSnapshotLocked(c.text, *twin);
      } else {
        catalog::ApplyResult r = cat_.catalog.applySnapshot(*body, c.text, release);
        take(r);
        plans_.noteSnapshotLocked(c.text, r.covered);
        // What is left of the body (nothing once let go) is kept for a later copy.
        merged[c.text] = {std::move(*body), std::move(r.covered)};
      }
    } catch (const catalog::CatalogError&) {
      rejected_.insert(c.text);  // authentic but unusable: never retried this session
    }
    if (twinHolds.valid()) holds = twinHolds.get();
    if (holds && merged.contains(c.text)) verifiedTwin = following->text;
    secureWipe(*body);
    plans_.noteSupersededLocked(c.text);
  }
  // A damaged snapshot whose twin was merged hides nothing: the twin holds
  // the same catalog. It counts as merged, so that the next compaction
  // covers it and it goes; until then it is reported.
  for (const auto& [text, size] : damaged_) {
    const auto name = OplogName::parse(text);
    if (!name || name->kind != OplogFileKind::Snapshot || cat_.catalog.isApplied(text)) continue;
    const auto [before, after] = snapshotTwinCandidates(*name);
    if (!cat_.catalog.isApplied(before.toString()) && !cat_.catalog.isApplied(after.toString())) continue;
    std::unique_lock lock(cat_.mu);
    cat_.catalog.apply({}, text);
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
  std::erase_if(missing_, [&](const std::string& name) { return cat_.catalog.isApplied(name); });
  return outcome;
}

std::vector<VaultLog::Damage> VaultLog::damageLocked() const {
  std::vector<Damage> out;
  for (const auto& [name, size] : damaged_) out.push_back({name, false});
  for (const std::string& name : missing_) out.push_back({name, true});
  return out;
}

void VaultLog::noteLogWrittenLocked(const std::string& name) noexcept {
  try {
    files_.record().note(cat_.keys->epoch, "oplog", name);
  } catch (...) {
    // Without the entry only a later loss of this file would go unnoticed.
  }
}

void VaultLog::reviewWrittenFilesLocked() {
  const std::uint32_t epoch = cat_.keys->epoch;
  const std::vector<WriteRecord::Entry>& entries = files_.record().entriesAtOpen();
  std::vector<WriteRecord::Entry> keep;

  // This device's log files: one that is gone hides what it held, unless a
  // merged snapshot (or the twin of a snapshot) holds it too.
  for (const WriteRecord::Entry& e : entries) {
    if (e.folder != "oplog") continue;
    const auto name = OplogName::parse(e.name);
    if (!name || name->epoch != epoch || name->deviceId != deviceId_ || plans_.coversLocked(e.name)) continue;
    if (entryExists(files_.oplogFd(), e.name) || cat_.catalog.isApplied(e.name)) {
      keep.push_back(e);
      continue;
    }
    if (name->kind == OplogFileKind::Snapshot) {
      // Its twin holds the same catalog; nothing is lost.
      const auto [before, after] = snapshotTwinCandidates(*name);
      if (cat_.catalog.isApplied(before.toString()) || cat_.catalog.isApplied(after.toString())) continue;
    }
    keep.push_back(e);
    missing_.insert(e.name);
  }

  // Data files: those a log names belong to the log from now on. While a
  // log file is damaged or missing, the files its ops name would look
  // unreferenced, so nothing is collected then.
  const bool mayCollect = logIntactLocked() && !plans_.supersededAnchor();
  const auto now = std::chrono::system_clock::now();
  for (const WriteRecord::Entry& e : entries) {
    if (e.folder == "oplog" || e.epoch < epoch) continue;
    const catalog::FileKind kind = e.folder == "thumbs"     ? catalog::FileKind::Thumb
                                   : e.folder == "previews" ? catalog::FileKind::Preview
                                                            : catalog::FileKind::Object;
    const std::string_view id = std::string_view(e.name).substr(0, e.name.size() - 4);
    if (!e.name.ends_with(".pvf") || !isIdHex(id)) continue;
    if (e.epoch == epoch && cat_.catalog.referencedFileSize(kind, id)) continue;
    struct stat st {};
    if (::fstatat(files_.folderFd(kind), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keep.push_back(e);
      continue;
    }
    // A newer key's file (a rebuild here that was undone) is left to the rebuild's journal.
    if (e.epoch > epoch) {
      keep.push_back(e);
      continue;
    }
    const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (!mayCollect || !S_ISREG(st.st_mode) || now - written < kWriteWindow) {
      keep.push_back(e);
      continue;
    }
    try {
      removeFile(files_.folderFd(kind), e.name);
    } catch (const Error&) {
      keep.push_back(e);  // tried again at the next open
    }
  }
  files_.record().rewrite(keep);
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
  noteLogWrittenLocked(text);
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
  // Two copies of the snapshot (twins: the second's sequence follows the
  // first's), so that one damaged file never hides the catalog.
  const OplogName first = nextSegmentNameLocked(OplogFileKind::Snapshot);
  const OplogName second = snapshotTwinCandidates(first).second;
  nextSequence_ = std::max(nextSequence_, second.sequence + 1);
  std::vector<std::uint8_t> body = cat_.catalog.snapshot();
  const auto keys = cat_.keys;
  bool verified = true;
  try {
    for (const OplogName& name : {first, second}) {
      const std::string text = name.toString();
      writeOnce(files_.oplogFd(), text, sealOplogFile(name, keys->vaultId, keys->oplogKey, body));
      noteLogWrittenLocked(text);
      std::unique_lock lock(cat_.mu);
      cat_.catalog.apply({}, text);  // our own snapshot counts as merged
    }
    // Read back: the covered files go only once both copies authenticate.
    for (const OplogName& name : {first, second}) {
      const std::string text = name.toString();
      auto bytes = readSmallFile(files_.oplogFd(), text, kOplogMaxFileSize);
      std::vector<std::uint8_t> back;
      const std::uint64_t size = bytes ? bytes->size() : 0;
      try {
        if (bytes) back = openOplogFile(std::move(*bytes), name, keys->vaultId, keys->oplogKey);
      } catch (const DamagedError&) {
        damaged_[text] = size;
      }
      verified = verified && bytes && back == body;
      secureWipe(back);
    }
  } catch (...) {
    secureWipe(body);
    throw;
  }
  secureWipe(body);
  if (!verified) return;  // the covered files stay; the next open or close compacts again
  // Only now that both copies are durable may the files they cover go. Their
  // names stay in the applied set (and so in every later snapshot): a copy
  // that a sync tool brings back is then known as merged, and the sync
  // engine can keep planning its removal.
  std::vector<std::string> covered = cat_.catalog.appliedNames();
  std::erase_if(covered, [&](const std::string& n) { return n == first.toString() || n == second.toString(); });
  plans_.noteSnapshotLocked(first.toString(), covered);
  plans_.noteSnapshotLocked(second.toString(), covered);
  plans_.agePlansAtCompactionLocked();
  plans_.releaseCoveredLocked();
  segmentCount_ = 0;
  segmentBytes_ = 0;
}

}  // namespace nla
