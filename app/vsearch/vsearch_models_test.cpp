/*
 * Exercises on-device inference from the bottom up: loading the runtime library, turning images
 * into normalised tensors, running a session, and serving requests from a worker thread. The model
 * tests use tiny models whose output can be computed by hand, so they compare numbers and not just
 * success. The worker tests mostly replace the model with a steered embedder that blocks until the
 * test releases it, which makes failure, death and a hang happen at a chosen moment. Futures are
 * read through waitFor, which rethrows their failure.
 */
#include "engine/testkit/encoded_image.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "support/wait_until.h"
#include "vsearch/embed_worker.h"
#include "vsearch/embedder.h"
#include "vsearch/ort_runtime.h"
#include "vsearch/shared_resource.h"
#include "testkit/vsearch_test_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace orlimar {
namespace {

using engine::testkit::waitFor;
using vsearchtest::expectNear;
using vsearchtest::modelBytes;
using vsearchtest::modelPath;

// Counterpart for any result type of an expected failure: the exception thrown by waitFor becomes
// its text, and success becomes "no failure".
template<typename T>
std::string failureText(const engine::Future<T>& f) {
  try {
    waitFor(f);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(OrtRuntimeTest, LoadsThePinnedLibraryAndChecksItsTable) {
  ASSERT_TRUE(OrtRuntime::available()) << OrtRuntime::libraryPath().toStdString();
  EXPECT_THAT(OrtRuntime::load().version().toStdString(), ::testing::StartsWith("1."));
}

TEST(OrtRuntimeTest, LibrariesThatCannotServeAreRefusedWithoutACrash) {
  // Each library gets one step further than the one before: the first cannot be loaded, the second
  // loads but has no entry point, and the third has one but reports too old a version.
  const std::vector<std::pair<QString, std::string>> cases = {
      {QStringLiteral("/nonexistent/libonnxruntime.so.1"), "inference library not installed"},
      {QStringLiteral(VSEARCH_APP_LIBRARY), "inference library lacks its entry point"},
      {QStringLiteral(VSEARCH_OLD_RUNTIME), "inference library version 1.9.0 is not supported"},
  };
  for (const auto& [path, error] : cases) {
    try {
      OrtRuntime::open(path);
      ADD_FAILURE() << "accepted " << path.toStdString();
    } catch (const OrtUnavailable& e) {
      EXPECT_EQ(e.what(), error);
    }
  }
  // After the refusals the proper library still opens, and with the same version as the shared
  // one.
  EXPECT_EQ(OrtRuntime::open(OrtRuntime::libraryPath())->version(), OrtRuntime::load().version());
}

TEST(OrtRuntimeTest, VisionModelEmbedsTheChannelMeansOfAnImage) {
  // (200, 100, 50) normalised with mean and deviation 127.5.
  const auto pixels = preprocessImage(engine::testkit::encodedImage(300, 120, "png", QColor(200, 100, 50)));
  // Three planes of 224 × 224 values, one per channel and not interleaved: red starts at 0, green
  // at 50176 and blue at 100352. The image has one colour, so resizing cannot change the values;
  // red 200 becomes about 0.569.
  ASSERT_EQ(pixels.size(), 3u * 224 * 224);
  EXPECT_NEAR(pixels[0], (200 - 127.5) / 127.5, 1e-6);
  EXPECT_NEAR(pixels[224 * 224], (100 - 127.5) / 127.5, 1e-6);
  EXPECT_NEAR(pixels[2 * 224 * 224 + 5], (50 - 127.5) / 127.5, 1e-6);

  auto embedder = ImageEmbedder::fromModelBytes(modelBytes("vision.onnx"));
  const auto v = embedder->embedPixels(pixels);
  expectNear(v,
             l2normalize(vsearchtest::visionRaw((200 - 127.5) / 127.5, (100 - 127.5) / 127.5, (50 - 127.5) / 127.5)));
  embedder->dispose();
  // Use after dispose() has to be reported as a state error and must not reach the released
  // session.
  EXPECT_THROW(embedder->embedPixels(pixels), VisualSearchStateError);
}

TEST(OrtRuntimeTest, MissingOutputAndBrokenModelsFailWithTheirReasons) {
  auto renamed = ImageEmbedder::fromModelFile(modelPath("vision_renamed.onnx"));
  try {
    // Zeros will do as pixels: the run fails because the expected output name is missing, whatever
    // the input holds.
    renamed->embedPixels(std::vector<float>(3 * 224 * 224));
    FAIL() << "no error";
  } catch (const VisualSearchStateError& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()),
              QStringLiteral("模型无输出 \"pooler_output\"（实际: [last_hidden_state]）——导出变了？"));
  }
  // Not a model: both optimisation levels fail and the runtime's error comes through.
  EXPECT_THROW(ortSessionFromBytes(QByteArray("not a model")), OrtError);
  EXPECT_THROW(ortSessionFromFile(QStringLiteral("/nonexistent/model.onnx")), OrtError);
  // A tensor that does not fill its shape never reaches the runtime.
  auto session = ortSessionFromBytes(modelBytes("vision.onnx"));
  OrtInputs inputs;
  // The shape calls for 150528 floats and gets 10.
  inputs.emplace_back("pixel_values", OrtTensor::floatTensor({1, 3, 224, 224}, std::vector<float>(10)));
  EXPECT_THROW(runOrtSession(*session, inputs), OrtError);
}

TEST(VectorMathTest, NormaliseAndFuse) {
  // A zero vector has no direction; it comes back as it is, where a division by its length would
  // give NaN.
  EXPECT_EQ(l2normalize({0, 0, 0}), (std::vector<float>{0, 0, 0}));
  // The length is 5, so the parts become 3/5 and 4/5.
  expectNear(l2normalize({3, 4}), {0.6f, 0.8f});
  // a + 0.7 b = (1, 0.7) → normalised.
  const float n = std::sqrt(1 + 0.49f);
  // With n about 1.221 the result is roughly (0.819, 0.573).
  expectNear(fuseVectors({1, 0}, {0, 1}), {1 / n, 0.7f / n});
}

TEST(PixelTest, CropIsClampedStretchedAndRefusedOutsideTheImage) {
  // Left half red, right half blue; a crop of the right half reaching past the edge is all blue.
  QImage image(100, 50, QImage::Format_RGB32);
  image.fill(Qt::red);
  for (int y = 0; y < 50; ++y)
    for (int x = 50; x < 100; ++x) image.setPixelColor(x, y, Qt::blue);
  // The crop spans 60 to 140 across and -20 to 80 down; clamped to the image it is 60 to 100 by 0
  // to 50. That 40 × 50 piece is stretched over the square, so the first, middle and last pixels
  // are all blue, with no padding.
  const auto pixels = preprocessCrop(image, QRectF(60, -20, 80, 100));
  const size_t n = 224 * 224;
  for (size_t j : {size_t(0), n / 2, n - 1}) {
    EXPECT_NEAR(pixels[j], -1.0, 1e-6);         // red 0
    EXPECT_NEAR(pixels[2 * n + j], 1.0, 1e-6);  // blue 255
  }
  // This crop starts right of the 100-pixel image, so nothing is left after clamping; the next one
  // lies inside but is only half a pixel wide.
  EXPECT_THROW(preprocessCrop(image, QRectF(120, 0, 30, 30)), VisualSearchStateError);
  EXPECT_THROW(preprocessCrop(image, QRectF(10, 10, 0.5, 30)), VisualSearchStateError);
}

TEST(SharedResourceTest, ConcurrentCallersShareOneCreationAndAFailureIsForgotten) {
  SharedResource<int> resource;
  int created = 0;
  // Left open so that the second caller arrives while the first creation is still running.
  engine::Promise<int> first;
  auto a = resource.obtain([&] {
    ++created;
    return first.future();
  });
  auto b = resource.obtain([&] {
    ++created;
    return engine::makeReadyFuture(2);
  });
  EXPECT_EQ(created, 1);
  first.setException(std::runtime_error("load failed"));
  // The second caller shares the failure too; its own creator was not run.
  EXPECT_THROW(waitFor(b), std::runtime_error);
  // Lets queued continuations run, so that the failed creation is forgotten before the next caller
  // asks.
  engine::testkit::pumpEvents();
  auto c = resource.obtain([&] {
    ++created;
    return engine::makeReadyFuture(3);
  });
  EXPECT_EQ(waitFor(c), 3);
  // The two creations are those of the first and the third caller.
  EXPECT_EQ(created, 2);

  int released = 0;
  waitFor(resource.dispose([&](int v) {
    released = v;
    return engine::makeReadyFuture();
  }));
  EXPECT_EQ(released, 3);
  EXPECT_FALSE(resource.hasResource());
}

// --- The embedding worker -----------------------------------------------------------------------

// An embedder the test steers: each request waits until released, then answers with its first
// pixel, throws, or kills its thread.
struct Steering {
  // Guards the counters. The flags are set before release() is called: its lock publishes them to
  // the worker thread, which reads them after its wait.
  std::mutex mutex;
  std::condition_variable cv;
  // A running total, not a signal for one request: the request numbered n goes on once released is
  // at least n, even if the release came first.
  int released = 0;
  int calls = 0;
  bool throwStd = false;
  bool die = false;
  void release(int n = 1) {
    {
      std::lock_guard lock(mutex);
      released += n;
    }
    cv.notify_all();
  }
};

class SteeredEmbedder final : public PixelEmbedder {
 public:
  explicit SteeredEmbedder(std::shared_ptr<Steering> s) : s_(std::move(s)) {}
  // The wait gives up the mutex while it blocks, so the test can call release(). The number of the
  // call is taken under the same lock, which ties each request to one release.
  std::vector<float> embedPixels(const std::vector<float>& pixels) override {
    std::unique_lock lock(s_->mutex);
    const int call = ++s_->calls;
    s_->cv.wait(lock, [&] { return s_->released >= call; });
    if (s_->die) throw 42;  // not a std::exception: ends the thread like a crash
    if (s_->throwStd) throw std::runtime_error("bad pixels");
    return {pixels.at(0)};
  }

