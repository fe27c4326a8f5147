#include "viewer/viewer_pages.h"

#include "engine/async/run_on.h"
#include "engine/async/spawn.h"
#include "engine/ui/motion.h"
#include "shell/kit/spinner.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_policy.h"
#include "vault/media/display_reads.h"
#include "vault/media/derivative_image.h"
#include "vault/media/image_decode.h"
#include "vault/media/media_pool.h"
#include "viewer/viewer_live_photo.h"
#include "viewer/viewer_sources.h"

#include <QBuffer>
#include <QImageIOHandler>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orlimar {

namespace {

// The pixel size the header of an encoded image gives, read on the pool:
// a header can hold a great deal to get through first (a PNG's compressed
// text, for one).
engine::Future<std::optional<QSize>> encodedSizeOnPool(QByteArray bytes) {
  return runOnMediaPool([bytes = std::move(bytes)] { return readEncodedImageSize(bytes); });
}

// Decoded width px wide; none: at full size.
engine::Future<QImage> decodeAtWidth(QByteArray bytes, std::optional<int> width) {
  return runOnMediaPool([bytes = std::move(bytes), width] {
    return decodeImageAtWidth(bytes, width.value_or(std::numeric_limits<int>::max()));
  });
}

// The item's thumbnail decoded for a page's placeholder: the lender's bytes,
// else a warm thumbnail, else the stored one. Null when there is none, it
// does not decode, or the page or the viewer went away meanwhile.
QCoro::Task<QImage> decodedPageThumb(std::shared_ptr<AppVault> vault, QPointer<ViewerSources> sources, QString id,
                                     engine::Guard guard) {
  std::optional<QByteArray> bytes = sources ? sources->cachedThumb(id) : std::nullopt;
  if (!bytes && sources) {
    if (auto warm = sources->warmDisplay(id); warm && warm->kind == MediaSourceKind::thumbnail) bytes = warm->bytes;
  }
  if (!bytes) {
    try {
      bytes = co_await vault->readThumbnail(id);
    } catch (...) {
      bytes.reset();
    }
  }
  if (!guard || !sources || sources->isClosed() || !bytes || bytes->isEmpty()) co_return QImage();
  engine::Future<QImage> decoded = thumbViewer512(*bytes).decode();
  QImage image;
  try {
    image = co_await decoded;
  } catch (...) {
    image = QImage();
  }
  co_return image;
}

}  // namespace

QSize viewerFittedSize(QSize image, QSize box) {
  if (image.isEmpty() || box.isEmpty()) return image;
  // The longest side the image may have to fit both ways, in whole pixels;
  // derivativeSize then rounds the other side as the decoders do.
  const qint64 longest = std::max(image.width(), image.height());
  const qint64 maxSide =
      std::min({longest, longest * box.width() / image.width(), longest * box.height() / image.height()});
  return derivativeSize(image.width(), image.height(), int(std::max<qint64>(1, maxSide)));
}

QImage decodeViewerImage(const QByteArray& bytes, QSize box) {
  // The size as shown (orientation applied), HEIF included.
  const std::optional<QSize> size = readEncodedImageSize(bytes);
  if (!size) throw ImageDecodeError(DecodeFailure::undecodable, QStringLiteral("unknown image format"));
  const QSize fitted = viewerFittedSize(*size, box);
  DecodeOutcome decoded = decodeDerivativePixels(bytes, std::max(fitted.width(), fitted.height()), DecodeColour::device,
                                                 true, DecodeLayout::display, DecodeThreads::pool);
  if (!decoded.pixels) throw ImageDecodeError(decoded.failure, decoded.reason);
  return std::move(decoded.pixels->image);
}

QRectF fittedImageRect(const QRect& rect, const QImage& image, double dpr, const ViewerZoom& zoom) {
  if (image.isNull() || rect.isEmpty()) return {};
  const QSizeF logical = QSizeF(image.size()) / image.devicePixelRatio();
  QSizeF fitted = logical.scaled(QSizeF(rect.size()), Qt::KeepAspectRatio);
  // An image decoded at the size it is shown at keeps that size and lies at
  // a whole-pixel place: any scaling, even by a fraction of a pixel, would
  // blur all of it.
  if (std::abs(fitted.width() - logical.width()) * dpr < 1 && std::abs(fitted.height() - logical.height()) * dpr < 1)
    fitted = logical;
  const QPointF origin(std::round((rect.left() + (rect.width() - fitted.width()) / 2) * dpr) / dpr,
                       std::round((rect.top() + (rect.height() - fitted.height()) / 2) * dpr) / dpr);
  return QRectF(zoom.map(origin), fitted * zoom.scale);
}

