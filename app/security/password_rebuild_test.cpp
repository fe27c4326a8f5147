// Password change, verification and the vault rebuild: the dialogs driven
// through their controls, against a real small vault where the vault core's
// answer matters and against a scripted event stream for the progress view.
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QAbstractButton>
#include <QLineEdit>
#include <QApplication>
#include <QTest>

#include <chrono>
#include <vector>

#include "engine/testkit/testing.h"
#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/app_lifecycle.h"
#include "security/biometric_setting_tile.h"
#include "security/biometrics.h"
#include "session/session_flags.h"
#include "session/session.h"
#include "security/password_dialogs.h"
#include "security/testkit/security_test_fakes.h"
#include "security/vault_rebuild.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/frame/root_view.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using testing::await;

// A vault whose rebuild events the test feeds by hand.
class ScriptedRebuildVault final : public testing::ForwardingVault {
 public:
  // Shared with whatever stream the dialog takes, so a test can keep adding events, an error or
  // the end after the dialog has subscribed.
  std::shared_ptr<engine::StreamController<RebuildEvent>> events =
      std::make_shared<engine::StreamController<RebuildEvent>>();
  // Both passwords are ignored; what the dialog learns is exactly what the test puts into events.
  engine::EventStream<RebuildEvent> rebuild(const QString&, const QString&) override { return events->stream(); }
};

// A shown window with a navigator and one plain page at the bottom. Dialogs open above that page,
// so once a dialog has closed, top() searches the plain page and answers null.
class PasswordScreens : public ::testing::Test {
 protected:
  // Held for the fixture's whole life, because SetUp replaces the keychain in the process-wide
  // hooks.
  engine::ScopedOverride<engine::PlatformHooks> platform_{engine::platformHooks()};

  void SetUp() override {
    AppLifecycle::instance().report(AppLifecycleState::resumed);
    engine::platformHooks().keychain = keychain_;
    window_ = new QWidget;
    window_->resize(800, 700);
    navigator_ = new engine::Navigator(window_);
    navigator_->setGeometry(window_->rect());
    setAppNavigator(navigator_);
    // The base page gives the navigator a current route that is not a dialog.
    navigator_->push(engine::makePageRoute(new QWidget));
    window_->show();
    // Keyboard focus needs an active window; without it QApplication::focusWidget() in the form
    // test could be null.
    window_->activateWindow();
    QApplication::setActiveWindow(window_);
  }
  // The navigator is a child of the window, so Qt deletes it along with the window; navigator_
  // dangles from here on.
  void TearDown() override { delete window_; }

  // Jumps running transitions to their end before looking, so currentRoute() is the settled one.
  // Some tests call it for that effect alone. Answers null when the top page holds no T.
  template<typename T>
  T* top() const {
    navigator_->finishAnimations();
    engine::Route* route = navigator_->currentRoute();
    return route ? route->page()->findChild<T*>() : nullptr;
  }
  // Sets the text directly in the line edits, so no key events and no Enter are involved.
  static void type(PasswordChangeFields* f, const QString& current, const QString& next, const QString& confirm) {
    f->current()->edit()->setText(current);
    f->next()->edit()->setText(next);
    f->confirm()->edit()->setText(confirm);
  }
  template<typename T>
  bool settle(const engine::Future<T>& f) {
    return settleUntil([&] { return f.isFinished(); });
  }
  // Keeps finishing animations while it waits, since a dialog's future may depend on its closing
  // transition. The minute is an upper bound for work on a real vault; the wait ends as soon as
  // done() holds.
  bool settleUntil(const std::function<bool()>& done) {
    return testsupport::waitUntil(done, std::chrono::minutes(1), [this] { navigator_->finishAnimations(); });
  }

  // Must stay above t_: members are initialised in declaration order, and t_ reads the current
  // localizations, which this scope sets to English.
  LocaleScope locale_{QStringList{QStringLiteral("en")}};
  const AppLocalizations& t_ = AppLocalizations::current();
  // Shared with the platform hooks, so a test can script failures and afterwards inspect the
  // recorded calls and the stored item.
  std::shared_ptr<testing::ScriptedKeychain> keychain_ = std::make_shared<testing::ScriptedKeychain>();
  QWidget* window_ = nullptr;
  engine::Navigator* navigator_ = nullptr;
};