 private:
  std::shared_ptr<Steering> s_;
};

// The embedder is built by the factory from a shared copy of the steering, so a thread that
// outlives its test still has valid memory to wait on.
std::shared_ptr<EmbedWorker> steeredWorker(const std::shared_ptr<Steering>& s) {
  return waitFor(EmbedWorker::spawnWith([s] { return std::make_unique<SteeredEmbedder>(s); }));
}

TEST(EmbedWorkerTest, RealModelAnswersManyRequestsByIdInOrder) {
  auto worker = waitFor(EmbedWorker::spawn(modelBytes("vision.onnx")));
  std::vector<engine::Future<std::vector<float>>> results;
  // All requests are sent before an answer is read, each with its own pixel value (0, 0.25, 0.5,
  // 0.75), so swapped answers would show.
  for (int i = 0; i < 4; ++i) results.push_back(worker->embedPixels(std::vector<float>(3 * 224 * 224, 0.25f * i)));
  for (int i = 0; i < 4; ++i)
    expectNear(waitFor(results[size_t(i)]), l2normalize(vsearchtest::visionRaw(0.25 * i, 0.25 * i, 0.25 * i)));
  worker->dispose();
  // A second dispose() must do no harm.
  worker->dispose();
  EXPECT_EQ(failureText(worker->embedPixels({1})), "EmbedWorker 已释放");
  ASSERT_TRUE(testsupport::waitUntil([&] { return worker->isClosed(); }));
}

TEST(EmbedWorkerTest, StartFailuresCarryTheirReason) {
  EXPECT_THAT(failureText(EmbedWorker::spawn(QByteArray("not a model"))),
              ::testing::StartsWith("推理 worker 初始化失败："));
  EXPECT_THAT(failureText(EmbedWorker::spawnFile(QStringLiteral("/nonexistent.onnx"))),
              ::testing::StartsWith("推理 worker 初始化失败："));
}

TEST(EmbedWorkerTest, AFailedRequestFailsAloneAndTheWorkerKeepsRunning) {
  auto s = std::make_shared<Steering>();
  auto worker = steeredWorker(s);
  s->throwStd = true;
  auto bad = worker->embedPixels({1});
  s->release();
  EXPECT_EQ(failureText(bad), "embed 失败：bad pixels");
  // Safe to change here because the failed request has been answered; the next is call 2 and needs
  // the second release.
  s->throwStd = false;
  auto good = worker->embedPixels({7});
  s->release();
  EXPECT_EQ(waitFor(good), std::vector<float>{7});
  worker->dispose();
}

TEST(EmbedWorkerTest, AWorkerThatDiesMidRequestFailsEveryPendingRequestAndStaysDead) {
  auto s = std::make_shared<Steering>();
  auto worker = steeredWorker(s);
  auto first = worker->embedPixels({1});
  auto second = worker->embedPixels({2});
  s->die = true;
  // One release for two requests: the thread dies in the first while the second is still queued,
  // and both must be told.
  s->release();
  EXPECT_EQ(failureText(first), "推理 worker 已退出");
  EXPECT_EQ(failureText(second), "推理 worker 已退出");
  EXPECT_TRUE(worker->isClosed());
  EXPECT_TRUE(worker->isDisposed());  // what preparing visual search refuses
  EXPECT_EQ(failureText(worker->embedPixels({3})), "EmbedWorker 已释放");
}

TEST(EmbedWorkerTest, DisposeAbandonsAWorkerThatDoesNotEndWithinThreeSeconds) {
  engine::FakeClock clock;
  engine::ScopedClock scoped(clock);
  auto s = std::make_shared<Steering>();
  auto worker = steeredWorker(s);
  auto busy = worker->embedPixels({1});  // the thread is stuck in this inference
  worker->dispose();
  // The caller gets its answer at once, although the thread is still blocked.
  EXPECT_EQ(failureText(busy), "EmbedWorker 已释放");
  // 2999 ms is one short of the limit; the next millisecond reaches it. The fake clock makes this
  // exact and free of real waiting.
  clock.advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(worker->isClosed());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(worker->isClosed());
  s->release();  // the abandoned thread finishes; its late answer is dropped
  engine::testkit::pumpEvents();
}

}  // namespace
}  // namespace orlimar
