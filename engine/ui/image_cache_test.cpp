#include "engine/ui/image_cache.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orlimar::engine
