/*
 * Shows a horizontal strip of thumbnail cells and feeds it from a bounded cache. The strip creates
 * cells just for the indexes in view and asks for a thumbnail future per item; the cache answers
 * from its own entries, from lent thumbnails or through reads whose sidecar requests it gathers
 * into batches. Bytes come back to the cell, are decoded and become its picture. Since an item, a
 * cell or a cache entry can change during a wait, late results are matched by serial or by future
 * before they are used. Scrolling, resizing and paging all end in layoutCells().
 */
#include "viewer/viewer_film_strip.h"
#include "shell/kit/human_format.h"

#include "engine/async/spawn.h"
#include "engine/ui/motion.h"
#include "l10n/texts.h"
#include "shell/kit/desktop_scroll.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/display_reads.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orlimar {

// Centres a strip shorter than the view. Were the pitch 50, 4 cells in a width of 400 would leave
// (400 - 200) / 2 = 100 on each side, unless the minimum is larger.
double viewerFilmSidePadding(qint64 count, double width) {
  return std::max(ViewerFilmMetrics::kMinSidePadding, (width - double(count) * ViewerFilmMetrics::kPitch) / 2);
}

// Puts the middle of the cell at the middle of the view, then clamps to the ends. With a pitch of
// 50, a padding of 10 and a view of 400, index 10 of 100 gives 525 + 10 - 200 = 335, while index 0
// gives -165 and becomes 0.
double viewerFilmOffset(qint64 index, qint64 count, double viewport) {
  const double pitch = ViewerFilmMetrics::kPitch;
  const double pad = ViewerFilmMetrics::kMinSidePadding;
  const double wanted = (double(index) + 0.5) * pitch + pad - viewport / 2;
  const double maxExtent = std::max(0.0, double(count) * pitch + 2 * pad - viewport);
  return std::clamp(wanted, 0.0, maxExtent);
}

// ---- the cache --------------------------------------------------------------------------------------

