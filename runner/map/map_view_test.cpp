// The native map view and the map services channel, with App's end of their
// channels played by the test.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <QBuffer>
#include <QPainter>
#include <QTest>

#include <cmath>

#include "engine/channels/binary_messenger.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "engine/testkit/testing.h"
#include "map/map_channel.h"
#include "map/map_datum.h"
#include "map/map_tiles.h"
#include "map/map_view.h"
#include "support/wait_until.h"

namespace orlimar::map {
namespace {

using engine::BinaryMessenger;
using engine::MethodChannel;
using engine::Value;
using testsupport::waitUntil;

QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

Value pin(const char* id, double lat, double lon) {
  const MicroDegrees m = wgs84ToMapMicro(std::llround(lat * 1e6), std::llround(lon * 1e6));
  return Value::map({{"id", id}, {"lat", m.lat}, {"lon", m.lon}});
}

struct MapViewFixture : ::testing::Test {
  BinaryMessenger app;
  BinaryMessenger platform;
  std::unique_ptr<MapPlatformView> view;
  std::unique_ptr<MethodChannel> appSide;
  QStringList thumbAsks;
  std::vector<Value> selections;
  QByteArray thumbReply = png(QImage(40, 30, QImage::Format_RGB32));

  void SetUp() override { BinaryMessenger::link(app, platform); }

  void make(const Value& args, QSize size = QSize(480, 360)) {
    static qint64 nextId = 100;
    const qint64 id = nextId++;
    appSide = std::make_unique<MethodChannel>(map_view_channel::channelName(id), app);
    appSide->setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      if (call.method == map_view_channel::method::thumb) {
        thumbAsks.append(call.arguments.toString());
        co_return Value(thumbReply);
      }
      selections.push_back(call.arguments);
      co_return Value();
    });
    view = std::make_unique<MapPlatformView>(id, args, platform);
    view->resize(size);
    view->show();
    engine::testkit::pumpEvents();
  }

  Value call(QStringView method, Value args = {}) {
    return engine::testkit::waitFor(appSide->invokeMethod(method.toString(), std::move(args)));
  }
  QImage paint() {
    QImage image(view->size(), QImage::Format_RGB32);
    view->render(&image);
    return image;
  }
};

TEST_F(MapViewFixture, SetCenterTakesTwoUsableNumbersOnly) {
  make(Value());
  const Value bad[] = {Value(),
                       Value("48856600,2352200"),
                       Value::list({48856600}),
                       Value::list({48856600, 2352200, 0}),
                       Value::list({"48856600", 2352200}),
                       Value::list({qQNaN(), 2352200}),
                       Value::list({48856600, qInf()}),
                       Value::list({90'000'001, 0}),
                       Value::list({0, -180'000'001})};
  for (const Value& args : bad) {
    SCOPED_TRACE(args.debugString().toStdString());
    try {
      call(map_view_channel::method::setCenter, args);
      ADD_FAILURE() << "accepted";
    } catch (const engine::PlatformException& e) {
      EXPECT_EQ(e.code(), QStringLiteral("bad_center"));
      EXPECT_EQ(e.message(), QStringLiteral("invalid center"));
      EXPECT_TRUE(e.details().isNull());
    }
  }
  // A refused centre leaves the map where it was; a good one moves it, a
  // fractional one by its whole part.
  EXPECT_TRUE(call(map_view_channel::method::setCenter, Value::list({48856600, 2352200})).isNull());
  EXPECT_EQ(call(map_view_channel::method::center), Value::list({48856600, 2352200}));
  EXPECT_TRUE(call(map_view_channel::method::setCenter, Value::list({-33856800.9, 151215300.7})).isNull());
  EXPECT_EQ(call(map_view_channel::method::center), Value::list({-33856800, 151215300}));
  // 1,200 m across the shorter side, or the nearest span that shows something.
  EXPECT_NEAR(view->zoom(),
              zoomForSpan(-33.8568, MapRenderer::shared()->spanWithFeatures(-33.8568, 151.2153, 1200), 360), 1e-9);
}

