#pragma once

// The one place where Escape and Ctrl+Period become the cancel action of a
// dialog, sheet, form or page.
//
//   auto* scope = new VaultEscapeScope(card, [this] { dismiss(); }, nameField);
//
// For a cancel key that reaches it (the focused widget inside left it
// alone), the scope
//   1. consumes it and does nothing while its source is not current
//      (vaultSourceIsCurrent), so an enclosing page does not see it either;
//   2. leaves it to the input method while one is composing in the escape
//      controller (or the focused text field);
//   3. consumes key repeats, so a held key cancels one level only;
//   4. otherwise runs the cancel action, or without one asks the nearest
//      navigator for a polite pop, and consumes the key.
// Key releases and other keys go on unchanged. A control disabled while it
// holds the focus hands it to the nearest enabled scope around it (and gets
// it back when enabled again), so the keyboard never falls out of the page.
// UI thread only.

#include <QWidget>

#include <functional>

class QKeyEvent;

namespace orlimar {

// Escape without modifiers, or Ctrl+Period (the desktop's Command-period)
// with no other modifier; key repeats count; the keypad flag and lock keys
// are ignored.
bool isVaultCancelKey(const QKeyEvent& event);

// Whether an input method is composing text (a non-empty pre-edit) in field,
// or, without one, in the widget that has keyboard focus or the nearest text
// widget around it. False when there is no such widget.
bool vaultInputIsComposing(const QWidget* field = nullptr);

class VaultEscapeScope : public QWidget {
  Q_OBJECT

 public:
  enum class KeyResult { handled, keptForInputMethod, ignored };

  // Takes ownership of child (laid out to fill the scope). escapeController
  // is the text field whose composition is tested (optional).
  VaultEscapeScope(QWidget* child, std::function<void()> cancelAction = {}, QWidget* escapeController = nullptr,
                   QWidget* parent = nullptr);

  QWidget* child() const { return child_; }
  void setCancelAction(std::function<void()> action) { cancel_ = std::move(action); }
  void setEscapeController(QWidget* controller);
  // Makes the scope take keyboard focus itself when its route comes up.
  void setAutofocus(bool autofocus);

  // What the scope does with a cancel key (see above).
  KeyResult cancel(bool repeat = false);

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* child_;
  std::function<void()> cancel_;
  QWidget* controller_ = nullptr;
};

// Lays out a scope around child as the whole of host, the usual body of a
// dialog or form whose content is one card; with heightForWidth the host asks
// for the height its width needs, as the cards do. Returns the scope.
VaultEscapeScope* fillWithEscapeScope(QWidget* host, QWidget* child, std::function<void()> cancelAction = {},
                                      QWidget* escapeController = nullptr, bool heightForWidth = false);

}  // namespace orlimar
