/*
 * Shows the compression of one vault video, from the choice of quality to the export, and hooks
 * that page into the media viewer. A start launches a coroutine that hands a request to the
 * compressor; progress and the final result come back to the page and are dropped once the run is
 * no longer the current one. Generation, cancellation, progress and result are the shared state:
 * retiring raises the first, fires the second and clears the result, and refresh() then draws the
 * frame from what is left. The frame has to be built before the first refresh.
 */
#include "optimization/video_compression_screen.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

#include <QCoro/QCoroTask>

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "import/share_pipeline.h"
#include "l10n/texts.h"
#include "optimization/media_compression_route.h"
#include "security/app_lifecycle.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/human_format.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "viewer/viewer_actions.h"

namespace orlimar {

namespace {

using VR = VideoCompressionReason;

constexpr int kThumbnailHeight = 160;

// The thumbnail, fitted whole into its height with rounded corners.
class Thumbnail final : public QWidget {
 public:
  explicit Thumbnail(QImage image, QWidget* parent = nullptr) : QWidget(parent), image_(std::move(image)) {
    setFixedHeight(kThumbnailHeight);
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Scales up as well as down: a 320x240 picture in a 400x160 widget becomes about 213x160, and
    // the box starts about 93 pixels from the left.
    const QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF box(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    QPainterPath clip;
    clip.addRoundedRect(box, 12, 12);
    // The clip has to be set before the image is drawn, or the corners stay square.
    p.setClipPath(clip);
    p.drawImage(box, image_);
  }

 private:
  QImage image_;
};

}  // namespace

// ---- the page --------------------------------------------------------------------------------------

VideoCompressionPage::VideoCompressionPage(VideoCompressionPageConfig config, QWidget* parent)
    : MediaCompressionPage(
          {.allowed = config.allowed,
           .share = config.share,
           .fileName = exportFileName(config.name),
           .exportTask = QStringLiteral("optimisation.videoExport")},
          [](const VideoCompressionResult& result) { return result.bytes.has_value(); }, parent),
      config_(std::move(config)) {
  setObjectName(QStringLiteral("videoCompressionPage"));
  const AppLocalizations& t = texts();

  QWidget* top = nullptr;
  if (config_.thumbnail) {
    QImage image;
    // Bytes that do not decode leave top null, and the page is built without a picture.
    if (image.loadFromData(*config_.thumbnail)) {
      top = new Thumbnail(std::move(image));
      top->setObjectName(QStringLiteral("videoCompressThumbnail"));
    }
  }
  frame_ = buildMediaCompressionFrame(
      this, t.videoCompressTitle(), QStringLiteral("video"), quality_, [this](PhotoQuality q) { chooseQuality(q); },
      [this] { closePage(); }, top);
  frame_.notice->setText(t.videoCompressNotice());
  frame_.scope->setText(t.videoCompressScope());
  connectAction([this] { closePage(); });

  // The reported value is ignored here; lifecycleChanged() reads the current state itself.
  lifecycleSub_ =
      AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>&) { lifecycleChanged(); });
  themeSub_ = P::listen([this] { frame_.paint(); });
  refresh();
}

VideoCompressionPage::~VideoCompressionPage() {
  // Marked first, so that what follows already sees a page on its way out. retire() then stops a
  // job that may still be running in the compressor, which outlives the page.
  disposed_ = true;
  lifecycleSub_.cancel();
  retire();
}

