// The vault move as the user goes through it: the confirmation with its
// cleanup box, the copy behind the progress dialog, and the unlock screen at
// the end, on a real navigator and a preference file.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonObject>
#include <QTest>

#include "engine/async/frame_scheduler.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/preference_store.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/scope.h"
#include "engine/testkit/testing.h"
#include "engine/testkit/ui_test_support.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "settings_actions/settings_action_lease.h"
#include "settings/key_value_store.h"
#include "shell/feedback/shell_hooks.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/vault_source.h"
#include "shell/frame/root_view.h"
#include "shell/frame/testkit/frame_test_support.h"
#include "support/wait_until.h"
#include "sync/sync_migration.h"
#include "sync/testkit/sync_page_test_support.h"
#include "sync_transport/sync_oauth.h"
#include "sync/sync_preferences.h"
#include "vault/testkit/vault_test_support.h"
#include "vault/vault_folder.h"
#include "vault/vault_hooks.h"

namespace orlimar {
namespace {

// The unlocked vault: the session's end closes it.
class ClosingVault final : public testing::ForwardingVault {
 public:
  // Only counts the call and answers with a finished future, so the end of the session never waits
  // here and a test can check how often the vault was closed.
  engine::Future<void> close() override {
    ++closed;
    return engine::makeReadyFuture();
  }
  int closed = 0;
};

// Each test starts with an open vault in appVault() and the settings page pushed on the navigator
// as the current route. The flows open their dialogs above that page, so a flow that stops early
// has to leave it as the current route again.
struct VaultMoveFlow : testing::SyncPageFixture {
  // Stands in for the real unlock screen. The page's object name is what the tests compare with
  // the current route at the end of a move.
  engine::ScopedOverride<std::function<QWidget*()>> unlock{
      shellHooks().rootView.unlockScreen, [] { return engine::uitest::makePage(QStringLiteral("unlock")); }};
  QWidget* page = nullptr;
  std::shared_ptr<ClosingVault> vault = std::make_shared<ClosingVault>();

  void SetUp() override {
    // The global and the fixture share the vault. When the session's end empties the global, the
    // fixture's own reference keeps the object alive and its close count readable.
    appVault() = vault;
    SyncPageFixture::SetUp();
    page = engine::uitest::makePage(QStringLiteral("settings"));
    window.navigator->push(engine::fadeThrough(page));
    settle();
  }
  void TearDown() override {
    SyncPageFixture::TearDown();
    // The global outlives the test, and a cancelled move leaves the vault in it. Without the reset
    // the next test would start with it.
    appVault().reset();
  }
  // Lets the flow run to its end (the copy runs on a worker) and rethrows
  // its failure.
  void finish(const engine::Future<void>& flow) {
    // When the time runs out, the assertion returns from this helper only: result() is not read,
    // and the calling test goes on with its own checks.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          // Settling inside the condition lets the dialogs and route changes advance on every
          // poll; waiting for the future alone would not drive them.
          settle();
          return flow.isFinished();
        },
        std::chrono::seconds(30)));
    flow.result();
  }
  QString snackText() const { return testing::currentSnackText(page); }
  // Makes a small vault folder and returns its path. Each file holds its own relative name, so
  // "objects/a.pvf" contains the text "objects/a.pvf". The objects folder has to be made first
  // because QFile does not create folders.
  QString vaultAt(const char* name) {
    const QString path = dir.filePath(QString::fromUtf8(name));
    QDir().mkpath(path + QStringLiteral("/objects"));
    for (const char* file : {"vault.pvlt", "objects/a.pvf"}) {
      QFile f(path + QLatin1Char('/') + QString::fromUtf8(file));
      f.open(QIODevice::WriteOnly);
      f.write(file);
    }
    return path;
  }
};

