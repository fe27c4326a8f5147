/*
 * Drives the paste dialog through real key, mouse and input-method events and checks both its
 * answer and its widgets. The fixture opens the dialog over a home page, and settle after an event
 * lets queued work, such as the button refresh, finish before anything is checked.
 */
#include "password/smart_login_dialog.h"

#include "engine/testkit/settle.h"
#include "engine/testkit/testing.h"
#include "engine/testkit/ui_test_support.h"
#include "engine/ui/navigator.h"
#include "l10n/locale_scope.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/vault_source.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using engine::testkit::settle;

class SmartLoginDialogTest : public engine::uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    pushHome();
    // Set before the dialog opens, with a section that is always current, so that the source test
    // in mayAct can pass.
    VaultSectionScope::provide(window.get(), &section);
    answer = showSmartLoginDialog(nav->currentRoute()->page());
    settle(nav);
    edit = nav->currentRoute()->page()->findChild<QPlainTextEdit*>(QStringLiteral("SmartLoginText"));
    ASSERT_NE(edit, nullptr);
  }
  void TearDown() override {
    // The window was given a pointer to a member of this fixture, so it is withdrawn before the
    // base class tears down.
    VaultSectionScope::provide(window.get(), nullptr);
    UiTest::TearDown();
  }

  void key(int k, Qt::KeyboardModifiers mods = {}) {
    QKeyEvent press(QEvent::KeyPress, k, mods, QString());
    // Sent to the focused widget, so that Ctrl+Return passes through the dialog's filter on the
    // edit.
    QApplication::sendEvent(focus() ? focus() : window.get(), &press);
    settle(nav);
  }
  VaultDialogButton* recognizeButton() const {
    return nav->currentRoute()->page()->findChild<VaultDialogActions*>()->confirmButton();
  }
  // findChild also returns hidden labels, so visibility has to be checked separately.
  QLabel* error() const { return nav->currentRoute()->page()->findChild<QLabel*>(QStringLiteral("SmartLoginError")); }

  // Fixes the language, as the error is compared with its English text.
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  VaultSectionScope section{[] { return true; }};
  engine::Future<std::optional<SmartLogin>> answer;
  QPlainTextEdit* edit = nullptr;
};

TEST_F(SmartLoginDialogTest, RecognisesWithCtrlReturnAndKeepsTheDialogWhenNothingIsFound) {
  EXPECT_EQ(focus(), edit);
  EXPECT_FALSE(recognizeButton()->isEnabled());
  // One unlabelled line is neither address nor e-mail and gives no user name, so the parser
  // returns nothing, although the button is enabled.
  QTest::keyClicks(edit, QStringLiteral("just one line"));
  settle(nav);
  EXPECT_TRUE(recognizeButton()->isEnabled());

  key(Qt::Key_Return, Qt::ControlModifier);
  EXPECT_FALSE(answer.isFinished());
  ASSERT_NE(error(), nullptr);
  EXPECT_TRUE(error()->isVisible());
  EXPECT_EQ(error()->text(), QStringLiteral("No login fields recognized"));
  EXPECT_EQ(focus(), edit);
  // The next edit takes the error away.
  QTest::keyClick(edit, Qt::Key_Space);
  settle(nav);
  EXPECT_FALSE(error()->isVisible());

  // While an input method composes, Ctrl+Return does nothing.
  edit->setPlainText(QStringLiteral("user: wren\npassword: h1dd3n"));
  // The text "ni" is only being composed and the two login lines are unchanged, so composing alone
  // must disable the button.
  QInputMethodEvent composing(QStringLiteral("ni"), {});
  QApplication::sendEvent(edit, &composing);
  settle(nav);
  EXPECT_FALSE(recognizeButton()->isEnabled());
  key(Qt::Key_Return, Qt::ControlModifier);
  EXPECT_FALSE(answer.isFinished());
  // An event with no text ends the composition without inserting anything.
  QInputMethodEvent commit;
  QApplication::sendEvent(edit, &commit);
  settle(nav);
  EXPECT_TRUE(recognizeButton()->isEnabled());

  QTest::mouseClick(recognizeButton(), Qt::LeftButton);
  settle(nav);
  ASSERT_TRUE(answer.isFinished());
  const std::optional<SmartLogin> found = answer.result();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->username, QStringLiteral("wren"));
  EXPECT_EQ(found->password, QStringLiteral("h1dd3n"));
}

TEST_F(SmartLoginDialogTest, EscapeClosesWithNothingAndClearsTheText) {
  // All three lines could be recognised, which shows that Escape drops even a full result.
  edit->setPlainText(QStringLiteral("site: forgeport.dev\nuser: wren\npassword: h1dd3n"));
  QPointer<QPlainTextEdit> field = edit;
  bool cleared = false;
  QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [&] { cleared = field->toPlainText().isEmpty(); });
  key(Qt::Key_Escape);
  ASSERT_TRUE(answer.isFinished());
  EXPECT_EQ(answer.result(), std::nullopt);
  // The pasted secrets are wiped before the field goes.
  ASSERT_TRUE(engine::testkit::pumpUntil([&] {
    // processEvents alone does not carry out deferred deletions when no event loop is running, so
    // they are sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return field.isNull();
  }));
  EXPECT_TRUE(cleared);
}

}  // namespace
}  // namespace orlimar
