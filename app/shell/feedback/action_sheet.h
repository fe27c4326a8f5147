#pragma once

// The bottom action sheet: the same VaultSheetAction entries as a frosted
// menu, for callers with no anchor to open a menu at. It rises from the
// bottom of the window with an optional title and message, one row per
// entry and a close button, honours the entries' shortcuts and the same
// source rules as the menu.
//
//   co_await showVaultActionSheet(this, entries, texts.sleepTimer());

#include "engine/async/future.h"
#include "shell/feedback/menu_actions.h"
#include "engine/gestures/long_press.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QScrollArea;
class QVariantAnimation;

namespace orlimar {

struct ActionSheetText {
  QString message{};
  QString title{};
};

// Completes once the sheet has closed; at once when nothing is shown.
engine::Future<void> showVaultActionSheet(QWidget* context, const std::vector<VaultSheetAction>& entries,
                                          ActionSheetText text = {});

class ActionSheetRow;

// The sheet's panel.
class VaultActionSheet : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 440;
  static constexpr int kEdge = 12;
  static constexpr int kStaggerMs = 26;

  VaultActionSheet(std::vector<VaultSheetAction> entries, ActionSheetText text, std::function<bool()> sourceGuard,
                   QWidget* parent = nullptr);
  ~VaultActionSheet() override;

  bool isClosed() const { return closed_; }
  const std::vector<VaultSheetAction>& entries() const { return entries_; }
  ActionSheetRow* row(int index) const;
  QScrollArea* scrollArea() const { return scroll_; }
  // Milliseconds since the rows' entrance began (the entrance's end when
  // motion is reduced).
  double entranceElapsed() const { return entranceElapsed_; }

  // True while the sheet is open, shown and its route is the current one.
  bool isCurrent() const;
  void close();
  void activate(int index, bool secondary, int key = 0);
  void runShortcut(int index);

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  bool handleKey(QKeyEvent* event);
  void updateMaxHeight();

  std::vector<VaultSheetAction> entries_;
  std::function<bool()> sourceGuard_;
  std::vector<ActionSheetRow*> rows_;
  ActionShortcutMap shortcuts_;
  QScrollArea* scroll_ = nullptr;
  QWidget* header_ = nullptr;
  bool closed_ = false;
  double entranceElapsed_ = 0;
  QVariantAnimation* entrance_ = nullptr;
  QPointer<QWidget> window_;
  engine::Subscription themeSub_;
};

class ActionSheetRow : public QWidget {
 public:
  ActionSheetRow(VaultActionSheet* sheet, int index, const VaultSheetAction& entry);

  const VaultSheetAction& entry() const { return entry_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  int textWidth(int width) const;
  int contentHeight(int width) const;

  VaultActionSheet* sheet_;
  int index_;
  VaultSheetAction entry_;
  bool hovered_ = false;
  bool pressed_ = false;
  engine::LongPress longPress_;
};

}  // namespace orlimar
