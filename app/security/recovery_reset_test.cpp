// The reset with a recovery code against the real native core: a small vault
// in a temporary folder, reset through the form's own controls; documents
// are read through a scripted runner end of the kit channel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

#include "engine/testkit/testing.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/biometrics.h"
#include "security/recovery_kit_channel.h"
#include "security/recovery_qr.h"
#include "security/recovery_reset.h"
#include "security/testkit/security_test_fakes.h"
#include "security/unlock_hooks.h"
#include "shell/feedback/action_feedback.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/kit/kit_text.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"

namespace orlimar {
namespace {

using engine::Value;

// The deviceId hook, makeVault() and opensWith() all use this one id, so a vault made by a test is
// reopened as the same device.
constexpr std::int64_t kDeviceId = 4242;
// Both passwords hold a character outside ASCII, so the reset and the later openings also cover
// text that needs encoding.
const QString kPassword = QStringLiteral("old horse ✓ battery");
const QString kNewPassword = QStringLiteral("new staple ✓ 42");

using testing::settle;

// Runs the event loop through settle() until the future has finished, then hands back exactly what
// result() gives, void included. An ASSERT cannot stand here: it returns without a value, which a
// function with a result does not allow.
template<typename T>
decltype(auto) await(const engine::Future<T>& f) {
  EXPECT_TRUE(settle([&] { return f.isFinished(); })) << "never finished";
  return f.result();
}

// The runner's end of "orlimar/recovery_kit": answers "read" with the next
// scripted reply (a future, so a test can hold it back).
class FakeKitRunner {
 public:
  // Used up from the front, one for each "read". With none left, a read is answered with
  // "cancelled".
  std::vector<engine::Future<Value>> replies;
  // Logs each call in order of arrival. ids grows only for calls that carry an "id" argument, so
  // the two lists match by index only while every call has one.
  QStringList methods;
  QStringList ids;

  FakeKitRunner() {
    handler_.setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      methods << call.method;
      for (const auto& [k, v] : call.arguments.toMap())
        if (k.toString() == QLatin1String("id")) ids << v.toString();
      // Other calls, such as "cancel", are logged above and answered with an empty value. They use
      // up no scripted reply.
      if (call.method != QLatin1String("read")) co_return Value();
      if (replies.empty()) co_return Value("cancelled");
      // The reply leaves the queue before the wait begins, so a second read that arrives while the
      // first is held back gets the next reply and not the same one.
      auto reply = replies.front();
      replies.erase(replies.begin());
      co_return co_await reply;
    });
  }

  // A reply that is ready at once, in the shape {"codes": [texts]}. An empty list stands for a
  // document in which no code was found.
  static engine::Future<Value> codes(const QStringList& texts) {
    return engine::makeReadyFuture(Value::map({{"codes", Value(texts)}}));
  }

 private:
  engine::MethodChannel handler_{recovery_kit_channel::name.toString(), engine::BinaryMessenger::platform()};
};

// Gives each test its own temporary folder, an in-memory keychain and a window with a navigator
// and one plain page. A test usually calls makeVault(), then open(), then fill(); open() sets
// form_ and result_, which the later steps rely on.
class RecoveryReset : public ::testing::Test {
 protected:
  // Declared first, so it is built before SetUp() changes the hooks and destroyed after the other
  // members.
  engine::ScopedOverride<engine::PlatformHooks> platform_{engine::platformHooks()};

