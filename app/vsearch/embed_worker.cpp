/*
 * Runs image embedding on a detached thread and brings the answers back to the UI thread as
 * finished futures. Requests go out through a mutex-guarded queue in a channel both sides own;
 * replies come back as calls queued on the application object, so the worker's own state needs no
 * lock. A start is settled once, by the first of init, error or exit to arrive. Shutdown is asked
 * for with a last request in the queue and, if that takes too long, forced with a kill flag.
 */
#include "vsearch/embed_worker.h"

#include "vsearch/shared_resource.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orlimar {

// With dispose set, the request ends the thread and the other fields are not read. It waits its
// turn in the queue, behind embeddings already requested.
struct EmbedRequest {
  int id = 0;
  std::vector<float> pixels;
  bool dispose = false;
};

namespace {

// Calls posted from the worker's thread run in the order they were posted, so init comes before
// results and exit comes last. Without an application object the call is dropped.
void postToUi(std::function<void()> fn) {
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace

// What the UI thread and the worker's thread share. The queue is guarded by the mutex; every other
// field is touched on the UI thread only.
struct EmbedWorker::Channel {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<EmbedRequest> requests;
  bool killed = false;  // guarded: the thread stops at its next look at the queue

  // UI thread only.
  std::optional<engine::Promise<std::shared_ptr<EmbedWorker>>> starting;
  // Weak because the worker owns the channel: a strong pointer here would form a cycle and the
  // worker would never be destroyed.
  std::weak_ptr<EmbedWorker> owner;
  // Once set, results and exits still arriving from the thread are ignored.
  bool closed = false;

  void send(EmbedRequest request) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
    }
    wake.notify_one();
  }

  // Overtakes the queue: the flag is checked before the next request is taken, so waiting requests
  // are never run. An inference already in progress is not interrupted.
  void kill() {
    {
      std::lock_guard lock(mutex);
      killed = true;
    }
    wake.notify_one();
  }

  // --- UI thread: the worker's messages --------------------------------------------------------

  void onInit(const std::shared_ptr<Channel>& self) {
    if (!starting) return;
    // The promise is taken out and the member emptied before it is settled, so that any code run
    // by the settling already sees the start as over. The owner must be set by then too.
    auto promise = std::move(*starting);
    starting.reset();
    std::shared_ptr<EmbedWorker> worker(new EmbedWorker(self));
    owner = worker;
    promise.setValue(worker);
  }

  void onError(const QString& error) {
    if (!starting) return;  // after the start only the exit matters
    failStart(QStringLiteral("推理 worker 初始化失败：") + error);
  }

  void onExit() {
    // Still pending here when the factory threw something other than a std::exception, for which
    // no onError was posted. After an ordinary init failure the exit finds the start settled and
    // the channel closed, and does nothing.
    if (starting) {
      failStart(QStringLiteral("推理 worker 初始化前退出"));
      return;
    }
    if (closed) return;
    if (auto worker = owner.lock()) worker->onExit();
  }

  void onResult(int id, std::optional<std::vector<float>> vector, const QString& error) {
    if (closed) return;
    if (auto worker = owner.lock()) worker->onResult(id, std::move(vector), error);
  }

  // Call only while starting holds a promise.
  void failStart(const QString& message) {
    auto promise = std::move(*starting);
    starting.reset();
    closed = true;
    kill();
    promise.setException(VisualSearchStateError(message));
  }
};

namespace {

// The worker's thread: builds the embedder, announces itself, then answers requests until told to
// end or killed. An error that is not a std::exception ends the thread, like a crash would.
void workerMain(std::shared_ptr<EmbedWorker::Channel> channel, EmbedWorker::EmbedderFactory factory) {
  try {
    // Lives inside the outer try, so the embedder is destroyed on this thread before the exit is
    // announced.
    std::unique_ptr<PixelEmbedder> embedder;
    try {
      embedder = factory();
      if (!embedder) throw VisualSearchStateError(QStringLiteral("no embedder"));
    } catch (const std::exception& e) {
      const QString text = QString::fromUtf8(e.what());
      postToUi([channel, text] { channel->onError(text); });
      throw;
    }
    postToUi([channel] { channel->onInit(channel); });
    for (;;) {
      EmbedRequest request;
      {
        std::unique_lock lock(channel->mutex);
        // The condition covers spurious wake-ups and a request queued before the wait began. The
        // lock is released before inference, so send() on the UI thread does not wait for a model
        // run.
        channel->wake.wait(lock, [&] { return channel->killed || !channel->requests.empty(); });
        if (channel->killed) break;
        request = std::move(channel->requests.front());
        channel->requests.pop_front();
      }
      if (request.dispose) break;
      try {
        std::vector<float> vector = embedder->embedPixels(request.pixels);
        postToUi(
            [channel, id = request.id, v = std::move(vector)]() mutable { channel->onResult(id, std::move(v), {}); });
      } catch (const std::exception& e) {
        // The text is copied out because the exception is gone by the time the UI thread runs the
        // call. The loop goes on, so one failed request does not affect the next.
        const QString text = QString::fromUtf8(e.what());
        postToUi([channel, id = request.id, text] { channel->onResult(id, std::nullopt, text); });
      }
    }
  } catch (...) {}  // init failures were posted; onExit tells the owner
  postToUi([channel] { channel->onExit(); });
}

engine::Future<std::shared_ptr<EmbedWorker>> start(EmbedWorker::EmbedderFactory factory) {
  auto channel = std::make_shared<EmbedWorker::Channel>();
  engine::Promise<std::shared_ptr<EmbedWorker>> promise;
  // Must be set before the thread starts, since onInit() ignores a channel with no start pending.
  // The thread is never joined; its own shared pointer keeps the channel alive after the worker
  // object is gone.
  channel->starting = promise;
  std::thread(workerMain, channel, std::move(factory)).detach();
  return promise.future();
}

}  // namespace

