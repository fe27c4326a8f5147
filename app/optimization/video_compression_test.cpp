// Video compression: the job rules against a scripted backend, the channel
// backend against a scripted runner, a real clip made by ffmpeg compressed by
// the runner's own service, and the page.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

#include "engine/channels/method_channel.h"
#include "engine/testkit/testing.h"
#include "engine/testkit/ui_test_support.h"
#include "l10n/locale_scope.h"
#include "optimization/testkit/compression_page_test_support.h"
#include "optimization/media_compression_route.h"
#include "optimization/video_compression.h"
#include "optimization/video_compression_channel.h"
#include "optimization/video_compression_screen.h"
#include "security/app_lifecycle.h"
#include "security/hidden_items.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/vault_source.h"
#include "vault/testkit/vault_test_support.h"
#include "video/video_channel.h"

namespace orlimar {
namespace {

using engine::Value;
using engine::testkit::pumpEvents;
using engine::testkit::waitFor;
using VR = VideoCompressionReason;

// A backend whose answers the test scripts; each run waits for the test.
struct ScriptedBackend final : VideoCompressionBackend {
  bool isAvailable = true;
  int availableCalls = 0;
  // The arguments of one run() call, together with the promise through which the test answers it.
  struct Run {
    QString id;
    QString url;
    PhotoQuality quality;
    qint64 sourceBytes;
    VideoCompressionProgress progress;
    engine::Promise<VideoCompressionResult> reply;
  };
  // Kept in call order. Shared pointers keep each Run in place while the vector grows.
  std::vector<std::shared_ptr<Run>> runs;
  std::vector<QString> cancels;

  engine::Future<bool> available() override {
    // Counted even when the answer is false, so a test can prove that a job was refused before the
    // runner was asked.
    ++availableCalls;
    return engine::makeReadyFuture(isAvailable);
  }
  engine::Future<VideoCompressionResult> run(const QString& id, VideoCompressionProgress progress, PhotoQuality q,
                                             qint64 bytes, const QString& url) override {
    // The returned future stays pending until the test fulfils reply, which lets it act while the
    // job is running.
    auto r = std::make_shared<Run>(Run{id, url, q, bytes, std::move(progress), {}});
    runs.push_back(r);
    return r->reply.future();
  }
  // Only records the id. The run stays unanswered, so the test decides what arrives after a stop.
  void cancel(const QString& id) override { cancels.push_back(id); }
};

// Makes requests whose source calls are counted. The closures point back at this object, so it has
// to outlive every job made from it.
struct Source {
  int opens = 0;
  std::vector<QString> releases;
  bool failOpen = false;
  VideoCompressionRequest request(qint64 bytes, std::function<bool()> allowed = {},
                                  std::shared_ptr<VideoCompressionCancellation> c = {}) {
    return {.allowed = std::move(allowed),
            .cancellation = c ? c : std::make_shared<VideoCompressionCancellation>(),
            .openSource =
                [this] {
                  // Counted before the failure branch, so a failed attempt to open is counted too.
                  ++opens;
                  if (failOpen)
                    return engine::makeFailedFuture<QString>(std::make_exception_ptr(std::runtime_error("x")));
                  return engine::makeReadyFuture(QStringLiteral("http://127.0.0.1:9/a"));
                },
            .releaseSource =
                [this](const QString& url) {
                  releases.push_back(url);
                  // Releasing fails on purpose each time: a job that still returns its proper
                  // result shows that release errors are swallowed.
                  return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("ignored")));
                },
            .sourceBytes = bytes};
  }
};

// The defaults describe a sound two-second copy, so a case can spoil one property at a time and
// leave the rest acceptable.
VideoCompressionResult candidate(qint64 size, int w = 320, int h = 240, double seconds = 2.0,
                                 VR reason = VR::optimized) {
  return {.reason = reason, .bytes = QByteArray(size, 'v'), .width = w, .height = h, .seconds = seconds};
}

// ---- job rules ---------------------------------------------------------------------------------------

