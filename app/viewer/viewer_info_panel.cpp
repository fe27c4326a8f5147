/*
 * Builds the viewer's info panel and computes the position of the sheet that carries it. Item data
 * comes in through the callbacks of ViewerInfoSource; refresh() reads them, lays saved overrides
 * over the stored values, turns metadata into text lines and creates a fresh widget tree from
 * them. Colours are fixed while that tree is built, so a theme change runs refresh() again. The
 * panel reports drags only as signals, whose sign and units match what ViewerInfoSheet takes in
 * drag() and release(). The sheet turns these into a 0 to 1 position and announces each change.
 */
#include "viewer/viewer_info_panel.h"

#include "engine/ui/motion.h"
#include "gallery/gallery_filters.h"
#include "gallery/gallery_properties.h"
#include "gallery/gallery_tiles.h"
#include "l10n/texts.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/kit/human_format.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"
#include "vault/media_kinds.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace orlimar {

// ---- Texts ------------------------------------------------------------------------------------------

QString cleanLegacyPickerName(const QString& name) {
  // Static, so the pattern is compiled once. It matches 45 characters (8 + 36 + 1) at the start of
  // the name; a name without the full prefix comes back unchanged.
  static const QRegularExpression prefix(QStringLiteral("^or_pick_[0-9a-fA-F-]{36}_"));
  const QRegularExpressionMatch m = prefix.match(name);
  return m.hasMatch() ? name.mid(m.capturedLength()) : name;
}

QString fmtFps(double fps) {
  // The tolerance of 0.005 decides between a whole number and two decimals: 30.001 is 0.001 from
  // 30 and gives "30", while 29.97 is 0.03 away and keeps its decimals.
  const double r = std::round(fps);
  if (fps - r == 0 || std::abs(fps - r) < 0.005) return QString::number(qint64(r));
  return QString::number(fps, 'f', 2);
}

QString fmtNum(double value) {
  QString text = QString::number(value, 'f', 2);
  // The test for the point ends the trimming once the decimals are gone, so "10.00" becomes "10"
  // and not "1".
  while (text.contains(QLatin1Char('.')) && (text.endsWith(QLatin1Char('0')) || text.endsWith(QLatin1Char('.'))))
    text.chop(1);
  // A tiny negative such as -0.001 prints as "-0.00" and trims to "-0"; the sign is dropped here.
  if (text == QLatin1String("-0")) text = QStringLiteral("0");
  return text;
}

QString fmtDurationCeil(std::chrono::milliseconds duration) {
  // Adding 999 before the integer division rounds up: 61001 ms gives 62000 / 1000 = 62 s, while
  // exactly 61000 ms stays 61 s. Negative durations count as 0.
  const qint64 seconds = (std::max<qint64>(0, duration.count()) + 999) / 1000;
  return durationText(seconds * 1000);
}

// Plain formatting with no test for kNoGeo, so callers must rule out a missing location first, as
// buildPlace() does.
QString geoText(GeoE6 geo) {
  return QStringLiteral("%1, %2").arg(geo.lat / 1e6, 0, 'f', 6).arg(geo.lon / 1e6, 0, 'f', 6);
}

QString ViewerOverrides::nameOf(const VaultItem& item) const {
  // A saved name is returned exactly as saved; only the stored name goes through the prefix
  // cleaning.
  if (auto it = names.find(item.id); it != names.end()) return *it;
  return cleanLegacyPickerName(item.name);
}

// The lookup goes by presence, so a caption saved as empty hides the stored one instead of falling
// back to it.
QString ViewerOverrides::captionOf(const VaultItem& item) const { return captions.value(item.id, item.caption); }

GeoE6 ViewerOverrides::geoOf(const VaultItem& item) const {
  if (auto it = geos.find(item.id); it != geos.end()) return *it;
  return {item.latE6, item.lonE6};
}

