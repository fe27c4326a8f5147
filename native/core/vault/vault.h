// One open vault: unlocking and creating it, its catalog kept as an encrypted
// write-once operation log in <vault>/oplog/, and the reads and single-item
// writes the App makes on it. One method per vault call of the bridge, with
// plain C++ types; failures are exceptions derived from nla::Error (storage)
// or nla::catalog::CatalogError, whose messages never hold a password, a
// recovery code, a key, file content or a folder path.
//
// Thread safety: every method may be called from any thread at any time,
// concurrently. Reads run in parallel under a shared lock; writes are
// serialised, do their file I/O outside the reader lock and apply to the
// catalog under a short exclusive lock. After close() every call except
// close() fails with "vault is closed".
//
// Durability: user-data writes (import, folder, delete, rename, move, replace,
// hidden mark, caption, location, password, recovery) have sealed their
// operation-log segment when they return. Derived data (thumbnails, previews,
// named blobs, batched locations) is group-committed by a background flusher
// within a second; close() and pull() flush first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "storage/atomic_file.h"
#include "storage/errors.h"
#include "storage/local_state.h"
#include "storage/metadata.h"
#include "storage/pvf.h"
#include "vault/oplog_file.h"

namespace nla {

// Records of the reads, shared with the catalog (field order = bridge order).
using VaultItem = catalog::VaultItem;
using CatalogQueryOpen = catalog::QueryOpen;
using CatalogQuerySection = catalog::QuerySection;
using VaultNameSearch = catalog::NameSearch;
using VaultNameMatch = catalog::NameMatch;

// Filter of a timeline query as the App sends it; hiddenMode 0 exclude, 1 include, 2 only.
struct CatalogQueryFilter {
    bool media = true;
    bool geoOnly = false;
    std::uint8_t hiddenMode = 0;
};

// One location of a batched location update.
struct GeoSet {
    std::string id;
    std::int32_t latE6 = catalog::kNoCoordinate;
    std::int32_t lonE6 = catalog::kNoCoordinate;
};

// Result of setGeoMany: items written, and ok = true when the whole batch was stored.
struct GeoSetResult {
    std::uint32_t updated = 0;
    bool ok = false;
};

// What pull() and every write answer once this device has learnt that
// another device rebuilt the vault under a new key: unlocking again (with the
// new password) opens the rebuilt vault.
inline constexpr std::string_view kRebuiltElsewhereMessage = "vault was rebuilt on another device; unlock again";
class RebuiltElsewhereError : public Error {
public:
    RebuiltElsewhereError() : Error(std::string(kRebuiltElsewhereMessage)) {}
};

class Vault {
public:
    // Largest oplog segment count / total segment bytes before open or close
    // folds them into a snapshot.
    static constexpr std::size_t kCompactSegmentCount = 256;
    static constexpr std::uint64_t kCompactSegmentBytes = 16ull << 20;

    // ---- lifetime --------------------------------------------------------------

    // Unlocks the vault in vaultDir (createKdfTier absent) or creates a new one
    // there (tier present; the folder is made when missing, its parent must
    // exist; a folder that already holds a vault is refused). deviceId must be
    // 1..2^63-1; localStateDir must exist (per-device state and the lock live
    // in <localStateDir>/<vault id>/). Throws WrongSecretError for a wrong
    // password, NotLocalError ("cloud file is not downloaded: ...") when
    // vault.pvlt or a catalog file is not on this device, Error("vault is open
    // in another process") when another handle holds the vault.
    static std::unique_ptr<Vault> open(const std::string& vaultDir, std::string_view password,
                                       std::uint64_t deviceId, const std::string& localStateDir,
                                       std::optional<std::uint32_t> createKdfTier);
    // Unlocks with a recovery code (any typed form: dashes, spaces, lower case),
    // replaces the master password by newPassword and returns the open vault.
    // The recovery code stays valid. WrongSecretError("wrong recovery code").
    static std::unique_ptr<Vault> resetWithRecovery(const std::string& vaultDir, std::string_view recoveryCode,
                                                    std::string_view newPassword, std::uint64_t deviceId,
                                                    const std::string& localStateDir);

