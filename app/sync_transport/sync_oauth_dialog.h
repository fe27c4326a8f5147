#pragma once

// The sign-in of an OAuth provider with a waiting dialog bound to the screen
// that started it: the dialog says the browser is open and offers Cancel;
// cancelling it, or the screen going away, ends the sign-in (the browser page
// is left as it is and its redirect is no longer answered).
//
//   const auto alive = [self] { return !self.isNull(); };
//   const bool signedIn = co_await connectOAuthWithDialog(this, "dropbox", alive);

#include "sync_transport/sync_oauth.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>

namespace orlimar::sync {

// OAuth::connect's result and failures; the dialog is gone when it returns.
QCoro::Task<bool> connectOAuthWithDialog(QWidget* context, QString provider, std::function<bool()> canContinue,
                                         OAuthProviders providers = OAuthProviders::builtIn());

}  // namespace orlimar::sync
