/*
 * Builds and refreshes the widgets of a gallery search: the bar with the text field, the lines
 * above the results, and the body shown in place of results. GallerySearchViews creates them on
 * demand as children of the gallery level and hands them out while a search runs. The bar copies
 * the search state into its widgets on each sync, while the header and the empty body compare a
 * key string and rebuild when it changes. User input travels the other way, through callbacks that
 * the command objects supply and that a sync or rebuild renews. Status listeners ask the level to
 * rebuild and leave the widgets alone.
 */
#include "gallery_commands/gallery_search_views.h"

#include "engine/ui/motion.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_object_search.h"
#include "gallery_commands/gallery_open.h"
#include "gallery_commands/gallery_photo_search.h"
#include "gallery_commands/gallery_place_search.h"
#include "gallery_commands/gallery_search.h"
#include "gallery_commands/gallery_search_controls.h"
#include "gallery_commands/visual_search_port.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "settings/settings.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/kit/desktop_scroll.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// Looked up on each call and not stored, so a rebuild picks up the strings that are current at
// that moment.
const AppLocalizations& texts() { return AppLocalizations::current(); }

// Turns a logic_error from the scope lookup into null, so callers can treat a widget without
// settings as an ordinary case. Other exception types still pass through.
SettingsController* settingsOf(const QWidget* widget) {
  try {
    return &SettingsScope::of(widget);
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// Missing settings count as off, so without a settings scope the bar hides the mode strip and the
// image button.
bool visualSearchOn(const QWidget* widget) {
  const SettingsController* settings = settingsOf(widget);
  return settings && settings->visualSearchEnabled();
}

VaultGlyph strokeGlyph(std::function<void(QPainter&)> draw) { return VaultGlyph::lineDrawing(std::move(draw)); }

VaultGlyph magnifierGlyph() {
  static const VaultGlyph glyph = strokeGlyph([](QPainter& p) {
    // The handle starts at 15, just past the rim, which on the diagonal lies at 10.5 + 6 × 0.707,
    // about 14.74. The line therefore stays out of the lens.
    p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
    p.drawLine(QPointF(15, 15), QPointF(20, 20));
  });
  return glyph;
}

VaultGlyph returnGlyph() {
  static const VaultGlyph glyph = strokeGlyph([](QPainter& p) {
    p.drawPolyline(QPolygonF({{19, 5}, {19, 14}, {6, 14}}));
    p.drawPolyline(QPolygonF({{10, 10}, {6, 14}, {10, 18}}));
  });
  return glyph;
}

VaultGlyph chevronUpGlyph() {
  static const VaultGlyph glyph = strokeGlyph([](QPainter& p) {
    p.drawPolyline(QPolygonF({{6, 15}, {12, 9}, {18, 15}}));
  });
  return glyph;
}

// A filled disc with a cross cut out of it: clears the field.
VaultGlyph clearGlyph() {
  // Unlike the line drawings around it, this glyph is a filled shape and takes its sizes from the
  // target rectangle. At a width of 20 the disc is inset by 1.6, the arms reach 3.4 from the
  // centre and the cut is 2 wide.
  static const VaultGlyph glyph([](QPainter& p, const QRectF& r, const QColor& c) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath disc;
    disc.addEllipse(r.adjusted(r.width() * 0.08, r.height() * 0.08, -r.width() * 0.08, -r.height() * 0.08));
    const QPointF m = r.center();
    const double a = r.width() * 0.17;
    QPainterPathStroker stroker;
    stroker.setWidth(r.width() * 0.1);
    stroker.setCapStyle(Qt::RoundCap);
    QPainterPath cross;
    cross.moveTo(m + QPointF(-a, -a));
    cross.lineTo(m + QPointF(a, a));
    cross.moveTo(m + QPointF(a, -a));
    cross.lineTo(m + QPointF(-a, a));
    // The cross is first turned into an outline and then subtracted, which leaves a real hole.
    // Whatever lies behind the glyph shows through, so no background colour has to be known here.
    p.fillPath(disc.subtracted(stroker.createStroke(cross)), c);
    p.restore();
  });
  return glyph;
}

VaultGlyph pauseCircleGlyph() {
  static const VaultGlyph glyph = strokeGlyph([](QPainter& p) {
    p.drawEllipse(QPointF(12, 12), 9, 9);
    p.drawLine(QPointF(10, 8.5), QPointF(10, 15.5));
    p.drawLine(QPointF(14, 8.5), QPointF(14, 15.5));
  });
  return glyph;
}

// A small progress ring: the fraction done, or a turning spinner when unknown.
class ProgressRing final : public QWidget {
 public:
  // The choice between ring and spinner is made once, here. A change of progress needs a new ring,
  // which the header provides by rebuilding its lines.
  ProgressRing(std::optional<double> progress, QWidget* parent) : QWidget(parent), progress_(progress) {
    setFixedSize(12, 12);
    if (!progress_) {
      auto* spinner = new CircularSpinner(12, 2, this);
      spinner->move(0, 0);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The child spinner draws itself, so nothing may be painted under it here.
    if (!progress_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half of the 2 wide pen, so the stroke stays inside the 12 × 12 widget and is not
    // clipped at its edges.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(P::line(), 2));
    p.drawEllipse(box);
    p.setPen(QPen(P::brass(), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, from three o'clock and counterclockwise.
    // Starting at 90 × 16 puts the start at the top, and the minus sign makes the arc run
    // clockwise: 0.25 gives a span of -1440, a quarter turn. The clamp keeps a fraction outside 0
    // to 1 from over-drawing.
    p.drawArc(box, 90 * 16, -int(std::lround(std::clamp(*progress_, 0.0, 1.0) * 360 * 16)));
  }

 private:
  std::optional<double> progress_;
};

// The field: reports its text with an input method's composing part, and Arrow-Down.
class SearchLineEdit final : public QLineEdit {
 public:
  // Runs after typing and after input method events that alter the shown text or end a
  // composition. One commit can trigger it twice, through textEdited and through the input method
  // handler, so the receiver must cope with a repeat.
  std::function<void()> edited;
  // Returns true when it has used the key. On false, or when unset, the key goes on to QLineEdit.
  std::function<bool(bool repeat)> arrowDown;

  explicit SearchLineEdit(QWidget* parent) : QLineEdit(parent) {
    // textEdited is emitted for the user's edits and not for setText, so a value put in by show()
    // does not come back as an edit.
    connect(this, &QLineEdit::textEdited, this, [this] {
      if (edited) edited();
    });
  }

  // Joins the committed text and the composing part, because QLineEdit::text() leaves the latter
  // out. With "cat" committed, the cursor at 3 and "al" being composed, the result is "catal" with
  // the composing range 3 to 5 and the caret at 5.
  SearchFieldValue value() const {
    SearchFieldValue v;
    const int cursor = cursorPosition();
    v.text = text();
    if (!preedit_.isEmpty()) {
      v.text.insert(cursor, preedit_);
      v.composingStart = cursor;
      v.composingEnd = cursor + int(preedit_.size());
    }
    if (hasSelectedText()) {
      v.selectionStart = selectionStart();
      v.selectionEnd = selectionEnd();
    } else {
      // The caret goes behind the composing part. Without a composition the added size is 0 and
      // this is the plain cursor position.
      v.selectionStart = v.selectionEnd = cursor + int(preedit_.size());
    }
    return v;
  }
  bool composing() const { return !preedit_.isEmpty(); }

  // Shows value (no edit is reported).
  void show(const SearchFieldValue& v) {
    // While composing, the state handed back after an edit often holds the very text on screen.
    // Leaving early keeps the open composition untouched, where setText would disturb it.
    if (composing() && value().text == v.text) return;
    // A negative composingStart means that the new value has no composition, so the open one is
    // committed before the text is replaced. Otherwise its composing part would linger beside the
    // new text.
    if (composing() && v.composingStart < 0) QGuiApplication::inputMethod()->commit();
    // setText moves the cursor to the end and clears the undo history, so it is skipped when the
    // text is already right.
    if (text() != v.text) setText(v.text);
    // The stored selection may lie beyond a shorter text, so both ends are clamped: with 4
    // characters, a selection from 2 to 9 becomes 2 to 4. A negative start means no known position
    // and puts the caret at the end.
    const int length = int(v.text.size());
    const int start = std::clamp(v.selectionStart, 0, length);
    const int end = std::clamp(v.selectionEnd, 0, length);
    if (v.selectionStart < 0)
      setCursorPosition(length);
    else if (start == end)
      setCursorPosition(end);
    else
      setSelection(start, end - start);
  }

 protected:
  void inputMethodEvent(QInputMethodEvent* event) override {
    // Taken before preedit_ changes, so the comparison below is between the whole visible text
    // before and after the event.
    const QString before = value().text;
    // Must be set before the base handler runs: that handler can emit textEdited and
    // cursorPositionChanged, and their receivers call value(), which reads preedit_.
    preedit_ = event->preeditString();
    QLineEdit::inputMethodEvent(event);
    // The second condition covers a commit that leaves the visible text as it was. If "al" in
    // "catal" is committed, the text stays "catal" but the composing range is gone, and that has
    // to be reported too.
    if (value().text != before || event->preeditString().isEmpty()) {
      if (edited) edited();
    }
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Down with a modifier is left to QLineEdit. The repeat flag is passed on so the receiver can
    // tell a held key from a fresh press.
    if (event->key() == Qt::Key_Down && event->modifiers() == Qt::NoModifier && arrowDown &&
        arrowDown(event->isAutoRepeat())) {
      event->accept();
      return;
    }
    QLineEdit::keyPressEvent(event);
  }

 private:
  QString preedit_;
};

// The rounded box around the field.
class FieldBox final : public QWidget {
 public:
  explicit FieldBox(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_StyledBackground, false); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(P::slate2());
    p.drawRoundedRect(QRectF(rect()), 12, 12);
  }
};

// The Files section's scope line, closed by a hairline.
class ScopeLine final : public QWidget {
 public:
  explicit ScopeLine(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Covers the bottom pixel row. The scope layout keeps a bottom margin of 1, so the icon and
    // labels do not sit on the line.
    p.fillRect(QRectF(0, height() - 1, width(), 1), P::surfaceEdge());
  }
};

// A choice chip of the mode strip.
class ModeChip final : public QAbstractButton {
 public:
  explicit ModeChip(QWidget* parent) : QAbstractButton(parent) {
    // Clicking a chip must not take the keyboard focus from the text field, so typing can go on
    // after a change of mode.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
  }
  // The two widths come from the strip metrics that the bar computes. The size hint depends on
  // text, font and widths, so the layout has to be told as well as the painter.
  void configure(const QString& label, const QFont& font, double chipMax, double labelMax, bool selected) {
    setText(label);
    setToolTip(label);
    setAccessibleName(label);
    font_ = font;
    chipMax_ = chipMax;
    labelMax_ = labelMax;
    selected_ = selected;
    updateGeometry();
    update();
  }
  QSize sizeHint() const override {
    const QRectF label = labelRect();
    // Adds 13 on either side and 8 above and below, the same insets that paintEvent uses for the
    // text. A label 60 wide and 16 high asks for 86 × 32, and the width stops at chipMax_.
    return QSize(int(std::ceil(std::min(chipMax_, label.width() + 26))), int(std::ceil(label.height() + 16)));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The visible chip is smaller than the widget by 4.5 on each side, so the clickable area
    // reaches beyond the outline. The half pixel centres the 1 wide outline on a pixel row.
    const QRectF chip = QRectF(rect()).adjusted(4.5, 4.5, -4.5, -4.5);
    if (selected_) {
      p.setPen(Qt::NoPen);
      p.setBrush(kitpaint::withOpacity(P::accent(), 0.16));
    } else {
      p.setPen(QPen(P::surfaceEdge(), 1));
      p.setBrush(Qt::NoBrush);
    }
    p.drawRoundedRect(chip, 9, 9);
    p.setFont(font_);
    p.setPen(isEnabled() ? P::text() : P::mist());
    p.drawText(QRectF(rect()).adjusted(13, 8, -13, -8), Qt::AlignCenter | Qt::TextWordWrap, text());
  }

 private:
  QRectF labelRect() const {
    // The height of 1e6 stands for no limit, so the wrapping at labelMax_ alone decides how tall
    // the label becomes.
    return QFontMetricsF(font_).boundingRect(QRectF(0, 0, labelMax_, 1e6), Qt::TextWordWrap, text());
  }
  QFont font_;
  // The starting widths already differ by the 26 of horizontal padding, as 200 - 26 = 174.
  // configure() replaces both before a chip's label is shown by the bar.
  double chipMax_ = 200;
  double labelMax_ = 174;
  bool selected_ = false;
};

// The "Search by image" control: the photo icon, a spinner while an object search opens.
class ImageSearchButton final : public QAbstractButton {
 public:
  explicit ImageSearchButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("gallerySearchByImage"));
    setFixedSize(44, 44);
    spinner_ = new CircularSpinner(24, 2, this);
    spinner_->move(10, 10);
    spinner_->hide();
  }
  // The spinner and the photo icon share one spot: paintEvent leaves the icon out while the
  // spinner is visible, so setting the spinner's visibility also switches the icon.
  void setState(bool selected, bool opening) {
    selected_ = selected;
    spinner_->setVisible(opening);
    spinner_->setAccessibleName(texts().loading());
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The hover state is read at paint time and not stored, which is why the enter and leave
    // handlers below have to request a repaint.
    if (selected_ || hasFocus() || underMouse()) {
      p.setPen(Qt::NoPen);
      p.setBrush(selected_ ? kitpaint::withOpacity(P::accent(), 0.22) : P::selection());
      p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    }
    if (!spinner_->isVisible()) glyphs::photos().paint(p, QRectF(10, 10, 24, 24), isEnabled() ? P::text() : P::steel());
  }
  void enterEvent(QEnterEvent* e) override {
    QAbstractButton::enterEvent(e);
    update();
  }
  void leaveEvent(QEvent* e) override {
    QAbstractButton::leaveEvent(e);
    update();
  }

 private:
  CircularSpinner* spinner_;
  bool selected_ = false;
};

// The labelled Search button beside the mode strip: a Return mark and "Search".
class SubmitButton final : public FeedbackButtonBase {
 public:
  explicit SubmitButton(QWidget* parent) : FeedbackButtonBase(parent) {
    // The icon-only variant carries the same object name. The bar shows at most one of the two,
    // depending on its width.
    setObjectName(QStringLiteral("photo-search-submit"));
    setFocusPolicy(Qt::NoFocus);
  }
  void setLabel(const QString& label, const QFont& font) {
    setText(label);
    setToolTip(label);
    setAccessibleName(label);
    font_ = font;
    updateGeometry();
    update();
  }
  QSize sizeHint() const override {
    const QFontMetricsF metrics(font_);
    // Adds the 14 wide mark, the gap of 6 and 12 of padding on either side, with 44 as the least
    // size both ways. A label 40 wide gives 84, and one 5 wide gives 49.
    return QSize(int(std::ceil(std::max(44.0, metrics.horizontalAdvance(text()) + 14 + 6 + 24))),
                 int(std::ceil(std::max(44.0, metrics.height() + 20))));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = isEnabled() ? P::brass() : P::steel();
    if (isEnabled() && (hovered() || isDown())) {
      p.setPen(Qt::NoPen);
      p.setBrush(kitpaint::withOpacity(P::accent(), isDown() ? 0.2 : 0.1));
      p.drawRoundedRect(QRectF(rect()).adjusted(2, 4, -2, -4), 10, 10);
    }
    const QFontMetricsF metrics(font_);
    // Mark, gap and label are measured together so that the group as a whole is centred. The step
    // of 20 below is the mark plus the gap and must change with them.
    const double content = 14 + 6 + metrics.horizontalAdvance(text());
    double x = (width() - content) / 2;
    returnGlyph().paint(p, QRectF(x, height() / 2.0 - 7, 14, 14), ink);
    x += 20;
    p.setFont(font_);
    p.setPen(ink);
    p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  QFont font_;
};

// The object query's photo in the field, with a pencil badge: reopens the object page.
class QueryThumbButton final : public QAbstractButton {
 public:
  explicit QueryThumbButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("gallerySearchQueryImage"));
    // The same size as the bar's prefix spacer, so the text starts at the same place whichever of
    // the two is shown.
    setFixedSize(41, 32);
    setFocusPolicy(Qt::NoFocus);
  }
  void setImage(const QByteArray& png) {
    // The bar hands over the photo on every sync, so equal bytes return early and the image is not
    // decoded again.
    if (png == bytes_) return;
    bytes_ = png;
    image_ = QImage::fromData(png);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(8, 2, 28, 28);
    QPainterPath clip;
    clip.addRoundedRect(box, 6, 6);
    p.save();
    p.setClipPath(clip);
    if (!image_.isNull()) {
      // Scales the photo until it covers the box, then centres it and lets the clip cut the rest.
      // A 400 × 200 photo becomes 56 × 28 and loses 14 on the left and on the right.
      const QSizeF size = QSizeF(image_.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
      p.drawImage(QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size), image_);
    } else {
      // Empty or undecodable bytes give a null image, and a flat fill then keeps the shape of the
      // thumbnail.
      p.fillRect(box, P::line());
    }
    p.restore();
    // Reaches 2 past the photo's right and bottom edges, at 36 and 30, so it is drawn after the
    // clip has been lifted.
    const QRectF badge(26, 20, 12, 12);
    p.setPen(Qt::NoPen);
    p.setBrush(P::brass());
    p.drawEllipse(badge);
    glyphs::edit().paint(p, badge.adjusted(2.5, 2.5, -2.5, -2.5), P::onFill(P::brass()));
    // Painted last, so the veil dims the photo and the badge together.
    if (!isEnabled()) p.fillRect(rect(), kitpaint::withOpacity(P::ink(), 0.4));
  }

 private:
  QByteArray bytes_;
  QImage image_;
};

// The chosen place in the field: pin, name and a small cross on the accent.
class PlaceTokenButton final : public QAbstractButton {
 public:
  explicit PlaceTokenButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("gallerySearchPlaceToken"));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
  }
  void setPlace(const QString& name, double maxWidth) {
    setText(name);
    // The tooltip doubles as the accessible name, so both tell the place and that a click clears
    // it.
    setToolTip(name + QStringLiteral(" · ") + texts().searchPhotoClearSelection());
    setAccessibleName(toolTip());
    maxWidth_ = maxWidth;
    updateGeometry();
    update();
  }
  QSize sizeHint() const override {
    // Adds up pin 12, gap 4, gap 4, cross 10 and 16 of outer space, 46 in total, so a name 60 wide
    // asks for 106. The clamp needs maxWidth_ to be at least 44; the bar keeps to that by passing
    // 44 to 168.
    const double natural = QFontMetricsF(font13()).horizontalAdvance(text()) + 12 + 4 + 4 + 10 + 16;
    return QSize(int(std::ceil(std::clamp(natural, 44.0, maxWidth_))), 44);
  }
  // Lets the layout squeeze the token below its hint. The name is then elided in paintEvent, while
  // pin and cross keep their size.
  QSize minimumSizeHint() const override { return QSize(44, 44); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = QRectF(rect()).adjusted(2, 8, -2, -8);
    const QColor fill = kitpaint::withOpacity(P::accent(), 0.92);
    const QColor ink = P::onFill(P::accent());
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    double x = pill.left() + 6;
    glyphs::location().paint(p, QRectF(x, pill.center().y() - 6, 12, 12), ink);
    x += 16;
    const double crossX = pill.right() - 16;
    p.setFont(font13());
    p.setPen(ink);
    // What remains between pin and cross is the width less 44: at 106 that is 62, enough for a
    // name 60 wide. In a very narrow token the room is held at 0 and not allowed to go negative.
    const QRectF nameBox(x, pill.top(), std::max(0.0, crossX - x - 2), pill.height());
    p.drawText(nameBox, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetricsF(font13()).elidedText(text(), Qt::ElideRight, nameBox.width()));
    glyphs::close().paint(p, QRectF(crossX + 2, pill.center().y() - 5, 10, 10), ink);
  }

 private:
  QFont font13() const { return kitFont(this, 13, 500); }
  double maxWidth_ = 168;
};

