/*
 * Checks the credential store against an in-memory backing whose writes can be made to fail, and
 * credentialConfig against an in-memory keychain. The store tests look at the log of attempted
 * writes as well as the final value, since the order of write and rollback is part of what the
 * store promises. Waiting for the last queued call is enough to settle the ones queued before it,
 * because serial actions run in call order.
 */
#include "sync_transport/credential_store.h"

#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/test_wait.h"
#include "testkit/future_outcome.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace orlimar {
namespace {

using engine::testing::waitFor;
using sync_testing::failureOf;

// A credential held in memory whose writes can be made to fail.
struct Backing {
  QString value = QStringLiteral("old");
  QStringList writes;
  int reads = 0;
  int failingWrites = 0;  // the next this many writes fail
};

// The write callback logs a value before it decides whether to fail, so writes lists attempts
// while value holds the last one that succeeded. The callbacks share ownership of the backing.
std::shared_ptr<CredentialStore<QString>> storeOver(const std::shared_ptr<Backing>& b) {
  return CredentialStore<QString>::create(
      [](const QString& v) { return v.isEmpty(); },
      [b] {
        ++b->reads;
        return engine::makeReadyFuture(b->value);
      },
      [b](const QString& v) {
        b->writes << v;
        if (b->failingWrites > 0) {
          --b->failingWrites;
          return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("disk full")));
        }
        b->value = v;
        return engine::makeReadyFuture();
      });
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Backing> backing_ = std::make_shared<Backing>();
  std::shared_ptr<CredentialStore<QString>> store_ = storeOver(backing_);
};

TEST_F(CredentialStoreTest, SnapshotsOfAnOldRevisionGiveNothing) {
  const auto queuedBefore = store_->snapshot(store_->revision(), true);
  // replace() starts its new revision within this call, before any queued action has run. The
  // snapshot above therefore finds its revision outdated, while the one below is queued with the
  // new revision.
  const auto replaced = store_->replace(QStringLiteral("new"));
  const auto queuedAfter = store_->snapshot(store_->revision(), true);
  waitFor(queuedAfter);
  EXPECT_EQ(queuedBefore.result(), std::nullopt);
  EXPECT_TRUE(replaced.isFinished() && !replaced.hasError());
  EXPECT_EQ(queuedAfter.result(), std::optional<QString>(QStringLiteral("new")));

  // Current when queued but changed before its turn: no read at all.
  const int reads = backing_->reads;
  const auto stale = store_->snapshot(store_->revision(), true);
  store_->change();
  waitFor(stale);
  EXPECT_EQ(stale.result(), std::nullopt);
  EXPECT_EQ(backing_->reads, reads);
}

TEST_F(CredentialStoreTest, AFailedWriteIsRolledBack) {
  const CredentialIdentity identity = store_->identity();
  // One failure hits the write of "new"; the rollback to "old" is the second write and succeeds.
  // The caller then sees the original error, not one about recovery.
  backing_->failingWrites = 1;
  EXPECT_EQ(failureOf(store_->replace(QStringLiteral("new"))), "disk full");
  EXPECT_EQ(backing_->writes, QStringList({QStringLiteral("new"), QStringLiteral("old")}));
  EXPECT_EQ(backing_->value, QStringLiteral("old"));
  EXPECT_FALSE(store_->needsRecovery());
  // The rollback puts back the same identity object, so whoever remembered the account still
  // matches it.
  EXPECT_EQ(store_->identity(), identity);
}

TEST_F(CredentialStoreTest, AFailedRollbackNeedsRecoveryUntilAReplacementPutsTheValueBack) {
  const CredentialIdentity identity = store_->identity();
  // With two failures both the write of "new" and the rollback to "old" fail. The recovery error
  // then takes the place of "disk full".
  backing_->failingWrites = 2;
  EXPECT_EQ(failureOf(store_->replace(QStringLiteral("new"))), "Cloud account settings restoration required");
  EXPECT_TRUE(store_->needsRecovery());
  EXPECT_EQ(store_->recoveryValue(), std::optional<QString>(QStringLiteral("old")));
  EXPECT_EQ(failureOf(store_->snapshot(store_->revision(), true)), "Cloud account settings restoration required");
  const auto lenient = store_->snapshot(store_->revision(), false);
  waitFor(lenient);
  EXPECT_EQ(lenient.result(), std::nullopt);

  // The next real replacement first writes the kept value back.
  backing_->writes.clear();
  EXPECT_EQ(failureOf(store_->replace(QStringLiteral("newer"))), "");
  EXPECT_EQ(backing_->writes, QStringList({QStringLiteral("old"), QStringLiteral("newer")}));
  EXPECT_FALSE(store_->needsRecovery());
  // Writing "old" back restores the old identity first; the successful write of "newer" then
  // creates another.
  EXPECT_NE(store_->identity(), identity);
}

