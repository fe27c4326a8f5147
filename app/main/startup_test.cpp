/*
 * Checks the start-up order, the image cache budget, the version label, the store-build probe and
 * the licence entries. The tests of the whole sequence build a Fixture whose slots append a name
 * to calls, run a StartUpSequence over them and look at that list, the run accent or both.
 * Promises and a fake clock let a test hold a step back or let time pass at will. The run accent
 * and the licence registry are process-wide: the start-up tests reset the first, and the licence
 * tests accept a registration already made.
 */
#include "main/licenses.h"
#include "engine/platform/scoped_override.h"
#include "main/package_version.h"
#include "main/startup.h"

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "shell/frame/apple_distribution.h"
#include "shell/frame/host_window_channels.h"
#include "shell/frame/testkit/frame_test_support.h"
#include "shell/frame/root_view.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

namespace orlimar {
namespace {

using engine::testkit::pumpUntil;

using testing::MemoryStore;

// Turns each call into a line of text, so that the order of clear and setLimits can be compared as
// well as the values.
class RecordingCache final : public ImageCacheBudget {
 public:
  void setLimits(int entries, qint64 bytes) override {
    calls.push_back(QStringLiteral("limits %1 %2").arg(entries).arg(bytes));
  }
  void clear() override { calls.push_back(QStringLiteral("clear")); }
  QStringList calls;
};

// Every step records its name; async steps answer through promises the test
// may hold back.
struct Fixture {
  QStringList calls;
  RecordingCache cache;
  engine::ValueNotifier<bool> busy{false};
  engine::FakeClock clock;
  std::shared_ptr<KeyValueStore> store = std::make_shared<MemoryStore>();
  std::optional<engine::Promise<void>> nativeGate;  // set: step 8 waits for it
  // By default the probe answers at once that there is no folder, so a run picks kRunAccents[3].
  std::function<engine::Future<std::optional<QString>>()> probe = [] {
    return engine::makeReadyFuture(std::optional<QString>());
  };
  QStringList logLines;
  bool rootShown = false;