ViewerFilmCache::ViewerFilmCache(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {}

ViewerFilmCache::~ViewerFilmCache() { clear(); }

// A known id returns the future it already has, which makes concurrent callers share one read; the
// hit also renews its place in the eviction order and its index. Otherwise a lent thumbnail gives
// a ready future, and failing that a read starts.
engine::Future<ViewerFilmCache::Bytes> ViewerFilmCache::future(const VaultItem& item, qint64 index) {
  const QString& id = item.id;
  if (Entry* entry = futures_.find(id)) {
    futures_.touch(id);
    indexes_.insert(id, index);
    touchBytes(id);
    return entry->future;
  }
  const bool mounted = deps_.mounted();
  if (auto lent = mounted && deps_.reuse.cachedThumb ? deps_.reuse.cachedThumb(id) : std::nullopt) {
    auto ready = engine::makeReadyFuture(Bytes(*lent));
    futures_.put(id, {++serial_, ready});
    indexes_.insert(id, index);
    store(id, *lent);
    trim();
    return ready;
  }
  // The entry comes first: a read that answers at once finds it.
  const quint64 serial = ++serial_;
  futures_.put(id, {serial, {}});
  indexes_.insert(id, index);
  auto read = engine::toFuture(this->read(item, serial));
  // The entry is looked up again because the read may already have run far enough to store bytes
  // and trim. The serial ensures that the future goes to the entry made above and not to a
  // successor.
  if (Entry* entry = futures_.find(id); entry && entry->serial == serial) entry->future = read;
  trim();
  return read;
}

// A failed read counts as no thumbnail. Whoever awaits the read still gets its bytes if the entry
// was evicted meanwhile, but they are then not cached.
QCoro::Task<ViewerFilmCache::Bytes> ViewerFilmCache::read(VaultItem item, quint64 serial) {
  const engine::Guard guard(this);
  Bytes result;
  try {
    result = co_await source(item);
  } catch (...) {
    result.reset();
  }
  if (!guard) co_return result;
  const Entry* entry = futures_.find(item.id);
  // An entry dropped and requested again during the read carries a new serial, so the older read
  // cannot fill it. Bytes above kMaxCachedThumb are returned but not kept.
  if (entry && entry->serial == serial && result && result->size() <= kMaxCachedThumb) {
    store(item.id, *result);
    if (deps_.mounted() && deps_.reuse.offerThumb) deps_.reuse.offerThumb(item, *result);
  }
  co_return result;
}

// Tries the sources in order: a thumbnail already being read elsewhere, the stored sidecar, then
// the original itself if it is an image smaller than kSmallOriginal. After a wait, the guard and
// mounted() are checked before the next read starts.
QCoro::Task<ViewerFilmCache::Bytes> ViewerFilmCache::source(VaultItem item) {
  const engine::Guard guard(this);
  if (deps_.reuse.pendingThumb) {
    if (auto pending = deps_.reuse.pendingThumb(item.id)) {
      Bytes lent;
      try {
        lent = co_await *pending;
      } catch (...) {}  // no lent thumbnail: it is read below
      if (lent) co_return lent;
    }
  }
  if (!guard || !deps_.mounted()) co_return std::nullopt;
  engine::Future<Bytes> stored = requestSidecar(item.id);
  Bytes sidecar = co_await stored;
  if (sidecar) co_return sidecar;
  if (!guard || !deps_.mounted()) co_return std::nullopt;
  if (deps_.isImage(item.name) && item.size < kSmallOriginal) {
    engine::Future<QByteArray> original = deps_.original(item.id);
    QByteArray bytes = co_await original;
    co_return bytes;
  }
  co_return std::nullopt;
}

// Renews the eviction position of the bytes, whereas peekBytes() leaves the order as it is.
ViewerFilmCache::Bytes ViewerFilmCache::touchBytes(const QString& id) {
  if (!bytes_.touch(id)) return std::nullopt;
  return *bytes_.find(id);
}

ViewerFilmCache::Bytes ViewerFilmCache::peekBytes(const QString& id) const {
  const QByteArray* bytes = bytes_.find(id);
  return bytes ? Bytes(*bytes) : std::nullopt;
}

void ViewerFilmCache::store(const QString& id, const QByteArray& bytes) {
  // The size being replaced is taken off first: putting 20000 bytes over 30000 lowers the total by
  // 10000.
  if (const QByteArray* earlier = bytes_.find(id)) byteTotal_ = std::max<qint64>(0, byteTotal_ - earlier->size());
  bytes_.put(id, bytes);
  byteTotal_ += bytes.size();
  if (deps_.pin) deps_.pin(id, bytes);
  trim();
}

// The order of futures_ decides what goes, and remove() takes the bytes along. The loop also ends
// when no entry is left, whatever the byte total says.
void ViewerFilmCache::trim() {
  while (!futures_.empty() && (futures_.size() > kMaxEntries || byteTotal_ > kMaxBytes)) remove(futures_.oldestKey());
}

void ViewerFilmCache::remove(const QString& id) {
  futures_.remove(id);
  indexes_.remove(id);
  if (const QByteArray* bytes = bytes_.find(id)) {
    byteTotal_ = std::max<qint64>(0, byteTotal_ - bytes->size());
    bytes_.remove(id);
  }
  // A request still waiting for its batch is answered with none so that its reader does not wait
  // for ever. Requests flush() has already taken are no longer in this map and are answered there.
  if (auto it = requests_.find(id); it != requests_.end()) {
    it->setValue(std::nullopt);
    requests_.erase(it);
  }
}

// Reads under way go on, but their entries are gone, so the serial check in read() keeps their
// bytes out of the cache.
void ViewerFilmCache::clear() {
  for (engine::Promise<Bytes>& request : requests_) request.setValue(std::nullopt);
  requests_.clear();
  futures_.clear();
  bytes_.clear();
  indexes_.clear();
  byteTotal_ = 0;
}

// Requests for the same id share one promise until a batch takes it.
engine::Future<ViewerFilmCache::Bytes> ViewerFilmCache::requestSidecar(const QString& id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) it = requests_.insert(id, engine::Promise<Bytes>());
  if (!flushQueued_) {
    flushQueued_ = true;
    // Requests made during this turn of the event loop travel together.
    QMetaObject::invokeMethod(
        this, [this] { engine::spawn(this, flush(), QStringLiteral("viewer.film.flush")); }, Qt::QueuedConnection);
  }
  return it->future();
}