// Drives validation through submit() and checks error texts, focus and that no change was started.
TEST_F(PasswordScreens, FormRefusesIncompleteInputAndFocusesTheFirstEmptyField) {
  struct Case {
    const char* name;
    QString current, next, confirm;
    std::optional<QString> currentError, nextError, confirmError;
    // Object name of the line edit expected to hold the focus.
    const char* focused;
  };
  // In the second case the new password is empty and the confirmation is "x": the two differ, so
  // both fields show an error, yet focus goes to the new field as the first empty one. In the
  // third nothing is empty, so focus falls to the confirming field.
  const std::vector<Case> cases = {
      {"all empty", "", "", "", t_.requiredField(), t_.passwordRequired(), t_.requiredField(), "oldPasswordEdit"},
      {"new missing", "pw", "", "x", std::nullopt, t_.passwordRequired(), t_.passwordMismatch(), "newPasswordEdit"},
      {"case differs", "pw", "Secret", "secret", std::nullopt, std::nullopt, t_.passwordMismatch(),
       "confirmPasswordEdit"},
  };
  auto vault = std::make_shared<testing::ForwardingVault>();  // refuses every call
  (void)showChangePassword(navigator_, vault);
  auto* form = top<ChangePasswordForm>();
  ASSERT_NE(form, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    type(form->fields(), c.current, c.next, c.confirm);
    form->submit();
    pumpEvents();
    EXPECT_EQ(form->fields()->current()->error(), c.currentError);
    EXPECT_EQ(form->fields()->next()->error(), c.nextError);
    EXPECT_EQ(form->fields()->confirm()->error(), c.confirmError);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QString::fromLatin1(c.focused));
    EXPECT_FALSE(form->isBusy());
  }
  // A one-character new password is the dialog's business no more than any other.
  type(form->fields(), "pw", "x", "x");
  // Calls validate() rather than submit(), because valid input would go on to the vault.
  EXPECT_TRUE(form->fields()->validate());
}

// Uses a real vault, whose password is "pw", so that the core itself decides what is right and
// what is wrong.
TEST_F(PasswordScreens, ChangeWithAWrongCurrentPasswordKeepsTheDialogThenSucceeds) {
  testing::RealVault real;
  (void)showChangePassword(navigator_, real.vault);
  auto* form = top<ChangePasswordForm>();
  ASSERT_NE(form, nullptr);

  type(form->fields(), "wrong", "n3w", "n3w");
  form->submit();
  // The change runs asynchronously; the busy flag falling marks the end of the failed attempt.
  ASSERT_TRUE(settleUntil([&] { return !form->isBusy(); }));
  EXPECT_EQ(form->errorText(), t_.changePasswordFailed());
  EXPECT_EQ(form->fields()->next()->text(), QStringLiteral("n3w")) << "fields keep their contents";
  EXPECT_EQ(top<ChangePasswordForm>(), form);
  // The failed attempt must not have touched the vault: the old password still verifies.
  EXPECT_NO_THROW(await(real.vault->verifyPassword(QStringLiteral("pw"))));

  // Success closes the dialog and may delete the form, so from here on it is reached through a
  // guarded pointer.
  QPointer<ChangePasswordForm> alive(form);
  form->fields()->current()->edit()->setText(QStringLiteral("pw"));
  form->submit();
  ASSERT_TRUE(settleUntil([&] { return !alive || !alive->isBusy(); }));
  // The message dereferences alive, which is fine because gtest evaluates it just when the
  // expectation fails, and that takes a living form with an error.
  EXPECT_FALSE(alive && alive->errorText().has_value()) << alive->errorText()->toStdString();
  EXPECT_EQ(top<ChangePasswordForm>(), nullptr) << "the dialog closed";
  EXPECT_NO_THROW(await(real.vault->verifyPassword(QStringLiteral("n3w"))));
  EXPECT_THROW(await(real.vault->verifyPassword(QStringLiteral("pw"))), std::exception);
  // No keychain copy existed, so none was written.
  EXPECT_FALSE(keychain_->calls.contains(QStringLiteral("write")));
  EXPECT_FALSE(keychain_->item.has_value());
}

