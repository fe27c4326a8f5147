#include "gallery/gallery_grid.h"
#include "support/wait_until.h"
#include "gallery/gallery_layout.h"
#include "gallery/gallery_screen.h"
#include "gallery/gallery_list.h"
#include "gallery/gallery_scroll_aids.h"
#include "gallery/gallery_scrubber.h"

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "engine/ui/motion.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "settings/settings.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <memory>

namespace orlimar {
namespace {

using engine::testkit::settle;

using namespace std::chrono_literals;
using testing::await;
using testing::ForwardingVault;
using testing::RealVault;

// ---- The listener ------------------------------------------------------------------------------------------

class ScrollListenerTest : public ::testing::Test {
 protected:
  // A user scroll event at `offset` in a list 10,000 px tall with an 800 px viewport.
  void scrollTo(double offset, bool user = true) { listener.onScroll({offset, 10000, 800}, {}, user); }
  std::optional<bool> chip() { return listener.jumpChipDirection().value(); }

  engine::FakeClock clock;
  GalleryScrollListener listener{clock};
};

TEST_F(ScrollListenerTest, FastUserScrollsOfferTheChipFromTheThresholdOn) {
  struct Row {
    double from;
    double movedIn10ms;  // px
    std::optional<bool> chip;
  };
  const std::vector<Row> rows = {
      {5000, 22, true},  // exactly 2200 px/s toward the end
      {5000, 21.99, std::nullopt},
      {5000, -25, false},        // 2500 px/s toward the top
      {9900, 30, std::nullopt},  // already within 80 px of the end
      {100, -30, std::nullopt},  // lands within 80 px of the top
  };
  for (const Row& row : rows) {
    GalleryScrollListener fresh(clock);
    fresh.onScroll({row.from, 10000, 800}, {}, true);
    clock.advance(10ms);
    fresh.onScroll({row.from + row.movedIn10ms, 10000, 800}, {}, true);
    EXPECT_EQ(fresh.jumpChipDirection().value(), row.chip) << row.from << " " << row.movedIn10ms;
    EXPECT_NEAR(fresh.velocity(), row.movedIn10ms * 100, 1e-6);
  }
}

TEST_F(ScrollListenerTest, ChipHidesTwoSecondsAfterTheLastFastSampleOrNearItsTarget) {
  scrollTo(1000);
  clock.advance(10ms);
  scrollTo(1030);
  ASSERT_EQ(chip(), true);
  clock.advance(1500ms);
  scrollTo(1031);  // slow: does not re-arm
  clock.advance(10ms);
  scrollTo(1061);  // fast: re-arms the two seconds
  clock.advance(1999ms);
  EXPECT_EQ(chip(), true);
  clock.advance(1ms);
  EXPECT_EQ(chip(), std::nullopt);

  // Reaching within 80 px of the end it points to hides it at once.
  scrollTo(5000);
  clock.advance(10ms);
  scrollTo(5100);
  ASSERT_EQ(chip(), true);
  scrollTo(10000 - 81, false);
  EXPECT_EQ(chip(), true);
  scrollTo(10000 - 80, false);
  EXPECT_EQ(chip(), std::nullopt);
}

TEST_F(ScrollListenerTest, TheLevelsOwnJumpsAreNeitherSampledNorMeasured) {
  scrollTo(1000);
  clock.advance(10ms);
  scrollTo(1001);
  const double velocity = listener.velocity();
  clock.advance(10ms);
  scrollTo(8000, false);  // a scrub or anchoring jump
  EXPECT_EQ(chip(), std::nullopt);
  EXPECT_EQ(listener.velocity(), velocity);
  // The next user event starts a new sample instead of measuring the jump.
  clock.advance(10ms);
  scrollTo(8001);
  EXPECT_EQ(chip(), std::nullopt);
  EXPECT_EQ(listener.velocity(), velocity);
  clock.advance(10ms);
  scrollTo(8003);
  EXPECT_DOUBLE_EQ(listener.velocity(), 200);
}

}  // namespace

void PrintTo(const GalleryVisibleRange& r, std::ostream* os) {
  const auto text = [](const std::optional<qint64>& v) { return v ? std::to_string(*v) : std::string("none"); };
  *os << "{atBottom " << r.atBottom << ", " << text(r.first) << " … " << text(r.last) << "}";
}

namespace {

TEST(GalleryVisibleRange, FollowsTheRowsWhereARangeApplies) {
  using R = GalleryVisibleRange;
  struct Row {
    GalleryScrollPosition position;
    GalleryRangeGeometry geometry;
    R expected;
  };
  const GalleryRangeGeometry grid{200, 5, 0, 100, false, true};
  GalleryRangeGeometry lead = grid;
  lead.leadPad = 3;
  GalleryRangeGeometry list{60, 1, 0, 100, true, true};
  GalleryRangeGeometry dense = grid;
  dense.rangeShown = false;
  const std::vector<Row> rows = {
      {{0, 3000, 800}, grid, {false, 0, 19}},     // rows 0 … 3 of five columns
      {{402, 3000, 800}, grid, {false, 10, 34}},  // row 2 starts at 402 (2 px padding)
      {{402, 3000, 800}, lead, {false, 7, 31}},   // three lead cells shift every index
      {{0, 3000, 800}, lead, {false, 0, 16}},
      {{2994, 3000, 800}, grid, {true, std::nullopt, std::nullopt}},  // within 6 px of the end
      {{2993.9, 3000, 800}, grid, {false, 70, 94}},
      {{0, 0, 800}, grid, {true, std::nullopt, std::nullopt}},         // nothing to scroll
      {{400, 3000, 800}, dense, {false, std::nullopt, std::nullopt}},  // 15 columns or the timeline
      {{606, 3000, 600}, list, {false, 10, 20}},                       // list rows, 6 px padding
  };
  for (const Row& row : rows) {
    EXPECT_EQ(galleryVisibleRange(row.position, row.geometry), row.expected)
        << row.position.offset << " lead " << row.geometry.leadPad << " list " << row.geometry.listLayout;
  }
}

// ---- Scrubber arithmetic --------------------------------------------------------------------------------------

qint64 msOf(int year, int month, int day = 15) {
  return QDateTime(QDate(year, month, day), QTime(12, 0)).toMSecsSinceEpoch();
}

TEST(GalleryScrubMapping, FractionsIndexesSectionsAndOffsetsAgreeWithTheGrid) {
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  // 7 undated items, then 12 in March 2023, 1 in April, 30 in January 2024.
  const std::vector<GallerySection> sections = {
      {0, 7, 0}, {7, 19, msOf(2023, 3)}, {19, 20, msOf(2023, 4)}, {20, 50, msOf(2024, 1)}};
  const double width = 1004;  // five columns of 199.2 px
  const GalleryGridLayout grid(5, width, 50, {}, std::make_shared<const std::vector<GallerySection>>(sections));

  struct Row {
    double fraction;
    qint64 index;
    const char* label;
  };
  const std::vector<Row> rows = {
      {-0.5, 0, "—"},  // above the track: the first item
      {0, 0, "—"},
      {6.0 / 49, 6, "—"},
      {7.0 / 49, 7, "March 2023"},
      {18.0 / 49, 18, "March 2023"},
      {19.0 / 49, 19, "April 2023"},
      {20.0 / 49, 20, "January 2024"},
      {0.5, 25, "January 2024"},  // 24.5 rounds away from zero
      {1, 49, "January 2024"},
      {1.7, 49, "January 2024"},  // below the track: the last item
  };
  for (const Row& row : rows) {
    const qint64 index = scrubIndexForFraction(row.fraction, 50);
    EXPECT_EQ(index, row.index) << row.fraction;
    EXPECT_EQ(scrubLabel(&sections, index, false, QStringLiteral("en")), QString::fromUtf8(row.label)) << index;
    // The row that holds the item comes to the top: the grid's own row top.
    EXPECT_DOUBLE_EQ(scrubTopOffset(&sections, index, 5, width), grid.itemRect(index)->top()) << index;
  }
  EXPECT_EQ(scrubLabel(&sections, 30, true, QStringLiteral("en")), QStringLiteral("2024"));
  EXPECT_EQ(scrubLabel(nullptr, 3, false, QStringLiteral("en")), QStringLiteral("—"));
  EXPECT_EQ(scrubIndexForFraction(0.7, 0), 0);
  EXPECT_EQ(scrubIndexForFraction(0.7, 1), 0);
  EXPECT_EQ(scrubTopOffset(&sections, 30, 0, width), 0);
  EXPECT_EQ(scrubTopOffset(&sections, 30, 5, 0), 0);

  // And back: the handle follows the scroll offset as a fraction of the range.
  EXPECT_DOUBLE_EQ(scrubFractionForOffset(250, 1000), 0.25);
  EXPECT_DOUBLE_EQ(scrubFractionForOffset(1200, 1000), 1);
  EXPECT_DOUBLE_EQ(scrubFractionForOffset(-5, 1000), 0);
  EXPECT_DOUBLE_EQ(scrubFractionForOffset(300, 0), 0);
}

// ---- Levels over a real vault --------------------------------------------------------------------------------

QByteArray jpeg() {
  QImage image(32, 32, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG");
  return bytes;
}

// A real vault whose listings can be held back and are counted.
class CountingVault : public ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  int listings = 0;
  bool hold = false;
  std::vector<std::pair<engine::Promise<std::vector<VaultItem>>, engine::Future<std::vector<VaultItem>>>> held;

  engine::Future<std::vector<VaultItem>> listVisible(const QString& parentId, uint8_t hiddenMode) override {
    ++listings;
    auto inner = ForwardingVault::listVisible(parentId, hiddenMode);
    if (!hold) return inner;
    engine::Promise<std::vector<VaultItem>> promise;
    held.emplace_back(promise, inner);
    return promise.future();
  }
  void releaseAll() {
    hold = false;
    for (auto& [promise, inner] : held) promise.setValue(await(inner));
    held.clear();
  }
};

class ScrollLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::setReduceMotion(true);
    vault = std::make_shared<CountingVault>(real.vault);
    host.resize(1000, 800);
    SettingsScope::provide(&host, &settings);
  }
  void TearDown() override {
    appVault() = nullptr;
    engine::setReduceMotion(false);
  }
  QString importAt(const QString& parent, qint64 originMs, int n) {
    return await(real.vault->importBytes(parent, QStringLiteral("p%1.jpg").arg(n), jpeg(), uint64_t(originMs),
                                         std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  }
  GalleryScreen* level(std::vector<GalleryFolderEntry> path = {}) {
    auto* screen =
        new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude, std::move(path), false, clock, &host);
    screen->resize(host.size());
    host.show();
    screen->show();
    return screen;
  }
  // Photos [from, to) of the root: 12 in January 2022, 12 in May 2022, the
  // rest in November 2023.
  void importTimeline(int from, int to) {
    for (int i = from; i < to; ++i)
      importAt(QString(), i < 12 ? msOf(2022, 1) : i < 24 ? msOf(2022, 5) : msOf(2023, 11), i);
  }
  // The root level of the Photos section, loaded and at its end.
  GalleryScreen* timeline() {
    appVault() = vault;
    GalleryScreen* screen = level();
    EXPECT_TRUE(testsupport::waitUntil([&] {
      settle();
      return screen->currentBody()->objectName() == "galleryContent" && screen->state().initialJumpDone;
    }));
    EXPECT_TRUE(screen->usingPagedTimeline());
    settle();
    return screen;
  }
  static bool wheelUp(QWidget* target) {
    const QPointF at(200, 200);
    QWheelEvent e(at, target->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &e);
    return e.isAccepted();
  }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  RealVault real;
  std::shared_ptr<CountingVault> vault;
  SettingsController settings{std::make_shared<testing::MemoryPreferences>()};
  QWidget host;
};

TEST_F(ScrollLevelTest, APullRunsOneRefreshAtATime) {
  const QString album = await(real.vault->createFolder(QString(), QStringLiteral("album")));
  const QString empty = await(real.vault->createFolder(QString(), QStringLiteral("empty")));
  for (int i = 0; i < 3; ++i) importAt(album, msOf(2023, 5), i);

  struct Row {
    QString folder;
    const char* body;
  };
  for (const Row& row : {Row{album, "galleryContent"}, Row{empty, "galleryEmpty"}}) {
    GalleryScreen* screen = level({{row.folder, QStringLiteral("f")}});
    ASSERT_TRUE(testsupport::waitUntil([&] { return !screen->state().loading; }));
    ASSERT_EQ(screen->currentBody()->objectName(), row.body);
    QWidget* target = screen->currentBody();
    if (auto* scroll = qobject_cast<QAbstractScrollArea*>(target)) target = scroll->viewport();
    GalleryPullToRefresh& pull = *screen->pullToRefresh();
    const int before = vault->listings;
    vault->hold = true;

    // The wheel notch that finds the body at its top is a scroll, not yet a pull.
    wheelUp(target);
    EXPECT_EQ(pull.pull(), 0) << row.body;
    // One more notch is too short a pull: released, nothing runs.
    wheelUp(target);
    EXPECT_GT(pull.pull(), 0);
    clock.advance(GalleryPullToRefresh::kWheelRelease);
    EXPECT_EQ(pull.pull(), 0);
    EXPECT_EQ(vault->listings, before);

    // Two notches arm it; the pause releases it.
    wheelUp(target);
    wheelUp(target);
    clock.advance(GalleryPullToRefresh::kWheelRelease);
    EXPECT_TRUE(pull.refreshing());
    EXPECT_EQ(vault->listings, before + 1);
    EXPECT_TRUE(screen->state().loading);  // a pull reloads as the refresh entries do

    // Another pull while it runs starts nothing more.
    for (int i = 0; i < 3; ++i) wheelUp(target);
    clock.advance(GalleryPullToRefresh::kWheelRelease);
    screen->pullToRefresh()->trigger();
    EXPECT_EQ(vault->listings, before + 1);

    vault->releaseAll();
    ASSERT_TRUE(testsupport::waitUntil([&] {
      settle();
      return !pull.refreshing();
    }));
    EXPECT_FALSE(pull.isVisible());
    EXPECT_EQ(vault->listings, before + 1);
    EXPECT_EQ(screen->currentBody()->objectName(), row.body);
    delete screen;
  }

  // A touch dragged down from the top pulls too; a mouse drag is the grid's own.
  GalleryScreen* screen = level({{album, QStringLiteral("f")}});
  ASSERT_TRUE(testsupport::waitUntil([&] { return !screen->state().loading; }));
  QWidget* viewport = screen->grid()->viewport();
  const auto drag = [&](Qt::MouseEventSource source) {
    const QPointF from(300, 100);
    for (const double dy : {0.0, 100.0, 200.0}) {
      const QPointF at = from + QPointF(0, dy);
      QMouseEvent e(dy == 0 ? QEvent::MouseButtonPress : QEvent::MouseMove, at, at, viewport->mapToGlobal(at),
                    dy == 0 ? Qt::LeftButton : Qt::NoButton, Qt::LeftButton, Qt::NoModifier, source);
      QCoreApplication::sendEvent(viewport, &e);
    }
    const double pulled = screen->pullToRefresh()->pull();
    const QPointF end = from + QPointF(0, 200);
    QMouseEvent up(QEvent::MouseButtonRelease, end, end, viewport->mapToGlobal(end), Qt::LeftButton, Qt::NoButton,
                   Qt::NoModifier, source);
    QCoreApplication::sendEvent(viewport, &up);
    return pulled;
  };
  const int before = vault->listings;
  EXPECT_EQ(drag(Qt::MouseEventNotSynthesized), 0);
  EXPECT_EQ(vault->listings, before);
  EXPECT_EQ(drag(Qt::MouseEventSynthesizedByQt), 100);  // half the finger's travel
  EXPECT_EQ(vault->listings, before + 1);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return !screen->pullToRefresh()->refreshing();
  }));
  delete screen;
}

