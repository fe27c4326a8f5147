#include "gallery/gallery_grid.h"
#include "support/wait_until.h"
#include "gallery/gallery_screen.h"
#include "gallery/gallery_size_panel.h"
#include "gallery/gallery_zoom.h"

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "engine/ui/motion.h"
#include "settings/testkit/memory_store.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "shell/feedback/action_feedback.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>

#include <cmath>

namespace orlimar {
namespace {

using engine::testkit::settle;

constexpr qint64 kItems = 2000;
constexpr double kEpsilon = 1;  // px: the scroll position is whole pixels

// 2000 items "i0" … "i1999"; at 15 and 33 columns in sections of 100.
class CountingModel final : public GalleryGridModel {
 public:
  qint64 gridItemCount() const override { return kItems; }
  std::optional<VaultItem> gridItemAt(qint64 index) override {
    VaultItem item;
    item.id = QStringLiteral("i%1").arg(index);
    return item;
  }
  std::optional<QImage> gridThumbnail(const VaultItem&, int) override { return std::nullopt; }
  std::optional<QColor> gridPlaceholderColor(const QString&) const override { return std::nullopt; }
  bool gridShowsAsMedia(const VaultItem&) const override { return true; }
  GallerySectionList gridSections(int columns) override {
    if (columns < 15) return nullptr;
    std::vector<GallerySection> list;
    for (qint64 start = 0; start < kItems; start += 100) list.push_back({start, start + 100, 0});
    return std::make_shared<const std::vector<GallerySection>>(std::move(list));
  }
  void gridScrolled() override {}
  void gridLaidOut() override {}
};

class FakeZoomHost final : public GalleryZoomHost {
 public:
  bool zoomMounted() const override { return true; }
  int storedLevel() const override { return level; }
  void storeLevel(int l) override {
    level = l;
    stored.push_back(l);
  }
  qint64 indexOfItem(const QString& id) const override {
    bool ok = false;
    const qint64 index = id.mid(1).toLongLong(&ok);
    return ok && index >= 0 && index < kItems ? index : -1;
  }
  std::optional<QString> itemIdAt(qint64 index) override {
    if (index < 0 || index >= kItems) return std::nullopt;
    return QStringLiteral("i%1").arg(index);
  }
  void pinchStarted() override { ++pinchStarts; }
  void restoreThumbPins() override { ++pinRestores; }
  void activateItem(const QString& id) override { activated << id; }

  int level = 2;
  std::vector<int> stored;
  int pinchStarts = 0;
  int pinRestores = 0;
  QStringList activated;
};

class GalleryZoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grid.resize(420, 640);
    grid.show();
    testsupport::drainEvents();
    grid.setGridLevel(host.level);
  }
  void TearDown() override { engine::setReduceMotion(false); }

  void advanceUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    for (auto spent = std::chrono::milliseconds(0); !done() && spent < limit; spent += std::chrono::milliseconds(1))
      clock.advance(std::chrono::milliseconds(1));
  }
  bool idle() const { return !zoom.inGridPinch() && !zoom.commitPending() && !zoom.animating(); }
  // Where an item's tile shows in the viewport now.
  QRectF tileOnScreen(qint64 index) const {
    return grid.layout().itemRect(index).value().translated(0, -grid.scrollOffset());
  }
  double viewportHeight() const { return grid.viewport()->height(); }
  void scrollTo(qint64 index, double fy) {
    grid.verticalScrollBar()->setValue(
        int(std::lround(grid.layout().focalOffsetFor(index, fy, viewportHeight()).value())));
  }

  engine::FakeClock clock;
  CountingModel model;
  GalleryGridView grid{model, clock};
  FakeZoomHost host;
  GalleryZoom zoom{grid, host, clock};
};

