/*
 * Matches key presses against menu shortcuts and paints their labels as row hints. Label and
 * activator are made together and travel in one value, so the hint and the keys stay in step. The
 * shared shortcuts are built on first use and handed out by reference for the rest of the program.
 */
#include "shell/kit/action_shortcut.h"

#include "shell/kit/theme.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>

#include <cmath>

namespace orlimar {

namespace {

// Event and shortcut are both reduced to these four before comparing, so a keypad flag on the
// event cannot prevent a match.
constexpr Qt::KeyboardModifiers kCounted = Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier;

QFont hintFont() { return baseFont(13); }

}  // namespace

// Modifiers must be equal, not merely included: with Ctrl+C as the shortcut, Ctrl+Shift+C is
// refused. The repeat test comes first and so covers the alternate as well.
bool SingleActivator::accepts(const QKeyEvent& event) const {
  if (event.type() != QEvent::KeyPress) return false;
  if (event.isAutoRepeat() && !includeRepeats) return false;
  const Qt::KeyboardModifiers held = event.modifiers() & kCounted;
  if (event.key() == key && held == (modifiers & kCounted)) return true;
  return alternate && event.key() == alternate->key() && held == (alternate->keyboardModifiers() & kCounted);
}

VaultActionShortcut macCommandShortcut(Qt::Key key, bool shift) {
  Qt::KeyboardModifiers modifiers = Qt::ControlModifier;
  if (shift) modifiers |= Qt::ShiftModifier;
  // Portable text does not depend on the user's language; N with shift gives "Ctrl+Shift+N".
  const QKeySequence sequence(QKeyCombination(modifiers, key));
  return VaultActionShortcut{sequence.toString(QKeySequence::PortableText), SingleActivator{key, modifiers, false}};
}

const VaultActionShortcut& macInfoShortcut() {
  static const VaultActionShortcut shortcut = macCommandShortcut(Qt::Key_I);
  return shortcut;
}

const VaultActionShortcut& macOpenShortcut() {
  static const VaultActionShortcut shortcut = macCommandShortcut(Qt::Key_O);
  return shortcut;
}

const VaultActionShortcut& macNewFolderShortcut() {
  static const VaultActionShortcut shortcut = macCommandShortcut(Qt::Key_N, true);
  return shortcut;
}

// Built by hand because macCommandShortcut() always adds Ctrl. The label comes from the main key
// alone, so the alternate is not shown.
const VaultActionShortcut& macDeleteShortcut() {
  static const VaultActionShortcut shortcut{
      QKeySequence(Qt::Key_Delete).toString(QKeySequence::PortableText),
      SingleActivator{Qt::Key_Delete, Qt::NoModifier, false, QKeyCombination(Qt::ControlModifier, Qt::Key_Backspace)}};
  return shortcut;
}

const VaultActionShortcut& macPasteShortcut() {
  static const VaultActionShortcut shortcut = macCommandShortcut(Qt::Key_V);
  return shortcut;
}

const VaultActionShortcut& macCutShortcut() {
  static const VaultActionShortcut shortcut = macCommandShortcut(Qt::Key_X);
  return shortcut;
}

const VaultActionShortcut& macCopyShortcut() {
  static const VaultActionShortcut shortcut = macCommandShortcut(Qt::Key_C);
  return shortcut;
}

// Copies the label, so the shortcut need not outlive the widget. Mouse events pass through to the
// row beneath.
ActionShortcutHint::ActionShortcutHint(const VaultActionShortcut& shortcut, QWidget* parent)
    : QWidget(parent), label_(shortcut.label) {
  setObjectName(QStringLiteral("ActionShortcutHint"));
  setAccessibleName(label_);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  themeSub_ = P::listen([this] { update(); });
}

// Measures with the font that paintEvent() uses and rounds up, so a fractional width does not cut
// off the last letter.
QSize ActionShortcutHint::sizeHint() const {
  const QFontMetricsF metrics(hintFont(), this);
  return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(label_))),
               static_cast<int>(std::ceil(metrics.height())));
}

void ActionShortcutHint::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(hintFont());
  painter.setPen(P::mist());
  painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignRight | Qt::TextSingleLine, label_);
}

void ActionShortcutHint::changeEvent(QEvent* event) {
  // Layouts keep the size hint they were given; this makes them ask again.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) updateGeometry();
  QWidget::changeEvent(event);
}

}  // namespace orlimar
