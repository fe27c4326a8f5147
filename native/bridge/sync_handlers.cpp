/*
 * Connects the bridge's calls on kept photo originals and on sync support to the open vault. Each
 * handler gets the decoded handle, reaches the vault through vaultOf and returns a plain value or
 * a bridge record for the reply. The handlers keep no state, so the rules on ids, paths and
 * generations stay in the vault, whose exceptions pass through unchanged.
 */
#include "sync_handlers.h"

#include <string>
#include <utility>
#include <vector>

#include "storage/secure_memory.h"
#include "vault/vault.h"
#include "vault_handlers.h"

namespace nla::bridge {

void installSyncHandlers(Handlers& h) {
  // ---- kept originals
  h.appVaultOptimizePhotoRecoverable = [](AppVaultHandle self, AppVaultOptimizePhotoRecoverableArgs a) {
    // Holds a reference, so it clears the argument itself and not a copy. As a destructor it runs
    // after the result is made and also when the vault throws.
    struct Wipe {
      std::vector<std::uint8_t>& bytes;
      ~Wipe() { secureWipe(bytes); }
    } wipe{a.bytes};
    return vaultOf(self).optimizePhotoRecoverable(a.id, a.sourceHash, a.bytes);
  };
  h.appVaultPhotoRecoveries = [](AppVaultHandle self) {
    std::vector<PhotoRecoveryInfo> out;
    // The braces follow the field order of PhotoRecoveryInfo. Swapping the two ids or the two
    // sizes would still compile.
    for (auto& r : vaultOf(self).photoRecoveries())
      out.push_back({std::move(r.recoveryId), std::move(r.itemId), r.originalSize, r.optimizedSize, r.intact});
    return out;
  };
  h.appVaultDiscardPhotoOriginal = [](AppVaultHandle self, AppVaultDiscardPhotoOriginalArgs a) {
    vaultOf(self).discardPhotoOriginal(a.recoveryId, a.backupDigest);
  };
  h.appVaultRestorePhotoOriginal = [](AppVaultHandle self, AppVaultRestorePhotoOriginalArgs a) {
    return vaultOf(self).restorePhotoOriginal(a.recoveryId);
  };

  // ---- sync support
  h.appVaultSyncNamespace = [](AppVaultHandle self, AppVaultSyncNamespaceArgs a) {
    return vaultOf(self).syncNamespace(a.channel);
  };
  h.appVaultSyncGcPlans = [](AppVaultHandle self) {
    std::vector<SyncGcPlan> out;
    for (auto& p : vaultOf(self).syncGcPlans()) out.push_back({std::move(p.anchorPath), std::move(p.obsoletePaths)});
    return out;
  };
  h.appVaultSyncExpectedDataLimits = [](AppVaultHandle self, AppVaultSyncExpectedDataLimitsArgs a) {
    return vaultOf(self).syncExpectedDataLimits(a.paths);
  };
  h.appVaultSyncAcceptedControlPaths = [](AppVaultHandle self, AppVaultSyncAcceptedControlPathsArgs a) {
    return vaultOf(self).syncAcceptedControlPaths(a.paths);
  };
  h.appVaultSyncVerifyDataFile = [](AppVaultHandle self, AppVaultSyncVerifyDataFileArgs a) {
    // App reads the verdict as a number: 0 intact, 1 damaged, 2 not a file the catalog uses.
    // Renumbering the vault's values would change its meaning there.
    return static_cast<std::uint8_t>(vaultOf(self).syncVerifyDataFile(a.path, a.file));
  };
  h.appVaultMetadataGeneration = [](AppVaultHandle self) { return vaultOf(self).metadataGeneration(); };
  h.appVaultAuthenticatedMetadataGeneration = [](AppVaultHandle self, AppVaultAuthenticatedMetadataGenerationArgs a) {
    return vaultOf(self).authenticatedMetadataGeneration(a.snapshot);
  };
  h.appVaultLegacyMetadataMigrationReady = [](AppVaultHandle self) {
    return vaultOf(self).legacyMetadataMigrationReady();
  };
  h.appVaultAdoptMetadata = [](AppVaultHandle self, AppVaultAdoptMetadataArgs a) {
    return vaultOf(self).adoptMetadata(a.snapshot);
  };
}

}  // namespace nla::bridge