// Every item a photo with a decoded thumbnail.
class PhotoModel final : public GalleryGridModel {
 public:
  PhotoModel() = default;
  qint64 gridItemCount() const override { return kItems; }
  std::optional<VaultItem> gridItemAt(qint64 index) override {
    VaultItem item;
    item.id = QStringLiteral("i%1").arg(index);
    item.name = QStringLiteral("i%1.jpg").arg(index);
    return item;
  }
  std::optional<QImage> gridThumbnail(const VaultItem& item, int) override {
    QImage& thumb = thumbs[item.id];
    if (thumb.isNull()) {
      thumb = QImage(256, 192, QImage::Format_RGB32);
      thumb.fill(QColor(0xFF336699));
    }
    return thumb;
  }
  std::optional<QColor> gridPlaceholderColor(const QString&) const override { return std::nullopt; }
  bool gridShowsAsMedia(const VaultItem&) const override { return true; }
  GallerySectionList gridSections(int) override { return nullptr; }
  void gridScrolled() override {}
  void gridLaidOut() override {}
  QHash<QString, QImage> thumbs;
};

// Scrolling by less than a screen keeps smooth copies of the thumbnails in
// view; a jump of a screen or more draws the new ones cheaply and makes no
// copies until the grid has rested, then draws them smooth; a hidden grid
// keeps none.
TEST(GalleryGridCopies, AJumpDrawsCheaplyUntilTheGridRests) {
  engine::FakeClock clock;
  PhotoModel model;
  GalleryGridView grid{model, clock};
  grid.resize(420, 640);
  grid.show();
  testsupport::drainEvents();
  const auto visibleCells = [&] {
    const auto range = grid.visibleRange();
    return range ? int(range->second - range->first + 1) : 0;
  };
  ASSERT_GT(visibleCells(), 0);
  EXPECT_EQ(grid.coverCopies().count(), visibleCells());

  QScrollBar* bar = grid.verticalScrollBar();
  bar->setValue(bar->value() + 40);
  testsupport::drainEvents();
  const int afterSmallStep = grid.coverCopies().count();
  EXPECT_GT(afterSmallStep, 0);
  EXPECT_LE(afterSmallStep, 2 * visibleCells());

  bar->setValue(bar->value() + 3 * grid.viewport()->height());
  testsupport::drainEvents();
  EXPECT_EQ(grid.coverCopies().count(), afterSmallStep) << "the jump's frame made no copies";
  clock.advance(std::chrono::milliseconds(200));
  testsupport::drainEvents();
  EXPECT_GE(grid.coverCopies().count(), afterSmallStep + visibleCells() - 1) << "at rest the grid draws smooth";

  const bool unlocked = appUnlocked().value();
  appUnlocked().setValue(true);
  appUnlocked().setValue(false);
  EXPECT_EQ(grid.coverCopies().count(), 0) << "the session's end takes the copies";
  appUnlocked().setValue(unlocked);
  bar->setValue(0);
  testsupport::drainEvents();
  clock.advance(std::chrono::milliseconds(200));
  testsupport::drainEvents();
  ASSERT_GT(grid.coverCopies().count(), 0);
  grid.hide();
  EXPECT_EQ(grid.coverCopies().count(), 0);
}

// A level of the Photos section: the zoom keys animate its grid and the
// stored level follows; the thumbnail pipeline sees the pinch and the
// animation while they run.
TEST(GalleryZoomLevel, KeysZoomTheLevelAndTheSettingFollows) {
  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  testing::RealVault real;
  for (int i = 0; i < 40; ++i) {
    testing::await(real.vault->importBytes(QString(), QStringLiteral("p%1.txt").arg(i), QByteArray("x"),
                                           uint64_t(1000 + i), std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::min(), 2));
  }
  SettingsController settings(std::make_shared<testing::MemoryPreferences>());
  QWidget host;
  SettingsScope::provide(&host, &settings);
  host.resize(1000, 800);
  GalleryScreen level(real.vault, GalleryMode::files, HiddenVisibility::exclude, {}, false, clock, &host);
  level.resize(host.size());
  host.show();
  ASSERT_TRUE(testsupport::waitUntil([&] { return level.currentBody() == level.grid(); }));
  ASSERT_EQ(level.grid()->gridLevel(), 2);

  QKeyEvent out(QEvent::KeyPress, Qt::Key_Minus, Qt::ControlModifier);
  QCoreApplication::sendEvent(level.grid(), &out);
  EXPECT_TRUE(level.inPinch());
  EXPECT_TRUE(level.zoomAnimating());
  EXPECT_TRUE(level.state().inGridPinch);
  for (int i = 0; i < 100 && level.inPinch(); ++i) clock.advance(std::chrono::milliseconds(10));
  EXPECT_FALSE(level.inPinch());
  EXPECT_FALSE(level.zoomAnimating());
  EXPECT_EQ(settings.gridLevel(), 3);
  EXPECT_EQ(level.grid()->gridLevel(), 3);
  EXPECT_EQ(level.columns(), 15);

  // The level written elsewhere (the size panel): the grid follows at once.
  settings.setGridLevel(1);
  level.rebuild();
  EXPECT_EQ(level.grid()->gridLevel(), 1);
  SettingsScope::provide(&host, nullptr);
}

