#pragma once

// PDF compression: a smaller copy of a PDF held in memory, made by
// re-encoding its ordinary embedded JPEG images one by one with the photo
// optimiser. The native core's compression session parses and rewrites the
// file; this side decides which images are replaced and accepts the copy
// only when it saves enough, starts like a PDF and passes the candidate
// validation below (same pages, geometry, text and links, and rendered pixels
// within the quality's PSNR threshold). The original bytes are never changed.
// One job runs at a time. UI thread only, except pdfPagePixelsMatch.

#include "engine/async/future.h"
#include "optimization/photo_optimization.h"
#include "settings/settings_values.h"

#include <QByteArray>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orlimar {

class PdfCompressionSession;

// The order is the enum index and decides the worst reason of a job.
enum class PdfCompressionReason {
  optimized,
  noSavings,
  protected_,
  unsupported,
  limits,
  verification,
  failed,
  cancelled
};

enum class PdfCompressionStage { images, verification };

// Only an `optimized` result carries bytes (the compressed copy).
struct PdfCompressionResult {
  PdfCompressionReason reason = PdfCompressionReason::failed;
  std::optional<QByteArray> bytes;
  int replaced = 0;

  bool exportable() const { return reason == PdfCompressionReason::optimized && bytes.has_value(); }
  static PdfCompressionResult of(PdfCompressionReason reason) { return {reason, std::nullopt, 0}; }
};

// A session that is not ready; carries the reason of its status.
class PdfCompressionException : public std::runtime_error {
 public:
  explicit PdfCompressionException(PdfCompressionReason reason);
  PdfCompressionReason reason() const noexcept { return reason_; }

 private:
  PdfCompressionReason reason_;
};

// One embedded image a job offers for replacement.
struct PdfJobImage {
  std::uint32_t objectNumber = 0;
  std::uint16_t generation = 0;
  QByteArray bytes;  // the encoded JPEG
};

// What PdfCompressor drives: one open document.
class PdfCompressionJob {
 public:
  virtual ~PdfCompressionJob() = default;
  // The number of offered images; a session that is not ready raises
  // PdfCompressionException.
  virtual engine::Future<int> imageCount() = 0;
  virtual engine::Future<std::optional<PdfJobImage>> image(int index) = 0;
  virtual engine::Future<void> replaceImage(QByteArray bytes, std::uint32_t objectNumber, std::uint16_t generation,
                                            QString sourceHash) = 0;
  virtual engine::Future<PdfCompressionResult> finish() = 0;
  virtual engine::Future<void> release() = 0;
};

// The job over the native core's compression session. Holds the session's
// one reference and gives it up after release, also when release fails.
class NativePdfJob final : public PdfCompressionJob {
 public:
  explicit NativePdfJob(std::shared_ptr<PdfCompressionSession> session);
  ~NativePdfJob() override;

  static engine::Future<std::shared_ptr<PdfCompressionJob>> open(const QByteArray& bytes);

  engine::Future<int> imageCount() override;
  engine::Future<std::optional<PdfJobImage>> image(int index) override;
  engine::Future<void> replaceImage(QByteArray bytes, std::uint32_t objectNumber, std::uint16_t generation,
                                    QString sourceHash) override;
  engine::Future<PdfCompressionResult> finish() override;
  engine::Future<void> release() override;

 private:
  std::shared_ptr<PdfCompressionSession> session_;
};

using PdfCompressionAllowed = std::function<bool()>;
using PdfCompressionProgress = std::function<void(PdfCompressionStage stage, int done, int total)>;

class PdfCompressor {
 public:
  static constexpr qsizetype kMinBytes = 128 * 1024;
  static constexpr qsizetype kMaxBytes = 16 * 1024 * 1024;
  static constexpr int kMaxImages = 128;

  using Open = std::function<engine::Future<std::shared_ptr<PdfCompressionJob>>(const QByteArray& bytes)>;
  using Photo = std::function<engine::Future<PhotoOptimizationResult>(const QByteArray& bytes, PhotoQuality quality)>;
  using Validate =
      std::function<engine::Future<bool>(const QByteArray& original, const QByteArray& candidate, PhotoQuality quality,
                                         PdfCompressionAllowed allowed, PdfCompressionProgress onProgress)>;

  PdfCompressor(Open open, Photo photo, Validate validate);

  // The application's compressor: the native session, the photo optimiser
  // without camera extras, and validatePdfCandidate.
  static PdfCompressor& shared();

  // Never fails: every outcome is a reason. `allowed` is polled between
  // steps; false ends the job as cancelled.
  engine::Future<PdfCompressionResult> optimize(QByteArray bytes, PdfCompressionAllowed allowed,
                                                PdfCompressionProgress onProgress, PhotoQuality quality);

  struct Queue;  // the settled marker of the most recently queued job

 private:
  Open open_;
  Photo photo_;
  Validate validate_;
  std::shared_ptr<Queue> queue_;
};

// ---- candidate validation ----

// The PSNR (dB) the rendered pages must reach: 38, 35 or 32.
double pdfPixelThreshold(PhotoQuality quality);

// The pixel size both pages of a pair are rendered at, from the original
// page's size in points: at most 1536 on the long side and twice the size.
QSize pdfRenderSize(QSizeF points);

// Two renderings of one page, 4 bytes a pixel (the fourth is alpha).
struct PdfPixelComparison {
  QByteArray original;
  QByteArray candidate;
  double thresholdDb = 0;
};

// True when the alpha bytes agree exactly and the colour channels reach
// thresholdDb of PSNR. Pure; runs on a worker thread.
bool pdfPagePixelsMatch(const PdfPixelComparison& pair);

// Whether candidate may stand in for original: 1 to 40 pages, the same page
// sizes (within 0.001 point), rotations, texts and link annotations, and
// rendered pixels within the quality's threshold. Pages are compared one
// after another; the pixel comparison of each runs on a worker thread.
// False as soon as `allowed` turns false. A document that cannot be opened,
// loaded or rendered fails the future.
engine::Future<bool> validatePdfCandidate(QByteArray original, QByteArray candidate, PhotoQuality quality,
                                          PdfCompressionAllowed allowed, PdfCompressionProgress onProgress);

}  // namespace orlimar
