// The recovery code row and the recovery kit: the export's handling of the
// runner's replies and of locks, the dialog's flow, and the row's states.

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <climits>

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "engine/testkit/testing.h"
#include "engine/channels/method_channel.h"
#include "engine/testkit/ui_test_support.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/scope.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/recovery_kit.h"
#include "security/recovery_kit_channel.h"
#include "security/recovery_qr.h"
#include "settings_actions/recovery_tile.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/action_feedback.h"
#include "session/session.h"
#include "shell/feedback/vault_source.h"
#include "vault/testkit/vault_test_support.h"
#include "security/security_hooks.h"

namespace orlimar {
namespace {

using engine::Promise;
using engine::Value;
using engine::testkit::pumpEvents;

// Eight groups of four characters, 32 without the separators. The tests rely on both forms: the
// file name comes out the same with and without dashes, and the dialog shows the groups with
// spaces instead.
const QString kCode = QStringLiteral("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567");

// The runner's end of the channel, answering as each test scripts it.
class FakeRunner {
 public:
  struct Call {
    QString method;
    Value args;
  };
  // In order of arrival. After one accepted export, index 0 is the document call and index 1 the
  // action; a test that runs several exports clears the list in between.
  std::vector<Call> calls;
  // Starts with "%PDF-" and is 19 bytes long, so acceptsDocument takes it and the action follows
  // unless a test puts another reply here.
  Value documentReply = Value(QByteArray("%PDF-1.7 a tiny kit"));
  // Answers whatever is neither "document" nor "cancel". A test can return the future of a Promise
  // it holds, which leaves the action pending like an open system panel. The default word suits
  // save; for share it counts as a failure.
  std::function<engine::Future<Value>(const QString& method)> actionReply = [](const QString&) {
    return engine::makeReadyFuture(Value("saved"));
  };

  FakeRunner() {
    handler_.setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      // Recorded before a reply is produced, so a test can wait for last("save") while the save
      // itself is still unanswered.
      calls.push_back({call.method, call.arguments});
      if (call.method == "document") co_return Value(documentReply);  // a copy: co_return moves
      if (call.method == "cancel") co_return Value();
      // Kept in a local variable, because the coroutine may be suspended on it until a test
      // fulfils its promise.
      engine::Future<Value> reply = actionReply(call.method);
      co_return co_await reply;
    });
  }

  QStringList methods() const {
    QStringList names;
    for (const auto& c : calls) names << c.method;
    return names;
  }
  // The latest call of the method, or null if none arrived, which makes it a check for "was it
  // asked at all" too. The pointer goes into calls and is good until the next call is recorded or
  // the list is cleared.
  const Call* last(const QString& method) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->method == method) return &*it;
    return nullptr;
  }

 private:
  // Declared last, so it is destroyed first: the handler captures this and uses the members above.
  engine::MethodChannel handler_{recovery_kit_channel::name.toString(), engine::BinaryMessenger::platform()};
};

// Records every wiped copy of the PDF: of the exports given its watch, and
// of those of the dialogs in host.
struct WipeLog {
  explicit WipeLog(QWidget* host = nullptr) : host_(host) {
    // The scope is given the address of a member, so the log has to stay where it is and host has
    // to outlive it. The destructor withdraws the entry before watch is gone.
    if (host_) engine::Scope<RecoveryKitWipeWatch>::provide(host_, &watch);
  }
  ~WipeLog() {
    if (host_) engine::Scope<RecoveryKitWipeWatch>::withdraw(host_);
  }
  // A copy's watch would still write to the first log's list, since its function captures this,
  // and its destructor would withdraw the host's entry a second time.
  WipeLog(const WipeLog&) = delete;
  WipeLog& operator=(const WipeLog&) = delete;

  QWidget* host_;
  std::vector<QByteArray> wiped;
  // Exports may take copies of this, and the copies point back here as well, so the log must
  // outlive the exports that report to it.
  RecoveryKitWipeWatch watch{[this](const QByteArray& bytes) { wiped.push_back(bytes); }};
  bool allZero() const {
    // No report means the wipe did not happen, so an empty list is a failure and not a trivial
    // success.
    if (wiped.empty()) return false;
    for (const QByteArray& b : wiped)
      if (b.count('\0') != b.size()) return false;
    return true;
  }
};