TEST(GalleryZoomLevels, NearestAndSnappedLevels) {
  const std::pair<double, int> nearest[] = {{1, 0}, {2, 0}, {4, 1}, {4.2, 2}, {10, 2}, {24, 3}, {25, 4}, {80, 4}};
  for (const auto& [columns, level] : nearest) EXPECT_EQ(galleryNearestLevel(columns), level) << columns;
  struct Snap {
    int start;
    double columns;
    int level;
  };
  const Snap snaps[] = {
      {2, 5.3, 2},  // within 1.08 of the start: back to it
      {2, 4.7, 2},  //
      {2, 4.2, 1},  // nearest is still 5 columns: one step in is forced
      {2, 10, 3},   // a tie rounds down to the start: one step out is forced
      {4, 20, 3},   //
      {0, 1.5, 1},  // pinched together on 1 column
      {4, 40, 4},   // beyond the densest level
      {1, 1.2, 0},  //
      {2, 2.5, 1},  //
  };
  for (const Snap& s : snaps) EXPECT_EQ(gallerySnapLevel(s.start, s.columns), s.level) << s.start << " " << s.columns;
}

// A new picture repaints the grid only when its cell is in view: the warm
// prefetch decodes far more than the screen shows, and each of those would
// otherwise cost a paint of every visible cell. Scaled, the grid shows more
// than its visible range, so every picture repaints it.
TEST_F(GalleryZoomTest, ANewPictureRepaintsTheGridOnlyForACellInViewOrWhileScaled) {
  const auto range = grid.visibleRange();
  ASSERT_TRUE(range);
  const auto paintsAfter = [&](std::optional<qint64> index) {
    testsupport::drainEvents();
    grid.takePaintTally();
    grid.repaintItem(index);
    testsupport::drainEvents();
    return grid.takePaintTally().paints;
  };
  struct Case {
    const char* what;
    std::optional<qint64> index;
    int paints;
  } cases[] = {{"first visible", range->first, 1},
               {"last visible", range->second, 1},
               {"first below the viewport", range->second + 1, 0},
               {"far away", kItems - 1, 0},
               {"position not known", std::nullopt, 1}};
  for (const Case& c : cases) EXPECT_EQ(paintsAfter(c.index), c.paints) << c.what;
  grid.setZoomDisplay(0.5, QPointF(0.5, 0.5));
  EXPECT_EQ(paintsAfter(range->second + 1), 1) << "scaled";
}

