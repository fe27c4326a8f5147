// One computer's vault through a row of channel switches, each made through
// the settings flow as a person makes it, with a real WebDAV server
// (lighttpd) on loopback and a real vault: between the switches an item is
// added. A place the vault left keeps its old copy as a backup, and a later
// switch may land on that place again (the documents folder of "none" and
// the remote channels, a folder picked before): that copy is the same vault
// (the same vault id), never "another vault", and never replaces the one in
// use. At the end every item is on the device and, through a fresh download,
// on the server.
#include <gtest/gtest.h>

#include "engine/platform/keychain.h"
#include "engine/platform/paths.h"
#include "engine/testkit/ui_test_support.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "l10n/app_localizations.h"
#include "session/session.h"
#include "settings/key_value_store.h"
#include "settings_actions/settings_action_lease.h"
#include "shell/feedback/shell_hooks.h"
#include "support/wait_until.h"
#include "sync/sync_launch.h"
#include "sync/sync_migration.h"
#include "sync/sync_preferences.h"
#include "sync/testkit/sync_installation.h"
#include "sync/testkit/sync_page_test_support.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/webdav_backend.h"
#include "vault/vault_folder.h"
#include "vault/vault_hooks.h"

namespace orlimar::switch_test {
namespace {

using testing::await;
using testing::contentsOf;
using testing::filesOf;
using testing::Installation;

const QString kPassword = QStringLiteral("one computer");
constexpr std::uint64_t kDevice = 31;

struct SwitchRow {
  const char* name;
  std::vector<const char*> channels;  // after the start on "none", in order
  friend void PrintTo(const SwitchRow& row, std::ostream* out) { *out << row.name; }
};

class ChannelSwitches : public testing::SyncPageFixture, public ::testing::WithParamInterface<SwitchRow> {
 protected:
  void SetUp() override {
    testing::bringUpNativeLibrary();
    SyncPageFixture::SetUp();
    testing::connectUnmetered(network);
    testing::connectUnmetered(SyncNetwork::instance());
    webdav = sync::testing::startLighttpd(QStringLiteral("SHA-256"));
    ASSERT_TRUE(webdav) << "lighttpd did not start";
    store = [url = webdav->url()] {
      return std::make_shared<sync::WebDavBackend>(
          sync::WebDavEndpoint{url, QStringLiteral("alice"), QStringLiteral("s3cret pass"), QStringLiteral("vaults")});
    };
  }
  void TearDown() override {
    appVault().reset();
    SyncPageFixture::TearDown();
  }
  // A fresh settings page on top, as after unlocking the moved vault.
  QWidget* settingsPage() {
    QWidget* page = engine::uitest::makePage(QStringLiteral("settings"));
    engine::Scope<VaultFolderChooser>::provide(page, &chooser);
    window.navigator->push(engine::fadeThrough(page));
    settle();
    return page;
  }
  QString dialogText() const { return testing::topPageText(*window.navigator); }
  // What a person sees of the vault on the server: a fresh download of it
  // into a folder of its own, unlocked and brought up to date by a round.
  std::vector<std::tuple<QString, QString, QByteArray>> seenOnTheServer(const QString& ns) {
    const QString folder = homes.filePath(QStringLiteral("check/vault"));
    await(downloadRemoteVault(RemoteVault{store(), ns}, folder, {}));
    Installation check;
    check.folder = folder;
    check.open(kPassword, 99, homes.filePath(QStringLiteral("check/state")), QStringLiteral("webdav"), store, network);
    EXPECT_EQ(check.round(), "");
    return contentsOf(*check.vault);
  }

