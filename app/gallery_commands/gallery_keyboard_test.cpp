// The keyboard of a level: the row arithmetic of grids with date sections and lead cells, the
// key map on a real level (moves, pages, Shift ranges, type-ahead, reveal, the keys that act
// without the content's focus), and key moves over a paged timeline whose pages load late or
// fail.

#include "gallery/gallery_level_testkit.h"
#include "gallery/gallery_list.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_install.h"
#include "gallery_commands/gallery_keyboard.h"
#include "gallery_commands/gallery_selection_control.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "l10n/app_localizations.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "shell/feedback/snack_bar.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/motion.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>

namespace orlimar {
namespace {

using testing::await;
using testing::GalleryLevelHarness;
using testing::MemoryCatalogVault;

// ---- Up and Down in grids ---------------------------------------------------------------------------------

TEST(GalleryGridRowMove, RowsSectionsShortRowsAndLeadCells) {
  const std::vector<GallerySection> sections = {{0, 7, 0}, {7, 19, 0}, {19, 20, 0}, {20, 50, 0}};
  struct Case {
    const char* what;
    qint64 from;
    int dy;
    qint64 count;
    std::vector<GallerySection> groups;
    bool grouped;
    GalleryLeadPad lead;
    qint64 want;
  };
  const std::vector<Case> cases = {
      // A flat grid of 23 in 5 columns: rows 0-4 … 20-22.
      {"flat down", 2, 1, 23, {}, false, {}, 7},
      {"flat up", 7, -1, 23, {}, false, {}, 2},
      {"flat up from the first row stays", 2, -1, 23, {}, false, {}, 2},
      {"flat down onto a short last row", 18, 1, 23, {}, false, {}, 22},
      {"flat down from the last row stays", 22, 1, 23, {}, false, {}, 22},
      {"no focus", -1, 1, 23, {}, false, {}, 0},
      // Sections of 7, 12, 1 and 30 items.
      {"down into a short last row of the section", 4, 1, 50, sections, true, {}, 6},
      {"down to the next section keeps the column", 6, 1, 50, sections, true, {}, 8},
      {"up to the last row of the previous section", 8, -1, 50, sections, true, {}, 6},
      {"up onto a shorter row: its last item", 11, -1, 50, sections, true, {}, 6},
      {"down onto a one-item section", 18, 1, 50, sections, true, {}, 19},
      {"down from a one-item section", 19, 1, 50, sections, true, {}, 20},
      {"up from a one-item section", 19, -1, 50, sections, true, {}, 17},
      {"up from the first section stays", 2, -1, 50, sections, true, {}, 2},
      {"down from the last section stays", 47, 1, 50, sections, true, {}, 47},
      // Three lead cells before the last section: columns count from the first (empty) cell.
      {"lead: down keeps the seen column", 20, 1, 50, sections, true, {3, 25}, 25},
      {"lead: up onto a lead cell takes the row's first item", 22, -1, 50, sections, true, {3, 25}, 20},
      {"lead: up from the first row leaves the section", 20, -1, 50, sections, true, {3, 25}, 19},
      {"lead: the other sections are not shifted", 8, -1, 50, sections, true, {3, 25}, 6},
      // Two lead cells before a flat grid.
      {"flat lead: down", 0, 1, 23, {}, false, {2, 0}, 5},
      {"flat lead: up from the second row", 3, -1, 23, {}, false, {2, 0}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(galleryGridRowMove(c.from, c.count, 5, c.dy, c.groups, c.grouped, c.lead), c.want) << c.what;
  // One column: every row holds one item.
  EXPECT_EQ(galleryGridRowMove(3, 10, 1, 1, {}, false, {}), 4);
  EXPECT_EQ(galleryGridRowMove(0, 10, 1, -1, {}, false, {}), 0);
}

// ---- The key map on a level -------------------------------------------------------------------------------

GalleryKeyboard& keyboardOf(GalleryScreen& level) { return GalleryCommands::of(level)->keyboard(); }
LevelSelection& selectionOf(GalleryScreen& level) { return GalleryCommands::of(level)->selection().model(); }

std::vector<VaultItem> namedFiles(const QStringList& names) {
  std::vector<VaultItem> files = testing::numberedFiles(int(names.size()));
  for (std::size_t i = 0; i < files.size(); ++i) files[i].name = names[qsizetype(i)];
  return files;
}

QString numberedFileId(int i) { return testing::numberedFiles(i + 1).back().id; }

class GalleryKeyboardLevel : public ::testing::Test {
 protected:
  GalleryKeyboardLevel() {
    installGalleryCommands();
    engine::setReduceMotion(true);  // reveals jump at once
  }
  ~GalleryKeyboardLevel() override { engine::setReduceMotion(false); }

  // A Files level with its content focused in an active window.
  GalleryScreen& filesLevel(std::vector<VaultItem> files) {
    harness.vault->listing = std::move(files);
    GalleryScreen& level = harness.level(GalleryMode::files);
    level.window()->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(level.window()));
    level.currentBody()->setFocus();
    engine::testkit::settle();
    EXPECT_TRUE(level.currentBody()->hasFocus());
    return level;
  }
  static void press(GalleryScreen& level, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : level.currentBody(), key, modifiers);
    engine::testkit::settle();
  }
  static void type(GalleryScreen& level, const QString& text) {
    for (QChar ch : text) QTest::keyClick(level.currentBody(), ch.toLatin1());
    engine::testkit::settle();
  }
  static QStringList ids(int from, int to) {
    QStringList out;
    for (int i = std::min(from, to); i <= std::max(from, to); ++i) out << numberedFileId(i);
    return out;
  }

  engine::ScopedOverride<std::function<bool()>> foreground{engine::platformHooks().foreground, [] { return true; }};
  GalleryLevelHarness harness;
};

TEST_F(GalleryKeyboardLevel, ArrowsPagesAndShiftRangesOnAGrid) {
  GalleryScreen& level = filesLevel(testing::numberedFiles(40));
  LevelSelection& selection = selectionOf(level);
  ASSERT_EQ(level.currentBody(), level.grid());
  const int c = level.state().columns;
  ASSERT_EQ(c, 5);
  const qint64 page = keyboardOf(level).pageStep();
  EXPECT_EQ(page, c * std::clamp<qint64>(qint64(level.grid()->viewport()->height() / level.state().rowExtent), 1, 999));

  struct Step {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int focus;
    int anchor;  // the selection runs from anchor to focus
  };
  const Step steps[] = {
      {"an arrow without a focus takes the first item in view", Qt::Key_Up, Qt::NoModifier, 0, 0},
      {"right", Qt::Key_Right, Qt::NoModifier, 1, 1},
      {"down keeps the column", Qt::Key_Down, Qt::NoModifier, 1 + c, 1 + c},
      {"shift extends from the anchor", Qt::Key_Down, Qt::ShiftModifier, 1 + 2 * c, 1 + c},
      {"shift back to the anchor", Qt::Key_Up, Qt::ShiftModifier, 1 + c, 1 + c},
      {"shift over the anchor", Qt::Key_Up, Qt::ShiftModifier, 1, 1 + c},
      {"a plain move collapses the range", Qt::Key_Left, Qt::NoModifier, 0, 0},
      {"left at the start stays", Qt::Key_Left, Qt::NoModifier, 0, 0},
      {"page down", Qt::Key_PageDown, Qt::NoModifier, int(std::min<qint64>(page, 39)), int(std::min<qint64>(page, 39))},
      {"end", Qt::Key_End, Qt::NoModifier, 39, 39},
      {"right at the end stays", Qt::Key_Right, Qt::NoModifier, 39, 39},
      {"shift home selects to the first, the anchor stays", Qt::Key_Home, Qt::ShiftModifier, 0, 39},
      {"page up near the top", Qt::Key_PageUp, Qt::NoModifier, 0, 0},
  };
  // The level opened at its end; from the top the first item is the first in view.
  level.grid()->verticalScrollBar()->setValue(0);
  for (const Step& step : steps) {
    press(level, step.key, step.modifiers);
    EXPECT_EQ(selection.focusId(), numberedFileId(step.focus)) << step.what;
    EXPECT_EQ(selection.anchorId(), numberedFileId(step.anchor)) << step.what;
    EXPECT_EQ(selection.selected().toList(), ids(step.anchor, step.focus)) << step.what;
    EXPECT_TRUE(selection.selectMode()) << step.what;
  }

  // Page Down from no focus lands a page in.
  selection.clearSelectionTargets();
  press(level, Qt::Key_PageDown);
  const int paged = int(std::min<qint64>(page, 39));
  EXPECT_EQ(selection.focusId(), numberedFileId(paged));

  // Right to left: Right walks back through the items, Down still goes down.
  level.setLayoutDirection(Qt::RightToLeft);
  press(level, Qt::Key_Right);
  EXPECT_EQ(selection.focusId(), numberedFileId(paged - 1));
  press(level, Qt::Key_Down);
  EXPECT_EQ(selection.focusId(), numberedFileId(std::min(paged - 1 + c, 39)));
}

TEST_F(GalleryKeyboardLevel, TheMapHonoursFocusModifiersRepeatsAndSection) {
  GalleryScreen& level = filesLevel(testing::numberedFiles(5));
  GalleryKeyboard& keyboard = keyboardOf(level);
  auto* field = new QLineEdit(&level);
  field->show();
  field->setFocus();
  engine::testkit::settle();
  ASSERT_TRUE(field->hasFocus());

  QTest::keyClick(field, Qt::Key_Down);
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  EXPECT_FALSE(selectionOf(level).focusId());
  const auto pressed = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    return QKeyEvent(QEvent::KeyPress, key, modifiers);
  };
  EXPECT_FALSE(keyboard.wantsKey(pressed(Qt::Key_Down), false));
  EXPECT_FALSE(keyboard.wantsKey(pressed(Qt::Key_Delete), false));
  EXPECT_TRUE(keyboard.wantsKey(pressed(Qt::Key_Escape), false));
  EXPECT_TRUE(keyboard.wantsKey(pressed(Qt::Key_F, Qt::ControlModifier), false));
  // Exactly the listed modifiers: Ctrl+Alt+F is not the search key.
  EXPECT_FALSE(keyboard.wantsKey(pressed(Qt::Key_F, Qt::ControlModifier | Qt::AltModifier), true));
  // Ctrl+Down opens once while held; a repeat does not open again.
  EXPECT_TRUE(keyboard.wantsKey(pressed(Qt::Key_Down, Qt::ControlModifier), true));
  EXPECT_FALSE(
      keyboard.wantsKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::ControlModifier, QString(), true), true));
  // The Files section deletes with Delete (or Ctrl+Backspace), never with a plain Backspace.
  EXPECT_TRUE(keyboard.wantsKey(pressed(Qt::Key_Delete), true));
  EXPECT_TRUE(keyboard.wantsKey(pressed(Qt::Key_Backspace, Qt::ControlModifier), true));
  EXPECT_FALSE(keyboard.wantsKey(pressed(Qt::Key_Backspace), true));

  // An empty level still opens the search from its focused body.
  harness.vault->listing = std::vector<VaultItem>{};
  await(level.refresh());
  ASSERT_EQ(level.currentBody()->objectName(), "galleryEmpty");
  level.currentBody()->setFocus();
  engine::testkit::settle();
  ASSERT_TRUE(level.currentBody()->hasFocus());
  QKeyEvent search(QEvent::ShortcutOverride, Qt::Key_F, Qt::ControlModifier);
  search.ignore();
  QApplication::sendEvent(level.currentBody(), &search);
  EXPECT_TRUE(search.isAccepted());
  harness.vault->listing = testing::numberedFiles(5);
  await(level.refresh());
  ASSERT_EQ(level.currentBody(), level.grid());

  // Return renames in the Files section: one selected item only, never with Shift.
  LevelSelection& selection = selectionOf(level);
  selection.selectOne(numberedFileId(1));
  EXPECT_TRUE(keyboard.wantsKey(pressed(Qt::Key_Return), true));
  EXPECT_TRUE(keyboard.wantsKey(pressed(Qt::Key_Enter, Qt::KeypadModifier), true));
  EXPECT_FALSE(keyboard.wantsKey(pressed(Qt::Key_Return, Qt::ShiftModifier), true));
  selection.toggleWithAnchor(numberedFileId(2));
  EXPECT_FALSE(keyboard.wantsKey(pressed(Qt::Key_Return), true));
}

