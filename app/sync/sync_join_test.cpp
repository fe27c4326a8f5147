// A second computer joins the vault that a first one keeps on a remote store:
// two installations, each with its own home folder, preferences, device and
// local vault, and one real server on loopback (lighttpd WebDAV, or the S3
// test server that checks every signature with botocore). The second one
// switches its sync channel through the settings flow, is offered the join,
// downloads that vault beside its own and unlocks it with the first one's
// password; from then on both mirrors converge, and the store never holds a
// second vault.
#include <gtest/gtest.h>

#include "engine/platform/keychain.h"
#include "engine/platform/paths.h"
#include "engine/testkit/ui_test_support.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "session/session.h"
#include "settings/key_value_store.h"
#include "settings_actions/settings_action_lease.h"
#include "shell/feedback/shell_hooks.h"
#include "support/wait_until.h"
#include "sync/remote_mirror.h"
#include "sync/sync_devices_oracle.h"
#include "sync/sync_launch.h"
#include "sync/sync_migration.h"
#include "sync/sync_network.h"
#include "sync/testkit/sync_installation.h"
#include "sync/testkit/sync_page_test_support.h"
#include "sync/sync_preferences.h"
#include "sync_transport/s3_backend.h"
#include "sync_transport/sync_test_servers.h"
#include "../sync_transport/testkit/s3_test_server.h"
#include "sync_transport/webdav_backend.h"
#include "vault/testkit/vault_test_support.h"
#include "vault/vault_folder.h"
#include "vault/vault_hooks.h"

#include <QDirIterator>

#include <sys/stat.h>

namespace orlimar::join_test {
namespace {

using testing::await;
using testing::contentsOf;
using testing::filesOf;
using testing::Installation;

const QString kFirstPassword = QStringLiteral("first computer");
const QString kSecondPassword = QStringLiteral("second computer");

struct StoreCase {
  const char* channel;
  friend void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.channel; }
};

class SecondComputerJoins : public testing::SyncPageFixture, public ::testing::WithParamInterface<StoreCase> {
 protected:
  void SetUp() override {
    testing::bringUpNativeLibrary();
    SyncPageFixture::SetUp();
    page = engine::uitest::makePage(QStringLiteral("settings"));
    window.navigator->push(engine::fadeThrough(page));
    settle();
    testing::connectUnmetered(network);
    testing::connectUnmetered(SyncNetwork::instance());

    if (channel() == QLatin1String("webdav")) {
      webdav = sync::testing::startLighttpd(QStringLiteral("SHA-256"));
      ASSERT_TRUE(webdav) << "lighttpd did not start";
      store = [url = webdav->url()] {
        return std::make_shared<sync::WebDavBackend>(sync::WebDavEndpoint{
            url, QStringLiteral("alice"), QStringLiteral("s3cret pass"), QStringLiteral("vaults")});
      };
    } else {
      s3 = std::make_unique<sync_testing::S3TestServer>(
          QStringLiteral(ORLIMAR_SYSTEM_PYTHON), QStringLiteral(ORLIMAR_S3_TEST_SERVER), QStringLiteral("AKIDJOIN"),
          QStringLiteral("join/secret"), QStringLiteral("eu-central-1"));
      ASSERT_NE(s3->port(), 0) << "the S3 test server did not start";
      store = [port = s3->port()] {
        return std::make_shared<sync::S3Backend>(S3Config{QStringLiteral("127.0.0.1"),
                                                          QStringLiteral("vault"),
                                                          QStringLiteral("AKIDJOIN"),
                                                          QStringLiteral("join/secret"),
                                                          QStringLiteral("eu-central-1"),
                                                          {},
                                                          false,
                                                          port});
      };
    }
  }
  void TearDown() override {
    appVault().reset();
    SyncPageFixture::TearDown();
  }
  QString channel() const { return QString::fromLatin1(GetParam().channel); }
  // The namespaces on the store that hold a vault.
  QSet<QString> remoteVaults() {
    const auto backend = store();
    const QSet<QString> listed = sync::testing::runTask(backend->list());
    backend->close();
    QSet<QString> out;
    for (const QString& path : listed)
      if (path.endsWith(QLatin1Char('/') + kVaultMarkerFile)) out.insert(path.section(QLatin1Char('/'), 0, 0));
    return out;
  }
  QString dialogText() const { return testing::topPageText(*window.navigator); }