  engine::ScopedOverride<std::shared_ptr<engine::Keychain>> keychain{engine::platformHooks().keychain,
                                                                     std::make_shared<engine::MemoryKeychain>()};
  SyncNetwork network;
  std::unique_ptr<sync::testing::ServerProcess> webdav;
  std::function<std::shared_ptr<sync::SyncBackend>()> store;
  QTemporaryDir homes;
  QString picked;  // what the folder picker answers
  VaultFolderChooser chooser{
      [this](const QString&) { return engine::makeReadyFuture(std::optional<QString>(picked)); }};
};

TEST_P(ChannelSwitches, EveryItemStaysOnTheDeviceAndTheServer) {
  const QString home = homes.filePath(QStringLiteral("home"));
  engine::ScopedOverride<std::optional<engine::Paths>> paths(engine::platformHooks().paths, engine::Paths(home));
  const QString state = home + QStringLiteral("/state");
  auto preferences = SyncPreferences::of(PreferenceKeyValueStore::instance());
  engine::ScopedOverride<std::shared_ptr<SyncLocationStore>> locations(vaultHooks().syncLocations, preferences);
  const testing::SwitchFlowAnswers answers(store);
  const AppLocalizations& t = AppLocalizations::current();

  // The vault of the first start, in the documents folder.
  Installation device;
  device.folder = engine::Paths::current().documentsDir() + QLatin1Char('/') + kDefaultVaultFolderName;
  device.open(kPassword, kDevice, state, QString(), store, network, /*create=*/true);
  await(preferences->commitLocation(SyncLocation{QStringLiteral("none"), std::nullopt, device.folder}));
  std::vector<QString> added{QStringLiteral("first.txt")};
  await(device.vault->importBytes(QString(), added.back(), QByteArray("made at the first start"), 0,
                                  std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 1));
  const QString ns = await(device.vault->syncNamespace(QStringLiteral("webdav")));

  // The folders the vault left, with what they held once it had left.
  std::map<QString, std::map<QString, QByteArray>> left;
  int step = 0;
  std::size_t synced = 0;  // the items added when the vault was last on the server
  for (const char* target : GetParam().channels) {
    const QString channel = QString::fromLatin1(target);
    SCOPED_TRACE(channel.toStdString() + " at step " + std::to_string(step));
    if (channel == QLatin1String("folder")) {
      picked = home + QStringLiteral("/Shared");
      QDir().mkpath(picked);
    }
    // The session holds the vault; its end closes it.
    device.endMirror();
    appVault() = device.vault;
    device.vault.reset();
    const QString from = device.folder;

    QWidget* page = settingsPage();
    auto done = switchSyncChannel(page, preferences, channel, new SettingsActionLease(page));
    ASSERT_TRUE(testsupport::waitUntil([&] {
      settle();
      return top("VaultDialogConfirm") != nullptr || done.isFinished();
    }));
    if (done.isFinished()) ASSERT_NO_THROW(done.result());
    ASSERT_NE(top("VaultDialogConfirm"), nullptr) << "no confirmation";
    const QString text = dialogText();
    EXPECT_FALSE(text.contains(t.syncJoinExistingDescription())) << "its own copy offered as another vault";
    EXPECT_TRUE(text.contains(t.syncSwitchMsg()) || text.contains(t.syncSwitchSameLocation())) << text.toStdString();
    click(top("VaultDialogConfirm"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          settle();
          return done.isFinished();
        },
        std::chrono::seconds(60)));
    done.result();
    settle();
    ASSERT_EQ(window.navigator->currentRoute()->page()->objectName(), QStringLiteral("unlock"));
    ASSERT_EQ(appVault(), nullptr) << "the unlocked session ended";
    ASSERT_EQ(preferences->location().channel, channel);
    ASSERT_TRUE(preferences->location().vaultDir.has_value());
    device.folder = *preferences->location().vaultDir;
    if (canonicalSyncLocation(from) != canonicalSyncLocation(device.folder)) left[from] = filesOf(from);

    // Unlocked where it now is; one more item, synced when the channel is
    // the server's.
    const bool remote = channel == QLatin1String("webdav");
    device.open(kPassword, kDevice, state, remote ? channel : QString(), store, network);
    if (remote) ASSERT_EQ(device.round(), "");
    added.push_back(QStringLiteral("after %1 %2.txt").arg(channel).arg(step));
    await(device.vault->importBytes(QString(), added.back(), added.back().toUtf8(), 0,
                                    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 1));
    if (remote) {
      ASSERT_EQ(device.round(), "");
      synced = added.size();
    }
    ++step;
  }

  // The names and contents of the first `count` items added.
  const auto itemsAdded = [&](std::size_t count) {
    std::vector<std::tuple<QString, QString, QByteArray>> out;
    for (std::size_t i = 0; i < count; ++i)
      out.emplace_back(QString(), added[i], i == 0 ? QByteArray("made at the first start") : added[i].toUtf8());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(contentsOf(*device.vault), itemsAdded(added.size())) << "on the device";
  // The server holds everything added up to the last time the vault was on it.
  EXPECT_EQ(seenOnTheServer(ns), itemsAdded(synced)) << "on the server";
  // Every old copy is as the vault left it.
  for (const auto& [folder, files] : left) EXPECT_EQ(filesOf(folder), files) << folder.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChannelSwitches,
    ::testing::Values(SwitchRow{"LocalThenFolderThenWebDav", {"folder", "webdav"}},
                      SwitchRow{"LocalThenWebDavThenFolderThenWebDav", {"webdav", "folder", "webdav"}},
                      SwitchRow{"LocalThenFolderThenWebDavThenLocal", {"folder", "webdav", "none"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlimar::switch_test
