#pragma once

// The painted pieces of the unlock screen: the aurora backdrop, the animated
// vault mark, the password field with its shake, the screen's buttons, the
// enrol check row and the small vector icons they show. UI thread only.

#include <QAbstractButton>
#include <QGraphicsEffect>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include "engine/async/subscription.h"
#include "shell/kit/kit_glyphs.h"

class QLineEdit;
class QVariantAnimation;

class QWindow;

namespace orlimar {

class CircularSpinner;

// ---- Effects --------------------------------------------------------------------

// Draws a widget moved, faded and scaled about its centre, without touching
// its layout (entrance animation, shake).
class TransformEffect final : public QGraphicsEffect {
 public:
  explicit TransformEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) {}
  void setTransform(QPointF offset, double opacity, double scale);
  QRectF boundingRectFor(const QRectF& rect) const override;

 protected:
  void draw(QPainter* painter) override;

 private:
  QPointF offset_;
  double opacity_ = 1.0;
  double scale_ = 1.0;
};

// ---- Backdrop ----------------------------------------------------------------------

// Paints, behind its children, a radial glow of the accent (opacity 0.1 at
// the centre) fading to the page colour at 70 % of its radius: centred
// horizontally at 15 % of the height, radius 1.1 of the shorter side. The
// colours are read at paint time.
class AuroraBackground final : public QWidget {
 public:
  explicit AuroraBackground(QWidget* parent = nullptr);
  // 0xFFF3F4F7 in the light theme, 0xFF0B0D12 in the dark one.
  static QColor pageColor();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  engine::Subscription themeSub_;
};

// ---- Vault mark ----------------------------------------------------------------------

// The application's mark: a 76 × 76 rounded square with a glowing accent
// border and a padlock. Animated, it breathes (scale 1 → 1.04 over 1.9 s)
// and a shimmer sweeps across it (from 0.6 s, for 2.4 s), forward then
// backward, endlessly; static while the desktop asks to reduce motion.
class VaultMark final : public QWidget {
 public:
  explicit VaultMark(bool animated, QWidget* parent = nullptr);
  ~VaultMark() override;

  QSize sizeHint() const override { return {128, 120}; }
  bool isAnimating() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateRunning();
  void watchWindow();
  QRectF markSquare() const;
  void renderLayers();

  // What lies under the moving shimmer and what lies over it.
  struct Layers {
    QPixmap under;
    QPixmap over;
    QSize size;
    qreal dpr = 0;
  };

  bool animated_;
  Layers layers_;
  int frame_ = -1;
  double phase_ = 0;  // milliseconds into the forward sequence, 0 … 3000
  QVariantAnimation* animation_ = nullptr;
  // The platform window shown in: while it is minimised or not exposed the
  // animation rests.
  QPointer<QWindow> window_;
  engine::Subscription themeSub_;
  engine::Subscription motionSub_;
};

// ---- Password field --------------------------------------------------------------------

// A filled single-line field whose text is obscured with "•", with a label
// that floats above the text once the field has focus or text. The inner
// line edit carries the key (objectName) given.
class PasswordField final : public QWidget {
  Q_OBJECT

 public:
  PasswordField(const QString& key, QWidget* parent = nullptr);
  ~PasswordField() override;

  QLineEdit* edit() const { return edit_; }
  void setLabel(const QString& label);
  QString label() const { return label_; }

  // Shakes the field sideways (amplitude 5, 5 Hz, 420 ms); nothing under
  // reduce motion. A new shake restarts a running one.
  void shake();
  bool isShaking() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void submitted();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  bool floating() const;
  void layoutEdit();
  void animateFloat();

  QLineEdit* edit_;
  QString label_;
  double float_ = 0;  // 0: label inside, 1: label above the text
  QVariantAnimation* floatAnimation_ = nullptr;
  QVariantAnimation* shakeAnimation_ = nullptr;
  QPointer<TransformEffect> shakeEffect_;
  engine::Subscription themeSub_;
};

// ---- Buttons ----------------------------------------------------------------------------

// The unlock screen's buttons, painted in the theme's colours:
//  filled   — the accent with its readable foreground, radius 14, 48 high;
//  outlined — a hairline outline and text in the readable accent, 48 high;
//  text     — a small centred text button in the muted colour.
// While busy a small spinner replaces the label (the button keeps its size);
// the accessible description then reads busyLabel.
class UnlockButton final : public QAbstractButton {
 public:
  enum class Kind { filled, outlined, text };

  UnlockButton(Kind kind, const QString& key, QWidget* parent = nullptr);

  void setIcon(VaultGlyph icon);
  VaultGlyph icon() const { return icon_; }
  // Busy: the spinner replaces the label (iconOnly: only the icon).
  void setBusy(bool busy, const QString& busyLabel = {}, bool iconOnly = false);
  bool isBusy() const { return busy_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  void placeSpinner();
  QRectF iconRect() const;

  Kind kind_;
  VaultGlyph icon_;
  bool busy_ = false;
  bool iconOnlyBusy_ = false;
  CircularSpinner* spinner_;
  engine::Subscription themeSub_;
};

// A dense row with a leading check box and a muted text (checkable).
class CheckRow final : public QAbstractButton {
 public:
  CheckRow(const QString& key, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  engine::Subscription themeSub_;
};

}  // namespace orlimar
