/*
 * Draws the rows of a list view through a delegate and turns mouse and key events on it into
 * callbacks. Painting, measuring, hit-testing and tooltips go through the same rowData() and
 * layoutRow(), so what is drawn and what can be clicked agree. Events reach eventFilter(), which
 * hands them to a handler; a press records its part and row, moves may turn it into a swipe, and
 * the release either settles the swipe or becomes a click. The swipe state names its row by id,
 * and paneOffset() turns it into the shift that drawing and hit-testing apply.
 */
#include "password/password_list_rows.h"

#include "l10n/app_localizations.h"
#include "password/password_glyphs.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace orlimar {
namespace {

using kitpaint::over;
using kitpaint::withOpacity;

constexpr int kPadX = 14;
constexpr int kPadY = 6;
constexpr int kMinHeight = 68;
constexpr int kAvatar = 40;
constexpr int kGap = 16;
constexpr int kButton = 36;
constexpr int kBadgeGapX = 6;
constexpr int kBadgeGapY = 4;
// A sideways drag has to exceed this many pixels before it becomes a swipe; up to that point the
// press can still end as a click.
constexpr int kSwipeSlop = 8;
// A swipe released faster than this (pixels per second) goes the way it moved.
constexpr double kFlingVelocity = 240;
const QColor kDangerRed = QColor::fromRgb(0xFFCB3A3A);

bool isDark() { return P::brightness() == Brightness::dark; }

// The fonts of a row and their metrics, made once per text scale (the list
// measures thousands of rows).
struct RowFonts {
  // The scale the set was made for; rowFonts() compares it with the current one. The fonts stay
  // declared before their metrics, because members are initialised in declaration order and each
  // metrics object is built from its font.
  double scale;
  QFont title = baseFont(14, 500);
  QFont badge = baseFont(11, 400);
  QFont warning = baseFont(11, 600);
  QFontMetrics titleMetrics{title};
  QFontMetrics badgeMetrics{badge};
  QFontMetrics warningMetrics{warning};
};

// Keeps one cached set and rebuilds it in place when the text scale has changed. The returned
// reference points into that cache, so fetch it again instead of holding it across a scale change.
const RowFonts& rowFonts() {
  static std::optional<RowFonts> fonts;
  if (!fonts || fonts->scale != fontScale()) fonts.emplace(RowFonts{fontScale()});
  return *fonts;
}

const QFont& titleFont() { return rowFonts().title; }
const QFont& badgeFont(bool warning) { return warning ? rowFonts().warning : rowFonts().badge; }
const QFontMetrics& badgeMetrics(bool warning) { return warning ? rowFonts().warningMetrics : rowFonts().badgeMetrics; }

// A warning badge takes the danger colours, a bolder font and an icon; a plain one shows a tag.
struct Badge {
  QString text;
  bool warning = false;
};

struct RowData {
  QString id;
  QString title;
  QString kind;
  bool favorite = false;
  std::vector<Badge> badges;
};

// Reads the model roles into a plain struct. The badge order is fixed here, weak, then reused,
// then the tags in model order, and the rectangles from placeBadges() are matched to it by
// position, so both lists must keep the same order.
RowData rowData(const QModelIndex& index) {
  const auto& texts = AppLocalizations::current();
  RowData row;
  row.id = index.data(kPasswordRowIdRole).toString();
  row.title = index.data(kPasswordRowTitleRole).toString();
  row.kind = index.data(kPasswordRowKindRole).toString();
  row.favorite = index.data(kPasswordRowFavoriteRole).toBool();
  if (index.data(kPasswordRowWeakRole).toBool()) row.badges.push_back({texts.weakPassword(), true});
  if (index.data(kPasswordRowReusedRole).toBool()) row.badges.push_back({texts.reusedPassword(), true});
  for (const QString& tag : index.data(kPasswordRowTagsRole).toStringList()) row.badges.push_back({tag, false});
  return row;
}

// The warning font's height serves both kinds of badge, so that lines mixing them stay even.
int badgeHeight() { return badgeMetrics(true).height() + 4; }

// Adds 8 pixels of padding on each side, 14 for a warning's icon and one spare pixel, and caps the
// sum at room. A text 50 pixels wide gives 67 for a tag and 81 for a warning. These amounts must
// match the insets in paintBadge(), or texts that fit would be elided.
int badgeWidth(const Badge& badge, int room) {
  const QFontMetrics& metrics = badgeMetrics(badge.warning);
  const int icon = badge.warning ? 14 : 0;
  return std::min(room, metrics.horizontalAdvance(badge.text) + 16 + icon + 1);
}

// The badges wrapped into a width starting at origin; answers their height.
int placeBadges(const std::vector<Badge>& badges, QPoint origin, int width, std::vector<QRect>* out) {
  // No badges take no height, which layoutRow() uses to leave out the gap under the title as well.
  if (badges.empty()) return 0;
  const int h = badgeHeight();
  int x = 0;
  int y = 0;
  for (const Badge& badge : badges) {
    const int w = badgeWidth(badge, width);
    // The test for x > 0 keeps the first badge of a line where it is, so no empty line arises. In
    // a width of 187, badges of 100 and 90 pixels wrap: the second would start at 106 and end at
    // 196, so it moves to the next line.
    if (x > 0 && x + w > width) {
      x = 0;
      y += h + kBadgeGapY;
    }
    // With a null out the call just measures, which layoutRow() needs before it knows where the
    // title goes.
    if (out) out->push_back(QRect(origin + QPoint(x, y), QSize(w, h)));
    x += w + kBadgeGapX;
  }
  return y + h;
}

struct RowLayout {
  QRect avatar;
  QRect title;
  QRect favorite;
  QRect more;
  std::vector<QRect> badges;
  int height = kMinHeight;
};

// Computes the parts of a row from the left, top and width of rect and ignores its height, so
// sizeHint() can pass a height of zero and read the result from l.height. The rectangles are those
// of an unswiped row; callers apply the swipe offset themselves.
RowLayout layoutRow(const RowData& row, const QRect& rect) {
  RowLayout l;
  const int titleHeight = rowFonts().titleMetrics.height();
  const bool below = PasswordRows::badgesBelow(rect.width()) && !row.badges.empty();
  // QRect::right() is the last pixel inside the rectangle, hence the + 1 where l.more is placed.
  // For a row 360 wide at x 0, right is 345, the more button covers 310 to 345 and the star 274 to
  // 309.
  const int right = rect.right() - kPadX;
  const int columnX = rect.left() + kPadX + kAvatar + kGap;
  // What is left between the avatar and the two buttons, but at least 20 pixels. The 360 pixel row
  // gives 345 - 72 - 16 - 70 = 187.
  const int columnW = std::max(20, right - 2 * kButton - kGap - columnX);
  // Badges that go below the row do not count towards the column, so the title is then centred
  // alone beside the avatar.
  const int badgesH = below ? 0 : placeBadges(row.badges, {}, columnW, nullptr);
  const int columnH = titleHeight + (badgesH > 0 ? kBadgeGapY + badgesH : 0);
  // The upper part is at least 68 - 12 = 56 pixels high and grows when the title with its wrapped
  // badges needs more. The avatar, the column and the buttons are centred on its middle.
  const int topH = std::max(kMinHeight - 2 * kPadY, std::max(kAvatar, columnH));
  const int top = rect.top() + kPadY;
  const int mid = top + topH / 2;
  l.avatar = QRect(rect.left() + kPadX, mid - kAvatar / 2, kAvatar, kAvatar);
  l.title = QRect(columnX, mid - columnH / 2, columnW, titleHeight);
  l.more = QRect(right - kButton + 1, mid - kButton / 2, kButton, kButton);
  l.favorite = l.more.translated(-kButton, 0);
  int height = kPadY + topH + kPadY;
  if (below) {
    // The lower badges start at the avatar's left edge and use the full width between the
    // paddings. The upper part's bottom padding ends up beneath them, so the height grows by just
    // the gap and the badge lines.
    const int belowH = placeBadges(row.badges, QPoint(rect.left() + kPadX, top + topH + kBadgeGapY),
                                   rect.width() - 2 * kPadX, &l.badges);
    height += kBadgeGapY + belowH;
  } else {
    placeBadges(row.badges, QPoint(columnX, l.title.bottom() + 1 + kBadgeGapY), columnW, &l.badges);
  }
  l.height = std::max(kMinHeight, height);
  return l;
}

void paintGlyph(QPainter& painter, const VaultGlyph& glyph, const QRect& box, int size, const QColor& color) {
  // QRect::center() is a whole pixel, so half a pixel is added to aim at that pixel's middle. A
  // box from 14 to 53 has its center at 33, and a glyph of size 20 then spans 23.5 to 43.5.
  const QRectF target(box.center().x() - size / 2.0 + 0.5, box.center().y() - size / 2.0 + 0.5, size, size);
  glyph.paint(painter, target, color);
}

VaultGlyph kindGlyph(const QString& kind) {
  if (kind == u"note") return glyphs::document();
  if (kind == u"card") return password_glyphs::card();
  // Kinds without a glyph of their own, "login" among them, get the padlock.
  return glyphs::padlock();
}

QString moreTooltip(const QString& title) {
  // The text is looked up in the translation context QPlatformTheme; when no installed translator
  // knows it, translate() returns the English source text.
  return QCoreApplication::translate("QPlatformTheme", "Show menu") + QStringLiteral(": ") + title;
}

}  // namespace

