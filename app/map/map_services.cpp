/*
 * Holds the map channel and the card caches as function statics built on first use; a clear
 * empties both and advances the generation.
 */
#include "map/map_services.h"

#include "map/map_services_channel.h"

namespace orlimar {

engine::MethodChannel& mapServices() {
  static engine::MethodChannel channel(map_services_channel::name.toString());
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
