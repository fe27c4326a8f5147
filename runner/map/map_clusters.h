#pragma once

// Grouping of nearby pins. Pins are taken in order; a pin not yet in a
// cluster starts one at its own position and takes in every free pin closer
// than the cluster radius (in screen pixels at the zoom). Cluster positions
// are therefore never closer than the radius to each other, so pictures do
// not pile up, and a cluster's first member is its earliest pin.

#include <QPointF>

#include <vector>

namespace orlimar::map {

struct Cluster {
  QPointF world;             // the first member's position, world units
  std::vector<int> members;  // pin indexes in pin order
};

// Clusters of the pins listed in `which` (ascending indexes into `pins`), in
// the order of their first member.
std::vector<Cluster> clusterPins(const std::vector<QPointF>& pins, const std::vector<int>& which, double zoom,
                                 double radiusPixels);
// All pins.
std::vector<Cluster> clusterPins(const std::vector<QPointF>& pins, double zoom, double radiusPixels);

}  // namespace orlimar::map
