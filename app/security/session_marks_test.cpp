// The session marks: authentication-sheet quiet times, the stored biometric
// password, biometric detection, the lifecycle, unawaited work and the
// privacy notices of sync pulls.
#include <gtest/gtest.h>

#include <QStringList>

#include <chrono>
#include <deque>

#include "engine/testkit/fake_clock.h"
#include "engine/async/spawn.h"
#include "engine/testkit/testing.h"
#include "security/app_lifecycle.h"
#include "security/biometrics.h"
#include "security/testkit/security_test_fakes.h"
#include "session/session_flags.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "security/security_hooks.h"
#include "security/unawaited.h"
#include "security/vault_privacy_changes.h"

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocalAuth;
using testing::ScriptedKeychain;
using testing::TestVault;

TEST(AuthSheetMarks, QuietForTwoMinutesWhileASheetIsUpAndThreeSecondsAfterIt) {
  engine::FakeClock clock;
  engine::ScopedClock scoped(clock);
  const std::int64_t start = clock.wallNow().toMSecsSinceEpoch();

  // Beginning a sheet answers the end of the quiet time, 120 000 ms from now, and the getter must
  // report the same value.
  EXPECT_EQ(authSheetBegin(), start + 120000);
  EXPECT_EQ(authSheetQuietUntil(), start + 120000);
  clock.advance(10s);  // the sheet closes ten seconds later: the end shortens the quiet time
  // 10 s elapsed plus 3 s gives 13 000 ms. That is earlier than the 120 000 already set, so the
  // end has to overwrite the mark and not keep the later of the two.
  EXPECT_EQ(authSheetEnd(), start + 13000);
  EXPECT_EQ(authSheetQuietUntil(), start + 13000);
  clock.advance(1min);
  // Ending again without a new beginning still counts from the present moment: 10 s and 60 s have
  // passed, plus 3 s.
  EXPECT_EQ(authSheetEnd(), start + 70000 + 3000);
}

TEST(BiometricPassword, UpdateKeepsTheStoredCopyConsistentOrDropsIt) {
  struct Case {
    const char* name;
    std::optional<QString> stored;
    bool failRead, failWrite, failRemove;
    bool answer;
    std::optional<QString> after;
    QStringList calls;
  };
  const QString oldPw = QStringLiteral("old secret");
  const QString newPw = QStringLiteral("new secret");
  // The call lists pin the order: a read decides whether anything is stored, a write follows only
  // then, and a removal is the fallback after either fails. When the removal fails too, the old
  // password stays and the answer is still false.
  const std::vector<Case> cases = {
      {"nothing stored: nothing written", std::nullopt, false, false, false, true, std::nullopt, {"read"}},
      {"stored: rewritten", oldPw, false, false, false, true, newPw, {"read", "write"}},
      {"read fails: dropped", oldPw, true, false, false, false, std::nullopt, {"read", "remove"}},
      {"write fails: dropped", oldPw, false, true, false, false, std::nullopt, {"read", "write", "remove"}},
      {"write and delete fail", oldPw, false, true, true, false, oldPw, {"read", "write", "remove"}},
  };
  // Puts the real hooks back when the test ends, so the scripted keychain does not reach other
  // tests.
  engine::ScopedOverride<engine::PlatformHooks> platform(engine::platformHooks());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keychain for every case starts with an empty call list, so the comparison below sees
    // this case's calls alone.
    auto keychain = std::make_shared<ScriptedKeychain>();
    keychain->item = c.stored;
    keychain->failRead = c.failRead;
    keychain->failWrite = c.failWrite;
    keychain->failRemove = c.failRemove;
    engine::platformHooks().keychain = keychain;
    EXPECT_EQ(engine::testkit::waitFor(updateBiometricPassword(newPw)), c.answer);
    EXPECT_EQ(keychain->item, c.after);
    EXPECT_EQ(keychain->calls, c.calls);
  }
}

