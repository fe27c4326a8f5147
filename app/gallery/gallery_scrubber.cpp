/*
 * Lets the user drag through a whole gallery timeline while a bubble shows the date of the place
 * reached. Two notifiers hold the state: the handle's fraction of its track, and the optional
 * label, whose presence also means that a scrub is on. jumpToFraction turns a fraction into an
 * item index, then into a label and a content offset for the grid's jump. A change to either
 * notifier runs place(), which positions both widgets. Scrolling feeds the fraction the other way,
 * but is ignored while the label is set.
 */
#include "gallery/gallery_scrubber.h"

#include "engine/gestures/drag.h"
#include "gallery/gallery_grid.h"
#include "gallery/gallery_layout.h"
#include "gallery/gallery_scroll_aids.h"
#include "l10n/locale_scope.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"

#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

constexpr int kShadowRoom = kGalleryShadowRoom;

QString currentLanguage() {
  return LocaleScope::instance() ? LocaleScope::instance()->languageCode()
                                 : QLocale().name().section(QLatin1Char('_'), 0, 0);
}

// The section that holds i: the last one starting at or before it (the first
// one for an index before them all).
std::size_t sectionAt(const std::vector<GallerySection>& sections, qint64 index) {
  // The sections must be sorted by start. With starts 0, 10 and 25, index 12 finds the one at 25
  // and steps back to the one at 10. An empty list also gives 0, so callers check for that first.
  const auto it = std::upper_bound(sections.begin(), sections.end(), index,
                                   [](qint64 i, const GallerySection& s) { return i < s.start; });
  return it == sections.begin() ? 0 : std::size_t(it - sections.begin()) - 1;
}

class ScrubThumb final : public QWidget {
 public:
  ScrubThumb(GalleryScrubber& scrubber, QWidget* parent) : QWidget(parent), scrubber_(scrubber) {
    setObjectName(QStringLiteral("galleryScrubThumb"));
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::SizeVerCursor);
    setFixedSize(GalleryScrubber::kThumbWidth + 2 * kShadowRoom, GalleryScrubber::kThumbHeight + 2 * kShadowRoom);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(kShadowRoom, kShadowRoom, GalleryScrubber::kThumbWidth, GalleryScrubber::kThumbHeight);
    constexpr double kRadius = 15;
    for (const Shadow& shadow : galleryControlShadow()) kitpaint::paintShadow(painter, box, kRadius, shadow);
    const bool active = scrubber_.scrubbing();
    QPainterPath shape;
    shape.addRoundedRect(box, kRadius, kRadius);
    painter.fillPath(shape, active ? P::accent() : kitpaint::over(P::dialogSurface(), P::ink()));
    if (!active) {
      painter.setPen(QPen(P::surfaceEdge(), 1));
      painter.drawPath(shape);
    }
    constexpr double kIcon = 15;
    glyphs::dragLines().paint(painter, QRectF(box.center().x() - kIcon / 2, box.center().y() - kIcon / 2, kIcon, kIcon),
                              active ? P::onBrass() : P::text());
  }

 private:
  GalleryScrubber& scrubber_;
};

class ScrubBubble final : public QWidget {
 public:
  explicit ScrubBubble(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("galleryScrubBubble"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
  }
  void setText(const QString& text) {
    text_ = text;
    const QFontMetricsF metrics(bubbleFont());
    resize(int(std::ceil(metrics.horizontalAdvance(text_) + 2 * 12)), int(std::ceil(metrics.height() + 2 * 6)));
    update();
  }
  const QString& text() const { return text_; }
  static QFont bubbleFont() { return baseFont(13, 700); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 14, 14);
    painter.fillPath(shape, P::accent());
    painter.setFont(bubbleFont());
    painter.setPen(P::onBrass());
    painter.drawText(QRectF(rect()), Qt::AlignCenter | Qt::TextSingleLine, text_);
  }

 private:
  QString text_;
};

}  // namespace