    ~Vault();
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    // Flushes pending writes, compacts the log when due, wipes the keys and
    // releases the lock. Never throws; a second call does nothing.
    void close() noexcept;
    bool isClosed() const noexcept { return closed_.load(); }

    // ---- password and recovery --------------------------------------------------

    void changePassword(std::string_view oldPassword, std::string_view newPassword);
    // Returns normally when password is the master password; WrongSecretError otherwise.
    void verifyPassword(std::string_view password);
    // A new recovery code (32 characters A-Z, 2-7, no separators); the previous
    // one stops working. The caller wipes the string after handing it on.
    std::string generateRecovery();
    bool hasRecovery();

    // ---- catalog reads ---------------------------------------------------------------

    std::vector<VaultItem> list(std::string_view parentId);
    std::vector<VaultItem> listVisible(std::string_view parentId, std::uint8_t hiddenMode);
    std::vector<VaultItem> getMany(std::span<const std::string> ids);
    std::vector<VaultItem> getManyVisible(std::span<const std::string> ids, std::uint8_t hiddenMode);
    VaultNameSearch searchNames(std::string_view parentId, std::string_view query, bool media,
                                std::uint8_t hiddenMode);
    // The App's third value (always true) carries no meaning here and is not passed.
    CatalogQueryOpen openCatalogQuery(const CatalogQueryFilter& filter, bool useOriginTime,
                                      std::int32_t tzOffsetMinutes, bool forGallery);
    std::vector<VaultItem> catalogQueryPage(std::uint64_t queryId, std::uint64_t offset, std::uint32_t count);
    std::optional<std::uint64_t> catalogQueryIndex(std::uint64_t queryId, std::string_view id);
    // Unknown ids are ignored.
    void closeCatalogQuery(std::uint64_t queryId);
    std::uint64_t visibilityRevision();
    // Ids of the media items that count as hidden (the same set for both values).
    std::vector<std::string> visualHiddenMediaIds(bool excluding);

    // Merges log files written since the last look by this or another device,
    // and takes over a newer vault.pvlt of the same key. True when the catalog
    // or the metadata changed. Files that cannot be read yet are retried next time.
    //
    // When the log says that another device rebuilt the vault, this handle
    // stops writing (writes throw RebuiltElsewhereError), the sync calls treat
    // every file of the old key as obsolete and accept the announced
    // vault.pvlt, and pull() throws RebuiltElsewhereError as soon as that
    // vault.pvlt is in the folder (before that it returns normally, so that
    // the sync engine can still fetch it).
    bool pull();

    // ---- content reads -----------------------------------------------------------------

    std::vector<std::uint8_t> readImage(std::string_view id);
    // Bytes [begin, endExclusive) cut at the end of the content.
    std::vector<std::uint8_t> readRange(std::string_view id, std::uint64_t begin, std::uint64_t endExclusive);
    std::optional<std::vector<std::uint8_t>> readPreview(std::string_view id);
    std::optional<std::vector<std::uint8_t>> readThumbnail(std::string_view id);
    // One entry per id in order; absent for unknown ids and thumbnails that cannot be read.
    std::vector<std::optional<std::vector<std::uint8_t>>> readThumbnails(std::span<const std::string> ids);
    // Per id: low 24 bits RGB of the thumbnail's representative colour (0 = black), absent when unknown.
    std::vector<std::optional<std::uint32_t>> thumbColors(std::span<const std::string> ids);
    // Absolute <vaultDir>/objects/<32 hex>.pvf of the item's content file.
    std::string objectPath(std::string_view id);
    // The content file is on this device with its exact expected length.
    bool hasObject(std::string_view id);
    // SHA-256 hex of the plain content (recorded when the content was written).
    std::string hashEntry(std::string_view id);

    // A file item's content opened for streaming (the media proxy), with the
    // item's name. The reader decrypts only the chunks it is asked for, holds
    // its own file key and keeps reading the file it opened, also when the
    // item is replaced or deleted afterwards; drop it when the vault closes.
    // Fails like readRange.
    struct ContentStream {
        std::string name;
        PvfReader reader;
    };
    ContentStream openContentStream(std::string_view id);

    // ---- single-item writes --------------------------------------------------------------

