#pragma once

// What photo optimisation did, in two small records.
//
// The optimised-source index: for each vault item stored as an optimised
// copy, the source it came from, so that importing that source again is a
// duplicate although the vault holds other bytes. Kept inside the vault as
// the named blob "optimized_import_sources_v1", loaded once per import
// generation and written only when something changed.
//
//   OptimizedSourceIndex& index = optimizedSources();
//   const quint64 generation = currentImportGeneration();
//   const OptimizedSourceEntry entry{sourceHash, sourceSize, storedHash, storedSize};
//   co_await index.remember(vault, itemId, entry, generation);
//   co_await index.save(vault, generation);
//
// Work captured under an older import generation (the vault was closed,
// locked or switched since) changes nothing; the index forgets everything the
// first time it is used after the generation moved on.
//
// The optimisation report: how many photos one run optimised, the bytes that
// saved, and why the others were kept; stored as JSON in the settings.

#include "engine/async/future.h"
#include "optimization/photo_optimization.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

class AppLocalizations;
class AppVault;

struct OptimizedSourceEntry {
  QString sourceHash;  // SHA-256 of the imported source, 64 lower-case hex digits
  qint64 sourceSize = 0;
  QString storedHash;  // SHA-256 of the bytes stored for the item
  qint64 storedSize = 0;
  bool operator==(const OptimizedSourceEntry&) const = default;
};

// Item id and entry, oldest first.
using OptimizedSourceEntries = std::vector<std::pair<QString, OptimizedSourceEntry>>;

class OptimizedSourceIndex {
 public:
  static const QString kBlobName;  // "optimized_import_sources_v1"
  static constexpr int kMaxEntries = 50000;
  static constexpr qsizetype kMaxBlobBytes = 16777216;

  // generation answers the current import generation.
  explicit OptimizedSourceIndex(std::function<quint64()> generation);
  ~OptimizedSourceIndex();
  OptimizedSourceIndex(const OptimizedSourceIndex&) = delete;
  OptimizedSourceIndex& operator=(const OptimizedSourceIndex&) = delete;

  // The load of the current generation, started by the first call; never fails.
  engine::Future<void> load(std::shared_ptr<AppVault> vault);
  // Records that itemId holds the optimised copy entry describes.
  engine::Future<void> remember(std::shared_ptr<AppVault> vault, QString itemId, OptimizedSourceEntry entry,
                                quint64 generation);
  // Writes the index when it changed; completes when this save has run. Saves
  // run one after another. Never fails; a failed write is tried again by the
  // next save.
  engine::Future<void> save(std::shared_ptr<AppVault> vault, quint64 generation);
  // Forgets everything in memory.
  void reset();

  // The entry of itemId (read after awaiting load).
  std::optional<OptimizedSourceEntry> find(const QString& itemId);
  OptimizedSourceEntries entries();
  bool isDirty() const { return dirty_; }

 private:
  void followGeneration();
  void set(const QString& id, OptimizedSourceEntry entry);

  std::function<quint64()> generation_;
  quint64 stateGeneration_ = 0;
  std::list<std::pair<QString, OptimizedSourceEntry>> order_;
  QHash<QString, std::list<std::pair<QString, OptimizedSourceEntry>>::iterator> positions_;
  std::optional<engine::Future<void>> load_;
  engine::Future<void> saving_;
  bool dirty_ = false;
};

// The blob's text: one JSON object, a member per entry in order, each
// [sourceSize, sourceHash, storedSize, storedHash].
QByteArray encodeOptimizedSources(const OptimizedSourceEntries& entries);
// The well-formed members of a blob; none when the blob is not a JSON object
// or has more than kMaxEntries members.
std::optional<OptimizedSourceEntries> decodeOptimizedSources(const QByteArray& blob);

// The application's index, following currentImportGeneration().
OptimizedSourceIndex& optimizedSources();

// The photo optimisation of one run.
class PhotoOptimizationReport {
 public:
  qint64 optimized = 0;
  qint64 savedBytes = 0;
  qint64 originalBytes = 0;
  qint64 optimizedBytes = 0;
  qint64 sizedCount = 0;
  // Photos kept unchanged, by reason, in the order first kept.
  std::vector<std::pair<PhotoOptimizationReason, qint64>> kept;

  void keep(PhotoOptimizationReason reason);
  // Throws std::invalid_argument "Invalid optimization sizes" unless
  // 0 < optimizedSize < originalSize.
  void recordOptimized(qint64 originalSize, qint64 optimizedSize);
  qint64 keptCount() const;
  // optimized > 0, every optimised photo counted in the sums, and the sums agree.
  bool sizesConsistent() const;

  QJsonObject toJson() const;
  static std::optional<PhotoOptimizationReport> fromJson(const QJsonValue& value);

  bool operator==(const PhotoOptimizationReport&) const = default;
};

// "Optimized N; kept K originals; saved S."
QString photoOptimizationSummary(const PhotoOptimizationReport& report, const AppLocalizations& texts);
// "Optimized photos: A → B" (only for consistent size sums).
QString photoOptimizationSizes(const PhotoOptimizationReport& report, const AppLocalizations& texts);
// Why a photo was kept, for the report.
QString photoKeepReason(PhotoOptimizationReason reason, const AppLocalizations& texts);

}  // namespace orlimar
