/*
 * Opens, reads, changes and closes one encrypted vault folder whose contents are described by an
 * in-memory catalog. Catalog reads hold cat_.mu shared, and content reads copy the file reference
 * and the key pointer under it, then do their disk work after releasing it. Changes hold
 * log_.mutex(), check the catalog, build operation bodies and hand them to log_.commitLocked();
 * new content is written to its file first and dropped again if the commit fails. Where several
 * locks are needed the order is metadata_.changeMutex(), log_.mutex(), cat_.mu. close() sets
 * closed_ and later resets cat_.keys, and the other methods use these two to refuse work.
 */
#include "vault/vault.h"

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

namespace {

// Stamped by createFolder() on the folders it makes; importBytes() takes the origin kind from its
// caller instead.
constexpr std::uint8_t kAppOriginKind = 6;

[[noreturn]] void throwNotFound() { throw Error("item not found"); }

// Zero is refused, and the upper bound keeps the id representable as a signed 64-bit integer. Both
// ways of opening a vault run this before they touch the folder.
void checkDeviceId(std::uint64_t deviceId) {
  if (deviceId == 0 || deviceId > static_cast<std::uint64_t>(INT64_MAX))
    throw InvalidArgumentError("device id must be between 1 and 2^63-1");
}

// Callers run this before they take cat_.mu, so a bad mode is reported as an argument error even
// when the vault is already closed.
catalog::HiddenMode hiddenModeOrThrow(std::uint8_t wire) {
  const auto mode = catalog::hiddenModeFromWire(wire);
  if (!mode) throw InvalidArgumentError("hidden mode must be 0, 1 or 2");
  return *mode;
}

// Makes the folder independent of later changes to the working directory. The path need not exist:
// the clean-up works on the text alone and does not resolve symbolic links.
std::string absoluteFolder(const std::string& path) {
  if (path.empty()) throw InvalidArgumentError("vault folder is empty");
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) throw InvalidArgumentError("vault folder is not a valid path");
  // For example "/a/b/../c/" normalises to "/a/c/" and the loop below trims it to "/a/c", while a
  // lone "/" is kept because of the size test.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// What is needed to read one content file after the catalog lock is released.
struct ContentRef {
  FileKind folder = FileKind::Object;
  // Kept apart from the folder because the two do not match one to one: named blobs lie in the
  // objects folder too, but are written and read with PvfKind::Blob.
  PvfKind kind = PvfKind::Object;
  std::string fileId;
  std::uint64_t plainSize = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Lifetime

Vault::Vault(std::string vaultDir, std::uint64_t deviceId)
    : deviceId_(deviceId),
      files_(std::move(vaultDir)),
      plans_(cat_, files_, state_),
      log_(files_, cat_, plans_, closed_, deviceId),
      metadata_(files_, cat_, plans_, state_, closed_, deviceId) {}

// close() lets one call through, so an explicit close() followed by destruction tears down once.
// This also covers a vault whose finishOpen() threw halfway.
Vault::~Vault() { close(); }

// A value in createKdfTier selects creating a vault, and no value selects unlocking an existing
// one. Both branches end in finishOpen(), which takes over the folder descriptor, the unlocked
// metadata and the local state.
std::unique_ptr<Vault> Vault::open(const std::string& vaultDir, std::string_view password, std::uint64_t deviceId,
                                   const std::string& localStateDir, std::optional<std::uint32_t> createKdfTier) {
  initCrypto();
  checkDeviceId(deviceId);
  const std::string dir = absoluteFolder(vaultDir);

  if (createKdfTier) {
    const KdfParams params = kdfParamsForTier(*createKdfTier);
    UniqueFd dirFd = openOrCreateDir(dir);
    // Checked before a key is generated or a subfolder made, so a folder that already holds a
    // vault is refused before anything new is put into it.
    ensureNoVault(dirFd.get());
    SecretBytes vaultKey = generateVaultKey();
    const Id16 vaultId = randomId16();
    constexpr std::uint32_t kFirstEpoch = 1;
    VaultMetadata meta =
        newVaultMetadata(vaultKey, vaultId, kFirstEpoch, nextGeneration(0, 0, 0, deviceId), password, params);
    LocalState state = LocalState::open(localStateDir, toHex(vaultId));
    for (std::string_view sub : {"objects", "thumbs", "previews", "oplog"}) openOrCreateDirAt(dirFd.get(), sub);
    // vault.pvlt last: until it exists the folder holds no vault.
    std::vector<std::uint8_t> bytes = createVaultMetadata(dirFd.get(), meta, vaultKey);
    // This gives up meta and vaultKey, so the metadata file has to be written from them
    // beforehand, as above.
    UnlockedMetadata unlocked{std::move(meta), std::move(vaultKey), std::move(bytes), false};
    return finishOpen(std::unique_ptr<Vault>(new Vault(dir, deviceId)), std::move(dirFd), std::move(unlocked),
                      std::move(state));
  }

  // Unlike the creating branch this does not make the folder, so a mistyped path fails instead of
  // leaving an empty directory behind.
  UniqueFd dirFd = openDir(dir);
  // The log's snapshots come from disk while the key is derived.
  LogReadAhead ahead = LogReadAhead::start(dirFd.get());
  SecretOpener opener = SecretOpener::password(password);
  GuardedUnlock guarded = unlockWithRollbackGuard(dirFd.get(), localStateDir, opener, deviceId);
  return finishOpen(std::unique_ptr<Vault>(new Vault(dir, deviceId)), std::move(dirFd), std::move(guarded.unlocked),
                    std::move(guarded.state), std::move(ahead));
}

// Unlocks with the recovery code, replaces the password slot, writes the metadata and then opens
// the vault as usual. The vault key itself stays the same, so no content file has to be encrypted
// again.
std::unique_ptr<Vault> Vault::resetWithRecovery(const std::string& vaultDir, std::string_view recoveryCode,
                                                std::string_view newPassword, std::uint64_t deviceId,
                                                const std::string& localStateDir) {
  initCrypto();
  checkDeviceId(deviceId);
  const std::string dir = absoluteFolder(vaultDir);
  UniqueFd dirFd = openDir(dir);
  SecretOpener opener = SecretOpener::recoveryCode(recoveryCode);
  // Takes the lock before anything is written.
  GuardedUnlock guarded = unlockWithRollbackGuard(dirFd.get(), localStateDir, opener, deviceId);
  UnlockedMetadata& unlocked = guarded.unlocked;
  LocalState& state = guarded.state;

  // Edited as a copy: unlocked.meta keeps the old generation for the calculation below and is
  // replaced only once the new metadata has been written.
  VaultMetadata meta = unlocked.meta;
  setPasswordSlot(meta, unlocked.vaultKey, newPassword, meta.password.kdf);
  // The unlocked metadata may come from the backup, so the file in the folder can carry a
  // different generation. A file that is missing or cannot be parsed leaves this at 0.
  std::uint64_t onDisk = 0;
  if (auto current = readMetadataFile(dirFd.get(), false)) {
    try {
      onDisk = parseMetadata(*current).generation;
    } catch (const Error&) {}
  }
  // Takes in the generations of the unlocked copy, the file in the folder and this device's local
  // state, so that the rewritten metadata does not count as older than something already seen.
  meta.generation = nextGeneration(unlocked.meta.generation, onDisk, state.highestGeneration(), deviceId);
  unlocked.bytes = writeMetadata(dirFd.get(), meta, unlocked.vaultKey, unlocked.vaultKey);
  unlocked.meta = std::move(meta);
  unlocked.fromBackup = false;
  return finishOpen(std::unique_ptr<Vault>(new Vault(dir, deviceId)), std::move(dirFd), std::move(unlocked),
                    std::move(state));
}

// Turns unlocked metadata into a running vault. The order matters: keys and local state must be in
// place before the log is merged, the clock is corrected after the merge, and the flusher starts
// only once the mutex has been released.
std::unique_ptr<Vault> Vault::finishOpen(std::unique_ptr<Vault> v, UniqueFd dirFd, UnlockedMetadata unlocked,
                                         LocalState state, LogReadAhead ahead) {
  v->files_.open(std::move(dirFd));
  v->metadataRepaired_ = unlocked.repaired;

  // Shared so that a reader can copy the pointer under cat_.mu and go on decrypting with it after
  // close() has dropped the vault's own reference.
  auto keys = std::make_shared<Keys>();
  keys->vaultId = unlocked.meta.vaultId;
  keys->epoch = unlocked.meta.keyEpoch;
  keys->oplogKey = deriveSubKey(unlocked.vaultKey, SubKey::Oplog);
  keys->fileMaster = deriveSubKey(unlocked.vaultKey, SubKey::FileMaster);
  // Moved last, because both sub keys above are derived from it.
  keys->vaultKey = std::move(unlocked.vaultKey);
  v->cat_.keys = std::move(keys);
  v->metadata_.set(unlocked.meta);

  // The methods ending in Locked expect this mutex to be held. If one of them throws, this local
  // lock is released before the parameter v is destroyed, so the close() run by the destructor can
  // take the mutex again.
  std::unique_lock lock(v->log_.mutex());
  // Must come before the steps below, which dereference state_ for the metadata record, the clock,
  // the sequence and the directory descriptor.
  v->state_.emplace(std::move(state));
  noteMetadata(*v->state_, unlocked.meta.generation, unlocked.bytes);
  // Stamping goes on from the stored clock and sequence, so this must precede any commit made in
  // this session.
  v->log_.resumeLocked(v->state_->clock(), v->state_->sequence());
  try {
    v->files_.record().attach(v->state_->dirFd());
  } catch (const Error&) {
    // Written files go unrecorded this session: none of them is ever collected.
  }
  v->plans_.loadGcPlansLocked();
  v->finishInterruptedRebuildLocked();
  // Independent of the log: the lock is held, so no other process owns a
  // temporary, and this one's are younger than the age they must reach.
  v->files_.startStaleDataSweep(v->state_->dirFd());
  // Offered just before the merge that can use it. Creation and recovery pass no read-ahead of
  // their own.
  v->log_.offerReadAheadLocked(std::move(ahead));
  v->log_.mergeLogLocked(true);
  try {
    v->log_.reviewWrittenFilesLocked();
  } catch (const Error&) {
    // Left for the next open.
  }
  // The merged log may hold stamps newer than the stored clock, for instance from another device.
  // With a stored clock of 100 and a newest stamp of 250, observing 250 makes the next local
  // change sort after it instead of losing to older data.
  v->log_.hlcLocked().observe(v->cat_.catalog.maxHlc());
  try {
    v->log_.compactIfDueLocked();
  } catch (const std::exception&) {
    // The log stays as it is; the next open or close tries again.
  }
  lock.unlock();
  v->log_.startFlusher();
  return v;
}

// The exchange on closed_ lets exactly one caller do the work; a later or concurrent call returns
// at once, without waiting for the first to finish. Failures on the way are swallowed, so that the
// keys are dropped whatever happens to the disk.
void Vault::close() noexcept {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return;
  // Background work is stopped before the mutex is taken: waiting under the mutex for a thread
  // that itself wants it would never end.
  log_.stopFlusher();
  files_.awaitStaleDataSweep();

  // Waits for a change that already holds the mutex. Changes that get it afterwards find closed_
  // set and throw, so nothing is committed after the flush below.
  std::lock_guard lock(log_.mutex());
  try {
    log_.flushLocked();
  } catch (...) {
    // A full disk loses at most the last second of derived data.
  }
  try {
    log_.compactIfDueLocked();
  } catch (...) {
    // The log stays as it is; the next open tries again.
  }
  plans_.saveGcPlansLocked();
  try {
    // state_ is still empty when opening failed before finishOpen() filled it, since the
    // destructor calls close() in that case as well.
    if (state_) state_->noteClock(log_.hlcLocked().last());
  } catch (...) {
    // The next open also takes the clock from the newest stamp in the log.
  }
  {
    // Taken exclusively and inside the log mutex. Readers that hold it shared finish on the intact
    // catalog; those that come later find no keys and throw, rather than seeing an empty catalog
    // as an empty vault.
    std::unique_lock state(cat_.mu);
    try {
      cat_.catalog.closeAllQueries();
      cat_.catalog = catalog::Catalog();  // names and captions leave memory with the keys
    } catch (...) {
      // close() must not throw; the keys are dropped below regardless.
    }
    cat_.keys.reset();
  }
  // Dropped last, since the clock is stored through it above and plans_ holds it as well.
  state_.reset();
}

// ---------------------------------------------------------------------------
// Guards

void Vault::ensureOpen() const {
  // A test without any lock: the vault can close right after it. Methods that go on to use the
  // catalog or the log therefore test again once they hold a lock.
  if (closed_.load()) throwClosed();
}

// The returned pointer keeps the keys alive but does not promise that they stay current. Content
// writes compare it with cat_.keys under the log mutex before they commit.
std::shared_ptr<const Vault::Keys> Vault::keysOrThrow() const {
  std::shared_lock lock(cat_.mu);
  if (closed_.load() || !cat_.keys) throwClosed();
  return cat_.keys;
}

// Returns a copy and takes no lock itself; callers hold the log mutex from this check until their
// commit, so the item cannot be deleted in between by another local change. Several callers want
// only the check and ignore the result.
catalog::ItemState Vault::liveItemOrThrow(std::string_view id) const {
  const std::optional<catalog::ItemState> item = cat_.catalog.item(id);
  if (!item) throwNotFound();
  return *item;
}

// An empty id stands for the root, which has no catalog entry and so must be let through before
// the lookup. Like liveItemOrThrow() it relies on the caller's lock.
void Vault::ensureFolderOrRoot(std::string_view id) const {
  if (id.empty()) return;
  const std::optional<catalog::ItemState> item = cat_.catalog.item(id);
  if (!item) throw Error("folder not found");
  if (!item->creation.isFolder) throw Error("destination is not a folder");
}

// ---------------------------------------------------------------------------
// Metadata: password and recovery

void Vault::verifyPassword(std::string_view password) {
  ensureOpen();
  // Deriving a key from a password is slow on purpose, so it runs on a copy, with neither the log
  // mutex nor cat_.mu held.
  const VaultMetadata meta = metadata_.copy();
  if (!openPasswordSlot(meta, password)) throw WrongSecretError("wrong password");
}

// Only the password slot is made anew around the same vault key, so content files stay as they
// are. The slow key derivations run under the change mutex alone, and the log mutex is taken just
// for the write, so other changes are not held up meanwhile.
void Vault::changePassword(std::string_view oldPassword, std::string_view newPassword) {
  const auto keys = keysOrThrow();
  std::lock_guard metaLock(metadata_.changeMutex());
  // Copied under the change mutex: a copy taken earlier could miss a recovery slot that
  // generateRecovery() has just written, and writing it back would undo that.
  VaultMetadata meta = metadata_.copy();
  if (!openPasswordSlot(meta, oldPassword)) throw WrongSecretError("wrong password");
  setPasswordSlot(meta, keys->vaultKey, newPassword, meta.password.kdf);
  std::lock_guard lock(log_.mutex());
  metadata_.writeLocked(std::move(meta), keys->vaultKey);
}

// The code is returned only after the metadata that accepts it has been written. If the write
// fails, the code would open nothing, so it is wiped before the error goes on.
std::string Vault::generateRecovery() {
  const auto keys = keysOrThrow();
  std::lock_guard metaLock(metadata_.changeMutex());
  VaultMetadata meta = metadata_.copy();
  // The code carries 160 random bits; the vault's own KDF cost is plenty.
  std::string code = setNewRecoverySlot(meta, keys->vaultKey, meta.password.kdf);
  try {
    std::lock_guard lock(log_.mutex());
    metadata_.writeLocked(std::move(meta), keys->vaultKey);
  } catch (...) {
    secureWipe(code);
    throw;
  }
  return code;
}

bool Vault::hasRecovery() {
  ensureOpen();
  return metadata_.copy().recovery.has_value();
}

// ---------------------------------------------------------------------------
// Catalog reads

std::vector<VaultItem> Vault::list(std::string_view parentId) {
  std::shared_lock lock(cat_.mu);
  // The reads test the keys and not closed_. Between the moment close() sets closed_ and the
  // moment it takes cat_.mu the catalog is still whole, so a read that gets in first completes
  // normally.
  if (!cat_.keys) throwClosed();
  return cat_.catalog.list(parentId);
}

std::vector<VaultItem> Vault::listVisible(std::string_view parentId, std::uint8_t hiddenMode) {
  const auto mode = hiddenModeOrThrow(hiddenMode);
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  return cat_.catalog.listVisible(parentId, mode);
}

std::vector<VaultItem> Vault::getMany(std::span<const std::string> ids) {
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  return cat_.catalog.getMany(ids);
}

std::vector<VaultItem> Vault::getManyVisible(std::span<const std::string> ids, std::uint8_t hiddenMode) {
  const auto mode = hiddenModeOrThrow(hiddenMode);
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  return cat_.catalog.getManyVisible(ids, mode);
}

VaultNameSearch Vault::searchNames(std::string_view parentId, std::string_view query, bool media,
                                   std::uint8_t hiddenMode, std::size_t limit) {
  const auto mode = hiddenModeOrThrow(hiddenMode);
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  return cat_.catalog.searchNames(parentId, query, media, mode, limit);
}

CatalogQueryOpen Vault::openCatalogQuery(const CatalogQueryFilter& filter, bool useOriginTime,
                                         std::int32_t tzOffsetMinutes, bool forGallery) {
  catalog::QueryFilter f;
  f.media = filter.media;
  f.geoOnly = filter.geoOnly;
  // Converted before the lock is taken and the query opened, so a bad mode leaves no query behind.
  f.hiddenMode = hiddenModeOrThrow(filter.hiddenMode);
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  return cat_.catalog.openQuery(f, useOriginTime, tzOffsetMinutes, forGallery);
}

std::vector<VaultItem> Vault::catalogQueryPage(std::uint64_t queryId, std::uint64_t offset, std::uint32_t count) {
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  return cat_.catalog.queryPage(queryId, offset, count);
}

std::vector<std::string> Vault::catalogQueryPageIds(std::uint64_t queryId, std::uint64_t offset, std::uint32_t count) {
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  return cat_.catalog.queryPageIds(queryId, offset, count);
}

std::optional<std::uint64_t> Vault::catalogQueryIndex(std::uint64_t queryId, std::string_view id) {
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  return cat_.catalog.queryIndex(queryId, id);
}

void Vault::closeCatalogQuery(std::uint64_t queryId) {
  // Queries die with the vault, so closing one after close() has nothing to do.
  std::shared_lock lock(cat_.mu);
  cat_.catalog.closeQuery(queryId);
}

std::uint64_t Vault::visibilityRevision() {
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  return cat_.catalog.visibilityRevision();
}

std::vector<std::string> Vault::visualHiddenMediaIds(bool /*excluding*/) {
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  return cat_.catalog.hiddenMediaIds();
}

// Writes out pending changes, merges what the log folder has gained, then reloads the metadata if
// possible. The result says whether the merge or the reload changed something.
bool Vault::pull() {
  ensureOpen();
  // Metadata is reloaded only when no password or recovery change is running;
  // the next pull catches up.
  std::unique_lock metaLock(metadata_.changeMutex(), std::try_to_lock);
  // Taken after the change mutex, the same order as in changePassword() and generateRecovery(). As
  // that mutex is only tried, a pull does not wait for a slow key derivation.
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  try {
    log_.flushLocked();  // so that this device's pending changes reach the folder too
  } catch (const Error&) {
    // The flusher keeps retrying; reading what others wrote does not depend on it.
  }
  const VaultLog::MergeOutcome outcome = log_.mergeLogLocked(false);
  // Same reason as in finishOpen(): stamps merged from other devices may be ahead of the local
  // clock.
  log_.hlcLocked().observe(cat_.catalog.maxHlc());
  if (plans_.supersededAnchor()) {
    // Rebuilt elsewhere: once the new vault.pvlt is here, unlocking again opens the new vault.
    if (auto bytes = readMetadataFile(files_.dirFd(), false)) {
      try {
        const VaultMetadata disk = parseMetadata(*bytes);
        // Both tests are needed: a different vault id is not a rebuild of this vault, and an equal
        // epoch means the new metadata has not arrived yet. With keys at epoch 3, a file at epoch
        // 4 throws, while one at epoch 3 falls through to the return and a later pull looks again.
        if (disk.vaultId == cat_.keys->vaultId && disk.keyEpoch > cat_.keys->epoch) throw RebuiltElsewhereError();
      } catch (const DamagedError&) {
        // Partly written by a sync tool: look again next time.
      }
    }
    return outcome.changed;
  }
  // The lock test comes first, so the metadata is not reloaded while another thread is changing
  // it.
  const bool metaChanged = metaLock.owns_lock() && metadata_.reloadLocked();
  return outcome.changed || metaChanged;
}

// ---------------------------------------------------------------------------
// Content reads

namespace {

// The content of a live file item, looked up under the caller's shared lock.
ContentRef contentOf(const std::optional<catalog::ItemState>& item) {
  // hashEntry() and replaceBytes() call this just for its two checks, after which they may
  // dereference their item and know that it is a file.
  if (!item) throwNotFound();
  if (item->creation.isFolder) throw Error("item is a folder");
  return {FileKind::Object, PvfKind::Object, item->creation.fileId, item->creation.size};
}

}  // namespace

std::vector<std::uint8_t> Vault::readImage(std::string_view id) {
  ContentRef ref;
  std::shared_ptr<const Keys> keys;
  {
    std::shared_lock lock(cat_.mu);
    if (!cat_.keys) throwClosed();
    ref = contentOf(cat_.catalog.item(id));
    // Copied together with the reference, in one hold of the lock, so the two belong to the same
    // catalog state. The copy also keeps the keys alive if the vault closes during the read below.
    keys = cat_.keys;
  }
  // The flag asks for the whole content, so the 0, 0 range is not used as a range; readRange()
  // passes false together with real bounds.
  return files_.readContentFile(ref.folder, ref.kind, ref.fileId, ref.plainSize, 0, 0, true, keys);
}

std::vector<std::uint8_t> Vault::readRange(std::string_view id, std::uint64_t begin, std::uint64_t endExclusive) {
  ContentRef ref;
  std::shared_ptr<const Keys> keys;
  {
    std::shared_lock lock(cat_.mu);
    if (!cat_.keys) throwClosed();
    ref = contentOf(cat_.catalog.item(id));
    keys = cat_.keys;
  }
  return files_.readContentFile(ref.folder, ref.kind, ref.fileId, ref.plainSize, begin, endExclusive, false, keys);
}

// Serves both previews and thumbnails. An unknown item and an item without such a file both give
// nullopt, whereas readImage() throws for an unknown item; a file that is recorded but cannot be
// read still throws.
std::optional<std::vector<std::uint8_t>> Vault::readDerived(std::string_view id, bool thumbnail) {
  ContentRef ref;
  std::shared_ptr<const Keys> keys;
  {
    std::shared_lock lock(cat_.mu);
    if (!cat_.keys) throwClosed();
    const std::optional<catalog::ItemState> item = cat_.catalog.item(id);
    if (!item) return std::nullopt;
    if (thumbnail) {
      const catalog::Thumb& t = item->thumb.value;
      // An empty file id marks an item for which no thumbnail has been stored; previews follow the
      // same rule below.
      if (t.fileId.empty()) return std::nullopt;
      ref = {FileKind::Thumb, PvfKind::Thumbnail, t.fileId, t.size};
    } else {
      const catalog::Preview& p = item->preview.value;
      if (p.fileId.empty()) return std::nullopt;
      ref = {FileKind::Preview, PvfKind::Preview, p.fileId, p.size};
    }
    keys = cat_.keys;
  }
  return files_.readContentFile(ref.folder, ref.kind, ref.fileId, ref.plainSize, 0, 0, true, keys);
}

std::optional<std::vector<std::uint8_t>> Vault::readPreview(std::string_view id) { return readDerived(id, false); }

std::optional<std::vector<std::uint8_t>> Vault::readThumbnail(std::string_view id) { return readDerived(id, true); }

// Gives one entry per id, in the same order, so callers can match by position: if the second of
// three thumbnails is not here yet, the result is value, nullopt, value. The catalog lock is taken
// anew for each id, so changes may fall between entries, and errors other than the two caught
// below end the batch.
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

// Answers from the catalog alone, under one hold of the lock, without reading a file. An entry is
// nullopt when the item is unknown, when it has no thumbnail, or when its thumbnail was stored
// without a colour because it could not be decoded.
std::vector<std::optional<std::uint32_t>> Vault::thumbColors(std::span<const std::string> ids) {
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    const std::optional<catalog::ItemState> item = cat_.catalog.item(id);
    if (!item || item->thumb.value.fileId.empty())
      out.emplace_back();
    else
      out.push_back(item->thumb.value.colour);
  }
  return out;
}

// Only composes the path from the catalog entry; whether the file is present on this device is for
// hasObject() to tell.
std::string Vault::objectPath(std::string_view id) {
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  const ContentRef ref = contentOf(cat_.catalog.item(id));
  return files_.vaultDir() + "/objects/" + pvfFileName(ref.fileId);
}

// Unknown items and folders give false instead of an error. They are sorted out before
// contentOf(), which would throw for both, and the disk is looked at only after the lock is
// released.
bool Vault::hasObject(std::string_view id) {
  ContentRef ref;
  {
    std::shared_lock lock(cat_.mu);
    if (!cat_.keys) throwClosed();
    const std::optional<catalog::ItemState> item = cat_.catalog.item(id);
    if (!item || item->creation.isFolder) return false;
    ref = contentOf(item);
  }
  return files_.hasObjectFile(ref.fileId, ref.plainSize);
}

// Returns the digest recorded when the content was written; the file is neither read nor compared
// with it.
std::string Vault::hashEntry(std::string_view id) {
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  const std::optional<catalog::ItemState> item = cat_.catalog.item(id);
  contentOf(item);
  return item->creation.sha256;
}

Vault::ContentStream Vault::openContentStream(std::string_view id) {
  ContentRef ref;
  std::string name;
  std::shared_ptr<const Keys> keys;
  {
    std::shared_lock lock(cat_.mu);
    if (!cat_.keys) throwClosed();
    const std::optional<catalog::ItemState> item = cat_.catalog.item(id);
    ref = contentOf(item);
    // Taken in the same hold of the lock as the reference, so a concurrent rename or replacement
    // cannot pair the name with other content.
    name = item->name.value;
    keys = cat_.keys;
  }
  // The catalog keeps the id as hex text while the reader needs it in parsed form, so an entry
  // that does not parse is reported as damage before a file is opened.
  const auto fileId = parseIdHex(ref.fileId);
  if (!fileId) throw DamagedError("catalog entry is damaged");
  return {std::move(name), PvfReader::open(files_.folderFd(ref.folder), pvfFileName(ref.fileId),
                                           files_.safeLabel(dataFolderName(ref.folder), ref.fileId), keys->fileMaster,
                                           ref.kind, *fileId, ref.plainSize)};
}

std::optional<std::vector<std::uint8_t>> Vault::getNamedBlob(std::string_view name) {
  ContentRef ref;
  std::shared_ptr<const Keys> keys;
  {
    std::shared_lock lock(cat_.mu);
    if (!cat_.keys) throwClosed();
    const auto blob = cat_.catalog.blob(name);
    if (!blob) return std::nullopt;
    ref = {FileKind::Object, PvfKind::Blob, blob->fileId, blob->size};
    keys = cat_.keys;
  }
  return files_.readContentFile(ref.folder, ref.kind, ref.fileId, ref.plainSize, 0, 0, true, keys);
}

// ---------------------------------------------------------------------------
// Writes

std::string Vault::importBytes(std::string_view parentId, std::string_view name, std::span<const std::uint8_t> bytes,
                               std::uint64_t originMs, std::int32_t latE6, std::int32_t lonE6,
                               std::uint8_t originKind) {
  checkItemName(name);
  return writeUnderStableKey([&] {
    // Fetched inside the callable, so each run of it encrypts with the keys current at that time.
    // The file is written before the log mutex is taken, which keeps a large import from blocking
    // other changes.
    const auto keys = keysOrThrow();
    const PreparedFile file = files_.writeContentFile(files_.objectsFd(), PvfKind::Object, bytes, keys);
    try {
      Jobs::step(testing::JobStep::WriteCommit);
      std::lock_guard lock(log_.mutex());
      if (closed_.load() || !cat_.keys) throwClosed();
      // A pointer comparison is enough, because a change of keys installs another object. Without
      // it the catalog could name a file encrypted under keys that are no longer in use.
      if (cat_.keys != keys) throw KeyChangedDuringWrite{};
      ensureFolderOrRoot(parentId);
      catalog::CreateItemOp op;
      // The item takes the id of its content file. That is why replaceBytes(), which writes a new
      // file, has to move the item to a new id.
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
      log_.commitLocked(std::move(bodies), Durability::Sealed);
    } catch (...) {
      // Reached for every failure after the file was written, a changed key included. No operation
      // names the file then, so it would otherwise stay behind unused.
      files_.dropContentFile(file);
      throw;
    }
    return file.fileId;
  });
}

std::string Vault::createFolder(std::string_view parentId, std::string_view name) {
  checkItemName(name);
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  ensureFolderOrRoot(parentId);
  catalog::CreateItemOp op;
  // A folder has no content file to take an id from, so it gets a random one.
  op.item.id = randomIdHex();
  op.item.isFolder = true;
  op.item.addedMs = wallMs();
  op.item.originKind = kAppOriginKind;
  op.item.epoch = cat_.keys->epoch;
  op.parent = std::string(parentId);
  // The free name is chosen and committed under one hold of the mutex, so no other local change
  // can take it in between.
  op.name = cat_.catalog.uniqueName(parentId, name, true, "");
  // Copied now, because op is moved into the batch below.
  const std::string id = op.item.id;
  std::vector<OpBody> bodies;
  bodies.emplace_back(std::move(op));
  log_.commitLocked(std::move(bodies), Durability::Sealed);
  return id;
}

// Writes tombstones for the item, everything beneath it and the live photo partners of those
// items, in one batch. No content file is removed here. Deleting something already gone counts as
// success.
void Vault::deleteItem(std::string_view id) {
  if (id.empty()) throw InvalidArgumentError("the root folder cannot be deleted");
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  if (!cat_.catalog.isLive(id)) return;  // already gone
  std::vector<std::string> ids = cat_.catalog.subtreeIds(id);
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  // Fixes the end of the loop before partners are appended. With a subtree {A, B} where B has
  // partner C elsewhere, ids grows to {A, B, C} but only A and B are examined; seen keeps a
  // partner inside the subtree from being listed twice.
  const std::size_t own = ids.size();
  for (std::size_t i = 0; i < own; ++i) {
    const std::optional<catalog::ItemState> item = cat_.catalog.item(ids[i]);
    if (!item) continue;
    const std::string& partner = item->creation.livePartnerId;
    if (!partner.empty() && cat_.catalog.isLive(partner) && seen.insert(partner).second) ids.push_back(partner);
  }
  std::vector<OpBody> bodies;
  bodies.reserve(ids.size());
  for (std::string& each : ids) bodies.emplace_back(catalog::TombstoneOp{std::move(each)});
  log_.commitLocked(std::move(bodies), Durability::Sealed);
}

void Vault::rename(std::string_view id, std::string_view name) {
  checkItemName(name);
  if (id.empty()) throw InvalidArgumentError("the root folder cannot be renamed");
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  liveItemOrThrow(id);
  std::vector<OpBody> bodies;
  bodies.emplace_back(catalog::SetNameOp{std::string(id), std::string(name)});
  log_.commitLocked(std::move(bodies), Durability::Sealed);
}

// Returns the folder the item came from, which lets a caller move it back, or nullopt when it was
// already in the target and nothing was written.
std::optional<std::string> Vault::moveWithOrigin(std::string_view id, std::string_view parentId,
                                                 const std::optional<std::string>& expectedParentId) {
  if (id.empty()) throw InvalidArgumentError("the root folder cannot be moved");
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  const catalog::ItemState& item = liveItemOrThrow(id);
  const std::optional<std::string> current = cat_.catalog.parentOf(id);
  if (!current) throwNotFound();
  // Tested before the check for an unnecessary move: with the item in B, A expected and B as
  // target, this throws instead of reporting that nothing had to be done.
  if (expectedParentId && *expectedParentId != *current) throw Error("item is not in the expected folder");
  if (*current == parentId) return std::nullopt;
  ensureFolderOrRoot(parentId);
  // Moving A into its own child B would leave A under B and B under A, with neither reachable from
  // the root. Giving A itself as target is caught as well.
  if (cat_.catalog.isSelfOrDescendant(parentId, id))
    throw Error("a folder cannot be moved into itself or one of its subfolders");
  std::vector<OpBody> bodies;
  bodies.emplace_back(catalog::SetParentOp{std::string(id), std::string(parentId)});
  // A live photo's motion part travels with its still.
  const std::string& partner = item.creation.livePartnerId;
  if (!partner.empty() && cat_.catalog.isLive(partner))
    bodies.emplace_back(catalog::SetParentOp{partner, std::string(parentId)});
  log_.commitLocked(std::move(bodies), Durability::Sealed);
  return current;
}

// Returns false for the root, an unknown item, a file or a folder with children. The test and the
// tombstone share one hold of the mutex, so no local change can put an item into the folder
// between them.
bool Vault::removeEmptyFolder(std::string_view id) {
  if (id.empty()) return false;
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  const std::optional<catalog::ItemState> item = cat_.catalog.item(id);
  if (!item || !item->creation.isFolder || !cat_.catalog.childIds(id).empty()) return false;
  std::vector<OpBody> bodies;
  bodies.emplace_back(catalog::TombstoneOp{std::string(id)});
  log_.commitLocked(std::move(bodies), Durability::Sealed);
  return true;
}

// Returns the new id, which callers must use from then on.
std::string Vault::replaceBytes(std::string_view id, std::span<const std::uint8_t> bytes) {
  return writeUnderStableKey([&] {
    const auto keys = keysOrThrow();
    {
      // Fail before writing anything when the item cannot be replaced.
      std::shared_lock lock(cat_.mu);
      const std::optional<catalog::ItemState> item = cat_.catalog.item(id);
      contentOf(item);
      if (item->creation.isMotionPart) throw Error("the motion part of a live photo cannot be replaced");
    }
    const PreparedFile file = files_.writeContentFile(files_.objectsFd(), PvfKind::Object, bytes, keys);
    try {
      Jobs::step(testing::JobStep::WriteCommit);
      std::lock_guard lock(log_.mutex());
      if (closed_.load() || !cat_.keys) throwClosed();
      if (cat_.keys != keys) throw KeyChangedDuringWrite{};
      // Looked up again because the item may have been deleted or edited while the file was being
      // written; using this later state keeps a rename made meanwhile.
      const std::optional<catalog::ItemState> item = cat_.catalog.item(id);
      contentOf(item);
      // The item moves to a new id with its registers; thumbnail and
      // preview belong to the old content and are made again by the App.
      catalog::ItemCreation moved = item->creation;
      moved.id = file.fileId;
      moved.fileId = file.fileId;
      moved.size = file.plainSize;
      moved.sha256 = file.sha256;
      // The new file was encrypted under these keys, so the old item's epoch must not be carried
      // over.
      moved.epoch = keys->epoch;
      std::vector<OpBody> bodies;
      bodies.emplace_back(catalog::rekeyedItem(*item, std::move(moved)));
      log_.commitLocked(std::move(bodies), Durability::Sealed);
    } catch (...) {
      files_.dropContentFile(file);
      throw;
    }
    return file.fileId;
  });
}

void Vault::setHidden(std::span<const std::string> ids, bool hidden) {
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  std::vector<OpBody> bodies;
  for (const std::string& id : ids) {
    // The root and items no longer live are skipped silently, so one stale id in a selection does
    // not stop the others; setCaption() and setGeo() throw for such an item instead.
    if (!id.empty() && cat_.catalog.isLive(id)) bodies.emplace_back(catalog::SetHiddenOp{id, hidden});
  }
  log_.commitLocked(std::move(bodies), Durability::Sealed);
}

void Vault::setCaption(std::string_view id, std::string_view caption) {
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  liveItemOrThrow(id);
  std::vector<OpBody> bodies;
  bodies.emplace_back(catalog::SetCaptionOp{std::string(id), std::string(caption)});
  log_.commitLocked(std::move(bodies), Durability::Sealed);
}

void Vault::setGeo(std::string_view id, std::int32_t latE6, std::int32_t lonE6) {
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  liveItemOrThrow(id);
  std::vector<OpBody> bodies;
  bodies.emplace_back(catalog::SetGeoOp{std::string(id), {latE6, lonE6}});
  log_.commitLocked(std::move(bodies), Durability::Sealed);
}

// A vault already closed on entry throws, but an Error raised inside the try comes back as a
// result whose ok is not set. Skipped entries are no failure: of five entries with one deleted and
// one malformed, updated is 3 and ok is true.
GeoSetResult Vault::setGeoMany(std::span<const GeoSet> items) {
  ensureOpen();
  GeoSetResult result;
  try {
    std::lock_guard lock(log_.mutex());
    if (closed_.load() || !cat_.keys) throwClosed();
    std::vector<OpBody> bodies;
    for (const GeoSet& g : items) {
      if (g.id.empty() || !cat_.catalog.isLive(g.id)) continue;  // deleted meanwhile
      // The stamp in the check below serves only to form a complete operation for validateOp();
      // commitLocked() receives just the bodies.
      OpBody body = catalog::SetGeoOp{g.id, {g.latE6, g.lonE6}};
      // A malformed entry is left out instead of failing the batch.
      if (catalog::validateOp(Op{catalog::Stamp{1, deviceId_}, body})) continue;
      bodies.push_back(std::move(body));
    }
    // Counted before the batch is moved away, but reported only after the commit has succeeded.
    const auto written = static_cast<std::uint32_t>(bodies.size());
    log_.commitLocked(std::move(bodies), Durability::Grouped);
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
      // An early test that spares the encryption and the file write for an item already gone. It
      // is repeated under the log mutex, as the item may be deleted meanwhile.
      std::shared_lock lock(cat_.mu);
      if (!cat_.catalog.isLive(id)) throwNotFound();
    }
    // Decoded before any lock is taken, as it visits every pixel. An image that cannot be decoded
    // is still stored, only without a colour.
    const std::optional<std::uint32_t> colour = thumbnail ? webpThumbnailColour(webp) : std::nullopt;
    const PreparedFile file = files_.writeContentFile(thumbnail ? files_.thumbsFd() : files_.previewsFd(),
                                                      thumbnail ? PvfKind::Thumbnail : PvfKind::Preview, webp, keys);
    try {
      Jobs::step(testing::JobStep::WriteCommit);
      std::lock_guard lock(log_.mutex());
      if (closed_.load() || !cat_.keys) throwClosed();
      if (cat_.keys != keys) throw KeyChangedDuringWrite{};
      liveItemOrThrow(id);
      std::vector<OpBody> bodies;
      if (thumbnail)
        bodies.emplace_back(catalog::SetThumbOp{std::string(id), {file.fileId, file.plainSize, colour}});
      else
        bodies.emplace_back(catalog::SetPreviewOp{std::string(id), {file.fileId, file.plainSize}});
      // Grouped, where an import uses Sealed: a thumbnail or preview can be made again from the
      // original, so it does not need the stronger guarantee.
      log_.commitLocked(std::move(bodies), Durability::Grouped);
    } catch (...) {
      files_.dropContentFile(file);
      throw;
    }
  });
}

