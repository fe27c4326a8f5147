/*
 * Checks when coach hints appear, wait, end and are remembered, and where their bubble is placed.
 * The hint tests request a hint through maybeCoachHint, then step the application by hand with
 * frame and advance, and read the result from the window's bubble, the queue length and the stored
 * flag. The queue and the memory of requested ids outlive a single test, so the fixture clears the
 * memory at the start and drains the queue at the end. The placement tests call placeCoachBubble
 * directly.
 */
#include "settings/settings.h"
#include "settings/testkit/memory_store.h"
#include "shell/feedback/coach_hints.h"
#include "shell/feedback/testkit/kit_feedback_test_support.h"

#include <QMap>
#include <QTest>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using kittest::KitTest;

class CoachTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    resetCoachHintsMemory();
    store = std::make_shared<testing::MemoryStore>();
    settings = std::make_unique<SettingsController>(store);
  }
  // The 5000 ms covers the 4 s a hint stays up and its fade. The settings go last, after the
  // frames that may still work through requests made with them.
  void TearDown() override {
    // Let a hint still on screen finish before the window goes.
    advance(5000ms);
    frame();
    KitTest::TearDown();
    // Requests whose anchors went with the window are dropped after a few
    // frames; the queue is the application's, not the test's.
    for (int i = 0; i < 10; ++i) frame();
    settings.reset();
  }
  // The QPointer turns null when the widget is deleted, so the anchor then reports nullptr instead
  // of a dangling pointer.
  CoachAnchor anchorOf(QWidget* w) {
    return [p = QPointer<QWidget>(w)] { return p.data(); };
  }
  CoachBubble* bubble() { return window->findChild<CoachBubble*>(); }

  std::shared_ptr<testing::MemoryStore> store;
  std::unique_ptr<SettingsController> settings;
};

TEST_F(CoachTest, aHintIsShownOnceAndRemembered) {
  maybeCoachHint(*settings, QStringLiteral("sleepTimer"), anchorOf(button), QStringLiteral("Hold to set"));
  frame();
  frame();
  ASSERT_NE(bubble(), nullptr);
  EXPECT_TRUE(settings->hintShown(QStringLiteral("sleepTimer")));
  EXPECT_EQ(bubble()->opacity(), 1.0);  // faded in on the first frame

  advance(4000ms);  // fades out
  advance(200ms);
  engine::testkit::pumpEvents();
  EXPECT_FALSE(coachHintShowing());

  // Not again in this run, nor after a restart of the run's memory.
  maybeCoachHint(*settings, QStringLiteral("sleepTimer"), anchorOf(button), QStringLiteral("Hold to set"));
  // Either record could refuse the request above; with the run's memory cleared, only the stored
  // flag is left to refuse the next one.
  resetCoachHintsMemory();
  maybeCoachHint(*settings, QStringLiteral("sleepTimer"), anchorOf(button), QStringLiteral("Hold to set"));
  EXPECT_EQ(coachQueueLength(), 0);

  // Once the settings reset hints, it shows again.
  engine::testkit::waitFor(settings->resetHints());
  resetCoachHintsMemory();
  maybeCoachHint(*settings, QStringLiteral("sleepTimer"), anchorOf(button), QStringLiteral("Hold to set"));
  EXPECT_EQ(coachQueueLength(), 1);
}

TEST_F(CoachTest, hintsWaitForEachOther) {
  auto* other = new QPushButton(QStringLiteral("Other"), home);
  other->show();
  maybeCoachHint(*settings, QStringLiteral("a"), anchorOf(button), QStringLiteral("first"));
  maybeCoachHint(*settings, QStringLiteral("b"), anchorOf(other), QStringLiteral("second"));
  frame();
  frame();
  ASSERT_NE(bubble(), nullptr);
  EXPECT_EQ(bubble()->message(), QStringLiteral("first"));
  // The hint on screen no longer counts as queued, so only the second one is left.
  EXPECT_EQ(coachQueueLength(), 1);
  QTest::mouseClick(other, Qt::LeftButton);  // any click fades the hint out
  advance(200ms);
  frame();
  frame();
  ASSERT_NE(bubble(), nullptr);
  EXPECT_EQ(bubble()->message(), QStringLiteral("second"));
}

TEST_F(CoachTest, anAnchorMissingForSevenFramesDropsTheRequest) {
  // This stays null, so the anchor finds no view on any frame.
  QPointer<QWidget> missing;
  maybeCoachHint(
      *settings, QStringLiteral("liveHoldV2"), [&] { return missing.data(); }, QStringLiteral("m"));
  for (int i = 0; i < 7; ++i) frame();
  EXPECT_EQ(coachQueueLength(), 0);
  EXPECT_FALSE(settings->hintShown(QStringLiteral("liveHoldV2")));
  maybeCoachHint(*settings, QStringLiteral("liveHoldV2"), anchorOf(button), QStringLiteral("m"));
  EXPECT_EQ(coachQueueLength(), 1);  // may be asked for again
}

TEST_F(CoachTest, aHintWhoseAnchorGoesEndsAtOnce) {
  maybeCoachHint(*settings, QStringLiteral("shareRedactV2"), anchorOf(button), QStringLiteral("m"));
  frame();
  frame();
  ASSERT_TRUE(coachHintShowing());
  // The anchor still returns the button, so being hidden is enough to end the hint, without the 4
  // s passing.
  button->hide();
  frame();
  engine::testkit::pumpEvents();
  EXPECT_FALSE(coachHintShowing());
}

struct PlaceCase {
  const char* name;
  QRect anchor;
  bool below;
  double arrow;
};

class CoachPlacementTest : public KitTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(CoachPlacementTest, sideAndArrowFollowTheAnchor) {
  const PlaceCase& c = GetParam();
  CoachBubble bubble(QStringLiteral("Hold to capture a burst"), true);
  const QRect safe(0, 0, 800, 600);
  const CoachPlacement p = placeCoachBubble(c.anchor, safe, bubble, false);
  EXPECT_EQ(p.below, c.below);
  EXPECT_NEAR(p.arrowPosition, c.arrow, 0.01);
  if (c.below) {
    // QRect::bottom() is top + height - 1, hence the + 1. For upperHalf the anchor ends at 100 +
    // 40 = 140 and the bubble starts 6 px lower, at 146.
    EXPECT_EQ(p.bubble.top(), c.anchor.bottom() + 1 + 6);
  } else {
    EXPECT_EQ(p.bubble.bottom() + 1, c.anchor.top() - 6);
  }
  // The bubble keeps 8 px from the sides of the 800 px safe area, so farLeft cannot centre it on
  // its anchor and the arrow goes to -1.
  EXPECT_GE(p.bubble.left(), 8);
  EXPECT_LE(p.bubble.right() + 1, 792);
}

INSTANTIATE_TEST_SUITE_P(Anchors, CoachPlacementTest,
                         ::testing::Values(PlaceCase{"upperHalf", QRect(380, 100, 40, 40), true, 0.0},
                                           PlaceCase{"lowerHalf", QRect(380, 480, 40, 40), false, 0.0},
                                           PlaceCase{"farLeft", QRect(0, 100, 10, 40), true, -1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlimar
