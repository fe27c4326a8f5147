#pragma once

// Square pieces of the drawn map, made on worker threads and kept for reuse
// while the user pans and zooms. A tile not made yet is asked for and
// announced by tileReady() once it is there; meanwhile the caller draws a
// coarser tile it already has.

#include "map/map_render.h"

#include <QHash>
#include <QImage>
#include <QObject>

#include <atomic>
#include <list>
#include <memory>

namespace orlimar::map {

struct TileKey {
  int z = 0, x = 0, y = 0;
  friend bool operator==(const TileKey&, const TileKey&) = default;
};
size_t qHash(const TileKey& key, size_t seed = 0) noexcept;

class TileCache : public QObject {
  Q_OBJECT

 public:
  TileCache(std::shared_ptr<const MapRenderer> renderer, bool dark, qreal pixelRatio, QObject* parent = nullptr);
  ~TileCache() override;

  // The tile when made; else a null image, and the tile is asked for.
  QImage tile(const TileKey& key);
  // The tile when made, without asking for it.
  QImage cached(const TileKey& key) const;
  // Tiles of other zoom levels than `z` still waiting are not made.
  void focusZoom(int z);

  // Draws one tile at once on the calling thread.
  static QImage render(const MapRenderer& renderer, const TileKey& key, bool dark, qreal pixelRatio);

 signals:
  void tileReady();

 private:
  void store(const TileKey& key, const QImage& image);

  std::shared_ptr<const MapRenderer> renderer_;
  bool dark_;
  qreal pixelRatio_;
  QHash<TileKey, QImage> tiles_;
  std::list<TileKey> order_;  // least recently stored first
  QHash<TileKey, bool> pending_;
  std::shared_ptr<std::atomic<int>> focus_;
};

}  // namespace orlimar::map