// Works on a copy, so the caller's item stays as it was. A geo passed in wins over both the saved
// and the stored location, which lets a caller describe a place that is not in the overrides yet.
VaultItem ViewerOverrides::withCurrentMetadata(const VaultItem& item, std::optional<GeoE6> geo) const {
  VaultItem out = item;
  out.name = names.value(item.id, item.name);
  const GeoE6 place = geo.value_or(geoOf(item));
  out.latE6 = place.lat;
  out.lonE6 = place.lon;
  out.caption = captionOf(item);
  return out;
}

// ---- The camera card ------------------------------------------------------------------------------------

CameraCardLines cameraCardLines(const AppLocalizations& t, const VaultItem& item, const std::optional<MediaMeta>& meta,
                                std::optional<qint64> cachedDurationMs) {
  // Absent metadata is treated as a record with every field unset, so the tests below need no
  // second case for it.
  const MediaMeta m = meta.value_or(MediaMeta{});
  const bool image = isImageFileName(item.name);
  CameraCardLines out;
  if (m.model) {
    out.title = *m.model;
    // The make goes in front only when the model lacks it, ignoring case: make "Acme" with model
    // "ACME X1" stays "ACME X1", but with model "X1" it becomes "Acme X1".
    if (m.make && !m.model->toLower().contains(m.make->toLower())) out.title = *m.make + QLatin1Char(' ') + *m.model;
  } else {
    out.title = image ? t.typeImage() : t.typeVideo();
  }
  out.badge = m.codec ? *m.codec : ext(item.name).toUpper();

  const QString lens = m.lens.value_or(QString());
  const QString lensLower = lens.toLower();
  QStringList lensParts;
  if (!lens.isEmpty()) lensParts << lens;
  // Lens names often carry their own focal length and aperture, so each is added only if the name
  // doesn't show it. "Prime 50mm" gains just the aperture; "50mm f/1.8" gains nothing.
  if (m.focalMm && !lensLower.contains(QLatin1String("mm"))) lensParts << QStringLiteral("%1 mm").arg(*m.focalMm);
  if (m.fNumber && !lensLower.contains(QLatin1String("f/")) && !lensLower.contains(QStringLiteral("ƒ")))
    lensParts << QStringLiteral("ƒ") + fmtNum(*m.fNumber);
  out.lens = lensParts.join(QStringLiteral(" · "));

  QStringList summary;
  if (m.dims) {
    if (image) {
      // Converting to double before multiplying keeps large dimensions from overflowing int. 4000
      // × 3000 gives 12.0, shown as "12 MP".
      const double mp = double(m.dims->width()) * double(m.dims->height()) / 1e6;
      summary << QStringLiteral("%1 MP").arg(qint64(std::round(mp)));
    }
    summary << QStringLiteral("%1 × %2").arg(m.dims->width()).arg(m.dims->height());
  }
  // The file size is added whether or not dimensions are known, so the summary has a part even
  // without metadata.
  summary << humanSize(item.size);
  out.summary = summary.join(QStringLiteral(" · "));

  // The strip's cells appear in this fixed order and skip unset values. Unlike the lens line, they
  // don't check whether the lens name already states the focal length or aperture.
  if (m.iso) out.strip << QStringLiteral("ISO %1").arg(*m.iso);
  if (m.focalMm) out.strip << QStringLiteral("%1 mm").arg(*m.focalMm);
  if (m.exposureBias) out.strip << fmtNum(*m.exposureBias) + QStringLiteral(" ev");
  if (m.fNumber) out.strip << QStringLiteral("ƒ") + fmtNum(*m.fNumber);
  if (m.exposure) out.strip << *m.exposure + QStringLiteral(" s");

  if (!image) {
    // A duration present in the metadata takes precedence over the remembered one. Only a duration
    // above zero produces text, and the row appears if there is either a frame rate or such a
    // duration.
    const std::optional<qint64> duration = m.durationMs ? m.durationMs : cachedDurationMs;
    const bool positive = duration && *duration > 0;
    out.videoRow = m.fps.has_value() || positive;
    if (m.fps) out.fpsText = fmtFps(*m.fps) + QStringLiteral(" FPS");
    if (positive) out.durationText = fmtDurationCeil(std::chrono::milliseconds(*duration));
  }
  return out;
}