QCoro::Task<> ViewerFilmCache::flush() {
  const engine::Guard guard(this);
  // Reset before the early return, so that a later request can queue a flush again.
  flushQueued_ = false;
  // One flush works at a time. Requests that arrive during its waits are picked up by the next
  // round of its loop.
  if (flushing_ || requests_.isEmpty()) co_return;
  flushing_ = true;
  try {
    while (guard && !requests_.isEmpty()) {
      // Taking the whole map leaves an empty one to collect the requests made while this batch is
      // read.
      const QHash<QString, engine::Promise<Bytes>> batch = std::exchange(requests_, {});
      std::vector<QString> ids(batch.keyBegin(), batch.keyEnd());
      const qint64 current = deps_.currentIndex();
      // With the current index at 20, index 17 has distance 3 and index 25 has 5, so 17 is read
      // first. An id without an index counts as distance 0 and goes to the front.
      const auto distance = [&](const QString& id) {
        const auto it = indexes_.constFind(id);
        return it == indexes_.constEnd() ? 0 : std::llabs(it.value() - current);
      };
      std::stable_sort(ids.begin(), ids.end(),
                       [&](const QString& a, const QString& b) { return distance(a) < distance(b); });
      // Were kBatchSize 8, 20 ids would go out as 8, 8 and 4.
      for (size_t start = 0; start < ids.size(); start += kBatchSize) {
        const std::vector<QString> run(ids.begin() + qsizetype(start),
                                       ids.begin() + qsizetype(std::min(ids.size(), start + kBatchSize)));
        const std::shared_ptr<AppVault> vault = deps_.vault;
        std::vector<std::optional<QByteArray>> results;
        bool failed = false;
        try {
          engine::Future<std::vector<std::optional<QByteArray>>> call = vault->readThumbnails(run);
          results = co_await call;
        } catch (...) {
          failed = true;
        }
        // Each id of the run gets an answer, none if the call failed or returned too few results.
        // This uses locals alone and comes before the guard check, so readers are released even
        // when the cache is gone.
        for (size_t i = 0; i < run.size(); ++i) {
          engine::Promise<Bytes> promise = batch.value(run[i]);
          Bytes bytes;
          if (!failed && i < results.size() && results[i]) bytes = *results[i];
          promise.setValue(std::move(bytes));
        }
        if (!guard) co_return;
      }
    }
  } catch (...) {
    // Without the object its flags must not be touched. Otherwise flushing_ has to be reset, or
    // later flushes would return at once, and requests left over get a flush of their own.
    if (!guard) throw;
    flushing_ = false;
    if (deps_.mounted() && !requests_.isEmpty() && !flushQueued_) {
      flushQueued_ = true;
      QMetaObject::invokeMethod(
          this, [this] { engine::spawn(this, flush(), QStringLiteral("viewer.film.flush")); }, Qt::QueuedConnection);
    }
    throw;
  }
  if (guard) flushing_ = false;
}

// ---- a cell -------------------------------------------------------------------------------------------

ViewerFilmButton::ViewerFilmButton(qint64 index, QWidget* parent) : QAbstractButton(parent), index_(index) {
  setCheckable(true);
  // Clicks leave the keyboard focus with the viewer (its paging keys);
  // Tab reaches the cells.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  connect(&frame_, &engine::AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
}

void ViewerFilmButton::setLabel(const QString& label) {
  if (toolTip() == label) return;
  setToolTip(label);
  setAccessibleName(label);
}

void ViewerFilmButton::setSelected(bool selected) {
  // Set even when the selection is unchanged: a click toggles a checkable button, and this puts
  // the checked state back in line with the selection.
  setChecked(selected);
  if (selected == selected_) return;
  selected_ = selected;
  const std::chrono::milliseconds duration(engine::reduceMotion() ? 0 : 160);
  if (selected)
    frame_.forward(duration);
  else
    frame_.reverse(duration);
}