// One place suggestion above the results.
class PlaceChip final : public QAbstractButton {
 public:
  // The loading state is fixed for the life of the chip. The header's key includes the loading
  // place, so a change there makes new chips.
  PlaceChip(const QString& name, bool loading, double maxWidth, QWidget* parent)
      : QAbstractButton(parent), loading_(loading), maxWidth_(maxWidth) {
    setObjectName(QStringLiteral("gallerySearchPlaceChip"));
    setText(name);
    setToolTip(name);
    setAccessibleName(loading ? texts().loading() : name);
    setFocusPolicy(Qt::NoFocus);
    // A chip that is loading cannot be clicked again.
    setEnabled(!loading);
    if (loading) {
      auto* spinner = new CircularSpinner(13, 2, this);
      // Calls sizeHint() during construction, which works because the text and maxWidth_ are
      // already set. Moving this above setText would centre the spinner for an empty label.
      spinner->move(12, (sizeHint().height() - 13) / 2);
    }
  }
  QSize sizeHint() const override {
    const QFontMetricsF metrics(chipFont());
    // The 43 taken off are 12 of padding on either side, the 13 wide pin and the gap of 6. The
    // text box in paintEvent uses the same parts.
    const double textMax = std::max(0.0, maxWidth_ - 24 - 13 - 6);
    const QRectF label = metrics.boundingRect(QRectF(0, 0, textMax, 1e6), Qt::TextWordWrap, text());
    // At most two lines count towards the height, so a long name does not stretch the row.
    // paintEvent elides what does not fit.
    const double lines = std::min(label.height(), metrics.lineSpacing() * 2);
    return QSize(int(std::ceil(std::min(maxWidth_, label.width() + 24 + 13 + 6))),
                 int(std::ceil(std::max(44.0, lines + 16))));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF chip = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(P::surfaceEdge(), 1));
    p.setBrush(kitpaint::withOpacity(P::slate(), 0.82));
    p.drawRoundedRect(chip, 12, 12);
    if (!loading_) glyphs::location().paint(p, QRectF(12, height() / 2.0 - 6.5, 13, 13), P::danger());
    p.setFont(chipFont());
    p.setPen(P::text());
    const QRectF box(12 + 13 + 6, 8, width() - 12 - 13 - 6 - 12, height() - 16);
    const QFontMetricsF metrics(chipFont());
    QString shown = text();
    // When the name needs more height than the box has, it is cut to about two line widths. Two
    // average characters are held back because word wrapping leaves unused room at line ends; the
    // 1 of tolerance absorbs rounding.
    if (metrics.boundingRect(box, Qt::TextWordWrap, shown).height() > box.height() + 1)
      shown = metrics.elidedText(shown, Qt::ElideRight, box.width() * 2 - metrics.averageCharWidth() * 2);
    p.drawText(box, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, shown);
  }

 private:
  QFont chipFont() const { return kitFont(this, 12.5, 500); }
  bool loading_;
  double maxWidth_;
};

