/*
 * Follows an object search from the analysis of a query photo, through the painter and the page,
 * to the hooks that the application calls. An analysis holds the detections and the encoding; the
 * page turns taps and boxes into a selection from them and hands it back through a future, or an
 * empty value when it closes without one. The page tests mostly start from an analysis that is
 * already finished, so the outcome of a gesture does not wait on a model load. Positions are given
 * in photo pixels and converted to the view at the moment of the event. After each event the
 * frames must settle before the state is read.
 */
#include "engine/testkit/testing.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/ui_test_support.h"
#include "l10n/texts.h"
#include "session/session_flags.h"
#include "support/wait_until.h"
#include "testkit/vsearch_test_models.h"
#include "vsearch/object_query.h"
#include "vsearch/object_search_install.h"
#include "vsearch/object_search_overlay.h"
#include "vsearch/object_search_page.h"

#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace orlimar::objectsearchtest {

using engine::testkit::pumpUntil;
using engine::testkit::waitFor;

// One plain colour is enough, since the tiny models' answers are known in advance. The size
// matters: the expected outlines are given in pixels of the 512 × 384 default.
QImage photo(int w = 512, int h = 384) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(90, 120, 150));
  return image;
}

// The tiny models in the places of the shipped assets: the detector, the encoder and the decoder
// with three nested outlines (see testdata/make_models.py).
engine::Future<QByteArray> tinyAsset(const QString& name) {
  // The names on the left are those the code under test asks for. Any other name gives a failed
  // future, so a renamed asset shows up as a failed load.
  const char* file = name == QLatin1String("rtmdet_tiny.onnx")               ? "detector.onnx"
                     : name == QLatin1String("mobilesam_encoder_fp16.onnx")  ? "sam_encoder.onnx"
                     : name == QLatin1String("mobilesam_decoder_multi.onnx") ? "sam_decoder_levels.onnx"
                                                                             : nullptr;
  if (!file) return engine::makeFailedFuture<QByteArray>(std::make_exception_ptr(std::runtime_error("no asset")));
  return engine::makeReadyFuture(vsearchtest::modelBytes(file));
}

// On 512 × 384 (encoder scale 2, one mask cell = 2 pixels) the outlines' bounds, finest first; the
// middle one scores best.
const QRectF kLevel0(120, 80, 40, 40);
// The three regions share the centre (140, 100) and each contains the one before, so a tap there
// is inside the selection at every level.
const QRectF kLevel1(100, 60, 80, 80);
const QRectF kLevel2(80, 40, 120, 120);

// --- the analysis of a query photo ---------------------------------------------------------------

TEST(ObjectQueryTest, DetectionAndEncodingRunOnceAndNeverFail) {
  auto analysis = std::make_shared<ObjectQueryAnalysis>(QByteArray("photo"));
  int detections = 0;
  auto task = [&] {
    ++detections;
    return engine::makeReadyFuture(std::vector<DetectedBox>{{1, 2, 30, 40, 0.9}});
  };
  auto first = analysis->prepareDetection(task);
  auto second = analysis->prepareDetection(task);
  // The second call gets the future of the first, so callers that come early, late or together
  // share one run.
  EXPECT_EQ(first, second);
  EXPECT_EQ(waitFor(second).size(), 1u);
  EXPECT_EQ(detections, 1);
  EXPECT_TRUE(analysis->detectionDone);
  EXPECT_FALSE(analysis->detectionFailed);
  EXPECT_EQ(analysis->detections.size(), 1u);

  // A throwing detection settles with no boxes and marks the failure; so does a failed future.
  for (bool throws : {true, false}) {
    auto failing = std::make_shared<ObjectQueryAnalysis>(QByteArray("photo"));
    auto result = failing->prepareDetection([throws]() -> engine::Future<std::vector<DetectedBox>> {
      if (throws) throw std::runtime_error("model run failed");
      return engine::makeFailedFuture<std::vector<DetectedBox>>(std::make_exception_ptr(std::runtime_error("x")));
    });
    // Neither way of failing reaches the waiting caller: the future settles with an empty list,
    // and the flag alone tells a failure from a photo without objects.
    EXPECT_TRUE(waitFor(result).empty());
    EXPECT_TRUE(failing->detectionFailed);
    EXPECT_TRUE(failing->detectionDone);
  }

  int encodings = 0;
  auto failingEncoding = [&]() -> engine::Future<SamEncoding> {
    ++encodings;
    return engine::makeFailedFuture<SamEncoding>(std::make_exception_ptr(std::runtime_error("segmenter disposed")));
  };
  auto encoded = analysis->prepareEncoding(failingEncoding);
  // A failed encoding is kept like a good one; asking again returns the same future and does not
  // run the task a second time.
  EXPECT_EQ(analysis->prepareEncoding(failingEncoding), encoded);
  // Failure arrives as a null pointer, so users of the encoding have to test for null.
  EXPECT_EQ(waitFor(encoded), nullptr);
  EXPECT_EQ(analysis->encoding, nullptr);
  EXPECT_EQ(encodings, 1);
}

