// The layer and city list readers on the package's own files and on damaged
// copies of them, and place search and naming on the real city list.
#include <gtest/gtest.h>

#include <QFile>

#include <random>

#include "map/map_data.h"
#include "map/places.h"
#include "support/byte_mutations.h"

namespace orlimar::map {
namespace {

QByteArray packageFile(const QString& relative) {
  QFile file(mapDataFolder() + QLatin1Char('/') + relative);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(MapFiles, LayersOfThePackageReadCompletely) {
  ASSERT_FALSE(mapDataFolder().isEmpty()) << "marble-qt-data is not installed";
  struct Case {
    const char* name;
    size_t shapes;
  };
  // Shape counts include the parts of groups; every file must be read to its end.
  for (const Case& c : {Case{"ne_50m_coastline", 1429}, Case{"ne_50m_admin_0_boundary_lines_land", 360},
                        Case{"ne_50m_admin_0_countries", 1629}, Case{"ne_50m_lakes", 472},
                        Case{"ne_50m_rivers_lake_centerlines", 892}}) {
    SCOPED_TRACE(c.name);
    const auto shapes = readLayer(packageFile(QStringLiteral("naturalearth/%1.pn2").arg(c.name)));
    ASSERT_TRUE(shapes.has_value());
    EXPECT_EQ(shapes->size(), c.shapes);
    for (const Shape& s : *shapes) {
      ASSERT_FALSE(s.points.empty());
      EXPECT_TRUE(s.bounds.left() >= -180 && s.bounds.right() <= 180 && s.bounds.top() >= -90 &&
                  s.bounds.bottom() <= 90);
    }
  }
  // Land: Africa's outline lies where Africa is.
  const auto land = readLayer(packageFile(QStringLiteral("naturalearth/ne_50m_land.pn2")));
  ASSERT_TRUE(land.has_value());
  const bool africa = std::any_of(land->begin(), land->end(), [](const Shape& s) {
    return s.kind == ShapeKind::Outer && s.bounds.contains(QPointF(20, 0)) && s.bounds.width() > 60;
  });
  EXPECT_TRUE(africa);
}

TEST(MapFiles, CityListOfThePackage) {
  const auto cities = readCityList(packageFile(QStringLiteral("placemarks/cityplacemarks.cache")));
  ASSERT_TRUE(cities.has_value());
  EXPECT_EQ(cities->size(), 22899u);
  const auto berlin = std::find_if(cities->begin(), cities->end(), [](const City& c) {
    return c.name == QLatin1String("Berlin") && c.country == "DE";
  });
  ASSERT_NE(berlin, cities->end());
  EXPECT_NEAR(berlin->lat, 52.52, 0.01);
  EXPECT_NEAR(berlin->lon, 13.41, 0.01);
  EXPECT_EQ(berlin->role, QStringLiteral("PPLC"));
  EXPECT_GT(berlin->population, 3'000'000);
}

// Damaged files are refused, never read in part, and never crash the reader.
TEST(MapFiles, TruncatedAndDamagedFilesAreRefused) {
  const QByteArray layer = packageFile(QStringLiteral("naturalearth/ne_50m_admin_0_breakaway_disputed_areas.pn2"));
  const QByteArray cities = packageFile(QStringLiteral("placemarks/cityplacemarks.cache")).left(20000);
  ASSERT_FALSE(layer.isEmpty());
  for (qsizetype n = 0; n < layer.size(); n += 7) EXPECT_FALSE(readLayer(layer.left(n)).has_value()) << n;
  // A whole record less of the city list is still a list; a cut inside one is not.
  const auto whole = readCityList(cities.left(8));
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->empty());
  size_t prefixes = 0;
  for (qsizetype n = 9; n < 400; ++n) {
    if (const auto part = readCityList(cities.left(n))) {
      EXPECT_EQ(part->size(), ++prefixes) << n;
    }
  }
  EXPECT_EQ(prefixes, 4u);  // the cuts right after each of the first four records
  EXPECT_FALSE(readCityList(QByteArray::fromHex("314159260000000c")).has_value());  // another version
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    readLayer(testsupport::mutateBytes(layer, rng));
    readCityList(testsupport::mutateBytes(cities, rng));
  }
}

TEST(MapFiles, MissingFolderGivesEmptyData) {
  const auto data = MapData::load(QStringLiteral("/nonexistent/marble"));
  EXPECT_TRUE(data->land.empty());
  EXPECT_TRUE(data->cities.empty());
  EXPECT_TRUE(data->raster.isNull());
}

TEST(Places, SearchByName) {
  const PlaceIndex& index = sharedPlaceIndex();
  struct Case {
    QString query;
    QString name;
    QString country;
  };
  for (const Case& c : {Case{"Paris", "Paris", "FR"}, Case{"berlin", "Berlin", "DE"}, Case{"zurich", "Zürich", "CH"},
                        Case{"  São Paulo ", "São Paulo", "BR"}, Case{"Tok", "Tokyo", "JP"}}) {
    SCOPED_TRACE(c.query.toStdString());
    const auto hits = index.search(c.query, 6);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front()->name, c.name);
    EXPECT_EQ(hits.front()->country, c.country);
    EXPECT_LE(hits.size(), 6u);
  }
  EXPECT_TRUE(index.search(QString(), 6).empty());
  EXPECT_TRUE(index.search(QStringLiteral("Qxzqxz"), 6).empty());
  // Inside the preferred area a smaller namesake comes first.
  const auto texas = index.search(QStringLiteral("Paris"), 3, QRectF(-100, 30, 10, 10));
  ASSERT_FALSE(texas.empty());
  EXPECT_EQ(texas.front()->country, QStringLiteral("US"));
}

