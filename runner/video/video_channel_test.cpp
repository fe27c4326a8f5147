// The channel as App sees it: argument checks, one job at a time, progress
// calls back to App, cancellation and the reply map.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/memory_pressure.h"
#include "engine/testkit/testing.h"
#include "video/video_channel.h"
#include "video/video_test_support.h"

namespace orlimar::video {
namespace {

using engine::BinaryMessenger;
using engine::MethodChannel;
using engine::Value;

// Joins both ends of the channel in one process: `appSide` sends requests as App would,
// `runnerSide` hands them to the service, and progress calls come back to `appSide`, whose handler
// stores them.
struct VideoChannel : ::testing::Test {
  BinaryMessenger app;
  BinaryMessenger platform;
  std::unique_ptr<MethodChannel> appSide;
  std::unique_ptr<MethodChannel> runnerSide;
  std::shared_ptr<VideoCompressionChannel> service;
  // Arguments of the progress calls in order of arrival; a test that starts several jobs has to
  // clear it between them.
  std::vector<Value> progress;
  QTemporaryDir dir;
  QString clip;
  int64_t clipBytes = 0;

  void SetUp() override {
    BinaryMessenger::link(app, platform);
    appSide = std::make_unique<MethodChannel>(video_compression_channel::name.toString(), app);
    appSide->setMethodCallHandler([this](engine::MethodCall call) -> QCoro::Task<Value> {
      if (call.method == video_compression_channel::method::progress) progress.push_back(call.arguments);
      co_return Value();
    });
    runnerSide = std::make_unique<MethodChannel>(video_compression_channel::name.toString(), platform);
    service = std::make_shared<VideoCompressionChannel>(*runnerSide);
    // The handler shares ownership of the service, so the service stays alive as long as the
    // handler does.
    runnerSide->setMethodCallHandler([s = service](engine::MethodCall call) { return s->handle(std::move(call)); });
    clip = dir.filePath("clip.mp4");
    // A two-second picture without a sound track, which is why the tests expect 320 by 240 and
    // "hasAudio" false.
    ASSERT_TRUE(test::ffmpeg(
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2", "-c:v", "libx264", "-b:v", "2M", clip}));
    clipBytes = QFileInfo(clip).size();
  }

  // With `bytes` left at 0 the clip's real size is sent; another value lets a test claim a wrong
  // size.
  Value optimizeArgs(const QString& id, int64_t bytes = 0) const {
    return Value::map({{video_compression_channel::key::id, id},
                       {video_compression_channel::key::url, "file://" + clip},
                       {video_compression_channel::key::quality, 1},
                       {video_compression_channel::key::sourceBytes, bytes ? bytes : clipBytes}});
  }

  // Waits for at most a minute, since a reply may need a whole encode.
  static Value wait(const engine::Future<Value>& reply) {
    return engine::testkit::waitFor(reply, std::chrono::minutes(1));
  }
  Value call(QStringView method, Value args) { return wait(appSide->invokeMethod(method.toString(), std::move(args))); }
};

// Apart from the first row, each case has one unsuitable argument among otherwise acceptable ones,
// so a refusal points to a single check.
TEST_F(VideoChannel, RefusesBadArgumentsWithoutAJob) {
  const QString hex(32, QLatin1Char('a'));
  const QString proxy = "http://127.0.0.1:8080/" + hex + "/" + hex;
  auto args = [&](Value id, Value url, Value quality, Value bytes) {
    return Value::map({{video_compression_channel::key::id, id},
                       {video_compression_channel::key::url, url},
                       {video_compression_channel::key::quality, quality},
                       {video_compression_channel::key::sourceBytes, bytes}});
  };
  // Holds "reason" alone. A refusal from inside a job would also carry width, height, seconds and
  // "hasAudio", so equality with this map shows that the request was turned down before a job was
  // made.
  const Value unsupported = Value::map({{"reason", "unsupported"}});
  namespace method = video_compression_channel::method;
  // The limits are tried one step outside: an id of 101 bytes against 100, quality 3 and -1
  // against 0 to 2, and 536870913 bytes against 536870912. The quality 1.0 fails for being a
  // floating-point value, not for its size.
  const std::pair<QStringView, Value> cases[] = {
      {method::optimize, Value("not a map")},
      {method::optimize, args(QString(101, QLatin1Char('x')), proxy, 1, 1000)},
      {method::optimize, args("", proxy, 1, 1000)},
      {method::optimize, args("a", proxy, 3, 1000)},
      {method::optimize, args("a", proxy, -1, 1000)},
      {method::optimize, args("a", proxy, 1, 0)},
      {method::optimize, args("a", proxy, 1, int64_t(536870913))},
      {method::optimize, args("a", proxy, 1.0, 1000)},
      {method::optimize, args("a", "http://localhost:8080/" + hex + "/" + hex, 1, 1000)},
      {method::optimize, args("a", "file://" + clip, 1, 1000)},
      {method::optimizeLocalFile, args("a", proxy, 1, 1000)},
      {method::optimizeLocalFile, args("a", "file://" + clip + "?x", 1, 1000)},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(call(name, value), unsupported) << name.toString().toStdString();
  EXPECT_EQ(call(video_compression_channel::method::available, Value()), Value(true));
  // Cancelling is answered with null whether or not it hits a job, even when the arguments aren't
  // a map.
  EXPECT_EQ(call(video_compression_channel::method::cancel, Value::map({{"id", "nobody"}})), Value());
  EXPECT_EQ(call(video_compression_channel::method::cancel, Value(5)), Value());
  EXPECT_THROW(call(u"compress", Value()), engine::NotImplementedException);
}

TEST_F(VideoChannel, OneJobAtATimeWithProgressAndOneReply) {
  // Not waited for here, so the job still occupies the service when the second request arrives.
  engine::Future<Value> first =
      appSide->invokeMethod(video_compression_channel::method::optimizeLocalFile.toString(), optimizeArgs("one"));
  // A second request while the first runs: "failed", even when malformed.
  EXPECT_EQ(call(video_compression_channel::method::optimize, Value()), Value::map({{"reason", "failed"}}));
  const Value reply = wait(first);
  EXPECT_EQ(reply["reason"], Value("optimized"));
  EXPECT_EQ(reply["width"], Value(320));
  EXPECT_EQ(reply["height"], Value(240));
  EXPECT_EQ(reply["hasAudio"], Value(false));
  EXPECT_TRUE(reply["bytes"].isBytes());
  EXPECT_FALSE(reply.contains(u"check"));
  // Lets progress calls that are still on their way reach App before the list is examined.
  engine::testkit::pumpEvents();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), Value::map({{"id", "one"}, {"stage", "encoding"}, {"fraction", 0.0}}));
  EXPECT_EQ(progress.back(), Value::map({{"id", "one"}, {"stage", "verification"}, {"fraction", 1.0}}));
  // handle() clears the job before it returns the reply, so the service is already free when App
  // has the answer.
  EXPECT_FALSE(service->busy());

  // A file whose size is not what App said is not opened.
  EXPECT_EQ(
      call(video_compression_channel::method::optimizeLocalFile, optimizeArgs("two", clipBytes + 1)),
      Value::map({{"reason", "unsupported"}, {"width", 0}, {"height", 0}, {"seconds", 0.0}, {"hasAudio", false}}));
}

// Only the modification time changes here; path, inode and size stay the same, so the time
// comparison alone has to catch it.
TEST_F(VideoChannel, AFileTouchedDuringTheJobFailsVerification) {
  engine::Future<Value> reply =
      appSide->invokeMethod(video_compression_channel::method::optimizeLocalFile.toString(), optimizeArgs("touched"));
  // Progress comes from the running job, and the file's identity is taken before the job starts.
  // Touching the file earlier could alter the first reading too, and nothing would differ.
  orlimar::testsupport::waitUntil([&] { return !progress.empty(); }, std::chrono::minutes(1));
  QFile file(clip);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  // A full hour back can't coincide with the clip's own time, however coarse the file system's
  // timestamps are.
  ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
  file.close();
  const Value answer = wait(reply);
  // The whole map is compared: zeros instead of 320 by 240 and no "bytes" show that the job's own
  // result was discarded.
  EXPECT_EQ(
      answer,
      Value::map({{"reason", "verification"}, {"width", 0}, {"height", 0}, {"seconds", 0.0}, {"hasAudio", false}}));
}

TEST_F(VideoChannel, CancelHidingAndMemoryPressureEndTheJob) {
  // "hide" calls the service's method directly, while "pressure" goes through the signal connected
  // in the constructor and so tests that connection as well.
  const struct Case {
    const char* how;
    const char* reason;
  } cases[] = {{"cancel", "cancelled"}, {"hide", "cancelled"}, {"pressure", "limits"}};
  for (const Case& c : cases) {
    // Otherwise the wait below would be satisfied by progress left from the previous round, before
    // the new job had begun.
    progress.clear();
    engine::Future<Value> reply =
        appSide->invokeMethod(video_compression_channel::method::optimizeLocalFile.toString(), optimizeArgs("job"));
    // Also stops on a finished reply, so a job that ends without progress fails the checks at once
    // instead of using up the minute.
    orlimar::testsupport::waitUntil([&] { return !progress.empty() || reply.isFinished(); }, std::chrono::minutes(1));
    const std::string how = c.how;
    if (how == "hide")
      service->onApplicationHidden();
    else if (how == "pressure")
      engine::MemoryPressure::instance().report();  // the application's one source
    else
      EXPECT_EQ(call(video_compression_channel::method::cancel, Value::map({{"id", "job"}})), Value());
    // Has to finish before the next round, which would otherwise find the service busy and be
    // answered "failed".
    const Value answer = wait(reply);
    EXPECT_EQ(answer["reason"], Value(c.reason)) << how;
    EXPECT_FALSE(answer.contains(u"bytes"));
  }
  // Without a job nothing happens.
  service->onMemoryPressure();
  EXPECT_FALSE(service->busy());
}

}  // namespace
}  // namespace orlimar::video
