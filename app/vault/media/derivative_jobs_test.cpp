// Making, storing and scheduling thumbnails and previews against an
// in-memory vault and a recording gallery.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "session/session_flags.h"
#include "support/wait_until.h"
#include "session/session.h"
#include "vault/media/derivative_image.h"
#include "vault/media/derivative_jobs.h"
#include "vault/media/derivative_policy.h"
#include "vault/media/testkit/media_test_support.h"
#include "vault/testkit/test_vault.h"
#include "engine/platform/scoped_override.h"
#include "vault/vault_hooks.h"

namespace orlimar {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Plays the gallery for DerivativeJobs. The getters answer from public fields that a test can
// change in the middle of a run, and the callbacks only log or count, so a test can check what was
// reported and how often.
class RecordingGallery : public DerivativeHost {
 public:
  explicit RecordingGallery(std::shared_ptr<TestVault> vault) : vault_(std::move(vault)) {}

  bool isMounted() const override { return mounted; }
  std::shared_ptr<AppVault> vault() const override { return vault_; }
  uint64_t importGeneration() const override { return generation; }
  void invalidateThumb(const QString& id) override { invalidated.push_back(id); }
  // The flag alone picks the map, so a test can tell an image result from a video or document one;
  // a second store for the same id replaces the first.
  void storeThumbBytes(const QString& id, const QByteArray& bytes, bool video) override {
    (video ? videoCache : imageCache)[id] = bytes;
  }
  void dropDisplayBytes(const QString& id) override { droppedDisplay.push_back(id); }
  void rebuild() override { ++rebuilds; }
  void refreshSilently() override { ++refreshes; }
  void setVideoDurationMs(const QString& id, qint64 ms) override { durations[id] = ms; }
  bool visualIndexingWanted() const override { return indexingWanted; }
  void indexNewQuietly(const std::shared_ptr<AppVault>&) override { ++indexPasses; }

  bool mounted = true;
  // Raising this plays a newer import: runs started under the old value are expected to stop.
  uint64_t generation = 1;
  bool indexingWanted = true;
  std::vector<QString> invalidated;
  std::vector<QString> droppedDisplay;
  std::map<QString, QByteArray> imageCache;
  std::map<QString, QByteArray> videoCache;
  std::map<QString, qint64> durations;
  int rebuilds = 0;
  int refreshes = 0;
  int indexPasses = 0;

 private:
  std::shared_ptr<TestVault> vault_;
};

class DerivativeJobsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensureNativeLib();
    serveThumbsInProcess();
  }

  // The order of these members matters: gallery_ takes vault_, and jobs_ takes gallery_ and
  // clock_, so each must be built before its user. Destruction runs the other way, with jobs_
  // going first.
  std::shared_ptr<TestVault> vault_ = std::make_shared<TestVault>();
  RecordingGallery gallery_{vault_};
  engine::FakeClock clock_;
  DerivativeJobs jobs_{gallery_, clock_};

  template<class T>
  decltype(auto) run(const engine::Future<T>& f) {
    // Settling gets the fake clock, the same one that jobs_ was built with, so a test controls the
    // time the jobs see.
    return settle(f, &clock_);
  }
};

// A JPEG of about the given size (noise does not compress).
QByteArray jpegOfAbout(qint64 bytes, QColor base) {
  // Begins at 266 × 200 and grows the side by a quarter a round (200, 250, 312, ...) until the
  // JPEG is large enough. The result may overshoot but never has fewer bytes than asked for.
  int side = 200;
  QByteArray out;
  while ((out = encode(noisyImage(side * 4 / 3, side, base, 40), "jpeg", 92)).size() < bytes) side += side / 4;
  return out;
}

