/*
 * Answers from an in-memory city list which cities a typed name may mean and which city lies
 * nearest a position. The constructor builds name keys, indexed like the city list, and a grid of
 * 1-degree cells holding city indexes; text search scans the keys, while the nearest-city lookup
 * walks the grid outward in rings. Both return pointers into the caller's city vector, which the
 * index only references, so that vector must outlive the index and stay unchanged. The remaining
 * functions turn a city into display text or a rough size.
 */
#include "map/places.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace orlimar::map {

namespace {
constexpr int kCellsPerRow = 360;
constexpr int kRows = 180;
constexpr double kEarthKm = 6371.0088;
}  // namespace

const PlaceIndex& sharedPlaceIndex() {
  static const PlaceIndex index(MapData::shared()->cities, loadLocalNames());
  return index;
}

std::optional<QString> placeName(const QString& name, const QStringList& addressLines) {
  QString addr = addressLines.join(QLatin1Char('\n'));
  addr.replace(QLatin1Char('\n'), QLatin1Char(' '));
  qsizetype start = 0, end = addr.size();
  while (start < end && (addr[start] == u' ' || addr[start] == u'\t')) ++start;
  while (end > start && (addr[end - 1] == u' ' || addr[end - 1] == u'\t')) --end;
  addr = addr.mid(start, end - start);
  QString result;
  // The test is a plain, case-sensitive substring match: "Berlin" with "Berlin, Germany" gives the
  // address alone, while "Museum" with "Berlin" gives "Berlin Museum".
  if (!name.isEmpty())
    result = addr.contains(name) ? addr : addr.isEmpty() ? name : addr + QLatin1Char(' ') + name;
  else
    result = addr;
  if (result.isEmpty()) return std::nullopt;
  return result;
}

QString foldPlaceName(const QString& text) {
  // Compatibility decomposition splits "ü" into "u" and a combining mark, which the loop then
  // drops. Letters with no decomposition, such as "ø", stay as they are.
  const QString decomposed = text.normalized(QString::NormalizationForm_KD);
  QString folded;
  folded.reserve(decomposed.size());
  for (const QChar c : decomposed) {
    const auto category = c.category();
    if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
        category == QChar::Mark_Enclosing)
      continue;
    folded.append(c);
  }
  return folded.toCaseFolded().simplified();
}

double distanceKm(double lat1, double lon1, double lat2, double lon2) {
  const double toRad = M_PI / 180.0;
  const double dLat = (lat2 - lat1) * toRad;
  const double dLon = (lon2 - lon1) * toRad;
  const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(lat1 * toRad) * std::cos(lat2 * toRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
  // Rounding can lift the root just above 1 for nearly opposite points, where asin would return
  // NaN.
  return 2 * kEarthKm * std::asin(std::min(1.0, std::sqrt(a)));
}

PlaceIndex::PlaceIndex(const std::vector<City>& cities, const std::vector<LocalNames>& local)
    : cities_(cities), cells_(kCellsPerRow * kRows) {
  keys_.reserve(cities.size());
  latin_.reserve(cities.size());
  for (size_t i = 0; i < cities.size(); ++i) {
    // The folded main name goes in first; the matching of local names below relies on front()
    // being it.
    keys_.push_back({foldPlaceName(cities[i].name)});
    latin_.push_back({latinKey(cities[i].name)});
    cells_[cellOf(cities[i].lat, cities[i].lon)].push_back(int(i));
  }
  for (const LocalNames& entry : local) {
    const QString english = foldPlaceName(entry.name);
    for (const int i : cells_[cellOf(entry.lat, entry.lon)]) {
      const City& c = cities_[size_t(i)];
      if (keys_[size_t(i)].front() != english || distanceKm(c.lat, c.lon, entry.lat, entry.lon) > 30) continue;
      for (const QString& name : entry.names) {
        const QString key = foldPlaceName(name);
        // Skipping a name that folds to a known key skips its Latin key too, so both lists of a
        // city stay in step.
        if (key.isEmpty() || keys_[size_t(i)].contains(key)) continue;
        keys_[size_t(i)].push_back(key);
        latin_[size_t(i)].push_back(latinKey(name));
      }
    }
  }
}

int PlaceIndex::cellOf(double lat, double lon) {
  // Latitude 90 would give row 180 and longitude 180 column 360, so both are clamped into the last
  // cell. For example, 48.85, 2.35 falls in row 138, column 182.
  const int row = std::clamp(int(std::floor(lat + 90)), 0, kRows - 1);
  const int col = std::clamp(int(std::floor(lon + 180)), 0, kCellsPerRow - 1);
  return row * kCellsPerRow + col;
}

std::vector<const City*> PlaceIndex::search(const QString& query, int limit, const QRectF& prefer) const {
  const QString key = foldPlaceName(query);
  // Every string starts with the empty string, so an empty key would match the whole list; the
  // Latin key gets the same guard below.
  if (key.isEmpty() || limit <= 0) return {};
  const QString latin = latinKey(query);
  struct Hit {
    const City* city;
    bool exact;
    bool inside;
  };
  std::vector<Hit> hits;
  for (size_t i = 0; i < cities_.size(); ++i) {
    bool match = false, exact = false;
    for (const QString& k : keys_[i]) {
      if (!k.startsWith(key)) continue;
      match = true;
      // A key that starts with the query and has its length equals it. One exact name is enough,
      // whatever the city's other names do.
      exact = exact || k.size() == key.size();
    }
    for (const QString& k : latin_[i]) {
      if (latin.isEmpty() || !k.startsWith(latin)) continue;
      match = true;
      exact = exact || k.size() == latin.size();
    }
    if (!match) continue;
    const City& c = cities_[i];
    hits.push_back({&c, exact, !prefer.isEmpty() && prefer.contains(c.lon, c.lat)});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.exact != b.exact) return a.exact;
    if (a.inside != b.inside) return a.inside;
    return a.city->population > b.city->population;
  });
  std::vector<const City*> out;
  for (const Hit& h : hits) {
    if (int(out.size()) == limit) break;
    out.push_back(h.city);
  }
  return out;
}

