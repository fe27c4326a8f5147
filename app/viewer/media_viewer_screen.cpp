/*
 * Shows vault items full screen, one page per item, and turns keys, mouse, touch and trackpad
 * input into paging, zooming, closing and the info panel. The model holds the position, the index
 * and the settled index; its signals lead here to placing pages, moving the load windows and
 * refreshing the bars, the film strip and the metadata. Slots are kept by index and pages by item
 * id, so a page can be found again when its slot is rebuilt. Item bytes come through the shared
 * sources, which the pages, the preloader, the film cache and the metadata reader use together.
 * Leaving goes through dropContent(), which sets closed_ and stops the parts; much of the later
 * work tests that flag first. The parts are built in a fixed order, because several read one
 * another through callbacks.
 */
#include "viewer/media_viewer_screen.h"

#include "engine/gestures/drag.h"
#include "engine/gestures/scale.h"
#include "engine/platform/memory_pressure.h"
#include "engine/ui/image_cache.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "security/hidden_items.h"
#include "security/vault_privacy_changes.h"
#include "session/session.h"
#include "settings/settings.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/theme.h"
#include "vault/media_kinds.h"
#include "viewer/viewer_edits.h"
#include "viewer/viewer_info_panel.h"
#include "viewer/viewer_actions.h"
#include "viewer/viewer_bars.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_meta.h"
#include "viewer/viewer_film_strip.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_preload.h"
#include "viewer/viewer_sources.h"
#include "viewer/viewer_video_controls.h"

#include <QApplication>
#include <QStyleHints>
#include <QKeyEvent>
#include <QTouchEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <stdexcept>

namespace orlimar {

namespace {

// SettingsScope::of throws a logic_error when no settings are provided above the widget. The
// slideshow then runs with the default values of the struct, so a viewer without settings still
// works.
ViewerSlideshowSettings slideshowSettings(const QWidget* widget) {
  try {
    const SettingsController& settings = SettingsScope::of(widget);
    return {settings.slideshowInterval(), settings.slideshowRepeat()};
  } catch (const std::logic_error&) {
    return {};
  }
}

// What an index shows while its item is not known: a spinner text while it
// loads, the failure card once the load found nothing; only on the current
// page, other pages stay empty.
class ViewerPlaceholder final : public QWidget {
 public:
  // The text and the button sit in an inner widget, so setCurrent() can blank the page while the
  // placeholder keeps its place in the page layer. The retry callback is used just for a failed
  // load; a loading placeholder gets no button.
  ViewerPlaceholder(bool failed, std::function<void()> retry, QWidget* parent = nullptr) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    content_ = new QWidget(this);
    content_->setMaximumWidth(360);
    auto* inner = new QVBoxLayout(content_);
    inner->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(failed ? texts().feedbackLoadFailed() : texts().loading(), content_);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    text->setAccessibleName(text->text());
    inner->addWidget(text);
    if (failed) {
      auto* button = new QPushButton(texts().retry(), content_);
      QObject::connect(button, &QPushButton::clicked, this, [retry = std::move(retry)] { retry(); });
      inner->addWidget(button, 0, Qt::AlignCenter);
    }
    layout->addWidget(content_);
  }
  void setCurrent(bool current) { content_->setVisible(current); }
  // No flag is stored: the retry button exists exactly when the placeholder was built as failed.
  bool failed() const { return content_->findChild<QPushButton*>() != nullptr; }

 private:
  QWidget* content_;
};

// The viewer's route: a cross-fade that leaves the opener painted beneath.
class ViewerRoute final : public engine::Route {
 public:
  using Route::Route;
  bool opaque() const override { return false; }
  std::chrono::milliseconds transitionDuration() const override {
    return engine::reduceMotion() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(300);
  }
  std::chrono::milliseconds reverseTransitionDuration() const override {
    return engine::reduceMotion() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(240);
  }
  engine::PageTransform transform(const engine::TransitionValues& values) const override {
    engine::PageTransform t;
    // With reduced motion the page is opaque from the first frame, otherwise its opacity follows
    // the transition.
    t.opacity = values.reduceMotion ? 1.0 : values.primary;
    return t;
  }
};

// Follows the points of a touch event in touches (id and place, in the
// order they went down); true when one of the first two moved.
bool trackTouches(std::vector<std::pair<int, QPointF>>& touches, const QTouchEvent& event) {
  // A finger's rank is its place in the list, not its id. With ids 5, 7 and 9 down, moving 9
  // updates its place but returns false. Once 5 lifts, 9 is second in the list and its moves count
  // for the pinch.
  bool pinchMoved = false;
  for (const QEventPoint& point : event.points()) {
    const auto it = std::find_if(touches.begin(), touches.end(), [&](const auto& t) { return t.first == point.id(); });
    switch (point.state()) {
      case QEventPoint::Pressed:
        if (it == touches.end()) touches.emplace_back(point.id(), point.position());
        break;
      case QEventPoint::Released:
        if (it != touches.end()) touches.erase(it);
        break;
      default:
        if (it != touches.end() && it->second != point.position()) {
          it->second = point.position();
          pinchMoved = pinchMoved || std::distance(touches.begin(), it) < 2;
        }
        break;
    }
  }
  // A cancelled sequence sends no release for each finger, so the list is emptied here or old
  // points would count in the next touch.
  if (event.type() == QEvent::TouchCancel) touches.clear();
  return pinchMoved;
}

}  // namespace

// What the bars and the actions see of the screen and ask of it.
class MediaViewerScreen::PartsHost final : public ViewerBarsHost, public ViewerActionsHost {
 public:
  // Holds a reference and copies nothing, so the bars and actions see the screen's present state
  // at each call. It must not outlive the screen, and the two must not outlive it.
  explicit PartsHost(MediaViewerScreen& screen) : screen_(screen) {}
  QWidget& barsWidget() override { return screen_; }
  ViewerBarsState barsState() const override {
    return {.item = screen_.items_->itemAt(screen_.model_->index()),
            .index = screen_.model_->index(),
            .count = screen_.items_->count(),
            .chromeVisible = screen_.model_->chromeVisible(),
            .slideshowRunning = screen_.model_->slideshowRunning(),
            .zoomed = screen_.model_->pageZoomed(),
            .dragDy = screen_.dragDy_,
            .pinchScale = screen_.pinchScale_,
            .covered = covered()};
  }
  bool sharesWithChoice() const override { return bool(screen_.request_.onShareChoice); }
  bool barsInteractive() const override { return screen_.interactive(); }
  void closeFromBars() override { screen_.closeViewer(); }
  void stepFromBars(int delta) override { screen_.go(delta); }

  QWidget& actionsWidget() override { return screen_; }
  const MediaViewerRequest& actionsRequest() const override { return screen_.request_; }
  bool actionsInteractive() const override { return screen_.interactive(); }
  ViewerModel& actionsModel() override { return *screen_.model_; }
  // Gives the action a future that ends when the item's page has let go of it. An item without a
  // page has nothing to let go of, so the future is ready at once.
  engine::Future<void> releasePage(const QString& id) override {
    ViewerPage* page = screen_.pageFor(id);
    return page ? page->disposing() : engine::makeReadyFuture();
  }

 private:
  // True while the route is still active but another one lies on top, such as a menu or dialog. A
  // viewer without a route counts as not covered.
  bool covered() const {
    const engine::Route* route = engine::Route::of(&screen_);
    return route && route->isActive() && !route->isCurrent();
  }

 private:
  MediaViewerScreen& screen_;
};

std::unique_ptr<engine::Route> makeViewerRoute(QWidget* page) { return std::make_unique<ViewerRoute>(page); }

// Passes an empty page maker, which makes buildSlot() use a poster for items that are not images.
MediaViewerScreen::MediaViewerScreen(MediaViewerRequest request, engine::Clock& clock, QWidget* parent)
    : MediaViewerScreen(std::move(request), ViewerVideoPageMaker(), clock, parent) {}