TEST_F(GalleryKeyboardLevel, TypeAheadJumpsCyclesAndForgets) {
  GalleryScreen& level =
      filesLevel(namedFiles({"apple.txt", "Banana.txt", "berry.txt", "brick.txt", "cherry.txt", "bus.txt"}));
  LevelSelection& selection = selectionOf(level);
  GalleryKeyboard& keyboard = keyboardOf(level);
  const auto focusedName = [&] {
    for (const VaultItem& item : *level.state().shownItems)
      if (item.id == selection.focusId()) return item.name;
    return QString();
  };
  const auto pause = [&] { harness.clock.advance(GalleryKeyboard::kTypeAheadReset); };

  type(level, "b");
  EXPECT_EQ(focusedName(), "Banana.txt");  // case does not matter
  type(level, "b");
  EXPECT_EQ(focusedName(), "berry.txt");  // the same letter again: the next one
  EXPECT_EQ(keyboard.typeAhead(), "bb");
  type(level, "bb");
  EXPECT_EQ(focusedName(), "bus.txt");
  type(level, "b");
  EXPECT_EQ(focusedName(), "Banana.txt");  // wraps to the first match
  EXPECT_EQ(selection.selected().toList(), QStringList{selection.focusId().value_or(QString())});

  pause();
  EXPECT_EQ(keyboard.typeAhead(), "");
  type(level, "br");
  EXPECT_EQ(focusedName(), "brick.txt");  // the whole prefix, from the top
  type(level, "x");
  EXPECT_EQ(focusedName(), "brick.txt");  // no match: nothing changes
  EXPECT_EQ(keyboard.typeAhead(), "brx");

  // Letters with Ctrl or Alt are never typed ahead.
  pause();
  QTest::keyClick(level.currentBody(), Qt::Key_C, Qt::AltModifier);
  QTest::keyClick(level.currentBody(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(keyboard.typeAhead(), "");
  EXPECT_EQ(focusedName(), "brick.txt");
}

TEST_F(GalleryKeyboardLevel, TheFocusIsRevealedAfterLayoutOnlyWhenNotFullyVisible) {
  GalleryScreen& level = filesLevel(testing::numberedFiles(400));
  GalleryGridView& grid = *level.grid();
  const auto fullyVisible = [&](int index) {
    const auto cell = grid.layout().itemRect(index);
    const double top = grid.scrollOffset();
    return cell && cell->top() >= top - 0.5 && cell->bottom() <= top + grid.viewport()->height() + 0.5;
  };

  ASSERT_GT(grid.verticalScrollBar()->value(), 0);  // a new level shows its end
  press(level, Qt::Key_Home);
  EXPECT_EQ(grid.verticalScrollBar()->value(), 0);
  press(level, Qt::Key_Right);
  press(level, Qt::Key_Down);
  EXPECT_EQ(grid.verticalScrollBar()->value(), 0);  // visible already: not scrolled

  press(level, Qt::Key_End);
  EXPECT_TRUE(fullyVisible(399));
  const int atEnd = grid.verticalScrollBar()->value();
  EXPECT_GT(atEnd, 0);
  press(level, Qt::Key_Left);
  EXPECT_EQ(grid.verticalScrollBar()->value(), atEnd);

  // With motion, a row cut by the bottom edge glides into view.
  engine::setReduceMotion(false);
  press(level, Qt::Key_Home);
  const int c = level.state().columns;
  int cut = 0;
  while (fullyVisible(cut)) cut += c;
  ASSERT_LT(grid.layout().itemRect(cut)->top(), grid.scrollOffset() + grid.viewport()->height());
  selectionOf(level).selectOne(numberedFileId(cut - c));
  press(level, Qt::Key_Down);
  EXPECT_FALSE(fullyVisible(cut));
  EXPECT_TRUE(testsupport::waitUntil([&] {
    engine::testkit::settle();
    return fullyVisible(cut);
  }));
  engine::setReduceMotion(true);

  // A row partly out of view comes to the middle.
  press(level, Qt::Key_End);
  press(level, Qt::Key_PageUp);
  const int focus = int(level.catalogIndexOf(*selectionOf(level).focusId()));
  EXPECT_TRUE(fullyVisible(focus));

  // In the list the same keys scroll the rows.
  await(level.setViewMode(ViewMode::list));
  ASSERT_EQ(level.currentBody(), level.list());
  level.list()->setFocus();
  engine::testkit::settle();
  press(level, Qt::Key_Home);
  EXPECT_EQ(level.list()->scrollOffset(), 0);
  press(level, Qt::Key_End);
  const QRectF last = level.list()->rowRect(399);
  EXPECT_GE(last.top(), -0.5);
  EXPECT_LE(last.bottom(), level.list()->viewport()->height() + 0.5);
  // Up in a list goes to the previous item.
  press(level, Qt::Key_Up);
  EXPECT_EQ(selectionOf(level).focusId(), numberedFileId(398));
}

// ---- Key moves on the paged timeline ----------------------------------------------------------------------

// A catalog in memory whose page reads and (re)opens can fail.
class FlakyCatalogVault final : public MemoryCatalogVault {
 public:
  bool failPages = false;
  bool failOpens = false;
  engine::Future<CatalogQueryOpen> openCatalogQuery(const CatalogQueryFilter& filter, bool useOriginTime,
                                                    uint32_t tzOffsetMinutes, bool forGallery) override {
    if (failOpens)
      return engine::makeFailedFuture<CatalogQueryOpen>(std::make_exception_ptr(std::runtime_error("no open")));
    return MemoryCatalogVault::openCatalogQuery(filter, useOriginTime, tzOffsetMinutes, forGallery);
  }
  engine::Future<std::vector<VaultItem>> catalogQueryPage(uint64_t queryId, uint64_t offset, uint32_t count) override {
    if (failPages)
      return engine::makeFailedFuture<std::vector<VaultItem>>(std::make_exception_ptr(std::runtime_error("no read")));
    return MemoryCatalogVault::catalogQueryPage(queryId, offset, count);
  }
};

class GalleryKeyboardTimeline : public ::testing::Test {
 protected:
  void SetUp() override {
    installGalleryCommands();
    engine::setReduceMotion(true);
    vault->items = testing::numberedItems(2000);
    // Two months: rows of unequal length where the first ends.
    vault->monthSections = {{0, 1000}, {997, 2000}};
    vault->yearSections = {{0, 1000}};
    appVault() = vault;
    host.resize(1000, 800);
    SettingsScope::provide(&host, &settings);
    SnackMessenger::provide(&host);
    level = new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude, {}, false, clock, &host);
    level->resize(host.size());
    host.show();
    level->show();
    ASSERT_TRUE(testsupport::waitUntil([&] {
      engine::testkit::settle();
      return level->usingPagedTimeline() && level->state().initialJumpDone;
    }));
  }
  void TearDown() override {
    appVault() = nullptr;
    engine::setReduceMotion(false);
  }

  // An item far from both ends: its page is not loaded by the first paint nor at the end.
  static constexpr int kFar = 800;
  static QString id(int i) { return testing::numberedItems(i + 1).back().id; }
  LevelSelection& selection() { return selectionOf(*level); }
  GalleryKeyboard& keyboard() { return keyboardOf(*level); }
  // The first item whose tile is wholly in view.
  qint64 firstInView() const {
    const GalleryGridView& grid = *level->grid();
    const auto visible = grid.visibleRange();
    if (!visible) return -1;
    for (qint64 i = visible->first; i <= visible->second; ++i)
      if (grid.itemViewportRect(i)->top() >= 0) return i;
    return -1;
  }
  bool settled() {
    engine::testkit::settle();
    return !keyboard().keyMovePending();
  }
  QString snackText() {
    SnackMessenger* messenger = SnackMessenger::of(level);
    QWidget* bar = messenger ? messenger->current().widget() : nullptr;
    auto* message = bar ? bar->findChild<FeedbackMessage*>() : nullptr;
    return message ? message->message() : QString();
  }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  engine::ScopedOverride<std::function<bool()>> foreground{engine::platformHooks().foreground, [] { return true; }};
  std::shared_ptr<FlakyCatalogVault> vault = std::make_shared<FlakyCatalogVault>();
  SettingsController settings{std::make_shared<testing::MemoryPreferences>()};
  QWidget host;
  GalleryScreen* level = nullptr;
};

TEST_F(GalleryKeyboardTimeline, QuickDownsWhileThePageLoadsChainFromTheFocus) {
  PagedCatalogQuery& query = *level->state().pagedQuery;
  ASSERT_FALSE(query.loadedIndexOf(id(kFar)));  // far from the newest items shown
  const int c = level->state().columns;
  selection().selectOne(id(kFar));
  const int indexReads = vault->indexReads;

  vault->holdPages = true;
  for (int i = 0; i < 5; ++i) keyboard().moveFocus(0, 1);
  engine::testkit::settle();
  EXPECT_TRUE(keyboard().keyMovePending());
  EXPECT_TRUE(selection().selectionWait());  // the wait indicator, with the selection emptied
  EXPECT_TRUE(selection().selected().isEmpty());
  vault->holdPages = false;
  vault->releaseHeld();
  ASSERT_TRUE(testsupport::waitUntil([&] { return settled(); }));

  EXPECT_EQ(selection().focusId(), id(kFar + 5 * c));
  EXPECT_EQ(selection().selected().toList(), QStringList{id(kFar + 5 * c)});
  EXPECT_FALSE(selection().selectionWait());
  EXPECT_EQ(vault->indexReads - indexReads, 1);  // the focus was looked up once
  EXPECT_EQ(snackText(), QString());
}

// The Photos timeline shows its newest items; with nothing focused the first
// key picks the first item in view (never the oldest of the library), and
// the menu keys find that item.
TEST_F(GalleryKeyboardTimeline, TheFirstKeyStartsInViewAndTheMenuKeysFindTheFocus) {
  GalleryGridView* grid = level->grid();
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  grid->setFocus();
  engine::testkit::settle();
  const qint64 first = firstInView();
  ASSERT_GT(first, 1000);  // at the newest end
  for (const Qt::Key key : {Qt::Key_Right, Qt::Key_Down, Qt::Key_Up}) {
    selection().exitSelect();
    engine::testkit::settle();
    ASSERT_FALSE(selection().focusId());
    QTest::keyClick(grid, key);
    ASSERT_TRUE(testsupport::waitUntil([&] { return settled(); }));
    EXPECT_EQ(selection().focusId().value_or(QString()), id(int(first))) << key;
  }

  // The menu keys act on that item.
  EXPECT_TRUE(keyboard().showFocusedMenu());
}

TEST_F(GalleryKeyboardTimeline, ShiftEndReadsTheRangeAcrossPagesAndAClickCancelsIt) {
  // A click while a range still loads wins; the stale move says nothing.
  ASSERT_FALSE(level->state().pagedQuery->loadedIndexOf(id(kFar)));
  selection().selectOne(id(kFar));
  vault->holdPages = true;
  keyboard().pageMove(-2, true);
  engine::testkit::settle();
  EXPECT_TRUE(selection().selectionWait());
  selection().toggleWithAnchor(id(7));
  vault->holdPages = false;
  vault->releaseHeld();
  ASSERT_TRUE(testsupport::waitUntil([&] { return settled(); }));
  EXPECT_EQ(selection().selected().toList(), QStringList{id(7)});
  EXPECT_EQ(snackText(), QString());

  // Shift+End from near the top: every item from the anchor to the last one.
  selection().selectOne(id(kFar));
  keyboard().pageMove(2, true);
  ASSERT_TRUE(testsupport::waitUntil([&] { return settled(); }));
  EXPECT_EQ(selection().focusId(), id(1999));
  EXPECT_EQ(selection().anchorId(), id(kFar));
  EXPECT_EQ(selection().selected().size(), 2000 - kFar);
  EXPECT_EQ(selection().selected().first(), id(kFar));
  EXPECT_FALSE(selection().selectionWait());
  // Revealed after the layout: the last row is on screen.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    engine::testkit::settle();
    const auto range = level->grid()->visibleRange();
    return range && range->first <= 1999 && 1999 <= range->second;
  }));
}

