// The sync channel list: the built-in channels keep their stored ids and
// places, and a channel added through SyncChannels alone reaches the picker,
// the stored location, the launch and the status, and leaves them all again
// with its registration.
#include <gtest/gtest.h>

#include "engine/platform/scoped_override.h"
#include "engine/testkit/testing.h"
#include "engine/testkit/ui_test_support.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "session/session.h"
#include "settings/settings.h"
#include "settings/testkit/memory_store.h"
#include "shell/kit/kit_text.h"
#include "settings_actions/settings_action_lease.h"
#include "sync/remote_mirror.h"
#include "sync/sync_connection_forms.h"
#include "sync/sync_launch.h"
#include "sync/sync_messages.h"
#include "sync/sync_migration.h"
#include "sync/sync_preferences.h"
#include "sync/sync_settings_rows.h"
#include "sync/sync_status_views.h"
#include "sync/testkit/sync_installation.h"
#include "sync/testkit/sync_page_test_support.h"
#include "sync_transport/sync_remote.h"
#include "vault/sync_channels.h"
#include "vault/sync_services.h"
#include "vault/testkit/forwarding_vault.h"
#include "vault/vault_hooks.h"

#include <QTemporaryDir>
#include <QVBoxLayout>

#include <stdexcept>

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using engine::testkit::waitFor;

// None of the built-in channels uses this id, so it is unknown until a FakeChannel registers it.
const QString kFake = QStringLiteral("fakestore");

// The fake store's own refusal, which only its channel knows how to say.
class FakeStoreRefused final : public std::runtime_error {
 public:
  // The channel's errorText recognises this by its type. The text here is deliberately different
  // from the channel's own sentence, so the tests can tell which of the two reached the status.
  FakeStoreRefused() : std::runtime_error("fake store refused the listing") {}
};

// A remote store that refuses every listing.
class RefusingBackend final : public sync::SyncBackend {
 public:
  bool closed = false;
  QCoro::Task<> test() override { co_return; }
  QCoro::Task<QSet<QString>> list() override {
    // The function is a coroutine because of its co_return, so the exception surfaces where the
    // task is awaited, not at the call. After close() a listing comes back empty instead.
    if (!closed) throw FakeStoreRefused();
    co_return QSet<QString>();
  }
  QCoro::Task<> put(QString, QByteArray) override { co_return; }
  QCoro::Task<> putFile(QString, QString) override { co_return; }
  QCoro::Task<> getToFile(QString, QString, std::int64_t) override { co_return; }
  QCoro::Task<> remove(QString) override { co_return; }
  void close() override {
    closed = true;
    SyncBackend::close();
  }
};

// The whole of a new remote channel: its descriptor and nothing else.
struct FakeChannel {
  // Holding the backends here keeps them alive after the mirror lets go, so a test can still read
  // their closed flag. The size tells how often a backend was asked for.
  std::vector<std::shared_ptr<RefusingBackend>> built;
  int connects = 0;
  // Declared last so that it is destroyed first: the channel leaves the list before the members
  // its callbacks use are gone. Those callbacks capture this, so a FakeChannel has to stay at the
  // address where it was built.
  SyncChannels::Registration registration = SyncChannels::add({
      .id = kFake,
      .place = SyncChannelPlace::remote,
      .label = [] { return QStringLiteral("Fake Store"); },
      .storedBackend =
          [this] {
            // Every request builds a new backend, so a restarted mirror shows up as a second
            // entry.
            built.push_back(std::make_shared<RefusingBackend>());
            return engine::makeReadyFuture(std::static_pointer_cast<sync::SyncBackend>(built.back()));
          },
      .connect =
          [this](QWidget*, SettingsActionLease*, std::function<bool()>) {
            ++connects;
            return engine::makeReadyFuture(true);
          },
      .errorText = [](const std::exception& error) -> std::optional<QString> {
        // Errors of other types give nullopt, which leaves them without a sentence from this
        // channel.
        if (dynamic_cast<const FakeStoreRefused*>(&error)) return QStringLiteral("The fake store said no");
        return std::nullopt;
      },
  });
};

