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

    // ---- kept originals and sync support -------------------------------------------

private:
    // ---- bulk jobs (private) ----

    // ---- kept originals and sync support (private) ----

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