TEST_F(GalleryKeyboardTimeline, AFailedLoadEndsTheMoveWithAMessageAStaleOneWithout) {
  ASSERT_FALSE(level->state().pagedQuery->loadedIndexOf(id(kFar)));
  selection().selectOne(id(kFar));
  vault->failPages = true;
  vault->failOpens = true;        // nor can the query be opened again
  keyboard().pageMove(-2, true);  // Shift+Home
  ASSERT_TRUE(testsupport::waitUntil([&] { return settled(); }));
  EXPECT_EQ(snackText(), AppLocalizations::current().feedbackLoadFailed());
  EXPECT_FALSE(selection().selectionWait());

  // A soft delete while a move loads (the query's exclusions change) drops it without a word.
  vault->failPages = false;
  vault->failOpens = false;
  SnackMessenger::of(level)->clear();
  selection().selectOne(id(kFar));
  vault->holdPages = true;
  keyboard().pageMove(-2, true);
  engine::testkit::settle();
  ASSERT_TRUE(keyboard().keyMovePending());
  await(level->state().pagedQuery->exclude({id(1990)}));
  vault->holdPages = false;
  vault->releaseHeld();
  ASSERT_TRUE(testsupport::waitUntil([&] { return settled(); }));
  EXPECT_EQ(snackText(), QString());
  EXPECT_TRUE(selection().selected().isEmpty());

  // An unknown focus counts as none: Down takes the first item in view.
  selection().selectOne(QStringLiteral("gone"));
  keyboard().moveFocus(0, 1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return settled(); }));
  EXPECT_EQ(selection().focusId(), id(int(firstInView())));
}

}  // namespace
TEST_F(GalleryKeyboardTimeline, ASelectAllThatCannotReadItsIdsSaysSoAndRunsNoHeldCopy) {
  // An unlocked session of the fixture's vault.
  appUnlocked().setValue(true);
  const auto relocked = qScopeGuard([] { appUnlocked().setValue(false); });
  engine::ScopedOverride hooks(galleryCommandHooks());
  int copies = 0;
  galleryCommandHooks().clipCopyOrCut = [&copies](LibraryLevel&, QStringList, bool) { ++copies; };
  QWidget* body = level->currentBody();
  ASSERT_TRUE(body);
  QApplication::setActiveWindow(&host);
  body->setFocus();
  engine::testkit::settle();
  // The copy asked for while the ids load is held back, and dropped with the failed read.
  vault->holdPages = true;
  QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier);
  ASSERT_TRUE(selection().loadingAll());
  QTest::keyClick(body, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(copies, 0);
  ASSERT_FALSE(vault->held.empty());
  for (engine::Promise<std::vector<VaultItem>>& read : std::exchange(vault->held, {}))
    read.setException(std::make_exception_ptr(std::runtime_error("no read")));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    engine::testkit::settle();
    return !selection().selectionWait();
  }));
  EXPECT_EQ(snackText(), AppLocalizations::current().feedbackLoadFailed());
  EXPECT_FALSE(selection().loadingAll());
  EXPECT_TRUE(selection().selected().isEmpty());
  EXPECT_EQ(copies, 0);
}

}  // namespace orlimar
