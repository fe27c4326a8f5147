#pragma once

// A source-bound kit dialog of the entry page whose answer comes once the
// dialog has closed and its closing transition has finished, so the page
// applies the answer when it is on top again.
//
//   std::optional<QString> chosen = co_await closedSourceDialog<QString>(page, builder, options);
//
// A failure to show the dialog is passed on after the transition. UI thread
// only.

#include "engine/ui/route.h"
#include "shell/feedback/vault_source.h"

#include <QPointer>

#include <qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

namespace orlimar {

template<typename T>
QCoro::Task<std::optional<T>> closedSourceDialog(QWidget* context, SourceDialogBuilder builder,
                                                 SourceDialogOptions options) {
  auto route = std::make_shared<QPointer<engine::Route>>();
  options.onRoute = [route](engine::Route* pushed) { *route = pushed; };
  auto shown = showVaultSourceDialogFor<T>(context, std::move(builder), std::move(options));
  std::optional<T> answer;
  std::exception_ptr failure;
  try {
    answer = co_await shown;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*route) {
    auto closing = (*route)->completed();
    co_await closing;
  }
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

}  // namespace orlimar