    std::string importBytes(std::string_view parentId, std::string_view name, std::span<const std::uint8_t> bytes,
                            std::uint64_t originMs, std::int32_t latE6, std::int32_t lonE6,
                            std::uint8_t originKind);
    // New folder; the name is made unique in the parent ("New folder 2").
    std::string createFolder(std::string_view parentId, std::string_view name);
    // The item (a folder with everything below it, a live photo with its motion
    // part); deleting an unknown id succeeds.
    void deleteItem(std::string_view id);
    void rename(std::string_view id, std::string_view name);
    // The folder the item left, or absent when it already was in parentId.
    std::optional<std::string> moveWithOrigin(std::string_view id, std::string_view parentId,
                                              const std::optional<std::string>& expectedParentId);
    // True when id was an empty folder and is now removed.
    bool removeEmptyFolder(std::string_view id);
    // New content under a new id (returned); the old id is gone.
    std::string replaceBytes(std::string_view id, std::span<const std::uint8_t> bytes);
    // Unknown ids are skipped.
    void setHidden(std::span<const std::string> ids, bool hidden);
    void setCaption(std::string_view id, std::string_view caption);
    void setGeo(std::string_view id, std::int32_t latE6, std::int32_t lonE6);
    GeoSetResult setGeoMany(std::span<const GeoSet> items);
    void setThumbnail(std::string_view id, std::span<const std::uint8_t> webp);
    void setPreview(std::string_view id, std::span<const std::uint8_t> webp);
    std::optional<std::vector<std::uint8_t>> getNamedBlob(std::string_view name);
    void putNamedBlob(std::string_view name, std::span<const std::uint8_t> bytes);
    // Deleting an absent blob succeeds.
    void deleteNamedBlob(std::string_view name);

    // ---- bulk jobs: import, copy, export, rebuild, integrity ---------------------
    //
    // Long jobs over many items. They report progress through a JobListener,
    // do their file I/O outside the catalog lock and commit under it, and
    // return their outcome. A rebuild excludes every other bulk job: a job
    // that meets a running rebuild fails with "the vault is being rebuilt",
    // a rebuild that meets a running job with "another vault job is running".
    // Failures of single inputs are part of the outcome; an exception means
    // the job as a whole failed.

    // Receives a job's progress, one call at a time (from any of the job's
    // threads). done and total are in the job's own units (bytes or files);
    // only their ratio means anything.
    class JobListener {
    public:
        virtual ~JobListener() = default;
        // False once nobody listens any more: import, copy, export and the
        // integrity check then stop early; a rebuild stops only while it has
        // not reached its commit point.
        virtual bool progress(std::uint64_t done, std::uint64_t total) = 0;
    };

    // A file to import; the item is named after the path's last segment.
    struct ImportPath {
        std::string path;
        std::uint64_t originMs = 0;
        std::int32_t latE6 = catalog::kNoCoordinate;
        std::int32_t lonE6 = catalog::kNoCoordinate;
        std::uint8_t originKind = 0;
    };
    // A live photo: the still image and its motion video.
    struct LiveImport {
        std::string imageName;
        std::span<const std::uint8_t> imageBytes;
        std::string videoName;
        std::span<const std::uint8_t> videoBytes;
        std::uint64_t originMs = 0;
        std::int32_t latE6 = catalog::kNoCoordinate;
        std::int32_t lonE6 = catalog::kNoCoordinate;
        std::uint8_t originKind = 0;
    };
    struct ImportResult {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        // Per input in order: the new item's id (the still's for a live
        // photo), or absent when that input failed. Shorter than the inputs
        // when the job stopped early: the rest was not imported.
        std::vector<std::optional<std::string>> ids;
    };
    struct CopyResult {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::uint32_t failed = 0;
        // The copies of the requested items that succeeded, in request order.
        std::vector<std::string> createdIds;
    };
    struct ExportSpec {
        std::string id;
        std::string destPath;
    };
    struct ExportResult {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::uint32_t failed = 0;
        std::uint64_t bytesWritten = 0;  // sum of the sizes of the files written
    };
    struct RebuildResult {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        // Data files (contents, thumbnails, previews, named blobs, kept
        // originals) re-encrypted under the new key.
        std::uint64_t reencrypted = 0;
    };
    struct IntegrityIssue {
        std::string id;      // the item (or motion part) concerned; a named blob's file id
        std::string detail;  // which file: "content", "thumbnail", "preview", "kept original", "named blob"
        bool missing = false;  // true: not on this device; false: present but fails authentication
        bool derived = false;  // a thumbnail or preview, which the App can make again
    };
    struct IntegrityResult {
        std::uint64_t checked = 0;
        std::uint64_t total = 0;
        std::vector<IntegrityIssue> issues;
    };