// Hashes the trimmed title and uses the remainder by 360 as the hue, with lightness chosen for the
// theme. "ab" gives 97 * 31 + 98 = 3105, which is hue 225. Outer spaces do not change the colour,
// while upper and lower case do, and a blank title counts as "?".
QColor avatarColor(const QString& title, bool dark) {
  QString text = title.trimmed();
  if (text.isEmpty()) text = QStringLiteral("?");
  quint64 h = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text.at(i).unicode();
    // A surrogate pair is hashed as one code point, and the extra step skips its second half. A
    // surrogate without its partner is hashed as it stands.
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
      ++i;
    }
    // The remainder keeps h below 2^31 after each step, so the multiplication cannot overflow 64
    // bits however long the title is.
    h = (h * 31 + c) % (quint64(1) << 31);
  }
  return QColor::fromHslF(static_cast<float>(h % 360) / 360.0f, 0.32f, dark ? 0.70f : 0.36f);
}

class PasswordRows::Delegate final : public QStyledItemDelegate {
 public:
  // The rows object becomes the parent and thereby owns the delegate, since a view does not take
  // ownership of one. The constructor runs while PasswordRows is still being built, so it may
  // store the pointer but not use it.
  Delegate(PasswordRows* rows) : QStyledItemDelegate(rows), rows_(rows) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const int width = rowWidth();
    return QSize(width, layoutRow(rowData(index), QRect(0, 0, width, 0)).height);
  }

  // The width rows are measured with, never below 120. Half of it is the full extent of the swipe
  // pane, in paneOffset() as well as during a drag.
  int rowWidth() const {
    const QListView* list = rows_->list_;
    return std::max(120, list->viewport()->width() - 2 * list->spacing());
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const RowData row = rowData(index);
    const QRect rect = option.rect;
    const int offset = rows_->paneOffset(row.id);
    const bool busy = rows_->busy();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Clipping to the row keeps the shifted panel from painting beyond the row's left edge during
    // a swipe.
    painter->setClipRect(rect);
    // The pane is painted before the translation because it stays at the right edge while the
    // panel slides left and uncovers it.
    if (offset > 0) paintPane(*painter, rect, offset);
    painter->translate(-offset, 0);

    // The panel.
    const QRectF panel = QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = P::slate();
    if (option.state & QStyle::State_Selected)
      fill = over(P::selection(), fill);
    else if (option.state & QStyle::State_MouseOver)
      fill = over(withOpacity(P::text(), 0.04), fill);
    painter->setPen(QPen((option.state & QStyle::State_HasFocus) ? P::brass() : P::surfaceEdge(),
                         (option.state & QStyle::State_HasFocus) ? 1.5 : 0.7));
    painter->setBrush(fill);
    painter->drawRoundedRect(panel, 14, 14);

    const RowLayout l = layoutRow(row, rect);
    // The avatar.
    const QColor tint = avatarColor(row.title, isDark());
    painter->setPen(QPen(withOpacity(tint, 0.16), 0.7));
    painter->setBrush(withOpacity(tint, 0.12));
    painter->drawRoundedRect(QRectF(l.avatar), 11, 11);
    paintGlyph(*painter, kindGlyph(row.kind), l.avatar, 20, tint);

    // The title and the badges.
    painter->setFont(titleFont());
    painter->setPen(P::text());
    painter->drawText(l.title, Qt::AlignLeft | Qt::AlignVCenter,
                      rowFonts().titleMetrics.elidedText(row.title, Qt::ElideRight, l.title.width()));
    for (size_t i = 0; i < l.badges.size() && i < row.badges.size(); ++i)
      paintBadge(*painter, row.badges[i], l.badges[i]);

    // The star and the more button.
    const bool hoverRow = rows_->hoverIndex_ == index;
    // Draws a button's glyph, with a round highlight under the hovered one. While busy the
    // highlight is left out and the glyph fades, matching click(), which then ignores both
    // buttons.
    const auto button = [&](const QRect& box, const VaultGlyph& glyph, const QColor& color, Part part) {
      if (!busy && hoverRow && rows_->hoverPart_ == part) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(withOpacity(P::text(), 0.08));
        painter->drawEllipse(QRectF(box).adjusted(2, 2, -2, -2));
      }
      paintGlyph(*painter, glyph, box, 20, busy ? withOpacity(color, 0.38) : color);
    };
    button(l.favorite, password_glyphs::star(row.favorite), row.favorite ? P::brass() : P::mist(), Part::favorite);
    button(l.more, password_glyphs::more(), P::mist(), Part::more);
    painter->restore();
  }

  static void paintBadge(QPainter& painter, const Badge& badge, const QRect& box) {
    const QFont& font = badgeFont(badge.warning);
    painter.setFont(font);
    const QRectF shape = QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5);
    QRect text = box.adjusted(8, 0, -8, 0);
    if (badge.warning) {
      const QColor warn = P::danger();
      painter.setPen(Qt::NoPen);
      painter.setBrush(withOpacity(warn, 0.14));
      painter.drawRoundedRect(shape, 8, 8);
      glyphs::warning().paint(painter, QRectF(text.left(), box.center().y() - 5.5, 11, 11), warn);
      // Makes room for the 11 pixel icon and a gap of 3; badgeWidth() reserves the same 14 pixels.
      text.setLeft(text.left() + 14);
      painter.setPen(warn);
    } else {
      painter.setPen(QPen(P::surfaceEdge(), 0.7));
      painter.setBrush(P::slate2());
      painter.drawRoundedRect(shape, 8, 8);
      painter.setPen(P::mist());
    }
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                     badgeMetrics(badge.warning).elidedText(badge.text, Qt::ElideRight, text.width()));
  }

  static void paintPane(QPainter& painter, const QRect& rect, int offset) {
    const auto& texts = AppLocalizations::current();
    // The pane covers the last offset pixels of the row and grows with the drag. Its split must
    // stay the same as in partRect(), or clicks would land on the wrong action.
    const QRect pane(rect.right() + 1 - offset, rect.top(), offset, rect.height());
    const QRect tags(pane.left(), pane.top(), pane.width() / 2, pane.height());
    // The second action takes the remainder, so an odd width leaves no gap: 181 pixels split into
    // 90 and 91.
    const QRect remove(tags.right() + 1, pane.top(), pane.width() - tags.width(), pane.height());
    const auto action = [&painter](const QRect& box, const QColor& fill, const QColor& ink, const VaultGlyph& glyph,
                                   const QString& label) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(fill);
      painter.drawRoundedRect(QRectF(box).adjusted(2, 0.5, -0.5, -0.5), 14, 14);
      const QFont font = baseFont(12, 600);
      const int textH = QFontMetrics(font).height();
      // Icon, a gap of 4 and the label are centred as one block. The label starts at icon.bottom()
      // + 5 because bottom() is the icon's last pixel row.
      const QRect icon(box.center().x() - 10, box.center().y() - (20 + 4 + textH) / 2, 20, 20);
      glyph.paint(painter, QRectF(icon), ink);
      painter.setFont(font);
      painter.setPen(ink);
      const QRect text(box.left() + 4, icon.bottom() + 5, box.width() - 8, textH);
      painter.drawText(text, Qt::AlignCenter, QFontMetrics(font).elidedText(label, Qt::ElideRight, text.width()));
    };
    action(tags, P::slate2(), P::text(), password_glyphs::tag(), texts.editTags());
    action(remove, kDangerRed, fillForeground(kDangerRed), glyphs::trash(), texts.delete_());
  }

 private:
  PasswordRows* rows_;
};

