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
//
// Inside, Vault is the facade of parts that each keep one concern:
//   VaultFiles     the folders and the content files; no lock (fixed once
//                  open) but the record of the files this device writes
//   CatalogState   the catalog in memory and the keys; cat_.mu
//   VaultLog       merging, committing and compacting the operation log, and
//                  the flusher thread of the group commit; log_.mutex()
//   SyncPlans      deletion plans for the other copies of the folder and the
//                  note of a rebuild elsewhere; guarded by log_.mutex()
//   MetadataStore  vault.pvlt and its copy in memory; changeMutex() and an
//                  inner lock of its own for the copy
//   Vault          the registry of running bulk jobs; jobMu_
//
// Lock order: a thread takes these only in this order (skipping any).
//   1. metadata_.changeMutex()  password and recovery changes, adoptMetadata,
//                               the commit of a rebuild; pull() only tries it
//   2. log_.mutex()             every change of the catalog, the log, the
//                               plans and the local state (state_)
//   3. cat_.mu                  exclusive only to apply a change, under 2;
//                               shared by the reads, which take nothing else
//   4. MetadataStore's copy lock, jobMu_ and the record of written files
//      (VaultFiles::record()): leaves, held briefly, never while taking
//      another lock
// A bulk job's own locks (its work queue and progress) come before all of
// these: an import commits a group while holding its queue's lock.
// Slow work runs outside the locks except the password key derivation (under
// 1) and the writes of log segments, snapshots and a rebuild's commit (under 2).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "storage/atomic_file.h"
#include "storage/errors.h"
#include "storage/local_state.h"
#include "storage/metadata.h"
#include "storage/pvf.h"
#include "vault/catalog_state.h"
#include "vault/oplog_file.h"
#include "vault/vault_files.h"
#include "vault/vault_log.h"
#include "vault/vault_metadata.h"
#include "vault/vault_plans.h"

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

class Vault;

#ifdef NLA_TEST_SEAMS
namespace testing {
// Test builds: the merged state of one live item on this device, with the
// stamp of every register (nullopt when the item is not live here).
std::optional<catalog::ItemState> itemState(Vault& v, std::string_view id);
}  // namespace testing
#endif

class Vault {
 public:
  // Largest oplog segment count / total segment bytes before open or close
  // folds them into a snapshot.
  static constexpr std::size_t kCompactSegmentCount = VaultLog::kCompactSegmentCount;
  static constexpr std::uint64_t kCompactSegmentBytes = VaultLog::kCompactSegmentBytes;

  // ---- lifetime --------------------------------------------------------------