qint64 scrubIndexForFraction(double fraction, qint64 count) {
  if (count <= 0) return 0;
  // NaN passes through std::clamp unchanged and has no defined rounding, so it becomes 0 first.
  // With 100 items, 0.5 gives 49.5 and so index 50.
  const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  return std::clamp<qint64>(std::llround(f * double(count - 1)), 0, count - 1);
}

double scrubFractionForOffset(double offset, double maxExtent) {
  // Offset 300 of 1200 gives 0.25. An extent of 0 keeps the handle at the top instead of dividing
  // by zero.
  return maxExtent > 0 ? std::clamp(offset / maxExtent, 0.0, 1.0) : 0.0;
}

double scrubTopOffset(const std::vector<GallerySection>* sections, qint64 index, int columns, double gridWidth) {
  if (gridWidth <= 0 || columns < 1) return 0;
  // The distance from one row's top to the next. Integer division then picks the row: at 4
  // columns, index 5 of a flat grid is in row 1, one such distance down.
  const double p = GalleryGridLayout::cellEdge(columns, gridWidth) + GalleryGridLayout::kSpacing;
  if (!sections) return double(std::max<qint64>(0, index) / columns) * p;
  double y = 0;
  for (const GallerySection& s : *sections) {
    y += GalleryGridLayout::kHeaderExtent;
    if (index >= s.start && index < s.end) return y + double((index - s.start) / columns) * p;
    const qint64 n = std::max<qint64>(0, s.end - s.start);
    // Rows are rounded up: 10 items at 4 columns take (10 + 3) / 4 = 3 rows. The last row has no
    // gap below it, so one spacing comes off before the next header.
    y += double((n + columns - 1) / columns) * p - GalleryGridLayout::kSpacing;
  }
  return y;
}

std::optional<qint64> scrubSectionTime(const std::vector<GallerySection>* sections, qint64 index) {
  if (!sections || sections->empty()) return std::nullopt;
  const qint64 ms = (*sections)[sectionAt(*sections, index)].timeMs;
  // Times below 1 count as no time, which leaves 0 and the negative numbers free for labelFor's
  // keys.
  return ms < 1 ? std::nullopt : std::optional<qint64>(ms);
}

QString scrubLabel(const std::vector<GallerySection>* sections, qint64 index, bool yearly, const QString& language) {
  const auto ms = scrubSectionTime(sections, index);
  const QString text = ms ? gallerySectionTitle(*ms, yearly, language) : QString();
  return text.isEmpty() ? QStringLiteral("—") : text;
}

GalleryScrubber::GalleryScrubber(GalleryGridView& grid, std::function<void(double)> jump, engine::Clock& clock,
                                 QObject* parent)
    : QObject(parent), grid_(grid), jump_(std::move(jump)), labelClear_(kLabelClear, clock) {
  QWidget* viewport = grid_.viewport();
  thumb_ = new ScrubThumb(*this, viewport);
  bubble_ = new ScrubBubble(viewport);
  thumb_->hide();
  bubble_->hide();

  auto* drag = new engine::DragRecognizer(thumb_);
  drag->setStartImmediately(true);
  // Shared by both callbacks. The position is global because the handle moves under the pointer
  // during the drag, which would shift local coordinates.
  auto lastY = std::make_shared<double>(0);
  drag->onStart = [this, lastY](const engine::DragInfo& d) {
    *lastY = d.globalPos.y();
    // A clear left over from the last drag would otherwise remove the label in the middle of this
    // one.
    labelClear_.cancel();
  };
  drag->onUpdate = [this, lastY](const engine::DragInfo& d) {
    const double dy = d.globalPos.y() - *lastY;
    *lastY = d.globalPos.y();
    // The step is added to the current fraction, so the handle keeps its place under the pointer.
    // In a viewport 646 high the track is 600, and 60 px down adds 0.1.
    if (dy != 0) jumpToFraction(fraction_.value() + dy / trackLength());
  };
  drag->onEnd = [this](const engine::DragInfo&) { endScrub(); };
  drag->onCancel = [this] { endScrub(); };

  subs_.push_back(fraction_.listen([this](const double&) { place(); }));
  subs_.push_back(label_.listen([this](const std::optional<QString>& text) {
    // The text comes before place(), since setText resizes the bubble and place() aligns it by its
    // width.
    if (text) static_cast<ScrubBubble*>(bubble_)->setText(*text);
    place();
    thumb_->update();
  }));
  subs_.push_back(P::listen([this] {
    thumb_->update();
    bubble_->update();
  }));
}