// ---- Height --------------------------------------------------------------------------------------------

double infoPanelHeight(const InfoPanelHeightInputs& in, double limit) {
  // Estimates wrapping at 32 characters per line without measuring fonts: empty text counts as 1
  // line, 33 characters as 2, and 200 characters would be 7 but are capped at 4.
  const auto lines = [](const QString& text) { return std::clamp(int(std::ceil(double(text.size()) / 32.0)), 1, 4); };
  const int captionLines = lines(in.caption);
  const int nameLines = lines(in.name);
  // Each caption line is counted as a row of its own, next to the optional origin and time rows.
  // The conditions must stay in step with the rows refresh() adds, or the estimate drifts from the
  // real content.
  const int rows = captionLines + (in.hasOrigin ? 1 : 0) + (in.originMs > 0 ? 1 : 0) + (in.addedMs > 0 ? 1 : 0);
  const MediaMeta m = in.meta.value_or(MediaMeta{});
  const double lensH = (m.focalMm || m.fNumber || m.lens) ? 20 : 0;
  const double stripH = (m.iso || m.fNumber || m.exposure || m.focalMm || m.exposureBias) ? 30 : 0;
  const double fpsH = m.fps ? 20 : 0;
  // The rename button needs 62 even beside a one-line name of 40; from two lines (80) on, the text
  // decides.
  const double nameH = std::max(40.0 * nameLines, in.canRename ? 62.0 : 0.0);
  const double geoH = in.hasGeo ? 150 : 50;
  // With a one-line caption and name, renaming allowed, and no metadata, location, times or
  // origin, this is 34 + 72 + 62 + 78 + 50 + 24 = 320.
  double h = rows * 34 + 72 + nameH + (lensH + 78 + stripH + fpsH) + geoH + 24;
  h = std::max(h, 220.0);
  // The limit is applied last, so it wins over the 220 minimum on a small screen.
  return std::min(limit, h);
}

double infoPanelMaxHeight(double height, double toolbarHeight) {
  // On tall screens the 80% share is the smaller bound, on short ones the room above the toolbar.
  // With a toolbar of 80, a height of 800 gives min(640, 660) = 640 and a height of 500 gives
  // min(400, 360) = 360. The result is never negative.
  return std::max(0.0, std::min(0.8 * height, height - 60 - toolbarHeight));
}

// ---- The panel --------------------------------------------------------------------------------------------

namespace {

// The colour is written into the label's palette once and doesn't follow the theme afterwards.
// Without a parent, the label is adopted when its layout is installed on a widget.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  QPalette palette = l->palette();
  palette.setColor(QPalette::WindowText, color);
  l->setPalette(palette);
  return l;
}

// Returns a row without a parent, which the caller must add to a layout so that it gets an owner.
// The optional trailing widget passes to the row in the same way.
QWidget* metadataRow(const QString& caption, const QString& value, bool mono, QWidget* trailing = nullptr) {
  auto* row = new QWidget;
  auto* outer = new QHBoxLayout(row);
  outer->setContentsMargins(0, 4, 0, 4);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addWidget(label(caption, baseFont(12, 500), P::mist()));
  auto* text = label(value, mono ? monoFont(13.5) : baseFont(14), P::text());
  text->setObjectName(QStringLiteral("infoValue"));
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(text);
  outer->addLayout(column, 1);
  if (trailing) outer->addWidget(trailing, 0, Qt::AlignVCenter);
  row->setAccessibleName(caption);
  return row;
}

