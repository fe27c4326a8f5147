#pragma once

// Optimising the photos already in the vault, in two passes over one batch.
// The analysis walks the whole media catalog (hidden items excluded),
// decides for every item whether it may be optimised and re-encodes each
// candidate once to learn whether it shrinks; it keeps a plan per photo (its
// source digest and the saving), never the encoded bytes. The apply pass
// reads and re-encodes every planned photo again, checks that the bytes it
// read are still the analysed source and that the optimiser's digests match
// the bytes it read and the bytes it got, and hands the optimised bytes to
// the vault core, which replaces the content and keeps the original as a
// recoverable backup. The backups are discarded later, only after a proof
// (photo_replacement.h, photo_backup_verification.h).
//
//   auto batch = std::make_shared<PhotoOptimizationBatch>(vault, quality, extras, shouldStop, onProgress);
//   co_await batch->analyze();
//   if (batch->complete() && !batch->plans().empty()) co_await batch->apply();
//
// UI thread only. Make it with std::make_shared; a running pass keeps it.

#include "engine/async/future.h"
#include "optimization/photo_optimization.h"
#include "optimization/optimized_import_index.h"
#include "settings/settings_values.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace orlimar {

class AppVault;

// One photo the analysis found worth optimising.
struct PhotoOptimizationPlan {
  QString id;
  QString sourceHash;  // the optimiser's digest of the analysed bytes
  qint64 size = 0;     // stored size as the catalog reported it
  qint64 saving = 0;   // size minus the analysed optimised length
  friend bool operator==(const PhotoOptimizationPlan&, const PhotoOptimizationPlan&) = default;
};

class PhotoOptimizationBatch final : public std::enable_shared_from_this<PhotoOptimizationBatch> {
 public:
  // Told after each replacement with the id the optimised photo now stands
  // under; its failure is ignored.
  using OnReplaced =
      std::function<engine::Future<void>(QString newId, PhotoOptimizationPlan plan, PhotoOptimizationResult result)>;

  static constexpr qint64 kMinSize = PhotoOptimization::kMinBytes;
  static constexpr qint64 kMaxSize = PhotoOptimization::kMaxBytes;
  static constexpr int kMaxPlans = 50000;
  static constexpr int kPageSize = 64;

  PhotoOptimizationBatch(std::shared_ptr<AppVault> vault, PhotoQuality quality, bool allowCameraExtras,
                         std::function<bool()> shouldStop, std::function<void()> onProgress,
                         OnReplaced onReplaced = {});

  // Fills plans, the analysis report, total, analyzed and complete. Fails
  // only when the kept originals or the catalog cannot be read.
  engine::Future<void> analyze();
  // Replaces the planned photos (only after a complete analysis). Never
  // fails for one photo.
  engine::Future<void> apply();

  const std::vector<PhotoOptimizationPlan>& plans() const { return plans_; }
  const PhotoOptimizationReport& analysisReport() const { return analysisReport_; }
  const PhotoOptimizationReport& applyReport() const { return applyReport_; }
  // Ids the vault returned for replaced photos, in order, each once.
  const std::vector<QString>& replacedIds() const { return replacedIds_; }
  int total() const { return total_; }
  int analyzed() const { return analyzed_; }
  int applied() const { return applied_; }
  bool complete() const { return complete_; }
  qint64 potentialSaving() const;

 private:
  struct Passes;

  std::shared_ptr<AppVault> vault_;
  PhotoQuality quality_;
  bool allowCameraExtras_;
  std::function<bool()> shouldStop_;
  std::function<void()> onProgress_;
  OnReplaced onReplaced_;
  QSet<QString> keptIds_;
  std::vector<PhotoOptimizationPlan> plans_;
  PhotoOptimizationReport analysisReport_;
  PhotoOptimizationReport applyReport_;
  std::vector<QString> replacedIds_;
  int total_ = 0;
  int analyzed_ = 0;
  int applied_ = 0;
  bool complete_ = false;
};

}  // namespace orlimar