// The model reads items_, so that is made first, and the sources need the model's index, so they
// follow in the body. setUpInfo() comes before setUpChrome() because the bars read the info sheet.
// Pages are laid out last, once the sources, the metadata and the bars they connect to exist.
MediaViewerScreen::MediaViewerScreen(MediaViewerRequest request, ViewerVideoPageMaker videoPages, engine::Clock& clock,
                                     QWidget* parent)
    : QWidget(parent),
      request_(std::move(request)),
      videoPages_(std::move(videoPages)),
      clock_(clock),
      items_(new ViewerItems(request_.items, request_.totalCount, request_.itemLoader, this)),
      sources_(nullptr),
      pageLayer_(new QWidget(this)),
      model_(new ViewerModel(
          *items_, clock_,
          {.interactive = [this] { return interactive(); }, .slideshow = [this] { return slideshowSettings(this); }},
          request_.startIndex, this)) {
  setObjectName(QStringLiteral("mediaViewer"));
  setFocusPolicy(Qt::StrongFocus);
  // With a paged timeline the item opened on may be known before its loader has run. Storing it at
  // the start index lets the first page be built without waiting.
  if (request_.startItem) items_->remember(index(), request_.startItem);
  items_->setCurrent(index());
  sources_ = new ViewerSources(request_.vault, request_.reuse, *items_, this);
  sources_->setIndexes(index(), settledIndex());
  // The size the pages decode at. None before the viewer shows: the size it
  // has then is not the one its pages show at.
  const auto pageBox = [this] { return isVisible() ? viewerDeviceBox(this) : QSize(); };
  // The photo opened on is read before anything else is built, and the
  // others wait for it (see ViewerSources::holdOthersFor).
  if (const auto start = items_->itemAt(model_->index()); start && isImageFileName(start->name)) {
    sources_->holdOthersFor(start->id, pageBox, clock_);
    (void)sources_->original(start->id);
  }
  preloader_ = new ViewerPreloader(
      *items_, *sources_, [](const QString& name) { return isImageFileName(name); }, pageBox, this);
  setUpFilmStrip();
  setUpGestures();

  auto& cache = engine::ImageCache::instance();
  // The cache is raised to the floor just when it is smaller, and the old size is noted. An empty
  // savedImageCacheBytes_ tells dropContent() that there is nothing to put back.
  if (cache.maxBytes() < kImageCacheFloor) {
    savedImageCacheBytes_ = cache.maxBytes();
    cache.setLimits(cache.maxEntries(), kImageCacheFloor);
  }

  connect(items_, &ViewerItems::loaded, this, [this](qint64 index) {
    if (closed_) return;
    // A placeholder at this index is deleted, but a real page is merely taken out of its slot.
    // layoutPages() then calls buildSlot(), which finds that page again by its item id.
    if (auto it = slots_.find(index); it != slots_.end()) {
      if (auto* slot = qobject_cast<QWidget*>(it->data()); slot && !qobject_cast<ViewerPage*>(slot))
        slot->deleteLater();
      slots_.erase(it);
    }
    layoutPages();
    updateWindows();
    if (index == model_->index()) model_->currentItemLoaded();
    updateFilmStrip();
  });
  connectModel();

  privacySub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) { privacyChanged(); });
  // A relock drops what the viewer decrypted before the vault closes.
  relockSub_ = addRelockPreCloseStep([self = QPointer<MediaViewerScreen>(this)] {
    // The step may run after the widget is gone, hence the guarded pointer. The route is removed
    // rather than popped, because a dialog may lie above it at that moment.
    if (self) {
      self->dropContent();
      if (auto* route = engine::Route::of(self); route && route->isActive())
        if (auto* nav = route->navigator()) nav->removeRoute(route);
    }
    return engine::makeReadyFuture();
  });
  setUpInfo();
  setUpChrome();
  layoutPages();
  updateWindows();
  startPreload();
}

// ---- film strip, memory pressure and lifecycle
void MediaViewerScreen::setUpFilmStrip() {
  // The film cache and the sources feed each other: the cache reads originals and pins thumbnails
  // through the sources, and the sources look up film bytes in the cache. Both sides are joined by
  // callbacks, so the cache is made first and handed to the sources afterwards.
  film_ = new ViewerFilmCache({request_.vault, request_.reuse, [this] { return model_->index(); },
                               [this] { return !closed_; }, [](const QString& name) { return isImageFileName(name); },
                               [this](const QString& id) { return sources_->original(id); },
                               [this](const QString& id, const QByteArray& bytes) { sources_->pinThumb(id, bytes); }},
                              this);
  sources_->setFilmBytes(
      [this](const QString& id, bool touch) { return touch ? film_->touchBytes(id) : film_->peekBytes(id); });
  preloader_->setFilmRequest([this](const VaultItem& item, qint64 index) { (void)film_->future(item, index); });
  filmStrip_ = new ViewerFilmStrip(
      {[this] { return items_->count(); }, [this] { return model_->index(); },
       [this](qint64 i) { return items_->itemAt(i); }, [this](qint64 i) { return items_->loadFailed(i); },
       [this](qint64 i) { return items_->isLoading(i); }, [this](qint64 i) { (void)items_->ensureItem(i); },
       [this] { return interactive(); }, [this](qint64 i) { jumpTo(i); },
       [](const QString& name) { return isImageFileName(name); }, [](const VaultItem& item) { return item.name; },
       [this](const VaultItem& item, qint64 i) { return film_->future(item, i); },
       [this](const QString& id) {
         // A thumbnail that is already decoded is preferred; the pinned one is the fallback.
         // Neither path starts a read, so the strip can ask while it is drawing.
         if (auto decoded = sources_->cachedStripThumb(id)) return decoded;
         return sources_->pinnedThumb(id);
       },
       [this](const QString& id, const QByteArray& bytes) { return sources_->decodedStripThumb(id, bytes); }},
      this);
  engine::MemoryPressure& memory = engine::MemoryPressure::instance();
  // Announces the most that the film cache and the display images may hold together. The
  // reservation is kept as a member and so lasts as long as the screen.
  memoryReserve_ = memory.reserve(ViewerFilmCache::kMaxBytes + ViewerSources::kMaxDisplayBytes);
  connect(&memory, &engine::MemoryPressure::pressure, this, &MediaViewerScreen::didHaveMemoryPressure);
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>& state) {
    if (state) lifecycleChanged(*state);
  });
}

// ---- gestures: a trackpad pinch zooms a photo or closes the viewer
void MediaViewerScreen::setUpGestures() {
  // Trackpad pinches arrive through this recognizer, touch pinches through touchEvent(). Both fill
  // the same pinch fields and end in pinchUpdate() and pinchEnd(), so a change to those fields has
  // to suit both.
  scale_ = new engine::ScaleRecognizer(this);
  setAttribute(Qt::WA_AcceptTouchEvents);
  // The page layer springs back from a pinch that did not close the viewer.
  connect(&pinchSpring_, &engine::AnimationController::valueChanged, this, [this](double t) {
    static const engine::Curve easeOut = engine::Curve::cubic(0.0, 0.0, 0.58, 1.0);
    const double e = easeOut.transform(t);
    // Goes from the scale at release to 1 while the offset goes to zero. Released at 0.8, the
    // layer is at 0.9 when the eased value is 0.5, with half of the offset left.
    pinchScale_ = pinchFromScale_ + (1 - pinchFromScale_) * e;
    pinchOffset_ = pinchFromOffset_ * (1 - e);
    placePageLayer();
  });
  scale_->onPinchStart = [this](QPointF focal) {
    ViewerImagePage* page = currentImagePage();
    pinchFocal_ = focal;
    // Decided once, as the pinch starts: a photo at fit may be pinched to close the viewer, a
    // zoomed one may not. Zooming out to fit within the same pinch therefore does not go on into
    // closing.
    pinchCloses_ = !model_->pageZoomed();
    pinchStartScale_ = page ? std::optional<double>(page->zoom().targetScale()) : std::nullopt;
    if (page) page->beginGesture();
  };
  scale_->onPinchUpdate = [this](double scale, QPointF focal) { pinchUpdate(scale, focal); };
  scale_->onPinchEnd = [this] { pinchEnd(); };
  // Steps multiply: two steps apply kZoomStep twice, and a step of -1 divides by it.
  scale_->onStep = [this](int steps, QPointF at) { zoomCurrent(std::pow(kZoomStep, steps), at); };
}

