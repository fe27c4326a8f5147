/*
 * Shows one level of the library as a widget: it loads the level's items, picks the body to show
 * and answers the questions of the grid, the list and the thumbnail pipeline. A load fills the
 * state with a listing or an open paged query. rebuild then derives the shown list from it, hands
 * it to both views and swaps the body, the bars and the progress line. Loads outlive the events
 * that supersede them, so after an await they check generation, privacy epoch and visibility
 * before touching the level. dispose ends the subscriptions and timers, closes the query and
 * starts the deletes still held; later callbacks stop at the disposed flag.
 */
#include "gallery/gallery_screen.h"

#include "engine/async/spawn.h"
#include "engine/platform/memory_pressure.h"
#include "engine/ui/image_cache.h"
#include "gallery/folder_picker.h"
#include "gallery/gallery_filters.h"
#include "gallery/gallery_size_panel.h"
#include "gallery/gallery_scroll_aids.h"
#include "gallery/gallery_scrubber.h"
#include "gallery/gallery_path_bar.h"
#include "gallery/gallery_small_views.h"
#include "gallery/gallery_zoom.h"
#include "l10n/app_localizations.h"
#include "shell/feedback/action_feedback.h"
#include "l10n/locale_scope.h"
#include "security/app_lifecycle.h"
#include "security/vault_privacy_changes.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings/diag.h"
#include "settings/settings.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"
#include "shell/frame/root_view.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/thumb_colors.h"
#include "vault/media_kinds.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QPainter>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

double scaled(double px) { return px * appTextScale().value(); }

// Asked before AppLocalizations::current() by the pieces below, so that a level built without a
// LocaleScope simply has an empty title and empty labels.
bool hasTexts() { return LocaleScope::instance() != nullptr; }

// One shared object on purpose: computeShownItems compares lists by pointer, so a fresh empty list
// per call would look like a changed list on each rebuild, causing a new sort and dropping the
// idle viewport.
const VaultItemList& emptyList() {
  static const VaultItemList empty = std::make_shared<const std::vector<VaultItem>>();
  return empty;
}

// The place of each section's root level when the vault was relocked: the
// relock ends the shell and its levels, and the root levels of the next
// unlock open there, once. Only positions are kept, nothing of the items.
QHash<int, GalleryPlace>& carriedPlaces() {
  // Keyed by the gallery mode as int. rememberPlace writes an entry just before the relock, and
  // the constructor of the next root level of that mode takes it out again, so a second root level
  // of the mode starts without one.
  static QHash<int, GalleryPlace> places;
  return places;
}

// Awaits a load whose failure was already reported where it happened.
QCoro::Task<> awaitReported(engine::Future<void> work) {
  // load has already passed the error to the diagnostics through loadFailed and still rethrows it
  // for those who await refresh. Here nobody needs it, and letting it out would hand the same
  // failure to spawn a second time.
  try {
    co_await work;
  } catch (...) {}  // reported where it happened
}

// Sends a failure of work nobody awaits to the diagnostics log; keepAlive
// lives until the work ends.
void reportIfFails(const engine::Future<void>& work, const QString& label, std::shared_ptr<void> keepAlive = {}) {
  // The callback's copy of keepAlive is what holds the object. closePagedQuery passes the query
  // itself, because it has just given up the level's reference while close() is still running.
  work.then(nullptr, [label, keepAlive](const engine::Future<void>& done) {
    if (done.hasError()) engine::reportFailure(label, done.exception());
  });
}

// Resident and peak resident memory of the process in MiB (0 when unknown).
std::pair<qint64, qint64> residentMiB() {
  // The file exists on Linux; where it can't be opened both numbers are 0. Its values are in KiB:
  // a line "VmRSS:   204800 kB" is simplified to single spaces, field 1 gives 204800, and division
  // by 1024 gives 200 MiB.
  QFile status(QStringLiteral("/proc/self/status"));
  qint64 rss = 0;
  qint64 peak = 0;
  if (!status.open(QIODevice::ReadOnly)) return {0, 0};
  for (const QByteArray& line : status.readAll().split('\n')) {
    const auto kib = [&line] { return line.simplified().split(' ').value(1).toLongLong(); };
    if (line.startsWith("VmRSS:")) rss = kib();
    if (line.startsWith("VmHWM:")) peak = kib();
  }
  return {std::llround(rss / 1024.0), std::llround(peak / 1024.0)};
}

// The constructor adds a level and dispose removes it, together with entries whose widget is
// already gone. The entries are QPointers, so a level destroyed elsewhere turns into null instead
// of a dangling pointer.
std::vector<QPointer<GalleryScreen>>& levels() {
  static std::vector<QPointer<GalleryScreen>> all;
  return all;
}

}  // namespace

// ---- Frame pieces ----------------------------------------------------------------------------------

// The level's title: the section's name at a root, the folder's below it.
class GalleryTitleBar final : public QWidget {
 public:
  // Holds no text of its own: title() asks the level at each paint, so update() is enough after a
  // change of folder, section name or language.
  explicit GalleryTitleBar(GalleryScreen& level) : QWidget(&level), level_(level) {
    setObjectName(QStringLiteral("galleryTitleBar"));
    setFocusPolicy(Qt::NoFocus);
  }
  QSize sizeHint() const override {
    const QFontMetricsF metrics(titleFont());
    // Must match paintEvent: 18 above the text, a box 8 taller than the font, and 10 below. A font
    // 30 high gives 18 + 30 + 8 + 10 = 66.
    return QSize(200, int(std::ceil(18 + metrics.height() + 8 + 10)));
  }
  QString title() const {
    if (!level_.folderPath().empty()) return level_.folderPath().back().name;
    if (!hasTexts()) return {};
    const AppLocalizations& texts = AppLocalizations::current();
    return level_.mode() == GalleryMode::media ? texts.tabPhotos() : texts.tabFiles();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), P::ink());
    const QFont font = titleFont();
    painter.setFont(font);
    painter.setPen(P::text());
    const QFontMetricsF metrics(font);
    painter.drawText(QRectF(24, 18, width() - 48, metrics.height() + 8), Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(title(), Qt::ElideRight, width() - 48));
  }

 private:
  static QFont titleFont() { return displayFont(scaled(kit::kAppBarTitleSize), kit::kAppBarTitleWeight); }
  GalleryScreen& level_;
};

// The room of the bodies, in the window's background colour.
class GalleryBodyArea final : public QWidget {
 public:
  explicit GalleryBodyArea(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), P::ink()); }
};

// An icon in a soft circle over one line of text: the empty state and the
// error view.
class GalleryMessage final : public QWidget {
 public:
  GalleryMessage(VaultGlyph icon, bool error, QWidget* parent)
      : QWidget(parent), icon_(std::move(icon)), error_(error) {
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  void setText(const QString& text) {
    text_ = text;
    updateGeometry();
    update();
  }
  void setIcon(VaultGlyph icon) {
    icon_ = std::move(icon);
    update();
  }
  const QString& text() const { return text_; }
  QSize sizeHint() const override {
    const QFontMetricsF metrics(textFont());
    // Room for the circle, the gap of 20 and three lines of text. With a line spacing of 18 that
    // is 72 + 20 + 54 = 146. The vertical size policy is fixed, so the layout keeps this height,
    // and setText has to call updateGeometry.
    return QSize(320, int(std::ceil(kChip + 20 + 3 * metrics.lineSpacing())));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width() / 2.0, kChip / 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(P::selection());
    painter.drawEllipse(centre, kChip / 2, kChip / 2);
    icon_.paint(painter, QRectF(centre.x() - 18, centre.y() - 18, 36, 36), error_ ? P::danger() : P::brass());
    const QFont font = textFont();
    painter.setFont(font);
    painter.setPen(P::mist());
    // The text wraps in a centred box of at most 360, with 24 free on either side in narrow
    // windows: a width of 320 gives a box of 272, a width of 600 gives 360.
    const double boxWidth = std::min(360.0, width() - 48.0);
    painter.drawText(QRectF((width() - boxWidth) / 2, kChip + 20, boxWidth, height() - kChip - 20),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text_);
  }

 private:
  static constexpr double kChip = 72;
  static QFont textFont() { return baseFont(scaled(14)); }
  VaultGlyph icon_;
  bool error_;
  QString text_;
};

// The body of a level without items: the kit's empty state with the
// section's mark and the message.
class GalleryEmptyView final : public QWidget {
 public:
  explicit GalleryEmptyView(GalleryMode mode, QWidget* parent)
      : QWidget(parent), icon_(mode == GalleryMode::media ? glyphs::photoLibrary() : glyphs::folderRounded()) {
    setObjectName(QStringLiteral("galleryEmpty"));
    setFocusPolicy(Qt::StrongFocus);
    layout_ = new QVBoxLayout(this);
    retranslate();
  }
  // Replaces the whole empty state, since its message is handed over at construction. Deleting the
  // old child also takes it out of the layout; on the first call state_ is null and the delete
  // does nothing.
  void retranslate() {
    if (!hasTexts()) return;
    delete state_;
    state_ =
        new VaultEmptyState(icon_, AppLocalizations::current().emptyGallery(), std::nullopt, {}, false, false, this);
    layout_->addWidget(state_, 0, Qt::AlignCenter);
  }