  QWidget* page = nullptr;
  // Resumable uploads keep their sessions in the keychain.
  engine::ScopedOverride<std::shared_ptr<engine::Keychain>> keychain{engine::platformHooks().keychain,
                                                                     std::make_shared<engine::MemoryKeychain>()};
  SyncNetwork network;
  std::unique_ptr<sync::testing::ServerProcess> webdav;
  std::unique_ptr<sync_testing::S3TestServer> s3;
  std::function<std::shared_ptr<sync::SyncBackend>()> store;
  QTemporaryDir homes;
};

using StoreLookup = testing::SyncPageFixture;

TEST_P(SecondComputerJoins, ItJoinsTheFirstVaultAndBothConverge) {
  const QString homeA = homes.filePath(QStringLiteral("home-a"));
  const QString homeB = homes.filePath(QStringLiteral("home-b"));

  // The first computer keeps its vault on the store.
  Installation first;
  first.folder = engine::Paths(homeA).documentsDir() + QLatin1Char('/') + kDefaultVaultFolderName;
  first.open(kFirstPassword, 11, homeA + QStringLiteral("/state"), channel(), store, network, /*create=*/true);
  const QString album = await(first.vault->createFolder(QString(), QStringLiteral("Holidays")));
  await(first.vault->importBytes(album, QStringLiteral("beach.jpg"), QByteArray(3000, 'b'), 0,
                                 std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 1));
  await(first.vault->importBytes(QString(), QStringLiteral("notes.txt"), QByteArray("first computer's notes"), 0,
                                 std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 1));
  ASSERT_EQ(first.round(), "");
  const QString firstNs = await(first.vault->syncNamespace(channel()));
  ASSERT_EQ(remoteVaults(), QSet<QString>{firstNs});

  // The second computer, in its own home, made a vault of its own at its
  // first start and now points its sync at the same store.
  engine::ScopedOverride<std::optional<engine::Paths>> paths(engine::platformHooks().paths, engine::Paths(homeB));
  const QString ownFolder = engine::Paths::current().documentsDir() + QLatin1Char('/') + kDefaultVaultFolderName;
  {
    Installation own;
    own.folder = ownFolder;
    own.open(kSecondPassword, 12, homeB + QStringLiteral("/state-own"), channel(), store, network, true);
    own.mirror->dispose();
    own.mirror.reset();
    appVault() = own.vault;
    own.vault.reset();  // the session's end closes it
  }
  const auto ownFiles = filesOf(ownFolder);
  auto preferences = SyncPreferences::of(PreferenceKeyValueStore::instance());
  engine::ScopedOverride<std::shared_ptr<SyncLocationStore>> locations(vaultHooks().syncLocations, preferences);
  await(preferences->commitLocation(SyncLocation{QStringLiteral("none"), std::nullopt, ownFolder}));
  const testing::SwitchFlowAnswers answers(store);

  auto done = switchSyncChannel(page, preferences, channel(), new SettingsActionLease(page));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return top("VaultDialogConfirm") != nullptr;
  }));
  EXPECT_TRUE(dialogText().contains(AppLocalizations::current().syncJoinExistingDescription()))
      << dialogText().toStdString();
  click(top("VaultDialogConfirm"));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        settle();
        return done.isFinished();
      },
      std::chrono::seconds(60)));
  done.result();
  settle();
  EXPECT_EQ(window.navigator->currentRoute()->page()->objectName(), QStringLiteral("unlock"));
  EXPECT_EQ(appVault(), nullptr) << "the unlocked session ended";

  // The joined vault lies beside the second computer's own, which is as it
  // was; the location names the joined one.
  const QString joined = ownFolder + QLatin1Char('-') + firstNs.left(8);
  EXPECT_EQ(preferences->location().channel, channel());
  EXPECT_EQ(preferences->location().vaultDir, joined);
  EXPECT_TRUE(QFileInfo(joined + QLatin1Char('/') + kVaultMarkerFile).isFile());
  EXPECT_EQ(filesOf(ownFolder), ownFiles);

  // Unlocked with the first computer's password, it shows the same items.
  Installation second;
  second.folder = joined;
  second.open(kFirstPassword, 12, homeB + QStringLiteral("/state"), channel(), store, network);
  ASSERT_EQ(second.round(), "");
  EXPECT_EQ(contentsOf(*second.vault), contentsOf(*first.vault));
  // Only this user may read it, as a vault made here: folders 0700, files 0600.
  {
    QStringList wrong;
    const auto check = [&wrong](const QString& path) {
      struct stat st {};
      ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
      if ((st.st_mode & 0777) != (S_ISDIR(st.st_mode) ? 0700u : 0600u))
        wrong << QStringLiteral("%1 %2").arg(path).arg(st.st_mode & 0777, 0, 8);
    };
    check(joined);
    QDirIterator it(joined, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) check(it.next());
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(u'\n').toStdString();
  }

  // Changes made on either side reach the other.
  await(second.vault->importBytes(album, QStringLiteral("sunset.jpg"), QByteArray(5000, 's'), 0,
                                  std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 1));
  ASSERT_EQ(second.round(), "");
  await(first.vault->createFolder(QString(), QStringLiteral("Receipts")));
  ASSERT_EQ(first.round(), "");
  ASSERT_EQ(second.round(), "");
  const auto seen = contentsOf(*first.vault);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(contentsOf(*second.vault), seen);

  // Nothing was created beside the first vault; the store's vault is the
  // joined vault's own, so a later switch finds nothing else to join.
  EXPECT_EQ(remoteVaults(), QSet<QString>{firstNs});
  const auto backend = store();
  EXPECT_EQ(await(findRemoteVault(backend, firstNs)), std::nullopt);
  EXPECT_EQ(await(findRemoteVault(backend, QString(32, QLatin1Char('0')))), firstNs);
  backend->close();
}

