/*
 * Turns the text typed in the photo search bar into places and the items taken there, and lets the
 * user narrow the search to one chosen place. Typed text passes a debounce, a candidate lookup and
 * the catalog, and ends as a set of geo fields that searchWithGeo combines with the bar's own
 * results. Choosing a place takes a second path with its own generation, and reconcileGeoSearch
 * refits both after a reload. The coroutines test their generation and the level again after a
 * wait before they write shared state. Cached projections are cleared whenever the lists behind
 * them change.
 */
#include "gallery_commands/gallery_place_search.h"

#include "engine/async/awaitable.h"
#include "engine/async/spawn.h"
#include "gallery/gallery_filters.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/fuzzy_query.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_photo_search.h"
#include "l10n/app_localizations.h"
#include "settings/diag.h"
#include "shell/feedback/snack_bar.h"
#include "vault/bridge/native_handles.h"

#include <QPointer>
#include <QRegularExpression>

#include <algorithm>

namespace orlimar {

namespace {

// An empty vector still gives a non-null list, so "looked up, nothing found" stays distinct from a
// null list, which means no answer is held.
VaultItemList placeItemList(std::vector<VaultItem> items) {
  return std::make_shared<const std::vector<VaultItem>>(std::move(items));
}

// The reference points into the list, so it holds only while something owns that list; replacing
// the member it came from can end it. A null list gives a shared empty vector.
const std::vector<VaultItem>& placeItemsOf(const VaultItemList& list) {
  static const std::vector<VaultItem> none;
  return list ? *list : none;
}

// The form in which queries are compared and cached: "  Paris " becomes "paris". Spaces between
// words stay as typed.
QString placeKey(const QString& text) { return text.trimmed().toLower(); }

bool usablePlaceItem(const VaultItem& item, GalleryMode mode) {
  return !item.isFolder && item.latE6 != kNoLatitude && matchesMode(item, mode) && !isPasswordArtefact(item);
}

}  // namespace

// Splits a text into pairs of a possible place word and the remaining text. "beach paris 2020"
// gives (beach, "paris 2020"), (paris, "beach 2020") and (2020, "beach paris"). One-character
// words are dropped from both halves, so "a red car" gives only (red, "car") and (car, "red"). The
// order matters, since placeToken takes the first pair that leads to items.
std::vector<std::pair<QString, QString>> placeTokenCandidates(const QString& text) {
  std::vector<std::pair<QString, QString>> candidates;
  static const QRegularExpression space(QStringLiteral("\\s+"));
  QStringList words;
  for (const QString& word : text.split(space, Qt::SkipEmptyParts))
    if (word.size() >= 2) words << word;
  if (words.size() >= 2) {
    for (qsizetype i = 0; i < words.size(); ++i) {
      QStringList others = words;
      others.removeAt(i);
      const QString rest = others.join(QLatin1Char(' '));
      if (!rest.isEmpty()) candidates.emplace_back(words[i], rest);
    }
    return candidates;
  }
  // Text without spaces can only be split by position, which is tried for CJK text alone. A text
  // with a space but fewer than two usable words ends here without candidates.
  if (!hasCjk(text) || text.contains(space)) return candidates;
  // Counted in code points, not UTF-16 units, so a character stored as a surrogate pair counts
  // once and is never cut in half.
  const QList<uint> points = text.toUcs4();
  const auto n = points.size();
  if (n < 3 || n > 5) return candidates;
  // Longest prefix first, and the prefix keeps at least two characters: four characters split as
  // 3+1, then 2+2; three only as 2+1.
  for (qsizetype k = n - 1; k >= 2; --k) {
    candidates.emplace_back(QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), k),
                            QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()) + k, n - k));
  }
  return candidates;
}

GalleryPlaceSearch::GalleryPlaceSearch(GalleryCommands& commands)
    : commands_(commands), geoDebouncer_(kLookupQuiet, commands.level().clock()) {}

