/*
 * Exercises the thumbnail pipeline from its queue window through batched reads, repair, caches,
 * pins, warm prefetch, hi-res loads and the colour drain, and ends with a run against a real
 * vault. In the fixture tests FakeHost supplies the viewport and shown items, while ThumbVault
 * records reads and can hold them back. A test makes requests, lets queued work run, and then
 * completes held promises or advances the fake clock to choose what happens next. Timers follow
 * that clock but decodes run on a real thread pool, so decode results are awaited by polling. The
 * image cache and the colour table are shared by the process, so tests that depend on them clear
 * them first.
 */
#include "gallery/gallery_thumbs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "engine/testkit/encoded_image.h"
#include "engine/testkit/settle.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "engine/ui/image_cache.h"
#include "support/wait_until.h"
#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/media_pool.h"
#include "vault/media/testkit/media_test_support.h"
#include "vault/media/thumb_colors.h"
#include "vault/testkit/test_vault.h"

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using engine::testkit::pumpUntil;
using engine::testkit::settle;
using std::chrono::milliseconds;
using Result = std::optional<QByteArray>;

constexpr qint64 kMiB = 1024 * 1024;

QByteArray pngBytes(int side) { return engine::testkit::encodedImage(side, side); }

// The in-memory vault, with batch reads of stored thumbnails that can be
// held back and catalog sizes that need no content.
class ThumbVault : public testing::TestVault {
 public:
  bool holdBatches = false;
  std::vector<std::vector<QString>> batches;
  std::vector<engine::Promise<std::vector<Result>>> held;
  std::map<QString, uint64_t> sizes;  // catalog sizes of items without content
  bool holdSingles = false;           // single stored-thumbnail reads wait for heldSingles
  std::vector<engine::Promise<Result>> heldSingles;

  bool holdReads = false;  // whole-item reads wait for heldReads
  std::vector<std::pair<QString, engine::Promise<QByteArray>>> heldReads;

  // While holdReads is set the read stays open and its promise is kept beside the id. A test can
  // then complete reads in an order it picks, fail them, or count how many were started.
  engine::Future<QByteArray> readImage(const QString& id) override {
    if (!holdReads) return TestVault::readImage(id);
    heldReads.emplace_back(id, engine::Promise<QByteArray>());
    return heldReads.back().second.future();
  }
  engine::Future<Result> readThumbnail(const QString& id) override {
    if (!holdSingles) return TestVault::readThumbnail(id);
    heldSingles.emplace_back();
    return heldSingles.back().future();
  }

  engine::Future<std::vector<Result>> readThumbnails(const std::vector<QString>& ids) override {
    // Recorded before the hold is looked at, so a test sees which ids were asked for while the
    // answer is still outstanding.
    batches.push_back(ids);
    if (holdBatches) {
      held.emplace_back();
      return held.back().future();
    }
    return engine::makeReadyFuture(answer(ids));
  }
  // Gives one slot per id in the order asked, with none for an id that has no thumbnail. The slots
  // carry no ids, so leaving one out would shift the later answers to the wrong items.
  std::vector<Result> answer(const std::vector<QString>& ids) const {
    std::vector<Result> out;
    for (const QString& id : ids) out.push_back(thumbnails.count(id) ? Result(thumbnails.at(id)) : std::nullopt);
    return out;
  }
  // Unknown ids are left out, so the answer can be shorter than the question and callers have to
  // match by item id. A size in sizes wins over the length of the content, which lets a test
  // declare an item of several gigabytes without allocating it.
  engine::Future<std::vector<VaultItem>> getMany(const std::vector<QString>& ids) override {
    calls.push_back(QStringLiteral("getMany"));
    std::vector<VaultItem> out;
    for (const QString& id : ids) {
      if (!sizes.count(id) && !content.count(id)) continue;
      VaultItem item;
      item.id = id;
      item.name = id;
      item.size = sizes.count(id) ? sizes.at(id) : uint64_t(content.at(id).size());
      out.push_back(item);
    }
    return engine::makeReadyFuture(std::move(out));
  }
  std::vector<QString> readIds() const {
    std::vector<QString> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
};

// Answers the pipeline from plain fields that a test changes between calls, and records the change
// notices and remade thumbnails it receives.
class FakeHost : public GalleryThumbHost {
 public:
  bool mounted = true;
  std::shared_ptr<ThumbVault> theVault = std::make_shared<ThumbVault>();
  // What the pipeline sees, kept apart from theVault so that a test can switch vaults and still
  // reach the first one. It is initialised from theVault and must stay declared after it.
  std::shared_ptr<AppVault> shownVault = theVault;
  GalleryScrollMetrics metrics;
  int cols = 3;
  double pitch = 0;
  double width = 0;
  bool list = false;
  double ratio = 1;
  VaultItemList items = std::make_shared<std::vector<VaultItem>>();
  bool fling = false;
  bool busy = false;
  quint64 privacy = 0;
  int hidden = 0;
  // Not owned. It must point at the current pipeline before a repair runs, because
  // makeImageThumbBytes() stores through it; a test that builds another pipeline has to set it
  // again.
  GalleryThumbnails* thumbs = nullptr;
  PagedCatalogQuery* paged = nullptr;
  std::vector<QString> changed;
  std::vector<QString> made;

  bool isMounted() const override { return mounted; }
  std::shared_ptr<AppVault> vault() const override { return shownVault; }
  GalleryScrollMetrics scrollMetrics() const override { return metrics; }
  int columns() const override { return cols; }
  double rowPitch() const override { return pitch; }
  double gridWidth() const override { return width; }
  bool listLayout() const override { return list; }
  double devicePixelRatio() const override { return ratio; }
  PagedCatalogQuery* pagedTimeline() const override { return paged; }
  VaultItemList shownItems() const override { return items; }
  bool flinging() const override { return fling; }
  bool scrolling() const override { return false; }
  bool inPinch() const override { return false; }
  bool zoomAnimating() const override { return false; }
  bool appBusy() const override { return busy; }
  quint64 privacyEpoch() const override { return privacy; }
  int hiddenVisibility() const override { return hidden; }
  bool mayShowVault() const override { return true; }
  void thumbnailChanged(const QString& id) override { changed.push_back(id); }
  engine::Future<void> refreshSilently() override { return engine::makeReadyFuture(); }
  // Stands for the derivative jobs: the new thumbnail goes into the caches.
  engine::Future<bool> makeImageThumbBytes(const QString& id, const QByteArray& bytes) override {
    made.push_back(id);
    // Invalidation comes before the store, since it drops the bytes cached for the id and would
    // otherwise throw away the new thumbnail. The "remade:" prefix lets a test tell repaired bytes
    // from bytes that were read.
    thumbs->invalidateThumb(id);
    thumbs->storeThumbBytes(id, "remade:" + bytes.left(8), false);
    thumbs->trimImageThumbCache();
    return engine::makeReadyFuture(true);
  }