// ---- chrome: the bars over the pages and the actions of their buttons
void MediaViewerScreen::setUpChrome() {
  // The actions need the host and the bars need both, which fixes this order. The destructor takes
  // them down the other way round.
  partsHost_ = std::make_unique<PartsHost>(*this);
  actions_ = new ViewerActions(*partsHost_);
  bars_ = new ViewerBars(*partsHost_, *actions_);
  connect(this, &MediaViewerScreen::pageChanged, bars_, &ViewerBars::refresh);
  bars_->setInfoPanel([this] { toggleInfo(); }, [this] { return infoSheet_->position(); });
  connect(bars_, &ViewerBars::headerHeightChanged, this, [this] {
    // The page layer leaves room for the header just while the info panel is up, so a new header
    // height moves the page in that case alone.
    if (infoSheet_->position() > 0) placePageLayer();
    update();
    updateFilmStrip();
    notifyVideoPages();
  });
  connect(actions_, &ViewerActions::changed, this, [this] {
    notifyVideoPages();
    update();
  });
}

// dropContent() may have run before, when the route ended, on a relock or after a privacy change.
// It runs here as well for a screen deleted without any of these.
MediaViewerScreen::~MediaViewerScreen() {
  dropContent();
  // The bars and the actions go before the host they read.
  delete bars_;
  bars_ = nullptr;
  delete actions_;
  actions_ = nullptr;
}

void MediaViewerScreen::dropContent() {
  // Set first, so that handlers woken by the closing below, and work still queued, find the flag
  // and return.
  closed_ = true;
  model_->close();
  originalTrimTimer_.cancel();
  preloader_->stop();
  meta_->close();
  edits_->close();
  sources_->close();
  film_->clear();
  for (const auto& page : std::as_const(pages_))
    if (page) {
      // ---- no page stays current: players let go of their play URLs
      page->setCurrent(false);
      // ----
      page->dropPixels();
    }
  // The image cache goes back to its own limit as the viewer leaves, not
  // when the widget is deleted later.
  if (savedImageCacheBytes_) {
    auto& cache = engine::ImageCache::instance();
    cache.setLimits(cache.maxEntries(), *savedImageCacheBytes_);
  }
  // Once the decodes and reads dropped here (and the pages, deleted with this
  // widget) are freed, the allocator hands their pages back to the system.
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [] { engine::releaseFreeHeapPages(); }, Qt::QueuedConnection);
}

void MediaViewerScreen::connectModel() {
  // Letting go of originals is put off while the pages move; onScrollEnd() schedules it anew.
  connect(model_, &ViewerModel::moveStarted, this, [this] { originalTrimTimer_.cancel(); });
  connect(model_, &ViewerModel::positionChanged, this, &MediaViewerScreen::layoutPages);
  connect(model_, &ViewerModel::indexChanged, this, &MediaViewerScreen::onIndexChanged);
  connect(model_, &ViewerModel::pageChanged, this, &MediaViewerScreen::onPageChanged);
  connect(model_, &ViewerModel::settled, this, &MediaViewerScreen::onScrollEnd);
  connect(model_, &ViewerModel::slideshowChanged, this, [this] {
    update();
    notifyVideoPages();
  });
  connect(model_, &ViewerModel::sleepChanged, this, qOverload<>(&QWidget::update));
  connect(model_, &ViewerModel::zoomChanged, this, qOverload<>(&QWidget::update));
  connect(model_, &ViewerModel::chromeChanged, this, [this](bool visible) {
    // With the chrome hidden a tap on the page brings it back, so the page layer is then named
    // after that action for screen readers. With the chrome visible the name is cleared.
    pageLayer_->setAccessibleName(visible ? QString() : texts().viewerShowControls());
    update();
    updateFilmStrip();
    notifyVideoPages();
  });
}

// The common gate for input and callbacks: the viewer is not closed, the application is in front
// and the vault behind it is still the current one. Each caller decides what a refusal means, such
// as ignoring a key or putting a dragged page back.
bool MediaViewerScreen::interactive() const { return !closed_ && appIsForeground() && vaultSourceIsCurrent(this); }

// ---- paging ------------------------------------------------------------------------------------------

void MediaViewerScreen::onIndexChanged(qint64 n) {
  // The index changes while a move is still running, so the old settled index is passed along with
  // the new one. onScrollEnd() passes the pair again once the move is over.
  sources_->setIndexes(n, model_->settledIndex());
  // The panel describes an item, so on an index still loading it shuts at once, without the
  // animation that settleInfo() would run.
  if (!items_->itemAt(n)) {
    infoOpen_ = false;
    infoSheet_->jumpClosed();
  }
  loadCurrentMeta();
  refreshInfo();
  // The new page starts without the offset of a dismiss drag.
  setDragDy(0);
  sources_->evict();
  startPreload();
}

void MediaViewerScreen::onPageChanged(qint64 n) {
  scheduleWindowUpdate();
  updateFilmStrip();
  filmStrip_->centerOn(n);
  update();
  emit pageChanged(n);
}

void MediaViewerScreen::onScrollEnd() {
  sources_->setIndexes(model_->index(), model_->settledIndex());
  layoutPages();
  updateWindows();
  scheduleOriginalTrim();
}

void MediaViewerScreen::scheduleWindowUpdate() {
  // Several page changes within one turn of the event loop lead to one update. The flag is cleared
  // before the update, so a change made during it can queue another.
  if (windowUpdateQueued_) return;
  windowUpdateQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        windowUpdateQueued_ = false;
        if (!closed_) updateWindows();
      },
      Qt::QueuedConnection);
}

void MediaViewerScreen::updateWindows() {
  if (closed_) return;
  // Both sets hold item ids, not indexes, because pages_ is keyed by id. Each page is told whether
  // it lies in the near and in the keep window, and decides from that what to hold.
  const QSet<QString> keep = sources_->keepWindow();
  const QSet<QString> near = sources_->nearWindow();
  const auto settledItem = items_->itemAt(model_->settledIndex());
  for (auto it = pages_.begin(); it != pages_.end();) {
    ViewerPage* page = it->data();
    // Pages are held by guarded pointers, so one deleted elsewhere leaves a null entry, which is
    // dropped here.
    if (!page) {
      it = pages_.erase(it);
      continue;
    }
    page->updateWindow(near.contains(it.key()), keep.contains(it.key()));
    // Being current goes by the settled item, so pages passed during a move do not become current.
    // The placeholders below go by the model's index instead, and so show their text before the
    // move has ended.
    page->setCurrent(settledItem && settledItem->id == it.key());
    ++it;
  }
  for (auto it = slots_.begin(); it != slots_.end(); ++it)
    if (auto* placeholder = dynamic_cast<ViewerPlaceholder*>(it->data()))
      placeholder->setCurrent(it.key() == model_->index());
}

void MediaViewerScreen::scheduleOriginalTrim() {
  originalTrimTimer_ = clock_.singleShot(kOriginalTrimDelay, [this] {
    // A move may have begun, or the viewer closed, between the scheduling and this call.
    if (closed_ || model_->isScrolling()) return;
    // A page kept alive keeps the layers it drew, so paging back and forth
    // decodes nothing again; only one that is no longer kept lets go.
    const QSet<QString> settled = sources_->settledWindow();
    // Three things must hold before a page gives up its original: it lies outside the settled
    // window, it is not retained, and its full image was activated at all.
    for (const auto& page : std::as_const(pages_))
      if (page && !settled.contains(page->id()) && !page->isRetained() && page->fullActivated()) page->trimOriginal();
  });
}

// ---- pages --------------------------------------------------------------------------------------------

ViewerPage* MediaViewerScreen::pageFor(const QString& id) const { return pages_.value(id).data(); }

QWidget* MediaViewerScreen::slotAt(qint64 index) const { return slots_.value(index).data(); }

QWidget* MediaViewerScreen::placeholder(qint64 index, bool failed) {
  auto* widget = new ViewerPlaceholder(
      failed, [this, index] { retryLoad(index); }, pageLayer_);
  widget->setCurrent(index == model_->index());
  return widget;
}

void MediaViewerScreen::startPreload() {
  if (closed_) return;
  engine::Future<void> pass = preloader_->preload(model_->index(), model_->direction());
  (void)pass;
}

