/*
 * Brings the application up step by step and supplies the real steps. StartUpSequence::run walks
 * the slots of a StartUpServices and awaits those that return futures; the settings it loads go to
 * the root view, and the store it opens goes to the sync network. systemStartUpServices fills the
 * slots for the running application. The image cache and the keep-awake step follow the busy flag
 * through subscriptions the sequence holds, so the sequence object has to stay alive after run has
 * finished.
 */
#include "main/startup.h"
#include "main/app_services.h"

#include "engine/async/combinators.h"
#include "engine/async/frame_scheduler.h"
#include "engine/platform/keep_awake.h"
#include "engine/platform/paths.h"
#include "engine/platform/process_protection.h"
#include "engine/ui/image_cache.h"
#include "import/share_pipeline.h"
#include "main/licenses.h"
#include "security/unawaited.h"
#include "session/session_flags.h"
#include "settings/diag.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "shell/feedback/app_busy.h"
#include "shell/frame/apple_distribution.h"
#include "shell/frame/home_shortcuts.h"
#include "shell/frame/platform_brightness.h"
#include "shell/frame/root_view.h"
#include "sync/sync_network.h"
#include "sync/sync_setup.h"
#include "session/session.h"
#include "vault/bridge/native_lib.h"
#include "vault/device_identity.h"
#include "vault/vault_environment.h"
#include "vault/vault_folder.h"
#include "vault/vault_hooks.h"
#include "viewer/viewer_player.h"

#include <QApplication>
#include <QFileInfo>
#include <QPixmapCache>
#include <QVBoxLayout>
#include <QWidget>

#include <random>
#include <stdexcept>

