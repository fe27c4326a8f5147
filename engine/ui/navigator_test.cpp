/*
 * Drives a navigator through its public calls and through simulated mouse and key events, then
 * checks route states, result futures, focus and geometry. The stack tests share one fixture and
 * usually put a home page at the bottom first, because the first route arrives without a
 * transition and the last active one cannot be popped. Transitions take no real time: reduced
 * motion drops a dialog's transition altogether, while finishAnimations() is used where the states
 * before and after arrival both matter. Futures are taken from a route before it leaves, so that
 * they can be read once it has gone. The final two tests need no window and check the transition
 * and popup placement arithmetic directly.
 */
#include "engine/testkit/ui_test_support.h"

#include "engine/async/spawn.h"
#include "engine/ui/input_block.h"
#include "engine/ui/scope.h"

#include <QLabel>
#include <QShortcut>
#include <QTest>

namespace orlimar::engine {
namespace {

using namespace std::chrono_literals;
using testkit::pumpEvents;
using testkit::pumpUntil;
using testkit::waitFor;
using uitest::find;
using uitest::makeCard;
using uitest::makePage;

// Adds nothing to the shared fixture; it gives the suite its name and is the base to which the
// parameterised suites below add their case type.
class NavigatorTest : public uitest::UiTest {};

// Gives w's centre in the coordinates of `in`, which must be an ancestor of w for mapTo() to work.
QPoint centreOf(QWidget* w, QWidget* in) { return w->mapTo(in, w->rect().center()); }

// Sends the click to the native window rather than to a widget, so Qt picks the receiver from what
// lies on top at pos. That is what lets the tests see whether a covering route catches the click.
// The window needs its native handle by then, and pos is in window coordinates.
void clickAt(QWidget* window, QPoint pos) {
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, pos);
}

// ---- Results ---------------------------------------------------------------

TEST_F(NavigatorTest, PushedDialogResultReachesAwaitingCoroutine) {
  // A route below is needed for both halves of the test: the dialog then opens with a transition,
  // and it may be popped.
  pushHome();
  // The task outlives this statement: no captures, the navigator by value.
  auto ask = [](Navigator* nav, QWidget* card) -> QCoro::Task<std::optional<bool>> {
    // (g++ 12 mishandles some temporaries inside a co_await expression:
    // build the route first.)
    auto route = makeDialogRoute(card, {.name = "confirmDialog"});
    co_return co_await nav->push<bool>(std::move(route));
  };
  // A QCoro task starts running as soon as it is called, so the push has already happened when
  // this line returns and the next one can read the dialog as the current route.
  auto answer = toFuture(ask(nav, makeCard("confirm")));
  Route* dialog = nav->currentRoute();
  ASSERT_EQ(dialog->page()->objectName(), "confirm");
  EXPECT_EQ(Route::of(find<QWidget>(window.get(), "confirmDialog")), dialog) << "the name keys the route's host";
  EXPECT_EQ(dialog->state(), RouteState::Pushing);
  nav->finishAnimations();
  EXPECT_EQ(dialog->state(), RouteState::Idle);

  // Taken before the pop, as the last checks read it after the dialog has left the stack.
  const Future<RouteResult> completed = dialog->completed();
  ASSERT_TRUE(nav->pop(true));
  // The result is there at the pop; the route stays until its closing
  // transition has run.
  EXPECT_EQ(dialog->state(), RouteState::Popping);
  EXPECT_TRUE(dialog->popped().isFinished());
  EXPECT_FALSE(completed.isFinished());
  // The bool travels as an untyped RouteResult, is cast back by push<bool>() and only then resumes
  // the coroutine.
  EXPECT_EQ(waitFor(answer), std::optional<bool>(true));

  nav->finishAnimations();
  ASSERT_TRUE(completed.isFinished());
  EXPECT_EQ(std::any_cast<bool>(completed.result()), true);

  // No value, and the last route is never popped.
  auto second = nav->push<bool>(makeDialogRoute(makeCard("again")));
  ASSERT_TRUE(nav->pop());
  // pop() without an argument passes an empty result, which the typed future turns into nullopt
  // rather than false. A caller can therefore tell a dismissal from a refusal.
  EXPECT_EQ(waitFor(second), std::nullopt);
  // Only active routes count here. The dialog just popped may still be closing, yet that does not
  // make home poppable.
  EXPECT_FALSE(nav->pop());
  EXPECT_FALSE(waitFor(nav->maybePop()));
  EXPECT_EQ(nav->currentRoute()->page()->objectName(), "home");
}

// Dialogs and pages react differently to reduced motion. A dialog gets no transition, so push and
// pop reach their final states within the call; a page still spends its time in Pushing but stays
// in place.
TEST_F(NavigatorTest, ReduceMotionSkipsDialogTransitionsButKeepsPageTiming) {
  setReduceMotion(true);
  pushHome();
  Route* dialog = pushRoute(makeDialogRoute(makeCard("card")));
  EXPECT_EQ(dialog->state(), RouteState::Idle);
  ASSERT_TRUE(nav->pop());
  EXPECT_EQ(dialog->state(), RouteState::Disposed);

  // A page keeps its 300 ms but does not move.
  Route* page = pushRoute(fadeThrough(makePage("next")));
  EXPECT_EQ(page->state(), RouteState::Pushing);
  // Checked in the middle of the push: a sliding page would start a full width to the side, so
  // filling the navigator already shows that only the movement was dropped.
  EXPECT_EQ(page->frame()->geometry(), nav->rect());
  nav->finishAnimations();
  EXPECT_EQ(page->state(), RouteState::Idle);
}

// The pop itself succeeds with whatever it is given. The mismatch appears later, when
// typedResult() casts the QString to bool; the exception is stored in the future and thrown again
// by waitFor().
TEST_F(NavigatorTest, WrongResultTypeFailsTheTypedFuture) {
  pushHome();
  auto typed = nav->push<bool>(makeDialogRoute(makeCard("card")));
  nav->pop(QStringLiteral("not a bool"));
  EXPECT_THROW(waitFor(typed), std::bad_any_cast);
}

// ---- Pop guards ------------------------------------------------------------

TEST_F(NavigatorTest, PopGuardsDecideAPolitePop) {
  setReduceMotion(true);
  pushHome();
  Route* dialog = pushRoute(makeDialogRoute(makeCard("card")));

  // A refusing guard keeps the route; pop() itself ignores guards.
  bool allow = false;
  // The guard holds `allow` by reference, so the same guard refuses now and agrees after the
  // variable is changed below.
  const quint64 sync = dialog->addPopGuard([&] { return makeReadyFuture(allow); });
  EXPECT_FALSE(waitFor(nav->maybePop()));
  EXPECT_TRUE(dialog->isCurrent());

  // An asynchronous guard is awaited; the pop happens once it agrees.
  allow = true;
  Promise<bool> decision;
  // Now two guards are installed. The first agrees at once, so the pop hangs on this one until the
  // promise is given its value.
  dialog->addPopGuard([&] { return decision.future(); });
  const auto dialogPopped = dialog->popped();
  auto asked = nav->maybePop(7);
  // Gives a pop that wrongly ignored the pending guard the chance to happen before the checks.
  pumpEvents();
  EXPECT_FALSE(asked.isFinished());
  EXPECT_TRUE(dialog->isCurrent());
  decision.setValue(true);
  EXPECT_TRUE(waitFor(asked));
  // The result passed to maybePop() is kept while the guards are awaited and handed to the route
  // only at the pop.
  EXPECT_EQ(std::any_cast<int>(waitFor(dialogPopped)), 7);

  // A guard that fails refuses (and is reported, not lost).
  Route* second = pushRoute(makeDialogRoute(makeCard("second")));
  QStringList reported;
  // The reporter writes to a local list, so the previous one has to be put back before this test
  // returns.
  auto previous = setFailureReporter([&](const QString& label, std::exception_ptr) { reported << label; });
  // Throws instead of returning a failed future, so the navigator has to cope with a guard that
  // never produces a future at all.
  second->addPopGuard([]() -> Future<bool> { throw std::runtime_error("boom"); });
  EXPECT_FALSE(waitFor(nav->maybePop()));
  EXPECT_TRUE(second->isCurrent());
  EXPECT_EQ(reported.size(), 1);
  setFailureReporter(previous);
  (void)sync;
}

// A polite pop belongs to the route that was current when it was asked for. If another route has
// covered it by the time the guard agrees, neither may be popped: the newcomer was never asked,
// and the older one is no longer on top.
TEST_F(NavigatorTest, PolitePopIsDroppedWhenTheStackChangedMeanwhile) {
  setReduceMotion(true);
  pushHome();
  Route* lower = pushRoute(makeDialogRoute(makeCard("lower")));
  Promise<bool> decision;
  lower->addPopGuard([&] { return decision.future(); });
  auto asked = nav->maybePop();
  Route* upper = pushRoute(makeDialogRoute(makeCard("upper")));
  decision.setValue(true);
  EXPECT_FALSE(waitFor(asked));
  EXPECT_TRUE(upper->isCurrent());
  EXPECT_TRUE(lower->isActive());
}

TEST_F(NavigatorTest, GuardOwnedByAWidgetGoesWithIt) {
  setReduceMotion(true);
  pushHome();
  Route* dialog = pushRoute(makeDialogRoute(makeCard("card")));
  auto* owner = new QObject;
  // The second argument ties the guard's life to an object. Once that object is deleted the guard
  // no longer counts, so the same request that was refused now succeeds.
  dialog->addPopGuard([] { return makeReadyFuture(false); }, owner);
  EXPECT_FALSE(waitFor(nav->maybePop()));
  delete owner;
  EXPECT_TRUE(waitFor(nav->maybePop()));
}

// ---- Input and focus ---------------------------------------------------------

TEST_F(NavigatorTest, CoveredRouteTakesNoInputAndGetsFocusBack) {
  setReduceMotion(true);
  pushHome();
  auto* homeField = find<QLineEdit>(window.get(), "homeField");
  auto* homeField2 = find<QLineEdit>(window.get(), "homeField2");
  int shortcutHits = 0;
  // A QShortcut reacts in its whole window by default, not just while homeField has focus. A
  // dialog in the same window would therefore not silence it by taking focus alone; the navigator
  // has to stop it.
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), homeField);
  QObject::connect(shortcut, &QShortcut::activated, [&] { ++shortcutHits; });
  int pageEscapes = 0;
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), homeField);
  QObject::connect(escape, &QShortcut::activated, [&] { ++pageEscapes; });
  homeField->setFocus();
  // With a null widget QTest sends the key to whatever has focus, as a real keyboard would. The
  // same form is used below wherever the receiver is part of what is checked.
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_K, Qt::ControlModifier);
  ASSERT_EQ(shortcutHits, 1) << "the shortcut works while nothing covers the page";

  // The dialog chooses its own first focus before it is shown.
  QWidget* card = makeCard("card");
  auto* cardField2 = find<QLineEdit>(card, "cardField2");
  cardField2->setFocus();
  Route* dialog = pushRoute(makeDialogRoute(card, {.barrierDismissible = false}));
  // The field the card chose before it was shown wins over the card's first field.
  EXPECT_EQ(focus(), cardField2);

  // Keys, shortcuts and clicks meant for the page do not reach it.
  QTest::keyClicks(homeField, "abc");
  // The keys were sent straight to the covered field, past the focus, so an empty text shows that
  // they are stopped at the page and not merely directed elsewhere.
  EXPECT_EQ(homeField->text(), "");
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(shortcutHits, 1);
  clickAt(window.get(), centreOf(homeField, window.get()));
  // The click lands on the dialog's barrier above the field. It must neither focus the page nor
  // take focus away from the card.
  EXPECT_EQ(focus(), cardField2);
  EXPECT_TRUE(dialog->isCurrent());

  // Tab stays inside the dialog.
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
  // The card's focus chain is closed: Tab from cardField2 wraps to cardField instead of going on
  // to the page, and the next Tab returns.
  EXPECT_EQ(focus(), find<QLineEdit>(card, "cardField"));
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
  EXPECT_EQ(focus(), cardField2);

  // Typing goes to the dialog.
  QTest::keyClicks(static_cast<QWidget*>(nullptr), "ok");
  EXPECT_EQ(cardField2->text(), "ok");

  // The page's own Escape shortcut does not steal the dialog's Escape.
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Escape);
  EXPECT_EQ(pageEscapes, 0);
  EXPECT_TRUE(dialog->isCurrent()) << "not dismissible";

  // Focus comes back to the page's field once the dialog is gone.
  nav->pop();
  EXPECT_EQ(focus(), homeField);
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(shortcutHits, 2);

  // A covered page that grabs focus programmatically is sent back to the
  // dialog, and gets its choice when it is uncovered.
  Route* other = pushRoute(makeDialogRoute(makeCard("other")));
  const auto otherDone = other->completed();
  homeField2->setFocus();
  // The covered page's request is not lost. It replaces homeField as the widget to restore, which
  // is why homeField2 gets the focus after Escape below.
  EXPECT_EQ(Route::of(focus()), other);

  // Escape closes the (dismissible) dialog even though the page has an
  // Escape shortcut of its own, which stays silent.
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Escape);
  EXPECT_TRUE(otherDone.isFinished());
  EXPECT_EQ(pageEscapes, 0);
  EXPECT_EQ(focus(), homeField2);
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Escape);
  EXPECT_EQ(pageEscapes, 1) << "the page's shortcut works once nothing covers it";

  Route* removed = pushRoute(makeDialogRoute(makeCard("removed")));
  EXPECT_EQ(Route::of(focus()), removed);
  // Removed at once, without its animation, it gives the focus back as a pop
  // does, not to the first field of the page beneath it.
  nav->removeRoute(removed);
  EXPECT_EQ(focus(), homeField2);
}

