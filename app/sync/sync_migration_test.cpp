// Moving the vault to a new location: the copy, the previous-location
// record, the commit, and what stops a move, on real folders.
#include <gtest/gtest.h>

#include "engine/testkit/test_wait.h"
#include "engine/testkit/testing.h"
#include "support/wait_until.h"
#include "sync/sync_migration.h"
#include "sync/sync_network.h"
#include "sync/sync_network_ui.h"
#include "sync/sync_preferences.h"
#include "vault_ui/vault_local.h"
#include "vault/testkit/vault_test_support.h"
#include "vault/vault_migration.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace orlimar {
namespace {

using testing::MemoryPreferences;

// A vault folder as the copy sees it: the marker and a few object files.
void makeVaultFolder(const QString& path) {
  // The fatal assertions need a function that returns void. A failed one leaves this helper only,
  // not the test that called it.
  ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/objects")));
  // One object is 70000 bytes long, so comparing its contents after the move shows that a longer
  // file arrives whole and not just its beginning.
  for (const auto& [name, bytes] :
       std::vector<std::pair<QString, QByteArray>>{{QStringLiteral("vault.pvlt"), QByteArray("marker")},
                                                   {QStringLiteral("objects/0123.pvf"), QByteArray(70000, 'a')},
                                                   {QStringLiteral("objects/4567.pvf"), QByteArray("b")}}) {
    QFile file(path + QLatin1Char('/') + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
}

// A file that cannot be opened gives a marker text, so a failed comparison tells a missing file
// from an empty one.
QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Runs moves without any user interface: real folders below a temporary root, preferences in
// memory, and a commit that only counts its calls and keeps the continuation test it was given.
struct VaultMoveFixture : ::testing::Test {
  QTemporaryDir root;
  std::shared_ptr<MemoryPreferences> store = std::make_shared<MemoryPreferences>();
  int commits = 0;
  std::function<bool()> commitSawContinue;

  QString path(const char* name) const { return root.filePath(QString::fromUtf8(name)); }

  // Builds a move as it stands after the confirmation. The canonical paths are taken here, before
  // anything is copied; a target that does not exist yet gives its absolute path.
  VaultMove move(std::optional<QString> from, QString to, QString channel, QString target) {
    VaultMove m;
    m.from = from;
    m.to = to;
    m.channel = channel;
    m.targetChannel = target;
    m.canonicalFrom = from ? std::optional(canonicalSyncLocation(*from)) : std::nullopt;
    m.canonicalTo = canonicalSyncLocation(to);
    // A record is kept when there is no source, when the place changes, or when the channel being
    // left is remote. Leaving "s3" in place gives true; going from "none" to "folder" with the
    // same path on both sides gives false.
    m.cleanupOffered = !from || m.canonicalFrom != m.canonicalTo || syncChannelIsRemote(channel);
    m.store = store;
    m.commit = [this](std::function<bool()> mayContinue) {
      ++commits;
      commitSawContinue = std::move(mayContinue);
      return engine::makeReadyFuture();
    };
    return m;
  }
  QJsonArray records() const { return readSyncBackups(*store); }
};

TEST_F(VaultMoveFixture, CopiesRecordsAndCommitsAndARepeatReplacesTheRecord) {
  makeVaultFolder(path("old"));
  const QString to = path("shared/orlimar_vault");
  auto first =
      runVaultMove(move(path("old"), to, QStringLiteral("none"), QStringLiteral("folder")), [] { return true; });
  EXPECT_TRUE(engine::testing::waitFor(first));
  first.result();
  EXPECT_EQ(contents(to + QStringLiteral("/objects/0123.pvf")), QByteArray(70000, 'a'));
  EXPECT_EQ(contents(to + QStringLiteral("/vault.pvlt")), QByteArray("marker"));
  EXPECT_EQ(contents(path("old/vault.pvlt")), QByteArray("marker")) << "the old copy stays";
  EXPECT_EQ(commits, 1);
  // An std::function converts to true only when it holds something, so this checks that the commit
  // was given a continuation test.
  ASSERT_TRUE(commitSawContinue);
  ASSERT_EQ(records().size(), 1);
  const QJsonObject record = records()[0].toObject();
  EXPECT_EQ(record.value(QStringLiteral("source")).toString(), canonicalSyncLocation(path("old")));
  EXPECT_EQ(record.value(QStringLiteral("target")).toString(), canonicalSyncLocation(to));
  EXPECT_EQ(record.value(QStringLiteral("channel")).toString(), QStringLiteral("none"));
  EXPECT_EQ(record.value(QStringLiteral("targetChannel")).toString(), QStringLiteral("folder"));
  EXPECT_TRUE(record.value(QStringLiteral("copied")).toBool());
  EXPECT_FALSE(record.value(QStringLiteral("cleanupLater")).toBool());
  EXPECT_TRUE(QDateTime::fromString(record.value(QStringLiteral("created")).toString(), Qt::ISODateWithMs).isValid());

  // The same switch again: the vault is already there, nothing is copied,
  // and the record is replaced rather than added.
  auto again = move(path("old"), to, QStringLiteral("none"), QStringLiteral("folder"));
  // Set so that the two records can be told apart: the first has copied true and cleanupLater
  // false, the second the reverse. Source, channel and target are the same, which is what makes
  // the second replace the first.
  again.cleanupLater = true;
  auto second = runVaultMove(again, [] { return true; });
  EXPECT_TRUE(engine::testing::waitFor(second));
  second.result();
  ASSERT_EQ(records().size(), 1);
  EXPECT_FALSE(records()[0].toObject().value(QStringLiteral("copied")).toBool());
  EXPECT_TRUE(records()[0].toObject().value(QStringLiteral("cleanupLater")).toBool());
}

TEST_F(VaultMoveFixture, LeavingARemoteChannelInPlaceRecordsWithoutCopying) {
  makeVaultFolder(path("docs/orlimar_vault"));
  // Whatever was stored is not a list of objects: it counts as empty.
  store->values.insert(kSyncPreviousLocationsKey, QStringLiteral("[1, {\"source\": \"/x\"}]"));
  // The list has one proper object in it, but the number before it makes the whole list count as
  // empty; no element is picked out.
  EXPECT_TRUE(records().isEmpty());
  const QString dir = path("docs/orlimar_vault");
  // Source and target are the same folder, so only the remote channel "s3" makes the helper ask
  // for a record. The unusable list stored above is replaced by a list with that one record.
  auto moved = runVaultMove(move(dir, dir, QStringLiteral("s3"), QStringLiteral("none")), [] { return true; });
  EXPECT_TRUE(engine::testing::waitFor(moved));
  moved.result();
  ASSERT_EQ(records().size(), 1);
  EXPECT_FALSE(records()[0].toObject().value(QStringLiteral("copied")).toBool());
  EXPECT_EQ(commits, 1);
}

TEST_F(VaultMoveFixture, WhatStopsAMoveLeavesTheLocationUncommitted) {
  makeVaultFolder(path("old"));
  // Used by the first case only. The record comes after the copy, so this folder may already hold
  // files when the record fails; the later cases each move to a target of their own.
  const QString to = path("new/orlimar_vault");

  // The record is not stored.
  store->writeFails = true;
  auto refused =
      runVaultMove(move(path("old"), to, QStringLiteral("none"), QStringLiteral("folder")), [] { return true; });
  EXPECT_TRUE(engine::testing::waitFor(refused));
  try {
    refused.result();
    ADD_FAILURE() << "an unstored record must fail the move";
  } catch (const VaultMigrationException& e) {
    EXPECT_EQ(e.failure(), VaultMigrationFailure::settingsNotSaved);
  }
  // No commit after a failed record shows the order of the two steps: a new location is only
  // committed once the old one has been recorded.
  EXPECT_EQ(commits, 0);
  store->writeFails = false;

  // The task ends during the copy.
  int asked = 0;
  // The test answers true twice and false from the third question on, so the move gets past its
  // start and is then stopped before the vault marker is in place.
  auto cancelled =
      runVaultMove(move(path("old"), path("other/orlimar_vault"), QStringLiteral("none"), QStringLiteral("folder")),
                   [&] { return ++asked < 3; });
  EXPECT_TRUE(engine::testing::waitFor(cancelled));
  EXPECT_THROW(cancelled.result(), VaultMigrationCancelled);
  EXPECT_FALSE(QFile::exists(path("other/orlimar_vault/vault.pvlt")));
  EXPECT_EQ(commits, 0);

  // One place inside the other.
  auto overlap = runVaultMove(move(path("old"), path("old/inner"), QStringLiteral("none"), QStringLiteral("folder")),
                              [] { return true; });
  // The target "old/inner" lies inside the source "old", so the copy would run into its own
  // output. The move has to refuse it.
  EXPECT_TRUE(engine::testing::waitFor(overlap));
  EXPECT_THROW(overlap.result(), VaultMigrationException);

  // Leaving iCloud on a network that may not be used: paused, nothing copied.
  SyncNetwork::instance().setSnapshotSource([] {
    // The snapshot says there is no connection. That blocks the move even with allowOnce set,
    // because the one-time permission only lifts the metered and low-data limits.
    return engine::makeReadyFuture(engine::Value::map({{"connected", false}, {"metered", false}}));
  });
  auto icloud = move(path("old"), path("far/orlimar_vault"), QStringLiteral("icloud"), QStringLiteral("none"));
  icloud.fromICloud = true;
  icloud.allowOnce = true;
  auto paused = runVaultMove(icloud, [] { return true; });
  EXPECT_TRUE(engine::testing::waitFor(paused));
  try {
    paused.result();
    ADD_FAILURE() << "offline must pause the move";
  } catch (const SyncNetworkPaused& e) {
    EXPECT_EQ(e.block(), SyncNetworkBlock::offline);
    // A pause is told as a pause, in the neutral tone.
    const SyncFailureFeedback shown = syncFailureFeedback(std::current_exception());
    // current_exception only gives the pause while this handler runs, so the feedback has to be
    // worked out inside the catch block.
    EXPECT_EQ(shown.tone, VaultFeedbackTone::neutral);
    EXPECT_NE(shown.message, vaultSyncErrorMessage(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_EQ(vaultSyncErrorMessage(std::current_exception()), shown.message);
  }
  // Not even the parent folder may exist: the network is tested before anything is created at the
  // target.
  EXPECT_FALSE(QFile::exists(path("far")));
  EXPECT_EQ(commits, 0);
  // An empty source brings back the default one. The network object is shared by the whole
  // process, so the offline answer would otherwise reach later tests.
  SyncNetwork::instance().setSnapshotSource({});
}

}  // namespace
}  // namespace orlimar