TEST_F(DerivativeJobsTest, ThumbnailOnlyForPhotosFromTheSizeLimit) {
  const QByteArray small = encode(noisyImage(300, 200, Qt::darkCyan, 40), "jpeg", 60);
  // Guards the premise: if the encoder's output grew past 262144 bytes, the refusal below would no
  // longer test the size limit.
  ASSERT_LT(small.size(), kThumbMinSourceBytes);
  EXPECT_FALSE(run(jobs_.makeImageThumbBytes("small", small)));
  EXPECT_EQ(vault_->callCount("setThumbnail"), 0);

  const QByteArray large = jpegOfAbout(300'000, QColor(200, 100, 50));
  ASSERT_GE(large.size(), kThumbMinSourceBytes);
  EXPECT_TRUE(run(jobs_.makeImageThumbBytes("large", large)));
  ASSERT_TRUE(vault_->thumbnails.count("large"));
  const QByteArray webp = vault_->thumbnails["large"];
  // A WebP file is a RIFF container: the tag "RIFF", four length bytes, then "WEBP" at offset 8.
  EXPECT_TRUE(webp.startsWith("RIFF") && webp.mid(8, 4) == "WEBP");
  const QImage thumb = decodeBytes(webp);
  EXPECT_EQ(std::max(thumb.width(), thumb.height()), 512);
  // The tolerance of 30 leaves room for the noise and for two lossy encodings, JPEG and then WebP.
  EXPECT_TRUE(near(thumb.pixelColor(thumb.width() / 2, thumb.height() / 2), QColor(200, 100, 50), 30));
  EXPECT_EQ(gallery_.invalidated, std::vector<QString>{"large"});
  EXPECT_EQ(gallery_.imageCache["large"], webp);
  EXPECT_TRUE(gallery_.videoCache.empty());
}

TEST_F(DerivativeJobsTest, BlackOrUndecodablePhotosStoreNothing) {
  // PNG is lossless, so the faint noise keeps this nearly black picture above the size limit and
  // the refusal has to come from its colour.
  QByteArray black = encode(noisyImage(1600, 1200, Qt::black, 2), "png");
  ASSERT_GE(black.size(), kThumbMinSourceBytes);
  // Also above the size limit, so these bytes get as far as the decoder and fail there.
  QByteArray garbage(400'000, 'x');
  for (const QByteArray& bytes : {black, garbage}) EXPECT_FALSE(run(jobs_.makeImageThumbBytes("p", bytes)));
  EXPECT_EQ(vault_->callCount("setThumbnail"), 0);
  EXPECT_TRUE(gallery_.imageCache.empty());
}

TEST_F(DerivativeJobsTest, PreviewsFollowThePolicyAndMustBeSmaller) {
  // Both PNGs share colour and noise, so only their size puts them on different sides of the
  // 524288 byte limit.
  const QByteArray bigPng = encode(noisyImage(800, 600, QColor(90, 120, 150), 12), "png");
  ASSERT_GE(bigPng.size(), kPreviewMinPlainImageBytes);
  const QByteArray smallPng = encode(noisyImage(360, 280, QColor(90, 120, 150), 12), "png");
  ASSERT_LT(smallPng.size(), kPreviewMinPlainImageBytes);
  // A JPEG whose lossy WebP comes out no smaller (high-frequency noise at a
  // low JPEG quality).
  const QByteArray noisyJpeg = encode(noisyImage(1150, 1150, Qt::gray, 120), "jpeg", 50);
  ASSERT_GE(noisyJpeg.size(), kPreviewMinPlainImageBytes);
  // Makes the preview with the same side and quality the job should use and confirms that it does
  // not save space; otherwise the "big.jpg" case would prove nothing.
  ASSERT_GE(run(makeWebpDerivative(noisyJpeg, kPreviewMaxSide, kPreviewQuality, true))->size(), noisyJpeg.size());
  // "anim.gif" carries the bytes of "big.png", so its name alone rules it out. "garbage.tiff"
  // passes the policy by its extension and fails only when decoded.
  struct Case {
    const char* name;
    QByteArray bytes;
    bool stored;
  } cases[] = {
      {"small.png", smallPng, false},
      {"big.png", bigPng, true},
      {"anim.gif", bigPng, false},
      {"big.jpg", noisyJpeg, false},
      {"garbage.tiff", QByteArray(600'000, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name doubles as the id, which keeps the cases apart in the vault and in the gallery's
    // log.
    const QString id = QString::fromUtf8(c.name);
    EXPECT_EQ(run(jobs_.makePreviewBytes(id, id, c.bytes)), c.stored);
    EXPECT_EQ(vault_->previews.count(id), c.stored ? 1u : 0u);
    // A new preview must make the gallery drop its display bytes exactly once; a refused one must
    // leave them alone.
    EXPECT_EQ(std::count(gallery_.droppedDisplay.begin(), gallery_.droppedDisplay.end(), id), c.stored ? 1 : 0);
  }
  const QImage preview = decodeBytes(vault_->previews["big.png"]);
  // 800 × 600 is within the 1600 limit, so the picture is re-encoded but not scaled.
  EXPECT_EQ(preview.size(), QSize(800, 600));
}

TEST_F(DerivativeJobsTest, HeicGetsAPreviewAtAnySize) {
  if (!heicEncoderAvailable()) GTEST_SKIP() << "libheif has no HEVC encoder here: the HEIC case is not run";
  // The width is over 1600, so the preview shrinks: 1275 × 1600 / 1700 is exactly 1200.
  const QByteArray heic = makeHeic(1700, 1275, QColor(30, 160, 90), QColorSpace(QColorSpace::DisplayP3).iccProfile());
  // A JPEG of this size would be refused, so the stored preview below must come from the rule for
  // other extensions.
  ASSERT_LT(heic.size(), kPreviewMinPlainImageBytes);
  EXPECT_TRUE(run(jobs_.makePreviewBytes("h", "IMG_1.HEIC", heic)));
  const QImage preview = decodeBytes(vault_->previews["h"]);
  EXPECT_EQ(preview.size(), QSize(1600, 1200));
  // The preview has to carry the source's wide-gamut profile unchanged, or its colours would be
  // shown wrongly.
  EXPECT_EQ(preview.colorSpace().iccProfile(), QColorSpace(QColorSpace::DisplayP3).iccProfile());
}

TEST_F(DerivativeJobsTest, PastedItemsQueueTheirJobs) {
  struct Case {
    const char* name;
    size_t thumbs;
    size_t previews;
  } cases[] = {
      {"notes.txt", 1, 0}, {"paper.PDF", 1, 0}, {"clip.mov", 1, 0},    {"photo.heic", 1, 1},
      {"photo.jpg", 1, 1}, {"anim.gif", 1, 0},  {"archive.zip", 0, 0}, {"README", 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, so its queues hold the jobs of this name only.
    DerivativeJobs jobs(gallery_, clock_);
    jobs.queueClipboardDerivatives("id", QString::fromUtf8(c.name));
    EXPECT_EQ(jobs.thumbJobs().size(), c.thumbs) << c.name;
    EXPECT_EQ(jobs.previewJobs().size(), c.previews) << c.name;
  }
}

// A job that counts its runs and answers `stored`.
DerivativeJobs::Job countingJob(int& runs, bool stored) {
  // The counter is captured by reference and must outlive every copy of the job; the answer is
  // captured by value.
  return [&runs, stored] {
    ++runs;
    return engine::makeReadyFuture(stored);
  };
}

TEST_F(DerivativeJobsTest, BackgroundRunsGoOnPastFailuresAndStopOnANewGeneration) {
  // 30 jobs in chunks of 12; one item cannot be read and one job fails.
  vault_->content["ok"] = jpegOfAbout(300'000, Qt::darkYellow);
  // Same bytes as "ok", so only the unreadable mark separates the two outcomes.
  vault_->content["locked"] = vault_->content["ok"];
  vault_->unreadable.insert("locked");
  int runs = 0;
  std::vector<DerivativeJobs::Job> jobs;
  jobs.push_back([this] { return jobs_.makeImageThumb("locked"); });
  jobs.push_back([] { return engine::makeFailedFuture<bool>(std::make_exception_ptr(std::runtime_error("boom"))); });
  jobs.push_back([this] { return jobs_.makeImageThumb("ok"); });
  // With the three jobs above this makes 30, split into chunks of 12, 12 and 6. These answer
  // false, so the later chunks store nothing.
  for (int i = 0; i < 27; ++i) jobs.push_back(countingJob(runs, false));
  run(jobs_.runThumbJobsBackground(jobs));
  EXPECT_EQ(runs, 27);
  EXPECT_TRUE(vault_->thumbnails.count("ok"));
  EXPECT_FALSE(vault_->thumbnails.count("locked"));
  EXPECT_EQ(gallery_.rebuilds, 1);  // only the first chunk stored something
  // One refresh for the whole run, not one for each of its three chunks.
  EXPECT_EQ(gallery_.refreshes, 1);

  // The generation moves on during the first chunk: the rest never runs.
  runs = 0;
  std::vector<DerivativeJobs::Job> later;
  later.push_back([this, &runs] {
    ++runs;
    // Raised from inside a job, as if another import began while this run was under way.
    ++gallery_.generation;
    return engine::makeReadyFuture(true);
  });
  for (int i = 0; i < 20; ++i) later.push_back(countingJob(runs, true));
  run(jobs_.runThumbJobsBackground(later));
  EXPECT_LE(runs, 2);  // at most the job running beside the first had started
  // The run that was cut short still refreshed once, taking the total from 1 to 2.
  EXPECT_EQ(gallery_.refreshes, 2);

  // An unmounted gallery runs nothing.
  gallery_.mounted = false;
  runs = 0;
  run(jobs_.runPreviewJobsBackground({countingJob(runs, true)}));
  run(jobs_.runThumbJobsBackground({countingJob(runs, true)}));
  EXPECT_EQ(runs, 0);
}

TEST_F(DerivativeJobsTest, ScheduledRunsThumbnailsThenPreviewsThenIndexing) {
  std::vector<QString> order;
  // The tag is captured by value because the job runs long after this call has returned; the log
  // is shared by reference.
  const auto job = [&order](QString tag) {
    return [&order, tag] {
      order.push_back(tag);
      return engine::makeReadyFuture(true);
    };
  };
  // Queued before the thumbnail on purpose, so the expected order cannot simply follow from the
  // order of queueing.
  jobs_.previewJobs().push_back(job("preview"));
  jobs_.thumbJobs().push_back(job("thumb"));
  jobs_.scheduleImportDerivatives(gallery_.generation);
  // Scheduling takes the jobs out of both queues at once, so whatever is queued afterwards belongs
  // to a later run.
  EXPECT_TRUE(jobs_.thumbJobs().empty());
  EXPECT_TRUE(jobs_.previewJobs().empty());
  const engine::Future<void> first = jobs_.derivativeRun();  // the member is cleared when it ends
  ASSERT_TRUE(first.isValid());
  run(first);
  EXPECT_EQ(order, (std::vector<QString>{"thumb", "preview"}));
  EXPECT_EQ(gallery_.indexPasses, 1);
  EXPECT_FALSE(jobs_.derivativeRun().isValid());

  // A large batch waits 30 s before indexing; a new generation meanwhile
  // cancels the pass.
  for (int i = 0; i < 101; ++i) jobs_.thumbJobs().push_back(job("t"));
  // 101 jobs are just over kLargeDerivativeBatch, which is what brings in the delay before
  // indexing.
  jobs_.scheduleImportDerivatives(gallery_.generation);
  const engine::Future<void> large = jobs_.derivativeRun();
  // The clock moves only while nothing else is left to run.
  testsupport::waitUntil([&] { return order.size() >= 103; }, testsupport::kWaitDeadline,
                         [&] {
                           testsupport::drainEvents();
                           // Stops at 103 entries, 2 from the first run and 101 from this one, so
                           // that this loop does not use up the indexing delay.
                           if (order.size() < 103) clock_.advance(milliseconds(5));
                         });
  ASSERT_EQ(order.size(), 103u);
  // These 100 ms let the last pauses after a job and a chunk (24 and 16 ms at most) run out, so
  // the 30 s wait is under way before the big step.
  for (int i = 0; i < 20; ++i) testsupport::drainEvents(), clock_.advance(milliseconds(5));
  // At most 29.1 s of the 30 s have now passed, so no pass may have started yet.
  clock_.advance(milliseconds(29'000));
  testsupport::drainEvents();
  EXPECT_EQ(gallery_.indexPasses, 1);
  ++gallery_.generation;
  // Takes the wait past 30 s. The run wakes up, finds a newer generation and ends without
  // indexing.
  clock_.advance(milliseconds(2'000));
  run(large);
  EXPECT_EQ(gallery_.indexPasses, 1);

  // Indexing off: no pass.
  gallery_.indexingWanted = false;
  jobs_.thumbJobs().push_back(job("t"));
  jobs_.scheduleImportDerivatives(gallery_.generation);
  const engine::Future<void> last = jobs_.derivativeRun();
  // The run may already have ended and cleared the member, in which case there is nothing to
  // settle.
  if (last.isValid()) run(last);
  EXPECT_EQ(gallery_.indexPasses, 1);
}

// Builds its answers from its input ("pdf:" and the first four bytes, or "text:" and the text), so
// the stored bytes show which renderer ran and on what. It keeps the latest still-wanted check so
// that a test can call it after rendering.
class FakeDocuments : public DocumentThumbnailer {
 public:
  engine::Future<std::optional<QByteArray>> renderPdfThumb(const QString&, Loader load, StillWanted stillWanted,
                                                           int size) override {
    sizes.push_back(size);
    wanted = stillWanted;
    return load().then(nullptr, [](const engine::Future<QByteArray>& f) {
      return std::optional<QByteArray>("pdf:" + f.result().left(4));
    });
  }
  engine::Future<std::optional<QByteArray>> renderTextThumb(const QString& text, StillWanted stillWanted,
                                                            int size) override {
    sizes.push_back(size);
    wanted = stillWanted;
    return engine::makeReadyFuture(std::optional<QByteArray>("text:" + text.toUtf8()));
  }
  engine::Future<QString> readTextPreview(const std::shared_ptr<AppVault>&, const QString& id) override {
    return engine::makeReadyFuture(QStringLiteral("start of ") + id);
  }
  std::vector<int> sizes;
  StillWanted wanted;
};

TEST_F(DerivativeJobsTest, DocumentThumbnailsGoThroughTheInstalledRenderers) {
  vault_->content["pdf"] = "%PDF-1.7 ...";
  // With no renderer installed the answer is a plain false, not an error.
  EXPECT_FALSE(run(jobs_.makeDocThumb("pdf", "paper.pdf")));  // nothing installed

  auto documents = std::make_shared<FakeDocuments>();
  engine::ScopedOverride thumbnailer(vaultHooks().documentThumbnailer, documents);
  EXPECT_TRUE(run(jobs_.makeDocThumb("pdf", "paper.pdf")));
  EXPECT_EQ(vault_->thumbnails["pdf"], "pdf:%PDF");
  EXPECT_TRUE(run(jobs_.makeDocThumb("t", "notes.md")));
  EXPECT_EQ(gallery_.videoCache["t"], "text:start of t");  // documents share the video cache
  EXPECT_FALSE(run(jobs_.makeDocThumb("z", "archive.zip")));
  // Two calls only, so the archive never reached a renderer. Documents are rendered at 256, not at
  // kThumbMaxSide.
  EXPECT_EQ(documents->sizes, (std::vector<int>{256, 256}));

  // Rendering goes on only for the current, unlocked, uncovered vault.
  appVault() = vault_;
  appUnlocked().setValue(true);
  appPrivacyLocked().setValue(false);
  // The baseline with every condition met. Below, the privacy lock, another vault and an unmounted
  // gallery each turn the answer to false, and the earlier change is undone before the next one.
  EXPECT_TRUE(documents->wanted());
  appPrivacyLocked().setValue(true);
  EXPECT_FALSE(documents->wanted());
  appPrivacyLocked().setValue(false);
  appVault() = std::make_shared<TestVault>();
  EXPECT_FALSE(documents->wanted());
  appVault() = vault_;
  gallery_.mounted = false;
  EXPECT_FALSE(documents->wanted());
  // This state lives outside the fixture and would otherwise leak into later tests.
  appVault().reset();
  appUnlocked().setValue(false);
}

}  // namespace
}  // namespace orlimar
