#include "viewer/viewer_zoom.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNativeGestureEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>
#include <limits>

namespace orlimar {
namespace {

const QSizeF kViewport(800, 600);

// zoomTo keeps the content point under the focal point and never opens a
// gap: the offsets stay within viewport · (1 − scale) … 0.
TEST(ViewerZoomMaths, ZoomKeepsTheFocalPointAndClampsAtTheEdges) {
  struct Case {
    const char* what;
    ViewerZoom from;
    QPointF focal;
    double scale;
    ViewerZoom expected;
  };
  const Case cases[] = {
      {"about the centre", {}, {400, 300}, 2, {2, {-400, -300}}},
      {"about the right edge: the right edge stays put", {}, {800, 300}, 2, {2, {-800, -300}}},
      {"about the top left corner", {}, {0, 0}, 3, {3, {0, 0}}},
      {"out about a corner opposite the view: clamped, no gap", {2, {-800, -600}}, {0, 0}, 1.25, {1.25, {-200, -150}}},
      {"beyond 5x: held at 5x", {}, {400, 300}, 9, {5, {-1600, -1200}}},
      {"below 1x: the identity", {2, {-400, -300}}, {100, 100}, 0.5, {}},
      {"at fit: the identity wherever the focal point", {}, {730, 20}, 1, {}},
  };
  for (const Case& c : cases) {
    const ViewerZoom z = viewerZoomAbout(c.from, c.focal, kViewport, c.scale);
    EXPECT_DOUBLE_EQ(z.scale, c.expected.scale) << c.what;
    EXPECT_NEAR(z.offset.x(), c.expected.offset.x(), 1e-9) << c.what;
    EXPECT_NEAR(z.offset.y(), c.expected.offset.y(), 1e-9) << c.what;
    EXPECT_GE(z.map({800, 600}).x(), 800 - 1e-9) << c.what << ": the content covers the right edge";
    EXPECT_LE(z.map({0, 0}).x(), 1e-9) << c.what << ": and the left";
    // Unclamped, the focal content point stays under the focal point.
    if (QString(c.what).startsWith("about"))
      EXPECT_NEAR((z.map(c.from.unmap(c.focal)) - c.focal).manhattanLength(), 0, 1e-9) << c.what;
  }
  // A pan never leaves the content's edges.
  const ViewerZoom panned = viewerZoomPanned({2, {-400, -300}}, {900, -900}, kViewport);
  EXPECT_EQ(panned, (ViewerZoom{2, {0, -600}}));
}

TEST(ViewerZoomMaths, StepsMultiplyTheScaleTheZoomHeadsTo) {
  ViewerZoomController zoom;
  // Five steps in at once: 1.25⁵; then held at 5×; out below fit: identity.
  for (int i = 0; i < 5; ++i) zoom.zoomTo({400, 300}, kViewport, true, zoom.targetScale() * 1.25);
  EXPECT_NEAR(zoom.value().scale, std::pow(1.25, 5), 1e-9);
  for (int i = 0; i < 4; ++i) zoom.zoomTo({400, 300}, kViewport, true, zoom.targetScale() * 1.25);
  EXPECT_DOUBLE_EQ(zoom.value().scale, 5);
  zoom.zoomTo({400, 300}, kViewport, true, zoom.targetScale() * 1.25);
  EXPECT_DOUBLE_EQ(zoom.value().scale, 5);
  for (int i = 0; i < 12; ++i) zoom.zoomTo({10, 10}, kViewport, true, zoom.targetScale() * 0.8);
  EXPECT_TRUE(zoom.value().isIdentity());

  // Two animated steps in quick succession: the second counts from where the
  // first ends, not from the scale reached so far.
  zoom.zoomTo({400, 300}, kViewport, false, zoom.targetScale() * 1.25);
  zoom.zoomTo({400, 300}, kViewport, false, zoom.targetScale() * 1.25);
  EXPECT_TRUE(zoom.animating());
  EXPECT_DOUBLE_EQ(zoom.targetScale(), 1.5625);
  EXPECT_LT(zoom.value().scale, 1.5625);
  // The same destination again does not restart the animation; reset ends it.
  zoom.zoomTo({400, 300}, kViewport, false, 1.5625);
  EXPECT_DOUBLE_EQ(zoom.destination().scale, 1.5625);
  zoom.reset();
  EXPECT_FALSE(zoom.animating());
  EXPECT_TRUE(zoom.value().isIdentity());

  // A new viewport size carries the offset along, clamped.
  zoom.zoomTo({800, 600}, kViewport, true, 2);
  zoom.resize({400, 300});
  EXPECT_EQ(zoom.value(), (ViewerZoom{2, {-400, -300}}));
}

// A resize carries a zoomed page's offset over to the new size; what is not
// a real layout, the first layout and an unzoomed page change nothing.
TEST(ViewerZoomMaths, ResizeKeepsTheSameRelativeSpot) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double scale;   // zoomed about the centre of 800×600 first (1: not at all)
    bool animated;  // the zoom is still on its way
    QSizeF resizes[2];
    ViewerZoom expected;
  };
  const Case cases[] = {
      {"zoomed, halved", 2, false, {{400, 300}, {400, 300}}, {2, {-200, -150}}},
      {"zoomed, mid-animation: jumps to the end at the new size", 2, true, {{400, 300}, {400, 300}}, {2, {-200, -150}}},
      {"zero and infinite sizes are ignored", 2, false, {{0, 0}, {inf, 300}}, {2, {-400, -300}}},
      {"unzoomed", 1, false, {{400, 300}, {1000, 100}}, {}},
  };
  for (const Case& c : cases) {
    ViewerZoomController zoom;
    zoom.resize(kViewport);
    EXPECT_TRUE(zoom.value().isIdentity()) << c.what << ": the first layout only records the size";
    if (c.scale != 1) zoom.zoomTo({400, 300}, kViewport, !c.animated, c.scale);
    for (const QSizeF& size : c.resizes) zoom.resize(size);
    EXPECT_FALSE(zoom.animating()) << c.what;
    EXPECT_EQ(zoom.value(), c.expected) << c.what;
  }
  // Ignored sizes are not recorded: the next real one rescales from 800×600.
  ViewerZoomController zoom;
  zoom.resize(kViewport);
  zoom.zoomTo({400, 300}, kViewport, true, 2);
  zoom.resize({0, 0});
  zoom.resize({1600, 1200});
  EXPECT_EQ(zoom.value(), (ViewerZoom{2, {-800, -600}}));
}

