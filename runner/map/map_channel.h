#pragma once

// The runner's end of "orlimar/map": map services without a visible map,
// answered from the offline map data.
//
//   geocandidates "query"   up to 6 {"name", "addr", "latMin", "latMax",
//                           "lonMin", "lonMax"}: cities named like the query,
//                           each with the box of its built-up area
//   place {"lat", "lon"}    "City, Country" of the nearest city within 100 km,
//                           or null
//   snapshot {"lat", "lon", "w", "h", "dark"?}
//                           PNG of a w x h map (both 1..4096) spanning 1,200 m
//                           around the point with a red marker on it; null
//                           for unusable arguments
//   anything else           not implemented
//
// Coordinates are integer micro-degrees in App's map datum, converted to and
// from WGS-84 here. Nothing on this channel answers an error.

#include "engine/async/future.h"
#include "engine/channels/method_codec.h"
#include "engine/channels/value.h"
#include "map/map_services_channel.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointF>

#include <optional>

namespace orlimar::map {

inline constexpr int kMaxSnapshotSide = 4096;
inline constexpr double kPlaceMaxKm = 100;

QCoro::Task<engine::Value> handleMapCall(engine::MethodCall call);

// One candidate area around (lat, lon) in WGS-84 degrees: a circle of the
// radius, widened toward the poles (at most five times), or ±0.005° without
// a radius; clamped to the globe; in the map datum.
engine::Value geoCandidate(const QString& name, const QString& addr, double lat, double lon,
                           std::optional<double> radiusMetres);

// The snapshot's picture (WGS-84 degrees), before encoding.
QImage renderSnapshot(double lat, double lon, int width, int height, bool dark);
// The same as PNG, drawn on a worker thread; empty when encoding fails.
engine::Future<QByteArray> snapshotPng(QPointF latLon, int width, int height, bool dark);

}  // namespace orlimar::map