TEST(ObjectQueryTest, PrewarmSettlesWithoutModelsAndTheTinyModelsDetectAndEncode) {
  {
    const ModelAssetReader missing = [](const QString&) {
      return engine::makeFailedFuture<QByteArray>(std::make_exception_ptr(std::runtime_error("missing")));
    };
    // Returns normally although every asset fails: warming up must not throw at its caller.
    waitFor(prewarmObjectSearchModels(missing));
    // The failed loads are forgotten: an analysis reports both failures.
    auto analysis = std::make_shared<ObjectQueryAnalysis>(QByteArray("photo"));
    waitFor(analysis->start(photo(), missing));
    EXPECT_TRUE(analysis->detectionFailed);
    EXPECT_EQ(analysis->encoding, nullptr);
  }
  // Works after the failures above only because the shared holders did not keep them; a remembered
  // failure would surface here.
  waitFor(prewarmObjectSearchModels(tinyAsset));
  auto analysis = std::make_shared<ObjectQueryAnalysis>(QByteArray("photo"));
  waitFor(analysis->start(photo(), tinyAsset));
  ASSERT_EQ(analysis->detections.size(), 2u);
  EXPECT_NEAR(analysis->detections[0].left, 8, 1e-3);
  ASSERT_NE(analysis->encoding, nullptr);
  EXPECT_DOUBLE_EQ(analysis->encoding->scale, 2);
  // The detector and the segmenter are shared by the whole process, so they are released here and
  // later tests load their own.
  waitFor(disposeSharedObjectDetector());
  waitFor(disposeSharedSegmenter());
}

// --- the overlay ---------------------------------------------------------------------------------

TEST(ObjectOverlayTest, DecimationKeepsAboutEveryOtherPointAndFallsBackWhenTooFewRemain) {
  // A closed outline of 100 points with radius 40, its neighbours about 2.5 apart.
  Contour circle;
  for (int i = 0; i < 100; ++i)
    circle.emplace_back(50 + 40 * std::cos(i * 2 * M_PI / 100), 50 + 40 * std::sin(i * 2 * M_PI / 100));
  // Evenly spaced points should thin to about half; the bounds leave room for rounding and for how
  // the end is treated.
  const Contour thinned = decimateContour(circle);
  EXPECT_GE(thinned.size(), 45u);
  EXPECT_LE(thinned.size(), 51u);
  EXPECT_EQ(thinned.front(), circle.front());

  // One long jump: the step exceeds every run but the last, so only 2 points would remain.
  const Contour spike{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {100, 0}};
  // Fewer than three points cannot enclose an area, so the outline comes back whole instead of
  // thinned. The pair below has too few from the start and is returned unchanged as well.
  EXPECT_EQ(decimateContour(spike), spike);
  const Contour pair{{0, 0}, {5, 5}};
  EXPECT_EQ(decimateContour(pair), pair);
}

// The default size equals that of the test image, so a position in the output is the same position
// in the photo. Black as a ground makes unpainted areas differ from the grey photo.
QImage render(const ObjectSearchPainter& painter, QSize size = QSize(200, 200)) {
  QImage out(size, QImage::Format_ARGB32);
  out.fill(Qt::black);
  QPainter p(&out);
  painter.paint(p, size);
  return out;
}