RecoveryKitOutcome runExport(
    RecoveryKitAction action, std::function<bool()> allowed = [] { return true; }, RecoveryKitWipeWatch watch = {}) {
  // The null channel selects the default one, where FakeRunner answers. The job is a local
  // variable, which works because run() below returns once the export has finished.
  RecoveryKitExport job(nullptr, std::move(watch));
  const Value document = recoveryKitDocument(AppLocalizations::current(), kCode, "2026-12-16 09:30", "Be well.");
  return engine::testkit::run(job.run(
      action, document, allowed, [] { return true; }, [] {}));
}

class RecoveryKitExportTest : public ::testing::Test {
 protected:
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  FakeRunner runner;
};

TEST_F(RecoveryKitExportTest, DocumentRepliesAreCheckedBeforeTheAction) {
  // The rows sit on both sides of the two limits, 8 bytes and 1048576 bytes. "%PDF-" is 5 bytes,
  // so 1048575 - 5 filler bytes give a document of 1048575 bytes, the largest one accepted. The
  // "no dash" row has 17 bytes, so its length is fine and the prefix alone refuses it.
  const struct {
    const char* name;
    QByteArray reply;
    RecoveryKitOutcome outcome;
  } cases[] = {
      {"7 bytes", "%PDF-1.", RecoveryKitOutcome::failed},
      {"8 bytes", "%PDF-1.7", RecoveryKitOutcome::saved},
      // The runner acts on fewer than 1 MiB only.
      {"1 MiB - 1", "%PDF-" + QByteArray(1048575 - 5, 'x'), RecoveryKitOutcome::saved},
      {"1 MiB", "%PDF-" + QByteArray(1048576 - 5, 'x'), RecoveryKitOutcome::failed},
      {"1 MiB + 1", "%PDF-" + QByteArray(1048577 - 5, 'x'), RecoveryKitOutcome::failed},
      {"no dash", "%PDF1.7 something", RecoveryKitOutcome::failed},
  };
  for (const auto& c : cases) {
    // Otherwise the save call of an earlier row would answer for a row whose document is refused.
    runner.calls.clear();
    runner.documentReply = Value(c.reply);
    EXPECT_EQ(runExport(RecoveryKitAction::save), c.outcome) << c.name;
    // The action is asked for only with an accepted document.
    EXPECT_EQ(runner.last("save") != nullptr, c.outcome == RecoveryKitOutcome::saved) << c.name;
  }
  runner.documentReply = Value("not bytes");
  EXPECT_EQ(runExport(RecoveryKitAction::print), RecoveryKitOutcome::failed);
}

TEST_F(RecoveryKitExportTest, RepliesMapToOutcomes) {
  // A success word counts for its own action: "saved" completes a save but fails a share, and
  // "submitted" completes a print but fails a save. "cancelled" is understood for save and print
  // alike, and a null reply is a failure.
  const struct {
    RecoveryKitAction action;
    Value reply;
    RecoveryKitOutcome outcome;
  } cases[] = {
      {RecoveryKitAction::save, "saved", RecoveryKitOutcome::saved},
      {RecoveryKitAction::share, "handedOff", RecoveryKitOutcome::handedOff},
      {RecoveryKitAction::print, "submitted", RecoveryKitOutcome::submitted},
      {RecoveryKitAction::print, "printIncomplete", RecoveryKitOutcome::printIncomplete},
      {RecoveryKitAction::print, "cancelled", RecoveryKitOutcome::cancelled},
      {RecoveryKitAction::save, "cancelled", RecoveryKitOutcome::cancelled},
      {RecoveryKitAction::share, "saved", RecoveryKitOutcome::failed},
      {RecoveryKitAction::save, "submitted", RecoveryKitOutcome::failed},
      {RecoveryKitAction::print, Value(), RecoveryKitOutcome::failed},
  };
  for (const auto& c : cases) {
    runner.actionReply = [reply = c.reply](const QString&) { return engine::makeReadyFuture(reply); };
    EXPECT_EQ(runExport(c.action), c.outcome)
        << recoveryKitActionName(c.action).toStdString() << " " << c.reply.debugString().toStdString();
  }
  // An error from the runner must come back as an outcome; run() may not let the exception through
  // to its caller.
  runner.actionReply = [](const QString&) {
    return engine::makeFailedFuture<Value>(std::make_exception_ptr(engine::PlatformException("recovery_export", "x")));
  };
  EXPECT_EQ(runExport(RecoveryKitAction::save), RecoveryKitOutcome::failed);
}

