#pragma once

// Filling in missing geotags from the items' own metadata: the head of each photo or video that
// has no location is decrypted through ranged reads, its EXIF GPS position or ISO 6709 location
// parsed, and the positions found written to the catalog in batches of 32.
//
//   auto result = co_await runGeoBackfill(page, vault, /*hiddenMode=*/0, [this] { return alive(); });
//
// The walk covers only the items the caller's hidden mode shows, so a run started while hidden
// items are concealed neither reads nor counts them. UI thread only.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "map/map_datum.h"
#include "vault/bridge/bridge_records.h"

namespace orlimar {

class AppVault;
class AppLocalizations;

// The bytes [start, end) of one object, in chunks of 256 KiB of which the 16 most recently used are
// kept; concurrent reads of one chunk share one source read.
class CachedRangeReader {
 public:
  using Source = std::function<engine::Future<QByteArray>(qint64 start, qint64 end)>;
  static constexpr qint64 kChunkSize = 262144;
  static constexpr int kChunkLimit = 16;

  // std::invalid_argument for a negative size.
  CachedRangeReader(Source source, qint64 size);

  // The bytes [start, end) clamped to [0, size]; fails with the source's failure, or when the
  // source answers more than it was asked for.
  engine::Future<QByteArray> read(qint64 start, qint64 end);
  qint64 size() const { return state_->size; }

  struct State {
    Source source;
    qint64 size = 0;
    QList<qint64> order;  // cached chunk indices, oldest first
    QHash<qint64, QByteArray> chunks;
    QHash<qint64, engine::Future<QByteArray>> inFlight;
  };

 private:
  std::shared_ptr<State> state_;
};

// The location an item's own metadata records, in WGS-84 micro-degrees; (kNoLatitude,
// kNoLatitude) when none was found or the item could not be read.
engine::Future<MicroDegrees> vaultGeoForItem(std::shared_ptr<AppVault> vault, VaultItem item);

struct GeoBackfillCounts {
  qint64 scanned = 0;
  qint64 hit = 0;
  bool failed = false;
};

struct GeoBackfillResult {
  bool cancelled = false;
  bool failed = false;
  qint64 hit = 0;
  qint64 scanned = 0;
  bool operator==(const GeoBackfillResult&) const = default;
};

inline constexpr int kGeoBatchSize = 32;

// Walks the photos and videos that hiddenMode shows (0 without hidden items, 1 with them, 2 hidden
// only), reads the location of each one without, and writes what it finds in batches. A batch that
// is not stored stops the walk; nothing more is written after it.
engine::Future<GeoBackfillCounts> backfillGeo(
    std::shared_ptr<AppVault> vault, int hiddenMode, std::function<bool()> isCancelled,
    std::function<void(qint64 done, qint64 total)> onProgress,
    std::function<engine::Future<MicroDegrees>(const VaultItem&)> locate = {});

QString geoBackfillMessage(const AppLocalizations& texts, const GeoBackfillResult& result);

// The whole flow from a page: confirmation, the progress dialog that can be stopped, and the
// outcome as a snack bar. None when nothing ran (the page went, a run for this vault is on, or the
// user declined).
engine::Future<std::optional<GeoBackfillResult>> runGeoBackfill(QWidget* context, std::shared_ptr<AppVault> vault,
                                                                int hiddenMode, std::function<bool()> isCurrent = {});

}  // namespace orlimar