 private:
  VaultGlyph icon_;
  QVBoxLayout* layout_ = nullptr;
  VaultEmptyState* state_ = nullptr;
};

class GalleryErrorView final : public QWidget {
 public:
  // The retry button is the focus proxy, so when chooseBody moves the focus to this view it lands
  // on the button and the keyboard can retry at once. The stretches of 44 and 56 place the content
  // slightly above the middle.
  GalleryErrorView(std::function<void()> retry, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("galleryError"));
    message_ = new GalleryMessage(glyphs::error(), true, this);
    retry_ = new VaultDialogButton(VaultDialogButton::Kind::solid, QString(), this);
    retry_->setObjectName(QStringLiteral("galleryRetry"));
    connect(retry_, &QAbstractButton::clicked, this, std::move(retry));
    setFocusProxy(retry_);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(44);
    layout->addWidget(message_);
    layout->addSpacing(8);
    layout->addWidget(retry_, 0, Qt::AlignHCenter);
    layout->addStretch(56);
    retranslate();
  }
  void retranslate() {
    if (!hasTexts()) return;
    const AppLocalizations& texts = AppLocalizations::current();
    message_->setText(texts.feedbackUpdateFailed());
    retry_->setLabel(texts.retry());
  }
  VaultDialogButton* retryButton() const { return retry_; }

 private:
  GalleryMessage* message_;
  VaultDialogButton* retry_;
};

// The progress line at the top of the body while an import or copy of the
// level holds the app's progress, and for a moment after it finished.
class GalleryProgressLine final : public TopProgressLine {
 public:
  explicit GalleryProgressLine(QWidget* parent) : TopProgressLine(parent) {
    setObjectName(QStringLiteral("galleryProgressLine"));
  }
};

// ---- Derivative jobs of the level ----------------------------------------------------------------------

class GalleryScreen::Derivatives final : public DerivativeHost {
 public:
  // The door through which derivative jobs reach the level. The jobs get a reference to this
  // object, so it is created before them; it keeps a plain reference to the level, and isMounted
  // is what tells a job whether the level still takes results.
  explicit Derivatives(GalleryScreen& level) : level_(level) {}

  bool isMounted() const override { return level_.isMounted(); }
  std::shared_ptr<AppVault> vault() const override { return level_.vault_; }
  uint64_t importGeneration() const override { return level_.model_->importGeneration(); }
  void invalidateThumb(const QString& id) override {
    // Invalidation comes before the repaint: thumbnailChanged makes the views ask for the picture
    // again, and they would otherwise be given the old one.
    level_.thumbs_->invalidateThumb(id);
    level_.thumbnailChanged(id);
  }
  void storeThumbBytes(const QString& id, const QByteArray& bytes, bool video) override {
    // Stores first, then trims just the cache that grew, as images and videos are kept in separate
    // caches, and finally repaints the item so the new picture shows.
    level_.thumbs_->storeThumbBytes(id, bytes, video);
    if (video)
      level_.thumbs_->trimVideoThumbCache();
    else
      level_.thumbs_->trimImageThumbCache();
    level_.thumbnailChanged(id);
  }
  // The pipeline keeps display bytes with the item's other cached images.
  void dropDisplayBytes(const QString& id) override { invalidateThumb(id); }
  void rebuild() override { level_.rebuild(); }
  void refreshSilently() override { level_.startRefresh(true); }
  void setVideoDurationMs(const QString& id, qint64 milliseconds) override {
    if (SettingsController* settings = level_.settings()) {
      reportIfFails(settings->setVideoDurationMs(id, milliseconds), QStringLiteral("gallery.videoDuration"));
    }
  }
  bool visualIndexingWanted() const override {
    const SettingsController* settings = level_.settings();
    // Needs a registered indexing hook, a settings controller, visual search switched on and no
    // pause. Without settings the answer is false, so a level outside a settings scope starts no
    // indexing.
    return visualIndexNewItems() && settings && settings->visualSearchEnabled() && !settings->visualIndexPaused();
  }
  void indexNewQuietly(const std::shared_ptr<AppVault>& vault) override {
    if (const auto& start = visualIndexNewItems()) start(vault);
  }

 private:
  GalleryScreen& level_;
};

// ---- The level ---------------------------------------------------------------------------------------------

GalleryScreen::GalleryScreen(std::shared_ptr<AppVault> vault, GalleryMode mode, HiddenVisibility hiddenVisibility,
                             std::vector<GalleryFolderEntry> folderPath, bool insideHiddenFolder, engine::Clock& clock,
                             QWidget* parent)
    : QWidget(parent),
      vault_(vault),
      mode_(mode),
      clock_(clock),
      model_(std::make_unique<LibraryLevel>(std::move(vault), mode, hiddenVisibility, std::move(folderPath),
                                            insideHiddenFolder, clock, std::make_unique<GalleryScreenState>())),
      state_(static_cast<GalleryScreenState&>(model_->state())),
      progressLineHold_(kProgressHold, clock),
      progressLineFade_(kProgressFade, clock) {
  setObjectName(QStringLiteral("galleryRoot"));
  // Both lists must be non-null before any view exists: gridItemCount and other methods
  // dereference shownItems without a check, and the views built further down may ask for it.
  state_.items = emptyList();
  state_.shownItems = emptyList();
  thumbs_ = std::make_unique<GalleryThumbnails>(*this, clock);
  // Order matters here: DerivativeJobs takes a reference to the host, so the host has to exist
  // first.
  derivativeHost_ = std::make_unique<Derivatives>(*this);
  model_->setDerivatives(std::make_unique<DerivativeJobs>(*derivativeHost_, clock));
  model_->setView(this);
  if (keepsPlace()) {
    // The place is taken out of the carried ones now but applied much later, by jumpToEndOnce,
    // when the items are loaded and the view is laid out.
    const auto carried = carriedPlaces().constFind(int(mode_));
    if (carried != carriedPlaces().constEnd()) {
      placeToRestore_ = *carried;
      carriedPlaces().erase(carried);
    }
  }
  connect(model_.get(), &LibraryLevel::changed, this, &GalleryScreen::rebuild);
  connect(model_.get(), &LibraryLevel::progressStarted, this, &GalleryScreen::onProgressStarted);
  connect(model_.get(), &LibraryLevel::progressFinished, this, &GalleryScreen::onProgressFinished);
  connect(model_.get(), &LibraryLevel::catalogChangedHere, this, &GalleryScreen::reloadOtherLevels);

  titleBar_ = new GalleryTitleBar(*this);
  QWidget* bodyArea = buildBodies();

  auto* layout = new QVBoxLayout(this);
  frame_ = layout;
  shownAppBar_ = titleBar_;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(titleBar_);
  // Folder levels alone have a path bar. It starts with the path and no jump handler; whoever
  // manages the levels supplies one through setFolderNavigation.
  if (!isRoot()) {
    pathBar_ = new GalleryPathBar(this);
    layout->addWidget(pathBar_);
    setFolderNavigation({});
  }
  layout->addWidget(bodyArea, 1);

  setAutoFillBackground(false);
  // Focus given to the level (by its route, its section or a click on its
  // frame) goes to the body it shows; chooseBody keeps the proxy current.
  setFocusPolicy(Qt::StrongFocus);
  levels().push_back(this);

  listenToTheApp();

  // Without a factory commands_ stays empty, which is why the callers below test it and fall back
  // to plain behaviour such as the title bar and no tile marks.
  if (const GalleryCommandFactory& makeCommands = galleryCommandFactory()) commands_ = makeCommands(*this);
  model_->setCommands(commands_.get());
  chooseBody();
  // The first load starts once the level is set up (after its creator placed it).
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The flag is tested again because this runs from the event loop, when another path may
        // already have started the first load. With the level as context object, Qt drops the call
        // if the level is destroyed before then.
        if (disposed_ || state_.initialLoadStarted) return;
        state_.initialLoadStarted = true;
        startRefresh(false);
      },
      Qt::QueuedConnection);
}