  // Shows items named by index ("i0.jpg" …).
  void showImages(int count) {
    auto list = std::make_shared<std::vector<VaultItem>>();
    for (int i = 0; i < count; ++i) {
      VaultItem item;
      item.id = name(i);
      item.name = item.id;
      // Large enough that a missing thumbnail leads to a repair; an image of 300 KiB is shown
      // whole instead.
      item.size = 2 * kMiB;
      list->push_back(item);
    }
    items = list;
  }
  static QString name(int i) { return QStringLiteral("i%1.jpg").arg(i); }
  // A scroll position whose centre lies at `fraction` of the list.
  void scrollTo(double fraction, double viewport, double rowPitch) {
    // The content is 1000 + viewport high and the offset is its centre point less half a viewport.
    // With fraction 0.5 and viewport 100 that is 0.5 × 1100 − 50 = 500. Fraction 0 gives an offset
    // of −50, which puts the centre exactly on the first item.
    metrics = {true, fraction * (1000 + viewport) - viewport / 2, viewport, 1000};
    pitch = rowPitch;
  }
};

// Joins one pipeline to a fake host, a fake vault and a fake clock for each test.
class GalleryThumbsTest : public ::testing::Test {
 protected:
  GalleryThumbsTest() { host.thumbs = thumbs.get(); }
  // Decodes still running on the pool must not outlive the application object.
  ~GalleryThumbsTest() override { mediaPool().waitForDone(); }
  ThumbVault& vault() { return *host.theVault; }
  // Waits for pool work and real-time pauses, moving the fake clock along.
  bool waitFor(const std::function<bool()>& done) {
    // The limit of 30 seconds is real time, which the pool needs, while each step moves the fake
    // clock by 5 ms so that pending timers come due as well.
    return testsupport::waitUntil(done, std::chrono::seconds(30), [this] { clock.advance(milliseconds(5)); });
  }

