/*
 * Shows a page that compresses one video, reports progress and lets the user export the smaller
 * copy. The state lives in a few fields (running_, exporting_, progress_, result_, shown_), and
 * refresh() redraws the widgets from them, so a change of state is followed by a call to it. Work
 * runs in two coroutines, one for compressing and one for exporting, and generation_ tells them
 * whether they still speak for the page. Closing, leaving the route or going to the background
 * raises that number and cancels the job. The viewer reaches the page through a hook set at
 * installation.
 */
#include "optimisation/video_compression_screen.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "import/share_pipeline.h"
#include "l10n/texts.h"
#include "optimisation/media_compression_route.h"
#include "security/app_lifecycle.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/human_format.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "viewer/viewer_actions.h"

namespace orlimar {

namespace {

using R = VideoCompressionReason;

constexpr int kMaxBodyWidth = 560;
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
    // Scales to the largest size that fits without cropping, then centres it. A 1920x1080 picture
    // in a 520x160 widget becomes about 284x160, with about 118 pixels free on either side.
    const QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF box(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    QPainterPath clip;
    // The corners are cut from the fitted picture, not from the widget, so they stay round when
    // there is free space at the sides.
    clip.addRoundedRect(box, 12, 12);
    p.setClipPath(clip);
    p.drawImage(box, image_);
  }

 private:
  QImage image_;
};

QLabel* wrappingLabel(QWidget* parent, const QString& name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  // Plain text keeps Qt from reading anything that looks like markup in the string as rich text.
  label->setTextFormat(Qt::PlainText);
  return label;
}

void paintLabel(QLabel* label, const QColor& color, TextRole role) {
  label->setFont(textStyle(role).font);
  // Changes one colour in a copy of the label's own palette, leaving its other colours as they
  // were. refresh() calls this again after a theme change.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace

// ---- the page --------------------------------------------------------------------------------------

VideoCompressionPage::VideoCompressionPage(VideoCompressionPageConfig config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
  setObjectName(QStringLiteral("videoCompressionPage"));
  const AppLocalizations& t = texts();

  auto* column = new QWidget;
  column->setMaximumWidth(kMaxBodyWidth);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(16);

  if (config_.thumbnail) {
    QImage image;
    // Bytes that do not decode as an image are treated like a missing thumbnail, and the page is
    // laid out without one.
    if (image.loadFromData(*config_.thumbnail)) {
      auto* thumb = new Thumbnail(std::move(image), column);
      thumb->setObjectName(QStringLiteral("videoCompressThumbnail"));
      layout->addWidget(thumb);
    }
  }
  notice_ = wrappingLabel(column, QStringLiteral("videoCompressNotice"));
  notice_->setText(t.videoCompressNotice());
  layout->addWidget(notice_);
  scope_ = wrappingLabel(column, QStringLiteral("videoCompressScope"));
  scope_->setText(t.videoCompressScope());
  layout->addWidget(scope_);

  picker_ = new MediaCompressionQualityPicker(
      quality_, [this](PhotoQuality q) { chooseQuality(q); }, column);
  layout->addWidget(picker_);

  // Bar, stage text and cancel button share one box, so refresh() shows or hides them together.
  runningBox_ = new QWidget(column);
  auto* running = new QVBoxLayout(runningBox_);
  running->setContentsMargins(0, 0, 0, 0);
  running->setSpacing(12);
  bar_ = new QProgressBar(runningBox_);
  bar_->setObjectName(QStringLiteral("videoCompressProgress"));
  bar_->setTextVisible(false);
  bar_->setFixedHeight(4);
  running->addWidget(bar_);
  stageLine_ = wrappingLabel(runningBox_, QStringLiteral("videoCompressStage"));
  stageLine_->setAlignment(Qt::AlignCenter);
  running->addWidget(stageLine_);
  cancelButton_ = new VaultDialogButton(VaultDialogButton::Kind::ghost, t.cancel(), runningBox_);
  cancelButton_->setObjectName(QStringLiteral("videoCompressCancel"));
  cancelButton_->setHasAction(true);
  // Cancelling leaves the page as well; close() retires the job on the way out.
  connect(cancelButton_, &QAbstractButton::clicked, this, [this] { close(); });
  running->addWidget(cancelButton_, 0, Qt::AlignHCenter);
  layout->addWidget(runningBox_);

  resultLine_ = wrappingLabel(column, QStringLiteral("videoCompressResult"));
  resultLine_->setAlignment(Qt::AlignCenter);
  layout->addWidget(resultLine_);
  actionButton_ = new VaultDialogButton(VaultDialogButton::Kind::solid, t.pdfCompressStart(), column);
  actionButton_->setObjectName(QStringLiteral("videoCompressAction"));
  actionButton_->setHasAction(true);
  // The one button has three meanings, chosen from the result at the moment of the click: export
  // when there are bytes, start when there is no result or the last try failed, otherwise close.
  // The labels set at the end of refresh() follow the same cases, so change both together.
  connect(actionButton_, &QAbstractButton::clicked, this, [this] {
    if (result_ && result_->bytes) {
      exportCopy();
    } else if (!result_ || result_->reason == R::failed) {
      start();
    } else {
      close();
    }
  });
  layout->addWidget(actionButton_, 0, Qt::AlignHCenter);
  layout->addStretch(1);

  auto* centred = new QWidget;
  auto* row = new QHBoxLayout(centred);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  // With a stretch of 100 against 1 and 1, the column takes nearly the whole width of a narrow
  // window. Once it reaches its maximum width, the side stretches share the rest and keep it
  // centred.
  row->addWidget(column, 100);
  row->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("videoCompressBody"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  centred->setAutoFillBackground(false);
  scroll->setWidget(centred);

  QWidget* bar = settingsAppBar(t.videoCompressTitle());
  // The scaffold gets the same close() as the cancel button, so leaving that way also retires a
  // running job.
  QWidget* scaffold = vaultDocumentScaffold(bar, scroll, [this] { close(); });
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scaffold);

  lifecycleSub_ =
      AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>&) { lifecycleChanged(); });
  themeSub_ = P::listen([this] { refresh(); });
  // Comes last, since it touches the widgets built above; it gives them their first colours, texts
  // and visibility.
  refresh();
}

