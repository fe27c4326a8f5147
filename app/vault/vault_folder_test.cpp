// Which folder is the vault: the test variable, the stored location, and the
// store build's folder access through the runner channel (a fake runner).
#include "vault/vault_folder.h"

#include "engine/testkit/fake_clock.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/paths.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/scope.h"
#include "settings/diag.h"
#include "vault/sync_services.h"
#include "vault/vault_environment.h"
#include "vault/testkit/vault_test_support.h"
#include "vault/vault_hooks.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QTemporaryDir>

namespace orlimar {
namespace {

using engine::MethodCall;
using engine::Value;
using testing::await;
using OptionalPath = std::optional<QString>;

// The runner's side of "orlimar/vault_location".
struct FakeRunner {
  // Listens under the same channel name constant that the header declares, so a store-build
  // restore or pick is answered by this object while it lives.
  engine::MethodChannel channel{kVaultLocationChannel.toString(), engine::BinaryMessenger::platform()};
  std::function<Value(const MethodCall&)> answer;
  engine::Promise<Value> hold;  // answered when `holding`
  bool holding = false;
  // One entry for each call, the method and its argument, such as "restore /vaults/a".
  QStringList calls;

  FakeRunner() {
    // The handler captures this, so the runner must stay where it was built.
    channel.setMethodCallHandler([this](MethodCall call) -> QCoro::Task<Value> {
      // Logged before any answer, so a call that is held or that fails is counted too. A pick
      // carries its argument under "title", other methods under "path"; arguments that are no map
      // leave just the method and a space.
      calls << call.method + QLatin1Char(' ') +
                   (call.arguments.isMap() ? call.arguments[call.method == "pick" ? "title" : "path"].toString()
                                           : QString());
      // The flag is read when a call arrives: clearing it later lets new calls through to answer,
      // while a call already held still waits for the promise.
      if (holding) co_return co_await hold.future();
      co_return answer(call);
    });
  }
};

// Gives each test its own preferences, home folder and hook tables. The environment variable and
// accessRequired() belong to the whole process, so SetUp resets them, and TearDown puts the
// variable back.
class VaultFolder : public ::testing::Test {
 protected:
  engine::ScopedOverride<VaultHooks> vaultHooks_{vaultHooks()};
  engine::ScopedOverride<engine::PlatformHooks> platform_{engine::platformHooks()};

  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    engine::platformHooks().paths = engine::Paths(root_.filePath("home"));
    preferences_ = std::make_shared<testing::MemoryPreferences>();
    // The real store over in-memory preferences: tests write raw keys, and the code under test
    // reads them as a sync location.
    vaultHooks().syncLocations = std::make_shared<PreferenceSyncLocationStore>(preferences_);
    savedVariable_ = qgetenv(kTestVaultVariable);
    // qgetenv gives an empty array both for an unset and for an empty variable, so whether it was
    // set is kept apart for TearDown.
    hadVariable_ = qEnvironmentVariableIsSet(kTestVaultVariable);
    qunsetenv(kTestVaultVariable);
    // The notifier outlives each test, so a value left by an earlier one is cleared here.
    VaultFolderAccess::accessRequired().setValue(false);
  }
  void TearDown() override {
    if (hadVariable_)
      qputenv(kTestVaultVariable, savedVariable_);
    else
      qunsetenv(kTestVaultVariable);
  }

  void storeBuild(bool on) {
    // The flag is captured by value because the hook is called after this function has returned.
    vaultHooks().storeBuild = [on] { return on; };
  }
  // An absent folder or vaultDir leaves its key as it was instead of removing it, so loops over
  // cases clear the preferences first.
  void storeLocation(const QString& channel, OptionalPath folder, OptionalPath vaultDir) {
    preferences_->values["syncChannel"] = channel;
    if (folder) preferences_->values["syncFolder"] = *folder;
    if (vaultDir) preferences_->values["vault_dir"] = *vaultDir;
  }
  // Reads the raw key instead of calling savedVaultDir(), which in the store build would run a
  // restore and could itself change the value.
  OptionalPath storedVaultDir() const { return preferences_->getString("vault_dir"); }
  QString makeFolder(const QString& name, bool withMarker = false) {
    const QString path = root_.filePath(name);
    QDir().mkpath(path);
    if (withMarker) {
      QFile marker(path + "/vault.pvlt");
      marker.open(QIODevice::WriteOnly);
    }
    return path;
  }

