/*
 * Shows the map in a widget and lets the user pan, zoom and click its pins. The creation arguments
 * set the pins and a wanted centre or fit, which the first resize with a real size turns into a
 * zoom. Later movement changes the centre and zoom, on which the conversions between world and
 * widget rest, and asks for a repaint. Painting draws tiles, then clustered pins, then labels, and
 * starts work that is missing (tiles, groupings, thumbnails), whose results bring another repaint.
 * Worker tasks are given copies or shared data rather than the view itself.
 */
#include "map/map_view.h"

#include "engine/async/run_on.h"
#include "engine/channels/channel_errors.h"

#include "map/map_datum.h"
#include "map/places.h"

#include <QMouseEvent>
#include <QThreadPool>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace orlimar::map {

using engine::Value;

namespace {

constexpr double kSpanMetres = 1200;
constexpr double kMicro = 1'000'000.0;
constexpr int kClusterLevelsKept = 6;
// In widget pixels, measured as the horizontal plus the vertical distance from the press.
constexpr double kDragThreshold = 4;

// Micro-degrees of the map datum to WGS-84 degrees, when the value is usable.
std::optional<QPointF> latLonFromMapMicro(double latMicro, double lonMicro) {
  // NaN has to be caught here: it compares false with any limit, so it would pass the range check
  // and reach the integer conversion.
  if (!std::isfinite(latMicro) || !std::isfinite(lonMicro)) return std::nullopt;
  if (std::abs(latMicro) > 90 * kMicro || std::abs(lonMicro) > 180 * kMicro) return std::nullopt;
  const MicroDegrees wgs = mapToWgs84Micro(int64_t(latMicro), int64_t(lonMicro));
  // Longitude is in x and latitude in y, so callers pass at->y() first where latitude comes first.
  return QPointF(double(wgs.lon) / kMicro, double(wgs.lat) / kMicro);
}

// Takes WGS-84 degrees and answers [lat, lon] in the map datum. The cut to whole micro-degrees
// comes before the conversion: 12.3456789 goes in as 12345678.
Value mapMicroList(double lat, double lon) {
  // Truncated toward zero, as every coordinate the map answers.
  const MicroDegrees datum = wgs84ToMapMicro(int64_t(std::trunc(lat * kMicro)), int64_t(std::trunc(lon * kMicro)));
  return Value::list({datum.lat, datum.lon});
}

}  // namespace

MapPlatformView::MapPlatformView(qint64 viewId, const Value& args, engine::BinaryMessenger& messenger, QWidget* parent)
    : QWidget(parent), renderer_(MapRenderer::shared()) {
  setObjectName(QStringLiteral("MapPlatformView"));
  setMouseTracking(false);
  setFocusPolicy(Qt::ClickFocus);
  // Qt does not clear the widget before painting, so drawTiles() has to fill the whole area
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  channel_ = std::make_unique<engine::MethodChannel>(map_view_channel::channelName(viewId), messenger);
  QPointer<MapPlatformView> self(this);
  // The handler holds a guarded pointer, so a call that arrives after the view is destroyed is
  // answered as not implemented.
  channel_->setMethodCallHandler([self](engine::MethodCall call) -> QCoro::Task<Value> {
    if (!self) throw engine::NotImplementedException();
    co_return co_await self->handle(std::move(call));
  });

  // The middle of the widget is worked out at each click, so the buttons follow the size the view
  // has then.
  auto zoomButton = [this](const QString& text, const QString& name, double steps) {
    auto* button = new QToolButton(this);
    button->setText(text);
    button->setObjectName(name);
    button->setFixedSize(28, 28);
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QToolButton::clicked, this,
            [this, steps] { zoomBy(steps, QPointF(width() / 2.0, height() / 2.0)); });
    return button;
  };
  zoomIn_ = zoomButton(QStringLiteral("+"), QStringLiteral("MapZoomIn"), 1);
  zoomOut_ = zoomButton(QStringLiteral("\u2212"), QStringLiteral("MapZoomOut"), -1);

  // Has to come before the tile cache is made, which is given dark_ at construction.
  readArguments(args);
  tiles_ = std::make_unique<TileCache>(renderer_, dark_, devicePixelRatioF());
  connect(tiles_.get(), &TileCache::tileReady, this, qOverload<>(&QWidget::update));
}

