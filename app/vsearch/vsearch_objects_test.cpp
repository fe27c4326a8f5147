/*
 * Checks the object detector and the segmenter from the bottom up: first the pure steps with
 * numbers worked out by hand, then whole runs on tiny models. On the detector side a solid image
 * becomes a 640 × 640 tensor, and raw rows of edges and a score become boxes in source pixels. On
 * the segmenter side an encoding yields masks on a grid, and masks yield bounds and contours.
 * Small helpers build the inputs and expected values, and waitFor turns asynchronous calls into
 * plain results.
 */
#include "engine/testkit/testing.h"
#include "support/wait_until.h"
#include "testkit/vsearch_test_models.h"
#include "vsearch/detector.h"
#include "vsearch/segmenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orlimar {
namespace {

using engine::testkit::waitFor;

QImage solid(int w, int h, QColor colour) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// --- Detector -------------------------------------------------------------------------------------

float detectorValue(int channel, int byte) {
  // The expected value is worked out here on its own, so a wrong mean or a swapped channel in the
  // letterboxing shows up. Channel 0 at 200 gives (200 − 123.675) / 58.395, about 1.307; a black
  // byte gives a negative value, not zero.
  static const double mean[3] = {123.675, 116.28, 103.53};
  static const double deviation[3] = {58.395, 57.12, 57.375};
  return float((byte - mean[channel]) / deviation[channel]);
}

float at(const LetterboxResult& r, int channel, int x, int y) {
  // The tensor is planar: one whole channel follows the other, row by row. Channel 1 at (639, 479)
  // is index 409600 + 479 × 640 + 639 = 716799.
  return r.tensor[size_t(channel) * 640 * 640 + size_t(y) * 640 + size_t(x)];
}

TEST(LetterboxTest, ThePhotoSitsTopLeftAndThePaddingIsBlack) {
  // 800 × 600 at 0.8 fills 640 × 480; the bottom 160 rows are padding.
  const auto r = letterboxImage(solid(800, 600, QColor(200, 100, 50)));
  EXPECT_DOUBLE_EQ(r.scale, 0.8);
  ASSERT_EQ(r.tensor.size(), 3u * 640 * 640);
  EXPECT_FLOAT_EQ(at(r, 0, 0, 0), detectorValue(0, 200));
  EXPECT_FLOAT_EQ(at(r, 1, 639, 479), detectorValue(1, 100));
  EXPECT_FLOAT_EQ(at(r, 2, 320, 240), detectorValue(2, 50));
  EXPECT_FLOAT_EQ(at(r, 0, 0, 480), detectorValue(0, 0));
  EXPECT_FLOAT_EQ(at(r, 2, 639, 639), detectorValue(2, 0));

  // 1280 × 3 at 0.5: 1.5 rows round half away from zero to 2.
  const auto thin = letterboxImage(solid(1280, 3, QColor(10, 20, 30)));
  EXPECT_FLOAT_EQ(at(thin, 0, 5, 1), detectorValue(0, 10));
  EXPECT_FLOAT_EQ(at(thin, 0, 5, 2), detectorValue(0, 0));
}

DetectedBox box(double l, double t, double r, double b, double s) { return {l, t, r, b, s}; }

// Packs boxes into the row layout the decoder reads, narrowed to float. Scores such as 0.9 lose
// digits, hence the tolerances below; 0.5 is exact in float, so a score equal to that threshold
// stays equal.
std::vector<std::array<float, 5>> rows(const std::vector<DetectedBox>& boxes) {
  std::vector<std::array<float, 5>> out;
  for (const auto& b : boxes)
    out.push_back({float(b.left), float(b.top), float(b.right), float(b.bottom), float(b.score)});
  return out;
}

TEST(DetectionDecodeTest, ThresholdsSizesOverlapsAndClamping) {
  struct Case {
    const char* name;
    std::vector<DetectedBox> input;
    double threshold;
    size_t kept;
  };
  std::vector<DetectedBox> many;
  // Each box is 10 wide and starts 20 after the one before, so none overlap and the limit of 30
  // alone drops boxes.
  for (int i = 0; i < 40; ++i) many.push_back(box(i * 20, 0, i * 20 + 10, 10, 0.5 + i * 0.01));
  // The cases sit on either side of a limit. The score threshold and the size of 4 are inclusive,
  // while a box is suppressed only above the overlap limit: 4500 / 10000 is exactly 0.45, and both
  // boxes stay.
  const std::vector<Case> cases = {
      {"score equal to the threshold", {box(0, 0, 10, 10, 0.5)}, 0.5, 1},
      {"score below the threshold", {box(0, 0, 10, 10, 0.49)}, 0.5, 0},
      {"3.9 pixels wide", {box(0, 0, 3.9, 10, 0.9)}, 0.35, 0},
      {"exactly 4 pixels", {box(0, 0, 4, 4, 0.9)}, 0.35, 1},
      {"IoU exactly 0.45", {box(0, 0, 100, 100, 0.9), box(0, 0, 100, 45, 0.8)}, 0.35, 2},
      {"IoU 0.46", {box(0, 0, 100, 100, 0.9), box(0, 0, 100, 46, 0.8)}, 0.35, 1},
      {"more than 30", many, 0.35, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeRtmdet(rows(c.input), {}, 1.0, 1000, 1000, c.threshold).size(), c.kept);
  }
  // The best scores survive the cut, best first.
  const auto cut = decodeRtmdet(rows(many), {}, 1.0, 1000, 1000);
  // The scores run from 0.50 to 0.89, so the best 30 are those of i = 10 to 39 and the last one
  // kept has 0.60.
  EXPECT_NEAR(cut.front().score, 0.89, 1e-6);
  EXPECT_NEAR(cut.back().score, 0.60, 1e-6);
  // Letterbox coordinates reaching into the padding are clamped to the image (400 × 300 at 1.6).
  const auto clamped = decodeRtmdet(rows({box(600, 400, 700, 600, 0.9)}), {}, 1.6, 300, 400);
  // 700 / 1.6 is 437.5 and 600 / 1.6 is 375, both past the photo. The size arguments go height
  // first, then width.
  ASSERT_EQ(clamped.size(), 1u);
  EXPECT_DOUBLE_EQ(clamped[0].right, 400);
  EXPECT_DOUBLE_EQ(clamped[0].bottom, 300);
}

TEST(ObjectDetectorTest, TinyModelEndToEndAndDisposal) {
  auto detector = ObjectDetector::fromModelBytes(vsearchtest::modelBytes("detector.onnx"));
  // 1280 × 960 letterboxes at 0.5, so source boxes are twice the model's.
  const auto found = waitFor(detector->detect(solid(1280, 960, Qt::gray)));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NEAR(found[0].left, 20, 1e-4);
  EXPECT_NEAR(found[0].bottom, 120, 1e-4);
  EXPECT_NEAR(found[0].score, 0.9, 1e-6);
  EXPECT_NEAR(found[1].left, 600, 1e-4);
  EXPECT_NEAR(found[1].bottom, 600, 1e-4);
  detector->dispose();
  // A second dispose must do no harm. Afterwards a detection answers with no boxes, where the
  // segmenter throws.
  detector->dispose();
  EXPECT_TRUE(waitFor(detector->detect(solid(10, 10, Qt::gray))).empty());

  // A model without "dets" fails with the outputs it has.
  auto wrong = ObjectDetector::fromModelBytes(vsearchtest::modelBytes("vision.onnx"));
  // These bytes load without an error; the missing output shows when a detection runs.
  EXPECT_THROW(waitFor(wrong->detect(solid(10, 10, Qt::gray))), VisualSearchStateError);
}

TEST(ObjectDetectorTest, ASharedDetectorThatFailedToLoadIsTriedAgain) {
  int loads = 0;
  auto failing = sharedObjectDetector([&] {
    ++loads;
    return engine::makeReadyFuture(QByteArray("not a model"));
  });
  // The failed load must not stay in the shared slot, or the second request would get the same
  // error and loads would stop at 1.
  EXPECT_THROW(waitFor(failing), std::exception);
  auto working = sharedObjectDetector([&] {
    ++loads;
    return engine::makeReadyFuture(vsearchtest::modelBytes("detector.onnx"));
  });
  auto detector = waitFor(working);
  EXPECT_EQ(loads, 2);
  waitFor(disposeSharedObjectDetector());
  EXPECT_TRUE(detector->isDisposed());
}

// --- Segmenter ------------------------------------------------------------------------------------

SamMask maskOf(const std::vector<std::pair<int, int>>& cells) {
  // Cells start at −1, the background, and listed ones become 1, so the zero level lies halfway
  // between a region and its neighbours.
  SamMask mask{std::vector<float>(kSamGrid * kSamGrid, -1.0f), 0};
  for (auto [x, y] : cells) mask.logits[size_t(y) * kSamGrid + size_t(x)] = 1.0f;
  return mask;
}

TEST(SegmenterTest, TinyModelsEndToEnd) {
  auto segmenter = Segmenter::fromModelBytes(vsearchtest::modelBytes("sam_encoder.onnx"),
                                             vsearchtest::modelBytes("sam_decoder.onnx"));
  const FittedSize fit = fitLongestSide(2048, 1024);
  EXPECT_DOUBLE_EQ(fit.scale, 0.5);
  EXPECT_EQ(fit.width, 1024);
  EXPECT_EQ(fit.height, 512);

  const auto encoding = waitFor(segmenter->encode(solid(2048, 1024, QColor(30, 60, 90))));
  ASSERT_EQ(encoding.embedding.size(), kSamEmbeddingSize);
  EXPECT_NEAR(encoding.embedding[12345], 60.0, 1e-3);  // the tiny encoder answers the mean of the raw bytes
  EXPECT_DOUBLE_EQ(encoding.scale, 0.5);

  const auto masks = segmenter->masksFromBox(encoding, QRectF(10, 10, 100, 100));
  ASSERT_EQ(masks.size(), 4u);
  EXPECT_NEAR(masks[0].iou, 0.9, 1e-6);
  // Cells 10–19 × 20–29 at 8 source pixels a cell.
  EXPECT_EQ(maskBounds(masks[0], encoding), QRectF(QPointF(80, 160), QPointF(160, 240)));
  EXPECT_EQ(maskBounds(masks[1], encoding), std::nullopt);
  EXPECT_EQ(maskContour(masks[1], encoding), std::nullopt);
  // Foreground right of and below the photo is clamped to it.
  EXPECT_EQ(maskBounds(masks[2], encoding), QRectF(0, 0, 2048, 1024));
  EXPECT_EQ(maskContour(masks[3], encoding)->size(), 1u);
  EXPECT_EQ(segmenter->masksFromPoint(encoding, 5, 5).size(), 4u);

  segmenter->dispose();
  try {
    waitFor(segmenter->encode(solid(10, 10, Qt::red)));
    FAIL();
  } catch (const VisualSearchStateError& e) {
    EXPECT_STREQ(e.what(), "segmenter disposed");
  }
  EXPECT_THROW(segmenter->masksFromPoint(encoding, 1, 1), VisualSearchStateError);
  // A broken decoder fails while loading, even next to a good encoder.
  EXPECT_THROW(Segmenter::fromModelBytes(vsearchtest::modelBytes("sam_encoder.onnx"), "broken"), OrtError);
}

TEST(SegmenterTest, ContourTracesTheRegionBorderAndRefinesTowardsTheZeroLevel) {
  const SamEncoding encoding{{}, 1.0, 1024, 1024};  // 4 source pixels a cell
  std::vector<std::pair<int, int>> block;
  for (int y = 20; y < 30; ++y)
    for (int x = 10; x < 20; ++x) block.emplace_back(x, y);
  const auto contour = maskContour(maskOf(block), encoding);
  ASSERT_TRUE(contour);
  ASSERT_EQ(contour->size(), 37u);  // 36 border cells, closed on the first
  // The trace starts in cell (10, 20), whose centre is (42, 82); half a cell, 2 pixels, each way
  // leads to (40, 80).
  EXPECT_EQ(contour->front(), contour->back());
  // The corner cell's gradient points half a cell out in both directions: the block's corner.
  EXPECT_EQ(contour->front(), QPointF(40, 80));
  for (const QPointF& p : *contour) {
    EXPECT_GE(p.x(), 39);
    EXPECT_LE(p.x(), 81);
  }

  // A region touching the grid border is traced without leaving the grid.
  const auto edge = maskContour(maskOf({{0, 0}, {1, 0}, {0, 1}, {1, 1}}), encoding);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->size(), 5u);
}