TEST(VideoCompressor, SizeLimitsAndEarlyCancellationNeverReachTheRunner) {
  auto backend = std::make_shared<ScriptedBackend>();
  VideoCompressor compressor(backend);
  Source source;
  // Zero, a negative size and one byte over the maximum (536,870,913) all lie outside the accepted
  // range.
  for (const qint64 bytes : {qint64(0), qint64(-5), VideoCompressor::kMaxSourceBytes + 1})
    EXPECT_EQ(waitFor(compressor.optimize(source.request(bytes))).reason, VR::limits) << bytes;
  auto cancelled = std::make_shared<VideoCompressionCancellation>();
  cancelled->cancel();
  EXPECT_EQ(waitFor(compressor.optimize(source.request(1000, {}, cancelled))).reason, VR::cancelled);
  EXPECT_EQ(waitFor(compressor.optimize(source.request(1000, [] { return false; }))).reason, VR::cancelled);
  // Still zero after five refused jobs: size, cancellation and permission are checked before the
  // runner is asked or a source opened.
  EXPECT_EQ(backend->availableCalls, 0);
  EXPECT_EQ(source.opens, 0);

  // The largest source is accepted; an unavailable runner answers before the source is opened.
  backend->isAvailable = false;
  // Exactly 536,870,912 bytes passes the size check, so this job gets as far as the availability
  // question and ends on its answer.
  EXPECT_EQ(waitFor(compressor.optimize(source.request(VideoCompressor::kMaxSourceBytes))).reason, VR::unsupported);
  EXPECT_EQ(backend->availableCalls, 1);
  EXPECT_EQ(source.opens, 0);

  // A source that cannot be opened: failed, nothing sent, nothing to release.
  backend->isAvailable = true;
  // No URL was ever obtained, so a release call here would have nothing to name.
  source.failOpen = true;
  EXPECT_EQ(waitFor(compressor.optimize(source.request(1000))).reason, VR::failed);
  EXPECT_TRUE(backend->runs.empty());
  EXPECT_TRUE(source.releases.empty());
}

TEST(VideoCompressor, AcceptsOnlyCandidatesThatSaveEnoughAndLookSound) {
  // A twentieth of this would be 50,000 bytes, less than the fixed floor of 65,536, so the floor
  // decides: 1,000,000 - 65,536 = 934,464.
  const qint64 source = 1000000;  // at most 934,464 bytes
  struct Case {
    const char* what;
    VideoCompressionResult reply;
    VR expected;
    bool bytes;
  };
  // NaN compares false with everything, so a range check written only as "too small or too large"
  // would let it through; it needs a case of its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"at the limit", candidate(934464), VR::optimized, true},
      {"one byte more", candidate(934465), VR::verification, false},
      {"empty", candidate(0), VR::verification, false},
      {"no bytes", {.reason = VR::optimized, .width = 1, .height = 1, .seconds = 1}, VR::verification, false},
      {"no width", candidate(1000, 0), VR::verification, false},
      {"no height", candidate(1000, 320, 0), VR::verification, false},
      {"zero seconds", candidate(1000, 320, 240, 0), VR::verification, false},
      {"NaN seconds", candidate(1000, 320, 240, nan), VR::verification, false},
      {"endless", candidate(1000, 320, 240, inf), VR::verification, false},
      {"120.5 s", candidate(1000, 320, 240, 120.5), VR::verification, false},
      {"120 s", candidate(1000, 320, 240, 120), VR::optimized, true},
      // Not optimized: returned as it came, but never with bytes.
      {"noSavings with bytes", candidate(1000, 320, 240, 2, VR::noSavings), VR::noSavings, false},
      {"protected", {.reason = VR::protectedContent}, VR::protectedContent, false},
  };
  // Each case gets a new backend, compressor and source, so runs[0] and the release list belong to
  // that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto backend = std::make_shared<ScriptedBackend>();
    VideoCompressor compressor(backend);
    Source src;
    auto result = compressor.optimize(src.request(source));
    // Lets the job pass the availability question and the opening of the source; only then is
    // there a run to answer.
    pumpEvents();
    ASSERT_EQ(backend->runs.size(), 1u);
    EXPECT_EQ(backend->runs[0]->url, QStringLiteral("http://127.0.0.1:9/a"));
    EXPECT_EQ(backend->runs[0]->quality, PhotoQuality::balanced);
    EXPECT_TRUE(backend->runs[0]->id.startsWith(QStringLiteral("video-")));
    backend->runs[0]->reply.setValue(c.reply);
    const VideoCompressionResult r = waitFor(result);
    EXPECT_EQ(r.reason, c.expected);
    EXPECT_EQ(r.bytes.has_value(), c.bytes);
    // Exactly one release in every case, whether the candidate was accepted, rejected or never
    // optimized.
    EXPECT_EQ(src.releases, std::vector<QString>{QStringLiteral("http://127.0.0.1:9/a")});
  }
  // The floor of 65,536 bytes gives way to a twentieth above 1,310,720 bytes.
  EXPECT_TRUE(savesEnough(100000000, 95000000, VideoCompressor::kMinSavingBytes));
  // Here the twentieth is 5,000,000 bytes. A copy of 95,000,001 saves 4,999,999 and misses it by
  // one byte.
  EXPECT_FALSE(savesEnough(100000000, 95000001, VideoCompressor::kMinSavingBytes));
}

