/*
 * Shows a waiting dialog while an OAuth sign-in runs in the browser and ties the two ends
 * together. When the dialog's future completes, a promise is set whose future makes OAuth::connect
 * stop waiting; when OAuth::connect ends first, by result or by exception, the dialog's route is
 * removed. Only then does the caller get the result or the exception.
 */
#include "sync_transport/sync_oauth_dialog.h"

#include "sync_transport/sync_oauth.h"

#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "l10n/app_localizations.h"
#include "shell/feedback/vault_source.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace orlimar::sync {

namespace {

QWidget* waitingContent() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("oauth-waiting-dialog"));
  auto* layout = new QVBoxLayout(content);
  // The sign-in runs in the system browser; this only waits for it.
  auto* text = new QLabel(AppLocalizations::current().loading(), content);
  text->setWordWrap(true);
  auto* cancel = new QPushButton(AppLocalizations::current().cancel(), content);
  cancel->setObjectName(QStringLiteral("oauth-waiting-cancel"));
  layout->addWidget(text);
  layout->addWidget(cancel, 0, Qt::AlignRight);
  // pop() takes the topmost route, so a click counts only while this dialog's own route is
  // current; otherwise it would close whatever lies above it.
  QObject::connect(cancel, &QPushButton::clicked, content, [content] {
    engine::Route* route = engine::Route::of(content);
    if (route && route->navigator() && route->isCurrent()) route->navigator()->pop();
  });
  return content;
}

}  // namespace

QCoro::Task<bool> connectOAuthWithDialog(QWidget* context, QString provider, std::function<bool()> canContinue,
                                         OAuthProviders providers) {
  engine::Promise<void> cancel;
  // Shared with the onRoute callback, so the slot exists whenever that runs. The QPointer inside
  // turns null once the route is destroyed, which is how a dialog that has already gone is told
  // apart below.
  auto route = std::make_shared<QPointer<engine::Route>>();
  SourceDialogOptions options;
  options.onRoute = [route](engine::Route* shownRoute) { *route = shownRoute; };
  engine::Future<engine::RouteResult> shown = showVaultSourceDialog(
      context, [](const OwnsSource&) { return waitingContent(); }, std::move(options));
  // However the dialog ends (Cancel, dismissed, its screen gone), the wait ends.
  shown.then(nullptr, [cancel]() mutable { cancel.setValue(); });

  std::exception_ptr failure;
  bool signedIn = false;
  try {
    signedIn = co_await OAuth::connect(provider, std::move(canContinue), cancel.future(), std::move(providers));
  } catch (...) {
    // Held back so that a failed sign-in also passes the removal below before it reaches the
    // caller.
    failure = std::current_exception();
  }
  if (*route) removeSourceDialog(route->data());
  if (failure) std::rethrow_exception(failure);
  co_return signedIn;
}

}  // namespace orlimar::sync