// One barrier click and its outcome. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores; PrintTo makes a failure show it instead of
// raw bytes.
struct BarrierCase {
  const char* name;
  bool dismissible;
  bool clickInside;
  bool expectPopped;
  friend void PrintTo(const BarrierCase& c, std::ostream* os) { *os << c.name; }
};

class BarrierTest : public NavigatorTest, public ::testing::WithParamInterface<BarrierCase> {};

TEST_P(BarrierTest, ClickOnTheBarrier) {
  const BarrierCase& c = GetParam();
  setReduceMotion(true);
  pushHome();
  QWidget* card = makeCard("card");
  // Keeps just the future, since a successful click takes the route away.
  const auto popped = pushRoute(makeDialogRoute(card, {.barrierDismissible = c.dismissible}))->popped();
  // The card sits in the middle of the window, so a point near the corner hits the barrier and not
  // the card.
  const QPoint at = c.clickInside ? centreOf(card, window.get()) : QPoint(10, 10);
  clickAt(window.get(), at);
  // A barrier click goes through the pop guards, which may answer later than the click, so the
  // events are run before the outcome is read.
  pumpEvents();
  EXPECT_EQ(popped.isFinished(), c.expectPopped);
  if (c.expectPopped) {
    // Dismissing is not an answer: the future completes, but empty.
    EXPECT_FALSE(waitFor(popped).has_value());
  }
}