// A horizontal row that scrolls sideways, also with a plain vertical wheel.
QScrollArea* sidewaysRow(QWidget* content, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content keeps its own size and may be wider than the view, which is what makes it scroll.
  // In return the callers have to size the content themselves with adjustSize().
  scroll->setWidgetResizable(false);
  scroll->setWidget(content);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->viewport()->setAutoFillBackground(false);
  // Has to come after setWidget, which switches the content's background filling on. With it off,
  // the colour painted by the widget behind shows through.
  content->setAutoFillBackground(false);
  new MacHorizontalWheel(scroll->horizontalScrollBar(), scroll->viewport(), {}, scroll);
  return scroll;
}

// A maxLines of 1 turns wrapping off and other values leave it on. No height limit is set here;
// statusLine() adds that for its own labels.
QLabel* mutedLabel(const QString& text, double px, QWidget* parent, int maxLines = 0) {
  auto* label = new QLabel(text, parent);
  label->setFont(kitFont(parent, px));
  // The colour is copied into the label's palette when it is made, so a later theme colour reaches
  // it when the label is built anew.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, P::mist());
  label->setPalette(palette);
  label->setWordWrap(maxLines != 1);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

FeedbackTextButton* textButton(const QString& label, std::function<void()> action, QWidget* parent) {
  auto* button = new FeedbackTextButton(label, parent);
  // The button is the context of the connection, so the stored action lives as long as the button.
  // An empty action gives a button that does nothing when clicked.
  QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

VaultDialogButton* outlinedButton(const QString& label, std::function<void()> action, QWidget* parent) {
  auto* button = new VaultDialogButton(VaultDialogButton::Kind::ghost, label, parent);
  QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

}  // namespace

// ---- the search bar ---------------------------------------------------------------------------

class GallerySearchAppBar final : public QWidget {
 public:
  // Creates the whole widget tree once; sync() later shows, hides and fills the parts. The click
  // handlers call through action members, so a sync can swap an action without reconnecting, and
  // an empty member makes the click do nothing.
  GallerySearchAppBar(GalleryCommands& commands, QWidget* parent) : QWidget(parent), commands_(commands) {
    setObjectName(QStringLiteral("gallerySearchBar"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(8, 10, 12, 6);
    row->setSpacing(4);
    back_ = new FeedbackIconButton(glyphs::chevronBack(), 22, this);
    back_->setObjectName(QStringLiteral("gallerySearchBack"));
    connect(back_, &QAbstractButton::clicked, this, [this] {
      if (backAction_) backAction_();
    });
    row->addWidget(back_);

    box_ = new FieldBox(this);
    auto* inBox = new QHBoxLayout(box_);
    inBox->setContentsMargins(4, 0, 4, 0);
    inBox->setSpacing(0);
    // An empty spacer, shown when neither the photo nor the place token leads the field. It keeps
    // the text from starting right at the rounded edge.
    prefix_ = new QWidget(box_);
    prefix_->setFixedSize(41, 32);
    thumb_ = new QueryThumbButton(box_);
    connect(thumb_, &QAbstractButton::clicked, this, [this] {
      if (thumbAction_) thumbAction_();
    });
    token_ = new PlaceTokenButton(box_);
    connect(token_, &QAbstractButton::clicked, this, [this] {
      if (tokenAction_) tokenAction_();
    });
    field_ = new SearchLineEdit(box_);
    field_->setObjectName(QStringLiteral("gallerySearchField"));
    field_->setFrame(false);
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    field_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    // Its style sheet keeps the palette the field was polished with: the
    // text colours follow the theme from here.
    followTheme();
    // The listener captures this, so the subscription is held in a member of the bar.
    themeSub_ = P::listen([this] { followTheme(); });
    field_->setMinimumHeight(44);
    field_->edited = [this] { onEdited(); };
    // Reads entryGen_ at the key press, so the controls are given the generation of the latest
    // sync and not the one from construction.
    field_->arrowDown = [this](bool repeat) {
      return commands_.searchControls().arrowDownFromField(repeat, entryGen_);
    };
    connect(field_, &QLineEdit::returnPressed, this, [this] { onReturn(); });
    // Caret moves and selection starts by the user are written back to the search state. During a
    // sync they are ignored, because show() moves the cursor itself and would overwrite the state
    // it is being filled from.
    connect(field_, &QLineEdit::cursorPositionChanged, this, [this] {
      if (!syncing_) commands_.search().setFieldValue(field_->value());
    });
    clear_ = clearFieldButton(clearGlyph(), [this] {
      if (clearAction_) clearAction_();
    });
    clear_->setParent(box_);
    clear_->setObjectName(QStringLiteral("gallerySearchClear"));
    clear_->setFixedSize(40, 32);
    inBox->addWidget(prefix_);
    inBox->addWidget(thumb_);
    inBox->addWidget(token_);
    inBox->addWidget(field_, 1);
    inBox->addWidget(clear_);
    row->addWidget(box_, 1);

    image_ = new ImageSearchButton(this);
    connect(image_, &QAbstractButton::clicked, this, [this] {
      if (imageAction_) imageAction_();
    });
    row->addWidget(image_);
    column->addLayout(row);

    // The mode strip and the Search button (Photos), or the scope line (Files).
    modes_ = new QWidget(this);
    modes_->setObjectName(QStringLiteral("gallerySearchModes"));
    auto* modeRow = new QHBoxLayout(modes_);
    modeRow->setContentsMargins(0, 0, 0, 0);
    modeRow->setSpacing(0);
    stripContent_ = new QWidget;
    auto* chipsRow = new QHBoxLayout(stripContent_);
    chipsRow->setContentsMargins(16, 0, 16, 0);
    chipsRow->setSpacing(8);
    // The index of a chip must equal the value of its PhotoSearchMode, since syncModes() marks the
    // selected chip by comparing the two.
    for (int i = 0; i < 3; ++i) {
      chips_[i] = new ModeChip(stripContent_);
      chips_[i]->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      chips_[i]->setObjectName(QStringLiteral("gallerySearchMode%1").arg(i));
      connect(chips_[i], &QAbstractButton::clicked, this, [this, i] {
        if (chipActions_[i]) chipActions_[i]();
      });
      chipsRow->addWidget(chips_[i], 0, Qt::AlignVCenter);
    }
    strip_ = sidewaysRow(stripContent_, modes_);
    modeRow->addWidget(strip_, 1);
    // A box of its own around both submit buttons, so that its width can stay reserved while the
    // buttons inside are hidden.
    submitBox_ = new QWidget(modes_);
    auto* submitRow = new QHBoxLayout(submitBox_);
    submitRow->setContentsMargins(0, 0, 8, 0);
    submit_ = new SubmitButton(submitBox_);
    connect(submit_, &QAbstractButton::clicked, this, [this] {
      if (submitAction_) submitAction_();
    });
    submitIcon_ = new FeedbackIconButton(magnifierGlyph(), 20, submitBox_);
    submitIcon_->setObjectName(QStringLiteral("photo-search-submit"));
    submitIcon_->setFocusPolicy(Qt::NoFocus);
    connect(submitIcon_, &QAbstractButton::clicked, this, [this] {
      if (submitAction_) submitAction_();
    });
    submitRow->addWidget(submit_);
    submitRow->addWidget(submitIcon_);
    modeRow->addWidget(submitBox_);
    column->addWidget(modes_);

    scope_ = new ScopeLine(this);
    scope_->setObjectName(QStringLiteral("gallerySearchScope"));
    auto* scopeRow = new QHBoxLayout(scope_);
    scopeRow->setContentsMargins(20, 0, 20, 1);
    scopeRow->setSpacing(6);
    scopeIcon_ = new QLabel(scope_);
    scopeLabel_ = new QLabel(scope_);
    scopeCount_ = new QLabel(scope_);
    scopeRow->addWidget(scopeIcon_);
    scopeRow->addWidget(scopeLabel_, 0);
    scopeRow->addSpacing(6);
    scopeRow->addWidget(scopeCount_);
    scopeRow->addStretch(1);
    column->addWidget(scope_);
    // Focus given to the bar as a whole lands in the text field.
    setFocusProxy(field_);
  }

  SearchLineEdit* field() const { return field_; }

  // Sets the three colour groups one by one, so the text keeps its colour when the window becomes
  // inactive or the field is disabled.
  void followTheme() {
    QPalette palette = field_->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      palette.setColor(group, QPalette::Text, P::text());
      palette.setColor(group, QPalette::PlaceholderText, P::mist());
    }
    field_->setPalette(palette);
  }

  // Copies the whole search state into the widgets and renews the actions. The order matters in
  // the field: whether the photo shows decides about the place token, and both decide about the
  // spacer.
  void sync() {
    GallerySearch& search = commands_.search();
    GallerySearchControls& controls = commands_.searchControls();
    GalleryPhotoSearch& photo = commands_.photoSearch();
    GalleryPlaceSearch& places = commands_.placeSearch();
    const bool photos = commands_.level().mode() == GalleryMode::media;
    const bool visual = visualSearchOn(this);
    const AppLocalizations& t = texts();
    // Blocks the bar's own reactions until the end. Filling the field fires cursor signals, and
    // showing or resizing parts can deliver a resize event that would otherwise start a nested
    // sync.
    syncing_ = true;

    // Remembers which search entry the widgets stand for. onReturn() compares it with the current
    // one before it submits a photo search.
    entryGen_ = search.searchEntryGen();
    // Captured together with the actions and passed along with later edits, so typing is tied to
    // the state of this sync.
    typingControl_ = search.captureSearchControl(false, false);
    backAction_ = controls.searchControlAction([this] { commands_.search().exitSearchAnimated(); }, false);
    clearAction_ = controls.searchControlAction([this] { commands_.search().clearSearchInput(); }, false);
    back_->setToolTip(t.cancel());
    back_->setAccessibleName(t.cancel());

    // Hint, prefix and suffix.
    const bool object = photo.hasObjectQuery();
    // An object query takes precedence over the description mode, because text typed then is added
    // to the photo query.
    if (photos && object)
      field_->setPlaceholderText(t.objectSearchAddText());
    else if (photos && search.photoSearchMode() == PhotoSearchMode::description)
      field_->setPlaceholderText(t.searchPhotoDescriptionHint());
    else
      field_->setPlaceholderText(photos ? t.searchMediaHint() : t.searchHint());
    field_->setFont(kitFont(this, 16));
    field_->show(search.field());
    const bool objectBusy = photo.searchBusy() || commands_.objectSearch().opening();
    // Needs both an object query and photo bytes. Without bytes the button stays hidden, and the
    // token or spacer takes its place.
    thumb_->setVisible(object && !photo.queryThumb().isEmpty());
    thumb_->setImage(photo.queryThumb());
    thumb_->setToolTip(t.searchPhotoAdjustSelection());
    thumb_->setEnabled(!objectBusy);
    thumbAction_ = controls.searchControlAction([this] { (void)commands_.objectSearch().reopenObjectSearch(); });
    // isVisibleTo() asks whether the photo would show if the box did. Plain isVisible() is false
    // while the bar itself is hidden, and a sync at that moment would then show photo and token
    // together.
    const bool placeShown = places.hasChosenPlace() && !thumb_->isVisibleTo(box_);
    token_->setVisible(placeShown);
    if (placeShown) {
      // The token gets at most half of the field, between 44 and 168. A box 400 wide gives 352 / 2
      // = 176, cut to 168; a box 200 wide gives 76; a box 100 wide gives 26, raised to 44.
      const double fieldMax = std::max(0.0, box_->width() - 48.0);
      token_->setPlace(places.chosenPlace()->name, std::clamp(fieldMax / 2, 44.0, 168.0));
      tokenAction_ = controls.removeGeoTokenAction();
    }
    // Together with the two conditions above, exactly one of photo, token and spacer is shown.
    prefix_->setVisible(!thumb_->isVisibleTo(box_) && !placeShown);
    // Stays visible with an empty field as long as a last query remains, so that query can still
    // be cleared.
    clear_->setVisible(!search.field().text.isEmpty() || !search.lastQuery().isEmpty());

    // Search by image.
    image_->setVisible(photos && visual);
    image_->setToolTip(t.searchByImage());
    image_->setAccessibleName(t.searchByImage());
    image_->setState(object, commands_.objectSearch().opening());
    image_->setEnabled(!objectBusy);
    imageAction_ = controls.searchControlAction([this] { (void)commands_.objectSearch().startObjectSearch(); }, false);

    // The mode strip, or the scope line.
    modes_->setVisible(photos && visual);
    if (photos && visual) syncModes();
    scope_->setVisible(!photos);
    if (!photos) syncScope();

    // Return: the Photos search, or the retry of a failed Files search.
    fileRetry_ = photos ? std::function<void()>() : search.fileSearchRetryAction();
    syncing_ = false;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), P::ink());
  }
  // Token width, strip metrics and the compact button all depend on the bar's width, so a resize
  // during a search needs a full sync.
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (!syncing_ && commands_.search().searching()) sync();
  }
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (!syncing_ && commands_.search().searching()) sync();
  }

 private:
  void syncModes() {
    GallerySearch& search = commands_.search();
    GallerySearchControls& controls = commands_.searchControls();
    const GalleryPhotoSearch& photo = commands_.photoSearch();
    const AppLocalizations& t = texts();
    const bool object = photo.hasObjectQuery();
    const double padding = 0;  // the window adds no horizontal view padding on the desktop
    PhotoModeStripInputs inputs;
    inputs.width = std::max(0.0, width() - padding);
    inputs.searchButton = controls.searchButtonShown();
    inputs.labelFont = kitFont(this, 13, 500);
    inputs.actionFont = kitFont(this, 14, 500);
    inputs.labels = {t.searchPhotoAutomatic(), t.searchPhotoByName(), t.textSearch(), t.search()};
    inputs.direction = layoutDirection();
    // The metrics are reused until an input such as width, font, label or direction differs, so
    // repeated syncs do not measure the labels again.
    if (!metrics_ || !(metrics_->inputs == inputs)) metrics_ = photoModeMetrics(inputs);

    const PhotoSearchMode mode = search.photoSearchMode();
    // With an object query no chip is marked, since none of the three text modes describes it.
    // Otherwise the mode's value serves as the chip index.
    const std::optional<int> selected = object ? std::nullopt : std::optional<int>(int(mode));
    const bool textDisabled = controls.textSearchChipDisabled();
    chipActions_[0] = controls.searchControlAction(
        [this] { commands_.searchControls().selectPhotoSearchMode(PhotoSearchMode::automatic); }, false);
    chipActions_[1] = controls.searchControlAction(
        [this] { commands_.searchControls().selectPhotoSearchMode(PhotoSearchMode::name); }, false);
    // The text chip loses its action as well as being disabled below, so no action from an earlier
    // sync stays behind.
    chipActions_[2] = textDisabled ? std::function<void()>()
                                   : controls.searchControlAction(
                                         [this] { (void)commands_.searchControls().selectTextPhotoSearch(); }, false);
    for (int i = 0; i < 3; ++i) {
      chips_[i]->configure(inputs.labels[i], metrics_->inputs.labelFont, metrics_->chipMaxWidth,
                           metrics_->labelMaxWidth, selected == i);
      chips_[i]->setEnabled(i != 2 || !textDisabled);
    }
    const int stripHeight = int(std::ceil(metrics_->height));
    // First takes the natural width of the chips, then sets the height of the strip. The scroll
    // area does not resize its content, so both steps have to happen here.
    stripContent_->adjustSize();
    stripContent_->resize(stripContent_->width(), stripHeight);
    modes_->setFixedHeight(stripHeight);
    strip_->setFixedHeight(stripHeight);

    const bool compact = width() < kCompactSearchWidth;
    // The box follows searchButtonShown(), the buttons inside follow searchButtonVisible(). When
    // the first holds and the second does not, the width stays reserved and the chips do not jump
    // as the button comes and goes.
    submitBox_->setVisible(controls.searchButtonShown());
    submitBox_->setFixedWidth(int(std::ceil(metrics_->actionWidth)));
    const bool visible = controls.searchButtonVisible();
    submit_->setVisible(visible && !compact);
    submitIcon_->setVisible(visible && compact);
    submit_->setLabel(t.search(), kitFont(this, 14, 500));
    submitIcon_->setToolTip(t.search());
    submit_->setEnabled(controls.searchButtonEnabled());
    submitIcon_->setEnabled(controls.searchButtonEnabled());
    submitAction_ = controls.searchControlAction(
        [this] { commands_.searchControls().submitPhotoSearch(commands_.search().field().text); }, false);

    // Scrolls the selected chip into view after a change of selection or width. Doing so on each
    // sync would undo the user's own scrolling. The starting width of -1 makes the first sync
    // count as a change.
    if (selected != revealed_ || inputs.width != revealedWidth_) {
      revealed_ = selected;
      revealedWidth_ = inputs.width;
      // Queued, so the chip's geometry is read after the layout has dealt with the new labels and
      // sizes.
      QMetaObject::invokeMethod(
          this,
          [this, bar = QPointer<GallerySearchAppBar>(this)] {
            if (bar) revealSelection();
          },
          Qt::QueuedConnection);
    }
  }

  // Does nothing without a selection, as with an object query, and leaves the strip where the user
  // has it.
  void revealSelection() {
    if (!revealed_) return;
    QWidget* chip = chips_[*revealed_];
    QScrollBar* bar = strip_->horizontalScrollBar();
    // Puts the centre of the chip in the middle of the view, within the range of the scroll bar. A
    // chip centred at 300 in a view 200 wide gives 200; one centred at 40 gives -60, raised to the
    // minimum.
    const int target =
        std::clamp(chip->geometry().center().x() - strip_->viewport()->width() / 2, bar->minimum(), bar->maximum());
    if (engine::reduceMotion()) {
      bar->setValue(target);
      return;
    }
    // No start value is set, so the glide begins at the bar's current position, even in the middle
    // of another scroll. The animation deletes itself when it ends.
    auto* glide = new QPropertyAnimation(bar, "value", bar);
    glide->setDuration(160);
    glide->setEasingCurve(QEasingCurve::OutCubic);
    glide->setEndValue(target);
    glide->start(QAbstractAnimation::DeleteWhenStopped);
  }

  void syncScope() {
    GallerySearch& search = commands_.search();
    const GalleryScreen& level = commands_.level();
    const AppLocalizations& t = texts();
    const QFont font = kitFont(this, 12);
    // Grows with the text scale but not below 32: scale 1 needs 12 × 1.25 + 8 = 23 and gets 32,
    // while scale 2 needs 38 and gets it.
    scope_->setFixedHeight(int(std::ceil(std::max(32.0, 12 * kitTextScale(this) * 1.25 + 8))));
    // Allocated in device pixels and then tagged with the ratio, so the icon stays sharp. At a
    // ratio of 2 it has 28 × 28 pixels and is still painted in 14 × 14 coordinates.
    QPixmap icon(QSize(14, 14) * devicePixelRatioF());
    icon.setDevicePixelRatio(devicePixelRatioF());
    icon.fill(Qt::transparent);
    {
      // The inner block ends the painter before the pixmap is handed to the label.
      QPainter p(&icon);
      glyphs::folder().paint(p, QRectF(0, 0, 14, 14), P::mist());
    }
    scopeIcon_->setPixmap(icon);
    const auto& path = level.folderPath();
    QStringList parts{t.tabFiles()};
    for (const auto& entry : path) parts << entry.name;
    // The label names the innermost folder, or the Files tab at the root. The tooltip gives the
    // whole path, starting with the tab.
    const QString name = path.empty() ? t.tabFiles() : path.back().name;
    scopeLabel_->setFont(font);
    // Limited to half of the bar, but at least 40, which leaves room for the count beside it.
    scopeLabel_->setText(QFontMetricsF(font).elidedText(name, Qt::ElideRight, std::max(40, width() / 2)));
    scopeLabel_->setToolTip(parts.join(QStringLiteral(" › ")));
    QPalette palette = scopeLabel_->palette();
    palette.setColor(QPalette::WindowText, P::mist());
    scopeLabel_->setPalette(palette);
    scopeCount_->setPalette(palette);
    scopeCount_->setFont(font);
    // A count appears once the search has finished without a failure; before that the number would
    // belong to unfinished results. A null item list then counts as 0.
    const bool counted = search.fileSearchActive() && !search.fileSearchPending() && !search.currentFileSearchFailure();
    scopeCount_->setVisible(counted);
    if (counted)
      scopeCount_->setText(t.itemsCount(int(level.state().shownItems ? level.state().shownItems->size() : 0)));
    scope_->update();
  }

  // Reports the text first and announces the change afterwards, so whatever the second call
  // triggers finds the new input already stored.
  void onEdited() {
    if (syncing_) return;
    GallerySearchControls& controls = commands_.searchControls();
    controls.acceptSearchInput(field_->value(), typingControl_);
    controls.onSearchEditingValueChanged();
  }

  // The commit comes first and can itself run onEdited(), so the field is read after it and the
  // submitted text includes what was being composed.
  void onReturn() {
    GallerySearch& search = commands_.search();
    // Any open composition is committed first; the field keeps the focus.
    controls().searchControlAction([this] { QGuiApplication::inputMethod()->commit(); }, false)();
    if (commands_.level().mode() == GalleryMode::media) {
      // A photo search is submitted while the gallery is interactive and the entry is still the
      // one from the last sync. If the entry has changed in between, Return does nothing more.
      if (galleryInteractive(commands_.level()) && search.searchEntryGen() == entryGen_)
        controls().submitPhotoSearch(field_->value().text);
      return;
    }
    if (fileRetry_) fileRetry_();
  }

  GallerySearchControls& controls() const { return commands_.searchControls(); }

  GalleryCommands& commands_;
  FeedbackIconButton* back_;
  FieldBox* box_;
  QWidget* prefix_;
  QueryThumbButton* thumb_;
  PlaceTokenButton* token_;
  SearchLineEdit* field_;
  QAbstractButton* clear_;
  ImageSearchButton* image_;
  QWidget* modes_;
  QWidget* stripContent_;
  QScrollArea* strip_;
  ModeChip* chips_[3];
  QWidget* submitBox_;
  SubmitButton* submit_;
  FeedbackIconButton* submitIcon_;
  QWidget* scope_;
  QLabel* scopeIcon_;
  QLabel* scopeLabel_;
  QLabel* scopeCount_;

  bool syncing_ = false;
  engine::Gen::Token entryGen_ = 0;
  std::function<bool()> typingControl_;
  std::function<void()> backAction_, clearAction_, thumbAction_, tokenAction_, imageAction_, submitAction_, fileRetry_;
  std::function<void()> chipActions_[3];
  engine::Subscription themeSub_;
  std::optional<PhotoModeStripMetrics> metrics_;
  // The chip that was last scrolled into view, and below it the strip width used then. They decide
  // whether a sync may move the strip again.
  std::optional<int> revealed_;
  double revealedWidth_ = -1;
};

