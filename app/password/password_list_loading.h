#pragma once

// Loading pieces of the password list: refreshes joined per load generation,
// the thin progress line above the banners, and what a silent reload tells
// the rest of the application (the AutoFill export follows the entries).
//
//   if (refreshes_.joins(loadGen_)) return refreshes_.result();
//   refreshes_.track(reload(...), loadGen_, [this] { rebuild(); });
//
// UI thread only.

#include "engine/async/future.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class AppVault;
class TopProgressLine;

// The one refresh that runs for a load generation; callers that ask again
// while it runs wait for the same result.
class PasswordRefreshJoin {
 public:
  // A refresh is running and was started for loadGen (the newest load).
  bool joins(quint64 loadGen) const { return pending_ && pending_->gen == loadGen && !pending_->result.isFinished(); }
  // The running refresh's result (valid while joins() holds for some generation).
  engine::Future<void> result() const { return pending_ ? pending_->result : engine::makeReadyFuture(); }
  // Records result as the refresh of gen; once it settles and is still the
  // recorded one it is dropped and onSettled runs (in owner's lifetime).
  void track(QObject* owner, engine::Future<void> result, quint64 gen, std::function<void()> onSettled);

 private:
  struct Pending {
    engine::Future<void> result;
    quint64 gen = 0;
  };
  std::shared_ptr<Pending> pending_;
};

// The accent line announced as "Working…", running while shown.
TopProgressLine* makePasswordProgressLine(QWidget* parent);

// After every successful silent reload: refreshes the AutoFill export of
// vault when the settings above context turn AutoFill on (not awaited).
std::function<void()> autofillRefreshOnEntriesChanged(QWidget* context, std::shared_ptr<AppVault> vault);

}  // namespace orlimar
