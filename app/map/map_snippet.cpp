/*
 * Draws the map card and fills it from three independent sources: a picture and a place name from
 * the map channel, and a pin from a thumbnail. New arguments, showing, palette or style changes
 * and settled resizes all end in reload(), which compares string keys with the last ones and
 * starts only the work whose key changed. The answers arrive in coroutines that can outlive the
 * card, so after each wait they check a guarded pointer and a key or generation before touching
 * the widget.
 */
#include "map/map_snippet.h"

#include <QEvent>
#include <QResizeEvent>
#include <QShowEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "l10n/app_localizations.h"
#include "map/map_datum.h"
#include "map/map_screen.h"
#include "map/map_services.h"
#include "map/map_services_channel.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/display_reads.h"

namespace orlimar {

QString mapCoordText(int32_t lat, int32_t lon) {
  const auto part = [](int32_t v, QChar positive, QChar negative) {
    // Going to double before the absolute value keeps even the lowest int32_t in range. -33856800
    // becomes 33.8568 with the negative letter; zero takes the positive one.
    return QString::number(std::abs(double(v)) / 1e6, 'f', 4) + QStringLiteral("° ") + (v < 0 ? negative : positive);
  };
  return part(lat, u'N', u'S') + QStringLiteral(" · ") + part(lon, u'E', u'W');
}

namespace {

bool isDark() { return P::brightness() == Brightness::dark; }

QString ratioText(double ratio) {
  // Whole ratios keep one decimal, so 2 gives "2.0" while 1.25 gives "1.25". The text only serves
  // as part of the picture key.
  if (ratio == std::floor(ratio)) return QString::number(ratio, 'f', 1);
  return QString::number(ratio);
}

// Appearance and pixel ratio are left out because a name does not depend on them.
QString placeKeyOf(const VaultItem& item) { return QStringLiteral("%1,%2").arg(item.latE6).arg(item.lonE6); }

// The bar along the bottom: a frosted strip that lets clicks outside its button open the map.
class PlaceBar final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor fill = P::slate();
    fill.setAlphaF(0.82);
    p.fillRect(rect(), fill);
    p.setRenderHint(QPainter::Antialiasing);
    // The glyph ends at x = 30; the row's left margin of 38 keeps the text clear of it.
    glyphs::location().paint(p, QRectF(12, (height() - 18) / 2.0, 18, 18), P::brass());
  }
};

}  // namespace

GeoMapSnippet::GeoMapSnippet(GeoMapSnippetArgs args, QWidget* parent, engine::Clock& clock)
    : QWidget(parent), placeDebounce_(kPlaceDelay, clock), resizeDebounce_(kResizeDelay, clock) {
  setObjectName(QStringLiteral("geoMapSnippet"));
  setFixedHeight(kHeight);
  setCursor(Qt::PointingHandCursor);
  const auto& t = AppLocalizations::current();
  setToolTip(t.mapTitle());
  setAccessibleName(t.mapTitle());
  bar_ = new PlaceBar(this);
  auto* row = new QHBoxLayout(bar_);
  row->setContentsMargins(38, 4, 8, 4);
  row->setSpacing(8);
  text_ = new QLabel(bar_);
  text_->setObjectName(QStringLiteral("mapCardPlace"));
  // With the horizontal hint ignored, a long name cannot widen the card; the label takes just the
  // room the others leave.
  text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The text is shortened to the room the label has once laid out.
  text_->installEventFilter(this);
  row->addWidget(text_, 1);
  spinner_ = new CircularSpinner(16, 2, bar_);
  spinner_->setAccessibleName(t.feedbackSaving());
  row->addWidget(spinner_);
  adjust_ = new FeedbackTextButton(t.adjustLocation(), bar_);
  adjust_->setObjectName(QStringLiteral("mapCardAdjust"));
  connect(adjust_, &QAbstractButton::clicked, this, [this] {
    // args_ is read at the click, so this one connection also serves arguments set later.
    if (args_.onAdjust && !args_.adjusting) args_.onAdjust();
  });
  row->addWidget(adjust_);
  // Has to come last: it uses the button and the spinner, and through reload() the label.
  setArgs(std::move(args));
}

GeoMapSnippet::~GeoMapSnippet() {
  // The guarded pointers clear only in the base class destructor, so this flag turns away
  // callbacks until then.
  disposed_ = true;
  placeDebounce_.cancel();
  resizeDebounce_.cancel();
}