TEST(BiometricDetection, PrefersFaceThenFingerprintAndRetriesWhileUnknown) {
  struct Case {
    const char* name;
    std::vector<BiometricKind> kinds;
    bool fail;
    std::optional<BiometricKind> detected;
  };
  // In the first two rows the preferred kind stands second, so simply taking the first kind would
  // fail them. The last row offers a face but fails the query, which must leave the kind unknown.
  const std::vector<Case> cases = {
      {"face wins", {BiometricKind::fingerprint, BiometricKind::face}, false, BiometricKind::face},
      {"fingerprint over others",
       {BiometricKind::strong, BiometricKind::fingerprint},
       false,
       BiometricKind::fingerprint},
      {"else the first kind", {BiometricKind::iris, BiometricKind::weak}, false, BiometricKind::iris},
      {"none: unknown", {}, false, std::nullopt},
      {"failure: unknown", {BiometricKind::face}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = std::make_shared<FakeLocalAuth>();
    auth->kinds = c.kinds;
    auth->failQueries = c.fail;
    engine::ScopedOverride localAuth(LocalAuth::backend(), auth);
    // The detected kind is shared state. Without this reset the result of the previous case would
    // count as known, and the query would be skipped.
    detectedBioKind().setValue(std::nullopt);
    engine::testkit::waitFor(detectBioKind());
    EXPECT_EQ(detectedBioKind().value(), c.detected);
    engine::testkit::waitFor(detectBioKind());
    // Unknown asks again; a known kind is kept without asking.
    EXPECT_EQ(auth->kindQueries, c.detected ? 1 : 2);
  }
  // Leaves the kind unknown again for tests that run later in this process.
  detectedBioKind().setValue(std::nullopt);
}

TEST(BiometricDetection, AvailableOnlyWhenSupportedAndCheckable) {
  struct Case {
    bool supported, canCheck, fail, available;
  };
  // The last row differs from the first only in the failing query, which must come out as false
  // and not as an error.
  for (const auto& c : std::vector<Case>{{true, true, false, true},
                                         {true, false, false, false},
                                         {false, true, false, false},
                                         {true, true, true, false}}) {
    auto auth = std::make_shared<FakeLocalAuth>();
    auth->supported = c.supported;
    auth->canCheck = c.canCheck;
    auth->failQueries = c.fail;
    // The override ends with each round of the loop, which is why the checks after the loop meet
    // the machine's own back end.
    engine::ScopedOverride localAuth(LocalAuth::backend(), auth);
    EXPECT_EQ(engine::testkit::waitFor(biometricAvailable()), c.available) << c.supported << c.canCheck << c.fail;
  }
  // This machine's own back end: nothing, and a prompt fails.
  EXPECT_FALSE(engine::testkit::waitFor(biometricAvailable()));
  EXPECT_THROW(engine::testkit::waitFor(LocalAuth::instance()->authenticate(QStringLiteral("x"), {})),
               LocalAuthUnavailable);
}

TEST(AppLifecycleState, ForegroundOnlyWhileResumed) {
  auto& lifecycle = AppLifecycle::instance();
  lifecycle.report(Qt::ApplicationInactive);
  EXPECT_EQ(lifecycle.state().value(), AppLifecycleState::inactive);
  EXPECT_FALSE(appIsForeground());
  lifecycle.report(Qt::ApplicationHidden);
  EXPECT_FALSE(appIsForeground());
  // Ending on the active state also leaves the shared lifecycle in the foreground for later tests.
  lifecycle.report(Qt::ApplicationActive);
  EXPECT_TRUE(appIsForeground());
}

TEST(Unawaited, AFailureOfWorkNobodyAwaitsIsReportedUnderItsLabel) {
  QStringList reported;
  // The reporter captures a local list by reference, so the previous one has to be put back before
  // the test returns.
  const auto previous =
      engine::setFailureReporter([&](const QString& label, std::exception_ptr) { reported << label; });
  unawaited(testing::failWith<void>("boom"), QStringLiteral("unlock.autofill"));
  unawaited(engine::makeReadyFuture(7), QStringLiteral("fine"));
  // Gives the spawned work a chance to finish and report before the list is checked.
  engine::testkit::pumpEvents();
  engine::setFailureReporter(previous);
  // Comparing the whole list also proves that the successful future reported nothing.
  EXPECT_EQ(reported, QStringList{QStringLiteral("unlock.autofill")});
}

// ---- Privacy notices of sync pulls -----------------------------------------------------------------

class PrivacyPull : public ::testing::Test {
 protected:
  // Restores the hooks after each test; the one set in SetUp captures this fixture and must not
  // outlive it.
  engine::ScopedOverride<SecurityHooks> security_{securityHooks()};

  void SetUp() override {
    securityHooks().privacyAutofillClear = [this] {
      log_ << QStringLiteral("clear");
      // Every clear gets a fresh promise that stays open, so the test decides when it completes or
      // fails. Code that settles clear_ must therefore let the hook run first.
      clear_ = engine::Promise<void>();
      return clear_.future();
    };
    // The listener reads lastVisibility while it is being notified, so the kind of notice has to
    // be set before the revision changes.
    sub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) {
      log_ << (VaultPrivacyChanges::lastVisibility() ? QStringLiteral("notice:visibility")
                                                     : QStringLiteral("notice:content"));
    });
  }

  // Revisions answered in turn (nothing: the read fails); pull answers
  // changed (nothing: it fails).
  void script(std::deque<std::optional<uint64_t>> revisions, std::optional<bool> pulled) {
    vault_->onVisibilityRevision = [this, revisions]() mutable {
      ++revisionReads_;
      auto next = revisions.front();
      // The last entry is never removed, so further reads repeat it and front() stays valid. The
      // script needs at least one entry.
      if (revisions.size() > 1) revisions.pop_front();
      return next ? engine::makeReadyFuture(*next) : testing::failWith<uint64_t>("revision unreadable");
    };
    vault_->onPull = [this, pulled] {
      ++pulls_;
      return pulled ? engine::makeReadyFuture(*pulled) : testing::failWith<bool>("pull failed");
    };
  }

  // Each check of the session uses up one entry of current; with none left the session counts as
  // current. The default thus means a session that is never replaced.
  engine::Future<void> pull(std::deque<bool> current = {}) {
    return VaultPrivacyChanges::pullAndNotify(
        vault_,
        [current]() mutable {
          if (current.empty()) return true;
          const bool now = current.front();
          current.pop_front();
          return now;
        },
        [this] { log_ << QStringLiteral("onChanged"); });
  }

  std::shared_ptr<TestVault> vault_ = std::make_shared<TestVault>();
  QStringList log_;
  engine::Promise<void> clear_;
  engine::Subscription sub_;
  int pulls_ = 0;
  int revisionReads_ = 0;
};