const City* PlaceIndex::nearest(double lat, double lon, double maxKm) const {
  // Converting a NaN or infinite value to int for the cell numbers would be undefined.
  if (!std::isfinite(lat) || !std::isfinite(lon)) return nullptr;
  const City* best = nullptr;
  // Starting from the limit makes it an inclusive bound: a city exactly maxKm away still counts.
  double bestKm = maxKm;
  // Rings of 1-degree cells around the point. Ring r reaches r degrees of
  // latitude (about 111 km each) and, in longitude, as many degrees as cover
  // that distance even on its most poleward row; once the best city found is
  // closer than the ring's reach, no unvisited cell can hold a closer one.
  const int row0 = std::clamp(int(std::floor(lat + 90)), 0, kRows - 1);
  const int col0 = std::clamp(int(std::floor(lon + 180)), 0, kCellsPerRow - 1);
  auto lonSpan = [&](int ring) {
    if (ring == 0) return 0;
    // At latitude 60, ring 1 takes the cosine at 62 degrees: 1 / 0.469 is 2.13, rounded up to 3,
    // plus 1 gives 4 columns each way. The 89.5 cap keeps the cosine away from zero.
    const double poleward = std::min(89.5, std::abs(lat) + ring + 1);
    return std::min(kCellsPerRow / 2, int(std::ceil(ring / std::cos(poleward * M_PI / 180))) + 1);
  };
  const int maxRing = std::min(kRows, int(std::ceil(maxKm / 111.0)) + 1);
  for (int ring = 0; ring <= maxRing; ++ring) {
    const int span = lonSpan(ring);
    const int innerSpan = ring > 0 ? lonSpan(ring - 1) : -1;
    for (int dr = -ring; dr <= ring; ++dr) {
      const int row = row0 + dr;
      if (row < 0 || row >= kRows) continue;
      for (int dc = -span; dc <= span; ++dc) {
        if (std::abs(dr) <= ring - 1 && std::abs(dc) <= innerSpan) continue;  // an earlier ring's cell
        if (span == kCellsPerRow / 2 && dc == span) continue;                 // the same column as -span
        // The remainder of a negative number is negative in C++, so 360 is added before the second
        // one: column 0 with dc -1 becomes 359, across the 180th meridian.
        const int col = ((col0 + dc) % kCellsPerRow + kCellsPerRow) % kCellsPerRow;
        for (const int i : cells_[row * kCellsPerRow + col]) {
          const City& c = cities_[i];
          const double km = distanceKm(lat, lon, c.lat, c.lon);
          if (km <= bestKm) {
            bestKm = km;
            best = &c;
          }
        }
      }
    }
    // Ring 0 stops only at distance zero, since a neighbouring cell may hold a closer city. After
    // ring 1, a city 80 km away ends the search, but one at 150 km needs ring 2.
    if (best && bestKm <= ring * 111.0) break;
  }
  return best;
}

QString PlaceIndex::countryName(const City& city) {
  if (city.country.size() != 2) return city.country;
  const QLocale::Territory territory = QLocale::codeToTerritory(city.country);
  if (territory == QLocale::AnyTerritory) return city.country;
  return QLocale::territoryToString(territory);
}

std::optional<QString> PlaceIndex::placeName(const City& city) {
  // The city, a comma, and its country, as a place reads in a sentence:
  // "Paris, France".
  QStringList lines{city.name};
  if (const QString country = countryName(city); !country.isEmpty() && country != city.name)
    lines.push_back(QStringLiteral(", ") + country);
  // The joined text already holds the city's name, so it comes back unchanged. The map:: prefix is
  // needed because the member of the same name hides the free function.
  return map::placeName(city.name, {lines.join(QString())});
}

double PlaceIndex::radiusMetres(const City& city) {
  // Two million people give about 14,100 m; up to 10,000 people the 1,000 m floor applies. A
  // negative population counts as zero, which keeps the root defined.
  return std::max(1000.0, 10.0 * std::sqrt(double(std::max<qint64>(0, city.population))));
}

}  // namespace orlimar::map
