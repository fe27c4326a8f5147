/*
 * Gives a scroll bar a slim, arrowless style sheet in the palette's colour and sets it again on
 * each theme change until the bar is destroyed.
 */
#include "shell/kit/kit_scrollbar.h"

#include "shell/kit/theme.h"

#include <QScrollBar>

namespace orlimar {

namespace {

QString styleSheet() {
  QColor thumb = P::mist();
  // The translucency reaches the style sheet only because the name is written as HexArgb, which
  // includes alpha.
  thumb.setAlphaF(0.55f);
  return QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: %1px; margin: 2px 0 2px 0; border: none; }"
             "QScrollBar::handle:vertical { background: %2; border-radius: 3px; min-height: 24px; margin: 0 1px; }"
             "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
             "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
      .arg(kKitScrollbarWidth)
      .arg(thumb.name(QColor::HexArgb));
}

}  // namespace

void applyKitScrollBarStyle(QScrollBar* bar) {
  if (!bar) return;
  bar->setStyleSheet(styleSheet());
  // Restyle with the theme for as long as the bar lives.
  auto* holder = new QObject(bar);
  // The listener holds a plain pointer to bar, so it must not outlive it: holder is the bar's
  // child, and its destruction cancels the subscription.
  auto sub = std::make_shared<engine::Subscription>(P::listen([bar] { bar->setStyleSheet(styleSheet()); }));
  QObject::connect(holder, &QObject::destroyed, [sub] { sub->cancel(); });
}

}  // namespace orlimar
