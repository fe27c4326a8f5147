// The sync location as one unit in the preference store: reads, the change
// transaction with its undo, the recovery state, and what a restart finds.
#include <gtest/gtest.h>

#include "engine/testkit/testing.h"
#include "settings/key_value_store.h"
#include "sync/sync_preferences.h"

#include <QMap>
#include <QSet>

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using engine::testkit::waitFor;

// Spelled out again because the constant for this key sits in an unnamed namespace of
// sync_preferences.cpp.
const QString kJournal = QStringLiteral("sync_location_journal_v1");

// Preferences in memory that log every write, refuse the writes in
// `refused` (a key, or a log entry such as "syncChannel=none"; the write
// answers false and stores nothing) and hold the writes of the
// key in `held` until the test answers them.
class ScriptedStore final : public KeyValueStore {
 public:
  // Stands for what is on disk: the restart test copies it into a new store.
  QMap<QString, engine::PreferenceValue> values;
  QStringList log;
  QSet<QString> refused;
  QString held;
  // Each entry pairs the promise whose future the writer awaits with the step that would store the
  // value.
  std::vector<std::pair<engine::Promise<bool>, std::function<void()>>> heldWrites;

  std::optional<engine::PreferenceValue> value(const QString& key) const override {
    return values.contains(key) ? std::optional(values[key]) : std::nullopt;
  }
  // Only string writes show their value in the log; the other types are logged as the key with
  // "=?".
  engine::Future<bool> setBool(const QString& k, bool v) override { return put(k, v, "?"); }
  engine::Future<bool> setInt(const QString& k, qint64 v) override { return put(k, v, "?"); }
  engine::Future<bool> setDouble(const QString& k, double v) override { return put(k, v, "?"); }
  engine::Future<bool> setString(const QString& k, const QString& v) override { return put(k, v, v); }
  engine::Future<bool> setStringList(const QString& k, const QStringList& v) override { return put(k, v, "?"); }
  engine::Future<bool> remove(const QString& k) override {
    // A removal is logged with a leading minus, so "-syncFolder" can be refused while writes to
    // the same key still pass.
    return answer(k, QStringLiteral("-") + k, [this, k] { values.remove(k); });
  }

  // Stops holding and answers the held write (storing it when `stored`).
  void answerHeld(bool stored) {
    // Holding ends before the answer, so a later write of the same key, such as its undo, is not
    // held again.
    held.clear();
    // The value is stored before the promise is answered, so the code that resumes finds it in
    // place. front() needs a held write, which is why the tests first pump until there is one.
    if (stored) heldWrites.front().second();
    heldWrites.front().first.setValue(stored);
  }

  QString text(const QString& key) const {
    const auto v = value(key);
    // std::get throws for a value of another type, so this is meant for string keys.
    return v ? std::get<QString>(*v) : QStringLiteral("<none>");
  }
  // The log without the journal's entries.
  QStringList keyWrites() const {
    QStringList out;
    // The test with contains leaves out both the journal's write and its removal, which starts
    // with a minus.
    for (const QString& entry : log)
      if (!entry.contains(kJournal)) out << entry;
    return out;
  }

 private:
  engine::Future<bool> put(const QString& key, engine::PreferenceValue v, const QString& shown) {
    return answer(key, key + QLatin1Char('=') + shown, [this, key, v] { values[key] = v; });
  }
  engine::Future<bool> answer(const QString& key, const QString& entry, std::function<void()> apply) {
    // Logged before the decision below, so refused and held writes appear in the log as well.
    log << entry;
    // A key in the set refuses all its writes and removals, while an entry refuses one value:
    // "syncChannel=none" blocks the undo to kLocal but lets "syncChannel=folder" through.
    if (refused.contains(key) || refused.contains(entry)) return engine::makeReadyFuture(false);
    if (key == held) {
      heldWrites.emplace_back(engine::Promise<bool>(), std::move(apply));
      // The promise stays in heldWrites, so the writer waits until answerHeld is called.
      return heldWrites.back().first.future();
    }
    apply();
    return engine::makeReadyFuture(true);
  }
};

SyncLocation at(const QString& channel, std::optional<QString> folder, std::optional<QString> dir) {
  return SyncLocation{channel, std::move(folder), std::move(dir)};
}

// It has no folder, so going back to it must remove syncFolder and not write a value.
const SyncLocation kLocal = at(QStringLiteral("none"), std::nullopt, QStringLiteral("/home/u/orlimar_vault"));
// Differs from kLocal in all three fields, so each write and each undo changes something visible.
const SyncLocation kShared =
    at(QStringLiteral("folder"), QStringLiteral("/mnt/shared"), QStringLiteral("/mnt/shared/orlimar_vault"));

