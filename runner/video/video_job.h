#pragma once

// One compression job: plan the output from the source's facts, transcode to
// H.264 (and AAC) into fragmented MP4 segments held in memory, remux them into
// one progressive MP4, read that back and verify it against the plan and the
// source frames, and report the outcome. Nothing touches the disk.
//
//   auto job = std::make_shared<VideoCompressionOperation>();
//   job->setProgress([](QString stage, double fraction) { ... });  // any thread
//   VideoCompressionOutcome outcome = job->run(source, sourceBytes, quality);  // blocks
//   job->cancel(VideoCompressionReason::cancelled);  // from any thread, any time
//
// The first reason given to cancel() wins and is what the outcome reports.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "video/video_plan.h"
#include "video/video_source.h"

namespace orlimar::video {

struct VideoCompressionOutcome {
  VideoCompressionReason reason = VideoCompressionReason::verification;
  std::optional<QByteArray> bytes;
  int width = 0;
  int height = 0;
  double seconds = 0;
  bool hasAudio = false;
  std::optional<QString> check;
};

// An FFmpeg failure (AVERROR code) with the one it came from, 0 when none.
struct NativeError {
  int code = 0;
  int underlying = 0;
};

// Whether two RGBA thumbnails of the same frame are close enough for the
// quality (peak signal-to-noise ratio over red, green and blue).
bool videoFramesMatch(const QByteArray& a, const QByteArray& b, int quality);

class VideoCompressionOperation : public std::enable_shared_from_this<VideoCompressionOperation> {
 public:
  using Progress = std::function<void(const QString& stage, double fraction)>;
  static constexpr int64_t kMaxSourceBytes = 536870912;
  static constexpr qsizetype kSegmentCap = 67108864;
  static constexpr int kMaxFrames = 7200;

  void setProgress(Progress progress);
  VideoCompressionOutcome run(std::shared_ptr<VideoByteSource> source, int64_t sourceBytes, int quality);
  void cancel(VideoCompressionReason reason);

  // For the stages: the stop reason, and whether work must end now.
  std::optional<VideoCompressionReason> stopReason() const;
  bool shouldStop() const;
  void report(const QString& stage, double fraction);
  void setCheck(const QString& label);
  void setNativeError(int code);

 private:
  void finish();
  VideoCompressionOutcome stopped(VideoCompressionReason reason);

  mutable std::mutex lock_;
  std::optional<VideoCompressionReason> stopped_;
  bool finished_ = false;
  std::shared_ptr<VideoByteSource> source_;
  std::shared_ptr<VideoByteSource> memory_;
  QString verificationCheck_ = QStringLiteral("container");
  std::optional<int> nativeError_;
  Progress progress_;
  std::atomic<bool> stopFlag_{false};
};

}  // namespace orlimar::video
