#include "engine/async/spawn.h"

#include <QtDebug>

#include <mutex>

namespace orlimar::engine {

namespace {

std::mutex g_reporterMutex;

FailureReporter& reporterSlot() {
  static FailureReporter reporter;
  return reporter;
}

QString describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown exception");
  }
}

void defaultReport(const QString& label, const std::exception_ptr& error) {
  qWarning().noquote() << "background task failed:" << label << "-" << describe(error);
}

QCoro::Task<> runSpawned(QCoro::Task<> task, QString label) {
  try {
    co_await task;
  } catch (const OwnerGone&) {
    // The owner went away; the guard ended the coroutine on purpose.
  } catch (...) {
    reportFailure(label, std::current_exception());
  }
}

}  // namespace

FailureReporter setFailureReporter(FailureReporter reporter) {
  std::lock_guard lock(g_reporterMutex);
  return std::exchange(reporterSlot(), std::move(reporter));
}

void reportFailure(const QString& label, std::exception_ptr error) noexcept {
  if (!error) return;
  FailureReporter reporter;
  {
    std::lock_guard lock(g_reporterMutex);
    reporter = reporterSlot();
  }
  try {
    if (reporter)
      reporter(label, error);
    else
      defaultReport(label, error);
  } catch (...) {
    try {
      defaultReport(label, error);
      qWarning("the failure reporter itself threw");
    } catch (...) {
      // Both reporters failed: there is nowhere left to report to.
    }
  }
}

void spawn(QObject* owner, QCoro::Task<> task, QString label) {
  Q_UNUSED(owner);  // the coroutine guards its owner itself (see spawn.h)
  // The wrapper frame owns the task and frees itself when it ends.
  runSpawned(std::move(task), std::move(label));
}

}  // namespace orlimar::engine
