/*
 * Re-encodes one photo at a time and checks each answer before accepting it.
 * PhotoOptimization::optimize starts optimizeTask, which turns away sizes out of range, builds the
 * request map and passes it to submit. submit chains a runJob coroutine behind the previous job;
 * runJob asks the override, the worker thread or the platform channel, and accept turns the reply
 * map into a result. The mutable shared state, the override and the queue's tail, sits in
 * function-local statics without a lock. The remaining functions turn reasons and qualities into
 * text, apply the savings rule and handle digests.
 */
#include "optimization/photo_optimization.h"
#include "optimization/photo_optimizer_channel.h"

#include "engine/async/run_on.h"
#include "engine/channels/method_channel.h"
#include "l10n/app_localizations.h"
#include "optimization/jpeg_optimization.h"
#include "sync_transport/sha256.h"

#include <QThreadPool>

#include <QCoro/QCoroTask>

#include <algorithm>

namespace orlimar {
namespace {

engine::MethodChannel& optimizerChannel() {
  // Allocated once and never deleted, so the channel stays valid while other statics are destroyed
  // at exit.
  static auto* channel = new engine::MethodChannel(photo_optimizer_channel::name.toString());
  return *channel;
}

engine::Future<engine::Value> platformOptimize(engine::Value request) {
  if (PhotoOptimization::portable()) {
    // The request moves into the closure, so the worker thread works on a map of its own.
    return engine::runOn(*QThreadPool::globalInstance(),
                         [request = std::move(request)] { return optimizeJpeg(request); });
  }
  return optimizerChannel().invokeMethod(photo_optimizer_channel::method::optimize.toString(), std::move(request));
}

PhotoOptimization::Optimizer& optimizerOverride() {
  static PhotoOptimization::Optimizer optimizer;
  return optimizer;
}

// The job queue: the completion of the most recently submitted job.
std::optional<engine::Future<void>>& queueTail() {
  static std::optional<engine::Future<void>> tail;
  return tail;
}

// The parameters are taken by value because the coroutine outlives the call in submit and may wait
// while earlier jobs run. With jobs A, B and C submitted in a row, B waits for A's completion and
// C for B's, which gives the call order.
QCoro::Task<engine::Value> runJob(engine::Future<void> previous, engine::Promise<void> done, engine::Future<void> mine,
                                  engine::Value request) {
  co_await previous;  // never fails
  std::exception_ptr error;
  engine::Value reply;
  try {
    // The override is read when the job's turn comes, not when it was submitted, so setOptimizer
    // also affects jobs still waiting.
    const PhotoOptimization::Optimizer& optimizer = optimizerOverride();
    // A named future: GCC 12 destroys a temporary awaited in a conditional
    // twice when the wait ends with an exception.
    const engine::Future<engine::Value> pending =
        optimizer ? optimizer(std::move(request)) : platformOptimize(std::move(request));
    reply = co_await pending;
  } catch (...) {
    // Kept rather than let out here, because the next job waits on done whether this one succeeded
    // or not.
    error = std::current_exception();
  }
  // done only receives a value, never an exception, which is why the await at the top needs no
  // handler. The job's own error travels through its returned task alone.
  done.setValue();
  // Only the newest job may clear the tail. If C was queued while B ran, the tail is C's future
  // and stays; if nothing followed B, the next submit starts from a ready future.
  if (queueTail() == mine) queueTail().reset();
  if (error) std::rethrow_exception(error);
  co_return reply;
}

engine::Future<engine::Value> submit(engine::Value request) {
  engine::Promise<void> done;
  engine::Future<void> mine = done.future();
  // The old tail is copied before it is replaced; the other way round the job would wait for its
  // own completion. The new tail is set before runJob is called, because a QCoro task starts
  // running at once and may finish before the call returns.
  engine::Future<void> previous = queueTail() ? *queueTail() : engine::makeReadyFuture();
  queueTail() = mine;
  return engine::toFuture(runJob(std::move(previous), std::move(done), mine, std::move(request)));
}

const PhotoOptimizationResult& failedResult() {
  static const PhotoOptimizationResult result = PhotoOptimizationResult::of(PhotoOptimizationReason::failed);
  return result;
}

const PhotoOptimizationResult& limitsResult() {
  static const PhotoOptimizationResult result = PhotoOptimizationResult::of(PhotoOptimizationReason::limits);
  return result;
}

QCoro::Task<PhotoOptimizationResult> optimizeTask(QByteArray bytes, PhotoQuality quality, bool allowCameraExtras) {
  // Taken before bytes is moved into the request, since accept needs the source size for the
  // savings rule.
  const qsizetype size = bytes.size();
  // Both bounds are inclusive: 131072 bytes pass, 131071 give `limits`. Such a photo never takes a
  // place in the queue.
  if (size < PhotoOptimization::kMinBytes || size > PhotoOptimization::kMaxBytes) co_return limitsResult();
  try {
    namespace key = photo_optimizer_channel::key;
    engine::Value request = engine::Value::map({{key::bytes, std::move(bytes)},
                                                {key::quality, static_cast<int>(quality)},
                                                {key::allowCameraExtras, allowCameraExtras}});
    if (PhotoOptimization::portable()) request.insert(key::maxPixels, PhotoOptimization::kMaxPixels);
    const engine::Value reply = co_await submit(std::move(request));
    co_return PhotoOptimization::accept(reply, size);
  } catch (...) {
    // Covers building the request, the queued job and accept alike, so callers get a result
    // instead of an exception.
    co_return failedResult();
  }
}

QCoro::Task<bool> availableTask() {
  try {
    const engine::Value answer =
        co_await optimizerChannel().invokeMethod(photo_optimizer_channel::method::available.toString());
    // A reply of another type counts as no, just as an exception does.
    co_return answer.isBool() && answer.toBool();
  } catch (...) {
    co_return false;
  }
}

}  // namespace

bool PhotoOptimization::portable() {
#if defined(Q_OS_MACOS)
  return false;
#else
  return true;
#endif
}

bool PhotoOptimization::supportsName(const QString& name) {
  // Only the last dot counts: "a.b.JPG" gives "jpg" and is supported, while "jpg" without a dot
  // and "photo." with nothing after it are not.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return false;
  const QString extension = name.mid(dot + 1).toLower();
  return extension == QLatin1String("jpg") || extension == QLatin1String("jpeg") || extension == QLatin1String("heic");
}

engine::Future<bool> PhotoOptimization::available() {
  if (portable()) return engine::makeReadyFuture(true);
  return engine::toFuture(availableTask());
}

engine::Future<PhotoOptimizationResult> PhotoOptimization::optimize(QByteArray bytes, PhotoQuality quality,
                                                                    bool allowCameraExtras) {
  return engine::toFuture(optimizeTask(std::move(bytes), quality, allowCameraExtras));
}

PhotoOptimizationResult PhotoOptimization::accept(const engine::Value& reply, qsizetype sourceSize) {
  if (!reply.isMap()) return failedResult();
  namespace key = photo_optimizer_channel::key;
  const engine::Value* reasonValue = reply.find(key::reason);
  if (!reasonValue || !reasonValue->isString()) return failedResult();
  const std::optional<PhotoOptimizationReason> reason = photoOptimizationReasonFromName(reasonValue->toString());
  if (!reason) return failedResult();
  // Any other reason ends here, so bytes or digests sent along with it are dropped.
  if (*reason != PhotoOptimizationReason::optimized) return PhotoOptimizationResult::of(*reason);
  const engine::Value& sourceHash = reply[key::sourceHash];
  const engine::Value& resultHash = reply[key::resultHash];
  const engine::Value& bytes = reply[key::bytes];
  if (!sourceHash.isString() || !resultHash.isString() || !bytes.isBytes()) return failedResult();
  // Only the form of the digests is checked here. Whether they match the bytes is a separate test,
  // which the batch makes in digestsMatch.
  if (!isPhotoDigest(sourceHash.toString()) || !isPhotoDigest(resultHash.toString())) return failedResult();
  // For a source of 2000000 bytes the copy must save max(100000, 4096), so 1900000 bytes pass and
  // 1900001 give `failed`.
  if (!savesEnough(sourceSize, bytes.toBytes().size(), kPhotoSavingsFloor)) return failedResult();
  return {PhotoOptimizationReason::optimized, bytes.toBytes(), sourceHash.toString(), resultHash.toString()};
}

PhotoOptimization::Optimizer PhotoOptimization::setOptimizer(Optimizer optimizer) {
  return std::exchange(optimizerOverride(), std::move(optimizer));
}

QString photoQualityLabel(PhotoQuality quality, const AppLocalizations& texts) {
  switch (quality) {
    case PhotoQuality::quality:
      return texts.photoQualityHigh();
    case PhotoQuality::balanced:
      return texts.photoQualityBalanced();
    case PhotoQuality::compact:
      return texts.photoQualitySpace();
  }
  // Reached only by a value outside the enumeration.
  return texts.photoQualitySpace();
}

QString photoOptimizationReasonName(PhotoOptimizationReason reason) {
  switch (reason) {
    case PhotoOptimizationReason::optimized:
      return QStringLiteral("optimized");
    case PhotoOptimizationReason::unsupported:
      return QStringLiteral("unsupported");
    case PhotoOptimizationReason::limits:
      return QStringLiteral("limits");
    case PhotoOptimizationReason::protectedItem:
      // `protected` is a C++ keyword, so the enumerator's name differs from the text that travels.
      return QStringLiteral("protected");
    case PhotoOptimizationReason::livePhoto:
      return QStringLiteral("livePhoto");
    case PhotoOptimizationReason::pixelFormat:
      return QStringLiteral("pixelFormat");
    case PhotoOptimizationReason::portrait:
      return QStringLiteral("portrait");
    case PhotoOptimizationReason::unknownResources:
      return QStringLiteral("unknownResources");
    case PhotoOptimizationReason::hdr:
      return QStringLiteral("hdr");
    case PhotoOptimizationReason::alreadyOptimized:
      return QStringLiteral("alreadyOptimized");
    case PhotoOptimizationReason::unavailable:
      return QStringLiteral("unavailable");
    case PhotoOptimizationReason::sourceChanged:
      return QStringLiteral("sourceChanged");
    case PhotoOptimizationReason::noSavings:
      return QStringLiteral("noSavings");
    case PhotoOptimizationReason::metadata:
      return QStringLiteral("metadata");
    case PhotoOptimizationReason::quality:
      return QStringLiteral("quality");
    case PhotoOptimizationReason::failed:
      return QStringLiteral("failed");
  }
  return QStringLiteral("failed");
}

std::optional<PhotoOptimizationReason> photoOptimizationReasonFromName(const QString& name) {
  // Searching through photoOptimizationReasonName keeps a single table for both directions. A
  // reason absent from kPhotoOptimizationReasons could be written but not read back.
  for (PhotoOptimizationReason reason : kPhotoOptimizationReasons) {
    if (photoOptimizationReasonName(reason) == name) return reason;
  }
  return std::nullopt;
}

bool savesEnough(std::int64_t sourceSize, std::int64_t resultSize, std::int64_t floor) {
  if (resultSize < 1 || sourceSize < 1) return false;
  // The floor rules small sources: 50000 bytes need a saving of 4096 rather than 2500, so at most
  // 45904 pass. A source no larger than the floor leaves a bound of zero or less, which no result
  // can meet.
  return resultSize <= sourceSize - std::max(sourceSize / 20, floor);
}

// OpenSSL's SHA-256 uses the CPU's SHA instructions; Qt's own is several
// times slower on photo-sized inputs.
QString photoDigest(const QByteArray& bytes) {
  sync::Sha256 digest;
  digest.add(bytes);
  return QString::fromLatin1(digest.hexAndReset());
}

bool isPhotoDigest(const QString& text) {
  // Upper-case digits are refused too, because digests are later compared as plain strings.
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
  });
}

}  // namespace orlimar