void paintFitted(QPainter& painter, const QRect& rect, const QImage& image, const ViewerZoom& zoom) {
  const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  const QRectF shown = fittedImageRect(rect, image, dpr, zoom);
  if (shown.isEmpty()) return;
  const QSizeF device = shown.size() * dpr;
  if (std::abs(device.width() - image.width()) < 1 && std::abs(device.height() - image.height()) < 1) {
    // One image pixel on one device pixel: drawn as it is, on whole pixels.
    const QPointF origin(std::round(shown.left() * dpr) / dpr, std::round(shown.top() * dpr) / dpr);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRectF(origin, QSizeF(image.size()) / dpr), image);
    return;
  }
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(shown, image);
}

// ---- Image pages ---------------------------------------------------------------------------------

ViewerImagePage::ViewerImagePage(std::shared_ptr<AppVault> vault, ViewerSources& sources, const VaultItem& item,
                                 bool activateFull, QWidget* parent)
    : ViewerPage(item.id, parent), vault_(std::move(vault)), sources_(&sources), item_(item) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(&zoom_, &ViewerZoomController::changed, this, qOverload<>(&QWidget::update));
  refit_.setSingleShot(true);
  refit_.setInterval(kRefitAfter);
  connect(&refit_, &QTimer::timeout, this, &ViewerImagePage::refit);
  // Pages fill the layer they sit on from the start, so that what they
  // decode at once is decoded for that size.
  if (parent && !parent->size().isEmpty()) resize(parent->size());
  spinner_ = new CircularSpinner(32, 3, this);
  spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // A pinned thumbnail decode shows on the first frame.
  if (auto pinned = sources.pinnedThumb(id_))
    thumb_ = *pinned;
  else
    engine::spawn(this, loadThumb(), QStringLiteral("viewer.thumb"));
  if (activateFull) updateWindow(true, true);
  syncSpinner();
  setUpLive();
}

bool ViewerImagePage::showsSpinner() const { return shownLayer() == 0 && !originalFailed_ && !retrying_; }

void ViewerImagePage::syncSpinner() {
  spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
  spinner_->setVisible(showsSpinner());
}

void ViewerImagePage::setCurrent(bool current) {
  const bool was = current_;
  if (current_ && !current) {
    zoom_.reset();
    zoomed_ = false;
    releaseZoom();
  }
  ViewerPage::setCurrent(current);
  if (was != current) syncLive();
}

void ViewerImagePage::setZoomed(bool zoomed) {
  if (zoomed == zoomed_) return;
  zoomed_ = zoomed;
  emit zoomChanged(zoomed);
}

void ViewerImagePage::zoomTo(QPointF focal, double scale, bool immediate) {
  zoom_.zoomTo(focal, QSizeF(size()), immediate || engine::reduceMotion(), scale);
  setZoomed(zoom_.targetScale() > ViewerZoomController::kZoomedAbove);
  if (!gesturing_) wantZoomDetail();
}

void ViewerImagePage::zoomBy(std::optional<QPointF> anchor, double factor) {
  const QPointF centre = QRectF(QPointF(0, 0), QSizeF(size())).center();
  zoomTo(anchor.value_or(centre), zoom_.targetScale() * factor, anchor.has_value());
}

void ViewerImagePage::resetZoom() { zoomTo(QPointF(0, 0), 1); }

void ViewerImagePage::toggleZoomAt(QPointF point) { zoomTo(point, zoomed_ ? 1.0 : kDoubleClickScale); }

ViewerImagePage::~ViewerImagePage() { dropPixels(); }

QSize viewerDeviceBox(const QWidget* widget) {
  const QSize logical = widget->size().isEmpty() ? QSize(1280, 800) : widget->size();
  return logical * widget->devicePixelRatioF();
}

