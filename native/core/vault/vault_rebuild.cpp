// Rebuild: moving the vault to a brand-new vault key under a new password.
//
// 1. Plan (catalog lock held briefly): every data file the catalog names
//    gets a new file id; a journal in the local state lists the files about
//    to be made.
// 2. Re-encrypt every data file under the new key, outside the lock (a cancel
//    or any failure here removes the new files; the vault is untouched).
// 3. Commit (catalog lock held): files changed meanwhile are caught up, the
//    new catalog is written as one snapshot of the new key epoch, the journal
//    learns the old files, and the new vault.pvlt replaces the old one. That
//    rename is the commit point: before it the old password opens the old
//    vault, after it the new password opens the new one.
// 4. After the commit nothing fails the job: a last segment of the old epoch
//    records the rebuild for devices that still use the old key, the open
//    vault switches to the new key and catalog, and the old files go.
// A crash leaves the journal behind; the next open finishes step 4 or undoes
// step 2 (finishInterruptedRebuildLocked).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_map>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/metadata.h"
#include "storage/secure_memory.h"
#include "vault/jobs_internal.h"

namespace nla {

using catalog::FileKind;
using catalog::OpBody;

namespace {

constexpr std::string_view kJournalName = "rebuild";
constexpr std::string_view kJournalMagic = "orlimar rebuild journal 1";
constexpr std::size_t kJournalMaxSize = std::size_t{64} << 20;

enum class Folder : std::uint8_t { Objects, Thumbs, Previews, Oplog };

constexpr std::string_view folderText(Folder f) {
  switch (f) {
    case Folder::Thumbs:
      return "thumbs";
    case Folder::Previews:
      return "previews";
    case Folder::Oplog:
      return "oplog";
    case Folder::Objects:
      break;
  }
  return "objects";
}

Folder folderOf(FileKind kind) {
  switch (kind) {
    case FileKind::Thumb:
      return Folder::Thumbs;
    case FileKind::Preview:
      return Folder::Previews;
    case FileKind::Object:
      break;
  }
  return Folder::Objects;
}

struct JournalFile {
  Folder folder = Folder::Objects;
  std::string name;
};

// What an unfinished rebuild leaves for the next open: the files of the new
// key it made (removed when the commit did not happen) and the files of the
// old key (removed when it did).
struct Journal {
  std::uint32_t oldEpoch = 0;
  std::uint32_t newEpoch = 0;
  std::vector<JournalFile> created;
  std::vector<JournalFile> replaced;

  std::vector<std::uint8_t> encode() const {
    std::string text(kJournalMagic);
    text += "\nepochs " + std::to_string(oldEpoch) + ' ' + std::to_string(newEpoch) + '\n';
    for (const auto& [list, tag] : {std::pair{&created, "new"}, std::pair{&replaced, "old"}})
      for (const JournalFile& f : *list)
        text += std::string(tag) + ' ' + std::string(folderText(f.folder)) + ' ' + f.name + '\n';
    return {text.begin(), text.end()};
  }

  // Strict: anything unexpected gives nullopt (and the journal is ignored).
  static std::optional<Journal> decode(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) return std::nullopt;
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (lines.size() < 2 || lines[0] != kJournalMagic) return std::nullopt;
    Journal j;
    const auto number = [](std::string_view s, std::uint32_t& out) {
      const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
      return r.ec == std::errc() && r.ptr == s.data() + s.size();
    };
    const std::string_view epochs = lines[1];
    const std::size_t space = epochs.rfind(' ');
    if (!epochs.starts_with("epochs ") || space <= 7 || !number(epochs.substr(7, space - 7), j.oldEpoch) ||
        !number(epochs.substr(space + 1), j.newEpoch))
      return std::nullopt;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      const std::size_t a = line.find(' ');
      const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos) return std::nullopt;
      const std::string_view tag = line.substr(0, a), folder = line.substr(a + 1, b - a - 1), name = line.substr(b + 1);
      JournalFile f;
      if (folder == "objects")
        f.folder = Folder::Objects;
      else if (folder == "thumbs")
        f.folder = Folder::Thumbs;
      else if (folder == "previews")
        f.folder = Folder::Previews;
      else if (folder == "oplog")
        f.folder = Folder::Oplog;
      else
        return std::nullopt;
      if (!isPlainName(name) || !(name.ends_with(".pvf") || name.ends_with(".snap"))) return std::nullopt;
      f.name = std::string(name);
      if (tag == "new")
        j.created.push_back(std::move(f));
      else if (tag == "old")
        j.replaced.push_back(std::move(f));
      else
        return std::nullopt;
    }
    return j;
  }
};

}  // namespace

