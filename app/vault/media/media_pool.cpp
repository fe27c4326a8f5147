#include "vault/media/media_pool.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

namespace orlimar {

QThreadPool& mediaPool() {
  static QThreadPool pool;
  static const bool configured = [] {
    pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
    pool.setObjectName(QStringLiteral("media"));
    // Work still queued or running when the application object goes is
    // dropped or finished then: a decode left running into the process's
    // exit would wait forever on Qt's image plug-ins, already torn down.
    qAddPostRoutine([] {
      pool.clear();
      pool.waitForDone();
    });
    return true;
  }();
  (void)configured;
  return pool;
}

}  // namespace orlimar
