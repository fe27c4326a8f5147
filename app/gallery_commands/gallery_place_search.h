#pragma once

// Place search: place names in the query, answered from the offline place list, and the items
// taken or photographed there.
//
// While the user types in the Photos section, the text is looked up as a place name (after 650 ms
// of quiet, never for fewer than two characters); the places holding geotagged photos of the
// section become chips, and the photos of the first one join the name results (searchWithGeo). A
// text made of a place word and other words scopes the photo text search to that place
// (extractPlaceToken). A chosen chip restricts the results to its photos. Every reload re-applies
// the place results to the new catalog (reconcileGeoSearch). Lookups never leave the machine
// (place_list_port.h). UI thread only.

#include "engine/async/debouncer.h"
#include "engine/async/future.h"
#include "engine/async/gen.h"
#include "gallery_commands/place_list_port.h"
#include "shell/feedback/app_busy.h"
#include "vault/catalog_pages.h"
#include "vault/paged_catalog.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

namespace orlimar {

class GalleryCommands;
class GalleryScreen;

// A place word found in a text: the places it names, the other words, and the ids of the items in
// the first place.
struct PlaceToken {
  std::vector<GeoPlace> places;
  QString rest;
  QSet<QString> withinIds;
};

// The (place word, other words) pairs a text may hold, in the order they are tried: with two or
// more words (each at least two UTF-16 units), each word with all the others; a single CJK word
// of 3 to 5 code points, its prefixes from n − 1 down to 2 code points with the remainder.
std::vector<std::pair<QString, QString>> placeTokenCandidates(const QString& text);

class GalleryPlaceSearch {
 public:
  static constexpr std::chrono::milliseconds kLookupQuiet{650};
  // Lookup answers kept (also empty ones); the cache empties before it grows past this.
  static constexpr int kCandidateCacheSize = 32;
  // Channel lookups one place-word extraction may make.
  static constexpr int kTokenLookups = 2;

  explicit GalleryPlaceSearch(GalleryCommands& commands);
  ~GalleryPlaceSearch();
  GalleryPlaceSearch(const GalleryPlaceSearch&) = delete;
  GalleryPlaceSearch& operator=(const GalleryPlaceSearch&) = delete;

  // Every accepted change of the text: looks it up after 650 ms of quiet (waiting for the level to
  // become interactive when it is covered).
  void scheduleGeoSearch(const QString& text);
  void cancelGeoSearch();
  // Forgets the place results (not the chosen place).
  void resetGeoState();
  // Drops the geo catalog and the lists built from it (every load, a hidden visibility change).
  void invalidateGeoCatalog();
  // A place chip is chosen.
  bool hasChosenPlace() const;

  // ---- lookups
  // The place results of text (lower-cased), when it is still the bar's text.
  engine::Future<void> geoAugment(const QString& text);
  bool geoQueryIsCurrent(const QString& lowered) const;
  // The first place word of text whose first place holds items; none when stale() answers true
  // at a wait or nothing is found.
  engine::Future<std::optional<PlaceToken>> extractPlaceToken(const QString& text, std::function<bool()> stale);
  // The bar's text is still being looked up as a place: its lookup waits for quiet or for the level,
  // or runs. Until it has answered, an empty result is no verdict yet.
  bool lookupPending() const;
  // The scheduled lookup that waits for the level to become interactive; runs it now.
  void runDeferredGeoSearch();
  bool hasDeferredGeoSearch() const { return static_cast<bool>(deferred_); }