  engine::FakeClock clock;
  FakeHost host;
  // Declared last because it takes references to the host and the clock: it is built after them
  // and destroyed before them.
  std::unique_ptr<GalleryThumbnails> thumbs = std::make_unique<GalleryThumbnails>(host, clock);
};

// ---- the window partition

TEST(PartitionThumbnailQueueWindow, SplitsAroundTheCentreAndRanksTheNearestFirst) {
  struct Case {
    const char* what;
    qint64 centre;
    qint64 visible;
    std::vector<QString> candidates;
    std::vector<QString> inside, batch, outside;
  };
  QHash<QString, qint64> order;
  for (int i = 0; i < 40; ++i) order.insert(QString::number(i), i);
  // The radius is one and a half times the visible count, rounded up: 4 gives 6 and 1 gives 2. The
  // inside and outside lists keep request order, while the batch is sorted by distance. An id
  // without a position counts as outside, and a repeated id is listed once.
  const std::vector<Case> cases = {
      // visible 4: radius 4 + 2 = 6 around 10 reaches 4 .. 16
      {"radius", 10, 4, {"3", "4", "16", "17", "10"}, {"4", "16", "10"}, {"10", "4", "16"}, {"3", "17"}},
      {"equal distances keep request order",
       10,
       4,
       {"12", "8", "11", "9"},
       {"12", "8", "11", "9"},
       {"11", "9", "12", "8"},
       {}},
      {"unknown and repeated ids", 0, 1, {"x", "1", "1", "2", "3"}, {"1", "2"}, {"1", "2"}, {"x", "3"}},
      // visible 0 counts as 1: radius 2
      {"no visible rows", 5, 0, {"2", "3", "7", "8"}, {"3", "7"}, {"3", "7"}, {"2", "8"}},
  };
  for (const Case& c : cases) {
    const ThumbnailQueueWindow w = partitionThumbnailQueueWindow(c.centre, c.candidates, order, c.visible);
    EXPECT_EQ(w.inside, c.inside) << c.what;
    EXPECT_EQ(w.batch, c.batch) << c.what;
    EXPECT_EQ(w.outside, c.outside) << c.what;
  }

  // The batch keeps the 64 nearest of many, ties to the earlier request.
  QHash<QString, qint64> wide;
  std::vector<QString> many;
  for (int i = 0; i < 200; ++i) {
    many.push_back(QString::number(199 - i));  // requested from the far end first
    wide.insert(many.back(), 199 - i);
  }
  // With 1000 visible the radius takes in all 200 ids, so it is the batch limit that cuts.
  // Distance 0 gives one id and distances 1 to 31 give 62 more, 63 in all. The last place goes to
  // distance 32, where 132 was requested before 68.
  const ThumbnailQueueWindow w = partitionThumbnailQueueWindow(100, many, wide, 1000);
  ASSERT_EQ(w.batch.size(), 64u);
  EXPECT_EQ(w.batch.front(), "100");
  EXPECT_EQ(w.batch[1], "101");  // distance 1 twice: 101 was asked for before 99
  EXPECT_EQ(w.batch.back(), "132");
  EXPECT_EQ(w.inside.size(), 200u);
}

// ---- requests

TEST_F(GalleryThumbsTest, ReadsRequestsInBatchesOf64NearestTheViewportCentreFirst) {
  host.cols = 33;
  host.showImages(200);
  host.scrollTo(0.5, 100, 10);  // centre 100; 33 × 10 visible, radius 495
  std::vector<engine::Future<Result>> futures;
  for (int i = 0; i < 200; ++i) {
    vault().thumbnails[FakeHost::name(i)] = "t" + QByteArray::number(i);
    futures.push_back(thumbs->imgThumb(FakeHost::name(i), 2 * kMiB));
  }
  EXPECT_TRUE(futures[5] == thumbs->imgThumb(FakeHost::name(5)));  // one request per id
  settle();

  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[size_t(i)] = i;
  // A stable sort over ascending indices matches the order of the requests, so of two equally
  // distant items the lower index comes first: 100, 99, 101, 98, 102 and so on.
  std::stable_sort(expected.begin(), expected.end(),
                   [](int a, int b) { return std::abs(a - 100) < std::abs(b - 100); });
  ASSERT_EQ(vault().batches.size(), 4u);
  size_t next = 0;
  for (size_t b = 0; b < 4; ++b) {
    // 200 requests make three full batches of 64 and a rest of 8.
    EXPECT_EQ(vault().batches[b].size(), b < 3 ? 64u : 8u);
    for (const QString& id : vault().batches[b]) EXPECT_EQ(id, FakeHost::name(expected[next++])) << "batch " << b;
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(futures[size_t(i)].isFinished());
    EXPECT_EQ(futures[size_t(i)].result(), "t" + QByteArray::number(i));
  }
  EXPECT_EQ(thumbs->cachedThumb(FakeHost::name(7)), "t7");
  EXPECT_NE(std::find(host.changed.begin(), host.changed.end(), FakeHost::name(7)), host.changed.end());
}

// Follows four ids through the queue: one inside the window, one that the viewport reaches later,
// one that is not in the shown list, and one requested at the end to force an eviction. A parked
// request must stay pending without a read, yet must still be completed when its entry is dropped.
TEST_F(GalleryThumbsTest, ParksRequestsOutsideTheWindowUntilTheViewportReachesThem) {
  host.cols = 1;
  host.showImages(1001);
  host.scrollTo(0.0, 100, 100);  // centre 0, one row visible: radius 2
  for (const char* id : {"i0.jpg", "i1.jpg", "i500.jpg", "gone.jpg"}) vault().thumbnails[id] = id;
  auto near = thumbs->imgThumb("i1.jpg", 2 * kMiB);
  auto far = thumbs->imgThumb("i500.jpg", 2 * kMiB);
  auto unknown = thumbs->imgThumb("gone.jpg", 2 * kMiB);
  settle();
  EXPECT_EQ(vault().readIds(), std::vector<QString>{"i1.jpg"});
  EXPECT_FALSE(far.isFinished());

  // Nothing moved: a flush finds only parked requests and reads nothing.
  thumbs->scheduleThumbFlush();
  settle();
  EXPECT_EQ(vault().batches.size(), 1u);

  host.scrollTo(0.5, 100, 100);  // centre 500
  thumbs->scheduleThumbFlush();
  settle();
  EXPECT_EQ(vault().readIds(), (std::vector<QString>{"i1.jpg", "i500.jpg"}));
  EXPECT_EQ(far.result(), QByteArray("i500.jpg"));
  EXPECT_FALSE(unknown.isFinished());  // not in the shown order: stays parked

  // Its cache entry evicted, the parked request ends with none, unread.
  thumbs->setThumbCap(1);
  thumbs->imgThumb("i0.jpg", 2 * kMiB);
  thumbs->trimImageThumbCache();
  settle();
  ASSERT_TRUE(unknown.isFinished());
  EXPECT_EQ(unknown.result(), std::nullopt);
  const std::vector<QString> read = vault().readIds();
  EXPECT_EQ(std::count(read.begin(), read.end(), "gone.jpg"), 0);
}

TEST_F(GalleryThumbsTest, AFlingDefersReadsIn90MillisecondSteps) {
  host.showImages(10);
  vault().thumbnails["i2.jpg"] = "two";
  host.fling = true;
  auto future = thumbs->imgThumb("i2.jpg", 2 * kMiB);
  settle();
  clock.advance(milliseconds(90));
  settle();
  EXPECT_TRUE(vault().batches.empty());  // still flung: re-armed
  // Ending the fling does not start the read by itself. The timer was armed again at 90 ms, so the
  // read is due at 180 ms: nothing happens at 179, and the last millisecond releases it.
  host.fling = false;
  clock.advance(milliseconds(89));
  settle();
  EXPECT_TRUE(vault().batches.empty());
  clock.advance(milliseconds(1));
  settle();
  ASSERT_EQ(vault().batches.size(), 1u);
  EXPECT_EQ(future.result(), QByteArray("two"));
}

TEST_F(GalleryThumbsTest, MissingThumbnailsFallBackToTheWholeSmallImageElseAHeal) {
  host.showImages(4);
  // The list is copied and swapped in whole, so the one handed out before is not changed
  // underneath its holders.
  auto shown = std::make_shared<std::vector<VaultItem>>(*host.items);
  (*shown)[2].id = (*shown)[2].name = "i2.mp4";
  host.items = shown;
  vault().content["i0.jpg"] = QByteArray(300 * 1024, 'a');  // small: shown whole
  vault().content["i1.jpg"] = QByteArray(2 * kMiB, 'b');    // large: healed
  vault().content["i2.mp4"] = QByteArray(10, 'v');
  auto small = thumbs->imgThumb("i0.jpg", 300 * 1024);
  auto large = thumbs->imgThumb("i1.jpg", 2 * kMiB);
  auto video = thumbs->videoThumb("i2.mp4");
  ASSERT_TRUE(pumpUntil([&] { return small.isFinished() && large.isFinished() && video.isFinished(); }));
  // Three outcomes of a missing thumbnail. The small image answers with its own 300 KiB, which
  // also stay available as the original. The large one answers with what the host remade, shown by
  // the prefix and the first eight bytes. The video answers none, and made lists i1.jpg alone, so
  // neither of the others went through an image repair.
  EXPECT_EQ(small.result()->size(), 300 * 1024);
  EXPECT_EQ(thumbs->cachedMediaOriginal("i0.jpg")->size(), 300 * 1024);
  EXPECT_EQ(large.result(), QByteArray("remade:bbbbbbbb"));
  EXPECT_EQ(host.made, std::vector<QString>{"i1.jpg"});
  EXPECT_EQ(video.result(), std::nullopt);

  // Healed once: a later miss of the same id answers none without a read.
  thumbs->invalidateThumb("i1.jpg");
  vault().calls.clear();
  auto again = thumbs->imgThumb("i1.jpg", 2 * kMiB);
  ASSERT_TRUE(pumpUntil([&] { return again.isFinished(); }));
  EXPECT_EQ(again.result(), std::nullopt);
  EXPECT_EQ(vault().callCount("readImage"), 0);
}

// A heal whose read finds the file not on this computer yet (a sync is
// still bringing it, as right after a join) is tried again at the next
// request after a sync notice; one that failed for another reason is not.
TEST_F(GalleryThumbsTest, AHealThatFoundTheFileNotDownloadedIsTriedAgainAfterASync) {
  struct Case {
    const char* failure;
    bool triedAgain;
  };
  for (const Case& c : {Case{"cloud file is not downloaded: object", true}, Case{"object is damaged", false}}) {
    SCOPED_TRACE(c.failure);
    // Each case has its own id, late-1.jpg and late-0.jpg, because a repair attempt is remembered
    // per id and the first case would otherwise affect the second.
    const QString id = QStringLiteral("late-%1.jpg").arg(c.triedAgain);
    auto list = std::make_shared<std::vector<VaultItem>>(1);
    list->front().id = list->front().name = id;
    host.items = list;
    host.made.clear();
    vault().holdReads = true;
    auto first = thumbs->imgThumb(id, 2 * kMiB);
    ASSERT_TRUE(pumpUntil([&] { return !vault().heldReads.empty(); }));
    // The read is failed by hand with the message under test. Both cases use the same exception
    // type, so the text alone decides whether the id may be tried again.
    vault().heldReads.back().second.setException(
        std::make_exception_ptr(NativeCallException(QString::fromLatin1(c.failure))));
    vault().heldReads.clear();
    ASSERT_TRUE(pumpUntil([&] { return first.isFinished(); }));
    EXPECT_EQ(first.result(), std::nullopt);

    // The sync brought the file; the tiles ask again.
    vault().holdReads = false;
    vault().content[id] = "arrived";
    vault().calls.clear();
    thumbs->onSyncTick();
    auto again = thumbs->imgThumb(id, 2 * kMiB);
    ASSERT_TRUE(pumpUntil([&] { return again.isFinished(); }));
    // Both cases get the sync notice and the content, and differ in the number of reads. The
    // missing download is read once more and repaired, while the damaged object answers none
    // without a read, so a sync does not repeat a repair that cannot succeed.
    EXPECT_EQ(vault().callCount("readImage"), c.triedAgain ? 1 : 0);
    EXPECT_EQ(again.result(), c.triedAgain ? std::optional<QByteArray>("remade:arrived") : std::nullopt);
  }
}

TEST_F(GalleryThumbsTest, RepairReadsOnlyImagesWithinTheSizeCap) {
  struct Case {
    QString id;
    quint64 sizeArgument;  // what the tile passes (0: unknown)
    uint64_t catalogSize;
    bool read;
  };
  // The limit is inclusive: a size of exactly kHealReadLimit is read, and one byte more is not. A
  // size argument of 0 makes the pipeline look the size up in the catalog, whereas the 3 GiB given
  // for sized.jpg rule it out directly.
  const std::vector<Case> cases = {
      {"huge.jpg", 0, uint64_t(GalleryThumbnails::kHealReadLimit) + 1, false},  // looked up, too large
      {"sized.jpg", 3ull << 30, 3ull << 30, false},                             // known at once, too large
      {"clip.mp4", 0, 5 * kMiB, false},                                         // videos go to the frame grabber
      {"edge.jpg", 0, uint64_t(GalleryThumbnails::kHealReadLimit), true},
  };
  auto list = std::make_shared<std::vector<VaultItem>>();
  for (const Case& c : cases) {
    VaultItem item;
    item.id = c.id;
    list->push_back(item);
    vault().sizes[c.id] = c.catalogSize;
    // The other cases have a catalog size but no content, so a refusal has to come from the size
    // or the kind of the item.
    if (c.read) vault().content[c.id] = "content";
  }
  host.items = list;
  for (const Case& c : cases) {
    vault().calls.clear();
    auto future = thumbs->imgThumb(c.id, c.sizeArgument);
    ASSERT_TRUE(pumpUntil([&] { return future.isFinished(); })) << c.id.toStdString();
    EXPECT_EQ(vault().callCount("readImage"), c.read ? 1 : 0) << c.id.toStdString();
    EXPECT_EQ(future.result().has_value(), c.read) << c.id.toStdString();
  }
}

// Fills the repair queue beyond its room while the workers are held up. Of 99 requests two are
// with workers and 97 want to wait in 96 places, so index 2, the oldest of the waiting, is
// answered with none.
TEST_F(GalleryThumbsTest, HealsRunTwoAtOnceAndTheOldestWaitingGivesWayToTheNinetySeventh) {
  host.showImages(100);
  host.cols = 33;
  host.busy = true;  // workers wait in 2 s steps
  std::vector<engine::Future<Result>> futures;
  for (int i = 0; i < 99; ++i) {
    vault().content[FakeHost::name(i)] = "x";
    futures.push_back(thumbs->imgThumb(FakeHost::name(i), 2 * kMiB));
  }
  settle();
  // Two taken by workers, 96 waiting; the 99th pushed out the oldest waiting (the third).
  for (int i = 0; i < 99; ++i) EXPECT_EQ(futures[size_t(i)].isFinished(), i == 2) << i;
  EXPECT_EQ(futures[2].result(), std::nullopt);

  host.busy = false;
  // One step of 2 s wakes the workers from their busy wait. From then on nothing moves the clock,
  // so the other repairs have to follow one another without further timers.
  clock.advance(milliseconds(2000));
  ASSERT_TRUE(pumpUntil(
      [&] { return std::all_of(futures.begin(), futures.end(), [](const auto& f) { return f.isFinished(); }); }));
  // 99 requests less the one that gave way.
  EXPECT_EQ(host.made.size(), 98u);
  EXPECT_EQ(futures[98].result(), QByteArray("remade:x"));

  // The id that gave way may be healed later.
  thumbs->invalidateThumb(FakeHost::name(2));
  auto retry = thumbs->imgThumb(FakeHost::name(2), 2 * kMiB);
  ASSERT_TRUE(pumpUntil([&] { return retry.isFinished(); }));
  EXPECT_EQ(retry.result(), QByteArray("remade:x"));
}

// Takes the pipeline down while requests are in three states: in a read, parked outside the
// window, and queued behind the running read. Disposal and destruction must both complete all
// three with none, because tiles may still hold the futures.
TEST_F(GalleryThumbsTest, DisposeOrDestructionDuringAPendingReadCompletesWaitersWithNone) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "disposed");
    thumbs = std::make_unique<GalleryThumbnails>(host, clock);
    host.thumbs = thumbs.get();
    host.showImages(300);
    host.cols = 1;
    vault().holdBatches = true;
    // Promises of the previous round are dropped, so that front() below is the read of this round.
    vault().held.clear();
    auto inFlight = thumbs->imgThumb("i0.jpg", 2 * kMiB);
    auto parkedFar = thumbs->imgThumb("i299.jpg", 2 * kMiB);
    settle();
    ASSERT_EQ(vault().held.size(), 1u);
    auto queued = thumbs->imgThumb("i1.jpg", 2 * kMiB);  // joins the queue behind the read
    if (destroy)
      thumbs.reset();
    else
      thumbs->dispose();
    ASSERT_TRUE(pumpUntil([&] { return inFlight.isFinished() && parkedFar.isFinished() && queued.isFinished(); }));
    for (const auto& f : {inFlight, parkedFar, queued}) EXPECT_EQ(f.result(), std::nullopt);

    // The read returns afterwards: nothing is stored, nothing is touched.
    vault().held.front().setValue({Result("late")});
    settle();
    if (!destroy) {
      EXPECT_EQ(thumbs->cachedThumb("i0.jpg"), std::nullopt);
      EXPECT_FALSE(thumbs->storeThumbBytes("i0.jpg", "x", false));
      // The result is taken without pumping events, so a disposed pipeline has to answer with a
      // future that is already finished.
      EXPECT_EQ(thumbs->imgThumb("i5.jpg").result(), std::nullopt);
    }
    vault().holdBatches = false;
    vault().batches.clear();
  }
}

