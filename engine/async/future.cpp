#include "engine/async/future.h"

#include "engine/async/spawn.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QtDebug>

namespace orlimar::engine {

TimeoutException::TimeoutException(std::chrono::milliseconds after)
    : std::runtime_error("timed out after " + std::to_string(after.count()) + " ms"), after_(after) {}

namespace detail {

void postToUiThread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    qWarning("orlimar::engine: no application object; a queued call was dropped");
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void postToContext(QPointer<QObject> context, std::function<void()> fn) {
  // Hop to the UI thread first: the context is checked there (where the
  // application's objects live and die), never from a foreign thread.
  postToUiThread([context, fn = std::move(fn)]() mutable {
    QObject* ctx = context.data();
    if (!ctx) return;
    if (ctx->thread() == QThread::currentThread()) {
      fn();
      return;
    }
    QMetaObject::invokeMethod(ctx, std::move(fn), Qt::QueuedConnection);
  });
}

void reportCallbackFailure(std::exception_ptr error) noexcept {
  reportFailure(QStringLiteral("future completion callback"), std::move(error));
}

}  // namespace detail
}  // namespace orlimar::engine
