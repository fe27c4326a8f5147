#include "map/map_services.h"

namespace orlimar {

engine::MethodChannel& mapServices() {
  static engine::MethodChannel channel(QStringLiteral("orlimar/map"));
  return channel;
}

MapCardCaches& mapCardCaches() {
  static MapCardCaches caches;
  return caches;
}

void clearMapServiceCaches() {
  MapCardCaches& c = mapCardCaches();
  c.pictures.clear();
  c.places.clear();
  ++c.generation;
}

}  // namespace orlimar