// Acts just for the index on screen and just while its load counts as failed, so a second click on
// the same button finds nothing to do.
void MediaViewerScreen::retryLoad(qint64 index) {
  if (!interactive() || index != model_->index() || !items_->loadFailed(index)) return;
  // The failure is cleared before the preload and before the new slot is built. Otherwise
  // buildSlot() would see a failed index, start no load and show the failure card again.
  items_->clearFailure(index);
  startPreload();
  if (auto it = slots_.find(index); it != slots_.end()) {
    if (*it) (*it)->deleteLater();
    slots_.erase(it);
  }
  layoutPages();
  updateWindows();
}

// Returns the widget for one index: a placeholder while the item is unknown, the existing page
// when the id already has one, or else a new image or video page. An unknown index that has not
// failed is also asked for here, and its arrival replaces the placeholder through the loaded
// signal.
QWidget* MediaViewerScreen::buildSlot(qint64 index) {
  const auto item = items_->itemAt(index);
  if (!item) {
    const bool failed = items_->loadFailed(index);
    if (!failed) items_->ensureItem(index);
    slotFailed_[index] = failed;
    return placeholder(index, failed);
  }
  if (ViewerPage* page = pages_.value(item->id)) return page;
  ViewerPage* page = nullptr;
  if (isImageFileName(item->name)) {
    auto* image = new ViewerImagePage(request_.vault, *sources_, *item,
                                      viewerPageWindow(index, model_->settledIndex()).activateFull, pageLayer_);
    // The sources hear of each photo that turns sharp, since others may be waiting for the one
    // opened on. The screen's own signal is sent just when that photo is at the current index.
    connect(image, &ViewerImagePage::sharpFrameShown, this, [this](const QString& id) {
      sources_->heldPhotoShown(id);
      if (auto current = items_->itemAt(model_->index()); current && current->id == id)
        emit sharpFrameShown(model_->index());
    });
    connect(image, &ViewerImagePage::zoomChanged, this,
            [this, id = item->id](bool zoomed) { pageZoomChanged(id, zoomed); });
    if (bars_) bars_->decoratePage(image, *item);
    page = image;
  } else {
    ViewerVideoPageArgs args{request_.vault, *item, sources_, [this] { autoAdvance(); },
                             [this] {
                               if (model_->slideshowRunning()) setAutoplay(false);
                             }};
    // ---- what the video page reports of its video
    const QPointer<ViewerMeta> meta(meta_);
    const QString id = item->id;
    // Sizes that are not positive are dropped, so they can't replace the dimensions in the
    // metadata. The metadata is reached through a guarded pointer, as the page's callbacks may
    // come late.
    args.onDims = [meta, id](int w, int h) {
      if (meta && w > 0 && h > 0) meta->setVideoDims(id, w, h);
    };
    args.onShot = [meta, id](const QDateTime& shot) {
      if (meta) meta->setVideoShot(id, shot);
    };
    args.onMeta = [meta, id](const VideoDetails& details) {
      if (meta) meta->setVideoDetails(id, details);
    };
    args.onPosition = [meta, id](std::chrono::milliseconds position) {
      if (meta) meta->rememberVideoPosition(id, position);
    };
    // What onPosition stored for this id earlier. A video whose page was removed on paging away
    // can go on from there when its page is built again.
    args.resumePosition = meta_->videoPosition(id);
    // ---- what the video page reads of the screen
    const QPointer<MediaViewerScreen> self(this);
    args.isStart = index == request_.startIndex;
    args.slideshow = [self] { return self && self->model_->slideshowRunning(); };
    args.compressing = [self] { return self && self->actions_ && self->actions_->compressing(); };
    args.onInteraction = [self] {
      if (self) self->stopSlideshowForInteraction();
    };
    args.chromeVisible = [self] { return self && self->model_->chromeVisible(); };
    args.headerHeight = [self] { return self && self->bars_ ? self->bars_->headerHeight() : 0.0; };
    // In portrait the toolbar covers the lower edge, so the video controls have to stay above it;
    // in landscape nothing is taken. It is a function because the window can be resized while the
    // page lives.
    args.bottomInset = [self] {
      return self ? (viewerIsLandscape(self->size()) ? 0.0 : double(ViewerBars::kToolbarHeight)) : 0.0;
    };
    // Volume and rate are kept in the model rather than in the page, so a choice made on one video
    // is there for the next.
    args.volume = [self] { return self ? self->model_->videoVolume() : std::nullopt; };
    args.onVolume = [self](double volume) {
      if (self) self->model_->setVideoVolume(volume);
    };
    args.rate = [self] { return self ? self->model_->videoRate() : std::nullopt; };
    args.onRate = [self](double rate) {
      if (self) self->model_->setVideoRate(rate);
    };
    // The maker may be empty or may return null. In both cases the poster takes its place, so each
    // item has a page.
    page = videoPages_ ? videoPages_(args) : nullptr;
    if (!page) page = new ViewerVideoPoster(args);
    page->setParent(pageLayer_);
  }
  pages_.insert(item->id, page);
  return page;
}

// Brings the slots in line with the position: first it removes those no longer wanted, then it
// builds and places the rest. It runs on each change of position, so it has to stay cheap when
// nothing enters or leaves.
void MediaViewerScreen::layoutPages() {
  if (closed_) return;
  const qint64 count = items_->count();
  // The range joins the pages in view with two on either side of the settled one. At position 3.4
  // with settled index 3 and ten items it runs from 1 to 5. Of these, 3 and 4 are in view; the
  // others stay just if their window keeps them alive.
  const qint64 lo =
      std::max<qint64>(0, std::min<qint64>(qint64(std::floor(model_->position())), model_->settledIndex() - 2));
  const qint64 hi =
      std::min<qint64>(count - 1, std::max<qint64>(qint64(std::ceil(model_->position())), model_->settledIndex() + 2));
  const auto wanted = [&](qint64 i) {
    return i >= lo && i <= hi &&
           (std::abs(double(i) - model_->position()) < 1.0 || viewerPageWindow(i, model_->settledIndex()).keepAlive);
  };
  // Slots that left the window go, and with them pages no other slot shows.
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (*it && wanted(it.key())) {
      ++it;
      continue;
    }
    if (QWidget* slot = it->data()) {
      slot->hide();
      if (auto* page = qobject_cast<ViewerPage*>(slot)) {
        // Taken out of the map before deleteLater(), so that buildSlot() can't hand out a page
        // that is about to go.
        pages_.remove(page->id());
        page->dropPixels();
      }
      slot->deleteLater();
    }
    it = slots_.erase(it);
  }
  const int w = pageLayer_->width();
  for (qint64 i = lo; i <= hi; ++i) {
    if (!wanted(i)) continue;
    QPointer<QWidget>& slot = slots_[i];
    if (!slot) slot = buildSlot(i);
    // At position 3.4 and a width of 1000, page 3 is placed at -400 and page 4 at 600.
    slot->setGeometry(int(std::lround((double(i) - model_->position()) * w)), 0, w, pageLayer_->height());
    slot->show();
  }
}

// ---- slideshow -----------------------------------------------------------------------------------------

// ---- chrome, keys and closing ----------------------------------------------------------------------------

void MediaViewerScreen::toggleChrome() { model_->setChromeVisible(!model_->chromeVisible()); }

void MediaViewerScreen::notifyVideoPages() {
  for (const auto& page : std::as_const(pages_))
    if (page) page->viewStateChanged();
}

// Null when the item is unknown, is not an image or has no page yet. Callers use that to skip
// zooming on videos and placeholders.
ViewerImagePage* MediaViewerScreen::currentImagePage() const {
  const auto item = items_->itemAt(model_->index());
  if (!item || !isImageFileName(item->name)) return nullptr;
  return qobject_cast<ViewerImagePage*>(pageFor(item->id));
}

// A factor of 0 resets the zoom, other values multiply it. The result tells whether a photo page
// took the request; cancelViewer() relies on it to choose between zooming out and closing.
bool MediaViewerScreen::zoomCurrent(double factor, std::optional<QPointF> anchor) {
  if (!interactive()) return false;
  ViewerImagePage* page = currentImagePage();
  if (!page) return false;
  if (model_->slideshowRunning()) stopSlideshowForInteraction();
  // The anchor comes in screen coordinates, while the page layer may be moved or shrunk, so it is
  // mapped into the page.
  if (anchor) anchor = page->mapFrom(this, *anchor);
  if (factor != 0)
    page->zoomBy(anchor, factor);
  else
    page->resetZoom();
  return true;
}