GalleryPlaceSearch::~GalleryPlaceSearch() = default;

GalleryScreen& GalleryPlaceSearch::level() const { return commands_.level(); }

bool GalleryPlaceSearch::mounted() const { return !disposed_ && !level().isDisposed(); }

bool GalleryPlaceSearch::photoSection() const { return commands_.photoSearch().bar().photoSearchSession(); }

const std::vector<VaultItem>& GalleryPlaceSearch::geoQueryItems() const { return placeItemsOf(geoQueryItems_); }

const std::vector<VaultItem>& GalleryPlaceSearch::chosenPlaceItems() const { return placeItemsOf(chosenPlaceItems_); }

bool GalleryPlaceSearch::hasChosenPlace() const { return chosenPlace_.has_value(); }

void GalleryPlaceSearch::dispose() {
  // Set first, so that mounted() is false from here on and a lookup or selection still waiting
  // stops at its next check.
  disposed_ = true;
  geoDebouncer_.cancel();
  deferred_ = nullptr;
  catalog_.dispose();
}

// ---- scheduling

bool GalleryPlaceSearch::geoQueryIsCurrent(const QString& q) const {
  const PhotoSearchBar& bar = commands_.photoSearch().bar();
  // q must already be a placeKey; a raw "Paris" would never equal the normalized input. A chosen
  // place or an object query also ends typed lookups.
  return bar.photoSearchSession() && !bar.descriptionMode() && !commands_.photoSearch().hasObjectQuery() &&
         !chosenPlace_ && placeKey(bar.photoSearchInput()) == q;
}

void GalleryPlaceSearch::scheduleGeoSearch(const QString& text) {
  const QString q = placeKey(text);
  if (q.size() < 2 || !geoQueryIsCurrent(q) || !mounted()) return;
  // Captured when the lookup is scheduled, not when it runs, so the test covers the whole quiet
  // period and any time spent deferred.
  auto test = commands_.photoSearch().bar().captureControl();
  geoDebouncer_.run([this, q, test] {
    // The serial tells this action whether deferred_ still holds it, so an outdated run does not
    // clear a newer one.
    const quint64 serial = ++deferredSerial_;
    deferred_ = [this, q, test, serial] {
      // A covered level keeps the lookup until it becomes interactive again.
      if (!commands_.photoSearch().bar().levelInteractive()) return;
      if (test() && geoQueryIsCurrent(q)) {
        // Clears deferred_ before the lookup starts. QCoro tasks run at once up to their first
        // wait, so lookingUp_ is set before geoAugment returns and lookupPending sees no gap.
        cancelGeoSearch();
        (void)geoAugment(q);
      } else if (deferredSerial_ == serial) {
        deferred_ = nullptr;
      }
    };
    // A copy is called because the action may clear deferred_ while it runs, which would destroy
    // its own captures. runDeferredGeoSearch copies for the same reason.
    auto run = deferred_;
    run();
  });
}

bool GalleryPlaceSearch::lookupPending() const {
  if (disposed_) return false;
  const QString q = placeKey(commands_.photoSearch().bar().photoSearchInput());
  if (q.size() < 2 || !geoQueryIsCurrent(q)) return false;
  // The three stages of one lookup: waiting out the quiet period, held back by a covered level, or
  // running for exactly this text.
  return geoDebouncer_.isPending() || static_cast<bool>(deferred_) || lookingUp_ == q;
}

void GalleryPlaceSearch::runDeferredGeoSearch() {
  if (auto run = deferred_) run();
}

// Stops only a lookup that has not started. A running one is outdated through geoGen_, as
// resetGeoState does.
void GalleryPlaceSearch::cancelGeoSearch() {
  geoDebouncer_.cancel();
  deferred_ = nullptr;
}

void GalleryPlaceSearch::resetGeoState() {
  searchProjection_.clear();
  // Makes a running augment stale. Its Answered then leaves lookingUp_ alone, which is why it is
  // cleared here. The chosen place and the candidate cache survive a reset.
  geoGen_.next();
  lookingUp_.clear();
  geoQuery_.clear();
  geoQueryItems_.reset();
  geoPlaces_.clear();
  geoPlaceChips_.clear();
  geoRest_.reset();
}

