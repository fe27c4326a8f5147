/*
 * Makes and stores thumbnails and previews for gallery items, and paces batches of that work in
 * the background. The public methods mostly wrap static coroutines of Work, passing a Ref that
 * tells whether the DerivativeJobs object still exists. Producers derive WebP bytes and write them
 * to the vault, answering false when something goes wrong. Queued jobs wait in thumbJobs_ and
 * previewJobs_ until scheduleImportDerivatives takes both and starts chain, which runs thumbnails,
 * then previews, then visual indexing. The object can go away or the import generation can move on
 * during a wait, so both are checked again before work continues.
 */
#include "vault/media/derivative_jobs.h"

#include <QCoro/QCoroTask>

#include <algorithm>
#include <mutex>

#include "engine/async/combinators.h"
#include "session/session_flags.h"
#include "settings/diag.h"
#include "engine/async/pooled_map.h"
#include "session/session.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/derivative_image.h"
#include "vault/media/derivative_policy.h"
#include "vault/media/derivative_times.h"
#include "vault/media/media_pool.h"
#include "vault/media/video_frame.h"
#include "vault/media_kinds.h"
#include "vault/vault_hooks.h"

namespace orlimar {

namespace {

std::mutex thumbnailerMutex;

// The comparison is exact, so the extension must come in lower case and without its dot.
bool isPlainImageExtension(const QString& ext) {
  return ext == u"jpg" || ext == u"jpeg" || ext == u"png" || ext == u"bmp";
}

// An exception_ptr can only be inspected by rethrowing it, hence the inner try. The pointer must
// not be null; the callers pass std::current_exception() from inside a catch block.
void logSkipped(const char* what, const QString& id, const std::exception_ptr& error) {
  QString reason = QStringLiteral("unknown failure");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    reason = QString::fromUtf8(e.what());
  } catch (...) {
    // Not a std::exception: the reason stays unknown.
  }
  Diag::log(QStringLiteral("%1 not stored for item %2").arg(QLatin1String(what), id), reason, std::nullopt,
            QStringLiteral("WARN"));
}

// Gives tightly packed rows whatever the stride of the QImage: 256 x 128 pixels become 1,024 bytes
// per row and 131,072 in all. A null image or a failed conversion gives an empty array, which
// makeImageThumbBytes takes as no thumbnail.
QByteArray straightRgba(const QImage& image) {
  const QImage straight = image.convertToFormat(QImage::Format_RGBA8888);
  if (straight.isNull()) return {};
  const qsizetype row = qsizetype(straight.width()) * 4;
  QByteArray out(row * straight.height(), Qt::Uninitialized);
  for (int y = 0; y < straight.height(); ++y)
    std::copy_n(reinterpret_cast<const char*>(straight.constScanLine(y)), row, out.data() + row * y);
  return out;
}

}  // namespace

std::shared_ptr<DocumentThumbnailer> documentThumbnailer() {
  std::lock_guard lock(thumbnailerMutex);
  // The returned copy shares ownership, so a renderer already taken by a job stays alive if the
  // hook is replaced meanwhile.
  return vaultHooks().documentThumbnailer;
}

// The coroutines. Each holds the jobs object only while its alive token
// lasts: a gallery that went away counts as unmounted.
class DerivativeJobs::Work {
 public:
  // self is a plain pointer that may dangle once alive has expired, so test the token before
  // touching self, and again after each co_await. Checking without locking is enough because the
  // object is used on the UI thread only, where nothing else runs between the test and the use.
  struct Ref {
    DerivativeJobs* self;
    std::weak_ptr<bool> alive;
    // The order matters: the short circuit keeps self from being read after the object is gone.
    bool mounted() const { return !alive.expired() && self->mounted(); }
    bool alive_() const { return !alive.expired(); }
  };