void MediaViewerScreen::pageZoomChanged(const QString& id, bool zoomed) {
  if (closed_) return;
  const auto current = items_->itemAt(model_->index());
  // A neighbour can report a zoom change too, for example while it is reset. Just the photo at the
  // current index may set the model's zoom state.
  if (!current || current->id != id) return;
  model_->setPageZoomed(zoomed);
}

// ---- gestures ------------------------------------------------------------------------------------------

void MediaViewerScreen::setDragDy(double dy) {
  dragDy_ = std::clamp(dy, -10000.0, 10000.0);
  placePageLayer();
}

void MediaViewerScreen::placePageLayer() {
  // As the info panel rises the page gives up the bottom of the screen to
  // it (and to the toolbar it sits on) and the top to the top bar, so that
  // the photo is fitted whole between the two, centred there. The page
  // follows a dismiss drag, and shrinks about its centre with a closing
  // pinch, following the fingers.
  const double info = infoSheet_->position();
  // The info position runs from 0 to 1. At 1, with a height of 800, a header of 60, a panel of 300
  // and a toolbar of 50, the page starts at 60 and is 390 high. A pinch scale of 0.5 then halves
  // it about the same centre.
  const double top = info * (bars_ ? bars_->headerHeight() : 0.0);
  const double taken = info * (infoPanelHeight() + infoToolbarHeight_);
  const QSizeF page(width(), std::max(1.0, height() - taken - top));
  const QSizeF size = page * pinchScale_;
  const QPointF centre = QRectF(QPointF(0, top), page).center() + pinchOffset_ + QPointF(0, dragDy_);
  const QRect place = QRectF(centre - QPointF(size.width() / 2, size.height() / 2), size).toRect();
  // A plain drag moves the layer as a whole and leaves the pages in it alone. They are placed
  // again just when its size has changed.
  const bool resized = place.size() != pageLayer_->size();
  pageLayer_->setGeometry(place);
  if (resized) layoutPages();
  // An opaque backdrop covers the opener: what lies beneath is not painted
  // (while a route transition fades the viewer it is, the effect making it
  // see-through); a fading one lets it show.
  setAttribute(Qt::WA_OpaquePaintEvent, viewerBackgroundOpacity(dragDy_, pinchScale_) >= 1);
  update();
}

void MediaViewerScreen::pinchUpdate(double scale, QPointF focal) {
  ViewerImagePage* page = currentImagePage();
  // Once the layer has begun to shrink, spreading the fingers first brings it back to full size,
  // even when the scale passes 1. Zooming the photo starts with the next update after that.
  if (pinchCloses_ && (scale < 1 || pinchScale_ < 1)) {
    // Pinching in on a photo at fit shrinks the page layer towards closing.
    pinchSpring_.stop();
    pinchScale_ = std::clamp(scale, kPinchFloor, 1.0);
    pinchOffset_ = pinchFocal_ ? focal - *pinchFocal_ : QPointF();
    placePageLayer();
    return;
  }
  if (!page || !pinchStartScale_ || !interactive()) return;
  if (model_->slideshowRunning()) stopSlideshowForInteraction();
  // The target is worked out from the scale at the start of the pinch, not from the last update,
  // so rounding does not add up. A photo at 2 with the fingers 1.5 times as far apart goes to 3.
  page->zoomTo(page->mapFrom(this, focal), *pinchStartScale_ * scale, true);
}

void MediaViewerScreen::pinchEnd() {
  const double shrunk = pinchScale_;
  pinchStartScale_.reset();
  pinchFocal_.reset();
  // Clears pinchCloses_ while reading it, so a later end without a new pinch can't close the
  // viewer. When it does close, the layer stays shrunk and the route fades out from there.
  const bool closing = std::exchange(pinchCloses_, false) && shrunk < kPinchCloseBelow;
  if (closing) {
    closeViewer();
    return;
  }
  if (shrunk != 1 || !pinchOffset_.isNull()) {
    // Back to full size and place over 200 ms.
    pinchFromScale_ = shrunk;
    // The starting scale and offset are stored before setValue(), because the value handler
    // computes the layer's place from them.
    pinchFromOffset_ = pinchOffset_;
    pinchSpring_.setValue(0);
    if (engine::reduceMotion())
      pinchSpring_.setValue(1);
    else
      pinchSpring_.forward(kPinchSpringBack);
  }
  if (ViewerImagePage* page = currentImagePage()) page->endGesture();
}

void MediaViewerScreen::closeViewer() {
  if (!interactive()) return;
  // Does nothing while another route lies on top, so a late gesture can't pop a dialog instead of
  // the viewer.
  if (auto* route = engine::Route::of(this); route && route->isCurrent()) route->navigator()->maybePop();
}

void MediaViewerScreen::cancelViewer() {
  // Each cancel undoes one thing: first the info panel, then the zoom, and with neither left the
  // viewer closes.
  if (!interactive()) return;
  if (infoOpen_ || infoSheet_->position() > 0) {
    settleInfo(false);
    return;
  }
  if (model_->pageZoomed() && zoomCurrent(0)) return;
  closeViewer();
}

void MediaViewerScreen::privacyChanged() {
  // Goes on just for a change in this viewer's own vault. A viewer inside an active hidden scope
  // stays open, and so does one whose route is not active or is the navigator's first.
  if (closed_ || !VaultPrivacyChanges::lastVaultIs(request_.vault.get())) return;
  if (auto scope = HiddenScope::of(this); scope && scope->active()) return;
  auto* route = engine::Route::of(this);
  if (!route || !route->isActive() || route->isFirst()) return;
  dropContent();
  // pop() takes the top route, so it fits just when that is the viewer. With something above it,
  // the viewer's route is removed by name and the one on top stays.
  if (route->isCurrent())
    route->navigator()->pop();
  else
    route->navigator()->removeRoute(route);
}

void MediaViewerScreen::keyPressEvent(QKeyEvent* event) {
  // Keypad keys carry their own modifier. Without it they compare like the main keys, and the raw
  // modifiers are read again below where the keypad matters.
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  const int key = event->key();
  if (mods == Qt::NoModifier && (key == Qt::Key_Left || key == Qt::Key_Right)) {
    go(key == Qt::Key_Left ? -1 : 1);
    return;
  }
  // Space plays or pauses the current video, as its play button does.
  if (mods == Qt::NoModifier && key == Qt::Key_Space) {
    const auto item = items_->itemAt(model_->index());
    // Null for a photo or an unknown item, in which case Space falls through to ignore() like an
    // unhandled key.
    ViewerPage* page = item && !isImageFileName(item->name) ? pageFor(item->id) : nullptr;
    auto* controls = page ? page->findChild<ViewerDesktopVideoControls*>() : nullptr;
    if (controls && controls->playButton()->isEnabled()) {
      // A held Space is still consumed but does not click again, which would switch between play
      // and pause at the repeat rate.
      if (!event->isAutoRepeat()) controls->playButton()->click();
      return;
    }
  }
  // Control stands for Command on this desktop.
  const bool ctrl = mods == Qt::ControlModifier || mods == (Qt::ControlModifier | Qt::ShiftModifier);
  if (ctrl) {
    const bool shift = mods & Qt::ShiftModifier;
    const bool keypad = event->modifiers() & Qt::KeypadModifier;
    // Shift is allowed here because many keyboard layouts need it to type a plus. The two factors
    // undo each other, 1.25 times 0.8 being 1, so one step in and one step out end at the same
    // zoom.
    if (key == Qt::Key_Equal || key == Qt::Key_Plus) {
      zoomCurrent(1.25);
      return;
    }
    if (!shift && (key == Qt::Key_Minus || (keypad && key == Qt::Key_Minus))) {
      zoomCurrent(0.8);
      return;
    }
    if (!shift && key == Qt::Key_0) {
      zoomCurrent(0);
      return;
    }
  }
  event->ignore();  // the cancel keys go on to the escape scope
}

