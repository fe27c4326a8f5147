// The viewer's model on its own: paging, the slideshow, the sleep timer and
// the chrome and zoom flags, with no widget and a manual clock.

#include "viewer/viewer_model.h"

#include "engine/platform/keep_awake.h"
#include "engine/testkit/fake_clock.h"
#include "engine/ui/motion.h"
#include "vault/testkit/vault_test_support.h"
#include "viewer/viewer_items.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <vector>

namespace orlimar {
namespace {

using namespace std::chrono_literals;

// Photos, with a video at the given indexes.
std::vector<VaultItem> listing(int count, std::vector<int> videos = {}) {
  // The .mp4 name is what makes the slideshow treat an item as a video. The indexes in videos must
  // be below count.
  std::vector<VaultItem> items = testing::numberedItems(count);
  for (int i : videos) items[size_t(i)].name = items[size_t(i)].id + QStringLiteral(".mp4");
  return items;
}

class ViewerModelTest : public ::testing::Test {
 protected:
  // With motion reduced a move completes inside the call that requests it, so the tests can check
  // index and signals right away. The setting is global, hence the saved value.
  void SetUp() override {
    wasReduced_ = engine::reduceMotion();
    engine::setReduceMotion(true);
  }
  void TearDown() override {
    model_.reset();
    engine::setReduceMotion(wasReduced_);
  }

  ViewerModel& open(std::vector<VaultItem> list, qint64 start = 0) {
    // The full list and an empty loader: the items are known from the start and nothing has to
    // load.
    items_ = std::make_unique<ViewerItems>(std::move(list), std::nullopt, ViewerItems::Loader());
    return openOn(*items_, start);
  }
  ViewerModel& openOn(ViewerItems& items, qint64 start) {
    // The callbacks read the fixture's fields at the time of the call, so a test can change
    // interactive_ or settings_ while the model runs.
    model_ = std::make_unique<ViewerModel>(items, clock_,
                                           ViewerModel::Environment{.interactive = [this] { return interactive_; },
                                                                    .slideshow = [this] { return settings_; }},
                                           start);
    // What the screen hears, in order.
    QObject::connect(model_.get(), &ViewerModel::indexChanged,
                     [this](qint64 i) { log_ << QStringLiteral("index %1").arg(i); });
    QObject::connect(model_.get(), &ViewerModel::pageChanged,
                     [this](qint64 i) { log_ << QStringLiteral("page %1").arg(i); });
    QObject::connect(model_.get(), &ViewerModel::settled, [this] { log_ << QStringLiteral("settled"); });
    QObject::connect(model_.get(), &ViewerModel::slideshowChanged, [this](bool on) {
      log_ << (on ? QStringLiteral("slideshow on") : QStringLiteral("slideshow off"));
    });
    return *model_;
  }
  // Empties the log as it returns it, so a check covers only the signals since the last one.
  QStringList takeLog() { return std::exchange(log_, {}); }