TEST(SyncChannelList, TheBuiltInChannelsKeepTheirIdsAndPlaces) {
  EXPECT_EQ(SyncChannels::ids(), (QStringList{"none", "icloud", "folder", "webdav", "s3", "gdrive", "dropbox"}));
  // The picker's list lacks icloud, which is registered with offered set to false; it still counts
  // as known in the table below.
  EXPECT_EQ(syncChannelsOffered(), (QStringList{"none", "folder", "webdav", "s3", "gdrive", "dropbox"}));
  struct Case {
    const char* id;
    SyncChannelPlace place;
    bool known;
  };
  // The last two rows are an unknown id and an empty one: find() returns null for them and
  // placeOf() falls back to local, so neither is taken for a remote store.
  for (const Case& c :
       {Case{"none", SyncChannelPlace::local, true}, Case{"icloud", SyncChannelPlace::systemCloud, true},
        Case{"folder", SyncChannelPlace::folder, true}, Case{"webdav", SyncChannelPlace::remote, true},
        Case{"s3", SyncChannelPlace::remote, true}, Case{"gdrive", SyncChannelPlace::remote, true},
        Case{"dropbox", SyncChannelPlace::remote, true}, Case{"ftp", SyncChannelPlace::local, false},
        Case{"", SyncChannelPlace::local, false}}) {
    SCOPED_TRACE(c.id);
    const QString id = QString::fromLatin1(c.id);
    EXPECT_EQ(SyncChannels::placeOf(id), c.place);
    EXPECT_EQ(SyncChannels::find(id) != nullptr, c.known);
    EXPECT_EQ(syncChannelIsRemote(id), c.place == SyncChannelPlace::remote);
  }
  // Only remote channels build a backend or ask for settings, and only the
  // cloud accounts sign in to a provider.
  for (const auto& channel : SyncChannels::all()) {
    SCOPED_TRACE(channel->id.toStdString());
    const bool remote = channel->place == SyncChannelPlace::remote;
    EXPECT_EQ(bool(channel->storedBackend), remote);
    EXPECT_EQ(bool(channel->connect), remote);
    EXPECT_EQ(!channel->account.isEmpty(), channel->id == "gdrive" || channel->id == "dropbox");
    EXPECT_TRUE(channel->label);
  }
}

TEST(SyncChannelList, AChannelIsListedOnceAndOnlyWhileItsRegistrationLives) {
  // An id that is already listed and an empty id are both refused with an exception, so each id
  // names one channel.
  EXPECT_THROW((void)SyncChannels::add({.id = QStringLiteral("webdav")}), std::invalid_argument);
  EXPECT_THROW((void)SyncChannels::add({.id = QString()}), std::invalid_argument);
  {
    // Declared outside the inner block so that it outlives the FakeChannel it takes the
    // registration from.
    SyncChannels::Registration moved;
    {
      FakeChannel fake;
      EXPECT_THROW((void)SyncChannels::add({.id = kFake}), std::invalid_argument);
      EXPECT_EQ(SyncChannels::ids().last(), kFake);  // after the built-in ones
      moved = std::move(fake.registration);
    }
    // Looking the channel up is fine here, but its storedBackend and connect must not be called:
    // they point into the FakeChannel that has just been destroyed.
    EXPECT_TRUE(SyncChannels::find(kFake));  // the moved registration keeps it
  }
  EXPECT_FALSE(SyncChannels::find(kFake));
  // The built-in channels alone remain, so this test leaves nothing behind for the ones that check
  // the full list.
  EXPECT_EQ(SyncChannels::ids().size(), 7);
}

TEST(SyncChannelList, TheStoredLocationKeepsARegisteredChannelAndNoOther) {
  auto store = std::make_shared<testing::MemoryStore>();
  // Put straight into the store, as a value saved earlier would be, so reading it is tested apart
  // from committing it.
  store->values[QStringLiteral("syncChannel")] = kFake;
  PreferenceSyncLocationStore fallback(store);
  {
    FakeChannel fake;
    // The same store object is asked again after the block and then answers "none". The answer
    // therefore depends on the channels registered at the time of the call, not at construction.
    EXPECT_EQ(fallback.location().channel, kFake);
    const auto preferences = SyncPreferences::of(store);
    EXPECT_EQ(preferences->channel(), kFake);
    waitFor(preferences->commitLocation({kFake, std::nullopt, QStringLiteral("/vaults/fake")}));
    EXPECT_EQ(preferences->directory(), QStringLiteral("/vaults/fake"));
    EXPECT_TRUE(syncChannelHasConfig(kFake));
  }
  // Gone from the list, the stored id reads as no sync, as any unknown one.
  EXPECT_EQ(fallback.location().channel, QStringLiteral("none"));
  EXPECT_FALSE(syncChannelHasConfig(kFake));
}