PasswordRows::PasswordRows(QListView* list, Actions actions)
    : QObject(list), list_(list), actions_(std::move(actions)), delegate_(new Delegate(this)) {
  list_->setItemDelegate(delegate_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->viewport()->setAutoFillBackground(false);
  // Heights differ with the number of badges and how they wrap, so the view must ask for the size
  // of each row.
  list_->setUniformItemSizes(false);
  list_->setWordWrap(true);  // a new width lays the rows out again (badges wrap)
  // Batched mode lays the rows out in portions of 200 while events are processed in between, so a
  // long list does not block the window.
  list_->setLayoutMode(QListView::Batched);
  list_->setBatchSize(200);
  // Without tracking, moves arrive only while a button is held, and hovering would go unnoticed.
  list_->setMouseTracking(true);
  list_->viewport()->setMouseTracking(true);
  viewport_ = list_->viewport();
  viewport_->installEventFilter(this);
  list_->installEventFilter(this);
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { resetSwipe(); });
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // A row that becomes current is kept clear of the window's bottom chrome,
  // once the list has scrolled it into view itself.
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
    // A persistent index follows its row if the model changes before the timer runs, and becomes
    // invalid if the row is removed.
    const QPersistentModelIndex index = current;
    QTimer::singleShot(0, this, [this, index] { keepClearOfBottomChrome(index); });
  });
}