VideoCompressionPage::~VideoCompressionPage() {
  // Set first, so isCurrent() is already false for whatever the cancellation below sets off.
  disposed_ = true;
  lifecycleSub_.cancel();
  retire();
}

engine::Future<void> VideoCompressionPage::open(QWidget* context, const VaultItem& item,
                                                std::optional<QByteArray> thumbnail, std::function<bool()> stillCurrent,
                                                std::shared_ptr<AppVault> vault) {
  // Without a vault there is nothing to play from, so no page opens and the caller gets a finished
  // future.
  if (!vault) return engine::makeReadyFuture();
  const QString id = item.id;
  // The item's size is unsigned and the page's is signed, so a larger value is capped instead of
  // turning negative.
  const qint64 size = static_cast<qint64>(std::min<quint64>(item.size, quint64(std::numeric_limits<qint64>::max())));
  const QString name = item.name;
  return openMediaCompression(
      context,
      [vault, id, size, name, thumbnail = std::move(thumbnail)](std::function<bool()> allowed) -> QWidget* {
        // The source callbacks hold the vault by shared pointer and the id by value, so they do
        // not depend on the caller's item still existing.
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
  // Matches the last dot and what follows it: "trip.day1.mov" becomes "trip.day1.mp4", and "trip"
  // without an extension becomes "trip.mp4".
  static const QRegularExpression lastExtension(QStringLiteral("\\.[^.]+$"));
  QString base = name;
  base.remove(lastExtension);
  return base + QStringLiteral(".mp4");
}

void VideoCompressionPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget can be shown many times, but the handler must be attached once. The flag is set when
  // a route is found, so a show without a route leaves the next one to try again.
  if (routeWatched_) return;
  // However the route leaves (close, back button, a revoked lease), the
  // running job is abandoned as it goes.
  if (engine::Route* route = engine::Route::of(this)) {
    routeWatched_ = true;
    route->popped().then(this, [this](const engine::Future<engine::RouteResult>&) { retire(); });
  }
}

bool VideoCompressionPage::isCurrent() const {
  // An unset allowed callback counts as permission. disposed_ is tested first, so the other checks
  // are not run during destruction.
  return !disposed_ && (!config_.allowed || config_.allowed()) && vaultSourceIsCurrent(this);
}

void VideoCompressionPage::start() {
  // One job at a time: a second start during a run or an export is ignored.
  if (!isCurrent() || running_ || exporting_) return;
  engine::spawn(this, runStart(), QStringLiteral("optimisation.videoCompress"));
}

QCoro::Task<> VideoCompressionPage::runStart() {
  // Tells after the await whether the page still exists. Until it has been checked, no member may
  // be touched.
  const engine::Guard guard(this);
  // Gives this run its own number. retire() raises the counter too, so a number that no longer
  // matches means the run was abandoned or replaced.
  const int generation = ++generation_;
  auto cancellation = std::make_shared<VideoCompressionCancellation>();
  cancellation_ = cancellation;
  running_ = true;
  // The old result goes before the new run begins, so it cannot be exported or shown next to the
  // new progress.
  result_.reset();
  shown_.reset();
  progress_.reset();
  refresh();
  engine::KeepAwake::Token awake = engine::KeepAwake::instance().acquire();
  const QPointer<VideoCompressionPage> self(this);
  // Safe to call after the page has gone, because the QPointer is tested before anything is read
  // through it. The compressor gets it as its permission check, and the progress callback uses it
  // to drop late reports.
  auto mine = [self, generation] { return self && self->generation_ == generation && self->isCurrent(); };
  VideoCompressor& compressor = config_.compressor ? *config_.compressor : VideoCompressor::shared();
  const engine::Future<VideoCompressionResult> job =
      compressor.optimize({.allowed = mine,
                           .cancellation = cancellation,
                           .openSource = config_.openSource,
                           .releaseSource = config_.releaseSource,
                           .sourceBytes = config_.sourceBytes,
                           .quality = quality_,
                           .onProgress = [self, mine](VideoCompressionStage stage, double fraction) {
                             if (!mine()) return;
                             self->progress_ = std::make_pair(stage, fraction);
                             self->refresh();
                           }});
  VideoCompressionResult result = co_await job;
  // Released before the guard check, so the device may sleep again even when the page was
  // destroyed during the job.
  awake.release();
  if (!guard) co_return;
  // Clears the token if it is still this run's own. A later run may have stored another, which
  // must stay reachable for retire().
  if (cancellation_ == cancellation) cancellation_.reset();
  // An outdated run leaves the flags alone, since they may already describe a newer run.
  if (generation_ != generation) co_return;
  running_ = false;
  progress_.reset();
  // If the page lost its permission meanwhile, the result is dropped and the page goes back to its
  // start state.
  if (isCurrent()) {
    result_ = result;
    // result_ drives the display, while shown_ holds the same result behind a shared pointer that
    // an export can keep. The copy into result_ comes first because this line moves the original
    // away.
    shown_ = std::make_shared<const VideoCompressionResult>(std::move(result));
  }
  refresh();
  // A screen reader does not notice changed label text by itself, so the result is announced.
  // refresh() must have run before, as it sets the text and the visibility.
  if (result_ && resultLine_->isVisible()) {
    QAccessibleEvent alert(resultLine_, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
  }
}

void VideoCompressionPage::retire() {
  // Raising the number turns the checks held by a running job or export false, even before the
  // cancellation takes effect. Neither widgets nor running_ are touched here, so the destructor
  // can call this, and a caller that keeps the page open must reset the flags itself.
  ++generation_;
  if (cancellation_) cancellation_->cancel();
  result_.reset();
  shown_.reset();
}

void VideoCompressionPage::close() {
  if (!isCurrent()) return;
  retire();
  engine::Route* route = engine::Route::of(this);
  // Pops if this page's route is the current one, so a late close cannot remove another page lying
  // on top.
  if (route && route->isCurrent() && route->navigator() && route->navigator()->canPop()) route->navigator()->pop();
}

void VideoCompressionPage::lifecycleChanged() {
  const auto& state = AppLifecycle::instance().state().value();
  if (!state) return;
  // Paused, hidden and detached end the job; other states let it go on.
  if (*state != AppLifecycleState::paused && *state != AppLifecycleState::hidden &&
      *state != AppLifecycleState::detached)
    return;
  retire();
  // Must be reset here: the abandoned runStart() finds a different number and returns without
  // clearing it, which would leave the page showing progress.
  running_ = false;
  progress_.reset();
  refresh();
}

void VideoCompressionPage::chooseQuality(PhotoQuality quality) {
  if (!isCurrent() || running_ || exporting_) return;
  quality_ = quality;
  // A result belongs to the quality it was made with. Dropping it turns the button back to start,
  // and a finished copy not yet exported is lost.
  result_.reset();
  shown_.reset();
  refresh();
}

void VideoCompressionPage::exportCopy() {
  if (!isCurrent() || exporting_ || !shown_ || !shown_->bytes) return;
  engine::spawn(this, runExport(shown_), QStringLiteral("optimisation.videoExport"));
}

QCoro::Task<> VideoCompressionPage::runExport(std::shared_ptr<const VideoCompressionResult> shown) {
  const engine::Guard guard(this);
  // Takes the current number without raising it, so retire() ends the export's permission just as
  // it ends a job's.
  const int generation = generation_;
  exporting_ = true;
  refresh();
  const QPointer<VideoCompressionPage> self(this);
  // Compares the pointer, not the content: if another result has taken the place of this one, the
  // export no longer counts as current.
  std::function<bool()> still = [self, generation, shown] {
    return self && self->generation_ == generation && self->isCurrent() && self->shown_ == shown;
  };
  bool failed = false;
  try {
    const QString fileName = exportFileName(config_.name);
    // The bytes stay valid during sharing because the coroutine's own parameter holds the result,
    // even if the page resets shown_.
    const engine::Future<void> shared = config_.share ? config_.share(this, *shown->bytes, fileName, still)
                                                      : shareBytes(this, *shown->bytes, fileName, still);
    co_await shared;
  } catch (...) {
    // The failure is just noted here, because the page may be gone and the guard has to be checked
    // before a message is shown.
    failed = true;
  }
  if (!guard) co_return;
  if (failed && isCurrent()) showVaultSnack(this, texts().feedbackShareFailed());
  // Cleared on success and on failure, whatever the generation, since start() and chooseQuality()
  // refuse while it is set.
  exporting_ = false;
  refresh();
}

QString VideoCompressionPage::reasonText(VideoCompressionReason reason) const {
  const AppLocalizations& t = texts();
  switch (reason) {
    case R::protectedContent:
      return t.videoCompressProtected();
    case R::unsupported:
      return t.videoCompressUnsupported();
    case R::limits:
      return t.videoCompressLimits();
    case R::verification:
      return t.videoCompressVerification();
    case R::noSavings:
      return t.photoKeepNoSavings();
    case R::cancelled:
      return t.maintenanceStopped();
    // Optimized needs no explanation of its own and failed has no special one, so both end at the
    // general failure text. With no default case, compilers can warn when a new reason is not
    // handled.
    case R::optimized:
    case R::failed:
      break;
  }
  return t.maintenanceFailed();
}

void VideoCompressionPage::refresh() {
  const AppLocalizations& t = texts();
  paintLabel(notice_, P::text(), TextRole::bodyLarge);
  paintLabel(scope_, P::mist(), TextRole::bodyMedium);
  paintLabel(stageLine_, P::text(), TextRole::bodyMedium);
  paintLabel(resultLine_, P::text(), TextRole::bodyLarge);

  picker_->setSelected(quality_);
  picker_->setEnabled(!running_ && !exporting_);

  runningBox_->setVisible(running_);
  if (running_) {
    if (!progress_) {
      // A range from 0 to 0 makes Qt show a busy bar, used until the first progress report
      // arrives.
      bar_->setRange(0, 0);
    } else {
      // Encoding fills the first 90 percent of the bar and the stage after it the last 10. Half of
      // encoding gives 0.45, or 450 of 1000; half of verification gives 0.95, or 950. The clamp
      // below catches fractions outside 0 to 1.
      const double value =
          progress_->first == VideoCompressionStage::encoding ? progress_->second * 0.9 : 0.9 + progress_->second * 0.1;
      bar_->setRange(0, 1000);
      bar_->setValue(int(std::lround(std::clamp(value, 0.0, 1.0) * 1000)));
    }
    const bool verifying = progress_ && progress_->first == VideoCompressionStage::verification;
    stageLine_->setText(verifying ? t.videoCompressChecking() : t.videoCompressEncoding());
  }

  resultLine_->setVisible(!running_ && result_.has_value());
  actionButton_->setVisible(!running_);
  // The result line and the button are hidden during a run, so their texts can wait for the
  // refresh that ends it.
  if (running_) return;
  if (result_) {
    if (result_->bytes) {
      const qint64 copy = result_->bytes->size();
      const quint64 source = quint64(std::max<qint64>(config_.sourceBytes, 0));
      // Unsigned subtraction would wrap if the copy were larger than the source, so that case
      // reports a saving of 0. From 10000000 to 4000000 bytes it gives 6000000.
      const quint64 saved = source > quint64(copy) ? source - quint64(copy) : 0;
      resultLine_->setText(t.pdfCompressResult(humanSize(source), humanSize(quint64(copy)), humanSize(saved)));
    } else {
      resultLine_->setText(reasonText(result_->reason));
    }
    resultLine_->setAccessibleName(resultLine_->text());
  }
  if (result_ && result_->bytes) {
    actionButton_->setLabel(t.pdfCompressExport());
    actionButton_->setEnabled(!exporting_);
  } else if (!result_) {
    actionButton_->setLabel(t.pdfCompressStart());
    actionButton_->setEnabled(true);
  } else if (result_->reason == R::failed) {
    // Retry is offered for a plain failure; the other reasons without bytes get the label for
    // closing.
    actionButton_->setLabel(t.retry());
    actionButton_->setEnabled(true);
  } else {
    actionButton_->setLabel(t.done());
    actionButton_->setEnabled(true);
  }
}

// ---- installation ----------------------------------------------------------------------------------

namespace {

// The parameters are taken by value because the coroutine outlives the call that started it, and
// the QPointer shows whether the widget was destroyed meanwhile.
QCoro::Task<> openFromViewer(QPointer<QWidget> context, std::shared_ptr<AppVault> vault, VaultItem item,
                             std::function<bool()> still) {
  std::optional<QByteArray> thumbnail;
  try {
    const engine::Future<std::optional<QByteArray>> read = vault->readThumbnail(item.id);
    thumbnail = co_await read;
  } catch (...) {
    // The page shows no picture then.
  }
  // Checked after the await, as the viewer may have closed or moved on while the thumbnail was
  // read. The callback must not be empty.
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
    // The item reference is copied into the coroutine here, so the viewer need not keep it.
    return engine::toFuture(openFromViewer(context, std::move(vault), item, std::move(still)));
  };
}

}  // namespace orlimar