// ---------------------------------------------------------------------------

class Vault::Jobs::Rebuild {
 public:
  Rebuild(Vault& v, std::shared_ptr<const Keys> oldKeys, std::string_view newPassword, JobListener& listener)
      : v_(v), oldKeys_(std::move(oldKeys)), newPassword_(newPassword), listener_(listener) {}

  RebuildResult run() {
    plan();
    Progress progress(listener_, tasks_.size());
    try {
      for (std::size_t i = 0; i < tasks_.size(); ++i) {
        step(testing::JobStep::RebuildFile, written_);
        if (v_.closed_.load()) throwClosed();
        if (!progress.listening()) throw Error("the rebuild was cancelled");
        encrypt(tasks_[i]);
        progress.advance(1);
      }
      if (!progress.listening()) throw Error("the rebuild was cancelled");
      commit(progress);
    } catch (...) {
      if (!committed_) {
        abandon();
        throw;
      }
    }
    // From here on the rebuild finishes whatever happens.
    try {
      step(testing::JobStep::RebuildCleanup);
    } catch (...) {
      // A fault injected past the commit must not fail the job.
    }
    removeAll(journal_.replaced);
    removeAll(unused_);
    try {
      removeFile(stateDir_.get(), kJournalName);
    } catch (...) {
      // The next open finishes the journal again and removes it.
    }
    progress.finish();
    RebuildResult result;
    result.done = progress.done();
    result.total = progress.total();
    result.reencrypted = reencrypted_;
    return result;
  }

 private:
  // One data file to write again under the new key.
  struct Task {
    FileKind folder = FileKind::Object;
    PvfKind kind = PvfKind::Object;
    std::string oldId;
    std::uint64_t size = 0;
    std::string sha256;     // of the plain content when recorded; checked after the copy
    bool derived = false;   // thumbnail or preview: dropped when unreadable
    bool original = false;  // kept original: its kind is read from the file
    std::string newId;
    bool attempted = false;
    bool written = false;
    bool missing = false;  // not on this device when it was copied
  };

  static std::string key(FileKind folder, std::string_view fileId) {
    std::string k(1, static_cast<char>('0' + static_cast<int>(folder)));
    k += fileId;
    return k;
  }

  static Task task(FileKind folder, PvfKind kind, std::string fileId, std::uint64_t size, std::string sha256 = {}) {
    Task t;
    t.folder = folder;
    t.kind = kind;
    t.oldId = std::move(fileId);
    t.size = size;
    t.sha256 = std::move(sha256);
    t.derived = folder != FileKind::Object;
    t.original = kind == PvfKind::KeptOriginal;
    return t;
  }