QWidget* GalleryScreen::buildBodies() {
  auto* bodyArea = new GalleryBodyArea(this);
  bodies_ = new QStackedLayout(bodyArea);
  bodies_->setContentsMargins(0, 0, 0, 0);
  loadingBody_ = new QWidget(bodyArea);
  loadingBody_->setObjectName(QStringLiteral("galleryLoading"));
  loadingBody_->setFocusPolicy(Qt::StrongFocus);
  errorBody_ = new GalleryErrorView(
      [this] {
        // Two failures share this view. A failed switch of the view mode repeats that switch; any
        // other failed load is repeated as a non-silent refresh, which shows the loading body
        // meanwhile.
        if (state_.viewModeFailedGen)
          retryViewModeLoad();
        else
          startRefresh(false);
      },
      bodyArea);
  emptyBody_ = new GalleryEmptyView(mode_, bodyArea);
  grid_ = new GalleryGridView(*this, clock_, bodyArea);
  list_ = new GalleryListView(*this, *this, clock_, bodyArea);
  for (QWidget* body : {loadingBody_, static_cast<QWidget*>(errorBody_), static_cast<QWidget*>(emptyBody_),
                        static_cast<QWidget*>(grid_), static_cast<QWidget*>(list_)})
    bodies_->addWidget(body);
  zoomHost_ = makeGalleryZoomHost(*this);
  zoom_ = std::make_unique<GalleryZoom>(*grid_, *zoomHost_, clock_);
  zoom_->attach();
  // Not added to the stacked layout, so it lies over whichever body is current. No layout sizes
  // it; eventFilter gives it the body area's width.
  progressLine_ = new GalleryProgressLine(bodyArea);
  progressLine_->hide();
  // Comes after the progress line is made, because eventFilter dereferences progressLine_ when a
  // resize arrives.
  bodyArea->installEventFilter(this);
  setUpScrollAids(bodyArea, {emptyBody_, errorBody_});
  return bodyArea;
}

void GalleryScreen::listenToTheApp() {
  privacySub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) { onPrivacyChanged(); });
  // Runs while the vault is still open. The place is noted first, while the list it refers to is
  // still laid out; the returned future covers the commit of the deletes held for undo. The
  // QPointer turns the step into a finished one if the level is gone.
  relockStep_ = addRelockPreCloseStep([level = QPointer<GalleryScreen>(this)] {
    if (!level) return engine::makeReadyFuture();
    level->rememberPlace();
    return level->flushPendingDeletes();
  });
  derivedSub_ = derivedMediaChanged().listen([this](const auto&) { onDerivedMediaChanged(); });
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const auto&) { onLifecycle(); });
  connect(&engine::MemoryPressure::instance(), &engine::MemoryPressure::pressure, this,
          &GalleryScreen::didHaveMemoryPressure);
  themeSub_ = P::listen([this] {
    // The frame pieces read their colours from P while painting, so a repaint is all a theme
    // change needs.
    for (QWidget* widget : findChildren<QWidget*>()) widget->update();
  });
  if (auto* scope = LocaleScope::instance()) {
    // The error and empty views hold translated text and must be given it anew, the title bar
    // reads it while painting, and the path bar gets its path again with the handler it already
    // had.
    connect(scope, &LocaleScope::changed, this, [this] {
      errorBody_->retranslate();
      emptyBody_->retranslate();
      titleBar_->update();
      if (pathBar_) setFolderNavigation(goToDepth_);
    });
  }
  const auto followProgress = [this] { rebuild(); };
  progressSubs_.push_back(appProgress().listen([followProgress](const double&) { followProgress(); }));
  progressSubs_.push_back(appProgressMode().listen([followProgress](const auto&) { followProgress(); }));
}

GalleryScreen::~GalleryScreen() { dispose(); }

QWidget* GalleryScreen::currentBody() const { return bodies_->currentWidget(); }

void GalleryScreen::setFolderNavigation(std::function<void(int depth)> goToDepth) {
  // Stored even when there is no path bar. The handler is kept because a language change sets the
  // path again and must not lose it.
  goToDepth_ = std::move(goToDepth);
  if (!pathBar_) return;
  QString root;
  if (hasTexts())
    root =
        mode_ == GalleryMode::media ? AppLocalizations::current().tabPhotos() : AppLocalizations::current().tabFiles();
  pathBar_->setPath(folderPath(), root, goToDepth_);
}