std::shared_ptr<ScriptedStore> storeAt(const SyncLocation& location) {
  auto store = std::make_shared<ScriptedStore>();
  // The values are placed directly and not through setString, so the log starts empty and shows
  // only what SyncPreferences writes.
  store->values[QStringLiteral("syncChannel")] = location.channel;
  if (location.folder) store->values[QStringLiteral("syncFolder")] = *location.folder;
  if (location.vaultDir) store->values[QStringLiteral("vault_dir")] = *location.vaultDir;
  return store;
}

// An exception of another type gives false just as success does, so a passing check also proves
// the type of the error.
template<typename E, typename T>
bool failsWith(const engine::Future<T>& future) {
  try {
    waitFor(future);
  } catch (const E&) {
    return true;
  } catch (...) {}
  return false;
}

// Each unusable value falls back on its own: "ftp" becomes "none" while /a and /v are kept, and
// "s3" is kept while both of its paths read as none.
TEST(SyncPreferences, ReadsOnlyKnownChannelsAndUsablePaths) {
  struct Case {
    const char* name;
    engine::PreferenceValue channel, folder, dir;
    SyncLocation expected;
  };
  const std::vector<Case> cases = {
      {"plain", QStringLiteral("folder"), QStringLiteral("/a"), QStringLiteral("/a/v"),
       at(QStringLiteral("folder"), QStringLiteral("/a"), QStringLiteral("/a/v"))},
      {"unknown channel", QStringLiteral("ftp"), QStringLiteral("/a"), QStringLiteral("/v"),
       at(QStringLiteral("none"), QStringLiteral("/a"), QStringLiteral("/v"))},
      {"blank folder, NUL in the vault folder", QStringLiteral("s3"), QStringLiteral("  \t"),
       QStringLiteral("/v") + QChar(0), at(QStringLiteral("s3"), std::nullopt, std::nullopt)},
      {"values of the wrong type", true, qint64(3), 1.5, at(QStringLiteral("none"), std::nullopt, std::nullopt)},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<ScriptedStore>();
    store->values = {{QStringLiteral("syncChannel"), c.channel},
                     {QStringLiteral("syncFolder"), c.folder},
                     {QStringLiteral("vault_dir"), c.dir}};
    auto prefs = SyncPreferences::of(store);
    EXPECT_EQ(prefs->location(), c.expected) << c.name;
    // The cache holds only a weak reference, so this relies on prefs still owning the first
    // instance.
    EXPECT_EQ(SyncPreferences::of(store), prefs) << "one instance per store";
  }
}

TEST(SyncPreferences, CommitWritesTheThreeKeysInOrderThenClearsTheJournal) {
  auto store = storeAt(kLocal);
  auto prefs = SyncPreferences::of(store);
  QString channelAtCommit;
  const auto done =
      prefs->commitLocation(kShared, [&] { channelAtCommit = store->text(QStringLiteral("syncChannel")); });
  // The count rises as the call is queued, before the change is awaited.
  EXPECT_EQ(prefs->revision(), 1);
  waitFor(done);
  // The journal's text is taken from the log itself, so this compares only its key and its place
  // as the first write; the text is looked at below.
  EXPECT_EQ(store->log, (QStringList{kJournal + QStringLiteral("=") + store->log.value(0).section('=', 1),
                                     QStringLiteral("syncFolder=/mnt/shared"),
                                     QStringLiteral("vault_dir=/mnt/shared/orlimar_vault"),
                                     QStringLiteral("syncChannel=folder"), QStringLiteral("-") + kJournal}));
  // The journal must name the location to return to, hence the vault folder of kLocal and not that
  // of kShared.
  EXPECT_TRUE(store->log.value(0).contains(QStringLiteral("\"directory\":\"/home/u/orlimar_vault\"")));
  EXPECT_EQ(channelAtCommit, QStringLiteral("folder")) << "beforeCommit runs after all three writes";
  EXPECT_EQ(prefs->location(), kShared);
  EXPECT_FALSE(store->values.contains(kJournal));
  EXPECT_EQ(prefs->changes().value(), 1);
  // A repeated commit goes through the whole write sequence again; only the comparison at the end
  // of runQueued finds nothing new.
  waitFor(prefs->commitLocation(kShared));
  EXPECT_EQ(prefs->changes().value(), 1) << "the same location again changes nothing";
}