// The caption as one button: the text (or the hint, muted) and a quote mark.
class CaptionField final : public QAbstractButton {
 public:
  explicit CaptionField(QString caption, QWidget* parent = nullptr)
      : QAbstractButton(parent), caption_(std::move(caption)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(texts().captionLabel());
    setAccessibleName(texts().captionLabel());
    // Reads the member, because the parameter of nearly the same name was moved from in the
    // initializer list.
    setAccessibleDescription(caption_);
    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  QSize sizeHint() const override { return QSize(240, heightForWidth(std::max(240, width()))); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    const QFontMetrics metrics(baseFont(13));
    // The 48 are the side margins of paintEvent(), 12 left and 36 right for the quote mark; the 20
    // below are its 10 above and 10 beneath. Changing one place without the other clips or
    // misplaces the text. The height of 4000 only leaves room for wrapping.
    const QRect bound = metrics.boundingRect(0, 0, std::max(60, w - 48), 4000, Qt::TextWordWrap, shown());
    return std::max(44, bound.height() + 20);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = P::slate2();
    // lighter() with a factor below 100 darkens, so hover and focus brighten the field in the dark
    // theme and dim it slightly in the light one.
    if (underMouse() || hasFocus()) fill = fill.lighter(P::brightness() == Brightness::dark ? 120 : 97);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.setFont(baseFont(13));
    p.setPen(caption_.isEmpty() ? P::mist() : P::text());
    p.drawText(rect().adjusted(12, 10, -36, -10), Qt::TextWordWrap | Qt::AlignVCenter | Qt::AlignLeft, shown());
    p.setFont(baseFont(22, 700));
    p.setPen(P::mist());
    p.drawText(QRect(width() - 32, 0, 24, height()), Qt::AlignCenter, QStringLiteral("\u201D"));
  }

 private:
  // Measuring and painting both take their text from here, so the field's height fits the hint as
  // well as a real caption.
  QString shown() const { return caption_.isEmpty() ? texts().captionHint() : caption_; }
  QString caption_;
};

// A row of equal cells separated by thin rules.
class ExposureStrip final : public QWidget {
 public:
  explicit ExposureStrip(QStringList cells, QWidget* parent = nullptr) : QWidget(parent), cells_(std::move(cells)) {
    setMinimumHeight(30);
    setAccessibleName(cells_.join(QStringLiteral(", ")));
  }
  QSize sizeHint() const override { return QSize(240, 30); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const int n = int(cells_.size());
    // Fractional widths let the cells fill the strip with no leftover at the right edge. Five
    // cells over 300 pixels are 60 wide each, and text longer than 54 is elided.
    const double w = double(width()) / n;
    p.setFont(monoFont(11.5));
    for (int i = 0; i < n; ++i) {
      const QRectF cell(i * w, 0, w, height());
      if (i > 0) {
        p.setPen(P::line());
        p.drawLine(QPointF(cell.left(), 6), QPointF(cell.left(), height() - 6));
      }
      p.setPen(P::text());
      p.drawText(cell, Qt::AlignCenter, p.fontMetrics().elidedText(cells_[i], Qt::ElideRight, int(w) - 6));
    }
  }

 private:
  QStringList cells_;
};

// A rounded box with a hairline border.
class CardBox final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(P::surfaceEdge(), 1));
    p.setBrush(P::slate2());
    // The half-pixel inset puts the one-pixel border on pixel centres, so it stays crisp and
    // inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }
};

QWidget* rule(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  // A plain QWidget paints no background by itself; this makes it fill with the palette's Window
  // colour set below.
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, P::line());
  line->setPalette(palette);
  return line;
}

}  // namespace