QSize ViewerImagePage::deviceBox() const { return viewerDeviceBox(this); }

engine::Future<QImage> ViewerImagePage::decodePreview(const QByteArray& bytes,
                                                      const std::optional<MediaDisplaySource>& lent) const {
  const int target = viewerPreviewDecodeWidth(width() > 0 ? width() : 1280, devicePixelRatioF());
  return decodeAtWidth(bytes, viewerPreviewDecode(bytes, lent, target).width);
}

int ViewerImagePage::shownLayer() const {
  if (!original_.isNull()) return 3;
  if (!display_.isNull()) return 2;
  return thumb_.isNull() ? 0 : 1;
}

QCoro::Task<> ViewerImagePage::loadThumb() {
  const engine::Guard guard(this);
  QPointer<ViewerSources> sources = sources_;
  QImage image = co_await decodedPageThumb(vault_, sources, id_, guard);
  if (!guard || !sources || sources->isClosed() || image.isNull()) co_return;
  thumb_ = image;
  syncSpinner();
  update();
}

void ViewerImagePage::updateWindow(bool activate, bool retain) {
  retain_ = retain;
  if (!activate || fullActivated_) return;
  fullActivated_ = true;
  originalFailed_ = false;
  engine::spawn(this, loadFull(serial_), QStringLiteral("viewer.full"));
}

void ViewerImagePage::trimOriginal() {
  if (!fullActivated_) return;
  fullActivated_ = false;
  ++serial_;
  display_ = QImage();
  fitCopy_ = QImage();
  original_ = QImage();
  parkedOriginal_.clear();
  releaseZoom();
  sharpReported_ = false;
  update();
}

void ViewerImagePage::dropPixels() {
  if (live_) live_->release();
  ++serial_;
  fullActivated_ = false;
  thumb_ = QImage();
  display_ = QImage();
  original_ = QImage();
  fitCopy_ = QImage();
  parkedOriginal_.clear();
  releaseZoom();
}

void ViewerImagePage::retryOriginal(bool allowMetered) {
  if (!sources_ || !fullActivated_) return;
  originalFailed_ = false;
  originalError_ = nullptr;
  engine::spawn(this, decodeOriginal(serial_, sources_->original(id_, allowMetered)), QStringLiteral("viewer.retry"));
}

QCoro::Task<> ViewerImagePage::loadFull(quint64 serial) {
  const engine::Guard guard(this);
  if (!sources_) co_return;
  // Decoded ahead by the preload: sharp at once.
  if (auto held = sources_->cachedOriginal(id_, deviceBox())) {
    original_ = *held;
    originalBox_ = deviceBox();
    update();
    co_return;
  }
  // The original's read starts at once, and it decodes as soon as it
  // arrives. A display source at hand decodes beside it and shows until the
  // original does.
  engine::Future<QByteArray> original = sources_->original(id_);
  engine::spawn(this, decodeOriginal(serial, original), QStringLiteral("viewer.original"));
  if (auto warm = sources_->warmDisplay(id_); warm && warm->kind == MediaSourceKind::preview) {
    engine::Future<QImage> decoded = decodePreview(warm->bytes, warm);
    QImage image;
    try {
      image = co_await decoded;
    } catch (...) {}  // no warm preview: the original shows the photo or its failure
    if (!guard || serial != serial_ || !sources_ || sources_->isClosed()) co_return;
    if (original_.isNull() && !image.isNull()) co_await showDisplay(serial, image);
    co_return;
  }
  engine::Future<std::optional<MediaDisplaySource>> display = sources_->display(id_);
  std::optional<MediaDisplaySource> source;
  try {
    source = co_await display;
  } catch (...) {}  // no display source: the original decode shows it
  if (!guard || serial != serial_ || !source || !original_.isNull()) co_return;
  // The original itself lent as the display source: its decode at the fit
  // already runs, and a second full decode of the same bytes (for a HEIC,
  // a whole HEVC picture) would only hold that one back.
  const bool isOriginal =
      source->kind == MediaSourceKind::original ||
      (original.isFinished() && !original.hasError() && original.result().constData() == source->bytes.constData());
  if (isOriginal) co_return;
  engine::Future<QImage> decoded = decodePreview(source->bytes, sources_->warmDisplay(id_));
  QImage image;
  try {
    image = co_await decoded;
  } catch (...) {  // the original decode shows the photo or its failure
    co_return;
  }
  if (!guard || serial != serial_ || !original_.isNull() || !sources_ || sources_->isClosed()) co_return;
  co_await showDisplay(serial, image);
}