// ---- caches

TEST_F(GalleryThumbsTest, EntryCapAndByteBudgetEvictTheLeastRecentlyUsed) {
  struct Budget {
    int cap;
    qint64 bytes;
  };
  // The budget is 64 KiB per entry, held between 24 and 48 MiB. 280 entries would give 17.5 MiB
  // and are raised to 24, 600 give 37.5 MiB unchanged, and 900 would give 56.25 MiB and are cut to
  // 48.
  for (const Budget& b : {Budget{280, 24 * kMiB}, Budget{600, 600 * 64 * 1024}, Budget{900, 48 * kMiB}}) {
    thumbs->setThumbCap(b.cap);
    EXPECT_EQ(thumbs->thumbByteBudget(), b.bytes) << b.cap;
  }

  // 281 small thumbnails at 280: the oldest untouched one goes.
  thumbs->setThumbCap(280);
  for (int i = 0; i < 281; ++i) {
    ASSERT_TRUE(thumbs->storeThumbBytes(FakeHost::name(i), QByteArray(2048, 'x'), false));
    thumbs->trimImageThumbCache();
    // The lookup itself counts as a use. It moves entry 0 to the recent end just before the 281st
    // store, so entry 1 is now the oldest and is evicted in its place.
    if (i == 279) ASSERT_TRUE(thumbs->cachedThumb(FakeHost::name(0)));  // a hit saves the oldest
  }
  EXPECT_TRUE(thumbs->cachedThumb(FakeHost::name(0)));
  EXPECT_FALSE(thumbs->cachedThumb(FakeHost::name(1)));
  EXPECT_TRUE(thumbs->cachedThumb(FakeHost::name(2)));
  EXPECT_EQ(thumbs->thumbBytesTotal(), 280 * 2048);

  // 33 columns, 64 KiB each: the 48 MiB budget holds 768, before the cap of 900.
  thumbs->releaseForMemoryPressure();
  thumbs->setThumbCap(900);
  const QByteArray chunk(64 * 1024, 'y');
  // Odd indices go to the video side, which shows that both sides share one budget. 768 × 64 KiB
  // is exactly 48 MiB, so the 769th store drops entry 0. No trim is called here: the store applies
  // the byte budget itself.
  for (int i = 0; i < 769; ++i) thumbs->storeThumbBytes(FakeHost::name(i), chunk, i % 2 == 1);
  EXPECT_EQ(thumbs->thumbBytesTotal(), 768 * chunk.size());
  EXPECT_FALSE(thumbs->cachedThumb(FakeHost::name(0)));
  EXPECT_TRUE(thumbs->cachedVideoThumb(FakeHost::name(1)));

  // Storing an id again counts it once; bytes above the whole budget do not stay.
  thumbs->storeThumbBytes(FakeHost::name(1), chunk, true);
  EXPECT_EQ(thumbs->thumbBytesTotal(), 768 * chunk.size());
  // 49 MiB exceed the 48 MiB budget even alone. The store reports false, and the total of 0 shows
  // that the older entries were given up as well.
  EXPECT_FALSE(thumbs->storeThumbBytes("big.jpg", QByteArray(49 * kMiB, 'z'), false));
  EXPECT_EQ(thumbs->thumbBytesTotal(), 0);
}

