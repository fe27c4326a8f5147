// The native map view with 100,000 geotagged items: the time of each frame
// (clusters, pin pictures and the map's tiles, drawn into an image the size
// of a window) while panning and while zooming; and naming 10,000 positions
// by their nearest city. Min, median, 95th percentile and max.
//
//   QT_QPA_PLATFORM=offscreen map_bench [rounds=3]

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/channels/binary_messenger.h"
#include "map/map_datum.h"
#include "map/map_view.h"
#include "map/places.h"
#include "support/bench_support.h"

using namespace orlimar;

namespace {

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-34s min %7.2f  median %7.2f  p95 %7.2f  max %7.2f ms  (%zu)\n", what, bench::percentile(ms, 0),
              bench::percentile(ms, 0.5), bench::percentile(ms, 0.95), bench::percentile(ms, 1), ms.size());
}

engine::Value pins(int count) {
  // Items gathered around a few hundred places, as a photo library is.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> lat(-50, 65), lon(-170, 175), unit(-1, 1);
  std::vector<std::pair<double, double>> places;
  for (int i = 0; i < 300; ++i) places.emplace_back(lat(rng), lon(rng));
  engine::Value::List list;
  list.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    const auto& [a, b] = places[size_t(rng() % places.size())];
    const double spread = (i % 10 == 0) ? 2.0 : 0.05;
    const MicroDegrees m =
        wgs84ToMapMicro(std::llround((a + unit(rng) * spread) * 1e6), std::llround((b + unit(rng) * spread) * 1e6));
    list.push_back(engine::Value::map({{"id", QStringLiteral("item-%1").arg(i)}, {"lat", m.lat}, {"lon", m.lon}}));
  }
  return engine::Value(std::move(list));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  engine::BinaryMessenger appEnd, platformEnd;
  engine::BinaryMessenger::link(appEnd, platformEnd);

  {
    QElapsedTimer load;
    load.start();
    map::MapRenderer::shared();
    std::printf("%-34s %7.2f ms (once per process)\n", "loading the map data", double(load.nsecsElapsed()) / 1e6);
  }
  map::MapPlatformView view(1, engine::Value::map({{"pins", pins(100'000)}}), platformEnd);
  view.resize(1280, 800);
  view.show();
  QImage frame(view.size(), QImage::Format_RGB32);
  auto draw = [&] {
    QElapsedTimer t;
    t.start();
    view.render(&frame);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    QCoreApplication::processEvents();  // finished tiles arrive between frames
    return ms;
  };

  std::vector<double> pan, zoom;
  for (int r = 0; r < rounds; ++r) {
    view.setCenterLatLon(30, 10, 3);
    for (int i = 0; i < 20; ++i) draw();  // warm: the first look at the world
    for (int i = 0; i < 240; ++i) {
      view.panBy(QPointF(i % 120 < 60 ? 14 : -14, i % 80 < 40 ? 6 : -6));
      pan.push_back(draw());
    }
    for (int i = 0; i < 240; ++i) {
      // In to street level and out again, about the middle of the window.
      view.zoomBy(i % 240 < 120 ? 0.1 : -0.1, QPointF(640 + (i % 7) * 10, 400));
      zoom.push_back(draw());
    }
  }
  report("pan frame, 100,000 items", pan);
  report("zoom frame, 100,000 items", zoom);

  const map::PlaceIndex& index = map::sharedPlaceIndex();
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> lat(-60, 70), lon(-180, 180);
  std::vector<std::pair<double, double>> points;
  for (int i = 0; i < 10'000; ++i) points.emplace_back(lat(rng), lon(rng));
  std::vector<double> lookups;
  int named = 0;
  for (int r = 0; r < std::max(rounds, 5); ++r) {
    QElapsedTimer t;
    t.start();
    named = 0;
    for (const auto& [a, b] : points) {
      if (const map::City* city = index.nearest(a, b, 100)) {
        const std::optional<QString> name = map::PlaceIndex::placeName(*city);
        named += name && !name->isEmpty() ? 1 : 0;
      }
    }
    lookups.push_back(double(t.nsecsElapsed()) / 1e6);
  }
  report("reverse lookup of 10,000 points", lookups);
  std::printf("(%d of 10,000 random points lie within 100 km of a city)\n", named);
  return 0;
}
