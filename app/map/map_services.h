#pragma once

// The runner's map services channel "orlimar/map" (place candidates, place names and map pictures,
// all in the map datum) and the process-wide caches of the map cards: pictures by position,
// appearance and pixel ratio, place names by position. Both caches only grow (64 pictures, 256
// names) and are emptied when the vault locks, so nothing of where the photos were taken outlives
// the session. UI thread only.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <optional>

#include "engine/channels/method_channel.h"

namespace orlimar {

engine::MethodChannel& mapServices();

struct MapCardCaches {
  static constexpr int kPictureLimit = 64;
  static constexpr int kPlaceLimit = 256;
  QHash<QString, QByteArray> pictures;
  QHash<QString, std::optional<QString>> places;  // none: the lookup failed or found nothing
  // Moves on at every clear: a lookup started before it must not fill the caches again.
  uint64_t generation = 0;
};
MapCardCaches& mapCardCaches();

void clearMapServiceCaches();

}  // namespace orlimar
