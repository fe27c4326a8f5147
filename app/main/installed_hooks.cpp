/*
 * Tells which hooks and services are still empty once start-up has wired the rooms together.
 * hookEntries pairs the name of each hook with a small test, and hooksLeftEmpty collects the names
 * whose test fails; servicesLeftEmpty does the same for the AppServices object it is given.
 * appMain calls both after installSubsystems, since an earlier call would name entries that are
 * merely not filled yet. The result is a report: appMain logs one line for each name and start-up
 * goes on.
 */
#include "main/installed_hooks.h"
#include "main/app_services.h"

#include <functional>
#include <utility>
#include <vector>

#include "gallery/gallery_memory.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_object_search.h"
#include "gallery_commands/gallery_sync_port.h"
#include "gallery_commands/place_list_port.h"
#include "gallery_commands/visual_search_port.h"
#include "import/import_optimization.h"
#include "security/security_hooks.h"
#include "settings_actions/maintenance.h"
#include "shell/feedback/shell_hooks.h"
#include "sync/sync_launch.h"
#include "sync_transport/sync_oauth.h"
#include "vault/vault_hooks.h"
#include "viewer/viewer_actions.h"
#include "viewer/viewer_clip_player.h"
#include "viewer/viewer_edits.h"
#include "viewer/viewer_info_panel.h"
#include "vsearch/object_query.h"