  // Unlocks the vault in vaultDir (createKdfTier absent) or creates a new one
  // there (tier present; the folder is made when missing, its parent must
  // exist; a folder that already holds a vault is refused). deviceId must be
  // 1..2^63-1; localStateDir must exist (per-device state and the lock live
  // in <localStateDir>/<vault id>/). Throws WrongSecretError for a wrong
  // password, NotLocalError ("cloud file is not downloaded: ...") when
  // vault.pvlt or a catalog file is not on this device, Error("vault is open
  // in another process") when another handle holds the vault.
  // vault.pvlt is checked against this device's local state first (see
  // unlockWithRollbackGuard): a damaged vault.pvlt is repaired from
  // vault.pvlt.bak, and an older vault.pvlt than this device has seen is
  // written again from the newest one it kept, before the secret is checked.
  static std::unique_ptr<Vault> open(const std::string& vaultDir, std::string_view password, std::uint64_t deviceId,
                                     const std::string& localStateDir, std::optional<std::uint32_t> createKdfTier);
  // Unlocks with a recovery code (any typed form: dashes, spaces, lower case),
  // replaces the master password by newPassword and returns the open vault.
  // The recovery code stays valid. WrongSecretError("wrong recovery code").
  // vault.pvlt is checked against the local state as by open().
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
  // At most `limit` entries per list: the best-scored matches and the first candidates by id.
  VaultNameSearch searchNames(std::string_view parentId, std::string_view query, bool media, std::uint8_t hiddenMode,
                              std::size_t limit = SIZE_MAX);
  // The App's third value (always true) carries no meaning here and is not passed.
  CatalogQueryOpen openCatalogQuery(const CatalogQueryFilter& filter, bool useOriginTime, std::int32_t tzOffsetMinutes,
                                    bool forGallery);
  std::vector<VaultItem> catalogQueryPage(std::uint64_t queryId, std::uint64_t offset, std::uint32_t count);
  std::vector<std::string> catalogQueryPageIds(std::uint64_t queryId, std::uint64_t offset, std::uint32_t count);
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
  // When the log says that another device rebuilt the vault, or a write
  // finds vault.pvlt of a newer key in the folder, this handle stops writing
  // (writes throw RebuiltElsewhereError), the sync calls treat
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
                          std::uint64_t originMs, std::int32_t latE6, std::int32_t lonE6, std::uint8_t originKind);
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
    // The item (or motion part) concerned; a named blob's file id; for the
    // catalog and metadata files their path in the vault folder
    // ("oplog/<name>", "vault.pvlt", "vault.pvlt.bak").
    std::string id;
    // Which file: "content", "thumbnail", "preview", "kept original", "named
    // blob", "catalog file", "vault metadata".
    std::string detail;
    bool missing = false;  // true: not on this device; false: present but fails authentication
    bool derived = false;  // a thumbnail or preview, which the App can make again
  };
  struct IntegrityResult {
    // Data files checked and to check (the progress' units); the log and
    // metadata files are checked besides.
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
  ImportResult importLiveMany(std::string_view parentId, std::span<const LiveImport> items, JobListener& listener);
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
  // names, every log file of the current key epoch in oplog/ and both
  // metadata files; reports files that are not on this device (missing) or
  // fail authentication (damaged). A log file counts as missing only when
  // this device wrote it (another device's may simply not have arrived);
  // files of older key epochs are not judged.
  IntegrityResult checkIntegrity(JobListener& listener);
  // The damage the merges of the log have met so far, as integrity issues:
  // log files of the current key epoch that fail to authenticate, and log
  // files this device wrote that are gone (found at open). A damaged copy
  // of a snapshot whose twin is intact is listed too, although it hides
  // nothing. A vault.pvlt that this open wrote again from its backup or from
  // the copy this device kept is listed as "vault metadata repaired". Empty
  // for an intact log.
  std::vector<IntegrityIssue> logDamage();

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
  using SyncGcPlan = nla::SyncGcPlan;

  // Replaces the photo's content by `bytes` and keeps the current content as
  // its original. sourceHash must be the photo's content hash (hashEntry);
  // Error("the photo has changed") otherwise. Returns the photo's new id,
  // which is also the recovery id. Folders, motion parts and photos that
  // already have a kept original are refused.
  std::string optimizePhotoRecoverable(std::string_view id, std::string_view sourceHash,
                                       std::span<const std::uint8_t> bytes);
  // Every kept original, by recovery id.
  std::vector<PhotoRecovery> photoRecoveries();
  // Deletes a kept original. While the optimised photo is intact, refused
  // unless backupDigest is the SHA-256 (hex) of its encrypted content file as
  // it is stored now; once the photo was edited or deleted, backupDigest is
  // not looked at.
  void discardPhotoOriginal(std::string_view recoveryId, std::string_view backupDigest);
  // Puts the original back under a new id (returned) and drops the kept
  // original. An intact optimised photo is replaced (its place, name and
  // registers are taken over); once the photo was edited or deleted, the
  // original becomes a new hidden item "Original photo.<ext>" at the top level.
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
  // What a check of one data file found (the values cross the bridge).
  enum class SyncFileVerdict : std::uint8_t { Intact = 0, Damaged = 1, Unknown = 2, OtherFormat = 3 };
  // Checks the file `file` (a full path, e.g. a download not yet in place) as
  // the data file at `path`: Intact when it is exactly the length the catalog
  // records and its header and every chunk authenticate under this vault as
  // that file (id and kind); Damaged when a file of this format (or one too
  // short to name a format) does not; OtherFormat when it names another
  // format or version, which this core cannot judge; Unknown when the
  // catalog uses no file at `path` (nothing to judge it by). IoError when
  // the file cannot be read.
  SyncFileVerdict syncVerifyDataFile(std::string_view path, std::string_view file);
  // Per downloaded control file: true when it is a log file of this vault
  // (authentic, already merged, or of a newer key epoch, or not readable
  // here at all) or has this device's id in its name (its own file, even
  // when damaged); false for foreign and malformed files.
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
#ifdef NLA_TEST_SEAMS
  friend std::optional<catalog::ItemState> testing::itemState(Vault& v, std::string_view id);
#endif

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
  // with the log's mutex held; never throws.
  void finishInterruptedRebuildLocked() noexcept;
  // The integrity check of the log files and both metadata files.
  void checkControlFiles(const VaultKeys& keys, std::vector<IntegrityIssue>& issues);

  using Keys = VaultKeys;
  using PreparedFile = VaultFiles::PreparedFile;
  using Durability = VaultLog::Durability;

  Vault(std::string vaultDir, std::uint64_t deviceId);

  static std::unique_ptr<Vault> finishOpen(std::unique_ptr<Vault> v, UniqueFd dirFd, UnlockedMetadata unlocked,
                                           LocalState state, LogReadAhead ahead = {});

  // Guards
  void ensureOpen() const;
  std::shared_ptr<const Keys> keysOrThrow() const;
  // Item checks on the catalog (callers hold the log's mutex or the catalog's shared lock).
  catalog::ItemState liveItemOrThrow(std::string_view id) const;
  void ensureFolderOrRoot(std::string_view id) const;

  // Generation of the vault.pvlt on disk when it is this vault's (0
  // otherwise). Callers hold the log's mutex.
  std::uint64_t diskMetadataGenerationLocked();

  // Content reads and derived files.
  std::optional<std::vector<std::uint8_t>> readDerived(std::string_view id, bool thumbnail);
  void setDerivedFile(std::string_view id, std::span<const std::uint8_t> webp, bool thumbnail);

  // ---- state (the lock order is at the top of this file) ----
  // Each part refers to parts declared before it, so keep this order.
  const std::uint64_t deviceId_;
  std::atomic<bool> closed_{false};
  // vault.pvlt was damaged or rolled back and written again at open.
  bool metadataRepaired_ = false;
  VaultFiles files_;
  CatalogState cat_;
  // Per-device state and the vault's lock; guarded by log_.mutex().
  std::optional<LocalState> state_;
  SyncPlans plans_;
  VaultLog log_;
  MetadataStore metadata_;
};

}  // namespace nla