// A store that cannot be looked at stops the switch with its error: the
// location stays, no dialog opens and nothing is copied, as a second vault
// must never start unseen beside one that may be there.
TEST_F(StoreLookup, AStoreThatCannotBeListedStopsTheSwitch) {
  auto* page = engine::uitest::makePage(QStringLiteral("settings"));
  window.navigator->push(engine::fadeThrough(page));
  settle();
  auto preferences = SyncPreferences::of(PreferenceKeyValueStore::instance());
  const qint64 revision = preferences->revision();
  engine::ScopedOverride<std::function<engine::Future<bool>(QWidget*, SettingsActionLease*)>> webdavForm(
      syncConnectionFlows().configWebDav, [](QWidget*, SettingsActionLease*) { return engine::makeReadyFuture(true); });
  // Nothing listens on that port.
  const QString url = QStringLiteral("http://127.0.0.1:%1").arg(sync::testing::freePort());
  engine::ScopedOverride<std::function<engine::Future<std::shared_ptr<sync::SyncBackend>>(const QString&)>> backends(
      syncLaunchPorts().backendFor, [url](const QString&) {
        return engine::makeReadyFuture(
            std::static_pointer_cast<sync::SyncBackend>(std::make_shared<sync::WebDavBackend>(
                sync::WebDavEndpoint{url, QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("vaults")})));
      });
  auto done = switchSyncChannel(page, preferences, QStringLiteral("webdav"), new SettingsActionLease(page));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        settle();
        return done.isFinished();
      },
      std::chrono::seconds(60)));
  EXPECT_ANY_THROW(done.result());
  EXPECT_EQ(top("VaultDialogConfirm"), nullptr);
  EXPECT_EQ(window.navigator->currentRoute()->page(), page);
  EXPECT_EQ(preferences->revision(), revision);
  EXPECT_EQ(preferences->channel(), QStringLiteral("none"));
}

INSTANTIATE_TEST_SUITE_P(Stores, SecondComputerJoins, ::testing::Values(StoreCase{"webdav"}, StoreCase{"s3"}),
                         [](const auto& info) { return std::string(info.param.channel); });

}  // namespace
}  // namespace orlimar::join_test