PasswordRows::~PasswordRows() = default;

void PasswordRows::keepClearOfBottomChrome(const QModelIndex& index) {
  // Several quick changes queue several calls; those whose row is no longer current do nothing.
  if (!index.isValid() || index != list_->currentIndex()) return;
  const int inset = std::max(0, bottomChromeInset());
  const QRect row = list_->visualRect(index);
  const int viewport = list_->viewport()->height();
  // A row taller than the room left shows its top.
  if (row.height() > viewport - inset) {
    if (row.top() != 0) list_->scrollTo(index, QAbstractItemView::PositionAtTop);
    return;
  }
  if (inset == 0) return;
  // How far the row reaches into the covered strip. With a viewport of 600, an inset of 80 and a
  // row bottom of 550, the list scrolls by 551 - 520 = 31 pixels.
  const int over = row.bottom() + 1 - (viewport - inset);
  if (over > 0) list_->verticalScrollBar()->setValue(list_->verticalScrollBar()->value() + over);
}

// A tag badge under pos shows its text; a warning badge shows nothing of its own.
std::optional<QString> PasswordRows::badgeTip(const QModelIndex& index, QPoint pos) const {
  const RowData row = rowData(index);
  const int offset = paneOffset(row.id);
  const RowLayout layout = layoutRow(row, list_->visualRect(index));
  for (size_t i = 0; i < layout.badges.size() && i < row.badges.size(); ++i)
    if (layout.badges[i].translated(-offset, 0).contains(pos))
      return row.badges[i].warning ? QString() : row.badges[i].text;
  // No badge under the point, so showTip() falls back to the title. A warning badge returns an
  // empty string instead, which hides the tooltip.
  return std::nullopt;
}