TEST_F(RecoveryKitExportTest, WhatTheRunnerIsSent) {
  WipeLog wipes;
  EXPECT_EQ(runExport(
                RecoveryKitAction::save, [] { return true; }, wipes.watch),
            RecoveryKitOutcome::saved);
  ASSERT_EQ(runner.methods(), QStringList({"document", "save"}));

  // A reference into runner.calls. It stays valid because no further channel call is made in this
  // test.
  const Value& doc = runner.calls[0].args;
  // The id belongs to the action: it is sent with save below, and a cancel repeats it to name the
  // action to end.
  EXPECT_FALSE(doc.contains(u"id"));
  for (const char* key :
       {"title",        "codeLabel", "code",     "kitLabel", "kitId",        "createdLabel",      "createdAt",
        "instructions", "warning",   "tagline",  "subtitle", "confidential", "instructionsTitle", "warningTitle",
        "qrInk",        "qrHint",    "blessing", "qrSize",   "qrModules",    "qrPayload",         "logo"})
    EXPECT_TRUE(doc.contains(QString::fromLatin1(key))) << key;
  // 37 modules a side is QR version 5 (17 + 4 × 5). The modules travel as one byte each, row
  // lengths implied by qrSize, which makes 37 × 37 = 1369 bytes.
  EXPECT_EQ(doc["qrSize"].toInt(), 37);
  EXPECT_EQ(doc["qrModules"].toBytes().size(), 37 * 37);
  // The payload is not the bare code but something RecoveryQr can turn back into it, separators
  // included.
  EXPECT_EQ(RecoveryQr::decode(doc["qrPayload"].toString()), kCode);
  EXPECT_EQ(doc["kitId"].toString(), recoveryKitIdentifier(kCode));
  // Six hexadecimal digits in lower case, without a leading "#".
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{6}$").match(doc["qrInk"].toString()).hasMatch());
  EXPECT_TRUE(QImage::fromData(doc["logo"].toBytes(), "PNG").width() <= 1024);

  const Value& save = runner.calls[1].args;
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(save["id"].toString()).hasMatch());
  EXPECT_EQ(save["name"].toString(), "Orlimar-Recovery-Kit-" + recoveryKitIdentifier(kCode) + ".pdf");
  // "Orlimar-Recovery-Kit-" has 21 characters and ".pdf" has 4, which leaves 16 for the kit
  // identifier.
  EXPECT_EQ(save["name"].toString().size(), 41);
  EXPECT_EQ(save["bytes"].toBytes(), runner.documentReply.toBytes());
  // Our copy of the PDF is overwritten when the action ends.
  EXPECT_TRUE(wipes.allZero());

  // Every kit of one code has one name; another code another.
  EXPECT_EQ(recoveryKitFileName(kCode), recoveryKitFileName(QString(kCode).remove('-')));
  EXPECT_NE(recoveryKitFileName(kCode), recoveryKitFileName("BBCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567"));
  EXPECT_NE(RecoveryKitExport::newId(), RecoveryKitExport::newId());
}

TEST_F(RecoveryKitExportTest, LosingPermissionDuringTheActionDropsTheResultAndWipesTheCopy) {
  WipeLog wipes;
  // Stands for the runner's save panel: it stays open until the test sets a value.
  Promise<Value> panel;
  runner.actionReply = [&](const QString&) { return panel.future(); };
  bool allowed = true;
  RecoveryKitExport job(nullptr, wipes.watch);
  // Starts the export without waiting for it. The permission callback captures allowed by
  // reference, so the change made below is seen by the job already running.
  auto outcome = engine::toFuture(job.run(
      RecoveryKitAction::save, recoveryKitDocument(AppLocalizations::current(), kCode, "t", "b"),
      [&] { return allowed; }, [] { return true; }, [] {}));
  // Once save has been asked for, the document was accepted and the job holds its PDF copy.
  // Permission is therefore lost during the action and not while rendering.
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return runner.last("save") != nullptr; }));
  EXPECT_TRUE(job.inFlight());
  allowed = false;  // the application locked while the save panel was open
  // The runner reports success, yet the outcome must be revoked: permission is asked for again
  // after the reply and outweighs it.
  panel.setValue(Value("saved"));
  EXPECT_EQ(engine::testkit::waitFor(outcome), RecoveryKitOutcome::revoked);
  EXPECT_TRUE(wipes.allZero());
  EXPECT_FALSE(job.inFlight());

  // A cancelled export never starts and tells the runner once.
  RecoveryKitExport cancelled;
  cancelled.cancel();
  cancelled.cancel();
  pumpEvents();
  // The first cancel() sends the message and the second finds the export cancelled already. The
  // list also covers the job above, so a count of 1 shows that losing permission through the
  // callback sent no cancel of its own.
  EXPECT_EQ(std::count_if(runner.calls.begin(), runner.calls.end(), [](const auto& c) { return c.method == "cancel"; }),
            1);
  // Both callbacks would permit the action, so the revoked outcome comes from the earlier cancel()
  // alone.
  EXPECT_EQ(engine::testkit::run(cancelled.run(
                RecoveryKitAction::print, Value(Value::Map{}), [] { return true; }, [] { return true; }, [] {})),
            RecoveryKitOutcome::revoked);
}