// ---- the lines above the results -------------------------------------------------------------

class GallerySearchHeader final : public QWidget {
 public:
  GallerySearchHeader(GalleryCommands& commands, QWidget* parent) : QWidget(parent), commands_(commands) {
    setObjectName(QStringLiteral("gallerySearchHeader"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
  }

  // Whether anything is shown.
  bool sync() {
    // The key covers what the content is built from. If it is unchanged, the widgets stay, so a
    // button keeps its hover and press state across the frequent rebuilds during indexing or
    // downloading.
    const QString key = signature();
    if (key == shown_) return !key.isEmpty();
    // Stored before the rebuild, because rebuildContent() reads shown_ to tell whether there is
    // anything to build.
    shown_ = key;
    rebuildContent();
    return !key.isEmpty();
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), P::ink()); }

 private:
  // Several lines are made by listing values in field order, so a new field belongs at the end.
  // The searching line, for example, sets actionEnabled, busy, no progress, no line limit and live
  // by position alone.
  struct Line {
    QString message;
    QString action;  // empty: none
    std::function<void()> run;
    bool actionEnabled = true;
    bool busy = false;
    std::optional<double> progress;
    // Zero means no limit. A positive number caps the height of the label in statusLine().
    int maxLines = 0;
    // Also puts the message into the label's accessible description.
    bool live = false;
    bool actionFirst = false;  // the whole line is the button
  };