engine::Future<void> VideoCompressionPage::open(QWidget* context, const VaultItem& item,
                                                std::optional<QByteArray> thumbnail, std::function<bool()> stillCurrent,
                                                std::shared_ptr<AppVault> vault) {
  if (!vault) return engine::makeReadyFuture();
  const QString id = item.id;
  // A size beyond the signed range is capped instead of turning negative in the cast; it stays far
  // above kMaxSourceBytes.
  const qint64 size = static_cast<qint64>(std::min<quint64>(item.size, quint64(std::numeric_limits<qint64>::max())));
  const QString name = item.name;
  return openMediaCompression(
      context,
      [vault, id, size, name, thumbnail = std::move(thumbnail)](std::function<bool()> allowed) -> QWidget* {
        // Both closures hold the vault by shared pointer, so a job can still release its URL after
        // the page has gone.
        return new VideoCompressionPage(
            {.openSource = [vault, id] { return vault->playUrl(id); },
             .releaseSource = [vault](const QString& url) { return vault->releasePlay(url); },
             .sourceBytes = size,
             .name = name,
             .allowed = std::move(allowed),
             .thumbnail = thumbnail});
      },
      std::move(stillCurrent));
}

QString VideoCompressionPage::exportFileName(const QString& name) {
  // Needs at least one character after the last dot: "a.b.mov" loses ".mov", while "odd." has no
  // match and becomes "odd..mp4".
  static const QRegularExpression lastExtension(QStringLiteral("\\.[^.]+$"));
  QString base = name;
  base.remove(lastExtension);
  return base + QStringLiteral(".mp4");
}

void VideoCompressionPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Set only once a route was found, so a show without one tries again later and repeated shows do
  // not subscribe twice.
  if (routeWatched_) return;
  // However the route leaves (close, back button, a revoked lease), the
  // running job is abandoned as it goes.
  if (engine::Route* route = engine::Route::of(this)) {
    routeWatched_ = true;
    route->popped().then(this, [this](const engine::Future<engine::RouteResult>&) { retire(); });
  }
}

void VideoCompressionPage::start() {
  if (!isCurrent() || running_ || exporting_) return;
  engine::spawn(this, runStart(), QStringLiteral("optimisation.videoCompress"));
}

// Everything up to the co_await runs before start() returns, so a second start already finds the
// page running. After the co_await the page may be destroyed, retired or on a newer run, and each
// case is checked in turn.
QCoro::Task<> VideoCompressionPage::runStart() {
  const engine::Guard guard(this);
  const int generation = ++generation_;
  auto cancellation = std::make_shared<VideoCompressionCancellation>();
  cancellation_ = cancellation;
  progress_.reset();
  beginRun();
  engine::KeepAwake::Token awake = engine::KeepAwake::instance().acquire();
  const QPointer<VideoCompressionPage> self(this);
  const std::function<bool()> mine = runIsCurrent(generation);
  VideoCompressor& compressor = config_.compressor ? *config_.compressor : VideoCompressor::shared();
  const engine::Future<VideoCompressionResult> job =
      compressor.optimize({.allowed = mine,
                           .cancellation = cancellation,
                           .openSource = config_.openSource,
                           .releaseSource = config_.releaseSource,
                           .sourceBytes = config_.sourceBytes,
                           .quality = quality_,
                           .onProgress = [self, mine](VideoCompressionStage stage, double fraction) {
                             // Progress of a retired run stops here, before the page's state is
                             // touched.
                             if (!mine()) return;
                             self->progress_ = std::make_pair(stage, fraction);
                             self->refresh();
                           }});
  VideoCompressionResult result = co_await job;
  // Released ahead of the early returns, so an abandoned run does not keep the device awake.
  awake.release();
  if (!guard) co_return;
  // A newer run may have stored its own cancellation meanwhile; only this run's object is dropped.
  if (cancellation_ == cancellation) cancellation_.reset();
  // progress_ is left alone on this path, since it may already belong to a newer run.
  if (generation_ != generation) co_return;
  progress_.reset();
  finishRun(std::move(result));
}

void VideoCompressionPage::retire() {
  // Raised before cancel(), so whatever the cancellation sets off at once already finds the run
  // stale.
  ++generation_;
  if (cancellation_) cancellation_->cancel();
  result_.reset();
  shown_.reset();
}

void VideoCompressionPage::closePage() {
  if (!isCurrent()) return;
  // The popped handler retires a second time, which only raises the generation again.
  retire();
  popRoute();
}

