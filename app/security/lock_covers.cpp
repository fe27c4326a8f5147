/*
 * Paints an opaque cover and decides when and where it lies over other widgets. Lifecycle and lock
 * bridge changes lead to recompute(), which asks shieldNeedsCover() and hands the answer to a
 * CoverSlot. The slot acts only when that answer changes: it inserts the cover into the overlay
 * around its host or, where there is none, lays it over the host itself. All slots share one
 * registry, which mount() walks to restore the rank order. The cover takes its fonts, colours and
 * message from restyle(), which runs again on theme, language and locale changes.
 */
#include "security/lock_covers.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QRadialGradient>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/ui/overlay.h"
#include "l10n/app_localizations.h"
#include "session/session_flags.h"
#include "shell/feedback/feedback_support.h"
#include "shell/kit/theme.h"
#include "shell/kit/kit_glyphs.h"

namespace orlimar {

namespace {

// The round badge: 104 across, tinted with the accent, holding the lock and
// shield mark at 38.
class CoverBadge final : public QWidget {
 public:
  explicit CoverBadge(QWidget* parent) : QWidget(parent) {
    setFixedSize(104, 104);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = P::accent();
    fill.setAlphaF(0.16);
    QColor edge = P::accent();
    edge.setAlphaF(0.45);
    painter.setPen(QPen(edge, 1.2));
    painter.setBrush(fill);
    // The inset of 0.6 is half the 1.2 pen, so the outline is drawn inside the widget and is not
    // clipped at its edge.
    painter.drawEllipse(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6));
    const QPointF c = QRectF(rect()).center();
    // The centre is (52, 52), so the mark runs from 33 to 71 on both axes.
    glyphs::shieldLock().paint(painter, QRectF(c.x() - 19, c.y() - 19, 38, 38), P::brass());
  }
};

const AppLocalizations& coverTexts() { return AppLocalizations::current(); }

}  // namespace

// ---- PrivacyCover -----------------------------------------------------------------------------

PrivacyCover::PrivacyCover(QWidget* actions, QWidget* parent) : QWidget(parent), actions_(actions) {
  setObjectName(QStringLiteral("privacyCover"));
  // Qt does not clear the area before a paint, so paintEvent() has to fill the whole rect each
  // time.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  setFocusPolicy(Qt::StrongFocus);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroll_->viewport()->setAutoFillBackground(false);

  auto* page = new QWidget;
  auto* outer = new QHBoxLayout(page);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* column = new QWidget(page);
  column->setMaximumWidth(360);
  column->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  outer->addWidget(column, 1, Qt::AlignCenter);

  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addStretch(1);
  layout->addWidget(new CoverBadge(column), 0, Qt::AlignHCenter);
  layout->addSpacing(24);
  title_ = new QLabel(QStringLiteral("Orlimar"), column);
  title_->setObjectName(QStringLiteral("privacyCoverTitle"));
  title_->setAlignment(Qt::AlignCenter);
  layout->addWidget(title_);
  layout->addSpacing(8);
  message_ = new QLabel(column);
  message_->setObjectName(QStringLiteral("privacyCoverMessage"));
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  layout->addWidget(message_);
  if (actions_) {
    layout->addSpacing(32);
    actions_->setParent(column);
    layout->addWidget(actions_);
  }
  layout->addStretch(1);

  scroll_->setWidget(page);
  // setWidget turns the page's background fill on; the cover paints its own
  // ground and glow beneath, so the page stays see-through.
  page->setAutoFillBackground(false);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(scroll_);

  setAccessibleName(QStringLiteral("Orlimar"));
  // message_ is created without text and gets it here, together with the fonts and colours of both
  // labels.
  restyle();
  themeSub_ = P::listen([this] { restyle(); });
}

PrivacyCover::~PrivacyCover() = default;

QString PrivacyCover::title() const { return title_->text(); }
QString PrivacyCover::message() const { return message_->text(); }

void PrivacyCover::restyle() {
  QFont titleFont = brandText(30, 1, 600).font;
  title_->setFont(titleFont);
  QPalette tp = title_->palette();
  tp.setColor(QPalette::WindowText, P::text());
  title_->setPalette(tp);
  message_->setFont(baseFont(15));
  QPalette mp = message_->palette();
  mp.setColor(QPalette::WindowText, P::mist());
  message_->setPalette(mp);
  message_->setText(coverTexts().privacyShieldMessage());
  setAccessibleDescription(message_->text());
  update();
}

bool PrivacyCover::event(QEvent* event) {
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange) restyle();
  return QWidget::event(event);
}

void PrivacyCover::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Fully opaque: the ground first, then a soft accent glow a little above the middle.
  painter.fillRect(rect(), P::ink());
  const QPointF centre(width() / 2.0, height() * 0.42);
  // The radius is 55% of the longer side but at least 220, a floor that applies below a side of
  // 400. At 800 by 600 the glow is centred on (400, 252) with radius 440; at 300 by 200 the 165 is
  // raised to 220.
  const double radius = std::max(220.0, std::max(width(), height()) * 0.55);
  QRadialGradient glow(centre, radius);
  QColor inner = P::accent();
  inner.setAlphaF(P::brightness() == Brightness::dark ? 0.16 : 0.12);
  QColor outer = inner;
  outer.setAlphaF(0.0);
  glow.setColorAt(0.0, inner);
  glow.setColorAt(1.0, outer);
  painter.fillRect(rect(), glow);
}