TEST_F(PrivacyPull, AnnouncesBeforeTheAutofillClearCompletes) {
  struct Case {
    const char* name;
    std::deque<std::optional<uint64_t>> revisions;
    std::optional<bool> pulled;
    QStringList log;
    bool fails;
  };
  // Revisions 5 then 6 mean that visibility changed, even when the pull itself reports no change.
  // A second read that fails is treated the same way, as a precaution. In the last row the pull
  // fails, yet the notice still goes out and the error reaches the caller.
  const std::vector<Case> cases = {
      {"content only", {5, 5}, true, {"notice:content", "onChanged"}, false},
      {"nothing changed", {5, 5}, false, {}, false},
      {"visibility changed", {5, 6}, false, {"clear", "notice:visibility", "onChanged"}, false},
      {"revision unreadable after the pull",
       {5, std::nullopt},
       false,
       {"clear", "notice:visibility", "onChanged"},
       false},
      {"failed pull still announces", {5, 6}, std::nullopt, {"clear", "notice:visibility", "onChanged"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // A new vault per case keeps a clear owed by an earlier one out of the checks. It must exist
    // before script runs, because script sets its answers on the current vault.
    vault_ = std::make_shared<TestVault>();
    script(c.revisions, c.pulled);
    // The revision counter is shared and keeps growing across cases, so only the difference can be
    // checked.
    const auto before = VaultPrivacyChanges::revision().value();
    auto call = pull();
    // Runs the call up to the open clear; the log compared next shows what happens before that
    // clear completes.
    engine::testkit::pumpEvents();
    EXPECT_EQ(log_, c.log);
    const bool clearing = c.log.contains(QStringLiteral("clear"));
    // The clear is still running: the call waits for it, and it stays owed.
    EXPECT_EQ(call.isFinished(), !clearing);
    EXPECT_EQ(VaultPrivacyChanges::clearOwed(vault_.get()), clearing);
    // Cases with a clear would wait forever below without this, as nothing else completes the
    // promise.
    if (clearing) clear_.setValue();
    engine::testkit::pumpUntil([&] { return call.isFinished(); });
    EXPECT_EQ(call.hasError(), c.fails);
    EXPECT_FALSE(VaultPrivacyChanges::clearOwed(vault_.get()));
    const bool noticed = c.log.contains(QStringLiteral("onChanged"));
    // Checked after the clear has finished: the count rises by exactly one, so completing the
    // clear brings no second notice.
    EXPECT_EQ(VaultPrivacyChanges::revision().value(), before + (noticed ? 1 : 0));
    if (noticed) {
      EXPECT_TRUE(VaultPrivacyChanges::lastVaultIs(vault_.get()));
    }
  }
}

TEST_F(PrivacyPull, AnUnreadableRevisionBeforeThePullFailsAtOnce) {
  script({std::nullopt}, true);
  auto call = pull();
  engine::testkit::pumpUntil([&] { return call.isFinished(); });
  EXPECT_TRUE(call.hasError());
  // Without a first revision there is nothing to compare with later, so the pull must not even
  // start.
  EXPECT_EQ(pulls_, 0);
  EXPECT_TRUE(log_.isEmpty());
}

TEST_F(PrivacyPull, AStaleSessionIsNeitherAnnouncedNorCleared) {
  // Replaced right after the pull, or after the revision was read again.
  for (const std::deque<bool>& current : {std::deque<bool>{false}, std::deque<bool>{true, false}}) {
    log_.clear();
    vault_ = std::make_shared<TestVault>();
    // A changed revision and a successful pull would normally bring both a clear and a notice, so
    // an empty log can only come from the session check.
    script({5, 6}, true);
    auto call = pull(current);
    engine::testkit::pumpUntil([&] { return call.isFinished(); });
    // A replaced session ends the call quietly; it is not an error.
    EXPECT_FALSE(call.hasError());
    EXPECT_TRUE(log_.isEmpty());
    EXPECT_FALSE(VaultPrivacyChanges::clearOwed(vault_.get()));
  }
}

TEST_F(PrivacyPull, AFailedClearIsRetriedByTheNextPullWithoutANotice) {
  script({5, 6}, false);
  auto first = pull();
  engine::testkit::pumpEvents();
  // The events pumped above let the hook store its promise first; failing clear_ earlier would
  // settle one that nobody waits for.
  clear_.setException(std::runtime_error("autofill store refused"));
  engine::testkit::pumpUntil([&] { return first.isFinished(); });
  EXPECT_TRUE(first.hasError());
  // The failure leaves the clear owed, and that debt is what the second pull picks up.
  EXPECT_TRUE(VaultPrivacyChanges::clearOwed(vault_.get()));

  log_.clear();
  // Revision 6 both times and no pulled change: this pull has no reason of its own to clear or
  // announce, so the single "clear" in the log stems from the debt.
  script({6, 6}, false);
  auto second = pull();
  engine::testkit::pumpEvents();
  EXPECT_EQ(log_, QStringList{QStringLiteral("clear")});
  // By now clear_ is the second pull's promise, since the hook replaced the failed one.
  clear_.setValue();
  engine::testkit::pumpUntil([&] { return second.isFinished(); });
  EXPECT_FALSE(second.hasError());
  EXPECT_FALSE(VaultPrivacyChanges::clearOwed(vault_.get()));
}

}  // namespace
}  // namespace orlimar
