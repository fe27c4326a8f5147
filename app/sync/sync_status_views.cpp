/*
 * Turns the state of the controller, the mirror and the network policy into widgets. A change in a
 * followed notifier runs rebuild(), which retires the old content and has the subclass's build()
 * read the current values into a fresh column, so a pointer to a built widget must not be kept
 * across a change. Subclasses subscribe through follow() in their constructors and then call
 * rebuild() themselves, because a base constructor cannot reach their build(). The status line
 * weighs the network policy against syncPresentationOf(), while the telemetry reads the mirror
 * alone. The text, icon and bar widgets at the end are what both are made of.
 */
#include "sync/sync_status_views.h"

#include "l10n/texts.h"
#include "shell/kit/human_format.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"
#include "sync/remote_mirror.h"
#include "sync/sync_controller.h"
#include "sync/sync_glyphs.h"
#include "sync/sync_launch.h"
#include "sync/sync_messages.h"
#include "sync/sync_network.h"
#include "sync/sync_progress.h"
#include "vault/sync_channels.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVariantAnimation>

#include <cmath>

namespace orlimar {
namespace {

const QString kDot = QStringLiteral(" \u00B7 ");

// Returns a label without a parent: the layout it is added to hands it to the widget that owns the
// layout. It is a SyncWrapText so that a long translation grows in height instead of being cut.
KitText* textLine(const QString& text, double px, const QColor& colour, int weight = 400) {
  auto* label = new SyncWrapText(text);
  label->setTextFont(baseFont(px, weight));
  label->setColor(colour);
  return label;
}

// An icon and a text on one line.
QWidget* iconLine(const VaultGlyph& glyph, const QString& text, const QColor& colour) {
  auto* line = new QWidget;
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  // The stretch factor of the text below gives it the width left over by the icon, and that width
  // decides where it wraps.
  row->setSpacing(6);
  row->addWidget(new SyncGlyphView(glyph, colour, 16), 0, Qt::AlignVCenter);
  KitText* label = textLine(text, 13, colour, 500);
  label->setObjectName(QStringLiteral("sync-status-text"));
  row->addWidget(label, 1);
  return line;
}

QString stageLabel(const SyncWorkProgress& progress) {
  const AppLocalizations& t = texts();
  // The switch has no default, so a compiler can warn when a stage is added. Preparing leaves it
  // by break and shares the final return with any value outside the enumerators.
  switch (progress.stage()) {
    case SyncStage::uploading:
      return t.syncUploadLabel();
    case SyncStage::downloading:
      return t.syncDownloadLabel();
    case SyncStage::verifying:
      return t.syncProgressVerifying();
    case SyncStage::complete:
      return t.syncSynced();
    case SyncStage::preparing:
      break;
  }
  return t.syncProgressPreparing();
}

// One throughput tile: the icon and the label on a line, the value below.
QWidget* rateMetric(const QString& label, const QString& value, const VaultGlyph& glyph, const QString& key) {
  // Overrides a virtual function only and adds no signals or slots, so this local class needs no
  // Q_OBJECT, which a local class could not have.
  class Panel final : public QWidget {
   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(P::slate2());
      p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
  };
  auto* panel = new Panel;
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(4);
  auto* head = new QHBoxLayout;
  head->setSpacing(6);
  head->addWidget(new SyncGlyphView(glyph, P::mist(), 14), 0, Qt::AlignVCenter);
  head->addWidget(textLine(label, 12, P::mist()), 1);
  column->addLayout(head);
  auto* shown = new KitText(value);
  shown->setTextFont(monoFont(17, 600));
  shown->setColor(P::text());
  // The name goes on the value rather than on the tile, so a lookup by key yields the figure
  // itself.
  shown->setObjectName(key);
  column->addWidget(shown);
  return panel;
}

// The two throughput tiles: side by side when there is room and the text
// is not scaled up much, else stacked.
class RatePair final : public QWidget {
 public:
  RatePair(QWidget* upload, QWidget* download) {
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(10);
    layout_->addWidget(upload, 1);
    layout_->addWidget(download, 1);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // Two conditions must hold: 280 pixels of width, and a font scale of at most 22 / 16 = 1.375.
    // At 300 pixels and scale 1.5 the product is 24, so the tiles are stacked although the width
    // would do.
    const bool sideBySide = event->size().width() >= 280 && 16 * fontScale() <= 22;
    const auto direction = sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Setting the direction invalidates the layout, so it is done only on a real change and not on
    // each resize step.
    if (layout_->direction() != direction) layout_->setDirection(direction);
  }