  static void SetUpTestSuite() {
    // The native core is set up once for the process; another suite in the same program may have
    // done it already.
    if (!NativeLib::instance().isInitialized()) await(NativeLib::instance().init());
  }

  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    ASSERT_TRUE(QDir(root_.path()).mkpath(QStringLiteral("state")));
    vaultDir_ = root_.filePath(QStringLiteral("orlimar_vault"));
    engine::platformHooks().keychain = keychain_;
    auto& h = services_;
    // Counts how often the form asks for the device id. The test of the form checks takes a count
    // of 0 as proof that nothing went on to the vault core.
    h.deviceId = [this] {
      ++coreCalls_;
      return engine::makeReadyFuture(std::int64_t{kDeviceId});
    };
    // The same folder as stateDir(), so the form and the test's own openings share one local
    // state.
    h.localStateDir = [this] { return engine::makeReadyFuture(root_.filePath(QStringLiteral("state"))); };
    window_ = new QWidget;
    // Provided on the window, the ancestor of everything shown later, so the lookup from the
    // form's place in the tree can reach it.
    engine::Scope<UnlockServices>::provide(window_, &services_);
    window_->resize(720, 860);
    navigator_ = new engine::Navigator(window_);
    navigator_->setGeometry(window_->rect());
    page_ = new QWidget;
    // The page is the bottom route, and the dialog opens above it. Finishing the animation at once
    // keeps a running transition out of the tests.
    navigator_->push(engine::fadeThrough(page_));
    navigator_->finishAnimations();
    window_->show();
  }

  // Runs before the members are destroyed, so the widgets go while services_, which the window
  // only points to, still exists.
  void TearDown() override { delete window_; }

  // Creates the vault and answers its recovery code.
  QString makeVault() {
    auto vault = await(AppVault::open(vaultDir_, kPassword, kDeviceId, stateDir(), 1u));
    const QString code = await(vault->generateRecovery());
    // Closed and disposed before the code is returned, so that the form or opensWith() can open
    // the vault afresh.
    await(vault->close());
    vault->dispose();
    return code;
  }
  QString stateDir() const { return root_.filePath(QStringLiteral("state")); }

  // True when the password opens the vault.
  bool opensWith(const QString& password) {
    auto opening = AppVault::open(vaultDir_, password, kDeviceId, stateDir(), std::nullopt);
    settle([&] { return opening.isFinished(); });
    try {
      // result() throws when the opening failed, and the catch turns that into false. A vault that
      // did open is closed again, so a check leaves nothing open for the next one.
      auto vault = opening.result();
      await(vault->close());
      vault->dispose();
      return true;
    } catch (...) {
      return false;
    }
  }

  RecoveryResetForm* open() {
    // The future finishes only when the dialog closes: with the vault after a reset, with null
    // after a cancel.
    result_ = showRecoveryReset(page_, vaultDir_);
    navigator_->finishAnimations();
    form_ = window_->findChild<RecoveryResetForm*>();
    // An exception and not an ASSERT, because the function returns a value; without the form every
    // later step would use a null pointer.
    if (!form_) throw std::runtime_error("the form did not open");
    return form_;
  }

  void fill(const QString& code, const QString& password, const QString& confirm) {
    form_->codeField()->edit()->setText(code);
    form_->passwordField()->edit()->setText(password);
    form_->confirmField()->edit()->setText(confirm);
  }

  void pump() { engine::testkit::pumpEvents(); }

  // Fixes the language, so the texts the tests look up and the ones the form shows come from the
  // same locale.
  LocaleScope locale_{QStringList{QStringLiteral("en")}};
  std::shared_ptr<engine::MemoryKeychain> keychain_ = std::make_shared<engine::MemoryKeychain>();
  QTemporaryDir root_;
  QString vaultDir_;
  UnlockServices services_;
  QWidget* window_ = nullptr;
  engine::Navigator* navigator_ = nullptr;
  QWidget* page_ = nullptr;
  RecoveryResetForm* form_ = nullptr;
  engine::Future<std::shared_ptr<AppVault>> result_;
  int coreCalls_ = 0;
};

