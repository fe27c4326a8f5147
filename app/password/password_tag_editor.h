#pragma once

// The two small dialogs of a password row: the tag editor (the entry's tags
// as removable chips, new ones typed into a field) and the row's action menu
// (edit tags, hide or unhide, delete). Both only answer the user's choice;
// the list applies it.
//
//   const std::optional<QStringList> tags = co_await showSecretTagEditor(this, data.tags);
//   const std::optional<QString> action =
//       co_await showPasswordItemActions(this, anchor, ownMark, hidden, position, title);  // "tags", "hide", "delete"
//
// A tag is added only when it is new: the field's text trimmed, not empty and
// not already in the list (case counts). Nothing is added or saved while an
// input method composes in the field. UI thread only.

#include "engine/async/future.h"
#include "shell/feedback/menu_actions.h"
#include "shell/feedback/vault_source.h"

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QLineEdit;
class QScrollArea;

namespace orlimar {

engine::Future<std::optional<QStringList>> showSecretTagEditor(QWidget* context, const QStringList& tags);

// The row menu: at the pointer position when given, else anchored to the
// rectangle (global coordinates) when given, else as an action sheet.
engine::Future<std::optional<QString>> showPasswordItemActions(QWidget* context, std::optional<QRect> anchor,
                                                               bool ownHiddenMark, bool hidden,
                                                               std::optional<QPoint> position, const QString& title);

// The entries of the row menu, each calling choose with its action id.
std::vector<VaultSheetAction> passwordItemActionEntries(bool ownHiddenMark, bool hidden,
                                                        const std::function<void(const QString&)>& choose);

// The content of the tag editor dialog.
class SecretTagEditorCard final : public QWidget {
  Q_OBJECT

 public:
  explicit SecretTagEditorCard(QStringList tags, OwnsSource ownsSource = {}, bool compact = false,
                               QWidget* parent = nullptr);

  const QStringList& tags() const { return tags_; }
  QLineEdit* field() const { return field_; }
  QAbstractButton* addButton() const { return add_; }
  QAbstractButton* saveButton() const { return save_; }
  // The chip of a tag (its first occurrence), or none.
  QWidget* chip(const QString& tag) const;

  bool composing() const;
  // The trimmed field text when it is not empty and not yet a tag.
  std::optional<QString> newDraft() const;
  bool canAdd() const;
  bool canSave() const;
  // What Save answers now: the tags, then the draft when it is new.
  QStringList saveValue() const;

  void add();
  void remove(const QString& tag);
  void save();
  void cancel();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool mayAct() const;
  void finish(std::optional<QStringList> result);
  void rebuildChips();
  void fitChips();
  void refresh();

  const QStringList initial_;
  QStringList tags_;
  OwnsSource ownsSource_;
  std::optional<QString> lastAdded_;
  bool finished_ = false;
  QWidget* chips_ = nullptr;
  QScrollArea* chipScroll_ = nullptr;
  int chipScrollMax_ = 180;
  QLineEdit* field_ = nullptr;
  QAbstractButton* add_ = nullptr;
  QAbstractButton* save_ = nullptr;
};

}  // namespace orlimar