MapPlatformView::~MapPlatformView() = default;

// Runs before the view has its size, so it only leaves a request for resizeEvent(): spanCenter_
// for a usable centre, otherwise zoomFitPending_ when there are pins. With neither, the default
// centre and zoom stay.
void MapPlatformView::readArguments(const Value& args) {
  namespace key = map_view_channel::key;
  if (!args.isMap()) return;
  if (const Value* dark = args.find(key::dark); dark && dark->isBool()) dark_ = dark->toBool();
  if (const Value* pins = args.find(key::pins); pins && pins->isList()) {
    const auto& list = pins->toList();
    const bool allMaps = std::all_of(list.begin(), list.end(), [](const Value& v) { return v.isMap(); });
    // One entry that is not a map drops the whole list, while a map with a wrong field type or an
    // unusable position drops only itself.
    if (allMaps) {
      for (const Value& entry : list) {
        const Value& id = entry[key::id];
        const Value& lat = entry[key::lat];
        const Value& lon = entry[key::lon];
        if (!id.isString() || !lat.isInt() || !lon.isInt()) continue;
        const auto at = latLonFromMapMicro(double(lat.toInt()), double(lon.toInt()));
        if (!at) continue;  // a position the map cannot show
        pins_.push_back({id.toString(), toWorld(at->y(), at->x())});
      }
    }
  }
  // pinWorld_ repeats the positions of pins_ under the same indices, which is how cluster members
  // lead back to ids. It is filled only here, before a grouping task can exist, so workers read it
  // without a lock.
  pinWorld_->reserve(pins_.size());
  for (size_t i = 0; i < pins_.size(); ++i) {
    pinWorld_->push_back(pins_[i].world);
    pinById_.insert(pins_[i].id, int(i));  // a later pin with the same id wins
  }
  if (const Value* center = args.find(key::center);
      center && center->isMap() && (*center)[key::lat].isInt() && (*center)[key::lon].isInt()) {
    if (const auto at = latLonFromMapMicro(double((*center)[key::lat].toInt()), double((*center)[key::lon].toInt()))) {
      // spanCenter_ holds latitude in x and longitude in y, the reverse of what
      // latLonFromMapMicro() returns.
      spanCenter_ = QPointF(at->y(), at->x());
      center_ = toWorld(at->y(), at->x());
      // A usable centre takes the place of fitting the pins.
      return;
    }
  }
  if (!pins_.empty()) zoomFitPending_ = true;
}

// --- geometry ---------------------------------------------------------------

double MapPlatformView::worldPixels() const { return kTileSize * std::exp2(zoom_); }

// center_ falls on the middle of the widget. With a world 1024 pixels wide and a widget 800 wide,
// a point 0.25 east of the centre lands at 400 + 256 = 656.
QPointF MapPlatformView::worldToWidget(QPointF world) const {
  const double scale = worldPixels();
  return QPointF(width() / 2.0, height() / 2.0) + (world - center_) * scale;
}

// The inverse of worldToWidget(). The result is not wrapped, so x may be below 0 or above 1 when
// the view crosses the world's edge.
QPointF MapPlatformView::widgetToWorld(QPointF point) const {
  return center_ + (point - QPointF(width() / 2.0, height() / 2.0)) / worldPixels();
}

// Latitude is in x and longitude in y here, swapped from what fromWorld() gives.
QPointF MapPlatformView::centerLatLon() const {
  const QPointF lonLat = fromWorld(center_);
  return {lonLat.y(), lonLat.x()};
}

void MapPlatformView::clampCenter() {
  // The world repeats east and west; north and south it ends, and never
  // shows more than one world's height.
  double x = std::fmod(center_.x(), 1.0);
  // fmod keeps the sign: a centre at -0.2 stays -0.2 and becomes 0.8 here.
  if (x < 0) x += 1;
  const double halfHeight = height() / 2.0 / worldPixels();
  double y = center_.y();
  // With a view 600 pixels high on a world of 1000, half the height is 0.3 and y stays within 0.3
  // to 0.7. When the world is no taller than the view, the limits would meet or cross, which
  // std::clamp does not allow, so the world is centred.
  y = halfHeight >= 0.5 ? 0.5 : std::clamp(y, halfHeight, 1 - halfHeight);
  center_ = {x, y};
}