  // The last step of the thumbnail producers. Writing to the vault needs only a living jobs
  // object, while the gallery's caches are touched only when it is still mounted; the answer is
  // true either way once the vault write has succeeded.
  static QCoro::Task<bool> storeThumb(Ref ref, QString id, QByteArray webp, bool video) {
    try {
      if (!ref.alive_()) co_return false;
      const std::shared_ptr<AppVault> vault = ref.self->host_.vault();
      if (!vault) co_return false;
      DerivativeStageTimer writing(DerivativeKind::thumbnail, DerivativeStage::write);
      co_await vault->setThumbnail(id, webp);
      writing.stop();
      if (ref.mounted()) {
        // Invalidation comes first, because it drops the item's cached bytes and would otherwise
        // discard the new ones.
        ref.self->host_.invalidateThumb(id);
        ref.self->host_.storeThumbBytes(id, webp, video);
      }
      co_return true;
    } catch (...) {
      logSkipped("thumbnail", id, std::current_exception());
    }
    co_return false;
  }

  static QCoro::Task<bool> makeImageThumbBytes(Ref ref, QString id, QByteArray bytes) {
    // Small photos are turned away before any decoding; a source of exactly kThumbMinSourceBytes
    // is still processed.
    if (bytes.size() < kThumbMinSourceBytes) co_return false;
    try {
      DerivativeStageTimer decoding(DerivativeKind::thumbnail, DerivativeStage::decode);
      std::optional<ThumbPixels> pixels = co_await ThumbNative::fromBytes(bytes, kThumbMaxSide);
      decoding.stop();
      // An all-black native result is treated like a failed decode and falls through to the second
      // decoder, which starts again from the original bytes.
      if (pixels && !thumbRgbaLooksUniformBlack(pixels->rgba)) {
        DerivativeStageTimer encoding(DerivativeKind::thumbnail, DerivativeStage::encode);
        const QByteArray webp = co_await encodeNativeDerivative(std::move(*pixels), kThumbQuality);
        encoding.stop();
        co_return co_await storeThumb(ref, id, webp, false);
      }
      DerivativeStageTimer decodingAgain(DerivativeKind::thumbnail, DerivativeStage::decode);
      const QImage frame = co_await derivativeCodec(bytes, kThumbMaxSide);
      // (g++ 12: lambdas with captures stay out of co_await expressions.)
      const engine::Future<QByteArray> converted = runOnMediaPool([frame] { return straightRgba(frame); });
      const QByteArray rgba = co_await converted;
      decodingAgain.stop();
      // When the second decoder also gives black, the item simply gets no thumbnail, and nothing
      // is logged.
      if (rgba.isEmpty() || thumbRgbaLooksUniformBlack(rgba)) co_return false;
      DerivativeStageTimer encoding(DerivativeKind::thumbnail, DerivativeStage::encode);
      // The frame's width and height still describe rgba, since straightRgba changes the pixel
      // format but not the size.
      const QByteArray webp =
          co_await encodeThumbWebp(rgba, uint32_t(frame.width()), uint32_t(frame.height()), kThumbQuality);
      encoding.stop();
      co_return co_await storeThumb(ref, id, webp, false);
    } catch (...) {
      logSkipped("thumbnail", id, std::current_exception());
    }
    co_return false;
  }

  static QCoro::Task<bool> makeImageThumb(Ref ref, QString id) {
    try {
      if (!ref.alive_()) co_return false;
      // The local shared_ptr keeps the vault alive while the read is pending.
      const std::shared_ptr<AppVault> vault = ref.self->host_.vault();
      if (!vault) co_return false;
      DerivativeStageTimer reading(DerivativeKind::thumbnail, DerivativeStage::read);
      const QByteArray bytes = co_await vault->readImage(id);
      reading.stop();
      co_return co_await makeImageThumbBytes(ref, id, bytes);
    } catch (...) {
      logSkipped("thumbnail", id, std::current_exception());
    }
    co_return false;
  }