namespace orlimar {

namespace {

// One row of the table. ORLIMAR_HOOK makes both fields from a single expression, so the name
// reported and the entry tested cannot drift apart.
struct HookEntry {
  // Points at the string literal the macro makes with #entry, which lives as long as the process,
  // so nothing has to own or free it.
  const char* name;
  // Reads the hook afresh on each call, so one filled after the table was built counts as
  // installed. It converts the entry to bool without calling it: true means that something is set,
  // not that it works.
  std::function<bool()> installed;
};

// An entry and its name as written, e.g. "securityHooks().unlock.prepareUnlock".
// clang-format off
#define ORLIMAR_HOOK(entry) HookEntry{#entry, [] { return static_cast<bool>(entry); }}
// clang-format on

// Every entry of the hook tables above that start-up must fill. Not listed:
// the entries whose empty value is a default of their own room (the file
// dialog, the libmpv player, the shipped model files, the plain exit
// question, the vault-local fallbacks) and the iCloud switch, which this
// system does not have.
const std::vector<HookEntry>& hookEntries() {
  // Built on the first call and then kept. The vector is not deleted, so the reference returned
  // stays valid even while other statics are destroyed at exit. The list is kept by hand: a hook
  // missing from it is not reported, however empty it is. The expression given to the macro must
  // convert to bool by static_cast and use no local variables, because the lambda captures
  // nothing.
  static const auto* entries = new std::vector<HookEntry>{
      ORLIMAR_HOOK(galleryCommandHooks().openMediaViewer),
      ORLIMAR_HOOK(galleryCommandHooks().openSecret),
      ORLIMAR_HOOK(galleryCommandHooks().openText),
      ORLIMAR_HOOK(galleryCommandHooks().openPdf),
      ORLIMAR_HOOK(galleryCommandHooks().openInWebEngine),
      ORLIMAR_HOOK(galleryCommandHooks().newTextDocument),
      ORLIMAR_HOOK(galleryCommandHooks().shareItems),
      ORLIMAR_HOOK(galleryCommandHooks().shareChoiceMenu),
      ORLIMAR_HOOK(galleryCommandHooks().shareBusy),
      ORLIMAR_HOOK(galleryCommandHooks().moveTo),
      ORLIMAR_HOOK(galleryCommandHooks().duplicateInto),
      ORLIMAR_HOOK(galleryCommandHooks().clipCopyOrCut),
      ORLIMAR_HOOK(galleryCommandHooks().itemMenuPreview),
      ORLIMAR_HOOK(galleryCommandHooks().canPaste),
      ORLIMAR_HOOK(galleryCommandHooks().paste),
      ORLIMAR_HOOK(galleryCommandHooks().undo),
      ORLIMAR_HOOK(galleryCommandHooks().redo),
      ORLIMAR_HOOK(galleryCommandHooks().pasteFromSystemClipboard),
      ORLIMAR_HOOK(galleryCommandHooks().levelCreated),
      ORLIMAR_HOOK(galleryCommandHooks().dropTargetItem),
      ORLIMAR_HOOK(galleryCommandHooks().systemClipboardHasMedia),
      ORLIMAR_HOOK(galleryCommandHooks().openMap),
      ORLIMAR_HOOK(galleryCommandHooks().importFiles),
      ORLIMAR_HOOK(syncBadgeHooks().networkBlock),
      ORLIMAR_HOOK(syncBadgeHooks().listenNetwork),
      ORLIMAR_HOOK(syncBadgeHooks().locationAwaitsRecovery),
      ORLIMAR_HOOK(syncBadgeHooks().syncNow),
      ORLIMAR_HOOK(placeListHooks().geocandidates),
      ORLIMAR_HOOK(placeListHooks().mapBoundsToWgs84),
      ORLIMAR_HOOK(visualIndexMemoryPort().operationInFlight),
      ORLIMAR_HOOK(visualIndexMemoryPort().sessionExists),
      ORLIMAR_HOOK(visualIndexMemoryPort().halt),
      ORLIMAR_HOOK(visualIndexMemoryPort().dispose),
      ORLIMAR_HOOK(visualIndexMemoryPort().disposeObjectModels),
      ORLIMAR_HOOK(visualIndexMemoryPort().resume),
      ORLIMAR_HOOK(visualSearchHooks().obtainController),
      ORLIMAR_HOOK(visualSearchHooks().sharedController),
      ORLIMAR_HOOK(visualSearchHooks().ensureTextReady),
      ORLIMAR_HOOK(visualSearchHooks().indexPhase),
      ORLIMAR_HOOK(visualSearchHooks().pruneVisualIndex),
      ORLIMAR_HOOK(visualSearchHooks().toggleVisualSearch),
      ORLIMAR_HOOK(visualSearchHooks().toggleTextSearch),
      ORLIMAR_HOOK(visualSearchHooks().resumeVisualIndex),
      ORLIMAR_HOOK(visualSearchHooks().prewarmObjectSearch),
      ORLIMAR_HOOK(visualSearchHooks().prepareObjectQuery),
      ORLIMAR_HOOK(visualSearchHooks().openObjectSearchPage),
      ORLIMAR_HOOK(importOptimizationHooks().photoSupportsName),
      ORLIMAR_HOOK(importOptimizationHooks().optimizePhoto),
      ORLIMAR_HOOK(importOptimizationHooks().newPhotoReport),
      ORLIMAR_HOOK(importOptimizationHooks().videoSupportsName),
      ORLIMAR_HOOK(importOptimizationHooks().compressVideo),
      ORLIMAR_HOOK(importOptimizationHooks().rememberSource),
      ORLIMAR_HOOK(importOptimizationHooks().optimizedSources),
      ORLIMAR_HOOK(importOptimizationHooks().saveSources),
      ORLIMAR_HOOK(securityHooks().unlock.syncChannelIsICloud),
      ORLIMAR_HOOK(securityHooks().unlock.icloudDir),
      ORLIMAR_HOOK(securityHooks().unlock.prepareUnlock),
      ORLIMAR_HOOK(securityHooks().appLock.pullSync),
      ORLIMAR_HOOK(securityHooks().rebuild.restartSync),
      ORLIMAR_HOOK(securityHooks().tiles.captureLocationCard),
      ORLIMAR_HOOK(securityHooks().tiles.requestLocationAccess),
      ORLIMAR_HOOK(securityHooks().leases.verifyPassword),
      ORLIMAR_HOOK(securityHooks().hiddenAutofillClear),
      ORLIMAR_HOOK(securityHooks().privacyAutofillClear),
      ORLIMAR_HOOK(securityHooks().recoveryKitShareSweep),
      ORLIMAR_HOOK(visualIndexRebuildPort().memoryBreakerSet),
      ORLIMAR_HOOK(visualIndexRebuildPort().rebuild),
      ORLIMAR_HOOK(shellHooks().rootView.unlockScreen),
      ORLIMAR_HOOK(shellHooks().rootView.privacyShield),
      ORLIMAR_HOOK(shellHooks().rootView.appLock),
      ORLIMAR_HOOK(shellHooks().sections.photos),
      ORLIMAR_HOOK(shellHooks().sections.files),
      ORLIMAR_HOOK(shellHooks().sections.passwords),
      ORLIMAR_HOOK(shellHooks().sections.settingsOpener),
      ORLIMAR_HOOK(shellHooks().sourceAccessCapture),
      ORLIMAR_HOOK(shellHooks().vaultDialogPresenter),
      ORLIMAR_HOOK(shellHooks().relock.revokeLeases),
      ORLIMAR_HOOK(shellHooks().relock.integrityReset),
      ORLIMAR_HOOK(shellHooks().relock.dedupeIndexReset),
      ORLIMAR_HOOK(shellHooks().relock.thumbColorReset),
      ORLIMAR_HOOK(shellHooks().relock.stopMirror),
      ORLIMAR_HOOK(shellHooks().relock.audioSessionReset),
      ORLIMAR_HOOK(shellHooks().relock.clearPinyinCache),
      ORLIMAR_HOOK(shellHooks().relock.disposeVisualSearch),
      ORLIMAR_HOOK(shellHooks().relock.clearMapCaches),
      ORLIMAR_HOOK(syncLaunchPorts().backendFor),
      ORLIMAR_HOOK(syncLaunchPorts().location),
      ORLIMAR_HOOK(syncLaunchPorts().locationRecoveryRequired),
      ORLIMAR_HOOK(syncLaunchPorts().makeController),
      ORLIMAR_HOOK(vaultHooks().storeBuild),
      ORLIMAR_HOOK(vaultHooks().localAvailability.confirmSyncNetwork),
      ORLIMAR_HOOK(vaultHooks().localAvailability.networkConnected),
      ORLIMAR_HOOK(vaultHooks().localAvailability.requestPull),
      ORLIMAR_HOOK(vaultHooks().localAvailability.strictICloud),
      ORLIMAR_HOOK(vaultHooks().localAvailability.networkPauseLabel),
      ORLIMAR_HOOK(vaultHooks().localAvailability.syncErrorMessage),
      ORLIMAR_HOOK(viewerActionHooks().compressVideo),
      ORLIMAR_HOOK(viewerEditHooks().pickLocation),
      ORLIMAR_HOOK(viewerInfoHooks().mapCard),
  };
  return *entries;
}

}  // namespace

#undef ORLIMAR_HOOK

// Judges just the object passed in. If pdfCompression.compress alone is unset, the answer is a
// list with the one string "pdfCompression.compress"; with all four members set it is empty.
QStringList servicesLeftEmpty(const AppServices& services) {
  // The names are typed by hand here, so a renamed or added member of AppServices needs its row
  // changed or added too. bool(...) is spelled out because a type such as std::function converts
  // to bool only explicitly, which the braces of a pair would not accept.
  const std::pair<const char*, bool> provided[] = {
      {"meteredNetworkPolicy", bool(services.meteredNetworkPolicy)},
      {"shareSettings.open", bool(services.shareSettings.open)},
      {"photoOptimization.available", bool(services.photoOptimization.available)},
      {"pdfCompression.compress", bool(services.pdfCompression.compress)},
  };
  QStringList empty;
  for (const auto& [name, there] : provided)
    if (!there) empty << QString::fromLatin1(name);
  return empty;
}

// An empty answer covers the hooks in hookEntries and says nothing of those left out there.
// Nothing is remembered between calls, so a second call after more installers have run can give a
// shorter list.
QStringList hooksLeftEmpty() {
  QStringList empty;
  // The loop goes on past an empty hook, so one run names all that are unset, in table order.
  for (const HookEntry& entry : hookEntries())
    if (!entry.installed()) empty << QString::fromLatin1(entry.name);
  return empty;
}

}  // namespace orlimar