namespace orlimar {

// ---- Image cache ---------------------------------------------------------------------------------

void SharedImageCacheBudget::setLimits(int maxEntries, qint64 maxBytes) {
  engine::ImageCache::instance().setLimits(maxEntries, maxBytes);
  // QPixmapCache counts in KiB: 128 MiB becomes 131072 and 48 MiB becomes 49152.
  QPixmapCache::setCacheLimit(static_cast<int>(maxBytes / 1024));
}

void SharedImageCacheBudget::clear() {
  engine::ImageCache::instance().clear();
  QPixmapCache::clear();
}

// The listener hears changes of the flag, not its present value, so the caller sets the idle
// limits first, as run does. The cache is held by reference and must outlive the returned
// subscription.
engine::Subscription bindImageCacheToBusy(engine::ValueNotifier<bool>& busy, ImageCacheBudget& cache) {
  return busy.listen([&cache](const bool& isBusy) {
    if (isBusy) {
      cache.clear();
      cache.setLimits(ImageCacheBudget::kMaxEntries, ImageCacheBudget::kBusyBytes);
    } else {
      // Going idle only raises the limit; what was decoded while busy stays cached.
      cache.setLimits(ImageCacheBudget::kMaxEntries, ImageCacheBudget::kIdleBytes);
    }
  });
}

bool isCurrentVaultSession(const AppVault* handle) {
  // A null handle is turned away first, since it would compare equal to an appVault that holds
  // nothing.
  return handle && handle == appVault().get() && appUnlocked().value() && !appPrivacyLocked().value();
}

std::optional<quint32> chooseRunAccent(const std::optional<std::optional<QString>>& probe,
                                       const std::function<bool(const QString&)>& fileExists,
                                       const std::function<int()>& pickIndex) {
  if (!probe) return std::nullopt;  // unknown: no run accent
  const std::optional<QString>& folder = *probe;
  // A probe that answered with no folder falls through and gets an accent, like a folder without a
  // vault file. For "/vaults/a" the file sought is "/vaults/a/vault.pvlt".
  if (folder && fileExists(*folder + QStringLiteral("/vault.pvlt"))) return std::nullopt;
  // Clamped so that whatever the picker returns indexes the array: -1 gives 0 and 9 gives 6.
  const int index = std::clamp(pickIndex(), 0, static_cast<int>(kRunAccents.size()) - 1);
  return kRunAccents[static_cast<std::size_t>(index)];
}

// ---- The sequence ------------------------------------------------------------------------------------------

namespace {

// An empty slot means the step is skipped; calling an empty std::function would throw.
void callIf(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

QCoro::Task<> StartUpSequence::run() {
  // The coroutine goes on using this reference to the member after each suspension, so the
  // sequence must outlive the task.
  StartUpServices& s = services_;
  engine::Clock& clock = s.clock ? *s.clock : engine::Clock::instance();

  callIf(s.installSensitiveLeaseHooks);  // 1
  callIf(s.initBinding);                 // 2
  callIf(s.initDiag);                    // 3: never fails; logging stays off when it cannot start
  if (s.imageCache) {                    // 4, 5
    s.imageCache->setLimits(ImageCacheBudget::kMaxEntries, ImageCacheBudget::kIdleBytes);
    if (s.busy) listeners_.push_back(bindImageCacheToBusy(*s.busy, *s.imageCache));
  }
  callIf(s.initMediaPlayer);                                                                // 6
  if (s.keepAwakeWhileBusy && s.busy) listeners_.push_back(s.keepAwakeWhileBusy(*s.busy));  // 7
  if (s.initNativeCore) {                                                                   // 8
    // A failed future is rethrown by co_await, which leaves run here and skips all later steps.
    const auto started = s.initNativeCore();
    co_await started;
  }
  if (s.startHomeShortcuts) {  // 9
    const auto started = s.startHomeShortcuts();
    co_await started;
  }
  if (s.initDistribution) {  // 10
    const auto probed = s.initDistribution();
    co_await probed;
  }
  try {  // 11
    callIf(s.startDeviceIdentity);
  } catch (...) {
    // Only a warm-up: the first vault open asks for both again.
  }
  if (s.loadDateFormatting) {  // 12
    const auto loaded = s.loadDateFormatting();
    co_await loaded;
  }
  callIf(s.registerLicenses);                    // 13
  // Stays null when there is no loadSettings slot, and showRootView then receives null.
  std::shared_ptr<SettingsController> settings;  // 14
  if (s.loadSettings) {
    const auto loaded = s.loadSettings();
    settings = co_await loaded;
  }
  if (s.setSyncNetworkLogHook) {  // 15
    // Copied out so that the hook, which can outlive run, holds its own logger instead of reaching
    // into the sequence. It is installed before step 16 so that it is in place when the sync
    // network starts.
    auto log = s.logInfo;
    s.setSyncNetworkLogHook([log](const QString& message) {
      if (log) log(QStringLiteral("sync-network ") + message);
    });
  }
  if (s.preferenceStore) {  // 16
    const auto opened = s.preferenceStore();
    std::shared_ptr<KeyValueStore> store = co_await opened;
    if (s.startSyncNetwork) s.startSyncNetwork(std::move(store));
  }

  // 17: a failed or slow probe chooses nothing.
  std::optional<std::optional<QString>> probe;
  if (s.currentVaultDir) {
    // One guard covers three cases: the call itself throws, its future fails, or 1200 ms pass on
    // the clock. Each leaves probe empty, and chooseRunAccent then picks nothing.
    try {
      const auto answer = engine::withTimeout(s.currentVaultDir(), kVaultProbeTimeout, clock);
      probe = co_await answer;
    } catch (...) {
      probe.reset();
    }
  }
  // Set before the root view is built. When nothing is chosen, the earlier value is left
  // untouched.
  if (const auto accent = chooseRunAccent(probe, s.fileExists, s.pickAccentIndex)) appRunAccent() = *accent;

  if (s.sweepShareTemp) s.sweepShareTemp(true);  // 18
  if (s.showRootView) s.showRootView(settings);  // 19
}

// ---- The services of the running application -----------------------------------------------------------

namespace {

int randomAccentIndex() {
  std::mt19937 generator(std::random_device{}());
  // Both bounds are inclusive, so the seven accents give 0 to 6.
  return std::uniform_int_distribution<int>(0, static_cast<int>(kRunAccents.size()) - 1)(generator);
}

}  // namespace

StartUpServices systemStartUpServices(QWidget* root, const AppServices& services) {
  StartUpServices s;
  s.initBinding = [] {
    // The cast fails for a missing application object and also for one that is not a QApplication,
    // which widgets need.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
      throw std::logic_error("the UI toolkit is not running");
    }
    (void)engine::FrameScheduler::instance();
  };
  s.initDiag = [] {
    Diag::init(engine::Paths::current().applicationSupportDir());
    // What the runner did about core dumps and tracing, said once.
    Diag::log(engine::processProtectionSummary(), std::nullopt, std::nullopt, QStringLiteral("INFO"));
  };
  // Static because StartUpServices keeps a bare pointer to it and the busy listener a reference,
  // both used after this function has returned.
  static SharedImageCacheBudget pixmapCache;
  s.imageCache = &pixmapCache;
  s.initMediaPlayer = &loadMediaPlayerLibrary;  // throws when libmpv is missing
  s.keepAwakeWhileBusy = [](engine::ValueNotifier<bool>& busy) {
    return keepAwakeWhileBusy(busy, engine::KeepAwake::instance());
  };
  s.initNativeCore = [] { return NativeLib::instance().init(); };
  s.startHomeShortcuts = [] { return HomeShortcuts::start(); };
  s.initDistribution = [] {
    // The hook reads the flag when it is asked, not now, so it can be set before the probe has
    // answered.
    vaultHooks().storeBuild = [] { return AppleDistribution::instance().macAppStore(); };
    return AppleDistribution::instance().initialize();
  };
  // Started, not awaited: their results and failures are dropped here.
  s.startDeviceIdentity = [] {
    (void)deviceId();
    (void)localStateDir();
  };
  s.loadDateFormatting = [] { return engine::makeReadyFuture(); };  // ICU's data is part of the library
  s.registerLicenses = &registerNativeLicenses;
  // The policy is copied into the closure, so services need not live until step 14.
  s.loadSettings = [policy = services.meteredNetworkPolicy] { return SettingsController::load(policy); };
  s.setSyncNetworkLogHook = [](std::function<void(const QString&)> log) {
    SyncNetwork::instance().setOnSnapshot(std::move(log));
  };
  s.preferenceStore = [] {
    return engine::makeReadyFuture(std::shared_ptr<KeyValueStore>(PreferenceKeyValueStore::instance()));
  };
  s.startSyncNetwork = [](std::shared_ptr<KeyValueStore> store) { startSyncServices(store); };
  s.currentVaultDir = &currentVaultDir;
  s.fileExists = [](const QString& path) { return QFileInfo::exists(path); };
  s.pickAccentIndex = &randomAccentIndex;
  // Share folders, drag-out copies and pasted pictures left by earlier runs.
  s.sweepShareTemp = [](bool) { unawaited(sweepShareTemp(), QStringLiteral("start-up.sweepShareTemp")); };
  // The root widget may be gone by the time step 19 runs; the QPointer is then null and nothing is
  // built.
  const QPointer<QWidget> host(root);
  s.showRootView = [host](std::shared_ptr<SettingsController> settings) {
    if (!host) return;
    PlatformBrightness::instance().watchDesktop();
    // A widget takes only one layout, so an existing one is reused.
    auto* layout = host->layout() ? host->layout() : new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* app = new OrlimarApp(std::move(settings), host);
    layout->addWidget(app);
    app->show();
  };
  s.logInfo = [](const QString& message) { Diag::log(message, std::nullopt, std::nullopt, QStringLiteral("INFO")); };
  s.busy = &appImporting();
  s.clock = &engine::Clock::instance();
  return s;
}

}  // namespace orlimar