QString PasswordRows::idAt(const QModelIndex& index) const { return index.data(kPasswordRowIdRole).toString(); }

QRect PasswordRows::partRect(const QModelIndex& index, Part part) const {
  if (!index.isValid()) return {};
  const QRect rect = list_->visualRect(index);
  const RowData row = rowData(index);
  const int offset = paneOffset(row.id);
  // The pane stays within the row's own rectangle, while the row and its buttons are reported
  // shifted by the offset, just as paint() draws them.
  const QRect pane(rect.right() + 1 - offset, rect.top(), offset, rect.height());
  switch (part) {
    case Part::none:
      return {};
    case Part::row:
      return rect.translated(-offset, 0);
    case Part::favorite:
      return layoutRow(row, rect).favorite.translated(-offset, 0);
    case Part::more:
      return layoutRow(row, rect).more.translated(-offset, 0);
    case Part::paneTags:
      return offset > 0 ? QRect(pane.left(), pane.top(), pane.width() / 2, pane.height()) : QRect();
    case Part::paneDelete:
      return offset > 0
                 ? QRect(pane.left() + pane.width() / 2, pane.top(), pane.width() - pane.width() / 2, pane.height())
                 : QRect();
  }
  return {};
}

PasswordRows::Part PasswordRows::partAt(QPoint pos, QModelIndex* out) const {
  const QModelIndex index = list_->indexAt(pos);
  if (out) *out = index;
  if (!index.isValid()) return Part::none;
  // The specific parts are tried first; whatever else lies inside the row counts as the row
  // itself. Pane parts are empty rectangles while the pane is closed and so match nothing.
  for (Part part : {Part::paneTags, Part::paneDelete, Part::favorite, Part::more})
    if (partRect(index, part).contains(pos)) return part;
  return list_->visualRect(index).contains(pos) ? Part::row : Part::none;
}