SettingsController* GalleryScreen::settings() const {
  // SettingsScope::of throws std::logic_error when the level is outside a settings scope. That
  // becomes null here, and callers then use defaults: ascending time order, grid level 2, no
  // origin times and the process-wide view mode.
  try {
    return &SettingsScope::of(this);
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// ---- Loading -----------------------------------------------------------------------------------------------

engine::Future<void> GalleryScreen::refresh(bool silent) { return engine::toFuture(load(silent)); }

void GalleryScreen::reloadOtherLevels() {
  // Works on a copy of the registry, so levels that come or go during the loop do not disturb it.
  // The refresh is silent, so the other levels keep showing their list until the new one is there.
  for (const QPointer<GalleryScreen>& level : liveGalleryLevels())
    if (level != this && level->vault_ == vault_) level->startRefresh(true);
}

void GalleryScreen::startRefresh(bool silent) {
  if (disposed_) return;
  auto work = refresh(silent);
  engine::spawn(this, awaitReported(work), QStringLiteral("gallery.refresh"));
}

QCoro::Task<> GalleryScreen::load(bool silent) {
  // The level can be destroyed while this coroutine waits. The guard lives in the coroutine frame
  // and is tested before any member is touched after an await.
  const engine::Guard guard(this);
  if (disposed_) co_return;
  const HiddenVisibility visibility = state_.hiddenVisibility;
  const quint64 epoch = state_.privacyEpoch;
  // Taking the next generation is what supersedes the loads already running: they still finish,
  // but their gone() check then drops the result.
  const engine::Gen::Token gen = state_.loadGen.next();
  if (commands_) commands_->loadStarting();
  // A silent load leaves the present list on screen. A load the user waits for drops an earlier
  // failure and rebuilds at once, so the loading body appears before the first await.
  if (!silent) {
    state_.loading = true;
    state_.failedLoadGen.reset();
    rebuild();
  }
  // The guard has to be tested first: when the level is gone, model_ may no longer be read. A
  // result is also dropped when a newer load has begun or when the privacy epoch or visibility
  // differs from the values taken at the start.
  const auto gone = [&] { return !guard || model_->superseded(gen, epoch, visibility); };

  // Decided once for the whole load. The view mode may change during an await, and the code after
  // it has to treat the result as the kind that was requested.
  const bool paged = timelineNoCtx();
  std::vector<VaultItem> fetched;
  std::exception_ptr failure;
  try {
    if (paged) {
      std::shared_ptr<PagedCatalogQuery> pager = pagerFor();
      auto open = pager->open();
      co_await open;
      if (gone()) co_return;
      // The timeline opens at its end unless a carried place is restored, so the last page is
      // wanted first: with 500 items the prefetch centres on index 499.
      if (pager->total() > 0) pager->prefetchAround(pager->total() - 1);
    } else {
      closePagedQuery();
      auto listing = vault_->listVisible(parentId(), hiddenModeOf(visibility));
      fetched = co_await listing;
      if (gone()) co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The error goes on to whoever awaits refresh even if the level is gone, but loadFailed touches
  // the level and so needs the guard. A superseded load that succeeds ends quietly above; one that
  // fails still throws.
  if (failure) {
    if (guard) loadFailed(gen, silent, failure);
    std::rethrow_exception(failure);
  }

  // In the paged case nothing was fetched, so this list is empty and is not used: pages reach
  // onTimelinePageLoaded through the query's own callback instead.
  auto list = std::make_shared<const std::vector<VaultItem>>(filterListing(fetched, mode_, visibility));
  state_.appliedLoadGen = gen;
  if (!paged) onTimelinePageLoaded(list);
  state_.items = paged ? emptyList() : VaultItemList(list);
  state_.loading = false;
  state_.failedLoadGen.reset();
  grid_->setLeadPad({});  // zoom lead cells belong to the list they were made for
  state_.viewModeFailedGen.reset();
  rebuild();
  // Called after the rebuild, so the commands find the new list in place. The predicate lets them
  // ask later, after waits of their own, whether this load is still the current one; it tests the
  // guard before the level.
  if (commands_)
    commands_->loadApplied(
        [this, guard, gen, epoch, visibility] { return guard && !model_->superseded(gen, epoch, visibility); });
}

void GalleryScreen::loadFailed(engine::Gen::Token gen, bool silent, std::exception_ptr error) {
  // Logged before the check for a newer load, so a superseded failure still leaves a trace
  // although it changes nothing on screen.
  engine::reportFailure(QStringLiteral("gallery.load"), error);
  if (model_->superseded(gen, state_.privacyEpoch, state_.hiddenVisibility)) return;
  // With nothing applied yet, or when the user waits for this load, the
  // level shows the failure with Try again instead of an empty box.
  if (state_.appliedLoadGen != 0 && silent) return;
  state_.failedLoadGen = gen;
  state_.loading = false;
  rebuild();
}

std::shared_ptr<PagedCatalogQuery> GalleryScreen::pagerFor() {
  const bool media = mode_ == GalleryMode::media;
  const SettingsController* controller = settings();
  const bool origin = controller && (media ? controller->photoTimeUseOrigin() : controller->fileTimeUseOrigin());
  // An open query is reused as long as media kind, hidden mode and time source are all the same;
  // if one differs, the old query is closed and a new one made. The caller gets its own
  // shared_ptr, which keeps the query alive across its await even when the level lets go of it.
  const auto& held = state_.pagedQuery;
  if (held && !held->isClosed() && held->media() == media && held->hiddenMode() == hiddenModeValue() &&
      held->useOriginTime() == origin)
    return held;
  closePagedQuery();
  // The query may outlive the level, because closing takes time and closePagedQuery keeps it alive
  // until then. Its callbacks therefore hold a QPointer and also test disposed_.
  const QPointer<GalleryScreen> self(this);
  state_.pagedQuery = std::make_shared<PagedCatalogQuery>(
      vault_, media, hiddenModeValue(), origin,
      [self] {
        if (!self || self->disposed_) return;
        self->grid_->setLeadPad({});
        self->rebuild();
      },
      [self](const VaultItemList& page) {
        if (self && !self->disposed_) self->onTimelinePageLoaded(page);
      },
      QStringList(state_.pendingDeleteIds.begin(), state_.pendingDeleteIds.end()));
  return state_.pagedQuery;
}

void GalleryScreen::closePagedQuery() {
  // Must come before the move: clearPageListeners unregisters only while state_.pagedQuery is
  // still the query listened to. The state is then emptied before close() runs, so a rebuild from
  // there on no longer uses the closing query.
  clearPageListeners();
  std::shared_ptr<PagedCatalogQuery> query = std::move(state_.pagedQuery);
  state_.pagedQuery.reset();
  if (!query) return;
  reportIfFails(query->close(), QStringLiteral("gallery.closeTimeline"), query);
}

void GalleryScreen::onTimelinePageLoaded(const VaultItemList& items) {
  if (!items || items->empty()) return;
  thumbs_->onItemsLoaded(items);
}

qint64 GalleryScreen::catalogIndexOf(const QString& id) const {
  // In the paged timeline -1 means the item is not among the loaded pages, which does not prove
  // that it is missing from the catalog.
  if (usingPagedTimeline()) return state_.pagedQuery->loadedIndexOf(id).value_or(-1);
  const auto& shown = *state_.shownItems;
  const auto it = std::find_if(shown.begin(), shown.end(), [&](const VaultItem& item) { return item.id == id; });
  return it == shown.end() ? -1 : qint64(it - shown.begin());
}

qint64 GalleryScreen::catalogLength() const {
  if (usingPagedTimeline()) return state_.pagedQuery->total();
  return qint64(state_.shownItems->size());
}

bool GalleryScreen::usingPagedTimeline() const {
  return !searchReplacesListing() && timelineNoCtx() && state_.pagedQuery && state_.pagedQuery->isOpen();
}

bool GalleryScreen::timelineNoCtx() const {
  // Uses the process-wide view mode and needs no settings scope, unlike isTimelineView, which
  // prefers the controller. Folder levels are never timelines.
  if (!isRoot()) return false;
  return (mode_ == GalleryMode::media ? currentMediaViewMode() : currentFileViewMode()) == ViewMode::timeline;
}

bool GalleryScreen::isTimelineView() const {
  if (const SettingsController* controller = settings())
    return isRoot() && controller->viewMode(mode_ == GalleryMode::media) == ViewMode::timeline;
  return timelineNoCtx();
}

bool GalleryScreen::isListView() const {
  if (const SettingsController* controller = settings())
    return controller->viewMode(mode_ == GalleryMode::media) == ViewMode::list;
  return (mode_ == GalleryMode::media ? currentMediaViewMode() : currentFileViewMode()) == ViewMode::list;
}

// ---- The shown list and the body -------------------------------------------------------------------------------

void GalleryScreen::computeShownItems() {
  // The list passes through up to three steps: source, sorting, and removal of items held for
  // deletion. Each of the last two keeps its result and the input it was made from, compared by
  // pointer, so a rebuild with nothing new costs no copy and yields the same shared list.
  const bool search = searchReplacesListing();
  const bool paged = isTimelineView() && !search && state_.pagedQuery && state_.pagedQuery->isOpen();
  VaultItemList source = paged ? state_.pagedQuery->loadedItems() : state_.items;
  if (search) source = commands_->searchShowsNothing() ? VaultItemList() : commands_->searchList(state_.searchResults);
  if (!source) source = emptyList();

  VaultItemList ordered = source;
  const bool dateOrder = search && commands_->searchInDateOrder();
  // Paged items and search results keep the order they come in. A search is sorted here when it
  // asks for date order.
  if ((!paged && !search) || dateOrder) {
    const SettingsController* controller = settings();
    // Without settings byTime is true, so the controller is not dereferenced in the next two
    // lines. Timeline and date order run from oldest to newest whatever sort the user chose.
    const bool byTime = isTimelineView() || dateOrder || !controller;
    const SortField field = byTime ? SortField::time : controller->sortField();
    const bool ascending = byTime ? true : controller->sortAsc();
    const bool photoOrigin = controller && controller->photoTimeUseOrigin();
    const bool fileOrigin = controller && controller->fileTimeUseOrigin();
    const auto key = std::make_tuple(int(field), ascending, photoOrigin, fileOrigin);
    // The key matters beside the source: turning the sort direction round leaves the source
    // pointer the same, and the old order would otherwise stay.
    if (state_.sortedSource != source || state_.sortKey != key) {
      state_.sortedSource = source;
      state_.sortKey = key;
      state_.sortedItems = std::make_shared<const std::vector<VaultItem>>(
          sortedItems(*source, field, ascending, photoOrigin, fileOrigin));
    }
    ordered = state_.sortedItems;
  }

  VaultItemList shown = ordered;
  if (!state_.pendingDeleteIds.isEmpty()) {
    // Both the list and the set of ids must match for the kept result to be reused. Undoing one of
    // three held deletes changes the set, so the item reappears at its sorted place.
    if (state_.exclusionSource != ordered || state_.exclusionIds != state_.pendingDeleteIds) {
      std::vector<VaultItem> kept;
      kept.reserve(ordered->size());
      for (const VaultItem& item : *ordered)
        if (!state_.pendingDeleteIds.contains(item.id)) kept.push_back(item);
      state_.exclusionSource = ordered;
      state_.exclusionIds = state_.pendingDeleteIds;
      state_.exclusionResult = std::make_shared<const std::vector<VaultItem>>(std::move(kept));
    }
    shown = state_.exclusionResult;
  }
  // Compares pointers, not contents. Work planned for the old viewport is dropped because its
  // indexes may now mean other items.
  if (shown != state_.shownItems) {
    state_.shownItems = shown;
    thumbs_->dropIdleViewport();
    if (!paged) thumbs_->cancelWarmPrefetch();
  }
}

void GalleryScreen::applyLayout() {
  // gridThumbnail divides by this ratio to choose a thumbnail size, so it is refreshed on each
  // rebuild, before the views are told about the items.
  state_.devicePixelRatio = devicePixelRatioF();
  const SettingsController* controller = settings();
  grid_->setDevicePixelRatioHint(state_.devicePixelRatio);
  zoom_->followLevel(controller ? controller->gridLevel() : 2);
  list_->setDevicePixelRatioHint(state_.devicePixelRatio);
}

void GalleryScreen::chooseBody() {
  // Order of precedence: a failure hides everything else, then loading, then items, then the
  // search's own empty body, then the general empty view. A silent refresh sets neither of the
  // first two at its start, so the list stays visible.
  QWidget* body = nullptr;
  if (state_.failedLoadGen)
    body = errorBody_;
  else if (state_.loading)
    body = loadingBody_;
  else if (gridItemCount() > 0)
    body = showsList() ? static_cast<QWidget*>(list_) : grid_;
  else if (QWidget* searchBody = searchReplacesListing() ? commands_->searchEmptyBody() : nullptr) {
    if (bodies_->indexOf(searchBody) < 0) bodies_->addWidget(searchBody);
    body = searchBody;
  } else
    body = emptyBody_;
  if (focusProxy() != body) setFocusProxy(body);
  if (bodies_->currentWidget() == body) return;
  // Asked before the switch, because hiding the old body takes the focus away from it. Only a
  // focus that was inside the old body moves on, so a search field or dialog keeps its own.
  const bool hadFocus = bodies_->currentWidget() && bodies_->currentWidget()->isAncestorOf(focusWidget());
  const bool focusedBody = hadFocus || (bodies_->currentWidget() && bodies_->currentWidget()->hasFocus());
  bodies_->setCurrentWidget(body);
  if (focusedBody) body->setFocus(Qt::OtherFocusReason);
}

void GalleryScreen::rebuild() {
  if (disposed_) return;
  // The shown list is computed first, since the views ask for the item count when told of a change
  // and chooseBody decides by it.
  computeShownItems();
  applyLayout();
  grid_->itemsChanged();
  list_->itemsChanged();
  chooseBody();
  placeLayerViews();
  placeScrollAids();

  // The level follows the app's progress while it imports or copies and the progress belongs to
  // its mode. A held value takes precedence: after an import it keeps the line at 1 although the
  // importing flag is off. Once fading is set the line counts as hidden.
  const bool ownsProgress = (state_.importing || state_.copying) && appProgressMode().value() == mode_;
  const bool lineShown = (ownsProgress || state_.progressLineValue) && !state_.progressLineFading;
  progressLine_->setValue(state_.progressLineValue.value_or(appProgress().value()));
  progressLine_->setVisible(lineShown);
  if (lineShown) progressLine_->raise();
  titleBar_->update();
  if (commands_) commands_->afterRebuild();
}

void GalleryScreen::placeLayerViews() {
  // The commands may put their own bar in place of the title bar. The replaced bar is hidden, not
  // deleted, because the title bar returns as soon as the commands offer none.
  QWidget* appBar = commands_ ? commands_->appBar() : nullptr;
  if (!appBar) appBar = titleBar_;
  if (appBar != shownAppBar_) {
    const bool hadFocus = shownAppBar_->isAncestorOf(focusWidget());
    frame_->replaceWidget(shownAppBar_, appBar);
    shownAppBar_->hide();
    appBar->show();
    shownAppBar_ = appBar;
    if (hadFocus) setFocus(Qt::OtherFocusReason);
  }
  QWidget* header = commands_ ? commands_->bodyHeader() : nullptr;
  if (header != shownBodyHeader_) {
    if (shownBodyHeader_) {
      frame_->removeWidget(shownBodyHeader_);
      shownBodyHeader_->hide();
    }
    if (header) {
      // The index of the body area is the insertion point, so the header lands directly above it:
      // at 1 in a root level (title bar at 0), at 2 in a folder level, where the path bar stands
      // at 1.
      frame_->insertWidget(frame_->indexOf(bodies_->parentWidget()), header);
      header->show();
    }
    shownBodyHeader_ = header;
  }
}

bool GalleryScreen::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && watched == progressLine_->parentWidget())
    progressLine_->setGeometry(0, 0, progressLine_->parentWidget()->width(), progressLine_->height());
  return QWidget::eventFilter(watched, event);
}

void GalleryScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Looked up at show time because the settings scope is found through the widget's surroundings,
  // which may not be in place during construction. followedSettings_ prevents a second connection
  // when the level is shown again.
  if (SettingsController* controller = settings(); controller && controller != followedSettings_) {
    followedSettings_ = controller;
    connect(controller, &SettingsController::changed, this, [this] {
      if (disposed_) return;
      // A switch between the timeline and a listing needs the other source.
      // A view-mode switch reloads by itself.
      if (!state_.loading && !state_.viewModeSwitching && timelineNoCtx() != bool(state_.pagedQuery))
        startRefresh(false);
      rebuild();
    });
  }
  rebuild();
  if (commands_) commands_->levelShown();
}

void GalleryScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Another screen may have another device pixel ratio; rebuild passes the new one to the views
  // through applyLayout.
  if (event->type() == QEvent::ScreenChangeInternal) rebuild();
}