  // The slots capture the fixture's address, so it must stay in place and outlive the sequence. A
  // test may replace slots in the returned value before handing it over.
  StartUpServices services() {
    StartUpServices s;
    auto rec = [this](const char* name) { return [this, name] { calls << QString::fromLatin1(name); }; };
    // For steps that return a future: the name is recorded and the future is already finished, so
    // run is not held up there.
    auto ready = [this](const char* name) {
      return [this, name] {
        calls << QString::fromLatin1(name);
        return engine::makeReadyFuture();
      };
    };
    s.installSensitiveLeaseHooks = rec("leaseHooks");
    s.initBinding = rec("binding");
    s.initDiag = rec("diag");
    s.imageCache = &cache;
    s.initMediaPlayer = rec("mediaPlayer");
    s.keepAwakeWhileBusy = [this](engine::ValueNotifier<bool>&) {
      calls << QStringLiteral("keepAwake");
      // An empty subscription is enough, since only the place of the call in the order is checked.
      return engine::Subscription();
    };
    s.initNativeCore = [this] {
      calls << QStringLiteral("nativeCore");
      // The gate is looked up when step 8 runs, so a test has to set it before starting the
      // sequence.
      return nativeGate ? nativeGate->future() : engine::makeReadyFuture();
    };
    s.startHomeShortcuts = ready("homeShortcuts");
    s.initDistribution = ready("distribution");
    s.startDeviceIdentity = rec("deviceIdentity");
    s.loadDateFormatting = ready("dateFormatting");
    s.registerLicenses = rec("licenses");
    s.loadSettings = [this] {
      calls << QStringLiteral("settings");
      return engine::makeReadyFuture(std::make_shared<SettingsController>(store));
    };
    s.setSyncNetworkLogHook = [this](std::function<void(const QString&)> hook) {
      calls << QStringLiteral("syncLogHook");
      // Calling the hook straight away shows the prefix and the route to logInfo without any sync
      // network.
      hook(QStringLiteral("connected=true"));
    };
    s.preferenceStore = [this] {
      calls << QStringLiteral("preferenceStore");
      return engine::makeReadyFuture(store);
    };
    s.startSyncNetwork = [this](std::shared_ptr<KeyValueStore> given) {
      // Compares pointers: the store opened in step 16 must be the very one handed over. Another
      // would record a different name and break the comparison with kFullOrder.
      calls << (given == store ? QStringLiteral("syncNetwork") : QStringLiteral("syncNetwork(other store)"));
    };
    s.currentVaultDir = [this] {
      calls << QStringLiteral("vaultProbe");
      return probe();
    };
    // Only folder a holds a vault; other folders count as having none.
    s.fileExists = [](const QString& path) { return path == QStringLiteral("/vaults/a/vault.pvlt"); };
    s.pickAccentIndex = [] { return 3; };
    // The flag is formatted as 1 or 0, so the expected "sweep 1" also checks that run passes true.
    s.sweepShareTemp = [this](bool all) { calls << QStringLiteral("sweep %1").arg(all); };
    s.showRootView = [this](std::shared_ptr<SettingsController> settings) {
      calls << QStringLiteral("rootView");
      rootShown = settings != nullptr;
    };
    s.logInfo = [this](const QString& line) { logLines << line; };
    s.busy = &busy;
    s.clock = &clock;
    return s;
  }
};

// The image cache steps are not listed because they record into cache.calls. The names must match
// what the Fixture slots write, as the failure test looks up its cut-off point here.
const QStringList kFullOrder = {
    "leaseHooks",    "binding",         "diag",           "mediaPlayer",    "keepAwake", "nativeCore",
    "homeShortcuts", "distribution",    "deviceIdentity", "dateFormatting", "licenses",  "settings",
    "syncLogHook",   "preferenceStore", "syncNetwork",    "vaultProbe",     "sweep 1",   "rootView",
};

// The accent outlives a single test, and run leaves it alone when it chooses nothing, so a value
// left by an earlier test would look like a choice made by this one.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override { appRunAccent().reset(); }
  void TearDown() override { appRunAccent().reset(); }
};

TEST_F(StartUpTest, RunsEveryStepInOrderAndWaitsForTheNativeCore) {
  Fixture f;
  f.nativeGate.emplace();
  StartUpSequence sequence(f.services());
  auto done = engine::toFuture(sequence.run());
  engine::testkit::pumpEvents();
  // Nothing after the native core runs while it is starting.
  EXPECT_EQ(f.calls.last(), QStringLiteral("nativeCore"));
  // 128 MiB is 134217728 bytes. There is just one call because binding to the busy flag does not
  // report its present value.
  EXPECT_EQ(f.cache.calls, QStringList{QStringLiteral("limits 2500 134217728")});
  // Resolving the promise resumes run at its await, and the remaining steps follow.
  f.nativeGate->setValue();
  engine::testkit::waitFor(done);
  EXPECT_EQ(f.calls, kFullOrder);
  EXPECT_TRUE(f.rootShown);
  EXPECT_EQ(f.logLines, QStringList{QStringLiteral("sync-network connected=true")});
}

TEST_F(StartUpTest, AFailingUnguardedStepEndsTheSequenceBeforeTheRootView) {
  // The steps fail in two ways: mediaPlayer and dateFormatting throw from the call itself, the
  // others return a failed future. Both must come out of run as the same exception type.
  const char* failing[] = {"mediaPlayer", "nativeCore", "dateFormatting", "settings", "preferenceStore"};
  for (const char* step : failing) {
    SCOPED_TRACE(step);
    Fixture f;
    StartUpServices s = f.services();
    const QString name = QString::fromLatin1(step);
    auto fail = [&f, name] {
      f.calls << name;
      throw std::runtime_error("cannot start");
    };
    if (name == "mediaPlayer") s.initMediaPlayer = fail;
    if (name == "nativeCore")
      s.initNativeCore = [&f, name] {
        f.calls << name;
        return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("cannot load")));
      };
    if (name == "dateFormatting")
      s.loadDateFormatting = [&f, name]() -> engine::Future<void> {
        f.calls << name;
        throw std::runtime_error("no data");
      };
    if (name == "settings")
      s.loadSettings = [&f, name] {
        f.calls << name;
        return engine::makeFailedFuture<std::shared_ptr<SettingsController>>(
            std::make_exception_ptr(std::runtime_error("store broken")));
      };
    if (name == "preferenceStore")
      s.preferenceStore = [&f, name] {
        f.calls << name;
        return engine::makeFailedFuture<std::shared_ptr<KeyValueStore>>(
            std::make_exception_ptr(std::runtime_error("store broken")));
      };
    StartUpSequence sequence(std::move(s));
    auto done = engine::toFuture(sequence.run());
    EXPECT_THROW(engine::testkit::waitFor(done), std::runtime_error);
    // A failing step records its name before it fails, so the expected prefix includes it:
    // mediaPlayer is at index 3, which gives the first four names.
    EXPECT_EQ(f.calls, kFullOrder.mid(0, kFullOrder.indexOf(name) + 1));
    EXPECT_FALSE(f.calls.contains(QStringLiteral("rootView")));
  }
}

