#include "vault/media/media_pool.h"

#include <QThread>

#include <algorithm>

namespace orlimar {

QThreadPool& mediaPool() {
  static QThreadPool pool;  // waits for its workers when the process ends
  static const bool configured = [] {
    pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
    pool.setObjectName(QStringLiteral("media"));
    return true;
  }();
  (void)configured;
  return pool;
}

}  // namespace orlimar