void MediaViewerScreen::mousePressEvent(QMouseEvent* event) {
  pressSeen_ = true;
  pressPos_ = event->position().toPoint();
  // While pages are still gliding no drag starts, so dragMode_ stays as it was. The press position
  // above is noted regardless, because a release may still count as a tap.
  if (event->button() == Qt::LeftButton && interactive() && !model_->isScrolling()) {
    dragMode_ = DragMode::undecided;
    dragLast_ = event->position();
    dragLastStamp_ = event->timestamp();
    dragVelocity_ = 0;
    dragStartPosition_ = model_->position();
    pullAccum_ = 0;
    infoWasOpen_ = infoSheet_->position() > 0;
  }
  event->accept();
}

void MediaViewerScreen::mouseMoveEvent(QMouseEvent* event) {
  if (!dragMode_ || !(event->buttons() & Qt::LeftButton)) return;
  const QPointF delta = event->position() - dragLast_;
  const QPointF travelled = event->position() - QPointF(pressPos_);
  if (*dragMode_ == DragMode::undecided) {
    if (travelled.manhattanLength() < engine::DragRecognizer::kSlop) return;
    // The mode is chosen once, past the slop, and holds until release. On a photo at fit with the
    // panel shut, a move of 30 right and 10 up pages, 5 right and 40 down dismisses, and 5 right
    // and 40 up opens the info panel. A zoomed photo is panned whatever the direction.
    if (model_->pageZoomed())
      dragMode_ = DragMode::pan;
    else if (infoWasOpen_ && std::abs(travelled.y()) > std::abs(travelled.x()))
      dragMode_ = DragMode::info;  // a partly open panel moves whichever way the drag goes
    else if (std::abs(travelled.x()) >= std::abs(travelled.y()))
      dragMode_ = DragMode::page;
    else if (travelled.y() >= 0)
      dragMode_ = DragMode::dismiss;
    else  // upward: the info panel, unless from the bottom edge or while the item loads
      dragMode_ = pressPos_.y() > height() - kBottomBand || !items_->itemAt(model_->index()) ? DragMode::ignore
                                                                                             : DragMode::info;
    if (*dragMode_ == DragMode::page && model_->slideshowRunning()) stopSlideshowForInteraction();
    if (*dragMode_ == DragMode::info) {
      // The panel belongs to the visible chrome, so raising it ends the slideshow and brings the
      // bars back first.
      stopSlideshowForInteraction();
      if (!model_->chromeVisible()) toggleChrome();
    }
    if (ViewerImagePage* page = currentImagePage(); page && *dragMode_ == DragMode::pan) page->beginGesture();
  }
  // Events without a later time stamp leave the velocity as it was.
  const quint64 dt = event->timestamp() > dragLastStamp_ ? event->timestamp() - dragLastStamp_ : 0;
  dragLastStamp_ = std::max<quint64>(dragLastStamp_, event->timestamp());
  const auto velocity = [dt](double moved, double previous) { return dt > 0 ? moved * 1000.0 / double(dt) : previous; };
  dragLast_ = event->position();
  switch (*dragMode_) {
    case DragMode::pan:
      if (ViewerImagePage* page = currentImagePage()) page->panBy(delta);
      break;
    case DragMode::page: {
      dragVelocity_ = velocity(delta.x(), dragVelocity_);
      const double w = std::max(1, width());
      // Worked out from the whole way since the press, so no movement is lost to the slop.
      // Dragging 300 pixels to the left on a width of 1000 takes position 2 to 2.3.
      double position = dragStartPosition_ - travelled.x() / w;
      if (position < 0) {
        // Pulling before the first page: far enough closes the viewer.
        pullAccum_ = -position * w;
        position = 0;
        if (pullAccum_ > kFirstPagePull) {
          // Set before closing, so the moves still to come from the same finger change nothing
          // more.
          dragMode_ = DragMode::ignore;
          pullAccum_ = 0;
          closeViewer();
          return;
        }
      }
      // The last page is a firm end: dragging past it does not move the position. With no items
      // the limit is 0.
      position = std::min(position, double(std::max<qint64>(0, items_->count() - 1)));
      originalTrimTimer_.cancel();
      model_->dragTo(position);
      break;
    }
    case DragMode::dismiss:
      dragVelocity_ = velocity(delta.y(), dragVelocity_);
      setDragDy(dragDy_ + delta.y());
      break;
    case DragMode::info:
      dragVelocity_ = velocity(delta.y(), dragVelocity_);
      infoSheet_->drag(delta.y(), infoPanelHeight());
      break;
    case DragMode::undecided:
    case DragMode::ignore:
      break;
  }
  event->accept();
}

void MediaViewerScreen::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second click of the double click that opened the viewer (its first
  // press opened it elsewhere) is no click here, and neither is its release:
  // a double click without a press here while the route still comes in, or
  // within the double-click interval of the viewer's showing.
  const engine::Route* route = engine::Route::of(this);
  const bool justOpened = route && (route->state() == engine::RouteState::Pushing ||
                                    (shownFor_.isValid() && shownFor_.elapsed() < QApplication::doubleClickInterval()));
  if (!pressSeen_ && justOpened) {
    // Tells mouseReleaseEvent() to swallow the release that follows, which would otherwise count
    // as a tap and hide the chrome.
    strayRelease_ = true;
    event->accept();
    return;
  }
  if (event->button() == Qt::LeftButton) doubleTapAt(event->position());
  event->accept();
}

void MediaViewerScreen::doubleTapAt(QPointF at) {
  if (!interactive()) return;
  if (ViewerImagePage* page = currentImagePage()) {
    if (model_->slideshowRunning()) stopSlideshowForInteraction();
    page->toggleZoomAt(page->mapFrom(this, at));
  }
}

void MediaViewerScreen::mouseReleaseEvent(QMouseEvent* event) {
  if (std::exchange(strayRelease_, false)) {
    event->accept();
    return;
  }
  // The mode is taken and cleared in one step, so the drag is over before its outcome can call
  // back into the screen.
  const std::optional<DragMode> mode = std::exchange(dragMode_, std::nullopt);
  if (event->button() == Qt::LeftButton && mode && *mode != DragMode::undecided) {
    if (*mode == DragMode::page) {
      // Past half a page, or flicked, the drag settles on the neighbour.
      const double moved = model_->position() - dragStartPosition_;
      qint64 target = std::llround(model_->position());
      if (std::abs(dragVelocity_) > 300 && std::abs(moved) > 0.02)
        target = qint64(dragVelocity_ < 0 ? std::ceil(model_->position()) : std::floor(model_->position()));
      target = std::clamp<qint64>(target, 0, std::max<qint64>(0, items_->count() - 1));
      if (target != model_->index() || model_->position() != double(target)) {
        // When the viewer may not react any more, the drag is put back on the current page without
        // a glide.
        if (!interactive())
          model_->dragTo(double(model_->index()));
        else
          model_->glideTo(target);
      }
    } else if (*mode == DragMode::dismiss) {
      // Either the distance or the speed is enough, in either direction. On closing, the offset is
      // kept, so the page fades out where the finger left it.
      if (std::abs(dragDy_) > kDismissDistance || std::abs(dragVelocity_) > kDismissVelocity) {
        closeViewer();
      } else {
        setDragDy(0);
      }
    } else if (*mode == DragMode::info) {
      infoSheet_->release(dragVelocity_);
      infoOpen_ = infoSheet_->isOpen();
      updateFilmStrip();
    } else if (*mode == DragMode::pan) {
      if (ViewerImagePage* page = currentImagePage()) page->endGesture();
    }
    event->accept();
    return;
  }
  // Anything that did not turn into a drag ends here and is a tap if it stayed within the slop. On
  // an index whose item is still loading a tap does nothing, so the bars can't be hidden there.
  if (event->button() == Qt::LeftButton && (event->position().toPoint() - pressPos_).manhattanLength() < kTapSlop &&
      items_->itemAt(model_->index())) {
    // With the panel even partly up, a tap closes it and leaves the chrome alone.
    if (infoSheet_->position() > 0.02) {
      settleInfo(false);
    } else {
      toggleChrome();
    }
  }
  event->accept();
}

void MediaViewerScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Once the route has left for good nothing decoded stays behind, even
  // while the widget waits for its deletion.
  if (auto* route = engine::Route::of(this); route && !routeWatched_) {
    // The route is looked up on showing, when the page has its place in it. A widget can be shown
    // again and again, so the flag keeps the signals from being connected twice.
    routeWatched_ = true;
    connect(route, &engine::Route::stateChanged, this, [this](engine::RouteState state) {
      if (state == engine::RouteState::Disposed && !closed_) dropContent();
    });
    // A route over the viewer (a menu, a dialog) or its leaving changes the bars' look.
    connect(route, &engine::Route::currentChanged, bars_, &ViewerBars::refresh);
    // ---- a route over the viewer (a dialog, a menu) stops the slideshow after that frame
    connect(route, &engine::Route::currentChanged, this, [this, route = QPointer<engine::Route>(route)](bool current) {
      // The check is repeated in the queued call, since the route above may be gone again or the
      // slideshow stopped by then.
      if (current || !model_->slideshowRunning()) return;
      QMetaObject::invokeMethod(
          this,
          [this, route] {
            if (!closed_ && model_->slideshowRunning() && route && !route->isCurrent()) stopSlideshowForInteraction();
          },
          Qt::QueuedConnection);
    });
    // ----
  }
  // Started on the first showing and left running, so hiding and showing again does not reopen the
  // interval that mouseDoubleClickEvent() tests.
  if (!shownFor_.isValid()) shownFor_.start();
  setFocus(Qt::OtherFocusReason);
}

void MediaViewerScreen::updateFilmStrip() {
  if (!filmStrip_) return;
  const auto item = items_->itemAt(model_->index());
  // The strip belongs to photos with the chrome visible and the panel down. infoOpen_ hides it as
  // soon as the panel is told to open, and the position keeps it hidden until the panel is fully
  // down again.
  const bool shown = !closed_ && item && isImageFileName(item->name) && model_->chromeVisible() && !infoOpen_ &&
                     infoSheet_->position() <= 0;
  // In portrait the strip and the info panel sit above the bottom toolbar.
  const int toolbarHeight = item && !viewerIsLandscape(size()) ? ViewerBars::kToolbarHeight : 0;
  // The panel sits on the toolbar, so the height is handed on when turning the window changes it.
  // With no item, no room is kept.
  if (toolbarHeight != infoToolbarHeight_) setInfoToolbarHeight(toolbarHeight);
  filmStrip_->setGeometry(0, height() - toolbarHeight - ViewerFilmMetrics::kHeight, width(),
                          ViewerFilmMetrics::kHeight);
  filmStrip_->setVisible(shown);
  if (shown) {
    filmStrip_->raise();
    filmStrip_->refresh();
  }
}

QColor MediaViewerScreen::backdropColor() const {
  if (!model_->chromeVisible()) return Qt::black;
  return P::brightness() == Brightness::dark ? QColor(0x0B, 0x0D, 0x12) : QColor(0xF3, 0xF4, 0xF7);
}

void MediaViewerScreen::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A dismiss drag and a closing pinch fade the backdrop: the opener shows through.
  QColor backdrop = backdropColor();
  backdrop.setAlphaF(float(viewerBackgroundOpacity(dragDy_, pinchScale_)));
  painter.fillRect(rect(), backdrop);
}

void MediaViewerScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The page layer takes its size first, because the pages in it are measured by its width and
  // height.
  placePageLayer();
  layoutPages();
  layoutInfo();
  updateFilmStrip();
}

// ---- touch ----------------------------------------------------------------------------------------------

bool MediaViewerScreen::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
      return touchEvent(static_cast<QTouchEvent*>(event));
    default:
      return QWidget::event(event);
  }
}