TEST_F(CredentialStoreTest, AReplacementThatMayNotContinueIsUndone) {
  bool mayContinue = true;
  CredentialStore<QString>::ReplaceOptions options;
  // Captured by reference, so the store asks for the current answer at each of its checks.
  options.canContinue = [&mayContinue] { return mayContinue; };
  // canContinue turns false once the write has happened.
  auto store = CredentialStore<QString>::create([](const QString& v) { return v.isEmpty(); },
                                                [b = backing_] { return engine::makeReadyFuture(b->value); },
                                                [b = backing_, &mayContinue](const QString& v) {
                                                  b->writes << v;
                                                  b->value = v;
                                                  // The checks ahead of the write still pass, and only
                                                  // the one after it fails, which leads to the
                                                  // rollback. The rollback does not ask canContinue,
                                                  // so "old" is written although the answer is now
                                                  // false.
                                                  mayContinue = false;
                                                  return engine::makeReadyFuture();
                                                });
  EXPECT_EQ(failureOf(store->replace(QStringLiteral("new"), options)), "Cloud account settings changed");
  EXPECT_EQ(backing_->writes, QStringList({QStringLiteral("new"), QStringLiteral("old")}));
  EXPECT_EQ(backing_->value, QStringLiteral("old"));
}

TEST_F(CredentialStoreTest, ReplacementsBackToBackKeepOnlyTheLast) {
  const auto first = store_->replace(QStringLiteral("first"));
  // This call outdates the first replacement before its turn comes. The first one fails at its
  // opening check, without a read or a write, so "first" is missing from the log.
  const auto second = store_->replace(QStringLiteral("second"));
  EXPECT_EQ(failureOf(first), "Cloud account settings changed");
  EXPECT_EQ(failureOf(second), "");
  EXPECT_EQ(backing_->writes, QStringList({QStringLiteral("second")}));
}

TEST_F(CredentialStoreTest, IdentityChangesWithEveryReplacementButTokenRefreshes) {
  const CredentialIdentity before = store_->identity();
  CredentialStore<QString>::ReplaceOptions refresh;
  refresh.preserveIdentity = true;
  EXPECT_EQ(failureOf(store_->replace(QStringLiteral("refreshed"), refresh)), "");
  EXPECT_EQ(store_->identity(), before);
  EXPECT_EQ(failureOf(store_->replace(QStringLiteral("other account"))), "");
  EXPECT_NE(store_->identity(), before);
  // The revision is current here, so the mismatch is in the identity alone; that raises an error
  // where an outdated revision would give nothing.
  EXPECT_EQ(failureOf(store_->snapshot(store_->revision(), true, before)), "Cloud account settings changed");
}

TEST_F(CredentialStoreTest, RevisionsAnnounceTheirCancellation) {
  // Takes its own reference to the revision: revision() returns the store's member, which change()
  // replaces.
  const auto revision = store_->revision();
  const engine::Future<void> pending = revision->cancelled();
  EXPECT_FALSE(pending.isFinished());
  EXPECT_EQ(revision->cancelled(), pending);
  store_->change();
  EXPECT_TRUE(pending.isFinished());
  EXPECT_TRUE(revision->cancelled().isFinished());
  EXPECT_FALSE(store_->revision()->isCancelled());
}

TEST_F(CredentialStoreTest, SerialActionsRunInCallOrderPastFailures) {
  QStringList ran;
  // Each step adds its name even when it fails and otherwise returns the count so far. That is why
  // "c" gives 3 and not 2.
  auto step = [&ran](const QString& name, bool fail) {
    return std::function<engine::Future<int>()>([&ran, name, fail] {
      ran << name;
      if (fail) return engine::makeFailedFuture<int>(std::make_exception_ptr(std::runtime_error("failed")));
      return engine::makeReadyFuture(int(ran.size()));
    });
  };
  const auto a = store_->serial<int>(step(QStringLiteral("a"), false));
  const auto b = store_->serial<int>(step(QStringLiteral("b"), true));
  const auto c = store_->serial<int>(step(QStringLiteral("c"), false));
  EXPECT_TRUE(ran.isEmpty());  // never within the calling event
  waitFor(c);
  EXPECT_EQ(ran, QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
  EXPECT_EQ(a.result(), 1);
  EXPECT_EQ(failureOf(b), "failed");
  EXPECT_EQ(c.result(), 3);
}

TEST(CredentialConfigTest, KeychainItemHoldsTheTextAndNoKeychainFailsClosed) {
  auto keychain = std::make_shared<engine::MemoryKeychain>();
  // credentialConfig asks for the keychain at each read and write, so the override has to stay in
  // place until the test ends.
  engine::ScopedOverride hook(engine::platformHooks().keychain, std::shared_ptr<engine::Keychain>(keychain));
  const auto store = credentialConfig(QStringLiteral("sync_test"));

  EXPECT_EQ(failureOf(store->replace(QStringLiteral("{\"a\":1}"))), "");
  EXPECT_EQ(keychain->contents().value(QStringLiteral("sync_test")), QStringLiteral("{\"a\":1}"));
  // Writing no text removes the item altogether, which is why the check below is on the key and
  // not on an empty value.
  EXPECT_EQ(failureOf(store->replace(std::nullopt)), "");
  EXPECT_FALSE(keychain->contents().contains(QStringLiteral("sync_test")));

  keychain->setUnavailable(true);
  EXPECT_EQ(failureOf(store->snapshot(store->revision(), true)), "Cloud account settings unavailable");
  // The replacement fails while reading the previous value, before it has written anything. No
  // rollback is attempted, so the store does not enter recovery.
  EXPECT_EQ(failureOf(store->replace(QStringLiteral("secret"))), "Cloud account settings unavailable");
  EXPECT_FALSE(store->needsRecovery());
  keychain->setUnavailable(false);
  EXPECT_TRUE(keychain->contents().isEmpty());
}

}  // namespace
}  // namespace orlimar
