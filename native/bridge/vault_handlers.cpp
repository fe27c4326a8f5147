/*
 * Keeps the object behind an AppVault handle and connects App's calls for opening, reading,
 * changing and playing vault content to it. Opening or resetting wraps a Vault in an OpenVault
 * under a counted handle. Later calls mostly reach the Vault through vaultOf, and toWire turns its
 * records into the bridge's. Play URLs go through OpenVault instead, because they must end with
 * the vault: closing first bars new URLs, then releases the issued ones, then closes the vault. A
 * handle dropped without a close gets the same release, with the vault closed by a pool task.
 */
#include "vault_handlers.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proxy/media_proxy.h"
#include "proxy/pvf_media_source.h"
#include "storage/errors.h"
#include "storage/pvf.h"
#include "vault/vault.h"

namespace nla::bridge {

namespace {

// ---------------------------------------------------------------- secrets

// ---------------------------------------------------------------- the handle's object

// What an AppVault handle holds: the open vault and the media proxy URLs
// issued for it. Lives while App's handle or any call holds a reference,
// also after close(); calls after close() fail with "vault is closed".
class OpenVault {
 public:
  // Each open vault gets its own owner name for the proxy, "vault-1", then "vault-2" and so on, so
  // releasing the URLs of one leaves the others playing, even when both have the same folder open.
  explicit OpenVault(std::unique_ptr<Vault> vault)
      : vault_(std::move(vault)), proxyOwner_("vault-" + std::to_string(nextOwner_.fetch_add(1))) {}

  // After close() only the release is repeated, so releaseOwner has to accept an owner with
  // nothing left. Otherwise the task takes the vault itself and not `this`, which is gone by the
  // time it runs. The shared_ptr keeps the lambda copyable, which a unique_ptr would not.
  ~OpenVault() {
    MediaProxy::instance().releaseOwner(proxyOwner_);
    if (!vault_ || vault_->isClosed()) return;
    // Dropped without close(): closing flushes and syncs files, so it runs
    // on the pool rather than on the thread that let go of the handle (App's
    // UI thread when it disposes it). When the pool is gone the task is
    // dropped, which closes the vault here.
    Runtime::submit([vault = std::shared_ptr<Vault>(std::move(vault_))] { vault->close(); });
  }

  OpenVault(const OpenVault&) = delete;
  OpenVault& operator=(const OpenVault&) = delete;

  // Stays valid after close(), since the closed Vault is kept and refuses calls itself. The
  // reference is good only as long as someone holds the handle.
  Vault& vault() const { return *vault_; }

  // Stops the vault's proxy URLs, then closes the vault. Never throws.
  void close() noexcept {
    {
      // The flag has to be set before the URLs are released. A playUrl that got the lock earlier
      // has registered its URL by now, and the release below takes it; one that comes later sees
      // the flag and throws. The other order would let a URL slip in between.
      std::lock_guard lock(proxyMutex_);
      proxyClosed_ = true;
    }
    MediaProxy::instance().releaseOwner(proxyOwner_);
    vault_->close();
  }

  // The content is opened before the lock is taken, so a slow file does not hold up close(). If
  // the vault is closed meanwhile, the check below throws and the source goes away with its
  // reader.
  std::string playUrl(std::string_view id) {
    Vault::ContentStream content = vault_->openContentStream(id);
    auto source = std::make_shared<PvfMediaSource>(std::move(content.reader));
    // Registration and close() exclude each other, so no URL outlives close().
    std::lock_guard lock(proxyMutex_);
    if (proxyClosed_) throw Error("vault is closed");
    // The callback returns the same source each time, so all requests for this URL share one
    // reader. Its shared_ptr keeps the source alive as long as the proxy keeps the callback. Only
    // the reader was moved out of `content`, so the name is still there to use.
    return MediaProxy::instance().registerUrl(
        proxyOwner_, [source]() -> std::shared_ptr<MediaSource> { return source; }, content.name);
  }

  // Unknown, foreign and already released URLs are ignored.
  void releasePlay(std::string_view url) noexcept { MediaProxy::instance().release(url); }

  // Registers nothing, so it asks the vault itself and needs no lock. The proxy is one instance
  // shared by all open vaults.
  bool ensureMediaProxy() {
    if (vault_->isClosed()) throw Error("vault is closed");
    return MediaProxy::instance().ensureRunning();
  }

 private:
  // Atomic because vaults may be opened on several threads at once.
  static inline std::atomic<std::uint64_t> nextOwner_{1};