TEST(ObjectOverlayTest, SelectionDimsTheRestAndTheSelectedDetectionIsNoCandidate) {
  QImage image(200, 200, QImage::Format_RGB32);
  image.fill(QColor(200, 200, 200));
  // A detected box holds left, top, right and bottom, whereas QRectF takes a width and a height:
  // the first box here is QRectF(20, 20, 40, 40) below.
  const std::vector<DetectedBox> boxes{{20, 20, 60, 60, 0.9}, {120, 120, 180, 180, 0.8}};
  ObjectSearchPainter painter;
  painter.image = &image;
  painter.boxes = &boxes;

  // Nothing selected: the photo is not dimmed; both candidates are outlined.
  const QImage plain = render(painter);
  // This point lies outside both boxes; the next two lie on the top edges of the first and the
  // second box.
  EXPECT_EQ(plain.pixelColor(100, 100), QColor(200, 200, 200));
  EXPECT_NE(plain.pixelColor(40, 20), QColor(200, 200, 200));
  EXPECT_NE(plain.pixelColor(150, 120), QColor(200, 200, 200));

  // The first detection selected: its outline is the selection's, and the rest is dimmed.
  painter.selectedIndex = 0;
  painter.selectedRect = QRectF(20, 20, 40, 40);
  const QImage selected = render(painter);
  // Outside the selection the grey of 200 must fall below half, while the middle of the selection
  // keeps its exact colour.
  EXPECT_LT(selected.pixelColor(100, 100).red(), 100);
  EXPECT_EQ(selected.pixelColor(40, 40), QColor(200, 200, 200));

  // A contour of 3 points is drawn smoothed; one of 2 points falls back to the rectangle.
  painter.contour = std::make_shared<const Contour>(Contour{{100, 20}, {180, 180}, {20, 180}});
  // The curve starts at the midpoint of the first two points.
  EXPECT_EQ(QPointF(painter.selectionPath().elementAt(0)), QPointF(140, 100));
  // Smoothing cuts the corners off, so the point tested is well inside the triangle.
  EXPECT_TRUE(painter.selectionPath().contains(QPointF(100, 120)));
  painter.contour = std::make_shared<const Contour>(Contour{{100, 20}, {180, 180}});
  // Two points enclose nothing, so the path is built from selectedRect instead.
  EXPECT_EQ(painter.selectionPath().boundingRect(), QRectF(20, 20, 40, 40));
}

// --- the page ------------------------------------------------------------------------------------

class ObjectPageTest : public engine::uitest::UiTest {
 protected:
  // Builds what each page needs: a route to open it from and a segmenter of the test's own, not
  // the shared one. The photo is encoded once here, so that sessions can hand out a finished
  // encoding.
  void SetUp() override {
    UiTest::SetUp();
    engine::setReduceMotion(true);
    home = pushHome()->page();
    settleFrames();
    segmenter = Segmenter::fromModelBytes(vsearchtest::modelBytes("sam_encoder.onnx"),
                                          vsearchtest::modelBytes("sam_decoder_levels.onnx"));
    encoding = std::make_shared<const SamEncoding>(waitFor(segmenter->encode(photo())));
  }

  void TearDown() override {
    // The flag belongs to the whole process; it is reset here so that a test that stops at a
    // failed assertion does not leave the next one locked.
    appPrivacyLocked().setValue(false);
    UiTest::TearDown();
  }

  // A session with its detections and encoding done: detection A (8, 8)–(88, 48) and B inside the
  // outlines, smaller than A.
  std::shared_ptr<ObjectQueryAnalysis> readySession() {
    auto session = std::make_shared<ObjectQueryAnalysis>(QByteArray("photo"));
    // The third box lies wholly inside the second, which lets a tap show that the smaller one
    // wins.
    session->detections = {{8, 8, 88, 48, 0.9}, {100, 60, 180, 140, 0.8}, {110, 70, 150, 110, 0.7}};
    session->detectionDone = true;
    session->encoding = encoding;
    return session;
  }

