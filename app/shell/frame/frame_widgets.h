#pragma once

// Small painted pieces of the application frame: the card its dialogs sit
// in and the text buttons on them. They read the palette at paint time.

#include "engine/async/subscription.h"

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

namespace orlimar {

// A rounded dialog card: the dialog surface inside a hairline border;
// content goes into its layout (margins 24, 28, 24, 20).
class FrameCard : public QWidget {
 public:
  explicit FrameCard(int width, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  engine::Subscription themeSub_;
};

// A text button: ghost (accent text, a soft hover fill) or solid (a filled
// stadium in `fill` with readable text). Enter and Space press it once.
class FrameButton : public QAbstractButton {
 public:
  enum class Kind { ghost, solid };
  FrameButton(const QString& text, Kind kind, QWidget* parent = nullptr);

  // Solid buttons only; invalid: the accent.
  void setFill(const QColor& fill);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Kind kind_;
  QColor fill_;
  bool hovered_ = false;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