// Drops the catalog and the sorted items built from it, but not the lists already shown; those
// stay until reconcileGeoSearch refits them.
void GalleryPlaceSearch::invalidateGeoCatalog() {
  searchProjection_.clear();
  catalog_.invalidate();
  geoItemsSorted_.clear();
  geoItemsSource_.reset();
}

void GalleryPlaceSearch::cacheCandidates(const QString& key, std::vector<GeoPlace> places) {
  // The cache is emptied whole, not by age. The size is tested before the insert, so it can hold
  // kCandidateCacheSize + 1 entries. Empty answers are cached too, which spares asking again for
  // words that name no place.
  if (candidateCache_.size() > kCandidateCacheSize) candidateCache_.clear();
  candidateCache_.insert(key, std::move(places));
}

engine::Future<GeoCatalogMap> GalleryPlaceSearch::catalogMap() {
  return catalog_.read(level().vault(), level().hiddenModeValue());
}

// ---- lookups

engine::Future<void> GalleryPlaceSearch::geoAugment(const QString& text) {
  auto task = augment(text);
  auto future = engine::toFuture(std::move(task));
  return future;
}

QCoro::Task<> GalleryPlaceSearch::augment(QString text) {
  const QString q = placeKey(text);
  if (!mounted() || !commands_.photoSearch().bar().levelInteractive() || q.size() < 2 || !geoQueryIsCurrent(q))
    co_return;
  const QPointer<GalleryScreen> guard(&level());
  const engine::Gen::Token a = geoGen_.next();
  // The guard comes first, because the other tests reach through the level. Both a newer lookup
  // and changed input make this one stale.
  const auto stale = [this, guard, a, q] {
    return !guard || !mounted() || !geoGen_.isCurrent(a) || !geoQueryIsCurrent(q);
  };
  // However the lookup ends, the bar hears that it has answered (a newer lookup of the same text
  // answers for itself).
  lookingUp_ = q;
  // Runs on each way out of the coroutine, exceptions included, and after the results are stored,
  // so the rebuild shows them. It tests the generation and not stale(): if the text changed
  // without a new lookup, lookingUp_ must still be cleared.
  struct Answered {
    GalleryPlaceSearch* self;
    QPointer<GalleryScreen> guard;
    engine::Gen::Token gen;
    ~Answered() {
      if (!guard || self->disposed_ || !self->geoGen_.isCurrent(gen)) return;
      self->lookingUp_.clear();
      if (self->mounted()) self->level().rebuild();
    }
  } answered{this, guard, a};
  std::vector<GeoPlace> places;
  if (const auto it = candidateCache_.constFind(q); it != candidateCache_.constEnd()) {
    places = *it;
  } else {
    auto looking = geoCandidates(q, level().clock());
    places = co_await looking;
    if (stale()) co_return;
    cacheCandidates(q, places);
  }
  std::optional<PlaceToken> token;
  // The text is split only when it names no place as a whole, so a name of several words is not
  // torn apart when the lookup knows it.
  if (places.empty()) {
    try {
      auto extracting = placeToken(q, stale);
      token = co_await extracting;
    } catch (...) {  // no token: nothing to search for
      co_return;
    }
  }
  if (stale()) co_return;
  if (places.empty() && !token) co_return;
  GeoCatalogMap map;
  try {
    auto reading = catalogMap();
    map = co_await reading;
  } catch (...) {
    // No places can be matched without the catalog: the lookup ends, and the reason is logged.
    Diag::log(QStringLiteral("place search: catalog not read"), detail::failureText(std::current_exception()),
              std::nullopt, QStringLiteral("WARN"));
    co_return;
  }
  if (stale() || !map) co_return;
  // For "beach paris", when only "paris" names a place with items, its places are used and "beach"
  // is left to filter item names. Without a token the whole text is the place and nothing filters.
  const std::vector<GeoPlace> use = token ? token->places : places;
  const std::optional<QString> rest = token ? std::optional<QString>(token->rest) : std::nullopt;
  auto [chips, items] = geoResultsForCatalog(map, use, rest);
  // No wait lies between these assignments, so the query, chips and items always belong to the
  // same lookup when the level reads them.
  geoQuery_ = q;
  geoPlaceChips_ = std::move(chips);
  geoQueryItems_ = placeItemList(std::move(items));
  geoRest_ = rest;
  geoPlaces_ = use;
  searchProjection_.clear();
}

