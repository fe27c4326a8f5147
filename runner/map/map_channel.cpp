/*
 * Answers map calls by method name: city search, naming of the nearest city, and map pictures.
 * handleMapCall checks the arguments on the calling thread, hands the lookup or drawing to the
 * snapshot pool and resumes when the result is in. Positions enter through positionOf, which turns
 * the map datum into WGS-84 degrees, and areas leave through geoCandidate, which turns them back.
 * Arguments that cannot be used give null, or an empty list for a search.
 */
#include "map/map_channel.h"

#include "engine/async/combinators.h"
#include "engine/async/run_on.h"
#include "engine/channels/channel_errors.h"
#include "map/map_datum.h"
#include "map/map_render.h"
#include "map/places.h"

#include <QBuffer>
#include <QPainter>

#include <cmath>

namespace orlimar::map {

using engine::Value;

namespace {

constexpr double kMicro = 1'000'000.0;
constexpr double kSnapshotSpanMetres = 1200;

// "lat" and "lon" of a map argument in WGS-84 degrees, when both are
// integers of a position on Earth.
std::optional<QPointF> positionOf(const Value& args) {
  namespace key = map_services_channel::key;
  // The map check comes first, so that the keys are looked up only in a map.
  if (!args.isMap() || !args[key::lat].isInt() || !args[key::lon].isInt()) return std::nullopt;
  const qint64 lat = args[key::lat].toInt();
  const qint64 lon = args[key::lon].toInt();
  if (std::abs(lat) > 90'000'000 || std::abs(lon) > 180'000'000) return std::nullopt;
  const MicroDegrees wgs = mapToWgs84Micro(lat, lon);
  // x holds the latitude and y the longitude, the reverse of the points in Shape; callers pass
  // them on in that order.
  return QPointF(double(wgs.lat) / kMicro, double(wgs.lon) / kMicro);
}

// Cuts toward zero: -1.9 micro-degrees become -1.
qint64 micro(double degrees) { return qint64(std::trunc(degrees * kMicro)); }

}  // namespace

Value geoCandidate(const QString& name, const QString& addr, double lat, double lon,
                   std::optional<double> radiusMetres) {
  double halfHeight = 0.005, halfWidth = 0.005;
  if (radiusMetres) {
    // Metres to degrees of latitude, with a fifth added as margin. A radius of 11,100 m gives 0.12
    // degrees of half height; at latitude 60, where the cosine is 0.5, the half width is 0.24.
    // Radii below about 460 m fall back to 0.005 near the equator.
    const double d = *radiusMetres / 111000.0 * 1.2;
    halfHeight = std::max(0.005, d);
    halfWidth = std::max(0.005, d / std::max(0.2, std::abs(std::cos(lat * M_PI / 180))));
  }
  // A box reaching past a pole or the 180 degree meridian is cut there and does not continue on
  // the other side.
  const qint64 latMin = micro(std::max(-90.0, lat - halfHeight));
  const qint64 latMax = micro(std::min(90.0, lat + halfHeight));
  const qint64 lonMin = micro(std::max(-180.0, lon - halfWidth));
  const qint64 lonMax = micro(std::min(180.0, lon + halfWidth));
  // The WGS-84 box's corners in the map datum; App turns them back.
  int64_t box[4] = {INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN};  // latMin, latMax, lonMin, lonMax
  // The conversion takes latitude and longitude together, so two opposite corners need not give
  // the extremes; the result encloses all four converted corners.
  for (const auto& [la, lo] : {std::pair{latMin, lonMin}, {latMin, lonMax}, {latMax, lonMin}, {latMax, lonMax}}) {
    const MicroDegrees m = wgs84ToMapMicro(la, lo);
    box[0] = std::min(box[0], m.lat);
    box[1] = std::max(box[1], m.lat);
    box[2] = std::min(box[2], m.lon);
    box[3] = std::max(box[3], m.lon);
  }
  return Value::map({{geo_candidate::key::name, name},
                     {geo_candidate::key::addr, addr},
                     {geo_candidate::key::latMin, box[0]},
                     {geo_candidate::key::latMax, box[1]},
                     {geo_candidate::key::lonMin, box[2]},
                     {geo_candidate::key::lonMax, box[3]}});
}

engine::Future<QByteArray> snapshotPng(QPointF latLon, int width, int height, bool dark) {
  // The values are captured by copy because the job may run after this function has returned.
  return engine::runOn(mapPool(MapWork::Snapshots), [latLon, width, height, dark] {
    const QImage image = renderSnapshot(latLon.x(), latLon.y(), width, height, dark);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return QByteArray();
    return bytes;
  });
}

QImage renderSnapshot(double lat, double lon, int width, int height, bool dark) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter painter(&image);
  const auto renderer = MapRenderer::shared();
  const double span = renderer->spanWithFeatures(lat, lon, kSnapshotSpanMetres);
  // The span returned by the renderer, not the constant, sets the zoom, and it is fitted to the
  // shorter side; the longer side shows more.
  const double zoom = zoomForSpan(lat, span, std::min(width, height));
  const double worldPixels = kTileSize * std::exp2(zoom);
  const QPointF center = toWorld(lat, lon);
  // The picture's size in world units, centred on the point: 400 pixels in a world 800,000 pixels
  // wide are 0.0005, so the left edge lies 0.00025 before the centre.
  const QRectF world(center.x() - width / 2.0 / worldPixels, center.y() - height / 2.0 / worldPixels,
                     width / worldPixels, height / worldPixels);
  const QRectF target(0, 0, width, height);
  renderer->render(painter, target, world, zoom, dark, false);
  // The marker on the requested point, the names kept clear of it.
  const QRectF marker(width / 2.0 - 7, height / 2.0 - 7, 14, 14);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::white, 3));
  painter.setBrush(QColor(255, 59, 48));
  painter.drawEllipse(marker);
  // The 3 pixel outline reaches 1.5 pixels beyond the marker's rectangle, so 2 more on each side
  // keep labels off it.
  renderer->drawLabels(painter, target, world, zoom, dark, {marker.adjusted(-2, -2, 2, 2)});
  return image;
}