  // Opens the page over home and returns it once it is on top. It replaces result, so the outcome
  // of an earlier page must be read before the next is opened.
  ObjectSearchPage* open(std::shared_ptr<ObjectQueryAnalysis> session, std::optional<QString> initialText = {},
                         bool withSegmenter = true) {
    ObjectSearchPageParams params;
    params.image = photo();
    params.session = std::move(session);
    params.initialText = std::move(initialText);
    auto seg = segmenter;
    // The function holds its own reference to the segmenter, so the page can ask at any time;
    // without a segmenter it gets a failed future, not a null pointer.
    params.obtainSegmenter = [seg, withSegmenter] {
      return withSegmenter ? engine::makeReadyFuture(seg)
                           : engine::makeFailedFuture<std::shared_ptr<Segmenter>>(
                                 std::make_exception_ptr(std::runtime_error("no segmenter")));
    };
    // Reads the fixture's flag on every call, so a test can withdraw the permission while the page
    // is open.
    params.isAuthorized = [this] { return authorized; };
    result = pushObjectSearchPage(home, std::move(params));
    settleFrames();
    auto* page = currentPage();
    settleFrames();
    return page;
  }

  // The page on top (pages closed before may not be deleted yet).
  ObjectSearchPage* currentPage() const {
    for (auto* page : window->findChildren<ObjectSearchPage*>())
      if (engine::Route* route = engine::Route::of(page); route && route->isCurrent()) return page;
    return nullptr;
  }

  // Rounds to whole view pixels, so a position read back in photo pixels can be slightly off; such
  // values are compared with a tolerance of 1.
  QPoint at(ObjectSearchPage* page, QPointF imagePoint) { return page->toView(imagePoint).toPoint(); }

  void tap(ObjectSearchPage* page, QPointF imagePoint) {
    QTest::mouseClick(page->imageArea(), Qt::LeftButton, {}, at(page, imagePoint));
    settleFrames();
  }

  // Built by hand to carry the held left button: a move during a drag reports no changed button
  // but lists the pressed one.
  void move(QWidget* area, QPoint to) {
    QMouseEvent event(QEvent::MouseMove, to, area->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &event);
  }

  // Presses at from and moves to to, without releasing.
  void beginDrag(ObjectSearchPage* page, QPointF from, QPointF to) {
    QWidget* area = page->imageArea();
    QTest::mousePress(area, Qt::LeftButton, {}, at(page, from));
    // The halfway step gives the gesture a move to start on before the end point arrives.
    move(area, at(page, (from + to) / 2));
    move(area, at(page, to));
  }
  void drag(ObjectSearchPage* page, QPointF from, QPointF to) {
    beginDrag(page, from, to);
    QTest::mouseRelease(page->imageArea(), Qt::LeftButton, {}, at(page, to));
    settleFrames();
  }

  // Sends to whatever has the focus, so a test moves the focus first when it matters which widget
  // sees the key.
  void key(int k, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(k), modifiers);
    settleFrames();
  }

  QWidget* home = nullptr;
  std::shared_ptr<Segmenter> segmenter;
  std::shared_ptr<const SamEncoding> encoding;
  bool authorized = true;
  // The outcome of the page opened last: unfinished while it is open, empty when it closed without
  // a choice.
  engine::Future<std::optional<ObjectSearchSelection>> result;
};

