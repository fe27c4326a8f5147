#include "shell/kit/backdrop_blur.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QWidget>

#include <optional>

namespace orlimar {
namespace {

// A widget that fills itself with one colour and counts its paints.
class Fill final : public QWidget {
 public:
  Fill(QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) {}
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    ++paints;
    QPainter(this).fillRect(rect(), colour_);
  }

 private:
  QColor colour_;
};

// The capture under a frosted surface shows what is painted beneath it, and
// a widget that paints every pixel opaquely over the whole rectangle hides
// (and spares the painting of) everything below it; a cover that is
// see-through or does not cover the whole rectangle does not.
TEST(BackdropBlur, TheCaptureStartsAtAnOpaqueCoverOfTheWholeRectangle) {
  struct Case {
    const char* name;
    bool opaque;
    QRect cover;
    QColor colour;
    bool underPainted;
    std::optional<QRgb> centre;  // of the capture
  } cases[] = {
      {"opaque cover", true, {0, 0, 200, 100}, QColor(0, 255, 0), false, qRgb(0, 255, 0)},
      {"see-through cover", false, {0, 0, 200, 100}, QColor(0, 255, 0, 128), true, std::nullopt},
      {"opaque, part of the rectangle", true, {0, 0, 30, 100}, QColor(0, 255, 0), true, qRgb(255, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.resize(200, 100);
    auto* under = new Fill(Qt::red, &window);
    under->setGeometry(0, 0, 200, 100);
    auto* cover = new Fill(c.colour, &window);
    cover->setGeometry(c.cover);
    cover->setAttribute(Qt::WA_OpaquePaintEvent, c.opaque);
    auto* surface = new QWidget(&window);
    surface->setGeometry(20, 20, 60, 40);
    window.show();
    const int before = under->paints;
    const QImage captured = captureBeneath(surface, surface->rect(), 1.0);
    EXPECT_EQ(under->paints > before, c.underPainted);
    if (c.centre) EXPECT_EQ(captured.pixel(45, 20), *c.centre);
  }
}

}  // namespace
}  // namespace orlimar