TEST_F(GalleryThumbsTest, PinsKeepDecodesInTheImageCacheAndThe121stPinEvictsTheOldest) {
  auto& cache = engine::ImageCache::instance();
  cache.clear();
  // The image cache serves the whole process. Its limits are noted here and put back at the end,
  // or later tests would run with room for a single entry.
  const int entries = cache.maxEntries();
  const qint64 bytes = cache.maxBytes();
  host.cols = 33;
  host.showImages(121);
  const QByteArray png = pngBytes(64);
  std::vector<engine::Future<Result>> futures;
  for (int i = 0; i < 121; ++i) {
    vault().thumbnails[FakeHost::name(i)] = png;
    futures.push_back(thumbs->imgThumb(FakeHost::name(i), 2 * kMiB));
  }
  ASSERT_TRUE(pumpUntil([&] { return futures.back().isFinished(); }));
  EXPECT_EQ(thumbs->pinCount(), GalleryThumbnails::kMaxPins);
  EXPECT_EQ(cache.pinnedCount(), GalleryThumbnails::kMaxPins);

  // Wait for the pinned decodes, then squeeze the cache: pinned decodes stay.
  const int width = thumbs->pinWidth();
  // Decodes finish on the pool in no fixed order. The test waits both for the number of cached
  // images and for the newest item, since the limits are lowered next and a decode still missing
  // would blur what was evicted.
  ASSERT_TRUE(waitFor([&] {
    return cache.count() >= GalleryThumbnails::kMaxPins && thumbs->decodedThumb(FakeHost::name(120), width);
  }));
  // One entry and one byte leave no room for an unpinned image. Item 120 is still found because
  // its pin holds it, and item 0 is gone because the 121st pin took the place of its own.
  cache.setLimits(1, 1);
  EXPECT_TRUE(thumbs->decodedThumb(FakeHost::name(120), width));
  EXPECT_FALSE(thumbs->decodedThumb(FakeHost::name(0), width));  // its pin went first

  thumbs->unpinAllThumbs();
  // Once the pins are released the tight limits apply to every entry, so the count must fall to 0;
  // images left over would mean that a pin was not given back.
  EXPECT_EQ(cache.pinnedCount(), 0);
  EXPECT_EQ(cache.count(), 0);
  cache.setLimits(entries, bytes);
}

// The first lookup answers none and starts a decode, and the host is told when it is done, after
// which the same lookup returns the image. A cell therefore has to ask again on the notice and
// must not take the first none as final.
TEST_F(GalleryThumbsTest, DecodedThumbDecodesOnThePoolAndTellsTheCell) {
  engine::ImageCache::instance().clear();
  thumbs->storeThumbBytes("a.jpg", pngBytes(200), false);
  EXPECT_EQ(thumbs->decodedThumb("a.jpg", 96), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return !host.changed.empty(); }));
  EXPECT_EQ(host.changed, std::vector<QString>{"a.jpg"});
  const auto image = thumbs->decodedThumb("a.jpg", 96);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 96);

  // New bytes of the item are new keys: the old decode is never shown for them.
  thumbs->invalidateThumb("a.jpg");
  thumbs->storeThumbBytes("a.jpg", pngBytes(40), false);
  EXPECT_EQ(thumbs->decodedThumb("a.jpg", 96), std::nullopt);
  thumbs->storeThumbBytes("broken.jpg", "not an image", false);
  EXPECT_EQ(thumbs->decodedThumb("broken.jpg", 96), std::nullopt);
  // The second notice has to be the one for the new a.jpg, since the next line uses its image
  // without checking. The broken bytes keep answering none.
  ASSERT_TRUE(waitFor([&] { return host.changed.size() == 2; }));
  EXPECT_EQ(thumbs->decodedThumb("a.jpg", 96)->width(), 40);  // never enlarged
  EXPECT_EQ(thumbs->decodedThumb("broken.jpg", 96), std::nullopt);
}

TEST_F(GalleryThumbsTest, BucketsAndPinWidthFollowTheLayout) {
  struct Case {
    double width, ratio;
    int bucket;
  };
  // Logical width times ratio, rounded up to a bucket: 80 px takes 96, 128 px fits its bucket
  // exactly, 400 px is beyond the steps and takes 256, and 10 px takes the smallest, 48.
  for (const Case& c : {Case{40, 2.0, 96}, Case{64, 2.0, 128}, Case{200, 2.0, 256}, Case{10, 1.0, 48}})
    EXPECT_EQ(GalleryThumbnails::thumbBucketFor(c.width, c.ratio), c.bucket) << c.width << " × " << c.ratio;
  host.list = true;
  host.ratio = 2.0;
  EXPECT_EQ(thumbs->pinWidth(), 96);
  host.ratio = 3.0;
  EXPECT_EQ(thumbs->pinWidth(), 256);
  host.list = false;
  EXPECT_EQ(thumbs->pinWidth(), 256);  // no grid width yet
  host.width = 1000;
  host.cols = 33;
  host.ratio = 1.0;
  EXPECT_EQ(thumbs->pinWidth(), 48);  // cells of about 28.7 px
}

