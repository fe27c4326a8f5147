// Tap, double tap, drag, zoom and marquee recognisers fed with synthetic
// events through the target's event filter.
#include "engine/gestures/drag.h"
#include "engine/gestures/marquee.h"
#include "engine/gestures/scale.h"
#include "engine/gestures/tap.h"

#include "engine/testkit/fake_clock.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QWheelEvent>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace orlimar::engine;
using namespace std::chrono_literals;

namespace {

// Counts what reaches the target past its recognisers.
class ReachSpy : public QObject {
 public:
  const QEvent* sent = nullptr;
  bool reached = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event == sent) reached = true;  // not the shortcut override Qt sends ahead of a key
    return false;
  }
};

// A target off the screen origin, so that local and global positions differ.
// Helpers are public so that the cases of a table can call them.
class GestureTest : public ::testing::Test {
 public:
  void SetUp() override {
    target = std::make_unique<QWidget>();
    target->setGeometry(300, 200, 400, 300);
    // Filters run newest first: installed before every recogniser, the spy runs last.
    target->installEventFilter(&spy);
  }

  // Each returns whether the recognisers consumed the event.
  bool mouse(QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons held,
             Qt::KeyboardModifiers modifiers = {},
             const QPointingDevice* device = QPointingDevice::primaryPointingDevice()) {
    QMouseEvent e(type, pos, target->mapToGlobal(pos), button, held, modifiers, device);
    return send(e);
  }
  void press(QPointF pos, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {}) {
    mouse(QEvent::MouseButtonPress, pos, button, button, modifiers);
  }
  void moveTo(QPointF pos, Qt::MouseButtons held = Qt::LeftButton) {
    mouse(QEvent::MouseMove, pos, Qt::NoButton, held);
  }
  void release(QPointF pos, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {}) {
    mouse(QEvent::MouseButtonRelease, pos, button, Qt::NoButton, modifiers);
  }
  void click(QPointF pos) {
    press(pos);
    release(pos);
  }
  bool key(int key) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    return send(e);
  }
  bool gesture(Qt::NativeGestureType type, double value, QPointF pos) {
    QNativeGestureEvent e(type, QPointingDevice::primaryPointingDevice(), 2, pos, pos, target->mapToGlobal(pos), value,
                          QPointF());
    return send(e);
  }
  bool wheel(int angle, QPointF pos, Qt::KeyboardModifiers modifiers) {
    QWheelEvent e(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, angle), Qt::NoButton, modifiers, Qt::NoScrollPhase,
                  false);
    return send(e);
  }
  bool send(QEvent& e) {
    spy.sent = &e;
    spy.reached = false;
    QCoreApplication::sendEvent(target.get(), &e);
    return !spy.reached;
  }

  FakeClock clock;
  ScopedClock scopedClock{clock};
  ReachSpy spy;
  std::unique_ptr<QWidget> target;
};

using GestureTapTest = GestureTest;

TEST_F(GestureTapTest, APressAndReleaseWithinTheSlopIsATapOfItsButton) {
  struct Case {
    const char* name;
    Qt::MouseButton button;
    QPointF via;      // a move during the press
    QPointF release;  // where the button comes up
    int taps, secondary;
  };
  const Case cases[] = {
      {"still", Qt::LeftButton, {50, 50}, {50, 50}, 1, 0},
      {"within the slop", Qt::LeftButton, {54, 54}, {55, 53}, 1, 0},
      {"beyond the slop and back", Qt::LeftButton, {70, 50}, {50, 50}, 0, 0},
      {"released beyond the slop", Qt::LeftButton, {50, 50}, {59, 50}, 0, 0},
      {"right button", Qt::RightButton, {51, 50}, {51, 51}, 0, 1},
      {"middle button", Qt::MiddleButton, {50, 50}, {50, 50}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* taps = new TapRecognizer(target.get());
    int tapCount = 0, secondary = 0;
    std::vector<TapInfo> seen;
    taps->onTap = [&](const TapInfo& t) {
      ++tapCount;
      seen.push_back(t);
    };
    taps->onSecondaryTap = [&](const TapInfo& t) {
      ++secondary;
      seen.push_back(t);
    };
    press({50, 50}, c.button);
    moveTo(c.via, c.button);
    release(c.release, c.button, Qt::ShiftModifier);
    EXPECT_EQ(tapCount, c.taps);
    EXPECT_EQ(secondary, c.secondary);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].pos, c.release);
      EXPECT_EQ(seen[0].globalPos, target->mapToGlobal(c.release));
      EXPECT_EQ(seen[0].button, c.button);
      EXPECT_EQ(seen[0].modifiers, Qt::ShiftModifier);
    }
    delete taps;
  }
}