  std::unique_ptr<Vault> vault_;
  const std::string proxyOwner_;
  // Covers the flag together with the registration in playUrl; guarding the flag alone would not
  // keep the two in step.
  std::mutex proxyMutex_;
  bool proxyClosed_ = false;
};

// The type must be the one makeHandle stores, so the two change together.
OpenVault& openVault(const AppVaultHandle& self) { return self.get<OpenVault>(); }

AppVaultHandle makeHandle(std::unique_ptr<Vault> vault) {
  return AppVaultHandle::make(std::make_shared<OpenVault>(std::move(vault)));
}

// ---------------------------------------------------------------- records

VaultItem toWire(nla::VaultItem&& item) {
  // Inside this namespace the plain name is the bridge's record, hence nla:: for the vault's. The
  // values follow the field order of the bridge record, and neighbours of one type, such as latE6
  // and lonE6, could be swapped without a compile error.
  return VaultItem{item.hidden, item.hiddenMark, std::move(item.id),     std::move(item.name),          item.isFolder,
                   item.size,   item.addedMs,    item.originMs,          std::move(item.livePartnerId), item.latE6,
                   item.lonE6,  item.originKind, std::move(item.caption)};
}

// Empties the vault's list by moving its strings and keeps the order, so positions mean the same
// to App.
std::vector<VaultItem> toWire(std::vector<nla::VaultItem>&& items) {
  std::vector<VaultItem> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(toWire(std::move(item)));
  return out;
}

std::vector<CatalogQuerySection> toWire(const std::vector<nla::CatalogQuerySection>& sections) {
  std::vector<CatalogQuerySection> out;
  out.reserve(sections.size());
  for (const auto& s : sections) out.push_back({s.firstIndex, s.timeMs});
  return out;
}

CatalogQueryOpen toWire(nla::CatalogQueryOpen&& open) {
  return {open.queryId, open.total, toWire(open.monthSections), toWire(open.yearSections)};
}

// A match carries its score beside the item, while candidates go over as plain items.
VaultNameSearch toWire(nla::VaultNameSearch&& search) {
  VaultNameSearch out;
  out.matches.reserve(search.matches.size());
  for (auto& m : search.matches) out.matches.push_back({toWire(std::move(m.item)), m.score});
  out.candidates = toWire(std::move(search.candidates));
  return out;
}

}  // namespace

// The way in for handlers in other files as well. The reference is borrowed: handlers take the
// handle by value, which holds the vault for the length of the call even if App lets go of it.
Vault& vaultOf(const AppVaultHandle& self) { return openVault(self).vault(); }

void installVaultHandlers(Handlers& h) {
  // ---- lifetime
  h.appVaultOpen = [](AppVaultOpenArgs a) {
    // The guard is in place before the vault is opened, so it also covers an open that throws. An
    // absent tier unlocks an existing vault and a present one creates it: the request ends in 00
    // for the first and in 01 01 00 00 00 for creating with tier 1.
    WipeOnExit wipe(a.password);
    return makeHandle(Vault::open(a.vaultDir, a.password, a.deviceId, a.localStateDir, a.createKdfTier));
  };
  h.appVaultResetWithRecovery = [](AppVaultResetWithRecoveryArgs a) {
    // Both secrets are guarded before the vault sees either. As with open, the result is a new
    // handle with its own OpenVault.
    WipeOnExit wipeCode(a.recoveryCode);
    WipeOnExit wipePassword(a.newPassword);
    return makeHandle(Vault::resetWithRecovery(a.vaultDir, a.recoveryCode, a.newPassword, a.deviceId, a.localStateDir));
  };
  // Goes through OpenVault and not straight to Vault::close, which would leave the play URLs
  // registered.
  h.appVaultClose = [](AppVaultHandle self) { openVault(self).close(); };

  // ---- password and recovery
  h.appVaultChangePassword = [](AppVaultHandle self, AppVaultChangePasswordArgs a) {
    WipeOnExit wipeOld(a.oldPassword);
    WipeOnExit wipeNew(a.newPassword);
    vaultOf(self).changePassword(a.oldPassword, a.newPassword);
  };
  h.appVaultVerifyPassword = [](AppVaultHandle self, AppVaultVerifyPasswordArgs a) {
    WipeOnExit wipe(a.password);
    vaultOf(self).verifyPassword(a.password);
  };
  h.appVaultGenerateRecovery = [](AppVaultHandle self) { return vaultOf(self).generateRecovery(); };
  h.appVaultHasRecovery = [](AppVaultHandle self) { return vaultOf(self).hasRecovery(); };
  h.appVaultLogDamage = [](AppVaultHandle self) {
    std::vector<IntegrityIssueInfo> out;
    for (Vault::IntegrityIssue& i : vaultOf(self).logDamage())
      out.push_back({std::move(i.id), std::move(i.detail), i.missing, i.derived});
    return out;
  };

  // ---- catalog reads
  h.appVaultList = [](AppVaultHandle self, AppVaultListArgs a) { return toWire(vaultOf(self).list(a.parentId)); };
  h.appVaultListVisible = [](AppVaultHandle self, AppVaultListVisibleArgs a) {
    return toWire(vaultOf(self).listVisible(a.parentId, a.hiddenMode));
  };
  h.appVaultGetMany = [](AppVaultHandle self, AppVaultGetManyArgs a) { return toWire(vaultOf(self).getMany(a.ids)); };
  h.appVaultGetManyVisible = [](AppVaultHandle self, AppVaultGetManyVisibleArgs a) {
    return toWire(vaultOf(self).getManyVisible(a.ids, a.hiddenMode));
  };
  h.appVaultSearchNames = [](AppVaultHandle self, AppVaultSearchNamesArgs a) {
    // Without a limit the search is uncapped. The test is for presence, so a limit of 0 is passed
    // on as 0.
    const std::size_t limit = a.limit ? std::size_t(*a.limit) : SIZE_MAX;
    return toWire(vaultOf(self).searchNames(a.parentId, a.query, a.media, a.hiddenMode, limit));
  };
  // Returns the queryId that the page and index calls below need, until closeCatalogQuery ends it.
  // For UTC-5 the offset arrives as D4 FE FF FF, which is 4294966996 unsigned, and the cast turns
  // it into -300.
  h.appVaultOpenCatalogQuery = [](AppVaultHandle self, AppVaultOpenCatalogQueryArgs a) {
    const nla::CatalogQueryFilter filter{a.filter.media, a.filter.geoOnly, a.filter.hiddenMode};
    // The offset travels as the low 32 bits of a signed number of minutes.
    const auto offset = static_cast<std::int32_t>(a.tzOffsetMinutes);
    return toWire(vaultOf(self).openCatalogQuery(filter, a.useOriginTime, offset, a.forGallery));
  };
  h.appVaultCatalogQueryPage = [](AppVaultHandle self, AppVaultCatalogQueryPageArgs a) {
    return toWire(vaultOf(self).catalogQueryPage(a.queryId, a.offset, a.count));
  };
  h.appVaultCatalogQueryPageIds = [](AppVaultHandle self, AppVaultCatalogQueryPageIdsArgs a) {
    return vaultOf(self).catalogQueryPageIds(a.queryId, a.offset, a.count);
  };
  h.appVaultCatalogQueryIndex = [](AppVaultHandle self, AppVaultCatalogQueryIndexArgs a) {
    return vaultOf(self).catalogQueryIndex(a.queryId, a.id);
  };
  h.appVaultCloseCatalogQuery = [](AppVaultHandle self, AppVaultCloseCatalogQueryArgs a) {
    vaultOf(self).closeCatalogQuery(a.queryId);
  };
  h.appVaultVisibilityRevision = [](AppVaultHandle self) { return vaultOf(self).visibilityRevision(); };
  h.appVaultVisualHiddenMediaIds = [](AppVaultHandle self, AppVaultVisualHiddenMediaIdsArgs a) {
    return vaultOf(self).visualHiddenMediaIds(a.excluding);
  };
  h.appVaultPull = [](AppVaultHandle self) { return vaultOf(self).pull(); };

  // ---- content reads
  h.appVaultReadImage = [](AppVaultHandle self, AppVaultReadImageArgs a) { return vaultOf(self).readImage(a.id); };
  h.appVaultReadRange = [](AppVaultHandle self, AppVaultReadRangeArgs a) {
    return vaultOf(self).readRange(a.id, a.start, a.end);
  };
  h.appVaultReadPreview = [](AppVaultHandle self, AppVaultReadPreviewArgs a) {
    return vaultOf(self).readPreview(a.id);
  };
  h.appVaultReadThumbnail = [](AppVaultHandle self, AppVaultReadThumbnailArgs a) {
    return vaultOf(self).readThumbnail(a.id);
  };
  h.appVaultReadThumbnails = [](AppVaultHandle self, AppVaultReadThumbnailsArgs a) {
    return vaultOf(self).readThumbnails(a.ids);
  };
  h.appVaultThumbColors = [](AppVaultHandle self, AppVaultThumbColorsArgs a) {
    return vaultOf(self).thumbColors(a.ids);
  };
  h.appVaultObjectPath = [](AppVaultHandle self, AppVaultObjectPathArgs a) { return vaultOf(self).objectPath(a.id); };
  h.appVaultHasObject = [](AppVaultHandle self, AppVaultHasObjectArgs a) { return vaultOf(self).hasObject(a.id); };
  h.appVaultHashEntry = [](AppVaultHandle self, AppVaultHashEntryArgs a) { return vaultOf(self).hashEntry(a.id); };

  // ---- media proxy
  h.appVaultPlayUrl = [](AppVaultHandle self, AppVaultPlayUrlArgs a) { return openVault(self).playUrl(a.id); };
  h.appVaultReleasePlay = [](AppVaultHandle self, AppVaultReleasePlayArgs a) { openVault(self).releasePlay(a.url); };
  h.appVaultEnsureMediaProxy = [](AppVaultHandle self) { return openVault(self).ensureMediaProxy(); };

  // ---- named blobs
  h.appVaultGetNamedBlob = [](AppVaultHandle self, AppVaultGetNamedBlobArgs a) {
    return vaultOf(self).getNamedBlob(a.name);
  };
  h.appVaultPutNamedBlob = [](AppVaultHandle self, AppVaultPutNamedBlobArgs a) {
    // The buffer is cleared when the handler ends, so the vault must be done with the bytes on
    // return and may not keep a view of them. The same holds for the other handlers below that
    // guard `bytes`.
    WipeOnExit wipe(a.bytes);
    vaultOf(self).putNamedBlob(a.name, a.bytes);
  };
  h.appVaultDeleteNamedBlob = [](AppVaultHandle self, AppVaultDeleteNamedBlobArgs a) {
    vaultOf(self).deleteNamedBlob(a.name);
  };

  // ---- single-item writes
  h.appVaultImportBytes = [](AppVaultHandle self, AppVaultImportBytesArgs a) {
    WipeOnExit wipe(a.bytes);
    return vaultOf(self).importBytes(a.parentId, a.name, a.bytes, a.originMs, a.latE6, a.lonE6, a.originKind);
  };
  h.appVaultCreateFolder = [](AppVaultHandle self, AppVaultCreateFolderArgs a) {
    return vaultOf(self).createFolder(a.parentId, a.name);
  };
  h.appVaultDelete = [](AppVaultHandle self, AppVaultDeleteArgs a) { vaultOf(self).deleteItem(a.id); };
  h.appVaultRename = [](AppVaultHandle self, AppVaultRenameArgs a) { vaultOf(self).rename(a.id, a.name); };
  h.appVaultMoveWithOrigin = [](AppVaultHandle self, AppVaultMoveWithOriginArgs a) {
    return vaultOf(self).moveWithOrigin(a.id, a.parentId, a.expectedParentId);
  };
  h.appVaultRemoveEmptyFolder = [](AppVaultHandle self, AppVaultRemoveEmptyFolderArgs a) {
    return vaultOf(self).removeEmptyFolder(a.id);
  };
  h.appVaultReplaceBytes = [](AppVaultHandle self, AppVaultReplaceBytesArgs a) {
    WipeOnExit wipe(a.bytes);
    return vaultOf(self).replaceBytes(a.id, a.bytes);
  };
  h.appVaultSetHidden = [](AppVaultHandle self, AppVaultSetHiddenArgs a) { vaultOf(self).setHidden(a.ids, a.hidden); };
  h.appVaultSetCaption = [](AppVaultHandle self, AppVaultSetCaptionArgs a) {
    vaultOf(self).setCaption(a.id, a.caption);
  };
  h.appVaultSetGeo = [](AppVaultHandle self, AppVaultSetGeoArgs a) { vaultOf(self).setGeo(a.id, a.latE6, a.lonE6); };
  h.appVaultSetGeoMany = [](AppVaultHandle self, AppVaultSetGeoManyArgs a) {
    // The bridge and the vault each have their own GeoSet and GeoSetResult, so the list is rebuilt
    // on the way in and the result on the way out. The ids are moved, which leaves a.items
    // unusable afterwards.
    std::vector<nla::GeoSet> items;
    items.reserve(a.items.size());
    for (auto& g : a.items) items.push_back({std::move(g.id), g.latE6, g.lonE6});
    const nla::GeoSetResult result = vaultOf(self).setGeoMany(items);
    return GeoSetResult{result.updated, result.ok};
  };
  h.appVaultSetThumbnail = [](AppVaultHandle self, AppVaultSetThumbnailArgs a) {
    WipeOnExit wipe(a.bytes);
    vaultOf(self).setThumbnail(a.id, a.bytes);
  };
  h.appVaultSetPreview = [](AppVaultHandle self, AppVaultSetPreviewArgs a) {
    WipeOnExit wipe(a.bytes);
    vaultOf(self).setPreview(a.id, a.bytes);
  };
}

}  // namespace nla::bridge