  // Every data file the catalog names, with the expected content. Caller holds log_.mutex().
  std::vector<Task> collectLocked() const {
    std::vector<Task> out;
    const catalog::Catalog& c = v_.cat_.catalog;
    c.forEachItem([&](const catalog::ItemState& item) {
      if (!item.creation.isFolder)
        out.push_back(
            task(FileKind::Object, PvfKind::Object, item.creation.fileId, item.creation.size, item.creation.sha256));
      if (!item.thumb.value.fileId.empty())
        out.push_back(task(FileKind::Thumb, PvfKind::Thumbnail, item.thumb.value.fileId, item.thumb.value.size));
      if (!item.preview.value.fileId.empty())
        out.push_back(task(FileKind::Preview, PvfKind::Preview, item.preview.value.fileId, item.preview.value.size));
    });
    for (const std::string& name : c.blobNames())
      if (const auto blob = c.blob(name))
        out.push_back(task(FileKind::Object, PvfKind::Blob, blob->fileId, blob->size));
    for (const auto& [recoveryId, record] : c.originals())
      out.push_back(
          task(FileKind::Object, PvfKind::KeptOriginal, record.fileId, record.originalSize, record.originalSha256));
    return out;
  }

  // Adds tasks for files not planned yet; false when there were none.
  bool addTasks(std::vector<Task> found) {
    bool added = false;
    for (Task& t : found) {
      if (!index_.emplace(key(t.folder, t.oldId), tasks_.size()).second) continue;
      const Id16 id = randomId16();
      t.newId = toHex(id);
      journal_.created.push_back({folderOf(t.folder), pvfName(t.newId)});
      tasks_.push_back(std::move(t));
      added = true;
    }
    return added;
  }

  void writeJournal() {
    const std::vector<std::uint8_t> bytes = journal_.encode();
    replaceAtomic(stateDir_.get(), kJournalName, bytes);
  }

  void plan() {
    {
      std::lock_guard lock(v_.log_.mutex());
      if (v_.closed_.load() || !v_.cat_.keys || !v_.state_) throwClosed();
      v_.log_.flushLocked();
      const int dup = ::fcntl(v_.state_->dirFd(), F_DUPFD_CLOEXEC, 0);
      if (dup < 0) throw IoError("cannot open the local state", errno);
      stateDir_ = UniqueFd(dup);
      if (oldKeys_->epoch == UINT32_MAX) throw Error("the vault cannot be rebuilt again");
      if (v_.plans_.supersededAnchor()) throw RebuiltElsewhereError();
      addTasks(collectLocked());
      revision_ = v_.cat_.catalog.changeRevision();
      snapshotName_ = v_.log_.nextSegmentNameLocked(OplogFileKind::Snapshot);
      // The snapshot is written twice; the second copy's name takes the next sequence.
      v_.log_.nextSegmentNameLocked(OplogFileKind::Snapshot);
      snapshotTwin_ = snapshotTwinCandidates(snapshotName_).second;
    }
    // A journal left by an earlier attempt belongs to files nobody uses.
    if (auto bytes = readSmallFile(stateDir_.get(), kJournalName, kJournalMaxSize)) {
      if (auto old = Journal::decode(*bytes); old && old->oldEpoch == oldKeys_->epoch) removeAll(old->created);
    }

    const std::uint32_t newEpoch = oldKeys_->epoch + 1;
    snapshotName_.epoch = newEpoch;
    snapshotTwin_.epoch = newEpoch;
    auto keys = std::make_shared<Keys>();
    keys->vaultId = oldKeys_->vaultId;
    keys->epoch = newEpoch;
    keys->vaultKey = generateVaultKey();
    keys->oplogKey = deriveSubKey(keys->vaultKey, SubKey::Oplog);
    keys->fileMaster = deriveSubKey(keys->vaultKey, SubKey::FileMaster);
    newKeys_ = std::move(keys);
    // The password key derivation is slow: done here, outside every lock.
    // The generation is set at the commit.
    newMeta_ = newVaultMetadata(newKeys_->vaultKey, newKeys_->vaultId, newEpoch, 0, newPassword_,
                                v_.metadata_.copy().password.kdf);

    journal_.oldEpoch = oldKeys_->epoch;
    journal_.newEpoch = newEpoch;
    journal_.created.push_back({Folder::Oplog, snapshotName_.toString()});
    journal_.created.push_back({Folder::Oplog, snapshotTwin_.toString()});
    writeJournal();
  }