  // Works out the lines from the current state without touching a widget. It runs once for the key
  // and again for the rebuild, so it must stay free of side effects.
  std::vector<Line> lines() const {
    std::vector<Line> out;
    GallerySearch& search = commands_.search();
    GallerySearchControls& controls = commands_.searchControls();
    const GalleryPhotoSearch& photo = commands_.photoSearch();
    const AppLocalizations& t = texts();
    const auto feedback = photo.currentFeedback();

    // The place lookup of the text counts as searching until it has answered.
    const bool placeLookup = commands_.placeSearch().lookupPending();
    // This chain yields at most one line: a running search hides the draft notice, and both hide
    // the offer to search by description. The offer also needs typed input, no content results on
    // show and no reported issue.
    if (photo.searchBusy() || placeLookup)
      out.push_back({t.searchSearching(), {}, {}, true, true, std::nullopt, 0, true});
    else if (photo.photoObjectSearchDraft())
      out.push_back({t.searchPhotoObjectDraft()});
    else if (search.photoSearchMode() == PhotoSearchMode::description && !search.contentResultsShown() &&
             !(feedback && feedback->issue != PhotoSearchIssue::none) && !search.photoSearchInput().isEmpty()) {
      Line line{t.searchSmartFor(search.photoSearchInput())};
      line.maxLines = 2;
      out.push_back(line);
    }

    // One copy of the status serves the text and the ring, so the two numbers and the fraction
    // agree.
    const VisualIndexStatus index = visualIndexStatus().value();
    switch (controls.indexStatusLine()) {
      case IndexStatusLine::indexing: {
        QString message = t.searchPhotoIndexingHint();
        // With 120 of 480 done the message ends in 120/480 and the ring shows 0.25. A total of 0
        // leaves the progress unset, which gives the spinner and avoids a division by zero.
        if (index.total > 0) message += QStringLiteral(" · %1/%2").arg(index.done).arg(index.total);
        Line line{message};
        line.busy = true;
        if (index.total > 0) line.progress = std::clamp(double(index.done) / index.total, 0.0, 1.0);
        out.push_back(line);
        break;
      }
      case IndexStatusLine::preparing: {
        Line line{t.visualSearchPreparing()};
        line.busy = true;
        out.push_back(line);
        break;
      }
      case IndexStatusLine::paused: {
        // The text goes into the action and the message stays empty, because here the whole line
        // is the button that resumes indexing.
        Line line{QString(), t.visualIndexPausedDesc(), controls.searchControlAction([this] {
                    (void)resumeVisualIndex(&commands_.level(), commands_.level().vault());
                  })};
        line.actionFirst = true;
        out.push_back(line);
        break;
      }
      case IndexStatusLine::indexUpdated:
        out.push_back({t.searchPhotoIndexUpdated(), t.refresh(),
                       controls.searchControlAction([this] { commands_.searchControls().retryPhotoSearch(); })});
        break;
      case IndexStatusLine::none:
        break;
    }

    switch (controls.textModelStatusLine()) {
      case TextModelStatusLine::preparingSetup:
      case TextModelStatusLine::preparing: {
        Line line{t.textSearchPreparing()};
        line.busy = true;
        out.push_back(line);
        break;
      }
      case TextModelStatusLine::downloading: {
        const TextModelDownload download = textModelDownload().value();
        QString message = t.textSearchDownloading();
        Line line;
        line.busy = true;
        // Without a total there is no percentage and the spinner turns. With 30 of 80 the fraction
        // is 0.375, shown as 38% after rounding, while the ring keeps the exact value.
        if (download.total >= 1) {
          const double fraction = std::clamp(double(download.done) / double(download.total), 0.0, 1.0);
          message += QStringLiteral(" · %1%").arg(std::lround(fraction * 100));
          line.progress = fraction;
        }
        line.message = message;
        out.push_back(line);
        break;
      }
      case TextModelStatusLine::error:
        out.push_back({t.textSearchError()});
        break;
      case TextModelStatusLine::searching: {
        if (placeLookup && !photo.searchBusy()) break;  // already said above
        Line line{t.searchSearching()};
        line.busy = galleryInteractive(commands_.level());
        line.live = true;
        out.push_back(line);
        break;
      }
      case TextModelStatusLine::none:
        break;
    }

    const VaultItemList shown = commands_.level().state().shownItems;
    // Feedback joins the header when there are items to stand above. With none, nothing is added
    // here, and the empty body has its own texts for the same issues.
    if (shown && !shown->empty() && feedback) {
      if (feedback->issue == PhotoSearchIssue::textModel)
        out.push_back({t.searchPhotoTextUnavailable(), t.searchPhotoSetUpText(), controls.searchControlAction([this] {
                         (void)commands_.searchControls().retryPhotoSearchWithModel();
                       }),
                       !controls.preparingTextSearch()});
      else if (feedback->issue == PhotoSearchIssue::failed)
        out.push_back({t.searchPhotoFailed(), t.retry(),
                       controls.searchControlAction([this] { commands_.searchControls().retryPhotoSearch(); }),
                       !controls.preparingTextSearch()});
      else {
        // Without one of the two issues above, the line gives the number of items and adds a note
        // when the matches are uncertain.
        QString message = t.itemsCount(int(shown->size()));
        if (feedback->lowConfidence) message += QStringLiteral(" · ") + t.searchLowConfidence();
        out.push_back({message});
      }
    }
    return out;
  }