// ---- The grid's questions -----------------------------------------------------------------------------------

qint64 GalleryScreen::gridItemCount() const {
  if (usingPagedTimeline()) return state_.pagedQuery->total();
  return qint64(state_.shownItems->size());
}

std::optional<VaultItem> GalleryScreen::gridItemAt(qint64 index) {
  if (usingPagedTimeline()) {
    PagedCatalogQuery& query = *state_.pagedQuery;
    // An item whose page is not loaded yields nullopt. Asking also sets off the load of that page
    // and registers a repaint for its arrival, so painting never waits for the catalog.
    if (auto item = query.peek(index)) return item;
    const qint64 page = query.pageOf(index);
    // Neighbouring cells usually miss the same page, so the prefetch is asked for once per run of
    // them: three cells on page 7 followed by one on page 8 cause two requests. gridPaintStarted
    // resets the mark, so the next paint asks again if the page is still missing.
    if (page != missedPage_) {
      missedPage_ = page;
      query.prefetchAround(index);
    }
    // Listener ids belong to one query. When the level has moved to another query, the old entries
    // are cleared before new ones are noted.
    if (listenedQuery_ != &query) {
      clearPageListeners();
      listenedQuery_ = &query;
    }
    if (!pageListeners_.contains(page)) {
      const QPointer<QWidget> viewport(grid_->viewport());
      pageListeners_.insert(page, query.addPageListener(page, [viewport] {
        if (viewport) viewport->update();
      }));
    }
    return std::nullopt;
  }
  const auto& shown = *state_.shownItems;
  if (index < 0 || index >= qint64(shown.size())) return std::nullopt;
  return shown[std::size_t(index)];
}