  void encrypt(Task& t) {
    t.attempted = true;
    const std::string label = v_.files_.safeLabel(folderName(t.folder), t.oldId);
    try {
      const auto oldId = parseIdHex(t.oldId);
      if (!oldId) throw DamagedError("file is damaged: " + label);
      const int folder = v_.files_.folderFd(t.folder);
      const PvfKind kind = t.original ? keptOriginalKind(v_.files_.objectsFd(), t.oldId) : t.kind;
      const PvfReader reader =
          PvfReader::open(folder, pvfName(t.oldId), label, oldKeys_->fileMaster, kind, *oldId, t.size);
      const auto newId = parseIdHex(t.newId);
      v_.files_.noteWrite(folder, t.newId, newKeys_->epoch);
      const PvfWriter::Result r =
          copyPvf(reader, folder, pvfName(t.newId), newKeys_->fileMaster, kind, *newId, newKeys_->epoch, nullptr);
      ++written_;
      t.written = true;
      if (!t.sha256.empty() && r.sha256Hex != t.sha256) throw DamagedError("file is damaged: " + label);
    } catch (const NotLocalError&) {
      // Another device sharing the folder may have deleted it since the
      // plan; the commit fails only if the merged catalog still uses it.
      if (!t.derived) {
        t.missing = true;
        return;
      }
      dropDerived(t);
    } catch (const DamagedError&) {
      if (!t.derived) throw;
      dropDerived(t);
    }
  }

  // An unreadable thumbnail or preview is left out; the App makes it again.
  void dropDerived(Task& t) {
    if (t.written) {
      try {
        removeFile(v_.files_.folderFd(t.folder), pvfName(t.newId));
      } catch (...) {
        // Nothing refers to the file; a leftover only takes space.
      }
    }
    t.written = false;
  }

  const Task* written(FileKind folder, std::string_view fileId) const {
    const auto it = index_.find(key(folder, fileId));
    if (it == index_.end() || !tasks_[it->second].written) return nullptr;
    return &tasks_[it->second];
  }

  // The catalog under the new key: every live item, blob and kept original
  // with its current registers and its new files. Caller holds log_.mutex().
  catalog::Catalog newCatalogLocked(std::vector<std::string>& usedNew) {
    const catalog::Catalog& c = v_.cat_.catalog;
    std::vector<OpBody> bodies;
    bodies.reserve(c.itemCount() * 2);
    auto require = [&](FileKind folder, const std::string& fileId) -> const Task& {
      const Task* t = written(folder, fileId);
      if (t == nullptr) {
        const auto it = index_.find(key(folder, fileId));
        if (it != index_.end() && tasks_[it->second].missing)
          throw NotLocalError(v_.files_.safeLabel(folderName(folder), fileId));
        throw Error("a file of the vault was not re-encrypted");
      }
      usedNew.push_back(key(folder, t->newId));
      return *t;
    };
    c.forEachItem([&](const catalog::ItemState& item) {
      catalog::CreateItemOp op;
      op.item = item.creation;
      op.item.epoch = newEpoch();
      if (!item.creation.isFolder) op.item.fileId = require(FileKind::Object, item.creation.fileId).newId;
      op.parent = c.parentOf(item.creation.id).value_or(std::string());
      op.name = item.name.value;
      op.hidden = item.hiddenMark.value;
      op.caption = item.caption.value;
      op.geo = item.geo.value;
      bodies.emplace_back(std::move(op));
      const catalog::Thumb& thumb = item.thumb.value;
      if (const Task* t = thumb.fileId.empty() ? nullptr : written(FileKind::Thumb, thumb.fileId)) {
        usedNew.push_back(key(FileKind::Thumb, t->newId));
        bodies.emplace_back(catalog::SetThumbOp{item.creation.id, {t->newId, thumb.size, thumb.colour}});
      }
      const catalog::Preview& preview = item.preview.value;
      if (const Task* t = preview.fileId.empty() ? nullptr : written(FileKind::Preview, preview.fileId)) {
        usedNew.push_back(key(FileKind::Preview, t->newId));
        bodies.emplace_back(catalog::SetPreviewOp{item.creation.id, {t->newId, preview.size}});
      }
    });
    for (const std::string& name : c.blobNames()) {
      if (const auto blob = c.blob(name))
        bodies.emplace_back(catalog::BlobPutOp{name, {require(FileKind::Object, blob->fileId).newId, blob->size}});
    }
    for (auto& [recoveryId, record] : c.originals()) {
      catalog::OriginalRecord moved = record;
      moved.fileId = require(FileKind::Object, record.fileId).newId;
      bodies.emplace_back(catalog::OriginalPutOp{recoveryId, std::move(moved)});
    }
    catalog::Catalog fresh;
    fresh.apply(v_.log_.stampLocked(std::move(bodies)));
    return fresh;
  }