engine::Future<std::optional<PlaceToken>> GalleryPlaceSearch::extractPlaceToken(const QString& text,
                                                                                std::function<bool()> stale) {
  auto task = placeToken(text, std::move(stale));
  return engine::toFuture(std::move(task));
}

// Returns the first candidate whose word names a place that has items here. The catalog is read at
// most once, and only after some word has named a place. A failed read throws to the caller.
QCoro::Task<std::optional<PlaceToken>> GalleryPlaceSearch::placeToken(QString text, std::function<bool()> stale) {
  const auto candidates = placeTokenCandidates(text);
  if (candidates.empty()) co_return std::nullopt;
  const QPointer<GalleryScreen> guard(&level());
  const auto gone = [&] { return !guard || !mounted() || (stale && stale()); };
  int fetched = 0;
  GeoCatalogMap map;
  for (const auto& [word, rest] : candidates) {
    if (gone()) co_return std::nullopt;
    const QString key = word.toLower();
    std::vector<GeoPlace> places;
    if (const auto it = candidateCache_.constFind(key); it != candidateCache_.constEnd()) {
      places = *it;
    } else {
      // Skips instead of stopping: once the lookup allowance is used up, later words can still be
      // answered from the cache.
      if (fetched >= kTokenLookups) continue;
      auto looking = geoCandidates(key, level().clock());
      places = co_await looking;
      if (gone()) co_return std::nullopt;
      cacheCandidates(key, places);
      ++fetched;
    }
    if (places.empty()) continue;
    if (!map) {
      auto reading = catalogMap();
      map = co_await reading;
      if (gone() || !map) co_return std::nullopt;
    }
    // Only the first place a word names is tried.
    const std::vector<VaultItem> region = regionItems(map, places.front().box);
    if (region.empty()) continue;
    PlaceToken token{places, rest, {}};
    // The ids cover the whole region; the remaining text has not been applied to them.
    for (const VaultItem& item : region) token.withinIds.insert(item.id);
    co_return token;
  }
  co_return std::nullopt;
}

// ---- regions

const std::vector<VaultItem>& GalleryPlaceSearch::geoItems(const GeoCatalogMap& map) {
  // The sorted list is rebuilt only when a different map object arrives, compared by pointer.
  // Sorting by latitude is what lets regionItems use binary search.
  if (map != geoItemsSource_) {
    geoItemsSorted_.clear();
    if (map) {
      for (const VaultItem& item : *map)
        if (usablePlaceItem(item, level().mode())) geoItemsSorted_.push_back(item);
    }
    std::stable_sort(geoItemsSorted_.begin(), geoItemsSorted_.end(),
                     [](const VaultItem& a, const VaultItem& b) { return a.latE6 < b.latE6; });
    geoItemsSource_ = map;
  }
  return geoItemsSorted_;
}

std::vector<VaultItem> GalleryPlaceSearch::regionItems(const GeoCatalogMap& map, const GeoBox& box) {
  const std::vector<VaultItem>& sorted = geoItems(map);
  // Cuts out the latitude band with both limits included: for latitudes 10, 20, 20, 30 and a box
  // from 20 to 30, lo is the first 20 and hi the end. Longitude is then checked item by item.
  const auto lo = std::partition_point(sorted.begin(), sorted.end(),
                                       [&](const VaultItem& item) { return item.latE6 < box.latMin; });
  const auto hi =
      std::partition_point(lo, sorted.end(), [&](const VaultItem& item) { return item.latE6 <= box.latMax; });
  if (lo >= hi) return {};
  return itemsInRegion(std::vector<VaultItem>(lo, hi), box, std::nullopt, level().mode());
}