// Covers four answers in turn: empty input is ignored, a wrong password keeps the dialog open, a
// right one after the request lapsed gives false, and a right one with the request standing gives
// true.
TEST_F(PasswordScreens, VerificationAnswersOnlyWhileTheRequestStands) {
  testing::RealVault real;
  bool stands = true;
  // Captured by reference, so flipping stands later changes what the open dialog sees.
  auto answer = showVerifyPassword(navigator_, real.vault, [&] { return stands; });
  auto* dialog = top<VerifyPasswordDialog>();
  ASSERT_NE(dialog, nullptr);

  QTest::keyClick(dialog->field()->edit(), Qt::Key_Return);  // empty: nothing happens
  pumpEvents();
  EXPECT_FALSE(dialog->isBusy());
  EXPECT_FALSE(dialog->hasFailed());

  dialog->field()->edit()->setText(QStringLiteral("nope"));
  dialog->verify();
  ASSERT_TRUE(settleUntil([&] { return dialog->hasFailed(); }));
  EXPECT_EQ(dialog->field()->error(), t_.unlockError());
  // The rejected text is cleared, and the unfinished answer below shows that the dialog still
  // waits for another try.
  EXPECT_TRUE(dialog->field()->text().isEmpty());
  EXPECT_FALSE(answer.isFinished());

  dialog->field()->edit()->setText(QStringLiteral("pw"));
  dialog->verify();
  // Set before the event loop runs again, so the check is still under way. The password is right,
  // and the answer must be false all the same.
  stands = false;  // the lease lapsed while the vault checked
  ASSERT_TRUE(settle(answer));
  EXPECT_FALSE(answer.result());

  stands = true;
  auto second = showVerifyPassword(navigator_, real.vault, [&] { return stands; });
  dialog = top<VerifyPasswordDialog>();
  dialog->field()->edit()->setText(QStringLiteral("pw"));
  dialog->verify();
  ASSERT_TRUE(settle(second));
  EXPECT_TRUE(second.result());
}

// Feeds progress events one by one and reads the ring and the label after each.
TEST_F(PasswordScreens, ProgressShowsTheShareDoneAndClosesWithTheFinishedEvent) {
  struct Step {
    std::uint64_t done, total;
    bool determinate;
    QString percent;  // empty: no percentage shown
  };
  // Without a total there is no share, so the ring stays indeterminate even at 7 of 0. Shares are
  // rounded: 4 of 1000 is 0.4 and shows 0%, 5 of 1000 is 0.5 and shows 1%. A count past the total,
  // 9 of 3, is held at 100%.
  const std::vector<Step> steps = {
      {0, 0, false, ""}, {7, 0, false, ""}, {4, 1000, true, "0%"}, {5, 1000, true, "1%"}, {9, 3, true, "100%"},
  };
  auto vault = std::make_shared<ScriptedRebuildVault>();
  VaultDialogOptions options;
  options.barrierDismissible = false;
  auto result = showVaultDialog<RebuildEvent>(navigator_, new RebuildProgressDialog(vault, "pw", "new"), options);
  auto* dialog = top<RebuildProgressDialog>();
  ASSERT_NE(dialog, nullptr);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.done);
    vault->events->add(RebuildEvent{s.done, s.total, false, 0});
    pumpEvents();
    EXPECT_EQ(dialog->ring()->isDeterminate(), s.determinate);
    // isVisibleTo() asks about the label relative to the dialog, so the result does not depend on
    // the window being exposed.
    EXPECT_EQ(dialog->percentLabel()->isVisibleTo(dialog), !s.percent.isEmpty());
    if (!s.percent.isEmpty()) {
      EXPECT_EQ(dialog->percentLabel()->text(), s.percent);
    }
  }
  // The user cannot leave it while it runs.
  EXPECT_FALSE(await(navigator_->maybePop()));
  // The finished flag is what closes the dialog, and the event itself becomes the result, which is
  // how the count of 42 reaches the caller.
  vault->events->add(RebuildEvent{3, 3, true, 42});
  ASSERT_TRUE(settle(result));
  ASSERT_TRUE(result.result().has_value());
  EXPECT_EQ(result.result()->reencrypted, 42u);
}