// The call is taken by value, so its arguments live in the coroutine and stay valid across each
// co_await.
QCoro::Task<Value> handleMapCall(engine::MethodCall call) {
  if (call.method == map_services_channel::method::geocandidates) {
    if (!call.arguments.isString() || call.arguments.toString().isEmpty()) co_return Value(Value::List{});
    // The index is built on first use and searched off the UI thread.
    const QString query = call.arguments.toString();
    auto searching = engine::runOn(mapPool(MapWork::Snapshots), [query] {
      Value::List out;
      // A city's area is a circle sized by its population.
      for (const City* city : sharedPlaceIndex().search(query, 6))
        out.push_back(geoCandidate(city->name, PlaceIndex::countryName(*city), city->lat, city->lon,
                                   PlaceIndex::radiusMetres(*city)));
      return out;
    });
    Value::List found = co_await searching;
    co_return Value(std::move(found));
  }
  if (call.method == map_services_channel::method::place) {
    const auto at = positionOf(call.arguments);
    // Leaving before the counter moves means an unusable call does not cancel one still being
    // looked up.
    if (!at) co_return Value();
    // Only the latest call gets a name: a newer call answers this one null.
    static quint64 latest = 0;
    // Two overlapping calls take 1 and 2. When the first resumes, latest is 2, so it answers null,
    // while the second still matches and gives its name.
    const quint64 mine = ++latest;
    const QPointF position = *at;
    auto looking = engine::runOn(mapPool(MapWork::Snapshots), [position]() -> std::optional<QString> {
      const City* city = sharedPlaceIndex().nearest(position.x(), position.y(), kPlaceMaxKm);
      if (!city) return std::nullopt;
      return PlaceIndex::placeName(*city);
    });
    const std::optional<QString> name = co_await looking;
    // Answered on a later turn, as a geocoder would: a call made meanwhile wins.
    co_await engine::nextTurn();
    if (mine != latest || !name) co_return Value();
    co_return Value(*name);
  }
  if (call.method == map_services_channel::method::snapshot) {
    const Value& args = call.arguments;
    const auto at = positionOf(args);
    namespace key = map_services_channel::key;
    if (!at || !args[key::w].isInt() || !args[key::h].isInt()) co_return Value();
    const qint64 w = args[key::w].toInt();
    const qint64 h = args[key::h].toInt();
    // Checked as 64-bit values before they are narrowed to int. The largest picture, 4096 by 4096
    // at four bytes a pixel, takes 64 MiB.
    if (w < 1 || h < 1 || w > kMaxSnapshotSide || h > kMaxSnapshotSide) co_return Value();
    const bool dark = args[key::dark].isBool() && args[key::dark].toBool();
    // Drawing and encoding leave the UI thread; the answer comes back to it.
    const QByteArray png = co_await snapshotPng(*at, int(w), int(h), dark);
    if (png.isEmpty()) co_return Value();
    co_return Value(png);
  }
  // Thrown inside a coroutine, this reaches the caller when the task is awaited.
  throw engine::NotImplementedException();
}

}  // namespace orlimar::map
