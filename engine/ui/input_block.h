#pragma once

// Stopping input to part of the window without disabling it.
//
// Routes under a dialog and everything under a privacy cover stay painted as
// they are (no greyed-out look) but must take no input. An InputBlock on a
// widget drops, for that widget and all its descendants, the keys, mouse,
// wheel, touch, tablet, gesture, context-menu and drag events addressed to
// them, and the shortcut events of QShortcut/QAction objects that belong to
// them. Mouse events normally never get there (the blocking layer lies above
// and catches them); the filter covers grabs, keyboard focus and shortcuts.
//
// Keyboard focus that lands inside a blocked subtree (a covered page calling
// setFocus after a load finished, a restore of an old focus widget) is handed
// to the focus-intrusion callback of the outermost block that contains it;
// the owner sends focus where input is allowed.
//
//   block_ = InputBlock(coveredHost, [this](QWidget*) { focusCurrentRoute(); });
//   block_ = {};    // lifts the block
//
// UI thread only. Blocks on the same widget stack; the widget is free again
// when the last one goes.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace orlimar::engine {

class InputBlock {
 public:
  using FocusIntrusion = std::function<void(QWidget* intruder)>;

  InputBlock() = default;
  explicit InputBlock(QWidget* root, FocusIntrusion onFocusIntrusion = {});
  InputBlock(InputBlock&& other) noexcept;
  InputBlock& operator=(InputBlock&& other) noexcept;
  InputBlock(const InputBlock&) = delete;
  InputBlock& operator=(const InputBlock&) = delete;
  ~InputBlock();

  bool isActive() const { return id_ != 0; }
  QWidget* root() const;

  // True when widget or one of its ancestors is blocked.
  static bool isBlocked(const QWidget* widget);

 private:
  void release();

  quint64 id_ = 0;
};

// The widget that keyboard focus goes to inside `scope`: Tab order from the
// current focus widget, wrapping, skipping hidden, disabled and blocked
// widgets and those that do not take Tab focus. Returns nullptr when the scope
// has no such widget.
QWidget* nextFocusWithin(QWidget* scope, bool forward);

// A widget that may hold keyboard focus now: alive, visible, enabled and not
// blocked.
bool canHoldFocus(const QWidget* widget);

}  // namespace orlimar::engine
