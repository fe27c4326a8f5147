#pragma once

// The application's one pop-up menu: a frosted panel of VaultSheetAction
// entries that opens next to a button, at a pointer position or at a
// rectangle, driven by mouse and keyboard alike, inside the window.
//
//   showFrostedMenuFor(button, entries);                        // under (or over) the button
//   showFrostedMenuAt(this, event->globalPosition().toPoint(), entries);   // at the pointer
//   const FrostedMenuOptions options{.anchorRect = rect};
//   co_await showFrostedMenu(this, entries, options);                       // completes once closed
//
// Keys: arrows move the highlight (wrapping, skipping separators and
// headers), Home/End jump, Enter or Space run the highlighted entry (in a
// choice list with nothing highlighted, the current choice), the entries'
// own shortcuts run them, Escape or Ctrl+Period close the menu. A held key
// acts once. An entry picked after the menu's source went away closes the
// menu and runs nothing.

#include "engine/async/future.h"
#include "engine/gestures/long_press.h"
#include "engine/ui/routes.h"
#include "shell/feedback/menu_actions.h"

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QScrollArea;
class QVariantAnimation;

namespace orlimar {

struct FrostedMenuOptions {
  bool alignRight = true;
  std::optional<QRect> anchorRect{};  // global coordinates; none: the calling view's box
  int minWidth = 200;
  QString title{};
};

engine::Future<void> showFrostedMenu(QWidget* context, const std::vector<VaultSheetAction>& entries,
                                     FrostedMenuOptions options = {});
engine::Future<void> showFrostedMenuFor(QWidget* context, const std::vector<VaultSheetAction>& entries,
                                        bool alignRight = true, int minWidth = 200, const QString& title = {});
engine::Future<void> showFrostedMenuAt(QWidget* context, QPoint globalPosition,
                                       const std::vector<VaultSheetAction>& entries, int minWidth = 200,
                                       const QString& title = {});

class FrostedMenuRow;

// The menu's panel (the page of its route).
class FrostedMenu : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 340;

  FrostedMenu(std::vector<VaultSheetAction> entries, int minWidth, std::function<bool()> ownsSource,
              const QString& title = {}, QWidget* parent = nullptr);
  ~FrostedMenu() override;

  const std::vector<VaultSheetAction>& entries() const { return entries_; }
  int highlightedIndex() const { return highlighted_; }
  bool isDismissed() const { return dismissed_; }
  bool isCompact() const { return compact_; }
  FrostedMenuRow* row(int index) const;
  QScrollArea* scrollArea() const { return scroll_; }

  // The index Enter acts on: the highlighted entry, else the one current
  // choice of a choice list, else -1.
  int keyboardIndex() const;
  // Handles a key press of the menu (also those bubbling from its rows).
  bool handleKey(QKeyEvent* event);

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

  // ---- For the rows ----
  bool focusEntry(int index, bool reveal = true);
  bool highlightEntry(int index, bool reveal);
  void activate(int index, std::optional<QPoint> globalPosition, bool secondary, int key = 0);
  void notePointer(const QPoint& globalPosition, bool mouseLike);
  void requestPointerFollow();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool mayTakeFocus() const;
  void moveBy(int delta);
  void dismiss();
  void revealRow(int index, bool animated);
  void applyPointerFollow();
  void scrollMetricsChanged();
  engine::Route* route() const;

  std::vector<VaultSheetAction> entries_;
  std::function<bool()> ownsSource_;
  std::vector<int> selectable_;
  std::vector<int> selectedRows_;
  std::vector<FrostedMenuRow*> rows_;
  ActionShortcutMap shortcuts_;
  QWidget* titleView_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  int minWidth_;
  bool compact_ = false;
  int highlighted_ = -1;
  bool dismissed_ = false;
  std::optional<QPoint> lastPointer_;  // global
  bool lastPointerMouseLike_ = false;
  bool followPending_ = false;
  bool followScheduled_ = false;
  std::pair<int, int> lastMetrics_{-1, -1};
  QPointer<QVariantAnimation> revealAnimation_;
  engine::Subscription themeSub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One row of the menu: an entry, a separator or a header.
class FrostedMenuRow : public QWidget {
  Q_OBJECT

 public:
  FrostedMenuRow(FrostedMenu* menu, int index, const VaultSheetAction& entry, bool compact);

  int index() const { return index_; }
  const VaultSheetAction& entry() const { return entry_; }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);
  // The width the row's content asks for on one line.
  int naturalWidth() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool largeText() const;
  QFont labelFont() const;
  QFont subtitleFont() const;
  int labelWidth(int rowWidth) const;
  int contentHeight(int rowWidth) const;

  FrostedMenu* menu_;
  int index_;
  VaultSheetAction entry_;
  bool compact_;
  bool highlighted_ = false;
  std::optional<Qt::MouseButton> pressed_;
  engine::LongPress longPress_;
};

}  // namespace orlimar