void ViewerFilmButton::paintEvent(QPaintEvent*) {
  // The cell is drawn once per look into a pixmap: paging repaints the
  // whole strip, and a repaint then only copies the pixmaps.
  const qreal ratio = devicePixelRatioF();
  const double t = frame_.value();
  const QColor accent = P::accent();
  // Holds what the look depends on apart from the picture. A new picture therefore shows only if
  // face_ is null or something in the key changes.
  const FaceKey key{size() * ratio, t, hasFocus(), failed_, play_, itemId.isEmpty(), accent.rgba()};
  if (face_.isNull() || !(faceKey_ == key)) {
    faceKey_ = key;
    // The pixmap is sized in device pixels and drawn in logical ones: a 48 by 40 cell at ratio 2
    // gets 96 by 80 pixels.
    face_ = QPixmap(key.size);
    face_.setDevicePixelRatio(ratio);
    face_.fill(Qt::transparent);
    paintFace(face_, t, accent);
  }
  QPainter(this).drawPixmap(0, 0, face_);
}

void ViewerFilmButton::paintFace(QPixmap& face, double t, const QColor& accent) const {
  QPainter painter(&face);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath clip;
  clip.addRoundedRect(box.adjusted(1, 1, -1, -1), 7, 7);
  painter.fillPath(clip, QColor(255, 255, 255, 28));
  if (!picture_.isNull()) {
    // Cover: the picture fills the cell, cropped to its aspect.
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipPath(clip);
    // A 400 by 200 picture in a 50 by 50 box becomes 100 by 50, and the clip cuts 25 from each
    // side.
    const QSizeF fitted = QSizeF(picture_.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(box.center().x() - fitted.width() / 2, box.center().y() - fitted.height() / 2, fitted.width(),
                        fitted.height());
    painter.drawImage(target, picture_);
    painter.restore();
  } else if (itemId.isEmpty()) {
    // The icon stands for a cell without an item; a cell whose item is known but whose picture has
    // not arrived keeps the plain background.
    const QRectF icon(box.center().x() - 9, box.center().y() - 9, 18, 18);
    (failed_ ? glyphs::error() : glyphs::photos()).paint(painter, icon, QColor(255, 255, 255, 160));
  }
  if (play_) {
    const QPointF c = box.center();
    QPainterPath triangle;
    // The triangle reaches 5 to the left and 8 to the right, which puts its centre of gravity
    // within a pixel of the cell's centre.
    triangle.moveTo(c.x() - 5, c.y() - 7);
    triangle.lineTo(c.x() + 8, c.y());
    triangle.lineTo(c.x() - 5, c.y() + 7);
    triangle.closeSubpath();
    painter.fillPath(triangle, Qt::white);
  }
  // The frame: accent and 2 px when selected, else a faint 1 px line.
  const QColor unselected(255, 255, 255, 61);
  // Blends from the faint line at t = 0 to the accent at t = 1, with the width growing alongside,
  // so halfway through the pen is 1.5 wide.
  const auto mix = [t](float a, float b) { return float(a + (b - a) * t); };
  const QColor colour =
      QColor::fromRgbF(mix(unselected.redF(), accent.redF()), mix(unselected.greenF(), accent.greenF()),
                       mix(unselected.blueF(), accent.blueF()), mix(unselected.alphaF(), accent.alphaF()));
  const double width = 1 + t;
  painter.setPen(QPen(colour, width));
  painter.setBrush(Qt::NoBrush);
  // The stroke is centred on its path, so an inset of half its width keeps it inside the widget.
  painter.drawRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 8, 8);
  if (hasFocus()) {
    painter.setPen(QPen(accent, 2));
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
  }
}

// ---- the strip ----------------------------------------------------------------------------------------

ViewerFilmStrip::ViewerFilmStrip(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("viewerFilmStrip"));
  setFixedHeight(ViewerFilmMetrics::kHeight);
  connect(&scroll_, &engine::AnimationController::valueChanged, this, [this](double t) {
    setOffset(animFrom_ + (animTo_ - animFrom_) * engine::curves::easeOutCubic().transform(t));
  });
}