TEST_F(ObjectPageTest, TapsSelectTheSmallestDetectionAndStepThroughTheOutlines) {
  auto* page = open(readySession());
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->hasSegmenter());
  EXPECT_EQ(page->selectionStatus(), ObjectSelectionStatus::instructions);
  EXPECT_EQ(page->selectionHint(), texts().objectSearchHint());

  // Beyond the photo's right edge: ignored.
  tap(page, QPointF(520, 10));
  EXPECT_FALSE(page->selectedRect());

  // Inside the two nested detections: the smaller one, its outlines led by the best.
  tap(page, QPointF(130, 90));
  ASSERT_EQ(page->levels().size(), 3u);
  // The page starts at the best-scoring outline, the middle one, not at the finest.
  EXPECT_EQ(page->level(), 1);
  EXPECT_EQ(page->selectedRect(), kLevel1);
  EXPECT_EQ(page->selectionStatus(), ObjectSelectionStatus::selected);
  // Index 2 is the 40 × 40 box; box 1, 80 × 80, contains the tapped point as well.
  EXPECT_EQ(page->painter().selectedIndex, 2);

  // Inside the selection: the next outline, then nothing.
  tap(page, QPointF(140, 100));
  // The steps go from the best outline to larger ones and then to no selection; they do not wrap
  // round to level 0.
  EXPECT_EQ(page->level(), 2);
  EXPECT_EQ(page->selectedRect(), kLevel2);
  tap(page, QPointF(140, 100));
  EXPECT_FALSE(page->selectedRect());
  EXPECT_TRUE(page->levels().empty());

  // An empty spot is segmented from the point; the selection carries the point and no detection.
  tap(page, QPointF(400, 300));
  // The tiny decoder gives the same outlines for every prompt, so the region need not contain the
  // tapped point.
  EXPECT_EQ(page->selectedRect(), kLevel1);
  page->findChild<QLineEdit*>(QStringLiteral("objectSearchField"))->setText(QStringLiteral("  red  "));
  key(Qt::Key_Return);
  const auto chosen = waitFor(result);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->area, kLevel1);
  EXPECT_EQ(chosen->text, QStringLiteral("red"));
  // -1 means that no detection was chosen. The point travels with the result instead, so that the
  // selection can be derived again later.
  EXPECT_EQ(chosen->detectionIndex, -1);
  ASSERT_TRUE(chosen->point.has_value());
  EXPECT_NEAR(chosen->point->x(), 400, 1);
  EXPECT_FALSE(chosen->box.has_value());
  EXPECT_EQ(chosen->level, 1);
}

TEST_F(ObjectPageTest, BoxesBelowTwelvePixelsChangeNothingAndEscapeCancelsTheBoxBeforeClosing) {
  auto session = readySession();
  auto* page = open(session);
  tap(page, QPointF(20, 20));  // detection A
  const auto before = page->selectedRect();
  ASSERT_TRUE(before);

  // 11 × 40 image pixels: the old selection stays.
  drag(page, QPointF(300, 200), QPointF(311, 240));
  EXPECT_EQ(page->selectedRect(), before);
  EXPECT_FALSE(page->gestureActive());

  // 12 × 12 and more: a box, refined by the segmenter.
  drag(page, QPointF(300, 200), QPointF(340, 240));
  EXPECT_EQ(page->selectedRect(), kLevel1);

  // Escape while drawing cancels the box and keeps the page; a second one closes it.
  beginDrag(page, QPointF(20, 300), QPointF(60, 340));
  EXPECT_TRUE(page->gestureActive());
  EXPECT_TRUE(page->dragRect());
  key(Qt::Key_Escape);
  EXPECT_FALSE(page->gestureActive());
  EXPECT_FALSE(page->dragRect());
  EXPECT_FALSE(result.isFinished());
  // The button is still down after the cancel; its late release must not complete a box or count
  // as a tap.
  QTest::mouseRelease(page->imageArea(), Qt::LeftButton, {}, at(page, QPointF(60, 340)));
  EXPECT_EQ(page->selectedRect(), kLevel1);
  key(Qt::Key_Escape);
  EXPECT_FALSE(waitFor(result).has_value());
}

TEST_F(ObjectPageTest, ReturnSubmitsFromThePageAndTheFieldButNotWithShift) {
  auto* page = open(readySession(), QStringLiteral("blue"));
  auto* field = page->findChild<QLineEdit*>(QStringLiteral("objectSearchField"));
  EXPECT_EQ(field->text(), QStringLiteral("blue"));
  auto* submit = page->findChild<QWidget*>(QStringLiteral("objectSearchSubmit"));
  EXPECT_EQ(submit->accessibleName(), texts().searchPhotoWholeImage());
  // Taken now to compare after the label has changed: the button must not change its width when
  // something is selected.
  const int width = submit->width();

  key(Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_FALSE(result.isFinished());

  tap(page, QPointF(20, 20));
  EXPECT_EQ(submit->accessibleName(), texts().objectSearchButton());
  EXPECT_EQ(submit->width(), width);
  field->setFocus();
  key(Qt::Key_Return);
  auto chosen = waitFor(result);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->detectionIndex, 0);
  // A detection is recorded by its index alone; point and box are for selections that came from a
  // prompt.
  EXPECT_FALSE(chosen->point || chosen->box);
  EXPECT_EQ(chosen->text, QStringLiteral("blue"));

  // Nothing selected, from the page's own focus: the whole photo and no framing.
  page = open(readySession());
  // The focus has to be on the page's own frame and not on the field, or the next key would not
  // show that the page handles it.
  ASSERT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("objectSearchFrame"));
  key(Qt::Key_Enter, Qt::KeypadModifier);
  chosen = waitFor(result);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->area, QRectF(0, 0, 512, 384));
  EXPECT_EQ(chosen->detectionIndex, -1);
  EXPECT_EQ(chosen->level, -1);
  // With no initial text and an untouched field the text is absent, not an empty string.
  EXPECT_FALSE(chosen->point || chosen->box || chosen->text);
}