    // Imports the files (read here, streamed into the vault) into parentId. A
    // file that cannot be read, or that changes size while it is read, fails
    // its entry; the rest goes on. Error("folder not found") for a missing parent.
    ImportResult importMany(std::string_view parentId, std::span<const ImportPath> items, JobListener& listener);
    // Stores each still and its motion video and links them; the motion part
    // is an item of its own that listings leave out.
    ImportResult importLiveMany(std::string_view parentId, std::span<const LiveImport> items,
                                JobListener& listener);
    // Copies items (folders with everything below them, live photos with their
    // motion part) into parentId under new ids; a copy whose name is taken
    // there is named "<stem> <copySuffix>.<ext>" (then "... 2", ...). Each
    // requested item is copied whole or not at all.
    CopyResult copyMany(std::span<const std::string> ids, std::string_view parentId, std::string_view copySuffix,
                        JobListener& listener);
    // Writes each item's plain content to a new file destPath (created
    // O_EXCL|O_NOFOLLOW, mode 0600; an existing name or a link there fails
    // that entry). A failed entry leaves no file behind.
    ExportResult exportMany(std::span<const ExportSpec> specs, JobListener& listener);
    // Moves the vault to a new vault key under newPassword: every data file
    // and the catalog are written again under the new key, then the new
    // vault.pvlt is written (the commit point), then the old files go. Any
    // failure before the commit point leaves the vault as it was, openable
    // with the old password; after it the job always finishes. The recovery
    // code is dropped. WrongSecretError("wrong password") for currentPassword.
    RebuildResult rebuild(std::string_view currentPassword, std::string_view newPassword, JobListener& listener);
    // Reads and authenticates every chunk of every data file the catalog
    // names; reports files that are not on this device (missing) or fail
    // authentication (damaged).
    IntegrityResult checkIntegrity(JobListener& listener);

    // ---- kept originals and sync support -------------------------------------------
    //
    // Kept originals: optimising a photo moves it to a new id (its new content
    // file) and keeps the previous content in a file of its own until the
    // original is discarded or restored. The kept original's recovery id is
    // the optimised item's id, so each optimised photo has at most one.
    //
    // Sync support: what the remote mirror asks about the folder. Every call
    // first writes pending derived data into the log. Paths are relative to
    // the vault folder ("objects/<id>.pvf", "oplog/<name>", "vault.pvlt").

    struct PhotoRecovery {
        std::string recoveryId;
        std::string itemId;  // the optimised photo
        std::uint64_t originalSize = 0;
        std::uint64_t optimizedSize = 0;
        bool intact = false;  // the optimised photo exists with the content it got
    };
    // Files other copies of the folder may delete once anchorPath is there too.
    struct SyncGcPlan {
        std::string anchorPath;
        std::vector<std::string> obsoletePaths;
    };

    // Replaces the photo's content by `bytes` and keeps the current content as
    // its original. sourceHash must be the photo's content hash (hashEntry);
    // Error("the photo has changed") otherwise. Returns the photo's new id,
    // which is also the recovery id. Folders, motion parts and photos that
    // already have a kept original are refused.
    std::string optimizePhotoRecoverable(std::string_view id, std::string_view sourceHash,
                                         std::span<const std::uint8_t> bytes);
    // Every kept original, by recovery id.
    std::vector<PhotoRecovery> photoRecoveries();
    // Deletes a kept original. Refused unless the optimised photo is intact
    // and backupDigest is the SHA-256 (hex) of its encrypted content file as
    // it is stored now.
    void discardPhotoOriginal(std::string_view recoveryId, std::string_view backupDigest);
    // Puts the original back as the photo's content under a new id (returned)
    // and drops the optimised content and the kept original. The optimised
    // photo must still exist (its place and name are taken over).
    std::string restorePhotoOriginal(std::string_view recoveryId);