TEST(VideoCompressor, JobsRunOneAfterAnotherAndStopThroughTheRunner) {
  auto backend = std::make_shared<ScriptedBackend>();
  VideoCompressor compressor(backend);
  Source source;
  std::vector<std::pair<VideoCompressionStage, double>> seen;
  bool secondAsked = false;
  // Read by reference in the first job's allowed callback, so the test can withdraw permission in
  // the middle of the run.
  bool allowFirst = true;
  auto firstCancel = std::make_shared<VideoCompressionCancellation>();
  VideoCompressionRequest firstRequest = source.request(
      2000000, [&] { return allowFirst; }, firstCancel);
  firstRequest.onProgress = [&](VideoCompressionStage s, double f) { seen.emplace_back(s, f); };
  auto first = compressor.optimize(std::move(firstRequest));
  // This callback notes that it was asked, which shows that a queued job does not even begin its
  // early checks before its turn.
  auto second = compressor.optimize(source.request(2000000, [&] {
    secondAsked = true;
    return true;
  }));
  pumpEvents();
  ASSERT_EQ(backend->runs.size(), 1u);
  EXPECT_FALSE(secondAsked) << "the second job waits for the first one's result";

  // Progress passes while allowed; once allowed turns false the runner is told, once.
  backend->runs[0]->progress(VideoCompressionStage::encoding, 0.5);
  // The 0.6 report is the first to find permission gone: it is not passed on and triggers the
  // cancel call. The verification report after it is dropped too but sends no second cancel.
  allowFirst = false;
  backend->runs[0]->progress(VideoCompressionStage::encoding, 0.6);
  backend->runs[0]->progress(VideoCompressionStage::verification, 0.1);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(backend->cancels, std::vector<QString>{backend->runs[0]->id});
  // A candidate arriving after the stop is dropped.
  backend->runs[0]->reply.setValue(candidate(1000));
  // A 1,000-byte copy of a 2,000,000-byte source would meet the saving rule, so cancelled can only
  // come from the stop.
  const VideoCompressionResult r1 = waitFor(first);
  EXPECT_EQ(r1.reason, VR::cancelled);
  EXPECT_FALSE(r1.bytes);

  // The second job starts only after the first has settled, so the events have to run once more
  // before it can be seen.
  pumpEvents();
  EXPECT_TRUE(secondAsked);
  ASSERT_EQ(backend->runs.size(), 2u);
  // Distinct ids keep a late progress or cancel call for one job from touching the next.
  EXPECT_NE(backend->runs[1]->id, backend->runs[0]->id);
  // The interface says run() never fails, but the compressor still turns an exception into a
  // failed result, and the job releases its source.
  backend->runs[1]->reply.setException(std::make_exception_ptr(std::runtime_error("channel gone")));
  EXPECT_EQ(waitFor(second).reason, VR::failed);
  // One release for the stopped job and one for the failed job.
  EXPECT_EQ(source.releases.size(), 2u);
}

TEST(VideoCompressor, ImportNames) {
  // ".mov" and ".mp4" fail because their only dot is the first character, "mp4" because it has no
  // dot, and "a.mp4." because nothing follows the last dot.
  const std::pair<const char*, bool> names[] = {{"a.mp4", true}, {"A.M4V", true},  {"clip.MOV", true},
                                                {".mov", false}, {".mp4", false},  {"video.mkv", false},
                                                {"mp4", false},  {"a.mp4.", false}};
  for (const auto& [name, ok] : names) EXPECT_EQ(VideoCompressor::supportsImportName(name), ok) << name;
}