 private:
  QBoxLayout* layout_;
};

// Negative counts are raised to 0 before the cast, since -1 as a quint64 would become
// 18446744073709551615 and show as an absurd size.
QString transferLine(const QString& label, std::int64_t moved, std::int64_t size) {
  return label + kDot + humanSize(static_cast<quint64>(std::max<std::int64_t>(moved, 0))) + QStringLiteral(" / ") +
         humanSize(static_cast<quint64>(std::max<std::int64_t>(size, 0)));
}

QWidget* divider() {
  class Line final : public QWidget {
   public:
    Line() { setFixedHeight(1); }

   protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), P::line()); }
  };
  return new Line;
}

}  // namespace

QString syncLabel(const QString& channel) {
  const auto known = SyncChannels::find(channel);
  // Both the channel and its label are tested before the label is called; if either is missing,
  // the text for local sync is used.
  return known && known->label ? known->label() : texts().syncLocal();
}

QString syncHhmm(const QDateTime& time) { return time.toLocalTime().toString(QStringLiteral("HH:mm")); }

// ---- Rebuilding views ---------------------------------------------------------------------------

SyncRebuildingView::SyncRebuildingView(QWidget* parent) : QWidget(parent) {
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  outer_->setSpacing(0);
}

SyncRebuildingView::~SyncRebuildingView() = default;

void SyncRebuildingView::follow(engine::Subscription subscription) {
  // Kept in the base, so the subscriptions last as long as the view and are not renewed by a
  // rebuild.
  subscriptions_.push_back(std::move(subscription));
}

