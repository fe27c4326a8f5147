#pragma once

// An indeterminate circular progress indicator, and spinnerColumn: a spinner
// above a centred message.

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace orlimar {

class CircularSpinner : public QWidget {
 public:
  // diameter and stroke in logical pixels; an invalid colour paints P::brass().
  explicit CircularSpinner(int diameter = 36, double stroke = 4, QWidget* parent = nullptr);
  ~CircularSpinner() override;

  void setColor(const QColor& color);
  QColor color() const { return color_; }

  QSize sizeHint() const override { return QSize(diameter_, diameter_); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int diameter_;
  double stroke_;
  QColor color_;
  QVariantAnimation* animation_;
};

// A centred column as small as its content: a spinner in indicatorColor
// (none: the accent), a gap of 14 and message at 14 px in textColor.
QWidget* spinnerColumn(const QString& message, const QColor& textColor,
                       const std::optional<QColor>& indicatorColor = std::nullopt, QWidget* parent = nullptr);

}  // namespace orlimar