GalleryScrubber::~GalleryScrubber() = default;

void GalleryScrubber::setActive(bool active) {
  active_ = active;
  place();
}

bool GalleryScrubber::isShown() const { return active_ && grid_.layout().count() >= kMinItems; }

double GalleryScrubber::trackLength() const { return std::max(1.0, double(grid_.viewport()->height()) - kThumbHeight); }

void GalleryScrubber::followScroll(double offset, double maxExtent) {
  // Following the scrolling that a jump causes would pull the handle to the row's own offset while
  // the user drags it.
  if (scrubbing()) return;
  fraction_.setValue(scrubFractionForOffset(offset, maxExtent));
}

void GalleryScrubber::relayout() { place(); }

void GalleryScrubber::jumpToFraction(double fraction) {
  const double b = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  fraction_.setValue(b);
  const GalleryGridLayout& layout = grid_.layout();
  if (!grid_.hasLayout()) return;
  labelClear_.cancel();
  const qint64 index = scrubIndexForFraction(b, layout.count());
  const std::vector<GallerySection>* sections = layout.sections().get();
  const bool yearly = layout.columns() == GalleryGridGeometry::columnsForLevel(4);
  // Set before the jump, so that scrubbing() is already true if the jump leads back to
  // followScroll.
  label_.setValue(labelFor(sections, index, yearly));
  const double y = scrubTopOffset(sections, index, layout.columns(), layout.width());
  if (jump_) jump_(std::clamp(y, 0.0, grid_.maxScrollOffset()));
}

QString GalleryScrubber::labelFor(const std::vector<GallerySection>* sections, qint64 index, bool yearly) {
  // Formatting a date builds a formatter: each section's text is made once.
  const QString language = currentLanguage();
  if (language != labelsLanguage_) {
    labels_.clear();
    labelsLanguage_ = language;
  }
  const auto ms = scrubSectionTime(sections, index);
  // A month and a year label can come from the same section time, so the sign keeps them apart:
  // 5000 is the month text, -5000 the year text.
  const qint64 key = !ms ? 0 : yearly ? -*ms : *ms;
  auto it = labels_.constFind(key);
  if (it == labels_.constEnd()) it = labels_.insert(key, scrubLabel(sections, index, yearly, language));
  return *it;
}

void GalleryScrubber::endScrub() {
  // The label stays through the delay, so scrubbing() stays true as well, and scroll changes don't
  // move the handle until it clears.
  labelClear_.run([this] { label_.setValue(std::nullopt); });
}

void GalleryScrubber::place() {
  if (!isShown()) {
    thumb_->hide();
    bubble_->hide();
    return;
  }
  const QWidget* viewport = grid_.viewport();
  const double top = fraction_.value() * trackLength();
  // The shadow margin is taken off so that the visible handle, not the widget, sits kThumbRight
  // from the edge: at width 1000 it spans 965 to 997.
  thumb_->move(viewport->width() - kThumbRight - kThumbWidth - kShadowRoom, int(std::lround(top)) - kShadowRoom);
  thumb_->show();
  thumb_->raise();
  if (!label_.value()) {
    bubble_->hide();
    return;
  }
  // The bubble's top is 7 px below the handle's (46 / 2 - 16), held between 0 and the viewport's
  // height less 32.
  const double bubbleTop = std::clamp(top + kThumbHeight / 2.0 - 16, 0.0, std::max(0.0, viewport->height() - 32.0));
  bubble_->move(viewport->width() - kBubbleRight - bubble_->width(), int(std::lround(bubbleTop)));
  bubble_->show();
  bubble_->raise();
}

}  // namespace orlimar
