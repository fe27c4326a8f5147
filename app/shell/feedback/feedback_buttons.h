#pragma once

// The two small buttons of the feedback kit: a text button (the undo button,
// a bar's action, a card's action) and an icon button (a bar's close
// button). Both activate once per press: Enter, keypad Enter and Space start
// them on the first press and their key repeats are consumed, so holding a
// key never runs the action again.

#include "engine/async/subscription.h"
#include "shell/kit/kit_glyphs.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QMargins>

namespace orlimar {

class CircularSpinner;

class FeedbackButtonBase : public QAbstractButton {
 public:
  explicit FeedbackButtonBase(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  // The state layer's opacity now (hover, press, focus); 0 when none.
  bool hovered() const { return hovered_; }

 private:
  bool hovered_ = false;
  engine::Subscription themeSub_;
};

class FeedbackTextButton : public FeedbackButtonBase {
 public:
  explicit FeedbackTextButton(const QString& label, QWidget* parent = nullptr);
  ~FeedbackTextButton() override;

  void setLabelFont(const QFont& font);
  // Invalid: the readable accent P::brass().
  void setTextColor(const QColor& color);
  // Transparent by default.
  void setFillColor(const QColor& color);
  void setPadding(const QMargins& padding);
  void setMinimumTapSize(const QSize& size);
  void setRadius(double radius);
  // While busy a 16-pixel spinner replaces the label (the button keeps its
  // size and does not react).
  void setBusy(bool busy);
  bool isBusy() const { return busy_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QColor textColor() const;

  QFont labelFont_;
  QColor textColor_;
  QColor fill_ = Qt::transparent;
  QMargins padding_{12, 8, 12, 8};
  QSize minSize_{48, 44};
  double radius_ = -1;  // stadium
  bool busy_ = false;
  CircularSpinner* spinner_ = nullptr;
};

class FeedbackIconButton : public FeedbackButtonBase {
 public:
  FeedbackIconButton(VaultGlyph glyph, int iconSize, QWidget* parent = nullptr);

  void setIconColor(const QColor& color);
  QSize sizeHint() const override { return QSize(44, 44); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  VaultGlyph glyph_;
  int iconSize_;
  QColor color_;
};

// The close button of bars: a cross of 18 in the given colour, 44 by 44,
// with the toolkit's localised close tooltip.
FeedbackIconButton* makeFeedbackCloseButton(const QColor& color, QWidget* parent = nullptr);

}  // namespace orlimar