void MapPlatformView::setCenterLatLon(double lat, double lon, double zoom) {
  // The zoom is set before clampCenter(), whose limits depend on the scale.
  zoom_ = std::clamp(zoom, kMinZoom, kMaxZoom);
  center_ = toWorld(lat, lon);
  clampCenter();
  update();
}

void MapPlatformView::panBy(QPointF pixels) {
  // Subtracted because the map follows the pointer: dragging right by 100 pixels on a world 1000
  // wide moves the centre 0.1 west.
  center_ -= pixels / worldPixels();
  clampCenter();
  update();
}

void MapPlatformView::zoomBy(double steps, QPointF about) {
  // Taken before zoom_ changes, as the conversion uses the old scale.
  const QPointF anchor = widgetToWorld(about);
  // Keeps the world at least about 0.71 (2 to the power -0.5) of the longer side: 1000 pixels
  // allow a world no smaller than about 707. The inner max keeps log2 away from zero while the
  // view has no size.
  const double minZoom = std::log2(std::max(1.0, double(std::max(width(), height()))) / kTileSize) - 0.5;
  zoom_ = std::clamp(zoom_ + steps, std::max(kMinZoom, minZoom), kMaxZoom);
  // The point under `about` stays where it is.
  center_ = anchor - (about - QPointF(width() / 2.0, height() / 2.0)) / worldPixels();
  clampCenter();
  update();
}

QRectF MapPlatformView::visibleLonLat() const {
  const QPointF topLeft = fromWorld(widgetToWorld(QPointF(0, 0)));
  const QPointF bottomRight = fromWorld(widgetToWorld(QPointF(width(), height())));
  // The width comes from the scale, not from subtracting the corners' longitudes, so it holds
  // across the date line: 800 pixels of a world 1600 wide span 180 degrees. The right edge may
  // therefore pass 180.
  const double spanX = width() / worldPixels() * 360;
  if (spanX >= 360) return QRectF(-180, bottomRight.y(), 360, topLeft.y() - bottomRight.y());
  return QRectF(topLeft.x(), bottomRight.y(), spanX, topLeft.y() - bottomRight.y());
}

void MapPlatformView::resizeEvent(QResizeEvent*) {
  // The buttons are 28 square, which leaves 12 pixels to the right edge and 4 between them (12 +
  // 28 + 4 = 44).
  zoomIn_->move(width() - 40, 12);
  zoomOut_->move(width() - 40, 44);
  // Without a size no zoom can be worked out, so a waiting centre or fit is left for a later
  // resize.
  if (width() <= 0 || height() <= 0) return;
  if (spanCenter_) {
    const QPointF at = *spanCenter_;
    zoom_ = zoomForSpan(at.x(), renderer_->spanWithFeatures(at.x(), at.y(), kSpanMetres), std::min(width(), height()));
    center_ = toWorld(at.x(), at.y());
    // Both requests are cleared once used; otherwise each later resize would undo the user's
    // panning and zooming.
    spanCenter_.reset();
    zoomFitPending_ = false;
  } else if (zoomFitPending_) {
    // Show every pin, with room for the pictures at the edges.
    QRectF bounds;
    // A rectangle of zero size counts as null and the union would ignore it, so each point gets a
    // tiny extent. That also keeps the divisions below from dividing by zero when there is one
    // pin.
    for (const QPointF& p : *pinWorld_) bounds |= QRectF(p, QSizeF(1e-9, 1e-9));
    const double room = kPinImageSize;
    // One picture's width is left free on each side: of 800 pixels, 676 are for the pins. The
    // smaller of the two zooms fits both directions, and 16 caps it when the pins are close
    // together or there is just one.
    const double zx = std::log2(std::max(1.0, width() - 2 * room) / (bounds.width() * kTileSize));
    const double zy = std::log2(std::max(1.0, height() - 2 * room) / (bounds.height() * kTileSize));
    zoom_ = std::clamp(std::min({zx, zy, 16.0}), kMinZoom, kMaxZoom);
    center_ = bounds.center();
    zoomFitPending_ = false;
  } else {
    // A later resize only raises the zoom, by the same lower bound as zoomBy(), and otherwise
    // leaves what the user chose.
    zoom_ = std::max(zoom_, std::log2(std::max(width(), height()) / kTileSize) - 0.5);
  }
  clampCenter();
}

