/*
 * Tests the desktop action shortcuts and the conversion of vertical wheel steps into horizontal
 * scrolling. The shortcut tests compare labels and keys, then feed hand-made key events straight
 * to the activators, with no widget involved. The wheel tests build a scrolling page that contains
 * a horizontally scrolling strip and send wheel events to the strip's content. Comparing the two
 * scroll bar values afterwards tells whether the strip took the step or the page did.
 */
#include "shell/kit/action_shortcut.h"
#include "support/wait_until.h"
#include "shell/kit/desktop_scroll.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointingDevice>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

namespace orlimar {
namespace {

// Checks label, key and modifiers separately, because the label is what users read while the
// activator decides which events match. A change to one without the other fails here.
TEST(ActionShortcut, LinuxLabels) {
  struct Case {
    const VaultActionShortcut& shortcut;
    const char* label;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  const Case cases[] = {
      {macInfoShortcut(), "Ctrl+I", Qt::Key_I, Qt::ControlModifier},
      {macOpenShortcut(), "Ctrl+O", Qt::Key_O, Qt::ControlModifier},
      {macDeleteShortcut(), "Del", Qt::Key_Delete, Qt::NoModifier},
      {macPasteShortcut(), "Ctrl+V", Qt::Key_V, Qt::ControlModifier},
      {macCutShortcut(), "Ctrl+X", Qt::Key_X, Qt::ControlModifier},
      {macCopyShortcut(), "Ctrl+C", Qt::Key_C, Qt::ControlModifier},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shortcut.label, QString::fromLatin1(c.label));
    EXPECT_EQ(c.shortcut.activator.key, c.key);
    EXPECT_EQ(c.shortcut.activator.modifiers, c.modifiers);
    EXPECT_FALSE(c.shortcut.activator.includeRepeats);
  }
  // The delete key is the one the platform's standard delete binding names.
  EXPECT_TRUE(QKeySequence::keyBindings(QKeySequence::Delete).contains(QKeySequence(Qt::Key_Delete)));
  // The second argument adds Shift to both the label and the match; left out, the shortcut is Ctrl
  // plus the key.
  EXPECT_EQ(macCommandShortcut(Qt::Key_N, true).label, QStringLiteral("Ctrl+Shift+N"));
  EXPECT_EQ(macCommandShortcut(Qt::Key_R).label, QStringLiteral("Ctrl+R"));
  // Shared: made once.
  EXPECT_EQ(&macCopyShortcut(), &macCopyShortcut());
}

// Sends each event to three activators at once, so a row also proves which shortcuts must stay
// silent. Extra modifiers must cause a refusal: Ctrl+Shift+C isn't Ctrl+C, and Ctrl+N isn't
// Ctrl+Shift+N.
TEST(ActionShortcut, ActivatorNeedsExactlyItsModifiersAndNoRepeat) {
  struct Case {
    const char* what;
    QEvent::Type type;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // The auto-repeat flag of a held key. Held keys must be refused, so that an action runs once
    // per press.
    bool repeat;
    bool copy;       // accepted by Ctrl+C
    bool newFolder;  // accepted by Ctrl+Shift+N
    bool remove;     // accepted by the delete shortcut
  };
  // The delete shortcut has two accepted forms, plain Delete and Ctrl+Backspace, though its
  // activator names Key_Delete. Swapping the modifiers between them, as in plain Backspace or
  // Ctrl+Delete, must fail. The keypad flag tells where a key sits and doesn't count as a
  // modifier.
  const Case cases[] = {
      {"ctrl+c", QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, false, true, false, false},
      {"held ctrl+c", QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, true, false, false, false},
      {"release", QEvent::KeyRelease, Qt::Key_C, Qt::ControlModifier, false, false, false, false},
      {"plain c", QEvent::KeyPress, Qt::Key_C, Qt::NoModifier, false, false, false, false},
      {"ctrl+shift+c", QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, false, false, false,
       false},
      {"ctrl+alt+c", QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier | Qt::AltModifier, false, false, false, false},
      {"ctrl+meta+c", QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier | Qt::MetaModifier, false, false, false, false},
      {"keypad flag ignored", QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier | Qt::KeypadModifier, false, true, false,
       false},
      {"ctrl+shift+n", QEvent::KeyPress, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier, false, false, true, false},
      {"ctrl+n", QEvent::KeyPress, Qt::Key_N, Qt::ControlModifier, false, false, false, false},
      {"delete", QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier, false, false, false, true},
      {"keypad delete", QEvent::KeyPress, Qt::Key_Delete, Qt::KeypadModifier, false, false, false, true},
      {"ctrl+backspace", QEvent::KeyPress, Qt::Key_Backspace, Qt::ControlModifier, false, false, false, true},
      {"held delete", QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier, true, false, false, false},
      {"held ctrl+backspace", QEvent::KeyPress, Qt::Key_Backspace, Qt::ControlModifier, true, false, false, false},
      {"plain backspace", QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, false, false, false, false},
      {"ctrl+delete", QEvent::KeyPress, Qt::Key_Delete, Qt::ControlModifier, false, false, false, false},
      {"shift+delete", QEvent::KeyPress, Qt::Key_Delete, Qt::ShiftModifier, false, false, false, false},
      {"ctrl+shift+backspace", QEvent::KeyPress, Qt::Key_Backspace, Qt::ControlModifier | Qt::ShiftModifier, false,
       false, false, false},
  };
  const VaultActionShortcut newFolder = macCommandShortcut(Qt::Key_N, true);
  for (const auto& c : cases) {
    const QKeyEvent event(c.type, c.key, c.modifiers, QString(), c.repeat);
    // The row's text is printed on failure, since the values alone wouldn't tell which event was
    // sent.
    EXPECT_EQ(macCopyShortcut().activator.accepts(event), c.copy) << c.what;
    EXPECT_EQ(newFolder.activator.accepts(event), c.newFolder) << c.what;
    EXPECT_EQ(macDeleteShortcut().activator.accepts(event), c.remove) << c.what;
  }
}

TEST(ActionShortcut, HintShowsAndAnnouncesTheLabel) {
  ActionShortcutHint hint(macCommandShortcut(Qt::Key_N, true));
  EXPECT_EQ(hint.label(), QStringLiteral("Ctrl+Shift+N"));
  EXPECT_EQ(hint.accessibleName(), QStringLiteral("Ctrl+Shift+N"));
  // Exact pixels depend on the installed fonts, so the test checks only that the hint is wider
  // than it is tall.
  EXPECT_GT(hint.sizeHint().width(), hint.sizeHint().height());
}

// ---- Horizontal wheel ---------------------------------------------------------------------------

class HorizontalWheelTest : public ::testing::Test {
 protected:
  // Builds both scroll ranges on purpose: 1000 px of chips in a page 400 px wide lets the strip
  // scroll sideways, and 2000 px of filler in a page 300 px high lets the page scroll down.
  HorizontalWheelTest() {
    page.resize(400, 300);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    strip = new QScrollArea;
    strip->setFixedHeight(60);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* chips = new QWidget;
    chips->setFixedSize(1000, 40);
    strip->setWidget(chips);
    column->addWidget(strip);
    auto* filler = new QWidget;
    filler->setFixedHeight(2000);
    column->addWidget(filler);
    page.setWidget(content);
    // Lets the content follow the page's width, which keeps the strip narrower than its chips.
    page.setWidgetResizable(true);
    // The callback reads the enabled member at the time of each call, so a test can switch the
    // conversion off and on after construction.
    new MacHorizontalWheel(strip->horizontalScrollBar(), strip->viewport(), [this] { return enabled; });
    page.show();
    // Scroll ranges are set when the layouts run, so pending events are handled before a test
    // reads maximum() or sends a step.
    testsupport::drainEvents();
  }