// Touch goes through the same handlers as the mouse: an event is built and the handler called
// directly. The stamp has to be copied onto it, because the drag velocity is worked out from the
// stamps.
void MediaViewerScreen::pointerPress(QPointF at, quint64 stamp) {
  QMouseEvent press(QEvent::MouseButtonPress, at, mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  press.setTimestamp(stamp);
  mousePressEvent(&press);
}

void MediaViewerScreen::pointerMove(QPointF at, quint64 stamp) {
  QMouseEvent move(QEvent::MouseMove, at, mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  move.setTimestamp(stamp);
  mouseMoveEvent(&move);
}

void MediaViewerScreen::pointerRelease(QPointF at) {
  QMouseEvent release(QEvent::MouseButtonRelease, at, mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  mouseReleaseEvent(&release);
}

// Gives up a drag without its outcome: the page slides back from a dismiss and a page drag returns
// to its index. The info panel is lowered just if it was shut when the drag began; one that was
// already up stays where the drag left it.
void MediaViewerScreen::bailDrag() {
  const std::optional<DragMode> mode = std::exchange(dragMode_, std::nullopt);
  if (!mode) return;
  if (*mode == DragMode::dismiss && dragDy_ != 0) setDragDy(0);
  if (*mode == DragMode::info && !infoWasOpen_ && infoSheet_->position() > 0) settleInfo(false);
  if (*mode == DragMode::page && !model_->isScrolling() && model_->position() != double(model_->index()))
    model_->dragTo(double(model_->index()));
}

bool MediaViewerScreen::touchEvent(QTouchEvent* event) {
  if (event->type() == QEvent::TouchBegin && !event->points().isEmpty()) {
    // A touch on the bars and controls is theirs (as a click).
    QWidget* under = childAt(event->points().front().position().toPoint());
    if (under && under != pageLayer_ && !pageLayer_->isAncestorOf(under)) {
      event->ignore();
      return false;
    }
  }
  event->accept();
  const auto distance = [](QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); };
  const size_t before = touches_.size();
  const bool pinchMoved = trackTouches(touches_, *event);
  const QEventPoint* primary = nullptr;
  // The finger that leads is the one down longest. When the last one has lifted, trackTouches()
  // has already emptied the list, so the released point is taken instead.
  for (const QEventPoint& point : event->points())
    if (!touches_.empty() ? point.id() == touches_.front().first : point.state() == QEventPoint::Released)
      primary = &point;

  if (touches_.size() >= 2 && !touchPinchStart_) {
    // A second finger: any drag ends and gives back what it moved; the
    // first two fingers pinch from here.
    if (before < 2) bailDrag();
    const double d = distance(touches_[0].second, touches_[1].second);
    touchPinched_ = true;
    // Two fingers on the same spot give no distance to divide by. The start then stays unset, so
    // the next event tries again, while touchPinched_ already keeps the remaining finger from
    // dragging.
    if (d > 0 && interactive()) {
      touchPinchStart_ = d;
      const QPointF mid = (touches_[0].second + touches_[1].second) / 2;
      ViewerImagePage* page = currentImagePage();
      pinchFocal_ = mid;
      pinchCloses_ = !model_->pageZoomed();
      pinchStartScale_ = page ? std::optional<double>(page->zoom().targetScale()) : std::nullopt;
      if (page) page->beginGesture();
    }
    return true;
  }
  if (touchPinchStart_) {
    if (touches_.size() >= 2) {
      // The scale compares the present distance with that at the start: from 200 to 300 pixels is
      // 1.5. A third finger's moves lead to no update.
      if (pinchMoved)
        pinchUpdate(distance(touches_[0].second, touches_[1].second) / *touchPinchStart_,
                    (touches_[0].second + touches_[1].second) / 2);
      return true;
    }
    // Fewer than two fingers left: the pinch ends; the last finger drags nothing.
    touchPinchStart_.reset();
    pinchEnd();
    return true;
  }
  if (touches_.empty()) {
    if (std::exchange(touchPinched_, false)) return true;  // the last finger of a pinch
  } else if (touchPinched_ || !primary) {
    return true;
  }
  if (!primary) return true;
  // One finger: the pointer's own paths (tap, drags, paging). A tap that
  // goes down close to the previous tap and soon after it is a double tap,
  // which zooms as a double click does; like a double click's second click
  // it is a tap as well, so the chrome ends as it was.
  const QStyleHints* hints = QGuiApplication::styleHints();
  switch (primary->state()) {
    case QEventPoint::Pressed:
      touchDownAt_ = primary->position();
      secondTap_ = lastTap_ && event->timestamp() - lastTap_->endedAt <= quint64(hints->mouseDoubleClickInterval()) &&
                   distance(lastTap_->at, touchDownAt_) <= hints->touchDoubleTapDistance();
      // Cleared whether or not this was a second tap, so one tap can't be part of two pairs.
      lastTap_.reset();
      if (secondTap_) doubleTapAt(touchDownAt_);
      pointerPress(primary->position(), event->timestamp());
      break;
    case QEventPoint::Released:
      if (event->type() != QEvent::TouchCancel) {
        // A second tap is not stored as the last one, so a third quick tap starts afresh instead
        // of zooming again.
        if (!std::exchange(secondTap_, false) && (primary->position() - touchDownAt_).manhattanLength() < kTapSlop)
          lastTap_ = TouchTap{touchDownAt_, event->timestamp()};
        pointerRelease(primary->position());
      } else {
        bailDrag();
      }
      break;
    default:
      pointerMove(primary->position(), event->timestamp());
      break;
  }
  return true;
}

// ---- metadata, info panel and edits -------------------------------------------------------------------

void MediaViewerScreen::setUpInfo() {
  meta_ = new ViewerMeta([this](const QString& id) { return sources_->original(id); }, this);
  ViewerEditHost host;
  host.screen = this;
  host.vault = request_.vault;
  host.currentItem = [this] { return items_->itemAt(model_->index()); };
  host.interactive = [this] { return interactive(); };
  // actions_ is still null while this is set up, as setUpChrome() runs later. The lambda reads the
  // member when it is called, so it must not be replaced by a copy of the pointer.
  host.prepareAction = [this]() -> std::optional<VaultItem> { return actions_->prepareItem(); };
  host.onRename = request_.onRename;
  edits_ = new ViewerEdits(std::move(host), this);
  infoSheet_ = new ViewerInfoSheet(this);

  ViewerInfoSource source;
  source.item = [this] { return items_->itemAt(model_->index()); };
  source.meta = [this](const QString& id) { return meta_->meta(id); };
  source.overrides = [this]() -> const ViewerOverrides& { return edits_->overrides(); };
  source.geoState = [this] { return edits_->geoState(); };
  source.canRename = [this] { return edits_->canRename(); };
  source.cachedDurationMs = [this](const QString& id) -> std::optional<qint64> {
    // Without settings above the screen there is no stored duration, and the panel goes on without
    // one.
    try {
      return SettingsScope::of(this).videoDurationMs(id);
    } catch (const std::logic_error&) {
      return std::nullopt;
    }
  };
  source.editCaption = [this] {
    engine::Future<void> flow = edits_->promptCaption();
    (void)flow;
  };
  source.rename = [this] {
    engine::Future<void> flow = edits_->promptRename();
    (void)flow;
  };
  source.editLocation = [this](const VaultItem& item, std::optional<GeoE6> retry) {
    engine::Future<void> flow = edits_->addLocation(item, retry);
    (void)flow;
  };
  source.vault = request_.vault;
  source.hiddenMode = request_.hiddenMode;
  source.cachedThumb = [this](const QString& id) { return sources_->cachedThumb(id); };
  // Hidden until the info sheet rises, which refreshes it: its content is
  // not made on the way to the first photo.
  infoPanel_ = new ViewerInfoPanel(std::move(source), this, false);
  infoPanel_->hide();

  connect(infoSheet_, &ViewerInfoSheet::positionChanged, this, [this] {
    layoutInfo();
    // Sets the same offset again for its side effect: placePageLayer() fits the page into the
    // space that the moving panel leaves.
    setDragDy(dragDy_);
    updateFilmStrip();
  });
  connect(infoPanel_, &ViewerInfoPanel::dragged, this, [this](double dy) { infoSheet_->drag(dy, infoPanelHeight()); });
  connect(infoPanel_, &ViewerInfoPanel::dragEnded, this, [this](double velocity) {
    infoSheet_->release(velocity);
    infoOpen_ = infoSheet_->isOpen();
  });
  connect(edits_, &ViewerEdits::changed, this, [this] { refreshInfo(); });
  connect(meta_, &ViewerMeta::changed, this, [this](const QString& id) {
    if (auto item = items_->itemAt(model_->index()); item && item->id == id) refreshInfo();
  });
  // Facts come from the originals the viewer reads anyway; a photo whose
  // read failed reads them from the original once it arrives.
  connect(sources_, &ViewerSources::originalStored, this, [this](const QString& id, const QByteArray& bytes) {
    if (closed_) return;
    // A failed entry is tried again with the bytes that have now arrived. An entry that exists
    // otherwise is left alone, so the same original is not read twice for its facts.
    if (meta_->isFailed(id)) {
      meta_->retryFailed(id, bytes);
      return;
    }
    if (meta_->hasEntry(id)) return;
    if (auto item = knownItem(id)) {
      engine::Future<void> reading = meta_->load(*item, bytes);
      (void)reading;
    }
  });
  loadCurrentMeta();
}

std::optional<VaultItem> MediaViewerScreen::knownItem(const QString& id) const {
  // Looks just at the current index and two on either side. An original that arrives for an item
  // further away gives nothing, and its facts are read when it becomes current.
  for (qint64 i = model_->index() - 2; i <= model_->index() + 2; ++i)
    if (auto item = items_->itemAt(i); item && item->id == id) return item;
  return std::nullopt;
}

void MediaViewerScreen::loadCurrentMeta() {
  // After the frame that shows the page.
  if (metaQueued_ || closed_) return;
  metaQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        metaQueued_ = false;
        if (closed_) return;
        if (auto item = items_->itemAt(model_->index()); item && !meta_->hasEntry(item->id)) {
          engine::Future<void> reading = meta_->load(*item);
          (void)reading;
        }
      },
      Qt::QueuedConnection);
}

double MediaViewerScreen::infoPanelHeight() const {
  const double maxPanel = infoPanelMaxHeight(height(), infoToolbarHeight_);
  // At least 1, also without an item, so the height handed to the sheet while dragging is not
  // zero.
  return items_->itemAt(model_->index()) ? std::max(1.0, infoPanel_->estimatedHeight(maxPanel)) : 1.0;
}

void MediaViewerScreen::setInfoToolbarHeight(double height) {
  infoToolbarHeight_ = height;
  layoutInfo();
}

void MediaViewerScreen::layoutInfo() {
  const double info = infoSheet_->position();
  const bool shown = !closed_ && info > 0 && items_->itemAt(model_->index()).has_value();
  if (!shown) {
    infoPanel_->hide();
    return;
  }
  const double panel = infoPanelHeight();
  // The panel slides up from below the toolbar's upper edge. With a height of 800, a toolbar of 50
  // and a panel of 300, its top is at 600 when half open and at 450 when fully open.
  const double bottom = height() - infoToolbarHeight_ + (1 - info) * panel;
  infoPanel_->setGeometry(0, int(std::lround(bottom - panel)), width(), int(std::lround(panel)));
  // The content is made as the panel comes out of hiding, not on each step of its rise.
  // refreshInfo() can skip a hidden panel for that reason.
  if (infoPanel_->isHidden()) {
    infoPanel_->refresh();
    infoPanel_->show();
  }
  infoPanel_->raise();
}

void MediaViewerScreen::refreshInfo() {
  if (closed_ || infoPanel_->isHidden()) return;
  infoPanel_->refresh();
  // New content can change the panel's height, so the panel is placed again, and the page after
  // it.
  layoutInfo();
  setDragDy(dragDy_);
}

void MediaViewerScreen::settleInfo(bool open) {
  if (open) {
    stopSlideshowForInteraction();
    if (!model_->chromeVisible()) toggleChrome();
  }
  // Set at the start of the movement, not at its end, so code that tests the flag acts on where
  // the panel is going.
  infoOpen_ = open;
  infoSheet_->settle(open);
}

void MediaViewerScreen::toggleInfo() {
  // Refused while the item is unknown, since the panel would have nothing to describe. Otherwise
  // the sheet itself names the side to go to, which also covers a panel caught half way.
  if (!interactive() || !items_->itemAt(model_->index())) return;
  settleInfo(infoSheet_->toggleTarget());
  updateFilmStrip();
}

}  // namespace orlimar
