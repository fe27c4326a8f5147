/*
 * Takes a compression request from App, checks its arguments, runs the job on a one-thread pool
 * and turns the outcome into the reply map. `current_` marks the service as busy: handle() sets it
 * before the job is queued and clears it after the result is back, and progress and cancellation
 * look at it to find the job. The worker gets copies and a shared pointer to the operation, so it
 * doesn't touch the service itself. Progress travels back through the application's event loop.
 */
#include "video/video_channel.h"

#include <QFile>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>

#include <sys/stat.h>

#include "engine/async/run_on.h"
#include "engine/platform/memory_pressure.h"

namespace orlimar::video {

using engine::MethodCall;
using engine::Value;
using R = VideoCompressionReason;

namespace {

// Device and inode reveal a file replaced under the same path, the modification time one rewritten
// in place. The size isn't kept here because sourceFileIdentity() has already compared it.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  int64_t modifiedSeconds;
  int64_t modifiedNanoseconds;
  bool operator==(const FileIdentity&) const = default;
};

// None when the path can't be examined, isn't a regular file or has a size other than `expected`.
std::optional<FileIdentity> sourceFileIdentity(const QString& path, int64_t expected) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != expected)
    return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

// The five keys in the initial map are present for every outcome, with zeros when nothing was
// measured; "bytes" and "check" appear only when set.
Value replyFor(const VideoCompressionOutcome& outcome) {
  Value::Map map{{video_compression_channel::key::reason, reasonName(outcome.reason)},
                 {video_compression_channel::key::width, outcome.width},
                 {video_compression_channel::key::height, outcome.height},
                 {video_compression_channel::key::seconds, outcome.seconds},
                 {video_compression_channel::key::hasAudio, outcome.hasAudio}};
  if (outcome.bytes) map.emplace_back(video_compression_channel::key::bytes, *outcome.bytes);
  if (outcome.check) map.emplace_back(video_compression_channel::key::check, *outcome.check);
  return Value(std::move(map));
}

// Runs on the worker thread and blocks it until the job ends. A local file that can't be opened is
// "unsupported", a proxy asset that can't be created is "failed".
VideoCompressionOutcome runVideoCompression(bool local, const QUrl& url, int64_t sourceBytes,
                                            const std::shared_ptr<VideoCompressionOperation>& job, int quality) {
  VideoCompressionOutcome outcome;  // "verification" unless a step below decides
  if (local) {
    const QString path = url.toLocalFile();
    const std::optional<FileIdentity> before = sourceFileIdentity(path, sourceBytes);
    const std::shared_ptr<FileByteSource> file = before ? FileByteSource::open(path) : nullptr;
    if (!file) {
      outcome.reason = R::unsupported;
      return outcome;
    }
    outcome = job->run(file, sourceBytes, quality);
    file->close();
    const std::optional<FileIdentity> after = sourceFileIdentity(path, sourceBytes);
    // A change during the run overrides whatever the job reported, because the output may mix old
    // and new content. The default outcome says "verification" and carries no bytes.
    if (!after || *after != *before || file->size() != sourceBytes) return VideoCompressionOutcome{};
    return outcome;
  }
  const std::shared_ptr<VideoProxyAsset> proxy = VideoProxyAsset::create(url.toString(QUrl::FullyEncoded), sourceBytes);
  if (!proxy) {
    outcome.reason = R::failed;
    return outcome;
  }
  outcome = job->run(proxy, sourceBytes, quality);
  proxy->close();
  return outcome;
}

}  // namespace

VideoCompressionChannel::VideoCompressionChannel(const engine::MethodChannel& channel, QObject* parent)
    : QObject(parent), channel_(channel) {
  queue_.setMaxThreadCount(1);
  connect(&engine::MemoryPressure::instance(), &engine::MemoryPressure::pressure, this,
          &VideoCompressionChannel::onMemoryPressure);
  // Without a GUI application there is no state to follow, and only the memory pressure signal is
  // connected.
  if (qGuiApp) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationHidden) onApplicationHidden();
    });
  }
}

VideoCompressionChannel::~VideoCompressionChannel() {
  // Cancels directly instead of through cancelCurrent(), so that the request has been made before
  // the wait for the worker begins.
  if (current_) current_->operation->cancel(R::cancelled);
  queue_.waitForDone();
}

void VideoCompressionChannel::cancelCurrent(VideoCompressionReason reason) {
  if (!current_) return;
  // The cancel runs on another thread, so the caller doesn't wait for it. The captured pointer
  // keeps the operation alive if the job ends first. `current_` stays set, so new requests are
  // refused until handle() has the outcome.
  QThreadPool::globalInstance()->start([job = current_->operation, reason] { job->cancel(reason); });
}

