/*
 * Loads the offline map from a folder into one MapData. Each file is read whole into memory and
 * parsed through a Cursor, whose failure state sticks, so the parsers can read several fields and
 * check once. readLayer builds shapes through readShape and readCityList builds cities; both give
 * nothing for a damaged file, which load turns into an empty part. MapData::shared runs load once
 * and hands the same read-only object to every caller.
 */
#include "map/map_data.h"

#include <QFile>
#include <QStandardPaths>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <mutex>

namespace orlimar::map {

namespace {

// Reads big-endian fields from untrusted bytes; every read past the end
// fails and leaves the reader failed.
class Cursor {
 public:
  // Keeps only a view, so the bytes must outlive the cursor.
  explicit Cursor(QByteArrayView bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == bytes_.size(); }
  qsizetype left() const { return bytes_.size() - pos_; }

  template<typename T>
  T read() {
    // After a failure each read returns zero and the position stays put, so a value counts only
    // once ok() has been checked.
    if (!ok_ || left() < qsizetype(sizeof(T))) {
      ok_ = false;
      return T{};
    }
    T value;
    // Copied because a field can start at any byte and need not be aligned for its type.
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return qFromBigEndian(value);
  }
  double readDouble() {
    // The byte order is corrected on the integer, before the bits are taken as a double.
    const quint64 raw = read<quint64>();
    double value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
  }
  // A UTF-16BE string with its u32 byte length; 0xFFFFFFFF is no string.
  QString readString() {
    const quint32 length = read<quint32>();
    if (!ok_ || length == 0xFFFFFFFFu) return {};
    // Checked before the string is allocated, so a damaged length cannot ask for more memory than
    // the file's size justifies. "Berlin" has length 12 and gives six characters.
    if (length % 2 != 0 || length > quint64(left())) {
      ok_ = false;
      return {};
    }
    QString text(qsizetype(length / 2), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) text[i] = QChar(read<quint16>());
    return text;
  }
  void fail() { ok_ = false; }