  std::uint32_t newEpoch() const { return newKeys_->epoch; }

  // The files of the old key: data files the catalog names and the log of
  // the old (and any older) epoch. Caller holds log_.mutex().
  std::vector<JournalFile> oldFilesLocked() const {
    std::vector<JournalFile> out;
    for (const Task& t : collectLocked()) out.push_back({folderOf(t.folder), pvfName(t.oldId)});
    // A log file of the old key that was not merged (it arrived just now,
    // or does not decode) is not made obsolete by this rebuild.
    for (std::string& name : regularFileNames(v_.files_.oplogFd())) {
      const auto parsed = OplogName::parse(name);
      if (!parsed || parsed->epoch > oldKeys_->epoch) continue;
      if (parsed->epoch == oldKeys_->epoch && !v_.cat_.catalog.isApplied(name)) continue;
      out.push_back({Folder::Oplog, std::move(name)});
    }
    return out;
  }

  bool committedOnDisk() const {
    try {
      const auto bytes = readMetadataFile(v_.files_.dirFd(), false);
      if (!bytes) return false;
      const VaultMetadata disk = parseMetadata(*bytes);
      return disk.vaultId == newKeys_->vaultId && disk.keyEpoch == newEpoch() &&
             metadataMacValid(*bytes, newKeys_->vaultKey);
    } catch (...) {
      return false;  // unreadable: the caller reports the write's own failure
    }
  }