// --- pins -------------------------------------------------------------------

const std::vector<Cluster>& MapPlatformView::clusters(bool exact) {
  // Grouping is kept per quarter zoom step and for a region around the view
  // (three views wide and high), so panning regroups only when the view
  // leaves the region, and a zoom gesture regroups in steps.
  const int key = int(std::floor(zoom_ * 4));
  const QRectF view(widgetToWorld(QPointF(0, 0)), widgetToWorld(QPointF(width(), height())));
  // A pin just outside the view can still show part of its picture, so the stored region has to
  // cover this margin too.
  const double margin = kPinImageSize / worldPixels();
  const QRectF needed = view.adjusted(-margin, -margin, margin, margin);
  for (auto it = clusterLevels_.begin(); it != clusterLevels_.end(); ++it) {
    if (it->key != key || !it->region.contains(needed)) continue;
    // A level that is used moves to the end, so the front is the one unused for longest and the
    // first to be dropped.
    if (std::next(it) != clusterLevels_.end()) std::rotate(it, std::next(it), clusterLevels_.end());
    return clusterLevels_.back().clusters;
  }
  QRectF region = view.adjusted(-view.width(), -view.height(), view.width(), view.height());
  // Across the world's east or west edge, the whole width (it repeats).
  if (region.left() < 0 || region.right() > 1) region = QRectF(-1, region.top(), 3, region.height());
  // Captures values and the shared positions but not the view, so it can run on a worker after the
  // view is gone. It groups at the lower end of the quarter step: zoom 12.6 gives key 50 and
  // groups at 12.5, so the result holds for the whole step.
  auto group = [pins = pinWorld_, key, region] {
    std::vector<int> inRegion;
    for (size_t i = 0; i < pins->size(); ++i) {
      if (region.contains((*pins)[i])) inRegion.push_back(int(i));
    }
    return ClusterLevel{key, region, clusterPins(*pins, inRegion, key / 4.0, kClusterRadiusPixels)};
  };
  auto keep = [this](ClusterLevel level) {
    // Adding or erasing here invalidates lists returned earlier. paintEvent() keeps pointers into
    // such a list, so it must not call clusters() again until it is done with them.
    if (int(clusterLevels_.size()) >= kClusterLevelsKept) clusterLevels_.erase(clusterLevels_.begin());
    clusterLevels_.push_back(std::move(level));
  };
  // The caller waits for the grouping when it needs the true one, or when there is no earlier
  // level to stand in.
  if (exact || clusterLevels_.empty()) {
    keep(group());
    return clusterLevels_.back().clusters;
  }
  // One grouping runs at a time. If the view has moved on by the time it ends, the repaint misses
  // again and starts the next.
  if (!grouping_) {
    grouping_ = true;
    QPointer<MapPlatformView> self(this);
    engine::runOn(mapPool(MapWork::Grouping), group).then(this, [self, keep](const engine::Future<ClusterLevel>& done) {
      // Checked before keep() is called, as keep holds a plain pointer to the view.
      if (!self) return;
      self->grouping_ = false;
      keep(done.result());
      self->update();
    });
  }
  return clusterLevels_.back().clusters;
}

