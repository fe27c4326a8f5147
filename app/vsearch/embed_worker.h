#pragma once

// The image-embedding worker: a thread of its own that owns the image model, so inference never
// blocks the UI thread. One worker serves the whole application (sharedEmbedWorker).
//
//   auto worker = co_await sharedEmbedWorker(modelBytes, modelFile);
//   std::vector<float> v = co_await worker->embedPixels(preprocessImage(bytes));
//
// Requests are answered one after another in arrival order and matched by id. A request whose
// inference throws fails alone; a worker that dies fails every pending request with
// "推理 worker 已退出" and stays dead in the shared slot, so that every later preparation of visual
// search refuses it, until disposeSharedEmbedWorker() (visual search switched off) or a restart.
// The public calls are UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "vsearch/embedder.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class EmbedWorker : public std::enable_shared_from_this<EmbedWorker> {
 public:
  // Builds the worker's embedder; runs on the worker's thread.
  using EmbedderFactory = std::function<std::unique_ptr<PixelEmbedder>()>;

  // A worker with the image model from bytes or from a file. Fails with VisualSearchStateError
  // "推理 worker 初始化失败：<error>" when the model cannot be loaded, or "推理 worker 初始化前退出".
  static engine::Future<std::shared_ptr<EmbedWorker>> spawn(const QByteArray& model);
  static engine::Future<std::shared_ptr<EmbedWorker>> spawnFile(const QString& path);
  static engine::Future<std::shared_ptr<EmbedWorker>> spawnWith(EmbedderFactory factory);

  ~EmbedWorker();

  // The vector of model-ready pixels. Fails with "EmbedWorker 已释放" after dispose(), with
  // "embed 失败：<error>" when inference throws, with "推理 worker 已退出" when the worker dies.
  engine::Future<std::vector<float>> embedPixels(std::vector<float> pixels);

  // Fails pending requests, asks the worker to end and gives it 3 s before abandoning it. Once.
  void dispose();

  bool isDisposed() const { return disposed_; }
  bool isClosed() const { return closed_; }

  struct Channel;

 private:
  explicit EmbedWorker(std::shared_ptr<Channel> channel);
  void onResult(int id, std::optional<std::vector<float>> vector, const QString& error);
  void onExit();
  void failPending(const std::exception_ptr& error);
  void cleanup(std::optional<QString> error);

  std::shared_ptr<Channel> channel_;
  std::map<int, engine::Promise<std::vector<float>>> pending_;
  int nextId_ = 0;
  bool disposed_ = false;
  bool closed_ = false;
  engine::TimerHandle killTimer_;
};

// The process-wide worker, spawned on first use from modelFile() when it answers a path, else
// from modelBytes(). A failed start is forgotten; a started worker is kept, dead or alive, until
// disposeSharedEmbedWorker().
engine::Future<std::shared_ptr<EmbedWorker>> sharedEmbedWorker(
    const std::function<engine::Future<QByteArray>()>& modelBytes,
    const std::function<engine::Future<std::optional<QString>>()>& modelFile);
engine::Future<void> disposeSharedEmbedWorker();

}  // namespace orlimar