// ---- the channel backend ---------------------------------------------------------------------------

struct LinkedChannel : ::testing::Test {
  // Two messengers linked in the same process: the backend under test talks through app, and the
  // test plays the runner on platform. The runner's channel is declared last, so it is destroyed
  // before the messenger it uses.
  engine::BinaryMessenger app;
  engine::BinaryMessenger platform;
  std::unique_ptr<engine::MethodChannel> runner;
  void SetUp() override {
    engine::BinaryMessenger::link(app, platform);
    runner = std::make_unique<engine::MethodChannel>(video_compression_channel::name.toString(), platform);
  }
  Value sendProgress(Value args) {
    // Waits for the reply, so the backend has handled the report by the time the call returns and
    // the test can look at what was seen.
    return waitFor(runner->invokeMethod(video_compression_channel::method::progress.toString(), std::move(args)));
  }
};

TEST_F(LinkedChannel, RepliesAreReadStrictlyAndProgressIsFiltered) {
  ChannelVideoCompressionBackend backend(app);
  std::vector<Value> calls;
  Value next;
  // Holds back the optimize replies until the test sets it. Once set it stays set, so later runs
  // are answered at once with whatever next holds then.
  engine::Promise<void> release;
  runner->setMethodCallHandler([&](engine::MethodCall call) -> QCoro::Task<Value> {
    calls.push_back(Value::map({{"method", call.method}, {"args", call.arguments}}));
    if (call.method == video_compression_channel::method::available) co_return Value(true);
    if (call.method == video_compression_channel::method::cancel) co_return Value();
    co_await release.future();
    co_return next;
  });
  EXPECT_TRUE(waitFor(backend.available()));

  std::vector<std::pair<VideoCompressionStage, double>> seen;
  auto job = backend.run(
      QStringLiteral("job1"), [&](VideoCompressionStage s, double f) { seen.emplace_back(s, f); },
      PhotoQuality::compact, 1234, QStringLiteral("file:///tmp/a%20b.mov"));
  pumpEvents();
  // The availability question was the first call, so the job is the second; its reply is still
  // held back.
  ASSERT_EQ(calls.size(), 2u);
  // The file URL picks the method for local files; the address goes over unchanged, with its
  // percent encoding.
  EXPECT_EQ(calls[1]["method"], Value(video_compression_channel::method::optimizeLocalFile));
  // Quality travels as a number, and compact is sent as 2.
  EXPECT_EQ(calls[1]["args"],
            Value::map({{"id", "job1"}, {"url", "file:///tmp/a%20b.mov"}, {"sourceBytes", 1234}, {"quality", 2}}));
  EXPECT_EQ(backend.registeredJobs(), 1);
  // Fractions are held to the range 0 to 1, so 1.7 arrives as 1.0.
  sendProgress(Value::map({{"id", "job1"}, {"stage", "verification"}, {"fraction", 1.7}}));
  sendProgress(Value::map({{"id", "job1"}, {"stage", "other"}, {"fraction", -2}}));
  sendProgress(Value::map({{"id", "job1"}, {"stage", "encoding"}, {"fraction", std::nan("")}}));
  // A report for an unknown job and one that is not a map are answered without reaching the
  // callback or failing the call.
  sendProgress(Value::map({{"id", "nobody"}, {"stage", "encoding"}, {"fraction", 0.5}}));
  sendProgress(Value("not a map"));
  EXPECT_EQ(waitFor(runner->invokeMethod(QStringLiteral("other"))), Value());
  // Five reports were sent and two came through.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(VideoCompressionStage::verification, 1.0));
  EXPECT_EQ(seen[1], std::make_pair(VideoCompressionStage::encoding, 0.0));

  // The numbers deliberately mix types: a width of 320.9 is cut to 320 and whole seconds are read
  // as a double. Three bytes are enough here, because the saving rule belongs to the compressor
  // and not to the backend.
  next = Value::map({{"reason", "optimized"},
                     {"bytes", QByteArray("mp4")},
                     {"width", 320.9},
                     {"height", 240},
                     {"seconds", 2},
                     {"hasAudio", true}});
  release.setValue();
  VideoCompressionResult r = waitFor(job);
  EXPECT_EQ(r.reason, VR::optimized);
  EXPECT_EQ(r.bytes, QByteArray("mp4"));
  EXPECT_EQ(r.width, 320);
  EXPECT_EQ(r.seconds, 2.0);
  // The entry goes away with the answer, so finished jobs do not pile up in the table.
  EXPECT_EQ(backend.registeredJobs(), 0);

  // Unknown reason words, wrong types and an empty reply all fail; http goes to optimize.
  const Value replies[] = {Value::map({{"reason", "shrunk"}}), Value::map({{"reason", "optimized"}, {"bytes", "text"}}),
                           Value::map({{"reason", "optimized"}, {"width", "wide"}}), Value(), Value(5)};
  // The gate is open by now, so each run gets its reply without waiting. The progress callback is
  // left empty, which the backend has to accept.
  for (const Value& reply : replies) {
    next = reply;
    const VideoCompressionResult failed = waitFor(
        backend.run(QStringLiteral("job2"), {}, PhotoQuality::quality, 9, QStringLiteral("http://127.0.0.1:1/x")));
    EXPECT_EQ(failed.reason, VR::failed) << reply.debugString().toStdString();
    EXPECT_FALSE(failed.bytes);
  }
  // The last call came from the loop above, whose URL was not a file URL.
  EXPECT_EQ(calls.back()["method"], Value(video_compression_channel::method::optimize));
  backend.cancel(QStringLiteral("job2"));
  // cancel() returns nothing to wait for, so the events have to run before the call shows up. It
  // is sent even though job2 has already been answered.
  pumpEvents();
  EXPECT_EQ(calls.back(), Value::map({{"method", video_compression_channel::method::cancel},
                                      {"args", Value::map({{"id", "job2"}})}}));
}

