/*
 * Tests the overlay in an area of 800 by 600: a cover takes focus and input from what lies beneath
 * and gives them back, layers keep their order, and entries outlive the overlay. Window and
 * overlay come from the fixture. The entries are built in the tests and inserted by pointer, so
 * each test decides when they are removed or destroyed.
 */
#include "engine/testkit/ui_test_support.h"

#include <QPushButton>
#include <QTest>

namespace orlimar::engine {
namespace {

using testkit::pumpEvents;
using uitest::find;
using uitest::makeCard;

class OverlayTest : public uitest::UiTest {};

const QColor kCoverColour(0x20, 0x30, 0x40);

QWidget* makeCover() {
  auto* cover = new QWidget;
  cover->setObjectName("cover");
  QPalette pal = cover->palette();
  pal.setColor(QPalette::Window, kCoverColour);
  cover->setPalette(pal);
  // As a child of the overlay the cover paints its background only with auto-fill on; otherwise
  // the pixels beneath would show in the grab.
  cover->setAutoFillBackground(true);
  auto* field = new QLineEdit(cover);
  field->setObjectName("coverField");
  field->setGeometry(20, 20, 160, 30);
  // The cover is still hidden, so this only records the field as its focusWidget(), which insert()
  // saves before reparenting.
  field->setFocus();
  return cover;
}

TEST_F(OverlayTest, CoverHidesOpenDialogsAndTakesAllInput) {
  setReduceMotion(true);
  pushHome();
  QWidget* card = makeCard("card");
  auto* cardField = find<QLineEdit>(card, "cardField");
  cardField->setFocus();
  Route* dialog = pushRoute(makeDialogRoute(card));
  ASSERT_EQ(focus(), cardField);

  // Counts both directions: 1 after the cover goes in, still 1 when the bar and the second dialog
  // arrive, 2 after it goes.
  int coveredSignals = 0;
  QObject::connect(overlay, &Overlay::coveredChanged, [&](bool) { ++coveredSignals; });
  OverlayEntry cover(makeCover(), OverlayLayer::Covers);
  overlay->insert(&cover);
  EXPECT_TRUE(overlay->isCovered());
  EXPECT_EQ(coveredSignals, 1);
  EXPECT_EQ(focus(), find<QWidget>(window.get(), "coverField"));

  // A bar shown later still lies beneath the cover.
  int undoClicks = 0;
  auto* undo = new QPushButton("Undo");
  QObject::connect(undo, &QPushButton::clicked, [&] { ++undoClicks; });
  // In a height of 600 the bar spans y 540 to 599, so the point (400, 570) used below falls inside
  // it.
  OverlayEntry bar(undo, OverlayLayer::Bars,
                   [](const QSize& area, const QWidget&) { return QRect(0, area.height() - 60, area.width(), 60); });
  overlay->insert(&bar);

  // Nothing of the dialog, the page or the bar shows.
  const QImage shot = window->grab().toImage();
  for (const QPoint p : {card->mapTo(window.get(), card->rect().center()), QPoint(5, 5), QPoint(400, 570)})
    EXPECT_EQ(shot.pixelColor(p), kCoverColour) << p.x() << "," << p.y();

  // Nothing beneath takes input: keys, Escape, a barrier tap, the bar.
  QTest::keyClicks(cardField, "x");
  EXPECT_EQ(cardField->text(), "");
  // With a null widget QTest chooses the target itself, here the focused cover field, so Escape
  // starts where a real key press would.
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Escape);
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(790, 300));
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 570));
  pumpEvents();
  EXPECT_TRUE(dialog->isCurrent());
  EXPECT_EQ(undoClicks, 0);

  // A dialog pushed while covered does not take focus from the cover...
  Route* late = pushRoute(makeDialogRoute(makeCard("late")));
  EXPECT_EQ(focus(), find<QWidget>(window.get(), "coverField"));

  // ...and gets it when the cover goes; the first dialog gets it back after.
  cover.remove();
  EXPECT_FALSE(overlay->isCovered());
  EXPECT_EQ(coveredSignals, 2);
  EXPECT_EQ(Route::of(focus()), late);
  nav->pop();
  EXPECT_EQ(focus(), cardField);
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 570));
  EXPECT_EQ(undoClicks, 1) << "the bar takes clicks again";
}

TEST_F(OverlayTest, LayersStackInFixedOrderWhateverTheInsertionOrder) {
  auto fill = [](const char* name) {
    auto* w = new QWidget;
    w->setObjectName(name);
    return w;
  };
  OverlayEntry cover(fill("cover"), OverlayLayer::Covers);
  OverlayEntry bar(fill("bar"), OverlayLayer::Bars);
  OverlayEntry menu(fill("menu"), OverlayLayer::Menus);
  OverlayEntry hint(fill("hint"), OverlayLayer::Hints);
  OverlayEntry bar2(fill("bar2"), OverlayLayer::Bars);
  // The list grows as cover; bar, cover; menu, bar, cover; then hint goes after menu, and bar2
  // between bar and cover.
  for (OverlayEntry* e : {&cover, &bar, &menu, &hint, &bar2}) overlay->insert(e);

  QStringList order;
  // raise() moves a child to the end of its parent's child list, so children() reads bottom to
  // top.
  for (QObject* child : overlay->children())
    if (auto* w = qobject_cast<QWidget*>(child); w && !w->objectName().isEmpty()) order << w->objectName();
  EXPECT_EQ(order, QStringList({"menu", "hint", "bar", "bar2", "cover"}));
  EXPECT_EQ(overlay->childAt(QPoint(10, 10))->objectName(), "cover");
}

TEST_F(OverlayTest, EntriesPlaceRemoveAndOutliveTheirOverlay) {
  int height = 40;
  auto* toast = new QWidget;
  auto entry = std::make_unique<OverlayEntry>(toast, OverlayLayer::Bars, [&](const QSize& area, const QWidget&) {
    return QRect(0, area.height() - height, area.width(), height);
  });
  overlay->insert(entry.get());
  EXPECT_EQ(toast->geometry(), QRect(0, 560, 800, 40));
  height = 80;
  // The placement reads height by reference, but changing the variable does not run it; this call
  // does, and 600 - 80 gives the new top, 520.
  entry->markNeedsBuild();
  EXPECT_EQ(toast->geometry(), QRect(0, 520, 800, 80));
  window->resize(800, 700);
  overlay->resize(800, 700);
  EXPECT_EQ(toast->geometry(), QRect(0, 620, 800, 80));

  entry->remove();
  EXPECT_FALSE(entry->isMounted());
  EXPECT_FALSE(toast->isVisible());
  EXPECT_EQ(toast->parentWidget(), nullptr);
  overlay->insert(entry.get());
  EXPECT_TRUE(toast->isVisible());

  // The entry survives its overlay and still owns its widget.
  window.reset();
  EXPECT_FALSE(entry->isMounted());
  EXPECT_EQ(entry->widget(), toast);
  entry.reset();
}

}  // namespace
}  // namespace orlimar::engine