// The values follow the struct's order. The second case shows that a click on the card does not
// count as a click on the barrier, even when the barrier may dismiss.
INSTANTIATE_TEST_SUITE_P(Barrier, BarrierTest,
                         ::testing::Values(BarrierCase{"dismissibleOutside", true, false, true},
                                           BarrierCase{"dismissibleInside", true, true, false},
                                           BarrierCase{"fixedOutside", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NavigatorTest, BarrierTapAsksThePopGuards) {
  setReduceMotion(true);
  pushHome();
  Route* dialog = pushRoute(makeDialogRoute(makeCard("card")));
  const auto popped = dialog->popped();
  bool busy = true;
  // Reads `busy` at the moment of asking: the first click is refused and leaves the dialog
  // current, while the same click after the change closes it.
  dialog->addPopGuard([&] { return makeReadyFuture(!busy); });
  clickAt(window.get(), QPoint(5, 5));
  pumpEvents();
  EXPECT_TRUE(dialog->isCurrent());
  busy = false;
  clickAt(window.get(), QPoint(5, 5));
  pumpEvents();
  EXPECT_TRUE(popped.isFinished());
}

// One key press and whether it may close the dialog. `repeat` marks a press generated by holding
// the key down.
struct EscapeCase {
  const char* name;
  bool dismissible;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  bool repeat;
  bool expectPopped;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class EscapeTest : public NavigatorTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapeTest, CancelKeys) {
  const EscapeCase& c = GetParam();
  setReduceMotion(true);
  pushHome();
  QWidget* card = makeCard("card");
  const auto popped = pushRoute(makeDialogRoute(card, {.barrierDismissible = c.dismissible}))->popped();
  find<QLineEdit>(card, "cardField")->setFocus();
  // Built by hand because QTest::keyClick() cannot mark a press as an auto-repeat. Sent directly,
  // it also skips shortcut matching and starts at the focused field; if the field ignores it, Qt
  // offers it to the parents in turn.
  QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, QString(), c.repeat);
  QApplication::sendEvent(focus(), &press);
  pumpEvents();
  EXPECT_EQ(popped.isFinished(), c.expectPopped);
  // The page underneath never closes on a cancel key.
  EXPECT_EQ(nav->routes().front()->state(), RouteState::Idle);
}

// Escape counts only without modifiers, and the period only with Control. An auto-repeated Escape
// does not pop, so holding the key cannot close one route after another.
INSTANTIATE_TEST_SUITE_P(
    Escape, EscapeTest,
    ::testing::Values(EscapeCase{"escape", true, Qt::Key_Escape, Qt::NoModifier, false, true},
                      EscapeCase{"ctrlPeriod", true, Qt::Key_Period, Qt::ControlModifier, false, true},
                      EscapeCase{"repeatIsSwallowed", true, Qt::Key_Escape, Qt::NoModifier, true, false},
                      EscapeCase{"shiftEscape", true, Qt::Key_Escape, Qt::ShiftModifier, false, false},
                      EscapeCase{"altPeriod", true, Qt::Key_Period, Qt::AltModifier, false, false},
                      EscapeCase{"notDismissible", false, Qt::Key_Escape, Qt::NoModifier, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Stack operations ----------------------------------------------------------

TEST_F(NavigatorTest, RemovedReplacedAndDroppedRoutesCompleteEmpty) {
  // The stack starts as home, b, c, d, all arrived. The steps below build on one another, so their
  // order matters.
  Route* home = pushHome();
  auto pushPage = [this](const char* name) { return pushRoute(fadeThrough(makePage(name))); };
  Route* b = pushPage("b");
  Route* c = pushPage("c");
  Route* d = pushPage("d");
  nav->finishAnimations();
  const Future<RouteResult> fb = b->popped(), fbDone = b->completed(), fc = c->popped(), fd = d->popped(),
                            fhome = home->popped();

  // Takes a route out of the middle. There is no transition to wait for, so completed() is
  // finished together with popped().
  nav->removeRoute(b);
  EXPECT_FALSE(waitFor(fb).has_value());
  EXPECT_FALSE(waitFor(fbDone).has_value());

  auto replacement = fadeThrough(makePage("c2"));
  // The raw pointer is read before the move, which leaves `replacement` empty.
  Route* c2 = replacement.get();
  const auto fc2 = nav->replace(c, std::move(replacement));
  EXPECT_FALSE(waitFor(fc).has_value());
  EXPECT_TRUE(d->isCurrent());
  EXPECT_EQ(nav->routes().size(), 3u);
  // Without b the stack was home, c, d; c2 takes over c's index 1 and d stays on top, so the
  // current route does not change.
  EXPECT_EQ(nav->routes()[1], c2);

  // The predicate is tried on the current route before a pop: d fails and is popped, c2 fails and
  // is popped, home matches and stays. The popped two remain in routes() until their transitions
  // end, hence the size check after finishAnimations().
  nav->popUntil([](const Route& r) { return r.isFirst(); });
  EXPECT_FALSE(waitFor(fd).has_value());
  EXPECT_FALSE(waitFor(fc2).has_value());
  EXPECT_TRUE(home->isCurrent());
  nav->finishAnimations();
  EXPECT_EQ(nav->routes().size(), 1u);

  // pushReplacement: the old route completes with the given result at once
  // and stays beneath the new one until it has arrived.
  Route* e = pushPage("e");
  nav->finishAnimations();
  const auto fe = e->popped(), feDone = e->completed();
  Route* f = pushRoute(fadeThrough(makePage("f")));
  // f is removed while it is still arriving. The route below must become current at once and not
  // wait for a transition that will never end.
  nav->removeRoute(f);
  EXPECT_TRUE(e->isCurrent());
  auto g = fadeThrough(makePage("g"));
  Route* gr = g.get();
  nav->pushReplacement(std::move(g), 42);
  EXPECT_EQ(std::any_cast<int>(waitFor(fe)), 42);
  EXPECT_EQ(e->state(), RouteState::Popping);
  EXPECT_FALSE(feDone.isFinished());
  nav->finishAnimations();
  EXPECT_TRUE(feDone.isFinished());
  EXPECT_TRUE(gr->isCurrent());

  // pushAndRemoveUntil with nothing to keep clears everything below.
  auto unlock = makePageRoute(makePage("unlock"), {.duration = 0ms, .reverseDuration = 0ms});
  Route* unlockRoute = unlock.get();
  // The new page has zero durations and so arrives within the call. Nothing has to stay beneath it
  // for a transition, and the stack is down to one route without finishAnimations().
  nav->pushAndRemoveUntil(std::move(unlock), [](const Route&) { return false; });
  EXPECT_FALSE(waitFor(fhome).has_value());
  ASSERT_EQ(nav->routes().size(), 1u);
  EXPECT_EQ(nav->routes().front(), unlockRoute);
  EXPECT_EQ(unlockRoute->state(), RouteState::Idle);

  // Routes still on a navigator that goes away complete empty too.
  Route* dialog = pushRoute(makeDialogRoute(makeCard("card")));
  const auto fdialog = dialog->popped(), fdialogDone = dialog->completed(), funlock = unlockRoute->popped();
  delete nav;
  // The fixture's pointer would otherwise keep naming the deleted navigator.
  nav = nullptr;
  EXPECT_FALSE(waitFor(fdialog).has_value());
  EXPECT_TRUE(fdialogDone.isFinished());
  EXPECT_FALSE(waitFor(funlock).has_value());
}

TEST_F(NavigatorTest, OpaquePagesHideWhatTheyCoverAndMoveItAside) {
  Route* home = pushHome();
  // Two widgets matter here: the frame is what a transition moves, while its parent, the host, is
  // what gets hidden.
  QWidget* homeHost = home->frame()->parentWidget();
  Route* dialog = pushRoute(makeDialogRoute(makeCard("card")));
  const auto dialogDone = dialog->completed();
  nav->finishAnimations();
  EXPECT_TRUE(homeHost->isVisible()) << "a dialog leaves the page beneath painted";
  EXPECT_EQ(home->frame()->geometry(), nav->rect()) << "and in place";

  // While the dialog leaves, clicks already reach the page.
  nav->pop();
  // Still on screen but no longer active, so input already belongs to home.
  EXPECT_EQ(dialog->state(), RouteState::Popping);
  auto* field2 = find<QLineEdit>(window.get(), "homeField2");
  clickAt(window.get(), centreOf(field2, window.get()));
  EXPECT_EQ(focus(), field2);
  nav->finishAnimations();
  EXPECT_TRUE(dialogDone.isFinished());

  const auto nextDone = pushRoute(fadeThrough(makePage("next")))->completed();
  EXPECT_TRUE(homeHost->isVisible()) << "visible while the new page slides in";
  nav->finishAnimations();
  EXPECT_FALSE(homeHost->isVisible());
  // The covered page rests a third of the width to the left. Widget geometry is in whole pixels,
  // hence the tolerance of one.
  EXPECT_NEAR(home->frame()->geometry().left(), -nav->width() / 3.0, 1.0) << "moved aside with the page on top";

  nav->pop();
  EXPECT_TRUE(homeHost->isVisible()) << "shown again as soon as the page on top starts leaving";
  EXPECT_TRUE(home->isCurrent());
  nav->finishAnimations();
  EXPECT_EQ(home->frame()->geometry(), nav->rect());
  EXPECT_TRUE(nextDone.isFinished());
}

// ---- Sheets ------------------------------------------------------------------

struct DragCase {
  // Distance and duration together set the speed of the drag, so a case can test how far or how
  // fast the sheet was pulled.
  const char* name;
  int distance;  // px downwards
  int duration;  // ms
  bool expectClosed;
  friend void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }
};

class SheetDragTest : public NavigatorTest, public ::testing::WithParamInterface<DragCase> {};

TEST_P(SheetDragTest, DragDown) {
  const DragCase& c = GetParam();
  setReduceMotion(true);
  pushHome();
  // The 252 px of content and the 48 px handle area give a frame of 300 px, which puts half its
  // height at 150.
  QWidget* content = makeCard("sheet", QSize(400, 252));
  auto* route = pushRoute(makeBottomSheetRoute(content, {.showDragHandle = true}));
  const auto popped = route->popped();
  QWidget* frame = route->frame();
  ASSERT_EQ(frame->height(), 300) << "content plus the handle area";
  EXPECT_EQ(frame->geometry().bottom(), nav->rect().bottom());

  // 10 px from the top lies within the 48 px handle area.
  const QPoint start(frame->width() / 2, 10);
  // Global positions are worked out from where the frame stood at the start. Mapping through the
  // moving frame would add its own movement to the pointer's.
  const QPoint origin = frame->mapToGlobal(QPoint(0, 0));  // the frame moves while dragged
  auto send = [&](QEvent::Type type, QPoint pos, quint64 time) {
    QMouseEvent ev(type, pos, origin + pos, Qt::LeftButton,
                   type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    // The event's time comes from the case, so the drag speed does not depend on how fast the test
    // runs.
    ev.setTimestamp(time);
    QApplication::sendEvent(frame, &ev);
  };
  quint64 time = 1000;
  send(QEvent::MouseButtonPress, start, time);
  // Even steps keep the speed constant: 90 px in 900 ms becomes 9 px every 90 ms. The release
  // repeats the last move's position and time, so no pause slows a fling.
  const int steps = 10;
  for (int i = 1; i <= steps; ++i)
    send(QEvent::MouseMove, start + QPoint(0, c.distance * i / steps), time + c.duration * i / steps);
  send(QEvent::MouseButtonRelease, start + QPoint(0, c.distance), time + c.duration);
  EXPECT_EQ(popped.isFinished(), c.expectClosed);
  if (!c.expectClosed) {
    // A drag that does not close puts the sheet back fully open, flush with the bottom edge.
    EXPECT_EQ(route->animation().value(), 1.0);
    EXPECT_EQ(frame->geometry().bottom(), nav->rect().bottom());
  }
}

// Against the 150 px half, 90 px at 0.1 px/ms settles back and 160 px at the same speed closes. 40
// px falls far short of half but moves at 2 px/ms, so speed alone closes the sheet.
INSTANTIATE_TEST_SUITE_P(Sheet, SheetDragTest,
                         ::testing::Values(DragCase{"shortSlowDragSettles", 90, 900, false},
                                           DragCase{"pastHalfCloses", 160, 1600, true},
                                           DragCase{"flingCloses", 40, 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Nesting and scopes --------------------------------------------------------

struct Section {
  // The test compares the object's address, not this value.
  int id = 0;
};

// Builds a chain from the root navigator through a shell page and an inner navigator down to a
// label, with a Section attached to the shell. The lookups start at different points of that chain
// and go upwards.
TEST_F(NavigatorTest, NestedNavigatorsAndScopesAreFoundUpTheTree) {
  setReduceMotion(true);
  auto* shell = new QWidget;
  auto* layout = new QVBoxLayout(shell);
  auto* inner = new Navigator;
  layout->addWidget(inner);
  Section section{3};
  // The scope is given a pointer to a local, and the lookup below has to return that same pointer,
  // so the section must live as long as it is looked up.
  Scope<Section>::provide(shell, &section);
  Route* shellRoute = pushRoute(fadeThrough(shell));

  auto* label = new QLabel("item");
  auto innerPage = fadeThrough(label);
  Route* innerRoute = innerPage.get();
  inner->push(std::move(innerPage));

  EXPECT_EQ(Navigator::of(label), inner);
  EXPECT_EQ(Navigator::of(label, true), nav);
  EXPECT_EQ(Navigator::of(inner), inner);
  EXPECT_TRUE(nav->isRootNavigator());
  EXPECT_FALSE(inner->isRootNavigator());
  EXPECT_EQ(Route::of(label), innerRoute);
  // A navigator is its own answer to Navigator::of(), but Route::of() gives the route that
  // contains it, not one that it holds.
  EXPECT_EQ(Route::of(inner), shellRoute);
  EXPECT_EQ(Scope<Section>::of(label), &section);
  EXPECT_EQ(Scope<Navigator>::of(label), inner);
  // The root navigator sits above the shell, and what a descendant provides is not visible from
  // there.
  EXPECT_EQ(Scope<Section>::of(nav), nullptr);

  // A dialog on the root navigator covers the inner route too, although
  // it is still the current route of its own navigator.
  pushRoute(makeDialogRoute(makeCard("card")));
  // Being current is decided within one navigator, so it does not tell whether a widget can take
  // input. The input block also accounts for what covers it from an outer navigator.
  EXPECT_TRUE(innerRoute->isCurrent());
  EXPECT_TRUE(InputBlock::isBlocked(label));
  nav->pop();
  EXPECT_FALSE(InputBlock::isBlocked(label));
}

// ---- Transitions ---------------------------------------------------------------

TEST(TransitionTest, DialogPageAndPopupMotion) {
  // Round sizes keep the expected offsets easy to work out: 400 wide for the sideways moves, 200
  // high for the rise.
  const QSize size(400, 200);
  // Builds the values for a route t of the way in. With `reverse` the route is leaving, and t then
  // runs from 1 down to 0.
  auto at = [&](double t, bool reverse = false) {
    TransitionValues v;
    v.primary = t;
    v.primaryReverse = reverse;
    v.pageSize = size;
    return v;
  };
  // Centred dialog: from 97 % and transparent to full size and opaque.
  PageTransform start = dialogTransition(at(0.0), false);
  EXPECT_DOUBLE_EQ(start.scale, 0.97);
  EXPECT_DOUBLE_EQ(start.opacity, 0.0);
  EXPECT_TRUE(dialogTransition(at(1.0), false).isIdentity());
  // Closing fades with ease-in-cubic, so it is still mostly visible.
  EXPECT_NEAR(dialogTransition(at(0.5, true), false).opacity, curves::easeInCubic().transform(0.5), 1e-9);
  // The same t gives a different opacity in each direction: at the halfway point a closing dialog
  // is fainter than an opening one.
  EXPECT_LT(dialogTransition(at(0.5, true), false).opacity, dialogTransition(at(0.5), false).opacity);
  // From the bottom: 30 % of its height lower, no scaling.
  PageTransform rise = dialogTransition(at(0.0), true);
  // 30 % of the 200 px height.
  EXPECT_DOUBLE_EQ(rise.offset.y(), 60.0);
  EXPECT_DOUBLE_EQ(rise.scale, 1.0);
  // Reduce motion: the dialog as it is from the first frame.
  TransitionValues reduced = at(0.0);
  reduced.reduceMotion = true;
  EXPECT_TRUE(dialogTransition(reduced, false).isIdentity());

  // Page: in from the trailing edge; the covered page moves a third aside.
  EXPECT_DOUBLE_EQ(slidePageTransition(at(0.0)).offset.x(), 400.0);
  EXPECT_DOUBLE_EQ(slidePageTransition(at(1.0)).offset.x(), 0.0);
  TransitionValues covered = at(1.0);
  covered.secondary = 1.0;
  // `primary` at 1 means the page itself has arrived, and `secondary` at 1 that the page above it
  // has too. A third of 400 px to the left is about -133.3.
  EXPECT_NEAR(slidePageTransition(covered).offset.x(), -400.0 / 3, 1e-9);
  reduced.secondary = 1.0;
  // With primary at 0 and secondary at 1 both movements would normally apply; reduced motion has
  // to cancel the two of them.
  EXPECT_TRUE(slidePageTransition(reduced).isIdentity());

  // Curves keep their ends; the flipped curve mirrors.
  for (const Curve* c : {&curves::easeOutCubic(), &curves::fastEaseInToSlowEaseOut(), &curves::decelerate()}) {
    // Compared exactly, because a finished transition has to land on its end value without a
    // remainder.
    EXPECT_EQ(c->transform(0.0), 0.0);
    EXPECT_EQ(c->transform(1.0), 1.0);
    // A flipped curve at 0.3 is one minus the original at 0.7, which is the same motion played
    // backwards.
    EXPECT_NEAR(c->flipped().transform(0.3), 1.0 - c->transform(0.7), 1e-9);
  }
  // More than half the way is covered in the first fifth of the time.
  EXPECT_NEAR(curves::fastEaseInToSlowEaseOut().transform(0.198), 0.541, 1e-3);
}

TEST(PopupPlacementTest, OpensTowardsTheRoomierSideAndStaysInside) {
  const QRect area(0, 0, 800, 600);
  // More room below: below the anchor, right edges aligned.
  PopupPlacement p = placePopup(area, QRect(500, 100, 100, 30), QSize(200, 150), true);
  // The anchor ends at y 130, which leaves 470 px below against 100 above.
  EXPECT_TRUE(p.below);
  // The anchor's right edge is at 600, so a 200 px popup starts at 400. A 6 px gap below 130 gives
  // the top of 136.
  EXPECT_EQ(p.rect, QRect(400, 136, 200, 150));
  // A tie opens above.
  p = placePopup(area, QRect(10, 285, 40, 30), QSize(200, 150), false);
  // The anchor spans 285 to 315, which leaves exactly 285 px on both sides.
  EXPECT_FALSE(p.below);
  // With the last argument false the left edges line up, so x stays at 10.
  EXPECT_EQ(p.rect, QRect(10, 285 - 6 - 150, 200, 150));
  // Too tall: capped by the room on its side; pushed in from the edges.
  p = placePopup(area, QRect(795, 500, 10, 10), QSize(300, 900), true);
  EXPECT_FALSE(p.below);
  // Above the anchor the popup must end 6 px before 500 and keep 8 px from the area's edge, so the
  // 900 px asked for shrink to the 486 between 8 and 494.
  EXPECT_EQ(p.rect.top(), 8);
  // QRect::bottom() and right() name the last pixel inside, so one is added to get the edge.
  EXPECT_EQ(p.rect.bottom() + 1, 494);
  // Lining up with the anchor would put the right edge at 805; it is pushed back to 8 px inside
  // the 800 px area.
  EXPECT_EQ(p.rect.right() + 1, 792);
}

}  // namespace
}  // namespace orlimar::engine