// The model is captured by value because the factory runs on the new thread, possibly after this
// call has returned.
engine::Future<std::shared_ptr<EmbedWorker>> EmbedWorker::spawn(const QByteArray& model) {
  return start([model] { return std::unique_ptr<PixelEmbedder>(ImageEmbedder::fromModelBytes(model)); });
}

engine::Future<std::shared_ptr<EmbedWorker>> EmbedWorker::spawnFile(const QString& path) {
  return start([path] { return std::unique_ptr<PixelEmbedder>(ImageEmbedder::fromModelFile(path)); });
}

engine::Future<std::shared_ptr<EmbedWorker>> EmbedWorker::spawnWith(EmbedderFactory factory) {
  return start(std::move(factory));
}

EmbedWorker::EmbedWorker(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

// If cleanup() has run, the thread has already ended or been told to. Otherwise it is killed at
// once, without the grace period of dispose().
EmbedWorker::~EmbedWorker() {
  if (!closed_) {
    channel_->closed = true;
    channel_->kill();
  }
}

// The pixel count is not checked here. A worker whose thread died refuses as well, since cleanup()
// also sets disposed_.
engine::Future<std::vector<float>> EmbedWorker::embedPixels(std::vector<float> pixels) {
  if (disposed_)
    return engine::makeFailedFuture<std::vector<float>>(
        std::make_exception_ptr(VisualSearchStateError(QStringLiteral("EmbedWorker 已释放"))));
  const int id = nextId_++;
  engine::Promise<std::vector<float>> promise;
  pending_.emplace(id, promise);
  channel_->send(EmbedRequest{id, std::move(pixels), false});
  return promise.future();
}

void EmbedWorker::onResult(int id, std::optional<std::vector<float>> vector, const QString& error) {
  if (closed_) return;
  auto it = pending_.find(id);
  // A result can arrive for a request that dispose() has already failed; its id is no longer in
  // the map.
  if (it == pending_.end()) return;
  auto promise = std::move(it->second);
  pending_.erase(it);
  if (promise.isFinished()) return;
  if (vector)
    promise.setValue(std::move(*vector));
  else
    promise.setException(VisualSearchStateError(QStringLiteral("embed 失败：") + error));
}

void EmbedWorker::onExit() { cleanup(QStringLiteral("推理 worker 已退出")); }

void EmbedWorker::failPending(const std::exception_ptr& error) {
  // Works on a local map, so that code reached from setException can touch pending_ without
  // upsetting the loop.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, promise] : pending)
    if (!promise.isFinished()) promise.setException(error);
}

// Reached from the thread's exit or from the kill timer, whichever is first; the second finds
// closed_ set. No error is passed when dispose() has already failed the pending requests.
void EmbedWorker::cleanup(std::optional<QString> error) {
  if (closed_) return;
  closed_ = true;
  disposed_ = true;
  killTimer_.cancel();
  if (error) failPending(std::make_exception_ptr(VisualSearchStateError(*error)));
  channel_->closed = true;
}

// Callers get their failure at once, though the thread still works through what is queued before
// it reaches the dispose request. closed_ stays false until the exit arrives or 3 s pass. If one
// inference takes 5 s, the kill comes at 3 s, the result at 5 s is ignored, and the thread then
// ends.
void EmbedWorker::dispose() {
  if (disposed_) return;
  disposed_ = true;
  failPending(std::make_exception_ptr(VisualSearchStateError(QStringLiteral("EmbedWorker 已释放"))));
  channel_->send(EmbedRequest{0, {}, true});
  std::weak_ptr<EmbedWorker> weak = weak_from_this();
  killTimer_ = engine::Clock::instance().singleShot(std::chrono::seconds(3), [weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    // The thread cannot be stopped from outside: it is abandoned and ends at its next look at the
    // queue, and nothing it sends is read any more.
    self->channel_->kill();
    self->cleanup(std::nullopt);
  });
}

namespace {
SharedResource<std::shared_ptr<EmbedWorker>>& sharedWorkerSlot() {
  static SharedResource<std::shared_ptr<EmbedWorker>> slot;
  return slot;
}

// Both functions are taken by value, to outlive the suspensions. modelBytes is not called when a
// file path is given.
QCoro::Task<std::shared_ptr<EmbedWorker>> spawnShared(
    std::function<engine::Future<QByteArray>()> modelBytes,
    std::function<engine::Future<std::optional<QString>>()> modelFile) {
  const std::optional<QString> file = co_await modelFile();
  std::shared_ptr<EmbedWorker> worker;
  if (file) {
    worker = co_await EmbedWorker::spawnFile(*file);
  } else {
    const QByteArray bytes = co_await modelBytes();
    worker = co_await EmbedWorker::spawn(bytes);
  }
  co_return worker;
}
}  // namespace

engine::Future<std::shared_ptr<EmbedWorker>> sharedEmbedWorker(
    const std::function<engine::Future<QByteArray>()>& modelBytes,
    const std::function<engine::Future<std::optional<QString>>()>& modelFile) {
  return sharedWorkerSlot().obtain([&] { return engine::toFuture(spawnShared(modelBytes, modelFile)); });
}

// The callback does not wait for the thread to end; the worker's own dispose() sees to that.
engine::Future<void> disposeSharedEmbedWorker() {
  return sharedWorkerSlot().dispose([](std::shared_ptr<EmbedWorker> worker) {
    worker->dispose();
    return engine::makeReadyFuture();
  });
}

}  // namespace orlimar
