/*
 * Builds a full page as a column of app bar, body and bottom bar, and provides the button that
 * leaves it. The scaffold gives each part its own escape scope around one shared action, and the
 * body host lays the floating button over the body outside its layout. The full-screen mark is
 * stored as a property on the route and read by the dismiss button when it first finds that route,
 * so it has to be set before then. The button finds its route after it is placed, follows the
 * navigator's route changes to show or hide itself, and checks the route again before acting.
 */
#include "shell/dialogs/document_scaffold.h"

#include "engine/ui/navigator.h"
#include "l10n/app_localizations.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/kit/kit_paint.h"
#include "shell/kit/theme.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace orlimar {

using engine::Navigator;
using engine::Route;

namespace {

constexpr const char* kFullscreenDialogProperty = "orlimar.fullscreenDialog";

// The body with the floating button over its bottom-right corner.
class BodyHost : public QWidget {
 public:
  BodyHost(QWidget* body, QWidget* floating) : floating_(floating) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(body);
    // The floating widget is a child but not in the layout, so it takes no room from the body;
    // raise() keeps it drawn above.
    if (floating_) {
      floating_->setParent(this);
      floating_->raise();
    }
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (!floating_) return;
    // In an 800 × 600 host, a button with a 56 × 56 hint lands at x = 800 - 16 - 56 = 728, y =
    // 528.
    const QSize s = floating_->sizeHint();
    floating_->setGeometry(width() - 16 - s.width(), height() - 16 - s.height(), s.width(), s.height());
    floating_->raise();
  }

 private:
  QWidget* floating_;
};

class ActionBar : public QWidget {
 public:
  explicit ActionBar(QWidget* content) {
    setObjectName(QStringLiteral("VaultDocumentActionBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    // The stretch takes the spare width: a 600 wide bar has 568 between its margins, so content
    // capped at 440 leaves at least 128 on its left.
    layout->addStretch(1);
    content->setMaximumWidth(440);
    layout->addWidget(content, 0, Qt::AlignRight | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    themeSub_ = P::listen([this] { update(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), P::slate());
    p.setPen(QPen(P::surfaceEdge(), 1));
    // A 1 px pen centred on y = 0.5 covers exactly the first pixel row; at y = 0 it would straddle
    // the widget's edge.
    p.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
  }

 private:
  engine::Subscription themeSub_;
};

}  // namespace

QWidget* vaultDocumentScaffold(QWidget* appBar, QWidget* body, std::function<void()> escapeAction,
                               VaultDocumentScaffoldOptions options) {
  auto* page = new QWidget;
  page->setObjectName(options.key.isEmpty() ? QStringLiteral("VaultDocumentScaffold") : options.key);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Missing parts pass through as null, and without an escape action parts stay unwrapped, so
  // callers below must use the returned widget, not the original.
  auto wrap = [&](QWidget* part) -> QWidget* {
    if (!part || !escapeAction) return part;
    return new VaultEscapeScope(part, escapeAction, options.escapeController);
  };
  if (appBar) {
    QWidget* bar = wrap(appBar);
    // The policy goes on the wrapped widget because that is the one the page layout measures.
    bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(bar);
  }
  QWidget* floating = wrap(options.floatingButton);
  layout->addWidget(new BodyHost(wrap(body), floating), 1);
  if (options.bottomBar) layout->addWidget(wrap(options.bottomBar));
  return page;
}

QWidget* vaultDocumentActionBar(QWidget* content) { return new ActionBar(content); }

void setFullscreenDialog(Route* route, bool fullscreenDialog) {
  if (route) route->setProperty(kFullscreenDialogProperty, fullscreenDialog);
}

// A route that was never marked yields an invalid QVariant, which reads as false.
bool isFullscreenDialog(const Route* route) { return route && route->property(kFullscreenDialogProperty).toBool(); }

// ---- The dismiss button -----------------------------------------------------------------------

VaultRouteDismissButton::VaultRouteDismissButton(std::function<void()> onDismiss, QWidget* parent)
    : QAbstractButton(parent), onDismiss_(std::move(onDismiss)) {
  setObjectName(QStringLiteral("VaultRouteDismissButton"));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  new VaultSingleActivation(this);
  connect(this, &QAbstractButton::clicked, this, [this] { dismiss(); });
  resolve();
}

bool VaultRouteDismissButton::applies() const { return route_ && route_->hasActiveRouteBelow(); }

void VaultRouteDismissButton::resolve() {
  Route* route = Route::of(this);
  if (!route) return;  // not placed yet: decided once it is
  // resolve() runs again on every show and reparenting; this test keeps it from connecting to the
  // same navigator each time. It also means close_ is read once per route, so a later change of
  // the mark is not picked up.
  if (route != route_) {
    route_ = route;
    close_ = isFullscreenDialog(route);
    if (Navigator* nav = route->navigator())
      connect(nav, &Navigator::routesChanged, this, [this] { setVisible(applies()); });
  }
  const QString label = close_ ? AppLocalizations::current().close() : AppLocalizations::current().back();
  setToolTip(label);
  setAccessibleName(label);
  setVisible(applies());
}

void VaultRouteDismissButton::dismiss() {
  // Nothing for a route that is no longer the one found, or a stale source.
  if (!route_ || Route::of(this) != route_ || !vaultSourceIsCurrent(this)) return;
  if (onDismiss_) {
    // The callback may delete this button and onDismiss_ with it, so a local copy runs and no
    // member is touched afterwards.
    const auto action = onDismiss_;
    action();
    return;
  }
  if (Navigator* nav = route_->navigator()) nav->maybePop();
}

bool VaultRouteDismissButton::event(QEvent* event) {
  // Queued so that the route lookup and setVisible() run after the current event is finished; the
  // call is dropped if the button is destroyed first.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
    QMetaObject::invokeMethod(
        this, [this] { resolve(); }, Qt::QueuedConnection);
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Enter goes through click() and so ends in dismiss(); repeats of a held key are excluded, so
    // one press cannot leave several pages.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat()) {
      click();
      return true;
    }
  }
  return QAbstractButton::event(event);
}

void VaultRouteDismissButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor overlay = Qt::transparent;
  // Pressed wins over focused, and focused over hovered, so a focused button under the mouse shows
  // the focus tint.
  if (isDown())
    overlay = kitpaint::withOpacity(P::accent(), 0.12);
  else if (hasFocus())
    overlay = kitpaint::withOpacity(P::accent(), 0.16);
  else if (underMouse())
    overlay = kitpaint::withOpacity(P::line(), 0.55);
  if (overlay.alpha() > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(overlay);
    p.drawRoundedRect(QRectF(rect()), 12, 12);
  }
  (close_ ? glyphs::close() : glyphs::arrowBack())
      .paint(p, QRectF((width() - 22) / 2.0, (height() - 22) / 2.0, 22, 22), P::text());
}

VaultRouteDismissButton* vaultRouteDismissButton(QWidget* context, std::function<void()> onDismiss) {
  // A null context counts as not placed yet and still gets a button. The result has no parent, and
  // callers must allow for nullptr.
  if (Route* route = context ? Route::of(context) : nullptr) {
    if (!route->hasActiveRouteBelow()) return nullptr;
  }
  return new VaultRouteDismissButton(std::move(onDismiss));
}

}  // namespace orlimar