TEST_F(GestureTapTest, ASecondTapSoonAndCloseIsADoubleTap) {
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;  // the double-tap setting
    std::chrono::milliseconds gap;       // from the first release to the second
    QPointF second;                      // the first is at (100, 100)
    bool isDouble;
  };
  const Case cases[] = {
      {"default interval, at its end", TapRecognizer::kDefaultDoubleTapInterval, 300ms, {100, 100}, true},
      {"default interval, a moment late", TapRecognizer::kDefaultDoubleTapInterval, 301ms, {100, 100}, false},
      {"a longer interval set", 500ms, 450ms, {100, 100}, true},
      {"18 px apart", 300ms, 100ms, {100, 118}, true},
      {"more than 18 px apart", 300ms, 100ms, {113, 113}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* taps = new TapRecognizer(target.get());
    taps->setDoubleTapInterval(c.interval);
    int tapCount = 0, doubles = 0;
    taps->onTap = [&](const TapInfo&) { ++tapCount; };
    taps->onDoubleTap = [&](const TapInfo& t) {
      ++doubles;
      EXPECT_EQ(tapCount, 2);  // the second tap was reported first
      EXPECT_EQ(t.pos, c.second);
    };
    click({100, 100});
    clock.advance(c.gap);
    click(c.second);
    EXPECT_EQ(tapCount, 2);
    EXPECT_EQ(doubles, c.isDouble ? 1 : 0);
    delete taps;
  }
}

TEST_F(GestureTapTest, ADoubleTapStartsNoOtherAndAResetForgetsTheLastTap) {
  auto* taps = new TapRecognizer(target.get());
  int doubles = 0;
  taps->onDoubleTap = [&](const TapInfo&) { ++doubles; };
  for (int i = 0; i < 3; ++i) click({10, 10});
  EXPECT_EQ(doubles, 1);  // the third tap only begins a new pair
  click({10, 10});
  EXPECT_EQ(doubles, 2);
  click({10, 10});
  taps->reset();
  click({10, 10});
  EXPECT_EQ(doubles, 2);
}

// A context menu that opens on the right press takes the pointer, and the
// release never comes back: the next left click is still a click, and a left
// drag still starts. While the right button is really held, a left press
// spoils the tap as before.
TEST_F(GestureTapTest, APressWhoseReleaseWentElsewhereDoesNotSwallowTheNextClick) {
  auto* taps = new TapRecognizer(target.get());
  auto* drag = new DragRecognizer(target.get());
  drag->setButtons(Qt::LeftButton | Qt::RightButton);
  int tapCount = 0, drags = 0;
  taps->onTap = [&](const TapInfo&) { ++tapCount; };
  drag->onStart = [&](const DragInfo& d) { drags += d.button == Qt::LeftButton; };
  press({50, 50}, Qt::RightButton);  // the menu opens; its release goes to the menu
  click({60, 60});
  EXPECT_EQ(tapCount, 1);
  press({60, 60});
  moveTo({90, 90});
  release({90, 90});
  EXPECT_EQ(drags, 1);

  press({50, 50}, Qt::RightButton);
  mouse(QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, Qt::LeftButton | Qt::RightButton);
  release({50, 50});
  release({50, 50}, Qt::RightButton);
  EXPECT_EQ(tapCount, 1);
}

using GestureDragTest = GestureTest;

