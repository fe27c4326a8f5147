#pragma once

// The rich context menu of one gallery item: a large preview with, under
// it, a card that starts with the quick actions (share, move, delete) and
// lists the item commands (copy, duplicate, rename, open as web page, hide
// or unhide, properties). The gallery shows it in an overlay of its own over
// a dimmed, blurred backdrop and owns its dismissal; this view only lays the
// menu out and runs its commands.
//
// Every command first asks `owns`, then closes the menu, and runs only when
// the menu still belonged to its host when it was tapped.

#include "engine/async/clock.h"
#include "shell/feedback/feedback_buttons.h"
#include "shell/kit/kit_glyphs.h"
#include "engine/gestures/long_press.h"
#include "vault/bridge/bridge_records.h"

#include <QPointer>
#include <QStringList>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QScrollArea;

namespace orlimar {

class KitText;

struct ItemMenuCommands {
  std::function<void()> close{};                 // the host removes its overlay
  std::function<bool()> owns{};                  // the menu still belongs to its host
  std::function<void()> share{};                 // none while a share runs
  std::function<void(QPoint global)> shareAt{};  // share choices at a position; none while a share runs
  std::function<void()> move{};
  std::function<void()> remove{};  // to the trash
  std::function<void()> copy{};
  std::function<void()> duplicate{};
  std::function<void()> rename{};
  std::function<void()> properties{};
  std::function<void()> hideToggle{};     // none for an item hidden only through its folder
  std::function<void()> openAsWebPage{};  // only for HTML while web rendering is restricted
};

// One action of the card: the side-by-side form (icon over a small label)
// or the stacked form (icon, then the label in a row).
class ItemMenuAction : public FeedbackButtonBase {
 public:
  ItemMenuAction(const QString& id, VaultGlyph icon, const QString& label, bool danger);

  QString id() const { return id_; }
  bool isStacked() const { return stacked_; }
  void setStacked(bool stacked);
  void setLongPressAt(std::function<void(QPoint)> callback) { longPressAt_ = std::move(callback); }
  // The global centre of the action's own box (the origin when not laid out).
  QPoint globalCentre() const;

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString id_;
  VaultGlyph icon_;
  bool danger_;
  bool stacked_ = true;
  std::function<void(QPoint)> longPressAt_;
  engine::LongPress longPress_{std::nullopt};  // the pointer may wander while held
};

// The quick actions: side by side in equal shares while every label fits
// its share, else stacked. Switching keeps each action (and its focus).
class ItemQuickActions : public QWidget {
 public:
  explicit ItemQuickActions(std::vector<ItemMenuAction*> actions, QWidget* parent = nullptr);

  bool isStacked() const { return stacked_; }
  const std::vector<ItemMenuAction*>& actions() const { return actions_; }
  // Whether the bar stacks at the given width.
  bool stacksAt(int width) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void place();
  std::vector<ItemMenuAction*> actions_;
  bool stacked_ = false;
};

class ItemContextMenu : public QWidget {
 public:
  static constexpr int kCardWidth = 280;
  static constexpr int kMenuWidth = 304;
  static constexpr int kTallMinHeight = 480;

  ItemContextMenu(const VaultItem& item, const QString& displayName, QWidget* preview, ItemMenuCommands commands,
                  QWidget* parent = nullptr);

  ItemQuickActions* quickActions() const { return quick_; }
  QWidget* card() const { return card_; }
  QWidget* preview() const { return preview_.data(); }
  bool isTall() const { return tall_; }
  // The ids of the card's rows in order ("copy", "duplicate", …), with "-"
  // for a divider indented 52 and "=" for a full-width one.
  QStringList rowIds() const;
  ItemMenuAction* action(const QString& id) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void run(const std::function<void()>& command);
  void addRow(const QString& id, VaultGlyph icon, const QString& label, std::function<void()> command);
  void addDivider(bool full);
  void relayout();
  void keepFocusVisible();

  ItemMenuCommands commands_;
  QPointer<QWidget> preview_;
  KitText* header_ = nullptr;
  QWidget* card_ = nullptr;
  ItemQuickActions* quick_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* scrollContent_ = nullptr;
  QStringList rowIds_;
  std::map<QString, ItemMenuAction*> actions_;
  bool tall_ = true;
  std::optional<QSize> lastViewport_;
  bool checkScheduled_ = false;
};

}  // namespace orlimar