TEST_F(ObjectPageTest, TheLastSelectionComesBack) {
  // A point selection: its stored region shows until the point is segmented again.
  auto session = readySession();
  session->last =
      ObjectSearchSelection{QRectF(1, 2, 30, 40), QStringLiteral("cat"), -1, std::nullopt, QPointF(400, 300), 7};
  // Without a segmenter nothing can be derived again, so the stored rectangle must serve, and the
  // status says that it is a fallback.
  auto* page = open(session, std::nullopt, /*withSegmenter=*/false);
  EXPECT_EQ(page->findChild<QLineEdit*>(QStringLiteral("objectSearchField"))->text(), QStringLiteral("cat"));
  EXPECT_EQ(page->selectedRect(), QRectF(1, 2, 30, 40));
  EXPECT_EQ(page->selectionStatus(), ObjectSelectionStatus::selectedFallback);
  key(Qt::Key_Return);
  auto chosen = waitFor(result);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->point, QPointF(400, 300));
  // Level 7 does not exist here, but since no outlines were derived it is passed back untouched.
  EXPECT_EQ(chosen->level, 7);

  // With the segmenter the point is derived again; a stored level outside the levels is ignored.
  page = open(session);
  // Now three outlines exist, 7 is outside 0 to 2, and the best one, level 1, is shown in place of
  // the stored rectangle.
  EXPECT_EQ(page->selectedRect(), kLevel1);
  EXPECT_EQ(page->level(), 1);

  // A stored level inside them is shown.
  session->last->level = 0;
  page = open(session);
  EXPECT_EQ(page->level(), 0);
  EXPECT_EQ(page->selectedRect(), kLevel0);
  page->findChild<QWidget*>(QStringLiteral("objectSearchClose"))->setFocus();
  // Closing by the button gives an empty result even though a selection is showing.
  QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("objectSearchClose")), Qt::LeftButton);
  settleFrames();
  EXPECT_FALSE(waitFor(result).has_value());
}

TEST_F(ObjectPageTest, WithoutDetectionOrSegmentationOnlyBoxesAreOffered) {
  auto session = std::make_shared<ObjectQueryAnalysis>(QByteArray("photo"));
  // Promises that the test settles itself keep the page in its detecting state for as long as
  // needed.
  engine::Promise<std::vector<DetectedBox>> detection;
  engine::Promise<SamEncoding> encodingDone;
  session->prepareDetection([&] { return detection.future(); });
  session->prepareEncoding([&] { return encodingDone.future(); });
  auto* page = open(session);
  EXPECT_EQ(page->selectionStatus(), ObjectSelectionStatus::detecting);

  detection.setException(std::runtime_error("detector failed"));
  encodingDone.setException(std::runtime_error("segmenter failed"));
  settleFrames();
  // It takes the loss of both, as detections alone or segmentation alone could still answer a tap.
  EXPECT_TRUE(page->precisionUnavailable());
  EXPECT_EQ(page->selectionHint(), texts().searchPhotoManualSelection());

  tap(page, QPointF(100, 100));
  EXPECT_FALSE(page->selectedRect());
  drag(page, QPointF(100, 100), QPointF(150, 140));
  ASSERT_TRUE(page->selectedRect());
  // No segmenter refines this box, so it is the drawn one: 150 - 100 = 50 wide, give or take the
  // rounding to view pixels.
  EXPECT_NEAR(page->selectedRect()->width(), 50, 1);
  EXPECT_EQ(page->selectionHint(), texts().objectSearchAreaSelectedFallback());
}