double ViewerFilmStrip::sidePadding() const { return viewerFilmSidePadding(deps_.count(), width()); }

double ViewerFilmStrip::maxOffset() const {
  const double content = double(deps_.count()) * ViewerFilmMetrics::kPitch + 2 * sidePadding();
  return std::max(0.0, content - width());
}

void ViewerFilmStrip::setOffset(double offset) {
  offset_ = std::clamp(offset, 0.0, maxOffset());
  layoutCells();
}

// Does nothing before the strip has a width. If the target is less than half a pixel away, the
// cells are still laid out, because the selected index may have changed.
void ViewerFilmStrip::centerOn(qint64 index, bool animate) {
  if (width() <= 0) return;
  const double target = std::min(viewerFilmOffset(index, deps_.count(), width()), maxOffset());
  if (std::abs(target - offset_) < 0.5 && !scroll_.isAnimating()) {
    layoutCells();
    return;
  }
  scroll_.stop();
  if (animate && !engine::reduceMotion()) {
    // Both ends are set before the controller is reset, since a change of its value calls
    // setOffset() with them.
    animFrom_ = offset_;
    animTo_ = target;
    scroll_.setValue(0);
    scroll_.forward(std::chrono::milliseconds(300));
  } else {
    setOffset(target);
  }
}

void ViewerFilmStrip::refresh() {
  metricsMaybeChanged();
  layoutCells();
}

// Recentres only when the width or the scroll range changed, so a position the user scrolled to
// survives an ordinary refresh.
void ViewerFilmStrip::metricsMaybeChanged() {
  const std::pair<double, double> now{double(width()), maxOffset()};
  if (metrics_ == now) return;
  metrics_ = now;
  centerOn(deps_.currentIndex(), false);
}

void ViewerFilmStrip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  metricsMaybeChanged();
  layoutCells();
}

void ViewerFilmStrip::layoutCells() {
  const qint64 count = deps_.count();
  const double pitch = ViewerFilmMetrics::kPitch;
  const double pad = sidePadding();
  // With a pitch of 50, a padding of 10, an offset of 335 and a width of 400, the cells from
  // floor(325 / 50) = 6 to floor(725 / 50) = 14 are in view. With no items last is -1, so the old
  // cells go and none are made.
  qint64 first = std::max<qint64>(0, qint64(std::floor((offset_ - pad) / pitch)));
  qint64 last = std::min<qint64>(count - 1, qint64(std::floor((offset_ + width() - pad) / pitch)));
  for (auto it = cells_.begin(); it != cells_.end();) {
    if (*it && it.key() >= first && it.key() <= last) {
      ++it;
      continue;
    }
    // Deferred deletion lets a cell finish an event it may be handling.
    if (*it) (*it)->deleteLater();
    it = cells_.erase(it);
  }
  const qint64 current = deps_.currentIndex();
  const int top = ViewerFilmMetrics::kVerticalPadding;
  const int cellHeight = ViewerFilmMetrics::kHeight - 2 * top;
  for (qint64 i = first; i <= last; ++i) {
    QPointer<ViewerFilmButton>& cell = cells_[i];
    if (!cell) {
      cell = new ViewerFilmButton(i, this);
      connect(cell, &QAbstractButton::clicked, this, [this, i] {
        if (deps_.interactive()) deps_.jumpTo(i);
      });
    }
    cell->setSelected(i == current);
    fillCell(cell);
    // The cell sits in the middle of its pitch: with a pitch of 50 and a cell width of 46, index 8
    // lands at 10 + 400 + 2 - 335 = 77.
    const double x = pad + double(i) * pitch + (pitch - ViewerFilmMetrics::kCellWidth) / 2 - offset_;
    cell->setGeometry(int(std::lround(x)), top, int(ViewerFilmMetrics::kCellWidth), cellHeight);
    cell->show();
  }
}