TEST(SyncPreferences, InvalidLocationsAreRefusedBeforeQueuing) {
  // The temporary store lives on because the preferences share ownership of it.
  auto prefs = SyncPreferences::of(storeAt(kLocal));
  // In turn: the folder channel without a folder, an unknown id, a relative vault folder, and a
  // folder with a NUL character.
  const std::vector<SyncLocation> invalid = {
      at(QStringLiteral("folder"), std::nullopt, QStringLiteral("/v")),
      at(QStringLiteral("ftp"), std::nullopt, QStringLiteral("/v")),
      at(QStringLiteral("none"), std::nullopt, QStringLiteral("relative/vault")),
      at(QStringLiteral("folder"), QStringLiteral("/a") + QChar(0), QStringLiteral("/v")),
  };
  for (const SyncLocation& location : invalid) {
    try {
      waitFor(prefs->commitLocation(location));
      ADD_FAILURE() << location.channel.toStdString();
    } catch (const SyncLocationArgumentError& e) {
      EXPECT_EQ(e.location(), location);
    }
  }
  EXPECT_TRUE(failsWith<SyncLocationArgumentError>(prefs->replaceDirectory(kLocal, QStringLiteral("  "))));
  // Zero shows that none of the refused calls reached enqueue, the one to replaceDirectory
  // included.
  EXPECT_EQ(prefs->revision(), 0);
}

TEST(SyncPreferences, AFailedChannelWriteUndoesNewestFirst) {
  auto store = storeAt(kLocal);
  auto prefs = SyncPreferences::of(store);
  // The channel's first write is refused, its undo goes through.
  store->held = QStringLiteral("syncChannel");
  const auto done = prefs->commitLocation(kShared);
  // The folder and the vault folder are already stored once the channel write is held, so the
  // check below looks at a change that is two thirds done.
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return store->heldWrites.size() == 1; }));
  EXPECT_EQ(prefs->location(), kLocal) << "readers see the previous location while the change runs";
  // This refuses one write only. Holding has ended as well, so the undo's "syncChannel=none" is
  // accepted.
  store->answerHeld(false);
  EXPECT_TRUE(failsWith<SettingStateError>(done));
  // Three writes forward, then their undo in reverse. The refused channel write is undone too,
  // because its undo is registered before the write runs, and the last entry is a removal because
  // kLocal has no folder.
  EXPECT_EQ(
      store->keyWrites(),
      (QStringList{QStringLiteral("syncFolder=/mnt/shared"), QStringLiteral("vault_dir=/mnt/shared/orlimar_vault"),
                   QStringLiteral("syncChannel=folder"), QStringLiteral("syncChannel=none"),
                   QStringLiteral("vault_dir=/home/u/orlimar_vault"), QStringLiteral("-syncFolder")}));
  EXPECT_EQ(prefs->location(), kLocal);
  EXPECT_FALSE(prefs->recoveryRequired());
  EXPECT_EQ(store->text(QStringLiteral("syncFolder")), QStringLiteral("<none>"));
  EXPECT_EQ(store->text(QStringLiteral("vault_dir")), QStringLiteral("/home/u/orlimar_vault"));
  EXPECT_FALSE(store->values.contains(kJournal));
}

TEST(SyncPreferences, ACallerThatEndsMidwayGetsNothingChanged) {
  auto store = storeAt(kLocal);
  auto prefs = SyncPreferences::of(store);
  bool current = true;
  bool committed = false;
  // Holding the second write gives a point at which the folder is stored and the channel is not
  // yet touched.
  store->held = QStringLiteral("vault_dir");
  const auto done = prefs->commitLocation(
      kShared, [&] { committed = true; }, [&] { return current; });
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return store->heldWrites.size() == 1; }));
  // The owner ends while the write is pending and the store then accepts it, so it is the check
  // after the write that stops the change.
  current = false;
  store->answerHeld(true);
  EXPECT_TRUE(failsWith<SettingStateError>(done));
  EXPECT_FALSE(committed);
  EXPECT_EQ(prefs->location(), kLocal);
  EXPECT_EQ(store->text(QStringLiteral("vault_dir")), QStringLiteral("/home/u/orlimar_vault"));
  // The channel write was never reached, whereas the vault folder was stored and then put back.
  EXPECT_EQ(store->text(QStringLiteral("syncChannel")), QStringLiteral("none"));
}

