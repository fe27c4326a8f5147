// Selection on a real level: clicks of the Files and Photos sections (plain,
// Ctrl, Shift, double clicks within and after the desktop's interval), the
// marquee over the grid and the list with its edge auto-scroll, the
// selection kept or pruned across reloads, and leaving select mode.
#include "gallery_commands/gallery_selection_control.h"

#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/scoped_override.h"
#include "gallery/gallery_level_testkit.h"
#include "gallery/gallery_view_modes.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_install.h"
#include "session/session.h"
#include "settings/settings.h"
#include "shell/frame/host_window_channels.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>

namespace orlimar {
namespace {

using testing::await;
using Action = GallerySelectionControl::ClickAction;

QString fileId(int i) { return QStringLiteral("file%1").arg(i, 4, 10, QLatin1Char('0')); }

QStringList fileIds(std::initializer_list<int> numbers) {
  QStringList out;
  for (int i : numbers) out << fileId(i);
  return out;
}

class SelectionControlTest : public ::testing::Test {
 protected:
  SelectionControlTest() { installGalleryCommands(); }

  // A Files root over numbered files, scrolled to its top (a level opens at its end).
  GalleryScreen& filesLevel(int count) {
    harness.vault->listing = testing::numberedFiles(count);
    GalleryScreen& level = harness.level(GalleryMode::files);
    toTop(level);
    return level;
  }
  static void toTop(GalleryScreen& level) {
    level.grid()->verticalScrollBar()->setValue(0);
    level.list()->verticalScrollBar()->setValue(0);
    engine::testkit::settle();
  }
  static GallerySelectionControl& control(GalleryScreen& level) { return GalleryCommands::of(level)->selection(); }
  static VaultItem item(GalleryScreen& level, int i) { return (*level.state().shownItems)[std::size_t(i)]; }
  static std::optional<Action> click(GalleryScreen& level, int i, Qt::KeyboardModifiers modifiers = {},
                                     QPoint at = {100, 100}) {
    return await(control(level).itemClicked(item(level, i), modifiers, at));
  }