void ViewerFilmStrip::fillCell(ViewerFilmButton* cell) {
  const qint64 i = cell->index();
  const auto item = deps_.itemAt(i);
  if (!item) {
    // Layout runs often, so an item is asked for only when it is neither loading nor failed.
    if (!deps_.loadFailed(i) && !deps_.isLoading(i)) deps_.ensureItem(i);
    cell->setLabel(texts().pdfPagePosition(int(i + 1), int(deps_.count())));
    // With the id cleared, an item that arrives later counts as new below and resets the picture
    // state.
    cell->itemId.clear();
    cell->setObjectName(QString());
    cell->setPicture({});
    cell->setPlaySymbol(false);
    cell->setPlaceholder(deps_.loadFailed(i));
    return;
  }
  cell->setLabel(displayedName(deps_.nameOf ? deps_.nameOf(*item) : item->name));
  if (cell->itemId != item->id) {
    cell->itemId = item->id;
    cell->setObjectName(QStringLiteral("film-") + item->id);
    cell->setPlaySymbol(!deps_.isImage(item->name));
    // A thumbnail at hand is shown at once, but pictureDone stays false, so the regular read still
    // follows.
    cell->setPicture(deps_.syncThumb ? deps_.syncThumb(item->id).value_or(QImage()) : QImage());
    cell->pictureFuture = {};
    cell->pictureDone = false;
  }
  if (cell->pictureDone) return;
  // Asked again on every refresh until a picture arrived: after the cache
  // was dropped the cell starts a new read.
  engine::Future<ViewerFilmCache::Bytes> future = deps_.thumbFuture(*item, i);
  // The same future already has its callback; attaching another would decode the picture twice.
  if (cell->pictureFuture.isValid() && cell->pictureFuture == future) return;
  cell->pictureFuture = future;
  QPointer<ViewerFilmButton> target(cell);
  future.then(cell, [this, target, future, id = item->id](const engine::Future<ViewerFilmCache::Bytes>& done) {
    // The cell may have moved to another item or another read since, in which case this result is
    // dropped. The check is repeated after decoding, which is a second wait.
    if (!target || !(target->pictureFuture == future) || done.hasError()) return;
    const ViewerFilmCache::Bytes& bytes = done.result();
    // Without bytes the cell keeps what it shows and pictureDone stays false, so a different
    // future from the cache starts a new attempt.
    if (!bytes || bytes->isEmpty()) return;
    engine::Future<QImage> decode = deps_.decodeThumb ? deps_.decodeThumb(id, *bytes) : thumb256(*bytes).decode();
    decode.then(target.data(), [target, future](const engine::Future<QImage>& decoded) {
      if (!target || !(target->pictureFuture == future) || decoded.hasError()) return;
      target->setPicture(decoded.result());
      target->pictureDone = true;
    });
  });
}

void ViewerFilmStrip::wheelEvent(QWheelEvent* event) {
  // A plain mouse wheel scrolls the strip sideways; a trackpad's horizontal
  // movement scrolls it directly.
  const QPoint pixels = event->pixelDelta();
  const bool trackpad = !pixels.isNull();
  double dx = 0;
  // Deltas are negated because the offset grows to the right: an angle of -120 moves the strip
  // forward by kLinePixels. With a modifier held dx stays 0.
  if (event->modifiers() == Qt::NoModifier) {
    if (trackpad && pixels.x() != 0)
      dx = -pixels.x();
    else if (event->angleDelta().x() == 0 && event->angleDelta().y() != 0 && !trackpad)
      dx = MacHorizontalWheel::verticalPixels(*event);
    else if (event->angleDelta().x() != 0)
      dx = -event->angleDelta().x() / 120.0 * MacHorizontalWheel::kLinePixels;
  }
  if (dx == 0 || !deps_.interactive()) {
    // An ignored event goes on to the parent widget, so gestures the strip has no use for still
    // reach the viewer.
    event->ignore();
    return;
  }
  // A running centring animation would otherwise overwrite the new offset at its next step.
  scroll_.stop();
  setOffset(offset_ + dx);
  event->accept();
}

// The strip's own background swallows clicks: they neither toggle the
// chrome nor start a drag of the page beneath.
void ViewerFilmStrip::mousePressEvent(QMouseEvent* event) { event->accept(); }
void ViewerFilmStrip::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

}  // namespace orlimar