QImage MapPlatformView::pinImage(const QImage* thumbnail, int count, qreal pixelRatio) {
  // The side is in device pixels (93 at a ratio of 1.5), while the drawing below uses the 62-unit
  // coordinates.
  const int side = int(std::ceil(kPinImageSize * pixelRatio));
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(pixelRatio);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // With 8 units on each side the frame's centre is the image's centre, 31. An image centred on a
  // pin thus has its frame centred there, which select() relies on.
  const QRectF frame(8, 8, 46, 46);
  // The shadow: 2 px below the frame, blurred over about 4 px.
  for (int i = 4; i >= 1; --i) {
    QPainterPath shadow;
    shadow.addRoundedRect(frame.translated(0, 2).adjusted(-i, -i, i, i), 10 + i, 10 + i);
    // The layers overlap, so darkness builds up towards the frame: alpha is 8 for the widest layer
    // (i = 4) and 35 for the narrowest (i = 1).
    p.fillPath(shadow, QColor(0, 0, 0, int(0.35 * 255 / 4.0 * (5 - i) / 2.5)));
  }
  QPainterPath framePath;
  framePath.addRoundedRect(frame, 10, 10);
  p.fillPath(framePath, Qt::white);
  const QRectF picture = frame.adjusted(2, 2, -2, -2);
  QPainterPath clip;
  clip.addRoundedRect(picture, 8, 8);
  // The clip must end with the picture, because the badge reaches beyond it.
  p.save();
  p.setClipPath(clip);
  if (thumbnail && thumbnail->width() > 0 && thumbnail->height() > 0) {
    // The larger factor fills the 42-unit square and lets the clip cut the rest: an 84 x 42
    // thumbnail keeps its size and loses 21 on the left and on the right.
    const double scale = std::max(42.0 / thumbnail->width(), 42.0 / thumbnail->height());
    const QSizeF size(thumbnail->width() * scale, thumbnail->height() * scale);
    QRectF target(QPointF(), size);
    target.moveCenter(picture.center());
    p.drawImage(target, *thumbnail);
  } else {
    p.fillRect(picture, QColor(142, 142, 147, 102));
  }
  p.restore();
  if (count > 1) {
    const QString text = count < 100 ? QString::number(count) : QStringLiteral("99+");
    QFont font = p.font();
    font.setPixelSize(10);
    font.setBold(true);
    p.setFont(font);
    const double textWidth = QFontMetricsF(font).horizontalAdvance(text);
    const double badgeWidth = std::max(textWidth + 8, 16.0);
    // The right edge stays at 60 and the badge grows to the left: a text 20 wide gives a badge
    // from 32 to 60. The minimum width of 16 makes it a circle.
    const QRectF badge(54 + 6 - badgeWidth, 0, badgeWidth, 16);
    QPainterPath badgePath;
    badgePath.addRoundedRect(badge, 8, 8);
    p.fillPath(badgePath, QColor(255, 59, 48));
    p.setPen(Qt::white);
    p.drawText(badge, Qt::AlignCenter, text);
  }
  return image;
}

QImage MapPlatformView::styledImage(const QString* id, int count) {
  const bool withThumb = id && thumbs_.contains(*id);
  // Pins without a thumbnail share one placeholder per count, such as "ph#3". When the thumbnail
  // arrives the key changes to the pin's id, so the placeholder is not served in its place.
  const QString key = (withThumb ? *id : QStringLiteral("ph")) + QLatin1Char('#') + QString::number(count);
  if (const auto it = styledCache_.constFind(key); it != styledCache_.constEnd()) return *it;
  const QImage thumb = withThumb ? thumbs_.value(*id) : QImage();
  QImage image = pinImage(withThumb ? &thumb : nullptr, count, devicePixelRatioF());
  styledCache_.insert(key, image);
  // QHash has no useful order, so the entry dropped is arbitrary and may be the one just added;
  // the caller still gets its own image.
  if (styledCache_.size() > kMaxStyledImages) styledCache_.erase(styledCache_.begin());
  return image;
}

void MapPlatformView::requestThumb(const QString& id) {
  if (requested_.contains(id)) return;
  // Marked before the call, so repaints during the wait do not ask again. The mark also stays
  // after an error or an unusable reply, so such an id is not asked for on every paint.
  requested_.insert(id);
  QPointer<MapPlatformView> self(this);
  channel_->invokeMethod(map_view_channel::method::thumb.toString(), id)
      .then(this, [self, id](const engine::Future<Value>& reply) {
        if (!self) return;
        Value value;
        try {
          value = reply.result();
        } catch (...) {
          return;  // no thumbnail from App: the placeholder stays
        }
        self->applyThumb(id, value);
      });
}