namespace {

QImage scaledFitCopy(const QImage& image, QSize size, double dpr) {
  QImage copy = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  copy.setDevicePixelRatio(dpr);
  return copy;
}

}  // namespace

QCoro::Task<> ViewerImagePage::showDisplay(quint64 serial, QImage image) {
  const engine::Guard guard(this);
  // One larger than the page at fit is scaled to the fit on the media pool
  // first: no frame of the viewer's fade then pays for the scaling here.
  const double dpr = devicePixelRatioF();
  QImage copy;
  if (const QSize size = fitCopySize(image, dpr); !size.isEmpty()) {
    engine::Future<QImage> scaled =
        engine::runOn(mediaPool(), [image, size, dpr] { return scaledFitCopy(image, size, dpr); });
    copy = co_await scaled;
  }
  if (!guard || serial != serial_ || !original_.isNull() || !sources_ || sources_->isClosed()) co_return;
  display_ = image;
  fitCopy_ = copy;
  fitCopySource_ = copy.isNull() ? 0 : image.cacheKey();
  syncSpinner();
  update();
}

QCoro::Task<> ViewerImagePage::decodeOriginal(quint64 serial, engine::Future<QByteArray> bytes) {
  const engine::Guard guard(this);
  QByteArray encoded;
  try {
    encoded = co_await bytes;
  } catch (...) {
    if (guard && serial == serial_) {
      originalFailed_ = true;
      originalError_ = std::current_exception();
      syncSpinner();
      update();
    }
    co_return;
  }
  if (!guard || serial != serial_ || !sources_) co_return;
  if (!fullSize_.isValid()) {
    const engine::Future<std::optional<QSize>> sizing = encodedSizeOnPool(encoded);
    const std::optional<QSize> size = co_await sizing;
    if (!guard || serial != serial_ || !sources_) co_return;
    if (!fullSize_.isValid()) fullSize_ = size.value_or(QSize());
  }
  if (!isVisible()) {
    // Not on screen yet (a page made before the viewer has its size, with
    // the original at hand at once): it decodes once it shows, at the size
    // it shows at.
    parkedOriginal_ = encoded;
    co_return;
  }
  const QSize box = deviceBox();
  engine::Future<QImage> decoded = sources_->decodedOriginal(id_, encoded, box);
  encoded.clear();
  QImage image;
  try {
    image = co_await decoded;
  } catch (...) {
    if (guard && serial == serial_) {
      originalFailed_ = true;
      originalError_ = std::current_exception();
      syncSpinner();
    }
    co_return;
  }
  if (!guard || serial != serial_ || !sources_ || sources_->isClosed()) co_return;
  original_ = image;
  originalBox_ = box;
  if (deviceBox() != box) refit_.start();  // resized while it decoded
  display_ = QImage();
  fitCopy_ = QImage();
  syncSpinner();
  syncLive();
  // The first sharp frame is drawn at once: a queued update would wait
  // behind the work that its decode set going (the neighbours' reads).
  if (!sharpReported_)
    repaint();
  else
    update();
  wantZoomDetail();  // zoomed in before the original arrived
}