TEST_F(RecoveryKitExportTest, ACodeWithoutQrSymbolFails) {
  RecoveryKitExport job;
  const Value document = recoveryKitDocument(AppLocalizations::current(), "NOT-A-CODE", "t", "b");
  EXPECT_EQ(engine::testkit::run(job.run(
                RecoveryKitAction::save, document, [] { return true; }, [] { return true; }, [] {})),
            RecoveryKitOutcome::failed);
  // The QR symbol is made before the channel is used, so a code that has none fails without the
  // runner hearing of it.
  EXPECT_TRUE(runner.calls.empty());
}

// ---- The dialog and the row inside a window ------------------------------------------------------

class KitScreen : public engine::uitest::UiTest {
 protected:
  engine::ScopedOverride<SecurityHooks> security_{securityHooks()};

  void SetUp() override {
    UiTest::SetUp();
    // Installed before the home page and any dialog exist, so that they read the fake time.
    // TearDown puts the old clock back after the window is gone.
    previousClock = engine::Clock::setInstance(&clock);
    clock.setWallTime(QDateTime(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC));
    home = pushHome();
    VaultSectionScope::provide(window.get(), &section);
    appVault() = vault;
    securityHooks().recoveryKitShareSweep = [this] {
      // The number of calls so far tells the order: 0 means that the sweep ran before the first
      // document was requested.
      sweeps << runner.methods().size();
      return engine::makeReadyFuture();
    };
  }
  void TearDown() override {
    // The lock and the vault are global. Without this, a test that ends locked would leave the
    // next one locked too.
    appPrivacyLocked().setValue(false);
    appVault().reset();
    VaultSectionScope::provide(window.get(), nullptr);
    UiTest::TearDown();
    engine::Clock::setInstance(previousClock);
  }
  void settle() { engine::testkit::settleFrames(nav, 4); }
  // Searches the page of the current route and nothing below it. Null therefore also proves that a
  // dialog is not on top, and a pointer from before a navigation may belong to a page that is
  // gone.
  template<typename T = QWidget>
  T* top(const char* name) const {
    return nav->currentRoute()->page()->findChild<T*>(QString::fromLatin1(name));
  }
  void click(QWidget* w) {
    // In a helper this leaves the helper, not the test: a missing widget is reported and the test
    // goes on.
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  engine::Route* pushPage(const QString& name) {
    auto route = engine::fadeThrough(engine::uitest::makePage(name));
    // Taken before the route is moved into the navigator; afterwards this plain pointer is the
    // test's one handle on it.
    engine::Route* r = route.get();
    nav->push(std::move(route));
    settle();
    return r;
  }
  QWidget* homePage() const { return home->page(); }

  struct RecoveryVault : testing::ForwardingVault {
    std::function<engine::Future<bool>()> onHas = [] { return engine::makeReadyFuture(false); };
    std::function<engine::Future<QString>()> onGenerate = [] { return engine::makeReadyFuture(kCode); };
    int hasCalls = 0;
    int generateCalls = 0;
    engine::Future<bool> hasRecovery() override {
      // Counted before the answer is made, so a read that is still pending is included.
      ++hasCalls;
      return onHas();
    }
    engine::Future<QString> generateRecovery() override {
      ++generateCalls;
      return onGenerate();
    }
  };

  LocaleScope locale{QStringList{QStringLiteral("en")}};
  VaultSectionScope section{[] { return true; }};
  engine::FakeClock clock;
  engine::Clock* previousClock = nullptr;
  engine::Route* home = nullptr;
  std::shared_ptr<RecoveryVault> vault = std::make_shared<RecoveryVault>();
  FakeRunner runner;
  QList<int> sweeps;  // how many runner calls came before each sweep
};

// The kit dialog opened from a lease of the home page.
class KitDialogTest : public KitScreen {
 protected:
  void SetUp() override {
    KitScreen::SetUp();
    anchor = new QWidget(homePage());
    // A child of the anchor, which is a child of the home page. The lease can disappear with
    // either of them, hence the QPointer.
    lease = new SettingsActionLease(anchor);
    shown = showRecoveryCode(anchor, kCode, lease);
    settle();
    dialog = top<RecoveryKitDialog>("recovery-kit-dialog");
    ASSERT_NE(dialog, nullptr);
  }
  void TearDown() override {
    // Ends the dialog while its window still exists. If the lease is gone already the pointer is
    // null, and deleting null does nothing.
    delete lease;
    KitScreen::TearDown();
  }
  void answerWarning(bool confirm) {
    ASSERT_NE(top("VaultDialogConfirm"), nullptr) << "the export warning is shown";
    click(top(confirm ? "VaultDialogConfirm" : "VaultDialogCancel"));
    settle();
  }

