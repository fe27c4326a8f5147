#pragma once

// Smaller MP4 copies of one video at a time, made by the runner's video
// compression service over "orlimar/video_compression". The runner reads the
// source through a URL (the vault's media proxy, or a file URL at import)
// and answers with the candidate in memory; this side decides whether a job
// may start, queues jobs strictly one after another, relays progress and
// cancellation, and accepts a candidate only under a fixed rule. A result
// whose reason is not optimized never carries bytes.
//
//   auto cancel = std::make_shared<VideoCompressionCancellation>();
//   VideoCompressionRequest request{.allowed = [] { return true; }, .cancellation = cancel,
//                                   .openSource = ..., .releaseSource = ..., .sourceBytes = size};
//   VideoCompressionResult r = co_await VideoCompressor::shared().optimize(std::move(request));
//
// UI thread only.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "engine/channels/binary_messenger.h"
#include "settings/settings_values.h"

namespace orlimar {

namespace engine {
class MethodChannel;
}

// The runner names these with the same words ("protected" for
// protectedContent).
enum class VideoCompressionReason {
  optimized,
  noSavings,
  protectedContent,
  unsupported,
  limits,
  verification,
  failed,
  cancelled
};
enum class VideoCompressionStage { encoding, verification };

QString videoCompressionReasonName(VideoCompressionReason reason);
std::optional<VideoCompressionReason> videoCompressionReasonFromName(const QString& name);

struct VideoCompressionResult {
  VideoCompressionReason reason = VideoCompressionReason::failed;
  std::optional<QByteArray> bytes;  // only with reason optimized
  int width = 0;
  int height = 0;
  double seconds = 0.0;

  static VideoCompressionResult of(VideoCompressionReason reason) { return {.reason = reason}; }
};

// The stop flag of one job; the caller creates it, keeps it and drops it
// after the job.
class VideoCompressionCancellation final : public QObject {
  Q_OBJECT

 public:
  bool cancelled() const { return cancelled_; }
  // Sets the flag and notifies, once.
  void cancel();

 signals:
  void changed();

 private:
  bool cancelled_ = false;
};

using VideoCompressionProgress = std::function<void(VideoCompressionStage stage, double fraction)>;

// The runner's side as the compressor uses it.
class VideoCompressionBackend {
 public:
  virtual ~VideoCompressionBackend() = default;
  // Never fails: false on any error.
  virtual engine::Future<bool> available() = 0;
  // Never fails: an error gives a failed result.
  virtual engine::Future<VideoCompressionResult> run(const QString& jobId, VideoCompressionProgress progress,
                                                     PhotoQuality quality, qint64 sourceBytes, const QString& url) = 0;
  // Asks the runner to stop the job; errors are ignored.
  virtual void cancel(const QString& jobId) = 0;
};

// The backend over the method channel; answers the runner's "progress"
// calls for the jobs it has outstanding.
class ChannelVideoCompressionBackend final : public VideoCompressionBackend {
 public:
  explicit ChannelVideoCompressionBackend(engine::BinaryMessenger& messenger = engine::BinaryMessenger::app());
  ~ChannelVideoCompressionBackend() override;

  engine::Future<bool> available() override;
  engine::Future<VideoCompressionResult> run(const QString& jobId, VideoCompressionProgress progress,
                                             PhotoQuality quality, qint64 sourceBytes, const QString& url) override;
  void cancel(const QString& jobId) override;

  // Jobs with an outstanding call (tests).
  int registeredJobs() const { return int(progress_->size()); }

 private:
  using Callbacks = QHash<QString, VideoCompressionProgress>;
  std::unique_ptr<engine::MethodChannel> channel_;
  std::shared_ptr<Callbacks> progress_ = std::make_shared<Callbacks>();
};

struct VideoCompressionRequest {
  // Polled between steps; false stops the job with cancelled.
  std::function<bool()> allowed;
  std::shared_ptr<VideoCompressionCancellation> cancellation;
  // Gives the source URL; asked at most once, after the runner said it is
  // available.
  std::function<engine::Future<QString>()> openSource;
  // Awaited exactly once with the URL on every exit after it was obtained;
  // its errors are ignored.
  std::function<engine::Future<void>(const QString& url)> releaseSource;
  qint64 sourceBytes = 0;
  PhotoQuality quality = PhotoQuality::balanced;
  VideoCompressionProgress onProgress;  // optional
};

class VideoCompressor {
 public:
  static constexpr qint64 kMaxSourceBytes = 536870912;  // 512 MiB
  static constexpr qint64 kMaxResultBytes = 67108864;   // 64 MiB
  static constexpr qint64 kMinSavingBytes = 65536;
  static constexpr double kMaxSeconds = 120.0;

  explicit VideoCompressor(std::shared_ptr<VideoCompressionBackend> backend);

  // The process's compressor over the app's channel end.
  static VideoCompressor& shared();

  // Runs after every job queued before it; never fails.
  engine::Future<VideoCompressionResult> optimize(VideoCompressionRequest request);
  // optimize at balanced quality on a local file, read through its file URL.
  engine::Future<VideoCompressionResult> optimizeImportedFile(
      std::function<bool()> allowed, std::shared_ptr<VideoCompressionCancellation> cancellation, const QString& path,
      qint64 sourceBytes);
  engine::Future<bool> available();

  // Names whose extension (after a last dot that is not the first
  // character) is mp4, mov or m4v, in any case.
  static bool supportsImportName(const QString& name);

 private:
  struct Queue {
    std::optional<engine::Future<void>> settled;
  };
  std::shared_ptr<VideoCompressionBackend> backend_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace orlimar