    // 32 lower-case hex digits naming this vault on a sync channel's remote
    // store: the same on every device, different per channel, unchanged by
    // password changes and rebuilds.
    std::string syncNamespace(std::string_view channel);
    // Remote files that may go: each plan's obsolete paths once its anchor
    // exists remotely. Only files the log has made obsolete are named.
    std::vector<SyncGcPlan> syncGcPlans();
    // Per path: the exact stored size of a data file the catalog uses, 0 for
    // any other path (not to be downloaded).
    std::vector<std::uint64_t> syncExpectedDataLimits(std::span<const std::string> paths);
    // Per downloaded control file: true when it is a log file of this vault
    // (authentic, already merged, or of a newer key epoch, or not readable
    // here at all); false for foreign and malformed files.
    std::vector<bool> syncAcceptedControlPaths(std::span<const std::string> paths);
    // Generation of vault.pvlt as it is on disk; 0 when it is missing or
    // does not authenticate (so a good remote copy replaces it).
    std::uint64_t metadataGeneration();
    // Generation of a downloaded vault.pvlt(.bak) of this vault; DamagedError
    // when it does not authenticate (foreign, damaged, older format).
    std::uint64_t authenticatedMetadataGeneration(std::span<const std::uint8_t> snapshot);
    // Always false: this core has no older metadata format to migrate.
    bool legacyMetadataMigrationReady();
    // Takes over a downloaded vault.pvlt newer than the one on disk (written
    // byte for byte). True when the local metadata changed; false when the
    // download is not newer. DamagedError when it does not authenticate.
    bool adoptMetadata(std::span<const std::uint8_t> snapshot);

private:
    // ---- bulk jobs (private) ----

    // Helpers of the bulk jobs (vault_jobs.cpp, vault_rebuild.cpp).
    class Jobs;
    // Running bulk jobs: imports, copies, exports and integrity checks may run
    // side by side; a rebuild runs alone.
    std::mutex jobMu_;
    std::size_t runningJobs_ = 0;
    bool rebuilding_ = false;
    // Finishes (after its commit point) or undoes (before it) a rebuild that
    // was interrupted, from its journal in the local state. Called by open
    // with commitMu_ held; never throws.
    void finishInterruptedRebuildLocked() noexcept;

    // ---- kept originals and sync support (private) ----

    // Sync bookkeeping (callers hold commitMu_). A log file covered by a
    // snapshot this device merged or wrote is obsolete: it is deleted here
    // once that snapshot is in the folder, and planned for deletion elsewhere.
    // A plan lives through this device's next compaction and for at least a
    // grace period (so that an offline mirror still gets to act on it); it is
    // kept in the local state across sessions.
    struct GcEntry {
        std::string anchor;         // the log file whose ops made the file obsolete
        std::uint32_t age = 0;      // compactions of this device lived through
        std::uint64_t sinceMs = 0;  // wall time the plan was made
    };
    void noteSnapshotLocked(const std::string& snapshot, const std::vector<std::string>& covered);
    void releaseCoveredLocked();
    void agePlansAtCompactionLocked();
    std::string gcAnchorLocked(std::string name) const;
    void loadGcPlansLocked() noexcept;
    void saveGcPlansLocked() noexcept;
    // Generation of the vault.pvlt on disk when it is this vault's (0 otherwise).
    std::uint64_t diskMetadataGenerationLocked();
    // The log file that told this device of a rebuild elsewhere (a newer key
    // epoch); set once, and from then on nothing is written.
    std::optional<std::string> supersededAnchor_;
    void noteSupersededLocked(const std::string& logFile);
    // The deletion plan of a device that learnt of a rebuild elsewhere: every
    // file of its key, anchored on the log file that announced the rebuild.
    SyncGcPlan supersededPlanLocked();
    // oplog name -> the newest snapshot known to cover it.
    std::map<std::string, std::string> coveredBy_;
    // Covered log files seen in the folder, and data files whose plans were
    // carried over a compaction.
    std::map<std::string, GcEntry> gcOplog_;
    std::map<catalog::FileRef, GcEntry> gcData_;