TEST_F(GalleryZoomTest, AnimatesThenCommitsOnceThePointersRest) {
  scrollTo(1000, 0.5);
  zoom.zoomToLevel(3, QStringLiteral("i1000"), 0.5, 0.5);
  EXPECT_TRUE(zoom.inGridPinch());
  EXPECT_TRUE(zoom.animating());
  EXPECT_EQ(zoom.targetLevel(), 3);
  EXPECT_EQ(host.pinchStarts, 1);
  // The 5-column grid shrinks towards a third of its size, ever smaller.
  double last = zoom.scale();
  for (int i = 0; i < 8; ++i) {
    clock.advance(std::chrono::milliseconds(30));
    EXPECT_LT(zoom.scale(), last);
    EXPECT_EQ(grid.zoomScale(), zoom.scale());
    last = zoom.scale();
  }
  advanceUntil([&] { return !zoom.animating(); });
  EXPECT_DOUBLE_EQ(zoom.scale(), 5.0 / 15.0);
  EXPECT_TRUE(zoom.commitPending());
  EXPECT_EQ(host.level, 2);  // the commit waits 180 ms
  clock.advance(GalleryZoom::kCommitDelay - std::chrono::milliseconds(1));
  EXPECT_EQ(host.level, 2);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(host.level, 3);
  EXPECT_EQ(grid.gridLevel(), 3);
  EXPECT_EQ(zoom.scale(), 1);
  EXPECT_FALSE(zoom.inGridPinch());
  EXPECT_FALSE(zoom.targetLevel());
  EXPECT_EQ(host.pinRestores, 0);
  clock.advance(GalleryZoom::kPinRestoreDelay + 2 * GalleryZoom::kFrame);
  EXPECT_EQ(host.pinRestores, 1);

  // A pointer that is down when the animation ends holds the commit until
  // it lifts; the commit follows two frames later.
  zoom.zoomToLevel(4, QStringLiteral("i1000"), 0.5, 0.5);
  zoom.pointerDown(GalleryZoom::kMousePointer, QPointF(5, 5));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(zoom.commitPending());
  EXPECT_DOUBLE_EQ(grid.zoomScale(), 15.0 / 33.0);
  EXPECT_EQ(host.level, 3);
  zoom.pointerUp(GalleryZoom::kMousePointer, QPointF(5, 5));
  clock.advance(GalleryZoom::kFrame);
  EXPECT_EQ(host.level, 3);
  clock.advance(GalleryZoom::kFrame);
  EXPECT_EQ(host.level, 4);
  EXPECT_EQ(host.stored, (std::vector<int>{3, 4}));
}

TEST_F(GalleryZoomTest, ANewZoomTakesOverFromTheScaleReached) {
  zoom.zoomToLevel(3, QStringLiteral("i10"), 0.5, 0.5);
  clock.advance(std::chrono::milliseconds(100));
  const double reached = zoom.scale();
  ASSERT_LT(reached, 1);
  zoom.zoomToLevel(1, QStringLiteral("i10"), 0.5, 0.5);
  EXPECT_EQ(zoom.targetLevel(), 1);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_NEAR(zoom.scale(), reached, 0.05);  // no jump back to 1
  advanceUntil([&] { return idle(); });
  // Only the second zoom commits.
  EXPECT_EQ(host.stored, std::vector<int>{1});
  EXPECT_EQ(grid.gridLevel(), 1);
  EXPECT_EQ(zoom.scale(), 1);

  // To the stored level: back to scale 1 and committed without a write.
  zoom.zoomToLevel(1, QStringLiteral("i10"), 0.5, 0.5);
  EXPECT_TRUE(zoom.inGridPinch());
  advanceUntil([&] { return idle(); });
  EXPECT_EQ(host.stored, std::vector<int>{1});
  EXPECT_EQ(zoom.scale(), 1);

  // Leaving the foreground drops a running zoom at once.
  zoom.zoomToLevel(2, QStringLiteral("i10"), 0.5, 0.5);
  clock.advance(std::chrono::milliseconds(50));
  zoom.abandon();
  EXPECT_TRUE(idle());
  EXPECT_EQ(zoom.scale(), 1);
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(host.stored, std::vector<int>{1});
}

TEST_F(GalleryZoomTest, LevelsStopAtTheEndsAndReducedMotionSkipsTheAnimation) {
  host.level = 0;
  grid.setGridLevel(0);
  zoom.zoomBy(1);  // already the largest tiles
  EXPECT_FALSE(zoom.inGridPinch());
  zoom.zoomInAt(QPointF(100, 100));  // taps zoom in at 15 and 33 columns only
  EXPECT_FALSE(zoom.inGridPinch());
  zoom.zoomToLevel(9, std::nullopt, 0.5, 0.5);
  EXPECT_EQ(zoom.targetLevel(), 4);
  advanceUntil([&] { return idle(); });
  EXPECT_EQ(host.level, 4);
  zoom.zoomBy(-1);  // already the smallest
  EXPECT_FALSE(zoom.inGridPinch());
  zoom.zoomInAt(QPointF(100, 300));
  EXPECT_EQ(zoom.targetLevel(), 3);
  // Steps count from the level a running zoom goes to.
  zoom.zoomBy(2);
  EXPECT_EQ(zoom.targetLevel(), 1);
  advanceUntil([&] { return idle(); });
  EXPECT_EQ(host.level, 1);

  engine::setReduceMotion(true);
  zoom.zoomToLevel(2, QStringLiteral("i40"), 0.5, 0.5);
  EXPECT_EQ(host.level, 2);
  EXPECT_EQ(grid.gridLevel(), 2);
  EXPECT_EQ(zoom.scale(), 1);
  EXPECT_FALSE(zoom.inGridPinch());
  EXPECT_FALSE(zoom.animating());
}