void VideoCompressionChannel::onMemoryPressure() { cancelCurrent(R::limits); }
void VideoCompressionChannel::onApplicationHidden() { cancelCurrent(R::cancelled); }

void VideoCompressionChannel::sendProgress(const std::weak_ptr<VideoCompressionOperation>& job, const QString& id,
                                           const QString& stage, double fraction) {
  const std::shared_ptr<VideoCompressionOperation> alive = job.lock();
  // Drops calls that were queued before their job ended. Comparing the operation as well as the id
  // matters when App uses an id again: late progress of the first "job" must not pass for the
  // second.
  if (!alive || !current_ || current_->id != id || current_->operation != alive) return;
  channel_.invokeMethod(video_compression_channel::method::progress.toString(),
                        Value::map({{video_compression_channel::key::id, id},
                                    {video_compression_channel::key::stage, stage},
                                    {video_compression_channel::key::fraction, fraction}}));
}

QCoro::Task<Value> VideoCompressionChannel::handle(MethodCall call) {
  const QString& method = call.method;
  if (method == video_compression_channel::method::available) co_return Value(true);
  if (method == video_compression_channel::method::cancel) {
    const Value& args = call.arguments;
    if (args.isMap()) {
      const Value* id = args.find(video_compression_channel::key::id);
      if (id && id->isString() && current_ && current_->id == id->toString()) cancelCurrent(R::cancelled);
    }
    co_return Value();
  }
  const bool local = method == video_compression_channel::method::optimizeLocalFile;
  if (!local && method != video_compression_channel::method::optimize) throw engine::NotImplementedException();

  // Comes before the argument checks, so a busy service answers "failed" even to a malformed
  // request.
  if (current_) co_return Value::map({{video_compression_channel::key::reason, reasonName(R::failed)}});
  const Value unsupported = Value::map({{video_compression_channel::key::reason, reasonName(R::unsupported)}});
  const Value& args = call.arguments;
  if (!args.isMap()) co_return unsupported;
  const Value* id = args.find(video_compression_channel::key::id);
  const Value* url = args.find(video_compression_channel::key::url);
  const Value* quality = args.find(video_compression_channel::key::quality);
  const Value* sourceBytes = args.find(video_compression_channel::key::sourceBytes);
  // The limit counts UTF-8 bytes, not characters: 51 two-byte letters make 102 bytes and are
  // refused.
  if (!id || !id->isString() || id->toString().toUtf8().size() < 1 || id->toString().toUtf8().size() > 100)
    co_return unsupported;
  if (!url || !url->isString()) co_return unsupported;
  const std::optional<QUrl> source = local ? localSourceURL(url->toString()) : loopbackSourceURL(url->toString());
  if (!source) co_return unsupported;
  if (!quality || !quality->isInt() || quality->toInt() < 0 || quality->toInt() > 2) co_return unsupported;
  if (!sourceBytes || !sourceBytes->isInt() || sourceBytes->toInt() < 1 || sourceBytes->toInt() > kMaxSourceBytes)
    co_return unsupported;

  const QString jobID = id->toString();
  auto operation = std::make_shared<VideoCompressionOperation>();
  // There is no suspension between the busy check and this line, so another call can't slip in
  // between.
  current_ = Job{jobID, operation};
  // The callback is handed to the operation itself; a strong pointer in it could keep the
  // operation alive through its own callback.
  const std::weak_ptr<VideoCompressionOperation> weak = operation;
  QPointer<VideoCompressionChannel> self(this);
  operation->setProgress([self, weak, jobID](const QString& stage, double fraction) {
    // Queued on the application object, so that `self` is tested on that thread and only when the
    // call is delivered.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, weak, jobID, stage, fraction] {
          if (self) self->sendProgress(weak, jobID, stage, fraction);
        },
        Qt::QueuedConnection);
  });
  const QUrl sourceURL = *source;
  const int64_t bytes = sourceBytes->toInt();
  const int level = int(quality->toInt());
  engine::Future<VideoCompressionOutcome> done = engine::runOn(queue_, [local, sourceURL, bytes, operation, level] {
    return runVideoCompression(local, sourceURL, bytes, operation, level);
  });
  const VideoCompressionOutcome outcome = co_await done;
  // The service may have been destroyed during the wait, hence the test of `self` first. The reply
  // below needs no member.
  if (self && current_ && current_->id == jobID && current_->operation == operation) current_.reset();
  co_return replyFor(outcome);
}

}  // namespace orlimar::video
