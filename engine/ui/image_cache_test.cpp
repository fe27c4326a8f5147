#include "engine/ui/image_cache.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <atomic>

#include "engine/testkit/encoded_image.h"
#include "engine/testkit/testing.h"

namespace orlimar::engine {
namespace {

QImage image(int side) {
  QImage img(side, side, QImage::Format_ARGB32);  // side² × 4 bytes
  img.fill(Qt::red);
  return img;
}

TEST(ImageCache, EvictsLeastRecentlyUsedByEntriesAndByBytes) {
  ImageCache cache;
  cache.setLimits(3, 1 << 20);
  cache.insert("a", image(8));
  cache.insert("b", image(8));
  cache.insert("c", image(8));
  ASSERT_TRUE(cache.find("a"));  // a is now the most recent
  cache.insert("d", image(8));
  EXPECT_FALSE(cache.find("b"));
  EXPECT_TRUE(cache.find("a") && cache.find("c") && cache.find("d"));
  EXPECT_EQ(cache.count(), 3);
  EXPECT_EQ(cache.bytes(), 3 * 8 * 8 * 4);

  // Byte budget: 2 images of 16×16 (1 KiB each) fit in 2.5 KiB, a third pushes out the oldest.
  cache.clear();
  cache.setLimits(2500, 2560);
  cache.insert("x", image(16));
  cache.insert("y", image(16));
  cache.insert("z", image(16));
  EXPECT_FALSE(cache.find("x"));
  EXPECT_EQ(cache.bytes(), 2048);

  // Lowering the limits evicts at once; an image larger than the budget is not kept.
  cache.setLimits(1, 2560);
  EXPECT_EQ(cache.count(), 1);
  EXPECT_TRUE(cache.find("z"));
  cache.insert("huge", image(64));
  EXPECT_FALSE(cache.find("huge"));
  EXPECT_TRUE(cache.find("z"));
}

TEST(ImageCache, ReplacingAKeyKeepsTheByteCountExact) {
  ImageCache cache;
  cache.setLimits(10, 1 << 20);
  cache.insert("k", image(8));
  cache.insert("k", image(16));
  EXPECT_EQ(cache.count(), 1);
  EXPECT_EQ(cache.bytes(), 16 * 16 * 4);
  cache.remove("k");
  EXPECT_EQ(cache.bytes(), 0);
  EXPECT_FALSE(cache.find("k"));
}

TEST(ImageCache, PinnedEntriesSurviveEvictionAndOnlyTheyMayExceedTheBudget) {
  ImageCache cache;
  cache.setLimits(2, 1 << 20);
  ImageCache::Pin pinA = cache.pin("a");
  cache.insert("a", image(8));
  cache.insert("b", image(8));
  cache.insert("c", image(8));
  cache.insert("d", image(8));  // a is the oldest but pinned: b and c leave
  EXPECT_TRUE(cache.find("a"));
  EXPECT_FALSE(cache.find("b"));
  EXPECT_FALSE(cache.find("c"));
  EXPECT_EQ(cache.count(), 2);

  // Pins may hold the cache above its limits, and their bytes count.
  ImageCache::Pin pinD = cache.pin("d");
  ImageCache::Pin pinE = cache.pin("e");
  cache.insert("e", image(8));
  EXPECT_EQ(cache.count(), 3);
  EXPECT_EQ(cache.bytes(), 3 * 8 * 8 * 4);
  EXPECT_EQ(cache.status("e"), ImageCache::Status::live);

  // A second pin of the same key keeps it after the first goes; unpinning
  // the last brings the cache back within its limits.
  ImageCache::Pin secondA = cache.pin("a");
  pinA.release();
  pinD.release();
  EXPECT_TRUE(cache.isPinned("a"));
  EXPECT_EQ(cache.count(), 2);
  EXPECT_TRUE(cache.find("a") && cache.find("e"));
  { ImageCache::Pin moved = std::move(secondA); }
  EXPECT_FALSE(cache.isPinned("a"));

  // An image above the byte limit on its own is kept only while pinned.
  cache.setLimits(10, 1024);
  ImageCache::Pin big = cache.pin("big");
  cache.insert("big", image(64));
  EXPECT_TRUE(cache.find("big"));

  // clear() drops pinned entries and the pins; older handles then do nothing.
  cache.clear();
  EXPECT_EQ(cache.pinnedCount(), 0);
  ImageCache::Pin again = cache.pin("e");
  pinE.release();
  EXPECT_TRUE(cache.isPinned("e"));
}

QByteArray png(int width, int height) { return testkit::encodedImage(width, height); }

TEST(ImageCache, DecodeSharesOnePendingDecodePerKeyAndKeepsTheResult) {
  ImageCache cache;
  QThreadPool pool;
  std::atomic<int> decodes{0};
  std::atomic<bool> release{false};
  const auto slowDecoder = [&](const QByteArray& bytes, int width) {
    ++decodes;
    release.wait(false);  // held until the test lets it go
    return ImageCache::decodeScaled(bytes, width);
  };
  const QByteArray bytes = png(400, 200);
  auto first = cache.decode("k", bytes, 100, pool, slowDecoder);
  auto second = cache.decode("k", bytes, 100, pool, slowDecoder);
  EXPECT_TRUE(first == second);
  EXPECT_EQ(cache.status("k"), ImageCache::Status::pending);
  release = true;
  release.notify_all();
  const QImage decoded = testkit::waitFor(first);
  EXPECT_EQ(decoded.size(), QSize(100, 50));  // scaled to the width, aspect kept
  EXPECT_EQ(decodes.load(), 1);
  EXPECT_EQ(cache.status("k"), ImageCache::Status::live);
  EXPECT_TRUE(cache.decode("k", bytes, 100, pool).isFinished());  // a hit answers at once

  // Never enlarged; bytes that do not decode fail and leave nothing.
  EXPECT_EQ(testkit::waitFor(cache.decode("small", png(40, 30), 100, pool)).size(), QSize(40, 30));
  auto broken = cache.decode("broken", QByteArray("not an image"), 100, pool);
  testkit::pumpUntil([&] { return broken.isFinished(); });
  EXPECT_TRUE(broken.hasError());
  EXPECT_EQ(cache.status("broken"), ImageCache::Status::absent);

  // A clear while a decode runs: the result is answered but not kept.
  release = false;
  auto late = cache.decode("late", bytes, 100, pool, slowDecoder);
  cache.clear();
  release = true;
  release.notify_all();
  testkit::waitFor(late);
  EXPECT_EQ(cache.status("late"), ImageCache::Status::absent);
  pool.waitForDone();
}

}  // namespace
}  // namespace orlimar::engine