// Reports a settled pane only; during a drag there is none, so a press is not judged against a
// half-open one.
std::optional<QString> PasswordRows::openPane() const {
  if (swipeId_.isEmpty() || swiping_) return std::nullopt;
  return swipeId_;
}

// An open pane takes half the row, also after the list changed its width.
int PasswordRows::paneOffset(const QString& id) const {
  // An empty swipeId_ means no pane, so a row without an id must not match it.
  if (id.isEmpty() || id != swipeId_) return 0;
  return swiping_ ? swipeOffset_ : delegate_->rowWidth() / 2;
}

void PasswordRows::resetSwipe() {
  // The early return keeps the frequent calls from scrolling from repainting the list when no
  // swipe exists.
  if (swipeId_.isEmpty() && !swiping_) return;
  swipeId_.clear();
  swipeOffset_ = 0;
  swiping_ = false;
  list_->viewport()->update();
}

// Decides how a drag ends, with velocity and distance positive to the right. A fling beats the
// position; otherwise the pane opens past its half. With a full width of 180, a slow release at
// 100 opens it, one at 80 closes it, and a velocity of -300 opens it even at 20.
void PasswordRows::settleSwipe(double velocity, double distance) {
  const int full = delegate_->rowWidth() / 2;
  // Leaving this way requires that the drag began with a closed pane and ended with nothing
  // uncovered. In a list 400 wide, a slow drag of 110 pixels to the right is enough unless it was
  // moving back at the release.
  if (swipeStart_ == 0 && swipeOffset_ == 0 && actions_.swipedToEnd &&
      (velocity > kFlingVelocity || (distance > list_->width() / 4.0 && velocity >= 0))) {
    // The swipe is cleared before the callback, so the callback finds no row shifted.
    resetSwipe();
    actions_.swipedToEnd();
    return;
  }
  bool open;
  if (velocity < -kFlingVelocity)
    open = true;  // flung towards the start edge
  else if (velocity > kFlingVelocity)
    open = false;
  else
    open = swipeOffset_ > full / 2;
  // The id is kept when the pane stays open; from here on paneOffset() answers half the row width
  // instead of the dragged offset.
  swiping_ = false;
  if (!open) {
    swipeId_.clear();
    swipeOffset_ = 0;
  }
  list_->viewport()->update();
}

bool PasswordRows::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_) return event->type() == QEvent::KeyPress && listKey(*static_cast<QKeyEvent*>(event));
  if (watched != viewport_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      return mousePress(*static_cast<QMouseEvent*>(event));
    case QEvent::MouseMove:
      return mouseMove(*static_cast<QMouseEvent*>(event));
    case QEvent::MouseButtonRelease:
      return mouseRelease(*static_cast<QMouseEvent*>(event));
    case QEvent::MouseButtonDblClick:
      // The first click opened the row already.
      return true;
    case QEvent::Leave:
      if (hoverPart_ != Part::none) {
        hoverPart_ = Part::none;
        hoverIndex_ = QPersistentModelIndex();
        list_->viewport()->update();
      }
      return false;
    case QEvent::ToolTip:
      return showTip(*static_cast<QHelpEvent*>(event));
    default:
      return false;
  }
}

