#pragma once

// Keyboard shortcuts of menu and sheet entries, and the hint that shows one
// at the end of a row. On Linux the Command key is Ctrl and Option is Alt;
// hints read as Linux users write them ("Ctrl+C", "Ctrl+Shift+N").
//
//   if (macCopyShortcut().activator.accepts(*keyEvent)) copySelection();
//   row->addWidget(new ActionShortcutHint(macCopyShortcut()));

#include <optional>
#include <utility>

#include "engine/async/subscription.h"

#include <QKeyCombination>
#include <QString>
#include <QWidget>
#include <Qt>

class QKeyEvent;

namespace orlimar {

// One trigger key with exactly the given modifiers held (Ctrl, Shift, Alt,
// Meta; Num Lock and the keypad flag do not count), and optionally a second
// key combination that triggers as well.
struct SingleActivator {
  Qt::Key key = Qt::Key_unknown;
  Qt::KeyboardModifiers modifiers;
  bool includeRepeats = false;
  std::optional<QKeyCombination> alternate{};

  // True for a key press of the trigger key (or the alternate) with exactly
  // its modifiers, and not a key repeat unless repeats are included.
  bool accepts(const QKeyEvent& event) const;
  bool operator==(const SingleActivator&) const = default;
};

struct VaultActionShortcut {
  QString label;  // as shown: "Ctrl+I"
  SingleActivator activator;
};

// The Command shortcut of key (Ctrl on Linux), with Shift held when shift is
// set; no other modifier held, repeats not included.
VaultActionShortcut macCommandShortcut(Qt::Key key, bool shift = false);

// The item commands' shortcuts, made once and shared.
const VaultActionShortcut& macInfoShortcut();       // Ctrl+I: properties
const VaultActionShortcut& macOpenShortcut();       // Ctrl+O: open
const VaultActionShortcut& macNewFolderShortcut();  // Ctrl+Shift+N: new folder
// Delete: the Delete key, with Ctrl+Backspace (where the Command key makes
// Backspace delete) taking it as well; the hint reads "Del".
const VaultActionShortcut& macDeleteShortcut();
const VaultActionShortcut& macPasteShortcut();  // Ctrl+V: paste from the app's clipboard
const VaultActionShortcut& macCutShortcut();    // Ctrl+X: cut
const VaultActionShortcut& macCopyShortcut();   // Ctrl+C: copy

// The hint at the end of a menu or sheet row: the shortcut's label, one line
// at 13 px in P::mist() (repainted when the theme changes); screen readers
// read the label.
class ActionShortcutHint : public QWidget {
 public:
  explicit ActionShortcutHint(const VaultActionShortcut& shortcut, QWidget* parent = nullptr);

  QString label() const { return label_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString label_;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