// ---- CoverSlot ----------------------------------------------------------------------------------

std::vector<CoverSlot*>& CoverSlot::registry() {
  static std::vector<CoverSlot*> all;
  return all;
}

CoverSlot::CoverSlot(QWidget* host, QWidget* child, QWidget* cover, int rank)
    : host_(host),
      child_(child),
      cover_(cover),
      rank_(rank),
      entry_(std::make_unique<engine::OverlayEntry>(cover, engine::OverlayLayer::Covers)) {
  registry().push_back(this);
}

CoverSlot::~CoverSlot() {
  // Leaves the registry first, so that the mount() of another slot cannot reach entry_ once it is
  // gone.
  std::erase(registry(), this);
  fallbackBlock_ = {};
  entry_.reset();  // takes the cover out of its overlay and deletes it
}

void CoverSlot::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  if (shown)
    mount();
  else
    unmount();
}

void CoverSlot::mount() {
  QWidget* cover = cover_.data();
  if (!cover) return;
  if (engine::Overlay* overlay = host_ ? engine::Overlay::of(host_) : nullptr) {
    overlay->insert(entry_.get());
    // Keep the covers of a higher rank on top of this one.
    for (CoverSlot* other : std::vector<CoverSlot*>(registry())) {
      // When the app lock (rank 1) mounts while the shield (rank 2) is shown, the shield's entry
      // is inserted again after it. Hidden slots and those in another overlay are passed over. The
      // loop walks a copy, so a change to the registry during an insert cannot invalidate it.
      if (other != this && other->rank_ > rank_ && other->shown_ && other->entry_->overlay() == overlay)
        overlay->insert(other->entry_.get());
    }
    return;
  }
  if (!host_) return;
  // No overlay around the host: the cover lies over the host's own content.
  if (child_)
    fallbackBlock_ = engine::InputBlock(child_, [this](QWidget*) {
      if (cover_) cover_->setFocus(Qt::OtherFocusReason);
    });
  // setParent() hides a widget, so show() has to follow it; raise() then puts the cover above its
  // siblings.
  cover->setParent(host_);
  cover->setGeometry(host_->rect());
  cover->show();
  cover->raise();
  QWidget* focus = QApplication::focusWidget();
  // Focus moves to the cover when nothing has it or when it lies inside the covered child, where
  // keys would otherwise still go. Focus held by a widget elsewhere is left alone.
  if (!focus || (child_ && child_->isAncestorOf(focus))) cover->setFocus(Qt::OtherFocusReason);
}

void CoverSlot::unmount() {
  // Undoes either way of mounting without having to remember which was used: an entry in an
  // overlay is removed, and a cover whose parent is the host is hidden. Assigning an empty block
  // then ends the fallback's hold on the child's input.
  if (entry_->isMounted()) entry_->remove();
  if (QWidget* cover = cover_.data(); cover && cover->parentWidget() == host_.data() && host_) cover->hide();
  fallbackBlock_ = {};
}

void CoverSlot::relayout() {
  QWidget* cover = cover_.data();
  // Acts only while the host is the cover's parent, as mount() arranges when there is no overlay.
  if (cover && host_ && cover->parentWidget() == host_.data()) cover->setGeometry(host_->rect());
}

// ---- BackgroundPrivacyShield ----------------------------------------------------------------------

bool shieldNeedsCover(std::optional<AppLifecycleState> state, bool bridgeReady) {
  if (!state) return false;
  switch (*state) {
    case AppLifecycleState::resumed:
      return false;
    case AppLifecycleState::inactive:
      return !bridgeReady;
    case AppLifecycleState::hidden:
    case AppLifecycleState::paused:
    case AppLifecycleState::detached:
      return true;
  }
  // Reached only by a value outside the named states, which is covered like the hidden ones.
  return true;
}

BackgroundPrivacyShield::BackgroundPrivacyShield(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  setObjectName(QStringLiteral("backgroundPrivacyShield"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child_) layout->addWidget(child_);
  auto* cover = new PrivacyCover;
  cover->setObjectName(QStringLiteral("backgroundShieldCover"));
  slot_ = std::make_unique<CoverSlot>(this, child_, cover, CoverSlot::shieldRank);
  // slot_ has to exist before the listeners are set, because recompute() uses it without a null
  // check.
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const auto&) { recompute(); });
  bridgeSub_ = desktopLockBridgeReady().listen([this](const bool&) { recompute(); });
  recompute();
}

BackgroundPrivacyShield::~BackgroundPrivacyShield() {
  // Both subscriptions end before slot_ is reset, so a state change cannot run recompute() on a
  // missing slot. The reset happens here while the host widget is still whole.
  lifecycleSub_.cancel();
  bridgeSub_.cancel();
  slot_.reset();
}

// The cast holds because the constructor gives the slot a PrivacyCover.
PrivacyCover* BackgroundPrivacyShield::cover() const { return static_cast<PrivacyCover*>(slot_->cover()); }

void BackgroundPrivacyShield::recompute() {
  covered_ = shieldNeedsCover(AppLifecycle::instance().state().value(), desktopLockBridgeReady().value());
  slot_->setShown(covered_);
}

void BackgroundPrivacyShield::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  slot_->relayout();
}

}  // namespace orlimar