// Checks which items a warm run asks for, that equal runs are shared, and that cancelling stops
// one between its portions. The viewport is centred on the anchor in the first and last parts, so
// the queue window parks none of the expected items.
TEST_F(GalleryThumbsTest, WarmPrefetchVisitsTwelveRowsEachSideOfTheAnchor) {
  host.showImages(100);
  for (int i = 0; i < 100; ++i) vault().thumbnails[FakeHost::name(i)] = "t";
  host.scrollTo(0.5, 100, 10);  // centre 50; 30 visible, radius 45
  auto run = thumbs->warmFromAnchor(50, 3);
  EXPECT_TRUE(run == thumbs->warmFromAnchor(50, 3));  // the same run is shared
  ASSERT_TRUE(pumpUntil([&] { return run.isFinished(); }));
  settle();
  std::vector<QString> read = vault().readIds();
  // Batches arrive ordered by distance from the centre, so both lists are sorted as text and
  // compared as sets.
  std::sort(read.begin(), read.end());
  std::vector<QString> expected;
  // Twelve rows of three columns are 36 items on each side of 50, which is 14 to 86, 73 items with
  // the anchor.
  for (int i = 14; i <= 86; ++i) expected.push_back(FakeHost::name(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(read, expected);

  // Anchor 0 of a short list visits each item once.
  host.showImages(10);
  vault().batches.clear();
  // The caches are emptied first, otherwise items warmed by the first run would be served from
  // memory and not show up as reads.
  thumbs->releaseForMemoryPressure();
  auto shortRun = thumbs->warmFromAnchor(0, 3);
  ASSERT_TRUE(pumpUntil([&] { return shortRun.isFinished(); }));
  settle();
  EXPECT_EQ(vault().readIds().size(), 10u);

  // A user scroll cancels the run: it stops at its next check (after its first 60 items).
  host.showImages(1000);
  host.cols = 33;
  for (int i = 0; i < 1000; ++i) vault().thumbnails[FakeHost::name(i)] = "t";
  vault().batches.clear();
  // No event is processed between the start and the cancellation, and still 60 reads follow. The
  // first portion is thus requested within the call itself, and cancelling holds back later
  // portions without recalling this one.
  auto cancelled = thumbs->warmFromAnchor(500, 33);
  thumbs->cancelWarmPrefetch();
  ASSERT_TRUE(pumpUntil([&] { return cancelled.isFinished(); }));
  settle();
  EXPECT_EQ(vault().readIds().size(), 60u);
}

// ---- hi-res and the viewer bundle

TEST_F(GalleryThumbsTest, HiResCellsKeep32LoadsAnd48MiB) {
  for (int i = 0; i < 33; ++i) vault().previews[FakeHost::name(i)] = "p" + QByteArray::number(i);
  std::vector<engine::Future<Result>> loads;
  // Each load is awaited before the next starts, so age follows the index. With 33 loads and room
  // for 32, item 0 has to be the one that leaves.
  for (int i = 0; i < 33; ++i) {
    loads.push_back(thumbs->hiResImg(FakeHost::name(i)));
    ASSERT_TRUE(pumpUntil([&] { return loads.back().isFinished(); }));
  }
  EXPECT_FALSE(thumbs->cachedHiRes(FakeHost::name(0)));
  EXPECT_EQ(thumbs->cachedHiRes(FakeHost::name(1)), QByteArray("p1"));

  thumbs->releaseForMemoryPressure();
  // Now the bytes are the limit: four previews make 40 MiB, and the fifth would bring 50, above
  // 48. The oldest is dropped and 40 MiB remain.
  for (int i = 0; i < 5; ++i) {
    vault().previews[FakeHost::name(i)] = QByteArray(10 * kMiB, char('a' + i));
    auto load = thumbs->hiResImg(FakeHost::name(i));
    ASSERT_TRUE(pumpUntil([&] { return load.isFinished(); }));
  }
  EXPECT_EQ(thumbs->hiResBytesTotal(), 40 * kMiB);
  EXPECT_FALSE(thumbs->cachedHiRes(FakeHost::name(0)));
}

// A reuse bundle is bound to the state it was taken under. Each change below must end both lending
// and accepting, so that the viewer cannot show or store something from before the change.
TEST_F(GalleryThumbsTest, MediaReuseLendsUntilAnythingItWasLentUnderMoves) {
  struct Change {
    const char* what;
    std::function<void(FakeHost&, GalleryThumbnails&)> apply;
  };
  const std::vector<Change> changes = {
      {"invalidation", [](FakeHost&, GalleryThumbnails& t) { t.invalidateThumb("other.jpg"); }},
      {"privacy", [](FakeHost& h, GalleryThumbnails&) { ++h.privacy; }},
      {"hidden visibility", [](FakeHost& h, GalleryThumbnails&) { h.hidden = 1; }},
      {"vault switch", [](FakeHost& h, GalleryThumbnails&) { h.shownVault = std::make_shared<ThumbVault>(); }},
      {"unmounted", [](FakeHost& h, GalleryThumbnails&) { h.mounted = false; }},
  };
  // Each round restores the host and takes a new bundle, because the one from the round before
  // stays cut off.
  for (const Change& change : changes) {
    host.mounted = true;
    host.privacy = 0;
    host.hidden = 0;
    host.shownVault = host.theVault;
    thumbs->storeThumbBytes("a.jpg", "thumb", false);
    MediaReuse reuse = thumbs->mediaReuse();
    ASSERT_EQ(reuse.cachedThumb("a.jpg"), QByteArray("thumb")) << change.what;
    change.apply(host, *thumbs);
    EXPECT_EQ(reuse.cachedThumb("a.jpg"), std::nullopt) << change.what;
    EXPECT_EQ(reuse.bestDisplay("a.jpg"), std::nullopt) << change.what;
    reuse.offerThumb(VaultItem{.id = "b.jpg", .name = "b.jpg"}, "offered");
    // Mounted again so that the lookup below speaks about the refused offer and not about the
    // unmounted host.
    host.mounted = true;
    EXPECT_EQ(thumbs->cachedThumb("b.jpg"), std::nullopt) << change.what;
  }
}

// Offers sources of different quality for one id in turn. The thumbnail is not accepted as a
// hi-res image, the whole file is kept as the original, and the preview then takes the hi-res
// place. Offering the original once more does not displace the preview, which bestDisplay() also
// prefers.
TEST_F(GalleryThumbsTest, OfferedDisplayBytesNeverReplaceABetterSource) {
  MediaReuse reuse = thumbs->mediaReuse();
  reuse.offerDisplay("a.jpg", {"thumb", MediaSourceKind::thumbnail, 512});
  EXPECT_EQ(thumbs->cachedHiRes("a.jpg"), std::nullopt);
  reuse.offerDisplay("a.jpg", {"whole", MediaSourceKind::original, std::nullopt});
  EXPECT_EQ(thumbs->cachedMediaOriginal("a.jpg"), QByteArray("whole"));
  reuse.offerDisplay("a.jpg", {"preview", MediaSourceKind::preview, std::nullopt});
  EXPECT_EQ(thumbs->cachedHiRes("a.jpg"), QByteArray("preview"));
  reuse.offerDisplay("a.jpg", {"whole", MediaSourceKind::original, std::nullopt});
  EXPECT_EQ(thumbs->cachedHiRes("a.jpg"), QByteArray("preview"));
  const auto best = reuse.bestDisplay("a.jpg");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->kind, MediaSourceKind::preview);
  EXPECT_EQ(best->bytes, QByteArray("preview"));
}

// A read in flight is lent as what it read, even when the library lets go of
// it before it lands: the whole file stays an original, so the viewer keeps
// it and does not read the file again.
TEST_F(GalleryThumbsTest, AReadInFlightIsLentAsTheKindItRead) {
  host.showImages(40);
  vault().holdReads = true;
  MediaReuse reuse = thumbs->mediaReuse();
  auto cell = thumbs->hiResImg("i0.jpg");  // no preview: the whole file is read
  settle();
  ASSERT_EQ(vault().heldReads.size(), 1u);
  // Taken while the read is still running, and held across the eviction that follows. The loan
  // must not depend on the table entry it was found through.
  auto pending = reuse.pendingDisplay("i0.jpg");
  ASSERT_TRUE(pending);
  // Together with i0.jpg these are 33 loads, one more than are kept, so the oldest entry leaves
  // while its read is still open.
  for (int i = 1; i <= 32; ++i) thumbs->hiResImg(FakeHost::name(i));  // the cell leaves the latest 32
  settle();
  vault().heldReads.front().second.setValue("whole");
  ASSERT_TRUE(pumpUntil([&] { return pending->isFinished(); }));
  const std::optional<MediaDisplaySource> lent = pending->result();
  ASSERT_TRUE(lent);
  EXPECT_EQ(lent->kind, MediaSourceKind::original);
  EXPECT_EQ(lent->bytes, QByteArray("whole"));
  for (auto& [id, read] : vault().heldReads) read.setValue("late");
  settle();
}

// A hi-res read in flight is lent as what it finds: the whole file as the
// original, also when the bytes were too large to keep (so that the viewer
// neither reads nor decodes it again). A stored preview, read at once, is
// offered from the cache as a preview.
TEST_F(GalleryThumbsTest, APendingHiResReadIsLentAsWhatItFound) {
  vault().previews["p.jpg"] = "preview";
  vault().holdReads = true;
  MediaReuse reuse = thumbs->mediaReuse();
  thumbs->hiResImg("p.jpg");
  thumbs->hiResImg("whole.jpg");  // no preview: the whole file
  thumbs->hiResImg("huge.jpg");
  settle();
  const auto preview = reuse.bestDisplay("p.jpg");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->kind, MediaSourceKind::preview);
  auto whole = reuse.pendingDisplay("whole.jpg");
  auto huge = reuse.pendingDisplay("huge.jpg");
  ASSERT_TRUE(whole && huge);
  // Two held reads for three requests: p.jpg was answered by its stored preview and did not need
  // the whole file.
  ASSERT_EQ(vault().heldReads.size(), 2u);
  for (auto& [id, read] : vault().heldReads)
    read.setValue(id == "huge.jpg" ? QByteArray(60 * kMiB, 'h') : QByteArray("whole file"));
  ASSERT_TRUE(pumpUntil([&] { return whole->isFinished() && huge->isFinished(); }));
  EXPECT_EQ(whole->result()->kind, MediaSourceKind::original);
  // 60 MiB do not fit the 48 MiB budget, so nothing is cached. The pending loan still delivers,
  // because it takes the result of the read and not a later look into the cache.
  EXPECT_EQ(thumbs->cachedHiRes("huge.jpg"), std::nullopt) << "above the hi-res budget on its own";
  EXPECT_EQ(huge->result()->kind, MediaSourceKind::original);
}