  void commit(Progress& progress) {
    std::lock_guard metaLock(v_.metadata_.changeMutex());
    std::lock_guard lock(v_.log_.mutex());
    if (v_.closed_.load() || !v_.cat_.keys || !v_.state_) throwClosed();
    if (v_.cat_.keys != oldKeys_) throw Error("vault key changed on another device; unlock again");
    v_.log_.flushLocked();
    // What other devices wrote into the folder up to now goes into the new
    // catalog too; their log files are removed below only when merged here.
    v_.log_.mergeLogLocked(false);
    if (v_.plans_.supersededAnchor()) throw RebuiltElsewhereError();
    // Catch up with writes made while the files were copied (a few
    // thumbnails, usually), here under the lock so that nothing else moves.
    if (v_.cat_.catalog.changeRevision() != revision_ && addTasks(collectLocked())) {
      writeJournal();
      for (Task& t : tasks_) {
        if (t.attempted) continue;
        progress.addTotal(1);
        step(testing::JobStep::RebuildFile, written_);
        encrypt(t);
        progress.advance(1);
      }
    }

    std::vector<std::string> usedNew;
    catalog::Catalog fresh = newCatalogLocked(usedNew);
    std::sort(usedNew.begin(), usedNew.end());
    for (const Task& t : tasks_) {
      if (!t.written) continue;
      if (std::binary_search(usedNew.begin(), usedNew.end(), key(t.folder, t.newId)))
        ++reencrypted_;
      else
        unused_.push_back({folderOf(t.folder), pvfName(t.newId)});  // its source went meanwhile
    }

    // The catalog of the new key, as one snapshot.
    {
      std::vector<std::uint8_t> body = fresh.snapshot();
      step(testing::JobStep::RebuildSnapshot);
      try {
        for (const OplogName& name : {snapshotName_, snapshotTwin_}) {
          writeOnce(v_.files_.oplogFd(), name.toString(),
                    sealOplogFile(name, newKeys_->vaultId, newKeys_->oplogKey, body));
          try {
            v_.files_.record().note(newKeys_->epoch, "oplog", name.toString());
          } catch (const Error&) {
            // Without the entry only a later loss of this file would go unnoticed.
          }
        }
      } catch (...) {
        secureWipe(body);
        throw;
      }
      secureWipe(body);
    }
    // Our own snapshots count as merged.
    fresh.apply({}, snapshotName_.toString());
    fresh.apply({}, snapshotTwin_.toString());

    journal_.replaced = oldFilesLocked();
    writeJournal();

    // Another device must not have moved the vault to a key of its own meanwhile.
    std::uint64_t onDisk = 0;
    {
      const auto bytes = readMetadataFile(v_.files_.dirFd(), false);
      if (!bytes) throw NotLocalError("vault.pvlt");
      const VaultMetadata disk = parseMetadata(*bytes);
      if (disk.vaultId != oldKeys_->vaultId || disk.keyEpoch != oldKeys_->epoch)
        throw Error("vault key changed on another device; unlock again");
      onDisk = disk.generation;
    }
    newMeta_.generation =
        nextGeneration(v_.metadata_.copy().generation, onDisk, v_.state_->highestGeneration(), v_.deviceId_);

    step(testing::JobStep::RebuildCommit);
    std::vector<std::uint8_t> metaBytes;
    try {
      metaBytes = writeMetadata(v_.files_.dirFd(), newMeta_, newKeys_->vaultKey, oldKeys_->vaultKey);
    } catch (...) {
      // The rename may have happened before a later step (the backup) failed.
      if (!committedOnDisk()) throw;
      metaBytes = readMetadataFile(v_.files_.dirFd(), false).value_or(std::vector<std::uint8_t>{});
    }
    committed_ = true;

    // ---- committed: nothing below may fail the job ----
    try {
      noteMetadata(*v_.state_, newMeta_.generation, metaBytes);
    } catch (...) {
      // Only the rollback guard; the next open notes the generation again.
    }
    try {
      step(testing::JobStep::RebuildCommitted);
    } catch (...) {
      // A fault injected past the commit must not fail the job.
    }
    std::optional<std::string> marker;
    try {
      // Devices still on the old key learn of the rebuild from the old log.
      std::vector<OpBody> bodies;
      bodies.emplace_back(catalog::SupersededOp{{newEpoch(), newMeta_.generation, sha256Hex(metaBytes)}});
      const OplogName name = v_.log_.nextSegmentNameLocked(OplogFileKind::Segment);
      v_.log_.writeSegmentLocked(name, v_.log_.stampLocked(std::move(bodies)));
      marker = name.toString();
    } catch (...) {
      // Committed already: without the marker, devices on the old key learn of it when they next unlock.
    }
    catalog::Catalog previous;
    {
      std::unique_lock state(v_.cat_.mu);
      previous = std::move(v_.cat_.catalog);
      v_.cat_.catalog = std::move(fresh);
      v_.cat_.keys = newKeys_;
    }
    try {
      if (marker) planOldFilesLocked(*marker, previous);
    } catch (...) {
      // Without the plans the old files only stay longer on remote stores.
    }
    v_.metadata_.set(newMeta_);
    v_.log_.startEpochLocked();
    v_.log_.hlcLocked().observe(v_.cat_.catalog.maxHlc());
  }