  QWidget* anchor = nullptr;
  QPointer<SettingsActionLease> lease;
  engine::Future<void> shown;
  QPointer<RecoveryKitDialog> dialog;
};

TEST_F(KitDialogTest, TheWarningComesBeforeTheFirstActionOnly) {
  dialog->runAction(RecoveryKitAction::save);
  settle();
  answerWarning(false);
  EXPECT_EQ(dialog->outcome(), RecoveryKitOutcome::cancelled);
  EXPECT_TRUE(dialog->feedbackCard()->isVisible());
  // A refused warning stops the action before the runner is asked for a document.
  EXPECT_TRUE(runner.calls.empty());

  dialog->runAction(RecoveryKitAction::save);
  settle();
  answerWarning(true);  // asked again after a refusal
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return dialog->outcome().has_value() && !dialog->action(); }));
  EXPECT_EQ(dialog->outcome(), RecoveryKitOutcome::saved);
  EXPECT_EQ(dialog->feedbackCard()->fields().message, AppLocalizations::current().recoveryKitSaved());

  // An incomplete print is an outcome of its own: the card offers a button and retryAction names
  // print as the action to repeat.
  runner.actionReply = [](const QString&) { return engine::makeReadyFuture(Value("printIncomplete")); };
  dialog->runAction(RecoveryKitAction::print);
  settle();
  EXPECT_EQ(top("VaultDialogConfirm"), nullptr) << "not asked a second time";
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !dialog->action(); }));
  EXPECT_EQ(dialog->outcome(), RecoveryKitOutcome::printIncomplete);
  EXPECT_EQ(dialog->retryAction(), RecoveryKitAction::print);
  EXPECT_FALSE(dialog->feedbackCard()->fields().actionLabel.isEmpty());

  // Save and share clear old share copies before the document is asked for; print does not.
  EXPECT_EQ(sweeps, QList<int>({0}));
  // The refused save left no call, and print asked for a document of its own: a PDF is not kept
  // from one action to the next.
  EXPECT_EQ(runner.methods(), QStringList({"document", "save", "document", "print"}));
}

TEST_F(KitDialogTest, TheKitCarriesTheTimeTheDialogOpened) {
  // Two hours and a quarter after the dialog opened. The kit must still say 09:30, the time fixed
  // when the dialog was made.
  clock.setWallTime(QDateTime(QDate(2026, 12, 16), QTime(11, 45), Qt::UTC));
  // The default reply "saved" is not a success for share. That does not matter here, since the
  // test looks at the document call alone.
  dialog->runAction(RecoveryKitAction::share);
  settle();
  answerWarning(true);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return !dialog->action(); }));
  ASSERT_NE(runner.last("document"), nullptr);
  EXPECT_EQ(runner.last("document")->args["createdAt"].toString(), "2026-12-16 09:30");
  // Which wish the dialog picks is not fixed, so the test asks whether it is one of the list.
  EXPECT_TRUE(
      recoveryKitWishes(AppLocalizations::current()).contains(runner.last("document")->args["blessing"].toString()));
}