  // Joins what the header shows into one string; an empty one means that nothing is shown. A new
  // Line field that changes the look has to be added here, or a change in that field alone would
  // not lead to a rebuild.
  QString signature() const {
    GallerySearch& search = commands_.search();
    if (!search.searching()) return {};
    QStringList parts;
    if (search.photoSearchSession()) {
      if (!visualSearchOn(this)) {
        parts << QStringLiteral("intro") << QString::number(commands_.searchControls().smartSearchIntroCollapsed())
              << QString::number(commands_.searchControls().enablingSmartSearch());
      } else {
        // The progress enters with three decimals, so 0.4001 and 0.4004 both give 0.400 and tiny
        // steps of the ring do not rebuild the line.
        for (const Line& line : lines())
          parts << line.message << line.action << QString::number(line.busy) << QString::number(line.actionEnabled)
                << (line.progress ? QString::number(*line.progress, 'f', 3) : QString());
      }
    }
    // Outside the photo block, so place chips can appear without a photo search session too.
    for (const GeoPlace& place : commands_.searchControls().shownPlaceChips())
      parts << QStringLiteral("place") << place.name;
    if (const auto loading = commands_.searchControls().loadingPlace())
      parts << QStringLiteral("loading") << loading->name;
    // Added when there is something to show, since otherwise the key could not be empty. The
    // generation renews the buttons for a new search entry, and the translated word makes a change
    // of language visible.
    if (!parts.isEmpty()) parts << QString::number(commands_.search().searchEntryGen()) << texts().search();
    // A control character separates the parts, so "a" followed by "bc" does not give the same key
    // as "ab" followed by "c".
    return parts.join(QChar(0x1F));
  }

  void rebuildContent() {
    while (QLayoutItem* item = layout_->takeAt(0)) {
      if (QWidget* widget = item->widget()) {
        // Hidden at once, so old and new rows do not overlap, but deleted later: the rebuild may
        // come from a click on a button inside the very widget being removed. The layout item is a
        // separate object and is freed on its own.
        widget->hide();
        widget->deleteLater();
      }
      delete item;
    }
    if (shown_.isEmpty()) return;
    GallerySearch& search = commands_.search();
    if (search.photoSearchSession()) {
      if (!visualSearchOn(this))
        layout_->addWidget(smartSearchIntro());
      else
        for (const Line& line : lines()) layout_->addWidget(statusLine(line));
    }
    const std::vector<GeoPlace> chips = commands_.searchControls().shownPlaceChips();
    if (!chips.empty()) layout_->addWidget(placeRow(chips));
  }

