/*
 * Compresses videos one at a time through a backend and answers with a result whose reason says
 * how the job ended. The compressor chains each job behind the one queued before it; the job then
 * checks its limits, opens the source, hands it to the backend, judges the answer and releases the
 * source. Cancellation and the caller's permission are checked again after the waits, because
 * either can change meanwhile. The channel backend turns a job into method calls, routes progress
 * back by job id and reports a broken reply as a failed job.
 */
#include "optimization/video_compression.h"
#include "optimization/video_compression_channel.h"

#include <QDateTime>
#include <QPointer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cmath>

#include "engine/channels/method_channel.h"
#include "engine/channels/value.h"
#include "optimization/photo_optimization.h"

namespace orlimar {

namespace {

using VR = VideoCompressionReason;

// Read in both directions, so a reason and its spelling in replies are kept together. A reason
// missing here would be written as "failed" and its name would not be recognised.
constexpr std::pair<VR, const char*> kReasonNames[] = {
    {VR::optimized, "optimized"},     {VR::noSavings, "noSavings"}, {VR::protectedContent, "protected"},
    {VR::unsupported, "unsupported"}, {VR::limits, "limits"},       {VR::verification, "verification"},
    {VR::failed, "failed"},           {VR::cancelled, "cancelled"},
};

// One counter for the process: with the clock it keeps job ids unique.
quint64 nextJobNumber() {
  static quint64 counter = 0;
  return ++counter;
}

// A number of the reply: an int or a double, else the wrong type.
std::optional<double> replyNumber(const engine::Value& v) {
  if (v.isInt()) return double(v.toInt());
  if (v.isDouble()) return v.toDouble();
  return std::nullopt;
}

// Thrown while a reply is decoded and caught in the backend's run, where it becomes a failed
// result.
struct WrongType : std::runtime_error {
  WrongType() : std::runtime_error("视频压缩回复类型错误") {}
};

// A null reply, a missing reason and an unknown one all mean failed, while a value of the wrong
// type throws. Missing numbers read as 0, which the size and duration checks in runJob do not
// accept.
VideoCompressionResult decodeReply(const engine::Value& reply) {
  if (reply.isNull()) return VideoCompressionResult::of(VR::failed);
  if (!reply.isMap()) throw WrongType();
  VideoCompressionResult result;
  const engine::Value* reason = reply.find(video_compression_channel::key::reason);
  // A reason that is present but null is a wrong type too, unlike null bytes or numbers, which
  // count as missing.
  if (reason && !reason->isString()) throw WrongType();
  result.reason = reason ? videoCompressionReasonFromName(reason->toString()).value_or(VR::failed) : VR::failed;
  if (const engine::Value* bytes = reply.find(video_compression_channel::key::bytes); bytes && !bytes->isNull()) {
    if (!bytes->isBytes()) throw WrongType();
    result.bytes = bytes->toBytes();
  }
  auto readNumber = [&reply](QStringView key) -> double {
    const engine::Value* v = reply.find(key);
    if (!v || v->isNull()) return 0.0;
    const std::optional<double> n = replyNumber(*v);
    if (!n) throw WrongType();
    return *n;
  };
  const double width = readNumber(video_compression_channel::key::width);
  const double height = readNumber(video_compression_channel::key::height);
  // Truncated towards zero and kept within int; anything odd fails the size check later.
  auto toInt = [](double d) {
    // Converting NaN or an out-of-range double to int is undefined, hence this test and the clamp:
    // 1920.9 becomes 1920 and 1e12 becomes 2147483647.
    if (!std::isfinite(d)) return 0;
    return int(std::clamp(std::trunc(d), -2147483648.0, 2147483647.0));
  };
  result.width = toInt(width);
  result.height = toInt(height);
  // Kept as it came, even if negative or not finite; runJob checks it before accepting the video.
  result.seconds = readNumber(video_compression_channel::key::seconds);
  return result;
}

// Calls release once, swallowing its failure.
QCoro::Task<> releaseQuietly(const std::function<engine::Future<void>(const QString&)>& release, QString url) {
  if (!release) co_return;
  try {
    engine::Future<void> done = release(url);
    if (done.isValid()) co_await done;
  } catch (...) {}  // a failed release changes no result
}

QCoro::Task<VideoCompressionResult> runJob(std::shared_ptr<VideoCompressionBackend> backend,
                                           VideoCompressionRequest request) {
  // A request without a token gets a private one, so the steps below need no null check.
  const auto cancellation =
      request.cancellation ? request.cancellation : std::make_shared<VideoCompressionCancellation>();
  const std::function<bool()> allowed = request.allowed ? request.allowed : [] { return true; };
  // allowed is asked anew at each call, but no longer once the token is cancelled.
  auto stopped = [&] { return cancellation->cancelled() || !allowed(); };

  // 1, 2
  if (stopped()) co_return VideoCompressionResult::of(VR::cancelled);
  // Both ends of the range are allowed. A size of 0 or less ends here as limits, before the source
  // is opened.
  if (request.sourceBytes < 1 || request.sourceBytes > VideoCompressor::kMaxSourceBytes)
    co_return VideoCompressionResult::of(VR::limits);

  // 3, 4: the runner is told to cancel only once it holds the job.
  const QString jobId = QStringLiteral("video-%1-%2")
                            .arg(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000)
                            .arg(nextJobNumber());
  // Until this turns true a cancel sends nothing to the backend; the next stopped() check ends the
  // job instead.
  auto handedOver = std::make_shared<bool>(false);
  const QMetaObject::Connection listener = QObject::connect(cancellation.get(), &VideoCompressionCancellation::changed,
                                                            cancellation.get(), [backend, jobId, handedOver] {
                                                              if (*handedOver) backend->cancel(jobId);
                                                            });
  // Disconnects on each way out, early returns and exceptions included. Otherwise a token used for
  // several jobs would also send cancels for jobs already finished.
  struct Unlisten {
    QMetaObject::Connection c;
    ~Unlisten() { QObject::disconnect(c); }
  } unlisten{listener};

  // Set only once the source was opened, and so decides at the end whether there is something to
  // release.
  std::optional<QString> url;
  VideoCompressionResult result;
  try {
    // 5
    const engine::Future<bool> availableReply = backend->available();
    const bool available = co_await availableReply;
    // Returning directly is fine up to here because no source is open yet.
    if (!available) co_return VideoCompressionResult::of(VR::unsupported);
    // 6
    if (stopped()) co_return VideoCompressionResult::of(VR::cancelled);
    // Thrown into the catch below, so a request without a source ends as failed.
    if (!request.openSource) throw std::runtime_error("视频来源缺失");
    const engine::Future<QString> opened = request.openSource();
    url = co_await opened;
    // 7
    if (stopped()) {
      // Stored and not returned, because the opened source must still be released below.
      result = VideoCompressionResult::of(VR::cancelled);
    } else {
      // 8
      *handedOver = true;
      // Held weakly, so a progress callback kept by the backend does not keep the token alive;
      // once the token is gone, progress is dropped.
      const std::weak_ptr<VideoCompressionCancellation> weakCancel = cancellation;
      const VideoCompressionProgress onProgress = request.onProgress;
      VideoCompressionProgress relay = [weakCancel, allowed, onProgress](VideoCompressionStage stage, double f) {
        const auto c = weakCancel.lock();
        if (!c) return;
        // Progress also serves as a permission check: when allowed turns false during the run, the
        // cancel below emits changed and the listener above tells the backend to stop.
        if (!c->cancelled() && allowed()) {
          if (onProgress) onProgress(stage, f);
        } else {
          c->cancel();
        }
      };
      const engine::Future<VideoCompressionResult> reply =
          backend->run(jobId, std::move(relay), request.quality, request.sourceBytes, *url);
      VideoCompressionResult answer = co_await reply;
      // 9, 10
      if (stopped()) {
        // A stop outweighs the answer, so even a finished video is dropped.
        result = VideoCompressionResult::of(VR::cancelled);
      } else if (answer.reason != VR::optimized) {
        answer.bytes.reset();  // no bytes without an optimized answer: nothing to export or store
        result = std::move(answer);
      } else {
        // The backend's claim is not enough: there must be bytes within the size limit and with a
        // sufficient saving, a size of at least 1 by 1 and a positive duration within the limit.
        // One miss turns the result into verification.
        const bool accepted =
            answer.bytes && answer.bytes->size() <= VideoCompressor::kMaxResultBytes &&
            savesEnough(request.sourceBytes, answer.bytes->size(), VideoCompressor::kMinSavingBytes) &&
            answer.width >= 1 && answer.height >= 1 && std::isfinite(answer.seconds) && answer.seconds > 0 &&
            answer.seconds <= VideoCompressor::kMaxSeconds;
        result = accepted ? std::move(answer) : VideoCompressionResult::of(VR::verification);
      }
    }
  } catch (...) {
    // The runner's or the source's failure is this job's result: failed, or cancelled when stopped.
    result = VideoCompressionResult::of(stopped() ? VR::cancelled : VR::failed);
  }
  // Placed after the try block so that success, failure and cancellation all pass here. The
  // release is awaited, so a queued job starts only after this source was let go.
  if (url) co_await releaseQuietly(request.releaseSource, *url);
  co_return result;
}

// marker stands for the end of this job and is what the next one waits for; previous is empty when
// nothing is queued ahead.
QCoro::Task<VideoCompressionResult> runQueued(std::shared_ptr<VideoCompressionBackend> backend,
                                              std::optional<engine::Future<void>> previous,
                                              engine::Promise<void> marker,
                                              std::shared_ptr<std::optional<engine::Future<void>>> slot,
                                              VideoCompressionRequest request) {
  if (previous && !previous->isFinished()) {
    try {
      co_await *previous;
    } catch (...) {}  // that job answered its own caller
  }
  VideoCompressionResult result;
  // Nothing may escape before marker is set, or the jobs behind this one would wait forever.
  try {
    result = co_await runJob(std::move(backend), std::move(request));
  } catch (...) {
    result = VideoCompressionResult::of(VR::failed);
  }
  // Cleared only while the slot still holds this job's marker. If B was queued behind A, the slot
  // already holds B's marker when A ends and must stay, or a third job would not wait for B.
  if (*slot && *slot == marker.future()) slot->reset();
  marker.setValue();
  co_return result;
}

}  // namespace

QString videoCompressionReasonName(VideoCompressionReason reason) {
  for (const auto& [r, name] : kReasonNames)
    if (r == reason) return QString::fromLatin1(name);
  return QStringLiteral("failed");
}

// The comparison is case-sensitive, and an unknown name gives nullopt, which decodeReply reads as
// failed.
std::optional<VideoCompressionReason> videoCompressionReasonFromName(const QString& name) {
  for (const auto& [r, n] : kReasonNames)
    if (name == QLatin1String(n)) return r;
  return std::nullopt;
}

void VideoCompressionCancellation::cancel() {
  if (cancelled_) return;
  // Set before the signal, so a listener already sees the token as cancelled and a nested cancel()
  // returns at once. There is no way back.
  cancelled_ = true;
  emit changed();
}

// ---- channel backend -----------------------------------------------------------------------------

ChannelVideoCompressionBackend::ChannelVideoCompressionBackend(engine::BinaryMessenger& messenger)
    : channel_(std::make_unique<engine::MethodChannel>(video_compression_channel::name.toString(), messenger)) {
  // The handler shares the callback table instead of capturing the backend. A call it cannot use,
  // such as another method, a missing id or an unknown job, is answered with an empty value and
  // not with an error.
  channel_->setMethodCallHandler([callbacks = progress_](engine::MethodCall call) -> QCoro::Task<engine::Value> {
    namespace key = video_compression_channel::key;
    if (call.method != video_compression_channel::method::progress) co_return engine::Value();
    const engine::Value& args = call.arguments;
    if (!args.isMap()) co_return engine::Value();
    const engine::Value* id = args.find(key::id);
    const engine::Value* fraction = args.find(key::fraction);
    if (!id || !id->isString() || !fraction) co_return engine::Value();
    const std::optional<double> f = replyNumber(*fraction);
    if (!f || !std::isfinite(*f)) co_return engine::Value();
    const auto it = callbacks->constFind(id->toString());
    if (it == callbacks->constEnd() || !*it) co_return engine::Value();
    const engine::Value* stage = args.find(key::stage);
    // Any other stage, or none, counts as encoding.
    const bool verifying =
        stage && stage->isString() && stage->toString() == video_compression_channel::stage::verification;
    // Copied out of the table first, because the callback may start work that changes the table.
    const VideoCompressionProgress callback = *it;
    callback(verifying ? VideoCompressionStage::verification : VideoCompressionStage::encoding,
             std::clamp(*f, 0.0, 1.0));
    co_return engine::Value();
  });
}

ChannelVideoCompressionBackend::~ChannelVideoCompressionBackend() = default;

engine::Future<bool> ChannelVideoCompressionBackend::available() {
  // The reply is a parameter and not a capture: the lambda object is gone when this function
  // returns, while the coroutine may still be waiting. A failed call or a reply that is not a bool
  // means unavailable.
  auto ask = [](engine::Future<engine::Value> reply) -> QCoro::Task<bool> {
    try {
      const engine::Value v = co_await reply;
      co_return v.isBool() && v.toBool();
    } catch (...) {
      co_return false;
    }
  };
  return engine::toFuture(ask(channel_->invokeMethod(video_compression_channel::method::available.toString())));
}

engine::Future<VideoCompressionResult> ChannelVideoCompressionBackend::run(const QString& jobId,
                                                                           VideoCompressionProgress progress,
                                                                           PhotoQuality quality, qint64 sourceBytes,
                                                                           const QString& url) {
  // Registered before the call goes out, so that even the first progress report finds its
  // callback.
  progress_->insert(jobId, std::move(progress));
  namespace key = video_compression_channel::key;
  const QString method =
      (url.startsWith(QLatin1String("file:///")) ? video_compression_channel::method::optimizeLocalFile
                                                 : video_compression_channel::method::optimize)
          .toString();
  // The quality travels as its enum number, so reordering PhotoQuality would change what the
  // receiver gets.
  const engine::Value args = engine::Value::map(
      {{key::id, jobId}, {key::url, url}, {key::sourceBytes, sourceBytes}, {key::quality, static_cast<int>(quality)}});
  auto call = [](engine::Future<engine::Value> reply, std::shared_ptr<Callbacks> callbacks,
                 QString id) -> QCoro::Task<VideoCompressionResult> {
    VideoCompressionResult result;
    try {
      const engine::Value v = co_await reply;
      result = decodeReply(v);
    } catch (...) {
      result = VideoCompressionResult::of(VR::failed);
    }
    // Removed after success and failure alike; progress that arrives later finds no entry and is
    // ignored.
    callbacks->remove(id);
    co_return result;
  };
  engine::Future<engine::Value> reply;
  try {
    reply = channel_->invokeMethod(method, args);
  } catch (...) {
    // The coroutine that normally removes the entry was not started, so it is done here.
    progress_->remove(jobId);
    return engine::makeReadyFuture(VideoCompressionResult::of(VR::failed));
  }
  return engine::toFuture(call(std::move(reply), progress_, jobId));
}

// Only asks for the stop. The job still ends through the reply to run, and its progress entry
// stays until then.
void ChannelVideoCompressionBackend::cancel(const QString& jobId) {
  try {
    channel_
        ->invokeMethod(video_compression_channel::method::cancel.toString(),
                       engine::Value::map({{video_compression_channel::key::id, jobId}}))
        .then(nullptr, [](const engine::Future<engine::Value>&) {});
  } catch (...) {}  // best effort: a lost cancel lets the job run to its end
}

// ---- compressor ------------------------------------------------------------------------------------

VideoCompressor::VideoCompressor(std::shared_ptr<VideoCompressionBackend> backend) : backend_(std::move(backend)) {}

VideoCompressor& VideoCompressor::shared() {
  // Created at first use and not deleted, so no destructor runs for it at program exit.
  static VideoCompressor* compressor = new VideoCompressor(std::make_shared<ChannelVideoCompressionBackend>());
  return *compressor;
}

engine::Future<VideoCompressionResult> VideoCompressor::optimize(VideoCompressionRequest request) {
  // Read before the slot is overwritten below; with A, B and C queued, B waits for A and C waits
  // for B.
  std::optional<engine::Future<void>> previous = queue_->settled;
  engine::Promise<void> marker;
  // Points at the settled field but shares ownership of the whole queue, so a running job can
  // still clear the slot after the compressor is gone.
  auto slot = std::shared_ptr<std::optional<engine::Future<void>>>(queue_, &queue_->settled);
  *slot = marker.future();
  return engine::toFuture(runQueued(backend_, std::move(previous), marker, slot, std::move(request)));
}

engine::Future<VideoCompressionResult> VideoCompressor::optimizeImportedFile(
    std::function<bool()> allowed, std::shared_ptr<VideoCompressionCancellation> cancellation, const QString& path,
    qint64 sourceBytes) {
  const QString url = QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded());
  return optimize({.allowed = std::move(allowed),
                   .cancellation = std::move(cancellation),
                   .openSource = [url] { return engine::makeReadyFuture(url); },
                   .releaseSource = [](const QString&) { return engine::makeReadyFuture(); },
                   .sourceBytes = sourceBytes,
                   .quality = PhotoQuality::balanced});
}

// Goes past the queue, so it can be asked while a job is running.
engine::Future<bool> VideoCompressor::available() { return backend_->available(); }

bool VideoCompressor::supportsImportName(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // Rejects a name without a dot (-1) and one that starts with its only dot (0), such as ".mp4".
  // Only the last extension counts, in any case: "trip.old.MOV" is accepted. The content is not
  // looked at.
  if (dot < 1) return false;
  const QString ext = name.mid(dot + 1).toLower();
  return ext == QLatin1String("mp4") || ext == QLatin1String("mov") || ext == QLatin1String("m4v");
}

}  // namespace orlimar