// Counts whole-file reads to see when requests share one. A read that is pushed out of the sharing
// table can no longer be joined, but it must still complete those who joined before.
TEST_F(GalleryThumbsTest, WholeFileReadsAreSharedPerItemAmongTheLatest32) {
  host.showImages(40);
  vault().holdReads = true;
  // The small image's tile and its hi-res cell share one read of the file.
  auto tile = thumbs->imgThumb("i0.jpg", 1000);
  auto cell = thumbs->hiResImg("i0.jpg");
  settle();
  ASSERT_EQ(vault().heldReads.size(), 1u);
  for (int i = 1; i <= 32; ++i) thumbs->hiResImg(FakeHost::name(i));
  settle();
  // 33 reads for 34 requests: the tile and the hi-res cell of i0.jpg account for the one that is
  // shared.
  ASSERT_EQ(vault().heldReads.size(), 33u);
  // The oldest read left the sharing table but goes on; asking again starts another.
  thumbs->hiResImg("i0.jpg");  // its cell future was trimmed among the 33
  settle();
  EXPECT_EQ(vault().heldReads.size(), 34u);
  // The first of the two reads of i0.jpg. The tile and the cell both waited on it and are answered
  // by it, although the second read is still open.
  vault().heldReads.front().second.setValue("whole");
  ASSERT_TRUE(pumpUntil([&] { return tile.isFinished() && cell.isFinished(); }));
  EXPECT_EQ(tile.result(), QByteArray("whole"));
  EXPECT_EQ(cell.result(), QByteArray("whole"));
  for (auto& [id, read] : vault().heldReads) read.setValue("late");
  settle();
}

// ---- colours and black thumbnails

TEST_F(GalleryThumbsTest, LoadedPagesFoldIntoOneColourDrainThatRebuildsBlackThumbnailsOnce) {
  // The colour table is shared by the process, so entries from another test could hide colours
  // that this one expects to be requested.
  ThumbColorTable::instance().reset();
  host.showImages(600);
  // The first 75 items report colour 0, which the pipeline treats as a black thumbnail and
  // rebuilds. These items also get a size and content, since a rebuild reads the image.
  for (int i = 0; i < 600; ++i) vault().colors[FakeHost::name(i)] = i < 75 ? 0u : 0x336699u;
  for (int i = 0; i < 75; ++i) vault().sizes[FakeHost::name(i)] = 2 * kMiB, vault().content[FakeHost::name(i)] = "b";
  // Pages come at 0, 100, 200 and 300 ms, and each one starts the 320 ms wait anew. After the loop
  // the clock stands at 400 ms while the drain is due at 620, so no colour has been requested yet.
  for (int page = 0; page < 4; ++page) {
    auto items = std::make_shared<std::vector<VaultItem>>(host.items->begin() + page * 150,
                                                          host.items->begin() + (page + 1) * 150);
    thumbs->onItemsLoaded(items);
    clock.advance(milliseconds(100));
  }
  settle();
  EXPECT_TRUE(vault().colorRequests.empty());  // the last page re-armed the 320 ms timer
  ASSERT_TRUE(waitFor([&] { return vault().colorRequests.size() == 3 && host.made.size() == 75; }));
  // 600 ids in portions of at most 256 make 256 + 256 + 88. One drain serves the four pages, where
  // separate drains would have asked for 150 at a time.
  EXPECT_EQ(vault().colorRequests[0].size(), 256u);
  EXPECT_EQ(vault().colorRequests[1].size(), 256u);
  EXPECT_EQ(vault().colorRequests[2].size(), 88u);
  // Put into a set to show that the 75 rebuilds were for different items and not repeats of a few.
  std::set<QString> made(host.made.begin(), host.made.end());
  EXPECT_EQ(made.size(), 75u);

  // Reported black again, an id is not rebuilt a second time.
  ThumbColorTable::instance().black().insert(FakeHost::name(3));
  thumbs->onItemsLoaded(std::make_shared<std::vector<VaultItem>>(host.items->begin(), host.items->begin() + 1));
  // Forgetting i0.jpg gives the next drain a colour to ask for. The fourth request then proves
  // that a drain ran while i3.jpg was marked black, so the unchanged count of rebuilds means
  // something.
  ThumbColorTable::instance().forget(FakeHost::name(0));
  ASSERT_TRUE(waitFor([&] { return vault().colorRequests.size() == 4; }));
  settle();
  clock.advance(milliseconds(500));
  settle();
  EXPECT_EQ(host.made.size(), 75u);
  ThumbColorTable::instance().reset();
}