ViewerInfoPanel::ViewerInfoPanel(ViewerInfoSource source, QWidget* parent, bool filled)
    : QWidget(parent), source_(std::move(source)), scroll_(new QScrollArea(this)) {
  setObjectName(QStringLiteral("infoPanel"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Both the scroll area and its viewport must stay unfilled, or they would cover the rounded
  // sheet drawn in paintEvent().
  scroll_->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  layout->addWidget(scroll_);
  themeSub_ = P::listen([this] { refresh(); });
  // Filling here calls the source's item, overrides, meta, geoState and canRename callbacks inside
  // the constructor. They are called without a test for being set, so they must be ready by then.
  if (filled) refresh();
}

// Reads the source directly and touches no content widgets, so it works before the first
// refresh().
double ViewerInfoPanel::estimatedHeight(double limit) const {
  const auto item = source_.item();
  if (!item) return 1;
  const ViewerOverrides& o = source_.overrides();
  InfoPanelHeightInputs in;
  in.caption = o.captionOf(*item);
  in.name = o.nameOf(*item);
  in.hasOrigin = originLabel(texts(), item->originKind).has_value();
  in.originMs = qint64(item->originMs);
  in.addedMs = qint64(item->addedMs);
  in.meta = source_.meta(item->id);
  in.canRename = source_.canRename();
  in.hasGeo = o.geoOf(*item).lat != kNoGeo;
  // The minimum of 1 is applied after the limit, so even a limit of 0 yields a height of 1, the
  // same as having no item.
  return std::max(1.0, infoPanelHeight(in, limit));
}

void ViewerInfoPanel::refresh() {
  const int scrollTop = scroll_->verticalScrollBar()->value();
  // takeWidget() hands the old content over to this method. Deleting it later matters because a
  // refresh may be started by a click on a button inside it, whose signal is then still being
  // delivered.
  if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
  content_ = new QWidget;
  content_->setAutoFillBackground(false);
  // The old widgets live on until the deferred deletion, so these pointers wouldn't become null by
  // themselves yet.
  captionField_ = renameButton_ = locationButton_ = failureCard_ = savedRow_ = nullptr;
  shownName_.clear();
  placeText_.clear();
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(6);

  auto* handle = new QWidget(content_);
  handle->setFixedSize(40, 4);
  handle->setAutoFillBackground(true);
  QPalette hp = handle->palette();
  hp.setColor(QPalette::Window, P::line());
  handle->setPalette(hp);
  column->addWidget(handle, 0, Qt::AlignHCenter);

  // Without an item, the panel holds just the drag handle.
  if (const auto item = source_.item()) {
    const ViewerOverrides& o = source_.overrides();
    const AppLocalizations& t = texts();
    auto* caption = new CaptionField(o.captionOf(*item), content_);
    connect(caption, &QAbstractButton::clicked, this, [this] {
      if (source_.editCaption) source_.editCaption();
    });
    captionField_ = caption;
    column->addWidget(caption);

    shownName_ = o.nameOf(*item);
    FeedbackIconButton* pencil = nullptr;
    if (source_.canRename()) {
      pencil = new FeedbackIconButton(glyphs::edit(), 18);
      pencil->setIconColor(P::brass());
      pencil->setToolTip(t.rename());
      pencil->setAccessibleName(t.rename());
      connect(pencil, &QAbstractButton::clicked, this, [this] {
        if (source_.rename) source_.rename();
      });
      renameButton_ = pencil;
    }
    column->addWidget(metadataRow(t.nameHint(), displayedName(shownName_), true, pencil));
    // One reading of the clock serves both time rows, so they are worded relative to the same
    // moment.
    const QDateTime now = QDateTime::currentDateTime();
    if (item->originMs > 0)
      column->addWidget(metadataRow(t.captureTime(), humanTimeWeek(qint64(item->originMs), now, t), false));
    if (item->addedMs > 0)
      column->addWidget(metadataRow(t.addedTime(), humanTimeWeek(qint64(item->addedMs), now, t), false));
    if (auto origin = originLabel(t, item->originKind)) column->addWidget(metadataRow(t.sourceLabel(), *origin, false));
    column->addSpacing(10);
    column->addWidget(buildCameraCard(*item, source_.meta(item->id)));
    column->addSpacing(10);
    column->addWidget(buildPlace(*item, source_.geoState()));
  }
  column->addStretch(1);
  // The content is handed over only after its layout is complete, since a scroll area needs the
  // layout in place to size the widget.
  scroll_->setWidget(content_);
  // Keeps the reading position across rebuilds; the scroll bar clamps the value if the new content
  // is shorter. A failure card takes precedence and is scrolled into view next.
  scroll_->verticalScrollBar()->setValue(scrollTop);
  if (failureCard_) scroll_->ensureWidgetVisible(failureCard_);
}

QWidget* ViewerInfoPanel::buildCameraCard(const VaultItem& item, const std::optional<MediaMeta>& meta) {
  const CameraCardLines lines =
      cameraCardLines(texts(), item, meta, source_.cachedDurationMs ? source_.cachedDurationMs(item.id) : std::nullopt);
  auto* card = new CardBox(content_);
  card->setObjectName(QStringLiteral("cameraCard"));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(14, 12, 14, 12);
  layout->setSpacing(4);
  auto* titleRow = new QHBoxLayout;
  auto* title = label(lines.title, baseFont(14, 600), P::text());
  title->setObjectName(QStringLiteral("cameraTitle"));
  // Ignoring the title's preferred width stops a long camera name from widening the card, and the
  // badge keeps its size.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  titleRow->addWidget(title, 1);
  auto* badge = label(lines.badge, baseFont(10, 700), P::mist());
  badge->setObjectName(QStringLiteral("cameraBadge"));
  // The ARGB form of the colour name keeps the border's transparency, which the plain form would
  // lose.
  badge->setStyleSheet(QStringLiteral("border: 1px solid %1; border-radius: 4px; padding: 1px 4px;")
                           .arg(P::surfaceEdge().name(QColor::HexArgb)));
  titleRow->addWidget(badge, 0);
  layout->addLayout(titleRow);
  const QColor muted = P::mist();
  if (!lines.lens.isEmpty()) layout->addWidget(label(lines.lens, baseFont(12.5), muted));
  layout->addWidget(label(lines.summary, baseFont(12.5), muted));
  if (!lines.strip.isEmpty()) {
    layout->addWidget(rule(card));
    layout->addWidget(new ExposureStrip(lines.strip, card));
  }
  if (lines.videoRow) {
    auto* row = new QHBoxLayout;
    row->addWidget(label(lines.fpsText, baseFont(12.5), muted));
    // The stretch holds the duration at the right edge even when the frame rate text is empty.
    row->addStretch(1);
    row->addWidget(label(lines.durationText, baseFont(12.5), muted));
    layout->addLayout(row);
  }
  return card;
}

ViewerInfoHooks& viewerInfoHooks() {
  // Created on first use and shared by all panels. Since a reference is returned, a hook set by a
  // caller takes effect the next time a panel builds its place section.
  static ViewerInfoHooks hooks;
  return hooks;
}

// Picks one of three forms: an add button without a location, the map card when both the hook and
// a vault are set, otherwise the coordinates with a change button. The outcome of the last save
// goes beneath whichever was chosen.
QWidget* ViewerInfoPanel::buildPlace(const VaultItem& item, const ViewerGeoState& geo) {
  const AppLocalizations& t = texts();
  auto* box = new QWidget(content_);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  const GeoE6 place = source_.overrides().geoOf(item);
  // Holds its own copy of the item because it runs on a later click, when the reference passed in
  // is no longer valid. It therefore edits the item this content was built for.
  const auto edit = [this, item] {
    if (source_.editLocation) source_.editLocation(item, std::nullopt);
  };
  if (place.lat == kNoGeo) {
    auto* button = new FeedbackTextButton(t.addLocation(), box);
    button->setFillColor(P::selection());
    button->setRadius(12);
    button->setBusy(geo.adding);
    button->setEnabled(!geo.adding);
    button->setAccessibleName(geo.adding ? t.feedbackSaving() : t.addLocation());
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(button, &QAbstractButton::clicked, this, edit);
    locationButton_ = button;
    layout->addWidget(button);
  } else if (viewerInfoHooks().mapCard && source_.vault) {
    placeText_ = geoText(place);
    ViewerMapCardArgs args;
    args.vault = source_.vault;
    args.item = item;
    // The stored coordinates in the copy are replaced by the ones in effect, so the card shows a
    // location just saved in the viewer.
    args.item.latE6 = place.lat;
    args.item.lonE6 = place.lon;
    args.hiddenMode = source_.hiddenMode;
    if (source_.cachedThumb) args.thumbBytes = source_.cachedThumb(item.id);
    args.onAdjust = edit;
    args.adjusting = geo.adding;
    QWidget* card = viewerInfoHooks().mapCard(args, box);
    // The hook must return a widget, as it is searched right away. If there is no child of that
    // name, locationButton_ is null.
    locationButton_ = card->findChild<QWidget*>(QStringLiteral("mapCardAdjust"));
    layout->addWidget(card);
  } else {
    // Without a map the place shows as its coordinates, with the button
    // that changes it beside them.
    placeText_ = geoText(place);
    auto* change = new FeedbackIconButton(glyphs::location(), 18);
    change->setIconColor(P::brass());
    change->setToolTip(t.addLocation());
    change->setAccessibleName(geo.adding ? t.feedbackSaving() : t.addLocation());
    change->setEnabled(!geo.adding);
    connect(change, &QAbstractButton::clicked, this, edit);
    locationButton_ = change;
    layout->addWidget(metadataRow(t.mapTitle(), placeText_, true, change));
  }
  // A failed save counts only for the item on screen, and it takes precedence over the saved mark
  // below.
  if (geo.pending && geo.pending->first == item.id) {
    // Copied out because the state passed in is a temporary that is gone by the time the retry is
    // clicked.
    const GeoE6 retry = geo.pending->second;
    VaultFeedbackCard::Fields fields;
    fields.message = t.feedbackUpdateFailed();
    fields.actionLabel = t.retry();
    fields.busy = geo.adding;
    fields.reveal = true;
    // While a save is running the card gets no action, so a second retry can't be started from it.
    if (!geo.adding)
      fields.onAction = [this, item, retry] {
        if (source_.editLocation) source_.editLocation(item, retry);
      };
    auto* card = new VaultFeedbackCard(fields, box);
    failureCard_ = card;
    layout->addWidget(card);
  } else if (geo.savedId == item.id) {
    // An unset savedId compares unequal to every id, so no separate test is needed.
    auto* row = new QWidget(box);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(6);
    auto* mark = label(QStringLiteral("\u2713"), baseFont(12, 700), P::mist(), row);
    rowLayout->addWidget(mark);
    rowLayout->addWidget(label(t.saved(), baseFont(12), P::mist(), row));
    rowLayout->addStretch(1);
    row->setAccessibleName(t.saved());
    savedRow_ = row;
    layout->addWidget(row);
  }
  return box;
}

void ViewerInfoPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath sheet;
  // The path reaches 20 pixels below the widget, more than the corner radius of 18. The bottom
  // corners and edge are cut off, leaving only the top corners rounded.
  sheet.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, 20), 18, 18);
  p.fillPath(sheet, P::slate());
  p.setPen(QPen(P::surfaceEdge(), 1));
  p.drawPath(sheet);
}