TEST(ViewerPeekZoom, PinchScalesAboutTheCentreAndSpringsBack) {
  ViewerPeekZoom peek;
  peek.pinchStart();
  peek.pinchUpdate(7);
  EXPECT_DOUBLE_EQ(peek.scale(), 5);
  // About the centre: the centre stays put, nothing is offset otherwise.
  EXPECT_EQ(peek.transform({800, 600}).map(QPointF(400, 300)), QPointF(400, 300));
  EXPECT_EQ(peek.transform({800, 600}).map(QPointF(0, 0)), QPointF(-1600, -1200));
  peek.pinchEnd();
  EXPECT_TRUE(peek.springingBack());
  ASSERT_TRUE(testsupport::waitUntil([&] { return peek.scale() == 1.0; }));
  EXPECT_FALSE(peek.springingBack());

  // A new pinch during the spring stops it where it is; its first update
  // sets the scale to the gesture's own.
  peek.pinchStart();
  peek.pinchUpdate(3);
  peek.pinchEnd();
  ASSERT_TRUE(testsupport::waitUntil([&] { return peek.scale() < 3; }));
  peek.pinchStart();
  const double held = peek.scale();
  EXPECT_FALSE(peek.springingBack()) << "the spring stopped";
  testsupport::drainEvents();
  EXPECT_DOUBLE_EQ(peek.scale(), held);
  peek.pinchUpdate(1.2);
  EXPECT_DOUBLE_EQ(peek.scale(), 1.2);
  // Lifting at exactly 1× starts no spring.
  peek.pinchUpdate(0.5);
  peek.pinchEnd();
  EXPECT_FALSE(peek.springingBack());
  EXPECT_DOUBLE_EQ(peek.scale(), 1);
}

// On a page, only a trackpad pinch reaches the peek zoom: Control+wheel goes
// on to the page untouched.
TEST(ViewerPeekZoom, TakesTrackpadPinchesAndLeavesTheWheelToThePage) {
  class Page : public QWidget {
   public:
    int wheels = 0;

   protected:
    void wheelEvent(QWheelEvent* event) override {
      ++wheels;
      event->accept();
    }
  } page;
  ViewerPeekZoom peek;
  peek.attach(&page);
  QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&page, &wheel);
  EXPECT_EQ(page.wheels, 1);
  EXPECT_DOUBLE_EQ(peek.scale(), 1);

  const auto gesture = [&](Qt::NativeGestureType type, double value) {
    const QPointF at(10, 10);
    QNativeGestureEvent e(type, QPointingDevice::primaryPointingDevice(), 2, at, at, at, value, QPointF());
    QCoreApplication::sendEvent(&page, &e);
  };
  gesture(Qt::BeginNativeGesture, 0);
  gesture(Qt::ZoomNativeGesture, 0.5);
  EXPECT_DOUBLE_EQ(peek.scale(), 1.5);
  gesture(Qt::EndNativeGesture, 0);
  EXPECT_TRUE(peek.springingBack());
}

}  // namespace
}  // namespace orlimar
