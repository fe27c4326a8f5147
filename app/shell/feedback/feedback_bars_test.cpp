/*
 * Drives snack bars, undo bars, status lines, owned failure reports and scroll-to-reveal, then
 * checks what is on screen and why a bar closed. Tests post with a widget as context, home in
 * nearly all of them, and then move time by hand: advance runs the test clock, frame runs a frame,
 * flush and pumpEvents deliver queued work. Bars are looked up through the messenger's current
 * handle, so a lookup sees the bar in front of the queue and not those waiting. The order of these
 * steps matters, because several checks sit deliberately between two of them to catch an
 * intermediate state.
 */
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/testkit/kit_feedback_test_support.h"
#include "shell/feedback/reveal_feedback.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/undo_bar.h"

#include <QScrollArea>
#include <QScrollBar>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using kittest::KitTest;

// Helpers ask the messenger for its current bar at each call and keep no pointer, so after a close
// they follow the next bar in the queue.
class BarsTest : public KitTest {
 protected:
  SnackMessenger* messenger() { return SnackMessenger::of(home); }
  // Takes the first FeedbackMessage that findChild meets under the bar. An empty result means no
  // bar, a bar without such a child, or an empty message.
  QString currentMessage() {
    QWidget* bar = messenger()->current().widget();
    if (!bar) return {};
    if (auto* m = bar->findChild<FeedbackMessage*>()) return m->message();
    return {};
  }
  // Null means either no current bar or no child with this object name and type. Pass T to look
  // for something other than a button.
  template<typename T = QAbstractButton>
  T* inCurrent(const char* name) {
    QWidget* bar = messenger()->current().widget();
    return bar ? bar->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }
  // The status line inside the current undo bar, or empty.
  QString statusLine() {
    QWidget* bar = messenger()->current().widget();
    // Goes by object name, so another FeedbackMessage in the bar is not taken for the status line.
    auto* line = bar ? bar->findChild<FeedbackMessage*>(QStringLiteral("vault-undo-status")) : nullptr;
    return line ? line->message() : QString();
  }
};

// ---- Snack bars ------------------------------------------------------------------------------

struct TimingCase {
  // Becomes the last part of the generated test name, so it must be unique within the list and
  // made of characters GoogleTest accepts there, such as letters and digits.
  const char* name;
  VaultFeedbackTone tone;
  // True gives the request an Undo action; the table expects that to switch the time-out off.
  bool action;
  std::chrono::milliseconds stays;  // 0: until closed
};

class SnackTimingTest : public BarsTest, public ::testing::WithParamInterface<TimingCase> {};

// Checks both sides of the deadline: in a 4000 ms row the bar must still be up at 3999 ms, and one
// more millisecond must finish closed() with timeout. The row with 0 takes the early return after
// ten minutes on the test clock.
TEST_P(SnackTimingTest, closesAfterItsDisplayTime) {
  const TimingCase& c = GetParam();
  VaultSnackRequest request;
  request.tone = c.tone;
  if (c.action) request.action = SnackAction{QStringLiteral("Undo"), [] {}};
  SnackBarHandle bar = showVaultSnack(home, QStringLiteral("Saved"), request);
  engine::testkit::pumpEvents();
  ASSERT_TRUE(bar.isOnScreen());
  if (c.stays == 0ms) {
    advance(600s);
    EXPECT_TRUE(bar.isOnScreen());
    return;
  }
  advance(c.stays - 1ms);
  EXPECT_TRUE(bar.isOnScreen());
  advance(1ms);
  // Fatal on failure, so that result() is read only from a close that has finished.
  ASSERT_TRUE(bar.closed().isFinished());
  EXPECT_EQ(bar.closed().result(), SnackClosedReason::timeout);
}

