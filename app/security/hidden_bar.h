#pragma once

// The bar the gallery and the password list show while hidden items are
// visible, with the button that ends viewing.
//
//   bar_ = new HiddenVisibilityBar(session_->visibility(), [this] { endHiddenViewing(); }, this);
//   connect(session_, &HiddenViewSession::changed, bar_, [this] { bar_->setVisibility(session_->visibility()); });
//
// Nothing (zero size) while the visibility is exclude. Otherwise an accent
// box with an eye, the title and the hint, and the "End viewing" button:
// beside the texts when the width holds both plus 120 pixels, else on a
// line of its own at the end. The bar is "hiddenVisibilityBar", the button
// "restoreHiddenVisibility". UI thread only.

#include <QAbstractButton>
#include <QWidget>

#include <functional>

#include "engine/async/subscription.h"
#include "security/hidden_items.h"

namespace orlimar {

class KitText;

class HiddenVisibilityBar final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kIconBox = 34;
  static constexpr int kRowGap = 12;
  static constexpr int kColumnGap = 8;
  static constexpr int kRowSlack = 120;

  HiddenVisibilityBar(HiddenVisibility visibility, std::function<void()> onEndViewing, QWidget* parent = nullptr);
  ~HiddenVisibilityBar() override;

  void setVisibility(HiddenVisibility visibility);
  HiddenVisibility visibility() const { return visibility_; }

  // Whether the button sits on its own line (the width is too narrow for one row).
  bool isTwoRows() const { return twoRows_; }
  QAbstractButton* endButton() const { return button_; }
  QString title() const;
  QString hint() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Geometry {
    QRect icon, title, hint, button;
    int height = 0;
    bool twoRows = false;
  };
  Geometry layoutFor(int width) const;
  void restyle();
  void place();

  HiddenVisibility visibility_;
  std::function<void()> onEndViewing_;
  KitText* title_ = nullptr;
  KitText* hint_ = nullptr;
  QAbstractButton* button_ = nullptr;
  bool twoRows_ = false;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