void GalleryScreen::gridPaintStarted() { missedPage_ = -1; }

TileMarks GalleryScreen::gridItemMarks(const QString& id) const {
  return commands_ ? commands_->itemMarks(id) : TileMarks{};
}

void GalleryScreen::gridItemClicked(const VaultItem& item, Qt::KeyboardModifiers modifiers, QPoint globalPos) {
  if (commands_) commands_->itemClicked(item, modifiers, globalPos);
}

void GalleryScreen::gridBackgroundClicked(Qt::KeyboardModifiers modifiers, QPoint globalPos) {
  if (commands_) commands_->backgroundClicked(modifiers, globalPos);
}

void GalleryScreen::clearPageListeners() {
  // listenedQuery_ is a plain pointer and may be stale. It is dereferenced only when the state
  // still holds that very query; otherwise the ids are just forgotten.
  if (listenedQuery_ && state_.pagedQuery.get() == listenedQuery_) {
    for (auto it = pageListeners_.cbegin(); it != pageListeners_.cend(); ++it)
      listenedQuery_->removePageListener(it.key(), it.value());
  }
  pageListeners_.clear();
  listenedQuery_ = nullptr;
  missedPage_ = -1;
}

std::optional<QImage> GalleryScreen::gridThumbnail(const VaultItem& item, int width) {
  // A new thumbnail epoch makes earlier requests void, so each item may be requested once more.
  if (thumbs_->thumbEpoch() != requestedEpoch_) {
    requested_.clear();
    hiResRequested_.clear();
    requestedEpoch_ = thumbs_->thumbEpoch();
  }
  if (auto sharper = gridHiRes(item)) return sharper;
  // The width comes in device pixels and the bucket function takes logical ones plus the ratio:
  // 400 at a ratio of 2 is passed as 200 and 2.
  const int bucket = GalleryThumbnails::thumbBucketFor(width / state_.devicePixelRatio, state_.devicePixelRatio);
  if (auto image = thumbs_->decodedThumb(item.id, bucket)) return image;
  // One request per item until the entry is cleared. Without this a thumbnail that can't be made
  // would loop: the finished request repaints the viewport, the paint finds no picture and would
  // ask again.
  if (!requested_.contains(item.id)) {
    requested_.insert(item.id);
    const bool image = isImageItem(item);
    auto request = image ? thumbs_->imgThumb(item.id, item.size) : thumbs_->videoThumb(item.id);
    const QPointer<QWidget> viewport(grid_->viewport());
    request.then(this, [viewport] {
      if (viewport) viewport->update();
    });
  }
  return std::nullopt;
}

std::optional<QImage> GalleryScreen::gridHiRes(const VaultItem& item) {
  // Cells larger than the stored thumbnail lay a sharper picture over it:
  // the browsing preview (else the whole file) of an image, a large render
  // of a PDF's first page or of a text file's start.
  const GalleryGridGeometry& geometry = grid_->geometry();
  if (geometry.dense) return std::nullopt;
  const int decodeSize = geometry.decodeSize;
  // Asked for once per item when a cell decodes above 256. At 256 or below nothing new is loaded,
  // but a sharper picture that is already cached is still used by the lines after this block.
  if (decodeSize > 256 && !hiResRequested_.contains(item.id)) {
    const bool image = isImageItem(item);
    const bool document = !image && (fileNameExtension(item.name) == QLatin1String("pdf") || isTextFileName(item.name));
    if (image || document) {
      hiResRequested_.insert(item.id);
      auto load = image ? thumbs_->hiResImg(item.id) : thumbs_->hiResDoc(item.id, item.name);
      const QPointer<QWidget> viewport(grid_->viewport());
      load.then(this, [viewport](const engine::Future<std::optional<QByteArray>>& done) {
        if (viewport && !done.hasError() && done.result()) viewport->update();
      });
    }
  }
  if (!thumbs_->cachedHiRes(item.id)) return std::nullopt;
  return thumbs_->decodedHiRes(item.id, decodeSize);
}

std::optional<QColor> GalleryScreen::gridPlaceholderColor(const QString& id) const {
  const auto rgb = ThumbColorTable::instance().colorOf(id);
  if (!rgb) return std::nullopt;
  // The table holds plain RGB, so the alpha byte is forced to opaque: 0x336699 becomes 0xFF336699.
  return QColor::fromRgb(QRgb(0xFF000000u | (*rgb & 0xFFFFFFu)));
}

bool GalleryScreen::gridShowsAsMedia(const VaultItem& item) const {
  return !item.isFolder && matchesMode(item, GalleryMode::media);
}

GallerySectionList GalleryScreen::gridSections(int columns) {
  // Date sections at the dense levels, and in the timeline outside search.
  if (columns <= 14 && !(isTimelineView() && !searchReplacesListing())) return nullptr;
  // Years are used at exactly the column count of grid level 4; other counts that get sections use
  // the finer grouping.
  const bool yearly = columns == GalleryGridGeometry::columnsForLevel(4);
  if (usingPagedTimeline()) {
    PagedCatalogQuery& query = *state_.pagedQuery;
    const CatalogSectionList catalog = query.sections(yearly);
    // Stands in while the query has no section list to give, so pagedSections still receives a
    // valid, empty list together with the total.
    static const std::vector<CatalogQuerySection> kNone;
    return std::make_shared<const std::vector<GallerySection>>(
        pagedSections(catalog ? *catalog : kNone, query.total()));
  }
  const SettingsController* controller = settings();
  const bool photoOrigin = controller && controller->photoTimeUseOrigin();
  const bool fileOrigin = controller && controller->fileTimeUseOrigin();
  return state_.groupRanges.ranges(state_.shownItems, yearly, photoOrigin, fileOrigin);
}

std::optional<qint64> GalleryScreen::gridVideoDurationMs(const QString& id) const {
  const SettingsController* controller = settings();
  return controller ? controller->videoDurationMs(id) : std::nullopt;
}

void GalleryScreen::gridScrolled() {
  if (disposed_) return;
  // During a fling the thumbnail flush waits 90 ms, so cells rushing past cause less work; with
  // slower scrolling it is scheduled without delay.
  thumbs_->scheduleThumbFlush(flinging() ? std::chrono::milliseconds(90) : std::chrono::milliseconds(0));
  onGalleryScroll();
}

void GalleryScreen::gridLaidOut() {
  if (disposed_ || showsList()) return;
  const GalleryGridGeometry& geometry = grid_->geometry();
  // Compared before the state takes the new values. Another column count or width moves items to
  // other rows, so work planned for the old viewport no longer fits.
  const bool changed = geometry.columns != state_.columns || geometry.width != state_.gridWidth;
  state_.listLayout = false;
  state_.columns = geometry.columns;
  state_.gridWidth = geometry.width;
  state_.rowExtent = geometry.pitch;
  thumbs_->setThumbCap(geometry.thumbCap);
  if (changed) thumbs_->dropIdleViewport();
  placeScrollAids();
  jumpToEndOnce();
}

void GalleryScreen::jumpToEndOnce() {
  // The jump waits until the level is on screen at its real size (a section
  // not shown yet has only a provisional one).
  const bool list = showsList();
  const bool laidOut = list ? list_->hasLayout() : grid_->hasLayout();
  const int viewportHeight = list ? list_->viewport()->height() : grid_->viewport()->height();
  if (!state_.initialJumpDone && !state_.loading && gridItemCount() > 0 && laidOut && isVisible() &&
      viewportHeight > 0) {
    // Set before the jump is posted, so further layouts in the meantime do not queue a second one.
    // The jump runs from the event loop, after the current layout pass, and only then is the
    // visible centre warmed, at its final position.
    state_.initialJumpDone = true;
    const std::optional<GalleryPlace> place = std::exchange(placeToRestore_, std::nullopt);
    const QPointer<GalleryScreen> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, place] {
          if (!self || self->disposed_) return;
          if (place)
            self->restorePlace(*place);
          else if (self->showsList())
            self->list_->scrollToEnd();
          else
            self->grid_->scrollToEnd();
          self->thumbs_->warmVisibleCenter();
        },
        Qt::QueuedConnection);
  }
}