TEST_F(ObjectPageTest, ZoomStaysInRangeAndSnapsBackNearOne) {
  auto* page = open(readySession());
  const QPointF centre = page->imageArea()->rect().center();
  // Half of 1 is held at 1, the lower limit. Then 1.04 is near enough to snap back to 1 and clears
  // the pan, 1.05 stays, and 1.05 × 100 is held at 8.
  page->zoomBy(0.5, centre);
  EXPECT_DOUBLE_EQ(page->zoom(), 1);
  page->zoomBy(1.04, centre);
  EXPECT_DOUBLE_EQ(page->zoom(), 1);
  EXPECT_EQ(page->pan(), QPointF());
  page->zoomBy(1.05, centre);
  EXPECT_DOUBLE_EQ(page->zoom(), 1.05);
  page->zoomBy(100, centre);
  EXPECT_DOUBLE_EQ(page->zoom(), 8);

  // Zoomed in, a drag pans (the photo keeps covering the view) and draws no box.
  const QPointF before = page->pan();
  // The same gesture would draw a box at zoom 1; here it may only move the photo.
  drag(page, QPointF(256, 192), QPointF(266, 196));
  EXPECT_NE(page->pan(), before);
  EXPECT_FALSE(page->selectedRect());
}

TEST_F(ObjectPageTest, ResizingWhileDrawingCancelsTheBox) {
  auto* page = open(readySession());
  beginDrag(page, QPointF(100, 100), QPointF(200, 200));
  ASSERT_TRUE(page->dragRect());
  window->resize(780, 600);
  // The overlay that holds the page is sized by hand along with the window.
  overlay->setGeometry(window->rect());
  settleFrames();
  EXPECT_FALSE(page->dragRect());
  EXPECT_FALSE(page->gestureActive());
  // The release belongs to a gesture that the resize has already ended, so it must select nothing.
  QTest::mouseRelease(page->imageArea(), Qt::LeftButton, {}, at(page, QPointF(200, 200)));
  settleFrames();
  EXPECT_FALSE(page->selectedRect());
}

TEST_F(ObjectPageTest, LosingTheSourceClosesThePageWithoutAResult) {
  open(readySession());
  appPrivacyLocked().setValue(true);
  settleFrames();
  EXPECT_FALSE(waitFor(result).has_value());
  // Cleared before the next page opens, which would otherwise start under the lock.
  appPrivacyLocked().setValue(false);

  auto* page = open(readySession());
  tap(page, QPointF(20, 20));
  // A plain flag sends no signal, so the page learns of the change by asking again; the test pumps
  // until it has done so.
  authorized = false;
  ASSERT_TRUE(pumpUntil([&] {
    settleFrames();
    return result.isFinished();
  }));
  EXPECT_FALSE(result.result().has_value());
}

// Low windows lose the top bar and with it the hint; narrow ones that are high enough show the
// title. Each size opens a page of its own, with a selection in place so that the control to clear
// it must be there.
TEST_F(ObjectPageTest, SmallWindowsFoldTheBars) {
  struct Case {
    QSize size;
    bool topBar;
    bool title;
  };
  for (const Case& c :
       {Case{QSize(600, 250), false, false}, Case{QSize(350, 600), true, true}, Case{QSize(800, 600), true, false}}) {
    window->resize(c.size);
    overlay->setGeometry(window->rect());
    auto* page = open(readySession());
    tap(page, QPointF(20, 20));
    SCOPED_TRACE(QStringLiteral("%1×%2").arg(c.size.width()).arg(c.size.height()).toStdString());
    auto visible = [&](const char* name) { return page->findChild<QWidget*>(QLatin1String(name))->isVisible(); };
    EXPECT_EQ(visible("objectSearchHint"), c.topBar);
    EXPECT_EQ(visible("objectSearchTitle"), c.title);
    // Depending on the room, the control to clear the selection is an icon or a text; one of them
    // must show.
    EXPECT_TRUE(visible("objectSearchClearIcon") || visible("objectSearchClearText"));
    auto* close = page->findChild<QWidget*>(QStringLiteral("objectSearchClose"));
    auto* field = page->findChild<QWidget*>(QStringLiteral("objectSearchField"));
    // Compact: the close button sits in the bottom bar, left of the field; the area says the hint.
    EXPECT_EQ(close->y() > field->y() - 10, !c.topBar);
    EXPECT_EQ(page->imageArea()->accessibleName(),
              c.topBar ? texts().objectSearch() : texts().objectSearchAreaSelected());
    key(Qt::Key_Escape);
    waitFor(result);
  }
}