// Enter opens the current row; the menu key and Shift+F10 press its more button.
bool PasswordRows::listKey(const QKeyEvent& key) {
  const bool enter = key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter;
  if (enter && key.modifiers() == Qt::NoModifier && list_->currentIndex().isValid()) {
    // The key is consumed even while busy, so the list does not act on it instead.
    if (!busy() && actions_.open) actions_.open(idAt(list_->currentIndex()));
    return true;
  }
  // The menu key and Shift+F10 press the current row's more button.
  const bool menuKey = (key.key() == Qt::Key_Menu && key.modifiers() == Qt::NoModifier) ||
                       (key.key() == Qt::Key_F10 && key.modifiers() == Qt::ShiftModifier);
  if (menuKey && list_->currentIndex().isValid()) {
    const QModelIndex index = list_->currentIndex();
    if (!busy() && !key.isAutoRepeat() && actions_.menu) {
      // Scrolling comes first, because the menu is anchored to the button's place on screen. A
      // held key opens the menu once, as repeats are swallowed.
      list_->scrollTo(index);
      const QRect box = partRect(index, Part::more);
      actions_.menu(idAt(index), QRect(list_->viewport()->mapToGlobal(box.topLeft()), box.size()), std::nullopt);
    }
    return true;
  }
  return false;
}

bool PasswordRows::mousePress(const QMouseEvent& mouse) {
  QModelIndex index;
  const Part part = partAt(mouse.position().toPoint(), &index);
  const auto pane = openPane();
  // A press beside the open pane only closes it.
  if (pane && !(idAt(index) == *pane && (part == Part::paneTags || part == Part::paneDelete))) {
    resetSwipe();
    pressed_ = false;
    pressPart_ = Part::none;
    return true;
  }
  if (mouse.button() != Qt::LeftButton) return false;
  pressed_ = true;
  pressIndex_ = index;
  pressPart_ = part;
  swiping_ = false;
  velocity_ = 0;
  lastDx_ = 0;
  lastMoveMs_ = static_cast<qint64>(mouse.timestamp());
  longPress_.begin(mouse.globalPosition().toPoint());
  if (part == Part::row) {
    // The held index survives model changes during the wait. The first callback requires that the
    // same row is still pressed and not being swiped; the second checks again that the row exists
    // before it asks for the menu.
    QPersistentModelIndex held = index;
    longPress_.arm([this, held] { return pressed_ && !swiping_ && pressIndex_ == held; },
                   [this, held] {
                     if (busy() || !held.isValid() || !actions_.menu) return;
                     actions_.menu(idAt(held), std::nullopt, std::nullopt);
                   });
    swipeStart_ = paneOffset(idAt(index));
    return false;  // the list still makes the row current
  }
  // Presses on the buttons and on the pane are kept from the list, so they do not change the
  // current row.
  return part != Part::none;
}