  QTemporaryDir root_;
  std::shared_ptr<testing::MemoryPreferences> preferences_;
  QByteArray savedVariable_;
  bool hadVariable_ = false;
};

// The variable's path need not exist, while a stored folder must, except in the store build. There
// the missing folder is still expected, because the runner's answer decides.
TEST_F(VaultFolder, CurrentFolderComesFromTheTestVariableOrTheStoredLocation) {
  const QString existing = makeFolder("kept");
  const QString missing = root_.filePath("gone");
  struct Case {
    const char* name;
    std::optional<QByteArray> variable;
    OptionalPath stored;
    bool store;
    OptionalPath expected;
  };
  const std::vector<Case> cases{
      {"the variable wins", QByteArray("/srv/vaults/under-test"), existing, false, "/srv/vaults/under-test"},
      {"an empty variable is ignored", QByteArray(""), existing, false, existing},
      {"a stored folder that exists", std::nullopt, existing, false, existing},
      {"a stored folder that is gone", std::nullopt, missing, false, std::nullopt},
      {"nothing stored", std::nullopt, std::nullopt, false, std::nullopt},
      {"store build: not checked, access restored", std::nullopt, missing, true, missing},
  };
  FakeRunner runner;
  runner.answer = [](const MethodCall& call) { return call.arguments["path"]; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, "nothing stored" would still see the missing folder of the case before it.
    preferences_->values.clear();
    storeLocation("none", std::nullopt, c.stored);
    storeBuild(c.store);
    if (c.variable)
      qputenv(kTestVaultVariable, *c.variable);
    else
      qunsetenv(kTestVaultVariable);
    EXPECT_EQ(await(currentVaultDir()), c.expected);
  }
}

TEST_F(VaultFolder, TheTestVariableIsLoggedWithItsPathMasked) {
  static QTemporaryDir logRoot;  // the log outlives this test
  Diag::init(logRoot.path());
  qputenv(kTestVaultVariable, "/home/someone/private/masked-vault");
  EXPECT_EQ(await(currentVaultDir()), OptionalPath("/home/someone/private/masked-vault"));
  QFile log(Diag::folder() + "/diagnostic.log");
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  // The last path segment stays readable while the folders before it become an ellipsis.
  EXPECT_TRUE(text.contains(QStringLiteral("…/masked-vault"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("/home/someone")));
}

TEST_F(VaultFolder, RestoreOutsideTheStoreBuildMakesNoCall) {
  FakeRunner runner;
  runner.answer = [](const MethodCall&) { return Value("/elsewhere"); };
  // A relative path would be refused in the store build; here it comes back as given, which shows
  // that no path check is made either.
  EXPECT_EQ(await(VaultFolderAccess::restore("relative/path")), OptionalPath("relative/path"));
  // Lets a call that was merely queued reach the runner before the list is checked.
  engine::testkit::pumpEvents();
  EXPECT_TRUE(runner.calls.isEmpty());
}

TEST_F(VaultFolder, StoreBuildRestoreAnswers) {
  storeBuild(true);
  struct Case {
    const char* name;
    std::function<Value(const MethodCall&)> answer;
    OptionalPath expected;
    bool accessRequired;
  };
  const std::vector<Case> cases{
      {"the same path", [](const MethodCall& c) { return c.arguments["path"]; }, "/vaults/a", false},
      {"no grant", [](const MethodCall&) { return Value(); }, std::nullopt, true},
      {"a relative answer", [](const MethodCall&) { return Value("vaults/a"); }, std::nullopt, true},
      {"a path with NUL", [](const MethodCall&) { return Value(QString("/vaults/a") + QChar(0)); }, std::nullopt, true},
      {"an error", [](const MethodCall&) -> Value { throw engine::PlatformException("unavailable", "no"); },
       std::nullopt, true},
  };
  FakeRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner.answer = c.answer;
    // Starts from the opposite of the expected value, so a restore that leaves the notifier alone
    // fails the case.
    VaultFolderAccess::accessRequired().setValue(!c.accessRequired);
    EXPECT_EQ(await(VaultFolderAccess::restore("/vaults/a")), c.expected);
    EXPECT_EQ(VaultFolderAccess::accessRequired().value(), c.accessRequired);
  }
  // An unacceptable argument makes no call; only the active vault asks for access.
  runner.calls.clear();
  VaultFolderAccess::accessRequired().setValue(false);
  // The same refusal is run twice: with activeVault false the notifier stays false, with the
  // default it turns true.
  EXPECT_EQ(await(VaultFolderAccess::restore("vaults/a", false)), std::nullopt);
  EXPECT_FALSE(VaultFolderAccess::accessRequired().value());
  EXPECT_EQ(await(VaultFolderAccess::restore("vaults/a")), std::nullopt);
  EXPECT_TRUE(VaultFolderAccess::accessRequired().value());
  EXPECT_TRUE(runner.calls.isEmpty());
}

TEST_F(VaultFolder, ConcurrentRestoresShareOneCallThatGivesUpAfterThreeSeconds) {
  // The timeout runs on this clock, so the three seconds pass without real waiting.
  engine::FakeClock clock;
  engine::ScopedClock scoped(clock);
  storeBuild(true);
  FakeRunner runner;
  runner.holding = true;
  auto a = VaultFolderAccess::restore("/vaults/a");
  auto b = VaultFolderAccess::restore("/vaults/a");
  engine::testkit::pumpEvents();
  // Both restores have started by now, yet the runner has seen a single call.
  EXPECT_EQ(runner.calls, QStringList{"restore /vaults/a"});
  // One millisecond short of the limit, so the restore must still be open; the next step brings
  // the total to 3000.
  clock.advance(std::chrono::milliseconds(2999));
  engine::testkit::pumpEvents();
  EXPECT_FALSE(a.isFinished());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(await(a), std::nullopt);
  EXPECT_EQ(await(b), std::nullopt);
  EXPECT_TRUE(VaultFolderAccess::accessRequired().value());
  runner.hold.setValue(Value("/vaults/a"));  // a late answer changes nothing
}

TEST_F(VaultFolder, APickMakesPendingRestoresAnswerNone) {
  storeBuild(true);
  FakeRunner runner;
  runner.holding = true;
  auto pending = VaultFolderAccess::restore("/vaults/a");
  engine::testkit::pumpEvents();
  // The pick below must be answered at once, while the earlier restore stays held.
  runner.holding = false;
  runner.answer = [](const MethodCall&) { return Value("/vaults/picked"); };
  // Raised by hand so that the pick has something to clear.
  VaultFolderAccess::accessRequired().setValue(true);
  EXPECT_EQ(await(VaultFolderAccess::pick("Choose")), OptionalPath("/vaults/picked"));
  EXPECT_FALSE(VaultFolderAccess::accessRequired().value());
  // This answer would be a success on its own, being the very path asked for; the pick made
  // meanwhile turns it into none.
  runner.hold.setValue(Value("/vaults/a"));
  EXPECT_EQ(await(pending), std::nullopt);
  // A restore overtaken by a pick must not raise the flag again, unlike one that fails.
  EXPECT_FALSE(VaultFolderAccess::accessRequired().value());

  // The runner's own errors pass through; an unacceptable answer is refused.
  runner.answer = [](const MethodCall&) -> Value { throw engine::PlatformException("busy", "open"); };
  try {
    await(VaultFolderAccess::pick("Choose"));
    ADD_FAILURE() << "no failure";
  } catch (const engine::PlatformException& e) {
    EXPECT_EQ(e.code(), "busy");
  }
  runner.answer = [](const MethodCall&) { return Value("picked"); };
  try {
    await(VaultFolderAccess::pick("Choose"));
    ADD_FAILURE() << "no failure";
  } catch (const engine::PlatformException& e) {
    EXPECT_EQ(e.code(), "folder_access_invalid");
  }
}

TEST_F(VaultFolder, AMovedFolderIsStoredUnderItsNewPath) {
  storeBuild(true);
  storeLocation("folder", "/sync", "/vaults/old");
  FakeRunner runner;
  runner.answer = [](const MethodCall&) { return Value("/vaults/new"); };
  EXPECT_EQ(await(savedVaultDir()), OptionalPath("/vaults/new"));
  // The new path must also reach the preferences, so that the next start asks for the folder where
  // it now is.
  EXPECT_EQ(storedVaultDir(), OptionalPath("/vaults/new"));
}

// A location that changes at every read: the restore never settles.
class RestlessLocations final : public SyncLocationStore {
 public:
  // Mutable because location() is const, yet each read has to give a new path.
  mutable int reads = 0;
  SyncLocation location() const override {
    SyncLocation location;
    location.channel = "folder";
    // Successive reads give /vaults/v1, /vaults/v2 and so on, so the path restored never matches
    // the one read next.
    location.vaultDir = QStringLiteral("/vaults/v%1").arg(++reads);
    return location;
  }
  engine::Future<bool> replaceDirectory(const SyncLocation&, const QString&, std::function<bool()>) override {
    return engine::makeReadyFuture(true);
  }
};

TEST_F(VaultFolder, ARestoreWhoseLocationKeepsChangingGivesUp) {
  storeBuild(true);
  auto restless = std::make_shared<RestlessLocations>();
  vaultHooks().syncLocations = restless;
  FakeRunner runner;
  // Access is granted every time, so the result of none comes from the moving location and not
  // from a refusal.
  runner.answer = [](const MethodCall& c) { return c.arguments["path"]; };
  EXPECT_EQ(await(savedVaultDir()), std::nullopt);
  // One call for each round: the third is the last before giving up.
  EXPECT_EQ(runner.calls.size(), 3);
}

TEST_F(VaultFolder, PickingStoresTheVaultFolderThePickImplies) {
  const QString withVault = makeFolder("with", true);
  const QString plain = makeFolder("plain");
  struct Case {
    const char* name;
    QString picked;
    int currentUntil;  // isCurrent answers true this many times
    bool locationMoves;
    OptionalPath expected;
  };
  const std::vector<Case> cases{
      {"a folder holding a vault", withVault, 99, false, withVault},
      {"a folder without one", plain, 99, false, plain + "/orlimar_vault"},
      {"the screen left while choosing", plain, 1, false, std::nullopt},
      {"the location changed while choosing", plain, 99, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    preferences_->values.clear();
    storeLocation("none", std::nullopt, QStringLiteral("/vaults/before"));
    QWidget screen;
    VaultFolderChooser chooser{[this, &c](const QString&) {
      // Runs inside the chooser, after the pick has begun, and moves the stored channel from
      // "none" to "folder".
      if (c.locationMoves) preferences_->values["syncChannel"] = QStringLiteral("folder");
      return engine::makeReadyFuture(OptionalPath(c.picked));
    }};
    engine::Scope<VaultFolderChooser>::provide(&screen, &chooser);
    int asked = 0;
    // With currentUntil 1 the question before the chooser gets true and the next one false; 99 is
    // more than one pick asks.
    const auto current = [&] { return ++asked <= c.currentUntil; };
    EXPECT_EQ(await(pickVaultDir("Choose", current, &screen)), c.expected);
    // A pick that ends with none must leave the earlier folder stored.
    EXPECT_EQ(storedVaultDir(), c.expected.value_or("/vaults/before"));
  }
}

TEST_F(VaultFolder, DefaultFolderOfEachChannel) {
  const QString sync = makeFolder("sync");
  storeLocation("folder", sync, std::nullopt);
  // The sync folder holds no marker, so the default name is appended to it.
  EXPECT_EQ(await(vaultDirFor("folder")), OptionalPath(sync + "/orlimar_vault"));
  EXPECT_EQ(await(vaultDirFor("icloud")), std::nullopt);  // no container on this machine
  EXPECT_EQ(await(vaultDirFor("none")), OptionalPath(engine::Paths::current().documentsDir() + "/orlimar_vault"));
}

TEST(VaultFolderDialog, StartsInTheHomeFolderWhateverTheWorkingDirectory) {
  QTemporaryDir elsewhere;
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
  auto chosen = VaultFolderAccess::chooseDirectoryWithDialog(QStringLiteral("Choose"));
  // Put back before the assertions, since a failed one would leave the process inside a folder
  // that is about to be deleted.
  QDir::setCurrent(before);

  QFileDialog* dialog = nullptr;
  // The chooser does not block, so the open dialog is found among the application's windows and
  // driven from here.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
  }
  ASSERT_NE(dialog, nullptr);
  // Canonical paths resolve symbolic links, so two spellings of the home folder compare equal.
  EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(QDir::homePath()).canonicalPath());
  // Rejecting stands for the user's cancel and completes the future awaited next.
  dialog->reject();
  EXPECT_EQ(await(chosen), std::nullopt);
}

}  // namespace
}  // namespace orlimar
