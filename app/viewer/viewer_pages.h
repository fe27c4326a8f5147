#pragma once

// The viewer's pages. An image page draws, from the back, the thumbnail it
// was given or reads, then (once its full-resolution layer is on) the best
// display source and finally the original decoded at the size it is shown
// at. Zoomed in, the original is decoded again at the size the zoom shows it
// at (up to its own size), so that it stays sharp down to its own pixels;
// that decode lives in the engine's image cache while the page is current.
// Decoding runs on the media pool. Video pages are made by the
// ViewerVideoPageMaker the screen was given; without one a page shows the
// video's thumbnail.
//
// An image page zooms from 1× to 5× about a focal point (ViewerZoomController):
// by a double click, the zoom keys, Control with the wheel and a trackpad
// pinch, all routed here by the screen; while zoomed a drag pans it. The page
// tells the screen when it becomes zoomed in or back to fit (zoomChanged);
// a page that stops being the settled one returns to fit without telling.

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "engine/gestures/long_press.h"
#include "vault/bridge/bridge_records.h"
#include "vault/media/media_reuse.h"
#include "viewer/viewer_image_page.h"
#include "viewer/viewer_meta.h"
#include "viewer/viewer_zoom.h"

namespace orlimar {

class AppVault;
class CircularSpinner;
class ViewerLiveFade;
class ViewerLivePhoto;
class ViewerSources;

// The size an image of size shows at inside box (device pixels): fitted
// keeping its aspect ratio, never enlarged.
QSize viewerFittedSize(QSize image, QSize box);
// Decodes encoded bytes at their fitted size inside box (in device pixels),
// orientation applied, so that the page draws them pixel for pixel; a large
// JPEG in bands on several of the media pool's threads. Fails with
// ImageDecodeError. Pool threads.
QImage decodeViewerImage(const QByteArray& bytes, QSize box);

// The common face of the viewer's pages towards the screen.
class ViewerPage : public QWidget {
  Q_OBJECT

 public:
  ViewerPage(QString id, QWidget* parent = nullptr) : QWidget(parent), id_(std::move(id)) {}
  const QString& id() const { return id_; }
  // The settled page (a video plays only there).
  virtual void setCurrent(bool current) { current_ = current; }
  bool isCurrent() const { return current_; }
  // activate: draw the full-resolution layers (stays on once on);
  // retain: the page stays alive off screen.
  virtual void updateWindow(bool activate, bool retain) {
    retain_ = retain;
    (void)activate;
  }
  bool isRetained() const { return retain_; }
  // Lets go of the full-resolution layers (memory pressure, or paging came
  // to rest where the page is no longer kept alive).
  virtual void trimOriginal() {}
  virtual bool fullActivated() const { return false; }
  // Whether the page holds any decoded pixels of the item's content beyond
  // its thumbnail.
  virtual bool holdsFullPixels() const { return false; }
  // Drops every decoded image (the viewer closes or the vault locks).
  virtual void dropPixels() {}
  // ---- video pages
  // The screen's chrome, slideshow or compression flag changed.
  virtual void viewStateChanged() {}
  // Finishes once every player the page let go of has ended.
  virtual engine::Future<void> disposing() const { return engine::makeReadyFuture(); }

 protected:
  QString id_;
  bool current_ = false;
  bool retain_ = true;
};

class ViewerImagePage final : public ViewerPage {
  Q_OBJECT

 public:
  ViewerImagePage(std::shared_ptr<AppVault> vault, ViewerSources& sources, const VaultItem& item, bool activateFull,
                  QWidget* parent = nullptr);
  ~ViewerImagePage() override;

  void updateWindow(bool activate, bool retain) override;
  void trimOriginal() override;
  bool fullActivated() const override { return fullActivated_; }
  bool holdsFullPixels() const override { return !display_.isNull() || !original_.isNull() || !zoomImage_.isNull(); }
  void dropPixels() override;