TEST_F(KitDialogTest, LockingDuringASaveEndsEverythingQuietly) {
  // The dialog makes its exports itself, so the watch can reach them through the scope of the
  // window.
  WipeLog wipes(window.get());
  Promise<Value> panel;
  runner.actionReply = [&](const QString&) { return panel.future(); };
  dialog->runAction(RecoveryKitAction::save);
  settle();
  answerWarning(true);
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return runner.last("save") != nullptr; }));

  appPrivacyLocked().setValue(true);
  settle();
  // The runner is told to end its panel; the dialog is gone with its lease.
  EXPECT_NE(runner.last("cancel"), nullptr);
  // The runner tells actions apart by id, so a cancel with another id would leave the save panel
  // open.
  EXPECT_EQ(runner.last("cancel")->args["id"], runner.last("save")->args["id"]);
  // The reply arrives after the dialog was closed. The export must still finish and wipe its copy,
  // without showing feedback.
  panel.setValue(Value("saved"));
  settle();
  EXPECT_TRUE(wipes.allZero());
  EXPECT_TRUE(!dialog || !dialog->isVisible() || !dialog->feedbackCard()->isVisible());
  EXPECT_TRUE(engine::testkit::pumpUntil([&] { return shown.isFinished(); }));
  EXPECT_EQ(nav->currentRoute(), home);
}

TEST_F(KitDialogTest, StoredClosesTheDialogAndEscapeDoesNot) {
  // The key goes to the widget with the focus, as a real one would, or to the window if nothing
  // has it.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_Escape);
  settle();
  EXPECT_NE(top<RecoveryKitDialog>("recovery-kit-dialog"), nullptr);
  click(top("recovery-kit-stored"));
  EXPECT_TRUE(engine::testkit::pumpUntil([&] { return shown.isFinished(); }));
  EXPECT_EQ(nav->currentRoute(), home);
}

// Whether every pixel of w shows: each ancestor up to the window holds it whole.
bool fullyShown(const QWidget* w) {
  // Kept in the coordinates of the widget reached so far. Each round shifts it into the parent's
  // coordinates and compares it with the parent's area: a label 100 wide at x = 10 needs a parent
  // at least 110 wide. For a window itself the loop does not run and the answer is true.
  QRect box = w->rect();
  for (const QWidget* p = w; !p->isWindow(); p = p->parentWidget()) {
    box.translate(p->pos());
    if (!p->parentWidget()->rect().contains(box)) return false;
  }
  return true;
}

// The code as the vault core gives it (no separators) in the main window at
// its smallest: every text of the dialog shows whole, in every language.
TEST_F(KitScreen, TheCodeDialogShowsEverythingAtTheSmallestWindowInEveryLanguage) {
  window->resize(720, 480);  // the main window's minimum size
  overlay->setGeometry(window->rect());
  settle();
  const QString code = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  for (const QString& language : AppLocalizations::supportedLanguages()) {
    SCOPED_TRACE(language.toStdString());
    locale.setRequestedLanguage(language);
    auto* anchor = new QWidget(homePage());
    QPointer<SettingsActionLease> lease = new SettingsActionLease(anchor);
    const engine::Future<void> shown = showRecoveryCode(anchor, code, lease);
    settle();
    auto* dialog = top<RecoveryKitDialog>("recovery-kit-dialog");
    ASSERT_NE(dialog, nullptr);
    auto* card = dialog->findChild<VaultCard*>();
    ASSERT_NE(card, nullptr);
    // The dialog breaks the code into groups with spaces and a line break; without them it must
    // equal the input.
    EXPECT_EQ(dialog->findChild<QLabel*>("recovery-code")->text().remove(QRegularExpression("\\s")), code);

    int checked = 0;
    for (QWidget* part : dialog->findChildren<QWidget*>()) {
      auto* label = qobject_cast<QLabel*>(part);
      auto* button = qobject_cast<QAbstractButton*>(part);
      if ((!label || label->text().isEmpty()) && !button) continue;
      // Leaves out parts hidden inside the dialog, while a part that is merely scrolled away still
      // counts.
      if (!part->isVisibleTo(dialog)) continue;
      ++checked;
      // The card may scroll, so a part has to be reachable as a whole, not visible at once.
      // Scrolling to it first makes fullyShown test exactly that.
      card->scrollArea()->ensureWidgetVisible(part, 0, 0);
      pumpEvents();
      EXPECT_TRUE(fullyShown(part)) << part->objectName().toStdString() << " "
                                    << (label ? label->text() : button->text()).toStdString();
      if (label) {
        // Wrapped at its width, the text needs no more room than the label has.
        const QRect room = label->contentsRect();
        // Measures the wrapped text in the label's width with no limit on height. A text that
        // wraps to three lines of 18 pixels needs 54, and a label 36 high would cut the last line.
        const QRect needed = QFontMetrics(label->font())
                                 .boundingRect(QRect(0, 0, room.width(), INT_MAX),
                                               int(label->alignment()) | Qt::TextWordWrap, label->text());
        // Wrapping happens between words, so a single word wider than the label shows up here and
        // not in the height.
        EXPECT_LE(needed.width(), room.width()) << label->text().toStdString();
        EXPECT_LE(needed.height(), room.height()) << label->text().toStdString();
      } else {
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->objectName().toStdString();
        if (button->hasHeightForWidth()) EXPECT_GE(button->height(), button->heightForWidth(button->width()));
      }
    }
    EXPECT_GE(checked, 9);  // title, code, hint, advice, warning and the five buttons

    // Losing the lease closes the dialog. The next language may start only after that, or top()
    // would look at the old page.
    delete lease;
    settle();
    ASSERT_TRUE(engine::testkit::pumpUntil([&] { return shown.isFinished(); }));
    delete anchor;
  }
}