void Vault::setThumbnail(std::string_view id, std::span<const std::uint8_t> webp) { setDerivedFile(id, webp, true); }

void Vault::setPreview(std::string_view id, std::span<const std::uint8_t> webp) { setDerivedFile(id, webp, false); }

void Vault::putNamedBlob(std::string_view name, std::span<const std::uint8_t> bytes) {
  if (name.empty()) throw InvalidArgumentError("blob name must not be empty");
  writeUnderStableKey([&] {
    const auto keys = keysOrThrow();
    // Goes into the objects folder beside item content; the kind tells them apart, and
    // getNamedBlob() must read with the same one.
    const PreparedFile file = files_.writeContentFile(files_.objectsFd(), PvfKind::Blob, bytes, keys);
    try {
      Jobs::step(testing::JobStep::WriteCommit);
      std::lock_guard lock(log_.mutex());
      if (closed_.load() || !cat_.keys) throwClosed();
      if (cat_.keys != keys) throw KeyChangedDuringWrite{};
      std::vector<OpBody> bodies;
      bodies.emplace_back(catalog::BlobPutOp{std::string(name), {file.fileId, file.plainSize}});
      log_.commitLocked(std::move(bodies), Durability::Grouped);
    } catch (...) {
      files_.dropContentFile(file);
      throw;
    }
  });
}

void Vault::deleteNamedBlob(std::string_view name) {
  std::lock_guard lock(log_.mutex());
  if (closed_.load() || !cat_.keys) throwClosed();
  // An unknown name returns early, so no needless operation is written to the log.
  if (!cat_.catalog.blob(name)) return;
  std::vector<OpBody> bodies;
  bodies.emplace_back(catalog::BlobDeleteOp{std::string(name)});
  log_.commitLocked(std::move(bodies), Durability::Grouped);
}

}  // namespace nla
