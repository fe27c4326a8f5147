// What the sync engine asks the vault about its folder: the remote namespace,
// which files may be deleted elsewhere, which downloads are wanted and how
// large they may be, which downloaded log files belong here, and the
// generations of vault.pvlt. Also the bookkeeping behind the deletion plans.
//
// Deletion rules: a file is named for deletion only when the log has made it
// obsolete: a data file released by an op (deleted item, replaced content,
// discarded original, replaced thumbnail, preview or blob), or a log file
// covered by a snapshot. Each plan is anchored on the log file that carries
// the op (or on the covering snapshot), so a copy of the folder drops the file
// only where the anchor has arrived: any device that then reads the log there
// learns the same. A file that is merely unreferenced is never named: its
// segment may simply not have arrived yet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/crypto.h"
#include "storage/metadata.h"
#include "storage/pvf.h"
#include "storage/secure_memory.h"
#include "vault/oplog_file.h"
#include "vault/vault.h"
#include "vault/vault_keys.h"
#include "vault/vault_plans.h"

namespace nla {

using catalog::FileKind;
using catalog::FileRef;

namespace {

constexpr std::string_view kPlansFile = "gc-plans";
constexpr std::string_view kPlansHeader = "orlimar gc plans 1";
constexpr std::size_t kPlansFileMax = 64u << 20;
// A plan lives through the compaction after it was made, and for the grace
// period; it is dropped at the first compaction after both.
constexpr std::uint32_t kPlanCompactions = 2;
constexpr std::uint64_t kPlanGraceMs = 30ull * 24 * 60 * 60 * 1000;
constexpr std::string_view kNamespaceContext = "orlimar-sync-ns:";
constexpr std::string_view kOplogPrefix = "oplog/";

std::string dataPath(const FileRef& f) {
  std::string path(dataFolderName(f.kind));
  path += '/';
  path += f.id;
  path += ".pvf";
  return path;
}

// "objects|thumbs|previews/<32 lower hex>.pvf" → the file; nullopt for anything else.
std::optional<FileRef> parseDataPath(std::string_view path) {
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  FileRef ref;
  if (folder == "objects")
    ref.kind = FileKind::Object;
  else if (folder == "thumbs")
    ref.kind = FileKind::Thumb;
  else if (folder == "previews")
    ref.kind = FileKind::Preview;
  else
    return std::nullopt;
  if (!name.ends_with(".pvf")) return std::nullopt;
  name.remove_suffix(4);
  if (!isIdHex(name)) return std::nullopt;
  ref.id = std::string(name);
  return ref;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Splits a line of the plans file at single spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

template<class T>
std::optional<T> parseNumber(std::string_view text) {
  T v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Deletion plans

void SyncPlans::noteSnapshotLocked(const std::string& snapshot, const std::vector<std::string>& covered) {
  authentic_.insert(snapshot);
  for (const std::string& name : covered) {
    if (name != snapshot && OplogName::parse(name)) coveredBy_[name] = snapshot;
  }
}

std::string SyncPlans::gcAnchorLocked(std::string name) const {
  // A covering snapshot may itself be covered by a later one; follow the
  // chain to the newest (bounded, in case two snapshots name each other).
  for (int hops = 0; hops < 64; ++hops) {
    const auto it = coveredBy_.find(name);
    if (it == coveredBy_.end() || it->second == name) break;
    name = it->second;
  }
  return name;
}

bool SyncPlans::twinsIntactLocked(const std::string& snapshot) const {
  const auto name = OplogName::parse(snapshot);
  if (!name || !authentic_.contains(snapshot) || !entryExists(files_.oplogFd(), snapshot)) return false;
  const auto [before, after] = snapshotTwinCandidates(*name);
  for (const OplogName& twin : {before, after}) {
    const std::string text = twin.toString();
    if (authentic_.contains(text) && entryExists(files_.oplogFd(), text)) return true;
  }
  return false;
}

void SyncPlans::releaseCoveredLocked() {
  if (!cat_.keys || coveredBy_.empty()) return;
  const std::uint32_t epoch = cat_.keys->epoch;
  std::vector<std::string> names;
  try {
    names = regularFileNames(files_.oplogFd());
  } catch (const Error&) {
    return;  // tried again at the next pull
  }
  for (const std::string& name : names) {
    const auto parsed = OplogName::parse(name);
    if (!parsed || parsed->epoch != epoch || !coveredBy_.contains(name)) continue;
    const std::string anchor = gcAnchorLocked(name);
    if (anchor == name) continue;
    gcOplog_.try_emplace(name, GcEntry{anchor, 0, wallMs()});
    // Only once both copies of the covering snapshot are here and
    // authentic: whoever reads this folder then finds everything the
    // covered file held, even when one copy is damaged later.
    if (!twinsIntactLocked(anchor)) continue;
    try {
      removeFile(files_.oplogFd(), name);
    } catch (const Error&) {
      // Tried again at the next pull.
    }
  }
}

void SyncPlans::agePlansAtCompactionLocked() {
  const std::uint64_t now = wallMs();
  const auto age = [now](auto& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
      GcEntry& e = it->second;
      e.age = std::min(e.age + 1, kPlanCompactions);
      const bool graceOver = now >= e.sinceMs && now - e.sinceMs >= kPlanGraceMs;
      if (e.age >= kPlanCompactions && graceOver)
        it = entries.erase(it);
      else
        ++it;
    }
  };
  age(gcOplog_);
  age(gcData_);
  // The catalog's plans of this session become carried plans: their anchors
  // are covered by the new snapshot, which takes over as their anchor.
  std::vector<std::string> anchors;
  {
    std::unique_lock lock(cat_.mu);
    for (const auto& [anchor, files] : cat_.catalog.gcPlans()) {
      for (const FileRef& f : files) gcData_.try_emplace(f, GcEntry{anchor, 1, now});
      anchors.push_back(anchor);
    }
    for (const std::string& anchor : anchors) cat_.catalog.dropGcPlan(anchor);
  }
  saveGcPlansLocked();
}

void SyncPlans::loadGcPlansLocked() noexcept {
  try {
    if (!state_) return;
    const auto bytes = readSmallFile(state_->dirFd(), kPlansFile, kPlansFileMax);
    if (!bytes) return;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::size_t pos = text.find('\n');
    if (pos == std::string_view::npos || text.substr(0, pos) != kPlansHeader) return;
    while (pos < text.size()) {
      const std::size_t end = std::min(text.find('\n', pos + 1), text.size());
      const std::vector<std::string_view> f = fields(text.substr(pos + 1, end - pos - 1));
      pos = end;
      // "o <age> <since> <covered log file> <anchor>" or "d <age> <since> <data path> <anchor>"
      if (f.size() != 5 || !OplogName::parse(f[4])) continue;
      const auto age = parseNumber<std::uint32_t>(f[1]);
      const auto since = parseNumber<std::uint64_t>(f[2]);
      if (!age || !since || *age > kPlanCompactions) continue;
      GcEntry entry{std::string(f[4]), *age, *since};
      if (f[0] == "o" && OplogName::parse(f[3])) {
        gcOplog_.try_emplace(std::string(f[3]), std::move(entry));
      } else if (f[0] == "d") {
        if (const auto ref = parseDataPath(f[3])) gcData_.try_emplace(*ref, std::move(entry));
      }
    }
  } catch (...) {
    // Plans are an optimisation of the remote copy; without them a
    // deleted file only stays longer on the remote store.
  }
}

void SyncPlans::saveGcPlansLocked() noexcept {
  try {
    if (!state_) return;
    std::string text(kPlansHeader);
    text += '\n';
    const auto line = [&](char kind, const GcEntry& e, const std::string& path) {
      text += kind;
      text += ' ';
      text += std::to_string(e.age);
      text += ' ';
      text += std::to_string(e.sinceMs);
      text += ' ';
      text += path;
      text += ' ';
      text += e.anchor;
      text += '\n';
    };
    for (const auto& [name, e] : gcOplog_) line('o', e, name);
    for (const auto& [f, e] : gcData_) line('d', e, dataPath(f));
    const std::uint64_t now = wallMs();
    for (const auto& [anchor, files] : cat_.catalog.gcPlans()) {
      for (const FileRef& f : files) {
        if (!gcData_.contains(f) && isIdHex(f.id)) line('d', GcEntry{anchor, 0, now}, dataPath(f));
      }
    }
    replaceAtomic(state_->dirFd(), kPlansFile, bytesOf(text));
  } catch (...) {
    // As above: losing the plans costs remote space, never data.
  }
}

void SyncPlans::noteSupersededLocked(const std::string& logFile) {
  if (supersededAnchor_ || !cat_.keys) return;
  const auto marker = cat_.catalog.superseded();
  if (marker && marker->epoch > cat_.keys->epoch) supersededAnchor_ = logFile;
}

std::vector<SyncGcPlan> SyncPlans::syncGcPlansLocked() {
  if (supersededAnchor_) return {supersededPlanLocked()};

  std::map<std::string, std::set<std::string>> byAnchor;
  const auto addData = [&](const std::string& anchor, const FileRef& f) {
    // A file some record uses again (it cannot happen with the writes of
    // this core, which never hand a file on) is not obsolete.
    if (!isIdHex(f.id) || cat_.catalog.referencedFileSize(f.kind, f.id)) return;
    std::string resolved = gcAnchorLocked(anchor);
    if (!OplogName::parse(resolved)) return;
    byAnchor[std::move(resolved)].insert(dataPath(f));
  };
  for (const auto& [anchor, files] : cat_.catalog.gcPlans()) {
    for (const FileRef& f : files) addData(anchor, f);
  }
  for (const auto& [f, e] : gcData_) addData(e.anchor, f);
  for (const auto& [name, e] : gcOplog_) {
    std::string anchor;
    const auto parsed = OplogName::parse(name);
    if (parsed && parsed->epoch < cat_.keys->epoch) {
      anchor = e.anchor;  // made obsolete by a rebuild: anchored on its announcement
    } else {
      if (!coveredBy_.contains(name)) continue;
      anchor = gcAnchorLocked(name);
    }
    if (anchor == name || !OplogName::parse(anchor)) continue;
    byAnchor[std::move(anchor)].insert(std::string(kOplogPrefix) + name);
  }

  std::vector<SyncGcPlan> out;
  out.reserve(byAnchor.size());
  for (auto& [anchor, paths] : byAnchor) {
    out.push_back({std::string(kOplogPrefix) + anchor, std::vector<std::string>(paths.begin(), paths.end())});
  }
  return out;
}

SyncGcPlan SyncPlans::supersededPlanLocked() {
  // Every file of this key is replaced by the rebuilt vault's files: the
  // data files the catalog names or planned to drop, and the log of this
  // (and any older) key except the announcement itself, which devices that
  // have not heard of the rebuild yet still need. Remembered as plans, so
  // that they hold after this device unlocks the rebuilt vault.
  const std::string& anchor = *supersededAnchor_;
  const GcEntry entry{anchor, 0, wallMs()};
  std::set<FileRef> data;
  cat_.catalog.forEachItem([&](const catalog::ItemState& item) {
    if (!item.creation.isFolder) data.insert({FileKind::Object, item.creation.fileId});
    if (!item.thumb.value.fileId.empty()) data.insert({FileKind::Thumb, item.thumb.value.fileId});
    if (!item.preview.value.fileId.empty()) data.insert({FileKind::Preview, item.preview.value.fileId});
  });
  for (const std::string& name : cat_.catalog.blobNames())
    if (const auto blob = cat_.catalog.blob(name)) data.insert({FileKind::Object, blob->fileId});
  for (const auto& [recoveryId, record] : cat_.catalog.originals()) data.insert({FileKind::Object, record.fileId});
  for (const auto& [a, files] : cat_.catalog.gcPlans()) data.insert(files.begin(), files.end());
  for (const auto& [f, e] : gcData_) data.insert(f);

  SyncGcPlan plan;
  plan.anchorPath = std::string(kOplogPrefix) + anchor;
  for (const FileRef& f : data) {
    if (!isIdHex(f.id)) continue;
    gcData_.insert_or_assign(f, entry);
    plan.obsoletePaths.push_back(dataPath(f));
  }
  std::set<std::string> logs;
  try {
    for (std::string& name : regularFileNames(files_.oplogFd())) logs.insert(std::move(name));
  } catch (const Error&) {
    // The plans kept from earlier calls still name what was listed then.
  }
  for (const auto& [name, e] : gcOplog_) logs.insert(name);
  for (const std::string& name : logs) {
    const auto parsed = OplogName::parse(name);
    if (!parsed || parsed->epoch > cat_.keys->epoch || name == anchor) continue;
    gcOplog_.insert_or_assign(name, entry);
    plan.obsoletePaths.push_back(std::string(kOplogPrefix) + name);
  }
  saveGcPlansLocked();
  return plan;
}

void SyncPlans::planRebuiltLocked(const std::string& marker, const catalog::Catalog& previous,
                                  const std::vector<std::string>& oldLogFiles,
                                  const std::vector<FileRef>& oldDataFiles) {
  const GcEntry entry{marker, 0, wallMs()};
  for (auto& [name, e] : gcOplog_) e = entry;
  for (auto& [file, e] : gcData_) e = entry;
  for (const auto& [anchor, files] : previous.gcPlans())
    for (const FileRef& f : files) gcData_[f] = entry;
  for (const std::string& name : oldLogFiles) gcOplog_[name] = entry;
  for (const FileRef& f : oldDataFiles) gcData_[f] = entry;
  coveredBy_.clear();  // snapshots of the old key cover nothing of the new one
  saveGcPlansLocked();
}

// ---------------------------------------------------------------------------
// The sync engine's calls

// ---------------------------------------------------------------------------
// The sync engine's calls

std::string Vault::syncNamespace(std::string_view channel) {
  const auto keys = keysOrThrow();
  std::string message(kNamespaceContext);
  message += channel;
  std::array<std::uint8_t, 16> digest{};
  blake2b(digest, bytesOf(message), keys->vaultId);
  return toHex(digest);
}

std::vector<Vault::SyncGcPlan> Vault::syncGcPlans() {
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  try {
    log_.flushLocked();  // so that the anchors of pending changes exist
  } catch (const Error&) {
    // A plan whose anchor is not written yet is only acted on once it is.
  }
  return plans_.syncGcPlansLocked();
}

std::vector<std::uint64_t> Vault::syncExpectedDataLimits(std::span<const std::string> paths) {
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  try {
    log_.flushLocked();  // so that a file the catalog names is also named in the folder's log
  } catch (const Error&) {}
  std::vector<std::uint64_t> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    const auto ref = parseDataPath(path);
    const auto size = ref ? cat_.catalog.referencedFileSize(ref->kind, ref->id) : std::nullopt;
    out.push_back(size ? pvfCiphertextLength(*size) : 0);
  }
  return out;
}

Vault::SyncFileVerdict Vault::syncVerifyDataFile(std::string_view path, std::string_view file) {
  const auto ref = parseDataPath(path);
  if (!ref) return SyncFileVerdict::Unknown;
  const auto fileId = parseIdHex(ref->id);
  if (!fileId) return SyncFileVerdict::Unknown;
  std::optional<std::uint64_t> plainSize;
  std::shared_ptr<const VaultKeys> keys;
  {
    std::shared_lock lock(cat_.mu);
    if (closed_.load() || !cat_.keys) throwClosed();
    plainSize = cat_.catalog.referencedFileSize(ref->kind, ref->id);
    keys = cat_.keys;
  }
  if (!plainSize) return SyncFileVerdict::Unknown;  // not a file this catalog uses: nothing to judge it by
  const std::string whole(file);
  const std::size_t slash = whole.rfind('/');
  if (slash == std::string::npos || slash + 1 == whole.size()) throw Error("a download must be named by its full path");
  const UniqueFd dir = openDir(slash == 0 ? std::string("/") : whole.substr(0, slash));
  std::optional<UniqueFd> fd = openReadNoFollow(dir.get(), std::string_view(whole).substr(slash + 1));
  if (!fd) throw IoError("cannot open file", ENOENT);
  // Only a file that says it is of this format (or is too short to say
  // anything) can be judged damaged; another format is not judged here.
  const std::uint64_t size = fileSize(fd->get());
  std::array<std::uint8_t, kPvfHeaderSize> bytes{};
  preadExact(fd->get(), std::span(bytes).first(std::min<std::uint64_t>(size, kPvfHeaderSize)), 0);
  constexpr std::array<std::uint8_t, 5> kFormat{'P', 'V', 'F', '1', 1};
  if (size >= kFormat.size() && !std::equal(kFormat.begin(), kFormat.end(), bytes.begin()))
    return SyncFileVerdict::OtherFormat;
  if (size < kPvfHeaderSize) return SyncFileVerdict::Damaged;
  const auto header = peekPvfHeader(bytes);
  if (!header) return SyncFileVerdict::Damaged;
  // The kind is bound into the header MAC: the one this folder holds, and in
  // "objects" the one the header names among those kept there.
  PvfKind kind = PvfKind::Object;
  switch (ref->kind) {
    case FileKind::Thumb:
      kind = PvfKind::Thumbnail;
      break;
    case FileKind::Preview:
      kind = PvfKind::Preview;
      break;
    default:
      if (header->kind != PvfKind::Object && header->kind != PvfKind::Blob && header->kind != PvfKind::KeptOriginal)
        return SyncFileVerdict::Damaged;
      kind = header->kind;
  }
  try {
    const PvfReader reader = PvfReader::fromFd(std::move(*fd), path, keys->fileMaster, kind, *fileId, *plainSize);
    reader.verifyAll();
    return SyncFileVerdict::Intact;
  } catch (const NotLocalError&) {
    return SyncFileVerdict::Damaged;  // not exactly the length the catalog records
  } catch (const DamagedError&) {
    return SyncFileVerdict::Damaged;
  }
}

std::vector<bool> Vault::syncAcceptedControlPaths(std::span<const std::string> paths) {
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  try {
    log_.flushLocked();
  } catch (const Error&) {}
  const std::shared_ptr<const VaultKeys> keys = cat_.keys;
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    const std::string_view rel = path;
    const std::string_view name = rel.starts_with(kOplogPrefix) ? rel.substr(kOplogPrefix.size()) : "";
    const auto parsed = OplogName::parse(name);
    if (!parsed) {
      out.push_back(false);
      continue;
    }
    const std::string key(name);
    if (parsed->deviceId == deviceId_) {
      out.push_back(true);  // this device's own file, damaged or not: never to be dropped as foreign
      continue;
    }
    if (cat_.catalog.isApplied(key) || log_.rejectedLocked().contains(key) || plans_.coversLocked(key)) {
      out.push_back(true);  // merged (or known) here, so authentic
      continue;
    }
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      bytes = readSmallFile(files_.oplogFd(), key, kOplogMaxFileSize);
    } catch (const IoError& e) {
      if (e.errorCode() != EFBIG) throw;  // cannot judge now: the round fails and asks again
      out.push_back(false);               // larger than any log file this core writes
      continue;
    }
    if (!bytes) {
      out.push_back(true);  // not here: nothing to judge, nothing to delete
      continue;
    }
    const auto header = peekOplogHeader(*bytes);
    if (!header || header->vaultId != keys->vaultId || !(header->name == *parsed)) {
      out.push_back(false);
      continue;
    }
    if (parsed->epoch != keys->epoch) {
      // This vault under another key (a rebuild): kept, never applied.
      out.push_back(true);
      continue;
    }
    try {
      std::vector<std::uint8_t> plain = openOplogFile(*bytes, *parsed, keys->vaultId, keys->oplogKey);
      secureWipe(plain);
      out.push_back(true);
    } catch (const DamagedError&) {
      out.push_back(false);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// vault.pvlt

namespace {

// The generation of `bytes` when they are the vault.pvlt a rebuild elsewhere
// announced in this vault's log (a newer key this device cannot check).
std::optional<std::uint64_t> announcedMetadata(const catalog::Catalog& catalog, std::span<const std::uint8_t> bytes,
                                               const Id16& vaultId, std::uint32_t epoch) {
  const auto marker = catalog.superseded();
  if (!marker || marker->epoch <= epoch || sha256Hex(bytes) != marker->metadataSha256) return std::nullopt;
  try {
    const VaultMetadata meta = parseMetadata(bytes);
    if (meta.vaultId != vaultId || meta.keyEpoch != marker->epoch || meta.generation != marker->generation)
      return std::nullopt;
    return meta.generation;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::uint64_t Vault::diskMetadataGenerationLocked() {
  const auto bytes = readMetadataFile(files_.dirFd(), false);
  if (!bytes) return 0;
  try {
    return authenticateMetadata(*bytes, cat_.keys->vaultId, cat_.keys->epoch, cat_.keys->vaultKey).generation;
  } catch (const Error&) {}
  return announcedMetadata(cat_.catalog, *bytes, cat_.keys->vaultId, cat_.keys->epoch).value_or(0);
}

std::uint64_t Vault::metadataGeneration() {
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  return diskMetadataGenerationLocked();
}

std::uint64_t Vault::authenticatedMetadataGeneration(std::span<const std::uint8_t> snapshot) {
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  try {
    return authenticateMetadata(snapshot, cat_.keys->vaultId, cat_.keys->epoch, cat_.keys->vaultKey).generation;
  } catch (const Error&) {}
  if (const auto announced = announcedMetadata(cat_.catalog, snapshot, cat_.keys->vaultId, cat_.keys->epoch))
    return *announced;
  throw DamagedError("vault metadata does not belong to this vault or is damaged");
}

bool Vault::legacyMetadataMigrationReady() {
  ensureOpen();
  return false;
}

bool Vault::adoptMetadata(std::span<const std::uint8_t> snapshot) {
  std::lock_guard metaLock(metadata_.changeMutex());
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys || !state_) throwClosed();
  const std::shared_ptr<const VaultKeys> keys = cat_.keys;
  const std::uint64_t onDisk = diskMetadataGenerationLocked();

  VaultMetadata remote;
  try {
    remote = authenticateMetadata(snapshot, keys->vaultId, keys->epoch, keys->vaultKey);
  } catch (const Error&) {
    const auto announced = announcedMetadata(cat_.catalog, snapshot, keys->vaultId, keys->epoch);
    if (!announced) throw DamagedError("vault metadata does not belong to this vault or is damaged");
    // The vault was rebuilt elsewhere: take the new file so that this
    // folder matches the others; this session cannot use it.
    if (*announced <= onDisk) return false;
    writeMetadataBytes(files_.dirFd(), snapshot, keys->vaultKey);
    return true;
  }
  if (remote.generation <= onDisk) return false;

  const VaultMetadata current = metadata_.copy();
  if (remote.generation >= current.generation && remote.generation >= state_->highestGeneration()) {
    writeMetadataBytes(files_.dirFd(), snapshot, keys->vaultKey);
    noteMetadata(*state_, remote.generation, snapshot);
    if (remote.generation > current.generation) metadata_.set(std::move(remote));
    return true;
  }
  // The file here was damaged or older than what this device already
  // holds, and the download is older too: write ours above both.
  metadata_.writeLocked(current, keys->vaultKey);
  return true;
}

}  // namespace nla