// Hover outside a press; a horizontal drag of a row swipes its pane open.
bool PasswordRows::mouseMove(const QMouseEvent& mouse) {
  const QPoint pos = mouse.position().toPoint();
  if (!pressed_) {
    QModelIndex index;
    const Part part = partAt(pos, &index);
    if (part != hoverPart_ || hoverIndex_ != index) {
      hoverPart_ = part;
      hoverIndex_ = index;
      list_->viewport()->update();
    }
    return false;
  }
  longPress_.move(mouse.globalPosition().toPoint());
  // A press that began on a button never turns into a swipe, and its moves are kept from the list.
  if (pressPart_ != Part::row || !pressIndex_.isValid()) return pressPart_ != Part::none;
  const QPoint start = list_->viewport()->mapFromGlobal(longPress_.origin());
  const double dx = pos.x() - start.x();
  const double dy = pos.y() - start.y();
  if (!swiping_) {
    // The drag must be wider than the slop and more sideways than vertical: 9 across and 3 down
    // starts a swipe, 9 across and 12 down does not. Once the long press has fired, no swipe
    // starts.
    if (std::abs(dx) <= kSwipeSlop || std::abs(dx) <= std::abs(dy) || longPress_.fired()) return false;
    swiping_ = true;
    // A swipe on another row takes over the single swipe state and starts from a closed pane.
    if (swipeId_ != idAt(pressIndex_)) {
      swipeId_ = idAt(pressIndex_);
      swipeStart_ = 0;
    }
  }
  const qint64 now = static_cast<qint64>(mouse.timestamp());
  // The speed of the latest step, in pixels per second: going from -20 to -26 within 10 ms gives
  // -600. Two events with the same timestamp keep the previous value, which avoids dividing by
  // zero.
  if (now > lastMoveMs_) velocity_ = (dx - lastDx_) * 1000.0 / double(now - lastMoveMs_);
  lastMoveMs_ = now;
  lastDx_ = dx;
  const int full = delegate_->rowWidth() / 2;
  // Dragging left makes dx negative and so uncovers the pane: from 0, a dx of -50 gives 50. The
  // offset stays between closed and half the row.
  swipeOffset_ = std::clamp(static_cast<int>(swipeStart_ - dx), 0, full);
  list_->viewport()->update();
  return true;
}

bool PasswordRows::mouseRelease(const QMouseEvent& mouse) {
  if (!pressed_ || mouse.button() != Qt::LeftButton) return false;
  pressed_ = false;
  // The long press is ended before the branches below, so it is finished on a swipe as well as on
  // a click.
  const bool longPressed = longPress_.end();
  // The list sees the release of a row (it ends its own press there).
  if (swiping_) {
    settleSwipe(velocity_, lastDx_);
    return false;
  }
  if (longPressed) return false;
  QModelIndex index;
  const Part part = partAt(mouse.position().toPoint(), &index);
  const Part pressed = pressPart_;
  pressPart_ = Part::none;
  // Releasing on another part or row clicks nothing. A release that began on a row is still passed
  // on, because the list saw its press.
  if (part != pressed || index != pressIndex_ || !index.isValid()) return pressed != Part::row;
  return click(index, part);
}

// A press and release on the same part of the same row.
bool PasswordRows::click(const QModelIndex& index, Part part) {
  // The id is copied before an action runs, since an action may change the model the index belongs
  // to.
  const QString id = idAt(index);
  switch (part) {
    case Part::row:
      if (!busy() && actions_.open) actions_.open(id);
      return false;
    case Part::favorite:
      if (!busy() && actions_.toggleFavorite) actions_.toggleFavorite(id);
      return true;
    case Part::more:
      if (!busy() && actions_.menu) {
        const QRect box = partRect(index, Part::more);
        actions_.menu(id, QRect(list_->viewport()->mapToGlobal(box.topLeft()), box.size()), std::nullopt);
      }
      return true;
    case Part::paneTags:
      // The pane is closed before the action starts, so the row is back in place by then.
      resetSwipe();
      if (actions_.editTags) actions_.editTags(id);
      return true;
    case Part::paneDelete:
      resetSwipe();
      if (actions_.remove) actions_.remove(id);
      return true;
    case Part::none:
      return false;
  }
  return true;
}

bool PasswordRows::showTip(const QHelpEvent& help) {
  QModelIndex index;
  const Part part = partAt(help.pos(), &index);
  const auto& texts = AppLocalizations::current();
  const QString title = index.data(kPasswordRowTitleRole).toString();
  QString tip;
  switch (part) {
    case Part::favorite:
      tip = texts.favorite();
      break;
    case Part::more:
      tip = moreTooltip(title);
      break;
    case Part::paneTags:
      tip = texts.editTags();
      break;
    case Part::paneDelete:
      tip = texts.delete_();
      break;
    case Part::row:
      tip = badgeTip(index, help.pos()).value_or(title);
      break;
    case Part::none:
      break;
  }
  if (tip.isEmpty())
    QToolTip::hideText();
  else
    QToolTip::showText(help.globalPos(), tip, list_->viewport(), partRect(index, part));
  // Consumed even without a tip, so the view does not show one of its own.
  return true;
}

}  // namespace orlimar