  // The layer drawn now: 0 nothing, 1 thumbnail, 2 display source, 3 original.
  int shownLayer() const;
  // The pixel size of the picture drawn now (the zoomed decode while zoomed in).
  QSize drawnImageSize() const { return drawnImage().size(); }
  // Where that picture lies in the page now (page coordinates), zoom applied.
  QRectF drawnImageRect() const;
  // The original failed to arrive (the failure card shows then).
  bool originalFailed() const { return originalFailed_; }
  // Reads the original again (allowMetered once the user agreed).
  void retryOriginal(bool allowMetered);
  // ---- failure card and retry (viewer_image_page.cpp)
  // The card's message and tone for the error of the original.
  ViewerFailureCard failureCard() const;
  bool isRetrying() const { return retrying_; }
  // The card's "Try again": one retry at a time, only while the page is
  // current, the application in front, not covered by the privacy screen
  // and the vault source current. Asks before a metered network is used;
  // a refusal or a page that stopped being current meanwhile fails the
  // retry like any other error.
  void retry();
  // The loading spinner shows (no picture yet, nothing failed).
  bool showsSpinner() const;
  // ---- live photo (viewer_image_page.cpp): the clip of an item with a
  // live-photo partner plays while the photo is pressed and held, once its
  // original shows; it is let go when the page stops being current, the
  // media proxy restarts or the page drops its pixels.
  ViewerLivePhoto* live() const { return live_; }
  // The clip's view while it plays.
  QWidget* liveView() const { return liveView_; }
  // How far the clip has faded in over the photo (0 … 1; the badge shows 1 − that).
  double liveOpacity() const;
  // ----

  // ---- zoom (positions in page coordinates)
  static constexpr double kDoubleClickScale = 2.5;
  void setCurrent(bool current) override;
  ViewerZoomController& zoom() { return zoom_; }
  bool isZoomed() const { return zoomed_; }
  // Multiplies the scale the page is heading to by factor about anchor (at
  // once) or about the centre (animated).
  void zoomBy(std::optional<QPointF> anchor, double factor);
  void zoomTo(QPointF focal, double scale, bool immediate = false);
  // Back to fit (animated unless reduced motion).
  void resetZoom();
  // The double click: in to 2.5× about the point, or back to fit.
  void toggleZoomAt(QPointF point);
  // A pan or pinch of the page's own: started, moved, ended.
  void beginGesture() {
    gesturing_ = true;
    zoom_.interrupt();
  }
  void panBy(QPointF delta) { zoom_.panBy(delta, QSizeF(size())); }
  void endGesture() {
    gesturing_ = false;
    setZoomed(zoom_.value().scale > ViewerZoomController::kZoomedAbove);
    wantZoomDetail();
  }

 signals:
  // The page became zoomed in (true) or back to fit (false).
  void zoomChanged(bool zoomed);
  // The original was drawn for the first time at its shown size.
  void sharpFrameShown(const QString& id);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCoro::Task<> loadThumb();
  QCoro::Task<> loadFull(quint64 serial);
  QCoro::Task<> decodeOriginal(quint64 serial, engine::Future<QByteArray> bytes);
  // Zoomed in beyond the fit decode: the original decoded finer, once the
  // zoom settles (not at every step of a pinch).
  void wantZoomDetail();
  QCoro::Task<QByteArray> originalOrNothing();
  QCoro::Task<> readFullSize(quint64 serial);
  QCoro::Task<> decodeZoom(quint64 serial, QSize box);
  void releaseZoom();
  void refit();
  const QImage& drawnImage() const;
  // The size a source shown at fit is drawn at when the page is smaller
  // than it; none when it is drawn as it is.
  QSize fitCopySize(const QImage& image, double dpr) const;
  const QImage& paintedImage(double dpr);
  // Shows a display source (the preview) until the original arrives.
  QCoro::Task<> showDisplay(quint64 serial, QImage image);
  void setZoomed(bool zoomed);
  bool mayRetry() const;
  engine::Future<QImage> decodePreview(const QByteArray& bytes, const std::optional<MediaDisplaySource>& lent) const;
  QCoro::Task<> runRetry(quint64 serial);
  void syncSpinner();
  void setUpLive();
  void syncLive();
  void placeLive();
  bool liveGesture(QEvent* event);

 public:
  QSize deviceBox() const;

