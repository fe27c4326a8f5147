// What the viewer holds while a person pages through a library, and what it
// gives back when it closes.

#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_film_strip.h"
#include "viewer/viewer_install.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_sources.h"
#include "viewer/testkit/viewer_test_support.h"

#include "engine/ui/image_cache.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "support/wait_until.h"
#include "vault/bridge/native_handles.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QRandomGenerator>
#include <QTest>

namespace orlimar {
namespace {

using testing::await;
using testing::ViewerFixture;

// A preview of noise: large enough that five of them exceed the display
// sources' byte bound.
QByteArray noisyPreview() {
  QImage image(1600, 1200, QImage::Format_RGB32);
  QRandomGenerator random(7);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) line[x] = 0xff000000u | (random.generate() & 0xffffffu);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 98);
  return bytes;
}

// Paging through more photos than any of the viewer's caches holds: at every
// step originals and the decodes it put into the image cache belong to the
// pages around the current one, display sources stay within 5 and 8 MiB,
// film thumbnails within 16 MiB, and the image cache within the limit the
// viewer raised. Closing puts the limit back and leaves none of it behind.
TEST_F(ViewerFixture, PagingStaysWithinTheCachesBoundsAndClosingGivesThemBack) {
  constexpr int kPhotos = 14;
  addPhotos(kPhotos, {1600, 1200});
  const QByteArray preview = noisyPreview();
  ASSERT_GT(preview.size() * ViewerSources::kMaxDisplays, ViewerSources::kMaxDisplayBytes);
  for (const VaultItem& photo : photos) {
    await(real.vault->setPreview(photo.id, preview));
    await(real.vault->setThumbnail(photo.id, testing::jpeg(160, 120, Qt::darkCyan)));
  }
  auto& cache = engine::ImageCache::instance();
  const qint64 limit = cache.maxBytes();
  ASSERT_LT(limit, MediaViewerScreen::kImageCacheFloor);

  installMediaViewer();
  engine::setReduceMotion(true);
  auto* base = new QWidget;
  auto* nav = navigatorOver(base);
  auto closed = openMediaViewer(base, request(0));
  nav->finishAnimations();
  QPointer<MediaViewerScreen> screen = nav->findChild<MediaViewerScreen*>();
  ASSERT_TRUE(screen);
  EXPECT_EQ(cache.maxBytes(), MediaViewerScreen::kImageCacheFloor);

  const auto sharp = [&](int index) {
    auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(photos[size_t(index)].id));
    return screen->index() == index && page && page->shownLayer() == 3;
  };
  QSet<QString> decodedKeys;
  qsizetype mostDisplays = 0;
  for (int index = 0; index < kPhotos; ++index) {
    if (index > 0) QTest::keyClick(screen, Qt::Key_Right);
    ASSERT_TRUE(testsupport::waitUntil([&] { return sharp(index); })) << "page " << index;
    const QSet<QString> keep = screen->sources().keepWindow();
    for (const QString& id : screen->sources().heldOriginals())
      EXPECT_TRUE(keep.contains(id)) << "an original far from page " << index;
    for (const QString& key : screen->sources().decodedKeys()) {
      decodedKeys.insert(key);
      // The film strip's decodes follow its cells on screen; the originals
      // decoded ahead and the pinned thumbnails, the pages around this one.
      if (key.startsWith(ViewerSources::stripThumbKey(QString()))) continue;
      EXPECT_TRUE(keep.contains(key.section(QLatin1Char(':'), 1).section(QLatin1Char('@'), 0, 0)))
          << key.toStdString() << " at page " << index;
    }
    mostDisplays = std::max(mostDisplays, screen->sources().displayIds().size());
    EXPECT_LE(screen->sources().displayIds().size(), ViewerSources::kMaxDisplays);
    EXPECT_LE(screen->sources().displayBytes(), ViewerSources::kMaxDisplayBytes);
    EXPECT_LE(screen->filmCache().byteTotal(), ViewerFilmCache::kMaxBytes);
    EXPECT_LE(screen->filmCache().entryIds().size(), ViewerFilmCache::kMaxEntries);
    EXPECT_LE(cache.bytes(), cache.maxBytes());
  }
  EXPECT_GT(mostDisplays, 0) << "the previews were shown on the way";

  QTest::keyClick(screen, Qt::Key_Escape);
  await(closed);
  nav->finishAnimations();
  EXPECT_EQ(cache.maxBytes(), limit);
  EXPECT_LE(cache.bytes(), limit);
  for (const QString& key : decodedKeys) EXPECT_FALSE(cache.find(key)) << key.toStdString();
  if (screen) {
    EXPECT_TRUE(screen->sources().heldOriginals().isEmpty());
    EXPECT_EQ(screen->sources().displayBytes(), 0);
    EXPECT_EQ(screen->filmCache().byteTotal(), 0);
  }
  galleryCommandHooks().openMediaViewer = nullptr;
  delete nav;
  engine::setReduceMotion(false);
}

}  // namespace
}  // namespace orlimar