// A clip made by ffmpeg, compressed by the runner's own service: read from
// a local file (as at import) and through the vault's media proxy (as the
// page does).
TEST_F(LinkedChannel, RealClipCompressedByTheRunnerFromAFileAndFromTheVault) {
  QTemporaryDir dir;
  // The blank in the name forces the path through URL encoding on its way to the runner.
  const QString clip = dir.filePath(QStringLiteral("holiday clip.mov"));
  QProcess ffmpeg;
  // At 3 Mbit/s, two seconds aim at about 750,000 bytes, which leaves room to save the required
  // 65,536.
  ffmpeg.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc2=size=320x240:rate=30:duration=2", "-c:v", "libx264", "-b:v", "3M",
                                          "-pix_fmt", "yuv420p", clip});
  // The test fails, rather than being skipped, where ffmpeg cannot be started or returns an error.
  ASSERT_TRUE(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0) << ffmpeg.readAllStandardError().constData();
  QFile source(clip);
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray bytes = source.readAll();

  auto service = std::make_shared<video::VideoCompressionChannel>(*runner);
  // Replaces the handler with the real service. The closure shares ownership, so the service lives
  // as long as the handler does.
  runner->setMethodCallHandler([service](engine::MethodCall call) { return service->handle(std::move(call)); });
  VideoCompressor compressor(std::make_shared<ChannelVideoCompressionBackend>(app));
  EXPECT_TRUE(waitFor(compressor.available()));
  // Used for both ways in. A failed ASSERT inside leaves only this lambda, so the test goes on
  // with the next part.
  auto check = [&dir, &bytes](const engine::Future<VideoCompressionResult>& job) {
    // A real encode takes its time, so this waits up to two minutes; result() is read only once
    // the job has finished.
    ASSERT_TRUE(engine::testkit::pumpUntil([&] { return job.isFinished(); }, std::chrono::minutes(2)));
    const VideoCompressionResult r = job.result();
    ASSERT_EQ(r.reason, VR::optimized);
    ASSERT_TRUE(r.bytes);
    EXPECT_TRUE(savesEnough(bytes.size(), r.bytes->size(), VideoCompressor::kMinSavingBytes));
    EXPECT_EQ(std::make_pair(r.width, r.height), std::make_pair(320, 240));
    EXPECT_NEAR(r.seconds, 2.0, 0.1);
    // ffprobe reads the copy as an H.264 MP4 of the same size.
    const QString out = dir.filePath(QStringLiteral("copy.mp4"));
    // Both checks write to the same name, so the earlier copy has to be truncated away.
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(*r.bytes);
    // Closing flushes the data before ffprobe opens the file from another process.
    file.close();
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "stream=codec_name,width,height", "-of", "csv=p=0", out});
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), QStringLiteral("h264,320,240"));
  };

  // A path with a blank goes as a percent-encoded file URL.
  check(compressor.optimizeImportedFile({}, std::make_shared<VideoCompressionCancellation>(), clip, bytes.size()));

  // The second half stores the same bytes in a real vault and reads them back through its play
  // URL, as the page's own request does.
  testing::RealVault real;
  const QString id = testing::await(real.vault->importBytes(QString(), QStringLiteral("holiday.mov"), bytes, 1000,
                                                            std::numeric_limits<int32_t>::min(),
                                                            std::numeric_limits<int32_t>::min(), 2));
  std::vector<QString> released;
  VideoCompressionRequest request{.cancellation = std::make_shared<VideoCompressionCancellation>(),
                                  .openSource = [&real, id] { return real.vault->playUrl(id); },
                                  .releaseSource =
                                      [&real, &released](const QString& url) {
                                        // Records the URL and still passes it on, so the vault
                                        // really ends the playback.
                                        released.push_back(url);
                                        return real.vault->releasePlay(url);
                                      },
                                  .sourceBytes = bytes.size(),
                                  .quality = PhotoQuality::compact};
  check(compressor.optimize(std::move(request)));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_TRUE(released[0].startsWith(QStringLiteral("http://127.0.0.1:")));
}

