#pragma once

// The start-up sequence: the application's services come up in one fixed
// order, and the root view comes last.
//
//  1 sensitive-lease hooks          11 device identifier and state folder (started)
//  2 UI binding                     12 date formatting data
//  3 diagnostics log                13 licence texts registered
//  4 image cache budget             14 settings loaded
//  5 image cache follows busy flag  15 sync network log hook
//  6 media player                   16 preference store, then sync network (started)
//  7 display kept awake while busy  17 vault probe and the run accent
//  8 native core                    18 sweep of temporary share folders (started)
//  9 home shortcuts                 19 the root view
// 10 store-build probe
//
// Each step is awaited before the next unless marked "started". A failure of
// steps 6, 8, 12, 14 or 16 ends the sequence before the root view; the
// device identifier's and the vault probe's failures are swallowed.
//
// systemStartUpServices gives the steps of the running application; tests
// give their own.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/async/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace orlimar {

class KeyValueStore;
class SettingsController;

// The seven preset accents a run without a vault picks from.
inline constexpr std::array<quint32, 7> kRunAccents = {
    0xFFF6C84F, 0xFFEF6F6C, 0xFFE06C9F, 0xFF9B8CFF, 0xFF5B8DEF, 0xFF2FB5C4, 0xFF36C77B,
};

// The decoded-image cache whose budget follows the busy flag.
class ImageCacheBudget {
 public:
  static constexpr int kMaxEntries = 2500;
  static constexpr qint64 kIdleBytes = 128LL * 1024 * 1024;
  static constexpr qint64 kBusyBytes = 48LL * 1024 * 1024;

  virtual ~ImageCacheBudget() = default;
  virtual void setLimits(int maxEntries, qint64 maxBytes) = 0;
  virtual void clear() = 0;
};

// The shared decoded-image cache (entries and bytes) and, by bytes only,
// the toolkit's own pixmap cache.
class SharedImageCacheBudget final : public ImageCacheBudget {
 public:
  void setLimits(int maxEntries, qint64 maxBytes) override;
  void clear() override;
};

// While busy: the cache emptied (each time busy turns true) and held to
// 48 MiB; when idle again: 128 MiB.
engine::Subscription bindImageCacheToBusy(engine::ValueNotifier<bool>& busy, ImageCacheBudget& cache);

// True when handle is the very vault held as appVault, a vault is unlocked
// and the app is not privacy-locked: the sensitive leases' session test.
class AppVault;
bool isCurrentVaultSession(const AppVault* handle);

// Every step of the sequence, injectable.
struct StartUpServices {
  std::function<void()> installSensitiveLeaseHooks;
  std::function<void()> initBinding;
  std::function<void()> initDiag;
  ImageCacheBudget* imageCache = nullptr;
  std::function<void()> initMediaPlayer;
  std::function<engine::Subscription(engine::ValueNotifier<bool>& busy)> keepAwakeWhileBusy;
  std::function<engine::Future<void>()> initNativeCore;
  std::function<engine::Future<void>()> startHomeShortcuts;
  std::function<engine::Future<void>()> initDistribution;
  std::function<void()> startDeviceIdentity;
  std::function<engine::Future<void>()> loadDateFormatting;
  std::function<void()> registerLicenses;
  std::function<engine::Future<std::shared_ptr<SettingsController>>()> loadSettings;
  std::function<void(std::function<void(const QString&)>)> setSyncNetworkLogHook;
  std::function<engine::Future<std::shared_ptr<KeyValueStore>>()> preferenceStore;
  std::function<void(std::shared_ptr<KeyValueStore>)> startSyncNetwork;
  std::function<engine::Future<std::optional<QString>>()> currentVaultDir;
  std::function<bool(const QString& path)> fileExists;
  std::function<int()> pickAccentIndex;  // 0 … 6
  std::function<void(bool)> sweepShareTemp;
  std::function<void(std::shared_ptr<SettingsController>)> showRootView;
  std::function<void(const QString& message)> logInfo;
  engine::ValueNotifier<bool>* busy = nullptr;
  engine::Clock* clock = nullptr;
};

// The services of the running application, on the root widget.
struct AppServices;
StartUpServices systemStartUpServices(QWidget* root, const AppServices& services);

// The run accent for a probe result: none when the probe failed (nullopt
// outer) or found a vault; else the picked preset.
std::optional<quint32> chooseRunAccent(const std::optional<std::optional<QString>>& probe,
                                       const std::function<bool(const QString&)>& fileExists,
                                       const std::function<int()>& pickIndex);

class StartUpSequence {
 public:
  static constexpr std::chrono::milliseconds kVaultProbeTimeout{1200};

  explicit StartUpSequence(StartUpServices services) : services_(std::move(services)) {}
  StartUpSequence(const StartUpSequence&) = delete;
  StartUpSequence& operator=(const StartUpSequence&) = delete;

  // Runs every step; fails with the failure of an unguarded step.
  QCoro::Task<> run();

 private:
  StartUpServices services_;
  std::vector<engine::Subscription> listeners_;  // live for the sequence's owner
};

}  // namespace orlimar
