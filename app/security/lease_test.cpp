// Sensitive leases and the sensitive clipboard, on the fake clock.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QWidget>

#include <memory>

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "l10n/locale_scope.h"
#include "security/app_lifecycle.h"
#include "security/lease.h"
#include "security/testkit/hidden_test_support.h"
#include "security/testkit/security_test_fakes.h"
#include "engine/platform/scoped_override.h"
#include "security/security_hooks.h"
#include "security/sensitive_clipboard.h"
#include "session/session_flags.h"
#include "security/vault_privacy_changes.h"
#include "shell/frame/relock.h"
#include "session/session.h"
#include "shell/feedback/shell_hooks.h"

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using engine::testkit::pumpEvents;
using engine::testkit::waitFor;
using testing::FakeLocalAuth;
using testing::TestVault;

// A biometric prompt that stays open until the test answers it.
class PendingLocalAuth final : public LocalAuth {
 public:
  // Replaceable between prompts: a test answers one prompt, then assigns a new promise to hold the
  // next one open.
  engine::Promise<bool> answer;
  int prompts = 0;
  engine::Future<bool> isDeviceSupported() override { return engine::makeReadyFuture(true); }
  engine::Future<bool> canCheckBiometrics() override { return engine::makeReadyFuture(true); }
  engine::Future<std::vector<BiometricKind>> availableBiometrics() override {
    return engine::makeReadyFuture(std::vector<BiometricKind>{});
  }
  engine::Future<bool> authenticate(const QString&, LocalAuthOptions) override {
    ++prompts;
    return answer.future();
  }
};

// The session of one unlocked vault, the standard hooks and a password
// dialog the test answers.
class LeaseTest : public testing::HiddenSessionTest {
 protected:
  bool authorize(SensitiveLease& lease) { return waitFor(lease.authorize(&context)); }

  // Stands in as the parent widget of the prompts; a request whose widget is gone is refused, so
  // it lives as long as the fixture.
  QWidget context;
};

TEST_F(LeaseTest, GrantLastsItsDurationAndAValidLeaseIsNotPromptedAgain) {
  SensitiveLease lease(vault);
  QSignalSpy changed(&lease, &SensitiveLease::changed);
  EXPECT_FALSE(lease.valid());
  ASSERT_TRUE(authorize(lease));
  // The single password call shows that this grant came through the fallback and not through
  // biometrics.
  EXPECT_EQ(verifyCalls, 1);
  EXPECT_TRUE(lease.valid());
  EXPECT_EQ(changed.count(), 1);

  clock.advance(100s);
  // Still valid: answered at once, no prompt, and the duration is not restarted.
  EXPECT_TRUE(authorize(lease));
  EXPECT_EQ(verifyCalls, 1);
  clock.advance(19s);
  EXPECT_TRUE(lease.valid());
  // Now 100 + 19 + 1 = 120 s after the grant. Had the second authorize restarted the duration, the
  // lease would still have 100 s left.
  clock.advance(1s);
  EXPECT_FALSE(lease.valid());
  EXPECT_EQ(changed.count(), 2);  // the expiry revoked and told its listeners
}

TEST_F(LeaseTest, RefusedOrOverlappingAuthorisationsGrantNothing) {
  SensitiveLease lease(vault);
  // The dialog answers at once with a refusal, so the request ends without a grant and a new one
  // may start.
  answerVerify(false);
  EXPECT_FALSE(authorize(lease));
  EXPECT_FALSE(lease.valid());

  // With no answer prepared the dialog stays open until pendingVerify is set, which keeps the
  // first request suspended below.
  answerVerify(std::nullopt);
  auto first = lease.authorize(&context);
  pumpEvents();
  ASSERT_FALSE(first.isFinished());
  EXPECT_TRUE(lease.isAuthorizing());
  EXPECT_FALSE(waitFor(lease.authorize(&context)));  // a second one while the first runs
  // The overlapping call was refused without disturbing the first request, which can still be
  // granted.
  pendingVerify.setValue(true);
  EXPECT_TRUE(waitFor(first));
  EXPECT_FALSE(lease.isAuthorizing());
}