// A capital found by its name in each of the application's languages: the
// names the data carries, and Chinese names that only meet the data's other
// names once both are in Latin letters.
TEST(Places, SearchInEveryLanguage) {
  const PlaceIndex& index = sharedPlaceIndex();
  struct Capital {
    const char* name;
    const char* country;
    std::vector<const char*> queries;  // en, de, es, fr, ja, ko, ru, zh
  };
  const Capital capitals[] = {
      {"Beijing", "CN", {"Beijing", "Beijing", "Pekín", "Pékin", "北京市", "베이징", "Пекин", "北京"}},
      {"Tokyo", "JP", {"Tokyo", "Tokio", "Tokio", "Tokyo", "東京", "도쿄", "Токио", "东京"}},
      {"Seoul", "KR", {"Seoul", "Seoul", "Seúl", "Séoul", "ソウル", "서울", "Сеул", "首尔"}},
      {"London", "GB", {"London", "London", "Londres", "Londres", "ロンドン", "런던", "Лондон", "伦敦"}},
      {"Tehran", "IR", {"Tehran", "Teheran", "Teherán", "Téhéran", "テヘラン", "테헤란", "Тегеран", "德黑兰"}},
  };
  for (const Capital& capital : capitals) {
    for (const char* query : capital.queries) {
      SCOPED_TRACE(query);
      const auto hits = index.search(QString::fromUtf8(query), 6);
      const bool found = std::any_of(hits.begin(), hits.end(), [&](const City* c) {
        return c->name == QLatin1String(capital.name) && c->country == QLatin1String(capital.country);
      });
      EXPECT_TRUE(found);
    }
  }
  // Another script's name for the place, through Latin letters; a German name
  // the English one does not share.
  for (const auto& [query, name] : {std::pair{"ペキン", "Beijing"}, {"München", "Munich"}, {"Moskau", "Moscow"}}) {
    SCOPED_TRACE(query);
    const auto hits = index.search(QString::fromUtf8(query), 6);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front()->name, QString::fromUtf8(name));
  }
  EXPECT_EQ(latinKey(QStringLiteral("Пекин")), QStringLiteral("pekin"));
  EXPECT_EQ(latinKey(QStringLiteral("Nueva Delhi")), QStringLiteral("nuevadelhi"));
}

TEST(Places, PlaceNameFromNameAndAddress) {
  struct Case {
    QString name;
    QStringList lines;
    std::optional<QString> expected;
  };
  for (const Case& c : {
           Case{"Tower", {"1 Main Street", "Springfield"}, "1 Main Street Springfield Tower"},
           Case{"Springfield", {"1 Main Street", "Springfield"}, "1 Main Street Springfield"},
           Case{"Tower", {}, "Tower"},
           Case{"", {" \t1 Main Street", "Springfield\t "}, "1 Main Street Springfield"},
           Case{"", {}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name.toStdString());
    EXPECT_EQ(placeName(c.name, c.lines), c.expected);
  }
}

// Damaged catalogues are refused whole.
TEST(Places, MessageCatalogues) {
  QFile file(QStringLiteral("/usr/share/locale/de/LC_MESSAGES/geonames.mo"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  const auto messages = readMessageCatalogue(bytes);
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->value(QStringLiteral("2867714")), QStringLiteral("München"));
  EXPECT_FALSE(readMessageCatalogue(bytes.left(bytes.size() / 2)));
  EXPECT_FALSE(readMessageCatalogue(QByteArray(64, '\xff')));
  EXPECT_FALSE(readMessageCatalogue(QByteArray()));
}

TEST(Places, NearestCity) {
  const PlaceIndex& index = sharedPlaceIndex();
  struct Case {
    double lat, lon;
    const char* name;  // nullptr: none within 100 km
  };
  for (const Case& c :
       {Case{48.853, 2.3499, "Paris"}, Case{52.5163, 13.3777, "Berlin"}, Case{35.6586, 139.7454, "Tokyo"},
        Case{-33.8568, 151.2153, "Sydney"}, Case{64.1466, -21.9426, "Reykjavík"}, Case{-40, -130, nullptr},
        Case{0, -140, nullptr}, Case{-89.9, 0, nullptr}}) {
    SCOPED_TRACE(c.name ? c.name : "none");
    const City* city = index.nearest(c.lat, c.lon, 100);
    if (!c.name) {
      EXPECT_EQ(city, nullptr);
      continue;
    }
    ASSERT_NE(city, nullptr);
    EXPECT_EQ(city->name, QString::fromUtf8(c.name));
  }
  // Across the date line: a point just east of 180° finds a town just west of it.
  const City* fiji = index.nearest(-16.5, 179.99, 300);
  ASSERT_NE(fiji, nullptr);
  EXPECT_EQ(fiji->country, QStringLiteral("FJ"));
  EXPECT_EQ(index.nearest(qQNaN(), 0, 100), nullptr);
}

// The nearest city by the index is the nearest city by brute force.
TEST(Places, NearestAgreesWithAFullScan) {
  const PlaceIndex& index = sharedPlaceIndex();
  const auto& cities = MapData::shared()->cities;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> lat(-60, 70), lon(-180, 180);
  for (int i = 0; i < 300; ++i) {
    const double a = lat(rng), b = lon(rng);
    const City* best = nullptr;
    double bestKm = 500;
    for (const City& c : cities) {
      const double km = distanceKm(a, b, c.lat, c.lon);
      if (km <= bestKm) {
        bestKm = km;
        best = &c;
      }
    }
    const City* found = index.nearest(a, b, 500);
    if (!best) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr) << a << "," << b;
    EXPECT_NEAR(distanceKm(a, b, found->lat, found->lon), bestKm, 1e-9) << a << "," << b;
  }
}

}  // namespace
}  // namespace orlimar::map