// The undo is not confirmed either: the previous location is held for
// recovery, and a restart finds it through the journal.
TEST(SyncPreferences, AnUnconfirmedUndoRequiresRecoveryAlsoAfterARestart) {
  auto store = storeAt(kLocal);
  auto prefs = SyncPreferences::of(store);
  // All three keys are written, then the caller's task ends, and no undo is
  // confirmed: the store is left holding the new location.
  store->refused = {QStringLiteral("syncChannel=none"), QStringLiteral("vault_dir=/home/u/orlimar_vault"),
                    QStringLiteral("-syncFolder")};
  bool current = true;
  store->held = QStringLiteral("syncChannel");
  const auto done = prefs->commitLocation(kShared, {}, [&] { return current; });
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return store->heldWrites.size() == 1; }));
  current = false;
  // The write is accepted first and the check fails after it, so all three undo steps are
  // registered, and each of them is refused.
  store->answerHeld(true);
  EXPECT_TRUE(failsWith<SyncLocationRecoveryRequired>(done));
  EXPECT_TRUE(prefs->recoveryRequired());
  // This answer comes from the held copy; the store itself still has the new channel, as the next
  // line shows.
  EXPECT_EQ(prefs->location(), kLocal);
  EXPECT_EQ(store->text(QStringLiteral("syncChannel")), QStringLiteral("folder"));
  EXPECT_TRUE(store->values.contains(kJournal));
  EXPECT_TRUE(failsWith<SyncLocationRecoveryRequired>(prefs->commitLocation(kShared)));
  EXPECT_TRUE(failsWith<SyncLocationRecoveryRequired>(prefs->replaceDirectory(kLocal, QStringLiteral("/x"))));

  // The application ends here. The next start reads the journal, shows the
  // previous location and tries to write it back on its own.
  auto restarted = std::make_shared<ScriptedStore>();
  // The copied values include the journal. Since of() keeps one instance per store, the new store
  // gets a new instance, built the way a fresh start would build it.
  restarted->values = store->values;
  restarted->refused = store->refused;
  auto again = SyncPreferences::of(restarted);
  EXPECT_TRUE(again->recoveryRequired());
  EXPECT_EQ(again->location(), kLocal);
  // Gives the restore that of() queued the chance to run and be refused.
  pumpEvents();
  EXPECT_TRUE(again->recoveryRequired()) << "the restore was refused: still required";
  EXPECT_TRUE(failsWith<SyncLocationRecoveryRequired>(again->commitLocation(kShared)));
  EXPECT_TRUE(failsWith<SyncLocationRecoveryRequired>(again->recoverLocation()));
  // Failed attempts keep the location to recover, so the same call succeeds as soon as the store
  // accepts writes.
  restarted->refused.clear();
  waitFor(again->recoverLocation());
  EXPECT_FALSE(again->recoveryRequired());
  EXPECT_EQ(restarted->text(QStringLiteral("syncChannel")), QStringLiteral("none"));
  EXPECT_EQ(restarted->text(QStringLiteral("syncFolder")), QStringLiteral("<none>"));
  EXPECT_EQ(restarted->text(QStringLiteral("vault_dir")), QStringLiteral("/home/u/orlimar_vault"));
  EXPECT_FALSE(restarted->values.contains(kJournal));

  // A restart that finds the restore accepted settles by itself.
  auto third = std::make_shared<ScriptedStore>();
  // Only the values are copied this time, not the refusals, so the automatic restore can go
  // through.
  third->values = store->values;
  auto settled = SyncPreferences::of(third);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !settled->recoveryRequired(); }));
  EXPECT_EQ(third->text(QStringLiteral("syncChannel")), QStringLiteral("none"));
  // Ordinary changes are accepted again once the recovery state is gone.
  waitFor(settled->commitLocation(kShared));
  EXPECT_EQ(settled->location(), kShared);

  // The first process recovers too, once the store takes the writes.
  store->refused.clear();
  // The other two instances worked on copies of the values, so this one still has its own recovery
  // to finish.
  waitFor(prefs->recoverLocation());
  EXPECT_FALSE(prefs->recoveryRequired());
  EXPECT_EQ(prefs->location(), kLocal);
}

TEST(SyncPreferences, ReplaceDirectoryOnlyWhileTheLocationIsTheExpectedOne) {
  auto store = storeAt(kShared);
  auto prefs = SyncPreferences::of(store);
  // The expected location is not the stored one, so the answer is false.
  EXPECT_FALSE(waitFor(prefs->replaceDirectory(kLocal, QStringLiteral("/moved/orlimar_vault"))));
  // Here the location matches, but the caller is no longer current.
  EXPECT_FALSE(waitFor(prefs->replaceDirectory(kShared, QStringLiteral("/moved/orlimar_vault"), [] { return false; })));
  // Both calls answered false before writing anything.
  EXPECT_TRUE(store->log.isEmpty());
  EXPECT_TRUE(waitFor(prefs->replaceDirectory(kShared, QStringLiteral("/moved/orlimar_vault"))));
  EXPECT_EQ(prefs->directory(), QStringLiteral("/moved/orlimar_vault"));
  // A single entry: replacing the vault folder alone writes no journal.
  EXPECT_EQ(store->log, QStringList{QStringLiteral("vault_dir=/moved/orlimar_vault")});
  // The two calls that answered false were queued as well, so they count along with the third.
  EXPECT_EQ(prefs->revision(), 3);
}

}  // namespace
}  // namespace orlimar