class FakeChannelRows : public testing::SyncPageFixture {
 protected:
  void SetUp() override {
    SyncPageFixture::SetUp();
    auto* page = new QWidget;
    SettingsScope::provide(page, &settings);
    // Built without a parent; adding it to the page's layout hands it to the page, so this raw
    // pointer is good only while the page lives.
    rows = new SyncSettingsRows(nullptr, {.onChannel = [this](const QString& c) { chosen << c; }});
    (new QVBoxLayout(page))->addWidget(rows);
    window.navigator->push(engine::fadeThrough(page));
    settle();
  }
  QStringList offered() const {
    QStringList values;
    // Joins id and label, so one comparison covers both, as in "fakestore=Fake Store".
    for (const auto& item : rows->channelPicker()->items()) values << item.first + QLatin1Char('=') + item.second;
    return values;
  }
  void show(const QString& channel) {
    // Changes the shared location object in place; refresh() then makes the rows follow it.
    location->shown.channel = channel;
    rows->refresh();
    settle();
  }

  // Comes before the override below, whose initializer uses it. When the override is destroyed,
  // the hook gets its earlier store back.
  std::shared_ptr<testing::FixedLocation> location = std::make_shared<testing::FixedLocation>();
  engine::ScopedOverride<std::shared_ptr<SyncLocationStore>> store{vaultHooks().syncLocations, location};
  SettingsController settings{std::make_shared<testing::MemoryStore>()};
  // Optional so that a test can end the registration midway with reset(), and built in place
  // because the channel's callbacks hold its address.
  std::optional<FakeChannel> fake{std::in_place};
  SyncSettingsRows* rows = nullptr;
  QStringList chosen;
};

TEST_F(FakeChannelRows, ThePickerOffersItUnderItsNameUntilItsRegistrationEnds) {
  show(QStringLiteral("none"));
  EXPECT_EQ(offered().last(), QStringLiteral("fakestore=Fake Store"));
  show(kFake);
  EXPECT_EQ(rows->channelPicker()->value(), kFake);
  EXPECT_TRUE(rows->editButton()->isVisibleTo(rows));  // its settings can be edited

  // The rows are refreshed after the registration ends, so the picker is filled from the shortened
  // list.
  fake.reset();
  show(QStringLiteral("none"));
  for (const QString& item : offered()) EXPECT_FALSE(item.startsWith(kFake)) << item.toStdString();
}

// A vault whose namespace answers at once.
class NamedVault final : public testing::ForwardingVault {
 public:
  // A ready answer for any argument, so the launch does not need a real vault behind it.
  engine::Future<QString> syncNamespace(const QString&) override {
    return engine::makeReadyFuture(QStringLiteral("0123456789abcdef0123456789abcdef"));
  }
};

TEST(FakeChannelLaunch, ItsBackendRunsTheMirrorAndTheStatusSaysItsOwnFailure) {
  // Fixes the language, so the texts compared below do not depend on the machine's locale.
  LocaleScope english{QStringList{QStringLiteral("en")}};
  FakeChannel fake;
  QTemporaryDir root;
  SyncNetwork network;
  testing::connectUnmetered(network);
  waitFor(network.refresh());
  // A copy in which only the network and the location questions are replaced. The backend is still
  // built through the channel's storedBackend, which is the path under test.
  SyncLaunchPorts ports = syncLaunchPorts();  // the stored backend as the launch builds it
  ports.network = &network;
  ports.location = [] { return SyncLocation{kFake, std::nullopt, std::nullopt}; };
  ports.locationRecoveryRequired = [] { return false; };
  // Declared after network, so the earlier ports are back before the object they point to is
  // destroyed.
  engine::ScopedOverride<SyncLaunchPorts> launchPorts(syncLaunchPorts(), ports);
  auto vault = std::make_shared<NamedVault>();

  launchSync(vault, root.path(), kFake);
  waitFor(startMirror(root.path(), vault));
  const std::shared_ptr<RemoteMirror> mirror = runningMirror();
  ASSERT_TRUE(mirror);
  ASSERT_EQ(fake.built.size(), 1u);
  EXPECT_TRUE(manualSyncAvailable(kFake));

  // The first round meets the store's refusal; the status says it in the
  // channel's words.
  ASSERT_TRUE(testsupport::waitUntil([&] { return bool(mirror->lastError().value()); }));
  EXPECT_EQ(syncErrorMessage(mirror->lastError().value()), QStringLiteral("The fake store said no"));
  SyncStatusText status(runningSyncController(), mirror, nullptr, &network);
  pumpEvents();
  auto* error = dynamic_cast<KitText*>(status.findChild<QWidget*>(QStringLiteral("sync-status-error")));
  // A missing widget and one of another type both end as null here, and the text below must not be
  // read from it.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), QStringLiteral("The fake store said no"));
  EXPECT_EQ(syncLabel(kFake), QStringLiteral("Fake Store"));

  // Stopping the mirror is what closes the backend; the flag can still be read because the
  // FakeChannel shares ownership.
  stopMirror();
  EXPECT_TRUE(fake.built.front()->closed);
  // The exchange empties the global before dispose() runs, so nothing can pick up a controller
  // that is being disposed. The controller and the vault are process-wide and would otherwise
  // carry over into the next test.
  if (auto controller = std::exchange(appSyncController(), nullptr)) controller->dispose();
  appVault() = nullptr;
}

