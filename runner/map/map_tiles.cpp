/*
 * Draws square map tiles on worker threads and keeps the finished images for reuse. A request that
 * misses is marked pending and queued; the worker's image is posted to the application object's
 * thread, where store() clears the mark, keeps the image and signals. Tasks hold shared pointers
 * to the renderer and to an atomic zoom level, so they can finish after the cache is gone.
 */
#include "map/map_tiles.h"

#include <QPainter>
#include <QPointer>
#include <QThreadPool>

namespace orlimar::map {

namespace {

constexpr int kMaxTiles = 192;

}  // namespace

size_t qHash(const TileKey& key, size_t seed) noexcept { return ::qHashMulti(seed, key.z, key.x, key.y); }

TileCache::TileCache(std::shared_ptr<const MapRenderer> renderer, bool dark, qreal pixelRatio, QObject* parent)
    : QObject(parent),
      renderer_(std::move(renderer)),
      dark_(dark),
      pixelRatio_(pixelRatio),
      focus_(std::make_shared<std::atomic<int>>(-1)) {}

// Tasks that start after this see -2 and skip drawing; -1, the starting value, lets tiles of any
// zoom be drawn.
TileCache::~TileCache() { focus_->store(-2); }

QImage TileCache::render(const MapRenderer& renderer, const TileKey& key, bool dark, qreal pixelRatio) {
  const int side = int(std::ceil(kTileSize * pixelRatio));
  QImage image(side, side, QImage::Format_RGB32);
  image.setDevicePixelRatio(pixelRatio);
  QPainter painter(&image);
  const double n = std::exp2(key.z);
  // At z 2 and x 1 the tile covers 0.25 to 0.5 of the world's width.
  renderer.render(painter, QRectF(0, 0, kTileSize, kTileSize), QRectF(key.x / n, key.y / n, 1 / n, 1 / n), key.z, dark,
                  false);
  return image;
}

QImage TileCache::cached(const TileKey& key) const { return tiles_.value(key); }

void TileCache::focusZoom(int z) { focus_->store(z); }

QImage TileCache::tile(const TileKey& key) {
  if (const auto it = tiles_.constFind(key); it != tiles_.constEnd()) return *it;
  if (pending_.contains(key)) return {};
  pending_.insert(key, true);
  QPointer<TileCache> self(this);
  mapPool(MapWork::Tiles).start([self, key, renderer = renderer_, dark = dark_, ratio = pixelRatio_, focus = focus_] {
    const int wanted = focus->load();
    QImage image;
    if (wanted != -2 && (wanted < 0 || wanted == key.z)) image = render(*renderer, key, dark, ratio);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, key, image] {
          if (self) self->store(key, image);
        },
        Qt::QueuedConnection);
  });
  return {};
}

void TileCache::store(const TileKey& key, const QImage& image) {
  // Cleared for a skipped tile too, so that a later tile() call can ask for it again.
  pending_.remove(key);
  if (image.isNull()) return;  // skipped while another zoom level was wanted
  tiles_.insert(key, image);
  order_.push_back(key);
  while (tiles_.size() > kMaxTiles && !order_.empty()) {
    tiles_.remove(order_.front());
    order_.pop_front();
  }
  emit tileReady();
}

}  // namespace orlimar::map