TEST_F(GalleryThumbsTest, DocumentCellsFallBackToTheStoredThumbnailAndKeepNothingAfterAPrivacyChange) {
  vault().thumbnails["a.pdf"] = "stored";
  vault().thumbnails["b.txt"] = "stored-b";
  auto pdf = thumbs->hiResDoc("a.pdf", "a.pdf");
  ASSERT_TRUE(waitFor([&] { return pdf.isFinished(); }));
  EXPECT_EQ(pdf.result(), QByteArray("stored"));
  EXPECT_EQ(thumbs->cachedHiRes("a.pdf"), QByteArray("stored"));

  vault().holdSingles = true;
  auto text = thumbs->hiResDoc("b.txt", "b.txt");
  // Checked without pumping events: the stored thumbnail of a text document is requested within
  // the call.
  ASSERT_EQ(vault().heldSingles.size(), 1u);
  // The privacy epoch moves while the read is open. The bytes that arrive belong to the earlier
  // state, so they must neither reach the waiting cell nor enter the cache.
  ++host.privacy;
  vault().heldSingles.front().setValue(QByteArray("stored-b"));
  ASSERT_TRUE(waitFor([&] { return text.isFinished(); }));
  EXPECT_EQ(text.result(), std::nullopt);
  EXPECT_EQ(thumbs->cachedHiRes("b.txt"), std::nullopt);
}

// ---- against the real native core

TEST(GalleryThumbsEndToEnd, ReadsStoredThumbnailsInOneBatchAndSmallImagesWhole) {
  testing::ensureNativeLib();
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  ASSERT_TRUE(QDir(root.path()).mkpath("state"));
  std::shared_ptr<AppVault> vault =
      testing::settle(AppVault::open(root.filePath("vault"), "pass phrase", 7, root.filePath("state"), 1u));
  ASSERT_TRUE(vault);
  const auto import = [&](const QString& name, const QByteArray& bytes) {
    return testing::settle(vault->importBytes("", name, bytes, 1'700'000'000'000, INT32_MIN, INT32_MIN, 2));
  };
  const QByteArray thumb = engine::testkit::encodedImage(512, 384, "webp");
  const QByteArray small = engine::testkit::encodedImage(300, 200, "png");
  const QString withThumb = import("big.jpg", engine::testkit::encodedImage(2000, 1500, "jpeg"));
  const QString without = import("small.png", small);
  testing::settle(vault->setThumbnail(withThumb, thumb));

  engine::FakeClock clock;
  FakeHost host;
  host.shownVault = vault;
  auto items = std::make_shared<std::vector<VaultItem>>();
  for (const QString& id : {withThumb, without}) {
    VaultItem item;
    item.id = id;
    items->push_back(item);
  }
  host.items = items;
  // Declared after the clock and the host, so it is destroyed before the objects it refers to.
  GalleryThumbnails thumbs(host, clock);
  host.thumbs = &thumbs;
  auto stored = thumbs.imgThumb(withThumb, 5 * kMiB);
  auto whole = thumbs.imgThumb(without, quint64(small.size()));
  EXPECT_EQ(testing::settle(stored, &clock), thumb);
  EXPECT_EQ(testing::settle(whole, &clock), small);
  EXPECT_EQ(thumbs.cachedMediaOriginal(without), small);
  // Neither item needed a repair: one had a stored thumbnail and the other was small enough to be
  // shown whole.
  EXPECT_TRUE(host.made.empty());

  // The stored thumbnail decodes at the cell's bucket.
  EXPECT_FALSE(thumbs.decodedThumb(withThumb, 128));
  ASSERT_TRUE(testsupport::waitUntil([&] { return thumbs.decodedThumb(withThumb, 128).has_value(); }));
  // The 512 × 384 thumbnail is fitted to a width of 128, which gives a height of 384 / 4 = 96.
  EXPECT_EQ(thumbs.decodedThumb(withThumb, 128)->size(), QSize(128, 96));
  EXPECT_NE(std::find(host.changed.begin(), host.changed.end(), withThumb), host.changed.end());

  // On the paged timeline the order is that of the loaded pages: an item
  // waits until its page is in, and warm prefetch reads items through the query.
  const QString third = import("third.jpg", engine::testkit::encodedImage(1200, 900, "jpeg"));
  testing::settle(vault->setThumbnail(third, thumb));
  PagedCatalogQuery query(vault, true, 0, false);
  host.paged = &query;
  thumbs.releaseForMemoryPressure();
  auto waiting = thumbs.imgThumb(third, 5 * kMiB);
  // The condition never holds, so this simply lets 50 ms of real time pass in which a wrongly
  // started read could finish.
  testsupport::waitUntil([] { return false; }, milliseconds(50));
  EXPECT_FALSE(waiting.isFinished());
  testing::settle(query.open(), &clock);
  ASSERT_EQ(query.total(), 3);
  testing::settle(query.item(0), &clock);
  // Loading the page did not move the viewport. The remembered idle viewport is dropped before the
  // flush, so that the parked request is weighed against the new order and not passed over as
  // unchanged.
  thumbs.dropIdleViewport();
  thumbs.scheduleThumbFlush();
  EXPECT_EQ(testing::settle(waiting, &clock), thumb);
  thumbs.releaseForMemoryPressure();
  testing::settle(thumbs.warmFromAnchor(0, 3), &clock);
  EXPECT_TRUE(testsupport::waitUntil([&] { return thumbs.cachedThumb(withThumb) && thumbs.cachedThumb(third); }));

  // The order matters: the pipeline stops first, then the host lets go of the query, and only then
  // are the query and its vault closed. Waiting for the pool last keeps decodes from running past
  // the end of the test.
  thumbs.dispose();
  host.paged = nullptr;
  testing::settle(query.close(), &clock);
  testing::settle(vault->close());
  mediaPool().waitForDone();
}

}  // namespace
}  // namespace orlimar
