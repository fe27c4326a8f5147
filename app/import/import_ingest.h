#pragma once

// The writing stages of an import run: files given by path go to the vault
// core in batches of 20 (the core reads and encrypts them itself, off the UI
// thread), live photos in batches of at most 20 pairs and kLiveBatchBytes.
// Each stage reads the origin time and place first, keeps the run's counters
// (a source counts as imported once the core confirms its id, as failed
// when its write was attempted and not confirmed, else it stays
// remaining), moves the progress line and queues the thumbnail and preview
// jobs of what was written on the level. Names from outside are cleaned
// (cleanOutsideName). Source files are only read.

#include "engine/async/future.h"
#include "import/import_driver.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

class LibraryLevel;

// What a stage needs of the run it belongs to.
class IngestFlow {
 public:
  virtual ~IngestFlow() = default;
  // The level is mounted and the import generation unchanged.
  virtual bool current() const = 0;
  // The run was stopped (or is no longer current); asks the caller's test.
  virtual bool stopped() = 0;
  // The stage text of the progress line.
  virtual void stage(const QString& text) = 0;
  // The progress bar, 0..1.
  virtual void progress(double value) = 0;
  virtual LibraryLevel* level() const = 0;
  virtual ImportRun& run() const = 0;
  // The folder written into (empty: the root).
  virtual QString parentId() const = 0;
};

struct IngestOptions {
  ImportOrigin origin = ImportOrigin::files;
  std::optional<std::pair<qint32, qint32>> fallbackGeo;
};

// Paths per core call, and the bytes of live photos held for one call.
inline constexpr int kIngestBatch = 20;
inline constexpr qint64 kLiveBatchBytes = qint64(256) << 20;

// Writes paths, filling the progress bar from start to start + share.
// Completes with the number of failed sources.
engine::Future<int> ingestPaths(IngestFlow& flow, QStringList paths, IngestOptions options, double start, double share);
// Writes live photos (photo and motion files read whole, in batches capped
// by kLiveBatchBytes). Completes with the number of failed live photos.
engine::Future<int> ingestLives(IngestFlow& flow, std::vector<PickedLive> lives, IngestOptions options, double start,
                                double share);

// The live photos of lives as the batches they are written in: consecutive
// runs of at most kIngestBatch entries whose sizes add up to at most
// maxBytes (a single larger entry makes a batch of its own). Answers the
// end index of each batch.
std::vector<int> liveBatchEnds(const std::vector<qint64>& sizes, qint64 maxBytes = kLiveBatchBytes);

}  // namespace orlimar