  QWidget* statusLine(const Line& line) {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("gallerySearchStatusLine"));
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(16, 4, 16, 6);
    box->setSpacing(0);
    if (line.busy) {
      box->addWidget(new ProgressRing(line.progress, row), 0, Qt::AlignVCenter);
      box->addSpacing(8);
    }
    // A line that is a button as a whole ends here; its message, line limit and live flag are not
    // used.
    if (line.actionFirst) {
      auto* button = textButton(line.action, line.run, row);
      button->setLabelFont(kitFont(row, 12, 500));
      button->setPadding(QMargins(0, 4, 8, 4));
      button->setMinimumTapSize(QSize(0, 28));
      box->addWidget(button, 0);
      box->addStretch(1);
      return row;
    }
    QLabel* label = mutedLabel(line.message, 12, row, line.maxLines);
    if (line.maxLines > 0) {
      label->setWordWrap(true);
      // Two lines with a spacing of 15 give a height of 30, and text beyond that is cut off
      // without an ellipsis.
      label->setMaximumHeight(int(std::ceil(QFontMetricsF(label->font()).lineSpacing() * line.maxLines)));
    }
    if (line.live) label->setAccessibleDescription(line.message);
    box->addWidget(label, 1);
    if (!line.action.isEmpty()) {
      auto* button = textButton(line.action, line.run, row);
      button->setObjectName(QStringLiteral("gallerySearchStatusAction"));
      button->setLabelFont(kitFont(row, 12, 600));
      button->setPadding(QMargins(8, 4, 8, 4));
      button->setMinimumTapSize(QSize(44, 28));
      button->setEnabled(line.actionEnabled);
      box->addWidget(button, 0);
    }
    return row;
  }

  QWidget* smartSearchIntro() {
    GallerySearchControls& controls = commands_.searchControls();
    const AppLocalizations& t = texts();
    auto* holder = new QWidget(this);
    auto* outer = new QHBoxLayout(holder);
    outer->setContentsMargins(16, 8, 16, 8);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 8, 12);
    column->setSpacing(4);
    auto* title = new QHBoxLayout;
    title->setSpacing(8);
    auto* mark = new QLabel(content);
    QPixmap sparkle(QSize(18, 18) * devicePixelRatioF());
    sparkle.setDevicePixelRatio(devicePixelRatioF());
    sparkle.fill(Qt::transparent);
    {
      QPainter p(&sparkle);
      glyphs::sparkles().paint(p, QRectF(0, 0, 18, 18), P::brass());
    }
    mark->setPixmap(sparkle);
    title->addWidget(mark);
    auto* name = new QLabel(t.searchSmartTitle(), content);
    name->setFont(kitFont(content, 14, 600));
    title->addWidget(name, 1);
    auto* enable = textButton(
        t.enable(),
        controls.searchControlAction([this] { (void)commands_.searchControls().enableSmartSearch(); }, false), content);
    enable->setObjectName(QStringLiteral("smart-search-enable"));
    enable->setToolTip(t.searchSmartEnable());
    enable->setMinimumTapSize(QSize(44, 44));
    enable->setFocusPolicy(Qt::NoFocus);
    // Both buttons of the panel are locked while smart search is being enabled. That flag is in
    // the header's key, so they are rebuilt unlocked afterwards.
    enable->setEnabled(!controls.enablingSmartSearch());
    title->addWidget(enable);
    const bool collapsed = controls.smartSearchIntroCollapsed();
    auto* disclosure = new FeedbackIconButton(collapsed ? glyphs::chevronDown() : chevronUpGlyph(), 18, content);
    disclosure->setObjectName(QStringLiteral("smart-search-disclosure"));
    disclosure->setToolTip(collapsed ? t.searchSmartLearnMore() : t.searchSmartCollapse());
    disclosure->setAccessibleName(disclosure->toolTip());
    disclosure->setFocusPolicy(Qt::NoFocus);
    disclosure->setEnabled(!controls.enablingSmartSearch());
    // The click flips the collapsed flag, which is part of the key. The next sync then replaces
    // the whole panel, this button included, with the other chevron and tooltip.
    QObject::connect(
        disclosure, &QAbstractButton::clicked, disclosure,
        controls.searchControlAction([this] { commands_.searchControls().toggleSmartSearchIntro(); }, false));
    title->addWidget(disclosure);
    column->addLayout(title);
    if (!collapsed) {
      QLabel* about = mutedLabel(t.searchSmartDiscovery(), 13, content);
      auto* scroll = new QScrollArea(content);
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidgetResizable(true);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll->setWidget(about);
      scroll->viewport()->setAutoFillBackground(false);
      about->setAutoFillBackground(false);
      // The text may take half of the level's height less 60, but at least 40: 240 in a level 600
      // high. Longer text scrolls inside the panel and does not push the results out of view.
      scroll->setMaximumHeight(std::max(40, commands_.level().height() / 2 - 60));
      // Asks for the height of the text at a width of 560, up to the limit above, so a short text
      // needs no scrolling at about that width.
      scroll->setMinimumHeight(std::min(about->heightForWidth(560), scroll->maximumHeight()));
      column->addWidget(scroll);
    }
    auto* panel = new VaultPanel(content, std::nullopt, holder);
    panel->setObjectName(QStringLiteral("gallerySmartSearchIntro"));
    panel->setMaximumWidth(760);
    outer->addWidget(panel, 1);
    outer->addStretch(0);
    return holder;
  }

  QWidget* placeRow(const std::vector<GeoPlace>& places) {
    GallerySearchControls& controls = commands_.searchControls();
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(12, 4, 12, 4);
    row->setSpacing(8);
    const std::optional<GeoPlace> loading = controls.loadingPlace();
    // The 24 are the row's margins of 12 on either side, so the widest chip still fits into the
    // level without scrolling.
    const double maxWidth = std::max(0.0, commands_.level().width() - 24.0);
    for (const GeoPlace& place : places) {
      // Comparing the optional with the place is false when nothing is loading, so no separate
      // check is needed.
      auto* chip = new PlaceChip(place.name, loading == place, maxWidth, content);
      QObject::connect(chip, &QAbstractButton::clicked, chip, controls.geoPlaceAction(place));
      row->addWidget(chip);
    }
    // Done after the chips have been added, because the scroll area takes the content at its
    // present size. The row's height is then fixed to what the content asks for.
    content->adjustSize();
    QScrollArea* scroll = sidewaysRow(content, this);
    scroll->setObjectName(QStringLiteral("gallerySearchPlaces"));
    scroll->setFixedHeight(content->sizeHint().height());
    return scroll;
  }

  GalleryCommands& commands_;
  QVBoxLayout* layout_;
  QString shown_;
};

// ---- the bodies of a search without results --------------------------------------------------

class GallerySearchEmptyBody final : public QWidget {
 public:
  GallerySearchEmptyBody(GalleryCommands& commands, QWidget* parent) : QWidget(parent), commands_(commands) {
    setObjectName(QStringLiteral("gallerySearchEmpty"));
    // Lets the body take the focus by Tab or by click, since it stands where the results would be.
    setFocusPolicy(Qt::StrongFocus);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(24, 24, 24, 24);
  }