  // Copies elsewhere may drop every file of the old key once the segment
  // that announces the rebuild is there: the files replaced now, and those
  // that earlier plans (all anchored on files of the old key) named.
  void planOldFilesLocked(const std::string& marker, const catalog::Catalog& previous) {
    std::vector<std::string> logFiles;
    std::vector<catalog::FileRef> dataFiles;
    for (const JournalFile& f : journal_.replaced) {
      const std::string_view name = f.name;
      switch (f.folder) {
        case Folder::Oplog:
          logFiles.push_back(f.name);
          break;
        case Folder::Objects:
        case Folder::Thumbs:
        case Folder::Previews: {
          if (!name.ends_with(".pvf")) break;
          catalog::FileRef ref;
          ref.kind = f.folder == Folder::Objects  ? FileKind::Object
                     : f.folder == Folder::Thumbs ? FileKind::Thumb
                                                  : FileKind::Preview;
          ref.id = std::string(name.substr(0, name.size() - 4));
          dataFiles.push_back(std::move(ref));
          break;
        }
      }
    }
    v_.plans_.planRebuiltLocked(marker, previous, logFiles, dataFiles);
  }

  // Before the commit: removes every file of the new key and the journal.
  void abandon() noexcept {
    removeAll(journal_.created);
    try {
      if (stateDir_) removeFile(stateDir_.get(), kJournalName);
    } catch (...) {
      // The next open finds the old key in use and removes the new files again.
    }
  }

  void removeAll(const std::vector<JournalFile>& files) noexcept { removeJournalFiles(v_, files); }

 public:
  static int folderFdOf(const Vault& v, Folder f) {
    switch (f) {
      case Folder::Thumbs:
        return v.files_.thumbsFd();
      case Folder::Previews:
        return v.files_.previewsFd();
      case Folder::Oplog:
        return v.files_.oplogFd();
      case Folder::Objects:
        break;
    }
    return v.files_.objectsFd();
  }

  static void removeJournalFiles(const Vault& v, const std::vector<JournalFile>& files) noexcept {
    for (const JournalFile& f : files) {
      try {
        removeFile(folderFdOf(v, f.folder), f.name);
      } catch (...) {
        // Nothing refers to the file once the rebuild is settled; a leftover only takes space.
      }
    }
  }

 private:
  Vault& v_;
  const std::shared_ptr<const Keys> oldKeys_;
  const std::string_view newPassword_;
  JobListener& listener_;

  UniqueFd stateDir_;
  std::vector<Task> tasks_;
  std::unordered_map<std::string, std::size_t> index_;  // key(folder, old id) → task
  std::uint64_t revision_ = 0;
  OplogName snapshotName_;
  OplogName snapshotTwin_;
  std::shared_ptr<Keys> newKeys_;
  VaultMetadata newMeta_;
  Journal journal_;
  std::vector<JournalFile> unused_;
  std::uint64_t written_ = 0;
  std::uint64_t reencrypted_ = 0;
  bool committed_ = false;
};

Vault::RebuildResult Vault::rebuild(std::string_view currentPassword, std::string_view newPassword,
                                    JobListener& listener) {
  Jobs::Running running(*this, true);
  const auto keys = keysOrThrow();
  if (!openPasswordSlot(metadata_.copy(), currentPassword)) throw WrongSecretError("wrong password");
  return Jobs::Rebuild(*this, keys, newPassword, listener).run();
}

void Vault::finishInterruptedRebuildLocked() noexcept {
  try {
    if (!state_ || !cat_.keys) return;
    const int stateFd = state_->dirFd();
    const auto bytes = readSmallFile(stateFd, kJournalName, kJournalMaxSize);
    if (!bytes) return;
    if (const auto journal = Journal::decode(*bytes)) {
      if (cat_.keys->epoch == journal->newEpoch)
        Jobs::Rebuild::removeJournalFiles(*this, journal->replaced);
      else if (cat_.keys->epoch == journal->oldEpoch)
        Jobs::Rebuild::removeJournalFiles(*this, journal->created);
    }
    removeFile(stateFd, kJournalName);
  } catch (...) {
    // Left for the next open; the files concerned harm nothing meanwhile.
  }
}

}  // namespace nla
