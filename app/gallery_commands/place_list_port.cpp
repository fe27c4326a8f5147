/*
 * Looks up places through an installable channel and keeps a shared snapshot of the vault's
 * catalog items by id. A place lookup is bounded in time, and its answer is checked entry by
 * entry, so bad data or a failure ends as fewer or no places. The snapshot serves a cached map,
 * joins a read in flight or starts a new one, in that order. A generation number ties each read to
 * the state it began with, so a superseded read can finish without touching newer results.
 */
#include "gallery_commands/place_list_port.h"

#include "engine/async/combinators.h"
#include "gallery_commands/geo_candidate_keys.h"
#include "vault/catalog_pages.h"

#include <QVariantList>
#include <QVariantMap>

#include <QCoro/QCoroTask>

namespace orlimar {

PlaceListHooks& placeListHooks() {
  static PlaceListHooks hooks;
  return hooks;
}

namespace {

// Only whole-number variants count; a double or a numeric string gives none. The value is read as
// 64 bits first, so that 3000000000 is rejected instead of wrapping in 32 bits.
std::optional<int32_t> boundOf(const QVariantMap& map, QStringView key) {
  const auto it = map.constFind(key.toString());
  if (it == map.constEnd()) return std::nullopt;
  switch (it->typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      break;
    default:
      return std::nullopt;
  }
  bool ok = false;
  const qlonglong value = it->toLongLong(&ok);
  if (!ok || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// The text is taken by value because the coroutine outlives the caller's reference. The clock is
// only pointed to and must live until the lookup ends. The channel call sits inside the try, so a
// throw from the call itself also ends as no places.
QCoro::Task<std::vector<GeoPlace>> lookUp(QString text, engine::Clock* clock) {
  const auto& channel = placeListHooks().geocandidates;
  if (!channel) co_return {};
  try {
    auto call = channel(text);
    auto bounded = engine::withTimeout(std::move(call), kGeoLookupTimeout, *clock);
    const QVariant answer = co_await bounded;
    co_return parseGeoCandidates(answer);
  } catch (...) {
    co_return {};
  }
}

}  // namespace

std::vector<GeoPlace> parseGeoCandidates(const QVariant& answer) {
  std::vector<GeoPlace> places;
  if (answer.typeId() != QMetaType::QVariantList) return places;
  const auto& convert = placeListHooks().mapBoundsToWgs84;
  for (const QVariant& element : answer.toList()) {
    if (element.typeId() != QMetaType::QVariantMap) continue;
    const QVariantMap map = element.toMap();
    namespace key = geo_candidate::key;
    const auto name = map.constFind(key::name.toString());
    if (name == map.constEnd() || name->typeId() != QMetaType::QString || name->toString().isEmpty()) continue;
    const auto latMin = boundOf(map, key::latMin);
    const auto latMax = boundOf(map, key::latMax);
    const auto lonMin = boundOf(map, key::lonMin);
    const auto lonMax = boundOf(map, key::lonMax);
    if (!latMin || !latMax || !lonMin || !lonMax) continue;
    // GeoBox lists each maximum before its minimum, the reverse of the reads above. All four are
    // int32_t, so a swapped pair would compile unnoticed.
    GeoBox box{*latMax, *latMin, *lonMax, *lonMin};
    if (convert) box = convert(box);
    GeoPlace place{box, name->toString()};
    // Compared after conversion, by box and name together: two places of the same name with
    // different boxes both stay.
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(std::move(place));
  }
  return places;
}

engine::Future<std::vector<GeoPlace>> geoCandidates(const QString& text, engine::Clock& clock) {
  return engine::toFuture(lookUp(text, &clock));
}

// ---- GeoCatalogSnapshot

struct GeoCatalogSnapshot::State {
  bool disposed = false;
  std::weak_ptr<AppVault> vault;
  // Identifies the vault by address for comparison and is not dereferenced.
  const AppVault* vaultKey = nullptr;
  uint8_t hiddenMode = 0;
  GeoCatalogMap map;
  std::optional<engine::Future<GeoCatalogMap>> inFlight;
  // Raised by every invalidation and every new read. With a read running at 4, invalidate makes it
  // 5 and the next read takes 6, so the first one finds itself stale.
  uint64_t gen = 0;
};

namespace {

// Holds state and vault by value, so both survive the snapshot's destruction during a wait. Items
// gather in a private map that is published only after both walks, so readers never see half a
// catalog.
QCoro::Task<GeoCatalogMap> readCatalog(std::shared_ptr<GeoCatalogSnapshot::State> state,
                                       std::shared_ptr<AppVault> vault, uint8_t hiddenMode, uint64_t gen) {
  auto items = std::make_shared<QHash<QString, VaultItem>>();
  const auto stale = [state, gen] { return state->disposed || state->gen != gen; };
  try {
    // A catalog query reads either the media or the other items: both are walked.
    static constexpr bool kMediaFirst[] = {true, false};
    for (const bool media : kMediaFirst) {
      auto walk = visitVaultCatalogPages(
          vault, media,
          [items](const std::vector<VaultItem>& page, qint64, qint64) {
            for (const VaultItem& item : page) items->insert(item.id, item);
            return engine::makeReadyFuture();
          },
          stale, true, hiddenMode);
      co_await walk;
      if (stale()) break;
    }
  } catch (...) {
    // A stale read must leave inFlight alone, as it may already belong to a newer read. A current
    // one clears it, so the next call tries again instead of getting the old failure.
    if (!stale()) state->inFlight.reset();
    throw;
  }
  if (stale()) co_return GeoCatalogMap{};
  state->map = items;
  state->inFlight.reset();
  co_return GeoCatalogMap(items);
}

}  // namespace

GeoCatalogSnapshot::GeoCatalogSnapshot() : state_(std::make_shared<State>()) {}

GeoCatalogSnapshot::~GeoCatalogSnapshot() { dispose(); }

bool GeoCatalogSnapshot::cached() const { return state_->map != nullptr; }

void GeoCatalogSnapshot::invalidate() {
  state_->map.reset();
  state_->inFlight.reset();
  ++state_->gen;
}

// The generation moves on as well, so a read still running ends with null for those waiting on it.
void GeoCatalogSnapshot::dispose() {
  invalidate();
  state_->disposed = true;
  state_->vault.reset();
  state_->vaultKey = nullptr;
}

engine::Future<GeoCatalogMap> GeoCatalogSnapshot::read(std::shared_ptr<AppVault> vault, uint8_t hiddenMode) {
  const auto state = state_;
  if (state->disposed || !vault) return engine::makeReadyFuture(GeoCatalogMap{});
  if (state->vaultKey != vault.get() || state->hiddenMode != hiddenMode) {
    invalidate();
    state->vault = vault;
    state->vaultKey = vault.get();
    state->hiddenMode = hiddenMode;
  }
  if (state->map) return engine::makeReadyFuture(state->map);
  if (state->inFlight) return *state->inFlight;

  const uint64_t gen = ++state->gen;
  // The read may fail within this call, before inFlight is assigned. Storing that finished future
  // would hand the same failure to every later reader.
  auto reading = engine::toFuture(readCatalog(state, std::move(vault), hiddenMode, gen));
  // A read that ended before its first wait leaves nothing in flight.
  if (!reading.isFinished()) state->inFlight = reading;
  return reading;
}

}  // namespace orlimar
