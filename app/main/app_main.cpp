#include "main/app_main.h"
#include "main/installed_hooks.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>

#include "documents/text_editor_screen.h"
#include "engine/async/spawn.h"
#include "engine/platform/memory_pressure.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands_install.h"
#include "import/document_sharing_install.h"
#include "import/item_moves_install.h"
#include "import/share_choices.h"
#include "import/share_pipeline.h"
#include "import/dedupe_index.h"
#include "import/import_sources.h"
#include "import/opened_files.h"
#include "import/private_temporaries.h"
#include "main/licenses.h"
#include "main/package_version.h"
#include "main/startup.h"
#include "password/autofill_export.h"
#include "password/password_list_screen.h"
#include "password/secret_screen.h"
#include "security/app_lock.h"
#include "security/hidden_items.h"
#include "security/lease.h"
#include "security/password_dialogs.h"
#include "security/security_hooks.h"
#include "security/unawaited.h"
#include "viewer/viewer_install.h"
#include "vsearch/object_search_install.h"
#include "optimization/video_compression_screen.h"
#include "map/map_install.h"
#include "optimization/import_optimization_install.h"
#include "documents/document_install.h"
#include "optimization/pdf_compression_screen.h"
#include "security/unlock_screen.h"
#include "settings_actions/integrity.h"
#include "settings/diag.h"
#include "settings_pages/about_page.h"
#include "settings_pages/share_page.h"
#include "settings_pages/settings_screen.h"
#include "shell/feedback/shell_hooks.h"
#include "sync/sync_setup.h"
#include "vault/media/thumb_colors.h"
#include "shell/frame/relock.h"
#include "sync/sync_launch.h"
#include "session/session.h"
#include "vsearch/service.h"

namespace orlimar {
namespace {

// Subsystems register their start-up pieces, root-view parts, section
// screens and relock resets here, before the sequence runs.
// The sharing page that the share choices open, and what About reads of
// start-up.
void installFeatureSettingsPages(AppServices& services) {
  // The share choices' "Redaction settings…" entry pushes the sharing page over the sharing screen.
  services.shareSettings.open = [](QWidget* context) {
    if (engine::Navigator* navigator = context ? engine::Navigator::of(context) : nullptr)
      (void)navigator->push(engine::fadeThrough(makeShareSettingsPage({appVault(), {}})));
  };
  aboutScreenSources().versionLabel = [] {
    return engine::toFuture([]() -> QCoro::Task<std::optional<QString>> {
      const engine::Future<std::optional<engine::PackageInfo>> reading = readAppPackageInfo();
      co_return appVersionLabel(co_await reading);
    }());
  };
  aboutScreenSources().licenses = [] {
    std::vector<AboutLicense> out;
    for (const LicenseCollector& collector : LicenseRegistry::collectors()) {
      try {
        LicenseCursor cursor = collector();
        while (std::optional<LicenseEntry> entry = cursor()) out.push_back({entry->packages, entry->text});
      } catch (const std::exception& e) {
        Diag::log(QStringLiteral("licence texts unreadable"), e, std::nullopt, QStringLiteral("WARN"));
      }
    }
    return out;
  };
}

}  // namespace

AppServices installSubsystems() {
  AppServices services;
  shellHooks().rootView.unlockScreen = [] { return makeUnlockScreen(); };
  SecurityHooks& security = securityHooks();
  shellHooks().relock.thumbColorReset = [] { thumbColorReset(); };
  shellHooks().relock.dedupeIndexReset = [] { dedupeIndexReset(); };
  shellHooks().relock.integrityReset = [] { integrityReset(); };

  // The app lock, the background shield and the desktop lock.
  installAppLockParts();

  // Leases: the session check, the relock step and the password prompt.
  security.leases.verifyPassword = [](QWidget* context, const std::shared_ptr<AppVault>& vault,
                                      std::function<bool()> isCurrent) {
    return showVerifyPassword(context, vault, std::move(isCurrent))
        .then(nullptr, [](const engine::Future<bool>& verified) { return std::optional<bool>(verified.result()); });
  };
  installSensitiveLeaseHooks();
  installHiddenSourceAccess();
  installGalleryScreens();
  installGalleryCommands();
  installItemMoves();
  installGallerySharing();
  installDocumentSharing();
  // Share folders, drag-out copies and pasted pictures left by earlier runs
  // go at start-up (systemStartUpServices); the recovery kit sweeps the same
  // way before its own save or share.
  security.recoveryKitShareSweep = [] { return sweepShareTemp(); };
  // The copies this run makes go when the window quits or the vault locks.
  installPrivateCopyRemoval();
  installMediaViewer();
  installVideoCompression();
  installMapAndPlaces();
  installDocumentViewers();
  services.pdfCompression = pdfCompression();
  installImportSources();
  installOpenedFiles();
  installImportOptimization();
  services.photoOptimization = photoOptimizationProbe();
  installAutofillSync();
  installTextEditorOpener();
  installSecretScreenOpener();
  installPasswordListScreen();
  installSettingsScreen();
  installFeatureSettingsPages(services);
  // The sync engine: its services for the rooms below (start-up starts it).
  installSyncServices();
  services.meteredNetworkPolicy = syncMeteredNetworkPolicy();
  installSyncLaunch();
  // Visual search: the service behind photo search, unlock, relock, maintenance and the settings rows.
  installVisualSearch();
  installObjectSearch();
  return services;
}

void provideAppServices(QWidget* root, AppServices& services) {
  engine::Scope<ShareSettingsOpener>::provide(root, &services.shareSettings);
  engine::Scope<PhotoOptimizationProbe>::provide(root, &services.photoOptimization);
  engine::Scope<PdfCompression>::provide(root, &services.pdfCompression);
}

namespace {

// services is the process's own (see appMain), so the sequence may keep it.
QCoro::Task<> startUp(QWidget* root, const AppServices* services) {
  // The sequence owns the listeners of the busy flag: it lives for the process.
  static std::unique_ptr<StartUpSequence> sequence;
  sequence = std::make_unique<StartUpSequence>(systemStartUpServices(root, *services));
  try {
    co_await sequence->run();
  } catch (const std::exception& e) {
    Diag::log(QStringLiteral("start-up failed"), e, std::nullopt, QStringLiteral("FATAL"));
    throw;
  }
}

}  // namespace

void appMain(QWidget* root) {
  // The services live for the process, as root does.
  static AppServices services;
  services = installSubsystems();
  provideAppServices(root, services);
  for (const QString& hook : hooksLeftEmpty())
    Diag::log(QStringLiteral("start-up: nothing installed for the hook %1").arg(hook));
  for (const QString& service : servicesLeftEmpty(services))
    Diag::log(QStringLiteral("start-up: nothing provides the service %1").arg(service));
  // The one watch of the process: the library levels, the viewer, video
  // compression and visual indexing all listen to it.
  engine::MemoryPressure::instance().start(engine::Clock::instance());
  engine::spawn(root, startUp(root, &services), QStringLiteral("start-up"));
}

}  // namespace orlimar
