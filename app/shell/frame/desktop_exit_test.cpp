/*
 * Drives the exit guard through its dialogs in a test window, with a fake clock for the time-outs,
 * a recorder for snacks and a handler that notes window-menu calls. The small Editor struct
 * registers itself as a participant, and a test steers it by its flags, its text and a replaceable
 * save function. Several tests hold a save open with a promise, pump events until a dialog or
 * button appears, act on it, and then read the decision through decide().
 */
#include "shell/frame/desktop_exit.h"

#include "engine/testkit/fake_clock.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "shell/frame/host_window_channels.h"
#include "shell/frame/testkit/frame_test_support.h"
#include "engine/ui/routes.h"
#include "shell/frame/root_view.h"
#include "engine/ui/scope.h"
#include "shell/feedback/app_busy.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

namespace orlimar {
namespace {

using engine::testkit::pumpUntil;
using testing::NavigatorWindow;

// An editor taking part in the exit decision.
struct Editor {
  bool dirty = true;
  bool isNew = false;
  QString text = QStringLiteral("draft");
  int saves = 0;
  // What a save does; by default it saves at once.
  std::function<engine::Future<bool>()> save = [this] {
    dirty = false;
    return engine::makeReadyFuture(true);
  };
  std::shared_ptr<DesktopExitParticipant> participant;

  explicit Editor(bool newItem = false) : isNew(newItem) {
    participant = DesktopExitParticipant::create({
        .isDirty = [this] { return dirty; },
        .isNew = [this] { return isNew; },
        .saveSilently =
            [this] {
              ++saves;
              return save();
            },
        .snapshot = [this] { return std::any(text); },
        .matches = [this](const std::any& s) { return std::any_cast<QString>(s) == text; },
    });
    participant->registerParticipant();
  }
  // With a tracked save still running, the participant stays registered after this object is gone.
  ~Editor() { participant->dispose(); }
};

class DesktopExitTest : public ::testing::Test {
 protected:
  NeutralSnackPresenter snackRecorder{[this](QWidget*, const QString& message) { snacks << message; }};

  void SetUp() override {
    testing::englishLocale();
    setAppNavigator(w.navigator);
    windowMenu.setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<engine::Value> {
      menuCalls << call.method;
      co_return engine::Value();
    });
    engine::Scope<NeutralSnackPresenter>::provide(w.navigator, &snackRecorder);
    // The guard sends its menu labels on construction, so the channel handler and the navigator
    // are in place first, and the recorded calls are cleared after pumping.
    guard = std::make_unique<DesktopExitGuard>(nullptr);
    (void)w.navigator->push(engine::makePageRoute(new QWidget));  // the screen under the dialogs
    engine::testkit::pumpEvents();
    menuCalls.clear();
  }

  void TearDown() override {
    // The guard goes first, since its destructor may queue the removal of an open dialog; the
    // pumping then runs it while the window still exists.
    guard.reset();
    setAppNavigator(nullptr);
    engine::testkit::pumpEvents();
  }

  // The guard's decision, pumping the window until it is known.
  bool decide(engine::Future<bool> decision) {
    EXPECT_TRUE(pumpUntil([&] {
      w.settle();
      return decision.isFinished();
    }));
    return decision.result();
  }

  // Null when no such button exists, which tests use both to wait for a dialog and to show that it
  // has closed.
  QAbstractButton* button(const char* name) {
    w.settle();
    return w.navigator->findChild<QAbstractButton*>(QString::fromLatin1(name));
  }

  VaultProgressDialog* progress() {
    w.settle();
    return dynamic_cast<VaultProgressDialog*>(w.navigator->findChild<QWidget*>(QStringLiteral("vaultProgressDialog")));
  }
  bool progressShown() { return progress() != nullptr; }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  NavigatorWindow w;
  engine::MethodChannel windowMenu{window_menu_channel::name.toString(), engine::BinaryMessenger::platform()};
  QStringList menuCalls;
  QStringList snacks;
  std::unique_ptr<DesktopExitGuard> guard;
};

TEST_F(DesktopExitTest, WithoutEditorsTheApplicationExitsAtOnce) {
  EXPECT_TRUE(decide(guard->requestExit()));
  EXPECT_TRUE(menuCalls.isEmpty());
  EXPECT_EQ(w.navigator->routes().size(), 1u);
}

TEST_F(DesktopExitTest, SendsTheLocalisedMenuTitles) {
  QStringList labels;
  windowMenu.setMethodCallHandler([&labels](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    labels << call.arguments["file"].toString() << call.arguments["close"].toString();
    co_return engine::Value();
  });
  // Building a second guard is what triggers a new labels call.
  DesktopExitGuard another(nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !labels.isEmpty(); }));
  EXPECT_EQ(labels, (QStringList{"File", "Close Window"}));
}

TEST_F(DesktopExitTest, AnExistingDocumentIsSavedWithoutAQuestion) {
  Editor doc;
  engine::Promise<bool> saving;
  doc.save = [&] { return saving.future(); };
  auto decision = guard->requestExit();
  ASSERT_TRUE(pumpUntil([&] { return doc.saves == 1; }));
  EXPECT_TRUE(progressShown());
  EXPECT_EQ(progress()->message(), QStringLiteral("Saving…"));
  // Cleared before the save reports success, because saveAll() looks at isDirty() again afterwards
  // and would refuse the exit.
  doc.dirty = false;
  saving.setValue(true);
  EXPECT_TRUE(decide(decision));
  EXPECT_TRUE(menuCalls.contains(QStringLiteral("show")));
  EXPECT_FALSE(progressShown());
  EXPECT_EQ(button("discard"), nullptr);
  EXPECT_TRUE(snacks.isEmpty());
}