// On the smallest window the outcome is scrolled into view under the
// buttons; the title and the code stay in view above it.
TEST_F(KitScreen, TheTitleAndCodeStayInViewWhenTheOutcomeIsRevealed) {
  window->resize(720, 480);
  overlay->setGeometry(window->rect());
  settle();
  auto* anchor = new QWidget(homePage());
  QPointer<SettingsActionLease> lease = new SettingsActionLease(anchor);
  const engine::Future<void> shown = showRecoveryCode(anchor, kCode, lease);
  settle();
  auto* dialog = top<RecoveryKitDialog>("recovery-kit-dialog");
  ASSERT_NE(dialog, nullptr);
  auto* card = dialog->findChild<VaultCard*>();
  ASSERT_NE(card, nullptr);
  dialog->runAction(RecoveryKitAction::save);
  settle();
  ASSERT_NE(top("VaultDialogConfirm"), nullptr);
  click(top("VaultDialogConfirm"));
  settle();
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return dialog->outcome().has_value() && !dialog->action(); }));
  EXPECT_EQ(dialog->outcome(), RecoveryKitOutcome::saved);
  // Visible within the card's viewport, not only within its parent.
  auto inView = [&](const QWidget* w) {
    // Both rectangles are put into the card's coordinates so that they can be compared. A widget
    // outside the scroll area has no viewport to fit into, and fullyShown alone decides for it.
    const QRect box(w->mapTo(card, QPoint(0, 0)), w->size());
    const QRect view(card->scrollArea()->viewport()->mapTo(card, QPoint(0, 0)), card->scrollArea()->viewport()->size());
    return fullyShown(w) && (!card->scrollArea()->isAncestorOf(w) || view.contains(box));
  };
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return inView(dialog->feedbackCard()); }));
  // If nothing had to scroll, the title and the code would be in view anyway and the checks below
  // would prove nothing.
  ASSERT_GT(card->scrollArea()->verticalScrollBar()->value(), 0) << "the window is short enough to scroll";
  const auto labels = dialog->findChildren<QLabel*>();
  const auto title = std::find_if(labels.begin(), labels.end(), [](const QLabel* l) {
    return l->text() == AppLocalizations::current().recoveryKitTitle();
  });
  ASSERT_NE(title, labels.end());
  EXPECT_TRUE(inView(*title));
  EXPECT_TRUE(inView(dialog->findChild<QLabel*>("recovery-code")));
  delete lease;
  settle();
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return shown.isFinished(); }));
  delete anchor;
}

// ---- The row ---------------------------------------------------------------------------------------

class TileTest : public KitScreen {
 protected:
  void SetUp() override {
    KitScreen::SetUp();
    tile = new RecoverySettingTile(vault, homePage());
    homePage()->layout()->addWidget(tile);
    settle();
  }
  QPointer<RecoverySettingTile> tile;
};

TEST_F(TileTest, AFailedStatusReadIsRetriedNeverSkipped) {
  // The row reads the status when shown; this vault fails once.
  delete tile;
  int failures = 1;
  vault->onHas = [&] {
    // The first read sees 1 and fails; the second sees 0 and succeeds.
    if (failures-- > 0) return engine::makeFailedFuture<bool>(std::make_exception_ptr(std::runtime_error("no")));
    return engine::makeReadyFuture(true);
  };
  tile = new RecoverySettingTile(vault, homePage());
  homePage()->layout()->addWidget(tile);
  settle();
  EXPECT_TRUE(tile->statusFailed());
  // Unknown is kept apart from "no code". Were it false, the next tap would create a code although
  // one may exist.
  EXPECT_FALSE(tile->hasRecovery().has_value());
  EXPECT_TRUE(tile->subtitle().isEmpty());
  EXPECT_EQ(tile->feedbackCard()->objectName(), "recovery-status-error");
  EXPECT_TRUE(tile->feedbackCard()->isVisible());

  tile->tap();  // retries the read instead of creating a code
  settle();
  EXPECT_EQ(vault->generateCalls, 0);
  EXPECT_EQ(tile->hasRecovery(), true);
  EXPECT_FALSE(tile->feedbackCard()->isVisible());
  EXPECT_EQ(tile->subtitle(), AppLocalizations::current().recoverySet());
}