  testing::GalleryLevelHarness harness;
};

TEST_F(SelectionControlTest, FilesClickTable) {
  GalleryScreen& level = filesLevel(12);
  GallerySelectionControl& c = control(level);
  const LevelSelection& model = c.model();
  struct Step {
    const char* what;
    int item;
    Qt::KeyboardModifiers modifiers;
    Action action;
    QStringList selected;
    int anchor;
    int focus;
  };
  const Step steps[] = {
      {"plain click selects", 2, {}, Action::select, fileIds({2}), 2, 2},
      {"Ctrl adds", 5, Qt::ControlModifier, Action::toggle, fileIds({2, 5}), 5, 5},
      {"Shift extends from the anchor", 8, Qt::ShiftModifier, Action::range, fileIds({5, 6, 7, 8}), 5, 8},
      {"Shift backwards", 3, Qt::ShiftModifier, Action::range, fileIds({3, 4, 5}), 5, 3},
      {"Ctrl removes, focus on the last", 3, Qt::ControlModifier, Action::toggle, fileIds({4, 5}), 5, 5},
      {"Ctrl and Shift: the range wins", 7, Qt::ControlModifier | Qt::ShiftModifier, Action::range, fileIds({5, 6, 7}),
       5, 7},
      {"plain click collapses", 6, {}, Action::select, fileIds({6}), 6, 6},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(click(level, step.item, step.modifiers), step.action) << step.what;
    EXPECT_EQ(model.selected().toList(), step.selected) << step.what;
    EXPECT_EQ(model.anchorId(), fileId(step.anchor)) << step.what;
    EXPECT_EQ(model.focusId(), fileId(step.focus)) << step.what;
    EXPECT_TRUE(model.selectMode()) << step.what;
  }
  // Removing the last one leaves select mode; Shift without an anchor is a plain click.
  EXPECT_EQ(click(level, 6, Qt::ControlModifier), Action::toggle);
  EXPECT_TRUE(model.selected().isEmpty());
  EXPECT_FALSE(model.selectMode());
  EXPECT_FALSE(model.anchorId());
  EXPECT_EQ(click(level, 4, Qt::ShiftModifier), Action::select);
  EXPECT_EQ(model.selected().toList(), fileIds({4}));

  // The explicit select command: plain clicks toggle and never open.
  c.enterSelectMode();
  EXPECT_EQ(click(level, 9), Action::toggle);
  EXPECT_EQ(click(level, 9), Action::toggle);
  EXPECT_EQ(model.selected().toList(), fileIds({4}));
  EXPECT_TRUE(model.selectMode());
  EXPECT_TRUE(model.selectionToolbarActive());
}

TEST_F(SelectionControlTest, DoubleClickNeedsTheSameItemNearbyWithinTheInterval) {
  GalleryScreen& level = filesLevel(6);
  GallerySelectionControl& c = control(level);
  const QPoint at(300, 300);
  struct Case {
    const char* what;
    QPoint second;
    std::chrono::milliseconds wait;
    int secondItem;
    Action action;
  };
  const Case cases[] = {
      {"5 px apart, at once", at + QPoint(5, 0), std::chrono::milliseconds(0), 1, Action::open},
      {"just inside the interval", at, std::chrono::milliseconds(299), 1, Action::open},
      {"19 px apart", at + QPoint(19, 0), std::chrono::milliseconds(0), 1, Action::select},
      {"after the interval", at, std::chrono::milliseconds(301), 1, Action::select},
      {"another item", at, std::chrono::milliseconds(0), 2, Action::select},
  };
  for (const Case& row : cases) {
    c.exitSelectInline();
    EXPECT_EQ(click(level, 1, {}, at), Action::select) << row.what;
    harness.clock.advance(row.wait);
    EXPECT_EQ(click(level, row.secondItem, {}, row.second), row.action) << row.what;
  }

  // Within a selection of several, the first click collapses it, the second opens.
  c.exitSelectInline();
  click(level, 1);
  click(level, 3, Qt::ShiftModifier);
  ASSERT_EQ(c.model().selected().size(), 3);
  EXPECT_EQ(click(level, 2, {}, at), Action::select);
  EXPECT_EQ(click(level, 2, {}, at), Action::open);
  // A Ctrl-click in between breaks the double click.
  click(level, 4, {}, at);
  click(level, 5, Qt::ControlModifier, at);
  EXPECT_EQ(click(level, 4, {}, at), Action::select);
}

TEST_F(SelectionControlTest, TheDesktopIntervalComesFromTheRunner) {
  struct Case {
    engine::Value reply;
    std::chrono::microseconds interval;
  };
  const auto defaultInterval = GallerySelectionControl::kDefaultDoubleClickInterval;
  const Case cases[] = {
      {engine::Value(0.5), std::chrono::microseconds(500000)},
      {engine::Value(0.0), std::chrono::microseconds(500000)},  // unusable: the last good value stays
      {engine::Value(-1.0), std::chrono::microseconds(500000)},
      {engine::Value(), std::chrono::microseconds(500000)},
      {engine::Value(0.3), defaultInterval},
  };
  engine::MethodChannel runner(pointer_settings_channel::name.toString(), engine::BinaryMessenger::platform());
  for (const Case& row : cases) {
    runner.setMethodCallHandler(
        [reply = row.reply](engine::MethodCall) -> QCoro::Task<engine::Value> { co_return reply; });
    await(GallerySelectionControl::readDoubleClickInterval());
    EXPECT_EQ(GallerySelectionControl::doubleClickInterval(), row.interval);
  }
  // Without a handler the value stays.
  runner.setMethodCallHandler({});
  await(GallerySelectionControl::readDoubleClickInterval());
  EXPECT_EQ(GallerySelectionControl::doubleClickInterval(), defaultInterval);
}

TEST_F(SelectionControlTest, ClicksOnTheGridAndTheListReachTheSelection) {
  GalleryScreen& level = filesLevel(30);
  ASSERT_EQ(level.currentBody(), level.grid());
  const LevelSelection& model = control(level).model();
  const QRectF cell = *level.grid()->layout().itemRect(7);
  QTest::mouseClick(level.grid()->viewport(), Qt::LeftButton, {}, cell.center().toPoint());
  engine::testkit::settle();
  EXPECT_EQ(model.selected().toList(), fileIds({7}));
  const TileMarks marks = GalleryCommands::of(level)->itemMarks(fileId(7));
  EXPECT_TRUE(marks.selected && marks.focused && marks.rowStyle);

  await(level.setViewMode(ViewMode::list));
  ASSERT_EQ(level.currentBody(), level.list());
  toTop(level);
  const QRectF row = level.list()->rowRect(3);
  QTest::mouseClick(level.list()->viewport(), Qt::LeftButton, Qt::ControlModifier, row.center().toPoint());
  engine::testkit::settle();
  EXPECT_EQ(model.selected().toList(), fileIds({7, 3}));

  // A click below the last row leaves select mode.
  QTest::mouseClick(level.list()->viewport(), Qt::LeftButton, {},
                    QPoint(20, int(level.list()->rowRect(29).bottom()) + 20));
  engine::testkit::settle();
  if (level.list()->rowRect(29).bottom() + 20 < level.list()->viewport()->height()) {
    EXPECT_TRUE(model.selected().isEmpty());
    EXPECT_FALSE(model.selectMode());
  }
}

TEST_F(SelectionControlTest, PhotosClicksOpenUnlessSelecting) {
  auto photos = testing::numberedFiles(8);
  for (VaultItem& photo : photos) photo.name.replace(QStringLiteral(".txt"), QStringLiteral(".jpg"));
  harness.vault->listing = photos;
  GalleryScreen& level = harness.level(GalleryMode::media, {{QStringLiteral("album"), QStringLiteral("album")}});
  GallerySelectionControl& c = control(level);
  ASSERT_GE(level.state().shownItems->size(), 6u);
  EXPECT_EQ(click(level, 1), Action::open);
  EXPECT_TRUE(c.model().selected().isEmpty());
  EXPECT_EQ(click(level, 1, Qt::ControlModifier), Action::toggle);
  // In select mode a plain click toggles; the anchor follows, the focus stays.
  EXPECT_EQ(click(level, 3), Action::toggle);
  EXPECT_EQ(c.model().selected().toList(), fileIds({1, 3}));
  EXPECT_EQ(c.model().anchorId(), fileId(3));
  EXPECT_EQ(click(level, 5, Qt::ShiftModifier), Action::range);
  EXPECT_EQ(c.model().selected().toList(), fileIds({3, 4, 5}));
  EXPECT_FALSE(c.tapZooms());
  c.exitSelect();
  EXPECT_FALSE(c.model().selectMode());
}

TEST_F(SelectionControlTest, MarqueeOverTheGridReplacesOrAddsToTheSelection) {
  GalleryScreen& level = filesLevel(40);
  GallerySelectionControl& c = control(level);
  const GalleryGridLayout& layout = level.grid()->layout();
  ASSERT_EQ(layout.columns(), 5);
  const QRectF first = *layout.itemRect(0);
  const QRectF seventh = *layout.itemRect(6);  // second row, second column

  // From the padding above the first tile to the middle of the seventh: two rows, two columns.
  c.marqueeBegin(QPointF(0.5, 0.5), {});
  c.marqueeUpdate(seventh.center());
  EXPECT_TRUE(c.marqueeActive());
  ASSERT_TRUE(c.marqueeRect());
  EXPECT_EQ(c.model().selected().toList(), fileIds({0, 1, 5, 6}));
  EXPECT_EQ(c.model().anchorId(), fileId(0));
  EXPECT_EQ(c.model().focusId(), fileId(6));
  c.marqueeEnd(true);
  EXPECT_FALSE(c.marqueeActive());
  EXPECT_EQ(c.model().selected().size(), 4);

  // With Ctrl the selection stays under the marquee; dragging back over nothing leaves exactly it.
  const QPointF gap(seventh.right() + 0.5, layout.itemRect(10)->top() + 2);  // between columns 1 and 2
  c.marqueeBegin(gap, Qt::ControlModifier);
  c.marqueeUpdate(layout.itemRect(13)->center());
  EXPECT_EQ(c.model().selected().toList(), fileIds({0, 1, 5, 6, 12, 13}));
  c.marqueeUpdate(gap);
  EXPECT_EQ(c.model().selected().toList(), fileIds({0, 1, 5, 6}));
  c.marqueeEnd(true);

  // Without a modifier, hitting nothing clears the selection and select mode.
  c.marqueeBegin(QPointF(first.left() - 1, 0.5), {});
  c.marqueeUpdate(QPointF(first.left() - 0.5, 1));
  EXPECT_TRUE(c.model().selected().isEmpty());
  EXPECT_FALSE(c.model().selectMode());
  // A change of columns under the marquee cancels it.
  c.marqueeUpdate(seventh.center());
  ASSERT_EQ(c.model().selected().size(), 4);
  await(harness.settings().setGridLevel(3));
  level.rebuild();
  c.marqueeUpdate(seventh.center() + QPointF(1, 1));
  EXPECT_FALSE(c.marqueeActive());
}

TEST_F(SelectionControlTest, MarqueeInTheListKeepsRowsThatScrolledAwayAndScrollsAtTheEdge) {
  GalleryScreen& level = filesLevel(200);
  await(level.setViewMode(ViewMode::list));
  ASSERT_EQ(level.currentBody(), level.list());
  toTop(level);
  GallerySelectionControl& c = control(level);
  GalleryListView& list = *level.list();
  QScrollBar* bar = list.verticalScrollBar();
  ASSERT_EQ(bar->value(), 0);

  c.marqueeBegin(list.rowRect(2).center(), {});
  c.marqueeUpdate(list.rowRect(5).center());
  EXPECT_EQ(c.model().selected().toList(), fileIds({2, 3, 4, 5}));

  // Held within the bottom band the list scrolls 18 px a tick; the first rows stay selected.
  const double height = list.viewport()->height();
  c.marqueeUpdate(QPointF(40, height - 10));
  for (int tick = 0; tick < 10; ++tick) {
    harness.clock.advance(kMarqueeScrollTick);
    engine::testkit::settle();
  }
  EXPECT_EQ(bar->value(), 180);
  const auto lastVisible = list.itemAtViewport(QPointF(40, height - 10));
  ASSERT_TRUE(lastVisible);
  const QStringList selected = c.model().selected().toList();
  EXPECT_EQ(selected.front(), fileId(2));
  EXPECT_EQ(selected.back(), fileId(int(*lastVisible)));
  EXPECT_EQ(selected.size(), *lastVisible - 1);

  // Back in the middle the scrolling stops.
  c.marqueeUpdate(QPointF(40, height / 2));
  harness.clock.advance(kMarqueeScrollTick * 5);
  engine::testkit::settle();
  EXPECT_EQ(bar->value(), 180);
  c.marqueeEnd(true);
}

TEST_F(SelectionControlTest, AGridDragLeavingTheViewportScrollsAndSelectsWholeRowsOnTheWay) {
  GalleryScreen& level = filesLevel(300);
  ASSERT_EQ(level.currentBody(), level.grid());
  GallerySelectionControl& c = control(level);
  GalleryGridView& grid = *level.grid();
  QScrollBar* bar = grid.verticalScrollBar();
  const int columns = level.columns();
  ASSERT_GT(columns, 1);
  const auto cell = [&](qint64 index) {
    const auto rect = grid.itemViewportRect(index);
    EXPECT_TRUE(rect.has_value());
    return rect ? rect->center() : QPointF();
  };

  // From the second cell of the first row down past the viewport's bottom edge.
  c.marqueeBegin(cell(1), {});
  const double height = grid.viewport()->height();
  c.marqueeUpdate(QPointF(cell(1).x(), height + 40));
  for (int tick = 0; tick < 12; ++tick) {
    harness.clock.advance(kMarqueeScrollTick);
    engine::testkit::settle();
  }
  EXPECT_GT(bar->value(), 0);
  // Every row between the start and the pointer's row is selected whole; the first and the
  // last only from and up to the marquee's columns.
  const auto last = grid.itemAtViewport(grid.unscaledViewportPoint(QPointF(cell(1).x(), height - 2)));
  ASSERT_TRUE(last);
  const QStringList selected = c.model().selected().toList();
  ASSERT_FALSE(selected.isEmpty());
  EXPECT_TRUE(selected.contains(fileId(1)));
  EXPECT_FALSE(selected.contains(fileId(0)));
  EXPECT_TRUE(selected.contains(fileId(columns + 1)));
  EXPECT_TRUE(selected.contains(fileId(int(*last))));
  EXPECT_FALSE(selected.contains(fileId(int(*last) + 1)));

  // Above the top edge it scrolls back; released, the selection stays and the scrolling stops.
  const int down = bar->value();
  c.marqueeUpdate(QPointF(cell(1).x(), -30));
  harness.clock.advance(kMarqueeScrollTick * 3);
  engine::testkit::settle();
  EXPECT_LT(bar->value(), down);
  c.marqueeEnd(true);
  const int settled = bar->value();
  harness.clock.advance(kMarqueeScrollTick * 5);
  engine::testkit::settle();
  EXPECT_EQ(bar->value(), settled);
  EXPECT_FALSE(c.marqueeActive());
  EXPECT_FALSE(c.model().selected().isEmpty());
}

TEST_F(SelectionControlTest, MarqueeOnThePagedTimelineWaitsForThePagesItTouches) {
  harness.preferences->values.insert(QStringLiteral("mediaView"), qint64(ViewMode::timeline));
  harness.preferences->values.insert(QStringLiteral("gridLevel"), qint64(3));  // 15 columns
  // The timeline from memory, everything else from the real vault.
  struct TimelineVault final : testing::MemoryCatalogVault {
    explicit TimelineVault(std::shared_ptr<AppVault> real) { inner_ = std::move(real); }
  };
  auto catalog = std::make_shared<TimelineVault>(harness.real.vault);
  catalog->items = testing::numberedItems(2000);
  catalog->monthSections = {CatalogQuerySection{0, 1700000000000}};
  catalog->yearSections = catalog->monthSections;
  QWidget host;
  SettingsScope::provide(&host, &harness.settings());
  host.resize(1000, 800);
  host.show();
  const engine::ScopedOverride<std::shared_ptr<AppVault>> shown(appVault(), catalog);
  GalleryScreen level(catalog, GalleryMode::media, HiddenVisibility::exclude, {}, false, harness.clock, &host);
  level.resize(1000, 800);
  level.show();
  testsupport::waitUntil([&] { return !level.state().loading; });
  engine::testkit::settle();
  ASSERT_TRUE(level.usingPagedTimeline());
  toTop(level);
  PagedCatalogQuery& query = *level.state().pagedQuery;
  await(query.item(0));  // the first page is loaded, the others are not
  GallerySelectionControl& c = control(level);
  const auto hitsOf = [&](QPointF from, QPointF to, double scroll) {
    return gridMarqueeIndexes(level.grid()->layout(),
                              marqueeFrame(from, 0, to, scroll, QRectF(level.grid()->viewport()->rect())).content);
  };

  // On the loaded page the hits apply at once.
  const QPointF start(0.5, 0.5);
  c.marqueeBegin(start, {});
  c.marqueeUpdate(QPointF(500, 300));
  const auto firstHits = hitsOf(start, QPointF(500, 300), 0);
  ASSERT_FALSE(firstHits.empty());
  EXPECT_EQ(c.model().selected().size(), qsizetype(firstHits.size()));
  EXPECT_EQ(c.model().anchorId(), QStringLiteral("item0000"));

  // Scrolled down into pages that are not loaded: the selection waits for them.
  catalog->holdPages = true;
  level.grid()->verticalScrollBar()->setValue(2400);
  c.marqueeUpdate(QPointF(500, 300));
  engine::testkit::settle();
  EXPECT_TRUE(c.model().selectionWait());
  EXPECT_TRUE(c.model().selected().isEmpty());
  catalog->holdPages = false;
  for (int round = 0; round < 20 && c.model().selectionWait(); ++round) {
    catalog->releaseHeld();
    engine::testkit::settle();
  }
  EXPECT_FALSE(c.model().selectionWait());
  const auto allHits = hitsOf(start, QPointF(500, 300), 2400);
  ASSERT_GT(allHits.back(), PagedCatalogQuery::kPageSize);
  EXPECT_EQ(c.model().selected().size(), qsizetype(allHits.size()));
  EXPECT_EQ(c.model().focusId(), QStringLiteral("item%1").arg(allHits.back(), 4, 10, QLatin1Char('0')));
  c.marqueeEnd(true);
  level.dispose();
}

TEST_F(SelectionControlTest, ReloadsKeepWhatRemainsAndLeavingSelectModeClearsAll) {
  GalleryScreen& level = filesLevel(10);
  GallerySelectionControl& c = control(level);
  click(level, 2);
  click(level, 4, Qt::ControlModifier);
  click(level, 6, Qt::ControlModifier);
  ASSERT_EQ(c.model().focusId(), fileId(6));

  // The focused item goes away: the focus moves to the last remaining one.
  auto listing = testing::numberedFiles(10);
  listing.erase(listing.begin() + 6);
  harness.vault->listing = listing;
  await(level.refresh(true));
  engine::testkit::settle();
  EXPECT_EQ(c.model().selected().toList(), fileIds({2, 4}));
  EXPECT_EQ(c.model().focusId(), fileId(4));
  EXPECT_EQ(c.model().anchorId(), fileId(4));

  // A reload that keeps everything changes nothing.
  await(level.refresh(true));
  engine::testkit::settle();
  EXPECT_EQ(c.model().selected().toList(), fileIds({2, 4}));

  // A click on the background leaves select mode and forgets everything.
  await(c.backgroundClicked({}, QPoint(1, 1)));
  EXPECT_TRUE(c.model().selected().isEmpty());
  EXPECT_FALSE(c.model().selectMode());
  EXPECT_FALSE(c.model().focusId());
  EXPECT_FALSE(c.remembersClick());
}

}  // namespace
}  // namespace orlimar
