// A manual look at the native map view: renders it with generated pins to
// PNG files, light and dark, once the tiles are drawn.
//
//   orlimar_map_demo <out-folder> [pins] [lat lon zoom]
//   orlimar_map_demo --window [pins] [dark]   a window to try by hand
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "map/map_datum.h"
#include "map/map_view.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QRandomGenerator>

#include <cmath>
#include <cstdio>

using namespace orlimar;

// Builds one list of pins, then either runs a single interactive view until the application quits
// or renders a light and a dark view in turn. The first argument picks the branch. In both, the
// second is the pin count: 10000 when absent, and 0 for text that is no number, because toInt
// returns 0 then.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  const int count = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 10000;
  // The view talks on platformEnd and this program answers on appEnd, so requests from the view
  // reach the handlers below.
  engine::BinaryMessenger appEnd, platformEnd;
  engine::BinaryMessenger::link(appEnd, platformEnd);

  // Pins spread over cities of several continents.
  const QPointF centres[] = {{48.85, 2.35},   {52.52, 13.40},   {40.71, -74.0},  {35.68, 139.69}, {-33.87, 151.21},
                             {39.90, 116.40}, {-23.55, -46.63}, {19.43, -99.13}, {51.50, -0.12},  {1.35, 103.82}};
  // The fixed seed gives the same pins for the same count, so pictures from different runs can be
  // compared.
  QRandomGenerator random(7);
  engine::Value::List pins;
  for (int i = 0; i < count; ++i) {
    const QPointF c = centres[i % 10];
    // About 70 % of the pins lie within 0.3 degrees of their centre and the rest within 4, so
    // dense clusters have stragglers around them. Near the first centre, the close ones get
    // latitudes from 48.55 to 49.15.
    const double spread = random.bounded(1.0) < 0.7 ? 0.3 : 4.0;
    const double lat = c.x() + (random.bounded(2.0) - 1) * spread;
    const double lon = c.y() + (random.bounded(2.0) - 1) * spread;
    // x holds the latitude and y the longitude. The conversion takes whole micro-degrees: 48.85
    // goes in as 48850000.
    const MicroDegrees datum = wgs84ToMapMicro(std::llround(lat * 1e6), std::llround(lon * 1e6));
    pins.push_back(
        engine::Value::map({{"id", QStringLiteral("item-%1").arg(i)}, {"lat", datum.lat}, {"lon", datum.lon}}));
  }
  if (out == QLatin1String("--window")) {
    const bool dark = argc > 3 && QByteArray(argv[3]) == "dark";
    map::MapPlatformView view(1, engine::Value(engine::Value::Map{{"pins", engine::Value(pins)}, {"dark", dark}}),
                              platformEnd);
    engine::MethodChannel appSide(map_view_channel::channelName(1), appEnd);
    // The handler refers to view, which is declared before the channel and therefore destroyed
    // after it.
    appSide.setMethodCallHandler([&view](engine::MethodCall call) -> QCoro::Task<engine::Value> {
      if (call.method == map_view_channel::method::select) {
        view.setWindowTitle(QStringLiteral("selected %1").arg(call.arguments.toList().size()));
        std::fprintf(stderr, "select %zu\n", call.arguments.toList().size());
        co_return engine::Value();
      }
      QImage thumb(96, 72, QImage::Format_RGB32);
      // The modulo keeps the hue within 0 to 359, and equal arguments get the same colour.
      thumb.fill(QColor::fromHsv(int(qHash(call.arguments.toString()) % 360), 120, 230));
      QByteArray bytes;
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::WriteOnly);
      thumb.save(&buffer, "PNG");
      co_return engine::Value(bytes);
    });
    view.resize(1200, 760);
    view.show();
    return app.exec();
  }
  for (const bool dark : {false, true}) {
    engine::Value::Map args{{"pins", engine::Value(pins)}, {"dark", dark}};
    // Each pass has its own view id, and the channel name below must be made from the same one.
    map::MapPlatformView view(dark ? 2 : 1, engine::Value(args), platformEnd);
    // App's side: a coloured square for every thumbnail asked for.
    engine::MethodChannel appSide(map_view_channel::channelName(dark ? 2 : 1), appEnd);
    appSide.setMethodCallHandler([](engine::MethodCall call) -> QCoro::Task<engine::Value> {
      if (call.method != map_view_channel::method::thumb) co_return engine::Value();
      QImage thumb(96, 72, QImage::Format_RGB32);
      thumb.fill(QColor::fromHsv(int(qHash(call.arguments.toString()) % 360), 120, 230));
      QByteArray bytes;
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::WriteOnly);
      thumb.save(&buffer, "PNG");
      co_return engine::Value(bytes);
    });
    view.resize(1280, 800);
    // Position and zoom count only when all three are given.
    if (argc > 5) {
      view.show();
      view.setCenterLatLon(QString::fromLocal8Bit(argv[3]).toDouble(), QString::fromLocal8Bit(argv[4]).toDouble(),
                           QString::fromLocal8Bit(argv[5]).toDouble());
    }
    view.show();
    QElapsedTimer wait;
    wait.start();
    QImage shot;
    // No event loop runs in this branch, so processEvents drives the view. It gets a fixed four
    // seconds, and only the last grab is kept.
    while (wait.elapsed() < 4000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      shot = view.grab().toImage();
    }
    // The folder must exist already, since QImage::save creates none.
    shot.save(out + (dark ? QStringLiteral("/map_dark.png") : QStringLiteral("/map_light.png")));
  }
  return 0;
}
