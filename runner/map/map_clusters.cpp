#include "map/map_clusters.h"

#include "map/map_render.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace orlimar::map {

std::vector<Cluster> clusterPins(const std::vector<QPointF>& pins, double zoom, double radiusPixels) {
  const double worldPixels = kTileSize * std::exp2(zoom);
  const double radius = radiusPixels / worldPixels;  // world units
  const double radius2 = radius * radius;
  auto cellKey = [](qint64 cx, qint64 cy) { return (cx << 32) ^ (cy & 0xffffffff); };
  auto cellOf = [&](const QPointF& p) {
    return std::pair{qint64(std::floor(p.x() / radius)), qint64(std::floor(p.y() / radius))};
  };
  // Free pins by grid cell of the radius' size; a cluster's members lie in
  // the 3 x 3 cells around its first pin.
  std::unordered_map<qint64, std::vector<int>> cells;
  cells.reserve(pins.size());
  for (size_t i = 0; i < pins.size(); ++i) {
    const auto [cx, cy] = cellOf(pins[i]);
    cells[cellKey(cx, cy)].push_back(int(i));
  }
  std::vector<char> taken(pins.size(), 0);
  std::vector<Cluster> clusters;
  for (size_t seed = 0; seed < pins.size(); ++seed) {
    if (taken[seed]) continue;
    Cluster cluster;
    cluster.world = pins[seed];
    const auto [cx, cy] = cellOf(pins[seed]);
    for (qint64 dx = -1; dx <= 1; ++dx) {
      for (qint64 dy = -1; dy <= 1; ++dy) {
        const auto it = cells.find(cellKey(cx + dx, cy + dy));
        if (it == cells.end()) continue;
        std::vector<int>& free = it->second;
        // Members leave their cell's list, so later clusters never look at them again.
        auto keep = std::remove_if(free.begin(), free.end(), [&](int i) {
          if (taken[size_t(i)]) return true;
          const QPointF d = pins[size_t(i)] - pins[seed];
          if (size_t(i) != seed && d.x() * d.x() + d.y() * d.y() >= radius2) return false;
          taken[size_t(i)] = 1;
          cluster.members.push_back(i);
          return true;
        });
        free.erase(keep, free.end());
      }
    }
    std::sort(cluster.members.begin(), cluster.members.end());
    clusters.push_back(std::move(cluster));
  }
  return clusters;
}

}  // namespace orlimar::map
