/*
 * Drops input for blocked widget subtrees through a single event filter on the application. Each
 * InputBlock holds just an id; the records, the per-widget counts and the filter live in one
 * BlockManager, which is created by the first block and owned by the application. An input event
 * is matched against the counts by walking up from its target widget. Focus changes take a second
 * path: when focus lands in a blocked subtree, the manager calls back the owner of the outermost
 * block. The filter is installed while there is at least one record.
 */
#include "engine/ui/input_block.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHash>
#include <QShortcut>

#include <utility>
#include <vector>

namespace orlimar::engine {

namespace {

struct Record {
  quint64 id;
  QWidget* root;  // key only; liveness is tracked through `destroyed`
  InputBlock::FocusIntrusion onFocusIntrusion;
};

// Types not listed, such as paint, timer and focus events, still reach a blocked widget, which is
// why it keeps painting and why focus needs handling of its own.
bool isInputEvent(QEvent::Type type) {
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

class BlockManager : public QObject {
 public:
  static BlockManager* instance(bool create) {
    // The application deletes the manager as its child, and the QPointer then reads null. Blocks
    // released after that find no manager and just reset their id.
    static QPointer<BlockManager> manager;
    if (!manager && create && QCoreApplication::instance()) {
      manager = new BlockManager();
      manager->setParent(QCoreApplication::instance());
    }
    return manager.data();
  }

  quint64 add(QWidget* root, InputBlock::FocusIntrusion callback) {
    const quint64 id = ++nextId_;
    records_.push_back({id, root, std::move(callback)});
    // One connection per widget, however many blocks stack on it; remove() cuts it together with
    // the last count.
    if (counts_[root]++ == 0) connect(root, &QObject::destroyed, this, [this, root] { forget(root); });
    if (!filtering_) {
      qApp->installEventFilter(this);
      filtering_ = true;
    }
    return id;
  }

  // An id whose widget was destroyed has no record left, so the loop finds nothing and the counts
  // stay untouched.
  void remove(quint64 id) {
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->id != id) continue;
      QWidget* root = it->root;
      records_.erase(it);
      if (--counts_[root] == 0) {
        counts_.remove(root);
        disconnect(root, &QObject::destroyed, this, nullptr);
      }
      break;
    }
    if (records_.empty() && filtering_) {
      qApp->removeEventFilter(this);
      filtering_ = false;
    }
  }

  QWidget* rootOf(quint64 id) const {
    for (const auto& r : records_)
      if (r.id == id) return r.root;
    return nullptr;
  }

  // The walk includes the window itself but goes no further, so a dialog parented to a blocked
  // widget stays usable unless it is blocked in its own right.
  bool isBlocked(const QWidget* widget) const {
    if (counts_.isEmpty()) return false;
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
      if (counts_.contains(const_cast<QWidget*>(w))) return true;
      if (w->isWindow()) break;
    }
    return false;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!isInputEvent(event->type()) || counts_.isEmpty()) return false;
    const QWidget* target = nullptr;
    if (watched->isWidgetType()) {
      target = static_cast<QWidget*>(watched);
    } else if (event->type() == QEvent::Shortcut) {
      // Shortcut events go to the QShortcut or QAction itself; it
      // belongs to the widget it was created on.
      QObject* owner = watched->parent();
      if (owner && owner->isWidgetType()) target = static_cast<QWidget*>(owner);
    }
    if (target && isBlocked(target)) {
      // Returning true keeps the event from the widget; accepting it as well keeps Qt from
      // offering it to the parent widget next.
      event->accept();
      return true;
    }
    return false;
  }

 private:
  BlockManager() {
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { onFocusChanged(now); });
  }

  // Drops all records of the dying widget at once. Handles that still carry their ids get nullptr
  // from root(), and their release does nothing.
  void forget(QWidget* root) {
    counts_.remove(root);
    std::erase_if(records_, [root](const Record& r) { return r.root == root; });
    if (records_.empty() && filtering_) {
      qApp->removeEventFilter(this);
      filtering_ = false;
    }
  }

  void onFocusChanged(QWidget* now) {
    // A callback that moves focus comes back here through focusChanged. If each one lands in a
    // blocked place again, the ninth nested callback is the last and focus stays where it is.
    if (!now || depth_ > 8 || !isBlocked(now)) return;
    // The outermost blocked ancestor decides where focus goes.
    QWidget* outermost = nullptr;
    for (QWidget* w = now; w; w = w->parentWidget()) {
      if (counts_.contains(w)) outermost = w;
      if (w->isWindow()) break;
    }
    InputBlock::FocusIntrusion callback;
    // Newest block first; one without a callback leaves the decision to an older block on the same
    // widget.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->root == outermost && it->onFocusIntrusion) {
        // Copied because the callback may lift the block and so erase the record it came from.
        callback = it->onFocusIntrusion;
        break;
      }
    }
    if (!callback) return;
    ++depth_;
    callback(now);
    --depth_;
  }

  std::vector<Record> records_;
  QHash<QWidget*, int> counts_;
  quint64 nextId_ = 0;
  bool filtering_ = false;
  int depth_ = 0;
};

}  // namespace

InputBlock::InputBlock(QWidget* root, FocusIntrusion onFocusIntrusion) {
  if (!root) return;
  if (auto* manager = BlockManager::instance(true)) id_ = manager->add(root, std::move(onFocusIntrusion));
}

InputBlock::InputBlock(InputBlock&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

InputBlock& InputBlock::operator=(InputBlock&& other) noexcept {
  if (this != &other) {
    // When a block is replaced by a new one on the same widget, the new one is already counted:
    // the count goes 1, 2, 1 and the widget is not free in between.
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

InputBlock::~InputBlock() { release(); }

void InputBlock::release() {
  // Ids start at 1, so 0 stands for a handle without a block.
  if (id_ == 0) return;
  if (auto* manager = BlockManager::instance(false)) manager->remove(id_);
  id_ = 0;
}

QWidget* InputBlock::root() const {
  auto* manager = BlockManager::instance(false);
  return manager && id_ ? manager->rootOf(id_) : nullptr;
}

bool InputBlock::isBlocked(const QWidget* widget) {
  auto* manager = BlockManager::instance(false);
  return manager && widget && manager->isBlocked(widget);
}

bool canHoldFocus(const QWidget* widget) {
  return widget && widget->isVisible() && widget->isEnabled() && !InputBlock::isBlocked(widget);
}

QWidget* nextFocusWithin(QWidget* scope, bool forward) {
  if (!scope) return nullptr;
  QWidget* start = QApplication::focusWidget();
  // With focus outside the scope the search starts at the scope itself, so going forward meets the
  // widgets that follow it in the chain.
  if (!start || (start != scope && !scope->isAncestorOf(start))) start = scope;
  QWidget* w = start;
  // The focus chain is a ring over the whole window; one lap is enough.
  for (int guard = 0; guard < 100000; ++guard) {
    w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
    // The start is not offered again: if it is the scope's sole Tab stop, the answer is nullptr.
    if (!w || w == start) break;
    if (w == scope || !scope->isAncestorOf(w)) continue;
    // Widgets that would hand focus on to a proxy are passed over, as are those that take focus by
    // click alone.
    if (w->focusProxy() || !(w->focusPolicy() & Qt::TabFocus)) continue;
    if (canHoldFocus(w)) return w;
  }
  return nullptr;
}

}  // namespace orlimar::engine