 private:
  std::shared_ptr<AppVault> vault_;
  QPointer<ViewerSources> sources_;
  VaultItem item_;
  bool fullActivated_ = false;
  bool originalFailed_ = false;
  bool sharpReported_ = false;
  quint64 serial_ = 0;  // grows whenever the full layers are dropped
  QImage thumb_;
  QImage display_;
  QImage original_;
  QSize originalBox_;
  // A source larger than the page, scaled to the fit once instead of in
  // every frame (the preview, through the viewer's fade); its source's key.
  QImage fitCopy_;
  qint64 fitCopySource_ = 0;
  // The original's bytes, arrived before the page first showed.
  QByteArray parkedOriginal_;
  // The original's own size, upright (none until read from its header).
  QSize fullSize_;
  bool readingFullSize_ = false;
  // The zoomed decode: the box it was asked for (also while it runs) and
  // the box of the one drawn.
  QImage zoomImage_;
  QSize zoomBox_;
  QSize zoomShownBox_;
  bool gesturing_ = false;
  // Decodes the original again at a new page size once the size settles.
  static constexpr std::chrono::milliseconds kRefitAfter{150};
  QTimer refit_;
  ViewerZoomController zoom_;
  bool zoomed_ = false;
  bool retrying_ = false;
  std::exception_ptr originalError_;
  CircularSpinner* spinner_ = nullptr;
  ViewerLivePhoto* live_ = nullptr;
  ViewerLiveFade* liveFade_ = nullptr;
  QPointer<QWidget> liveView_;
  engine::LongPress livePress_;
  bool livePressed_ = false;
  bool liveHinted_ = false;
  engine::Subscription proxySub_;
};

// What a video page is made from.
struct ViewerVideoPageArgs {
  std::shared_ptr<AppVault> vault;
  VaultItem item;
  ViewerSources* sources = nullptr;
  std::function<void()> onEnded;     // the video ended during a slideshow
  std::function<void()> onDeferred;  // the video could not be made local
  // What the playing page reports of its video: the display size (first
  // report only counts), the container's creation time, the runner's
  // details, and the position where playback stopped (above zero).
  std::function<void(int width, int height)> onDims;
  std::function<void(const QDateTime& shot)> onShot;
  std::function<void(const VideoDetails& details)> onMeta;
  std::function<void(std::chrono::milliseconds position)> onPosition;
  // Where playback resumes (zero: from the start).
  std::chrono::milliseconds resumePosition{0};
  // ---- what the video page reads of the screen
  bool isStart = false;                  // the item the viewer opened on
  std::function<bool()> slideshow;       // the slideshow runs
  std::function<bool()> compressing;     // a compression of the current video is open
  std::function<void()> onInteraction;   // the user acts on the video: the slideshow stops
  std::function<bool()> chromeVisible;   // the viewer's bars are shown
  std::function<double()> headerHeight;  // the top bar's measured height
  std::function<double()> bottomInset;   // the room the bottom bar takes
  // The last volume (0..100) and speed any video page of the viewer saw.
  std::function<std::optional<double>()> volume;
  std::function<void(double)> onVolume;
  std::function<std::optional<double>()> rate;
  std::function<void(double)> onRate;
};

// Makes the video page of an item; empty: a page showing its thumbnail.
using ViewerVideoPageMaker = std::function<ViewerPage*(const ViewerVideoPageArgs& args)>;

// The video page until the player arrives: the video's thumbnail.
class ViewerVideoPoster final : public ViewerPage {
  Q_OBJECT

 public:
  ViewerVideoPoster(const ViewerVideoPageArgs& args, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QCoro::Task<> load(std::shared_ptr<AppVault> vault, QPointer<ViewerSources> sources);
  QImage thumb_;
};

// The item's thumbnail decoded for a page (null when there is none, or the
// page or the viewer went away meanwhile).
QCoro::Task<QImage> viewerPageThumb(std::shared_ptr<AppVault> vault, QPointer<ViewerSources> sources, QString id,
                                    const QObject* page);

// The size, in device pixels, a page the size of widget decodes its original at.
QSize viewerDeviceBox(const QWidget* widget);

// Where image shows when fitted inside rect, centred, under zoom (rect's
// coordinates). At fit an image of the fitted size lies on whole device pixels.
QRectF fittedImageRect(const QRect& rect, const QImage& image, double dpr, const ViewerZoom& zoom = {});
// Paints image fitted inside rect, centred, under zoom. An image whose
// pixels come out one to one on the device is drawn without resampling.
void paintFitted(QPainter& painter, const QRect& rect, const QImage& image, const ViewerZoom& zoom = {});

}  // namespace orlimar