TEST_F(StartUpTest, DeviceIdentityAndVaultProbeFailuresAreSwallowed) {
  Fixture f;
  StartUpServices s = f.services();
  // Throws from the call itself, which is what the guard around step 11 catches; a later failure
  // of a started future would not pass through it.
  s.startDeviceIdentity = [&f] {
    f.calls << QStringLiteral("deviceIdentity");
    throw std::runtime_error("keychain locked");
  };
  f.probe = [] {
    return engine::makeFailedFuture<std::optional<QString>>(std::make_exception_ptr(std::runtime_error("no folder")));
  };
  StartUpSequence sequence(std::move(s));
  engine::testkit::run(sequence.run());
  EXPECT_EQ(f.calls, kFullOrder);
  // A failed probe means unknown, not "no vault", so no accent is set although the picker would
  // have returned 3.
  EXPECT_FALSE(appRunAccent().has_value());
}

TEST_F(StartUpTest, RunAccentFollowsTheVaultProbe) {
  struct Case {
    const char* name;
    std::optional<std::optional<QString>> probe;  // outer none: the probe fails
    std::optional<quint32> accent;
  };
  // "no folder" is a filled outer optional around an empty inner one, while "probe failed" has an
  // empty outer one; the two must lead to different results.
  const Case cases[] = {
      {"folder with a vault", std::optional<QString>(QStringLiteral("/vaults/a")), std::nullopt},
      {"folder without a vault", std::optional<QString>(QStringLiteral("/vaults/b")), kRunAccents[3]},
      {"no folder", std::optional<QString>(), kRunAccents[3]},
      {"probe failed", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole loop. Without this reset, the accent from "no folder" would
    // still be there when "probe failed" expects none.
    appRunAccent().reset();
    Fixture f;
    const auto probe = c.probe;
    f.probe = [probe] {
      if (!probe) {
        return engine::makeFailedFuture<std::optional<QString>>(std::make_exception_ptr(std::runtime_error("x")));
      }
      // Strips the outer level, so the future carries a folder or the answer that there is none.
      return engine::makeReadyFuture(*probe);
    };
    StartUpSequence sequence(f.services());
    engine::testkit::run(sequence.run());
    EXPECT_EQ(appRunAccent(), c.accent);
  }
}

TEST_F(StartUpTest, ASlowVaultProbeTimesOutWithoutAnAccent) {
  Fixture f;
  // Never fulfilled, so only the timeout can end the wait.
  engine::Promise<std::optional<QString>> never;
  f.probe = [&never] { return never.future(); };
  StartUpSequence sequence(f.services());
  auto done = engine::toFuture(sequence.run());
  // The timeout starts counting when the probe step is reached; advancing the clock earlier would
  // not count towards it.
  ASSERT_TRUE(pumpUntil([&] { return f.calls.contains(QStringLiteral("vaultProbe")); }));
  // 1199 ms and then 1 ms make exactly kVaultProbeTimeout, so the test pins both sides of the
  // limit.
  f.clock.advance(std::chrono::milliseconds(1199));
  engine::testkit::pumpEvents();
  EXPECT_FALSE(done.isFinished());
  f.clock.advance(std::chrono::milliseconds(1));
  engine::testkit::waitFor(done);
  // Giving up on the probe costs the accent, not the start: the sequence still goes on to the root
  // view.
  EXPECT_TRUE(f.calls.contains(QStringLiteral("rootView")));
  EXPECT_FALSE(appRunAccent().has_value());
}

TEST_F(StartUpTest, ImageCacheIsEmptiedAndHeldSmallWhileBusy) {
  engine::ValueNotifier<bool> busy(false);
  RecordingCache cache;
  // The subscription is held in a local so that the listener stays attached while the flag
  // changes.
  const auto sub = bindImageCacheToBusy(busy, cache);
  // Three changes make five calls: each true clears and then sets 50331648 bytes (48 MiB), while
  // the false between them only sets 134217728.
  for (bool value : {true, false, true}) busy.setValue(value);
  EXPECT_EQ(cache.calls,
            (QStringList{"clear", "limits 2500 50331648", "limits 2500 134217728", "clear", "limits 2500 50331648"}));
}

TEST(AppVersionLabel, TrimsAndJoinsVersionAndBuild) {
  struct Case {
    std::optional<engine::PackageInfo> info;
    std::optional<QString> label;
  };
  const auto info = [](const char* version, const char* build) {
    return std::optional<engine::PackageInfo>(
        engine::PackageInfo{QStringLiteral("Orlimar"), QString::fromUtf8(version), QString::fromUtf8(build)});
  };
  // A blank build number drops the parentheses, but a blank version drops the whole label, even
  // with build 37 present.
  const Case cases[] = {
      {info("  2.4.1 ", ""), QStringLiteral("2.4.1")},
      {info("2.4", " 37 "), QStringLiteral("2.4 (37)")},
      {info("  ", "37"), std::nullopt},
      {info("", ""), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(appVersionLabel(c.info), c.label);
}

TEST(AppleDistributionTest, OnlyATrueFlagMarksTheStoreBuild) {
  struct Case {
    const char* name;
    std::function<engine::Value()> reply;  // throws: an error reply
    bool handler;
    bool store;
  };
  // Only a boolean true under "macAppStore" counts. The string "YES", a bare true outside a map,
  // an error and a missing handler must all read as false.
  const Case cases[] = {
      {"true",
       [] {
         return engine::Value::map({{"macAppStore", true}, {"ready", true}});
       },
       true, true},
      {"false",
       [] {
         return engine::Value::map({{"macAppStore", false}});
       },
       true, false},
      {"missing key",
       [] {
         return engine::Value::map({{"ready", true}});
       },
       true, false},
      {"not a boolean",
       [] {
         return engine::Value::map({{"macAppStore", "YES"}});
       },
       true, false},
      {"not a map", [] { return engine::Value(true); }, true, false},
      {"error", []() -> engine::Value { throw std::runtime_error("denied"); }, true, false},
      {"no handler", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The linked pair plays both ends of the connection, so the probe travels as a real channel
    // message instead of calling the handler directly.
    engine::BinaryMessenger appEnd;
    engine::BinaryMessenger runnerEnd;
    engine::BinaryMessenger::link(appEnd, runnerEnd);
    engine::MethodChannel runner(distribution_channel::name.toString(), runnerEnd);
    int calls = 0;
    if (c.handler) {
      // The handler takes c and calls by reference, which holds because both live until the end of
      // this pass of the loop, after the probe has been waited for.
      runner.setMethodCallHandler([&c, &calls](engine::MethodCall call) -> QCoro::Task<engine::Value> {
        ++calls;
        EXPECT_EQ(call.method, QStringLiteral("capabilities"));
        co_return c.reply();
      });
    }
    AppleDistribution distribution(appEnd);
    const auto first = distribution.initialize();
    // Asked again before the first answer has been waited for, so a second caller must join the
    // probe already under way.
    EXPECT_EQ(distribution.initialize(), first);  // one probe, one future
    // waitFor rethrows a failed future, so the error and no-handler cases also show that
    // initialize itself does not fail.
    engine::testkit::waitFor(first);
    EXPECT_EQ(distribution.macAppStore(), c.store);
    // Two calls of initialize reach the runner once; without a handler nothing is counted.
    EXPECT_EQ(calls, c.handler ? 1 : 0);
  }
}

TEST(Licenses, EntriesComeInOrderAndAMissingAssetFailsOnlyWhenReached) {
  QTemporaryDir assets;
  ASSERT_TRUE(QDir(assets.path()).mkpath(QStringLiteral("licenses")));
  const auto write = [&](const char* name, const char* text) {
    QFile file(assets.path() + QStringLiteral("/licenses/") + QString::fromLatin1(name));
    // Inside a lambda this assertion returns from the lambda only; the test itself would carry on,
    // already marked as failed.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  };
  // native_third_party.txt is not written, and the last check relies on that.
  write("LGPL-2.1.txt", "LGPL");
  write("Geist-OFL.txt", "OFL geist");
  write("BricolageGrotesque-OFL.txt", "OFL bricolage");
  write("Apache-2.0.txt", "APACHE");
  registerNativeLicenses();
  // The second call must change nothing, or the registry would hold two collectors and the page
  // would show each licence twice.
  registerNativeLicenses();
  ASSERT_EQ(LicenseRegistry::collectors().size(), 1u);

  auto cursor = nativeLicenses(assets.path() + QStringLiteral("/licenses"));
  QStringList firstPackages;
  // Entries 0 to 8 do not touch the missing file, so they must all succeed before the failure.
  for (int i = 0; i < 9; ++i) {
    const auto entry = cursor();
    ASSERT_TRUE(entry.has_value());
    firstPackages << entry->packages.first();
    // Entry 1 is the bare asset text. Entry 0 is the notice for the same packages, which is why
    // libmpv comes twice in the expected list.
    if (i == 1) {
      EXPECT_EQ(entry->text, QStringLiteral("LGPL"));
    }
    // The licence text comes after the entry's own notice, set off by a blank line.
    if (i == 5 || i == 6) {
      EXPECT_TRUE(entry->text.endsWith(QStringLiteral("\n\nAPACHE")));
    }
  }
  EXPECT_EQ(firstPackages,
            (QStringList{"libmpv", "libmpv", "PDFium", "Geist", "Bricolage Grotesque", "SigLIP2 (Google)",
                         "RTMDet-tiny (OpenMMLab)", "MobileSAM", "ONNX Runtime (Microsoft)"}));
  // The native core's list is missing: the tenth entry fails.
  EXPECT_THROW(cursor(), std::runtime_error);
}

// The build ships every asset the collector reads, beside the binaries.
TEST(Licenses, TheShippedAssetsAreAllReadable) {
  // Needed when this test runs alone, since front() on an empty list is undefined; after the other
  // licence test it does nothing.
  registerNativeLicenses();
  auto cursor = LicenseRegistry::collectors().front()();
  int count = 0;
  QString last;
  // An asset that cannot be read throws out of this loop and fails the test; the loop ends
  // normally only when the cursor returns none.
  while (const auto entry = cursor()) {
    EXPECT_FALSE(entry->text.trimmed().isEmpty()) << entry->packages.join(u',').toStdString();
    last = entry->text;
    ++count;
  }
  EXPECT_EQ(count, 10);
  // The last entry is the native core's dependency list, so a known library name in it shows that
  // real contents were read, not merely some text.
  EXPECT_TRUE(last.contains(QStringLiteral("libsodium")));
}

}  // namespace
}  // namespace orlimar