std::vector<VaultItem> GalleryPlaceSearch::itemsInRegion(const std::vector<VaultItem>& items, const GeoBox& box,
                                                         const std::optional<QString>& rest, GalleryMode mode) {
  std::optional<FuzzyQuery> query;
  if (rest) query.emplace(*rest);
  std::vector<VaultItem> kept;
  for (const VaultItem& item : items) {
    if (!usablePlaceItem(item, mode)) continue;
    if (item.latE6 < box.latMin || item.latE6 > box.latMax || item.lonE6 < box.lonMin || item.lonE6 > box.lonMax)
      continue;
    // Items are matched by name against the remaining text; without such text the box alone
    // decides.
    if (query && !query->scoreWithPinyin(item.name)) continue;
    kept.push_back(item);
  }
  return kept;
}

std::pair<std::vector<GeoPlace>, std::vector<VaultItem>> GalleryPlaceSearch::geoResultsForCatalog(
    const GeoCatalogMap& map, const std::vector<GeoPlace>& places, const std::optional<QString>& rest) {
  std::vector<GeoPlace> chips;
  std::vector<VaultItem> items;
  for (const GeoPlace& place : places) {
    std::vector<VaultItem> region = regionItems(map, place.box);
    if (region.empty()) continue;
    // Only the first place with items supplies the list; later ones become chips. If A has no
    // items, B three and C five, the chips are B and C and the items come from B. The remaining
    // text narrows the items but not the chips, so chips can appear over an empty list.
    if (chips.empty()) items = rest ? itemsInRegion(region, place.box, rest, level().mode()) : std::move(region);
    chips.push_back(place);
  }
  return {std::move(chips), std::move(items)};
}

// ---- chips

bool GalleryPlaceSearch::geoSelectionBusy() const { return placeSelection_ && placeSelection_->stillCurrent(); }

std::optional<GeoPlace> GalleryPlaceSearch::loadingPlace() const {
  if (!geoSelectionBusy()) return std::nullopt;
  return placeSelection_->place;
}

void GalleryPlaceSearch::clearChosenPlace() {
  chosenPlace_.reset();
  chosenPlaceItems_.reset();
  searchProjection_.clear();
}

engine::Future<void> GalleryPlaceSearch::applyGeoPlace(const GeoPlace& place) {
  auto task = choosePlace(place);
  return engine::toFuture(std::move(task));
}