  static QCoro::Task<bool> makePreviewBytes(Ref ref, QString id, QString name, QByteArray bytes) {
    try {
      if (!needsBrowsingPreview(name, bytes.size())) co_return false;
      const std::optional<QByteArray> webp = co_await makeWebpDerivative(bytes, kPreviewMaxSide, kPreviewQuality, true);
      if (!webp) co_return false;
      // A re-encoded JPEG, PNG or BMP that is no smaller is not worth keeping.
      if (isPlainImageExtension(fileNameExtension(name)) && webp->size() >= bytes.size()) co_return false;
      // The wait for decoding and encoding may have outlasted the jobs object, so the token is
      // tested before self is used for the first time here.
      if (!ref.alive_()) co_return false;
      const std::shared_ptr<AppVault> vault = ref.self->host_.vault();
      if (!vault) co_return false;
      DerivativeStageTimer writing(DerivativeKind::preview, DerivativeStage::write);
      co_await vault->setPreview(id, *webp);
      writing.stop();
      // Dropped only after the write has finished; dropping earlier would let a tile read and
      // cache the old bytes again while the write was pending.
      if (ref.alive_()) ref.self->host_.dropDisplayBytes(id);
      co_return true;
    } catch (...) {
      logSkipped("preview", id, std::current_exception());
    }
    co_return false;
  }

  // Reads the item's bytes for queued previews. Failures of makePreviewBytes are handled there, so
  // the catch here mainly covers the read.
  static QCoro::Task<bool> readAndPreview(Ref ref, QString id, QString name) {
    try {
      if (!ref.alive_()) co_return false;
      const std::shared_ptr<AppVault> vault = ref.self->host_.vault();
      if (!vault) co_return false;
      DerivativeStageTimer reading(DerivativeKind::preview, DerivativeStage::read);
      const QByteArray bytes = co_await vault->readImage(id);
      reading.stop();
      co_return co_await makePreviewBytes(ref, id, name, bytes);
    } catch (...) {
      logSkipped("preview", id, std::current_exception());
    }
    co_return false;
  }

  static QCoro::Task<bool> makeThumb(Ref ref, QString id) {
    try {
      if (!ref.mounted()) co_return false;
      const std::shared_ptr<AppVault> vault = ref.self->host_.vault();
      if (!vault) co_return false;
      const VideoFrameGrab grab = co_await grabVideoFrame(vault, id, kThumbMaxSide);
      // The duration is noted before the frame is checked, so a video that yields no frame can
      // still get its duration.
      if (grab.durMs && ref.alive_()) ref.self->host_.setVideoDurationMs(id, *grab.durMs);
      if (grab.frame.isNull()) co_return false;
      const std::optional<QByteArray> webp = co_await encodeDerivativeImage(grab.frame, kThumbQuality);
      if (!webp) co_return false;
      co_return co_await storeThumb(ref, id, *webp, true);
    } catch (...) {
      logSkipped("video thumbnail", id, std::current_exception());
    }
    co_return false;
  }

  static QCoro::Task<bool> makeDocThumb(Ref ref, QString id, QString name) {
    try {
      // Held for the whole coroutine, so the renderer outlives both of its waits below.
      const std::shared_ptr<DocumentThumbnailer> renderer = documentThumbnailer();
      if (!renderer || !ref.alive_()) co_return false;
      const std::shared_ptr<AppVault> vault = ref.self->host_.vault();
      if (!vault) co_return false;
      // Rendering goes on only while this gallery shows the current,
      // unlocked and uncovered vault.
      const std::weak_ptr<AppVault> weakVault = vault;
      // The vault is captured weakly so that this predicate alone does not keep a closed vault
      // alive. Comparing with appVault() also turns it false once another vault has become the
      // current one.
      const DocumentThumbnailer::StillWanted stillWanted = [ref, weakVault] {
        const std::shared_ptr<AppVault> v = weakVault.lock();
        return ref.mounted() && v && v == appVault() && appUnlocked().value() && !appPrivacyLocked().value();
      };
      std::optional<QByteArray> webp;
      if (fileNameExtension(name) == u"pdf") {
        // Nothing is read yet: the renderer decides when to call the loader, which shares
        // ownership of the vault until then.
        const DocumentThumbnailer::Loader load = [vault, id] { return vault->readImage(id); };
        webp = co_await renderer->renderPdfThumb(id, load, stillWanted, kDocumentThumbSize);
      } else if (isTextFileName(name)) {
        const QString text = co_await renderer->readTextPreview(vault, id);
        webp = co_await renderer->renderTextThumb(text, stillWanted, kDocumentThumbSize);
      } else {
        co_return false;
      }
      if (!webp) co_return false;
      co_return co_await storeThumb(ref, id, *webp, true);  // documents share the video thumbnail cache
    } catch (...) {
      logSkipped("document thumbnail", id, std::current_exception());
    }
    co_return false;
  }