// ---- the page ----------------------------------------------------------------------------------------

class CompressionPage : public testing::CompressionPageTest {
 protected:
  // Opens the page through the real guarded opener, but with the scripted compressor and a
  // recording share in its configuration. The returned future finishes when the page has left, or
  // at once if the opener refuses.
  engine::Future<void> openPage(qint64 sourceBytes, const QString& name, std::function<bool()> still = {}) {
    auto done = openMediaCompression(
        home->page(),
        [=, this](std::function<bool()> allowed) -> QWidget* {
          // Assigned only when the opener calls the builder, so page stays null after a refusal.
          page = new VideoCompressionPage(
              {.openSource = [] { return engine::makeReadyFuture(QStringLiteral("http://127.0.0.1:9/v")); },
               .releaseSource = [](const QString&) { return engine::makeReadyFuture(); },
               .sourceBytes = sourceBytes,
               .name = name,
               .allowed = std::move(allowed),
               .compressor = &compressor,
               .share =
                   [this](QWidget*, QByteArray bytes, QString fileName, std::function<bool()> ok) {
                     // Recorded before the outcome is chosen, so a failing share counts as an
                     // attempt too.
                     shared.emplace_back(fileName, bytes.size());
                     EXPECT_TRUE(ok());
                     return shareFails
                                ? engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("no")))
                                : engine::makeReadyFuture();
                   }});
          return page;
        },
        still ? still : [] { return true; });
    settleFrames();
    return done;
  }
  QString resultText() const { return page->findChild<QLabel*>(QStringLiteral("videoCompressResult"))->text(); }
  QAbstractButton* action() const { return page->findChild<QAbstractButton*>(QStringLiteral("videoCompressAction")); }

  // Declared ahead of compressor, whose initializer uses it.
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  VideoCompressor compressor{backend};
  QPointer<VideoCompressionPage> page;
  std::vector<std::pair<QString, qint64>> shared;
  bool shareFails = false;
};

