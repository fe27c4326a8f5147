/*
 * Exercises the popup menu and the action sheet, both of which present a list of entries: how
 * separators are grouped, how keys, taps and shortcuts pick an entry, when the surface closes and
 * what it paints. In each fixture open() shows the surface for the kit's button, keeps the
 * returned future in `closed`, settles, and looks the live widget up under the window. A test then
 * sends keys or calls activate() and reads the highlight, the route count or the future. Indices
 * count headers and separators too, so they match positions in the list passed to open().
 */
#include "shell/feedback/action_sheet.h"
#include "shell/feedback/feedback_support.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/testkit/kit_feedback_test_support.h"

#include <QScrollArea>
#include <QScrollBar>

namespace orlimar {
namespace {

using kittest::KitTest;

// The default callback is an empty lambda, not a null function, so an entry made without one still
// holds something callable.
VaultSheetAction entry(
    const QString& label, std::function<void()> onTap = [] {}) {
  VaultSheetAction e;
  e.label = label;
  e.onTap = std::move(onTap);
  return e;
}

// Flattens entries to text, with "|" for a separator, so one list comparison covers both order and
// position.
QStringList labels(const std::vector<VaultSheetAction>& entries) {
  QStringList out;
  for (const auto& e : entries) out << (e.isSeparator ? QStringLiteral("|") : e.label);
  return out;
}

// ---- Grouping --------------------------------------------------------------------------------

struct GroupCase {
  const char* name;
  std::vector<VaultSheetAction> in;
  QStringList out;
};

class NormalizeTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(NormalizeTest, separatorsOnlyBetweenEntries) {
  EXPECT_EQ(labels(normalizeActionGroups(GetParam().in)), GetParam().out);
}

const auto sep = VaultSheetAction::separator();
// In runsCollapse the edge separators go and the pair in the middle becomes one: six inputs give A
// | B. A header counts as an entry, so the separator after it is kept.
INSTANTIATE_TEST_SUITE_P(
    Groups, NormalizeTest,
    ::testing::Values(GroupCase{"runsCollapse", {sep, entry("A"), sep, sep, entry("B"), sep}, {"A", "|", "B"}},
                      GroupCase{"onlySeparators", {sep, sep}, {}},
                      GroupCase{"noSeparators", {entry("A"), entry("B")}, {"A", "B"}},
                      GroupCase{"headerCounts", {VaultSheetAction::header("H"), sep, entry("A")}, {"H", "|", "A"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The menu ---------------------------------------------------------------------------------

class FrostedMenuTest : public KitTest {
 protected:
  // Returns null when no menu is under the window. The settle has to come before the lookup, and
  // an earlier menu must be gone by then, or findChild could return the old one.
  FrostedMenu* open(const std::vector<VaultSheetAction>& entries) {
    closed = showFrostedMenuFor(button, entries);
    settle();
    return window->findChild<FrostedMenu*>();
  }
  engine::Future<void> closed;
};

TEST_F(FrostedMenuTest, arrowsSkipSeparatorsAndHeadersAndWrap) {
  // Positions: header 0, A 1, separator 2, B 3, C 4. Only 1, 3 and 4 can be highlighted.
  FrostedMenu* menu = open({VaultSheetAction::header("Sort"), entry("A"), sep, entry("B"), entry("C")});
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->highlightedIndex(), -1);
  press(Qt::Key_Down);
  EXPECT_EQ(menu->highlightedIndex(), 1);  // the first selectable entry
  press(Qt::Key_Down);
  EXPECT_EQ(menu->highlightedIndex(), 3);  // over the separator
  // Two steps: from B at 3 to C at 4, then past the end to A, because the header at 0 is skipped
  // on wrapping as well.
  press(Qt::Key_Down);
  press(Qt::Key_Down);
  EXPECT_EQ(menu->highlightedIndex(), 1);  // wrapped from C
  press(Qt::Key_Up);
  EXPECT_EQ(menu->highlightedIndex(), 4);
  press(Qt::Key_Home);
  EXPECT_EQ(menu->highlightedIndex(), 1);
  press(Qt::Key_End);
  EXPECT_EQ(menu->highlightedIndex(), 4);
  EXPECT_TRUE(menu->row(4)->hasFocus());
}

TEST_F(FrostedMenuTest, upOnAFreshMenuHighlightsTheLastEntry) {
  FrostedMenu* menu = open({entry("A"), entry("B")});
  // With nothing highlighted yet, Up enters from the end, so of two entries it lands on index 1.
  press(Qt::Key_Up);
  EXPECT_EQ(menu->highlightedIndex(), 1);
}

TEST_F(FrostedMenuTest, enterPicksTheOneCurrentChoiceAndPassesOnWithTwo) {
  QStringList ran;
  auto choice = [&](const QString& label, bool selected) {
    // The label is captured by value because the callback outlives this call; `ran` lives as long
    // as the test and is captured by reference.
    VaultSheetAction e = entry(label, [&ran, label] { ran << label; });
    e.selected = selected;
    return e;
  };
  FrostedMenu* menu = open({choice("1x", false), choice("2x", true), choice("3x", false)});
  // No arrow was pressed, so the keyboard position comes from the single selected entry. With two
  // selected entries, as below, there is no single choice and Enter is not taken.
  EXPECT_EQ(menu->keyboardIndex(), 1);
  press(Qt::Key_Return);
  settle();
  EXPECT_EQ(ran, QStringList{"2x"});

  menu = open({choice("1x", true), choice("2x", true)});
  ASSERT_NE(menu, nullptr);
  // Handed straight to the menu, because the return value of handleKey() is what shows whether the
  // key was taken.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  EXPECT_FALSE(menu->handleKey(&enter));  // passes on
  EXPECT_FALSE(menu->isDismissed());
}

TEST_F(FrostedMenuTest, heldEnterActivatesOnceAndReachesNothingBeneath) {
  int taps = 0;
  int beneath = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++beneath; });
  open({entry("A", [&] { ++taps; })});
  press(Qt::Key_Down);
  press(Qt::Key_Return);
  // The third argument marks these as auto-repeats of the key that is still down.
  for (int i = 0; i < 5; ++i) press(Qt::Key_Return, Qt::NoModifier, true);
  settle();
  // Focus moves to the button beneath, so the next repeats are aimed at it; its click count must
  // stay 0 until the key is released.
  button->setFocus();
  for (int i = 0; i < 5; ++i) press(Qt::Key_Return, Qt::NoModifier, true);
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(beneath, 0);
  release(Qt::Key_Return);
  EXPECT_FALSE(isSwallowingHeldKey(Qt::Key_Return));
}

TEST_F(FrostedMenuTest, escapeClosesTheInnermostLevelOnlyAndRepeatsCloseNothing) {
  auto* card = new QWidget;
  card->setFixedSize(300, 200);
  auto* field = new QPushButton(QStringLiteral("in dialog"), card);
  nav->push(engine::makeDialogRoute(card));
  settle();
  field->setFocus();
  // Counted with the dialog already pushed: the menu makes it before + 1, the first Escape brings
  // it back to before, and the second leaves before - 1.
  const auto before = nav->routes().size();
  showFrostedMenuFor(field, {entry("A")});
  settle();
  ASSERT_EQ(nav->routes().size(), before + 1);

  press(Qt::Key_Escape);
  for (int i = 0; i < 4; ++i) press(Qt::Key_Escape, Qt::NoModifier, true);
  settle();
  EXPECT_EQ(nav->routes().size(), before);  // the dialog stays
  release(Qt::Key_Escape);
  press(Qt::Key_Escape);  // a new press closes the next level
  settle();
  EXPECT_EQ(nav->routes().size(), before - 1);
}

TEST_F(FrostedMenuTest, ctrlPeriodCancelsLikeEscape) {
  FrostedMenu* menu = open({entry("A")});
  press(Qt::Key_Period, Qt::ControlModifier);
  EXPECT_TRUE(menu->isDismissed());
}

TEST_F(FrostedMenuTest, entryShortcutClosesTheMenuFirstThenRuns) {
  bool menuGoneWhenRun = false;
  // Declared ahead of the entry so its callback can capture the pointer by reference; it is filled
  // in by open() before the shortcut is pressed.
  FrostedMenu* menu = nullptr;
  VaultSheetAction info = entry("Info", [&] { menuGoneWhenRun = menu->isDismissed(); });
  info.shortcut = macInfoShortcut();
  menu = open({entry("A"), info});
  ASSERT_TRUE(menu->isCompact());
  press(Qt::Key_I, Qt::ControlModifier);
  EXPECT_TRUE(menuGoneWhenRun);
}

TEST_F(FrostedMenuTest, aPickAfterTheSourceWentAwayClosesAndRunsNothing) {
  int taps = 0;
  FrostedMenu* menu = open({entry("A", [&] { ++taps; })});
  button->hide();  // the button the menu belongs to is gone
  press(Qt::Key_Down);
  menu->activate(0, std::nullopt, false);
  settle();
  EXPECT_EQ(taps, 0);
  // The future is asked first, so the menu pointer is read only while closing has not finished.
  EXPECT_TRUE(closed.isFinished() || menu->isDismissed());
}

TEST_F(FrostedMenuTest, theMenuClosesAfterAFrameOnceItsSourceIsGone) {
  open({entry("A")});
  button->hide();
  // No key or tap arrives here: it takes a frame for the menu to notice that its button is hidden.
  frame();
  settle();
  EXPECT_EQ(window->findChild<FrostedMenu*>(), nullptr);
  EXPECT_TRUE(engine::testkit::pumpUntil([&] { return closed.isFinished(); }));
}

TEST_F(FrostedMenuTest, aReleaseOutsideTheRowDoesNotActivate) {
  int taps = 0;
  FrostedMenu* menu = open({entry("A", [&] { ++taps; }), entry("B")});
  FrostedMenuRow* row = menu->row(0);
  // The point lies 30 below the row's bottom edge. Both counts are read without settling, so the
  // callback has to run within activate() itself.
  menu->activate(0, row->mapToGlobal(QPoint(row->width() / 2, row->height() + 30)), false);
  EXPECT_EQ(taps, 0);
  menu->activate(0, row->mapToGlobal(row->rect().center()), false);
  EXPECT_EQ(taps, 1);
}

TEST_F(FrostedMenuTest, nothingOpensWithoutEntriesOrFromACoveredRoute) {
  // Two separators normalize to an empty list, so the future comes back already finished.
  EXPECT_TRUE(showFrostedMenuFor(button, {sep, sep}).isFinished());
  nav->push(engine::makeDialogRoute(new QWidget));
  settle();
  EXPECT_TRUE(showFrostedMenuFor(button, {entry("A")}).isFinished());  // its route is covered
}

// The panel over a red page: frosted, the translucent fill lets the blurred
// red through; with the setting off the fill is opaque.
TEST_F(FrostedMenuTest, frostedStyleOffDrawsAnOpaquePanelWithoutBlur) {
  QPalette red = home->palette();
  red.setColor(QPalette::Window, Qt::red);
  home->setPalette(red);
  home->setAutoFillBackground(true);
  P::setBrightness(Brightness::light);
  // Opens a menu in the given style, reads one pixel and closes the menu again, so that the second
  // call's lookup finds its own menu.
  auto sample = [&](bool frosted) {
    P::setFrostedStyle(frosted);
    FrostedMenu* menu = open({entry("A")});
    const QImage shot = window->grab().toImage();
    // Six in from the right edge at half height, where the panel's fill shows and not the label.
    const QPoint inside = menu->mapTo(window.get(), QPoint(menu->width() - 6, menu->height() / 2));
    const QColor c = shot.pixelColor(inside);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    menu->handleKey(&escape);
    settle();
    return c;
  };
  const QColor solid = sample(false);
  EXPECT_EQ(solid, P::dialogSurface());
  EXPECT_EQ(solid, QColor(Qt::white));
  const QColor frosted = sample(true);
  // Plain white has equal red and blue, a difference of 0, so a lead of more than 20 must come
  // from the page.
  EXPECT_GT(frosted.red(), frosted.blue() + 20);  // red shows through the frosted fill
}

// ---- The action sheet -------------------------------------------------------------------------

class ActionSheetTest : public KitTest {
 protected:
  VaultActionSheet* open(const std::vector<VaultSheetAction>& entries, ActionSheetText text = {}) {
    closed = showVaultActionSheet(button, entries, std::move(text));
    settle();
    return window->findChild<VaultActionSheet*>();
  }
  engine::Future<void> closed;
};

TEST_F(ActionSheetTest, shortcutRunsOnceAndClosesTheSheet) {
  int taps = 0;
  VaultSheetAction copy = entry("Copy", [&] { ++taps; });
  copy.shortcut = macCopyShortcut();
  VaultActionSheet* sheet = open({copy, entry("B")});
  ASSERT_NE(sheet, nullptr);
  press(Qt::Key_C, Qt::ControlModifier);
  // Called directly while the sheet is on its way out; the count of 1 below shows that the second
  // run is ignored.
  sheet->runShortcut(0);  // again while closing
  settle();
  EXPECT_EQ(taps, 1);
  EXPECT_TRUE(engine::testkit::pumpUntil([&] { return closed.isFinished(); }));
}

TEST_F(ActionSheetTest, secondaryRunsOnlyWhereGiven) {
  int secondary = 0;
  VaultSheetAction plain = entry("Plain");
  VaultSheetAction rich = entry("Rich");
  rich.onSecondary = [&] { ++secondary; };
  VaultActionSheet* sheet = open({plain, rich});
  // The flag asks for the secondary action. The plain entry has none, and its primary callback
  // does not stand in for it.
  sheet->activate(0, true);
  EXPECT_FALSE(sheet->isClosed());  // nothing to run: stays open
  sheet->activate(1, true);
  EXPECT_TRUE(sheet->isClosed());
  EXPECT_EQ(secondary, 1);
}

TEST_F(ActionSheetTest, heldEscapeClosesOnceAndTheSheetStaysWithinItsLimits) {
  std::vector<VaultSheetAction> many;
  // Forty rows are enough to exceed 82 percent of the window's height, so the height cap and the
  // scrolling both come into play.
  for (int i = 0; i < 40; ++i) many.push_back(entry(QStringLiteral("Entry %1").arg(i)));
  VaultActionSheet* sheet = open(many, {.message = {}, .title = QStringLiteral("Sleep timer")});
  EXPECT_LE(sheet->height(), static_cast<int>(window->height() * 0.82));
  EXPECT_LE(sheet->width(), VaultActionSheet::kMaxWidth);
  EXPECT_GT(sheet->scrollArea()->verticalScrollBar()->maximum(), 0);  // the rows scroll under the header
  // Includes the sheet's own route. One route fewer afterwards, with home on top, shows that the
  // repeat popped nothing more.
  const auto before = nav->routes().size();
  press(Qt::Key_Escape);
  press(Qt::Key_Escape, Qt::NoModifier, true);
  settle();
  EXPECT_EQ(nav->routes().size(), before - 1);
  EXPECT_EQ(nav->currentRoute()->page(), home);
}

}  // namespace
}  // namespace orlimar