void VideoCompressionPage::lifecycleChanged() {
  const auto& state = AppLifecycle::instance().state().value();
  if (!state) return;
  if (*state != AppLifecycleState::paused && *state != AppLifecycleState::hidden &&
      *state != AppLifecycleState::detached)
    return;
  retire();
  // The stale runStart() returns before finishRun(), so the running state has to be cleared here
  // or the page would stay stuck in it.
  running_ = false;
  progress_.reset();
  refresh();
}

QString VideoCompressionPage::reasonText(VideoCompressionReason reason) const {
  const AppLocalizations& t = texts();
  switch (reason) {
    case VR::protectedContent:
      return t.videoCompressProtected();
    case VR::unsupported:
      return t.videoCompressUnsupported();
    case VR::limits:
      return t.videoCompressLimits();
    case VR::verification:
      return t.videoCompressVerification();
    case VR::noSavings:
      return t.photoKeepNoSavings();
    case VR::cancelled:
      return t.maintenanceStopped();
    // optimized gets here only if the bytes are missing, and then reads as a plain failure.
    case VR::optimized:
    case VR::failed:
      break;
  }
  return t.maintenanceFailed();
}

void VideoCompressionPage::refresh() {
  const AppLocalizations& t = texts();
  frame_.picker->setSelected(quality_);
  if (running_) {
    std::optional<double> value;
    // Encoding fills the first nine tenths of the bar and verification the last: encoding at 0.5
    // gives 0.45, verification at 0.5 gives 0.95. Without a report the value stays empty.
    if (progress_)
      value =
          progress_->first == VideoCompressionStage::encoding ? progress_->second * 0.9 : 0.9 + progress_->second * 0.1;
    const bool verifying = progress_ && progress_->first == VideoCompressionStage::verification;
    frame_.showRunning(value, verifying ? t.videoCompressChecking() : t.videoCompressEncoding());
    return;
  }
  std::optional<QString> line;
  QString label = t.pdfCompressStart();
  if (result_ && result_->bytes) {
    const qint64 copy = result_->bytes->size();
    const quint64 source = quint64(std::max<qint64>(config_.sourceBytes, 0));
    // The comparison keeps the unsigned subtraction from wrapping when the copy is not smaller
    // than the source.
    const quint64 saved = source > quint64(copy) ? source - quint64(copy) : 0;
    line = t.pdfCompressResult(humanSize(source), humanSize(quint64(copy)), humanSize(saved));
    label = t.pdfCompressExport();
  } else if (result_) {
    line = reasonText(result_->reason);
    // Only failed offers another try; the other reasons end with done.
    label = result_->reason == VR::failed ? t.retry() : t.done();
  }
  frame_.showIdle(line, label, exporting_);
}

// ---- installation ----------------------------------------------------------------------------------

namespace {

// The parameters are taken by value because the coroutine outlives the hook call that passed
// references.
QCoro::Task<> openFromViewer(QPointer<QWidget> context, std::shared_ptr<AppVault> vault, VaultItem item,
                             std::function<bool()> still) {
  std::optional<QByteArray> thumbnail;
  try {
    const engine::Future<std::optional<QByteArray>> read = vault->readThumbnail(item.id);
    thumbnail = co_await read;
  } catch (...) {
    // The page shows no picture then.
  }
  // The widget may have died or the caller gone stale during the thumbnail read, so both are asked
  // again before the page opens; still is moved away only afterwards.
  if (!context || !still()) co_return;
  const engine::Future<void> page =
      VideoCompressionPage::open(context, item, std::move(thumbnail), std::move(still), std::move(vault));
  co_await page;
}

}  // namespace

void installVideoCompression() {
  viewerActionHooks().compressVideo = [](QWidget* context, std::shared_ptr<AppVault> vault, const VaultItem& item,
                                         std::function<bool()> still) -> engine::Future<void> {
    if (!vault) return engine::makeReadyFuture();
    return engine::toFuture(openFromViewer(context, std::move(vault), item, std::move(still)));
  };
}

}  // namespace orlimar