TEST_F(LeaseTest, EveryEndOfTheSessionRevokesAGrantedLease) {
  struct Case {
    const char* name;
    std::function<void(LeaseTest&, SensitiveLease&)> end;
  };
  // The three lifecycle cases arrive through the lease's own listener; inactive counts as an end
  // here because no biometric prompt is open. The 60 s case works because it differs from the
  // default 120 s, and the privacy notice because the lease is made with default options, which
  // follow its vault's notices.
  const std::vector<Case> cases{
      {"paused", [](LeaseTest&, SensitiveLease&) { AppLifecycle::instance().report(AppLifecycleState::paused); }},
      {"hidden", [](LeaseTest&, SensitiveLease&) { AppLifecycle::instance().report(AppLifecycleState::hidden); }},
      {"inactive", [](LeaseTest&, SensitiveLease&) { AppLifecycle::instance().report(AppLifecycleState::inactive); }},
      {"revokeAll", [](LeaseTest&, SensitiveLease&) { SensitiveLease::revokeAll(); }},
      {"relock teardown", [](LeaseTest&, SensitiveLease&) { waitFor(relockTeardown()); }},
      {"duration changed", [](LeaseTest&, SensitiveLease& l) { l.setDuration(60s); }},
      {"privacy notice", [this](LeaseTest&, SensitiveLease&) { VaultPrivacyChanges::changed(vault, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run this once; running it again gives each case a fresh start
    // after what the case before it did, such as a relock.
    SetUp();
    SensitiveLease lease(vault);
    ASSERT_TRUE(authorize(lease));
    // Created after the grant, so the signal sent by the grant itself is not counted.
    QSignalSpy changed(&lease, &SensitiveLease::changed);
    c.end(*this, lease);
    EXPECT_FALSE(lease.valid());
    // At least one, not exactly one: what matters is that listeners hear of the end, however many
    // revokes it takes.
    EXPECT_GE(changed.count(), 1);
    // Coming back to the foreground only releases a pending dismissal wait; it does not restore a
    // grant time. It also leaves the reported state resumed for the next case.
    AppLifecycle::instance().report(AppLifecycleState::resumed);
    // A revoked lease is not valid again by itself.
    EXPECT_FALSE(lease.valid());
  }
}

// valid asks the session each time, while the grant time and the timer stay untouched. That is why
// lifting the privacy lock makes the same grant valid again without a prompt.
TEST_F(LeaseTest, SessionStateMakesALeaseInvalidWithoutRevokingIt) {
  SensitiveLease lease(vault);
  ASSERT_TRUE(authorize(lease));
  appPrivacyLocked().setValue(true);
  EXPECT_FALSE(lease.valid());
  appPrivacyLocked().setValue(false);
  EXPECT_TRUE(lease.valid());
  appVault() = std::make_shared<TestVault>();  // another vault is current
  EXPECT_FALSE(lease.valid());
  // The original vault is put back first, so that the next refusal can come only from the unlocked
  // flag.
  appVault() = vault;
  appUnlocked().setValue(false);
  EXPECT_FALSE(lease.valid());
}

TEST_F(LeaseTest, KeepsTheGrantOnNoticesItDoesNotFollow) {
  SensitiveLease follows(vault);
  // Differs from the other lease only in this option, so the different outcomes below come from it
  // alone.
  SensitiveLease ignores(vault, {.revokeOnContentChange = false});
  ASSERT_TRUE(authorize(follows));
  ASSERT_TRUE(authorize(ignores));
  VaultPrivacyChanges::changed(std::make_shared<TestVault>());  // another vault's notice
  EXPECT_TRUE(follows.valid());
  VaultPrivacyChanges::changed(vault);
  EXPECT_FALSE(follows.valid());
  EXPECT_TRUE(ignores.valid());
}

// Covers both ways a request can lack what it needs: first the session holds no vault, then the
// vault is back but the password hook is empty. Neither may end in a grant.
TEST_F(LeaseTest, AVaultOutsideTheSessionOrAMissingPasswordDialogFailsClosed) {
  SensitiveLease lease(vault);
  ASSERT_TRUE(authorize(lease));
  auto capture = SensitiveLease::captureSession(vault);
  EXPECT_TRUE(capture());

  appVault().reset();  // the session no longer holds the vault
  EXPECT_FALSE(lease.valid());
  EXPECT_FALSE(capture());
  // Captured while the check already fails, so the returned test is false from the start.
  EXPECT_FALSE(SensitiveLease::captureSession(vault)());
  SensitiveLease fresh(vault);
  EXPECT_FALSE(authorize(fresh));
  // Still the one call from the first lease: the request is checked before the dialog would open.
  EXPECT_EQ(verifyCalls, 1);  // never asked for a vault outside the session

  appVault() = vault;
  securityHooks().leases.verifyPassword = {};
  EXPECT_FALSE(authorize(fresh));
  EXPECT_FALSE(fresh.valid());
}

// Follows one request across a revoke. It starts at generation 0 and the revoke raises the lease
// to 1, so the dialog's own test turns false and the late correct password is discarded.
TEST_F(LeaseTest, RevokeDuringTheDialogEndsTheRequest) {
  SensitiveLease lease(vault);
  answerVerify(std::nullopt);
  auto pending = lease.authorize(&context);
  // Lets the coroutine run up to the open dialog; before that verifyCurrent has not been handed
  // over.
  pumpEvents();
  ASSERT_TRUE(verifyCurrent && verifyCurrent());
  lease.revoke();
  EXPECT_FALSE(verifyCurrent());  // the dialog learns that its request is over
  pendingVerify.setValue(true);
  EXPECT_FALSE(waitFor(pending));
  EXPECT_FALSE(lease.valid());
}

TEST_F(LeaseTest, ItsOwnBiometricPromptDoesNotRevokeButOtherInactivityDoes) {
  auto pendingAuth = std::make_shared<PendingLocalAuth>();
  LocalAuth::backend() = pendingAuth;
  SensitiveLease other(vault);
  SensitiveLease lease(vault);
  // Answered in advance, so the first prompt completes as soon as it opens.
  pendingAuth->answer.setValue(true);
  ASSERT_TRUE(authorize(other));  // granted by the biometric prompt alone
  // The old promise already holds an answer; without a new one the next prompt would not stay
  // open.
  pendingAuth->answer = engine::Promise<bool>();

  // A fresh prompt: the system sheet makes the application inactive.
  const qint64 before = authSheetQuietUntil();
  auto pending = lease.authorize(&context);
  pumpEvents();
  // One prompt for each lease so far, the second still open.
  ASSERT_EQ(pendingAuth->prompts, 2);
  EXPECT_GT(authSheetQuietUntil(), before);
  AppLifecycle::instance().report(AppLifecycleState::inactive);
  // The open-prompt count is shared, so the sheet of one lease also spares the grant of another.
  EXPECT_TRUE(other.valid());  // inactive during a lease's prompt revokes nothing
  pendingAuth->answer.setValue(true);
  pumpEvents();
  // The answer came while the application was inactive. The fake clock stands still, so the 5 s
  // limit cannot end the wait and only the resume below can.
  EXPECT_FALSE(pending.isFinished());  // the grant waits for the foreground
  AppLifecycle::instance().report(AppLifecycleState::resumed);
  EXPECT_TRUE(waitFor(pending));
  EXPECT_EQ(verifyCalls, 0);

  // The count fell back to zero when the prompt finished, so the same state now revokes both
  // leases.
  AppLifecycle::instance().report(AppLifecycleState::inactive);  // no prompt open now
  EXPECT_FALSE(lease.valid());
  EXPECT_FALSE(other.valid());
}

TEST_F(LeaseTest, DurationChangesAndNotifications) {
  SensitiveLease lease(vault);
  QSignalSpy changed(&lease, &SensitiveLease::changed);
  lease.revoke();  // never granted, still tells its listeners
  EXPECT_EQ(changed.count(), 1);

  ASSERT_TRUE(authorize(lease));
  // Equal to the current duration, so it returns early and the grant survives.
  lease.setDuration(SensitiveLease::kDefaultDuration);
  EXPECT_TRUE(lease.valid());
  // The argument is tested before anything is stored, so a refused value leaves both the grant and
  // the 120 s in place.
  EXPECT_THROW(lease.setDuration(0s), std::invalid_argument);
  EXPECT_THROW(lease.setDuration(-5s), std::invalid_argument);
  EXPECT_TRUE(lease.valid());
  EXPECT_EQ(lease.duration(), SensitiveLease::kDefaultDuration);

  lease.setDuration(30s);
  EXPECT_FALSE(lease.valid());
  ASSERT_TRUE(authorize(lease));
  // The new grant uses the stored 30 s, and reaching the limit exactly already counts as expired.
  clock.advance(30s);
  EXPECT_FALSE(lease.valid());
}

TEST_F(LeaseTest, CapturedSessionEndsWithADesktopLockForGood) {
  auto capture = SensitiveLease::captureSession(vault);
  EXPECT_TRUE(capture());
  SensitiveLease::revokeAll();  // the desktop lock
  EXPECT_FALSE(capture());
  // The new capture remembers the raised revision, while the old one keeps the earlier number and
  // stays false.
  EXPECT_TRUE(SensitiveLease::captureSession(vault)());  // unlocked again: a new capture passes

  appPrivacyLocked().setValue(true);
  // The failed check is remembered in the capture, so lifting the lock afterwards does not help
  // it.
  auto lockedCapture = SensitiveLease::captureSession(vault);
  appPrivacyLocked().setValue(false);
  EXPECT_FALSE(lockedCapture());  // a check that failed at capture never passes
}

TEST_F(LeaseTest, DisposedLeaseIsNeverGranted) {
  auto lease = std::make_unique<SensitiveLease>(vault);
  answerVerify(std::nullopt);
  auto pending = lease->authorize(&context);
  pumpEvents();
  // The object stays alive, so the request is stopped by the disposed state and not by the guarded
  // pointer. The password answer that follows comes too late.
  lease->dispose();
  pendingVerify.setValue(true);
  EXPECT_FALSE(waitFor(pending));
  EXPECT_FALSE(lease->valid());
  EXPECT_FALSE(waitFor(lease->authorize(&context)));
}

// ---- The sensitive clipboard ----------------------------------------------------------------------

class SensitiveClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops a copy left by an earlier test; the plain clear after it is needed too, because this
    // call leaves text copied by others alone.
    SensitiveClipboard::clearOwnCopy();
    clipboard()->clear();
  }

  static QClipboard* clipboard() { return QGuiApplication::clipboard(); }
  static bool copy(const QString& text) {
    return waitFor(
        SensitiveClipboard::copyCurrent([text] { return std::optional<QString>(text); }, [] { return true; }));
  }
  static QString held() { return clipboard()->text(); }

  engine::FakeClock clock;
  // Declared after the clock it refers to, so it is built later and destroyed first.
  engine::ScopedClock scopedClock{clock};
};

TEST_F(SensitiveClipboardTest, CopyIsMarkedSecretAndClearedAfterTwentySeconds) {
  ASSERT_TRUE(copy("hunter2"));
  EXPECT_EQ(held(), "hunter2");
  const QMimeData* data = clipboard()->mimeData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data(SensitiveClipboard::kHintFormat), QByteArray("secret"));
  // One millisecond short of 20 s, to pin the limit from both sides.
  clock.advance(19'999ms);
  EXPECT_EQ(held(), "hunter2");
  clock.advance(1ms);
  EXPECT_EQ(held(), "");
  EXPECT_FALSE(SensitiveClipboard::pending());
}

TEST_F(SensitiveClipboardTest, OnlyTheLatestCopyIsClearedTwentySecondsAfterIt) {
  ASSERT_TRUE(copy("A"));
  clock.advance(10s);
  ASSERT_TRUE(copy("B"));
  clock.advance(10s);  // A's time: B stays
  EXPECT_EQ(held(), "B");
  // B was copied at 10 s, so its own 20 s end here, at 30 s.
  clock.advance(10s);
  EXPECT_EQ(held(), "");

  ASSERT_TRUE(copy("same"));
  clock.advance(15s);
  ASSERT_TRUE(copy("same"));
  // Now 30 s after the first copy but 15 s after the second. Since the texts are equal, comparing
  // text alone at the first copy's 20 s would have cleared it too early.
  clock.advance(15s);
  EXPECT_EQ(held(), "same");  // counted from the second copy
  clock.advance(5s);
  EXPECT_EQ(held(), "");
}

TEST_F(SensitiveClipboardTest, WhatOthersCopiedIsNeverCleared) {
  ASSERT_TRUE(copy("secret-1"));
  // Replaces the secret before its time is up, so when the 20 s pass the clipboard no longer holds
  // the sensitive copy.
  clipboard()->setText("user text");
  clock.advance(20s);
  EXPECT_EQ(held(), "user text");

  ASSERT_TRUE(copy("secret-2"));
  clipboard()->setText("other");
  SensitiveClipboard::clearOwnCopy();  // relock or quit
  EXPECT_EQ(held(), "other");
  ASSERT_TRUE(copy("secret-3"));
  SensitiveClipboard::clearOwnCopy();
  EXPECT_EQ(held(), "");
  EXPECT_FALSE(SensitiveClipboard::pending());
}

TEST_F(SensitiveClipboardTest, RefusedOrEmptyReadsTouchNothing) {
  clipboard()->setText("kept");
  int reads = 0;
  const auto read = [&reads] {
    ++reads;
    return std::optional<QString>("x");
  };
  EXPECT_FALSE(waitFor(SensitiveClipboard::copyCurrent(read, [] { return false; })));
  // Permission is asked before the reader runs, so a refused copy never fetches the secret at all.
  EXPECT_EQ(reads, 0);
  // Permission is given here but the reader has no value, which must leave the earlier text in
  // place.
  EXPECT_FALSE(waitFor(SensitiveClipboard::copyCurrent([] { return std::optional<QString>(); }, [] { return true; })));
  EXPECT_EQ(held(), "kept");
  EXPECT_FALSE(SensitiveClipboard::pending());
}

// Uses the lease fixture because the clearing runs through the relock hook installed together with
// the lease revocation. The clock is not advanced, so the 20 s timer cannot be what empties the
// clipboard.
TEST_F(LeaseTest, RelockClearsTheSensitiveClipboard) {
  ASSERT_TRUE(
      waitFor(SensitiveClipboard::copyCurrent([] { return std::optional<QString>("pw"); }, [] { return true; })));
  waitFor(relockTeardown());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

}  // namespace
}  // namespace orlimar
