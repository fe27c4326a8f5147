#pragma once

// Drawing the offline map in Web Mercator. Positions on the map are "world
// units": the unit square, x = 0 at 180° W growing east, y = 0 at the
// projection's northern limit (about 85.05° N) growing south. At zoom z the
// world is 256 x 2^z pixels wide.
//
// The renderer is immutable once built and may draw from several threads at
// once (each with its own painter).

#include "map/map_data.h"
#include "map/shore_data.h"

#include <QColor>
#include <QPolygonF>
#include <QPointF>
#include <QRectF>
#include <QSize>

#include <memory>
#include <vector>

class QPainter;
class QThreadPool;

namespace orlimar::map {

inline constexpr double kMercatorMaxLat = 85.05112877980659;
inline constexpr double kTileSize = 256.0;
inline constexpr double kMinZoom = 0.0;
inline constexpr double kMaxZoom = 19.0;

QPointF toWorld(double lat, double lon);
// Latitude and longitude (x = lon, y = lat) of a world point; x wraps.
QPointF fromWorld(QPointF world);
// The zoom at which `metres` north-south fill `pixels` at latitude `lat`.
double zoomForSpan(double lat, double metres, double pixels);

// The map's worker threads: drawing tiles (two threads), grouping pins and
// drawing snapshots (one each). The pools live until the application object
// goes; then waiting work is dropped and running work is waited for, so no
// drawing outlives the application.
enum class MapWork { Tiles, Grouping, Snapshots };
QThreadPool& mapPool(MapWork work);

class MapRenderer {
 public:
  // `shore`, when given, draws the detailed outlines close in.
  explicit MapRenderer(std::shared_ptr<const MapData> data, std::shared_ptr<const ShoreData> shore = {});

  // The process's renderer over MapData::shared().
  static std::shared_ptr<const MapRenderer> shared();

  // Draws the world rectangle `world` (it may reach past x 0..1; the world
  // repeats east and west) into `target` of the painter. `zoom` picks the
  // detail shown.
  // `labels`: the names of the cities too (a view that draws pins over the
  // map leaves them to drawLabels, after its pins).
  void render(QPainter& painter, const QRectF& target, const QRectF& world, double zoom, bool dark,
              bool labels = true) const;
  // Draws the names of the cities over `target` as render() does, kept clear
  // of the rectangles in `avoid` (target coordinates: the pictures of pins):
  // a name whose place lies under one goes beside it, and one with no free
  // room is left out.
  void drawLabels(QPainter& painter, const QRectF& target, const QRectF& world, double zoom, bool dark,
                  const std::vector<QRectF>& avoid = {}) const;

  const MapData& data() const { return *data_; }

  // The span in metres, from `metres` doubling up to half the world's, whose
  // square around (lat, lon) is crossed by an outline to place the point by
  // (coast, border, river, lake, built-up area), so that where the data has
  // nothing close by a person still sees where the point is, with the names
  // of the places around it.
  double spanWithFeatures(double lat, double lon, double metres) const;

 private:
  // One area (an outer ring and its holes) or one line, in world units.
  struct Feature {
    std::vector<QPolygonF> rings;
    bool closed = false;
    QRectF bounds;
  };
  struct Layer {
    std::vector<Feature> features;
  };
  Layer project(const std::vector<Shape>& shapes, bool areas) const;
  void renderCopy(QPainter& painter, const QRectF& world, double zoom, bool dark) const;
  static void drawLayer(QPainter& painter, const Layer& layer, const QRectF& world, bool fill);
  bool hasFeatures(const QRectF& world) const;
  // The detailed outlines' bins over `world`, when few enough to draw.
  bool detailed(const QRectF& world, double zoom) const;
  void drawShore(QPainter& painter, ShoreKind kind, const QRectF& world) const;

  // A city's name drawn on the map; largest first.
  struct Label {
    QPointF at;  // world units
    QString name;
    qint64 population = 0;
  };

  std::shared_ptr<const MapData> data_;
  std::shared_ptr<const ShoreData> shore_;
  QImage raster_;  // the world raster reprojected to Web Mercator
  QColor water_;
  Layer land_, lakes_, glaciers_, urban_, rivers_, coastline_, borders_, regionBorders_;
  std::vector<Label> labels_;
};

}  // namespace orlimar::map