// On the first call there is no content yet and only the second half applies. Later calls swap the
// whole content widget, which takes its column and labels with it.
void SyncRebuildingView::rebuild() {
  if (content_) {
    // Deletion is deferred because code of the old content may still be on the call stack. Hiding
    // it at once takes it out of the layout's space; until the event loop deletes it, it remains a
    // child and findChild() can still return its widgets.
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  // The column is filled before the content joins the outer layout, so that layout first measures
  // it complete.
  build(column);
  outer_->addWidget(content_);
  // A child created after its parent was shown starts out hidden, so it is shown explicitly here.
  content_->show();
}

// ---- Status line --------------------------------------------------------------------------------

SyncStatusText::SyncStatusText(std::shared_ptr<SyncController> controller, std::shared_ptr<RemoteMirror> mirror,
                               QWidget* parent, SyncNetwork* network)
    : SyncRebuildingView(parent),
      controller_(std::move(controller)),
      mirror_(std::move(mirror)),
      network_(network ? *network : SyncNetwork::instance()) {
  setObjectName(QStringLiteral("sync-status"));
  // Generic, because the notifiers carry different types. The value passed in is ignored: build()
  // reads the current state of every source again.
  const auto again = [this](const auto&) { rebuild(); };
  if (controller_) {
    follow(controller_->syncing().listen(again));
    follow(controller_->lastError().listen(again));
    follow(controller_->lastFailure().listen(again));
    // With a mirror present the line takes its last success from the mirror, even when that is
    // empty, so the controller's own success matters only without one.
    if (!mirror_) follow(controller_->lastSuccess().listen(again));
  }
  if (mirror_) {
    follow(mirror_->busy().listen(again));
    follow(mirror_->lastError().listen(again));
    follow(mirror_->lastFailure().listen(again));
    follow(mirror_->lastSuccess().listen(again));
  }
  // The network policy calls its listeners without an argument, so it cannot share the lambda
  // above.
  follow(network_.listen([this] { rebuild(); }));
  rebuild();
}

SyncStatusText::~SyncStatusText() = default;

// Decides in three steps, and the first that applies wins: nothing known about the network yet, a
// network block, then the state of the rounds. Either of the first two returns early.
void SyncStatusText::build(QVBoxLayout* column) {
  const AppLocalizations& t = texts();
  const SyncPresentation p = syncPresentationOf(controller_.get(), mirror_.get());
  const SyncNetwork& network = network_;
  // Cleared first, so that both early returns leave state() empty, as its callers expect while a
  // network line is shown.
  state_.reset();
  // Before the first probe an idle view can only say that it is checking. A running round skips
  // this, since it has something better to report.
  if (!network.hasSnapshot() && !p.busy) {
    column->addWidget(textLine(t.syncNetworkChecking(), 13, P::mist()));
    return;
  }
  // A folder on this machine needs no network: it never waits for one.
  const bool folder = controller_ && SyncChannels::placeOf(controller_->channel()) == SyncChannelPlace::folder;
  // Only a busy mirror lifts the pause, not a busy controller. On a metered network that is
  // blocked, an idle webdav mirror shows the pause; once a round of it runs, the line goes on to
  // the syncing state below.
  if (const std::optional<SyncNetworkBlock> block = folder ? std::nullopt : network.block(); block && !p.mirrorBusy) {
    KitText* pause = textLine(networkPauseLabel(*block), 13, P::mist());
    pause->setObjectName(QStringLiteral("sync-status-pause"));
    column->addWidget(pause);
    // The last error stays visible under the pause, here without the time of the failure.
    if (p.error) {
      KitText* error = textLine(syncErrorMessage(p.error), 12, P::danger());
      error->setObjectName(QStringLiteral("sync-status-error"));
      column->addWidget(error);
    }
    return;
  }
  // The order sets the priority: a running round hides the failed state, and an error hides an
  // earlier success. Synced is left only when succeededAt holds a value, which the synced case
  // below relies on when it dereferences it.
  SyncState state = SyncState::synced;
  if (p.busy)
    state = SyncState::syncing;
  else if (p.error)
    state = SyncState::failed;
  else if (!p.succeededAt)
    state = SyncState::never;
  state_ = state;
  // The failure that stands, with its time: also under a round that retries
  // after it, so a server that keeps failing never reads as "Syncing…" alone.
  const auto addFailure = [&] {
    // Requires p.error to be set; both callers make sure of that, one by its own test and the
    // other through the failed state. The time is optional and its line is left out when unknown.
    KitText* error = textLine(syncErrorMessage(p.error), 12, P::danger());
    error->setObjectName(QStringLiteral("sync-status-error"));
    column->addWidget(error);
    if (p.failedAt) {
      QColor faded = P::danger();
      faded.setAlphaF(0.78);
      KitText* at = textLine(t.syncErrorOccurredAt(syncHhmm(*p.failedAt)), 11, faded);
      at->setObjectName(QStringLiteral("sync-status-failed-at"));
      column->addWidget(at);
    }
  };
  switch (state) {
    case SyncState::syncing:
      column->addWidget(iconLine(syncGlyphs::syncing(), t.syncSyncing(), P::text()));
      if (p.error) addFailure();
      break;
    case SyncState::failed: {
      column->addWidget(iconLine(glyphs::error(), t.syncFailed(), P::danger()));
      addFailure();
      break;
    }
    case SyncState::never:
      column->addWidget(iconLine(glyphs::cloud(), t.syncNever(), P::text()));
      break;
    case SyncState::synced:
      column->addWidget(iconLine(glyphs::checkCircle(), t.syncSynced() + kDot + syncHhmm(*p.succeededAt), P::text()));
      break;
  }
}

// ---- Telemetry ----------------------------------------------------------------------------------

SyncTelemetry::SyncTelemetry(std::shared_ptr<RemoteMirror> mirror, bool showSystemStatsHint, QWidget* parent)
    : SyncRebuildingView(parent), mirror_(std::move(mirror)), showSystemStatsHint_(showSystemStatsHint) {
  setObjectName(QStringLiteral("sync-telemetry"));
  // Without a mirror there is nothing to follow, so the view is built once and then stays as it
  // is.
  if (mirror_) {
    const auto again = [this](const auto&) { rebuild(); };
    follow(mirror_->rate().listen(again));
    follow(mirror_->usage().listen(again));
    follow(mirror_->usageStale().listen(again));
    follow(mirror_->busy().listen(again));
    follow(mirror_->progress().listen(again));
    follow(mirror_->uploadProgress().listen(again));
    follow(mirror_->downloadProgress().listen(again));
  }
  rebuild();
}

SyncTelemetry::~SyncTelemetry() = default;

// Builds from top to bottom: the round's progress, the rates, the files in transfer, a divider and
// the cloud usage. Each part but the usage appears only when its data is there.
void SyncTelemetry::build(QVBoxLayout* column) {
  const AppLocalizations& t = texts();
  column->setSpacing(6);
  const bool busy = mirror_ && mirror_->busy().value();
  const std::optional<SyncWorkProgress> progress =
      mirror_ ? std::optional<SyncWorkProgress>(mirror_->progress().value()) : std::nullopt;
  const std::optional<sync::UploadFileProgress> upload = mirror_ ? mirror_->uploadProgress().value() : std::nullopt;
  const std::optional<sync::DownloadFileProgress> download =
      mirror_ ? mirror_->downloadProgress().value() : std::nullopt;
  const std::optional<SyncUsage> usage = mirror_ ? mirror_->usage().value() : std::nullopt;
  // The default for a missing mirror has no visible effect, because staleness is read only when
  // there is a usage figure.
  const bool usageStale = mirror_ ? mirror_->usageStale().value() : true;
  const bool failed = progress && progress->failed();

  // A failed round keeps its progress on screen after it has stopped; one that ended without
  // failure disappears as soon as busy drops.
  if (progress && (busy || failed)) {
    const QString stage = stageLabel(*progress);
    const QString interrupted = failed ? kDot + t.syncProgressPaused() : QString();
    // Empty while the work cannot be measured, as in the preparing and verifying stages. The
    // percentage, the counts and the bar's fixed position all depend on it.
    const std::optional<double> fraction = progress->fraction();
    const QColor colour = failed ? P::danger() : P::brass();
    auto* head = new QHBoxLayout;
    KitText* title = textLine(t.syncProgressRound() + kDot + stage + interrupted, 13, colour, 600);
    title->setObjectName(QStringLiteral("sync-work-progress"));
    head->addWidget(title, 1);
    // Rounded down so that 100% appears only when the work is complete: 3 of 8 is 0.375 and shows
    // 37%, and 0.999 still shows 99%.
    const QString percent =
        fraction ? QString::number(static_cast<int>(std::floor(*fraction * 100))) + QStringLiteral("%") : QString();
    if (fraction) head->addWidget(textLine(percent, 13, colour, 600), 0, Qt::AlignTop);
    column->addLayout(head);
    // An empty value makes the bar sweep, which would look like work going on. A failed round
    // without a fraction therefore gets 0, an empty bar that stands still.
    const std::optional<double> barValue = failed ? std::optional<double>(fraction.value_or(0)) : fraction;
    auto* bar = new SyncProgressBar(barValue, colour);
    bar->setObjectName(QStringLiteral("sync-work-progress-bar"));
    // The bar is only painted, so its accessible name carries the stage, the counts and the
    // percentage in words.
    QString spoken = t.syncProgressRound() + QStringLiteral(" ") + stage;
    if (fraction)
      spoken += kDot + QString::number(progress->done()) + QStringLiteral("/") + QString::number(progress->total()) +
                kDot + percent;
    bar->setAccessibleName(spoken + interrupted);
    column->addWidget(bar);
    if (fraction) {
      KitText* counts = textLine(
          QString::number(progress->done()) + QStringLiteral(" / ") + QString::number(progress->total()), 11, colour);
      counts->setObjectName(QStringLiteral("sync-work-progress-count"));
      column->addWidget(counts);
    }
    column->addWidget(textLine(t.syncProgressHint(), 11, P::mist()));
  }

  if (busy) {
    // The mirror needs no test here, because busy can be true only when there is one.
    const SyncRate rate = mirror_->rate().value();
    const auto perSecond = [](std::int64_t bytes) {
      return humanSize(static_cast<quint64>(std::max<std::int64_t>(bytes, 0))) + QStringLiteral("/s");
    };
    column->addWidget(new RatePair(rateMetric(t.syncUploadLabel(), perSecond(rate.upload), syncGlyphs::upload(),
                                              QStringLiteral("sync-upload-speed")),
                                   rateMetric(t.syncDownloadLabel(), perSecond(rate.download), syncGlyphs::download(),
                                              QStringLiteral("sync-download-speed"))));
    column->addWidget(textLine(t.syncRateHint(), 11, P::mist()));
  }

  // The mirror can still hold a file's progress after the round has stopped. The row then stays
  // with its last figures and is labelled as paused.
  if (upload) {
    const QString label =
        !busy ? t.syncProgressPaused() : (upload->resumed ? t.syncResumingUpload() : t.syncCurrentUpload());
    KitText* line = textLine(transferLine(label, upload->sent, upload->size), 12, P::text());
    line->setObjectName(QStringLiteral("sync-file-upload-progress"));
    column->addWidget(line);
  }
  if (download) {
    const QString label =
        !busy ? t.syncProgressPaused() : (download->resumed ? t.syncResumingDownload() : t.syncDownloadLabel());
    KitText* line = textLine(transferLine(label, download->received, download->total), 12, P::text());
    line->setObjectName(QStringLiteral("sync-file-download-progress"));
    column->addWidget(line);
  }
  // Drawn only if one of the parts above it was added, so the usage block does not begin with a
  // stray line.
  if (busy || upload || download || failed) column->addWidget(divider());

  auto* cloud = new QHBoxLayout;
  cloud->setSpacing(10);
  cloud->addWidget(new SyncGlyphView(glyphs::cloud(), P::mist(), 20), 0, Qt::AlignTop);
  auto* figures = new QVBoxLayout;
  figures->setSpacing(2);
  figures->addWidget(textLine(t.syncCloudVaultSize(), 12, P::mist()));
  KitText* size =
      usage ? textLine(humanSize(static_cast<quint64>(std::max<std::int64_t>(usage->bytes, 0))), 20, P::text(), 600)
            : textLine(t.syncStatsUnavailable(), 14, P::text());
  size->setObjectName(QStringLiteral("sync-cloud-size"));
  size->setAccessibleName(t.syncCloudVaultSize());
  figures->addWidget(size);
  // An outdated figure is kept together with the time it was checked, and the note that statistics
  // are unavailable is appended. Without any figure, that note stands in place of the size and no
  // time is shown.
  if (usage) {
    QString checked = t.syncStatsChecked() + QStringLiteral(" ") +
                      usage->checkedAt.toLocalTime().toString(QStringLiteral("MM-dd HH:mm"));
    if (usageStale) checked += kDot + t.syncStatsUnavailable();
    KitText* when = textLine(checked, 11, P::mist());
    when->setObjectName(QStringLiteral("sync-cloud-checked"));
    figures->addWidget(when);
  }
  cloud->addLayout(figures, 1);
  column->addLayout(cloud);
  column->addWidget(textLine(t.syncCloudUsageHint(), 11, P::mist()));
  if (showSystemStatsHint_) {
    KitText* hint = textLine(t.syncSystemStatsHint(), 11, P::mist());
    hint->setObjectName(QStringLiteral("sync-system-stats-hint"));
    column->addWidget(hint);
  }
}

// ---- Small pieces -------------------------------------------------------------------------------

SyncWrapText::SyncWrapText(const QString& text, QWidget* parent) : KitText(text, parent) {}

void SyncWrapText::resizeEvent(QResizeEvent* event) {
  KitText::resizeEvent(event);
  // Setting the minimum height can cause another resize. At an unchanged width the computed height
  // is the same, so the comparison below ends the cycle. A height of 0 or less, as when the widget
  // has no height for its width, is ignored.
  const int height = heightForWidth(event->size().width());
  if (height > 0 && height != minimumHeight()) setMinimumHeight(height);
}

SyncGlyphView::SyncGlyphView(VaultGlyph glyph, QColor colour, int size, QWidget* parent)
    : QWidget(parent), glyph_(std::move(glyph)), colour_(std::move(colour)) {
  // The icon is always a square and does not stretch with its row.
  setFixedSize(size, size);
}

void SyncGlyphView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  glyph_.paint(painter, QRectF(rect()), colour_);
}