// An error and an early end of the stream must both close the dialog with an empty result, which
// callers can tell from a finished event.
TEST_F(PasswordScreens, ProgressEndsWithoutResultWhenTheStreamFailsOrEndsEarly) {
  for (bool withError : {true, false}) {
    SCOPED_TRACE(withError);
    auto vault = std::make_shared<ScriptedRebuildVault>();
    auto result = showVaultDialog<RebuildEvent>(navigator_, new RebuildProgressDialog(vault, "pw", "new"));
    // Called for its side effect: it completes the opening transition before events arrive.
    top<RebuildProgressDialog>();
    vault->events->add(RebuildEvent{1, 2, false, 0});
    if (withError)
      vault->events->addError(std::runtime_error("core failed"));
    else
      vault->events->close();
    ASSERT_TRUE(settle(result));
    EXPECT_FALSE(result.result().has_value());
  }
}

// A rebuild started with a wrong current password must leave the files on disk as usable as
// before.
TEST_F(PasswordScreens, FailedRebuildLeavesTheVaultOpenableWithTheOldPassword) {
  testing::RealVault real;
  auto result = showVaultDialog<RebuildEvent>(navigator_, new RebuildProgressDialog(real.vault, "wrong", "n3w"));
  ASSERT_TRUE(settle(result));
  EXPECT_FALSE(result.result().has_value());
  EXPECT_NO_THROW(await(real.vault->verifyPassword(QStringLiteral("pw"))));

  // Closed, disposed and released before opening again, so the checks below read the directory
  // afresh instead of asking the object that ran the rebuild.
  await(real.vault->close());
  real.vault->dispose();
  real.vault.reset();
  EXPECT_THROW(
      await(AppVault::open(real.vaultDir, QStringLiteral("n3w"), 7, real.root.filePath("state"), std::nullopt)),
      std::exception);
  real.vault = await(AppVault::open(real.vaultDir, QStringLiteral("pw"), 7, real.root.filePath("state"), std::nullopt));
}

// The counterpart on disk: after a good rebuild the new password opens the vault and the content
// is still listed.
TEST_F(PasswordScreens, SuccessfulRebuildReportsTheCountAndTheNewPasswordOpens) {
  testing::RealVault real;
  // Gives the rebuild at least one item to encrypt again, which the lower bound on the count
  // relies on.
  await(real.vault->importBytes(QString(), QStringLiteral("a.txt"), QByteArray("alpha"), 0, 0, 0, 0));
  auto result = showVaultDialog<RebuildEvent>(navigator_, new RebuildProgressDialog(real.vault, "pw", "n3w"));
  ASSERT_TRUE(settle(result));
  ASSERT_TRUE(result.result().has_value());
  EXPECT_TRUE(result.result()->finished);
  EXPECT_GE(result.result()->reencrypted, 1u);

  await(real.vault->close());
  real.vault->dispose();
  real.vault.reset();
  real.vault =
      await(AppVault::open(real.vaultDir, QStringLiteral("n3w"), 7, real.root.filePath("state"), std::nullopt));
  EXPECT_EQ(await(real.vault->list(QString())).size(), 1u);
}

// ---- The biometric unlock row ---------------------------------------------------------------------

class BiometricRow : public PasswordScreens {
 protected:
  // The base part comes first because the tile needs its navigator. The privacy lock and the open
  // vault are process-wide, so they are set here and put back in TearDown.
  void SetUp() override {
    PasswordScreens::SetUp();
    AppLifecycle::instance().report(AppLifecycleState::resumed);
    appPrivacyLocked().setValue(false);
    vault_ = std::make_shared<testing::ForwardingVault>();
    appVault() = vault_;
    tile_ = new BiometricSettingTile(vault_);
    navigator_->push(engine::makePageRoute(tile_));
    navigator_->finishAnimations();
  }
  // Drops the global reference to the vault before the window, and with it the tile, is deleted.
  void TearDown() override {
    appVault().reset();
    appPrivacyLocked().setValue(false);
    PasswordScreens::TearDown();
  }
  // False both when no widget bears the name and when it exists but is hidden within the tile.
  bool shows(const char* key) const {
    auto* w = tile_->findChild<QWidget*>(QString::fromLatin1(key));
    return w && w->isVisibleTo(tile_);
  }