// The sync rows' edit action on the channel: its own connection screen, then
// the mirror again on what that screen saved.
class FakeChannelEdit : public testing::SyncPageFixture {
 protected:
  void SetUp() override {
    appVault() = vault;
    SyncPageFixture::SetUp();
    testing::connectUnmetered(network);
    waitFor(network.refresh());
    page = engine::uitest::makePage(QStringLiteral("settings"));
    window.navigator->push(engine::fadeThrough(page));
    settle();
  }
  void TearDown() override {
    // The mirror and the controller stop before the base fixture is torn down, and the vault is
    // let go last. The network, the channel and the overrides are members, so they outlive all of
    // this.
    stopMirror();
    if (auto controller = std::exchange(appSyncController(), nullptr)) controller->dispose();
    SyncPageFixture::TearDown();
    appVault().reset();
  }

  FakeChannel fake;
  QTemporaryDir root;
  SyncNetwork network;
  std::shared_ptr<AppVault> vault = std::make_shared<NamedVault>();
  std::shared_ptr<SyncPreferences> preferences = SyncPreferences::of(std::make_shared<testing::MemoryStore>());
  // Both overrides follow the objects they refer to, so they are undone before those objects are
  // destroyed.
  engine::ScopedOverride<std::shared_ptr<SyncLocationStore>> locations{vaultHooks().syncLocations, preferences};
  engine::ScopedOverride<SyncNetwork*> launchNetwork{syncLaunchPorts().network, &network};
  QWidget* page = nullptr;
};

TEST_F(FakeChannelEdit, AsksItsConnectionScreenThenRestartsTheMirrorOnItsBackend) {
  waitFor(preferences->commitLocation({kFake, std::nullopt, root.path()}));
  launchSync(vault, root.path(), kFake);
  settle();
  // Unlike the launch test, nothing here calls startMirror(): the launch brings the mirror up by
  // itself, and the test waits for it.
  ASSERT_TRUE(testsupport::waitUntil([&] { return runningMirror() != nullptr; }));
  const std::shared_ptr<RemoteMirror> first = runningMirror();
  ASSERT_EQ(fake.built.size(), 1u);

  auto* lease = new SettingsActionLease(page);
  const engine::Future<void> edited = editSyncConfig(page, preferences, kFake, lease);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    // The finished edit alone is not enough; a different mirror has to be running as well. Holding
    // first keeps the old one allocated, so a new mirror cannot have the same address and be
    // mistaken for it.
    return edited.isFinished() && runningMirror() && runningMirror() != first;
  }));
  // Rethrows if the edit failed, which isFinished() would not reveal.
  edited.result();
  EXPECT_EQ(fake.connects, 1);
  // One backend from the launch and one from the restart; the first must be closed, so the two do
  // not stay open side by side.
  EXPECT_EQ(fake.built.size(), 2u);
  EXPECT_TRUE(fake.built.front()->closed);
  EXPECT_EQ(testing::currentSnackText(page), texts().saved());
}

}  // namespace
}  // namespace orlimar