QCoro::Task<> GalleryPlaceSearch::choosePlace(GeoPlace place) {
  if (!mounted() || commands_.photoSearch().hasObjectQuery()) co_return;
  const QPointer<GalleryScreen> guard(&level());
  // A newer choice takes over from an earlier one still loading; the earlier one ends without
  // touching the bar.
  const engine::Gen::Token gen = placeSelectionGen_.next();
  auto test = commands_.photoSearch().bar().captureControl();
  placeSelection_ =
      PlaceSelection{gen, [this, gen, test] { return placeSelectionGen_.isCurrent(gen) && test(); }, place};
  std::exception_ptr failure;
  GeoCatalogMap map;
  try {
    auto reading = catalogMap();
    map = co_await reading;
  } catch (...) {
    // Held until the checks below are done, so the failure of an outdated choice stays silent. A
    // current one is rethrown into the future that applyGeoPlace returned.
    failure = std::current_exception();
  }
  if (!guard || !mounted()) co_return;
  // Read before the reset, since the test itself lives in placeSelection_. The reset applies only
  // to this choice's own entry, as a newer one may have replaced it.
  const bool current = placeSelection_ && placeSelection_->gen == gen && placeSelection_->stillCurrent();
  if (placeSelection_ && placeSelection_->gen == gen) placeSelection_.reset();
  if (!current) co_return;
  if (failure) std::rethrow_exception(failure);
  PhotoSearchBar& bar = commands_.photoSearch().bar();
  std::vector<VaultItem> items = map ? regionItems(map, place.box) : std::vector<VaultItem>{};
  if (items.empty()) {
    showVaultSnack(&level(), AppLocalizations::current().searchNoResultsFor(place.name));
    (void)geoAugment(bar.photoSearchInput());
    co_return;
  }
  // A shown description stays and runs again within the place; name results give way to the
  // place's items, and the field keeps only the place's marker.
  const QString last = bar.lastQuery().trimmed();
  // Only a finished content search with a text is kept; one still running has no results to carry
  // over.
  const bool keep = bar.contentResultsShown() && !commands_.photoSearch().searchBusy() && !last.isEmpty();
  const QString kept = keep ? last : QString();
  bar.cancelSearchDebounce();
  // Both generations move on before the bar changes, so searches started without the place cannot
  // deliver their results into it.
  bar.bumpSearchGen();
  bar.bumpPhotoSearchGen();
  if (!keep) {
    bar.setContentResultsShown(false);
    bar.setLastQuery(QString());
    bar.setSearchResults(placeItemList({}));
  }
  chosenPlace_ = place;
  chosenPlaceItems_ = placeItemList(std::move(items));
  searchProjection_.clear();
  bar.showFieldText(kept, true);
  if (bar.levelInteractive()) bar.focusField();
  level().rebuild();
  // Must come after chosenPlace_ is set, so that the repeated search runs within the place.
  if (keep) commands_.photoSearch().searchByText(kept);
}

// ---- after a reload

engine::Future<bool> GalleryPlaceSearch::reconcileGeoSearch(std::function<bool()> isStillValid) {
  auto task = reconcile(std::move(isStillValid));
  return engine::toFuture(std::move(task));
}