TEST_F(GalleryZoomTest, TheFocalItemStaysInPlaceAcrossAZoom) {
  struct Case {
    int from, to;
    qint64 index;
    double fx, fy;
    bool column;  // lands in the column under fx (else lead cells would show at the top)
  };
  const Case cases[] = {
      {2, 1, 1000, 0.1, 0.5, true},   // flat to flat, into the first column
      {2, 3, 1234, 0.9, 0.3, false},  // flat to months
      {3, 4, 1555, 0.5, 0.7, false},  // months to years
      {4, 2, 801, 0.3, 0.4, true},    // years to flat
      {1, 0, 77, 0.5, 0.5, true},
      {2, 1, 1, 0.5, 0.5, true},  // near the start: whole lead rows hold it at the focal height
  };
  for (const Case& c : cases) {
    zoom.abandon();
    grid.setLeadPad({});
    host.level = c.from;
    grid.setGridLevel(c.from);
    scrollTo(c.index, c.fy);
    const QString id = QStringLiteral("i%1").arg(c.index);
    zoom.zoomToLevel(c.to, id, c.fx, c.fy);
    advanceUntil([&] { return !zoom.commitPending() && !zoom.inGridPinch(); });
    ASSERT_EQ(grid.gridLevel(), c.to) << c.index;
    const QRectF tile = tileOnScreen(c.index);
    EXPECT_NEAR(tile.center().y(), c.fy * viewportHeight(), kEpsilon) << c.from << "→" << c.to << " " << c.index;
    // In the column under the focal point (the lead pad puts it there).
    if (c.column) {
      EXPECT_LE(tile.left(), c.fx * grid.viewport()->width() + 2) << c.index;
      EXPECT_GT(tile.right() + 2, c.fx * grid.viewport()->width()) << c.index;
    }
    clock.advance(std::chrono::seconds(1));
    // Settled: no whole lead rows are left.
    EXPECT_LT(grid.layout().leadPad().count, grid.layout().columns()) << c.index;
  }
  // Far from the start the settling moves nothing.
  const QRectF before = tileOnScreen(77);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(tileOnScreen(77), before);
}

TEST_F(GalleryZoomTest, LeadRowsGoWithoutMovingTheContent) {
  host.level = 1;
  grid.setGridLevel(1);
  const double pitch = grid.layout().pitch();
  // Two whole rows and one cell of lead; the user scrolls: the partial row goes.
  grid.setLeadPad({7, 0});
  grid.verticalScrollBar()->setValue(10);
  EXPECT_EQ(grid.layout().leadPad().count, 6);
  // Without a whole row the lead goes entirely.
  grid.setLeadPad({2, 0});
  grid.verticalScrollBar()->setValue(0);
  EXPECT_EQ(grid.layout().leadPad().count, 0);
  // Clearing whole rows scrolls by as much, so item 40 stays where it is.
  grid.setLeadPad({6, 0});
  grid.verticalScrollBar()->setValue(int(std::lround(8 * pitch)));
  const QRectF before = tileOnScreen(40);
  zoom.clearLeadPad();
  EXPECT_EQ(grid.layout().leadPad().count, 0);
  EXPECT_NEAR(tileOnScreen(40).top(), before.top(), kEpsilon);
}

