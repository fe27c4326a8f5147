#include "vault/vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "storage/crypto.h"
#include "storage/pvf.h"
#include "storage/recovery_code.h"
#include "storage/secure_memory.h"
#include "vault/thumb_color.h"
#include "vault/jobs_internal.h"
#include "vault/vault_keys.h"

namespace nla {

using catalog::FileKind;
using catalog::FileRef;
using catalog::Op;
using catalog::OpBody;

// A content file written before its catalog op is committed.
struct Vault::PreparedFile {
    int folderFd = -1;
    std::string fileId;
    std::uint64_t plainSize = 0;
    std::string sha256;
};

namespace {

constexpr std::chrono::minutes kStaleTemporaryAge{10};
// Derived data waits at most this long for its segment (plus the write itself).
constexpr std::chrono::milliseconds kGroupCommitDelay{500};
constexpr std::chrono::milliseconds kFlushRetryDelay{1000};
constexpr std::string_view kPlaceholderEnding = ".icloud";
constexpr std::uint8_t kAppOriginKind = 6;

std::uint64_t wallMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

[[noreturn]] void throwClosed() { throw Error("vault is closed"); }
[[noreturn]] void throwNotFound() { throw Error("item not found"); }

void checkDeviceId(std::uint64_t deviceId) {
    if (deviceId == 0 || deviceId > static_cast<std::uint64_t>(INT64_MAX))
        throw InvalidArgumentError("device id must be between 1 and 2^63-1");
}

void checkName(std::string_view name) {
    if (name.empty()) throw InvalidArgumentError("name must not be empty");
}

catalog::HiddenMode hiddenModeOrThrow(std::uint8_t wire) {
    const auto mode = catalog::hiddenModeFromWire(wire);
    if (!mode) throw InvalidArgumentError("hidden mode must be 0, 1 or 2");
    return *mode;
}

std::string absoluteFolder(const std::string& path) {
    if (path.empty()) throw InvalidArgumentError("vault folder is empty");
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) throw InvalidArgumentError("vault folder is not a valid path");
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

struct FileEntry {
    std::string name;
    std::uint64_t size = 0;
};

// Regular files of an open folder (links and sub-folders are left out).
std::vector<FileEntry> listFiles(int dirFd) {
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw IoError("list folder", errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        throw IoError("list folder", err);
    }
    std::vector<FileEntry> out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(dir);
    return out;
}

std::string fileName(std::string_view fileId) {
    std::string name(fileId);
    name += ".pvf";
    return name;
}

std::string_view folderOf(FileKind kind) {
    switch (kind) {
    case FileKind::Thumb: return "thumbs";
    case FileKind::Preview: return "previews";
    case FileKind::Object: break;
    }
    return "objects";
}

// What is needed to read one content file after the catalog lock is released.
struct ContentRef {
    FileKind folder = FileKind::Object;
    PvfKind kind = PvfKind::Object;
    std::string fileId;
    std::uint64_t plainSize = 0;
};

void append(std::vector<FileRef>& to, const std::vector<FileRef>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

// ---------------------------------------------------------------------------
// Lifetime

Vault::Vault(std::string vaultDir, std::uint64_t deviceId) : vaultDir_(std::move(vaultDir)), deviceId_(deviceId) {}

Vault::~Vault() { close(); }

std::unique_ptr<Vault> Vault::open(const std::string& vaultDir, std::string_view password, std::uint64_t deviceId,
                                   const std::string& localStateDir, std::optional<std::uint32_t> createKdfTier) {
    initCrypto();
    checkDeviceId(deviceId);
    const std::string dir = absoluteFolder(vaultDir);

    if (createKdfTier) {
        const KdfParams params = kdfParamsForTier(*createKdfTier);
        UniqueFd dirFd = openOrCreateDir(dir);
        ensureNoVault(dirFd.get());
        SecretBytes vaultKey = generateVaultKey();
        const Id16 vaultId = randomId16();
        constexpr std::uint32_t kFirstEpoch = 1;
        VaultMetadata meta = newVaultMetadata(vaultKey, vaultId, kFirstEpoch, nextGeneration(0, 0, 0, deviceId),
                                              password, params);
        LocalState state = LocalState::open(localStateDir, toHex(vaultId));
        for (std::string_view sub : {"objects", "thumbs", "previews", "oplog"}) openOrCreateDirAt(dirFd.get(), sub);
        // vault.pvlt last: until it exists the folder holds no vault.
        std::vector<std::uint8_t> bytes = createVaultMetadata(dirFd.get(), meta, vaultKey);
        UnlockedMetadata unlocked{std::move(meta), std::move(vaultKey), std::move(bytes), false};
        return finishOpen(std::unique_ptr<Vault>(new Vault(dir, deviceId)), std::move(dirFd), std::move(unlocked),
                          std::move(state));
    }

    UniqueFd dirFd = openDir(dir);
    UnlockedMetadata unlocked = unlockMetadata(dirFd.get(), password);
    LocalState state = LocalState::open(localStateDir, toHex(unlocked.meta.vaultId));
    return finishOpen(std::unique_ptr<Vault>(new Vault(dir, deviceId)), std::move(dirFd), std::move(unlocked),
                      std::move(state));
}

std::unique_ptr<Vault> Vault::resetWithRecovery(const std::string& vaultDir, std::string_view recoveryCode,
                                                std::string_view newPassword, std::uint64_t deviceId,
                                                const std::string& localStateDir) {
    initCrypto();
    checkDeviceId(deviceId);
    const std::string dir = absoluteFolder(vaultDir);
    UniqueFd dirFd = openDir(dir);
    UnlockedMetadata unlocked = unlockMetadataWithRecovery(dirFd.get(), recoveryCode);
    // Take the lock before anything is written.
    LocalState state = LocalState::open(localStateDir, toHex(unlocked.meta.vaultId));

    VaultMetadata meta = unlocked.meta;
    setPasswordSlot(meta, unlocked.vaultKey, newPassword, meta.password.kdf);
    std::uint64_t onDisk = 0;
    if (auto current = readMetadataFile(dirFd.get(), false)) {
        try {
            onDisk = parseMetadata(*current).generation;
        } catch (const Error&) {
        }
    }
    meta.generation = nextGeneration(unlocked.meta.generation, onDisk, state.highestGeneration(), deviceId);
    unlocked.bytes = writeMetadata(dirFd.get(), meta, unlocked.vaultKey, unlocked.vaultKey);
    unlocked.meta = std::move(meta);
    unlocked.fromBackup = false;
    return finishOpen(std::unique_ptr<Vault>(new Vault(dir, deviceId)), std::move(dirFd), std::move(unlocked),
                      std::move(state));
}

std::unique_ptr<Vault> Vault::finishOpen(std::unique_ptr<Vault> v, UniqueFd dirFd, UnlockedMetadata unlocked,
                                         LocalState state) {
    v->dirFd_ = std::move(dirFd);
    // Folder-sync tools may drop empty folders; make them again.
    v->objectsFd_ = openOrCreateDirAt(v->dirFd_.get(), "objects");
    v->thumbsFd_ = openOrCreateDirAt(v->dirFd_.get(), "thumbs");
    v->previewsFd_ = openOrCreateDirAt(v->dirFd_.get(), "previews");
    v->oplogFd_ = openOrCreateDirAt(v->dirFd_.get(), "oplog");
    // The lock is held, so no writer of this machine owns these temporaries.
    for (int fd : {v->dirFd_.get(), v->objectsFd_.get(), v->thumbsFd_.get(), v->previewsFd_.get(),
                   v->oplogFd_.get()})
        removeStaleTemporaries(fd, kStaleTemporaryAge);

    auto keys = std::make_shared<Keys>();
    keys->vaultId = unlocked.meta.vaultId;
    keys->epoch = unlocked.meta.keyEpoch;
    keys->oplogKey = deriveSubKey(unlocked.vaultKey, SubKey::Oplog);
    keys->fileMaster = deriveSubKey(unlocked.vaultKey, SubKey::FileMaster);
    keys->vaultKey = std::move(unlocked.vaultKey);
    v->keys_ = std::move(keys);
    v->meta_ = unlocked.meta;

    std::unique_lock lock(v->commitMu_);
    v->state_.emplace(std::move(state));
    v->state_->noteGeneration(unlocked.meta.generation);
    v->hlc_ = catalog::Hlc(v->state_->clock());
    v->nextSequence_ = v->state_->sequence() + 1;
    v->loadGcPlansLocked();
    v->finishInterruptedRebuildLocked();
    v->mergeLogLocked(true);
    v->hlc_.observe(v->catalog_.maxHlc());
    try {
        v->compactIfDueLocked();
    } catch (const std::exception&) {
        // The log stays as it is; the next open or close tries again.
    }
    lock.unlock();
    v->flusher_ = std::thread([raw = v.get()] { raw->flusherMain(); });
    return v;
}

void Vault::close() noexcept {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return;
    {
        std::lock_guard lock(commitMu_);
        stopFlusher_ = true;
    }
    flushCv_.notify_all();
    if (flusher_.joinable()) flusher_.join();

    std::lock_guard lock(commitMu_);
    try {
        flushLocked();
    } catch (...) {
        // A full disk loses at most the last second of derived data.
    }
    try {
        compactIfDueLocked();
    } catch (...) {
    }
    saveGcPlansLocked();
    try {
        if (state_) state_->noteClock(hlc_.last());
    } catch (...) {
    }
    {
        std::unique_lock state(stateMu_);
        try {
            catalog_.closeAllQueries();
            catalog_ = catalog::Catalog();  // names and captions leave memory with the keys
        } catch (...) {
        }
        keys_.reset();
    }
    state_.reset();
}

// ---------------------------------------------------------------------------
// Guards

void Vault::ensureOpen() const {
    if (closed_.load()) throwClosed();
}

std::shared_ptr<const Vault::Keys> Vault::keysOrThrow() const {
    std::shared_lock lock(stateMu_);
    if (closed_.load() || !keys_) throwClosed();
    return keys_;
}

std::string Vault::safeLabel(std::string_view folder, std::string_view fileId) const {
    std::string label(folder);
    label += '/';
    label += fileName(fileId);
    return label;
}

int Vault::folderFd(FileKind kind) const {
    switch (kind) {
    case FileKind::Thumb: return thumbsFd_.get();
    case FileKind::Preview: return previewsFd_.get();
    case FileKind::Object: break;
    }
    return objectsFd_.get();
}

const catalog::ItemState& Vault::liveItemOrThrow(std::string_view id) const {
    const catalog::ItemState* item = catalog_.item(id);
    if (item == nullptr) throwNotFound();
    return *item;
}

void Vault::ensureFolderOrRoot(std::string_view id) const {
    if (id.empty()) return;
    const catalog::ItemState* item = catalog_.item(id);
    if (item == nullptr) throw Error("folder not found");
    if (!item->creation.isFolder) throw Error("destination is not a folder");
}

// ---------------------------------------------------------------------------
// The operation log

OplogName Vault::nextSegmentNameLocked(OplogFileKind kind) {
    OplogName name;
    name.kind = kind;
    name.epoch = keys_->epoch;
    name.deviceId = deviceId_;
    name.sequence = nextSequence_++;
    std::array<std::uint8_t, 4> r{};
    randomBytes(r);
    name.random = static_cast<std::uint32_t>(r[0]) | static_cast<std::uint32_t>(r[1]) << 8 |
                  static_cast<std::uint32_t>(r[2]) << 16 | static_cast<std::uint32_t>(r[3]) << 24;
    return name;
}

Vault::MergeOutcome Vault::mergeLogLocked(bool atOpen) {
    const std::shared_ptr<const Keys> keys = keys_;
    const std::vector<FileEntry> entries = listFiles(oplogFd_.get());

    struct Candidate {
        OplogName name;
        std::string text;
        std::uint64_t size;
    };
    std::vector<Candidate> snapshots;
    std::vector<Candidate> segments;
    std::size_t segmentCount = 0;
    std::uint64_t segmentBytes = 0;
    for (const FileEntry& e : entries) {
        const std::string_view n = e.name;
        if (n.size() > 1 + kPlaceholderEnding.size() && n.front() == '.' && n.ends_with(kPlaceholderEnding)) {
            // A sync tool's stand-in for a file it has not downloaded yet.
            const std::string_view real = n.substr(1, n.size() - 1 - kPlaceholderEnding.size());
            if (atOpen && OplogName::parse(real) && !catalog_.isApplied(real))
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
        if (catalog_.isApplied(n) || rejected_.count(e.name)) continue;
        (name->kind == OplogFileKind::Snapshot ? snapshots : segments).push_back({*name, e.name, e.size});
    }
    segmentCount_ = segmentCount;
    segmentBytes_ = segmentBytes;

    // The largest snapshot first: it usually covers the others and most segments.
    std::sort(snapshots.begin(), snapshots.end(),
              [](const Candidate& a, const Candidate& b) { return a.size > b.size; });
    std::sort(segments.begin(), segments.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.name.deviceId, a.name.sequence, a.text) < std::tie(b.name.deviceId, b.name.sequence, b.text);
    });

    MergeOutcome outcome;
    std::vector<FileRef> obsolete;
    auto readBody = [&](const Candidate& c) -> std::optional<std::vector<std::uint8_t>> {
        try {
            auto bytes = readSmallFile(oplogFd_.get(), c.text, kOplogMaxFileSize);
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
        if (catalog_.isApplied(c.text)) continue;  // covered by a snapshot merged just before
        auto body = readBody(c);
        if (!body) continue;
        try {
            std::unique_lock lock(stateMu_);
            const catalog::ApplyResult r = catalog_.applySnapshot(*body, c.text);
            take(r);
            noteSnapshotLocked(c.text, r.covered);
        } catch (const catalog::CatalogError&) {
            rejected_.insert(c.text);  // authentic but unusable: never retried this session
        }
        secureWipe(*body);
        noteSupersededLocked(c.text);
    }
    for (const Candidate& c : segments) {
        if (catalog_.isApplied(c.text)) continue;
        auto body = readBody(c);
        if (!body) continue;
        try {
            const std::vector<Op> ops = catalog::decodeOps(*body);
            std::unique_lock lock(stateMu_);
            take(catalog_.apply(ops, c.text));
        } catch (const catalog::CatalogError&) {
            rejected_.insert(c.text);
        }
        secureWipe(*body);
        noteSupersededLocked(c.text);
    }
    removeObsoleteFiles(obsolete);
    releaseCoveredLocked();
    return outcome;
}

void Vault::noteSupersededLocked(const std::string& logFile) {
    if (supersededAnchor_ || !keys_) return;
    const auto marker = catalog_.superseded();
    if (marker && marker->epoch > keys_->epoch) supersededAnchor_ = logFile;
}

std::vector<Op> Vault::stampLocked(std::vector<OpBody> bodies) {
    std::vector<Op> ops;
    ops.reserve(bodies.size());
    const std::uint64_t now = wallMs();
    for (OpBody& body : bodies) ops.push_back(Op{catalog::Stamp{hlc_.now(now), deviceId_}, std::move(body)});
    return ops;
}

void Vault::writeSegmentLocked(const OplogName& name, std::span<const Op> ops) {
    const std::string text = name.toString();
    std::vector<std::uint8_t> plain = catalog::encodeOps(ops);
    const std::vector<std::uint8_t> bytes = sealOplogFile(name, keys_->vaultId, keys_->oplogKey, plain);
    secureWipe(plain);
    try {
        writeOnce(oplogFd_.get(), text, bytes);
    } catch (const Error&) {
        // The rename may have happened before a later step failed: then the
        // segment is there and counts as written.
        if (!entryExists(oplogFd_.get(), text)) throw;
    }
    ++segmentCount_;
    segmentBytes_ += bytes.size();
}

void Vault::commitLocked(std::vector<OpBody> bodies, Durability durability) {
    if (closed_.load() || !keys_) throwClosed();
    if (supersededAnchor_) throw RebuiltElsewhereError();
    if (bodies.empty()) return;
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
            std::unique_lock lock(stateMu_);
            r = catalog_.apply(ops, pendingName_->toString());
        }
        pendingOps_.insert(pendingOps_.end(), std::make_move_iterator(ops.begin()),
                           std::make_move_iterator(ops.end()));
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
        std::unique_lock lock(stateMu_);
        append(obsolete, catalog_.apply(ops, name.toString()).obsolete);
    } catch (const catalog::CatalogError&) {
        // Unreachable after validateOp; the sealed segment is merged again by
        // the next open, which reports it there.
    }
    removeObsoleteFiles(obsolete);
}

void Vault::flushLocked() {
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
    removeObsoleteFiles(obsolete);
}

void Vault::flusherMain() {
    std::unique_lock lock(commitMu_);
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

void Vault::removeObsoleteFiles(const std::vector<FileRef>& files) {
    for (const FileRef& f : files) {
        if (!isIdHex(f.id)) continue;
        try {
            removeFile(folderFd(f.kind), fileName(f.id));
        } catch (...) {
            // Left for a later cleanup; an obsolete file harms nothing.
        }
    }
}

void Vault::compactIfDueLocked() {
    if (supersededAnchor_) return;  // the log of this key is finished
    if (segmentCount_ <= kCompactSegmentCount && segmentBytes_ <= kCompactSegmentBytes) return;
    flushLocked();
    const OplogName name = nextSegmentNameLocked(OplogFileKind::Snapshot);
    const std::string text = name.toString();
    std::vector<std::uint8_t> body = catalog_.snapshot();
    const std::vector<std::uint8_t> bytes = sealOplogFile(name, keys_->vaultId, keys_->oplogKey, body);
    secureWipe(body);
    writeOnce(oplogFd_.get(), text, bytes);
    {
        std::unique_lock lock(stateMu_);
        catalog_.apply({}, text);  // our own snapshot counts as merged
    }
    // Only now that the snapshot is durable may the files it covers go. Their
    // names stay in the applied set (and so in every later snapshot): a copy
    // that a sync tool brings back is then known as merged, and the sync
    // engine can keep planning its removal.
    noteSnapshotLocked(text, catalog_.appliedNames());
    agePlansAtCompactionLocked();
    releaseCoveredLocked();
    segmentCount_ = 0;
    segmentBytes_ = 0;
}

// ---------------------------------------------------------------------------
// Metadata: password and recovery

void Vault::writeMetadataLocked(VaultMetadata meta, const SecretBytes& vaultKey) {
    if (closed_.load() || !state_) throwClosed();
    if (supersededAnchor_) throw RebuiltElsewhereError();
    std::uint64_t onDisk = 0;
    if (auto current = readMetadataFile(dirFd_.get(), false)) {
        try {
            onDisk = parseMetadata(*current).generation;
        } catch (const Error&) {
        }
    }
    std::uint64_t local;
    {
        std::lock_guard view(metaViewMu_);
        local = meta_.generation;
    }
    meta.generation = nextGeneration(local, onDisk, state_->highestGeneration(), deviceId_);
    writeMetadata(dirFd_.get(), meta, vaultKey, vaultKey);
    state_->noteGeneration(meta.generation);
    std::lock_guard view(metaViewMu_);
    meta_ = std::move(meta);
}

VaultMetadata Vault::metadataCopy() const {
    std::lock_guard view(metaViewMu_);
    return meta_;
}

void Vault::verifyPassword(std::string_view password) {
    ensureOpen();
    const VaultMetadata meta = metadataCopy();
    if (!openPasswordSlot(meta, password)) throw WrongSecretError("wrong password");
}

void Vault::changePassword(std::string_view oldPassword, std::string_view newPassword) {
    const auto keys = keysOrThrow();
    std::lock_guard metaLock(metaMu_);
    VaultMetadata meta = metadataCopy();
    if (!openPasswordSlot(meta, oldPassword)) throw WrongSecretError("wrong password");
    setPasswordSlot(meta, keys->vaultKey, newPassword, meta.password.kdf);
    std::lock_guard lock(commitMu_);
    writeMetadataLocked(std::move(meta), keys->vaultKey);
}

std::string Vault::generateRecovery() {
    const auto keys = keysOrThrow();
    std::lock_guard metaLock(metaMu_);
    VaultMetadata meta = metadataCopy();
    // The code carries 160 random bits; the vault's own KDF cost is plenty.
    std::string code = setNewRecoverySlot(meta, keys->vaultKey, meta.password.kdf);
    try {
        std::lock_guard lock(commitMu_);
        writeMetadataLocked(std::move(meta), keys->vaultKey);
    } catch (...) {
        secureWipe(code);
        throw;
    }
    return code;
}

bool Vault::hasRecovery() {
    ensureOpen();
    return metadataCopy().recovery.has_value();
}

bool Vault::reloadMetadataLocked() {
    const auto bytes = readMetadataFile(dirFd_.get(), false);
    if (!bytes) return false;
    VaultMetadata disk;
    try {
        disk = parseMetadata(*bytes);
    } catch (const Error&) {
        return false;  // partly written by a sync tool, or damaged: try again later
    }
    const VaultMetadata current = metadataCopy();
    if (disk.vaultId != current.vaultId) return false;
    if (disk.keyEpoch != current.keyEpoch) throw Error("vault key changed on another device; unlock again");
    if (disk.generation == current.generation || !metadataMacValid(*bytes, keys_->vaultKey)) return false;
    if (disk.generation > current.generation) {
        state_->noteGeneration(disk.generation);
        std::lock_guard view(metaViewMu_);
        meta_ = std::move(disk);
        return true;
    }
    // An older generation replaced ours (a sync rollback or a lost conflict):
    // write ours again above it.
    writeMetadataLocked(current, keys_->vaultKey);
    return false;
}

// ---------------------------------------------------------------------------
// Catalog reads

std::vector<VaultItem> Vault::list(std::string_view parentId) {
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    return catalog_.list(parentId);
}

std::vector<VaultItem> Vault::listVisible(std::string_view parentId, std::uint8_t hiddenMode) {
    const auto mode = hiddenModeOrThrow(hiddenMode);
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    return catalog_.listVisible(parentId, mode);
}

std::vector<VaultItem> Vault::getMany(std::span<const std::string> ids) {
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    return catalog_.getMany(ids);
}

std::vector<VaultItem> Vault::getManyVisible(std::span<const std::string> ids, std::uint8_t hiddenMode) {
    const auto mode = hiddenModeOrThrow(hiddenMode);
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    return catalog_.getManyVisible(ids, mode);
}

VaultNameSearch Vault::searchNames(std::string_view parentId, std::string_view query, bool media,
                                   std::uint8_t hiddenMode) {
    const auto mode = hiddenModeOrThrow(hiddenMode);
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    return catalog_.searchNames(parentId, query, media, mode);
}

CatalogQueryOpen Vault::openCatalogQuery(const CatalogQueryFilter& filter, bool useOriginTime,
                                         std::int32_t tzOffsetMinutes, bool forGallery) {
    catalog::QueryFilter f;
    f.media = filter.media;
    f.geoOnly = filter.geoOnly;
    f.hiddenMode = hiddenModeOrThrow(filter.hiddenMode);
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    return catalog_.openQuery(f, useOriginTime, tzOffsetMinutes, forGallery);
}

std::vector<VaultItem> Vault::catalogQueryPage(std::uint64_t queryId, std::uint64_t offset, std::uint32_t count) {
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    return catalog_.queryPage(queryId, offset, count);
}

std::optional<std::uint64_t> Vault::catalogQueryIndex(std::uint64_t queryId, std::string_view id) {
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    return catalog_.queryIndex(queryId, id);
}

void Vault::closeCatalogQuery(std::uint64_t queryId) {
    // Queries die with the vault, so closing one after close() has nothing to do.
    std::shared_lock lock(stateMu_);
    catalog_.closeQuery(queryId);
}

std::uint64_t Vault::visibilityRevision() {
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    return catalog_.visibilityRevision();
}

std::vector<std::string> Vault::visualHiddenMediaIds(bool /*excluding*/) {
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    return catalog_.hiddenMediaIds();
}

bool Vault::pull() {
    ensureOpen();
    // Metadata is reloaded only when no password or recovery change is running;
    // the next pull catches up.
    std::unique_lock metaLock(metaMu_, std::try_to_lock);
    std::lock_guard lock(commitMu_);
    if (closed_.load() || !keys_) throwClosed();
    try {
        flushLocked();  // so that this device's pending changes reach the folder too
    } catch (const Error&) {
        // The flusher keeps retrying; reading what others wrote does not depend on it.
    }
    const MergeOutcome outcome = mergeLogLocked(false);
    hlc_.observe(catalog_.maxHlc());
    if (supersededAnchor_) {
        // Rebuilt elsewhere: once the new vault.pvlt is here, unlocking again opens the new vault.
        if (auto bytes = readMetadataFile(dirFd_.get(), false)) {
            try {
                const VaultMetadata disk = parseMetadata(*bytes);
                if (disk.vaultId == keys_->vaultId && disk.keyEpoch > keys_->epoch) throw RebuiltElsewhereError();
            } catch (const DamagedError&) {
                // Partly written by a sync tool: look again next time.
            }
        }
        return outcome.changed;
    }
    const bool metaChanged = metaLock.owns_lock() && reloadMetadataLocked();
    return outcome.changed || metaChanged;
}

// ---------------------------------------------------------------------------
// Content reads

std::vector<std::uint8_t> Vault::readContentFile(FileKind folder, PvfKind kind, std::string_view fileId,
                                                 std::uint64_t plainSize, std::uint64_t begin,
                                                 std::uint64_t endExclusive, bool whole,
                                                 const std::shared_ptr<const Keys>& keys) {
    const auto id = parseIdHex(fileId);
    if (!id) throw DamagedError("catalog entry is damaged");
    const std::string name = fileName(fileId);
    const PvfReader reader = PvfReader::open(folderFd(folder), name, safeLabel(folderOf(folder), fileId),
                                             keys->fileMaster, kind, *id, plainSize);
    return whole ? reader.readAll() : reader.readRange(begin, endExclusive);
}

namespace {

// The content of a live file item, looked up under the caller's shared lock.
ContentRef contentOf(const catalog::ItemState* item) {
    if (item == nullptr) throwNotFound();
    if (item->creation.isFolder) throw Error("item is a folder");
    return {FileKind::Object, PvfKind::Object, item->creation.fileId, item->creation.size};
}

} // namespace

std::vector<std::uint8_t> Vault::readImage(std::string_view id) {
    ContentRef ref;
    std::shared_ptr<const Keys> keys;
    {
        std::shared_lock lock(stateMu_);
        if (!keys_) throwClosed();
        ref = contentOf(catalog_.item(id));
        keys = keys_;
    }
    return readContentFile(ref.folder, ref.kind, ref.fileId, ref.plainSize, 0, 0, true, keys);
}

std::vector<std::uint8_t> Vault::readRange(std::string_view id, std::uint64_t begin, std::uint64_t endExclusive) {
    ContentRef ref;
    std::shared_ptr<const Keys> keys;
    {
        std::shared_lock lock(stateMu_);
        if (!keys_) throwClosed();
        ref = contentOf(catalog_.item(id));
        keys = keys_;
    }
    return readContentFile(ref.folder, ref.kind, ref.fileId, ref.plainSize, begin, endExclusive, false, keys);
}

std::optional<std::vector<std::uint8_t>> Vault::readDerived(std::string_view id, bool thumbnail) {
    ContentRef ref;
    std::shared_ptr<const Keys> keys;
    {
        std::shared_lock lock(stateMu_);
        if (!keys_) throwClosed();
        const catalog::ItemState* item = catalog_.item(id);
        if (item == nullptr) return std::nullopt;
        if (thumbnail) {
            const catalog::Thumb& t = item->thumb.value;
            if (t.fileId.empty()) return std::nullopt;
            ref = {FileKind::Thumb, PvfKind::Thumbnail, t.fileId, t.size};
        } else {
            const catalog::Preview& p = item->preview.value;
            if (p.fileId.empty()) return std::nullopt;
            ref = {FileKind::Preview, PvfKind::Preview, p.fileId, p.size};
        }
        keys = keys_;
    }
    return readContentFile(ref.folder, ref.kind, ref.fileId, ref.plainSize, 0, 0, true, keys);
}

std::optional<std::vector<std::uint8_t>> Vault::readPreview(std::string_view id) { return readDerived(id, false); }

std::optional<std::vector<std::uint8_t>> Vault::readThumbnail(std::string_view id) { return readDerived(id, true); }

std::vector<std::optional<std::vector<std::uint8_t>>> Vault::readThumbnails(std::span<const std::string> ids) {
    ensureOpen();
    std::vector<std::optional<std::vector<std::uint8_t>>> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
        try {
            out.push_back(readDerived(id, true));
        } catch (const NotLocalError&) {
            out.emplace_back();  // one thumbnail not here yet must not fail the batch
        } catch (const DamagedError&) {
            out.emplace_back();
        }
    }
    return out;
}

std::vector<std::optional<std::uint32_t>> Vault::thumbColors(std::span<const std::string> ids) {
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    std::vector<std::optional<std::uint32_t>> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
        const catalog::ItemState* item = catalog_.item(id);
        if (item == nullptr || item->thumb.value.fileId.empty()) out.emplace_back();
        else out.push_back(item->thumb.value.colour);
    }
    return out;
}