// --- the hooks, end to end with the tiny models ------------------------------------------------

TEST_F(ObjectPageTest, TheHooksDetectOnceFrameAndReopenOnTheSameSelection) {
  // Installing replaces the process-wide hooks; this puts the previous ones back when the test
  // ends.
  engine::ScopedOverride keepHooks(visualSearchHooks());
  // Drops an analysis kept from before, so that the one examined below is made by this test.
  forgetObjectQuery();
  installObjectSearch(tinyAsset);
  VisualSearchHooks& hooks = visualSearchHooks();
  hooks.prewarmObjectSearch();
  // Started before the page opens and awaited after it, so the page meets an analysis that may
  // still be running.
  auto prepared = hooks.prepareObjectQuery(photo());
  ObjectQuerySession session{QByteArray("photo bytes"), std::nullopt, std::nullopt, std::nullopt};
  auto framing = hooks.openObjectSearchPage(home, photo(), session, std::nullopt, [] { return true; });
  waitFor(prepared);
  settleFrames();
  auto* page = currentPage();
  ASSERT_NE(page, nullptr);
  const auto analysis = currentObjectQuery();
  ASSERT_EQ(analysis->detections.size(), 2u);
  // The segmenter comes from the shared loader and may arrive after the page is built, hence the
  // pumping; a tap before that would not be refined.
  ASSERT_TRUE(pumpUntil([&] {
    settleFrames();
    return page->hasSegmenter();
  }));

  tap(page, QPointF(20, 20));
  EXPECT_EQ(page->selectedRect(), kLevel1);
  key(Qt::Key_Right);  // other keys go on unchanged
  key(Qt::Key_Return);
  const auto chosen = waitFor(framing);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->detectionIndex, 0);

  // The gallery keeps the framing with the session and opens the page again on it.
  session.framing = chosen;
  framing = hooks.openObjectSearchPage(home, photo(), session, std::nullopt, [] { return true; });
  settleFrames();
  // The same object and not an equal one: reopening on the same photo reuses the detections and
  // the encoding.
  EXPECT_EQ(currentObjectQuery(), analysis);
  page = currentPage();
  ASSERT_TRUE(pumpUntil([&] {
    settleFrames();
    return page->hasSegmenter();
  }));
  EXPECT_EQ(page->selectedRect(), kLevel1);
  EXPECT_EQ(page->level(), 1);
  key(Qt::Key_Return);
  // Reopening and submitting without a change must give back an equal selection, or framings would
  // drift with each visit.
  EXPECT_EQ(waitFor(framing), chosen);

  // Another photo gets an analysis of its own, also when a photo was prepared whose page never
  // opened.
  waitFor(hooks.prepareObjectQuery(photo(64, 48)));
  const auto unopened = currentObjectQuery();
  session = ObjectQuerySession{QByteArray("other photo"), std::nullopt, std::nullopt, std::nullopt};
  framing = hooks.openObjectSearchPage(home, photo(), session, std::nullopt, [] { return true; });
  settleFrames();
  EXPECT_NE(currentObjectQuery(), analysis);
  EXPECT_NE(currentObjectQuery(), unopened);
  EXPECT_EQ(currentObjectQuery()->bytes, QByteArray("other photo"));
  // An analysis prepared from an image alone has no bytes; they are still empty, so the page for
  // the other photo did not take it over.
  EXPECT_TRUE(unopened->bytes.isEmpty());
  key(Qt::Key_Escape);
  EXPECT_FALSE(waitFor(framing).has_value());

  // The end of the vault session drops the kept analysis.
  appUnlocked().setValue(true);
  // Set to true first so that this is a real change; the analysis is dropped on the step from
  // unlocked to locked.
  appUnlocked().setValue(false);
  EXPECT_EQ(currentObjectQuery(), nullptr);
  waitFor(disposeSharedObjectDetector());
  waitFor(disposeSharedSegmenter());
}

}  // namespace orlimar::objectsearchtest
