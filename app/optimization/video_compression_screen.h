#pragma once

// The page that makes a smaller MP4 copy of one vault video and lets the
// user export it through the share sheet; the video in the vault never
// changes. The media viewer opens it through its compressVideo hook
// (installVideoCompression), by way of openMediaCompression.
//
// Every asynchronous continuation checks the page's generation, raised on
// each start and each retirement (close, app leaving the foreground,
// disposal): a run that was abandoned is cancelled in the runner and its
// late result and progress are ignored.
//
// UI thread only.

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/platform/keep_awake.h"
#include "optimization/media_compression_page.h"
#include "optimization/media_compression_route.h"
#include "optimization/video_compression.h"
#include "settings/settings_values.h"

namespace orlimar {

class AppVault;
struct VaultItem;

struct VideoCompressionPageConfig {
  std::function<engine::Future<QString>()> openSource;
  std::function<engine::Future<void>(const QString& url)> releaseSource;
  qint64 sourceBytes = 0;
  QString name;
  std::function<bool()> allowed;
  std::optional<QByteArray> thumbnail;
  // Where the work goes and how the copy leaves; none: the shared
  // compressor and shareBytes.
  VideoCompressor* compressor = nullptr;
  MediaCompressionShare share;
};

class VideoCompressionPage final : public MediaCompressionPage<VideoCompressionResult> {
  Q_OBJECT

 public:
  explicit VideoCompressionPage(VideoCompressionPageConfig config, QWidget* parent = nullptr);
  ~VideoCompressionPage() override;

  // Opens the page for item (a video) of vault through the guarded opener;
  // completes when the page has left.
  static engine::Future<void> open(QWidget* context, const VaultItem& item, std::optional<QByteArray> thumbnail,
                                   std::function<bool()> stillCurrent, std::shared_ptr<AppVault> vault);

  // The export's file name: name without its last extension, then ".mp4".
  static QString exportFileName(const QString& name);

  // State, for tests.
  int generation() const { return generation_; }

  void start() override;
  void closePage();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> runStart();
  void retire();
  void lifecycleChanged();
  void refresh() override;
  QString reasonText(VideoCompressionReason reason) const;

  VideoCompressionPageConfig config_;
  std::shared_ptr<VideoCompressionCancellation> cancellation_;
  std::optional<std::pair<VideoCompressionStage, double>> progress_;
  bool routeWatched_ = false;

  engine::Subscription lifecycleSub_;
  engine::Subscription themeSub_;
};

// Fills the viewer's compressVideo hook with this page.
void installVideoCompression();

}  // namespace orlimar