void ViewerInfoPanel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Global coordinates are used because the panel itself may move under the pointer during a
    // drag, which would distort local ones.
    dragFrom_ = event->globalPosition();
    dragStamp_ = event->timestamp();
    dragVelocity_ = 0;
  }
  event->accept();
}

void ViewerInfoPanel::mouseMoveEvent(QMouseEvent* event) {
  if (!dragFrom_) return;
  const double dy = event->globalPosition().y() - dragFrom_->y();
  // Velocity covers the latest step alone: 12 pixels in 16 ms give 750 px/s. Events with the same
  // timestamp keep the previous value, which also avoids dividing by zero.
  if (event->timestamp() > dragStamp_) dragVelocity_ = dy * 1000.0 / double(event->timestamp() - dragStamp_);
  dragStamp_ = std::max<quint64>(dragStamp_, event->timestamp());
  // Moving the start point along makes each dragged() signal carry the step since the last event,
  // not the total distance.
  dragFrom_ = event->globalPosition();
  emit dragged(dy);
  event->accept();
}

void ViewerInfoPanel::mouseReleaseEvent(QMouseEvent* event) {
  if (dragFrom_ && event->button() == Qt::LeftButton) {
    dragFrom_.reset();
    emit dragEnded(dragVelocity_);
  }
  event->accept();
}

