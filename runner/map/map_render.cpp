/*
 * Turns geographic shapes, a world raster and city names into pictures of a Web Mercator map. The
 * constructor does the projection once: it resamples the raster row by row, converts shapes to
 * layers in world units and sorts city names by population. Drawing then only reads that state.
 * render() sets up clip and scale, calls renderCopy() for each repetition of the world the
 * rectangle touches, and puts the names on last through drawLabels(). Geometry is cut to the
 * visible rectangle before it reaches the painter. Separate helpers convert between degrees, world
 * units and zoom, widen a span until an outline shows, and hand out worker pools.
 */
#include "map/map_render.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace orlimar::map {

namespace {
constexpr double kEarthCircumference = 40075016.686;
// Eight 256-pixel tiles a side, so up to zoom 3 the raster has at least one pixel for each map
// pixel; further in it is enlarged.
constexpr int kRasterSide = 2048;
}  // namespace

// The enum value is the index into the pools, so the array size, the loop bound and MapWork have
// to change together. The pools are created on the first call for any kind of work, under
// call_once, so threads may race to be first.
QThreadPool& mapPool(MapWork work) {
  static QThreadPool* pools[3] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 3; ++i) {
      pools[i] = new QThreadPool;
      pools[i]->setMaxThreadCount(i == int(MapWork::Tiles) ? 2 : 1);
    }
    // Runs while the application object is being destroyed. Clearing first drops queued jobs, so
    // the wait lasts only as long as the jobs already running.
    qAddPostRoutine([] {
      for (QThreadPool* pool : pools) {
        pool->clear();
        pool->waitForDone();
      }
    });
  });
  return *pools[int(work)];
}

QPointF toWorld(double lat, double lon) {
  // At a pole the sine is ±1 and the logarithm below would be infinite; the limit latitude gives
  // exactly the edges of the unit square, y = 0 and y = 1. Latitude 0, longitude 0 lands on (0.5,
  // 0.5).
  const double clamped = std::clamp(lat, -kMercatorMaxLat, kMercatorMaxLat);
  const double s = std::sin(clamped * M_PI / 180);
  const double y = 0.5 - std::log((1 + s) / (1 - s)) / (4 * M_PI);
  return {(lon + 180) / 360, y};
}

QPointF fromWorld(QPointF world) {
  // fmod keeps the sign of its argument, so a point west of the date line needs one world added: x
  // = -0.25 becomes 0.75, which is 90° E. x = 1 wraps to 0 and comes back as -180, not 180.
  double x = std::fmod(world.x(), 1.0);
  if (x < 0) x += 1;
  const double y = std::clamp(world.y(), 0.0, 1.0);
  const double lat = 180 / M_PI * std::atan(std::sinh(M_PI * (1 - 2 * y)));
  return {x * 360 - 180, lat};
}

double zoomForSpan(double lat, double metres, double pixels) {
  // Each zoom level halves the metres per pixel, so the zoom is the log2 of the ratio between zoom
  // 0 and the wanted scale. At the equator zoom 0 has about 156,543 m per pixel; 1000 m over 500
  // pixels gives log2(78,271), about 16.26. Spans and sizes under 1 count as 1, which keeps the
  // division and the logarithm finite.
  const double metresPerPixelAtZoom0 = kEarthCircumference * std::cos(lat * M_PI / 180) / kTileSize;
  // Mercator stretches north-south distances by 1/cos(lat) like east-west ones.
  const double zoom = std::log2(metresPerPixelAtZoom0 * std::max(1.0, pixels) / std::max(1.0, metres));
  return std::clamp(zoom, kMinZoom, kMaxZoom);
}

std::shared_ptr<const MapRenderer> MapRenderer::shared() {
  static std::once_flag once;
  static std::shared_ptr<const MapRenderer> renderer;
  // The first caller pays for the whole projection while others wait in call_once. The static
  // pointer keeps the renderer alive after every caller has let go of it.
  std::call_once(once, [] { renderer = std::make_shared<MapRenderer>(MapData::shared(), ShoreData::shared()); });
  return renderer;
}