// True means the state fits the reloaded catalog or there was nothing to refit. False means the
// catalog could not be read or gave nothing, or the state moved on during the wait.
QCoro::Task<bool> GalleryPlaceSearch::reconcile(std::function<bool()> isStillValid) {
  PhotoSearchBar& bar = commands_.photoSearch().bar();
  if (!mounted() || !bar.photoSearchSession()) co_return true;
  if (!chosenPlace_ && (geoPlaces_.empty() || geoQuery_ != placeKey(bar.lastQuery()))) co_return true;

  const QPointer<GalleryScreen> guard(&level());
  const engine::Gen::Token entry = bar.searchEntryGen();
  const engine::Gen::Token geo = geoGen_.current();
  const engine::Gen::Token selection = placeSelectionGen_.current();
  const bool selectionRunning = geoSelectionBusy();
  const std::optional<QString> rest = geoRest_;
  // Kept only to compare identity after the wait; it is never dereferenced, as the vault may be
  // gone by then.
  const AppVault* vault = level().vault().get();
  const std::optional<GeoPlace> chosen = chosenPlace_;
  const QString query = geoQuery_;
  const auto current = [&, this] {
    if (!guard || !mounted() || (isStillValid && !isStillValid())) return false;
    const PhotoSearchBar& now = commands_.photoSearch().bar();
    if (level().vault().get() != vault || !now.photoSearchSession() || now.searchEntryGen() != entry) return false;
    if (chosenPlace_ != chosen) return false;
    // A typed lookup must still match its generation and the input; a chosen place depends on the
    // selection generation instead.
    if (!chosen) return geoGen_.isCurrent(geo) && geoQuery_ == query && placeKey(now.photoSearchInput()) == query;
    return placeSelectionGen_.isCurrent(selection);
  };

  GeoCatalogMap map;
  bool failed = false;
  try {
    auto reading = catalogMap();
    map = co_await reading;
  } catch (...) {
    failed = true;
  }
  if (failed) {
    if (current()) {
      searchProjection_.clear();
      if (!chosen) {
        // After a failed read the old items are replaced by an empty list, so nothing from before
        // the reload stays on show.
        geoQueryItems_ = placeItemList({});
      } else {
        chosenPlaceItems_ = placeItemList({});
        bar.clearAutomaticNameResults();
        bar.bumpPhotoSearchGen();
      }
      level().rebuild();
      // The message is left out when a selection was or is under way, since that reads the catalog
      // itself and reports its own failure.
      if (!selectionRunning && !geoSelectionBusy() && placeSelectionGen_.isCurrent(selection) && bar.levelInteractive())
        showVaultSnack(&level(), AppLocalizations::current().searchPhotoFailed(), {.tone = VaultFeedbackTone::error});
    }
    co_return false;
  }
  if (!map || !current()) co_return false;

  searchProjection_.clear();
  if (!chosen) {
    // The places are not looked up again. geoPlaces_ also holds those without items, so a chip can
    // appear or vanish with the reloaded catalog.
    auto [chips, items] = geoResultsForCatalog(map, geoPlaces_, rest);
    geoPlaceChips_ = std::move(chips);
    geoQueryItems_ = placeItemList(std::move(items));
    level().rebuild();
    co_return true;
  }
  std::vector<VaultItem> region = regionItems(map, chosen->box);
  QSet<QString> regionIds;
  for (const VaultItem& item : region) regionIds.insert(item.id);
  // Compares sets of ids: {a, b} against {a, c} has equal sizes, but b is missing, so it counts as
  // changed. A renamed item does not. This must run before chosenPlaceItems_ is replaced below.
  bool changed = region.size() != chosenPlaceItems().size();
  for (const VaultItem& item : chosenPlaceItems())
    if (!regionIds.contains(item.id)) changed = true;
  chosenPlaceItems_ = placeItemList(std::move(region));
  bar.clearAutomaticNameResults();
  if (bar.contentResultsShown()) {
    std::vector<VaultItem> kept;
    // Results outside the place drop out; the rest keep their order and take the reloaded version
    // of each item.
    for (const VaultItem& item : placeItemsOf(bar.searchResults()))
      if (regionIds.contains(item.id)) kept.push_back(map->value(item.id, item));
    bar.setSearchResults(placeItemList(std::move(kept)));
  }
  if (changed && commands_.photoSearch().automaticPhotoSearch()) {
    // The query runs again on the place's new items.
    bar.bumpPhotoSearchGen();
    bar.setContentResultsShown(false);
  }
  level().rebuild();
  co_return true;
}

// ---- what the level shows

VaultItemList GalleryPlaceSearch::searchWithGeo() {
  const PhotoSearchBar& bar = commands_.photoSearch().bar();
  VaultItemList results = bar.searchResults();
  if (!results) results = placeItemList({});
  if (chosenPlace_ && bar.photoSearchSession()) {
    // With a query or content results, the results and the place's items both go to the
    // projection. With neither, the place's items are shown as they are.
    if (!bar.lastQuery().isEmpty() || bar.contentResultsShown() || bar.descriptionMode())
      return searchProjection_.select(results, nullptr, chosenPlaceItems_ ? chosenPlaceItems_ : placeItemList({}));
    return chosenPlaceItems_ ? chosenPlaceItems_ : placeItemList({});
  }
  if (!bar.descriptionMode()) {
    // Content results from a search outside automatic mode are returned unchanged, without place
    // items.
    if (bar.contentResultsShown() && !commands_.photoSearch().automaticPhotoSearch()) return results;
    // Compared with the last query that ran, not the current input, so places found for another
    // text are not mixed into these results.
    if (bar.photoSearchSession() && !geoQuery_.isEmpty() && geoQuery_ == placeKey(bar.lastQuery()) && geoQueryItems_)
      return searchProjection_.select(results, geoQueryItems_);
  }
  return results;
}

}  // namespace orlimar