SyncProgressBar::SyncProgressBar(std::optional<double> value, QColor colour, QWidget* parent)
    : QWidget(parent), value_(value), colour_(std::move(colour)) {
  setFixedHeight(4);
  setAccessibleDescription(value ? QString::number(static_cast<int>(std::floor(*value * 100))) + QStringLiteral("%")
                                 : QString());
  // Only a bar without a value is animated. The loop count of -1 repeats the sweep until the bar,
  // its parent, is destroyed by the next rebuild.
  if (!value_) {
    auto* sweep = new QVariantAnimation(this);
    sweep->setStartValue(0.0);
    sweep->setEndValue(1.0);
    sweep->setDuration(1400);
    sweep->setLoopCount(-1);
    connect(sweep, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      // Runs from 0 to 1 in each pass; update() merely schedules a repaint, which reads the new
      // phase.
      phase_ = v.toDouble();
      update();
    });
    sweep->start();
  }
}

SyncProgressBar::~SyncProgressBar() = default;

void SyncProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF track(rect());
  // Half the height gives fully round ends: 2 pixels on the fixed height of 4.
  const double radius = track.height() / 2;
  QColor under = colour_;
  under.setAlphaF(0.2);
  p.setBrush(under);
  p.drawRoundedRect(track, radius, radius);
  p.setBrush(colour_);
  if (value_) {
    // Values outside 0 to 1 are clamped so the fill stays within the track. At a width of 120, a
    // value of 0.25 fills 30 pixels, and 0 draws nothing.
    const double width = track.width() * std::clamp(*value_, 0.0, 1.0);
    if (width > 0) p.drawRoundedRect(QRectF(track.left(), track.top(), width, track.height()), radius, radius);
    return;
  }
  // A third of the track sliding through it.
  const double segment = track.width() / 3;
  // The segment starts just outside the left edge and ends just outside the right one, so the jump
  // back is not seen. At a width of 120 the segment is 40 wide, and left goes from -40 at phase 0
  // over 40 at 0.5 to 120 at 1.
  const double left = -segment + phase_ * (track.width() + segment);
  p.setClipRect(track);
  p.drawRoundedRect(QRectF(left, track.top(), segment, track.height()), radius, radius);
}

}  // namespace orlimar