TEST_F(CompressionPage, OpenerRefusesOutsideTheForegroundOrAStaleCaller) {
  AppLifecycle::instance().report(AppLifecycleState::hidden);
  // A refusal gives a future that is already finished, so there is no page to wait for.
  EXPECT_TRUE(openPage(1000, QStringLiteral("a.mov")).isFinished());
  AppLifecycle::instance().report(AppLifecycleState::resumed);
  EXPECT_TRUE(openPage(1000, QStringLiteral("a.mov"), [] { return false; }).isFinished());
  EXPECT_EQ(nav->currentRoute(), home);
  EXPECT_FALSE(page);

  // Opened: a stale caller makes the page's work stop at once; the privacy
  // lock takes the page away.
  bool still = true;
  auto done = openPage(1000, QStringLiteral("a.mov"), [&still] { return still; });
  ASSERT_TRUE(page);
  EXPECT_NE(nav->currentRoute(), home);
  EXPECT_TRUE(page->isCurrent());
  // isCurrent() asks the caller's callback anew each time, so the change shows without any event;
  // start() checks it too and sends nothing.
  still = false;
  EXPECT_FALSE(page->isCurrent());
  page->start();
  pumpEvents();
  EXPECT_TRUE(backend->runs.empty());
  appPrivacyLocked().setValue(true);
  settleFrames();
  // Finishes only because the lock removed the route; the page was not closed by hand.
  waitFor(done);
  // The flag is shared by the whole process and has to be put back, or later tests would start
  // locked.
  appPrivacyLocked().setValue(false);
  EXPECT_EQ(nav->currentRoute(), home);

  // Opened from the hidden items: losing that access stops the page's work.
  bool access = true;
  // The scope is attached to the page that opens the compression page, and its access callback is
  // then asked along with the caller's own.
  HiddenScope::provide(home->page(), std::make_shared<HiddenScope>(nullptr, true, [&access] { return access; }));
  auto hidden = openPage(1000, QStringLiteral("a.mov"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->isCurrent());
  access = false;
  EXPECT_FALSE(page->isCurrent());
  page->start();
  pumpEvents();
  EXPECT_TRUE(backend->runs.empty());
  // closePage() does nothing on a page that is no longer current, so the route is removed
  // directly.
  nav->removeRoute(nav->currentRoute());
  settleFrames();
  waitFor(hidden);
  HiddenScope::provide(home->page(), nullptr);
}

TEST_F(CompressionPage, CompressExportAndChooseAgain) {
  auto done = openPage(123456789, QStringLiteral("Holiday.MOV"));
  ASSERT_TRUE(page);
  EXPECT_EQ(qobject_cast<VaultDialogButton*>(action())->label(), QStringLiteral("Start compression"));
  click(action());
  ASSERT_EQ(backend->runs.size(), 1u);
  EXPECT_TRUE(page->running());
  page->start();  // a second start while running does nothing
  pumpEvents();
  EXPECT_EQ(backend->runs.size(), 1u);
  backend->runs[0]->progress(VideoCompressionStage::verification, 0.5);
  auto* bar = page->findChild<QProgressBar*>(QStringLiteral("videoCompressProgress"));
  // The bar counts in thousandths: 0.9 + 0.5 * 0.1 = 0.95, shown as 950.
  EXPECT_EQ(bar->value(), 950);
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("videoCompressStage"))->text(),
            QStringLiteral("Checking picture, sound and playback…"));

  // 61,000,000 bytes is under the 64 MiB result limit, and 30 seconds is under the 120 allowed, so
  // the candidate is accepted.
  backend->runs[0]->reply.setValue(candidate(61000000, 1280, 720, 30));
  settleFrames();
  EXPECT_FALSE(page->running());
  // 123,456,789 - 61,000,000 = 62,456,789 bytes saved, each figure rounded to one decimal in units
  // of a million bytes.
  EXPECT_EQ(resultText(), QStringLiteral("Compressed copy: 123.5 MB → 61.0 MB (62.5 MB smaller)"));
  // The same button that started the run exports the copy once there is one.
  click(action());
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0], std::make_pair(QStringLiteral("Holiday.mp4"), qint64(61000000)));

  // A failed share: the snack, and the copy can be exported again.
  shareFails = true;
  click(action());
  EXPECT_EQ(shared.size(), 2u);
  EXPECT_FALSE(page->exporting());

  // Tapping the chosen quality again still clears the result.
  click(page->findChild<QAbstractButton*>(QStringLiteral("quality_balanced")));
  // Choosing any quality drops the finished copy, because it may no longer match the selection.
  EXPECT_FALSE(page->result());
  click(page->findChild<QAbstractButton*>(QStringLiteral("quality_compact")));
  EXPECT_EQ(page->quality(), PhotoQuality::compact);
  click(action());
  ASSERT_EQ(backend->runs.size(), 2u);
  EXPECT_EQ(backend->runs[1]->quality, PhotoQuality::compact);

  // Hidden while encoding: the runner is told, the page shows its start state.
  backend->runs[1]->progress(VideoCompressionStage::encoding, 0.2);
  AppLifecycle::instance().report(AppLifecycleState::hidden);
  settleFrames();
  // Exactly one cancel, for the second run; the first had already finished and was not touched.
  EXPECT_EQ(backend->cancels, std::vector<QString>{backend->runs[1]->id});
  EXPECT_FALSE(page->running());
  EXPECT_FALSE(page->result());
  // Small enough to meet the saving rule, so only the retirement can keep it from appearing. The
  // app is resumed before the events run, which puts the late answer on a page that is visible
  // again.
  backend->runs[1]->reply.setValue(candidate(1000));
  AppLifecycle::instance().report(AppLifecycleState::resumed);
  settleFrames();
  EXPECT_FALSE(page->result()) << "the late result of a retired run is dropped";
  EXPECT_FALSE(page->findChild<QLabel*>(QStringLiteral("videoCompressResult"))->isVisible());

  page->closePage();
  settleFrames();
  waitFor(done);
  EXPECT_EQ(nav->currentRoute(), home);
}

