#pragma once

// The runner's end of "orlimar/video_compression": App asks for one video to
// be compressed in memory, from the media proxy ("optimize") or from a local
// file ("optimizeLocalFile"), and gets one reply map with the reason and, when
// optimised, the bytes. One job runs at a time; progress goes back to App as
// "progress" calls on the same channel; "cancel" stops the job by its id, and
// so do the application being hidden and the application's memory pressure.
//
//   auto video = std::make_shared<VideoCompressionChannel>(channel);
//   channel.setMethodCallHandler([video](engine::MethodCall c) { return video->handle(std::move(c)); });

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "engine/channels/method_channel.h"
#include "engine/channels/value.h"
#include "optimization/video_compression_channel.h"
#include "video/video_job.h"

namespace orlimar::video {

class VideoCompressionChannel : public QObject {
  Q_OBJECT
 public:
  static constexpr int64_t kMaxSourceBytes = 536870912;

  explicit VideoCompressionChannel(const engine::MethodChannel& channel, QObject* parent = nullptr);
  ~VideoCompressionChannel() override;

  QCoro::Task<engine::Value> handle(engine::MethodCall call);

  // System events: both stop the running job, if any (memory pressure comes
  // from the application's source).
  void onMemoryPressure();
  void onApplicationHidden();

  bool busy() const { return current_.has_value(); }

 private:
  struct Job {
    QString id;
    std::shared_ptr<VideoCompressionOperation> operation;
  };
  void cancelCurrent(VideoCompressionReason reason);
  void sendProgress(const std::weak_ptr<VideoCompressionOperation>& job, const QString& id, const QString& stage,
                    double fraction);

  const engine::MethodChannel& channel_;
  QThreadPool queue_;  // one job at a time
  std::optional<Job> current_;
};

}  // namespace orlimar::video
