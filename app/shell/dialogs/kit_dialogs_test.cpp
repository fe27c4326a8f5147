/*
 * Opens the kit's dialogs, sheets, buttons and pickers in a test window, acts on them with
 * synthetic mouse and key events, and checks the future that comes back together with the route
 * left on top. Dialog tests share a rhythm: open from a widget of a page, settle the navigator,
 * act, settle again, then read the result. Whether the source still counts as current is steered
 * by a flag of the fixture or by covering and removing routes. Saves and other slow work are
 * promises that the test completes by hand, so the states in between can be looked at. The last
 * test runs without the fixture and concerns Qt's own settings file.
 */
#include "shell/feedback/action_feedback.h"
#include "support/wait_until.h"
#include "shell/dialogs/async_controls.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/draggable_sheet.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/share_sheet.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"

#include "engine/async/frame_scheduler.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/settle.h"
#include "engine/testkit/testing.h"
#include "engine/ui/motion.h"
#include "engine/testkit/ui_test_support.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QScrollArea>
#include <QTest>

#include <stdexcept>

namespace orlimar {
namespace {

using engine::Future;
using engine::Navigator;
using engine::Promise;
using engine::Route;
using engine::RouteResult;
using engine::testkit::pumpEvents;
using engine::testkit::settle;

// Holds the window's section and the home page that most dialogs are opened from. The section asks
// its predicate for the state, so a test hides the source by writing sectionShown and nothing is
// notified. GoogleTest builds a new fixture for every test, so a flag left false does not reach
// the next one.
class KitTest : public engine::uitest::UiTest {
 protected:
  // The base set-up has to come first, since the window and the navigator used here belong to it.
  // The scope is handed over as a raw pointer to a member, which is why TearDown has to withdraw
  // it.
  void SetUp() override {
    UiTest::SetUp();
    home = pushHome();
    // The whole window is one shell section, shown while sectionShown is.
    VaultSectionScope::provide(window.get(), &section);
  }
  // Takes the section away while the window is still there. The scope object is a member of this
  // fixture, so a pointer left in the window would dangle once the fixture is destroyed.
  void TearDown() override {
    VaultSectionScope::provide(window.get(), nullptr);
    UiTest::TearDown();
  }

  // Looks inside the home page itself and not in the current route, so it keeps working while
  // another page covers home. The tests about covered sources depend on that.
  QWidget* homeField() const { return home->page()->findChild<QWidget*>(QStringLiteral("homeField")); }

  // Finds a named child of whatever route is on top at the moment of the call. Once a dialog is
  // covered or closed the same name finds nothing or another widget, so a test that needs a
  // covered dialog keeps its Route and searches that page. The result is null when the name is
  // missing or the child is not a T.
  template<typename T = QWidget>
  T* top(const char* name) const {
    return nav->currentRoute()->page()->findChild<T*>(QString::fromLatin1(name));
  }
  // Only delivers the click and its events, without settling, so a test can look at the state
  // while a save or a transition is still under way. The assertion leaves this helper alone on a
  // null widget, and the calling test goes on.
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    pumpEvents();
  }
  // Sends a lone key press to the focused widget, or to the window when nothing has the focus; no
  // release follows. With autoRepeat the press looks like the repeat of a key held down.
  void key(int k, Qt::KeyboardModifiers mods = {}, bool autoRepeat = false) {
    QWidget* target = focus() ? focus() : window.get();
    // The event carries no text, so this helper suits Enter, Escape, arrows and shortcuts.
    // Characters are typed with QTest::keyClicks instead.
    QKeyEvent press(QEvent::KeyPress, k, mods, QString(), autoRepeat);
    QApplication::sendEvent(target, &press);
    pumpEvents();
  }
  // Clicks the window and not a chosen widget, so Qt itself decides what lies under the point near
  // the corner, outside a centred card. Unlike click it also settles the navigator.
  void tapBarrier() {
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, QPoint(6, 6));
    settle(nav);
  }
  // Pushes a page and returns it once its transition is over. The raw pointer is read before the
  // move because the unique_ptr is empty afterwards; it is good only as long as the navigator
  // keeps the route. A page named "second" carries a widget named "secondField", which tests use
  // as the source of a dialog.
  Route* pushPage(const QString& name) {
    auto route = engine::fadeThrough(engine::uitest::makePage(name));
    Route* r = route.get();
    nav->push(std::move(route));
    settle(nav);
    return r;
  }
  // Advances by one frame by hand and then delivers the events it caused. Tests use it to tell
  // apart what happens at once and what waits for a drawn frame.
  static void pumpFrame() {
    engine::FrameScheduler::instance().pumpFrame();
    pumpEvents();
  }

  // The expected messages below are the English ones, so the language is fixed here and does not
  // follow the machine's.
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  bool sectionShown = true;
  // The lambda captures this and reads the flag anew at each call, so a change of sectionShown
  // counts from the next time the section is asked.
  VaultSectionScope section{[this] { return sectionShown; }};
  Route* home = nullptr;
};

std::optional<bool> answerOf(const Future<std::optional<bool>>& f) { return f.result(); }

// ---- The confirmation dialog ---------------------------------------------------------------------------