void GeoMapSnippet::setArgs(GeoMapSnippetArgs args) {
  // Requests already running are not cancelled; their answers fail the key or generation check
  // once reload() has moved on.
  args_ = std::move(args);
  adjust_->setVisible(bool(args_.onAdjust));
  adjust_->setEnabled(!args_.adjusting);
  spinner_->setVisible(bool(args_.onAdjust) && args_.adjusting);
  reload();
}

void GeoMapSnippet::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The appearance is part of the picture key, so an event that leaves it unchanged asks for
  // nothing new.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) reload();
}

void GeoMapSnippet::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only a visible card counts its own width, so the first show can change the picture size. This
  // runs at once, without the resize delay.
  reload();
}

void GeoMapSnippet::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A window resized by hand passes many widths: the picture follows the last.
  if (!isVisible()) return;
  const QPointer<GeoMapSnippet> self(this);
  resizeDebounce_.run([self] {
    if (self && !self->disposed_) self->reload();
  });
}

QSize GeoMapSnippet::pictureSize(double ratio) const {
  // At ratio 2 a visible card 620 wide asks for 1240 x 280, and a hidden one for 720 x 280. A
  // visible card narrower than 360 still asks for 360.
  const int logical = isVisible() ? std::max(kPictureWidth, width()) : kPictureWidth;
  return {std::min(kMaxPictureSide, int(std::lround(logical * ratio))),
          std::min(kMaxPictureSide, int(std::lround(kHeight * ratio)))};
}

bool GeoMapSnippet::eventFilter(QObject* watched, QEvent* event) {
  // The text is cut again from the full string, so a label that grows gets its lost middle back.
  if (watched == text_ && event->type() == QEvent::Resize) refreshBar();
  return QWidget::eventFilter(watched, event);
}

void GeoMapSnippet::reload() {
  const VaultItem& item = args_.item;
  // The map picture.
  const double ratio = devicePixelRatioF();
  const bool dark = isDark();
  const QSize pixels = pictureSize(ratio);
  const QString look = QStringLiteral("%1,%2,%3,%4")
                           .arg(item.latE6)
                           .arg(item.lonE6)
                           .arg(dark ? QStringLiteral("true") : QStringLiteral("false"), ratioText(ratio));
  // Gives for example "39908700,116397500,false,2.0,720x280". The comma after the ratio matters in
  // the prefix test below: without it, 1.2 would also match 1.25.
  const QString key = look + QStringLiteral(",%1x%2").arg(pixels.width()).arg(pixels.height());
  if (key != pictureKey_) {
    // Only a new size: the picture shown stays until the new one comes.
    const bool resized = pictureKey_.startsWith(look + QLatin1Char(','));
    // Stored before the answer comes, so further reloads with the same key do not ask twice.
    pictureKey_ = key;
    const MapCardCaches& caches = mapCardCaches();
    if (const auto hit = caches.pictures.constFind(key); hit != caches.pictures.constEnd()) {
      picture_ = QImage::fromData(*hit, "PNG");
    } else {
      // After a change of position, appearance or ratio the old picture would be wrong, so the
      // placeholder shows instead.
      if (!resized) picture_ = QImage();
      fetchPicture(key, item.latE6, item.lonE6, dark, pixels);
    }
  }
  loadPlace();
  // The pin.
  const QString thumbKey = QStringLiteral("%1|%2|%3|%4")
                               .arg(item.id)
                               .arg(quintptr(args_.vault.get()))
                               .arg(args_.thumbFuture ? 1 : 0)
                               .arg(args_.thumbBytes ? qHash(*args_.thumbBytes) : 0);
  // The key covers the item, the vault's address, whether a future is given and a hash of the
  // bytes, so a mere resize does not load the pin again.
  if (thumbKey != thumbKey_) {
    thumbKey_ = thumbKey;
    // The new number makes any load still running stale.
    loadThumb(++thumbGeneration_);
  }
  refreshBar();
  update();
}