  // Runs the jobs chunk by chunk, with a pause after each chunk, and rebuilds the gallery at most
  // once per chunk. The generation is read from the host at the start; when it changes, no further
  // chunk begins and jobs of the running chunk that have not started are skipped.
  static QCoro::Task<> runThumbJobs(Ref ref, std::vector<Job> jobs) {
    if (!ref.alive_()) co_return;
    const uint64_t generation = ref.self->host_.importGeneration();
    const auto current = [ref, generation] {
      return ref.mounted() && ref.self->host_.importGeneration() == generation;
    };
    bool changed = false;
    for (size_t start = 0; start < jobs.size(); start += kThumbJobsPerChunk) {
      // Leaves the loop rather than the coroutine, so thumbnails stored by earlier chunks still
      // lead to the silent refresh at the end.
      if (!current()) break;
      // The end is clamped to the list: with a chunk size of 4, ten jobs would run as 4, 4 and 2.
      std::vector<Job> chunk(jobs.begin() + qsizetype(start),
                             jobs.begin() + qsizetype(std::min(jobs.size(), start + kThumbJobsPerChunk)));
      // Passed on as a pointer of its own, so that a job can pause after the DerivativeJobs object
      // has gone without reading self. The clock itself must outlive those jobs.
      engine::Clock* clock = &ref.self->clock_;
      const auto runOne = [current, clock](const Job& job) { return runThumbJob(job, current, clock); };
      const int parallel = ThumbNative::supported() ? kParallelThumbJobs : kParallelThumbJobsWithoutService;
      const engine::Future<std::vector<bool>> chunkRun = pooledMap(std::move(chunk), runOne, parallel);
      const std::vector<bool> results = co_await chunkRun;
      if (!ref.alive_()) co_return;  // the jobs' owner went away meanwhile
      if (std::find(results.begin(), results.end(), true) != results.end() && ref.mounted()) {
        ref.self->host_.rebuild();
        changed = true;
      }
      DerivativeStageTimer pausing(DerivativeKind::thumbnail, DerivativeStage::pause);
      co_await engine::delay(kPauseAfterThumbChunk, ref.self->clock_);
      pausing.stop();
      if (!ref.alive_()) co_return;
    }
    if (changed && ref.mounted()) ref.self->host_.refreshSilently();
  }

  // The pause comes before the result is returned, so the job counts as unfinished until it is
  // over. It also follows jobs that were skipped or failed. The parameters are taken by value
  // because the coroutine outlives the call that starts it.
  static QCoro::Task<bool> runThumbJob(Job job, std::function<bool()> current, engine::Clock* clock) {
    const bool done = co_await runJob(std::move(job), std::move(current));
    if (!ThumbNative::supported()) co_await engine::delay(kPauseAfterThumbJobWithoutService, *clock);
    co_return done;
  }

