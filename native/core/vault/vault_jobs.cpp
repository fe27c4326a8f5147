// The bulk jobs of a vault other than the rebuild: importing files and live
// photos, copying items, exporting plain files and the integrity check.
//
// Import and copy write each input's content files first and commit the
// catalog ops of several inputs together (one sealed log segment per group),
// so a group holds only inputs whose files are complete; a group that fails
// to commit removes its files again and fails its inputs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "storage/compute_pool.h"
#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/metadata.h"
#include "storage/secure_memory.h"
#include "vault/jobs_internal.h"
#include "vault/vault_keys.h"

namespace nla {

using catalog::FileKind;
using catalog::OpBody;

namespace {

#ifdef NLA_TEST_SEAMS
std::atomic<testing::JobStepHook> gJobStepHook{nullptr};
std::atomic<bool> gUncheckedNames{false};
#endif

// A group of finished inputs is committed once it holds this many bytes or
// inputs, or has waited this long.
constexpr std::uint64_t kGroupBytes = std::uint64_t{64} << 20;
constexpr std::size_t kGroupUnits = 64;
constexpr std::chrono::seconds kGroupAge{1};
// Inputs an import reads at the same time: one per core within these bounds,
// so that many small files keep the cores hashing (each input's chunks are
// sealed on the compute pool and hashed on a thread of their own).
constexpr std::size_t kMinImportThreads = 4;
constexpr std::size_t kMaxImportThreads = 8;
// Files the integrity check reads at the same time.
constexpr unsigned kCheckThreads = 4;

std::string_view lastSegment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Rejects an op the catalog would refuse, before it joins a group (where it
// would fail the whole group's commit).
void checkOp(const OpBody& body) {
  if (auto why = catalog::validateOp(catalog::Op{catalog::Stamp{1, 1}, body})) throw InvalidArgumentError(*why);
}

void writeAllTo(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("cannot write exported file", errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace

#ifdef NLA_TEST_SEAMS
namespace testing {
void setJobStepHook(JobStepHook hook) { gJobStepHook.store(hook, std::memory_order_release); }
void writeUncheckedNames(bool unchecked) { gUncheckedNames.store(unchecked); }

std::optional<catalog::ItemState> itemState(Vault& v, std::string_view id) {
  std::shared_lock lock(v.cat_.mu);
  return v.cat_.catalog.item(id);
}
}  // namespace testing
#endif

void checkItemName(std::string_view name) {
#ifdef NLA_TEST_SEAMS
  if (gUncheckedNames.load()) return;
#endif
  if (auto problem = catalog::itemNameProblem(name)) throw InvalidArgumentError(*problem);
}

// ---------------------------------------------------------------------------
// Shared pieces

Vault::Jobs::Running::Running(Vault& v, bool rebuild) : v_(v), rebuild_(rebuild) {
  std::lock_guard lock(v_.jobMu_);
  if (v_.rebuilding_) throw Error("the vault is being rebuilt");
  if (rebuild_) {
    if (v_.runningJobs_ > 0) throw Error("another vault job is running");
    v_.rebuilding_ = true;
  } else {
    ++v_.runningJobs_;
  }
}

Vault::Jobs::Running::~Running() {
  std::lock_guard lock(v_.jobMu_);
  if (rebuild_)
    v_.rebuilding_ = false;
  else
    --v_.runningJobs_;
}

void Vault::Jobs::step([[maybe_unused]] testing::JobStep s, [[maybe_unused]] std::uint64_t index) {
#ifdef NLA_TEST_SEAMS
  if (auto hook = gJobStepHook.load(std::memory_order_acquire)) hook(s, index);
#endif
}

void Vault::Jobs::throwClosed() { nla::throwClosed(); }

std::string Vault::Jobs::pvfName(std::string_view fileId) { return pvfFileName(fileId); }

std::string_view Vault::Jobs::folderName(FileKind kind) { return dataFolderName(kind); }

PvfWriter::Result Vault::Jobs::copyPvf(const PvfReader& reader, int dstDir, const std::string& dstName,
                                       const SecretBytes& dstMaster, PvfKind kind, const Id16& dstId,
                                       std::uint32_t dstEpoch, Progress* progress) {
  PvfWriter writer(dstDir, dstName, dstMaster, kind, dstId, dstEpoch);
  std::uint64_t copied = 0;
  reader.readRange(0, reader.plainSize(), [&](std::span<const std::uint8_t> piece) {
    writer.write(piece);
    copied += piece.size();
    if (progress) progress->advance(piece.size());
  });
  if (copied != reader.plainSize()) throw DamagedError("file content is shorter than recorded");
  return writer.commit();
}

PvfKind Vault::Jobs::keptOriginalKind(int objectsFd, std::string_view fileId) {
  try {
    if (auto fd = openReadNoFollow(objectsFd, pvfName(fileId))) {
      std::array<std::uint8_t, kPvfHeaderSize> bytes{};
      preadExact(fd->get(), bytes, 0);
      if (auto header = peekPvfHeader(bytes); header && header->kind == PvfKind::Object) return PvfKind::Object;
    }
  } catch (const Error&) {
    // Unreadable: opening it as a kept original reports why.
  }
  return PvfKind::KeptOriginal;
}

// The content files and catalog ops of one input, waiting for their commit.
struct Vault::Jobs::Unit {
  std::size_t slot = 0;                            // the input's position
  std::vector<std::pair<int, std::string>> files;  // (folder, file id) written for it
  // Files written for it under their temporary names, which the commit
  // publishes first; they join `files` once published.
  struct Unpublished {
    int folder;
    std::string fileId;
    WriteOnceFile file;
  };
  std::vector<Unpublished> unpublished;
  std::vector<OpBody> ops;  // ops.front() creates the item reported
  std::uint64_t bytes = 0;

  // Removes the files again (nothing refers to them).
  void drop() noexcept {
    unpublished.clear();
    for (const auto& [folder, fileId] : files) {
      try {
        removeFile(folder, pvfName(fileId));
      } catch (...) {
        // Nothing refers to the file; a leftover only takes space.
      }
    }
    files.clear();
  }
  const std::string& reportedId() const { return std::get<catalog::CreateItemOp>(ops.front()).item.id; }
};

// Finished inputs committed together into one folder.
class Vault::Jobs::Group {
 public:
  // With copySuffix, the first op of each unit gets a name that is free in
  // the folder (the copy's naming rule).
  Group(Vault& v, std::string parentId, std::shared_ptr<const Keys> keys,
        std::optional<std::string> copySuffix = std::nullopt)
      : v_(v), parentId_(std::move(parentId)), keys_(std::move(keys)), copySuffix_(std::move(copySuffix)) {}
  ~Group() {
    for (Unit& u : units_) u.drop();
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void add(Unit unit) {
    if (units_.empty()) since_ = std::chrono::steady_clock::now();
    bytes_ += unit.bytes;
    units_.push_back(std::move(unit));
  }

  // Holds twice what makes it due.
  bool full() const { return bytes_ >= 2 * kGroupBytes || units_.size() >= 2 * kGroupUnits; }

  bool due() const {
    return !units_.empty() && (bytes_ >= kGroupBytes || units_.size() >= kGroupUnits ||
                               std::chrono::steady_clock::now() - since_ >= kGroupAge);
  }

  using Stored = std::function<void(std::size_t slot, const std::string& id)>;

  // Commits every waiting unit in one segment and reports each one stored.
  // When the commit fails, the units' files are removed and nothing is reported.
  void commit(const Stored& stored) { commit(take(), stored); }

  // The waiting units, for a commit(units, ...) outside the caller's lock.
  std::vector<Unit> take() {
    std::vector<Unit> units = std::move(units_);
    units_.clear();
    bytes_ = 0;
    return units;
  }

  // Commits `units` (taken from this group) as commit() does. Their files
  // not published yet are published first, with their flushes shared, so
  // every file is on the disk under its name before the segment that refers
  // to it. Several may run at once.
  void commit(std::vector<Unit> units, const Stored& stored) {
    if (units.empty()) return;
    bool ok = false;
    try {
      std::vector<WriteOnceFile*> unpublished;
      for (Unit& u : units)
        for (Unit::Unpublished& f : u.unpublished) unpublished.push_back(&f.file);
      // When this fails, the files it renamed are left to the collection of
      // unreferenced files: a name it could not take may be another's.
      if (!unpublished.empty()) WriteOnceFile::commitAll(unpublished);
      for (Unit& u : units) {
        for (Unit::Unpublished& f : u.unpublished) u.files.emplace_back(f.folder, std::move(f.fileId));
        u.unpublished.clear();
      }
      std::lock_guard lock(v_.log_.mutex());
      if (v_.closed_.load() || !v_.cat_.keys) throwClosed();
      // A rebuild that moved to a new key meanwhile cannot read these files.
      if (v_.cat_.keys != keys_) throw Error("the vault key changed");
      v_.ensureFolderOrRoot(parentId_);
      if (copySuffix_) nameCopiesLocked(units);
      std::vector<OpBody> bodies;
      for (Unit& u : units)
        for (OpBody& op : u.ops) bodies.push_back(op);
      v_.log_.commitLocked(std::move(bodies), Durability::Sealed);
      ok = true;
    } catch (const Error&) {
    } catch (const catalog::CatalogError&) {}
    for (Unit& u : units) {
      if (ok)
        stored(u.slot, u.reportedId());
      else
        u.drop();
    }
  }

 private:
  void nameCopiesLocked(std::vector<Unit>& units) {
    std::unordered_set<std::string> taken;
    for (const std::string& child : v_.cat_.catalog.childIds(parentId_)) {
      if (const std::optional<catalog::ItemState> item = v_.cat_.catalog.item(child)) taken.insert(item->name.value);
    }
    const auto isTaken = [&](std::string_view name) { return taken.count(std::string(name)) > 0; };
    for (Unit& u : units) {
      auto& create = std::get<catalog::CreateItemOp>(u.ops.front());
      create.name = catalog::uniqueNameAmong(isTaken, create.name, create.item.isFolder, *copySuffix_);
      taken.insert(create.name);
    }
  }

  Vault& v_;
  const std::string parentId_;
  const std::shared_ptr<const Keys> keys_;
  const std::optional<std::string> copySuffix_;
  std::vector<Unit> units_;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point since_{};
};

// ---------------------------------------------------------------------------
// Import

Vault::ImportResult Vault::importMany(std::string_view parentId, std::span<const ImportPath> items,
                                      JobListener& listener) {
  Jobs::Running running(*this, false);
  const auto keys = keysOrThrow();
  {
    std::shared_lock lock(cat_.mu);
    ensureFolderOrRoot(parentId);
  }
  // Progress in bytes (plus one per input, so empty files count too).
  std::vector<std::uint64_t> sizes(items.size(), 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    struct stat st {};
    if (::stat(items[i].path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      sizes[i] = static_cast<std::uint64_t>(st.st_size);
    total += sizes[i] + 1;
  }

  // Several inputs are read and encrypted at once; inputs are taken in
  // order, so those taken when the job stops form a prefix.
  std::mutex mu;  // guards everything below
  Jobs::Progress progress(listener, total);
  ImportResult result;
  result.ids.resize(items.size());
  Jobs::Group group(*this, std::string(parentId), keys);
  const auto stored = [&](std::size_t slot, const std::string& id) { result.ids[slot] = id; };
  std::size_t next = 0;
  bool stop = false;
  // One group is committed at a time, outside `mu`, while the next fills; a
  // group twice the usual size waits for it (each unit holds its file open).
  bool committing = false;
  std::condition_variable committed;
  std::exception_ptr failure;

  // One input into a new content file: the unit to commit, or nullopt when the input failed.
  const auto importOne = [&](std::size_t i, std::uint64_t& accounted) -> std::optional<Jobs::Unit> {
    const ImportPath& item = items[i];
    try {
      // The file's own name, from disk rather than from a writer: control
      // characters are left out (App renames the item to its cleaned form).
      const std::string name = catalog::withoutControls(lastSegment(item.path));
      checkItemName(name);
      catalog::CreateItemOp op;
      op.item.isFolder = false;
      op.item.addedMs = wallMs();
      op.item.originMs = item.originMs;
      op.item.originKind = item.originKind;
      op.item.epoch = keys->epoch;
      op.parent = std::string(parentId);
      op.name = std::string(name);
      op.geo = {item.latE6, item.lonE6};
      op.item.id = op.item.fileId = std::string(32, '0');  // for the check; the real id follows
      checkOp(op);

      Jobs::step(testing::JobStep::ImportOpen, i);
      const int raw = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (raw < 0) throw IoError("cannot open file to import", errno);
      UniqueFd fd(raw);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw IoError("cannot read file to import", errno);
      if (!S_ISREG(st.st_mode)) throw IoError("cannot read file to import", EINVAL);
      if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

      const Id16 id = randomId16();
      const std::string fileId = toHex(id);
      files_.noteWrite(files_.objectsFd(), fileId, keys->epoch);
      PvfWriter writer(files_.objectsFd(), Jobs::pvfName(fileId), keys->fileMaster, PvfKind::Object, id, keys->epoch);
      writer.expectPlainSize(static_cast<std::uint64_t>(st.st_size));
      std::uint64_t read = 0;
      for (bool first = true;; first = false) {
        // Straight into the chunk being filled: no copy on the way.
        const std::span<std::uint8_t> room = writer.room();
        const ssize_t n = ::read(fd.get(), room.data(), room.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          throw IoError("cannot read file to import", errno);
        }
        if (n == 0) break;
        writer.append(static_cast<std::size_t>(n));
        read += static_cast<std::uint64_t>(n);
        {
          std::lock_guard lock(mu);
          progress.advance(static_cast<std::uint64_t>(n));
        }
        accounted += static_cast<std::uint64_t>(n);
        if (first) Jobs::step(testing::JobStep::ImportRead, i);
      }
      struct stat after {};
      if (::fstat(fd.get(), &after) != 0 || read != static_cast<std::uint64_t>(st.st_size) ||
          after.st_size != st.st_size)
        throw Error("the file changed while it was imported");
      PvfWriter::Sealed sealed = writer.seal();
      const PvfWriter::Result& written = sealed.result;

      Jobs::Unit unit;
      unit.slot = i;
      unit.unpublished.push_back({files_.objectsFd(), fileId, std::move(sealed.file)});
      unit.bytes = written.plainSize;
      op.item.id = op.item.fileId = fileId;
      op.item.size = written.plainSize;
      op.item.sha256 = written.sha256Hex;
      unit.ops.emplace_back(std::move(op));
      return unit;
    } catch (const Error&) {
      return std::nullopt;  // this input fails; the others go on
    }
  };

  const auto worker = [&] {
    try {
      for (;;) {
        std::size_t i;
        {
          std::lock_guard lock(mu);
          if (stop || next >= items.size()) return;
          if (closed_.load() || !progress.listening()) {
            stop = true;
            return;
          }
          i = next++;
        }
        std::uint64_t accounted = 0;
        std::optional<Jobs::Unit> unit = importOne(i, accounted);
        std::vector<Jobs::Unit> due;
        {
          std::unique_lock lock(mu);
          // Whatever was read, the input counts as done.
          if (accounted < sizes[i] + 1) progress.advance(sizes[i] + 1 - accounted);
          if (unit) group.add(std::move(*unit));
          if (group.full()) committed.wait(lock, [&] { return !committing; });
          if (!group.due() || committing) continue;
          due = group.take();
          committing = true;
        }
        const auto doneCommitting = [&] {
          {
            std::lock_guard lock(mu);
            committing = false;
          }
          committed.notify_all();
        };
        // The other workers go on reading while this group's files are flushed.
        try {
          group.commit(std::move(due), stored);
        } catch (...) {
          doneCommitting();
          throw;
        }
        doneCommitting();
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  const std::size_t threads = std::min<std::size_t>(std::clamp(usableCores(), kMinImportThreads, kMaxImportThreads),
                                                    std::max<std::size_t>(1, items.size()));
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  group.commit(stored);
  if (closed_.load()) Jobs::throwClosed();

  result.ids.resize(next);  // inputs never taken were not imported
  progress.finish();
  result.done = progress.done();
  result.total = progress.total();
  return result;
}

Vault::ImportResult Vault::importLiveMany(std::string_view parentId, std::span<const LiveImport> items,
                                          JobListener& listener) {
  Jobs::Running running(*this, false);
  const auto keys = keysOrThrow();
  {
    std::shared_lock lock(cat_.mu);
    ensureFolderOrRoot(parentId);
  }
  std::uint64_t total = 0;
  for (const LiveImport& item : items) total += item.imageBytes.size() + item.videoBytes.size() + 1;
  Jobs::Progress progress(listener, total);
  ImportResult result;
  result.ids.reserve(items.size());
  Jobs::Group group(*this, std::string(parentId), keys);
  const auto stored = [&](std::size_t slot, const std::string& id) { result.ids[slot] = id; };

  for (std::size_t i = 0; i < items.size() && progress.listening(); ++i) {
    if (closed_.load()) Jobs::throwClosed();
    const LiveImport& item = items[i];
    result.ids.emplace_back();
    Jobs::Unit unit;
    unit.slot = i;
    try {
      const std::uint64_t now = wallMs();
      auto create = [&](const std::string& name, std::span<const std::uint8_t> bytes) {
        catalog::CreateItemOp op;
        op.item.isFolder = false;
        op.item.addedMs = now;
        op.item.originMs = item.originMs;
        op.item.originKind = item.originKind;
        op.item.epoch = keys->epoch;
        op.parent = std::string(parentId);
        op.name = name;
        op.geo = {item.latE6, item.lonE6};
        op.item.id = op.item.fileId = std::string(32, '0');
        checkOp(op);
        const Id16 id = randomId16();
        const std::string fileId = toHex(id);
        files_.noteWrite(files_.objectsFd(), fileId, keys->epoch);
        const PvfWriter::Result written = writePvf(files_.objectsFd(), Jobs::pvfName(fileId), keys->fileMaster,
                                                   PvfKind::Object, id, keys->epoch, bytes);
        unit.files.emplace_back(files_.objectsFd(), fileId);
        unit.bytes += written.plainSize;
        op.item.id = op.item.fileId = fileId;
        op.item.size = written.plainSize;
        op.item.sha256 = written.sha256Hex;
        progress.advance(bytes.size());
        return op;
      };
      checkItemName(item.imageName);
      checkItemName(item.videoName);
      catalog::CreateItemOp still = create(item.imageName, item.imageBytes);
      catalog::CreateItemOp motion = create(item.videoName, item.videoBytes);
      motion.item.isMotionPart = true;
      still.item.livePartnerId = motion.item.id;
      unit.ops.emplace_back(std::move(still));
      unit.ops.emplace_back(std::move(motion));
      group.add(std::move(unit));
    } catch (const Error&) {
      unit.drop();
    }
    progress.advance(1);
    if (group.due()) group.commit(stored);
  }
  group.commit(stored);
  progress.finish();
  result.done = progress.done();
  result.total = progress.total();
  return result;
}

// ---------------------------------------------------------------------------
// Copy

namespace {

// One item of a copied tree, as it was when the copy started.
struct CopySource {
  std::string id;
  std::string parent;  // within the tree; "" for the tree's top
  catalog::ItemState state;
};

}  // namespace

Vault::CopyResult Vault::copyMany(std::span<const std::string> ids, std::string_view parentId,
                                  std::string_view copySuffix, JobListener& listener) {
  Jobs::Running running(*this, false);
  const auto keys = keysOrThrow();
  // The suffix goes into the copies' names (after the name's stem, "x" here).
  if (auto problem = catalog::itemNameProblem("x" + std::string(copySuffix)))
    throw InvalidArgumentError("copy suffix: " + *problem);

  // The trees to copy, taken at once: a folder copied into itself holds what it held before.
  std::vector<std::vector<CopySource>> trees(ids.size());
  std::uint64_t total = 0;
  {
    std::shared_lock lock(cat_.mu);
    ensureFolderOrRoot(parentId);
    for (std::size_t t = 0; t < ids.size(); ++t) {
      if (ids[t].empty() || !cat_.catalog.isLive(ids[t])) continue;  // fails below
      std::vector<std::string> members = cat_.catalog.subtreeIds(ids[t]);
      std::unordered_set<std::string> seen(members.begin(), members.end());
      // A live photo's motion part goes with its still.
      const std::size_t own = members.size();
      for (std::size_t m = 0; m < own; ++m) {
        const std::optional<catalog::ItemState> item = cat_.catalog.item(members[m]);
        if (!item) continue;
        const std::string& partner = item->creation.livePartnerId;
        if (!partner.empty() && cat_.catalog.isLive(partner) && seen.insert(partner).second) members.push_back(partner);
      }
      // Motion parts go only with their still (or when asked for themselves).
      std::unordered_set<std::string> partners;
      for (const std::string& member : members) {
        if (const std::optional<catalog::ItemState> item = cat_.catalog.item(member))
          partners.insert(item->creation.livePartnerId);
      }
      for (const std::string& member : members) {
        const std::optional<catalog::ItemState> item = cat_.catalog.item(member);
        if (!item) continue;
        if (item->creation.isMotionPart && member != ids[t] && !partners.count(member)) continue;
        CopySource source{member, {}, *item};
        if (member != ids[t]) {
          const std::optional<std::string> parent = cat_.catalog.parentOf(member);
          // A motion part outside the tree sits beside its still's copy.
          source.parent = parent && seen.count(*parent) ? *parent : std::string();
        }
        total += item->creation.size + 1;
        trees[t].push_back(std::move(source));
      }
    }
  }

  Jobs::Progress progress(listener, total + ids.size());
  CopyResult result;
  std::vector<std::optional<std::string>> created(ids.size());
  Jobs::Group group(*this, std::string(parentId), keys, std::string(copySuffix));
  const auto stored = [&](std::size_t slot, const std::string& id) { created[slot] = id; };
  std::size_t attempted = 0;

  // Copies one derived file (thumbnail or preview); absent when it cannot be read.
  auto copyDerived = [&](FileKind folder, PvfKind kind, const std::string& fileId, std::uint64_t size,
                         Jobs::Unit& unit) -> std::optional<std::pair<std::string, std::uint64_t>> {
    const auto sourceId = parseIdHex(fileId);
    if (!sourceId) return std::nullopt;
    try {
      const PvfReader reader =
          PvfReader::open(files_.folderFd(folder), Jobs::pvfName(fileId),
                          files_.safeLabel(Jobs::folderName(folder), fileId), keys->fileMaster, kind, *sourceId, size);
      const Id16 id = randomId16();
      const std::string newId = toHex(id);
      files_.noteWrite(files_.folderFd(folder), newId, keys->epoch);
      const PvfWriter::Result r = Jobs::copyPvf(reader, files_.folderFd(folder), Jobs::pvfName(newId), keys->fileMaster,
                                                kind, id, keys->epoch, nullptr);
      unit.files.emplace_back(files_.folderFd(folder), newId);
      return std::make_pair(newId, r.plainSize);
    } catch (const NotLocalError&) {
    } catch (const DamagedError&) {}
    return std::nullopt;  // the App makes thumbnails and previews again
  };

  for (std::size_t t = 0; t < ids.size() && progress.listening(); ++t) {
    if (closed_.load()) Jobs::throwClosed();
    attempted = t + 1;
    Jobs::Unit unit;
    unit.slot = t;
    try {
      if (trees[t].empty()) throw Error("item not found");
      const std::uint64_t now = wallMs();
      std::unordered_map<std::string, std::string> newIds;
      for (const CopySource& s : trees[t]) {
        newIds[s.id] = s.state.creation.isFolder ? randomIdHex() : std::string();
      }
      std::vector<OpBody> derived;
      for (const CopySource& s : trees[t]) {
        const catalog::ItemCreation& from = s.state.creation;
        catalog::CreateItemOp op;
        op.item = from;
        op.item.addedMs = now;
        op.item.epoch = keys->epoch;
        op.parent = s.parent.empty() ? std::string(parentId) : newIds.at(s.parent);
        op.name = s.state.name.value;
        op.hidden = s.state.hiddenMark.value;
        op.caption = s.state.caption.value;
        op.geo = s.state.geo.value;
        // A motion part copied on its own becomes a plain video.
        if (s.id == ids[t]) op.item.isMotionPart = false;
        if (!from.isFolder) {
          const auto sourceId = parseIdHex(from.fileId);
          if (!sourceId) throw DamagedError("catalog entry is damaged");
          const PvfReader reader =
              PvfReader::open(files_.objectsFd(), Jobs::pvfName(from.fileId), files_.safeLabel("objects", from.fileId),
                              keys->fileMaster, PvfKind::Object, *sourceId, from.size);
          const Id16 id = randomId16();
          const std::string fileId = toHex(id);
          files_.noteWrite(files_.objectsFd(), fileId, keys->epoch);
          const PvfWriter::Result r = Jobs::copyPvf(reader, files_.objectsFd(), Jobs::pvfName(fileId), keys->fileMaster,
                                                    PvfKind::Object, id, keys->epoch, &progress);
          unit.files.emplace_back(files_.objectsFd(), fileId);
          unit.bytes += r.plainSize;
          newIds[s.id] = fileId;
          op.item.fileId = fileId;
          op.item.size = r.plainSize;
          op.item.sha256 = r.sha256Hex;
        }
        op.item.id = newIds.at(s.id);
        checkItemName(op.name);  // a copy gets no name a writer would refuse
        checkOp(op);
        unit.ops.emplace_back(std::move(op));

        const catalog::Thumb& thumb = s.state.thumb.value;
        if (!thumb.fileId.empty()) {
          if (auto copy = copyDerived(FileKind::Thumb, PvfKind::Thumbnail, thumb.fileId, thumb.size, unit))
            derived.emplace_back(catalog::SetThumbOp{newIds.at(s.id), {copy->first, copy->second, thumb.colour}});
        }
        const catalog::Preview& preview = s.state.preview.value;
        if (!preview.fileId.empty()) {
          if (auto copy = copyDerived(FileKind::Preview, PvfKind::Preview, preview.fileId, preview.size, unit))
            derived.emplace_back(catalog::SetPreviewOp{newIds.at(s.id), {copy->first, copy->second}});
        }
        progress.advance(1);
      }
      // Live partners point at the copies.
      for (OpBody& body : unit.ops) {
        auto& create = std::get<catalog::CreateItemOp>(body);
        std::string& partner = create.item.livePartnerId;
        if (partner.empty()) continue;
        const auto it = newIds.find(partner);
        partner = it == newIds.end() ? std::string() : it->second;
      }
      for (OpBody& body : derived) unit.ops.push_back(std::move(body));
      group.add(std::move(unit));
    } catch (const Error&) {
      unit.drop();
    }
    progress.advance(1);
    if (group.due()) group.commit(stored);
  }
  group.commit(stored);

  for (std::size_t t = 0; t < attempted; ++t) {
    if (created[t])
      result.createdIds.push_back(*created[t]);
    else
      ++result.failed;
  }
  // Requests the job never reached (nobody listened any more) failed too.
  result.failed += static_cast<std::uint32_t>(ids.size() - attempted);
  progress.finish();
  result.done = progress.done();
  result.total = progress.total();
  return result;
}

// ---------------------------------------------------------------------------
// Export

Vault::ExportResult Vault::exportMany(std::span<const ExportSpec> specs, JobListener& listener) {
  Jobs::Running running(*this, false);
  const auto keys = keysOrThrow();
  struct Source {
    std::string fileId;
    std::uint64_t size = 0;
    bool found = false;
  };
  std::vector<Source> sources(specs.size());
  std::uint64_t total = 0;
  {
    std::shared_lock lock(cat_.mu);
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const std::optional<catalog::ItemState> item = cat_.catalog.item(specs[i].id);
      if (!item || item->creation.isFolder) continue;
      sources[i] = {item->creation.fileId, item->creation.size, true};
      total += item->creation.size;
    }
  }
  Jobs::Progress progress(listener, total);
  ExportResult result;

  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (closed_.load()) Jobs::throwClosed();
    if (!progress.listening()) {
      result.failed += static_cast<std::uint32_t>(specs.size() - i);
      break;
    }
    const Source& source = sources[i];
    const std::string& dest = specs[i].destPath;
    const std::uint64_t before = progress.done();
    bool ok = false;
    try {
      if (!source.found) throw Error("item not found");
      const auto fileId = parseIdHex(source.fileId);
      if (!fileId) throw DamagedError("catalog entry is damaged");
      // Opened (and its header authenticated) before the destination exists.
      const PvfReader reader =
          PvfReader::open(files_.objectsFd(), Jobs::pvfName(source.fileId), files_.safeLabel("objects", source.fileId),
                          keys->fileMaster, PvfKind::Object, *fileId, source.size);
      const std::size_t slash = dest.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
      const std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
      if (!isPlainName(name)) throw InvalidArgumentError("invalid destination name");
      const UniqueFd dir = openDir(folder);
      // O_EXCL|O_NOFOLLOW: an existing file or a planted link is never written through.
      const int raw = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (raw < 0) throw IoError("cannot create exported file", errno);
      UniqueFd out(raw);
      try {
        std::uint64_t written = 0;
        reader.readRange(0, reader.plainSize(), [&](std::span<const std::uint8_t> piece) {
          if (!progress.listening()) throw Error("export stopped");
          writeAllTo(out.get(), piece);
          written += piece.size();
          progress.advance(piece.size());
        });
        if (written != source.size) throw DamagedError("file content is shorter than recorded");
        const int fd = out.release();
        if (::close(fd) != 0 && errno != EINTR) throw IoError("cannot write exported file", errno);
      } catch (...) {
        out.reset();
        ::unlinkat(dir.get(), name.c_str(), 0);  // ours: created with O_EXCL above
        throw;
      }
      result.bytesWritten += source.size;
      ok = true;
    } catch (const Error&) {}
    if (!ok) {
      ++result.failed;
      const std::uint64_t accounted = progress.done() - before;
      if (accounted < source.size) progress.advance(source.size - accounted);
    }
  }
  result.done = result.bytesWritten;
  result.total = result.bytesWritten;
  return result;
}

// ---------------------------------------------------------------------------
// Integrity check

namespace {

struct CheckTarget {
  FileKind folder = FileKind::Object;
  PvfKind kind = PvfKind::Object;
  std::string fileId;
  std::uint64_t size = 0;
  std::string reportId;
  const char* detail = "content";
  bool derived = false;
  bool original = false;
};

}  // namespace

Vault::IntegrityResult Vault::checkIntegrity(JobListener& listener) {
  Jobs::Running running(*this, false);
  const auto keys = keysOrThrow();
  std::vector<CheckTarget> targets;
  {
    std::shared_lock lock(cat_.mu);
    cat_.catalog.forEachItem([&](const catalog::ItemState& item) {
      const catalog::ItemCreation& c = item.creation;
      if (!c.isFolder) targets.push_back({FileKind::Object, PvfKind::Object, c.fileId, c.size, c.id});
      if (!item.thumb.value.fileId.empty())
        targets.push_back({FileKind::Thumb, PvfKind::Thumbnail, item.thumb.value.fileId, item.thumb.value.size, c.id,
                           "thumbnail", true});
      if (!item.preview.value.fileId.empty())
        targets.push_back({FileKind::Preview, PvfKind::Preview, item.preview.value.fileId, item.preview.value.size,
                           c.id, "preview", true});
    });
    for (const std::string& name : cat_.catalog.blobNames()) {
      if (const auto blob = cat_.catalog.blob(name))
        targets.push_back({FileKind::Object, PvfKind::Blob, blob->fileId, blob->size, blob->fileId, "named blob"});
    }
    for (const auto& [recoveryId, record] : cat_.catalog.originals())
      targets.push_back({FileKind::Object, PvfKind::KeptOriginal, record.fileId, record.originalSize, record.itemId,
                         "kept original", false, true});
  }

  Jobs::Progress progress(listener, targets.size());
  std::mutex progressMu;
  std::vector<std::optional<PvfState>> states(targets.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;

  const auto worker = [&] {
    for (std::size_t i; !stop.load() && (i = next.fetch_add(1)) < targets.size();) {
      const CheckTarget& t = targets[i];
      PvfState state = PvfState::Damaged;
      try {
        const auto fileId = parseIdHex(t.fileId);
        if (fileId) {
          const PvfKind kind = t.original ? Jobs::keptOriginalKind(files_.objectsFd(), t.fileId) : t.kind;
          state = checkPvf(files_.folderFd(t.folder), Jobs::pvfName(t.fileId), keys->fileMaster, kind, *fileId, t.size);
        }
      } catch (const IoError&) {
        state = PvfState::Damaged;  // present but unreadable
      } catch (...) {
        std::lock_guard lock(progressMu);
        if (!failure) failure = std::current_exception();
        stop.store(true);
        return;
      }
      states[i] = state;
      std::lock_guard lock(progressMu);
      progress.advance(1);
      if (!progress.listening() || closed_.load()) stop.store(true);
    }
  };
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>({kCheckThreads, usableCores(), std::max<std::size_t>(1, targets.size())}));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  if (closed_.load()) Jobs::throwClosed();

  IntegrityResult result;
  result.total = targets.size();
  std::vector<std::size_t> suspects;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!states[i]) continue;
    ++result.checked;
    if (*states[i] != PvfState::Ok) suspects.push_back(i);
  }
  if (!suspects.empty()) {
    // A file replaced or deleted while the check ran is no issue.
    std::shared_lock lock(cat_.mu);
    for (const std::size_t i : suspects) {
      const CheckTarget& t = targets[i];
      std::optional<std::uint64_t> size = cat_.catalog.referencedFileSize(t.folder, t.fileId);
      if (!size) continue;
      result.issues.push_back({t.reportId, t.detail, *states[i] == PvfState::Missing, t.derived});
    }
  }
  checkControlFiles(*keys, result.issues);
  return result;
}

void Vault::checkControlFiles(const VaultKeys& keys, std::vector<IntegrityIssue>& issues) {
  // Every log file of the key epoch, read whole and authenticated.
  for (const FolderEntry& e : listRegularFiles(files_.oplogFd())) {
    const auto name = OplogName::parse(e.name);
    if (!name || name->epoch != keys.epoch) continue;
    bool damaged = false;
    try {
      const auto bytes = readSmallFile(files_.oplogFd(), e.name, kOplogMaxFileSize);
      if (!bytes) continue;  // gone meanwhile (covered by a snapshot)
      std::vector<std::uint8_t> plain = openOplogFile(*bytes, *name, keys.vaultId, keys.oplogKey);
      secureWipe(plain);
    } catch (const Error&) {
      damaged = true;
    }
    if (damaged) issues.push_back({"oplog/" + e.name, "catalog file", false, false});
  }
  {
    std::lock_guard lock(log_.mutex());
    for (const VaultLog::Damage& d : log_.damageLocked()) {
      if (d.missing && !entryExists(files_.oplogFd(), d.name))
        issues.push_back({"oplog/" + d.name, "catalog file", true, false});
    }
  }
  // Both metadata files; a file of another key epoch (the copy kept from
  // before a rebuild, or one announcing a rebuild elsewhere) is not judged.
  for (const bool backup : {false, true}) {
    const std::string label = backup ? "vault.pvlt.bak" : "vault.pvlt";
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      bytes = readMetadataFile(files_.dirFd(), backup);
    } catch (const NotLocalError&) {
      issues.push_back({label, "vault metadata", true, false});
      continue;
    } catch (const Error&) {
      issues.push_back({label, "vault metadata", false, false});
      continue;
    }
    if (!bytes) {
      // The copy exists only once the metadata was changed.
      if (!backup) issues.push_back({label, "vault metadata", true, false});
      continue;
    }
    try {
      const VaultMetadata meta = parseMetadata(*bytes);
      if (meta.vaultId == keys.vaultId && meta.keyEpoch != keys.epoch) continue;
      authenticateMetadata(*bytes, keys.vaultId, keys.epoch, keys.vaultKey);
    } catch (const Error&) {
      issues.push_back({label, "vault metadata", false, false});
    }
  }
}

std::vector<Vault::IntegrityIssue> Vault::logDamage() {
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  std::vector<IntegrityIssue> out;
  if (metadataRepaired_) out.push_back({std::string(kMetadataFileName), "vault metadata repaired", false, false});
  for (const VaultLog::Damage& d : log_.damageLocked())
    out.push_back({"oplog/" + d.name, "catalog file", d.missing, false});
  return out;
}

}  // namespace nla
