/*
 * Shows a vault's items that have a position as pins on a native map view, and opens the tapped
 * ones in the viewer, by way of a sheet when there are several. A load fills the item list and the
 * lookup by id, after which the body is rebuilt as a failure card, spinner, map or empty page. The
 * native view calls back over a channel to report a selection or to ask for a pin picture. Work
 * that waits compares a load generation, a privacy revision or the cache epoch afterwards and
 * drops its result if the page has moved on.
 */
#include "map/map_screen.h"
#include "shell/kit/kit_scrollbar.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "engine/ui/navigator.h"
#include "gallery/gallery_filters.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_photo_search.h"
#include "import/share_choices.h"
#include "import/share_pipeline.h"
#include "l10n/app_localizations.h"
#include "map/map_datum.h"
#include "security/hidden_items.h"
#include "security/vault_privacy_changes.h"
#include "settings/settings.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/draggable_sheet.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/dialogs/settings_kit.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/catalog_pages.h"
#include "vault/media/derivative_image.h"
#include "vault/media/display_reads.h"
#include "vault/media/image_decode.h"
#include "vault/media/media_pool.h"
#include "vault/media_kinds.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_video_page.h"

namespace orlimar {

namespace {

const char* kThumbEnded = "Map thumbnail query ended";

// A type of its own, so that readThumb can tell its own ending from a failure of whoever lends it
// thumbnails.
class MapStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Keeps each id once, with the most recently used at the end, so the trimming functions can evict
// from the front.
void touch(QStringList& order, const QString& id) {
  order.removeOne(id);
  order.append(id);
}

uint32_t tzOffsetMinutes() {
  // The sign survives the cast as two's complement: five hours west of UTC is -300 minutes and is
  // passed as 4294966996.
  return static_cast<uint32_t>(static_cast<int32_t>(QDateTime::currentDateTime().offsetFromUtc() / 60));
}

}  // namespace

// ---- Pins

std::vector<VaultItem> downsampleMapPins(const std::vector<VaultItem>& items) {
  if (int(items.size()) <= kMapPinLimit) return items;
  // Cells start at 0.02 degrees and grow fourfold until few enough are occupied. The loop ends for
  // positions on the globe: by the eighth pass a cell spans over 327 degrees and every item falls
  // into cell zero.
  int64_t cell = 20000;
  for (;;) {
    // Cells are kept in order of first appearance, because the hash map's own order is unspecified
    // and the pins would otherwise come out in an arbitrary order.
    std::vector<int64_t> order;
    std::unordered_map<int64_t, VaultItem> byKey;
    for (const VaultItem& item : items) {
      // Packs both cell indices into one number. At the first size 48856600, 2352200 gives 2442
      // and 117, so the key is 97680000117. Longitude indices stay within 9000 either way, far
      // below the multiplier, so different cells cannot share a key.
      const int64_t key = (int64_t(item.latE6) / cell) * 40000000 + int64_t(item.lonE6) / cell;
      auto it = byKey.find(key);
      if (it == byKey.end()) {
        order.push_back(key);
        byKey.emplace(key, item);
      } else if (item.originMs > it->second.originMs) {
        it->second = item;
      }
    }
    if (int(order.size()) <= kMapPinLimit) {
      std::vector<VaultItem> pins;
      pins.reserve(order.size());
      for (int64_t key : order) pins.push_back(byKey.at(key));
      return pins;
    }
    cell *= 4;
  }
}

engine::Value mapViewArgs(const std::vector<VaultItem>& pins, const std::optional<VaultItem>& focus, bool dark) {
  namespace key = map_view_channel::key;
  engine::Value::List list;
  list.reserve(pins.size());
  for (const VaultItem& pin : pins) {
    // Items carry WGS-84 positions and the native map has its own datum, so each position is
    // converted on the way out, the centre below included.
    const MicroDegrees m = wgs84ToMapMicro(pin.latE6, pin.lonE6);
    list.push_back(engine::Value::map({{key::id, pin.id}, {key::lat, m.lat}, {key::lon, m.lon}}));
  }
  engine::Value args = engine::Value::map({{key::pins, engine::Value(std::move(list))}});
  // A focus item without a position adds no centre entry to the arguments.
  if (focus && focus->latE6 != kNoLatitude) {
    const MicroDegrees c = wgs84ToMapMicro(focus->latE6, focus->lonE6);
    args.insert(key::center, engine::Value::map({{key::lat, c.lat}, {key::lon, c.lon}}));
  }
  args.insert(key::dark, dark);
  return args;
}

namespace {

// Turns thumbnail bytes into a square pin picture. Every failure, whether of decoding or cropping,
// ends as an empty result, so callers need not handle an exception.
QCoro::Task<std::optional<QByteArray>> makePin(QByteArray thumbnail) {
  try {
    // A HEIC or HEIF item without a stored thumbnail arrives whole; Qt's
    // plug-ins do not read it, libheif does.
    auto decoding = looksLikeHeif(thumbnail) ? runOnMediaPool([thumbnail] {
      DecodeOutcome decoded = decodeDerivativePixels(thumbnail, 512, DecodeColour::device, /*withHeif=*/true);
      // Thrown on the pool, it surfaces at the co_await below and is caught there, like a failure
      // of the other codec.
      if (!decoded.pixels) throw ImageDecodeError(decoded.failure, decoded.reason);
      return std::move(decoded.pixels->image);
    })
                                             : derivativeCodec(thumbnail, 512);
    const QImage image = co_await decoding;
    if (image.isNull()) co_return std::nullopt;
    const int side = std::min(image.width(), image.height());
    // The largest centred square: a 512 by 384 image gives a side of 384 starting at x 64, y 0.
    const QRectF square((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    co_return cropToPng(image, square, 128);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

engine::Future<std::optional<QByteArray>> mapPinImage(QByteArray thumbnail) {
  return engine::toFuture(makePin(std::move(thumbnail)));
}

// ---- The cluster sheet

namespace {

class ClusterTile final : public QAbstractButton {
 public:
  ClusterTile(const VaultItem& item, std::optional<QByteArray> initial, engine::Future<QByteArray> loading,
              QWidget* parent)
      : QAbstractButton(parent), video_(isVideoFileName(item.name)) {
    setToolTip(item.name);
    setAccessibleName(item.name);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(110, 110);
    // Bytes already in the cache are decoded first, so the tile need not wait for the load. If the
    // load then fails, the picture from these bytes stays.
    if (initial) decode(*initial);
    QPointer<ClusterTile> self(this);
    loading.then(this, [self](const engine::Future<QByteArray>& f) {
      if (!self || f.hasError()) return;
      self->decode(f.result());
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 6, 6);
    p.setClipPath(clip);
    p.fillRect(rect(), P::surfaceEdge());
    if (!image_.isNull()) {
      // Fills the tile and lets the clip cut the excess: 256 by 192 becomes about 147 by 110,
      // drawn from x -18, so the sides are lost and nothing is stretched.
      const QSizeF scaled = QSizeF(image_.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
      const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(),
                          scaled.height());
      p.drawImage(target, image_);
    }
    if (video_) {
      const QRectF badge(width() - 26, height() - 26, 20, 20);
      glyphs::playCircle().paint(p, badge, Qt::white);
    }
  }

 private:
  void decode(const QByteArray& bytes) {
    QPointer<ClusterTile> self(this);
    // Decoding ends later, perhaps after the sheet has closed, hence the guarded pointer. A failed
    // decode leaves the previous picture or the plain background.
    thumb256(bytes).decode().then(this, [self](const engine::Future<QImage>& f) {
      if (!self || f.hasError()) return;
      self->image_ = f.result();
      self->update();
    });
  }

  QImage image_;
  bool video_;
};

// The sheet's content. Its height is a share of the navigator's height: it
// opens at the larger of 0.45 and the share its header needs, and dragging
// its header moves it between that smallest share and 0.92.
class ClusterSheet final : public QWidget {
 public:
  static constexpr double kOpen = 0.45;
  static constexpr double kMax = 0.92;

  ClusterSheet(QLabel* header, QPointer<QWidget> area)
      : header_(header), area_(std::move(area)), body_(new QWidget(this)) {
    setObjectName(QStringLiteral("mapClusterSheet"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  // Holds the sheet's layout; the sheet itself has none, so that its own
  // height for width is the one its frame asks.
  QWidget* body() const { return body_; }

  // Until the first drag the share is worked out afresh on each call, so it follows changes of the
  // header's width and the navigator's height. A drag fixes it.
  double share() const { return share_ ? *share_ : std::max(kOpen, minShare()); }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int) const override {
    // The sheet's own frame (drag handle) sits above this content.
    int overhead = 0;
    if (const QWidget* frame = parentWidget(); frame && frame->layout()) {
      const QMargins m = frame->layout()->contentsMargins();
      overhead = m.top() + m.bottom();
    }
    // The width argument is ignored, because minShare() measures the header at the current width.
    // With 800 pixels available and a share of 0.45 the result is 360 less the frame's margins.
    return std::max(1, int(std::lround(share() * availableHeight())) - overhead);
  }
  QSize sizeHint() const override { return {body_->sizeHint().width(), heightForWidth(width())}; }
  QSize minimumSizeHint() const override { return {body_->minimumSizeHint().width(), 0}; }

 protected:
  void resizeEvent(QResizeEvent*) override { body_->setGeometry(rect()); }
  void mousePressEvent(QMouseEvent* event) override {
    // A drag starts in the header strip plus 8 pixels. The header's geometry is relative to the
    // body, which resizeEvent keeps at the sheet's own origin, so the two coordinates can be
    // compared.
    if (event->button() != Qt::LeftButton || event->position().y() > header_->geometry().bottom() + 8) {
      QWidget::mousePressEvent(event);
      return;
    }
    // Global coordinates are needed because the sheet resizes under the pointer during the drag,
    // which would shift local ones. A set dragY_ also marks that a drag is going on.
    dragY_ = event->globalPosition().y();
    dragShare_ = share();
    event->accept();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!dragY_) return QWidget::mouseMoveEvent(event);
    // Measured from where the drag began, so rounding does not add up. Moving 80 pixels up in a
    // height of 800 adds 0.1, taking 0.45 to 0.55.
    const double moved = (*dragY_ - event->globalPosition().y()) / std::max(1, availableHeight());
    share_ = std::clamp(dragShare_ + moved, minShare(), kMax);
    // Makes the enclosing layout ask heightForWidth() again, which is how the new share takes
    // effect.
    updateGeometry();
    event->accept();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (!dragY_) return QWidget::mouseReleaseEvent(event);
    dragY_.reset();
    event->accept();
  }

 private:
  int availableHeight() const { return area_ ? area_->height() : 768; }
  // The header's text laid out at the width less 72, at least 48 high, with
  // room around it, as a share of the height, within 0.3 to 0.92.
  double minShare() const {
    const int textWidth = std::max(1, width() - 72);
    const int text =
        header_->fontMetrics().boundingRect(QRect(0, 0, textWidth, 100000), Qt::TextWordWrap, header_->text()).height();
    // One line of text counts as 48, giving 128 in all: at a height of 800 that is 0.16, raised to
    // 0.3, while at 300 it is about 0.43 and stands.
    return std::clamp((std::max(text, 48) + 8 + 72) / double(std::max(1, availableHeight())), 0.3, kMax);
  }

  QLabel* header_;
  QPointer<QWidget> area_;
  QWidget* body_;
  std::optional<double> share_;
  std::optional<double> dragY_;
  double dragShare_ = kOpen;
};

}  // namespace

// ---- MapScreen

MapScreen::MapScreen(std::shared_ptr<AppVault> vault, std::optional<VaultItem> focus, int hiddenMode, MediaReuse reuse,
                     engine::PlatformViews* views, QWidget* parent)
    : QWidget(parent),
      vault_(std::move(vault)),
      focus_(std::move(focus)),
      hiddenMode_(hiddenMode),
      reuse_(std::move(reuse)),
      views_(views ? views : &engine::PlatformViews::shared()) {
  setObjectName(QStringLiteral("mapScreen"));
  QWidget* bar = settingsAppBar(AppLocalizations::current().mapTitle());
  titleLabel_ = bar->findChild<QLabel*>(QStringLiteral("settingsTitle"));
  auto* bodyHost = new QWidget;
  body_ = new QStackedLayout(bodyHost);
  // Going back pops when this page's route is the current one, so a press cannot close a sheet or
  // viewer lying on top instead.
  QWidget* page = vaultDocumentScaffold(bar, bodyHost, [this] {
    if (auto* route = engine::Route::of(this); route && route->isCurrent() && route->navigator())
      route->navigator()->pop();
  });
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(page);
  // Subscribed before the first load starts, so a change during that load is noticed.
  privacySub_ = VaultPrivacyChanges::revision().listen([this](const qint64&) { privacyChanged(); });
  // Nothing is loaded yet, so this puts up the spinner that load() later replaces.
  rebuildBody();
  load();
}

MapScreen::~MapScreen() {
  // Set first, so that callbacks reaching the page during the teardown below find mounted() false.
  // clearThumbs() also raises the epoch, which stops reads still under way from storing anything.
  disposed_ = true;
  closeOverlays();
  clearThumbs();
  viewChannel_.reset();
  privacySub_.cancel();
}

bool MapScreen::mounted() const { return !disposed_; }

bool MapScreen::interactive() const { return mounted() && isVisible() && vaultSourceIsCurrent(this); }

QString MapScreen::title() const {
  const QString base = AppLocalizations::current().mapTitle();
  if (geoItems_ && !geoItems_->empty()) return base + QStringLiteral(" · ") + QString::number(geoItems_->size());
  return base;
}

engine::Future<void> MapScreen::load() { return engine::toFuture(runLoad()); }

QCoro::Task<> MapScreen::runLoad() {
  // A newer load raises the generation, so an older one still waiting fails current() and leaves
  // the page alone.
  const quint64 g = ++loadGeneration_;
  const qint64 revision = VaultPrivacyChanges::revision().value();
  // A retry goes back to the spinner; any other reload keeps the present body on screen until the
  // new items are in.
  if (loadFailed_) {
    loadFailed_ = false;
    geoItems_.reset();
    rebuildBody();
  }
  QPointer<MapScreen> self(this);
  // The guarded pointer is tested first, since the page may have been deleted during a wait. Every
  // step that touches members after a wait has to ask this again.
  const auto current = [self, g, revision] {
    return self && self->mounted() && self->loadGeneration_ == g && VaultPrivacyChanges::revision().value() == revision;
  };
  // Shared with the page visitor, so the list does not depend on this screen staying alive.
  auto items = std::make_shared<std::vector<VaultItem>>();
  const std::shared_ptr<AppVault> vault = vault_;
  const int mode = hiddenMode_;
  try {
    auto walking = visitVaultCatalogPages(
        vault, true,
        [items](const std::vector<VaultItem>& page, qint64, qint64) {
          items->insert(items->end(), page.begin(), page.end());
          return engine::makeReadyFuture();
        },
        [current] { return !current(); }, true, mode);
    co_await walking;
    if (!current()) co_return;
    // Opened for its total alone and closed again at once. The total covers media without a
    // position too, which lets the empty page tell "no media" from "no places".
    auto opening =
        vault->openCatalogQuery(CatalogQueryFilter{true, false, uint8_t(mode)}, true, tzOffsetMinutes(), false);
    const CatalogQueryOpen opened = co_await opening;
    auto closing = vault->closeCatalogQuery(opened.queryId);
    co_await closing;
    if (!current()) co_return;
    // Both collections are replaced together with no wait between them, so a pin's id can be
    // looked up as soon as the map shows it.
    itemsById_.clear();
    for (const VaultItem& item : *items) itemsById_.insert(item.id, item);
    geoItems_ = std::move(*items);
    loadFailed_ = false;
    mediaTotal_ = qint64(opened.total);
    rebuildBody();
  } catch (...) {
    // A failure of a load that has been overtaken says nothing about the current one and is
    // dropped.
    if (current()) {
      loadFailed_ = true;
      rebuildBody();
    }
  }
}

// ---- The page's body

void MapScreen::rebuildBody() {
  if (disposed_) return;
  if (titleLabel_) titleLabel_->setText(title());
  const auto& t = AppLocalizations::current();
  QWidget* next = nullptr;
  // A failure takes precedence over items loaded earlier, so a failed reload replaces the map with
  // the card.
  const bool showMap = !loadFailed_ && geoItems_ && !geoItems_->empty();
  if (!showMap && mapView_) {
    // Leaving the map: the native view goes, and its channel with it.
    viewChannel_.reset();
    viewId_ = -1;
    mapView_->deleteLater();
    mapView_ = nullptr;
  }
  if (loadFailed_) {
    VaultFeedbackCard::Fields fields;
    fields.message = t.feedbackLoadFailed();
    fields.actionLabel = t.retry();
    // loadFailed_ is still set when this runs, which is what makes runLoad() return to the
    // spinner.
    fields.onAction = [this] { load(); };
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    auto* card = new VaultFeedbackCard(fields, box);
    card->setObjectName(QStringLiteral("mapLoadFailed"));
    card->setMaximumWidth(460);
    layout->addStretch(1);
    layout->addWidget(card, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    next = box;
  } else if (!geoItems_) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    auto* spinner = new CircularSpinner(36, 4, box);
    spinner->setObjectName(QStringLiteral("mapLoading"));
    spinner->setAccessibleName(t.loading());
    layout->addWidget(spinner, 0, Qt::AlignCenter);
    next = box;
  } else if (showMap) {
    // A native view already on screen is kept, with the pins it was created with; the title alone
    // has been updated above.
    if (mapView_) return emit bodyChanged();
    next = buildMap();
  } else {
    next = buildEmpty();
  }
  if (shown_ && shown_ != mapView_) {
    body_->removeWidget(shown_);
    // Deleted later, not now, because the retry button of the very card being replaced may still
    // be emitting its click.
    shown_->deleteLater();
  }
  if (!next) return emit bodyChanged();
  body_->addWidget(next);
  body_->setCurrentWidget(next);
  shown_ = next;
  emit bodyChanged();
}

QWidget* MapScreen::buildMap() {
  const std::vector<VaultItem> pins = downsampleMapPins(*geoItems_);
  const engine::Value args = mapViewArgs(pins, focus_, P::brightness() == Brightness::dark);
  const engine::PlatformViews::View view = views_->create(kMapViewType, args, nullptr);
  if (!view.widget) {
    // No map in this build: the items are still counted in the title.
    auto* none = new QLabel(AppLocalizations::current().mapTitle());
    none->setAlignment(Qt::AlignCenter);
    return none;
  }
  // Set when a real view exists, so after the fallback label above the next rebuild tries to
  // create the view again.
  mapView_ = view.widget;
  attachChannel(view.id);
  return view.widget;
}

// Gives the native view its channel. Two calls are answered: a selection, which is acknowledged at
// once and acted on later, and a request for a pin picture, which waits for the conversion.
// Anything else gets a null reply.
void MapScreen::attachChannel(qint64 viewId) {
  viewChannel_ = std::make_unique<engine::MethodChannel>(map_view_channel::channelName(viewId));
  viewId_ = viewId;
  QPointer<MapScreen> self(this);
  viewChannel_->setMethodCallHandler([self](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    if (!self) co_return engine::Value();
    if (call.method == map_view_channel::method::select) {
      QStringList ids;
      if (call.arguments.isList())
        for (const engine::Value& v : call.arguments.toList())
          if (v.isString()) ids << v.toString();
      self->selectAfterPointerSettled(ids);
      co_return engine::Value();
    }
    if (call.method == map_view_channel::method::thumb) {
      if (!call.arguments.isString()) co_return engine::Value();
      auto making = self->pinImage(call.arguments.toString());
      // The page may go away during this wait, so what follows uses the picture alone and no
      // longer touches self.
      const std::optional<QByteArray> png = co_await making;
      if (png) co_return engine::Value(*png);
      co_return engine::Value();
    }
    co_return engine::Value();
  });
  // Once laid out, the view is centred on the focus item (the reply does not matter).
  if (!focus_ || focus_->latE6 == kNoLatitude) return;
  const MicroDegrees c = wgs84ToMapMicro(focus_->latE6, focus_->lonE6);
  engine::MethodChannel* channel = viewChannel_.get();
  QTimer::singleShot(0, this, [self, channel, c] {
    // Comparing the channel catches a view that was removed or replaced before the timer fired;
    // the raw pointer is used after this test has passed.
    if (!self || !self->mounted() || self->viewChannel_.get() != channel) return;
    channel->invokeMethod(map_view_channel::method::setCenter.toString(), engine::Value::list({c.lat, c.lon}))
        .then(nullptr, [](const engine::Future<engine::Value>&) {});
  });
}

QWidget* MapScreen::buildEmpty() {
  const auto& t = AppLocalizations::current();
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("mapEmpty"));
  auto* layout = new QVBoxLayout(box);
  layout->setSpacing(14);
  layout->addStretch(1);
  auto* icon = new QLabel(box);
  // Sized in device pixels and drawn in logical units: at a ratio of 2 the pixmap is 96 by 96 and
  // the glyph is still painted into 48 by 48.
  QPixmap glyph(48 * devicePixelRatioF(), 48 * devicePixelRatioF());
  glyph.setDevicePixelRatio(devicePixelRatioF());
  glyph.fill(Qt::transparent);
  {
    QPainter p(&glyph);
    p.setRenderHint(QPainter::Antialiasing);
    glyphs::location().paint(p, QRectF(0, 0, 48, 48), P::mist());
  }
  icon->setPixmap(glyph);
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  auto* title = new QLabel(box);
  title->setObjectName(QStringLiteral("mapEmptyTitle"));
  title->setWordWrap(true);
  title->setAlignment(Qt::AlignHCenter);
  title->setFont(textStyle(TextRole::titleMedium).font);
  title->setMinimumWidth(320);
  title->setMaximumWidth(460);
  layout->addWidget(title, 0, Qt::AlignHCenter);
  const auto button = [box, layout](const QString& label, const QString& key, bool tonal, std::function<void()> act) {
    auto* b = new FeedbackTextButton(label, box);
    b->setObjectName(key);
    if (tonal) b->setFillColor(P::selection());
    b->setRadius(12);
    QObject::connect(b, &QAbstractButton::clicked, box, std::move(act));
    layout->addWidget(b, 0, Qt::AlignHCenter);
  };
  const auto backfill = [this] { runBackfill(); };
  // The order matters: with no media at all, neither searching for places nor adding one makes
  // sense, so no button is offered.
  if (!mediaTotal_ || *mediaTotal_ == 0) {
    title->setText(t.mapNoMedia());
  } else if (lastBackfill_ && !lastBackfill_->cancelled && !lastBackfill_->failed && lastBackfill_->scanned > 0 &&
             lastBackfill_->hit == 0) {
    title->setText(t.geoBackfillNoMetadata(lastBackfill_->scanned));
    button(t.mapAddLocationManually(), QStringLiteral("mapAddManually"), true, [this] {
      if (auto* route = engine::Route::of(this); route && route->isCurrent() && route->navigator())
        route->navigator()->pop();
    });
    button(t.mapBackfillRetry(), QStringLiteral("mapBackfillRetry"), false, backfill);
  } else {
    title->setText(t.mapNoGeo());
    button(t.geoBackfillTitle(), QStringLiteral("mapBackfill"), true, backfill);
  }
  layout->addStretch(2);
  return box;
}

QCoro::Task<> MapScreen::runBackfill() {
  const std::shared_ptr<AppVault> vault = vault_;
  const int mode = hiddenMode_;
  const qint64 revision = VaultPrivacyChanges::revision().value();
  QPointer<MapScreen> self(this);
  // Passed to the backfill so it can check it while running, and asked again here after the wait,
  // because the page, the vault's privacy state or the hidden mode may have changed.
  const auto holds = [self, vault, mode, revision] {
    return self && self->mounted() && VaultPrivacyChanges::revision().value() == revision && self->vault_ == vault &&
           self->hiddenMode_ == mode;
  };
  auto running = runGeoBackfill(this, vault, mode, holds);
  const std::optional<GeoBackfillResult> result = co_await running;
  if (!result || !holds()) co_return;
  // Stored before the reload, so that the empty page built when it finishes can report how many
  // items were scanned.
  self->lastBackfill_ = result;
  self->load();
}

// ---- Thumbnails and pin pictures

engine::Future<QByteArray> MapScreen::thumb(const QString& id) {
  if (!mounted()) return engine::makeFailedFuture<QByteArray>(std::make_exception_ptr(MapStateError(kThumbEnded)));
  // The future is shared whether it is done or still running, so several callers asking for one id
  // cause a single read.
  if (const auto hit = thumbFutures_.constFind(id); hit != thumbFutures_.constEnd()) {
    touch(thumbOrder_, id);
    if (thumbBytes_.contains(id)) {
      const QByteArray bytes = thumbBytes_.take(id);
      thumbBytes_.insert(id, bytes);
    }
    return *hit;
  }
  // The epoch as it was when the read began; clearing the cache raises it and so disowns the read.
  const quint64 e = mapEpoch_;
  auto reading = engine::toFuture(readThumb(id, e));
  thumbFutures_.insert(id, reading);
  touch(thumbOrder_, id);
  // Running reads count towards the number limit as well. One that is evicted still completes for
  // those who hold its future, but is not stored.
  trimThumbs();
  return reading;
}

// Tries the cheapest source first: the lender's cache, the lender's running load, the vault's
// stored thumbnail, then the whole image. After each wait it checks that the page and epoch still
// hold and ends with an error if not.
QCoro::Task<QByteArray> MapScreen::readThumb(QString id, quint64 e) {
  QPointer<MapScreen> self(this);
  const auto live = [self, e] { return self && self->mounted() && self->mapEpoch_ == e; };
  const auto ended = [] { return MapStateError(kThumbEnded); };
  // The lender and the vault are copied, so they remain usable after a wait even if the page is
  // gone.
  const MediaReuse lender = reuse_;
  const std::shared_ptr<AppVault> vault = vault_;
  std::optional<QByteArray> bytes;
  bool whole = false;
  if (lender.cachedThumb) {
    const auto cached = lender.cachedThumb(id);
    if (cached && !cached->isEmpty()) bytes = cached;
  }
  if (!bytes && lender.pendingThumb) {
    if (auto pending = lender.pendingThumb(id)) {
      try {
        const std::optional<QByteArray> got = co_await *pending;
        if (!live()) throw ended();
        // Lets the ending thrown just above pass; without this clause the next one would swallow
        // it and the read would carry on.
        if (got && !got->isEmpty()) bytes = got;
      } catch (const MapStateError&) {
        throw;
      } catch (...) {
        // The lender's load failing falls through to the vault.
      }
    }
  }
  if (!live()) throw ended();
  if (!bytes) {
    try {
      auto stored = vault->readThumbnail(id);
      const std::optional<QByteArray> got = co_await stored;
      if (got && !got->isEmpty()) bytes = got;
    } catch (...) {
      // A failed read falls through.
    }
    // Placed after the try block, since its catch would otherwise swallow the ending.
    if (!live()) throw ended();
  }
  if (!bytes) {
    const auto item = self->itemsById_.constFind(id);
    // A last resort for pictures up to the size limit. A video without a stored thumbnail gets
    // nothing here and ends in the error below.
    if (item != self->itemsById_.constEnd() && isImageFileName(item->name) && item->size <= kWholeItemLimit) {
      auto reading = vault->readImage(id);
      bytes = co_await reading;
      whole = true;
      if (!live()) throw ended();
    }
  }
  if (!bytes) throw MapStateError("map thumbnail unavailable");
  // Kept only while the cache still holds this read.
  if (self->thumbFutures_.contains(id)) {
    self->storeThumb(id, *bytes);
    // Must come after storeThumb(), which clears this mark. The mark later lets the viewer be
    // offered these bytes as the original.
    if (whole) self->wholeItems_.insert(id);
  }
  co_return *bytes;
}

void MapScreen::storeThumb(const QString& id, const QByteArray& bytes) {
  // The old size is taken off before the new one is added, which keeps the total equal to the sum
  // of the stored sizes when an id is stored twice.
  if (const auto old = thumbBytes_.constFind(id); old != thumbBytes_.constEnd()) thumbBytesTotal_ -= old->size();
  thumbBytes_.remove(id);
  wholeItems_.remove(id);
  thumbBytes_.insert(id, bytes);
  thumbBytesTotal_ += bytes.size();
  trimThumbs();
}

void MapScreen::trimThumbs() {
  // Evicts the least recently used entries until both the count and the byte limit hold. An id
  // leaves every collection together, and a read still running has no bytes to subtract.
  while (!thumbOrder_.isEmpty() && (thumbOrder_.size() > kThumbLimit || thumbBytesTotal_ > kThumbBytesLimit)) {
    const QString oldest = thumbOrder_.takeFirst();
    thumbFutures_.remove(oldest);
    if (const auto b = thumbBytes_.constFind(oldest); b != thumbBytes_.constEnd()) thumbBytesTotal_ -= b->size();
    thumbBytes_.remove(oldest);
    wholeItems_.remove(oldest);
  }
}

std::optional<QByteArray> MapScreen::cachedThumb(const QString& id) {
  // Looks at finished bytes and starts no read, so it can be called while painting a first frame.
  // A hit counts as a use.
  const auto bytes = thumbBytes_.constFind(id);
  if (bytes == thumbBytes_.constEnd()) return std::nullopt;
  touch(thumbOrder_, id);
  return *bytes;
}

engine::Future<std::optional<QByteArray>> MapScreen::pinImage(const QString& id) {
  // Ids the page has not loaded, or has dropped after a privacy change, get an empty answer
  // without any read.
  if (!mounted() || !itemsById_.contains(id)) return engine::makeReadyFuture(std::optional<QByteArray>());
  if (const auto hit = pinImages_.constFind(id); hit != pinImages_.constEnd()) {
    touch(pinOrder_, id);
    return *hit;
  }
  auto converting = engine::toFuture(convertPin(id, mapEpoch_));
  // A conversion that finished at once ran before its entry existed, so its size was not counted;
  // keeping it would leave it outside the byte limit.
  if (converting.isFinished()) return converting;
  pinImages_.insert(id, converting);
  touch(pinOrder_, id);
  trimPins();
  return converting;
}

// Waits for the thumbnail, then for the picture made from it. A failure is turned into an empty
// result and its entry removed, so the next request for that pin tries again.
QCoro::Task<std::optional<QByteArray>> MapScreen::convertPin(QString id, quint64 e) {
  QPointer<MapScreen> self(this);
  const auto live = [self, e] { return self && self->mounted() && self->mapEpoch_ == e; };
  std::optional<QByteArray> png;
  QByteArray source;
  try {
    auto reading = thumb(id);
    source = co_await reading;
    if (live()) {
      auto making = mapPinImage(source);
      png = co_await making;
    }
  } catch (...) {
    png.reset();
  }
  // After the epoch has moved the collections belong to newer requests, so neither the result nor
  // the clean-up below may touch them.
  if (!live()) co_return std::nullopt;
  if (!png) {
    // Bytes that do not make a picture are read again next time.
    if (!source.isEmpty() && self->thumbBytes_.value(id) == source) {
      self->thumbBytesTotal_ -= source.size();
      self->thumbBytes_.remove(id);
      self->thumbFutures_.remove(id);
      self->thumbOrder_.removeOne(id);
    }
    self->pinImages_.remove(id);
    self->pinOrder_.removeOne(id);
    co_return std::nullopt;
  }
  // An entry trimmed during the conversion must not be counted: its bytes would stay in the total
  // with nothing left to subtract them.
  if (self->pinImages_.contains(id)) {
    self->pinImageBytesTotal_ += png->size() - self->pinImageSizes_.value(id, 0);
    self->pinImageSizes_.insert(id, png->size());
    self->trimPins();
  }
  co_return png;
}

void MapScreen::trimPins() {
  while (!pinOrder_.isEmpty() && (pinOrder_.size() > kPinImageLimit || pinImageBytesTotal_ > kPinImageBytesLimit)) {
    const QString oldest = pinOrder_.takeFirst();
    pinImages_.remove(oldest);
    // A conversion still running has no size recorded yet, and take() then yields 0.
    pinImageBytesTotal_ -= pinImageSizes_.take(oldest);
  }
}

void MapScreen::clearThumbs() {
  // Raising the epoch is what stops the work under way: reads, conversions, selections and the
  // viewer's borrowed sources compare it and give up.
  ++mapEpoch_;
  thumbOrder_.clear();
  thumbFutures_.clear();
  thumbBytes_.clear();
  wholeItems_.clear();
  thumbBytesTotal_ = 0;
  pinOrder_.clear();
  pinImages_.clear();
  pinImageSizes_.clear();
  pinImageBytesTotal_ = 0;
}

void MapScreen::privacyChanged() {
  // Changes in some other vault are ignored.
  if (!mounted() || !VaultPrivacyChanges::lastVaultIs(vault_.get())) return;
  closeOverlays();
  // Items and pictures are dropped before the rebuild, so the rebuild finds no items and removes
  // the native view with its pins. The load that follows creates a new view from what may now be
  // shown.
  geoItems_.reset();
  itemsById_.clear();
  clearThumbs();
  rebuildBody();
  load();
}

// ---- Selection

void MapScreen::selectAfterPointerSettled(const QStringList& ids) {
  if (!interactive() || selecting_) return;
  const quint64 e = mapEpoch_;
  QPointer<MapScreen> self(this);
  // Deferred to the next turn of the event loop, so the native view's call has returned before
  // anything opens on top. The conditions are checked again because they may have changed by then.
  QTimer::singleShot(0, this, [self, ids, e] {
    if (!self || !self->interactive() || self->mapEpoch_ != e || self->selecting_) return;
    engine::toFuture(self->runSelect(ids, e)).then(nullptr, [](const engine::Future<void>&) {});
  });
}

QCoro::Task<> MapScreen::runSelect(QStringList ids, quint64) {
  // Stays set until the viewer or sheet opened by this selection is gone, so further selections
  // are ignored meanwhile. Both ways out clear it, or the map would stop responding.
  selecting_ = true;
  QPointer<MapScreen> self(this);
  try {
    auto selecting = engine::toFuture(onSelect(ids));
    co_await selecting;
  } catch (...) {
    if (self) self->selecting_ = false;
    throw;
  }
  if (self) self->selecting_ = false;
}

QCoro::Task<> MapScreen::onSelect(QStringList ids) {
  std::vector<VaultItem> items;
  // Ids that are no longer loaded are skipped; if none is left, nothing opens.
  for (const QString& id : ids)
    if (const auto it = itemsById_.constFind(id); it != itemsById_.constEnd()) items.push_back(*it);
  if (items.empty() || !interactive()) co_return;
  bool photoOrigin = true, fileOrigin = true;
  try {
    const SettingsController& settings = SettingsScope::of(this);
    photoOrigin = settings.photoTimeUseOrigin();
    fileOrigin = settings.fileTimeUseOrigin();
  } catch (const std::logic_error&) {
    // Without the settings above the page, origin times date the items.
  }
  // Newest first; items with equal times keep the order in which the ids arrived.
  std::stable_sort(items.begin(), items.end(), [&](const VaultItem& a, const VaultItem& b) {
    return effectiveTimeMs(a, photoOrigin, fileOrigin) > effectiveTimeMs(b, photoOrigin, fileOrigin);
  });
  if (items.size() == 1) {
    auto opening = engine::toFuture(openViewer(items, 0, QPointer<QWidget>(this)));
    co_await opening;
    co_return;
  }
  const quint64 e = mapEpoch_;
  if (!mounted() || !interactive() || mapEpoch_ != e) co_return;

  const auto& t = AppLocalizations::current();
  auto* count = new QLabel(t.itemsCount(qint64(items.size())));
  count->setWordWrap(true);
  // The navigator's area is the height that the sheet's shares refer to.
  auto* sheet = new ClusterSheet(count, QPointer<QWidget>(engine::Navigator::of(this)));
  auto* column = new QVBoxLayout(sheet->body());
  column->setContentsMargins(16, 4, 16, 16);
  auto* header = new QHBoxLayout;
  count->setFont(textStyle(TextRole::titleMedium).font);
  count->setAccessibleName(count->text());
  header->addWidget(count, 1);
  auto* close = new FeedbackIconButton(glyphs::close(), 22, sheet);
  close->setObjectName(QStringLiteral("map-cluster-close"));
  close->setFixedSize(48, 48);
  close->setToolTip(t.close());
  close->setAccessibleName(t.close());
  header->addWidget(close);
  column->addLayout(header);
  auto* scroll = new QScrollArea(sheet);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  applyKitScrollBarStyle(scroll->verticalScrollBar());
  auto* gridHost = new QWidget;
  auto* grid = new QGridLayout(gridHost);
  grid->setSpacing(4);
  grid->setContentsMargins(0, 0, 0, 0);
  const int columns = 5;
  QPointer<QWidget> sheetPtr(sheet);
  for (int i = 0; i < int(items.size()); ++i) {
    const VaultItem& item = items[size_t(i)];
    // Each tile holds its own future, so a cluster larger than the cache still fills even when
    // later tiles evict earlier entries.
    auto* tile = new ClusterTile(item, cachedThumb(item.id), thumb(item.id), gridHost);
    // The sorted list is copied into the handler, so the index still fits if the page reloads
    // while the sheet is open.
    connect(tile, &QAbstractButton::clicked, this, [this, items, i, sheetPtr] {
      engine::toFuture(openViewer(items, i, sheetPtr)).then(nullptr, [](const engine::Future<void>&) {});
    });
    grid->addWidget(tile, i / columns, i % columns, Qt::AlignLeft | Qt::AlignTop);
  }
  // An empty row and column take the spare room and keep the tiles packed at the top left: 12
  // items fill rows 0 to 2 and row 3 stretches.
  grid->setRowStretch(int(items.size()) / columns + 1, 1);
  grid->setColumnStretch(columns, 1);
  scroll->setWidget(gridHost);
  column->addWidget(scroll, 1);
  // Filled in when the sheet's route exists, which is after the close button has been connected;
  // the shared holder bridges the two.
  auto route = std::make_shared<QPointer<engine::Route>>();
  connect(close, &QAbstractButton::clicked, sheet, [route] {
    if (*route && (*route)->isCurrent() && (*route)->navigator()) (*route)->navigator()->pop();
  });
  // A privacy change empties the sheet at once.
  QPointer<QWidget> hostPtr(gridHost);
  auto emptied = std::make_shared<engine::Subscription>(
      VaultPrivacyChanges::revision().listen([self = QPointer<MapScreen>(this), hostPtr, e](const qint64&) {
        // The epoch test separates a change that concerned this page from one in another vault,
        // which leaves the grid visible.
        if (hostPtr && (!self || self->mapEpoch_ != e)) hostPtr->hide();
      }));
  QPointer<MapScreen> self(this);
  auto shown = showVaultDraggableSheet(this, sheet, [self, route, e](engine::Route* r) {
    *route = r;
    if (!self) return;
    self->clusterRoute_ = r;
    // If the epoch moved before the route was known, closeOverlays() had nothing to close then, so
    // the sheet is closed now.
    if (self->mapEpoch_ != e) self->closeOverlays();
  });
  try {
    co_await shown;
  } catch (...) {
    // The sheet's own end is all that is awaited.
  }
  emptied->cancel();
  // Cleared if it is still this sheet's route, since closeOverlays() may have taken it already.
  if (self && self->clusterRoute_ == route->data()) self->clusterRoute_ = nullptr;
}

// ---- The viewer

MediaReuse MapScreen::viewerReuse() {
  QPointer<MapScreen> self(this);
  const quint64 e = mapEpoch_;
  const std::shared_ptr<AppVault> vault = vault_;
  const qint64 revision = VaultPrivacyChanges::revision().value();
  const MediaReuse lender = reuse_;
  // Guards every function lent to the viewer: once the page, epoch, vault or privacy revision has
  // changed they answer with nothing and accept nothing.
  const auto valid = [self, e, vault, revision] {
    return self && self->mounted() && self->mapEpoch_ == e && self->vault_ == vault &&
           VaultPrivacyChanges::revision().value() == revision;
  };
  MediaReuse r;
  r.cachedThumb = [self, valid, lender](const QString& id) -> std::optional<QByteArray> {
    if (!valid()) return std::nullopt;
    if (auto own = self->cachedThumb(id)) return own;
    return lender.cachedThumb ? lender.cachedThumb(id) : std::nullopt;
  };
  r.bestDisplay = [self, valid, lender](const QString& id) -> std::optional<MediaDisplaySource> {
    if (!valid()) return std::nullopt;
    const std::optional<MediaDisplaySource> lent = lender.bestDisplay ? lender.bestDisplay(id) : std::nullopt;
    // Anything better than a thumbnail from the lender wins. Next comes this page's own copy, and
    // the lender's thumbnail is the fallback.
    if (lent && lent->kind != MediaSourceKind::thumbnail) return lent;
    if (auto own = self->cachedThumb(id)) {
      const MediaSourceKind kind =
          self->wholeItems_.contains(id) ? MediaSourceKind::original : MediaSourceKind::thumbnail;
      return MediaDisplaySource{*own, kind, 256};
    }
    return lent;
  };
  r.pendingDisplay = [valid,
                      lender](const QString& id) -> std::optional<engine::Future<std::optional<MediaDisplaySource>>> {
    if (!valid() || !lender.pendingDisplay) return std::nullopt;
    auto pending = lender.pendingDisplay(id);
    if (!pending) return std::nullopt;
    return pending->then(nullptr, [valid](const engine::Future<std::optional<MediaDisplaySource>>& f) {
      return valid() ? f.result() : std::nullopt;
    });
  };
  r.pendingThumb = [self, valid,
                    lender](const QString& id) -> std::optional<engine::Future<std::optional<QByteArray>>> {
    if (!valid()) return std::nullopt;
    std::optional<engine::Future<QByteArray>> own;
    if (const auto it = self->thumbFutures_.constFind(id); it != self->thumbFutures_.constEnd()) own = *it;
    if (own) {
      return own->then(nullptr, [valid](const engine::Future<QByteArray>& f) -> std::optional<QByteArray> {
        // A failed read becomes an empty answer for the viewer instead of an exception, as does a
        // result that arrives after validity is lost.
        if (f.hasError() || !valid()) return std::nullopt;
        return f.result();
      });
    }
    if (!lender.pendingThumb) return std::nullopt;
    auto lent = lender.pendingThumb(id);
    if (!lent) return std::nullopt;
    return lent->then(nullptr,
                      [valid](const engine::Future<std::optional<QByteArray>>& f) -> std::optional<QByteArray> {
                        if (f.hasError() || !valid()) return std::nullopt;
                        return f.result();
                      });
  };
  r.offerDisplay = [valid, lender](const QString& id, const MediaDisplaySource& source) {
    if (valid() && lender.offerDisplay) lender.offerDisplay(id, source);
  };
  r.offerThumb = [self, valid, lender](const VaultItem& item, const QByteArray& bytes) {
    if (!valid()) return;
    // The ready future and the bytes go in together, so thumb() and cachedThumb() agree. The order
    // entry comes before storeThumb(), because storing may trim.
    self->thumbFutures_.insert(item.id, engine::makeReadyFuture(QByteArray(bytes)));
    touch(self->thumbOrder_, item.id);
    self->storeThumb(item.id, bytes);
    if (lender.offerThumb) lender.offerThumb(item, bytes);
  };
  return r;
}

QCoro::Task<> MapScreen::openViewer(std::vector<VaultItem> items, int index, QPointer<QWidget> source) {
  // One viewer at a time: the flag is set before the first wait and cleared when the viewer is
  // gone.
  if (!mounted() || !source || openingViewer_) co_return;
  const quint64 e = mapEpoch_;
  QPointer<MapScreen> self(this);
  engine::Route* sourceRoute = engine::Route::of(source);
  const auto current = [self, source, e, sourceRoute] {
    // The screen's section must be current, not its route: a tile of the
    // cluster sheet opens the viewer while the sheet covers the screen.
    // Hidden items still need their access.
    if (!self || !self->mounted() || !source || self->mapEpoch_ != e || !VaultSectionScope::isCurrentOf(self))
      return false;
    if (HiddenAccessScope* hidden = HiddenAccessScope::of(self);
        hidden && hidden->showsHidden() && !hidden->accessAllowed())
      return false;
    return !sourceRoute || sourceRoute->isCurrent();
  };
  if (!current()) co_return;
  auto* nav = engine::Navigator::of(source);
  if (!nav) co_return;
  openingViewer_ = true;
  bool shown = false;
  try {
    MediaViewerRequest request;
    request.vault = vault_;
    request.items = items;
    request.startIndex = index;
    request.reuse = viewerReuse();
    request.hiddenMode = hiddenMode_;
    const std::shared_ptr<AppVault> vault = vault_;
    QPointer<QWidget> context(source);
    // Sharing starts from the widget that opened the viewer, so it does nothing once that widget
    // has been deleted.
    request.onShare = [context, vault](const VaultItem& item) -> engine::Future<void> {
      if (!context) return engine::makeReadyFuture();
      return dispatchShare(context, vault, {ShareItem{item.id, item.name}});
    };
    request.onShareChoice = [context, vault](const VaultItem& item, QWidget* anchor) -> engine::Future<void> {
      if (!context) return engine::makeReadyFuture();
      return shareChoiceSheet(context, vault, {ShareItem{item.id, item.name}}, anchor);
    };
    auto* screen = new MediaViewerScreen(std::move(request), &makeViewerVideoPage);
    auto* scope = new VaultEscapeScope(screen, [screen = QPointer<MediaViewerScreen>(screen)] {
      if (screen) screen->cancelViewer();
    });
    auto route = makeViewerRoute(protectHiddenPage(source, scope));
    viewerRoute_ = route.get();
    // The route is moved into the navigator below; this pointer is kept for comparison and not
    // followed.
    engine::Route* mine = route.get();
    auto pushed = nav->push(std::move(route));
    shown = true;
    co_await pushed;
    if (self && self->viewerRoute_ == mine) self->viewerRoute_ = nullptr;
  } catch (...) {
    // Both are reset before rethrowing, otherwise the flag would block every later attempt to open
    // the viewer.
    if (self) {
      self->viewerRoute_ = nullptr;
      self->openingViewer_ = false;
    }
    throw;
  }
  if (!self) co_return;
  self->openingViewer_ = false;
  // Picks up changes made while the viewer was open. If the epoch has moved, privacyChanged() has
  // already started a load.
  if (shown && self->mounted() && self->mapEpoch_ == e) self->load();
}

void MapScreen::closeOverlays() {
  // The members are emptied first, so a second call before the timer fires does nothing.
  const QPointer<engine::Route> viewer = std::exchange(viewerRoute_, nullptr);
  const QPointer<engine::Route> cluster = std::exchange(clusterRoute_, nullptr);
  if (!viewer && !cluster) return;
  // The timer has no context object and captures no page, so the removal still runs when the
  // destructor asked for it. The guarded pointers cover routes that have closed by themselves
  // meanwhile.
  QTimer::singleShot(0, [viewer, cluster] {
    for (const QPointer<engine::Route>& r : {viewer, cluster})
      if (r && r->navigator()) r->navigator()->removeRoute(r);
  });
}

// ---- Opening

engine::Future<void> openMapScreen(QWidget* context, std::shared_ptr<AppVault> vault, std::optional<VaultItem> focus,
                                   int hiddenMode, MediaReuse reuse) {
  auto* nav = context ? engine::Navigator::of(context) : nullptr;
  // Without a navigator, or when the source is no longer current, nothing opens and the caller
  // gets a finished future.
  if (!nav || !vaultSourceIsCurrent(context)) return engine::makeReadyFuture();
  auto* screen = new MapScreen(std::move(vault), std::move(focus), hiddenMode, std::move(reuse));
  // The returned future drops the route's result and any error, so callers learn that the map has
  // closed and nothing more.
  return nav->push(hiddenRoute(context, screen)).then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
}

}  // namespace orlimar