TEST_F(MapViewFixture, CentreIsAnsweredTruncatedAndInTheMapDatum) {
  make(Value());
  view->setCenterLatLon(51.5, -0.1250009, 12);
  EXPECT_EQ(call(map_view_channel::method::center).toList()[1], Value(-125000));
  // Inside the China box the view keeps WGS-84 and App's datum at the
  // boundary: a centre set in the map datum comes back the same.
  EXPECT_TRUE(call(map_view_channel::method::setCenter, Value::list({39910103, 116403744})).isNull());
  const Value back = call(map_view_channel::method::center);
  EXPECT_NEAR(double(back.toList()[0].toInt()), 39910103, 1);
  EXPECT_NEAR(double(back.toList()[1].toInt()), 116403744, 1);
  // And the map itself is centred on the WGS-84 position.
  EXPECT_NEAR(view->centerLatLon().x(), 39.9087, 2e-6);
  EXPECT_NEAR(view->centerLatLon().y(), 116.3975, 2e-6);
}

TEST_F(MapViewFixture, CreationArgumentsAndPins) {
  // Entries with a wrong field are skipped; a centre wins over fitting the pins.
  make(Value::map({{"pins", Value::list({pin("a", 48.85, 2.35), Value::map({{"id", 7}, {"lat", 1}, {"lon", 2}}),
                                         Value::map({{"id", "c"}, {"lat", 1.5}, {"lon", 2}}), pin("d", 48.86, 2.36)})},
                   {"center", Value::map({{"lat", 10'000'000}, {"lon", 20'000'000}})},
                   {"pick", true}}));
  EXPECT_NEAR(view->centerLatLon().x(), 10, 1e-6);
  // The data has nothing within 1,200 m of this point in the Sahel: the
  // span grows until it shows something.
  const double span = MapRenderer::shared()->spanWithFeatures(10, 20, 1200);
  EXPECT_GT(span, 1200);
  EXPECT_NEAR(view->zoom(), zoomForSpan(10, span, 360), 1e-9);
  EXPECT_TRUE(view->shownClusters().empty());  // Paris is far off screen
  view->setCenterLatLon(48.855, 2.355, 3);
  auto shown = view->shownClusters();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].ids, (std::vector<QString>{"a", "d"}));

  // Without a centre the view shows every pin; a list with a non-map holds no pins.
  make(Value::map({{"pins", Value::list({pin("x", 40, -74), pin("y", 34, -118)})}}));
  EXPECT_EQ(view->shownClusters().size(), 2u);
  make(Value::map({{"pins", Value::list({pin("x", 40, -74), Value(3)})}}));
  EXPECT_TRUE(view->shownClusters().empty());
  make(Value(QStringLiteral("not a map")));
  EXPECT_TRUE(view->shownClusters().empty());
}

TEST_F(MapViewFixture, ThumbnailsAreAskedOnceAndSelectionsReported) {
  make(Value::map({{"pins", Value::list({pin("p1", 48.850, 2.350), pin("p2", 48.851, 2.351), pin("p3", 48.852, 2.349),
                                         pin("far", 52.52, 13.40)})}}));
  view->setCenterLatLon(50.5, 8, 5);
  paint();
  ASSERT_TRUE(waitUntil([&] { return view->hasThumb("p1") && view->hasThumb("far"); }));
  paint();
  engine::testkit::pumpEvents();
  // Only cluster heads are asked, once each.
  thumbAsks.sort();
  EXPECT_EQ(thumbAsks, QStringList({"far", "p1"}));

  const auto shown = view->shownClusters();
  ASSERT_EQ(shown.size(), 2u);
  const auto paris = std::find_if(shown.begin(), shown.end(), [](const auto& s) { return s.ids.size() == 3; });
  ASSERT_NE(paris, shown.end());
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, paris->at.toPoint());
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, paris->at.toPoint());
  ASSERT_TRUE(waitUntil([&] { return selections.size() == 2; }));
  EXPECT_EQ(selections[0], Value(QStringList({"p1", "p2", "p3"})));
  EXPECT_EQ(selections[1], selections[0]);
  // A click on bare map selects nothing; a drag pans without selecting.
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(5, 350));
  const QPointF before = view->centerLatLon();
  QTest::mousePress(view.get(), Qt::LeftButton, {}, QPoint(200, 200));
  QTest::mouseMove(view.get(), QPoint(260, 230));
  QTest::mouseRelease(view.get(), Qt::LeftButton, {}, QPoint(260, 230));
  engine::testkit::pumpEvents();
  EXPECT_EQ(selections.size(), 2u);
  EXPECT_LT(view->centerLatLon().y(), before.y());
}