TEST(SegmenterTest, PolygonAndRectangleTests) {
  const std::vector<QPointF> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_TRUE(pointInPolygon(square, {5, 5}));
  EXPECT_FALSE(pointInPolygon(square, {15, 5}));
  EXPECT_FALSE(pointInPolygon(square, {5, -1}));
  EXPECT_TRUE(pointInPolygon(square, {5, 0}));    // the lower horizontal edge belongs to it
  EXPECT_FALSE(pointInPolygon(square, {5, 10}));  // the upper one does not

  EXPECT_EQ(rectIou(QRectF(0, 0, 10, 10), QRectF(10, 0, 10, 10)), 0);
  EXPECT_EQ(rectIou(QRectF(0, 0, 10, 10), QRectF(0, 0, 10, 10)), 1);
  EXPECT_DOUBLE_EQ(rectIou(QRectF(0, 0, 10, 10), QRectF(5, 0, 10, 10)), 50.0 / 150.0);

  // Short input is filled up with zeros, while input that is too long throws instead of being cut.
  EXPECT_EQ(flattenKnown({1, 2}, 4), (std::vector<float>{1, 2, 0, 0}));
  EXPECT_THROW(flattenKnown({1, 2, 3}, 2), OrtError);
  // The length is passed because the data ends in a zero byte. Alpha is dropped without touching
  // the colours: 4, 5, 6 survive an alpha of 0.
  const std::vector<float> hwc = rgbaToHwc(QByteArray("\x01\x02\x03\xFF\x04\x05\x06\x00", 8), 2, 1);
  EXPECT_EQ(hwc, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace orlimar