TEST_F(GalleryZoomTest, PinchAndTrackpadFollowTheFingersAndSnap) {
  scrollTo(900, 0.5);
  // From 5 columns, fingers spread to twice their distance: the grid stays
  // at 5 columns shown at 2.
  zoom.pointerDown(1, QPointF(150, 300));
  zoom.pointerDown(2, QPointF(250, 300));
  EXPECT_TRUE(zoom.pinching());
  EXPECT_TRUE(zoom.inGridPinch());
  zoom.pointerMove(2, QPointF(350, 300));
  EXPECT_DOUBLE_EQ(zoom.scale(), 2);
  EXPECT_EQ(host.level, 2);
  // Together to half: 15 columns at once, shown at 1.5.
  zoom.pointerMove(2, QPointF(200, 300));
  EXPECT_EQ(host.level, 3);
  EXPECT_EQ(grid.gridLevel(), 3);
  EXPECT_DOUBLE_EQ(zoom.scale(), 1.5);
  // A third finger changes nothing: the first two drive the scale.
  zoom.pointerDown(3, QPointF(10, 10));
  zoom.pointerMove(3, QPointF(400, 600));
  EXPECT_DOUBLE_EQ(zoom.scale(), 1.5);
  zoom.pointerUp(3, QPointF(400, 600));
  zoom.pointerUp(2, QPointF(200, 300));
  EXPECT_FALSE(zoom.pinching());
  EXPECT_EQ(zoom.targetLevel(), 3);  // a virtual 10 columns snaps out to 15
  zoom.pointerUp(1, QPointF(150, 300));
  advanceUntil([&] { return idle(); });
  EXPECT_EQ(host.level, 3);
  EXPECT_EQ(zoom.scale(), 1);

  // A trackpad pinch within 1.5 % is a scroll; beyond it zooms.
  zoom.trackpadUpdate(1.01, QPointF(200, 300));
  EXPECT_FALSE(zoom.inGridPinch());
  zoom.trackpadUpdate(1.2, QPointF(200, 300));
  EXPECT_TRUE(zoom.pinching());
  EXPECT_DOUBLE_EQ(zoom.scale(), 1.2);
  zoom.trackpadUpdate(1.05, QPointF(200, 300));  // within 1.08 of the start
  zoom.trackpadEnd();
  EXPECT_EQ(zoom.targetLevel(), 3);
  advanceUntil([&] { return idle(); });
  EXPECT_EQ(host.level, 3);
}

TEST_F(GalleryZoomTest, ATapDuringAZoomActsAfterItsFrame) {
  struct Case {
    QPointF moveTo;
    std::chrono::milliseconds held;
    bool activates;
  };
  const Case cases[] = {
      {QPointF(100, 112), std::chrono::milliseconds(300), true},
      {QPointF(100, 113), std::chrono::milliseconds(300), false},  // moved 13 px
      {QPointF(100, 100), std::chrono::milliseconds(450), false},  // held too long
  };
  for (const Case& c : cases) {
    host.activated.clear();
    zoom.zoomToLevel(host.level == 2 ? 1 : 2, QStringLiteral("i3"), 0.5, 0.5);
    zoom.pointerDown(7, QPointF(100, 100));
    zoom.pointerMove(7, c.moveTo);
    clock.advance(c.held);
    zoom.pointerUp(7, c.moveTo);
    EXPECT_TRUE(host.activated.isEmpty());
    clock.advance(GalleryZoom::kFrame);
    EXPECT_EQ(host.activated.size(), c.activates ? 1 : 0) << c.moveTo.y() << " " << c.held.count();
    advanceUntil([&] { return idle(); });
  }
}

// ---- a level's timeline ------------------------------------------------------------------------------------

