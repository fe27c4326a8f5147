#pragma once

// Fire-and-forget coroutines whose failures are never lost.
//
//   void Gallery::onDeleteClicked()
//   {
//       engine::spawn(this, deleteSelection(), QStringLiteral("gallery.delete"));
//   }
//
//   QCoro::Task<> Gallery::deleteSelection()
//   {
//       const engine::Guard guard(this);      // take it before the first co_await
//       auto result = co_await vault_.remove(ids);
//       guard.check();                        // `this` died meanwhile: end quietly
//       showResult(result);                   // safe: `this` is alive
//   }
//
// The guard idiom: a coroutine that belongs to a QObject takes a Guard on it
// before its first co_await and, after every co_await, either calls
// `guard.check()` (throws OwnerGone, which spawn treats as a quiet end) or
// writes `if (!guard) co_return;`. Only then may it touch the object again.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>

namespace orlimar::engine {

// Thrown by Guard::check() when the guarded object is gone; ends a spawned
// coroutine without a failure report.
class OwnerGone : public std::exception {
 public:
  const char* what() const noexcept override { return "owner destroyed"; }
};

class Guard {
 public:
  explicit Guard(const QObject* owner) : owner_(const_cast<QObject*>(owner)) {}
  bool alive() const { return !owner_.isNull(); }
  explicit operator bool() const { return alive(); }
  void check() const {
    if (!alive()) throw OwnerGone();
  }

 private:
  QPointer<QObject> owner_;
};

using FailureReporter = std::function<void(const QString& label, std::exception_ptr error)>;

// Replaces the reporter of failed background work (App sends them to Diag);
// an empty reporter restores the default, which logs with qWarning. Returns
// the previous reporter. Call on the UI thread.
FailureReporter setFailureReporter(FailureReporter reporter);

// Hands a failure to the current reporter. A reporter that throws is logged
// and otherwise ignored.
void reportFailure(const QString& label, std::exception_ptr error) noexcept;

// Lets `task` run to its end without anyone awaiting it. A failure (any
// exception but OwnerGone) goes to the failure reporter under `label`. `owner`
// documents whom the coroutine belongs to: after the owner is destroyed a
// failure is still reported, while the coroutine itself stops touching the
// owner through the guard idiom above.
void spawn(QObject* owner, QCoro::Task<> task, QString label);

}  // namespace orlimar::engine