// Only root levels outside hidden folders keep a place; other levels neither store one nor take
// one.
bool GalleryScreen::keepsPlace() const { return model_->isRoot() && !model_->insideHiddenTree(); }

std::optional<GalleryPlace> GalleryScreen::placeInView() const {
  const bool list = showsList();
  if (state_.loading || gridItemCount() == 0 || !(list ? list_->hasLayout() : grid_->hasLayout())) return std::nullopt;
  const auto range = list ? list_->visibleRange() : grid_->visibleRange();
  if (!range) return std::nullopt;
  const qint64 first = range->first;
  // top is measured in the content, not the viewport. The list's row rectangle is relative to the
  // viewport, so the scroll offset is added; the grid layout already gives content positions.
  std::optional<double> top;
  if (list)
    top = list_->rowRect(first).top() + list_->scrollOffset();
  else if (const auto cell = grid_->layout().itemRect(first))
    top = cell->top();
  if (!top) return std::nullopt;
  const double offset = list ? list_->scrollOffset() : grid_->scrollOffset();
  // Stores the first visible item and how far its top lies above the view's edge. An item at 1200
  // with the view scrolled to 1230 gives 30, and restorePlace later jumps to the item's new top
  // plus 30, even if rows have another height by then.
  return GalleryPlace{first, offset - *top};
}

void GalleryScreen::restorePlace(const GalleryPlace& place) {
  const qint64 count = gridItemCount();
  if (disposed_ || count == 0) return;
  // The library may have shrunk since: a stored index of 900 with 500 items left becomes 499.
  const qint64 first = std::clamp<qint64>(place.first, 0, count - 1);
  std::optional<double> top;
  if (showsList())
    top = list_->rowRect(first).top() + list_->scrollOffset();
  else if (const auto cell = grid_->layout().itemRect(first))
    top = cell->top();
  if (top) jumpTo(*top + place.below);
}

void GalleryScreen::rememberPlace() {
  // Before the first jump the view stands at the start only for want of one;
  // search results are no place in the library.
  if (disposed_ || !keepsPlace() || !state_.initialJumpDone || searchReplacesListing()) return;
  if (const auto place = placeInView()) carriedPlaces().insert(int(mode_), *place);
}

// ---- Lifecycle ---------------------------------------------------------------------------------------------

void GalleryScreen::onPrivacyChanged() {
  if (disposed_ || !VaultPrivacyChanges::lastVaultIs(vault_.get())) return;
  if (!VaultPrivacyChanges::lastVisibility()) {
    // A content-only notice comes from a sync pull of this vault.
    onSyncTick();
    return;
  }
  // Raised first, so a load already running with the old visibility fails its gone() check and
  // can't bring its items back. The exclusion result is dropped because it holds copies of items,
  // and the list is emptied at once instead of staying until the reload ends.
  ++state_.privacyEpoch;
  state_.exclusionSource.reset();
  state_.exclusionResult.reset();
  state_.exclusionIds.clear();
  state_.items = emptyList();
  rebuild();
  startRefresh(false);
}

void GalleryScreen::onSyncTick() {
  if (disposed_) return;
  thumbs_->onSyncTick();
  // Items whose thumbnail failed because their file had not arrived may succeed now. Forgetting
  // the requests lets the next paint ask for them again.
  requested_.clear();
  startRefresh(true);
}

void GalleryScreen::onDerivedMediaChanged() {
  const auto& change = derivedMediaChanged().value();
  if (disposed_ || !change || change->vault != vault_) return;
  // The item must be invalid and no longer marked as requested before the repaint, or the paint
  // would find the mark and request nothing.
  thumbs_->invalidateThumb(change->itemId);
  requested_.remove(change->itemId);
  thumbnailChanged(change->itemId);
}

void GalleryScreen::onLifecycle() {
  if (disposed_) return;
  const auto& lifecycle = AppLifecycle::instance().state().value();
  if (!lifecycle) return;
  if (*lifecycle == AppLifecycleState::resumed) {
    // A stale import flag (no import of the app runs) is cleared on return.
    if (state_.importing && !appImporting().value()) {
      state_.importing = false;
      appProgressLabel().setValue(QString());
      rebuild();
    }
    zoom_->resumed();
    // Indexing that memory pressure or the background cut short goes on.
    if (const auto& resume = visualIndexMemoryPort().resume) {
      const SettingsController* settings = this->settings();
      (void)resume(vault_, settings && settings->visualSearchEnabled() && !settings->visualIndexPaused());
    }
    return;
  }
  // Leaving the foreground ends a pinch.
  zoom_->abandon();
}

void GalleryScreen::didHaveMemoryPressure() {
  if (disposed_) return;
  thumbs_->cancelWarmPrefetch();
  // Measured before the caches are released, so the log shows the memory use that led to the
  // signal.
  const auto [rss, peak] = residentMiB();
  engine::ImageCache& images = engine::ImageCache::instance();
  const VisualIndexMemoryPort& port = visualIndexMemoryPort();
  // QString::arg fills the lowest-numbered marker first, so the arguments follow the numbers and
  // not the text: the last one fills %12, which stands between colors and imgCacheMB.
  Diag::log(QStringLiteral("memory pressure · importing=%1 items=%2 thumbBytes=%3 pinned=%4 colors=%5 vs=%12 "
                           "imgCacheMB=%6 liveImgs=%7 cols=%8 visible=%9 rssMB=%10 maxRssMB=%11")
                .arg(appImporting().value() ? QStringLiteral("true") : QStringLiteral("false"))
                .arg(state_.shownItems->size())
                .arg(thumbs_->imageThumbCount())
                .arg(thumbs_->pinCount())
                .arg(ThumbColorTable::instance().colors().size())
                .arg(std::llround(double(images.bytes()) / (1024.0 * 1024.0)))
                .arg(images.count())
                .arg(state_.columns)
                .arg(thumbs_->imageThumbLoads())
                .arg(rss)
                .arg(peak)
                .arg(port.sessionExists && port.sessionExists() ? QStringLiteral("true") : QStringLiteral("false")),
            std::nullopt, std::nullopt, QStringLiteral("WARN"));
  // One breaker for the process: the other levels that heard this signal pass it on to no effect.
  visualIndexMemoryBreaker().onSignal(
      engine::MemoryPressure::instance().reportSerial(), [this](std::chrono::milliseconds duration) {
        if (SettingsController* settings = this->settings())
          reportIfFails(settings->pauseVisualIndex(duration), QStringLiteral("gallery.pauseVisualIndex"));
      });
  if (port.disposeObjectModels) port.disposeObjectModels();
  thumbs_->releaseForMemoryPressure();
  // The released thumbnails are needed again for the visible cells. Clearing the marks and
  // repainting makes just those be requested anew.
  requested_.clear();
  grid_->viewport()->update();
  list_->viewport()->update();
}

engine::Future<void> GalleryScreen::flushPendingDeletes() {
  // After dispose there is nothing left to do here, as dispose has itself started the held
  // deletes.
  if (disposed_ || state_.pendingDeleteIds.isEmpty()) return engine::makeReadyFuture();
  if (commands_) return commands_->flushPendingDeletes();
  return model_->commitHeldDeletes();
}

