/*
 * Groups pins greedily with a grid that limits which pins are compared. The radius is turned from
 * pixels into world units, the listed pins are sorted into square cells of that size, and each pin
 * still free then collects its free neighbours from the surrounding cells. A shared table of taken
 * pins keeps every pin in one cluster only. The shorter overload lists all pins and calls the
 * other.
 */
#include "map/map_clusters.h"

#include "map/map_render.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace orlimar::map {

std::vector<Cluster> clusterPins(const std::vector<QPointF>& pins, const std::vector<int>& which, double zoom,
                                 double radiusPixels) {
  const double worldPixels = kTileSize * std::exp2(zoom);
  const double radius = radiusPixels / worldPixels;  // world units
  const double radius2 = radius * radius;
  auto cellKey = [](qint64 cx, qint64 cy) { return (cx << 32) ^ (cy & 0xffffffff); };
  auto cellOf = [&](const QPointF& p) {
    // With a radius of 0.0625, x = 0.2 falls in column 3. Anything closer than the radius lies
    // between 0.1375 and 0.2625, in columns 2 to 4, so one cell on each side is enough.
    return std::pair{qint64(std::floor(p.x() / radius)), qint64(std::floor(p.y() / radius))};
  };
  // Pins sorted by grid cell of the radius' size; a cluster's members lie in
  // the 3 x 3 cells around its first pin.
  std::vector<std::pair<qint64, int>> byCell;
  byCell.reserve(which.size());
  for (const int i : which) {
    const auto [cx, cy] = cellOf(pins[size_t(i)]);
    byCell.emplace_back(cellKey(cx, cy), i);
  }
  std::sort(byCell.begin(), byCell.end());
  std::unordered_map<qint64, std::pair<size_t, size_t>> cells;
  for (size_t b = 0; b < byCell.size();) {
    size_t e = b;
    while (e < byCell.size() && byCell[e].first == byCell[b].first) ++e;
    cells.emplace(byCell[b].first, std::pair{b, e});
    b = e;
  }
  // Indexed by pin number, hence sized by all pins and not by those listed.
  std::vector<char> taken(pins.size(), 0);
  std::vector<Cluster> clusters;
  for (const int seed : which) {
    if (taken[size_t(seed)]) continue;
    Cluster cluster;
    const QPointF at = pins[size_t(seed)];
    cluster.world = at;
    const auto [cx, cy] = cellOf(at);
    for (qint64 dx = -1; dx <= 1; ++dx) {
      for (qint64 dy = -1; dy <= 1; ++dy) {
        const auto it = cells.find(cellKey(cx + dx, cy + dy));
        if (it == cells.end()) continue;
        for (size_t k = it->second.first; k < it->second.second; ++k) {
          const int i = byCell[k].second;
          if (taken[size_t(i)]) continue;
          const QPointF d = pins[size_t(i)] - at;
          if (i != seed && d.x() * d.x() + d.y() * d.y() >= radius2) continue;
          taken[size_t(i)] = 1;
          cluster.members.push_back(i);
        }
      }
    }
    // The cells were visited in grid order, so pin order is restored here. The seed comes first,
    // because with ascending input every earlier listed pin is already taken.
    std::sort(cluster.members.begin(), cluster.members.end());
    clusters.push_back(std::move(cluster));
  }
  return clusters;
}

std::vector<Cluster> clusterPins(const std::vector<QPointF>& pins, double zoom, double radiusPixels) {
  std::vector<int> all(pins.size());
  std::iota(all.begin(), all.end(), 0);
  return clusterPins(pins, all, zoom, radiusPixels);
}

}  // namespace orlimar::map