TEST_F(VaultMoveFlow, ConfirmedMoveCopiesCommitsAndShowsTheUnlockScreen) {
  const QString from = vaultAt("local");
  // Neither "picked" nor the folder in it exists yet, so the move has to create both.
  const QString to = dir.filePath(QStringLiteral("picked/orlimar_vault"));
  auto store = PreferenceKeyValueStore::instance();
  auto preferences = SyncPreferences::of(store);
  auto* lease = new SettingsActionLease(page);
  // The location names the channel, the picked folder and the vault folder inside it: for
  // ".../picked/orlimar_vault" the middle value is ".../picked". The continuation test is handed
  // on, so that the commit can stop as well once the lease is no longer current.
  auto commit = [preferences, to](std::function<bool()> mayContinue) {
    return preferences->commitLocation(SyncLocation{QStringLiteral("folder"), QFileInfo(to).path(), to}, {},
                                       std::move(mayContinue));
  };
  // The flow now waits for the answer to its confirmation. Its future may only be awaited after
  // the click below, or the wait would run into its time limit.
  auto done = migrateAndReopen(page, from, to, commit, lease, QStringLiteral("none"), QStringLiteral("folder"));
  settle();
  // The copy message and the cleanup box; tick it and confirm.
  auto* box = window.navigator->currentRoute()->page()->findChild<QCheckBox*>(QStringLiteral("sync-backup-later"));
  ASSERT_NE(box, nullptr);
  // The tick has to come before the confirmation; it reaches the record as cleanupLater, which is
  // checked below.
  box->setChecked(true);
  click(top("VaultDialogConfirm"));
  finish(done);
  EXPECT_TRUE(QFile::exists(to + QStringLiteral("/objects/a.pvf")));
  EXPECT_EQ(preferences->location(), (SyncLocation{QStringLiteral("folder"), QFileInfo(to).path(), to}));
  // Read from the same store the preferences use, so this sees what the move really recorded.
  const QJsonArray records = readSyncBackups(*store);
  ASSERT_EQ(records.size(), 1);
  EXPECT_TRUE(records[0].toObject().value(QStringLiteral("cleanupLater")).toBool());
  EXPECT_TRUE(records[0].toObject().value(QStringLiteral("copied")).toBool());
  settle();
  EXPECT_EQ(window.navigator->currentRoute()->page()->objectName(), QStringLiteral("unlock"));
  EXPECT_EQ(appVault(), nullptr) << "the unlocked session ended";
  EXPECT_EQ(vault->closed, 1);
}

// The target already holds a vault, so the confirmation speaks of joining it instead of copying.
// Cancelling there has to end the flow without an error, a commit or the end of the session.
TEST_F(VaultMoveFlow, CancelledOrJoiningAnExistingVault) {
  const QString from = vaultAt("local");
  const QString existing = vaultAt("other");
  auto preferences = SyncPreferences::of(PreferenceKeyValueStore::instance());
  // The commit only counts its calls. The counter is captured by reference, which holds because
  // the flow is waited for before the test returns.
  int commits = 0;
  auto commit = [&commits](std::function<bool()>) {
    ++commits;
    return engine::makeReadyFuture();
  };
  auto* lease = new SettingsActionLease(page);
  auto done = migrateAndReopen(page, from, existing, commit, lease, QStringLiteral("none"), QStringLiteral("folder"));
  settle();
  // The dialog tells that a vault is already there; the user cancels.
  const auto texts = window.navigator->currentRoute()->page()->findChildren<QWidget*>();
  // A widget counts when its accessible name contains the first 30 characters of the description,
  // or when its text property is exactly the whole description. That way the check does not depend
  // on the type of widget that shows the text.
  bool joinShown = false;
  for (QWidget* w : texts)
    if (w->accessibleName().contains(AppLocalizations::current().syncJoinExistingDescription().left(30)) ||
        w->property("text").toString() == AppLocalizations::current().syncJoinExistingDescription())
      joinShown = true;
  EXPECT_TRUE(joinShown);
  click(top("VaultDialogCancel"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return done.isFinished(); }));
  // result() would rethrow a failure, so this line also checks that a cancelled confirmation is a
  // normal end of the flow.
  done.result();
  EXPECT_EQ(commits, 0);
  EXPECT_EQ(window.navigator->currentRoute()->page(), page);
  EXPECT_NE(appVault(), nullptr);
}

// The folder channel from the picker on: the vault lands inside the picked
// folder and the location names both.
TEST_F(VaultMoveFlow, SwitchingToAPickedFolderMovesTheVaultIntoIt) {
  auto store = PreferenceKeyValueStore::instance();
  auto preferences = SyncPreferences::of(store);
  // For the length of the test the hook hands out the same preferences object that is passed to
  // the flow, so both speak of one location.
  engine::ScopedOverride<std::shared_ptr<SyncLocationStore>> locations(vaultHooks().syncLocations, preferences);
  // switchSyncChannel is given no source path. This folder is therefore committed as the current
  // location, with channel "none" and no picked folder, before the switch starts.
  const QString from = vaultAt("local");
  // Written to the preference file, whose writer thread acknowledges it.
  finish(preferences->commitLocation(SyncLocation{QStringLiteral("none"), std::nullopt, from}));
  const QString picked = dir.filePath(QStringLiteral("Shared"));
  ASSERT_TRUE(QDir().mkpath(picked));
  // Answers with the prepared folder at once, in place of a system dialog. The scope is given the
  // address of this local object, so the flow has to be finished before the test returns.
  VaultFolderChooser chooser{
      [picked](const QString&) { return engine::makeReadyFuture(std::optional<QString>(picked)); }};
  engine::Scope<VaultFolderChooser>::provide(page, &chooser);

  auto* lease = new SettingsActionLease(page);
  auto done = switchSyncChannel(page, preferences, QStringLiteral("folder"), lease);
  // One settle is not enough here: before the dialog opens, the flow looks at the target folder
  // off the UI thread, so the button is polled for.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return top("VaultDialogConfirm") != nullptr;
  }));
  click(top("VaultDialogConfirm"));
  finish(done);
  // The user picks "Shared", but the vault goes into "Shared/orlimar_vault". The stored location
  // keeps the two apart, as folder and directory.
  const QString to = picked + QStringLiteral("/orlimar_vault");
  EXPECT_TRUE(QFile::exists(to + QStringLiteral("/vault.pvlt")));
  EXPECT_EQ(preferences->location(), (SyncLocation{QStringLiteral("folder"), picked, to}));
  EXPECT_EQ(readSyncBackups(*store).size(), 1);
  settle();
  EXPECT_EQ(window.navigator->currentRoute()->page()->objectName(), QStringLiteral("unlock"));
}