MapRenderer::MapRenderer(std::shared_ptr<const MapData> data, std::shared_ptr<const ShoreData> shore)
    : data_(std::move(data)), shore_(std::move(shore)) {
  // Lakes in the blue of the raster's coastal seas.
  water_ = QColor(0x2c, 0x55, 0x9a);
  if (!data_->raster.isNull()) {
    // Rows of the plate carrée raster moved to their Mercator latitude.
    const QImage& source = data_->raster;
    raster_ = QImage(kRasterSide, kRasterSide, QImage::Format_RGB32);
    // Only the width is brought to the target size, because the loop below picks source rows
    // itself and copies kRasterSide pixels from each.
    const QImage scaled =
        source.width() == kRasterSide
            ? source
            : source.scaled(kRasterSide, source.height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    for (int y = 0; y < kRasterSide; ++y) {
      // Takes the latitude at the middle of the output row and finds the source row that holds it,
      // with 90° N at row 0. In a source 1024 rows high, latitude 60 is 30 / 180 * 1024 = 170.67,
      // so row 170. Rows are copied as raw QRgb values, which requires a raster with 32-bit
      // pixels.
      const double lat = fromWorld({0, (y + 0.5) / kRasterSide}).y();
      const int row = std::clamp(int((90 - lat) / 180 * scaled.height()), 0, scaled.height() - 1);
      std::copy_n(reinterpret_cast<const QRgb*>(scaled.constScanLine(row)), kRasterSide,
                  reinterpret_cast<QRgb*>(raster_.scanLine(y)));
    }
  }
  // Area layers join inner rings to their outer ring so that holes stay unfilled; line layers
  // below keep every shape as a feature of its own.
  land_ = project(data_->land, true);
  lakes_ = project(data_->lakes, true);
  glaciers_ = project(data_->glaciers, true);
  urban_ = project(data_->urban, true);
  rivers_ = project(data_->rivers, false);
  coastline_ = project(data_->coastline, false);
  borders_ = project(data_->borders, false);
  regionBorders_ = project(data_->regionBorders, false);
  labels_.reserve(data_->cities.size());
  for (const City& city : data_->cities) labels_.push_back({toWorld(city.lat, city.lon), city.name, city.population});
  // drawLabels() stops at the first city under its population limit and gives room to earlier
  // names first, so both depend on this descending order. Equal populations keep the order of the
  // data.
  std::stable_sort(labels_.begin(), labels_.end(),
                   [](const Label& a, const Label& b) { return a.population > b.population; });
}

MapRenderer::Layer MapRenderer::project(const std::vector<Shape>& shapes, bool areas) const {
  Layer layer;
  // An index rather than a pointer, since adding features may move the vector's storage. It is -1
  // when there is no area to cut, and an inner ring met then becomes a feature itself.
  int open = -1;  // the outer boundary that inner ones cut
  for (const Shape& shape : shapes) {
    if (shape.points.size() < 2) continue;
    QPolygonF polygon;
    polygon.reserve(qsizetype(shape.points.size()));
    for (const QPointF& p : shape.points) polygon.append(toWorld(p.y(), p.x()));
    const bool closed = shape.kind != ShapeKind::Line;
    // Relies on the data listing inner rings directly after the outer ring they belong to; a line
    // in between ends that group.
    if (areas && closed && shape.kind == ShapeKind::Inner && open >= 0) {
      layer.features[size_t(open)].rings.push_back(std::move(polygon));
      continue;
    }
    Feature feature;
    feature.closed = closed;
    // Has to be read before the polygon is moved away. Holes added later do not widen it, as they
    // are expected to lie inside the outer ring.
    feature.bounds = polygon.boundingRect();
    feature.rings.push_back(std::move(polygon));
    layer.features.push_back(std::move(feature));
    open = areas && closed ? int(layer.features.size()) - 1 : -1;
  }
  return layer;
}

namespace {

// The part of a closed ring inside `clip` (Sutherland-Hodgman; the rectangle
// is convex, so rings and holes cut one by one keep their even-odd filling).
QPolygonF clipRing(const QPolygonF& ring, const QRectF& clip) {
  // Each pass cuts the ring by one side of the rectangle and feeds the result to the next. A ring
  // wholly outside becomes empty and ends the loop early.
  QPolygonF current = ring;
  for (int edge = 0; edge < 4 && !current.isEmpty(); ++edge) {
    auto inside = [&](const QPointF& p) {
      switch (edge) {
        case 0:
          return p.x() >= clip.left();
        case 1:
          return p.x() <= clip.right();
        case 2:
          return p.y() >= clip.top();
        default:
          return p.y() <= clip.bottom();
      }
    };
    // Called only for two points on different sides of the edge, so the divisor is never zero.
    // From x = 0.2 to 0.6 with the left edge at 0.3, t is 0.25.
    auto cross = [&](const QPointF& a, const QPointF& b) {
      const double t = edge == 0   ? (clip.left() - a.x()) / (b.x() - a.x())
                       : edge == 1 ? (clip.right() - a.x()) / (b.x() - a.x())
                       : edge == 2 ? (clip.top() - a.y()) / (b.y() - a.y())
                                   : (clip.bottom() - a.y()) / (b.y() - a.y());
      return a + (b - a) * t;
    };
    QPolygonF next;
    next.reserve(current.size());
    // Starting from the last point makes the closing edge of the ring the first one tested.
    QPointF previous = current.last();
    bool previousInside = inside(previous);
    for (const QPointF& point : std::as_const(current)) {
      const bool pointInside = inside(point);
      if (pointInside != previousInside) next.append(cross(previous, point));
      if (pointInside) next.append(point);
      previous = point;
      previousInside = pointInside;
    }
    current = std::move(next);
  }
  return current;
}

// The pieces of an open line inside `clip` (Liang-Barsky per segment).
void clipLine(const QPolygonF& line, const QRectF& clip, std::vector<QPolygonF>& pieces) {
  QPolygonF piece;
  for (qsizetype i = 1; i < line.size(); ++i) {
    const QPointF a = line[i - 1], b = line[i];
    const QPointF d = b - a;
    double t0 = 0, t1 = 1;
    bool visible = true;
    // For each side, p is the direction across it and q the distance inside it. Negative p means
    // the segment is entering, which raises t0; positive p means it is leaving, which lowers t1. A
    // segment from x = 0 to 1 against a rectangle from 0.25 to 0.75 keeps t0 = 0.25 and t1 = 0.75.
    const double p[4] = {-d.x(), d.x(), -d.y(), d.y()};
    const double q[4] = {a.x() - clip.left(), clip.right() - a.x(), a.y() - clip.top(), clip.bottom() - a.y()};
    for (int k = 0; k < 4 && visible; ++k) {
      // Parallel to this side: there is no crossing to compute, and the segment is visible only if
      // it lies on the inner side.
      if (p[k] == 0) {
        visible = q[k] >= 0;
      } else {
        const double t = q[k] / p[k];
        if (p[k] < 0)
          t0 = std::max(t0, t);
        else
          t1 = std::min(t1, t);
        visible = t0 <= t1;
      }
    }
    if (!visible) {
      if (piece.size() > 1) pieces.push_back(std::move(piece));
      piece.clear();
      continue;
    }
    const QPointF from = a + d * t0, to = a + d * t1;
    // A t0 above 0 means the line came in from outside, so joining it to the previous piece would
    // draw a stroke along a path the line never took.
    if (piece.isEmpty() || t0 > 0) {
      if (piece.size() > 1) pieces.push_back(std::move(piece));
      piece.clear();
      piece.append(from);
    }
    piece.append(to);
    // The line leaves the rectangle here, so the piece is finished; a later return starts a new
    // one.
    if (t1 < 1) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (piece.size() > 1) pieces.push_back(std::move(piece));
}

}  // namespace

void MapRenderer::drawLayer(QPainter& painter, const Layer& layer, const QRectF& world, bool fill) {
  // Geometry is cut to a little more than the drawn rectangle first: at
  // street level the world is millions of pixels wide, and the painter
  // would otherwise walk every far-away outline.
  const QRectF clip =
      world.adjusted(-world.width() * 0.02, -world.height() * 0.02, world.width() * 0.02, world.height() * 0.02);
  std::vector<QPolygonF> pieces;
  for (const Feature& feature : layer.features) {
    // QRectF::intersects() is false for a rectangle without width or height, so exactly straight
    // vertical or horizontal lines are let through and left to the clipping.
    if (!feature.bounds.intersects(clip) && !(feature.bounds.width() == 0 || feature.bounds.height() == 0)) continue;
    if (fill) {
      QPainterPath path;
      path.setFillRule(Qt::OddEvenFill);
      // All rings go into one path, because the odd-even rule leaves holes open only when they are
      // filled together with their outer ring. The caller sets the brush beforehand.
      for (const QPolygonF& ring : feature.rings) {
        const QPolygonF cut = clip.contains(feature.bounds) ? ring : clipRing(ring, clip);
        if (cut.size() < 3) continue;
        path.addPolygon(cut);
        path.closeSubpath();
      }
      if (!path.isEmpty()) painter.fillPath(path, painter.brush());
      continue;
    }
    for (const QPolygonF& ring : feature.rings) {
      if (clip.contains(feature.bounds)) {
        if (feature.closed)
          painter.drawPolygon(ring);
        else
          painter.drawPolyline(ring);
        continue;
      }
      pieces.clear();
      QPolygonF line = ring;
      // Clipping works on open lines, so the closing edge is added explicitly. Drawing the pieces
      // as polylines keeps the cut along the rectangle from appearing as an outline.
      if (feature.closed && !line.isEmpty()) line.append(line.first());
      clipLine(line, clip, pieces);
      for (const QPolygonF& piece : pieces) painter.drawPolyline(piece);
    }
  }
}

namespace {

// The smallest population whose city is named at a zoom.
qint64 labelPopulation(double zoom) {
  // Steps have to rise in zoom, as the first one above the given zoom wins: zoom 4.5 is below 5
  // and names cities from 1,000,000 people. From zoom 10 on every city qualifies.
  static constexpr std::pair<double, qint64> kSteps[] = {{3, 5'000'000}, {4, 2'000'000}, {5, 1'000'000}, {6, 500'000},
                                                         {7, 200'000},   {8, 100'000},   {9, 50'000},    {10, 20'000}};
  for (const auto& [below, population] : kSteps)
    if (zoom < below) return population;
  return 0;
}

// Whether any segment of the line reaches into the rectangle.
bool lineMeets(const QPolygonF& line, const QRectF& rect, bool closed) {
  std::vector<QPolygonF> pieces;
  if (closed && line.size() > 1) {
    QPolygonF ring = line;
    ring.append(line.first());
    clipLine(ring, rect, pieces);
  } else {
    clipLine(line, rect, pieces);
  }
  // Touching the rectangle at a single point counts too, since clipLine() then yields a piece of
  // two equal points.
  return !pieces.empty();
}

}  // namespace

namespace {

constexpr double kDetailZoom = 8;
// Limits how many bins one drawing walks through; a larger rectangle falls back to the coarse
// layers even at a high zoom.
constexpr int kDetailBins = 64;

// The 1° bins (column from 180° W, row from 90° N) under a world rectangle.
struct BinRange {
  // Both ends are inclusive. Rows are clamped to the data, but columns may be negative or run past
  // the last one when the rectangle crosses the date line.
  int col0, col1, row0, row1;
  int count() const { return (col1 - col0 + 1) * (row1 - row0 + 1); }
};
BinRange binsOf(const QRectF& world) {
  const QPointF nw = fromWorld(QPointF(0, world.top())), se = fromWorld(QPointF(0, world.bottom()));
  return {int(std::floor(world.left() * 360)), int(std::floor(world.right() * 360)),
          std::clamp(int(std::floor(90 - nw.y())), 0, ShoreData::kRows - 1),
          std::clamp(int(std::floor(90 - se.y())), 0, ShoreData::kRows - 1)};
}

}  // namespace

bool MapRenderer::detailed(const QRectF& world, double zoom) const {
  return shore_ && shore_->has(ShoreKind::Coast) && zoom >= kDetailZoom && binsOf(world).count() <= kDetailBins;
}

void MapRenderer::drawShore(QPainter& painter, ShoreKind kind, const QRectF& world) const {
  const BinRange bins = binsOf(world);
  std::vector<QPolygonF> pieces;
  for (int row = bins.row0; row <= bins.row1; ++row) {
    for (int col = bins.col0; col <= bins.col1; ++col) {
      // Columns past the date line are the next copy of the world.
      const double shift = std::floor(double(col) / ShoreData::kColumns);
      for (const QPolygonF& line : *shore_->lines(kind, col, row)) {
        pieces.clear();
        // Lines are stored for the first copy of the world, so a wrapped column needs its lines
        // moved: column -4 gives a shift of -1, one world to the west.
        clipLine(shift == 0 ? line : line.translated(shift, 0), world, pieces);
        for (const QPolygonF& piece : pieces) painter.drawPolyline(piece);
      }
    }
  }
}

bool MapRenderer::hasFeatures(const QRectF& world) const {
  // The detailed outlines are searched only for very small squares; larger ones, and small ones
  // without a hit, go on to the coarse layers.
  if (shore_ && binsOf(world).count() <= 4) {
    for (const ShoreKind kind : {ShoreKind::Coast, ShoreKind::River, ShoreKind::Border}) {
      const BinRange bins = binsOf(world);
      for (int row = bins.row0; row <= bins.row1; ++row)
        for (int col = bins.col0; col <= bins.col1; ++col) {
          const double shift = std::floor(double(col) / ShoreData::kColumns);
          for (const QPolygonF& line : *shore_->lines(kind, col, row))
            if (lineMeets(shift == 0 ? line : line.translated(shift, 0), world, false)) return true;
        }
    }
  }
  // Outlines are tested, not areas: a square entirely inside a lake does not count as meeting that
  // lake.
  for (const Layer* layer : {&coastline_, &borders_, &rivers_, &lakes_, &urban_, &regionBorders_}) {
    for (const Feature& feature : layer->features) {
      if (!feature.bounds.intersects(world) && !feature.bounds.translated(1, 0).intersects(world) &&
          !feature.bounds.translated(-1, 0).intersects(world))
        continue;
      for (const QPolygonF& ring : feature.rings)
        for (const double shift : {0.0, 1.0, -1.0})
          if (lineMeets(ring.translated(shift, 0), world, feature.closed)) return true;
    }
  }
  return false;
}

double MapRenderer::spanWithFeatures(double lat, double lon, double metres) const {
  constexpr double kLargest = 20'000'000;  // metres: half the world
  const QPointF centre = toWorld(lat, lon);
  // World units per metre, which grow away from the equator: at 60° a metre takes twice the share
  // it has at 0°. The floor of 0.01 keeps the value finite at the poles.
  const double perMetre = 1 / (kEarthCircumference * std::max(0.01, std::cos(lat * M_PI / 180)));
  double span = std::max(1.0, metres);
  // Tries the given span first and doubles after each miss. From 1000 m the last square tried is
  // 16,384,000 m, and if that is empty too the result is 32,768,000. A span already at kLargest or
  // more comes back untested.
  while (span < kLargest) {
    const double half = span / 2 * perMetre;
    if (hasFeatures(QRectF(centre.x() - half, centre.y() - half, 2 * half, 2 * half))) return span;
    span *= 2;
  }
  return span;
}

void MapRenderer::drawLabels(QPainter& painter, const QRectF& target, const QRectF& world, double zoom, bool dark,
                             const std::vector<QRectF>& avoid) const {
  const qint64 least = labelPopulation(zoom);
  const double scale = target.width() / world.width();
  const double scaleY = target.height() / world.height();
  // Names whose dot lies a little outside are drawn too, so that a name
  // crossing the edge of a tile shows whole across its neighbours.
  const QRectF reach = target.adjusted(-120, -20, 120, 20);
  QFont font = painter.font();
  font.setPixelSize(11);
  font.setWeight(QFont::DemiBold);
  const QFontMetricsF metrics(font);
  const auto covering = [&](const QRectF& box) -> const QRectF* {
    for (const QRectF& r : avoid)
      if (r.intersects(box)) return &r;
    return nullptr;
  };
  std::vector<QRectF> taken;
  int drawn = 0;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  for (const Label& label : labels_) {
    if (label.population < least) break;
    if (drawn == 80) break;
    // A place near the date line may be visible only in the neighbouring copy of the world, so
    // each city is tried in three positions.
    for (const double shift : {0.0, 1.0, -1.0}) {
      const QPointF at(target.left() + (label.at.x() + shift - world.left()) * scale,
                       target.top() + (label.at.y() - world.top()) * scaleY);
      if (!reach.contains(at)) continue;
      const double w = metrics.horizontalAdvance(label.name), h = metrics.height();
      const QRectF dot(at.x() - 3, at.y() - 3, 6, 6);
      // Beside the dot, right then left; where a pin covers the place, the
      // pin marks it: the name goes right of the pin, left of it, under it
      // or over it, without its dot.
      const QRectF* pin = covering(dot);
      std::vector<QRectF> spots;
      if (!pin) {
        spots.push_back(QRectF(at.x() + 5, at.y() - h / 2, w, h));
        spots.push_back(QRectF(at.x() - 5 - w, at.y() - h / 2, w, h));
      } else {
        // The 3 pixel gap beside the pin and 2 above or below it exceed the padding of 2 and 1
        // added to the box, so a name does not collide with its own pin.
        spots.push_back(QRectF(pin->right() + 3, at.y() - h / 2, w, h));
        spots.push_back(QRectF(pin->left() - 3 - w, at.y() - h / 2, w, h));
        spots.push_back(QRectF(at.x() - w / 2, pin->bottom() + 2, w, h));
        spots.push_back(QRectF(at.x() - w / 2, pin->top() - 2 - h, w, h));
      }
      std::optional<QRectF> text;
      QRectF box;
      for (const QRectF& spot : spots) {
        // The dot belongs to the box only when it is drawn. Beside a pin it is left out, as it
        // would always overlap the pin and rule out every spot.
        box = (pin ? spot : spot.united(dot)).adjusted(-2, -1, 2, 1);
        // Beside a pin, a name cut by the edge goes to the pin's other side.
        if (pin && !target.contains(spot)) continue;
        if (covering(box)) continue;
        if (std::any_of(taken.begin(), taken.end(), [&](const QRectF& r) { return r.intersects(box); })) continue;
        text = spot;
        break;
      }
      if (!text) continue;
      // Later names, which are of smaller or equal cities, have to keep clear of this padded box.
      taken.push_back(box);
      ++drawn;
      QPainterPath path;
      // addText() positions the baseline, so the ascent is added to the top of the box.
      path.addText(QPointF(text->left(), text->top() + metrics.ascent()), font, label.name);
      const QColor ink = dark ? QColor(235, 235, 240) : QColor(30, 30, 40);
      const QColor halo = dark ? QColor(0, 0, 0, 200) : QColor(255, 255, 255, 220);
      // The halo is stroked first and the ink filled over it, so that the half of the stroke
      // inside the letters does not thin them.
      painter.setPen(QPen(halo, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(path);
      painter.fillPath(path, ink);
      if (!pin) {
        painter.setPen(QPen(halo, 1.5));
        painter.setBrush(ink);
        painter.drawEllipse(at, 2.5, 2.5);
      }
    }
  }
  painter.restore();
}

void MapRenderer::render(QPainter& painter, const QRectF& target, const QRectF& world, double zoom, bool dark,
                         bool labels) const {
  if (world.isEmpty() || target.isEmpty()) return;
  painter.save();
  // Needed because drawLayer() and the enlarged raster reach a little past the rectangle.
  // Intersecting keeps a clip the caller has already set.
  painter.setClipRect(target, Qt::IntersectClip);
  painter.fillRect(target, dark ? QColor(0x10, 0x16, 0x22) : QColor(0xa9, 0xc6, 0xe4));
  const double scale = target.width() / world.width();
  // One copy of the world for each whole world the rectangle reaches into.
  for (int copy = int(std::floor(world.left())); copy < int(std::ceil(world.right())); ++copy) {
    // For a rectangle from x = 0.9 to 1.2, copy 0 draws 0.9 to 1 and copy 1 draws 1 to 1.2, handed
    // on as 0 to 0.2.
    const QRectF part = world.intersected(QRectF(copy, world.top(), 1, world.height()));
    if (part.isEmpty()) continue;
    painter.save();
    // Painter transforms apply to coordinates in reverse order of these calls: a point is moved to
    // its copy, scaled to pixels, then placed in the target.
    painter.translate(target.left() - world.left() * scale, target.top() - world.top() * scale);
    painter.scale(scale, target.height() / world.height());
    painter.translate(copy, 0);
    renderCopy(painter, part.translated(-copy, 0), zoom, dark);
    painter.restore();
  }
  // Comes after all copies and outside their transform, as names are laid out in target
  // coordinates and must not be scaled.
  if (labels) drawLabels(painter, target, world, zoom, dark);
  painter.restore();
}

void MapRenderer::renderCopy(QPainter& painter, const QRectF& world, double zoom, bool dark) const {
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const QRectF inWorld = world.intersected(QRectF(0, 0, 1, 1));
  if (!raster_.isNull() && !inWorld.isEmpty()) {
    const QRectF source(inWorld.left() * kRasterSide, inWorld.top() * kRasterSide, inWorld.width() * kRasterSide,
                        inWorld.height() * kRasterSide);
    // 64 raster pixels are 1/32 of the world, the width of a 256-pixel tile at zoom 5.
    if (source.width() >= 64) {
      painter.drawImage(inWorld, raster_, source);
    } else {
      // Close in, a raster pixel covers many screen pixels: draw a small
      // whole-pixel piece so that it is blended between pixels, not blocky.
      const QRect whole = QRect(QPoint(int(std::floor(source.left())) - 1, int(std::floor(source.top())) - 1),
                                QPoint(int(std::ceil(source.right())) + 1, int(std::ceil(source.bottom())) + 1))
                              .intersected(raster_.rect());
      // The whole-pixel piece converted back to world units, so the raster stays aligned although
      // the piece is larger than the rectangle asked for.
      const QRectF at(double(whole.left()) / kRasterSide, double(whole.top()) / kRasterSide,
                      double(whole.width()) / kRasterSide, double(whole.height()) / kRasterSide);
      painter.drawImage(at, raster_.copy(whole));
    }
  } else {
    painter.setBrush(QColor(0xc9, 0xc2, 0xa8));
    drawLayer(painter, land_, world, true);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(water_);
  drawLayer(painter, lakes_, world, true);
  // A wash that calms the raster: lighter by day, darker at night.
  painter.fillRect(inWorld, dark ? QColor(0, 0, 0, 120) : QColor(255, 255, 255, 64));
  if (zoom >= 5) {
    painter.setBrush(dark ? QColor(255, 220, 150, 40) : QColor(120, 110, 100, 50));
    drawLayer(painter, urban_, world, true);
  }
  auto pen = [&](QColor colour, double width) {
    QPen p(colour, width);
    // The painter is scaled so that one unit is the whole world; a cosmetic pen keeps its width in
    // pixels regardless.
    p.setCosmetic(true);
    p.setJoinStyle(Qt::RoundJoin);
    p.setCapStyle(Qt::RoundCap);
    painter.setPen(p);
    painter.setBrush(Qt::NoBrush);
  };
  // Close in, the detailed outlines take the place of the coarse ones.
  const bool detail = detailed(world, zoom);
  if (zoom >= 3) {
    pen(dark ? QColor(90, 140, 200, 150) : QColor(70, 120, 190, 170), zoom >= 6 ? 1.2 : 0.8);
    if (detail)
      drawShore(painter, ShoreKind::River, world);
    else
      drawLayer(painter, rivers_, world, false);
  }
  if (zoom >= 4) {
    pen(dark ? QColor(255, 255, 255, 60) : QColor(90, 80, 90, 90), 0.8);
    drawLayer(painter, regionBorders_, world, false);
  }
  pen(dark ? QColor(255, 255, 255, 140) : QColor(110, 90, 110, 190), zoom >= 4 ? 1.4 : 1.0);
  if (detail)
    drawShore(painter, ShoreKind::Border, world);
  else
    drawLayer(painter, borders_, world, false);
  pen(dark ? QColor(160, 190, 220, 160) : QColor(40, 70, 110, 170), zoom >= 4 ? 1.2 : 0.8);
  if (detail) {
    pen(dark ? QColor(170, 200, 230, 200) : QColor(30, 60, 110, 210), 1.6);
    drawShore(painter, ShoreKind::Coast, world);
  } else {
    // The coast is drawn last and so lies over rivers and borders where they meet.
    drawLayer(painter, coastline_, world, false);
  }
}

}  // namespace orlimar::map
