#pragma once

// The offline map's data, read from the Debian map data package's folder
// (marble/data under the system's shared data folders):
//
//   naturalearth/ne_50m_*.pn2       vector layers (coastlines, lakes, borders ...)
//   maps/earth/bluemarble/bluemarble.jpg
//                                   the world raster, plate carrée, -180..180 x 90..-90
//   placemarks/cityplacemarks.cache the city list
//
// Both binary readers take untrusted bytes: every length and count is checked
// against what is left, and a file that does not end exactly after its last
// record is refused as a whole (none), never read in part.
//
// Layer file layout (big-endian):
//   u8 version (2), u32 shape count (every shape, parts of groups included),
//   u8 1 when each top-level shape carries one extra byte after its id;
//   shape: u8 kind (0 line, 1 ring, 2 outer boundary, 3 inner boundary of the
//     outer before it, 4 group), u32 id, [u8 extra], then
//     kind 4: u8 part count and that many shapes (without the extra byte);
//     else:   u32 anchor count; anchor: i16 lat, i16 lon (half arc-minutes),
//             u16 follower count, followers: i8 dlat, i8 dlon from the anchor.
// City list layout (QDataStream, big-endian): u32 magic 0x31415926, u32
// version 13, then records up to the end: name, lon and lat (radians),
// altitude, role, state, country code, a fourth string, area, population
// (i64), UTC offset (i16, hours x 100), daylight saving (u8); strings are u32
// byte length (0xFFFFFFFF for none) and UTF-16BE.

#include <QByteArrayView>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace orlimar::map {

enum class ShapeKind : quint8 { Line = 0, Ring = 1, Outer = 2, Inner = 3 };

struct Shape {
  ShapeKind kind = ShapeKind::Line;
  quint32 id = 0;
  std::vector<QPointF> points;  // x = longitude, y = latitude, degrees
  QRectF bounds;                // of the points, same units
};

std::optional<std::vector<Shape>> readLayer(QByteArrayView bytes);

struct City {
  QString name;
  QString country;  // ISO 3166 alpha-2 code, may be empty
  QString role;     // place class: "PPLC" capital, "PPLA" region seat ...
  double lat = 0;   // degrees
  double lon = 0;
  qint64 population = 0;
};

std::optional<std::vector<City>> readCityList(QByteArrayView bytes);

// The package's data folder, or an empty string when it is not installed.
QString mapDataFolder();

// Everything the map draws and looks up, loaded once per process on first use
// (from the UI thread) and then shared read-only, also with drawing threads.
struct MapData {
  std::vector<Shape> land;
  std::vector<Shape> lakes;
  std::vector<Shape> glaciers;
  std::vector<Shape> urban;
  std::vector<Shape> rivers;
  std::vector<Shape> coastline;
  std::vector<Shape> borders;
  std::vector<Shape> regionBorders;
  QImage raster;  // the world raster in plate carrée; null when missing
  std::vector<City> cities;

  // The loaded data (empty layers when the package is missing).
  static std::shared_ptr<const MapData> shared();
  // Reads from `folder`; missing or unreadable files give empty parts.
  static std::shared_ptr<MapData> load(const QString& folder);
};

}  // namespace orlimar::map