TEST_F(KitTest, ConfirmAnswersByButtonKeyAndBarrier) {
  // One way of acting on an open confirmation. The answer has three states: true for confirm,
  // false for the cancel button, and none for a dismissal by key or barrier. It is compared only
  // where closes is true.
  struct Case {
    const char* name;
    bool withCancel;
    std::function<void()> act;
    bool closes;
    std::optional<bool> answer;
    bool confirmFocused = false;
    bool withExtra = false;
  };
  // The actions look their widgets up when they run, not when the table is built; at this point no
  // dialog exists yet and top would search the home page.
  const std::vector<Case> cases = {
      {"confirm button", true, [&] { click(top("VaultDialogConfirm")); }, true, true},
      {"cancel button", true, [&] { click(top("VaultDialogCancel")); }, true, false},
      {"escape", true, [&] { key(Qt::Key_Escape); }, true, std::nullopt},
      {"ctrl+period", true, [&] { key(Qt::Key_Period, Qt::ControlModifier); }, true, std::nullopt},
      {"barrier tap", true, [&] { tapBarrier(); }, true, std::nullopt},
      {"enter confirms a plain notice", false, [&] { key(Qt::Key_Return); }, true, true},
      {"a held enter does nothing", false, [&] { key(Qt::Key_Return, {}, true); }, false, std::nullopt},
      {"enter is the focused control's with a cancel button", true, [&] { key(Qt::Key_Return); }, false, std::nullopt},
      // The confirm button holding the focus from the start takes Enter,
      // also with an extra view below the message.
      {"enter on the focused confirm button", true, [&] { key(Qt::Key_Return); }, true, true, true, true},
      {"a held enter on the focused confirm button", true, [&] { key(Qt::Key_Return, {}, true); }, false, std::nullopt,
       true, true},
      {"tab then enter on the cancel button", true,
       [&] {
         // The dialog starts with the focus on its confirm button, so one step back reaches the
         // cancel button. Enter then answers false, which shows that it follows the current focus
         // and not the initial one.
         key(Qt::Key_Backtab, Qt::ShiftModifier);
         key(Qt::Key_Return);
       },
       true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultConfirmOptions options;
    if (c.withCancel) options.cancelLabel = QStringLiteral("Cancel");
    options.confirmFocused = c.confirmFocused;
    if (c.withExtra) options.extra = new QPushButton(QStringLiteral("An option"));
    auto answer = showVaultConfirm(homeField(), QStringLiteral("Delete"), glyphs::trash(),
                                   QStringLiteral("They go for good."), QStringLiteral("Delete 3 items?"), options);
    settle(nav);
    ASSERT_NE(top("VaultConfirm"), nullptr);
    if (c.confirmFocused) EXPECT_EQ(focus(), top("VaultDialogConfirm"));
    c.act();
    settle(nav);
    EXPECT_EQ(answer.isFinished(), c.closes);
    if (c.closes) {
      EXPECT_EQ(answerOf(answer), c.answer);
      EXPECT_EQ(nav->currentRoute(), home);
    } else {
      // The action was expected to leave the dialog open. Escape closes it so that the next case
      // starts from the home page again, and the assertion stops the test if it does not.
      key(Qt::Key_Escape);
      settle(nav);
      ASSERT_TRUE(answer.isFinished());
    }
  }
}

// A dialog that opens while the page beneath is still fading in (the library
// arriving after the unlock screen) blurs that page as it ends up, not the
// mix of both pages at the dialog's first frame.
TEST_F(KitTest, DialogBackdropShowsThePageBeneathOnceItsTransitionEnds) {
  const bool frosted = P::frostedStyle();
  P::setFrostedStyle(true);
  window->resize(480, 360);
  // Grabbing the window paints it, so each call also makes the dialog draw a frame. The pixel at
  // (6, 6) lies far from the 120 by 80 card in the 480 by 360 window and shows only the backdrop.
  auto corner = [&] { return window->grab().toImage().pixelColor(6, 6); };
  auto openDialog = [&] {
    auto* content = engine::uitest::makeCard(QStringLiteral("card"), QSize(120, 80));
    return showVaultDialog(homeField(), content, {.name = QStringLiteral("backdropDialog")});
  };

  // The reference: the dialog over the red page at rest.
  Route* page = nullptr;
  {
    // The pointer is kept past the move because this page lies beneath the dialog and has to be
    // removed by name of its route later.
    auto route = engine::fadeThrough(engine::uitest::makePage(QStringLiteral("red"), Qt::red));
    page = route.get();
    nav->push(std::move(route));
  }
  settle(nav);
  (void)openDialog();
  settle(nav);
  const QColor expected = corner();
  // The dialog goes first and then the red page under it, so the second run starts from the home
  // page just like the reference run.
  nav->pop();
  settle(nav);
  nav->removeRoute(page);
  settle(nav);

  // The same page still arriving (over a long transition) when the dialog
  // opens and has finished its own.
  engine::PageRouteOptions slow;
  // Twenty seconds is far longer than the dialog's own transition, so the page is certain to be
  // half arrived when the dialog has finished opening. A short duration would make both end
  // together and prove nothing.
  slow.duration = std::chrono::seconds(20);
  nav->push(engine::makePageRoute(engine::uitest::makePage(QStringLiteral("red"), Qt::red), slow));
  // A single frame starts the transition. Settling here would run it to its end and lose the state
  // under test.
  pumpFrame();
  (void)openDialog();
  Route* dialog = nav->currentRoute();
  // Waits for the dialog's animation alone. Painting inside the condition gives the dialog its
  // chance to take a backdrop from the mixed pages; the settle after the loop then lets the page
  // finish, and the colour must match the resting one.
  ASSERT_TRUE(engine::testkit::pumpUntil([&] {
    (void)corner();  // the dialog's frames, over the page half arrived
    return !dialog->animation().isAnimating();
  }));
  settle(nav);
  pumpFrame();
  const QColor seen = corner();
  // Adds up the differences of the three colour channels. Being off by 2 in each gives 6 and
  // passes, while 3, 2 and 2 give 7 and fail, so small rounding is tolerated but a page blended
  // with another is not.
  EXPECT_LE(std::abs(seen.red() - expected.red()) + std::abs(seen.green() - expected.green()) +
                std::abs(seen.blue() - expected.blue()),
            6)
      << seen.name().toStdString() << " vs " << expected.name().toStdString();
  P::setFrostedStyle(frosted);
}

// A list of counts keeps one layout: with trailingBeside the count stays at
// the trailing edge, centred on the row, also beside a title that wraps;
// without it a title too long for one line pushes it under the title.
TEST_F(KitTest, ACountStaysBesideItsTitleInEveryRow) {
  // The first title is short and the second is long enough to wrap at the row width of 420 used
  // below, so the two rows differ in height.
  const QString titles[] = {QStringLiteral("Unsupported format or system"),
                            QStringLiteral("Live Photo pairing is preserved; recompression is not supported yet, "
                                           "and the original stays as it was imported")};
  // Builds a row as a layout would: the height comes from heightForWidth at the final width, since
  // a wrapping title needs more of it. The row has no parent, so the unique_ptr owns it and
  // destroys it at the end of each round.
  auto place = [](const QString& title, bool beside) {
    auto* row = new SettingsListRow({.icon = glyphs::info(), .title = title, .trailingBeside = beside});
    row->setTrailing(new KitText(QStringLiteral("12")));
    row->resize(420, row->heightForWidth(420));
    row->show();
    pumpEvents();
    return std::unique_ptr<SettingsListRow>(row);
  };
  // Set by the first row and then held fixed, so the later row is compared with the first and no
  // pixel position is written into the test.
  std::optional<int> right;
  for (const QString& title : titles) {
    SCOPED_TRACE(title.toStdString());
    const auto row = place(title, true);
    const QRect count = row->trailing()->geometry();
    if (!right) right = count.right();
    EXPECT_EQ(count.right(), *right);
    // Halving whole pixels rounds, and the label and the row may round differently, hence the
    // tolerance of one pixel.
    EXPECT_NEAR(count.center().y(), row->height() / 2, 1);
  }
  // The same wrapping title without trailingBeside. A count moved below the title no longer
  // touches the trailing edge, so its right side must fall short of the reference.
  const auto below = place(titles[1], false);
  EXPECT_LT(below->trailing()->geometry().right(), *right);
}

// A choice store whose saves stay pending until the test completes them. Each save appends to both
// vectors, so results[i] settles the save recorded as choices[i]. The callback captures this, so
// the object has to outlive any dialog that may still call it.
struct FakeSaves {
  std::vector<bool> choices;
  std::vector<Promise<void>> results;
  std::shared_ptr<VaultChoicePersistence> persistence() {
    auto p = std::make_shared<VaultChoicePersistence>();
    p->save = [this](bool choice) {
      choices.push_back(choice);
      // The vector may move its promises when it grows, so tests reach a promise by index each
      // time and keep no reference to one.
      results.emplace_back();
      return results.back().future();
    };
    // The message depends on the choice, which lets a test see that the dialog reports the choice
    // that failed and not merely some failure.
    p->failureText = [](bool choice) {
      return choice ? QStringLiteral("Not saved: yes") : QStringLiteral("Not saved: no");
    };
    p->savingLabel = QStringLiteral("Saving…");
    p->retryLabel = QStringLiteral("Try again");
    return p;
  }
};

// Walks one dialog through three saves: cancel fails, the retry of cancel fails, and confirm
// succeeds. The answer appears only after the success and carries the choice that was saved, true,
// although false was tried first.
TEST_F(KitTest, ConfirmSavesTheChoiceBeforeClosing) {
  FakeSaves saves;
  VaultConfirmOptions options;
  options.cancelLabel = QStringLiteral("Cancel");
  options.persistence = saves.persistence();
  auto answer = showVaultConfirm(homeField(), QStringLiteral("Allow"), glyphs::lock(), QStringLiteral("m"),
                                 QStringLiteral("t"), options);
  settle(nav);

  click(top("VaultDialogCancel"));
  ASSERT_EQ(saves.choices, std::vector<bool>{false});
  // While the save is pending, the progress is shown, the other button is disabled, and neither
  // the barrier nor Escape may finish the future. Otherwise the dialog could answer before it is
  // known whether the choice was stored.
  EXPECT_TRUE(top("VaultConfirmSaving")->isVisible());
  EXPECT_FALSE(top<VaultDialogButton>("VaultDialogConfirm")->isEnabled());
  tapBarrier();  // refused while saving
  key(Qt::Key_Escape);
  EXPECT_FALSE(answer.isFinished());

  // A failed future is not passed on to the caller. The dialog stays, swaps its progress for a
  // failure card and leaves the answer unfinished.
  saves.results[0].setException(std::runtime_error("disk full"));
  pumpEvents();
  auto* failure = top<VaultFeedbackCard>("VaultConfirmFailure");
  ASSERT_TRUE(failure->isVisible());
  EXPECT_EQ(failure->fields().message, QStringLiteral("Not saved: no"));
  EXPECT_FALSE(top("VaultConfirmSaving")->isVisible());

  // The button on the card repeats the choice that failed, so a second false is recorded. The
  // dialog's own buttons work again too, and confirm then adds true.
  click(failure->actionButton());  // the same choice again
  EXPECT_EQ(saves.choices, (std::vector<bool>{false, false}));
  saves.results[1].setException(std::runtime_error("disk full"));
  pumpEvents();
  click(top("VaultDialogConfirm"));  // or the other one
  EXPECT_EQ(saves.choices, (std::vector<bool>{false, false, true}));
  saves.results[2].setValue();
  settle(nav);
  ASSERT_TRUE(answer.isFinished());
  EXPECT_EQ(answerOf(answer), true);

  // Escape never saves.
  FakeSaves none;
  // Only the persistence is replaced and the other options are kept. A fresh recorder is needed
  // because the old one already holds three choices, and the check at the end is that nothing was
  // recorded.
  options.persistence = none.persistence();
  auto dismissed = showVaultConfirm(homeField(), QStringLiteral("Allow"), VaultGlyph(), QStringLiteral("m"),
                                    QStringLiteral("t"), options);
  settle(nav);
  key(Qt::Key_Escape);
  settle(nav);
  EXPECT_EQ(answerOf(dismissed), std::nullopt);
  EXPECT_TRUE(none.choices.empty());
}

// A finished save does not pull the dialog out from under a route that lies above it. The answer
// waits until the dialog is on top again and a frame has been pumped.
TEST_F(KitTest, ChoiceSavedWhileCoveredIsDeliveredOnTop) {
  FakeSaves saves;
  VaultConfirmOptions options;
  options.persistence = saves.persistence();
  auto answer = showVaultConfirm(homeField(), QStringLiteral("OK"), VaultGlyph(), QStringLiteral("m"),
                                 QStringLiteral("t"), options);
  settle(nav);
  // From the moment the cover is pushed, top searches the cover's page. This pointer is how the
  // later check reaches the confirm button of the covered dialog.
  Route* confirm = nav->currentRoute();
  click(top("VaultDialogConfirm"));
  Route* cover = pushRoute(engine::makeDialogRoute(engine::uitest::makeCard(QStringLiteral("cover"))));
  settle(nav);
  saves.results[0].setValue();
  pumpEvents();
  // The frame rules out the simpler reason for an unfinished answer, namely that nothing has been
  // drawn since the save ended. The button must also stay disabled, so the same choice cannot be
  // sent twice.
  pumpFrame();
  EXPECT_FALSE(answer.isFinished()) << "held back while covered";
  EXPECT_TRUE(confirm->isActive());
  EXPECT_FALSE(confirm->page()->findChild<VaultDialogButton*>(QStringLiteral("VaultDialogConfirm"))->isEnabled());

  nav->pop();
  settle(nav);
  EXPECT_FALSE(cover->isActive());
  pumpFrame();
  settle(nav);
  ASSERT_TRUE(answer.isFinished());
  EXPECT_EQ(answerOf(answer), true);
}

// Goes through the ways a source can stop holding: covered before the dialog opens, its route
// removed while the dialog is open, and its section hidden. Each ends in a finished future without
// a value, so a caller that awaits it is not left hanging.
TEST_F(KitTest, ConfirmFollowingItsSourceAnswersOnlyWhileTheSourceHolds) {
  VaultConfirmOptions options;
  options.followsSource = true;
  options.cancelLabel = QStringLiteral("Cancel");

  // Not shown for a covered page.
  Route* second = pushPage(QStringLiteral("second"));
  // Comparing the number of routes shows that no dialog was pushed for the covered page; the empty
  // answer alone could also come from one that was opened and dismissed.
  const auto routes = nav->routes().size();
  auto hidden = showVaultConfirm(homeField(), QStringLiteral("OK"), VaultGlyph(), QStringLiteral("m"),
                                 QStringLiteral("t"), options);
  pumpEvents();
  ASSERT_TRUE(hidden.isFinished());
  EXPECT_EQ(answerOf(hidden), std::nullopt);
  EXPECT_EQ(nav->routes().size(), routes);

  // Removed (without an answer) when the source route ends.
  QWidget* secondField = second->page()->findChild<QWidget*>(QStringLiteral("secondField"));
  auto ended = showVaultConfirm(secondField, QStringLiteral("OK"), VaultGlyph(), QStringLiteral("m"),
                                QStringLiteral("t"), options);
  settle(nav);
  ASSERT_NE(top("VaultConfirm"), nullptr);
  // The removed route is the one beneath and not the dialog on top. The dialog has to go with it,
  // which leaves home as the current route.
  nav->removeRoute(second);
  settle(nav);
  ASSERT_TRUE(ended.isFinished());
  EXPECT_EQ(answerOf(ended), std::nullopt);
  EXPECT_EQ(nav->currentRoute(), home);

  // The section switched away: a press removes the dialog without an
  // answer; otherwise the next drawn frame does.
  auto pressed = showVaultConfirm(homeField(), QStringLiteral("OK"), VaultGlyph(), QStringLiteral("m"),
                                  QStringLiteral("t"), options);
  settle(nav);
  // Nothing tells the dialog about this change. It asks the section when the button is pressed, so
  // the press on confirm gives none and not true.
  sectionShown = false;
  click(top("VaultDialogConfirm"));
  settle(nav);
  ASSERT_TRUE(pressed.isFinished());
  EXPECT_EQ(answerOf(pressed), std::nullopt);

  sectionShown = true;
  auto painted = showVaultConfirm(homeField(), QStringLiteral("OK"), VaultGlyph(), QStringLiteral("m"),
                                  QStringLiteral("t"), options);
  settle(nav);
  // The first frame runs while the section is still shown and must leave the dialog alone. Only
  // then does the second frame, after the change, prove that the hidden section caused the
  // removal.
  pumpFrame();
  ASSERT_FALSE(painted.isFinished());
  sectionShown = false;
  pumpFrame();
  settle(nav);
  ASSERT_TRUE(painted.isFinished());
  EXPECT_EQ(answerOf(painted), std::nullopt);
  EXPECT_EQ(nav->currentRoute(), home);
}

TEST_F(KitTest, ConfirmTakesTheCompactFormOnShortWindows) {
  // The limit grows with the text scale: 420 at 1.0 and 420 × 1.2 = 504 at 1.2. One less than the
  // limit is compact and the limit itself is not.
  const struct {
    double height;
    double scale;
    bool compact;
  } cases[] = {{419, 1.0, true}, {420, 1.0, false}, {503, 1.2, true}, {504, 1.2, false}, {600, 0.8, false}};
  for (const auto& c : cases)
    EXPECT_EQ(vaultConfirmIsCompact(c.height, c.scale), c.compact) << c.height << " at " << c.scale;

  // A height of 400 lies below the limit of 420. The overlay is given the window's new rectangle
  // by hand so that the dialog measures the short room. The chip is still found by name in the
  // compact form; it is hidden, not left out.
  window->resize(800, 400);
  overlay->setGeometry(window->rect());
  auto answer =
      showVaultConfirm(homeField(), QStringLiteral("OK"), glyphs::info(), QStringLiteral("m"), QStringLiteral("t"));
  settle(nav);
  EXPECT_FALSE(top("VaultIconChip")->isVisible()) << "no icon chip in the compact form";
  key(Qt::Key_Escape);
}

// ---- Cards and buttons -------------------------------------------------------------------------------------

TEST_F(KitTest, ActionRowStacksWhenALabelDoesNotFitItsHalf) {
  // The row is 300 wide with a gap of 12 between the buttons, so each half gets (300 - 12) / 2 =
  // 144. The assertion on the long label makes sure that it does exceed its half with the font of
  // this machine, as the stacked result would otherwise not be due.
  const QFont font = dialogButtonFont();
  const QString longLabel = QStringLiteral("Move everything to the bin");
  ASSERT_GT(measureDialogText(longLabel, font).width() + 24, 144.0);
  const double line = measureDialogText(QStringLiteral("OK"), font).height();
  // A single line plus the padding of 14 above and below must stay under 48, the least height of a
  // button. The fixed heights expected below hold only then.
  ASSERT_LT(line + 28, 48.0);

  const auto sideBySide = measureDialogActions(QStringLiteral("Cancel"), QStringLiteral("OK"), 300);
  EXPECT_EQ(sideBySide, (DialogActionsMeasure{48, false}));
  // Stacking puts two buttons of 48 and the gap of 12 on top of each other, 108 in all. The same
  // label without a cancel button has the whole 300 to itself and stays at 48.
  const auto stacked = measureDialogActions(QStringLiteral("Cancel"), longLabel, 300);
  EXPECT_EQ(stacked, (DialogActionsMeasure{48 + 48 + 12, true}));
  EXPECT_EQ(measureDialogActions(std::nullopt, longLabel, 300), (DialogActionsMeasure{48, false}));
  // A label on two lines at the width it gets: its text height plus twice the padding.
  const auto wrapped = measureDialogActions(std::nullopt, longLabel, 100, 14);
  EXPECT_EQ(wrapped.height, measureDialogText(longLabel, font, 100).height() + 28);
  EXPECT_GT(wrapped.height, 48);

  // Checks the widget against the measuring function: the height it asks for at a width of 300
  // must be the 108 computed above. When stacked, confirm comes first from the top although cancel
  // comes first in the constructor.
  auto* row = new VaultDialogActions(QStringLiteral("Cancel"), longLabel, std::nullopt, home->page());
  row->setGeometry(0, 0, 300, row->heightForWidth(300));
  row->show();
  EXPECT_TRUE(row->isStacked());
  EXPECT_EQ(row->height(), 108);
  EXPECT_LT(row->confirmButton()->y(), row->cancelButton()->y()) << "the confirm button on top";
}

// The card gives up spacing step by step to keep its action row pinned. At 158 only the compact
// spacing still allows it; at 150 even that fails, so pinning is dropped and the spacing goes back
// to the short form.
TEST_F(KitTest, CardChoosesSpacingAndPinsItsActions) {
  const struct {
    int height;
    CardSpacing spacing;
    bool pinned;
  } cases[] = {
      {300, CardSpacing::roomy(), true},
      {200, CardSpacing::shortForm(), true},
      {158, CardSpacing::compact(), true},  // only the compact spacing leaves room
      {150, CardSpacing::shortForm(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    auto* actions = new VaultDialogActions(QStringLiteral("Cancel"), QStringLiteral("OK"));
    VaultCard card(new QLabel(QStringLiteral("body")), P::brass(), {.actions = actions, .pinningAllowed = true});
    card.setAvailableSize(QSize(800, c.height));
    EXPECT_EQ(card.spacing(), c.spacing);
    EXPECT_EQ(card.isPinned(), c.pinned);
    // The gutter follows the spacing that was chosen and not the height: at 150 the card is lower
    // than at 158 and yet has the wider 20.
    EXPECT_EQ(card.gutter(), c.spacing == CardSpacing::compact() ? 16 : 20);
  }
}

// Holding Enter or Space sends a press, several repeats and one release. The count is read only
// after the release, so it is one whether the control acts on the press or on the release.
TEST_F(KitTest, HeldActivationKeysActOnce) {
  for (int k : {Qt::Key_Return, Qt::Key_Space}) {
    SCOPED_TRACE(k);
    int runs = 0;
    auto* button = new VaultActionButton(
        QStringLiteral("Run"),
        [](VaultActionButton* w) {
          return new VaultDialogButton(VaultDialogButton::Kind::solid, QStringLiteral("Run"), w);
        },
        home->page());
    button->setAction([&runs] {
      ++runs;
      return engine::makeReadyFuture();
    });
    button->show();
    button->control()->setFocus();
    QTest::keyPress(button->control(), static_cast<Qt::Key>(k));
    for (int i = 0; i < 3; ++i) {
      QKeyEvent repeat(QEvent::KeyPress, k, Qt::NoModifier, QString(), true);
      QApplication::sendEvent(button->control(), &repeat);
    }
    QTest::keyRelease(button->control(), static_cast<Qt::Key>(k));
    pumpEvents();
    EXPECT_EQ(runs, 1);

    // A busy button refuses the focus and the click but still announces its state. The count stays
    // at one from the key test before.
    button->setBusy(true);
    EXPECT_EQ(button->announcedValue(), QStringLiteral("Working…"));
    EXPECT_EQ(button->control()->focusPolicy(), Qt::NoFocus);
    click(button->control());
    EXPECT_EQ(runs, 1);
    // The home page is the parent and lives through the whole loop, so the button is deleted here
    // to give the second key a page without the first button.
    delete button;
  }
}

// ---- Escape --------------------------------------------------------------------------------------------------

TEST_F(KitTest, CancelKeys) {
  // The keypad flag is ignored, while any Shift turns the key into something else. The period
  // counts only with Control alone; Meta with the period does not cancel.
  const struct {
    int key;
    Qt::KeyboardModifiers mods;
    bool cancel;
  } cases[] = {
      {Qt::Key_Escape, {}, true},
      {Qt::Key_Escape, Qt::KeypadModifier, true},
      {Qt::Key_Period, Qt::ControlModifier, true},
      {Qt::Key_Escape, Qt::ShiftModifier, false},
      {Qt::Key_Period, Qt::ControlModifier | Qt::ShiftModifier, false},
      {Qt::Key_Period, Qt::MetaModifier, false},
      {Qt::Key_Comma, Qt::ControlModifier, false},
  };
  for (const auto& c : cases) {
    QKeyEvent event(QEvent::KeyPress, c.key, c.mods);
    EXPECT_EQ(isVaultCancelKey(event), c.cancel) << c.key << " " << c.mods;
  }
}

// Follows one page with a dialog above it. pageEscapes counts what reaches the page, so any key
// that the dialog should have kept, or that ought to have no effect, shows up as a wrong count.
TEST_F(KitTest, EscapeCancelsTheInnermostLevelOnce) {
  int pageEscapes = 0;
  auto* body = new QLineEdit;
  body->setObjectName(QStringLiteral("docBody"));
  auto* save = new QPushButton(QStringLiteral("Save"));
  save->setObjectName(QStringLiteral("docSave"));
  QWidget* page = vaultDocumentScaffold(new QLabel(QStringLiteral("Title")), body, [&] { ++pageEscapes; },
                                        {.bottomBar = vaultDocumentActionBar(save)});
  // The focus is requested before the page is shown, and the assertion after the push checks that
  // it arrived. The dialog later has to return it to this same widget for the following keys to
  // reach the page.
  body->setFocus();
  Route* doc = pushRoute(engine::fadeThrough(page));
  settle(nav);
  ASSERT_EQ(focus(), body);

  auto answer = showVaultConfirm(body, QStringLiteral("OK"), VaultGlyph(), QStringLiteral("m"), QStringLiteral("t"),
                                 {.cancelLabel = QStringLiteral("Cancel")});
  settle(nav);
  // One Escape closes one level. The dialog ends while the page's count stays 0, and the repeat of
  // the still held key must not close the page either; only a new press raises the count to 1.
  key(Qt::Key_Escape);
  settle(nav);
  ASSERT_TRUE(answer.isFinished());
  EXPECT_EQ(pageEscapes, 0);
  ASSERT_EQ(focus(), body);
  key(Qt::Key_Escape, {}, true);  // the held key repeats: nothing more
  EXPECT_EQ(pageEscapes, 0);
  key(Qt::Key_Escape);
  EXPECT_EQ(pageEscapes, 1);

  save->setFocus();
  key(Qt::Key_Period, Qt::ControlModifier);  // from the bottom bar too
  EXPECT_EQ(pageEscapes, 2);
  key(Qt::Key_Escape, Qt::ShiftModifier);
  EXPECT_EQ(pageEscapes, 2);

  // While the source is not current the key is consumed without effect, and
  // the route's own handling never sees it.
  sectionShown = false;
  key(Qt::Key_Escape);
  EXPECT_EQ(pageEscapes, 2);
  EXPECT_TRUE(doc->isCurrent());
}

// A control that is disabled while it holds the focus (a switch while its
// setting saves) leaves the keyboard in its page: Escape still closes it, and
// the focus comes back to the control when it is enabled again.
TEST_F(KitTest, DisablingTheFocusedControlKeepsTheKeyboardInThePage) {
  // The control sits in a row of its own inside the body because the test disables the row. The
  // control is then disabled through its parent, as happens when a whole setting is locked.
  int pageEscapes = 0;
  auto* body = new QWidget;
  auto* row = new QWidget(body);
  auto* control = new QPushButton(QStringLiteral("Switch"), row);
  auto* column = new QVBoxLayout(body);
  column->addWidget(row);
  (new QVBoxLayout(row))->addWidget(control);
  QWidget* page = vaultDocumentScaffold(new QLabel(QStringLiteral("Title")), body, [&] { ++pageEscapes; }, {});
  control->setFocus();
  pushRoute(engine::fadeThrough(page));
  settle(nav);
  ASSERT_EQ(focus(), control);

  // Qt takes the focus from a widget that becomes disabled, and with no focus widget key presses
  // would no longer pass through the page. Something within it has to hold the focus in the
  // meantime for Escape to count.
  row->setEnabled(false);
  settle(nav);
  ASSERT_NE(focus(), nullptr) << "the keyboard fell out of the page";
  key(Qt::Key_Escape);
  EXPECT_EQ(pageEscapes, 1);

  row->setEnabled(true);
  settle(nav);
  EXPECT_EQ(focus(), control);
}

// While an input method has unfinished text, Escape belongs to it and not to the dialog. Closing
// at that point would throw away both the composition and the text already typed.
TEST_F(KitTest, EscapeWhileComposingStaysWithTheInputMethod) {
  auto answer = showVaultInput(homeField(), QStringLiteral("Cancel"), QStringLiteral("OK"), VaultGlyph(), QString(),
                               QStringLiteral("Caption"));
  settle(nav);
  auto* field = top<QLineEdit>("VaultInputField");
  ASSERT_EQ(focus(), field);
  // Preedit text without a commit string puts the field in the composing state. It is not part of
  // the field's text yet.
  QInputMethodEvent composing(QStringLiteral("ni"), {});
  QApplication::sendEvent(field, &composing);
  EXPECT_TRUE(vaultInputIsComposing(field));
  key(Qt::Key_Escape);
  settle(nav);
  EXPECT_FALSE(answer.isFinished());

  // The event has an empty preedit and a commit string, which ends the composition and puts the
  // character into the field. The same key now cancels the dialog.
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("你"));
  QApplication::sendEvent(field, &commit);
  EXPECT_FALSE(vaultInputIsComposing(field));
  key(Qt::Key_Escape);
  settle(nav);
  ASSERT_TRUE(answer.isFinished());
  EXPECT_EQ(answer.result(), std::nullopt);
}

// ---- Input dialogs -------------------------------------------------------------------------------------------

TEST_F(KitTest, NameValidation) {
  // The length limit counts UTF-8 bytes and not QChars. 63 emoji of 4 bytes make 252, so three
  // more letters reach 255 and a fourth is too many, though the string has only 130 units. 85
  // characters of 3 bytes also make exactly 255. Three dots are an ordinary name; only one or two
  // are refused.
  const struct {
    QString name;
    EntryNameProblem problem;
  } cases[] = {
      {QStringLiteral("photo.jpg"), EntryNameProblem::none},
      {QStringLiteral(".hidden"), EntryNameProblem::none},
      {QStringLiteral("..."), EntryNameProblem::none},
      {QStringLiteral("a/b"), EntryNameProblem::slash},
      {QStringLiteral("/"), EntryNameProblem::slash},
      {QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b"), EntryNameProblem::nul},
      {QStringLiteral("tab\there"), EntryNameProblem::control},
      {QStringLiteral("line\nbreak"), EntryNameProblem::control},
      {QString(QChar(0x7F)), EntryNameProblem::control},
      {QStringLiteral("."), EntryNameProblem::dots},
      {QStringLiteral(".."), EntryNameProblem::dots},
      {QStringLiteral(" .. "), EntryNameProblem::dots},
      {QString(254, QLatin1Char('a')), EntryNameProblem::none},
      {QString(255, QLatin1Char('a')), EntryNameProblem::none},
      {QString(256, QLatin1Char('a')), EntryNameProblem::tooLong},
      {QString(253, QLatin1Char('a')) + QChar(0xE9), EntryNameProblem::none},     // "é" ends at byte 255
      {QString(254, QLatin1Char('a')) + QChar(0xE9), EntryNameProblem::tooLong},  // and here at 256
      // Emoji take four bytes (and two UTF-16 units) each.
      {QString::fromUtf8(QByteArray("\xF0\x9F\x93\xB7").repeated(63) + "abc"), EntryNameProblem::none},  // 255
      {QString::fromUtf8(QByteArray("\xF0\x9F\x93\xB7").repeated(63) + "abcd"), EntryNameProblem::tooLong},
      {QString(85, QChar(0x4E2D)), EntryNameProblem::none},     // 255 bytes of UTF-8
      {QString(86, QChar(0x4E2D)), EntryNameProblem::tooLong},  // 258 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(entryNameProblem(c.name), c.problem) << c.name.toStdString();
  EXPECT_EQ(vaultEntryNameError(QStringLiteral("a/b")), QStringLiteral("A name can’t contain “/”."));
  EXPECT_EQ(vaultEntryNameError(QStringLiteral("ok")), std::nullopt);
}

TEST_F(KitTest, RenameSelection) {
  // The end is the index of the last dot. In "report.final.pdf" that is 12, so the inner dot stays
  // selected. A leading dot does not start an extension, so ".bashrc" is selected in full, and the
  // folder "album.2024" is taken whole with its 10 characters.
  const struct {
    QString name;
    bool folder;
    TextSelection selection;
  } cases[] = {
      {QStringLiteral("photo.jpg"), false, {0, 5}},  {QStringLiteral("report.final.pdf"), false, {0, 12}},
      {QStringLiteral("README"), false, {0, 6}},     {QStringLiteral(".bashrc"), false, {0, 7}},
      {QStringLiteral("album.2024"), true, {0, 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(renameSelection(c.name, c.folder), c.selection) << c.name.toStdString();
}

TEST_F(KitTest, InputDialogValidatesThenAnswersTheTextAsTyped) {
  // A blank text is refused only where an empty error is given; without one the three spaces are a
  // valid answer. The rows without an error expect the typed text back unchanged, with the spaces
  // around it.
  const struct {
    const char* name;
    std::optional<QString> emptyError;
    bool entryName;
    bool validator;  // refuses "bad"
    QString typed;
    std::optional<QString> error;
  } cases[] = {
      {"text as typed", std::nullopt, false, false, QStringLiteral("  hello "), std::nullopt},
      {"blank with an empty error", QStringLiteral("Required"), false, false, QStringLiteral("   "),
       QStringLiteral("Required")},
      {"blank without one", std::nullopt, false, true, QStringLiteral("   "), std::nullopt},
      {"refused by the validator", std::nullopt, false, true, QStringLiteral("bad"), QStringLiteral("Not that")},
      {"a name with a slash", QStringLiteral("Required"), true, true, QStringLiteral("a/b"),
       QStringLiteral("A name can’t contain “/”.")},
      {"dots as a name", std::nullopt, true, false, QStringLiteral(".."),
       QStringLiteral("“.” and “..” can’t be used as names.")},
      {"a good name", QStringLiteral("Required"), true, true, QStringLiteral("Trip 2024"), std::nullopt},
      {"a name of 255 bytes", std::nullopt, true, false, QString(255, QLatin1Char('n')), std::nullopt},
      {"a name of 256 bytes", std::nullopt, true, false, QString(256, QLatin1Char('n')),
       QStringLiteral("This name is too long. Shorten it and try again.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultInputOptions options;
    options.emptyError = c.emptyError;
    options.entryName = c.entryName;
    if (c.validator)
      options.validator = [](const QString& t) {
        return t == QLatin1String("bad") ? std::optional<QString>(QStringLiteral("Not that")) : std::nullopt;
      };
    auto answer = showVaultInput(homeField(), QStringLiteral("Cancel"), QStringLiteral("OK"), VaultGlyph(), QString(),
                                 QStringLiteral("Name"), options);
    settle(nav);
    auto* field = top<QLineEdit>("VaultInputField");
    // Typing goes through key events, as a user's would, so the field's change handling runs.
    // Enter then goes to the focused field and submits.
    QTest::keyClicks(field, c.typed);
    key(Qt::Key_Return);
    settle(nav);
    if (c.error) {
      ASSERT_FALSE(answer.isFinished());
      auto* textField = top<VaultTextField>("VaultTextField");
      EXPECT_EQ(textField->error(), c.error);
      // After a refusal the cursor is still in the field, so the text can be corrected straight
      // away; the next character already removes the message. Escape then ends the dialog without
      // a value, whatever was typed.
      EXPECT_EQ(focus(), field);
      QTest::keyClick(field, Qt::Key_X);  // typing clears the error
      EXPECT_EQ(textField->error(), std::nullopt);
      key(Qt::Key_Escape);
      settle(nav);
      EXPECT_EQ(answer.result(), std::nullopt);
    } else {
      ASSERT_TRUE(answer.isFinished());
      EXPECT_EQ(answer.result(), c.typed);
    }
  }
}

TEST_F(KitTest, InputDialogSelectsTheStem) {
  // An explicit selection wins over selectStem: with {0, 3} only "IMG" is selected. Without one
  // the stem reaches to the dot at index 8, and with neither setting nothing is selected.
  const struct {
    bool selectStem;
    std::optional<TextSelection> initial;
    QString selected;
  } cases[] = {
      {true, std::nullopt, QStringLiteral("IMG_0001")},
      {true, TextSelection{0, 3}, QStringLiteral("IMG")},
      {false, std::nullopt, QString()},
  };
  for (const auto& c : cases) {
    VaultInputOptions options;
    options.selectStem = c.selectStem;
    options.initialSelection = c.initial;
    auto answer = showVaultInput(homeField(), QStringLiteral("Cancel"), QStringLiteral("Rename"), VaultGlyph(),
                                 QStringLiteral("IMG_0001.HEIC"), QStringLiteral("Rename"), options);
    settle(nav);
    EXPECT_EQ(top<QLineEdit>("VaultInputField")->selectedText(), c.selected);
    key(Qt::Key_Escape);
    settle(nav);
  }
}

// The input dialog's counterpart to the saved choice: first a save that reports false and is
// retried with changed text, then one that is abandoned. Both dialogs share one persistence, so
// the promises are numbered across them.
TEST_F(KitTest, InputDialogSavesBeforeClosing) {
  std::vector<QString> saved;
  std::vector<Promise<std::optional<bool>>> results;
  auto persistence = std::make_shared<VaultInputPersistence>();
  // The callback holds references to the two vectors of this test and is shared by both dialogs,
  // so the vectors have to outlive them. Both grow together, one entry per save.
  persistence->save = [&](const QString& text) {
    saved.push_back(text);
    results.emplace_back();
    return results.back().future();
  };
  persistence->failureText = QStringLiteral("Could not save");
  persistence->savingLabel = QStringLiteral("Saving…");
  persistence->retryLabel = QStringLiteral("Try again");
  VaultInputOptions options;
  options.persistence = persistence;

  auto answer = showVaultInput(homeField(), QStringLiteral("Cancel"), QStringLiteral("Save"), VaultGlyph(),
                               QStringLiteral("draft"), QStringLiteral("Caption"), options);
  settle(nav);
  auto* field = top<QLineEdit>("VaultInputField");
  auto* confirm = top<VaultDialogButton>("VaultDialogConfirm");
  key(Qt::Key_Return);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(confirm->busyLabel(), QStringLiteral("Saving…"));
  // The first save has not ended. A second submit or a dismissal now would start a second save or
  // answer without knowing the outcome, so the count stays at one and the future unfinished.
  click(confirm);  // a second submit starts nothing
  tapBarrier();
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_FALSE(answer.isFinished());

  // False means not saved: the dialog keeps the text and the focus, shows the failure on the field
  // and turns the confirm button into a retry.
  results[0].setValue(false);
  pumpEvents();
  pumpFrame();
  EXPECT_EQ(top<VaultTextField>("VaultTextField")->error(), QStringLiteral("Could not save"));
  EXPECT_EQ(confirm->label(), QStringLiteral("Try again"));
  EXPECT_EQ(focus(), field);
  EXPECT_EQ(field->text(), QStringLiteral("draft"));

  // The added letter makes "drafts". The answer at the end therefore shows that the text of the
  // second save is delivered and not the one that failed.
  QTest::keyClicks(field, QStringLiteral("s"));  // typing clears the failure
  EXPECT_EQ(top<VaultTextField>("VaultTextField")->error(), std::nullopt);
  EXPECT_EQ(confirm->label(), QStringLiteral("Save"));
  key(Qt::Key_Return);
  ASSERT_EQ(saved.size(), 2u);
  // A successful save does not close the dialog by itself. The answer is still open after the
  // events have run and comes only with the following frame.
  results[1].setValue(true);
  pumpEvents();
  EXPECT_FALSE(answer.isFinished()) << "closes after the frame";
  pumpFrame();
  settle(nav);
  ASSERT_TRUE(answer.isFinished());
  EXPECT_EQ(answer.result(), QStringLiteral("drafts"));

  // Abandoned: removed without a result.
  auto abandoned = showVaultInput(homeField(), QStringLiteral("Cancel"), QStringLiteral("Save"), VaultGlyph(),
                                  QStringLiteral("x"), QStringLiteral("Caption"), options);
  settle(nav);
  key(Qt::Key_Return);
  // Index 2 because the first dialog used up two saves. An empty optional differs from false: the
  // dialog is removed with no failure shown and no retry offered.
  results[2].setValue(std::nullopt);
  settle(nav);
  ASSERT_TRUE(abandoned.isFinished());
  EXPECT_EQ(abandoned.result(), std::nullopt);
}

// Covers a source that goes away during a save and a source that is covered before the dialog is
// asked for. Both give none, so the caller cannot act on a text for a page that is gone or out of
// sight.
TEST_F(KitTest, InputDialogEndsWithItsSourceAndNeverAnswersIt) {
  Route* second = pushPage(QStringLiteral("second"));
  QWidget* secondField = second->page()->findChild<QWidget*>(QStringLiteral("secondField"));
  std::vector<Promise<std::optional<bool>>> results;
  auto persistence = std::make_shared<VaultInputPersistence>();
  persistence->save = [&](const QString&) {
    results.emplace_back();
    return results.back().future();
  };
  VaultInputOptions options;
  options.persistence = persistence;
  auto answer = showVaultInput(secondField, QStringLiteral("Cancel"), QStringLiteral("Save"), VaultGlyph(),
                               QStringLiteral("name"), QStringLiteral("Rename"), options);
  settle(nav);
  key(Qt::Key_Return);
  ASSERT_EQ(results.size(), 1u);
  // The page is removed while its dialog is on top and a save is pending. The future finishes
  // right then and does not wait for the save.
  nav->removeRoute(second);  // the source goes while saving
  settle(nav);
  ASSERT_TRUE(answer.isFinished());
  EXPECT_EQ(answer.result(), std::nullopt);
  // The promise outlives the dialog, as a slow disk would. Its result must find nothing to close:
  // the future keeps its empty value and home stays the current route.
  results[0].setValue(true);  // a late save changes nothing
  pumpFrame();
  settle(nav);
  EXPECT_EQ(nav->currentRoute(), home);

  // A dialog asked for by a covered page is not shown.
  Route* third = pushPage(QStringLiteral("third"));
  auto notShown = showNewFileInput(homeField(), QStringLiteral("Cancel"), QStringLiteral("Create"),
                                   QStringLiteral("Name is required"), QStringLiteral("Name"), QStringLiteral("New"));
  pumpEvents();
  ASSERT_TRUE(notShown.isFinished());
  EXPECT_EQ(notShown.result(), std::nullopt);
  EXPECT_EQ(nav->currentRoute(), third);
}

TEST_F(KitTest, NewFileNames) {
  // Only the chosen extension is recognised: "notes.txt" with "md" becomes "notes.txt.md", while
  // "Notes.MD" already ends in it and keeps its capitals. " data.csv " is trimmed before the
  // ending is compared. ".md" also counts as ending in ".md" and stays as it is.
  const struct {
    QString typed;
    QString extension;
    QString name;
  } cases[] = {
      {QStringLiteral("notes"), QStringLiteral("md"), QStringLiteral("notes.md")},
      {QStringLiteral("Report "), QStringLiteral("json"), QStringLiteral("Report.json")},
      {QStringLiteral("notes.md"), QStringLiteral("md"), QStringLiteral("notes.md")},
      {QStringLiteral("Notes.MD"), QStringLiteral("md"), QStringLiteral("Notes.MD")},
      {QStringLiteral(" data.csv "), QStringLiteral("csv"), QStringLiteral("data.csv")},
      {QStringLiteral("notes."), QStringLiteral("txt"), QStringLiteral("notes.txt")},
      {QStringLiteral("notes.txt"), QStringLiteral("md"), QStringLiteral("notes.txt.md")},
      {QStringLiteral("v1.2"), QStringLiteral("yaml"), QStringLiteral("v1.2.yaml")},
      {QStringLiteral(".md"), QStringLiteral("md"), QStringLiteral(".md")},
  };
  for (const auto& c : cases) EXPECT_EQ(newFileName(c.typed, c.extension), c.name) << c.typed.toStdString();
  // The order matters to the dialog test below, which reaches "json" by its distance from the
  // first entry.
  EXPECT_EQ(newFileExtensions(), (QStringList{"md", "txt", "html", "json", "csv", "log", "yaml"}));
}

TEST_F(KitTest, NewFileDialog) {
  auto answer =
      showNewFileInput(homeField(), QStringLiteral("Cancel"), QStringLiteral("Create"),
                       QStringLiteral("Name is required"), QStringLiteral("Name"), QStringLiteral("New document"));
  settle(nav);
  auto* name = top<QLineEdit>("VaultNewFileName");
  auto* picker = top<VaultPickerFieldBase>("VaultNewFileExtension");
  ASSERT_EQ(focus(), name);
  EXPECT_EQ(picker->label(), QStringLiteral(".md"));

  // The three spaces stay in the field when the name is typed after them, so it ends up holding "
  // Report.json ". The final answer thus also checks the trimming on both sides.
  QTest::keyClicks(name, QStringLiteral("   "));
  key(Qt::Key_Return);
  EXPECT_EQ(top<VaultTextField>("VaultTextField")->error(), QStringLiteral("Name is required"));
  QTest::keyClicks(name, QStringLiteral("Report.json "));
  // Enter means something else depending on the focus: in the name field it submits, on the picker
  // it opens the menu. The check on the focus makes sure that the next key does the latter.
  QTest::keyClick(name, Qt::Key_Tab);
  EXPECT_EQ(focus(), picker->button()->control());
  key(Qt::Key_Return);  // opens the extensions as a menu, ".md" checked
  settle(nav);
  // The menu starts on the checked ".md" at index 0, so three steps lead to index 3, ".json".
  for (int i = 0; i < 3; ++i) key(Qt::Key_Down);
  key(Qt::Key_Return);  // ".json"
  settle(nav);
  EXPECT_EQ(picker->label(), QStringLiteral(".json"));
  // The picker would open its menu again on Enter, so the focus goes back to the name field before
  // submitting.
  name->setFocus();
  key(Qt::Key_Return);
  settle(nav);
  ASSERT_TRUE(answer.isFinished());
  EXPECT_EQ(answer.result(), QStringLiteral("Report.json")) << "the extension is not doubled";
}

// The new file's name counts with its extension: 252 bytes and ".md" make 255 and are taken;
// one more and the dialog stays with the reason.
TEST_F(KitTest, NewFileNameCountsItsExtensionAgainstTheLimit) {
  for (const qsizetype typed : {252, 253}) {
    SCOPED_TRACE(typed);
    auto answer =
        showNewFileInput(homeField(), QStringLiteral("Cancel"), QStringLiteral("Create"),
                         QStringLiteral("Name is required"), QStringLiteral("Name"), QStringLiteral("New document"));
    settle(nav);
    auto* name = top<QLineEdit>("VaultNewFileName");
    name->setText(QString(typed, QLatin1Char('n')));
    key(Qt::Key_Return);
    settle(nav);
    if (typed == 252) {
      ASSERT_TRUE(answer.isFinished());
      EXPECT_EQ(answer.result(), QString(252, QLatin1Char('n')) + QStringLiteral(".md"));
    } else {
      EXPECT_FALSE(answer.isFinished());
      EXPECT_EQ(top<VaultTextField>("VaultTextField")->error(),
                QStringLiteral("This name is too long. Shorten it and try again."));
      key(Qt::Key_Escape);
      settle(nav);
    }
  }
}

TEST_F(KitTest, NewFilePickerMovesUnderTheNameOnNarrowWindows) {
  // Wide first and then narrow. The overlay is fitted to the window after each resize so that the
  // dialog lays itself out for the new room.
  for (int width : {800, 300}) {
    SCOPED_TRACE(width);
    window->resize(width, 600);
    overlay->setGeometry(window->rect());
    pumpEvents();
    auto answer = showNewFileInput(homeField(), QStringLiteral("Cancel"), QStringLiteral("Create"),
                                   QStringLiteral("Name is required"), QStringLiteral("Name"), QStringLiteral("New"));
    settle(nav);
    QWidget* name = top("VaultTextField");
    QWidget* picker = top("VaultNewFileExtension");
    // The name field and the picker may have different parents, so both tops are mapped to the
    // window before they are compared. The box around the picker is measured, since it is what
    // moves below the name.
    const int nameTop = name->mapTo(window.get(), QPoint()).y();
    const int pickerTop = picker->parentWidget()->mapTo(window.get(), QPoint()).y();
    if (width == 800) {
      EXPECT_EQ(pickerTop, nameTop);
    } else {
      EXPECT_GE(pickerTop, nameTop + name->height() + 10);
      // These rectangles are relative to the parent of each widget, so their right edges can be
      // compared only while the two boxes sit in the same parent.
      EXPECT_EQ(picker->parentWidget()->geometry().right(), name->geometry().right()) << "aligned to the end";
    }
    key(Qt::Key_Escape);
    settle(nav);
  }
}

TEST_F(KitTest, InputCardForms) {
  // A height of 259 is one below the limit and turns the card compact. Side by side also needs an
  // accessory and a content width of at least 600: a room of 666 leaves exactly 600, one of 665
  // leaves 599. The 1200 wide room has no accessory, so its width does not matter.
  const struct {
    QSize room;
    bool accessory;
    bool compact;
    bool sideBySide;
  } cases[] = {
      {{800, 600}, true, false, false},  {{800, 259}, false, true, false},
      {{666, 200}, true, true, true},   // content width 600
      {{665, 200}, true, true, false},  // 599: the accessory goes below
      {{1200, 259}, false, true, false},
  };
  for (const auto& c : cases) {
    const auto form =
        VaultInputCard::formFor(c.room, false, c.accessory, false, QStringLiteral("Cancel"), QStringLiteral("OK"));
    EXPECT_EQ(form.compact, c.compact) << c.room.width() << "x" << c.room.height();
    EXPECT_EQ(form.sideBySide, c.sideBySide) << c.room.width() << "x" << c.room.height();
  }
  EXPECT_EQ(VaultInputCard::formFor({666, 200}, false, true, false, QStringLiteral("Cancel"), QStringLiteral("OK"))
                .contentWidth,
            600);
}

// ---- Sheet ------------------------------------------------------------------------------------------------------

TEST_F(KitTest, SheetSnapsOpenOrClosesOnRelease) {
  // The distance is a part of the sheet's own height: released after 0.3 it returns to fully open,
  // after 0.7 it closes. Both are tried with and without motion, and the outcome must be the same.
  const struct {
    double fraction;
    bool reduce;
    bool closes;
  } cases[] = {{0.3, false, false}, {0.7, false, true}, {0.3, true, false}, {0.7, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fraction) + (c.reduce ? " reduced" : ""));
    // The setting is shared beyond this test, so the last line switches it off again.
    engine::setReduceMotion(c.reduce);
    auto* content = new QWidget;
    content->setFixedHeight(300);
    auto result = showVaultDraggableSheet(homeField(), content);
    settle(nav);
    Route* sheet = nav->currentRoute();
    ASSERT_NE(sheet, home);
    QWidget* frame = sheet->frame();
    const int dy = static_cast<int>(frame->height() * c.fraction);
    // The drag goes through a point halfway, so the sheet sees a movement and not one jump. The
    // pause before the release leaves no speed, and the position alone decides.
    QTest::mousePress(frame, Qt::LeftButton, {}, QPoint(40, 20));
    QTest::mouseMove(frame, QPoint(40, 20 + dy / 2));
    QTest::mouseMove(frame, QPoint(40, 20 + dy));
    QTest::mouseRelease(frame, Qt::LeftButton, {}, QPoint(40, 20 + dy), 120);  // rested: no fling
    pumpEvents();
    // Checked before the navigator is settled. With reduced motion the sheet has to be closed, or
    // back at 1.0, by the time the release events are through, with no animation left to wait for.
    if (c.reduce) {
      // No motion: the sheet is already where it ends.
      EXPECT_EQ(c.closes, !sheet->isActive());
      if (!c.closes) {
        EXPECT_EQ(sheet->animation().value(), 1.0);
      }
    }
    settle(nav);
    pumpEvents();
    EXPECT_EQ(result.isFinished(), c.closes);
    if (!c.closes) {
      EXPECT_TRUE(sheet->isCurrent());
      EXPECT_EQ(sheet->animation().value(), 1.0);
      // A sheet that snapped open is popped here, so each round starts from the home page. Its
      // result then finishes too, and like the dragged one it carries no value.
      nav->pop();
      settle(nav);
    }
    ASSERT_TRUE(engine::testkit::pumpUntil([&] { return result.isFinished(); }));
    EXPECT_FALSE(result.result().has_value());
  }
  engine::setReduceMotion(false);
}

// ---- Async icon button and picker -----------------------------------------------------------------------------

struct FakeReporter final : ActionFailureReporter {
  // Keeps the messages in order and ignores the widget. clear counts every call, even when there
  // was nothing to take back, so tests compare the count before and after a step.
  void report(QWidget*, const QString& message) override { reports << message; }
  void clear() override { ++clears; }
  QStringList reports;
  int clears = 0;
};

// Follows the button through a failed run, refused taps, a run whose source disappears and its
// deletion. The reporter shows which of these lead to a message.
TEST_F(KitTest, AsyncIconButtonRunsOnceAndReportsItsFailure) {
  auto reporter = std::make_shared<FakeReporter>();
  auto* button =
      new VaultAsyncIconButton(glyphs::add(), QStringLiteral("Add"), QStringLiteral("Could not add."), home->page());
  button->setFeedback(reporter);
  button->show();
  int calls = 0;
  // The action captures the promise by reference and takes a future from it at each call.
  // Assigning a new promise further down therefore gives the next run its own result.
  Promise<void> run;
  button->setAction([&](QWidget*) {
    ++calls;
    return run.future();
  });
  QAbstractButton* control = button->iconButton();

  click(control);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(button->isWorking());
  EXPECT_TRUE(button->button()->isBusy());
  EXPECT_TRUE(control->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(reporter->clears, 1) << "an earlier failure is taken back first";
  click(control);
  EXPECT_EQ(calls, 1) << "taps are absorbed while working";

  // Both working flags drop although the run failed, so the button can be used again. The message
  // is the one given to the constructor; the text of the exception is not shown.
  run.setException(std::runtime_error("offline"));
  pumpEvents();
  EXPECT_FALSE(button->isWorking());
  EXPECT_FALSE(button->button()->isBusy());
  EXPECT_EQ(reporter->reports, QStringList{QStringLiteral("Could not add.")});

  // Marked busy by its owner, or asked while its source is not current: no run.
  button->setBusy(true);
  click(control);
  button->setBusy(false);
  sectionShown = false;
  click(control);
  EXPECT_EQ(calls, 1);
  sectionShown = true;

  // A failure that lands once the source is gone is not reported.
  run = Promise<void>();
  click(control);
  EXPECT_EQ(calls, 2);
  // The section is hidden after the run has started. The failure is then dropped, since its
  // message would turn up on a view that is no longer showing, but the working state still has to
  // end.
  sectionShown = false;
  run.setException(std::runtime_error("offline"));
  pumpEvents();
  EXPECT_EQ(reporter->reports.size(), 1);
  EXPECT_FALSE(button->isWorking());

  // The runs before have already cleared the reporter, so the count is read right before the
  // deletion and only the difference is checked.
  const int clears = reporter->clears;
  delete button;
  EXPECT_EQ(reporter->clears, clears + 1) << "disposal takes the failure back";
}

TEST_F(KitTest, PickerFieldLabelsAndChoices) {
  std::vector<int> changes;
  using Items = std::vector<VaultPickerField<int>::Item>;
  const Items items = {{1, QStringLiteral("One")}, {2, QStringLiteral("Two")}, {3, QStringLiteral("Three")}};
  // 7 is deliberately not one of the items, so the label has to fall back to the first.
  auto* picker = new VaultPickerField<int>(
      7, items, [&](const int& v) { changes.push_back(v); }, home->page());
  picker->show();
  EXPECT_EQ(picker->label(), QStringLiteral("One")) << "a value not among the items shows the first";
  picker->setValue(2);
  EXPECT_EQ(picker->label(), QStringLiteral("Two"));

  // Opens the menu, moves down by the given number of entries from the selected one and accepts.
  // The second click while it is open must not stack another menu: Enter closes only one, and the
  // check for home at the end would then fail.
  auto choose = [&](int downs) {
    click(picker->button()->control());
    settle(nav);
    ASSERT_NE(nav->currentRoute(), home) << "the menu is open";
    EXPECT_TRUE(picker->isOpen());
    click(picker->button()->control());  // a second open is ignored
    for (int i = 0; i < downs; ++i) key(Qt::Key_Down);
    key(Qt::Key_Return);
    settle(nav);
    EXPECT_EQ(nav->currentRoute(), home);
    EXPECT_FALSE(picker->isOpen());
  };
  // The value is 2 here, so accepting at once picks it again and reports no change. One step down
  // picks 3, which is the only value recorded.
  choose(0);  // the selected one: nothing
  EXPECT_TRUE(changes.empty());
  choose(1);
  EXPECT_EQ(changes, std::vector<int>{3});

  // With no items there is nothing to fall back to, so the label is empty and the picker is
  // disabled. After the items return, loading on its own disables it again.
  picker->setItems({});
  EXPECT_EQ(picker->label(), QString());
  EXPECT_FALSE(picker->isEffectivelyEnabled());
  EXPECT_FALSE(picker->button()->isActionEnabled());
  picker->setItems(items);
  picker->setLoading(true);
  EXPECT_FALSE(picker->isEffectivelyEnabled());
  delete picker;
}

// ---- Page frame ------------------------------------------------------------------------------------------------

TEST_F(KitTest, DismissButtonOnlyWhereThereIsSomewhereToGo) {
  // The home page has no route beneath it, so no button is made at all. The second half pushes a
  // page above home, where leaving is possible.
  EXPECT_EQ(vaultRouteDismissButton(homeField()), nullptr);

  auto* bar = new QWidget;
  auto* button = new VaultRouteDismissButton;
  button->setParent(bar);
  auto route = engine::fadeThrough(vaultDocumentScaffold(bar, new QWidget));
  // Marked before the push, so the route is already a full screen dialog when its button looks at
  // it. That is what makes the button a close button.
  setFullscreenDialog(route.get());
  Route* dialog = route.get();
  nav->push(std::move(route));
  settle(nav);
  EXPECT_TRUE(button->applies());
  EXPECT_TRUE(button->isCloseButton());
  EXPECT_TRUE(button->isVisible());
  click(button);
  settle(nav);
  EXPECT_FALSE(dialog->isActive());
  EXPECT_EQ(nav->currentRoute(), home);
}

// ---- The share sheet -------------------------------------------------------------------------------

TEST_F(KitTest, ShareSheetHandsFilesOnByTheChosenWayAndEscapeDismisses) {
  QTemporaryDir source, target;
  QStringList files;
  // Each file contains its own name, so the check of the saved copy can tell it from the empty
  // file that already bears the name in the target folder.
  for (const char* name : {"a.jpg", "b.pdf"}) {
    QFile file(source.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(name);
    files << file.fileName();
  }
  QFile(target.filePath("a.jpg")).open(QIODevice::WriteOnly);  // taken: the copy gets "a (1).jpg"
  QList<QUrl> opened;
  std::unique_ptr<QMimeData> copied;
  // Records every request and refuses only the PDF. One refusal is enough for the answer to be
  // unavailable, although the picture was accepted.
  const auto openOnDesktop = [&](const QUrl& url) {
    opened << url;
    return url.fileName() != QStringLiteral("b.pdf");
  };
  engine::ScopedOverride<std::function<bool(const QUrl&)>> open{engine::platformHooks().openUrl, openOnDesktop};
  // Starts as a copy of the current desktop functions and replaces only the two used here. The
  // clipboard function becomes the owner of the data it gets, which is why the test puts it into a
  // unique_ptr.
  ShareSheetDesktop fake = shareSheetDesktop();
  fake.setClipboard = [&](QMimeData* data) { copied.reset(data); };
  // With several files the sheet asks for a folder and not for a file name. The reply is ready at
  // once, so no dialog of the desktop is opened.
  fake.chooseTarget = [&](QWidget*, const QString&, bool folder) {
    EXPECT_TRUE(folder);
    return engine::makeReadyFuture(std::optional<QString>(target.path()));
  };
  engine::ScopedOverride<ShareSheetDesktop> desktop{shareSheetDesktop(), fake};

  struct Case {
    const char* name;
    std::function<void()> act;
    ShareSheetAnswer answer;
  };
  const std::vector<Case> cases{
      {"copy", [&] { click(top("share-sheet-copy")); }, ShareSheetAnswer::success},
      {"escape", [&] { key(Qt::Key_Escape); }, ShareSheetAnswer::dismissed},
      {"open, one refused", [&] { click(top("share-sheet-open")); }, ShareSheetAnswer::unavailable},
      {"save", [&] { click(top("share-sheet-save")); }, ShareSheetAnswer::success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Future<ShareSheetAnswer> answer = showShareSheet(homeField(), ShareSheetContent::ofFiles(files));
    settle(nav);
    ASSERT_NE(top("share-sheet"), nullptr);
    c.act();
    // Settles the navigator on every try, so the wait covers the work behind the button as well as
    // the closing of the sheet.
    ASSERT_TRUE(testsupport::waitUntil([&] {
      settle(nav);
      return answer.isFinished();
    }));
    EXPECT_EQ(answer.result(), c.answer);
    EXPECT_EQ(nav->currentRoute(), home);
  }
  ASSERT_TRUE(copied);
  // Only the copy case fills the clipboard data and only the open case uses the opener, so these
  // values come from one round each, in the order of the files.
  EXPECT_EQ(copied->urls(), QList<QUrl>({QUrl::fromLocalFile(files[0]), QUrl::fromLocalFile(files[1])}));
  EXPECT_EQ(opened.size(), 2);
  QFile saved(target.filePath("a (1).jpg"));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), QByteArray("a.jpg"));
  EXPECT_TRUE(QFileInfo::exists(target.filePath("b.pdf")));
}

TEST_F(KitTest, ShareSheetSavesATextDocumentUnderItsOwnNameForItsOwnerAlone) {
  QTemporaryDir target;
  const QString path = target.filePath(QStringLiteral("chosen.md"));
  // The chosen file already exists, as when a user agrees to overwrite one. The save has to
  // replace its content and leave it without access for group and others, whatever permissions it
  // was created with.
  QFile old(path);
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("an older, longer file");
  old.close();
  std::unique_ptr<QMimeData> copied;
  QString suggested;
  ShareSheetDesktop fake = shareSheetDesktop();
  fake.setClipboard = [&](QMimeData* data) { copied.reset(data); };
  // One document asks for a file and not for a folder. The proposed name is kept for a later
  // check, while the reply is another name, so the test sees that the chosen path is the one
  // written.
  fake.chooseTarget = [&](QWidget*, const QString& name, bool folder) {
    EXPECT_FALSE(folder);
    suggested = name;
    return engine::makeReadyFuture(std::optional<QString>(path));
  };
  engine::ScopedOverride<ShareSheetDesktop> desktop{shareSheetDesktop(), fake};

  // A bare text is only copied; a text document is saved as itself or copied as text.
  const Future<ShareSheetAnswer> bare = showShareSheet(homeField(), ShareSheetContent::ofText(QStringLiteral("hi")));
  settle(nav);
  // A text without a file name and bytes has nothing to save, so the button is missing. The
  // document further down does get it, but no button to open it.
  EXPECT_EQ(top("share-sheet-save"), nullptr);
  click(top("share-sheet-copy"));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle(nav);
    return bare.isFinished();
  }));
  EXPECT_EQ(copied->text(), QStringLiteral("hi"));

  // Holds a Windows line ending and a letter of two bytes. The saved file is compared byte by
  // byte, so a converted line ending or a second encoding would show.
  const QByteArray bytes("# Notes\r\nORLIMAR-SAMPLE \xc3\xa9");
  const Future<ShareSheetAnswer> saved = showShareSheet(
      homeField(), ShareSheetContent::ofText(QString::fromUtf8(bytes), QStringLiteral("notes.md"), bytes));
  settle(nav);
  EXPECT_EQ(top("share-sheet-open"), nullptr);
  ASSERT_NE(top("share-sheet-copy"), nullptr);
  click(top("share-sheet-save"));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle(nav);
    return saved.isFinished();
  }));
  EXPECT_EQ(saved.result(), ShareSheetAnswer::success);
  EXPECT_EQ(suggested, QStringLiteral("notes.md"));
  QFile written(path);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), bytes);
  // Masks the permissions with the read and write bits of group and others; nothing may remain.
  // The owner's bits are left out of the comparison.
  EXPECT_EQ(written.permissions() &
                (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
            QFileDevice::Permissions());
}

// What Qt's file dialogs remember (the last folder, the history) goes to a
// private folder of this run, never to the user's shared Qt settings.
TEST(QtUserSettings, FileDialogStateStaysInAPrivateFolder) {
  // The place where Qt's file dialogs would normally keep their state for all Qt programs of this
  // user. The test only looks at this file and does not write to it.
  const QString shared =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/QtProject.conf");
  const QFileInfo before(shared);
  // Read now, before any dialog runs, because a QFileInfo may fetch its data only when asked.
  // Without the file an invalid date stands for the time.
  const QDateTime touched = before.exists() ? before.lastModified() : QDateTime();
  // Has to run before the file dialog is created, since the dialog reads and writes its state
  // through the settings location in force.
  keepQtUserSettingsPrivate();
  QTemporaryDir visited;
  {
    // The inner block matters: Qt's file dialog saves its state when it is destroyed, so the
    // settings can be read only after the block has ended. The native dialog is switched off
    // because Qt's own one keeps this state.
    QFileDialog dialog(nullptr, QString(), visited.path());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.show();
    // Called by name because accept is protected in QFileDialog.
    QMetaObject::invokeMethod(&dialog, "accept");
  }
  // Asks Qt itself where these settings now live, so the test needs no knowledge of the private
  // folder's path.
  const QString file = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
  ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
  // Looks for the folder's name only, so it does not matter whether Qt stored the last folder as a
  // path or as a URL.
  EXPECT_TRUE(QSettings(file, QSettings::IniFormat)
                  .value(QStringLiteral("FileDialog/lastVisited"))
                  .toString()
                  .contains(QFileInfo(visited.path()).fileName()));
  // The folder around the file is checked as well: with no bits for group and others, nobody but
  // the owner can list or enter it.
  const QFileInfo folder(QFileInfo(file).absolutePath());
  EXPECT_NE(QFileInfo(file).absoluteFilePath(), QFileInfo(shared).absoluteFilePath());
  EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther |
                                    QFile::WriteGroup | QFile::WriteOther),
            QFile::Permissions());
  // A new QFileInfo is needed because the earlier one may answer from its cache. The shared file
  // must neither appear nor disappear, and if it exists its time must be the one noted at the
  // start.
  const QFileInfo after(shared);
  EXPECT_EQ(after.exists(), before.exists());
  if (after.exists()) EXPECT_EQ(after.lastModified(), touched);
}

}  // namespace
}  // namespace orlimar