TEST_F(VaultMoveFlow, ChannelsThatCannotBeReachedStopBeforeAnyDialog) {
  auto store = PreferenceKeyValueStore::instance();
  auto preferences = SyncPreferences::of(store);
  // Compared again after the loop: none of the channels tried may have changed the stored
  // preferences.
  const qint64 before = preferences->revision();
  const AppLocalizations& t = AppLocalizations::current();
  struct Case {
    QString channel;
    QString snack;
  };
  // No iCloud container on this machine; no OAuth client configured for
  // Dropbox; Drive's sign-in not offered; the channel already in use.
  sync::OAuthProviders noDropboxClient = sync::OAuthProviders::builtIn();
  // Cleared in a local copy, so the Dropbox case does not depend on whether the built-in providers
  // carry a client.
  noDropboxClient.dropbox.clientId.clear();
  // An empty snack text means that the flow has to end without telling the user anything.
  for (const Case& c : {Case{QStringLiteral("icloud"), t.syncICloudUnavailable()},
                        Case{QStringLiteral("dropbox"), t.syncNeedClientId()},
                        Case{QStringLiteral("gdrive"), QString()}, Case{QStringLiteral("none"), QString()}}) {
    auto* lease = new SettingsActionLease(page);
    auto done = switchSyncChannel(page, preferences, c.channel, lease, noDropboxClient);
    ASSERT_TRUE(testsupport::waitUntil([&] { return done.isFinished(); }));
    // Stopping counts as a normal end: a channel that cannot be used must not come back as an
    // exception.
    done.result();
    settle();
    EXPECT_EQ(snackText(), c.snack) << c.channel.toStdString();
    EXPECT_EQ(window.navigator->currentRoute()->page(), page);
    if (auto* m = SnackMessenger::of(page)) m->clear();
    // The old snack has to be gone before the next round. Otherwise "gdrive", which expects no
    // text, would still read the message left by "dropbox".
    ASSERT_TRUE(testsupport::waitUntil([&] {
      settle();
      return snackText().isEmpty();
    }));
  }
  EXPECT_EQ(preferences->revision(), before);
}

// The recovery card: a refused restore tells the page, or the fallback once
// the page is gone; an accepted one clears the recovery.
TEST_F(VaultMoveFlow, RecoveryCardRetriesAndReportsWhereItCan) {
  // A change was cut short by the end of the last run, and the store refuses
  // writes for now: the restore at start fails and recovery is required.
  auto store = std::make_shared<testing::MemoryPreferences>();
  // The stored channel is "s3" while the journal holds the state with channel "none". Both values,
  // and the refusal to write, have to be in place before SyncPreferences::of, because the restore
  // is tried from there.
  store->values.insert(QStringLiteral("syncChannel"), QStringLiteral("s3"));
  store->values.insert(QStringLiteral("sync_location_journal_v1"),
                       QStringLiteral("{\"channel\":\"none\",\"folder\":null,\"directory\":null}"));
  store->writeFails = true;
  auto preferences = SyncPreferences::of(store);
  settle();
  ASSERT_TRUE(preferences->recoveryRequired());

  // Collects what the card reports outside the page. The page lives through the whole test, so the
  // list has to stay empty and the failure has to show as a snack.
  QStringList fallback;
  QWidget* tile = makeSyncLocationRecoveryTile(
      preferences, [&](const QString& m) { fallback << m; }, page);
  page->layout()->addWidget(tile);
  tile->show();
  settle();
  auto* card = tile->findChild<VaultFeedbackCard*>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->fields().message, AppLocalizations::current().syncLocationRecoveryRequired());

  // The action is called directly instead of through a click. Busy is checked right after it, so
  // the card has to set it before the restore gives its answer.
  card->fields().onAction();
  EXPECT_TRUE(card->fields().busy);
  // Busy going back to false marks the end of the attempt, whether it worked or failed.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return !card->fields().busy;
  }));
  EXPECT_EQ(snackText(), AppLocalizations::current().feedbackUpdateFailed());
  EXPECT_TRUE(fallback.isEmpty());
  EXPECT_TRUE(preferences->recoveryRequired());

  // The same card is used again, which shows that a failed attempt leaves the retry usable once
  // the store accepts writes.
  store->writeFails = false;
  card->fields().onAction();
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return !card->fields().busy;
  }));
  EXPECT_FALSE(preferences->recoveryRequired());
  EXPECT_TRUE(fallback.isEmpty());
}

}  // namespace
}  // namespace orlimar
