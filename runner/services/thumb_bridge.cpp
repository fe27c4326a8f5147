/*
 * Turns an image, given as a path or as bytes, into thumbnail pixels for a channel call. The
 * handler checks the arguments first, then hands reading and decoding to a private thread pool and
 * awaits the result. A decode that looks transparent is dropped at once, while a nearly black one
 * is tried again. Unusable arguments answer a default Value; an unknown method throws.
 */
#include "services/thumb_bridge.h"

#include <QFile>
#include <QThread>
#include <QThreadPool>

#include <algorithm>

#include "engine/async/run_on.h"
#include "engine/channels/channel_errors.h"

namespace orlimar {

namespace {

constexpr int kDefaultMaxPixel = 256;
// Larger files are not photos this service makes thumbnails of.
constexpr qint64 kMaxPathBytes = 512LL * 1024 * 1024;

// The service's own threads: three, so at most three decodes run at once
// whatever the number of calls waiting.
QThreadPool& thumbQueue() {
  // Built once on first use and not deleted here, so no static destructor waits for running
  // decodes at exit.
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setObjectName(QStringLiteral("com.orlimar.thumb"));
    p->setMaxThreadCount(3);
    return p;
  }();
  return *pool;
}

std::optional<ThumbPixels> decodeOnce(const QByteArray& bytes, int maxPixel, bool wideGamut) {
  std::optional<ThumbPixels> pixels = decodeThumbPixels(bytes, maxPixel, wideGamut);
  // None here also ends decodeRetrying, so a transparent result is not retried.
  if (!pixels || ThumbBridge::looksTransparent(pixels->rgba)) return std::nullopt;
  if (!wideGamut) pixels->icc.reset();
  return pixels;
}

QByteArray readWholeFile(const QString& path) {
  QFile file(path);
  // A failed open and an oversized file both give empty bytes, which the worker answers with none
  // without decoding.
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPathBytes) return {};
  return file.readAll();
}

}  // namespace

// Alpha is ignored, and channel values up to 2 still count as black. A buffer without one whole
// pixel is not black.
bool ThumbBridge::looksUniformBlack(const QByteArray& rgba) {
  if (rgba.size() < 4) return false;
  const auto* p = reinterpret_cast<const uchar*>(rgba.constData());
  for (qsizetype i = 0; i + 3 < rgba.size(); i += 4)
    if (p[i] > 2 || p[i + 1] > 2 || p[i + 2] > 2) return false;
  return true;
}

bool ThumbBridge::looksTransparent(const QByteArray& rgba) {
  const auto* p = reinterpret_cast<const uchar*>(rgba.constData());
  // Samples the alpha of one pixel in 1025: in a 256-wide image, four rows down and one column
  // across each step. An empty buffer counts as transparent.
  for (qsizetype i = 3; i < rgba.size(); i += 4100)
    if (p[i] != 0) return false;
  return true;
}

std::optional<ThumbPixels> ThumbBridge::decodeRetrying(const Decode& decode, const std::function<void(int)>& pause) {
  // Three tries with at most 120 ms of pauses; still black after the last gives none.
  for (const int wait : {0, 30, 90}) {
    if (wait) pause(wait);
    std::optional<ThumbPixels> pixels = decode();
    if (!pixels || !looksUniformBlack(pixels->rgba)) return pixels;
  }
  return std::nullopt;
}

QCoro::Task<engine::Value> ThumbBridge::handle(engine::MethodCall call) {
  namespace key = thumb_channel::key;
  const bool fromPath = call.method == thumb_channel::method::fromPath;
  if (!fromPath && call.method != thumb_channel::method::fromBytes) throw engine::NotImplementedException();
  const engine::Value& args = call.arguments;
  if (!args.isMap()) co_return engine::Value();
  const engine::Value& max = args[key::maxPixel];
  // Clamped before narrowing to int: -5 becomes 0, 100000 becomes 65536.
  const int maxPixel = max.isInt() ? int(std::clamp<qint64>(max.toInt(), 0, 1 << 16)) : kDefaultMaxPixel;
  const bool wideGamut = args[key::wideGamut].isBool() && args[key::wideGamut].toBool();
  const engine::Value& source = args[fromPath ? key::path : key::bytes];
  if (fromPath ? !source.isString() : !source.isBytes()) co_return engine::Value();

  const QString path = fromPath ? source.toString() : QString();
  const QByteArray bytes = fromPath ? QByteArray() : source.toBytes();
  // Captured by value, so the worker holds no reference into the coroutine's frame.
  const engine::Future<std::optional<ThumbPixels>> decoded =
      engine::runOn(thumbQueue(), [path, bytes, fromPath, maxPixel, wideGamut] {
        const QByteArray image = fromPath ? readWholeFile(path) : bytes;
        if (image.isEmpty()) return std::optional<ThumbPixels>();
        return decodeRetrying([&] { return decodeOnce(image, maxPixel, wideGamut); },
                              [](int ms) { QThread::msleep(ulong(ms)); });
      });
  co_return thumb_channel::reply(co_await decoded);
}

}  // namespace orlimar