void MapPlatformView::applyThumb(const QString& id, const Value& reply) {
  if (!reply.isBytes()) return;
  QImage image = QImage::fromData(reply.toBytes());
  if (image.isNull()) return;
  if (thumbs_.size() >= kMaxThumbs) {
    const QString dropped = thumbs_.begin().key();
    thumbs_.erase(thumbs_.begin());
    // The dropped id may be requested again; otherwise its pin would keep the placeholder once its
    // styled image is gone too.
    requested_.remove(dropped);
  }
  thumbs_.insert(id, std::move(image));
  update();
}

std::vector<MapPlatformView::Shown> MapPlatformView::shownClusters() const {
  // Grouping may add to the cached levels, which a const method cannot do directly.
  auto* self = const_cast<MapPlatformView*>(this);
  std::vector<Shown> shown;
  const double scale = worldPixels();
  const QRectF view = QRectF(rect()).adjusted(-kPinImageSize, -kPinImageSize, kPinImageSize, kPinImageSize);
  for (const Cluster& cluster : self->clusters(true)) {
    // The world repeats sideways: a cluster may show in more than one copy.
    for (int copy = -1; copy <= 1; ++copy) {
      const QPointF at = worldToWidget(cluster.world + QPointF(copy, 0));
      if (!view.contains(at)) continue;
      Shown s{at, {}};
      s.ids.reserve(cluster.members.size());
      for (int m : cluster.members) s.ids.push_back(pins_[size_t(m)].id);
      shown.push_back(std::move(s));
      // Once the world is at least as wide as the widget, the first copy in view is enough.
      if (scale >= width()) break;
    }
  }
  return shown;
}

// --- painting ---------------------------------------------------------------

void MapPlatformView::drawTiles(QPainter& painter) {
  // The nearest whole level is scaled to fit: at zoom 12.4, tiles of level 12 are drawn about 1.32
  // times their size, and at 12.6, tiles of level 13 about 0.76 times.
  const int z = std::clamp(int(std::round(zoom_)), 0, int(kMaxZoom));
  // Set before new tiles are asked for, so that waiting tasks for another level are skipped when
  // they start.
  tiles_->focusZoom(z);
  const double n = std::exp2(z);
  const double tilePixels = worldPixels() / n;
  const QPointF topLeft = widgetToWorld(QPointF(0, 0));
  const QPointF bottomRight = widgetToWorld(QPointF(width(), height()));
  // Columns are left unwrapped and may be negative, so each copy of the world gets its own place
  // on screen. Rows are limited to those that exist.
  const int x0 = int(std::floor(topLeft.x() * n)), x1 = int(std::floor(bottomRight.x() * n));
  const int y0 = std::max(0, int(std::floor(topLeft.y() * n)));
  const int y1 = std::min(int(n) - 1, int(std::floor(bottomRight.y() * n)));
  const QColor background = dark_ ? QColor(0x10, 0x16, 0x22) : QColor(0xa9, 0xc6, 0xe4);
  painter.fillRect(rect(), background);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const int wrap = int(n);
  for (int ty = y0; ty <= y1; ++ty) {
    for (int tx = x0; tx <= x1; ++tx) {
      const QRectF target(worldToWidget(QPointF(tx / n, ty / n)), QSizeF(tilePixels, tilePixels));
      // The remainder of a negative number is negative in C++, hence the added wrap: with 8
      // columns, column -1 becomes 7.
      const TileKey key{z, ((tx % wrap) + wrap) % wrap, ty};
      QImage image = tiles_->tile(key);
      if (!image.isNull()) {
        painter.drawImage(target, image);
        continue;
      }
      // Meanwhile, the part of a coarser tile that covers this one.
      for (int up = 1; up <= 6 && up <= z; ++up) {
        const TileKey parent{z - up, key.x >> up, key.y >> up};
        const QImage coarse = tiles_->cached(parent);
        if (coarse.isNull()) continue;
        const int part = 1 << up;
        const double side = coarse.width() / double(part);
        // In pixels of the coarse image: two levels up, column 13 lies in parent column 3 as part
        // 1 of 4, so in an image 512 wide the source starts at 128 and is 128 wide.
        const QRectF source((key.x % part) * side, (key.y % part) * side, side, side);
        painter.drawImage(target, coarse, source);
        break;
      }
    }
  }
}