TEST_F(ScrollLevelTest, DraggingTheScrubberMovesThroughTheTimelineSections) {
  // 29 items show no scrubber; the 30th brings it.
  importTimeline(0, 29);
  GalleryScreen* few = timeline();
  EXPECT_EQ(few->grid()->layout().count(), 29);
  EXPECT_FALSE(few->scrubber()->isShown());
  delete few;
  importTimeline(29, 30);
  GalleryScreen* screen = timeline();
  GalleryScrubber& scrubber = *screen->scrubber();
  ASSERT_EQ(screen->grid()->layout().count(), 30);
  ASSERT_TRUE(scrubber.isShown());
  ASSERT_TRUE(scrubber.thumb()->isVisible());
  ASSERT_EQ(screen->grid()->layout().sections()->size(), 3u);
  GalleryGridView& grid = *screen->grid();
  ASSERT_GT(grid.maxScrollOffset(), 0);

  // The drag: press on the handle, then moves measured on the screen.
  QWidget* thumb = scrubber.thumb();
  const QPointF grip(20, 20);
  QPointF global = thumb->mapToGlobal(grip);
  const auto send = [&](QEvent::Type type, double dy) {
    global.ry() += dy;
    QMouseEvent e(type, grip, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(thumb, &e);
  };
  send(QEvent::MouseButtonPress, 0);
  const double track = scrubber.trackLength();
  struct Step {
    double dy;  // px of handle travel
    qint64 index;
    const char* label;
  };
  const std::vector<Step> steps = {
      {-2 * track, 0, "January 2022"},         // above the track: the first item
      {track * 13 / 29, 13, "May 2022"},       // across the first boundary
      {track * 12 / 29, 25, "November 2023"},  // and the second
      {track, 29, "November 2023"},            // below the track: the last item
      {-track, 0, "January 2022"},             // and back up
  };
  for (const Step& step : steps) {
    send(QEvent::MouseMove, step.dy);
    const double fraction = scrubber.fraction().value();
    EXPECT_EQ(scrubIndexForFraction(fraction, 30), step.index) << step.dy;
    EXPECT_EQ(scrubber.label().value(), QString::fromUtf8(step.label)) << step.index;
    const double rowTop = grid.layout().itemRect(step.index)->top();
    EXPECT_EQ(grid.scrollOffset(), std::lround(std::min(rowTop, grid.maxScrollOffset()))) << step.index;
    EXPECT_TRUE(scrubber.bubble()->isVisible());
    // Jumps of the scrubber never offer the chip, however far they go.
    EXPECT_EQ(screen->scrollListener().jumpChipDirection().value(), std::nullopt);
    clock.advance(5ms);
  }
  send(QEvent::MouseMove, track / 2);
  const double left = scrubber.fraction().value();
  send(QEvent::MouseButtonRelease, 0);
  clock.advance(599ms);
  EXPECT_TRUE(scrubber.scrubbing());
  clock.advance(1ms);
  EXPECT_FALSE(scrubber.scrubbing());
  EXPECT_FALSE(scrubber.bubble()->isVisible());
  // The handle stays where the drag left it until the next scroll moves it.
  EXPECT_EQ(scrubber.fraction().value(), left);
  grid.verticalScrollBar()->setValue(0);
  EXPECT_EQ(scrubber.fraction().value(), 0);
  delete screen;
}

// A relock ends the levels; the root level of the next unlock opens where
// the last one stood (the same first item in view), once. Without a relock a
// new root level opens at the newest photos.
TEST_F(ScrollLevelTest, TheRootLevelAfterARelockOpensWhereTheLastOneStood) {
  importTimeline(0, 40);
  GalleryScreen* first = timeline();
  GalleryGridView& grid = *first->grid();
  const int end = grid.verticalScrollBar()->maximum();
  ASSERT_GT(end, 600);
  ASSERT_EQ(grid.scrollOffset(), end);
  // Between two rows' tops, so that the part of a row above the view counts.
  const int place = end / 2 + 17;
  grid.verticalScrollBar()->setValue(place);
  const auto range = grid.visibleRange();
  ASSERT_TRUE(range);
  for (const RelockPreCloseStep& step : relockPreCloseSteps()) await(step());
  delete first;

  GalleryScreen* again = timeline();
  EXPECT_EQ(again->grid()->scrollOffset(), place);
  EXPECT_EQ(again->grid()->visibleRange(), range);
  delete again;

  GalleryScreen* fresh = timeline();
  EXPECT_EQ(fresh->grid()->scrollOffset(), fresh->grid()->verticalScrollBar()->maximum());
  // Each relock takes the place anew, the top as well.
  fresh->grid()->verticalScrollBar()->setValue(0);
  for (const RelockPreCloseStep& step : relockPreCloseSteps()) await(step());
  delete fresh;
  GalleryScreen* top = timeline();
  EXPECT_EQ(top->grid()->scrollOffset(), 0);
  delete top;
}

TEST_F(ScrollLevelTest, TheJumpChipTakesTheUserWhereItPointsOnce) {
  importTimeline(0, 30);
  GalleryScreen* screen = timeline();
  GalleryGridView& grid = *screen->grid();
  GalleryJumpChip& chip = *screen->jumpChip();
  const int end = grid.verticalScrollBar()->maximum();
  ASSERT_EQ(grid.scrollOffset(), end);
  ASSERT_GT(end, 400);

  // A fast scroll up offers the way to the top.
  grid.verticalScrollBar()->setValue(end - 100);
  clock.advance(10ms);
  grid.verticalScrollBar()->setValue(end - 200);  // 10,000 px/s
  ASSERT_EQ(screen->scrollListener().jumpChipDirection().value(), false);
  ASSERT_TRUE(chip.isVisible());
  EXPECT_EQ(chip.shownDirection(), false);

  // A tap meant for a chip that pointed elsewhere does nothing.
  screen->onJumpTap(true);
  EXPECT_EQ(grid.scrollOffset(), end - 200);
  EXPECT_TRUE(chip.isVisible());

  const QPointF centre = QRectF(chip.rect()).center();
  for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent e(type, centre, chip.mapToGlobal(centre), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&chip, &e);
  }
  EXPECT_EQ(grid.scrollOffset(), 0);  // reduced motion: a plain jump
  EXPECT_EQ(screen->scrollListener().jumpChipDirection().value(), std::nullopt);
  EXPECT_FALSE(chip.isVisible());
  EXPECT_EQ(screen->scrubber()->fraction().value(), 0);  // the handle follows the jump
  delete screen;
}

TEST_F(ScrollLevelTest, TheListOffersTheChipAndItsJumpMovesTheList) {
  importTimeline(0, 30);
  await(settings.setViewMode(true, ViewMode::list));
  appVault() = vault;
  GalleryScreen* screen = level();
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return screen->currentBody()->objectName() == "galleryList" && screen->state().initialJumpDone;
  }));
  settle();
  GalleryListView& list = *screen->list();
  const int end = list.verticalScrollBar()->maximum();
  ASSERT_EQ(list.scrollOffset(), end);
  ASSERT_GT(end, 400);

  list.verticalScrollBar()->setValue(end - 100);
  clock.advance(10ms);
  list.verticalScrollBar()->setValue(end - 200);  // 10,000 px/s
  ASSERT_EQ(screen->scrollListener().jumpChipDirection().value(), false);

  screen->onJumpTap(false);
  EXPECT_EQ(list.scrollOffset(), 0);  // the list moved, not the hidden grid
  EXPECT_EQ(screen->scrollListener().jumpChipDirection().value(), std::nullopt);
  delete screen;
}

}  // namespace
}  // namespace orlimar