// The fourth row differs from the first in nothing but the action, so it shows that the action
// alone turns 4000 ms into no time-out. The lambda makes the row's name part of the test's name,
// which tells a failing tone apart in the output.
INSTANTIATE_TEST_SUITE_P(Tones, SnackTimingTest,
                         ::testing::Values(TimingCase{"neutral", VaultFeedbackTone::neutral, false, 4000ms},
                                           TimingCase{"success", VaultFeedbackTone::success, false, 4000ms},
                                           TimingCase{"error", VaultFeedbackTone::error, false, 8000ms},
                                           TimingCase{"withAction", VaultFeedbackTone::neutral, true, 0ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A single advance by the neutral display time ends the first bar and also brings up the second,
// with no further pump between.
TEST_F(BarsTest, aSecondBarWaitsBehindTheFirst) {
  SnackBarHandle first = showVaultSnack(home, QStringLiteral("first"));
  SnackBarHandle second = showVaultSnack(home, QStringLiteral("second"));
  EXPECT_EQ(currentMessage(), QStringLiteral("first"));
  EXPECT_FALSE(second.isOnScreen());
  advance(4000ms);
  EXPECT_EQ(first.closed().result(), SnackClosedReason::timeout);
  EXPECT_EQ(currentMessage(), QStringLiteral("second"));
}

// The error bar's own button must report dismiss, which keeps a deliberate close apart from the
// timeout of a bar left alone. The close is expected to be finished as soon as click() returns.
TEST_F(BarsTest, errorBarsCloseWithTheirButton) {
  SnackBarHandle bar = showVaultSnack(home, QStringLiteral("failed"), {.tone = VaultFeedbackTone::error});
  auto* close = inCurrent("vault-feedback-close");
  ASSERT_NE(close, nullptr);
  close->click();
  ASSERT_TRUE(bar.closed().isFinished());
  EXPECT_EQ(bar.closed().result(), SnackClosedReason::dismiss);
}

// Left, top and right stay at 15, 5 and 15, while the bottom is the inset plus 10, so 20 gives 30.
// With the bottom chrome claimed, the same inset gives 90, which is 60 more.
TEST_F(BarsTest, barMarginKeepsTheBottomInsetClearPlusTen) {
  EXPECT_EQ(feedbackBarMargin(20), QMargins(15, 5, 15, 30));
  EXPECT_EQ(feedbackBarMargin(0), QMargins(15, 5, 15, 10));
  claimBottomChrome(home, true);
  EXPECT_EQ(feedbackBarMargin(20).bottom(), 90);
  // The margin function takes no widget, so the claim reaches it through shared state; giving it
  // back keeps it out of later tests.
  claimBottomChrome(home, false);
}

TEST_F(BarsTest, theShellInsetsTakeTheirRoomFromMessagesOnTheirPageOnly) {
  SnackBarHandle bar = showVaultSnack(home, QStringLiteral("m"));
  QWidget* barWidget = bar.widget();
  // The baseline is measured before the inset exists, so the later checks need no fixed window
  // height.
  const double wide = feedbackAvailableHeight(barWidget);
  VaultFeedbackInsets::provide(home, 80);  // the compact shell's capsule
  EXPECT_DOUBLE_EQ(feedbackAvailableHeight(barWidget), wide - 80);
  // QRect::bottom() is top plus height minus one, hence the extra 1: a bar that ends flush with
  // the overlay gives a gap of 0.
  const int bottomGap = overlay->height() - barWidget->geometry().bottom() - 1;
  EXPECT_EQ(bottomGap, 10 + 80);
  // Another page on top: its bars ignore the shell's capsule.
  nav->push(engine::fadeThrough(new QWidget));
  // The page change has to be through before the height is read, since the inset of 80 counts only
  // while its own page is on top.
  settle();
  EXPECT_DOUBLE_EQ(feedbackAvailableHeight(barWidget), wide);
}

// Covers two shortages of room: sixty repeats of a sentence in a window 160 high must scroll, and
// a window 40 high must bring the body's limit down to 0, not below it.
TEST_F(BarsTest, aLongMessageScrollsInsideAHeightThatIsNeverNegative) {
  window->resize(800, 160);
  // The overlay is sized by hand along with the window, so the test does not depend on the resize
  // being passed on.
  overlay->setGeometry(window->rect());
  QString longText;
  for (int i = 0; i < 60; ++i) longText += QStringLiteral("A long failure message that wraps. ");
  SnackBarHandle bar = showVaultSnack(home, longText);
  frame();
  frame();
  auto* body = bar.widget()->findChild<FeedbackBody*>();
  ASSERT_NE(body, nullptr);
  EXPECT_LE(body->height(), std::max(0, static_cast<int>(feedbackAvailableHeight(body) - 30)));
  EXPECT_TRUE(body->isScrollable());
  // A scrollable body has to accept the focus, otherwise Page Down would not reach it and keyboard
  // users could not read the rest of the message.
  EXPECT_EQ(body->focusPolicy(), Qt::StrongFocus);
  body->setFocus();
  const int before = body->verticalScrollBar()->value();
  press(Qt::Key_PageDown);
  EXPECT_GT(body->verticalScrollBar()->value(), before);

  window->resize(800, 40);  // less room than the bar reserves
  overlay->setGeometry(window->rect());
  // Called directly instead of waiting for a frame, so the clamp is checked on its own.
  body->updateLimit();
  EXPECT_EQ(body->maximumHeight(), 0);
}

// The two edges differ in timing. The state must be true as soon as showVaultSnack returns, yet it
// must outlast the removal of the content by one frame. The recorded list also shows that nothing
// else is sent in between: one true, then one false.
TEST_F(BarsTest, feedbackStateTurnsTrueAtOnceAndFalseAFrameAfterTheLastBar) {
  FeedbackState* state = vaultFeedbackVisible(home);
  ASSERT_NE(state, nullptr);
  std::vector<bool> heard;
  auto sub = state->listen([&](bool v) { heard.push_back(v); });
  SnackBarHandle bar = showVaultSnack(home, QStringLiteral("m"));
  EXPECT_TRUE(state->value());
  frame();
  EXPECT_TRUE(state->value());  // the content is mounted
  // This reason skips the exit animation, so a flush is enough to take the content away.
  bar.close(SnackClosedReason::remove);
  flush();  // the content goes
  EXPECT_TRUE(state->value());
  frame();
  EXPECT_FALSE(state->value());
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

// A messenger provided on the pushed page shadows the one at home. The bar posted from viewer must
// count in the page's own state and lie inside viewer, while home's state stays false.
TEST_F(BarsTest, aRouteWithItsOwnMessengerCountsItsOwnBars) {
  auto* viewer = new QWidget;
  // Has to come before the message is posted, because the messenger is looked up from the context
  // widget at that moment.
  SnackMessenger* own = SnackMessenger::provide(viewer);
  nav->push(engine::fadeThrough(viewer));
  settle();
  showVaultSnack(viewer, QStringLiteral("inside the viewer"));
  EXPECT_TRUE(own->feedback().value());
  EXPECT_FALSE(vaultFeedbackVisible(home)->value());
  EXPECT_TRUE(viewer->isAncestorOf(own->current().widget()));
}

// ---- Undo bar and status line -------------------------------------------------------------------

TEST_F(BarsTest, undoRunsOnceAndReportsItsReason) {
  int undone = 0;
  SnackBarHandle bar = showVaultUndoBar(
      messenger(), QStringLiteral("Undo"), [&] { ++undone; }, QStringLiteral("3 items deleted"));
  auto* undo = inCurrent("vault-undo-button");
  auto* close = inCurrent("vault-undo-close");
  ASSERT_TRUE(undo && close);
  // Three clicks arrive before any queued work runs. The first one decides: the callback runs once
  // and the reason stays action, although the close button was clicked last.
  undo->click();
  undo->click();
  close->click();
  // Runs whatever the clicks have queued, so a second undo waiting there would show up in the
  // count.
  clock.flush();
  engine::testkit::pumpEvents();
  EXPECT_EQ(undone, 1);
  ASSERT_TRUE(bar.closed().isFinished());
  EXPECT_EQ(bar.closed().result(), SnackClosedReason::action);

  // The counter carries on from the first bar, so a total that is still 1 shows that closing this
  // bar does not run its callback.
  SnackBarHandle second = showVaultUndoBar(
      messenger(), QStringLiteral("Undo"), [&] { ++undone; }, QStringLiteral("moved"));
  inCurrent("vault-undo-close")->click();
  clock.flush();
  engine::testkit::pumpEvents();
  EXPECT_EQ(second.closed().result(), SnackClosedReason::dismiss);
  EXPECT_EQ(undone, 1);
}

// Nearly ten minutes pass on the test clock without a time-out. A close() without a reason then
// reports hide, which differs from the dismiss of the bar's own close button.
TEST_F(BarsTest, anUndoBarStaysUntilClosed) {
  SnackBarHandle bar = showVaultUndoBar(
      messenger(), QStringLiteral("Undo"), [] {}, QStringLiteral("deleted"));
  advance(599s);
  EXPECT_TRUE(bar.isOnScreen());
  bar.close();  // the caller's undo window ended
  EXPECT_EQ(bar.closed().result(), SnackClosedReason::hide);
}

// One call has two outcomes. With no bar up, the status becomes a bar that currentMessage finds;
// with an undo bar in front it becomes a line inside that bar, and the queue length stays at 1.
TEST_F(BarsTest, statusGoesIntoTheVisibleUndoBarElseIntoABarOfItsOwn) {
  showVaultStatus(home, QStringLiteral("alone"));
  EXPECT_EQ(currentMessage(), QStringLiteral("alone"));
  // Clears the way, so that the undo bar comes up as current instead of waiting behind the status
  // bar.
  messenger()->removeCurrent();

  showVaultUndoBar(
      messenger(), QStringLiteral("Undo"), [] {}, QStringLiteral("deleted"));
  showVaultStatus(home, QStringLiteral("first"));
  showVaultStatus(home, QStringLiteral("second"));  // same frame: replaces the first
  frame();
  EXPECT_EQ(statusLine(), QStringLiteral("second"));
  EXPECT_EQ(messenger()->queueLength(), 1);  // no second bar
}

// A status placed in a bar that is on its way out would vanish with it. The text must instead come
// up as the current message once the exit is over.
TEST_F(BarsTest, aStatusForAClosingUndoBarBecomesABarOfItsOwn) {
  // The exit has to take time here, so that the status arrives while the bar is still animating
  // out.
  engine::setReduceMotion(false);
  SnackBarHandle undo = showVaultUndoBar(
      messenger(), QStringLiteral("Undo"), [] {}, QStringLiteral("deleted"));
  // Ends the entrance at once, so that close() starts from a fully shown bar; the same call
  // further down ends the exit. The cast is there because animation() is held as a pointer that
  // has to be made mutable for finish().
  const_cast<engine::AnimationController*>(undo.animation())->finish();
  undo.close();  // animating out
  showVaultStatus(home, QStringLiteral("later"));
  frame();
  const_cast<engine::AnimationController*>(undo.animation())->finish();
  engine::testkit::pumpEvents();
  EXPECT_EQ(currentMessage(), QStringLiteral("later"));
}

// Both undo bars go through the same messenger. After the first has closed, a status must find the
// second one and not hold on to the bar that was in front before.
TEST_F(BarsTest, theNextUndoBarBecomesCurrentWhenTheFirstCloses) {
  SnackBarHandle first = showVaultUndoBar(
      messenger(), QStringLiteral("Undo"), [] {}, QStringLiteral("one"));
  showVaultUndoBar(
      messenger(), QStringLiteral("Undo"), [] {}, QStringLiteral("two"));
  first.close();
  engine::testkit::pumpEvents();
  showVaultStatus(home, QStringLiteral("for two"));
  frame();
  EXPECT_EQ(statusLine(), QStringLiteral("for two"));
}

// Compares positions instead of fixed coordinates: at 240 wide the button starts at or below the
// body's bottom edge, at 800 it starts above it, beside the message. Going narrow first and wide
// afterwards also checks that the stacking is undone.
TEST_F(BarsTest, narrowBarsStackTheirButtonsUnderTheMessage) {
  showVaultUndoBar(
      messenger(), QStringLiteral("Undo"), [] {}, QStringLiteral("deleted"));
  QWidget* layout = messenger()->current().widget()->findChild<QWidget*>(QStringLiteral("vault-undo-layout"));
  ASSERT_NE(layout, nullptr);
  auto* undo = inCurrent("vault-undo-button");
  auto* body = layout->findChild<FeedbackBody*>();
  window->resize(240, 600);
  overlay->setGeometry(window->rect());
  // The expectation after the wait repeats the condition, so the test fails if the wait ends
  // without it.
  engine::testkit::pumpUntil([&] { return undo->geometry().top() >= body->geometry().bottom(); });
  EXPECT_GE(undo->geometry().top(), body->geometry().bottom());
  window->resize(800, 600);
  overlay->setGeometry(window->rect());
  engine::testkit::pumpUntil([&] { return undo->geometry().top() < body->geometry().bottom(); });
  EXPECT_LT(undo->geometry().top(), body->geometry().bottom());
}

// A narrow bar settles: once laid out, no layout requests keep coming, at
// either side of the width where the buttons move under the message.
TEST_F(BarsTest, aNarrowUndoBarLetsTheEventLoopGoIdle) {
  // Counts layout requests sent to any object in the application and passes every event on. It is
  // installed only around the measured rounds, so the layout work that a resize rightly causes is
  // not counted.
  struct LayoutRequests : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::LayoutRequest) ++count;
      return false;
    }
  } requests;
  showVaultUndoBar(
      messenger(), QStringLiteral("Undo"), [] {}, QStringLiteral("3 items moved to the bin"));
  auto* undo = inCurrent("vault-undo-button");
  ASSERT_NE(undo, nullptr);
  // The same bar is taken through all the widths, so each step also covers leaving the arrangement
  // of the one before.
  for (const int width : {240, 300, 330, 360, 800}) {
    SCOPED_TRACE(width);
    window->resize(width, 600);
    overlay->setGeometry(window->rect());
    // Bounded rounds, not a drain: a bar that keeps asking would never let one end.
    const auto rounds = [](int n) {
      // A round handles the pending events and then pumps one frame, so work that re-arms itself
      // through either of them gets its turn.
      for (int round = 0; round < n; ++round) {
        QCoreApplication::processEvents();
        engine::FrameScheduler::instance().pumpFrame();
      }
    };
    // Twenty rounds let the new width settle uncounted; the five that follow must be free of
    // layout requests. A bar that re-requests its layout each round would still be asking in those
    // five.
    rounds(20);
    qApp->installEventFilter(&requests);
    rounds(5);
    qApp->removeEventFilter(&requests);
    EXPECT_EQ(requests.count, 0);
    // Reset for the next width, so a failure at one width does not carry over into the following
    // ones.
    requests.count = 0;
    EXPECT_TRUE(undo->isVisible());
  }
}

// ---- Owned failures ---------------------------------------------------------------------------

TEST_F(BarsTest, aSecondReportReplacesTheFirstAtOnce) {
  // Both reports come from the same object, so the second takes back the first one's bar. Ordinary
  // snacks would queue, and the newer failure would wait until the older one had timed out.
  VaultActionFeedback feedback;
  feedback.report(home, QStringLiteral("first"));
  // Taken before the second report, because current() names another bar afterwards.
  SnackBarHandle first = messenger()->current();
  feedback.report(home, QStringLiteral("second"));
  clock.flush();
  engine::testkit::pumpEvents();
  ASSERT_TRUE(first.closed().isFinished());
  EXPECT_EQ(first.closed().result(), SnackClosedReason::remove);  // no exit animation
  EXPECT_EQ(currentMessage(), QStringLiteral("second"));
}

// With an undo bar in front, a failure travels like a status: it becomes a line in that bar and
// adds nothing to the queue. The first clear() must empty the line at once, without a frame in
// between.
TEST_F(BarsTest, aFailureDuringAnUndoBarIsAnErrorLineThatClearTakesBack) {
  showVaultUndoBar(
      messenger(), QStringLiteral("Undo"), [] {}, QStringLiteral("deleted"));
  VaultActionFeedback feedback;
  feedback.report(home, QStringLiteral("could not save"));
  frame();
  EXPECT_EQ(statusLine(), QStringLiteral("could not save"));
  EXPECT_EQ(messenger()->queueLength(), 1);
  feedback.clear();
  EXPECT_EQ(statusLine(), QString());

  feedback.report(home, QStringLiteral("again"));
  frame();
  showVaultStatus(home, QStringLiteral("newer"));
  frame();
  feedback.clear();  // the line was replaced meanwhile: it stays
  EXPECT_EQ(statusLine(), QStringLiteral("newer"));
}

// Covers two objects with nothing left to take back: one that never reported, and one whose bar
// has already timed out. In the second case the bar in front belongs to another caller and must
// stay.
TEST_F(BarsTest, clearLeavesOthersAlone) {
  VaultActionFeedback never;
  never.clear();
  VaultActionFeedback feedback;
  feedback.report(home, QStringLiteral("mine"));
  advance(8000ms);  // closed by time-out
  SnackBarHandle other = showVaultSnack(home, QStringLiteral("someone else's"));
  feedback.clear();
  clock.flush();
  EXPECT_TRUE(other.isOnScreen());
}

// The report is still waiting behind the blocker when it is cleared, so clear() has to reach into
// the queue and not just close a visible bar. An invalid current() after the blocker has gone
// shows that nothing was left to follow it.
TEST_F(BarsTest, aFailureRetiredWhileQueuedNeverShows) {
  SnackBarHandle blocker = showVaultSnack(home, QStringLiteral("first"));
  VaultActionFeedback feedback;
  feedback.report(home, QStringLiteral("stale"));
  feedback.clear();
  blocker.close(SnackClosedReason::remove);
  clock.flush();
  engine::testkit::pumpEvents();
  EXPECT_FALSE(messenger()->current().isValid());
}

// Compares addresses: widgets below one section get the same feedback object, while a widget below
// the other section gets a different one. All three lie on the same route, so the section alone
// makes the difference here.
TEST_F(BarsTest, shareFailuresArePerRouteAndSection) {
  auto* sectionA = new QWidget(home);
  auto* sectionB = new QWidget(home);
  // The sections receive these scopes by pointer, so the scopes must stay alive for as long as
  // lookups run.
  VaultSectionScope scopeA([] { return true; });
  VaultSectionScope scopeB([] { return true; });
  VaultSectionScope::provide(sectionA, &scopeA);
  VaultSectionScope::provide(sectionB, &scopeB);
  auto* inA = new QWidget(sectionA);
  auto* alsoInA = new QWidget(sectionA);
  auto* inB = new QWidget(sectionB);
  EXPECT_EQ(&shareFailureFeedback(inA), &shareFailureFeedback(alsoInA));
  EXPECT_NE(&shareFailureFeedback(inA), &shareFailureFeedback(inB));
}

// A label alone makes no button; it takes a busy state or a callback as well. The three sets of
// fields go through label only, label with busy, and label with callback. The button is asked for
// anew after each change, because setFields may have created or replaced it.
TEST_F(BarsTest, feedbackCardButtonsFollowLabelCallbackAndBusy) {
  VaultFeedbackCard card({.message = QStringLiteral("Failed"), .actionLabel = QStringLiteral("Retry")});
  EXPECT_EQ(card.actionButton(), nullptr);
  card.setFields({.message = QStringLiteral("Failed"), .actionLabel = QStringLiteral("Retry"), .busy = true});
  ASSERT_NE(card.actionButton(), nullptr);
  EXPECT_TRUE(card.actionButton()->isBusy());
  int retries = 0;
  card.setFields(
      {.message = QStringLiteral("Failed"), .actionLabel = QStringLiteral("Retry"), .onAction = [&] { ++retries; }});
  card.actionButton()->click();
  EXPECT_EQ(retries, 1);
}

// ---- Reveal ------------------------------------------------------------------------------------

struct RevealCase {
  const char* name;
  // Top and height are in content pixels. The two values below are scroll bar positions, which run
  // from 0 to 1800 for content 2000 high in a viewport 200 high.
  int childTop;
  int childHeight;
  int scrolledTo;
  int expected;  // -1: no scroll
};

class RevealTest : public KitTest, public ::testing::WithParamInterface<RevealCase> {};

TEST_P(RevealTest, measuredRevealAlignsAsTheChildLies) {
  const RevealCase& c = GetParam();
  auto* area = new QScrollArea(home);
  area->setGeometry(0, 0, 300, 200);
  // The content is as wide as the area, so beside a vertical scroll bar it would call for a
  // horizontal one. Without that bar and without a frame the viewport keeps its full height of
  // 200, on which the expected positions rest.
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(false);
  auto* content = new QWidget;
  content->resize(300, 2000);
  auto* child = new QWidget(content);
  child->setGeometry(0, c.childTop, 300, c.childHeight);
  area->setWidget(content);
  area->show();
  // The scroll range is set once the area has been laid out; before that, setValue would be
  // clamped to a smaller range.
  engine::testkit::pumpEvents();
  area->verticalScrollBar()->setValue(c.scrolledTo);
  const bool scrolled = revealInScrollArea(area, child, true, RevealAlignmentPolicy::keepVisibleAtEnd);
  EXPECT_EQ(scrolled, c.expected >= 0);
  if (c.expected >= 0) {
    EXPECT_EQ(area->verticalScrollBar()->value(), c.expected);
  }
}

// The viewport shows 200 pixels from the scroll position on. At 50 the child from 100 to 150 is in
// view, so nothing moves. From 400 it lies above and its top is aligned, giving 100. From 0 the
// child ending at 950 lies below and its end is aligned: 950 - 200 = 750. The child from 500 to
// 900 is taller than the viewport and is aligned by its end too: 900 - 200 = 700.
INSTANTIATE_TEST_SUITE_P(Positions, RevealTest,
                         ::testing::Values(RevealCase{"visible", 100, 50, 50, -1},
                                           RevealCase{"above", 100, 50, 400, 100}, RevealCase{"below", 900, 50, 0, 750},
                                           RevealCase{"taller", 500, 400, 0, 700}),
                         [](const auto& info) { return std::string(info.param.name); });

// The identity tells a rebuild from a new message. With the same identity, an update must leave
// the position alone; with a new one it must lead back to the very position of the first reveal.
TEST_F(KitTest, aRevealHappensOncePerMessage) {
  auto* area = new QScrollArea(home);
  area->setGeometry(0, 0, 300, 200);
  auto* content = new QWidget;
  content->resize(300, 2000);
  auto* child = new QWidget(content);
  child->setGeometry(0, 1500, 300, 40);
  area->setWidget(content);
  area->show();
  engine::testkit::pumpEvents();
  RevealOptions options;
  options.identity = QStringLiteral("failed");
  auto* reveal = new VaultRevealFeedback(child, options);
  frame();
  EXPECT_TRUE(reveal->revealed());
  const int revealedAt = area->verticalScrollBar()->value();
  // This area keeps its default frame and scroll bars, so the test asserts only that it moved and
  // keeps the value for the last check.
  EXPECT_GT(revealedAt, 0);
  // Plays a user who scrolls away; a second reveal of the same message would pull the view back.
  area->verticalScrollBar()->setValue(0);
  reveal->update(options);  // rebuilt with the same message
  frame();
  EXPECT_EQ(area->verticalScrollBar()->value(), 0);
  options.identity = QStringLiteral("failed again");
  reveal->update(options);
  frame();
  EXPECT_EQ(area->verticalScrollBar()->value(), revealedAt);
}

}  // namespace
}  // namespace orlimar