TEST_F(CompressionPage, ResultsWithoutBytesOfferNoExport) {
  auto done = openPage(5000000, QStringLiteral("clip"));
  // The noSavings case arrives with 100 bytes attached, which the compressor has to strip;
  // otherwise the page would offer an export.
  const std::tuple<VideoCompressionResult, const char*, const char*> cases[] = {
      {candidate(100, 1, 1, 1, VR::noSavings), "Limited space savings; original kept", "Done"},
      {VideoCompressionResult::of(VR::failed), "Could not finish. Completed updates remain; retry later.", "Try again"},
      {VideoCompressionResult::of(VR::limits),
       "This video exceeds the duration, size or memory limits. Keep the original.", "Done"},
  };
  for (const auto& [reply, text, button] : cases) {
    page->start();
    pumpEvents();
    // Each round adds a run, so the last one belongs to the case at hand.
    backend->runs.back()->reply.setValue(reply);
    settleFrames();
    EXPECT_EQ(resultText(), QString::fromUtf8(text));
    EXPECT_EQ(qobject_cast<VaultDialogButton*>(action())->label(), QString::fromUtf8(button));
    EXPECT_FALSE(page->result()->bytes);
    // Picking a quality clears the result and brings the page back to its start state for the next
    // case.
    page->findChild<MediaCompressionQualityPicker*>()->row(PhotoQuality::balanced)->click();
    settleFrames();
  }
  EXPECT_TRUE(shared.empty());
  page->closePage();
  settleFrames();
  waitFor(done);
}

TEST_F(CompressionPage, CancelLeavesAndStopsTheRunner) {
  auto done = openPage(5000000, QStringLiteral("clip.mov"));
  click(action());
  ASSERT_EQ(backend->runs.size(), 1u);
  backend->runs[0]->progress(VideoCompressionStage::encoding, 0.5);
  // Encoding at 0.5 covers half of the first nine tenths: 0.45, shown as 450.
  EXPECT_EQ(page->findChild<QProgressBar*>(QStringLiteral("videoCompressProgress"))->value(), 450);
  click(page->findChild<QAbstractButton*>(QStringLiteral("videoCompressCancel")));
  waitFor(done);
  EXPECT_EQ(nav->currentRoute(), home);
  // Closing retires the page more than once, by the button and again as the route is popped, yet
  // the runner hears of it a single time.
  EXPECT_EQ(backend->cancels, std::vector<QString>{backend->runs[0]->id});
  // The runner's late answer finds the page gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(page);
  // The waiting coroutine resumes after its page has been deleted and has to stop at its guard
  // without touching any member.
  backend->runs[0]->reply.setValue(VideoCompressionResult::of(VR::cancelled));
  settleFrames();
}

// A name without an extension just gains one, and only the last of several extensions is replaced.
TEST(VideoCompressionPageNames, ExportFileName) {
  const std::pair<const char*, const char*> names[] = {
      {"Holiday.MOV", "Holiday.mp4"}, {"clip", "clip.mp4"}, {"a.b.mov", "a.b.mp4"}, {"odd.", "odd..mp4"}};
  for (const auto& [name, expected] : names)
    EXPECT_EQ(VideoCompressionPage::exportFileName(QString::fromUtf8(name)), QString::fromUtf8(expected));
}

}  // namespace
}  // namespace orlimar