QCoro::Task<> GeoMapSnippet::fetchPicture(QString key, int64_t lat, int64_t lon, bool dark, QSize pixels) {
  // The request carries converted coordinates, while the cache key keeps the item's own.
  const MicroDegrees m = wgs84ToMapMicro(lat, lon);
  const int w = pixels.width();
  const int h = pixels.height();
  // Taken before the wait, so that a clear during it shows as a difference afterwards.
  const uint64_t generation = mapCardCaches().generation;
  QPointer<GeoMapSnippet> self(this);
  QByteArray png;
  try {
    auto asked = mapServices().invokeMethod(map_services_channel::method::snapshot.toString(),
                                            engine::Value::map({{map_services_channel::key::lat, m.lat},
                                                                {map_services_channel::key::lon, m.lon},
                                                                {map_services_channel::key::w, w},
                                                                {map_services_channel::key::h, h},
                                                                {map_services_channel::key::dark, dark}}));
    const engine::Value reply = co_await asked;
    if (reply.isBytes()) png = reply.toBytes();
  } catch (...) {
    co_return;  // no picture: the placeholder stays
  }
  // An empty or non-bytes answer is not cached, so another card may ask again.
  if (png.isEmpty()) co_return;
  MapCardCaches& caches = mapCardCaches();
  // A lock meanwhile cleared the caches: this picture is not kept.
  if (caches.generation == generation && caches.pictures.size() < MapCardCaches::kPictureLimit)
    caches.pictures.insert(key, png);
  // The cache was filled first, so a picture whose card is gone or has moved on still serves the
  // next card. This card takes only the answer to its latest key.
  if (!self || self->disposed_ || self->pictureKey_ != key || caches.generation != generation) co_return;
  self->picture_ = QImage::fromData(png, "PNG");
  self->update();
}

void GeoMapSnippet::loadPlace() {
  const QString key = placeKeyOf(args_.item);
  if (key == placeKey_) return;
  placeKey_ = key;
  const MapCardCaches& caches = mapCardCaches();
  if (const auto hit = caches.places.constFind(key); hit != caches.places.constEnd()) {
    // A cached none is a hit too: the coordinates show and no new lookup starts.
    place_ = *hit;
    refreshBar();
    return;
  }
  // The old name belongs to another position, so the coordinates stand in until the answer comes.
  place_.reset();
  refreshBar();
  const int64_t lat = args_.item.latE6, lon = args_.item.lonE6;
  QPointer<GeoMapSnippet> self(this);
  placeDebounce_.run([self, key, lat, lon] {
    // A cache hit returns without cancelling an earlier delayed lookup; the key comparison stops
    // that one here.
    if (self && !self->disposed_ && self->placeKey_ == key) self->fetchPlace(key, lat, lon);
  });
}

QCoro::Task<> GeoMapSnippet::fetchPlace(QString key, int64_t lat, int64_t lon) {
  const MicroDegrees m = wgs84ToMapMicro(lat, lon);
  const uint64_t generation = mapCardCaches().generation;
  QPointer<GeoMapSnippet> self(this);
  std::optional<QString> name;
  try {
    auto asked = mapServices().invokeMethod(
        map_services_channel::method::place.toString(),
        engine::Value::map({{map_services_channel::key::lat, m.lat}, {map_services_channel::key::lon, m.lon}}));
    const engine::Value reply = co_await asked;
    if (reply.isString() && !reply.toString().isEmpty()) name = reply.toString();
  } catch (...) {
    // A failure becomes none and is cached like an empty answer, so this position is not looked up
    // again until the caches are cleared.
    name.reset();
  }
  MapCardCaches& caches = mapCardCaches();
  // After a clear the name is neither kept nor shown.
  if (caches.generation != generation) co_return;
  if (caches.places.size() < MapCardCaches::kPlaceLimit) caches.places.insert(key, name);
  if (!self || self->disposed_ || self->placeKey_ != key) co_return;
  self->place_ = name;
  self->refreshBar();
}

QCoro::Task<> GeoMapSnippet::loadThumb(quint64 generation) {
  // Bytes already at hand give a pin straight away, while a better source may still be loading.
  pin_ = args_.thumbBytes ? QImage::fromData(*args_.thumbBytes) : QImage();
  thumbLoading_ = true;
  update();
  QPointer<GeoMapSnippet> self(this);
  std::optional<QByteArray> bytes;
  try {
    if (args_.thumbFuture) {
      // Copied into the coroutine, because setArgs() may replace args_ during the wait.
      auto waiting = *args_.thumbFuture;
      bytes = co_await waiting;
    } else if (args_.vault) {
      // The stored thumbnail only: a card never reads a whole item (a photo
      // of many megabytes) to draw a 44-pixel pin; without one the pin is plain.
      auto reading = args_.vault->readThumbnail(args_.item.id);
      bytes = co_await reading;
    }
  } catch (...) {  // no thumbnail: the plain pin
    bytes.reset();
  }
  // A stale load must leave thumbLoading_ alone, since it now speaks for the newer one.
  if (!self || self->disposed_ || self->thumbGeneration_ != generation) co_return;
  self->thumbLoading_ = false;
  self->update();
  // A failed or empty read falls back to the bytes that came with the arguments.
  if (!bytes || bytes->isEmpty()) bytes = self->args_.thumbBytes;
  if (!bytes) co_return;
  auto decoding = thumb256(*bytes).decode();
  try {
    const QImage image = co_await decoding;
    if (!self || self->disposed_ || self->thumbGeneration_ != generation) co_return;
    self->pin_ = image;
    self->update();
  } catch (...) {
    // The pin stays as it was.
  }
}