TEST_F(TileTest, NothingHappensWhileTheStatusIsUnknown) {
  delete tile;
  Promise<bool> status;
  vault->onHas = [&] { return status.future(); };
  // The row from SetUp has read once already. The new row may add one read, and the two taps none.
  const int readsBefore = vault->hasCalls;
  tile = new RecoverySettingTile(vault, homePage());
  homePage()->layout()->addWidget(tile);
  settle();
  EXPECT_TRUE(tile->checking());
  tile->tap();
  tile->tap();
  settle();
  EXPECT_EQ(vault->generateCalls, 0);
  EXPECT_EQ(vault->hasCalls, readsBefore + 1);
  status.setValue(false);
  settle();
  EXPECT_EQ(tile->hasRecovery(), false);
}

TEST_F(TileTest, ANewCodeWaitsForThePageInsteadOfBeingLost) {
  Promise<QString> created;
  vault->onGenerate = [&] { return created.future(); };
  // Without an existing code there is nothing to replace, so the tap below creates one without
  // asking first.
  ASSERT_EQ(tile->hasRecovery(), false);
  tile->tap();
  tile->tap();  // a second quick tap starts nothing more
  settle();
  EXPECT_EQ(vault->generateCalls, 1);
  EXPECT_TRUE(tile->creating());

  // Another page covers the settings while the vault core works.
  engine::Route* cover = pushPage("cover");
  // The status changes at once because the vault has the code now, but the dialog is held back
  // until the settings page is current.
  created.setValue(kCode);
  settle();
  EXPECT_EQ(tile->hasRecovery(), true);
  EXPECT_EQ(nav->currentRoute(), cover) << "no dialog over another page";

  nav->pop();
  settle();
  auto* dialog = top<RecoveryKitDialog>("recovery-kit-dialog");
  ASSERT_NE(dialog, nullptr) << "the code is shown once the page is current again";
  EXPECT_EQ(dialog->findChild<QLabel*>("recovery-code")->text(), "ABCD EFGH IJKL MNOP\nQRST UVWX YZ23 4567");
  EXPECT_TRUE(dialog->hasQr());
}

TEST_F(TileTest, RegeneratingAsksFirstAndLockingClosesTheDialog) {
  vault->onHas = [] { return engine::makeReadyFuture(true); };
  // SetUp's read answered false, before onHas was changed. Taking the vault away and giving it
  // back makes the row read again.
  tile->setVault(nullptr);
  tile->setVault(vault);
  settle();
  ASSERT_EQ(tile->hasRecovery(), true);

  tile->tap();
  settle();
  ASSERT_NE(top("VaultDialogCancel"), nullptr);
  click(top("VaultDialogCancel"));
  settle();
  EXPECT_EQ(vault->generateCalls, 0);
  // The refusal must release the row, otherwise the second tap below would be ignored.
  EXPECT_FALSE(tile->generating());

  tile->tap();
  settle();
  click(top("VaultDialogConfirm"));
  settle();
  EXPECT_EQ(vault->generateCalls, 1);
  ASSERT_NE(top<RecoveryKitDialog>("recovery-kit-dialog"), nullptr);

  // Taken before locking, so that the comparison at the end covers the whole time from locking to
  // unlocking.
  const int readsBefore = vault->hasCalls;
  appPrivacyLocked().setValue(true);
  settle();
  EXPECT_EQ(nav->currentRoute(), home) << "the dialog closes with its lease";
  // Locking also drops the known status, which leaves the row unknown until it has read again.
  EXPECT_FALSE(tile->hasRecovery().has_value());
  appPrivacyLocked().setValue(false);
  settle();
  EXPECT_GT(vault->hasCalls, readsBefore) << "the status is read afresh after unlocking";
  EXPECT_FALSE(tile->generating());
}

}  // namespace
}  // namespace orlimar
