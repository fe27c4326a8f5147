/*
 * Gives document views their keyboard control, in two independent parts. Zoom keys are either
 * decoded from a key event or bound as shortcuts on a widget. DocumentNavigation filters the
 * events of a scroll area and its viewport, turns keys into distances and moves the scroll bars,
 * asking the enabled callback at the time of each key. A key it does not take goes on to the view.
 */
#include "documents/document_keys.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>
#include <QPointer>
#include <QTimer>
#include <QShortcut>

#include <algorithm>
#include <limits>
#include <optional>

namespace orlimar {

// Returns 1 for in, -1 for out and 0 for reset; no value means another key, so callers must not
// confuse that with 0. Shift is ignored at first because many keyboards need it to type a plus,
// and is then refused for minus and zero.
std::optional<int> documentZoomKey(const QKeyEvent& event) {
  const Qt::KeyboardModifiers mods = event.modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
  if (mods != Qt::ControlModifier) return std::nullopt;
  const bool shift = event.modifiers() & Qt::ShiftModifier;
  switch (event.key()) {
    case Qt::Key_Equal:
    case Qt::Key_Plus:
      return 1;
    case Qt::Key_Minus:
      if (shift) return std::nullopt;
      return -1;
    case Qt::Key_0:
      if (shift) return std::nullopt;
      return 0;
    default:
      return std::nullopt;
  }
}

void installDocumentZoomKeys(QWidget* scope, DocumentZoomActions actions) {
  const auto bind = [scope](const QKeySequence& keys, const std::function<void()>& action) {
    auto* shortcut = new QShortcut(keys, scope);
    // The keys work while the focus is on the scope or on a widget inside it, so two views in one
    // window can each have their own.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    shortcut->setAutoRepeat(true);
    QObject::connect(shortcut, &QShortcut::activated, scope, [action] {
      // A missing action still leaves its shortcut in place; the key then does nothing.
      if (action) action();
    });
  };
  const auto combo = [](Qt::KeyboardModifiers mods, Qt::Key key) { return QKeySequence(QKeyCombination(mods, key)); };
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
  const Qt::KeyboardModifiers keypad = Qt::ControlModifier | Qt::KeypadModifier;
  for (const QKeySequence& keys :
       {combo(ctrl, Qt::Key_Equal), combo(ctrl | Qt::ShiftModifier, Qt::Key_Equal), combo(ctrl, Qt::Key_Plus),
        combo(ctrl | Qt::ShiftModifier, Qt::Key_Plus), combo(keypad, Qt::Key_Plus)})
    bind(keys, actions.zoomIn);
  for (const QKeySequence& keys : {combo(ctrl, Qt::Key_Minus), combo(keypad, Qt::Key_Minus)})
    bind(keys, actions.zoomOut);
  for (const QKeySequence& keys : {combo(ctrl, Qt::Key_0), combo(keypad, Qt::Key_0)}) bind(keys, actions.reset);
}

// The view becomes the parent and deletes this object, so callers need not keep the pointer. Both
// widgets are filtered because mouse presses arrive at the viewport and keys normally at the view.
DocumentNavigation::DocumentNavigation(QAbstractScrollArea* view, DocumentNavigationOptions options)
    : QObject(view), view_(view), options_(std::move(options)) {
  view_->installEventFilter(this);
  view_->viewport()->installEventFilter(this);
  // A view that refuses the focus would get no keys.
  if (view_->focusPolicy() == Qt::NoFocus) view_->setFocusPolicy(Qt::StrongFocus);
}

// Keeps 24 pixels of the old page in sight: a viewport of 600 with 50 reserved moves by 526. Small
// views still move by at least 40.
int DocumentNavigation::pageStep(int viewport, int reserved) { return std::max(40, viewport - reserved - 24); }

bool DocumentNavigation::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && watched == view_->viewport()) {
    // A focus already inside the view, such as in a field, is left alone. The press itself is
    // passed on in either case.
    if (!view_->hasFocus() && !view_->isAncestorOf(QApplication::focusWidget()) &&
        (!options_.enabled || options_.enabled()))
      view_->setFocus(Qt::MouseFocusReason);
    return false;
  }
  if (event->type() == QEvent::KeyPress && (watched == view_ || watched == view_->viewport()))
    return key(static_cast<QKeyEvent*>(event));
  return false;
}

bool DocumentNavigation::key(QKeyEvent* event) {
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  // Wider than int, so that adding the scroll bar's value to it cannot overflow.
  constexpr long long kEnd = std::numeric_limits<int>::max();
  const auto page = [&](int direction) {
    const int reserved = options_.reservedExtent ? options_.reservedExtent() : 0;
    return scroll(true, static_cast<long long>(direction) * pageStep(view_->viewport()->height(), reserved));
  };
  if (mods == Qt::NoModifier) {
    switch (event->key()) {
      case Qt::Key_Up:
        return scroll(true, -40);
      case Qt::Key_Down:
        return scroll(true, 40);
      case Qt::Key_Left:
        return options_.horizontal && scroll(false, -48);
      case Qt::Key_Right:
        return options_.horizontal && scroll(false, 48);
      case Qt::Key_PageUp:
        return page(-1);
      case Qt::Key_PageDown:
        return page(1);
      case Qt::Key_Home:
        return scroll(true, -kEnd);
      case Qt::Key_End:
        return scroll(true, kEnd);
      case Qt::Key_Space:
        // Only while the view itself holds the focus (not a field inside it).
        if (QApplication::focusWidget() != view_) return false;
        // Space counts as taken even when scroll() declines, so it does not reach the view.
        page(1);
        return true;
      default:
        return false;
    }
  }
  if (mods == Qt::ShiftModifier && event->key() == Qt::Key_Space) {
    if (QApplication::focusWidget() != view_) return false;
    page(-1);
    return true;
  }
  if (mods == Qt::ControlModifier && event->key() == Qt::Key_Up) return scroll(true, -kEnd);
  if (mods == Qt::ControlModifier && event->key() == Qt::Key_Down) return scroll(true, kEnd);
  return false;
}

// True when the key was taken (it is, whenever the view may act).
bool DocumentNavigation::scroll(bool vertical, long long delta) {
  if (options_.enabled && !options_.enabled()) return false;
  QScrollBar* bar = vertical ? view_->verticalScrollBar() : view_->horizontalScrollBar();
  // Clamping turns the huge distances of Home and End into the ends of the range.
  const long long target = std::clamp<long long>(bar->value() + delta, bar->minimum(), bar->maximum());
  if (target != bar->value()) bar->setValue(static_cast<int>(target));
  if (delta == std::numeric_limits<int>::max()) {
    // Content laid out (or filled in) while it comes into view grows below
    // the end just reached: while the view is still there, End goes on.
    QTimer::singleShot(0, this, [this, vertical, target, bar = QPointer<QScrollBar>(bar)] {
      // If End stopped at 900 and the maximum has since grown to 1300, this scrolls on to 1300 and
      // checks again. It stops when the range no longer grows or the position has changed. The
      // guarded pointer covers a scroll bar deleted in the meantime.
      if (bar && bar->value() == target && target < bar->maximum()) scroll(vertical, std::numeric_limits<int>::max());
    });
  }
  return true;
}

}  // namespace orlimar