QString GeoMapSnippet::barText() const { return place_ ? *place_ : mapCoordText(args_.item.latE6, args_.item.lonE6); }

void GeoMapSnippet::refreshBar() {
  QFont font = place_ ? textStyle(TextRole::bodyMedium).font : QFont(QStringLiteral("GeistMono"));
  // The monospaced font is for coordinates only and borrows its size from the small body text.
  if (!place_) font.setPointSizeF(textStyle(TextRole::bodySmall).font.pointSizeF());
  text_->setFont(font);
  const QString full = barText();
  // Before the layout has run the label may have next to no width; 20 pixels is the least the text
  // is cut to.
  const int room = std::max(20, text_->width());
  text_->setText(QFontMetrics(font).elidedText(full, Qt::ElideMiddle, room));
  text_->setToolTip(full);
  text_->setAccessibleName(full);
}

void GeoMapSnippet::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath card;
  card.addRoundedRect(QRectF(rect()), 12, 12);
  p.setClipPath(card);
  if (picture_.isNull()) {
    p.fillRect(rect(), P::surfaceEdge());
  } else {
    // The picture covers the card and the excess is cut evenly. While an 800 x 140 card still
    // shows a 620 x 140 picture, that is drawn about 181 high and loses some 20 pixels at top and
    // bottom.
    const QSizeF scaled = QSizeF(picture_.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
    p.drawImage(
        QRectF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(), scaled.height()),
        picture_);
  }
  const int barHeight = std::max(44, bar_->sizeHint().height());
  // No layout of the card holds the bar, so it is placed here, and both pins are centred in the
  // space above it.
  bar_->setGeometry(0, height() - barHeight, width(), barHeight);
  if (!pin_.isNull()) {
    const double side = 44;
    // With a 44-pixel bar the space above is 96 high, so the pin spans y = 20 to 64.
    const QRectF pin(width() / 2.0 - side / 2, (height() - barHeight) / 2.0 - side / 2 - 6, side, side);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawEllipse(pin.translated(0, 2).adjusted(-3, -3, 3, 3));
    p.setBrush(Qt::white);
    p.drawEllipse(pin.adjusted(-2, -2, 2, 2));
    QPainterPath round;
    round.addEllipse(pin);
    p.save();
    // Intersecting keeps the card's rounded corners in force; replacing the clip would drop them.
    p.setClipPath(round, Qt::IntersectClip);
    const QSizeF scaled = QSizeF(pin_.size()).scaled(pin.size(), Qt::KeepAspectRatioByExpanding);
    p.drawImage(QRectF(pin.center().x() - scaled.width() / 2, pin.center().y() - scaled.height() / 2, scaled.width(),
                       scaled.height()),
                pin_);
    p.restore();
  } else if (!thumbLoading_) {
    // No thumbnail to show: a plain pin marks the place.
    const double side = 36;
    // Set by its bottom edge, not its middle: with a 44-pixel bar it spans y = 10 to 46, ending
    // two pixels above the centre.
    const QRectF pin(width() / 2.0 - side / 2, (height() - barHeight) / 2.0 - side - 2, side, side);
    glyphs::location().paint(p, pin.translated(0, 1), QColor(0, 0, 0, 70));
    glyphs::location().paint(p, pin, P::brass());
  }
}

void GeoMapSnippet::mouseReleaseEvent(QMouseEvent* event) {
  // A press dragged off the card before the release opens nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) openMap();
  QWidget::mouseReleaseEvent(event);
}

void GeoMapSnippet::openMap() {
  if (!vaultSourceIsCurrent(this)) return;
  openMapScreen(this, args_.vault, args_.item, args_.hiddenMode);
}

}  // namespace orlimar