  // A wheel step over the strip's content, delivered as the window system's
  // (it propagates up from the widget under the pointer).
  void wheel(QPoint angle, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
             const QPointingDevice* device = QPointingDevice::primaryPointingDevice(),
             Qt::ScrollPhase phase = Qt::NoScrollPhase, QPoint pixels = QPoint()) {
    // The target is the chips widget, not the viewport that the wheel helper was given, so the
    // event has to travel upwards as a real one would.
    QWidget* target = strip->widget();
    const QPointF pos(10, 10);
    QWheelEvent event(pos, target->mapToGlobal(pos), pixels, angle, Qt::NoButton, modifiers, phase, false,
                      Qt::MouseEventNotSynthesized, device);
    // Spontaneous, so the application propagates it up to the viewport.
    QSpontaneKeyEvent::setSpontaneous(&event);
    qApp->notify(target, &event);
  }

  int stripValue() const { return strip->horizontalScrollBar()->value(); }
  int pageValue() const { return page.verticalScrollBar()->value(); }

  QScrollArea page;
  QScrollArea* strip;
  // Returned by the callback given to the wheel helper; false means steps must be left alone.
  bool enabled = true;
  // Pixels expected for one notch, which Qt reports as an angle of 120. It uses the system's
  // lines-per-notch setting, so the tests don't depend on that setting's value.
  const int step = static_cast<int>(QApplication::wheelScrollLines() * MacHorizontalWheel::kLinePixels);
};

TEST_F(HorizontalWheelTest, WheelDownScrollsTheStripRightAndNotThePage) {
  // Without room for a whole step the bar would stop early and the exact comparison below would
  // mean nothing.
  ASSERT_GT(strip->horizontalScrollBar()->maximum(), step);
  wheel(QPoint(0, -120));
  EXPECT_EQ(stripValue(), step);
  EXPECT_EQ(pageValue(), 0);
  wheel(QPoint(0, 120));
  EXPECT_EQ(stripValue(), 0);
  // A device with pixel deltas moves one pixel per pixel.
  wheel(QPoint(0, -120), Qt::NoModifier, QPointingDevice::primaryPointingDevice(), Qt::NoScrollPhase, QPoint(0, -7));
  // The event carries both deltas, an angle of -120 and -7 pixels; a result of 7 shows that the
  // pixel delta wins over the notch size.
  EXPECT_EQ(stripValue(), 7);
}

// A strip that can't move further must pass the step on, or the page would seem stuck while the
// pointer rests on the strip.
TEST_F(HorizontalWheelTest, AtTheStripsEndThePageScrolls) {
  QScrollBar* bar = strip->horizontalScrollBar();
  bar->setValue(bar->maximum());
  wheel(QPoint(0, -120));
  EXPECT_EQ(stripValue(), bar->maximum());
  EXPECT_GT(pageValue(), 0);
}

TEST_F(HorizontalWheelTest, StepsThatAreNotConvertedReachThePage) {
  // A finger-driven device, needed because the primary pointing device used by default stands for
  // a mouse here.
  QPointingDevice touchpad(QStringLiteral("touchpad"), 4242, QInputDevice::DeviceType::TouchPad,
                           QPointingDevice::PointerType::Finger,
                           QInputDevice::Capability::Position | QInputDevice::Capability::Scroll, 2, 0);
  struct Case {
    const char* what;
    std::function<void()> send;
  };
  const Case cases[] = {
      {"shift", [&] { wheel(QPoint(0, -120), Qt::ShiftModifier); }},
      {"ctrl", [&] { wheel(QPoint(0, -120), Qt::ControlModifier); }},
      {"alt", [&] { wheel(QPoint(0, -120), Qt::AltModifier); }},
      {"meta", [&] { wheel(QPoint(0, -120), Qt::MetaModifier); }},
      {"trackpad", [&] { wheel(QPoint(0, -120), Qt::NoModifier, &touchpad, Qt::ScrollUpdate, QPoint(0, -30)); }},
      {"diagonal", [&] { wheel(QPoint(10, -120)); }},
      {"disabled",
       [&] {
         enabled = false;
         wheel(QPoint(0, -120));
         enabled = true;
       }},
  };
  for (const auto& c : cases) {
    // Both bars go back to 0 before each row, so one row's scrolling can't hide or cause a failure
    // in the next.
    strip->horizontalScrollBar()->setValue(0);
    page.verticalScrollBar()->setValue(0);
    c.send();
    // The rows check only that the strip stays put. That the page really receives a skipped step
    // is checked once, after the loop.
    EXPECT_EQ(stripValue(), 0) << c.what;
  }
  // A step left alone reaches the page, which scrolls as without the wrapper.
  page.verticalScrollBar()->setValue(0);
  enabled = false;
  wheel(QPoint(0, -120));
  EXPECT_EQ(stripValue(), 0);
  EXPECT_GT(pageValue(), 0);
}

TEST_F(HorizontalWheelTest, RightToLeftStripMovesTheOtherWay) {
  strip->setLayoutDirection(Qt::RightToLeft);
  QScrollBar* bar = strip->horizontalScrollBar();
  // Starts away from 0 because wheel down must lower the value here. The expectation needs a step
  // of at most 100, as the bar stops at its minimum.
  bar->setValue(100);
  wheel(QPoint(0, -120));
  EXPECT_EQ(stripValue(), 100 - step);
}

// The scroll bar can be destroyed while the watched widget lives on. A step must move the bar
// while it exists and be ignored once it is gone.
TEST_F(HorizontalWheelTest, GoneControllerLeavesEventsAlone) {
  // Held by a smart pointer and given no parent, so the test can destroy the bar alone.
  auto bar = std::make_unique<QScrollBar>(Qt::Horizontal);
  bar->setRange(0, 500);
  QWidget child;
  new MacHorizontalWheel(bar.get(), &child);
  QWheelEvent event(QPointF(1, 1), QPointF(1, 1), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  event.setAccepted(false);
  QApplication::sendEvent(&child, &event);
  EXPECT_EQ(bar->value(), step);
  bar.reset();
  // The same event object is sent twice, so the flag is cleared again; an acceptance from the
  // first send would otherwise spoil the last check.
  event.setAccepted(false);
  QApplication::sendEvent(&child, &event);
  EXPECT_FALSE(event.isAccepted());
}

}  // namespace
}  // namespace orlimar