  static QCoro::Task<bool> runJob(Job job, std::function<bool()> current) {
    // Must come before job(): queued lambdas hold a plain DerivativeJobs pointer, and current() is
    // false once that object is gone.
    if (!current()) co_return false;
    try {
      // Awaited inside the try, so a failure that arrives through the future is caught as well as
      // one thrown by the call.
      co_return co_await job();
    } catch (...) {
      co_return false;  // producers do not fail; a job that does only loses its own item
    }
  }

  // Previews run strictly one after another, with a rebuild after each one stored and a pause
  // after each job, whether it stored anything or not.
  static QCoro::Task<> runPreviewJobs(Ref ref, std::vector<Job> jobs) {
    if (!ref.alive_()) co_return;
    const uint64_t generation = ref.self->host_.importGeneration();
    for (const Job& job : jobs) {
      if (!ref.mounted() || ref.self->host_.importGeneration() != generation) break;
      // Declared outside the try so that a job that throws leaves it false and the loop goes on to
      // the pause.
      bool stored = false;
      try {
        stored = co_await job();
      } catch (...) {
        // A failed preview loses only its own item; the next job still runs.
      }
      if (!ref.alive_()) co_return;
      if (stored && ref.mounted()) ref.self->host_.rebuild();
      DerivativeStageTimer pausing(DerivativeKind::preview, DerivativeStage::pause);
      co_await engine::delay(kPauseAfterPreviewJob, ref.self->clock_);
      pausing.stop();
      if (!ref.alive_()) co_return;
    }
  }

  static QCoro::Task<> chain(Ref ref, std::vector<Job> thumbs, std::vector<Job> previews, uint64_t generation,
                             bool large, uint64_t sequence) {
    // The caller's generation decides whether previews and indexing follow; runThumbJobs and
    // runPreviewJobs each take their own from the host when they start.
    const auto current = [ref, generation] {
      return ref.mounted() && ref.self->host_.importGeneration() == generation;
    };
    try {
      co_await runThumbJobs(ref, std::move(thumbs));
      if (current()) co_await runPreviewJobs(ref, std::move(previews));
      if (large && ref.alive_()) co_await engine::delay(kVisualIndexDelayAfterLargeBatch, ref.self->clock_);
      // Tested after the delay, so a vault closed or changed during the wait does not start an
      // indexing pass.
      if (current() && ref.self->host_.visualIndexingWanted())
        if (const std::shared_ptr<AppVault> vault = ref.self->host_.vault()) ref.self->host_.indexNewQuietly(vault);
    } catch (const std::exception& e) {
      // Each item's failure is handled where it happens; one that ends the chain is logged.
      Diag::log(QStringLiteral("thumbnail and preview chain stopped"), e);
    } catch (...) {
      Diag::log(QStringLiteral("thumbnail and preview chain stopped"));
    }
    // Only the newest run may clear the handle. If run 1 ends after run 2 was scheduled,
    // runSequence_ is 2 and sequence is 1, so run 2's future stays. Being outside the try, this
    // also happens after a logged failure.
    if (ref.alive_() && ref.self->runSequence_ == sequence) ref.self->derivativeRun_ = {};
  }
};

DerivativeJobs::DerivativeJobs(DerivativeHost& host, engine::Clock& clock) : host_(host), clock_(clock) {}

// alive_ is the last member declared and so the first destroyed: the token has expired before the
// pending run and the queues are torn down.
DerivativeJobs::~DerivativeJobs() = default;

engine::Future<bool> DerivativeJobs::makeImageThumbBytes(const QString& id, const QByteArray& bytes) {
  // The braces build a Ref, in which the shared alive_ becomes a weak token. The coroutine takes
  // id and bytes by value, so it keeps its own copies after this call returns.
  return engine::toFuture(Work::makeImageThumbBytes({this, alive_}, id, bytes));
}

engine::Future<bool> DerivativeJobs::makeImageThumb(const QString& id) {
  return engine::toFuture(Work::makeImageThumb({this, alive_}, id));
}