void MapPlatformView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawTiles(painter);
  // Clusters drawn top to bottom, so lower pictures overlap upper ones.
  std::vector<std::pair<QPointF, const Cluster*>> visible;
  const QRectF view = QRectF(rect()).adjusted(-kPinImageSize, -kPinImageSize, kPinImageSize, kPinImageSize);
  const bool repeats = worldPixels() < width() + 2 * kPinImageSize;
  for (const Cluster& cluster : clusters(false)) {
    for (int copy = repeats ? -1 : 0; copy <= (repeats ? 1 : 0); ++copy) {
      const QPointF at = worldToWidget(cluster.world + QPointF(copy, 0));
      if (view.contains(at)) visible.emplace_back(at, &cluster);
    }
  }
  // Stable, so pictures at the same height keep their cluster order and overlap the same way at
  // each repaint of the same grouping.
  std::stable_sort(visible.begin(), visible.end(),
                   [](const auto& a, const auto& b) { return a.first.y() < b.first.y(); });
  std::vector<QRectF> pictures;
  pictures.reserve(visible.size());
  for (const auto& [at, cluster] : visible) {
    // The first member stands for the whole cluster, so only its thumbnail is fetched.
    const Pin& first = pins_[size_t(cluster->members.front())];
    const QImage image = styledImage(&first.id, int(cluster->members.size()));
    painter.drawImage(at - QPointF(kPinImageSize / 2.0, kPinImageSize / 2.0), image);
    if (!thumbs_.contains(first.id)) requestThumb(first.id);
    // Collected for drawLabels(), so that the names can avoid the pictures.
    pictures.push_back(pinPicture(at));
  }
  // The names of the cities after the pins, beside them rather than under.
  const QPointF topLeft = widgetToWorld(QPointF(0, 0));
  const QPointF bottomRight = widgetToWorld(QPointF(width(), height()));
  renderer_->drawLabels(painter, QRectF(rect()), QRectF(topLeft, bottomRight),
                        std::clamp(int(std::round(zoom_)), 0, int(kMaxZoom)), dark_, pictures);
}

QRectF MapPlatformView::pinPicture(QPointF at) {
  // The framed picture (46 square, 8 in from the image's edges) and the
  // count's badge over its top right corner.
  const QPointF corner = at - QPointF(kPinImageSize / 2.0, kPinImageSize / 2.0);
  // Covers 7 to 62 across and 0 to 57 down in the image, which takes in the frame (8 to 54) and
  // the badge ending at 60.
  return QRectF(corner + QPointF(7, 0), QSizeF(kPinImageSize - 7, kPinImageSize - 5));
}

// --- input ------------------------------------------------------------------

void MapPlatformView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  dragged_ = false;
  pressAt_ = lastDrag_ = event->position();
}

void MapPlatformView::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) return;
  // A small tremble still counts as a click: 2 across and 1 down makes 3, below the threshold.
  // Once a drag has begun, moving back to the start does not make it a click again.
  if (!dragged_ && (event->position() - pressAt_).manhattanLength() < kDragThreshold) return;
  dragged_ = true;
  setCursor(Qt::ClosedHandCursor);
  // lastDrag_ still holds the press position at the first step, so the distance held back by the
  // threshold is not lost.
  panBy(event->position() - lastDrag_);
  lastDrag_ = event->position();
}

void MapPlatformView::mouseReleaseEvent(QMouseEvent* event) {
  // The second press of a double click arrives as mouseDoubleClickEvent(), which leaves pressed_
  // false, so its release ends here and selects nothing.
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  unsetCursor();
  if (!dragged_) select(event->position());
}

void MapPlatformView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) zoomBy(1, event->position());
}

void MapPlatformView::wheelEvent(QWheelEvent* event) {
  // A usual wheel notch is 120 units and gives half a step, about 1.41 times the scale. Finer
  // devices give smaller fractions.
  const double steps = event->angleDelta().y() / 120.0 / 2;
  if (steps != 0) zoomBy(steps, event->position());
  // Accepted for sideways scrolling too, so the event does not go on to the parent widget.
  event->accept();
}