TEST_F(MapViewFixture, UnusableThumbnailKeepsThePlaceholderAndIsNotAskedAgain) {
  thumbReply = QByteArray("not an image");
  make(Value::map({{"pins", Value::list({pin("p1", 48.85, 2.35)})}}));
  paint();
  ASSERT_TRUE(waitUntil([&] { return !thumbAsks.isEmpty(); }));
  engine::testkit::pumpEvents();
  paint();
  engine::testkit::pumpEvents();
  EXPECT_FALSE(view->hasThumb("p1"));
  EXPECT_EQ(thumbAsks, QStringList({"p1"}));
}

TEST(PinImage, FrameThumbnailAndBadge) {
  auto redAt = [](const QImage& image, int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return c.red() > 200 && c.green() < 100 && c.blue() < 100 && c.alpha() > 200;
  };
  auto badgeWidth = [&](const QImage& image) {
    int left = image.width(), right = -1;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (!redAt(image, x, y)) continue;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    return right < 0 ? 0 : right - left + 1;
  };
  QImage thumb(30, 60, QImage::Format_RGB32);
  thumb.fill(Qt::blue);
  const QImage single = MapPlatformView::pinImage(&thumb, 1);
  const QImage two = MapPlatformView::pinImage(nullptr, 2);
  const QImage many = MapPlatformView::pinImage(&thumb, 150);
  EXPECT_EQ(single.size(), QSize(62, 62));
  EXPECT_EQ(badgeWidth(single), 0);
  EXPECT_NEAR(badgeWidth(two), 16, 1);
  EXPECT_GT(badgeWidth(many), 20);  // "99+" needs more than the round badge
  // The thumbnail fills the picture area (aspect fill); the frame is white.
  EXPECT_EQ(single.pixelColor(31, 14), QColor(Qt::blue));
  EXPECT_EQ(single.pixelColor(31, 48), QColor(Qt::blue));
  EXPECT_EQ(single.pixelColor(31, 9), QColor(Qt::white));
  // Without a thumbnail the picture area is grey.
  const QColor grey = two.pixelColor(31, 31);
  EXPECT_EQ(grey.red(), grey.green());
  EXPECT_LT(grey.red(), 240);
}

TEST_F(MapViewFixture, SearchFindsPlacesInTheMapDatum) {
  make(Value());
  EXPECT_EQ(call(map_view_channel::method::search, Value("")), Value(Value::List{}));
  EXPECT_EQ(call(map_view_channel::method::search, Value(5)), Value(Value::List{}));
  EXPECT_EQ(call(map_view_channel::method::search), Value(Value::List{}));
  const Value paris = call(map_view_channel::method::search, Value("Paris"));
  ASSERT_FALSE(paris.toList().empty());
  EXPECT_LE(paris.toList().size(), 12u);
  EXPECT_EQ(paris.toList()[0]["name"], Value("Paris"));
  EXPECT_EQ(paris.toList()[0]["addr"], Value("France"));
  EXPECT_EQ(paris.toList()[0]["lat"], Value(48853410));
  const Value beijing = call(map_view_channel::method::search, Value("Beijing"));
  ASSERT_FALSE(beijing.toList().empty());
  const MicroDegrees shifted = wgs84ToMapMicro(39907500, 116397230);
  EXPECT_NEAR(double(beijing.toList()[0]["lat"].toInt()), double(shifted.lat), 1);
  EXPECT_NEAR(double(beijing.toList()[0]["lon"].toInt()), double(shifted.lon), 1);
  EXPECT_THROW(call(u"zoomTo"), engine::NotImplementedException);
}