// ---- The sheet's position ------------------------------------------------------------------------------

ViewerInfoSheet::ViewerInfoSheet(QObject* parent) : QObject(parent) {
  connect(&controller_, &engine::AnimationController::valueChanged, this, [this](double t) {
    // The animating_ test discards controller values that don't belong to a running settle, so
    // they can't overwrite a position set by a drag.
    if (animating_) setPosition(from_ + (to_ - from_) * engine::curves::easeOutCubic().transform(t));
  });
  connect(&controller_, &engine::AnimationController::statusChanged, this,
          [this](engine::AnimationController::Status status) {
            if (status != engine::AnimationController::Status::Completed || !animating_) return;
            // Cleared before the final position is sent, so listeners already see the sheet at
            // rest. Setting to_ itself ends exactly on 0 or 1.
            animating_ = false;
            setPosition(to_);
          });
}

void ViewerInfoSheet::setPosition(double position) {
  // Repeated positions send no signal. The new value is stored before the signal goes out, so a
  // listener reading position() gets it.
  if (position == position_) return;
  position_ = position;
  emit positionChanged(position_);
}

void ViewerInfoSheet::settle(bool open) {
  // The choice is recorded before the movement ends, which lets toggleTarget() reverse a sheet
  // that is still travelling.
  open_ = open;
  const double target = open ? 1.0 : 0.0;
  controller_.stop();
  animating_ = false;
  const double distance = std::abs(target - position_);
  if (engine::reduceMotion() || distance == 0) {
    setPosition(target);
    return;
  }
  // Starting from the current position lets an interrupted movement turn round without a jump.
  from_ = position_;
  to_ = target;
  animating_ = true;
  controller_.setValue(0);
  // A sheet at 0.75 that opens has 0.25 left and takes 240 × 0.25 = 60 ms. The minimum of 1 ms
  // keeps a tiny distance from becoming a zero duration.
  controller_.forward(std::chrono::milliseconds(std::max<qint64>(1, std::lround(double(kTravel.count()) * distance))));
}

void ViewerInfoSheet::drag(double dy, double panelHeight) {
  controller_.stop();
  animating_ = false;
  // Downward movement is positive and closes the sheet: 100 pixels over a panel of 400 take it
  // from 1 to 0.75. A height below 1 is treated as 1, so the division stays defined.
  setPosition(std::clamp(position_ - dy / std::max(1.0, panelHeight), 0.0, 1.0));
}

void ViewerInfoSheet::release(double velocity) {
  // Negative velocity points upward and opens. At exactly 500 either way the position decides
  // instead.
  if (velocity < -500)
    settle(true);
  else if (velocity > 500)
    settle(false);
  else
    settle(position_ > 0.45);
}

void ViewerInfoSheet::jumpClosed() {
  controller_.stop();
  animating_ = false;
  // Both flags are reset before the position is sent, so listeners find the sheet closed and at
  // rest.
  open_ = false;
  setPosition(0);
}

void ViewerInfoSheet::finish() {
  if (animating_) controller_.finish();
}

}  // namespace orlimar