  // ---- regions (the map's usable items sorted by latitude, rebuilt when the map changes)
  std::vector<VaultItem> regionItems(const GeoCatalogMap& map, const GeoBox& box);
  // items inside box, of the section, not folders or password files; with rest, only names that
  // match it (fuzzy, with pinyin).
  static std::vector<VaultItem> itemsInRegion(const std::vector<VaultItem>& items, const GeoBox& box,
                                              const std::optional<QString>& rest, GalleryMode mode);
  // The places holding items (in order) and the items of the first, narrowed by rest.
  std::pair<std::vector<GeoPlace>, std::vector<VaultItem>> geoResultsForCatalog(const GeoCatalogMap& map,
                                                                                const std::vector<GeoPlace>& places,
                                                                                const std::optional<QString>& rest);
  // The geo catalog of the level's vault under its hidden mode.
  engine::Future<GeoCatalogMap> catalogMap();
  GeoCatalogSnapshot& geoCatalog() { return catalog_; }

  // ---- chips
  // The chip action: restricts the search to the place's items and searches the remaining text.
  engine::Future<void> applyGeoPlace(const GeoPlace& place);
  // An object query's results replace the chosen place.
  void clearChosenPlace();
  // A chip action runs and still belongs to the bar.
  bool geoSelectionBusy() const;
  // The place of that chip action.
  std::optional<GeoPlace> loadingPlace() const;
  // Move on with every new place lookup, and with every chip action.
  engine::Gen::Token geoGeneration() const { return geoGen_.current(); }
  engine::Gen::Token placeSelectionGeneration() const { return placeSelectionGen_.current(); }

  // ---- after a reload: the place results recomputed on the new catalog. False when the catalog
  // read failed or the context changed.
  engine::Future<bool> reconcileGeoSearch(std::function<bool()> isStillValid);

  // ---- what the level shows as search results: the bar's results with the place's items
  VaultItemList searchWithGeo();

  // ---- getters for the bar's views
  const QString& geoQuery() const { return geoQuery_; }
  const std::vector<GeoPlace>& geoPlaces() const { return geoPlaces_; }
  const std::vector<GeoPlace>& geoPlaceChips() const { return geoPlaceChips_; }
  const std::vector<VaultItem>& geoQueryItems() const;
  const std::optional<QString>& geoRest() const { return geoRest_; }
  const std::optional<GeoPlace>& chosenPlace() const { return chosenPlace_; }
  const std::vector<VaultItem>& chosenPlaceItems() const;
  int candidateCacheSize() const { return static_cast<int>(candidateCache_.size()); }

  void dispose();

 private:
  struct PlaceSelection {
    engine::Gen::Token gen = 0;
    std::function<bool()> stillCurrent;
    GeoPlace place;
  };

  GalleryScreen& level() const;
  bool mounted() const;
  bool photoSection() const;
  const std::vector<VaultItem>& geoItems(const GeoCatalogMap& map);
  void cacheCandidates(const QString& key, std::vector<GeoPlace> places);
  QCoro::Task<> augment(QString text);
  QCoro::Task<std::optional<PlaceToken>> placeToken(QString text, std::function<bool()> stale);
  QCoro::Task<> choosePlace(GeoPlace place);
  QCoro::Task<bool> reconcile(std::function<bool()> isStillValid);

  GalleryCommands& commands_;
  bool disposed_ = false;
  GeoCatalogSnapshot catalog_;
  engine::Debouncer geoDebouncer_;
  std::function<void()> deferred_;
  quint64 deferredSerial_ = 0;
  QHash<QString, std::vector<GeoPlace>> candidateCache_;
  engine::Gen geoGen_;
  QString lookingUp_;  // the text of the running lookup, empty when none runs
  QString geoQuery_;
  std::vector<GeoPlace> geoPlaces_;
  std::vector<GeoPlace> geoPlaceChips_;
  VaultItemList geoQueryItems_;
  std::optional<QString> geoRest_;
  std::optional<GeoPlace> chosenPlace_;
  VaultItemList chosenPlaceItems_;
  engine::Gen placeSelectionGen_;
  std::optional<PlaceSelection> placeSelection_;
  VaultItemSearchProjection searchProjection_;
  std::vector<VaultItem> geoItemsSorted_;
  GeoCatalogMap geoItemsSource_;
};

}  // namespace orlimar