engine::Future<QByteArray> DerivativeJobs::encodeThumb(ThumbPixels pixels) {
  // No catch stands between the encoder and the caller here, so an encoding failure reaches the
  // caller through the future.
  return encodeNativeDerivative(std::move(pixels), kThumbQuality);
}

engine::Future<bool> DerivativeJobs::storeThumb(const QString& id, const QByteArray& webp, bool video) {
  return engine::toFuture(Work::storeThumb({this, alive_}, id, webp, video));
}

engine::Future<bool> DerivativeJobs::makePreviewBytes(const QString& id, const QString& name, const QByteArray& bytes) {
  return engine::toFuture(Work::makePreviewBytes({this, alive_}, id, name, bytes));
}

engine::Future<bool> DerivativeJobs::makeThumb(const QString& id) {
  return engine::toFuture(Work::makeThumb({this, alive_}, id));
}

engine::Future<bool> DerivativeJobs::makeDocThumb(const QString& id, const QString& name) {
  return engine::toFuture(Work::makeDocThumb({this, alive_}, id, name));
}

void DerivativeJobs::queueClipboardDerivatives(const QString& id, const QString& name) {
  if (isImageFileName(name)) {
    // Captures this without a token; the runners check that the object is alive before they call a
    // job.
    thumbJobs_.push_back([this, id] { return makeImageThumb(id); });
    // The item's real size is not known at this point, so the name is tested with
    // kPreviewMinPlainImageBytes; makePreviewBytes repeats the test with the actual byte count.
    if (needsBrowsingPreview(name, kPreviewMinPlainImageBytes)) {
      const Work::Ref ref{this, alive_};
      previewJobs_.push_back([ref, id, name] { return engine::toFuture(Work::readAndPreview(ref, id, name)); });
    }
  } else if (isVideoFileName(name)) {
    thumbJobs_.push_back([this, id] { return makeThumb(id); });
  } else if (isTextFileName(name) || fileNameExtension(name) == u"pdf") {
    thumbJobs_.push_back([this, id, name] { return makeDocThumb(id, name); });
  }
}

void DerivativeJobs::scheduleImportDerivatives(uint64_t generation) {
  // Taking the queues by exchange leaves them empty, so jobs added while this run is going wait
  // for the next call.
  std::vector<Job> thumbs = std::exchange(thumbJobs_, {});
  std::vector<Job> previews = std::exchange(previewJobs_, {});
  // Counted before the lists are moved away. A photo with both a thumbnail and a preview job
  // counts twice, and a total of exactly kLargeDerivativeBatch is not large.
  const bool large = thumbs.size() + previews.size() > size_t(kLargeDerivativeBatch);
  // Raised before the chain starts, because a chain may finish at once and compares its number
  // with this one.
  const uint64_t sequence = ++runSequence_;
  derivativeRun_ = engine::toFuture(
      Work::chain({this, alive_}, std::move(thumbs), std::move(previews), generation, large, sequence));
  // A chain that never suspends clears derivativeRun_ before the assignment above stores its
  // finished future, so it has to be cleared again here.
  if (derivativeRun_.isFinished()) derivativeRun_ = {};  // nothing was waited for
}

engine::Future<void> DerivativeJobs::runThumbJobsBackground(std::vector<Job> jobs) {
  // Bypasses the queues and derivativeRun_, so only the returned future tells when this run ends.
  return engine::toFuture(Work::runThumbJobs({this, alive_}, std::move(jobs)));
}

engine::Future<void> DerivativeJobs::runPreviewJobsBackground(std::vector<Job> jobs) {
  return engine::toFuture(Work::runPreviewJobs({this, alive_}, std::move(jobs)));
}

std::function<void(const std::shared_ptr<AppVault>& vault)>& visualIndexNewItems() {
  // One slot for the whole process, created on first use and returned by reference so that
  // assigning to it installs the function. Calling it while empty throws std::bad_function_call,
  // so test it first.
  static std::function<void(const std::shared_ptr<AppVault>& vault)> start;
  return start;
}

}  // namespace orlimar