  engine::FakeClock clock_;
  bool interactive_ = true;
  ViewerSlideshowSettings settings_;
  std::unique_ptr<ViewerItems> items_;
  // Declared after clock_ and items_, which it refers to, so it is destroyed before them.
  std::unique_ptr<ViewerModel> model_;
  QStringList log_;
  bool wasReduced_ = false;
};

TEST_F(ViewerModelTest, PagingMovesWithinTheListingAndCountsFromThePendingTarget) {
  ViewerModel& model = open(listing(4), 1);
  EXPECT_EQ(model.direction(), 1) << "forward while there is a next page";
  model.go(1);
  EXPECT_EQ(model.index(), 2);
  EXPECT_EQ(model.settledIndex(), 2);
  // The order matters to listeners: the new index, then the completed page change, then rest.
  EXPECT_EQ(takeLog(), (QStringList{"index 2", "page 2", "settled"}));
  model.go(-1);
  EXPECT_EQ(model.direction(), -1);

  // Outside the listing, and while the viewer takes no input, nothing moves.
  model.jumpTo(9);
  model.jumpTo(-1);
  interactive_ = false;
  model.go(1);
  EXPECT_EQ(model.index(), 1);
  interactive_ = true;
  // Drops what go(-1) logged, leaving the log to the animated steps.
  takeLog();

  // Animated: the second step counts from the target of the first.
  engine::setReduceMotion(false);
  model.go(1);
  EXPECT_TRUE(model.isScrolling());
  // The target becomes 2 + 1 = 3, two pages from where the pager still stands, so this step jumps
  // instead of animating and finishScroll() finds nothing left to finish.
  model.go(1);
  model.finishScroll();
  EXPECT_FALSE(model.isScrolling());
  EXPECT_EQ(model.settledIndex(), model.index());
  EXPECT_EQ(model.index(), 3) << "two steps from 1";
  EXPECT_TRUE(takeLog().contains(QStringLiteral("page 3")));

  // The last page, opened on, looks backward.
  EXPECT_EQ(open(listing(4), 3).direction(), -1);
}

TEST_F(ViewerModelTest, ADragChangesThePageOnTheWayAndSettlesOnlyWhenLetGo) {
  ViewerModel& model = open(listing(3));
  model.setChromeVisible(false);
  model.dragTo(0.4);
  EXPECT_EQ(model.index(), 0);
  model.dragTo(0.6);
  EXPECT_EQ(model.index(), 1) << "past half a page";
  EXPECT_EQ(model.settledIndex(), 0);
  EXPECT_FALSE(model.chromeVisible()) << "a known item keeps the chrome as it was";
  // 0.6 already rounds to page 1, so letting go there adds only "settled" and no second page
  // change.
  model.glideTo(1);
  EXPECT_EQ(model.settledIndex(), 1);
  EXPECT_EQ(takeLog(), (QStringList{"index 1", "page 1", "settled"}));
}

TEST_F(ViewerModelTest, TheSlideshowStepsOnPhotosWaitsForVideosAndEndsOrTurnsAtTheEnd) {
  struct Case {
    bool repeat;
    qint64 after;  // the page shown after the slideshow met the last one
    bool stillRunning;
  };
  for (const Case c : {Case{false, 3, false}, Case{true, 2, true}}) {
    SCOPED_TRACE(c.repeat ? "repeat" : "once");
    settings_ = {.intervalSeconds = 2, .repeat = c.repeat};
    // Starts on photo 1 with the video at 2 and photo 3 last, so a single run meets an interval, a
    // wait and the end.
    ViewerModel& model = open(listing(4, {2}), 1);
    model.setAutoplay(true);
    ASSERT_TRUE(model.slideshowRunning());
    EXPECT_TRUE(engine::KeepAwake::instance().holderCount() > 0) << "the display stays awake";
    clock_.advance(1999ms);
    EXPECT_EQ(model.index(), 1);
    clock_.advance(1ms);
    EXPECT_EQ(model.index(), 2) << "one interval on a photo";
    // No timer is armed on a video, however long the clock runs; the call to autoAdvance() below
    // stands for the video's end.
    clock_.advance(60s);
    EXPECT_EQ(model.index(), 2) << "a video advances when it ends";
    model.autoAdvance();
    EXPECT_EQ(model.index(), 3);
    // The interval on the last photo runs out. Without repeat there is no page 4 and the show
    // stops on 3; with repeat it turns back to 2.
    clock_.advance(2s);
    EXPECT_EQ(model.index(), c.after);
    EXPECT_EQ(model.slideshowRunning(), c.stillRunning);
    model.setAutoplay(false);
    EXPECT_EQ(engine::KeepAwake::instance().holderCount(), 0);
    // The next round replaces items_, so the model that refers to them goes first.
    model_.reset();
  }
}

TEST_F(ViewerModelTest, InteractionZoomSleepAndClosingStopTheSlideshow) {
  ViewerModel& model = open(listing(5));
  // Tries to start the slideshow and tells whether it took, so the same helper also shows a
  // refused start.
  const auto running = [&] {
    model.setAutoplay(true);
    return model.slideshowRunning();
  };
  ASSERT_TRUE(running());
  model.go(1);
  EXPECT_FALSE(model.slideshowRunning()) << "a manual move";

  ASSERT_TRUE(running());
  model.setPageZoomed(true);
  EXPECT_FALSE(model.slideshowRunning()) << "zooming in";
  model.go(1);
  EXPECT_FALSE(model.pageZoomed()) << "a new page starts at fit";

  ASSERT_TRUE(running());
  model.armSleep(5);
  EXPECT_EQ(model.sleepMinutes(), 5);
  // The photos keep stepping every 3 seconds meanwhile; those automatic steps leave the sleep
  // timer armed.
  clock_.advance(5min);
  EXPECT_FALSE(model.slideshowRunning()) << "the sleep timer ran out";
  EXPECT_EQ(model.sleepMinutes(), 0) << "stopping ends the sleep timer";

  ASSERT_TRUE(running());
  interactive_ = false;
  // The default interval of 3 seconds runs out, and the step finds the viewer not interactive.
  clock_.advance(3s);
  EXPECT_FALSE(model.slideshowRunning()) << "a step while the viewer takes no input stops it";
  EXPECT_FALSE(running()) << "and it does not start again meanwhile";
  interactive_ = true;

  ASSERT_TRUE(running());
  // Read rather than written as a number, because the steps during the five minutes moved the
  // page.
  const qint64 at = model.index();
  model.close();
  EXPECT_FALSE(model.slideshowRunning());
  clock_.advance(10s);
  EXPECT_EQ(model.index(), at);
  EXPECT_FALSE(running()) << "closed";
  EXPECT_EQ(engine::KeepAwake::instance().holderCount(), 0);
}

TEST_F(ViewerModelTest, APageStillLoadingShowsTheChromeAndAFailedLoadEndsTheSlideshow) {
  std::vector<VaultItem> list = listing(3);
  std::vector<engine::Promise<std::optional<VaultItem>>> loads(3);
  // Three pages with no items yet; a page's item arrives when the test fulfils its promise.
  ViewerItems items({}, 3, [&](qint64 i) { return loads[size_t(i)].future(); });
  // Page 0 needs its item at once, as setAutoplay(true) is refused without one.
  items.remember(0, list[0]);
  ViewerModel& model = openOn(items, 0);
  // The model does not listen for arrivals itself; its owner has to report the one for the current
  // page.
  QObject::connect(&items, &ViewerItems::loaded, &model, [&](qint64 i) {
    if (i == model.index()) model.currentItemLoaded();
  });
  model.setChromeVisible(false);
  model.setAutoplay(true);
  clock_.advance(3s);
  EXPECT_EQ(model.index(), 1);
  EXPECT_TRUE(model.chromeVisible()) << "a page without its item shows the chrome";
  EXPECT_TRUE(model.slideshowRunning()) << "waiting for the item";
  // No interval runs while the item is missing, so even ten times its length changes nothing.
  clock_.advance(30s);
  EXPECT_EQ(model.index(), 1);
  loads[1].setValue(list[1]);
  // Waits until the item has landed, since only then is there a timer for the clock to run out.
  testing::await(items.ensureItem(1));
  clock_.advance(3s);
  EXPECT_EQ(model.index(), 2) << "its arrival starts the interval";
  // An empty result counts as a failed load. Its report reaches the model through the same
  // connection, and the slideshow ends with no clock step.
  loads[2].setValue(std::nullopt);
  testing::await(items.ensureItem(2));
  EXPECT_FALSE(model.slideshowRunning()) << "nothing to show";
}

}  // namespace
}  // namespace orlimar