std::string Vault::objectPath(std::string_view id) {
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    const ContentRef ref = contentOf(catalog_.item(id));
    return vaultDir_ + "/objects/" + fileName(ref.fileId);
}

bool Vault::hasObject(std::string_view id) {
    ContentRef ref;
    {
        std::shared_lock lock(stateMu_);
        if (!keys_) throwClosed();
        const catalog::ItemState* item = catalog_.item(id);
        if (item == nullptr || item->creation.isFolder) return false;
        ref = contentOf(item);
    }
    struct stat st {};
    if (::fstatat(objectsFd_.get(), fileName(ref.fileId).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == pvfCiphertextLength(ref.plainSize);
}

std::string Vault::hashEntry(std::string_view id) {
    std::shared_lock lock(stateMu_);
    if (!keys_) throwClosed();
    const catalog::ItemState* item = catalog_.item(id);
    contentOf(item);
    return item->creation.sha256;
}

Vault::ContentStream Vault::openContentStream(std::string_view id) {
    ContentRef ref;
    std::string name;
    std::shared_ptr<const Keys> keys;
    {
        std::shared_lock lock(stateMu_);
        if (!keys_) throwClosed();
        const catalog::ItemState* item = catalog_.item(id);
        ref = contentOf(item);
        name = item->name.value;
        keys = keys_;
    }
    const auto fileId = parseIdHex(ref.fileId);
    if (!fileId) throw DamagedError("catalog entry is damaged");
    return {std::move(name), PvfReader::open(folderFd(ref.folder), fileName(ref.fileId),
                                             safeLabel(folderOf(ref.folder), ref.fileId), keys->fileMaster,
                                             ref.kind, *fileId, ref.plainSize)};
}

std::optional<std::vector<std::uint8_t>> Vault::getNamedBlob(std::string_view name) {
    ContentRef ref;
    std::shared_ptr<const Keys> keys;
    {
        std::shared_lock lock(stateMu_);
        if (!keys_) throwClosed();
        const auto blob = catalog_.blob(name);
        if (!blob) return std::nullopt;
        ref = {FileKind::Object, PvfKind::Blob, blob->fileId, blob->size};
        keys = keys_;
    }
    return readContentFile(ref.folder, ref.kind, ref.fileId, ref.plainSize, 0, 0, true, keys);
}

// ---------------------------------------------------------------------------
// Content files

Vault::PreparedFile Vault::writeContentFile(int folder, PvfKind kind, std::span<const std::uint8_t> plain,
                                            const std::shared_ptr<const Keys>& keys) {
    const Id16 id = randomId16();
    PreparedFile file;
    file.folderFd = folder;
    file.fileId = toHex(id);
    const PvfWriter::Result r = writePvf(folder, fileName(file.fileId), keys->fileMaster, kind, id, keys->epoch, plain);
    file.plainSize = r.plainSize;
    file.sha256 = r.sha256Hex;
    return file;
}

void Vault::dropContentFile(const PreparedFile& file) noexcept {
    try {
        removeFile(file.folderFd, fileName(file.fileId));
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Writes

std::string Vault::importBytes(std::string_view parentId, std::string_view name, std::span<const std::uint8_t> bytes,
                               std::uint64_t originMs, std::int32_t latE6, std::int32_t lonE6,
                               std::uint8_t originKind) {
    checkName(name);
    return writeUnderStableKey([&] {
        const auto keys = keysOrThrow();
        const PreparedFile file = writeContentFile(objectsFd_.get(), PvfKind::Object, bytes, keys);
        try {
            Jobs::step(testing::JobStep::WriteCommit);
            std::lock_guard lock(commitMu_);
            if (closed_.load() || !keys_) throwClosed();
            if (keys_ != keys) throw KeyChangedDuringWrite{};
            ensureFolderOrRoot(parentId);
            catalog::CreateItemOp op;
            op.item.id = file.fileId;
            op.item.isFolder = false;
            op.item.size = file.plainSize;
            op.item.sha256 = file.sha256;
            op.item.addedMs = wallMs();
            op.item.originMs = originMs;
            op.item.originKind = originKind;
            op.item.fileId = file.fileId;
            op.item.epoch = keys->epoch;
            op.parent = std::string(parentId);
            op.name = std::string(name);
            op.geo = {latE6, lonE6};
            std::vector<OpBody> bodies;
            bodies.emplace_back(std::move(op));
            commitLocked(std::move(bodies), Durability::Sealed);
        } catch (...) {
            dropContentFile(file);
            throw;
        }
        return file.fileId;
    });
}

std::string Vault::createFolder(std::string_view parentId, std::string_view name) {
    checkName(name);
    std::lock_guard lock(commitMu_);
    if (closed_.load() || !keys_) throwClosed();
    ensureFolderOrRoot(parentId);
    catalog::CreateItemOp op;
    op.item.id = randomIdHex();
    op.item.isFolder = true;
    op.item.addedMs = wallMs();
    op.item.originKind = kAppOriginKind;
    op.item.epoch = keys_->epoch;
    op.parent = std::string(parentId);
    op.name = catalog_.uniqueName(parentId, name, true, "");
    const std::string id = op.item.id;
    std::vector<OpBody> bodies;
    bodies.emplace_back(std::move(op));
    commitLocked(std::move(bodies), Durability::Sealed);
    return id;
}

void Vault::deleteItem(std::string_view id) {
    if (id.empty()) throw InvalidArgumentError("the root folder cannot be deleted");
    std::lock_guard lock(commitMu_);
    if (closed_.load() || !keys_) throwClosed();
    if (catalog_.item(id) == nullptr) return;  // already gone
    std::vector<std::string> ids = catalog_.subtreeIds(id);
    std::unordered_set<std::string> seen(ids.begin(), ids.end());
    const std::size_t own = ids.size();
    for (std::size_t i = 0; i < own; ++i) {
        const catalog::ItemState* item = catalog_.item(ids[i]);
        if (item == nullptr) continue;
        const std::string& partner = item->creation.livePartnerId;
        if (!partner.empty() && catalog_.item(partner) != nullptr && seen.insert(partner).second)
            ids.push_back(partner);
    }
    std::vector<OpBody> bodies;
    bodies.reserve(ids.size());
    for (std::string& each : ids) bodies.emplace_back(catalog::TombstoneOp{std::move(each)});
    commitLocked(std::move(bodies), Durability::Sealed);
}

void Vault::rename(std::string_view id, std::string_view name) {
    checkName(name);
    if (id.empty()) throw InvalidArgumentError("the root folder cannot be renamed");
    std::lock_guard lock(commitMu_);
    if (closed_.load() || !keys_) throwClosed();
    liveItemOrThrow(id);
    std::vector<OpBody> bodies;
    bodies.emplace_back(catalog::SetNameOp{std::string(id), std::string(name)});
    commitLocked(std::move(bodies), Durability::Sealed);
}

std::optional<std::string> Vault::moveWithOrigin(std::string_view id, std::string_view parentId,
                                                 const std::optional<std::string>& expectedParentId) {
    if (id.empty()) throw InvalidArgumentError("the root folder cannot be moved");
    std::lock_guard lock(commitMu_);
    if (closed_.load() || !keys_) throwClosed();
    const catalog::ItemState& item = liveItemOrThrow(id);
    const std::optional<std::string> current = catalog_.parentOf(id);
    if (!current) throwNotFound();
    if (expectedParentId && *expectedParentId != *current) throw Error("item is not in the expected folder");
    if (*current == parentId) return std::nullopt;
    ensureFolderOrRoot(parentId);
    if (catalog_.isSelfOrDescendant(parentId, id))
        throw Error("a folder cannot be moved into itself or one of its subfolders");
    std::vector<OpBody> bodies;
    bodies.emplace_back(catalog::SetParentOp{std::string(id), std::string(parentId)});
    // A live photo's motion part travels with its still.
    const std::string& partner = item.creation.livePartnerId;
    if (!partner.empty() && catalog_.item(partner) != nullptr)
        bodies.emplace_back(catalog::SetParentOp{partner, std::string(parentId)});
    commitLocked(std::move(bodies), Durability::Sealed);
    return current;
}

bool Vault::removeEmptyFolder(std::string_view id) {
    if (id.empty()) return false;
    std::lock_guard lock(commitMu_);
    if (closed_.load() || !keys_) throwClosed();
    const catalog::ItemState* item = catalog_.item(id);
    if (item == nullptr || !item->creation.isFolder || !catalog_.childIds(id).empty()) return false;
    std::vector<OpBody> bodies;
    bodies.emplace_back(catalog::TombstoneOp{std::string(id)});
    commitLocked(std::move(bodies), Durability::Sealed);
    return true;
}

std::string Vault::replaceBytes(std::string_view id, std::span<const std::uint8_t> bytes) {
    return writeUnderStableKey([&] {
        const auto keys = keysOrThrow();
        {
            // Fail before writing anything when the item cannot be replaced.
            std::shared_lock lock(stateMu_);
            const catalog::ItemState* item = catalog_.item(id);
            contentOf(item);
            if (item->creation.isMotionPart) throw Error("the motion part of a live photo cannot be replaced");
        }
        const PreparedFile file = writeContentFile(objectsFd_.get(), PvfKind::Object, bytes, keys);
        try {
            Jobs::step(testing::JobStep::WriteCommit);
            std::lock_guard lock(commitMu_);
            if (closed_.load() || !keys_) throwClosed();
            if (keys_ != keys) throw KeyChangedDuringWrite{};
            const catalog::ItemState* item = catalog_.item(id);
            contentOf(item);
            // The item moves to a new id with its registers; thumbnail and
            // preview belong to the old content and are made again by the App.
            catalog::CreateItemOp op;
            op.item = item->creation;
            op.item.id = file.fileId;
            op.item.fileId = file.fileId;
            op.item.size = file.plainSize;
            op.item.sha256 = file.sha256;
            op.item.epoch = keys->epoch;
            op.parent = catalog_.parentOf(id).value_or(std::string());
            op.name = item->name.value;
            op.hidden = item->hiddenMark.value;
            op.caption = item->caption.value;
            op.geo = item->geo.value;
            std::vector<OpBody> bodies;
            bodies.emplace_back(std::move(op));
            bodies.emplace_back(catalog::TombstoneOp{std::string(id)});
            commitLocked(std::move(bodies), Durability::Sealed);
        } catch (...) {
            dropContentFile(file);
            throw;
        }
        return file.fileId;
    });
}

void Vault::setHidden(std::span<const std::string> ids, bool hidden) {
    std::lock_guard lock(commitMu_);
    if (closed_.load() || !keys_) throwClosed();
    std::vector<OpBody> bodies;
    for (const std::string& id : ids) {
        if (!id.empty() && catalog_.item(id) != nullptr) bodies.emplace_back(catalog::SetHiddenOp{id, hidden});
    }
    commitLocked(std::move(bodies), Durability::Sealed);
}

void Vault::setCaption(std::string_view id, std::string_view caption) {
    std::lock_guard lock(commitMu_);
    if (closed_.load() || !keys_) throwClosed();
    liveItemOrThrow(id);
    std::vector<OpBody> bodies;
    bodies.emplace_back(catalog::SetCaptionOp{std::string(id), std::string(caption)});
    commitLocked(std::move(bodies), Durability::Sealed);
}

void Vault::setGeo(std::string_view id, std::int32_t latE6, std::int32_t lonE6) {
    std::lock_guard lock(commitMu_);
    if (closed_.load() || !keys_) throwClosed();
    liveItemOrThrow(id);
    std::vector<OpBody> bodies;
    bodies.emplace_back(catalog::SetGeoOp{std::string(id), {latE6, lonE6}});
    commitLocked(std::move(bodies), Durability::Sealed);
}

GeoSetResult Vault::setGeoMany(std::span<const GeoSet> items) {
    ensureOpen();
    GeoSetResult result;
    try {
        std::lock_guard lock(commitMu_);
        if (closed_.load() || !keys_) throwClosed();
        std::vector<OpBody> bodies;
        for (const GeoSet& g : items) {
            if (g.id.empty() || catalog_.item(g.id) == nullptr) continue;  // deleted meanwhile
            OpBody body = catalog::SetGeoOp{g.id, {g.latE6, g.lonE6}};
            // A malformed entry is left out instead of failing the batch.
            if (catalog::validateOp(Op{catalog::Stamp{1, deviceId_}, body})) continue;
            bodies.push_back(std::move(body));
        }
        const auto written = static_cast<std::uint32_t>(bodies.size());
        commitLocked(std::move(bodies), Durability::Grouped);
        result.updated = written;
        result.ok = true;
    } catch (const Error&) {
        result = GeoSetResult{};
    }
    return result;
}

void Vault::setDerivedFile(std::string_view id, std::span<const std::uint8_t> webp, bool thumbnail) {
    writeUnderStableKey([&] {
        const auto keys = keysOrThrow();
        {
            std::shared_lock lock(stateMu_);
            if (catalog_.item(id) == nullptr) throwNotFound();
        }
        const std::optional<std::uint32_t> colour = thumbnail ? webpThumbnailColour(webp) : std::nullopt;
        const PreparedFile file = writeContentFile(thumbnail ? thumbsFd_.get() : previewsFd_.get(),
                                                   thumbnail ? PvfKind::Thumbnail : PvfKind::Preview, webp, keys);
        try {
            Jobs::step(testing::JobStep::WriteCommit);
            std::lock_guard lock(commitMu_);
            if (closed_.load() || !keys_) throwClosed();
            if (keys_ != keys) throw KeyChangedDuringWrite{};
            liveItemOrThrow(id);
            std::vector<OpBody> bodies;
            if (thumbnail)
                bodies.emplace_back(catalog::SetThumbOp{std::string(id), {file.fileId, file.plainSize, colour}});
            else
                bodies.emplace_back(catalog::SetPreviewOp{std::string(id), {file.fileId, file.plainSize}});
            commitLocked(std::move(bodies), Durability::Grouped);
        } catch (...) {
            dropContentFile(file);
            throw;
        }
    });
}

void Vault::setThumbnail(std::string_view id, std::span<const std::uint8_t> webp) { setDerivedFile(id, webp, true); }

void Vault::setPreview(std::string_view id, std::span<const std::uint8_t> webp) { setDerivedFile(id, webp, false); }

void Vault::putNamedBlob(std::string_view name, std::span<const std::uint8_t> bytes) {
    checkName(name);
    writeUnderStableKey([&] {
        const auto keys = keysOrThrow();
        const PreparedFile file = writeContentFile(objectsFd_.get(), PvfKind::Blob, bytes, keys);
        try {
            Jobs::step(testing::JobStep::WriteCommit);
            std::lock_guard lock(commitMu_);
            if (closed_.load() || !keys_) throwClosed();
            if (keys_ != keys) throw KeyChangedDuringWrite{};
            std::vector<OpBody> bodies;
            bodies.emplace_back(catalog::BlobPutOp{std::string(name), {file.fileId, file.plainSize}});
            commitLocked(std::move(bodies), Durability::Grouped);
        } catch (...) {
            dropContentFile(file);
            throw;
        }
    });
}

void Vault::deleteNamedBlob(std::string_view name) {
    std::lock_guard lock(commitMu_);
    if (closed_.load() || !keys_) throwClosed();
    if (!catalog_.blob(name)) return;
    std::vector<OpBody> bodies;
    bodies.emplace_back(catalog::BlobDeleteOp{std::string(name)});
    commitLocked(std::move(bodies), Durability::Grouped);
}

} // namespace nla