void MapPlatformView::select(QPointF point) {
  // The topmost picture under the pointer: the frame, not its shadow.
  const auto shown = shownClusters();
  const Shown* hit = nullptr;
  for (const Shown& s : shown) {
    const QRectF frame(s.at - QPointF(23, 23), QSizeF(46, 46));
    // With >= the later of two pictures at the same height wins, matching the paint order, where
    // it lies on top.
    if (frame.contains(point) && (!hit || s.at.y() >= hit->at.y())) hit = &s;
  }
  if (!hit || hit->ids.empty()) return;
  QStringList ids;
  for (const QString& id : hit->ids) ids.append(id);
  channel_->invokeMethod(map_view_channel::method::select.toString(), Value(ids))
      .then(this, [](const engine::Future<Value>& f) {
        if (f.hasError()) return;  // App may not answer: nothing waits for it
      });
}

// --- channel ----------------------------------------------------------------

QCoro::Task<Value> MapPlatformView::handle(engine::MethodCall call) {
  if (call.method == map_view_channel::method::setCenter) {
    const Value& args = call.arguments;
    const bool two = args.isList() && args.toList().size() == 2 &&
                     std::all_of(args.toList().begin(), args.toList().end(),
                                 [](const Value& v) { return v.isInt() || v.isDouble(); });
    std::optional<QPointF> at;
    if (two) {
      // A fractional number counts by its whole part, as App sends integers.
      const double lat = std::trunc(args.toList()[0].toDouble());
      const double lon = std::trunc(args.toList()[1].toDouble());
      at = latLonFromMapMicro(lat, lon);
    }
    // A wrong shape, a wrong type and a position out of range all end in this one error.
    if (!at) throw engine::PlatformException(map_view_channel::badCenter.toString(), QStringLiteral("invalid center"));
    if (width() > 0 && height() > 0) {
      const double span = renderer_->spanWithFeatures(at->y(), at->x(), kSpanMetres);
      setCenterLatLon(at->y(), at->x(), zoomForSpan(at->y(), span, std::min(width(), height())));
    } else {
      // Without a size the zoom has to wait for resizeEvent(); the new centre also replaces a
      // waiting fit of the pins.
      spanCenter_ = QPointF(at->y(), at->x());
      center_ = toWorld(at->y(), at->x());
      zoomFitPending_ = false;
    }
    co_return Value();
  }
  if (call.method == map_view_channel::method::center) {
    // Before the first sizing the requested centre is answered as it was given, not as read back
    // from world units.
    const QPointF c = spanCenter_ ? *spanCenter_ : centerLatLon();
    const Value datum = mapMicroList(c.x(), c.y());
    co_return datum;
  }
  if (call.method == map_view_channel::method::search) {
    if (!call.arguments.isString() || call.arguments.toString().isEmpty()) co_return Value(Value::List{});
    // The index is built on first use and searched off the UI thread.
    const QString query = call.arguments.toString();
    // Read here because it depends on the view's size and position; the task gets only copies of
    // the query and this rectangle.
    const QRectF prefer = visibleLonLat();
    auto searching = engine::runOn(mapPool(MapWork::Snapshots), [query, prefer] {
      Value::List out;
      for (const City* city : sharedPlaceIndex().search(query, 12, prefer)) {
        const Value at = mapMicroList(city->lat, city->lon);
        namespace place = geo_candidate::key;
        out.push_back(Value::map({{place::name, city->name},
                                  {place::addr, PlaceIndex::countryName(*city)},
                                  {place::lat, at.toList()[0]},
                                  {place::lon, at.toList()[1]}}));
      }
      return out;
    });
    // Nothing of the view is used after this point, only the list found.
    Value::List found = co_await searching;
    co_return Value(std::move(found));
  }
  throw engine::NotImplementedException();
}

void registerMapViewFactory(engine::PlatformViews& views, engine::BinaryMessenger& messenger) {
  views.registerViewFactory(map_view_channel::viewType.toString(),
                            [&messenger](qint64 id, const Value& args, QWidget* parent) -> QWidget* {
                              // The messenger is captured by reference, so it has to outlive the
                              // registered factory. A parent, when given, owns the new view.
                              return new MapPlatformView(id, args, messenger, parent);
                            });
}

}  // namespace orlimar::map
