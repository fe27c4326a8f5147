#pragma once

// What an import needs of the media optimisation: re-encoding photos with
// the counts of one run, compressing imported videos, and the index that
// remembers which source an optimised item came from. The optimisation room
// installs the hooks at start-up; without them photos under an optimising
// policy are kept as "unsupported" and videos are imported unchanged.
//
// Whether photos can be optimised at all is the PhotoOptimizationProbe the
// screens are served (import_options_dialog.h; the options dialog asks the
// same).
//
// UI thread only.

#include "engine/async/future.h"
#include "settings/settings_values.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class AppVault;

// Photos outside these byte counts are kept as "limits" without reading them.
inline constexpr qint64 kImportPhotoMinBytes = 131072;
inline constexpr qint64 kImportPhotoMaxBytes = 25165824;
// Videos larger than this are imported unchanged.
inline constexpr qint64 kImportVideoMaxBytes = qint64(512) << 20;

// The answer of the photo optimiser for one photo.
struct ImportPhotoResult {
  QString reason;      // the reason's value name: "optimized", "limits", "unsupported", "failed", ...
  QByteArray bytes;    // only for "optimized"
  QString sourceHash;  // SHA-256 hex of the bytes given, only for "optimized"
  QString resultHash;  // SHA-256 hex of bytes, only for "optimized"
};

// The photo counts of one run.
class ImportPhotoReport {
 public:
  virtual ~ImportPhotoReport() = default;
  // One photo kept unchanged for reason (a value name).
  virtual void keep(const QString& reason) = 0;
  // One photo stored optimised; throws "Invalid optimization sizes" unless
  // 0 < stored < original (the report is then unchanged).
  virtual void recordOptimized(qint64 original, qint64 stored) = 0;
  virtual int optimized() const = 0;
  virtual qint64 savedBytes() const = 0;
  // "Optimized photos: <original> → <optimised>" when the size sums are
  // consistent, else empty.
  virtual QString sizesText() const = 0;
  // "<reason text>: <count>" per kept reason, the first counted first.
  virtual QStringList keptTexts() const = 0;
  // What the settings store as the last report.
  virtual QJsonObject toJson() const = 0;
};

// Cancels one video compression; cancel() notifies once.
class ImportVideoCancel final : public QObject {
  Q_OBJECT

 public:
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    emit cancelled();
  }
  bool isCancelled() const { return cancelled_; }

 signals:
  void cancelled();

 private:
  bool cancelled_ = false;
};

// An optimised item of the vault: what it was imported from and what it holds.
struct ImportSourceRecord {
  QString sourceHash;
  qint64 sourceSize = 0;
  QString storedHash;
  qint64 storedSize = 0;
};

struct ImportOptimizationHooks {
  std::function<bool(const QString& name)> photoSupportsName;
  std::function<engine::Future<ImportPhotoResult>(QByteArray bytes, bool allowCameraExtras, PhotoQuality quality)>
      optimizePhoto;
  std::function<std::unique_ptr<ImportPhotoReport>()> newPhotoReport;

  std::function<bool(const QString& name)> videoSupportsName;
  // The compressed bytes (MP4), or none: declined, failed, cancelled or no
  // longer allowed. allowed is asked at every checkpoint.
  std::function<engine::Future<std::optional<QByteArray>>(
      std::function<bool()> allowed, std::shared_ptr<ImportVideoCancel> cancel, QString path, qint64 size)>
      compressVideo;

  // Records that id holds an optimised copy (skipped once generation moved on).
  std::function<engine::Future<void>(std::shared_ptr<AppVault> vault, QString id, ImportSourceRecord record,
                                     quint64 generation)>
      rememberSource;
  // The index of this vault (loaded once per import generation): item id to
  // record. De-duplication counts an entry while the item still holds the
  // stored bytes, so the same source imported again is a duplicate.
  std::function<engine::Future<QHash<QString, ImportSourceRecord>>(std::shared_ptr<AppVault> vault)> optimizedSources;
  // Stores the index when it changed; never fails.
  std::function<engine::Future<void>(std::shared_ptr<AppVault> vault, quint64 generation)> saveSources;
};
ImportOptimizationHooks& importOptimizationHooks();

}  // namespace orlimar
