#pragma once

// The offline place list of the map services and the vault's geotagged items, as place search sees
// them. Place names are looked up on this machine only (the runner's map channel, method
// "geocandidates"); nothing is sent elsewhere. Until the map services install the hook every
// lookup answers "no place".
//
//   const std::vector<GeoPlace> places = co_await geoCandidates(u"paris"_s);
//   auto map = co_await snapshot.read(vault, hiddenMode);   // id → geotagged item, or null
//
// UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

#include <QHash>
#include <QString>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orlimar {

class AppVault;

// A latitude and longitude box in micro-degrees, both ends inclusive.
struct GeoBox {
  int32_t latMax = 0;
  int32_t latMin = 0;
  int32_t lonMax = 0;
  int32_t lonMin = 0;
  friend bool operator==(const GeoBox&, const GeoBox&) = default;
};

// A named place: its box in WGS-84 micro-degrees.
struct GeoPlace {
  GeoBox box;
  QString name;
  friend bool operator==(const GeoPlace&, const GeoPlace&) = default;
};

// The latitude of an item without location.
inline constexpr int32_t kNoLatitude = INT32_MIN;

struct PlaceListHooks {
  // The map channel's "geocandidates" for a non-empty text: a list of maps {"name": string,
  // "latMin", "latMax", "lonMin", "lonMax": integers in the map datum's micro-degrees}.
  std::function<engine::Future<QVariant>(const QString& text)> geocandidates;
  // The box enclosing the four corners of a box of the map datum, converted to WGS-84; without
  // it the boxes are taken as they are.
  std::function<GeoBox(const GeoBox& box)> mapBoundsToWgs84;
};

PlaceListHooks& placeListHooks();

// How long a lookup may take before it counts as "no place".
inline constexpr std::chrono::milliseconds kGeoLookupTimeout{5000};

// The places the map channel knows for text: broken entries (no name, a bound missing or not an
// integer) skipped, boxes converted to WGS-84, equal places kept once in their first order. Any
// failure, a time-out or a missing channel gives no places. Never fails.
engine::Future<std::vector<GeoPlace>> geoCandidates(const QString& text,
                                                    engine::Clock& clock = engine::Clock::instance());

// The places of one channel answer (the validation of geoCandidates).
std::vector<GeoPlace> parseGeoCandidates(const QVariant& answer);

using GeoCatalogMap = std::shared_ptr<const QHash<QString, VaultItem>>;

// The vault's geotagged items by id, read once per vault and hidden mode and kept until
// invalidated. Concurrent readers share one read.
class GeoCatalogSnapshot {
 public:
  GeoCatalogSnapshot();
  ~GeoCatalogSnapshot();
  GeoCatalogSnapshot(const GeoCatalogSnapshot&) = delete;
  GeoCatalogSnapshot& operator=(const GeoCatalogSnapshot&) = delete;

  // The map, or null after dispose or when the read was superseded (invalidate, another vault or
  // hidden mode). A different vault or hidden mode drops the cached map first. Fails with the
  // read's failure.
  engine::Future<GeoCatalogMap> read(std::shared_ptr<AppVault> vault, uint8_t hiddenMode);
  // Drops the cached map and any read in flight.
  void invalidate();
  // No more reads; the vault is forgotten.
  void dispose();
  // A map is cached.
  bool cached() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orlimar