// Ten thousand photos from January 2019 to December 2026, about 104 a month,
// on the root of Photos in a 1366 × 768 window. From mid-2021 at 5 columns
// the wheel (with Control) and the zoom keys go through every level and back;
// after each step the item that was under the pointer (the centre for the
// keys) is where it was.
TEST(GalleryZoomTimeline, TheItemUnderThePointerStaysThroughEveryLevel) {
  constexpr int kCount = 10000;
  constexpr int kMonths = 96;
  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  auto vault = std::make_shared<testing::MemoryCatalogVault>();
  vault->items = testing::numberedItems(kCount);
  for (int m = 0; m < kMonths; ++m) {
    const uint64_t first = uint64_t(m) * kCount / kMonths;
    const auto ms = uint64_t(QDateTime(QDate(2019 + m / 12, m % 12 + 1, 1), QTime(12, 0)).toMSecsSinceEpoch());
    vault->monthSections.push_back({first, ms});
    if (m % 12 == 0) vault->yearSections.push_back({first, ms});
  }
  appVault() = vault;
  SettingsController settings(std::make_shared<testing::MemoryPreferences>());
  QWidget host;
  SettingsScope::provide(&host, &settings);
  host.resize(1366, 768);
  auto* level = new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude, {}, false, clock, &host);
  level->resize(host.size());
  host.show();
  ASSERT_TRUE(testsupport::waitUntil([&] { return level->usingPagedTimeline() && level->state().initialJumpDone; }));
  testsupport::drainEvents();
  GalleryGridView& grid = *level->grid();
  ASSERT_EQ(grid.gridLevel(), 2);
  const double height = grid.viewport()->height();
  // June 2021 in the middle of the viewport.
  constexpr qint64 kMid = 2950;
  grid.verticalScrollBar()->setValue(int(std::lround(grid.layout().focalOffsetFor(kMid, 0.5, height).value())));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    testsupport::drainEvents();
    return level->pagedTimeline()->peek(kMid).has_value();
  }));

  struct Step {
    const char* what;
    int turn;     // wheel clicks with Control (>0 in); 0: the key
    Qt::Key key;  // Ctrl+key when turn is 0
    QPointF at;   // fractions of the viewport (the keys zoom about its centre)
    int level;
  };
  const Step steps[] = {
      {"wheel out to 15", -1, Qt::Key_unknown, {0.3, 0.4}, 3},
      {"minus to 33", 0, Qt::Key_Minus, {0.5, 0.5}, 4},
      {"wheel in to 15", 1, Qt::Key_unknown, {0.7, 0.6}, 3},
      {"plus to 5", 0, Qt::Key_Plus, {0.5, 0.5}, 2},
      {"equals to 3", 0, Qt::Key_Equal, {0.5, 0.5}, 1},
      {"wheel in to 1", 1, Qt::Key_unknown, {0.2, 0.45}, 0},
      {"wheel out to 3", -1, Qt::Key_unknown, {0.5, 0.3}, 1},
      {"minus to 5", 0, Qt::Key_Minus, {0.5, 0.5}, 2},
      {"wheel out to 15 again", -1, Qt::Key_unknown, {0.9, 0.8}, 3},
  };
  for (const Step& step : steps) {
    const QPointF at(step.at.x() * grid.viewport()->width(), step.at.y() * height);
    const std::optional<qint64> anchor = grid.itemAtViewport(at);
    ASSERT_TRUE(anchor) << step.what;
    if (step.turn != 0) {
      QWheelEvent wheel(at, grid.viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120 * step.turn), Qt::NoButton,
                        Qt::ControlModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(grid.viewport(), &wheel);
    } else {
      QKeyEvent key(QEvent::KeyPress, step.key, Qt::ControlModifier);
      QCoreApplication::sendEvent(&grid, &key);
    }
    // The animation, the commit and the settling of the lead rows.
    for (int i = 0; i < 300; ++i) {
      clock.advance(std::chrono::milliseconds(10));
      testsupport::drainEvents();
    }
    ASSERT_EQ(grid.gridLevel(), step.level) << step.what;
    ASSERT_EQ(settings.gridLevel(), step.level) << step.what;
    const auto tile = grid.itemViewportRect(*anchor);
    ASSERT_TRUE(tile) << step.what;
    EXPECT_NEAR(tile->center().y(), at.y(), 1.5) << step.what << ": item " << *anchor;
  }
  delete level;
  appVault() = nullptr;
  SettingsScope::provide(&host, nullptr);
}

// ---- the size panel's writes ----------------------------------------------------------------------------------