 private:
  QByteArrayView bytes_;
  qsizetype pos_ = 0;
  bool ok_ = true;
};

constexpr double kLayerUnit = 1.0 / 120.0;  // half an arc-minute in degrees

// Appends one shape to the output. On false the cursor may stand inside the shape, so the caller
// has to give up the whole file.
bool readShape(Cursor& in, ShapeKind kind, quint32 id, std::vector<Shape>& out) {
  const quint32 anchors = in.read<quint32>();
  // An anchor takes at least six bytes: a count beyond that is damage.
  if (!in.ok() || anchors > quint64(in.left()) / 6) return false;
  Shape shape;
  shape.kind = kind;
  shape.id = id;
  // The starting limits lie far outside any stored coordinate, so the first point replaces all
  // four.
  double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
  auto add = [&](double lat, double lon) {
    shape.points.emplace_back(lon, lat);
    minX = std::min(minX, lon);
    maxX = std::max(maxX, lon);
    minY = std::min(minY, lat);
    maxY = std::max(maxY, lat);
  };
  for (quint32 a = 0; a < anchors; ++a) {
    const qint16 lat = in.read<qint16>();
    const qint16 lon = in.read<qint16>();
    const quint16 followers = in.read<quint16>();
    // Each follower takes two bytes, so this bounds the loop below by the data that is left.
    if (!in.ok() || followers > quint64(in.left()) / 2) return false;
    add(lat * kLayerUnit, lon * kLayerUnit);
    for (quint16 f = 0; f < followers; ++f) {
      const qint8 dLat = in.read<qint8>();
      const qint8 dLon = in.read<qint8>();
      // Offsets count from the anchor, not from the follower before. An anchor latitude of 6300 is
      // 52.5 degrees, and a dLat of -12 gives 6288, or 52.4. The sum is made as int, so it cannot
      // overflow 16 bits.
      add((lat + dLat) * kLayerUnit, (lon + dLon) * kLayerUnit);
    }
  }
  if (!in.ok()) return false;
  // A shape without anchors keeps an empty rectangle instead of the starting limits, and is still
  // appended so that the count holds.
  if (!shape.points.empty()) shape.bounds = QRectF(QPointF(minX, minY), QPointF(maxX, maxY));
  out.push_back(std::move(shape));
  return true;
}

std::optional<ShapeKind> kindOf(quint8 raw) {
  // Refuses 4 as well, so a part of a group cannot be a group itself.
  if (raw > quint8(ShapeKind::Inner)) return std::nullopt;
  return ShapeKind(raw);
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

std::vector<Shape> loadLayer(const QString& folder, const char* name) {
  const QByteArray bytes = readFile(folder + QStringLiteral("/naturalearth/") + QLatin1String(name) + ".pn2");
  // A file that cannot be opened arrives as empty bytes, which readLayer refuses, so missing and
  // damaged files both end as an empty layer.
  return readLayer(bytes).value_or(std::vector<Shape>{});
}

}  // namespace

std::optional<std::vector<Shape>> readLayer(QByteArrayView bytes) {
  Cursor in(bytes);
  const quint8 version = in.read<quint8>();
  const quint32 count = in.read<quint32>();
  const quint8 extra = in.read<quint8>();
  // The smallest shape takes nine bytes: kind, id and anchor count. Testing the count against that
  // keeps the reserve below in proportion to the file.
  if (!in.ok() || version != 2 || extra > 1 || count > quint64(in.left()) / 9) return std::nullopt;
  std::vector<Shape> shapes;
  shapes.reserve(count);
  quint64 seen = 0;
  while (seen < count) {
    const quint8 rawKind = in.read<quint8>();
    const quint32 id = in.read<quint32>();
    if (extra) in.read<quint8>();
    if (!in.ok()) return std::nullopt;
    if (rawKind == 4) {
      const quint8 parts = in.read<quint8>();
      if (!in.ok() || parts == 0) return std::nullopt;
      for (quint8 p = 0; p < parts; ++p) {
        const auto kind = kindOf(in.read<quint8>());
        const quint32 partId = in.read<quint32>();
        if (!in.ok() || !kind || !readShape(in, *kind, partId, shapes)) return std::nullopt;
      }
      // A group adds its parts but not itself: one ring and a group of four make five. A group
      // that overshoots the count ends the loop and is refused below.
      seen += parts;
      continue;
    }
    const auto kind = kindOf(rawKind);
    if (!kind || !readShape(in, *kind, id, shapes)) return std::nullopt;
    ++seen;
  }
  if (seen != count || !in.atEnd()) return std::nullopt;
  return shapes;
}

std::optional<std::vector<City>> readCityList(QByteArrayView bytes) {
  Cursor in(bytes);
  // The operands of || run from left to right, so the magic number is read before the version.
  if (in.read<quint32>() != 0x31415926u || in.read<quint32>() != 13u || !in.ok()) return std::nullopt;
  std::vector<City> cities;
  constexpr double kDegrees = 180.0 / M_PI;
  while (in.ok() && !in.atEnd()) {
    City city;
    city.name = in.readString();
    const double lon = in.readDouble() * kDegrees;
    const double lat = in.readDouble() * kDegrees;
    // Fields that are not kept must still be read, or the next one would start at the wrong byte.
    in.readDouble();  // altitude
    city.role = in.readString();
    in.readString();  // state, unused by the package's own list
    city.country = in.readString();
    in.readString();
    in.readDouble();  // area
    city.population = in.read<qint64>();
    in.read<qint16>();  // UTC offset
    in.read<quint8>();  // daylight saving
    if (!in.ok()) return std::nullopt;
    // Tested after the whole record has been read, so skipping a city leaves the cursor at the
    // next record. NaN would pass the range comparisons, hence isfinite.
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90 || std::abs(lon) > 180 || city.name.isEmpty())
      continue;
    city.lat = lat;
    city.lon = lon;
    cities.push_back(std::move(city));
  }
  if (!in.ok()) return std::nullopt;
  return cities;
}

QString mapDataFolder() {
  return QStandardPaths::locate(QStandardPaths::GenericDataLocation, QStringLiteral("marble/data"),
                                QStandardPaths::LocateDirectory);
}

std::shared_ptr<MapData> MapData::load(const QString& folder) {
  auto data = std::make_shared<MapData>();
  // With an empty folder the paths below would start at the file system's root.
  if (folder.isEmpty()) return data;
  data->land = loadLayer(folder, "ne_50m_land");
  data->lakes = loadLayer(folder, "ne_50m_lakes");
  data->glaciers = loadLayer(folder, "ne_50m_glaciated_areas");
  data->urban = loadLayer(folder, "ne_50m_urban_areas");
  data->rivers = loadLayer(folder, "ne_50m_rivers_lake_centerlines");
  data->coastline = loadLayer(folder, "ne_50m_coastline");
  data->borders = loadLayer(folder, "ne_50m_admin_0_boundary_lines_land");
  data->regionBorders = loadLayer(folder, "ne_50m_admin_1_states_provinces_lines");
  data->raster = QImage(folder + QStringLiteral("/maps/earth/bluemarble/bluemarble.jpg"));
  if (!data->raster.isNull()) data->raster = data->raster.convertToFormat(QImage::Format_RGB32);
  data->cities =
      readCityList(readFile(folder + QStringLiteral("/placemarks/cityplacemarks.cache"))).value_or(std::vector<City>{});
  return data;
}

std::shared_ptr<const MapData> MapData::shared() {
  static std::once_flag once;
  static std::shared_ptr<const MapData> data;
  // Threads that arrive during the first load wait for it to finish, and later calls return the
  // same data.
  std::call_once(once, [] { data = load(mapDataFolder()); });
  return data;
}

}  // namespace orlimar::map
