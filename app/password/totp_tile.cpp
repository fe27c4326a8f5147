/*
 * Shows a one-time code that keeps itself current while the tile is visible. A one-second timer
 * calls refresh, which reads the engine clock, recomputes the code only when the period's counter
 * has changed, and passes the seconds left to the ring on each call. Showing the tile refreshes it
 * before the timer starts, and hiding it cancels the timer. The code's font is fitted again
 * whenever the text, the tile's size or the theme styling changes. A click on the copy button only
 * calls the owner's callback.
 */
#include "password/totp_tile.h"

#include "l10n/app_localizations.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <chrono>

namespace orlimar {

// The seconds left in the period, as a ring that empties towards the period's
// end with the number written inside.
class TotpRing : public QWidget {
 public:
  explicit TotpRing(QWidget* parent) : QWidget(parent) { setFixedSize(36, 36); }

  void set(int remaining, int period) {
    // Skips the repaint and the accessible name when nothing changed; the initial -1 lets the
    // first real value through.
    if (remaining == remaining_ && period == period_) return;
    remaining_ = remaining;
    period_ = period;
    setAccessibleName(AppLocalizations::current().intervalSeconds(remaining));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(3, 3, -3, -3);
    p.setPen(QPen(P::line(), 3));
    p.drawEllipse(box);
    if (period_ > 0 && remaining_ > 0) {
      p.setPen(QPen(P::brass(), 3, Qt::SolidLine, Qt::RoundCap));
      // Qt counts arc angles in sixteenths of a degree, and a negative span runs clockwise from 90
      // * 16, twelve o'clock. With 15 of 30 seconds left the span is -2880, half the ring.
      const int span = static_cast<int>(-360.0 * 16 * remaining_ / period_);
      p.drawArc(box, 90 * 16, span);
    }
    p.setPen(P::mist());
    p.setFont(baseFont(11, 600));
    p.drawText(rect(), Qt::AlignCenter, QString::number(remaining_));
  }

 private:
  int remaining_ = -1;
  int period_ = 0;
};

TotpTile::TotpTile(TotpKey key, std::function<void()> onCopy, QWidget* parent)
    : QWidget(parent), key_(std::move(key)), onCopy_(std::move(onCopy)) {
  const auto& texts = AppLocalizations::current();
  setObjectName(QStringLiteral("totpTile"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 8, 10);
  auto* left = new QVBoxLayout;
  left->setSpacing(2);
  caption_ = new QLabel(texts.totpCode(), this);
  codeLabel_ = new QLabel(this);
  codeLabel_->setObjectName(QStringLiteral("totpCodeText"));
  // One line that shrinks to fit rather than widening the tile.
  codeLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  left->addWidget(caption_);
  left->addWidget(codeLabel_);
  row->addLayout(left, 1);
  ring_ = new TotpRing(this);
  row->addWidget(ring_);
  copy_ = new FeedbackIconButton(glyphs::copy(), 20, this);
  copy_->setObjectName(QStringLiteral("totpCopy"));
  copy_->setToolTip(texts.copy() + QStringLiteral(" · ") + texts.totpCode());
  copy_->setAccessibleName(copy_->toolTip());
  connect(copy_, &QAbstractButton::clicked, this, [this] {
    if (onCopy_) onCopy_();
  });
  row->addWidget(copy_);

  // Palettes and the icon hold copies of the theme's colours, so they must be set again on a
  // change; the paint code reads the colours each time and needs only update().
  const auto style = [this] {
    caption_->setFont(baseFont(12));
    QPalette captionPalette = caption_->palette();
    captionPalette.setColor(QPalette::WindowText, P::mist());
    caption_->setPalette(captionPalette);
    fitCode();
    QPalette codePalette = codeLabel_->palette();
    codePalette.setColor(QPalette::WindowText, P::brass());
    codeLabel_->setPalette(codePalette);
    copy_->setIconColor(P::mist());
    update();
  };
  style();
  themeSub_ = P::listen(style);
  refresh();
}

TotpTile::~TotpTile() = default;

void TotpTile::setKey(TotpKey key) {
  key_ = std::move(key);
  // Without this, a new key set within the same period would find an equal counter and leave the
  // old key's code on screen.
  counter_.reset();
  refresh();
}

void TotpTile::refresh() {
  const qint64 seconds = engine::Clock::instance().wallNow().toSecsSinceEpoch();
  const int period = key_.period();
  // The counter identifies the period: with 30 seconds, 1229 gives 40 and 1230 gives 41, so the
  // code is computed anew at 1230. The division needs the positive period that tryParse
  // guarantees.
  const qint64 counter = seconds / period;
  if (!counter_ || *counter_ != counter) {
    code_ = key_.codeAt(seconds);
    counter_ = counter;
    codeLabel_->setText(formatOtp(code_));
    fitCode();
  }
  remaining_ = static_cast<int>(period - seconds % period);
  ring_->set(remaining_, period);
}

void TotpTile::fitCode() {
  const int room = codeLabel_->contentsRect().width();
  const QString shown = codeLabel_->text();
  QFont mono;
  // Tries sizes from 26 pixels down and keeps the first that fits; 12 is accepted even if the text
  // is still too wide. A label without width yet takes 26 at once. Letter spacing shrinks in
  // proportion, 3 pixels at 26 and 1.5 at 13, and must be set before measuring.
  for (double px = 26;; px -= 1) {
    mono = monoFont(px, 600);
    mono.setLetterSpacing(QFont::AbsoluteSpacing, px * 3 / 26);
    if (room <= 0 || px <= 12 || QFontMetrics(mono).horizontalAdvance(shown) <= room) break;
  }
  codeLabel_->setFont(mono);
}

void TotpTile::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The search restarts from the largest size, so the code grows back when the tile widens.
  fitCode();
}

void TotpTile::syncTicker() {
  if (isVisible()) {
    // An active timer is left alone, so repeated show events do not restart it.
    if (!ticker_.isActive())
      ticker_ = engine::Clock::instance().periodic(std::chrono::seconds(1), [this] { refresh(); });
  } else {
    ticker_.cancel();
  }
}

void TotpTile::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Brings the code up to date at once; the first tick alone would leave a stale code on screen
  // for up to a second.
  refresh();
  syncTicker();
}

void TotpTile::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  syncTicker();
}

void TotpTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half-pixel inset centres the one-pixel outline on whole pixels, keeping the straight edges
  // sharp.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  p.fillPath(path, P::slate2());
  p.setPen(QPen(P::surfaceEdge(), 1));
  p.drawPath(path);
}

}  // namespace orlimar
