#pragma once

// Place names from the offline city list: search by name and the nearest
// city to a position. Both work on WGS-84 degrees.

#include "map/local_names.h"
#include "map/map_data.h"

#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

namespace orlimar::map {

class PlaceIndex {
 public:
  // `local` gives cities their names in other languages: an entry names the
  // city of the same English name within 30 km.
  explicit PlaceIndex(const std::vector<City>& cities, const std::vector<LocalNames>& local = {});

  // Cities one of whose names, compared without case and accents, equals the
  // query or starts with it, or whose names in Latin letters (latinKey) start
  // with the query's: whole-name matches first, then those inside `prefer`
  // (a lon/lat rectangle; empty for none), then by population; at most `limit`.
  std::vector<const City*> search(const QString& query, int limit, const QRectF& prefer = {}) const;

  // The city closest to (lat, lon) within `maxKm` kilometres, if any.
  const City* nearest(double lat, double lon, double maxKm) const;

  // "Country" in English for a city's code, or the code itself.
  static QString countryName(const City& city);
  // The name of the place at a city: its name, a comma and its country
  // ("Paris, France"); the name alone where the country is the city.
  static std::optional<QString> placeName(const City& city);
  // A rough radius of a city's built-up area in metres, from its population.
  static double radiusMetres(const City& city);

 private:
  static int cellOf(double lat, double lon);

  const std::vector<City>& cities_;
  std::vector<QStringList> keys_;        // folded names, by city
  std::vector<QStringList> latin_;       // latinKey of each name, by city
  std::vector<std::vector<int>> cells_;  // 1-degree cells: city indexes
};

// The index over the shared city list.
const PlaceIndex& sharedPlaceIndex();

// A place's name from its name and its postal address lines: the lines are
// joined by spaces and trimmed; a name the address already holds gives the
// address, else the address, a space and the name; without a name the
// address. None when that is empty.
std::optional<QString> placeName(const QString& name, const QStringList& addressLines);

// Folds case and strips accents: "Zürich" and "zurich" meet.
QString foldPlaceName(const QString& text);

// Great-circle distance in kilometres.
double distanceKm(double lat1, double lon1, double lat2, double lon2);

}  // namespace orlimar::map