TEST_F(DesktopExitTest, ANewEntryAsksBeforeItsChangesAreDiscarded) {
  struct Case {
    const char* name;
    const char* press;
    bool changeAfterQuestion;
    bool exits;
  };
  const Case cases[] = {
      {"keep editing", "keepEditing", false, false},
      {"discard", "discard", false, true},
      {"changed after the question", "discard", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so its destructor takes the participant out before the next case
    // starts.
    Editor entry(true);
    auto decision = guard->requestExit();
    QAbstractButton* pressed = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (pressed = button(c.press)) != nullptr; }));
    EXPECT_EQ(entry.saves, 0);
    EXPECT_TRUE(menuCalls.contains(QStringLiteral("show")));
    // The snapshot with "draft" was taken before the card opened, so after this change matches()
    // fails and Discard no longer permits the exit.
    if (c.changeAfterQuestion) entry.text = QStringLiteral("draft, edited");
    pressed->click();
    EXPECT_EQ(decide(decision), c.exits);
    EXPECT_EQ(button("discard"), nullptr);
    menuCalls.clear();
  }
}

TEST_F(DesktopExitTest, AHangingSaveGivesUpAfterFifteenSeconds) {
  Editor doc;
  engine::Promise<bool> never;
  doc.save = [&] { return never.future(); };
  auto decision = guard->requestExit();
  ASSERT_TRUE(pumpUntil([&] { return doc.saves == 1; }));
  // 14999 + 1 ms reaches kSaveTimeout exactly: the decision is still open one millisecond short of
  // it and ends on the last one.
  clock.advance(std::chrono::milliseconds(14999));
  engine::testkit::pumpEvents();
  EXPECT_FALSE(decision.isFinished());
  EXPECT_TRUE(progressShown());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(decide(decision));
  EXPECT_FALSE(progressShown());
  EXPECT_EQ(snacks, QStringList{QStringLiteral("Some changes weren’t saved. Check the content before closing.")});
  // Settles the save while doc still exists, so the suspended saveAll() can finish.
  never.setValue(false);
}

TEST_F(DesktopExitTest, TypingDuringTheSaveKeepsTheApplicationOpen) {
  Editor doc;
  doc.save = [&] {
    // The save succeeds but leaves the editor dirty, so saveAll() returns false; the count of one
    // save shows that it isn't retried.
    doc.dirty = true;  // a new change arrived while saving
    return engine::makeReadyFuture(true);
  };
  EXPECT_FALSE(decide(guard->requestExit()));
  EXPECT_EQ(doc.saves, 1);
  EXPECT_EQ(snacks.size(), 1);
}

TEST_F(DesktopExitTest, CancellingTheProgressKeepsTheApplicationOpenQuietly) {
  Editor doc;
  engine::Promise<bool> saving;
  doc.save = [&] { return saving.future(); };
  auto decision = guard->requestExit();
  ASSERT_TRUE(pumpUntil([&] { return progressShown(); }));
  // Escape reaches the dialog's keyPressEvent(), which cancels the decision; prepare() then
  // returns before the snack.
  QTest::keyClick(progress(), Qt::Key_Escape);
  EXPECT_FALSE(decide(decision));
  EXPECT_TRUE(snacks.isEmpty());
  EXPECT_FALSE(progressShown());
  // By now the decision has finished: saveAll() wakes with true, but settle() sees current() as
  // false and stops.
  saving.setValue(true);
}

TEST_F(DesktopExitTest, TwoRequestsShareOneDecision) {
  Editor entry(true);
  // A new item keeps the first decision open at the question, so the second request finds it
  // unfinished and gets the same future.
  auto first = guard->requestExit();
  auto second = guard->requestExit();
  EXPECT_EQ(first, second);
  QAbstractButton* discard = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (discard = button("discard")) != nullptr; }));
  discard->click();
  EXPECT_TRUE(decide(first));
  EXPECT_TRUE(second.result());
}

TEST_F(DesktopExitTest, AClosedEditorStaysUntilItsSaveSettles) {
  auto doc = std::make_unique<Editor>();
  engine::Promise<bool> saving;
  // This save is started by the editor, not by the guard; a pending save alone is enough for
  // needsSaving() and the progress dialog.
  doc->participant->track(saving.future());
  doc->dirty = false;
  auto participant = doc->participant;
  doc.reset();  // the editor closes with its save in flight
  EXPECT_EQ(DesktopExitParticipant::participants().size(), 1u);
  auto decision = guard->requestExit();
  engine::testkit::pumpEvents();
  EXPECT_TRUE(progressShown());
  EXPECT_FALSE(decision.isFinished());
  saving.setValue(true);
  EXPECT_TRUE(decide(decision));
  // The removal runs in a continuation of the save and may come after the decision, hence the
  // pumping.
  ASSERT_TRUE(pumpUntil([] { return DesktopExitParticipant::participants().empty(); }));
}

}  // namespace
}  // namespace orlimar