TEST_F(GestureDragTest, StartsBeyondTheSlopFollowsAndEndsWithTheRelease) {
  auto* drag = new DragRecognizer(target.get());
  drag->setButtons(Qt::LeftButton | Qt::RightButton);
  QStringList log;
  const auto describe = [](const char* what, const DragInfo& d) {
    return QStringLiteral("%1 %2,%3 from %4,%5 button %6 mods %7")
        .arg(QLatin1String(what))
        .arg(d.pos.x())
        .arg(d.pos.y())
        .arg(d.startPos.x())
        .arg(d.startPos.y())
        .arg(int(d.button))
        .arg(int(d.modifiers));
  };
  drag->onStart = [&](const DragInfo& d) { log << describe("start", d); };
  drag->onUpdate = [&](const DragInfo& d) { log << describe("update", d); };
  drag->onEnd = [&](const DragInfo& d) { log << describe("end", d); };
  drag->onCancel = [&] { log << QStringLiteral("cancel"); };

  press({20, 20}, Qt::RightButton, Qt::AltModifier);
  moveTo({24, 24}, Qt::RightButton);  // within the slop
  EXPECT_TRUE(drag->isPressed());
  EXPECT_FALSE(drag->isDragging());
  moveTo({30, 22}, Qt::RightButton);
  moveTo({60, 40}, Qt::RightButton);
  release({61, 41}, Qt::LeftButton);  // another button: nothing
  release({62, 42}, Qt::RightButton);
  const QString mods = QString::number(int(Qt::AltModifier));
  EXPECT_EQ(log, (QStringList{
                     "start 30,22 from 20,20 button 2 mods " + mods,
                     "update 60,40 from 20,20 button 2 mods " + mods,
                     "end 62,42 from 20,20 button 2 mods " + mods,
                 }));
  EXPECT_FALSE(drag->isPressed());

  // A press that never leaves the slop is no drag; a button not accepted starts none.
  log.clear();
  click({5, 5});
  press({5, 5}, Qt::MiddleButton);
  moveTo({90, 90}, Qt::MiddleButton);
  release({90, 90}, Qt::MiddleButton);
  EXPECT_TRUE(log.isEmpty());

  // Asked to, it starts at the press.
  drag->setStartImmediately(true);
  press({7, 8});
  // The double-click event that follows the second press of a double click changes nothing.
  mouse(QEvent::MouseButtonDblClick, {7, 8}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(log, QStringList{"start 7,8 from 7,8 button 1 mods 0"});
  EXPECT_TRUE(drag->isDragging());
}

TEST_F(GestureDragTest, IsCancelledWithoutAnEnd) {
  struct Case {
    const char* name;
    std::function<void(GestureTest&, DragRecognizer&)> interrupt;
  };
  const Case cases[] = {
      {"Escape", [](GestureTest& t, DragRecognizer&) { EXPECT_TRUE(t.key(Qt::Key_Escape)); }},
      {"target hidden", [](GestureTest& t, DragRecognizer&) { t.target->hide(); }},
      {"the button came up elsewhere, then a new press",
       [](GestureTest& t, DragRecognizer&) {
         t.press({90, 90});
       }},
      {"the button came up elsewhere, seen by tracking",
       [](GestureTest& t, DragRecognizer&) {
         t.target->setMouseTracking(true);
         t.moveTo({90, 90}, Qt::NoButton);
       }},
      {"by hand", [](GestureTest&, DragRecognizer& d) { d.cancel(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target->show();
    auto* drag = new DragRecognizer(target.get());
    int cancels = 0, ends = 0;
    drag->onCancel = [&] { ++cancels; };
    drag->onEnd = [&](const DragInfo&) { ++ends; };
    press({10, 10});
    moveTo({40, 40});
    ASSERT_TRUE(drag->isDragging());
    c.interrupt(*this, *drag);
    release({40, 40});
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(key(Qt::Key_Escape));  // no drag: Escape goes on to the target
    delete drag;
  }
}

using GestureScaleTest = GestureTest;

TEST_F(GestureScaleTest, APinchScalesAroundItsFocalPoint) {
  auto* scale = new ScaleRecognizer(target.get());
  QStringList log;
  scale->onPinchStart = [&](QPointF f) { log << QStringLiteral("start %1,%2").arg(f.x()).arg(f.y()); };
  scale->onPinchUpdate = [&](double s, QPointF f) {
    log << QStringLiteral("scale %1 at %2,%3").arg(s, 0, 'f', 3).arg(f.x()).arg(f.y());
  };
  scale->onPinchEnd = [&] { log << QStringLiteral("end"); };

  EXPECT_FALSE(gesture(Qt::BeginNativeGesture, 0, {100, 80}));
  EXPECT_TRUE(gesture(Qt::ZoomNativeGesture, 0.5, {100, 80}));
  EXPECT_TRUE(gesture(Qt::ZoomNativeGesture, -0.2, {102, 81}));
  EXPECT_TRUE(scale->isPinching());
  EXPECT_TRUE(gesture(Qt::EndNativeGesture, 0, {102, 81}));
  // A gesture without zoom (a rotation) is no pinch.
  EXPECT_FALSE(gesture(Qt::BeginNativeGesture, 0, {0, 0}));
  EXPECT_FALSE(gesture(Qt::RotateNativeGesture, 15, {0, 0}));
  EXPECT_FALSE(gesture(Qt::EndNativeGesture, 0, {0, 0}));
  // A zoom without its begin still starts one; hiding the target ends it.
  target->show();
  gesture(Qt::ZoomNativeGesture, 1, {5, 5});
  target->hide();
  EXPECT_FALSE(scale->isPinching());
  EXPECT_EQ(log, (QStringList{"start 100,80", "scale 1.500 at 100,80", "scale 1.200 at 102,81", "end", "start 5,5",
                              "scale 2.000 at 5,5", "end"}));
}

TEST_F(GestureScaleTest, ControlWheelGivesWholeStepsAtThePointer) {
  auto* scale = new ScaleRecognizer(target.get());
  QStringList steps;
  scale->onStep = [&](int n, QPointF at) { steps << QStringLiteral("%1 at %2,%3").arg(n).arg(at.x()).arg(at.y()); };

  EXPECT_TRUE(wheel(120, {40, 30}, Qt::ControlModifier));
  EXPECT_TRUE(wheel(-240, {41, 30}, Qt::ControlModifier));
  EXPECT_TRUE(wheel(60, {42, 30}, Qt::ControlModifier));   // half a notch: nothing yet
  EXPECT_TRUE(wheel(80, {43, 30}, Qt::ControlModifier));   // 140: one step, 20 left over
  EXPECT_TRUE(wheel(90, {44, 30}, Qt::ControlModifier));   // 110
  EXPECT_TRUE(wheel(-60, {45, 30}, Qt::ControlModifier));  // turned back: starts from -60
  EXPECT_TRUE(wheel(-60, {46, 30}, Qt::ControlModifier | Qt::ShiftModifier));
  EXPECT_FALSE(wheel(120, {47, 30}, Qt::NoModifier));  // plain wheel: the view scrolls
  EXPECT_EQ(steps, (QStringList{"1 at 40,30", "-2 at 41,30", "1 at 43,30", "-1 at 46,30"}));
}

using GestureMarqueeTest = GestureTest;

TEST_F(GestureMarqueeTest, ADragOnTheBackgroundSpansARectangleAndReportsTheEdges) {
  auto* tile = new QWidget(target.get());
  tile->setGeometry(0, 0, 50, 50);
  auto* band = new MarqueeRecognizer(target.get());
  std::vector<MarqueeInfo> updates;
  int ends = 0;
  band->onStart = [&](const MarqueeInfo& m) { updates.push_back(m); };
  band->onUpdate = [&](const MarqueeInfo& m) { updates.push_back(m); };
  band->onEnd = [&](const MarqueeInfo&) { ++ends; };

  // On a child (a press it let through to the target): no marquee.
  press({20, 20});
  moveTo({200, 200});
  release({200, 200});
  EXPECT_TRUE(updates.empty());

  // The target is 300 px high: the bands are y < 48 and y > 252.
  press({200, 150}, Qt::LeftButton, Qt::ControlModifier);
  moveTo({120, 100});
  moveTo({250, 20});
  moveTo({250, 280});
  moveTo({250, 400});  // beyond the bottom
  release({250, 400});
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[0].rect, QRectF(120, 100, 80, 50));
  EXPECT_EQ(updates[1].rect, QRectF(200, 20, 50, 130));
  const int edges[] = {0, -1, 1, 1};
  for (size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i].edge, edges[i]) << i;
    EXPECT_EQ(updates[i].startPos, QPointF(200, 150));
    EXPECT_EQ(updates[i].modifiers, Qt::ControlModifier);
  }
  EXPECT_EQ(ends, 1);

  // A touch screen never starts one; a background test decides what is background.
  updates.clear();
  QPointingDevice touch(QStringLiteral("touch"), 77, QInputDevice::DeviceType::TouchScreen,
                        QPointingDevice::PointerType::Finger, QInputDevice::Capability::Position, 1, 1);
  mouse(QEvent::MouseButtonPress, {200, 150}, Qt::LeftButton, Qt::LeftButton, {}, &touch);
  mouse(QEvent::MouseMove, {100, 100}, Qt::NoButton, Qt::LeftButton, {}, &touch);
  mouse(QEvent::MouseButtonRelease, {100, 100}, Qt::LeftButton, Qt::NoButton, {}, &touch);
  band->setBackgroundTest([](QPointF p) { return p.x() > 300; });
  press({200, 150});
  moveTo({100, 100});
  release({100, 100});
  press({350, 150});
  moveTo({320, 100});
  EXPECT_TRUE(band->isActive());
  EXPECT_EQ(updates.size(), 1u);
}

}  // namespace