// Resets the same fresh vault setup once for each way of writing the code, and checks that the new
// password then opens the vault and the old one no longer does.
TEST_F(RecoveryReset, AcceptsTheCodeAsTypedOrPastedAndOpensTheVault) {
  struct Case {
    const char* name;
    std::function<QString(const QString& code)> typed;
  };
  const Case cases[] = {
      {"lower case with spaces",
       [](const QString& c) {
         QString s = c.toLower();
         // Works from the end, so an insertion does not shift the positions still to come: 28, 24,
         // down to 4. The 32 characters become eight groups of four with seven blanks, 39 in all.
         for (int i = 28; i > 0; i -= 4) s.insert(i, QLatin1Char(' '));
         return s;
       }},
      {"dashes, mixed case and blanks around",
       [](const QString& c) {
         QString s = c;
         for (int i = 28; i > 0; i -= 4) s.insert(i, QLatin1Char('-'));
         // The first ten characters of "ABCD-EFGH-IJKL…" are two groups with their dashes, so
         // these turn to lower case while the rest stays as it was.
         return QStringLiteral("  ") + s.left(10).toLower() + s.mid(10) + QStringLiteral(" ");
       }},
      {"pasted payload with a final line break",
       [](const QString& c) { return RecoveryQr::fromCode(c).payload + QLatin1Char('\n'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // makeVault() creates its vault in this same folder, so the one from the case before has to go
    // first.
    QDir(vaultDir_).removeRecursively();
    const QString code = makeVault();
    // The insert positions in the cases above count on this length.
    ASSERT_EQ(code.size(), 32);
    // A stored copy for biometric unlock is rewritten with the new password.
    await(keychain_->write(kVaultMasterPasswordKey, kPassword));
    open();
    fill(c.typed(code), kNewPassword, kNewPassword);
    QTest::mouseClick(form_->submitButton(), Qt::LeftButton);
    auto vault = await(result_);
    ASSERT_TRUE(vault);
    // Closed before opensWith() opens the same folder again.
    await(vault->close());
    vault->dispose();
    EXPECT_EQ(await(keychain_->read(kVaultMasterPasswordKey)), std::optional<QString>(kNewPassword));
    EXPECT_TRUE(opensWith(kNewPassword));
    EXPECT_FALSE(opensWith(kPassword));
  }
}

TEST_F(RecoveryReset, RefusesAWrongCodeAndLeavesTheVaultAlone) {
  const QString code = makeVault();
  QString wrong = code;
  // Swaps the first letter for another one from the alphabet: A becomes B, anything else becomes
  // A. The code therefore always differs yet stays well formed, and it is the vault core that
  // refuses it, not a check in the form.
  wrong[0] = wrong[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  open();
  fill(wrong, kNewPassword, kNewPassword);
  // Qt gives keyboard focus only within the active window, and the focus is checked further down.
  QApplication::setActiveWindow(window_);
  form_->confirmField()->edit()->setFocus();
  // Submits with Return from the last field, the other way in besides the button.
  QTest::keyClick(form_->confirmField()->edit(), Qt::Key_Return);
  ASSERT_TRUE(settle([&] { return form_->errorText().has_value(); }));
  EXPECT_EQ(form_->errorText(), AppLocalizations::current().recoveryResetFailed());
  EXPECT_FALSE(form_->isSubmitting());
  // The dialog stays open after a refusal, so its future must still be pending.
  EXPECT_FALSE(result_.isFinished());
  EXPECT_EQ(form_->codeField()->text(), wrong);  // the fields keep their text
  EXPECT_EQ(form_->passwordField()->text(), kNewPassword);
  EXPECT_TRUE(opensWith(kPassword));
  EXPECT_FALSE(opensWith(kNewPassword));

  // The focus is back in the field the user left, so Escape still closes the dialog.
  ASSERT_EQ(QApplication::focusWidget(), form_->confirmField()->edit());
  // Sent to the focused field and not to the form, so the key has to find its own way up to the
  // dialog.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  navigator_->finishAnimations();
  ASSERT_TRUE(settle([&] { return result_.isFinished(); }));
  // Closing without a reset yields a null vault.
  EXPECT_FALSE(result_.result());
}

TEST_F(RecoveryReset, ChecksTheFormBeforeAskingTheVaultCore) {
  // The code is not needed here; the vault exists so that the last line can show it was left
  // unchanged.
  makeVault();
  open();
  const AppLocalizations& t = AppLocalizations::current();
  QString badSum = RecoveryQr::fromCode(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")).payload;
  badSum.chop(1);
  badSum += badSum.endsWith(QLatin1Char('0')) ? QLatin1Char('1') : QLatin1Char('0');
  struct Case {
    QString code, password, confirm;
    // The field that must have the focus after the refused submit, or null where the case makes no
    // claim about it.
    VaultTextField* focused;
    std::optional<QString> error;  // the error card
  };
  // All cases run on one form. The one that raises the error card comes last, so no card left over
  // from it can disturb the others. In the two middle cases "ABCD" is not blank, so the focus goes
  // to the password fields at fault.
  const Case cases[] = {
      {QStringLiteral("  "), kNewPassword, kNewPassword, form_->codeField(), std::nullopt},
      {QStringLiteral("ABCD"), kNewPassword, QStringLiteral("other"), form_->confirmField(), std::nullopt},
      {QStringLiteral("ABCD"), QString(), QString(), form_->passwordField(), std::nullopt},
      {badSum, kNewPassword, kNewPassword, nullptr, t.recoveryQrInvalid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.toStdString());
    fill(c.code, c.password, c.confirm);
    form_->submit();
    pump();
    if (c.focused) {
      EXPECT_TRUE(c.focused->edit()->hasFocus());
    }
    EXPECT_EQ(form_->errorText(), c.error);
    EXPECT_FALSE(form_->isSubmitting());
  }
  // The last case reports its problem in the error card only, not at the code field as well.
  EXPECT_EQ(form_->codeField()->error(), std::nullopt);
  EXPECT_EQ(coreCalls_, 0);  // nothing reached the vault core
  EXPECT_TRUE(opensWith(kPassword));
}

// The runner is a member and so exists before SetUp() runs; it is listening by the time a form can
// ask for a document.
class RecoveryDocumentRead : public RecoveryReset {
 protected:
  FakeKitRunner runner_;
};

TEST_F(RecoveryDocumentRead, FillsTheCodeFoundInADocument) {
  const QString payload = RecoveryQr::fromCode(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")).payload;
  // One foreign link and the same payload twice: text that is no code is passed over, and a
  // repeated code counts once, so this is not the case of several codes.
  runner_.replies.push_back(FakeKitRunner::codes({QStringLiteral("https://example.com"), payload, payload}));
  open();
  QTest::mouseClick(form_->importButton(), Qt::LeftButton);
  ASSERT_TRUE(settle([&] { return !form_->isReading(); }));
  // The 32 letters are shown as eight groups of four joined by dashes.
  EXPECT_EQ(form_->codeField()->text(), QStringLiteral("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567"));
  EXPECT_EQ(form_->infoText(), AppLocalizations::current().recoveryQrReady());
  EXPECT_TRUE(form_->passwordField()->edit()->hasFocus());
  // Read, then cancel of the same session.
  ASSERT_TRUE(settle([&] { return runner_.ids.size() == 2; }, 5000));
  EXPECT_EQ(runner_.methods, (QStringList{QStringLiteral("read"), QStringLiteral("cancel")}));
  EXPECT_EQ(runner_.ids[0], runner_.ids[1]);
  // Anchored at both ends: the session id is exactly 32 lower-case hex digits.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(runner_.ids[0]).hasMatch());
}

TEST_F(RecoveryDocumentRead, TypingWhileReadingDropsTheResultAndEscapeWaits) {
  // Unfulfilled until setValue() below, which keeps the read running while the test presses keys
  // and edits.
  engine::Promise<Value> held;
  runner_.replies.push_back(held.future());
  open();
  form_->readRecoveryQr();
  // The steps below only mean something once the read has reached the runner.
  ASSERT_TRUE(settle([&] { return runner_.methods.contains(QStringLiteral("read")); }));
  EXPECT_TRUE(form_->isReading());
  EXPECT_FALSE(form_->codeField()->isEnabled());
  // Escape does not close the dialog while the read runs.
  QTest::keyClick(form_, Qt::Key_Escape);
  // A second way to close, through the navigator. The animations and events are then run, so a
  // close that had been accepted could take effect before the form is looked up.
  navigator_->maybePop();
  navigator_->finishAnimations();
  pump();
  EXPECT_EQ(window_->findChild<RecoveryResetForm*>(), form_);

  form_->passwordField()->edit()->setText(QStringLiteral("x"));  // an edit while reading
  // The reply holds a valid payload, so the code field can stay empty only because of the edit
  // above.
  held.setValue(Value::map(
      {{"codes",
        Value(QStringList{RecoveryQr::fromCode(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")).payload})}}));
  ASSERT_TRUE(settle([&] { return !form_->isReading(); }));
  EXPECT_EQ(form_->codeField()->text(), QString());
  EXPECT_EQ(form_->infoText(), std::nullopt);
}

TEST_F(RecoveryDocumentRead, OffersARetryWithTheMatchingMessage) {
  // Two different codes in one document cannot be told apart by the form, so the first reply leads
  // to the question about several codes; the empty second reply leads to the one about no code.
  const QString a = RecoveryQr::fromCode(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")).payload;
  const QString b = RecoveryQr::fromCode(QStringLiteral("22222222222222222222222222222222")).payload;
  runner_.replies.push_back(FakeKitRunner::codes({a, b}));
  runner_.replies.push_back(FakeKitRunner::codes({}));
  open();
  form_->readRecoveryQr();
  const AppLocalizations& t = AppLocalizations::current();

  // The question names the failure; "Try again" reads a new document.
  auto question = [&]() -> QWidget* {
    // An earlier question may still be in the widget tree after it was answered, so only a visible
    // one counts.
    for (auto* w : window_->findChildren<QWidget*>(QStringLiteral("VaultConfirm")))
      if (w->isVisibleTo(window_)) return w;
    return nullptr;
  };
  auto questionWith = [&](const QString& message) {
    // Polled by settle() before the question exists, hence the null checks on the way to its text.
    QWidget* q = question();
    auto* text = q ? q->findChild<KitText*>(QStringLiteral("VaultConfirmMessage")) : nullptr;
    return text && text->text() == message;
  };
  auto pressButton = [&](bool confirm) {
    // Needs a visible question, so call it only after questionWith() has held. True presses "Try
    // again", false the cancel button.
    auto* actions = question()->findChild<VaultDialogActions*>(QStringLiteral("VaultConfirmActions"));
    if (!actions) return false;
    QTest::mouseClick(confirm ? actions->confirmButton() : actions->cancelButton(), Qt::LeftButton);
    return true;
  };
  ASSERT_TRUE(settle([&] { return questionWith(t.recoveryQrMultiple()); }));
  navigator_->finishAnimations();
  ASSERT_TRUE(pressButton(true));
  navigator_->finishAnimations();
  // This text differs from the first one, so the wait cannot be met by the question just answered.
  ASSERT_TRUE(settle([&] { return questionWith(t.recoveryQrNoCode()); }));
  navigator_->finishAnimations();
  ASSERT_TRUE(pressButton(false));
  navigator_->finishAnimations();
  ASSERT_TRUE(settle([&] { return !form_->isReading(); }));
  EXPECT_EQ(form_->codeField()->text(), QString());
  // The session's cancel reaches the runner once the read has ended.
  EXPECT_TRUE(settle([&] { return runner_.methods.count(QStringLiteral("cancel")) >= 1; }, 5000));
  // The first read and the one retry; cancelling the second question starts no third.
  EXPECT_EQ(runner_.methods.count(QStringLiteral("read")), 2);
}

}  // namespace
}  // namespace orlimar
