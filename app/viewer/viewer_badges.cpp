/*
 * Draws the motion-photo badge, places the retry card and works out where video controls lie.
 * ViewerRetryCard hands its fields to an inner feedback card and then runs place(), which takes
 * the space of the bars off its own rectangle and masks the widget to the card. A resize runs
 * place() again.
 */
#include "viewer/viewer_badges.h"

#include "l10n/texts.h"
#include "shell/feedback/action_feedback.h"
#include "shell/kit/theme.h"
#include "viewer/viewer_glyphs.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

constexpr int kBarHeight = 84;

QFont badgeFont() {
  QFont font(QStringLiteral("GeistMono"));
  font.setPointSizeF(9);
  font.setBold(true);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  return font;
}

const QString& liveText() {
  static const QString text = QStringLiteral("LIVE");  // the same in every language
  return text;
}

}  // namespace

ViewerLiveBadge::ViewerLiveBadge(bool labeled, QWidget* parent) : QWidget(parent), labeled_(labeled) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  resize(sizeHint());
}

QSize ViewerLiveBadge::sizeHint() const {
  if (!labeled_) return {18, 18};
  const int text = QFontMetrics(badgeFont()).horizontalAdvance(liveText());
  // Padding 8, icon 12, gap 3, the text, padding 8. paintEvent() starts the text at the same 8 +
  // 12 + 3 = 23, so both must change together.
  return {8 + 12 + 3 + text + 8, 20};
}

void ViewerLiveBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!labeled_) {
    // The dark copy is offset by 1 and 1.5 px and painted first, so the white icon lies over it.
    viewerGlyphs::live().paint(p, QRectF(3, 3.5, 14, 14), QColor(0, 0, 0, 90));
    viewerGlyphs::live().paint(p, QRectF(2, 2, 14, 14), Qt::white);
    return;
  }
  QPainterPath pill;
  pill.addRoundedRect(QRectF(rect()), 10, 10);
  p.fillPath(pill, QColor(0, 0, 0, 153));
  viewerGlyphs::live().paint(p, QRectF(8, (height() - 12) / 2.0, 12, 12), Qt::white);
  p.setFont(badgeFont());
  p.setPen(Qt::white);
  p.drawText(QRect(8 + 12 + 3, 0, width() - 23, height()), Qt::AlignVCenter | Qt::AlignLeft, liveText());
}

QMargins viewerRetryCardSpace(bool chromeVisible, double headerHeight, double bottomInset, QMargins safeArea) {
  if (!chromeVisible) return {0, 0, 0, safeArea.bottom()};
  const double top = headerHeight > 0 ? headerHeight : safeArea.top() + 72.0;
  return {0, int(std::ceil(top)), 0, int(std::ceil(bottomInset))};
}

ViewerRetryCard::ViewerRetryCard(Fields fields, QWidget* parent)
    : QWidget(parent), fields_(std::move(fields)), card_(new VaultFeedbackCard({}, this)) {
  setFields(fields_);
}

void ViewerRetryCard::setFields(Fields fields) {
  fields_ = std::move(fields);
  card_->setFields({.message = fields_.message,
                    .actionLabel = texts().retry(),
                    .onAction = fields_.onRetry,
                    .busy = fields_.retrying,
                    .tone = fields_.tone});
  place();
}

void ViewerRetryCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void ViewerRetryCard::place() {
  const QRect space =
      rect()
          .marginsRemoved(viewerRetryCardSpace(fields_.chromeVisible, fields_.headerHeight, fields_.bottomInset, {}))
          .adjusted(16, 16, -16, -16);
  // The outer max keeps the width from going negative when the margins exceed a small page. 1000
  // px of space gives 380, 300 gives 300.
  const int w = std::max(0, std::min(kMaxWidth, space.width()));
  const int h = std::min(card_->heightForWidth(w), std::max(0, space.height()));
  int x = space.left() + (space.width() - w) / 2;
  int y = space.top() + (space.height() - h) / 2;
  // x and y start centred, so an axis without a flag stays in the middle. QRect's bottom() and
  // right() lie one short of the edge, hence the + 1.
  if (fields_.alignment & Qt::AlignBottom) y = space.bottom() + 1 - h;
  if (fields_.alignment & Qt::AlignTop) y = space.top();
  if (fields_.alignment & Qt::AlignLeft) x = space.left();
  if (fields_.alignment & Qt::AlignRight) x = space.right() + 1 - w;
  card_->setGeometry(x, y, w, h);
  // Only the card takes clicks; around it they reach the page.
  setMask(card_->geometry());
}

QRect viewerVideoControlLayer(const QRect& area, double bottomInset, bool fullScreen) {
  const int below = fullScreen ? 0 : int(std::ceil(std::max(0.0, bottomInset)));
  const int bottom = area.bottom() + 1 - below;
  // An 800x600 area at the origin with an inset of 60.5 gives bottom 539 and height 539. In a 100
  // px high area with an inset of 20 the minimum wins, and the layer starts at 80 - 168 = -88,
  // above the area.
  const int height = std::max(2 * kBarHeight, std::min(area.height(), bottom - area.top()));
  return QRect(area.left(), bottom - height, area.width(), height);
}

}  // namespace orlimar