  // Follows the header's scheme: the same key keeps the widgets, a new one clears the layout and
  // builds again. If build() returns null, the body stays an empty painted area.
  void sync() {
    const QString key = signature();
    if (key == shown_) return;
    shown_ = key;
    while (QLayoutItem* item = layout_->takeAt(0)) {
      if (QWidget* widget = item->widget()) {
        widget->hide();
        widget->deleteLater();
      }
      delete item;
    }
    if (QWidget* content = build()) {
      // The stretches share the free height 44 to 56, so the content sits a little above the
      // middle: of 200 free, 88 go above it and 112 below.
      layout_->addStretch(44);
      layout_->addWidget(content, 0, Qt::AlignHCenter);
      layout_->addStretch(56);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), P::ink()); }

 private:
  enum class Kind { blank, interrupted, fileFailed, photo };

  // The order is the priority. An interrupted draft comes before a failed Files search, and an
  // empty source before a photo session, so an empty gallery does not claim that a search found
  // nothing.
  Kind kind() const {
    const GallerySearch& search = commands_.search();
    if (search.searchDraftInterrupted()) return Kind::interrupted;
    if (search.currentFileSearchFailure()) return Kind::fileFailed;
    if (search.searchSourceEmpty()) return Kind::blank;
    if (search.photoSearchSession()) return Kind::photo;
    return Kind::blank;
  }

  QString signature() const {
    const GallerySearch& search = commands_.search();
    const GallerySearchControls& controls = commands_.searchControls();
    // The translated word stands for the language, so a change of language rebuilds the texts.
    QStringList parts{QString::number(int(kind())), texts().search()};
    // These parts matter to the photo body alone. The other kinds skip them, so a change in the
    // text model's status does not rebuild an unrelated message.
    if (kind() == Kind::photo) {
      parts << QString::number(int(controls.photoEmptyBody())) << search.photoSearchInput() << search.lastQuery()
            << QString::number(controls.preparingTextSearch()) << QString::number(int(textSearchStatus().value()))
            << QString::number(commands_.objectSearch().opening())
            << QString::number(commands_.photoSearch().hasObjectQuery());
    }
    // The generations renew the body for each new search even when its text stays the same, so the
    // buttons hold actions made for the current one.
    parts << QString::number(search.searchGen()) << QString::number(search.photoSearchGen())
          << QString::number(search.searchEntryGen());
    return parts.join(QChar(0x1F));
  }

  QWidget* emptyState(const VaultGlyph& icon, const QString& title, const std::optional<QString>& message,
                      std::vector<QWidget*> actions) {
    return new VaultEmptyState(icon, title, message, std::move(actions), true, false, this);
  }

  QWidget* build() {
    GallerySearch& search = commands_.search();
    GallerySearchControls& controls = commands_.searchControls();
    const AppLocalizations& t = texts();
    switch (kind()) {
      case Kind::blank:
        return nullptr;
      case Kind::interrupted: {
        auto* again = outlinedButton(
            t.search(), controls.searchControlAction([this] { commands_.searchControls().resumeInterruptedDraft(); }),
            this);
        again->setObjectName(QStringLiteral("gallerySearchResume"));
        return emptyState(pauseCircleGlyph(), t.searchDraftInterrupted(), std::nullopt, {again});
      }
      case Kind::fileFailed: {
        auto* retry = outlinedButton(t.retry(), search.fileSearchRetryAction(), this);
        retry->setObjectName(QStringLiteral("gallerySearchRetry"));
        return emptyState(glyphs::error(), t.searchPhotoFailed(), std::nullopt, {retry});
      }
      // Leaves this switch; the photo cases follow below, as they share the input, the busy flags
      // and the two object actions.
      case Kind::photo:
        break;
    }
    const QString input = search.photoSearchInput();
    // True during setup by the controls and while the model is downloading or being prepared. It
    // disables the buttons that would need the text model.
    const bool textBusy = controls.preparingTextSearch() ||
                          textSearchStatus().value() == TextSearchPhase::downloading ||
                          textSearchStatus().value() == TextSearchPhase::preparing;
    const bool opening = commands_.objectSearch().opening();
    const auto startObject =
        controls.searchControlAction([this] { (void)commands_.objectSearch().startObjectSearch(); });
    const auto reopenObject =
        controls.searchControlAction([this] { (void)commands_.objectSearch().reopenObjectSearch(); });
    switch (controls.photoEmptyBody()) {
      case PhotoEmptyBody::placeNoMatches:
        return emptyState(magnifierGlyph(), t.searchNoResults(), std::nullopt, {});
      case PhotoEmptyBody::smartSearchOff:
        return smartSearchOff();
      case PhotoEmptyBody::issueTextModel: {
        auto* setUp = outlinedButton(t.searchPhotoSetUpText(), controls.searchControlAction([this] {
          (void)commands_.searchControls().retryPhotoSearchWithModel();
        }),
                                     this);
        setUp->setEnabled(!textBusy);
        std::vector<QWidget*> actions{setUp};
        // With a photo in the query the search can also run without the text, so a second button
        // offers that. Without a photo it would have nothing to search for.
        if (commands_.photoSearch().hasObjectQuery())
          actions.push_back(
              textButton(t.searchPhotoImageOnly(),
                         controls.searchControlAction([this] { commands_.photoSearch().rerunObjectOnly(); }), this));
        return emptyState(glyphs::error(), t.searchPhotoTextUnavailable(), std::nullopt, actions);
      }
      case PhotoEmptyBody::issueFailed: {
        auto* retry = outlinedButton(
            t.retry(), controls.searchControlAction([this] { commands_.searchControls().retryPhotoSearch(); }), this);
        return emptyState(glyphs::error(), t.searchPhotoFailed(), std::nullopt, {retry});
      }
      case PhotoEmptyBody::nothing:
        return nullptr;
      case PhotoEmptyBody::nameNoMatches: {
        std::vector<QWidget*> actions;
        // Without input there is nothing to hand to a text search, so the button is left out, and
        // the title and hint below drop the reference to a query.
        if (!input.isEmpty()) {
          auto* text = textButton(t.textSearch(), controls.searchControlAction([this] {
            (void)commands_.searchControls().selectTextPhotoSearch(true);
          }),
                                  this);
          text->setObjectName(QStringLiteral("gallerySearchTryText"));
          text->setEnabled(!textBusy);
          actions.push_back(text);
        }
        return emptyState(magnifierGlyph(), input.isEmpty() ? t.searchNoResults() : t.searchNoResultsFor(input),
                          input.isEmpty() ? std::nullopt : std::optional<QString>(t.searchNoResultsHint()), actions);
      }
      case PhotoEmptyBody::descriptionIntro:
        return descriptionIntro();
      case PhotoEmptyBody::contentNoMatches: {
        auto* image = textButton(t.searchByImage(), startObject, this);
        image->setEnabled(!opening);
        // Names the last query and not the current input, because the missing results belong to
        // the query that ran.
        return emptyState(magnifierGlyph(), t.searchNoResultsFor(search.lastQuery()), t.searchSmartRetry(), {image});
      }
      case PhotoEmptyBody::objectNoMatches: {
        auto* adjust = outlinedButton(t.searchPhotoAdjustSelection(), reopenObject, this);
        adjust->setEnabled(!opening);
        auto* image = textButton(t.searchByImage(), startObject, this);
        image->setEnabled(!opening);
        return emptyState(magnifierGlyph(), t.visualSearchNoResults(), t.searchPhotoImageRetryHint(), {adjust, image});
      }
    }
    return nullptr;
  }

  QWidget* smartSearchOff() {
    const GallerySearch& search = commands_.search();
    const AppLocalizations& t = texts();
    const QString input = search.photoSearchInput();
    const bool content = search.contentResultsShown();
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    // The side margins of 24 are the 48 taken off the panel width further down when the label
    // heights are worked out. The two have to change together.
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addWidget(new VaultEmptyMark(magnifierGlyph(), true, false, inner), 0, Qt::AlignHCenter);
    const QString titleText =
        content ? t.visualSearchNoResults() : (input.isEmpty() ? t.searchNoResults() : t.searchNoResultsFor(input));
    auto* title = new QLabel(titleText, inner);
    const TextStyle brand = brandText(19, 0, 600);
    title->setFont(brand.font);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    QLabel* message = mutedLabel(content ? t.searchSmartRetry() : t.searchNoResultsHint(), 14, inner);
    message->setAlignment(Qt::AlignHCenter);
    column->addWidget(message);
    auto* panel = new VaultPanel(inner, std::nullopt, this);
    panel->setObjectName(QStringLiteral("gallerySearchSmartOff"));
    // Follows the level's width less 48, between 200 and 360: a level 800 wide gives 360, one 300
    // wide gives 252, and one 220 wide gives 200.
    const int panelWidth = std::clamp(commands_.level().width() - 48, 200, 360);
    panel->setFixedWidth(panelWidth);
    // Wrapped lines get the height they need at the panel's width.
    for (QLabel* label : {title, message}) label->setMinimumHeight(label->heightForWidth(panelWidth - 48));
    return panel;
  }

  QWidget* descriptionIntro() {
    GallerySearchControls& controls = commands_.searchControls();
    const AppLocalizations& t = texts();
    auto* intro = new QWidget(this);
    intro->setObjectName(QStringLiteral("gallerySearchIntro"));
    intro->setMaximumWidth(420);
    auto* column = new QVBoxLayout(intro);
    column->setSpacing(14);
    auto* mark = new QLabel(intro);
    QPixmap sparkle(QSize(40, 40) * devicePixelRatioF());
    sparkle.setDevicePixelRatio(devicePixelRatioF());
    sparkle.fill(Qt::transparent);
    {
      QPainter p(&sparkle);
      glyphs::sparkles().paint(p, QRectF(0, 0, 40, 40), P::brass());
    }
    mark->setPixmap(sparkle);
    column->addWidget(mark, 0, Qt::AlignHCenter);
    QLabel* text = mutedLabel(t.searchSmartIntro(), 14, intro);
    text->setAlignment(Qt::AlignHCenter);
    column->addWidget(text);
    auto* chips = new QWidget(intro);
    auto* wrap = new QHBoxLayout(chips);
    wrap->setContentsMargins(0, 0, 0, 0);
    wrap->setSpacing(8);
    // The stretches at both ends keep the example chips together in the middle of the row.
    wrap->addStretch(1);
    // The examples come as one translated string separated by commas. Blanks are trimmed and empty
    // entries skipped, so "beach, , dog" gives two chips.
    for (const QString& entry : t.searchExamples().split(QLatin1Char(','))) {
      const QString example = entry.trimmed();
      if (example.isEmpty()) continue;
      // The example is captured by value, since the click comes long after the loop variable is
      // gone.
      auto* chip = textButton(example, controls.searchControlAction([this, example] {
        commands_.searchControls().applySearchExample(example);
      }),
                              chips);
      chip->setObjectName(QStringLiteral("gallerySearchExample"));
      chip->setFillColor(P::slate2());
      chip->setRadius(9);
      chip->setLabelFont(kitFont(chips, 13, 500));
      chip->setPadding(QMargins(12, 6, 12, 6));
      wrap->addWidget(chip);
    }
    wrap->addStretch(1);
    column->addWidget(chips);
    return intro;
  }

  GalleryCommands& commands_;
  QVBoxLayout* layout_;
  QString shown_;
};

// ---- GallerySearchViews ------------------------------------------------------------------------

GallerySearchViews::GallerySearchViews(GalleryCommands& commands) : commands_(commands) {
  // Shared by the three listeners below. It ignores news after disposal and outside a search, and
  // asks the level to rebuild, so the views are refreshed by way of the level and not from inside
  // the notification.
  const auto follow = [this] {
    if (!disposed_ && !commands_.level().isDisposed() && commands_.search().searching()) commands_.level().rebuild();
  };
  subs_.push_back(textSearchStatus().listen([follow](const TextSearchPhase&) { follow(); }));
  subs_.push_back(textModelDownload().listen([follow](const TextModelDownload&) { follow(); }));
  subs_.push_back(visualIndexStatus().listen([follow](const VisualIndexStatus&) { follow(); }));
}

// Calling dispose() twice does no harm: the flag is set again and the list is already empty.
GallerySearchViews::~GallerySearchViews() { dispose(); }

void GallerySearchViews::dispose() {
  // Set before the subscriptions go, so a listener that still runs finds the flag and does
  // nothing.
  disposed_ = true;
  subs_.clear();
}

QWidget* GallerySearchViews::searchBar() {
  // Created at the first request, with the level as its Qt parent. The focus hook is installed in
  // the same step, and focusField() checks by itself whether the bar can still be used.
  if (!bar_ && !disposed_) {
    bar_ = new GallerySearchAppBar(commands_, &commands_.level());
    commands_.search().setFocusField([this] { focusField(); });
  }
  return bar_;
}

QWidget* GallerySearchViews::bodyHeader() {
  if (disposed_ || !commands_.search().searching()) return nullptr;
  if (!header_) header_ = new GallerySearchHeader(commands_, &commands_.level());
  // Null tells the caller that there is nothing to show above the results. The header itself is
  // kept, so a later call fills the same widget.
  return header_->sync() ? header_.data() : nullptr;
}

QWidget* GallerySearchViews::searchEmptyBody() {
  const GallerySearch& search = commands_.search();
  if (disposed_ || !search.searching()) return nullptr;
  // A Files search that ran and found nothing shows the level's own empty view.
  if (!search.photoSearchSession() && !search.searchDraftInterrupted() && !search.currentFileSearchFailure() &&
      !search.searchSourceEmpty())
    return nullptr;
  // Reached for a photo session, an interrupted draft, a failed Files search or an empty source.
  // In the last case the body can be blank, and it then covers the area with the background
  // colour.
  if (!empty_) empty_ = new GallerySearchEmptyBody(commands_, &commands_.level());
  empty_->sync();
  return empty_;
}

// Refreshes the bar alone; the header and the empty body are brought up to date when they are
// requested.
void GallerySearchViews::sync() {
  if (disposed_ || !commands_.search().searching()) return;
  if (bar_) bar_->sync();
}

void GallerySearchViews::focusField() {
  // The hook can be called after the search has ended or the views are disposed, and the focus
  // must not move then.
  if (disposed_ || !bar_ || !commands_.search().searching()) return;
  bar_->field()->setFocus(Qt::OtherFocusReason);
}

}  // namespace orlimar