    struct Keys;
    struct PreparedFile;
    enum class Durability { Sealed, Grouped };

    Vault(std::string vaultDir, std::uint64_t deviceId);

    static std::unique_ptr<Vault> finishOpen(std::unique_ptr<Vault> v, UniqueFd dirFd, UnlockedMetadata unlocked,
                                             LocalState state);

    // Guards
    void ensureOpen() const;
    std::shared_ptr<const Keys> keysOrThrow() const;
    std::string safeLabel(std::string_view folder, std::string_view fileId) const;
    int folderFd(catalog::FileKind kind) const;
    // Item checks on the catalog (callers hold commitMu_ or a shared lock).
    const catalog::ItemState& liveItemOrThrow(std::string_view id) const;
    void ensureFolderOrRoot(std::string_view id) const;

    // The operation log (callers hold commitMu_).
    struct MergeOutcome {
        bool changed = false;
        bool visibilityChanged = false;
    };
    MergeOutcome mergeLogLocked(bool atOpen);
    void compactIfDueLocked();
    OplogName nextSegmentNameLocked(OplogFileKind kind);
    std::vector<catalog::Op> stampLocked(std::vector<catalog::OpBody> bodies);
    void writeSegmentLocked(const OplogName& name, std::span<const catalog::Op> ops);
    void commitLocked(std::vector<catalog::OpBody> bodies, Durability durability);
    void flushLocked();
    void removeObsoleteFiles(const std::vector<catalog::FileRef>& files);
    void flusherMain();

    // Metadata (writeMetadataLocked and reloadMetadataLocked: callers hold commitMu_).
    VaultMetadata metadataCopy() const;
    void writeMetadataLocked(VaultMetadata meta, const SecretBytes& vaultKey);
    bool reloadMetadataLocked();

    // Content files (no lock needed).
    PreparedFile writeContentFile(int folder, PvfKind kind, std::span<const std::uint8_t> plain,
                                  const std::shared_ptr<const Keys>& keys);
    void dropContentFile(const PreparedFile& file) noexcept;
    std::vector<std::uint8_t> readContentFile(catalog::FileKind folder, PvfKind kind, std::string_view fileId,
                                              std::uint64_t plainSize, std::uint64_t begin,
                                              std::uint64_t endExclusive, bool whole,
                                              const std::shared_ptr<const Keys>& keys);
    std::optional<std::vector<std::uint8_t>> readDerived(std::string_view id, bool thumbnail);
    void setDerivedFile(std::string_view id, std::span<const std::uint8_t> webp, bool thumbnail);

    // ---- state ----
    const std::string vaultDir_;  // absolute
    const std::uint64_t deviceId_;
    UniqueFd dirFd_, objectsFd_, thumbsFd_, previewsFd_, oplogFd_;

    std::atomic<bool> closed_{false};

    // Catalog and keys: shared for reads, exclusive to apply changes.
    mutable std::shared_mutex stateMu_;
    catalog::Catalog catalog_;
    std::shared_ptr<const Keys> keys_;

    // Serialises every change of the catalog and the log (commits, flushes, pulls, compaction, close).
    std::mutex commitMu_;
    std::condition_variable flushCv_;
    std::optional<LocalState> state_;
    catalog::Hlc hlc_;
    std::uint64_t nextSequence_ = 1;
    std::size_t segmentCount_ = 0;
    std::uint64_t segmentBytes_ = 0;
    // Log files that authenticate but do not decode: not retried this session.
    std::set<std::string> rejected_;
    // Group commit: ops already applied in memory, waiting for their segment.
    std::optional<OplogName> pendingName_;
    std::vector<catalog::Op> pendingOps_;
    std::vector<catalog::FileRef> pendingObsolete_;
    std::chrono::steady_clock::time_point pendingSince_{};
    bool flushFailed_ = false;
    bool stopFlusher_ = false;
    std::thread flusher_;

    // Metadata: metaMu_ serialises password and recovery changes; the
    // snapshot below is read under metaViewMu_.
    std::mutex metaMu_;
    mutable std::mutex metaViewMu_;
    VaultMetadata meta_;
};

} // namespace nla