  std::shared_ptr<AppVault> vault_;
  BiometricSettingTile* tile_ = nullptr;
};

TEST_F(BiometricRow, WithoutAStoredPasswordNothingIsShown) {
  tile_->check();
  pumpEvents();
  // A definite false, unlike the empty optional of a check that has not been answered.
  EXPECT_EQ(tile_->enabled(), false);
  EXPECT_FALSE(shows("biometricRow"));
  EXPECT_FALSE(shows("biometric-disabled-success"));
}

TEST_F(BiometricRow, TurningOffDeletesTheCopyOnceAndSaysSo) {
  keychain_->item = QStringLiteral("stored");
  tile_->check();
  pumpEvents();
  ASSERT_EQ(tile_->enabled(), true);
  EXPECT_TRUE(shows("biometricRow"));
  auto* row = tile_->findChild<QAbstractButton*>(QStringLiteral("biometricRow"));
  EXPECT_EQ(row->text(), t_.disableBiometric());

  // Both calls come before events are pumped, so the second meets the first still running; a
  // single remove call proves it was dropped.
  tile_->disable();
  tile_->disable();  // a second tap while the first runs
  pumpEvents();
  EXPECT_EQ(keychain_->calls.count(QStringLiteral("remove")), 1);
  EXPECT_FALSE(keychain_->item.has_value());
  EXPECT_FALSE(shows("biometricRow"));
  EXPECT_TRUE(shows("biometric-disabled-success"));
}

TEST_F(BiometricRow, FailuresOfferARetryAndALockDiscardsARunningCheck) {
  keychain_->item = QStringLiteral("stored");
  keychain_->failRead = true;
  tile_->check();
  pumpEvents();
  EXPECT_TRUE(tile_->checkFailed());
  EXPECT_TRUE(shows("biometric-status-error"));
  keychain_->failRead = false;
  tile_->retry();
  pumpEvents();
  EXPECT_EQ(tile_->enabled(), true);
  EXPECT_FALSE(shows("biometric-status-error"));

  // When the copy cannot be removed, the row must go on saying that biometric unlock is on, with
  // the error beside it.
  keychain_->failRemove = true;
  tile_->disable();
  pumpEvents();
  EXPECT_EQ(tile_->enabled(), true);
  EXPECT_TRUE(shows("biometric-disable-error"));

  // The privacy lock comes on while a check runs: its answer is dropped.
  struct HeldKeychain final : engine::Keychain {
    // Left unanswered until the test sets it, which keeps the tile's check open for as long as
    // needed.
    engine::Promise<std::optional<QString>> answer;
    engine::Future<std::optional<QString>> read(const QString&) override { return answer.future(); }
    engine::Future<void> write(const QString&, const QString&) override { return engine::makeReadyFuture(); }
    engine::Future<void> remove(const QString&) override { return engine::makeReadyFuture(); }
  };
  auto held = std::make_shared<HeldKeychain>();
  engine::platformHooks().keychain = held;
  // Going through null makes the same vault count as a new one, and so starts a check against the
  // held keychain.
  tile_->setVault(nullptr);
  tile_->setVault(vault_);  // a new vault is checked anew
  EXPECT_TRUE(tile_->isChecking());
  appPrivacyLocked().setValue(true);
  // Without the lock this answer would turn the row on. Coming after the lock, it must leave
  // enabled() empty.
  held->answer.setValue(QStringLiteral("stored"));
  pumpEvents();
  EXPECT_FALSE(tile_->enabled().has_value());
  EXPECT_FALSE(shows("biometricRow"));
}

}  // namespace
}  // namespace orlimar