class GalleryTileSizeTest : public ::testing::Test {
 protected:
  GalleryTileSizeTest() {
    GalleryTileSizeWrites::Hooks hooks;
    hooks.context = &context;
    hooks.ownsGallery = [] { return true; };
    hooks.current = [] { return true; };
    hooks.ownsPanel = [this] { return panelOpen; };
    hooks.leaseHolds = [] { return true; };
    hooks.clearLeadPad = [this] { ++leadClears; };
    hooks.reportElsewhere = [this](const QString& message) { snacks << message; };
    writes = std::make_shared<GalleryTileSizeWrites>(settings, hooks, clock);
  }
  engine::FakeClock clock;
  // The grid writes wait for the test's answer.
  std::shared_ptr<testing::MemoryStore> store = [] {
    auto gated = std::make_shared<testing::MemoryStore>();
    gated->gated = true;
    return gated;
  }();
  SettingsController settings{store};
  QWidget context;
  bool panelOpen = true;
  int leadClears = 0;
  QStringList snacks;
  std::shared_ptr<GalleryTileSizeWrites> writes;
};

TEST_F(GalleryTileSizeTest, AcknowledgedRefusedAndRetried) {
  writes->apply(2.2);  // the stop already stored: nothing is written
  EXPECT_TRUE(store->writes.isEmpty());

  writes->apply(3);
  EXPECT_TRUE(writes->saving());
  EXPECT_EQ(settings.gridLevel(), 3);  // stored at once
  EXPECT_EQ(leadClears, 1);
  store->answer(true);
  settle();
  EXPECT_FALSE(writes->saving());
  EXPECT_FALSE(writes->failed());

  writes->apply(4);
  store->answer(false);  // not acknowledged
  settle();
  EXPECT_TRUE(writes->failed());
  EXPECT_FALSE(writes->saving());
  EXPECT_EQ(settings.gridLevel(), 4);  // not rolled back

  writes->apply(0, /*retry*/ true);  // writes the stored level again
  EXPECT_EQ(store->writes.last(), QStringLiteral("gridLevel=4"));
  EXPECT_TRUE(writes->failed());  // until the retry is answered
  writes->apply(0, true);         // a retry while one runs does nothing
  EXPECT_EQ(store->writes.size(), 3);
  clock.advance(GalleryTileSizeWrites::kWriteTimeout);  // unanswered for 5 s
  settle();
  EXPECT_TRUE(writes->failed());
  EXPECT_FALSE(writes->saving());
  EXPECT_TRUE(snacks.isEmpty());
}

TEST_F(GalleryTileSizeTest, OnlyTheNewestWriteReportsAndAClosedPanelUsesTheSnack) {
  // Across stop 3 to stop 4: the failure of the older write is not shown.
  writes->apply(3);
  writes->apply(4);
  store->answer(false);
  settle();
  EXPECT_FALSE(writes->failed());
  EXPECT_TRUE(writes->saving());
  store->answer(true);
  settle();
  EXPECT_FALSE(writes->saving());
  EXPECT_FALSE(writes->failed());

  // A pinch wrote the level meanwhile: the failure is no longer relevant.
  writes->apply(1);
  GridLevelWrite quiet;
  quiet.notify = false;
  settings.setGridLevel(2, quiet);
  store->answer(false);  // the panel's write; the pinch's still waits
  settle();
  EXPECT_FALSE(writes->failed());

  // The panel closed while the write ran: the level shows the snack.
  writes->apply(0);
  panelOpen = false;
  store->answerAt(store->pending.size() - 1, false);
  settle();
  EXPECT_FALSE(writes->failed());
  EXPECT_EQ(snacks.size(), 1);
}

TEST_F(GalleryTileSizeTest, TheSliderAnnouncesColumnsAndWrites) {
  GalleryTileSizePanel panel(writes, [] {});
  EXPECT_EQ(panel.slider()->value(), 2);
  EXPECT_FALSE(panel.failureCard()->isVisibleTo(&panel));
  panel.slider()->setValue(3);
  EXPECT_EQ(panel.slider()->accessibleDescription(), QStringLiteral("15 Columns"));
  EXPECT_EQ(store->writes, QStringList{QStringLiteral("gridLevel=3")});
  store->answer(false);
  settle();
  panel.refresh();
  EXPECT_TRUE(panel.failureCard()->isVisibleTo(&panel));
}

}  // namespace
}  // namespace orlimar