// --- orlimar/map ---------------------------------------------------------------

Value mapCall(QStringView method, Value args = {}) {
  // Snapshots are drawn on a worker thread: wait in real time.
  const auto reply = engine::toFuture(handleMapCall({method.toString(), std::move(args)}));
  EXPECT_TRUE(waitUntil([&] { return reply.isFinished(); }, std::chrono::seconds(30)));
  return reply.result();
}

TEST(MapServices, GeoCandidates) {
  EXPECT_EQ(mapCall(map_services_channel::method::geocandidates, Value("")), Value(Value::List{}));
  EXPECT_EQ(mapCall(map_services_channel::method::geocandidates, Value()), Value(Value::List{}));
  const Value berlin = mapCall(map_services_channel::method::geocandidates, Value("Berlin"));
  ASSERT_FALSE(berlin.toList().empty());
  EXPECT_LE(berlin.toList().size(), 6u);
  const Value& first = berlin.toList()[0];
  EXPECT_EQ(first["name"], Value("Berlin"));
  EXPECT_EQ(first["addr"], Value("Germany"));
  EXPECT_LT(first["latMin"].toInt(), 52520000);
  EXPECT_GT(first["latMax"].toInt(), 52520000);
  EXPECT_GT(first["latMax"].toInt() - first["latMin"].toInt(), 200'000);  // a city, not a street corner

  struct Case {
    double lat, lon;
    std::optional<double> radius;
    qint64 latMin, latMax, lonMin, lonMax;
  };
  for (const Case& c : {
           // No area: 0.005° every way.
           Case{10, 20, std::nullopt, 9'995'000, 10'005'000, 19'995'000, 20'005'000},
           // Clamped at the pole.
           Case{89.999, 0, std::nullopt, 89'994'000, 90'000'000, -5'000, 5'000},
           // At 85° the width divides by 0.2, not by cos 85°: 1,110 m -> 0.012°, x5.
           Case{85, -170, 1110, 84'988'000, 85'012'000, -170'060'000, -169'940'000},
       }) {
    const Value box = geoCandidate("n", "a", c.lat, c.lon, c.radius);
    EXPECT_NEAR(double(box["latMin"].toInt()), double(c.latMin), 1) << c.lat;
    EXPECT_NEAR(double(box["latMax"].toInt()), double(c.latMax), 1) << c.lat;
    EXPECT_NEAR(double(box["lonMin"].toInt()), double(c.lonMin), 1) << c.lat;
    EXPECT_NEAR(double(box["lonMax"].toInt()), double(c.lonMax), 1) << c.lat;
  }
}

TEST(MapServices, PlaceNames) {
  // The city, a comma and its country.
  EXPECT_EQ(mapCall(map_services_channel::method::place, Value::map({{"lat", 48853000}, {"lon", 2349900}})),
            Value("Paris, France"));
  const MicroDegrees beijing = wgs84ToMapMicro(39908700, 116397500);
  EXPECT_EQ(mapCall(map_services_channel::method::place, Value::map({{"lat", beijing.lat}, {"lon", beijing.lon}})),
            Value("Beijing, China"));
  // Only the latest of overlapping calls gets a name.
  const auto first = engine::toFuture(handleMapCall(
      {map_services_channel::method::place.toString(), Value::map({{"lat", 48853000}, {"lon", 2349900}})}));
  const auto second = engine::toFuture(handleMapCall(
      {map_services_channel::method::place.toString(), Value::map({{"lat", 52516300}, {"lon", 13377700}})}));
  ASSERT_TRUE(waitUntil([&] { return first.isFinished() && second.isFinished(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(first.result().isNull());
  EXPECT_EQ(second.result(), Value("Berlin, Germany"));
  EXPECT_TRUE(mapCall(map_services_channel::method::place, Value::map({{"lat", -40'000'000}, {"lon", -130'000'000}}))
                  .isNull());  // open sea
  for (const Value& bad : {Value(), Value::map({{"lat", 1.5}, {"lon", 2}}), Value::map({{"lat", 1}}),
                           Value::map({{"lat", 95'000'000}, {"lon", 0}})})
    EXPECT_TRUE(mapCall(map_services_channel::method::place, bad).isNull()) << bad.debugString().toStdString();
  EXPECT_THROW(mapCall(u"route"), engine::NotImplementedException);
}

TEST(MapServices, Snapshots) {
  const Value paris{Value::Map{{"lat", 48853000}, {"lon", 2349900}, {"w", 120}, {"h", 80}, {"dark", true}}};
  const Value bytes = mapCall(map_services_channel::method::snapshot, paris);
  ASSERT_TRUE(bytes.isBytes());
  const QImage image = QImage::fromData(bytes.toBytes(), "PNG");
  ASSERT_EQ(image.size(), QSize(120, 80));
  EXPECT_EQ(image.pixelColor(60, 40), QColor(255, 59, 48));  // the marker
  for (const auto& [key, value] : {std::pair<const char*, Value>{"w", Value()},
                                   {"w", Value(0)},
                                   {"h", Value(4097)},
                                   {"h", Value(-3)},
                                   {"w", Value(12.5)}}) {
    Value args = paris;
    args.insert(key, value);
    EXPECT_TRUE(mapCall(map_services_channel::method::snapshot, args).isNull())
        << key << " " << value.debugString().toStdString();
  }
}

// The card's picture of a capital, a small town and a point at sea shows
// more than a flat field around the pin.
TEST(MapServices, SnapshotsShowWhereThePlaceIs) {
  struct Case {
    const char* what;
    double lat, lon;
  };
  for (const Case& c :
       {Case{"capital", 39.9087, 116.3975}, Case{"small town", 47.5622, 13.6493}, Case{"sea", -40, -130}}) {
    SCOPED_TRACE(c.what);
    const Value bytes =
        mapCall(map_services_channel::method::snapshot,
                Value::map({{"lat", qint64(c.lat * 1e6)}, {"lon", qint64(c.lon * 1e6)}, {"w", 360}, {"h", 140}}));
    ASSERT_TRUE(bytes.isBytes());
    const QImage image = QImage::fromData(bytes.toBytes(), "PNG").convertToFormat(QImage::Format_RGB32);
    if (qEnvironmentVariableIsSet("ORLIMAR_WRITE_SNAPSHOTS"))
      image.save(QStringLiteral("/tmp/card-%1.png").arg(c.what));
    // Around the pin, outside the marker: pixels far from the typical one.
    std::vector<QRgb> around;
    for (int y = 0; y < 140; ++y)
      for (int x = 0; x < 360; ++x)
        if (std::hypot(x - 180, y - 70) > 10) around.push_back(image.pixel(x, y));
    std::vector<int> sums;
    for (const QRgb p : around) sums.push_back(qRed(p) + qGreen(p) + qBlue(p));
    std::nth_element(sums.begin(), sums.begin() + sums.size() / 2, sums.end());
    const int typical = sums[sums.size() / 2];
    const int far = int(std::count_if(around.begin(), around.end(), [&](QRgb p) {
      return std::abs(qRed(p) + qGreen(p) + qBlue(p) - typical) > 120;
    }));
    EXPECT_GT(far, 20);
  }
}

// Close in, the detailed outlines place a point on a coast at the card's own
// span; a damaged file leaves its kind out, not the others.
TEST(MapRendering, DetailedOutlinesCloseIn) {
  ASSERT_TRUE(ShoreData::shared()->has(ShoreKind::Coast));
  for (const auto& [lat, lon] : {std::pair{-33.8568, 151.2153}, {36.1408, -5.3536}})
    EXPECT_EQ(MapRenderer::shared()->spanWithFeatures(lat, lon, 1200), 1200) << lat;
  EXPECT_FALSE(ShoreData::shared()->lines(ShoreKind::Coast, 180 + 151, 90 + 33)->empty());  // Sydney's bin

  QTemporaryDir dir;
  QFile coast(QStringLiteral("/usr/share/gmt-gshhg/binned_border_f.nc"));
  ASSERT_TRUE(coast.open(QIODevice::ReadOnly));
  QFile cut(dir.filePath("binned_border_f.nc"));
  ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
  cut.write(coast.read(coast.size() / 2));
  cut.close();
  ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/share/gmt-gshhg/binned_river_f.nc"), dir.filePath("binned_river_f.nc")));
  const ShoreData partial(dir.path());
  EXPECT_FALSE(partial.has(ShoreKind::Border));
  EXPECT_FALSE(partial.has(ShoreKind::Coast));
  EXPECT_TRUE(partial.has(ShoreKind::River));
}

// The drawn map of a known region against a stored picture of it.
TEST(MapRendering, KnownRegionMatchesReference) {
  const QString reference = QStringLiteral(ORLIMAR_MAP_TESTDATA "/gibraltar.png");
  QImage image(256, 192, QImage::Format_RGB32);
  {
    QPainter painter(&image);
    const QPointF centre = toWorld(36, -5.5);
    const double span = 256.0 / (kTileSize * std::exp2(7));
    MapRenderer::shared()->render(painter, QRectF(0, 0, 256, 192),
                                  QRectF(centre.x() - span / 2, centre.y() - span * 0.375, span, span * 0.75), 7,
                                  false);
  }
  if (qEnvironmentVariableIsSet("ORLIMAR_WRITE_REFERENCE")) image.save(reference);
  const QImage expected = QImage(reference).convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(expected.size(), image.size());
  qint64 total = 0;
  int far = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb a = image.pixel(x, y), b = expected.pixel(x, y);
      const int d = std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
      total += d;
      far += d > 60 ? 1 : 0;
    }
  }
  EXPECT_LT(double(total) / (image.width() * image.height() * 3), 2.0);
  EXPECT_LT(far, image.width() * image.height() / 100);
}

// The names of the cities stay clear of the pins' pictures: a name whose
// place lies under a pin goes beside it, whole.
TEST(MapRendering, CityNamesKeepClearOfPins) {
  const QPointF paris = toWorld(48.8566, 2.3522);
  const double z = 6;
  const double span = 512.0 / (kTileSize * std::exp2(z));
  const QRectF world(paris.x() - span / 2, paris.y() - span * 0.375, span, span * 0.75);
  const QRectF target(0, 0, 512, 384);
  const QPointF at = target.center();  // Paris
  const QRectF pin = MapPlatformView::pinPicture(at);
  auto inked = [](const QImage& image, const QRectF& area) {
    int n = 0;
    for (int y = std::max(0, int(area.top())); y < std::min(image.height(), int(area.bottom())); ++y)
      for (int x = std::max(0, int(area.left())); x < std::min(image.width(), int(area.right())); ++x)
        n += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return n;
  };
  auto draw = [&](const std::vector<QRectF>& avoid) {
    QImage image(target.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    MapRenderer::shared()->drawLabels(painter, target, world, z, false, avoid);
    return image;
  };
  // Without pins, "Paris" is written beside its dot, where the pin would go.
  const QImage bare = draw({});
  EXPECT_GT(inked(bare, pin), 50);
  // With the pin, nothing is drawn on its picture, and the name is written
  // just right of it, on the line of the place.
  const QImage pinned = draw({pin});
  EXPECT_EQ(inked(pinned, pin), 0);
  EXPECT_GT(inked(pinned, QRectF(pin.right(), at.y() - 8, 40, 16)), 50);
  EXPECT_GT(inked(pinned, target), inked(bare, target) / 2);
}

// At street level the world is millions of pixels wide: a tile crossed by
// long outlines draws its small piece of them, not their whole length.
TEST(MapRendering, StreetLevelTilesDrawTheirPieceOfTheOutlines) {
  for (const int z : {12, 16, 19}) {
    const QPointF at = toWorld(36.1408, -5.3536) * std::exp2(z);  // the coast at Gibraltar
    const QImage tile = TileCache::render(*MapRenderer::shared(), TileKey{z, int(at.x()), int(at.y())}, false, 1);
    ASSERT_EQ(tile.size(), QSize(256, 256));
  }
}

}  // namespace
}  // namespace orlimar::map