void ViewerImagePage::wantZoomDetail() {
  if (!fullActivated_ || original_.isNull() || !sources_ || sources_->isClosed()) return;
  const double scale = zoom_.targetScale();
  if (scale <= ViewerZoomController::kZoomedAbove) return;  // the fit decode is exact at fit
  if (!fullSize_.isValid()) {
    if (!std::exchange(readingFullSize_, true))
      engine::spawn(this, readFullSize(serial_), QStringLiteral("viewer.fullSize"));
    return;
  }
  const QSize box = deviceBox();
  const QSize fit = viewerFittedSize(fullSize_, box);
  if (fit.isEmpty() || fit == fullSize_) return;  // shown at its own size already
  const auto scaled = [&](double by) {
    return QSize(int(std::ceil(box.width() * by)), int(std::ceil(box.height() * by)));
  };
  // The size the photo shows at once the zoom has settled; what is drawn or
  // being decoded already may cover it.
  const QSize needed = viewerFittedSize(fullSize_, scaled(scale));
  const auto covers = [&](QSize decodeBox) {
    if (!decodeBox.isValid()) return false;
    const QSize got = viewerFittedSize(fullSize_, decodeBox);
    return got.width() >= needed.width() && got.height() >= needed.height();
  };
  if (covers(zoomBox_)) return;
  // Half as fine again as needed, so that zooming on key by key does not
  // decode at every step; close to its own size, the photo at its own size.
  const double ownScale = double(std::max(fullSize_.width(), fullSize_.height())) / std::max(fit.width(), fit.height());
  const double want = std::min(scale * 1.5, ownScale);
  const QSize decodeBox = want >= ownScale * 0.75 ? fullSize_ : scaled(want);
  if (zoomBox_.isValid() && zoomBox_ != zoomShownBox_) sources_->releaseOriginal(id_, zoomBox_);
  zoomBox_ = decodeBox;
  engine::spawn(this, decodeZoom(serial_, decodeBox), QStringLiteral("viewer.zoomDetail"));
}

QCoro::Task<QByteArray> ViewerImagePage::originalOrNothing() {
  if (!sources_) co_return QByteArray();
  engine::Future<QByteArray> bytes = sources_->original(id_);
  try {
    co_return co_await bytes;
  } catch (...) {
    co_return QByteArray();  // no original: nothing finer to show
  }
}

QCoro::Task<> ViewerImagePage::readFullSize(quint64 serial) {
  const engine::Guard guard(this);
  const QByteArray encoded = co_await originalOrNothing();
  if (!guard) co_return;
  readingFullSize_ = false;
  if (serial != serial_ || encoded.isEmpty()) co_return;
  const engine::Future<std::optional<QSize>> sizing = encodedSizeOnPool(encoded);
  const std::optional<QSize> size = co_await sizing;
  if (!guard || serial != serial_) co_return;
  fullSize_ = size.value_or(QSize());
  if (fullSize_.isValid()) wantZoomDetail();
}

QCoro::Task<> ViewerImagePage::decodeZoom(quint64 serial, QSize box) {
  const engine::Guard guard(this);
  QByteArray encoded = co_await originalOrNothing();
  if (!guard || serial != serial_ || zoomBox_ != box) co_return;
  if (encoded.isEmpty()) {
    zoomBox_ = zoomShownBox_;
    co_return;
  }
  if (!sources_ || sources_->isClosed()) co_return;
  engine::Future<QImage> decoded = sources_->decodedOriginal(id_, encoded, box);
  encoded.clear();
  QImage image;
  try {
    image = co_await decoded;
  } catch (...) {  // the fit decode stays
    if (guard && serial == serial_ && zoomBox_ == box) zoomBox_ = zoomShownBox_;
    co_return;
  }
  if (!guard || !sources_ || sources_->isClosed()) co_return;
  if (serial != serial_ || zoomBox_ != box) {
    // Superseded or let go meanwhile: it leaves the cache.
    if (box != zoomBox_ && box != zoomShownBox_) sources_->releaseOriginal(id_, box);
    co_return;
  }
  if (zoomShownBox_.isValid() && zoomShownBox_ != box) sources_->releaseOriginal(id_, zoomShownBox_);
  zoomImage_ = image;
  zoomShownBox_ = box;
  update();
}

void ViewerImagePage::releaseZoom() {
  if (sources_) {
    if (zoomShownBox_.isValid()) sources_->releaseOriginal(id_, zoomShownBox_);
    if (zoomBox_.isValid() && zoomBox_ != zoomShownBox_) sources_->releaseOriginal(id_, zoomBox_);
  }
  zoomImage_ = QImage();
  zoomBox_ = QSize();
  zoomShownBox_ = QSize();
}

void ViewerImagePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  zoom_.resize(QSizeF(size()));
  syncSpinner();
  syncLive();
  // A page that changed size decodes its original again at the new fit once
  // the size has settled (the info panel's rise resizes it at every frame);
  // meanwhile the earlier decode is drawn scaled.
  if (!original_.isNull() && originalBox_.isValid() && deviceBox() != originalBox_) refit_.start();
}

void ViewerImagePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (parkedOriginal_.isEmpty() || !fullActivated_) return;
  engine::spawn(this, decodeOriginal(serial_, engine::makeReadyFuture(std::exchange(parkedOriginal_, {}))),
                QStringLiteral("viewer.original"));
}

void ViewerImagePage::refit() {
  const QSize box = deviceBox();
  if (original_.isNull() || !originalBox_.isValid() || box == originalBox_ || !sources_) return;
  originalBox_ = box;
  engine::spawn(this, decodeOriginal(serial_, sources_->original(id_)), QStringLiteral("viewer.redecode"));
}

const QImage& ViewerImagePage::drawnImage() const {
  // The zoomed decode only while zoomed: at fit the fit decode is exact.
  if (!zoomImage_.isNull() && !original_.isNull() && !zoom_.value().isIdentity()) return zoomImage_;
  return !original_.isNull() ? original_ : (!display_.isNull() ? display_ : thumb_);
}

QSize ViewerImagePage::fitCopySize(const QImage& image, double dpr) const {
  if (!zoom_.value().isIdentity()) return {};
  const QSize device = (fittedImageRect(rect(), image, dpr).size() * dpr).toSize();
  if (device.isEmpty() || device.width() >= image.width()) return {};
  return device;
}

const QImage& ViewerImagePage::paintedImage(double dpr) {
  const QImage& image = drawnImage();
  // The original and the zoomed decode are decoded at the size they show at.
  const QSize size = &image == &original_ || &image == &zoomImage_ ? QSize() : fitCopySize(image, dpr);
  if (size.isEmpty()) {
    fitCopy_ = QImage();
    return image;
  }
  if (fitCopySource_ != image.cacheKey() || fitCopy_.size() != size) {
    fitCopy_ = scaledFitCopy(image, size, dpr);
    fitCopySource_ = image.cacheKey();
  }
  return fitCopy_;
}

QRectF ViewerImagePage::drawnImageRect() const {
  return fittedImageRect(rect(), drawnImage(), devicePixelRatioF(), zoom_.value());
}

void ViewerImagePage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintFitted(painter, rect(), paintedImage(painter.device()->devicePixelRatioF()), zoom_.value());
  if (!original_.isNull() && !sharpReported_) {
    sharpReported_ = true;
    emit sharpFrameShown(id_);
  }
}

QCoro::Task<QImage> viewerPageThumb(std::shared_ptr<AppVault> vault, QPointer<ViewerSources> sources, QString id,
                                    const QObject* page) {
  QImage image = co_await decodedPageThumb(std::move(vault), std::move(sources), std::move(id), engine::Guard(page));
  co_return image;
}

// ---- Video poster ----------------------------------------------------------------------------------

ViewerVideoPoster::ViewerVideoPoster(const ViewerVideoPageArgs& args, QWidget* parent)
    : ViewerPage(args.item.id, parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  engine::spawn(this, load(args.vault, args.sources), QStringLiteral("viewer.poster"));
}

QCoro::Task<> ViewerVideoPoster::load(std::shared_ptr<AppVault> vault, QPointer<ViewerSources> sources) {
  const engine::Guard guard(this);
  QImage image = co_await decodedPageThumb(std::move(vault), sources, id_, guard);
  if (!guard || !sources || sources->isClosed() || image.isNull()) co_return;
  thumb_ = image;
  update();
}

void ViewerVideoPoster::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintFitted(painter, rect(), thumb_);
  // A play mark over the poster.
  const QPoint c = rect().center();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 110));
  painter.drawEllipse(c, 32, 32);
  painter.setBrush(Qt::white);
  const QPointF tri[3] = {QPointF(c.x() - 10, c.y() - 16), QPointF(c.x() - 10, c.y() + 16), QPointF(c.x() + 18, c.y())};
  painter.drawPolygon(tri, 3);
}

}  // namespace orlimar