void GalleryScreen::dispose() {
  if (disposed_) return;
  // The commands are ended while disposed_ is still false, because many methods of the level
  // return early once it is set. From the next line on, late callbacks find the flag and stop.
  // Calling dispose again, as the destructor does, has no effect.
  if (commands_) commands_->dispose();
  disposed_ = true;
  model_->setCommands(nullptr);
  model_->dispose();
  auto& all = levels();
  all.erase(
      std::remove_if(all.begin(), all.end(),
                     [this](const QPointer<GalleryScreen>& level) { return level.isNull() || level.data() == this; }),
      all.end());
  zoom_->abandon();
  thumbs_->cancelWarmPrefetch();
  thumbs_->dispose();
  requested_.clear();
  derivedSub_.cancel();
  lifecycleSub_.cancel();
  privacySub_.cancel();
  relockStep_.cancel();
  progressSubs_.clear();
  if (sortFeedback_) sortFeedback_->clear();
  if (viewModeFeedback_) viewModeFeedback_->clear();
  progressLineHold_.cancel();
  progressLineFade_.cancel();
  // Still needs state_.pagedQuery to unregister the page listeners; the closing itself goes on
  // after the level is gone, with the query kept alive by its failure handler.
  closePagedQuery();
  // Soft deletes still held for undo are committed now.
  model_->startHeldDeletes();
}

// ---- Frame ---------------------------------------------------------------------------------------------------

void GalleryScreen::contextMenuEvent(QContextMenuEvent* event) {
  if (!commands_ || disposed_) return QWidget::contextMenuEvent(event);
  event->accept();
  if (event->reason() == QContextMenuEvent::Keyboard)
    commands_->keyboardMenu(event->globalPos());
  else
    commands_->backgroundMenu(event->globalPos());
}

void GalleryScreen::onProgressStarted() {
  // Clears what an earlier run left on the line. The held value hides the live progress, so
  // without this the new run would show the old end value until the timers ran out.
  if (state_.progressLineValue) {
    progressLineHold_.cancel();
    progressLineFade_.cancel();
    state_.progressLineValue.reset();
    state_.progressLineFading = false;
    rebuild();
  }
  appProgress().setValue(0);
}

void GalleryScreen::onProgressFinished(bool success) {
  if (disposed_) return;
  // A success fills the line, while a failure leaves it where it stopped: an import that ended at
  // 0.6 is held at 0.6.
  if (success) appProgress().setValue(1);
  // A fade still pending from an earlier run would otherwise clear the value set in the next line
  // before its own hold time is over.
  progressLineFade_.cancel();
  state_.progressLineValue = appProgress().value();
  state_.progressLineFading = false;
  rebuild();
  progressLineHold_.run([this] {
    if (disposed_) return;
    state_.progressLineFading = true;
    rebuild();
    progressLineFade_.run([this] {
      if (disposed_) return;
      state_.progressLineValue.reset();
      state_.progressLineFading = false;
      rebuild();
    });
  });
}

void GalleryScreen::requestKeyboardFocus() {
  if (disposed_ || !isVisible()) return;
  if (QWidget* body = currentBody()) body->setFocus(Qt::OtherFocusReason);
}

void GalleryScreen::serveHomeShortcut(HomeShortcutAction action) { (void)action; }

engine::Future<void> GalleryScreen::showTileSize() {
  SettingsController* controller = settings();
  if (disposed_ || !controller || isListView()) return engine::makeReadyFuture();
  // The namespace is needed: inside the class the plain name means this method, not the free
  // function.
  return orlimar::showTileSize(*this, *controller);
}

// ---- The pipeline's questions ----------------------------------------------------------------------------------

GalleryScrollMetrics GalleryScreen::scrollMetrics() const {
  GalleryScrollMetrics metrics;
  const bool list = showsList();
  // True only when the view is laid out and is also the current body. While the loading or error
  // body shows, the other numbers are still filled in but describe a view that is not on screen.
  metrics.hasPosition =
      list ? list_->hasLayout() && currentBody() == list_ : grid_->hasLayout() && currentBody() == grid_;
  metrics.offset = list ? list_->scrollOffset() : grid_->scrollOffset();
  metrics.viewportHeight = list ? list_->viewport()->height() : grid_->viewport()->height();
  metrics.maxExtent = list ? list_->maxScrollOffset() : grid_->maxScrollOffset();
  return metrics;
}

PagedCatalogQuery* GalleryScreen::pagedTimeline() const {
  return usingPagedTimeline() ? state_.pagedQuery.get() : nullptr;
}

VaultItemList GalleryScreen::shownItems() const { return state_.shownItems ? state_.shownItems : emptyList(); }

// This and the next answers are what thumbnail repair and the colour backfill check before they
// work; they put it off while one of them reports activity.
bool GalleryScreen::inPinch() const { return zoom_->inGridPinch(); }
bool GalleryScreen::zoomAnimating() const { return zoom_->animating(); }
bool GalleryScreen::flinging() const { return showsList() ? list_->flinging() : grid_->flinging(); }
bool GalleryScreen::scrolling() const { return showsList() ? list_->scrolling() : grid_->scrolling(); }
bool GalleryScreen::appBusy() const { return appImporting().value(); }

bool GalleryScreen::mayShowVault() const {
  // All four must hold: the level is alive, its vault is still the app's open one, the app is
  // unlocked, and the privacy lock is off.
  return !disposed_ && appVault() == vault_ && appUnlocked().value() && !appPrivacyLocked().value();
}

void GalleryScreen::thumbnailChanged(const QString& id) {
  if (disposed_) return;
  // Filled only in the paged timeline and only for a loaded item; otherwise the grid is given no
  // index. The list view finds the item by its id.
  std::optional<qint64> index;
  if (PagedCatalogQuery* timeline = pagedTimeline()) {
    const auto loaded = timeline->loadedIndexById();
    if (const auto it = loaded->constFind(id); it != loaded->constEnd()) index = *it;
  }
  grid_->repaintItem(index);
  list_->repaintItem(id);
}

engine::Future<bool> GalleryScreen::makeImageThumbBytes(const QString& id, const QByteArray& bytes) {
  return model_->derivatives().makeImageThumbBytes(id, bytes);
}

// ---- Levels ----------------------------------------------------------------------------------------------------

void GalleryScreen::heldItemsChanged() { grid_->setLeadPad({}); }

MediaReuse GalleryScreen::mediaReuse() { return thumbs_->mediaReuse(); }

std::vector<QWidget*> GalleryScreen::itemViewports() const {
  std::vector<QWidget*> out;
  for (QAbstractScrollArea* view : {static_cast<QAbstractScrollArea*>(grid_), static_cast<QAbstractScrollArea*>(list_)})
    if (view) out.push_back(view->viewport());
  return out;
}

std::optional<VaultItem> GalleryScreen::itemAt(QWidget* viewport, QPointF pos) const {
  std::optional<qint64> index;
  // The grid may be drawn scaled by a zoom, so the point is first brought back to unscaled
  // coordinates. In the paged timeline an item whose page is not loaded gives nullopt, and unlike
  // gridItemAt this starts no load.
  if (grid_ && viewport == grid_->viewport())
    index = grid_->itemAtViewport(grid_->unscaledViewportPoint(pos));
  else if (list_ && viewport == list_->viewport())
    index = list_->itemAtViewport(pos);
  if (!index) return std::nullopt;
  if (PagedCatalogQuery* timeline = pagedTimeline()) return timeline->peek(*index);
  const VaultItemList shown = shownItems();
  if (!shown || *index < 0 || *index >= qint64(shown->size())) return std::nullopt;
  return (*shown)[std::size_t(*index)];
}

engine::Future<std::optional<QString>> GalleryScreen::pickFolder(QSet<QString> excluded, bool duplicating) {
  FolderPickOptions options;
  options.duplicating = duplicating;
  // A move starts the picker at this level's folder; for a duplicate the path is left at its
  // default.
  if (!duplicating) options.path = folderPath();
  return pickFolderDestination(this, vault_, std::move(excluded), std::move(options));
}

std::vector<QPointer<GalleryScreen>> liveGalleryLevels() {
  // Returns a copy without destroyed or disposed levels, so a caller may open or close levels
  // while going through it. The entries are still QPointers, since a level can end during that
  // loop.
  std::vector<QPointer<GalleryScreen>> out;
  for (const auto& level : levels())
    if (level && !level->isDisposed()) out.push_back(level);
  return out;
}

}  // namespace orlimar
